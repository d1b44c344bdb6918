// docs_test.cpp - the game library's events are all in docs/modapi.md: lib_game.lua runs
// in a bare Lua state where events.define records each name and everything else it
// touches at load time is an inert stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <lua.hpp>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace {

// Compares the manual with the events that lib_game.lua really defines. The Lua chunk here builds
// an environment whose events.define appends to a table passed in. library_events runs the library
// in that environment and copies the table out, then the test looks for each name in backticks
// within one section of the manual. Errors travel back as text, so that text is checked before the
// list is used.
const char* const k_stand_ins = R"(
local names = ...
local any
local mt = {}
mt.__index = function() return any end
mt.__call = function() return any end
mt.__concat = function() return "x" end
mt.__newindex = function() end
any = setmetatable({}, mt)
local events = setmetatable({ define = function(n) names[#names + 1] = n end }, mt)
return setmetatable({ events = events, getmetatable = function() return {} end },
  { __index = function(_, k) local v = _G[k] if v ~= nil then return v end return any end })
)";

std::vector<std::string> library_events(const std::string& lib, std::string* error) {
    std::vector<std::string> out;
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_newtable(L);  // names
    int names = lua_gettop(L);
    if (luaL_loadstring(L, k_stand_ins) != LUA_OK) {
        *error = lua_tostring(L, -1);
        lua_close(L);
        return out;
    }
    lua_pushvalue(L, names);
    if (lua_pcall(L, 1, 1, 0) != LUA_OK ||
        luaL_loadbufferx(L, lib.data(), lib.size(), "=lib_game.lua", "t") != LUA_OK) {
        *error = lua_tostring(L, -1);
        lua_close(L);
        return out;
    }
    // The stack is now names, environment, library chunk, so -2 is the environment; _ENV is
    // upvalue 1 of a loaded main chunk.
    lua_pushvalue(L, -2);
    lua_setupvalue(L, -2, 1);  // the stand-in environment as the chunk's _ENV
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) *error = lua_tostring(L, -1);
    // lua_geti pushes a value on each test, hence the pop; the first nil ends the list.
    for (lua_Integer i = 1; lua_geti(L, names, i) == LUA_TSTRING; i++) {
        out.push_back(lua_tostring(L, -1));
        lua_pop(L, 1);
    }
    lua_close(L);
    return out;
}

TEST(modapi_docs, every_game_library_event_is_documented) {
    std::string lib, docs, error;
    ASSERT_EQ(plat_read_file(source_tree_path("modapi/lua/lib_game.lua").c_str(), &lib), 0);
    ASSERT_EQ(plat_read_file(source_tree_path("docs/modapi.md").c_str(), &docs), 0);
    std::vector<std::string> names = library_events(lib, &error);
    ASSERT_EQ(error, "");
    ASSERT_NE(std::find(names.begin(), names.end(), "button"), names.end());  // the library ran to its end
    // For the last section to is npos, and substr then takes the rest of the text.
    size_t from = docs.find("## The game library"), to = docs.find("\n## ", from + 1);
    ASSERT_NE(from, std::string::npos);
    std::string section = docs.substr(from, to - from);
    for (const std::string& n : names)
        EXPECT_NE(section.find("`" + n + "`"), std::string::npos)
            << n << " is not in docs/modapi.md (The game library)";
}

}  // namespace
