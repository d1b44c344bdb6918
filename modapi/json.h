// json.h - JSON text to Lua values and back, for manifests, save data, the
// json module and the texts exchanged with other plug-ins.
#pragma once

#include <cstddef>

struct lua_State;
struct luaL_Reg;

// Pushes the decoded value and returns true; on failure pushes nothing and
// writes "<message> at line L col C" into err. Never raises.
bool json_decode(lua_State* L, const char* text, size_t len, char* err, size_t err_size);

// Pushes the JSON text of the value at idx and returns true; on failure
// ("cycle in table", "nested too deep", "out of memory", a __tostring error,
// the budget's message) pushes nothing and writes the message into err. Never
// raises. The text is built with the state's allocator: it counts against the
// state's memory limit.
bool json_encode(lua_State* L, int idx, bool pretty, char* err, size_t err_size);

// Asked by the reader and the writer every few hundred values: a message stops
// them with that message (the caller's time is up), NULL lets them go on. The
// json module raises such a message as it is.
typedef const char* (*json_budget_fn)(lua_State* L);
void json_set_budget(json_budget_fn fn);

// The null sentinel of decoded arrays: a light userdata holding NULL.
void json_push_null(lua_State* L);

extern const luaL_Reg json_funcs[];  // json.encode, json.decode
