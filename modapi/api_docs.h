// api_docs.h - the description of every function a mod can call, the events the
// host and the game library send, and the QB value kinds: the source of the
// LuaLS stubs and the luacheck profile (modapi/tools/gen_stubs.cpp).
#pragma once

#include <cstddef>

struct api_doc {
    const char* name;     // "qb.key", "task"
    const char* params;   // "name: qb.name; params?: table" (';' between parameters)
    const char* results;  // "integer; boolean" (';' between results), "" for none
    const char* text;     // one line
};
struct api_event_doc {
    const char* name;
    const char* payload;  // LuaLS table type: "{dt: number, frame: integer}"
    const char* text;
};
struct api_kind_doc {
    const char* kind;    // the metatable name of the value kind: "qb.vec"
    const char* cls;     // its LuaLS class: "qb.Vec"
    const char* fields;  // "x: number; y: number" (';' between fields)
    const char* text;
};
struct api_module_ref {
    const char* name;
    const struct luaL_Reg* funcs;  // the table the plug-in registers the module from
};

extern const api_doc k_api_docs[];
extern const size_t k_api_doc_count;
extern const api_event_doc k_api_events[];
extern const size_t k_api_event_count;
extern const api_kind_doc k_api_kinds[];
extern const size_t k_api_kind_count;
const api_module_ref* api_modules(size_t* count);  // lua_api.cpp
