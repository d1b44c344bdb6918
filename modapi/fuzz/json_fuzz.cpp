// json_fuzz.cpp - libFuzzer target for the script-mod host's JSON reader and writer (mod.json,
// save data, mods' JSON): any input decodes or fails with a message and leaves the Lua stack
// as it was; a decoded value's text, compact and pretty, decodes back to a value with the
// same text (unless the value holds a number beyond the double range: written as null, which
// an object leaves out).
#include <lua.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "json.h"

namespace {

// The text of the value on top (popped); aborts when it cannot be written: a decoded value
// always can.
std::string encode_top(lua_State* L, bool pretty) {
    char err[256] = "";
    int top = lua_gettop(L);
    if (!json_encode(L, top, pretty, err, sizeof err) || lua_gettop(L) != top + 1) abort();
    size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    std::string text(s, n);
    lua_settop(L, top - 1);
    return text;
}

// True when the decoded value at idx holds an infinite number (a literal past the double range).
bool has_infinity(lua_State* L, int idx) {
    if (lua_type(L, idx) == LUA_TNUMBER) return !lua_isinteger(L, idx) && std::isinf(lua_tonumber(L, idx));
    if (lua_type(L, idx) != LUA_TTABLE) return false;
    idx = lua_absindex(L, idx);
    luaL_checkstack(L, 4, "fuzz");
    bool found = false;
    lua_pushnil(L);
    while (!found && lua_next(L, idx)) {
        found = has_infinity(L, -1);
        lua_pop(L, 1);
    }
    if (found) lua_pop(L, 1);
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static lua_State* L = luaL_newstate();
    char err[256] = "";
    lua_settop(L, 0);
    if (!json_decode(L, (const char*)data, size, err, sizeof err)) {
        if (!err[0] || lua_gettop(L) != 0) abort();
        return 0;
    }
    if (lua_gettop(L) != 1) abort();
    bool exact = !has_infinity(L, 1);
    for (bool pretty : {false, true}) {
        lua_pushvalue(L, 1);
        std::string once = encode_top(L, pretty);
        if (!json_decode(L, once.data(), once.size(), err, sizeof err)) abort();
        if (encode_top(L, pretty) != once && exact) abort();
    }
    lua_settop(L, 0);
    return 0;
}
