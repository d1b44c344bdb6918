// plugin_entry.cpp - keeps the ps3mod_ exports of the core library in the plug-in.
#include "ps3mod.h"

extern "C" int32_t ps3mod_query(ps3mod_info* info);
extern "C" int32_t ps3mod_init(ps3mod_host* host, ps3mod_info* info);
extern "C" void ps3mod_shutdown(void);

// Referenced so the linker pulls plugin.cpp's object out of the archive.
extern "C" PS3MOD_EXPORT void* const modapi_entry_points[] = {(void*)ps3mod_query, (void*)ps3mod_init,
                                                              (void*)ps3mod_shutdown};
