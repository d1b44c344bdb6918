// pattern_test.cpp - the mods' string.find/match/gmatch/gsub against Lua's own on
// a table of subjects and patterns: the same results and the same errors.
#include "modapi.h"

#include <lua.hpp>

#include <gtest/gtest.h>

namespace {

// The chunk gets Lua's own functions as its argument and calls each beside the installed one under
// pcall, so errors are compared like results. pack stores the value count, so trailing nils count
// too: find("hello world", "o") must give 5, 5 from both. gmatch iterators are drained into one
// string first. Start 20 lies past the end of every subject. It returns the number of checks and
// the mismatches, one per line. The "lua" delimiter is needed because the text itself contains a
// parenthesis followed by a quote, and the raw string leaves \0 for Lua to decode.
const char* const k_compare = R"lua(
local orig = ...
local subjects = { "", "hello world", "  key = value  ", "aaab", "x(y(z)w)v", "THE (quick) fox",
                   "a,b,,c", "f(a,b) g(c)", "\0a\0b", "line1\nline2", "12.5e3 -7 0x1F", "aaa" }
local patterns = { "", "o", "l+", "l*", "l-", "l?", "^h", "d$", "^$", "%s*(%S+)%s*=%s*(%S+)",
                   "%b()", "%f[%w]%w+", "(a*(.)%w(%s*))", "()a()", "[%a_][%w_]*", "[^,]*", "%d+%.?%d*",
                   "(%w+)%(([^)]*)%)", "[a-c]+", "[]]", "[^%]]", "%x+", "(l)(l)", "(.)%1", ".-b", "%z", "\0",
                   "[%z]", "%u%l", "%p", "%c", "(h)(e)(l)(l)(o)", ".", "a-", "(", "%", "[a", "%b", "%f",
                   "(()", "%1", "x)", "%g+" }
local function pack(ok, ...) return { ok = ok, n = select("#", ...), ... } end
local function same(a, b)
  if a.ok ~= b.ok or a.n ~= b.n then return false end
  for i = 1, a.n do if a[i] ~= b[i] then return false end end
  return true
end
local function show(r)
  local t = {}
  for i = 1, r.n do t[#t + 1] = tostring(r[i]) end
  return tostring(r.ok) .. ":" .. table.concat(t, "|")
end
local function all(fn, s, p, init)
  local ok, it = pcall(fn, s, p, init)
  if not ok then return pack(false, it) end
  local out = {}
  local ok2, err = pcall(function() for a, b in it do out[#out + 1] = tostring(a) .. "/" .. tostring(b) end end)
  return pack(ok2, ok2 and table.concat(out, ",") or err)
end
local bad, runs = {}, 0
local function check(what, a, b)
  runs = runs + 1
  if not same(a, b) then bad[#bad + 1] = what .. " mine " .. show(a) .. " lua " .. show(b) end
end
local rep_t = { hello = "HI", l = false, o = 7 }
local function rep_f(a, b) if a == "o" then return nil end return "[" .. tostring(a) .. tostring(b) .. "]" end
for _, s in ipairs(subjects) do
  for _, p in ipairs(patterns) do
    local tag = string.format("%q %q", s, p)
    for _, init in ipairs({ 1, 3, -2, 20 }) do
      check("find " .. tag .. init, pack(pcall(string.find, s, p, init)), pack(pcall(orig.find, s, p, init)))
      check("plain " .. tag .. init, pack(pcall(string.find, s, p, init, true)), pack(pcall(orig.find, s, p, init, true)))
      check("match " .. tag .. init, pack(pcall(string.match, s, p, init)), pack(pcall(orig.match, s, p, init)))
      check("gmatch " .. tag .. init, all(string.gmatch, s, p, init), all(orig.gmatch, s, p, init))
    end
    for _, r in ipairs({ "<%0>", "%1%%", "%2", "x%y", rep_t, rep_f, 5 }) do
      for _, n in ipairs({ 1, 2 }) do
        local max = n == 1 and nil or 2
        check("gsub " .. tag .. tostring(r), pack(pcall(string.gsub, s, p, r, max)), pack(pcall(orig.gsub, s, p, r, max)))
      end
    end
  end
end
check("gsub bad value", pack(pcall(string.gsub, "abc", "%w", { a = {} })), pack(pcall(orig.gsub, "abc", "%w", { a = {} })))
local bad_repl = select(2, pcall(string.gsub, "abc", "%w", true))
check("gsub bad repl", pack(bad_repl:find("(string/function/table expected, got boolean)", 1, true) ~= nil), pack(true))
check("too complex", pack(pcall(string.match, string.rep("a", 300), string.rep("a?", 300))),
      pack(pcall(orig.match, string.rep("a", 300), string.rep("a?", 300))))
return runs, table.concat(bad, "\n")
)lua";

// Lua's functions must be saved before pattern_install replaces them, or the installed ones would
// be compared with themselves.
TEST(pattern, same_results_and_errors_as_lua) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_newtable(L);
    lua_getglobal(L, "string");
    for (const char* f : {"find", "match", "gmatch", "gsub"}) {
        lua_getfield(L, -1, f);
        // With the function on top, -2 is the string table and -3 the new table; the call pops the
        // function, so the next round starts from the same stack.
        lua_setfield(L, -3, f);
    }
    lua_pop(L, 1);
    // The saved table is now alone on the stack, so orig is 1.
    int orig = lua_gettop(L);
    pattern_install(L);
    // Runs before the stack unwinds, so the traceback still shows the failing Lua line; level 1
    // leaves out the handler itself. It must sit at orig + 1, so pattern_install has to leave the
    // stack as it found it.
    lua_pushcfunction(L, [](lua_State* S) -> int {
        luaL_traceback(S, S, luaL_tolstring(S, 1, nullptr), 1);
        return 1;
    });
    ASSERT_EQ(luaL_loadstring(L, k_compare), LUA_OK) << lua_tostring(L, -1);
    lua_pushvalue(L, orig);
    // One argument, the saved table, and exactly two results: the check count at -2 and the
    // mismatches at -1.
    if (lua_pcall(L, 1, 2, orig + 1) != LUA_OK) {
        size_t n;
        // The length is kept because a message may hold zero bytes, and luaL_tolstring also
        // accepts errors that are not strings.
        const char* e = luaL_tolstring(L, -1, &n);
        FAIL() << std::string(e, n);
    }
    // Guards against an empty mismatch list that only means nothing was compared.
    EXPECT_GT(lua_tointeger(L, -2), 0);
    // On failure this prints each differing call with both results; every entry begins with the
    // call's name, so a mismatch cannot look empty.
    EXPECT_STREQ(lua_tostring(L, -1), "");
    lua_close(L);
}

}  // namespace
