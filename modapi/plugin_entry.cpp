// plugin_entry.cpp - keeps the ps3mod_ exports of the core library in the plug-in.
#include "ps3mod.h"

// Referenced so the linker pulls plugin.cpp's object out of the archive.
extern "C" PS3MOD_EXPORT void* const modapi_entry_points[] = {(void*)ps3mod_query, (void*)ps3mod_init,
                                                              (void*)ps3mod_shutdown};
