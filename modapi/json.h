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
// ("cycle in table", "nested too deep", "out of memory", a __tostring error)
// pushes nothing and writes the message into err. Never raises.
bool json_encode(lua_State* L, int idx, bool pretty, char* err, size_t err_size);

// The null sentinel of decoded arrays: a light userdata holding NULL.
void json_push_null(lua_State* L);

extern const luaL_Reg json_funcs[];  // json.encode, json.decode
