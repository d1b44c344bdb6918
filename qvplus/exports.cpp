// exports.cpp - the plug-in library's three entry points.
#include "qvplus.h"

extern "C" PS3MOD_EXPORT int32_t ps3mod_query(ps3mod_info* info) { return qvplus_query(info); }
extern "C" PS3MOD_EXPORT int32_t ps3mod_init(ps3mod_host* host, ps3mod_info* info) { return qvplus_init(host, info); }
extern "C" PS3MOD_EXPORT void ps3mod_shutdown(void) { qvplus_shutdown(); }
