// json_test.cpp - the JSON reader and writer against tables of texts and values.
#include "json.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>

namespace {

// SetUp runs before each test body and TearDown after it, so every test gets its own Lua state and
// globals set by one test cannot leak into the next.
struct lua_fixture : ::testing::Test {
    lua_State* L = nullptr;
    void SetUp() override {
        L = luaL_newstate();
        luaL_openlibs(L);
        lua_newtable(L);
        luaL_setfuncs(L, json_funcs, 0);
        lua_setglobal(L, "json");
        // The null value is made global so that check expressions can compare against it, as in
        // v[1] == null.
        json_push_null(L);
        lua_setglobal(L, "null");
    }
    void TearDown() override { lua_close(L); }

    // Runs a chunk; returns its first result as a string, or the error.
    std::string run(const std::string& code) {
        // The || matters: pcall runs only if the chunk compiled. Either failure leaves one message
        // on the stack, so a single pop restores it. Asking for one result pads a missing one with
        // nil and drops extras.
        if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
            std::string e = lua_tostring(L, -1);
            lua_pop(L, 1);
            return "error: " + e;
        }
        size_t n = 0;
        // luaL_tolstring pushes a converted copy above the result and honours __tostring, hence
        // the pop of two below. Building the string from pointer and length keeps embedded zero
        // bytes.
        const char* s = luaL_tolstring(L, -1, &n);
        std::string r(s, n);
        lua_pop(L, 2);
        return r;
    }
};

struct decode_case {
    const char* text;
    const char* check;  // Lua expression over v that must be true
};

// A fraction or exponent makes a float, so 10.0 equals 10 but differs in math.type, and integers
// out of range clamp. The pair d83d, de00 joins as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four
// UTF-8 bytes, while a lone half is kept as three bytes. A null member vanishes from an object,
// but in an array it holds its index.
TEST_F(lua_fixture, decode_values) {
    const decode_case cases[] = {
        {"{\"a\":1, // note\n \"b\":[1,2,],}", "v.a == 1 and #v.b == 2 and v.b[1] == 1 and v.b[2] == 2"},
        {"\xEF\xBB\xBF{\"x\":true}", "v.x == true"},
        {"{\"a\":null}", "next(v) == nil"},
        {"[null,1]", "v[1] == null and v[2] == 1"},
        {"10", "math.type(v) == 'integer' and v == 10"},
        {"10.0", "math.type(v) == 'float' and v == 10"},
        {"1e3", "math.type(v) == 'float' and v == 1000"},
        {"-7", "math.type(v) == 'integer' and v == -7"},
        {"99999999999999999999", "v == math.maxinteger"},
        {"-99999999999999999999", "v == math.mininteger"},
        {"\"\\ud83d\\ude00\"", "v == '\\u{1F600}' and #v == 4"},
        {"\"\\ud83d x\"", "v == '\\xED\\xA0\\xBD x'"},
        {"\"\\ude00\"", "v == '\\xED\\xB8\\x80'"},
        {"\"a\\n\\t\\\"\\\\\\/\\u00e9\"", "v == 'a\\n\\t\"\\\\/\\u{e9}'"},
        {"\"raw\x01\xff\"", "v == 'raw\\1\\255'"},
        {"{\"k\":1,\"k\":2}", "v.k == 2"},
        {"[[[]]]", "type(v[1][1]) == 'table'"},
        {"  false  // end", "v == false"},
    };
    for (const decode_case& c : cases) {
        char err[128];
        // ASSERT rather than EXPECT, because after a failed decode there is no value for
        // lua_setglobal to pop.
        ASSERT_TRUE(json_decode(L, c.text, strlen(c.text), err, sizeof err)) << c.text << ": " << err;
        lua_setglobal(L, "v");
        EXPECT_EQ(run(std::string("return ") + c.check), "true") << c.text;
    }
}

TEST_F(lua_fixture, decode_errors) {
    // Unlike the 20-digit number that clamps in decode_values, 64 digits are refused, and the
    // column is the one after the digits.
    std::string long_num(64, '1');
    // These two texts pin the depth limit from both sides: 64 open brackets are accepted and the
    // 65th fails at its own column.
    std::string deep(65, '[');
    std::string ok_deep = std::string(64, '[') + std::string(64, ']');
    const struct {
        std::string text;
        const char* msg;
    } cases[] = {
        {"", "unexpected end at line 1 col 1"},
        {"[1,", "unexpected end at line 1 col 4"},
        {"{1:2}", "expected a key at line 1 col 2"},
        {"{\"a\" 1}", "expected ':' at line 1 col 6"},
        {"{\"a\":1 \"b\":2}", "expected ',' or '}' at line 1 col 8"},
        {"[1 2]", "expected ',' or ']' at line 1 col 4"},
        {"True", "unexpected character at line 1 col 1"},
        {"nul", "unexpected end at line 1 col 4"},
        {"/x", "unexpected character at line 1 col 1"},
        {long_num, "bad number at line 1 col 65"},
        {"1.2.3", "bad number at line 1 col 6"},
        {"-", "bad number at line 1 col 2"},
        {"\"\\x\"", "bad escape at line 1 col 2"},
        {"\"\\u12g4\"", "bad \\u escape at line 1 col 2"},
        {"\"\\ud83d\\u0041\"", "bad surrogate pair at line 1 col 8"},
        {"\"abc", "unterminated string at line 1 col 5"},
        {"1 2", "trailing characters at line 1 col 3"},
        {"{\n\"a\":1,\n\"b\" x}", "expected ':' at line 3 col 5"},
        {deep, "nested too deep at line 1 col 65"},
    };
    for (const auto& c : cases) {
        // A failed decode must leave the stack as it found it, including any half-built tables, so
        // the height is compared afterwards.
        int top = lua_gettop(L);
        char err[128];
        EXPECT_FALSE(json_decode(L, c.text.data(), c.text.size(), err, sizeof err)) << c.text;
        EXPECT_STREQ(err, c.msg) << c.text;
        EXPECT_EQ(lua_gettop(L), top);
    }
    char err[128];
    EXPECT_TRUE(json_decode(L, ok_deep.data(), ok_deep.size(), err, sizeof err)) << err;
}

// Only keys 1..n without a gap give an array; {1, 2, [4]=4} becomes an object. Object keys sort as
// text, which puts "10" before "9". Values with no JSON form become null, but an entry with a
// boolean key is left out. A table used twice side by side is not a cycle.
TEST_F(lua_fixture, encode_values) {
    const struct {
        const char* value;  // Lua expression
        const char* text;
    } cases[] = {
        {"{}", "{}"},
        {"{1, 2, 3}", "[1,2,3]"},
        {"{[1]=1, [2]=2, [4]=4}", "{\"1\":1,\"2\":2,\"4\":4}"},
        {"{b=1, a=2, [10]=3, [9]=4}", "{\"10\":3,\"9\":4,\"a\":2,\"b\":1}"},
        {"math.huge", "null"},
        {"{0/0, -math.huge}", "[null,null]"},
        {"1.5", "1.5"},
        {"0.1", "0.10000000000000001"},
        {"'a\"\\\\\\n\\r\\t\\1/\\127\\128'", "\"a\\\"\\\\\\n\\r\\t\\u0001/\x7f\x80\""},
        {"{f = print, t = true, n = null}", "{\"f\":null,\"n\":null,\"t\":true}"},
        {"{[true] = 1, x = false}", "{\"x\":false}"},
        {"{[1.5] = 'h'}", "{\"1.5\":\"h\"}"},
        {"(function() local s = {1} return {s, s} end)()", "[[1],[1]]"},
        {"setmetatable({}, {__index = function() return 1 end})", "{}"},
    };
    for (const auto& c : cases) {
        // If encode raises, run returns text starting with "error: ", which then shows up in the
        // mismatch.
        EXPECT_EQ(run(std::string("return json.encode(") + c.value + ")"), c.text) << c.value;
    }
}

// In pretty mode objects indent by two spaces per level, while arrays and empty tables stay on one
// line.
TEST_F(lua_fixture, encode_pretty_and_failures) {
    EXPECT_EQ(run("return json.encode({b = {c = 1, d = {}}, a = {1, 2}}, true)"),
              "{\n  \"a\": [1,2],\n  \"b\": {\n    \"c\": 1,\n    \"d\": {}\n  }\n}");
    EXPECT_EQ(run("local t = {} t.self = t local ok, e = pcall(json.encode, t) return e"),
              "json.encode: cycle in table");
    EXPECT_EQ(run("local t = {} local c = t for i = 1, 70 do c[1] = {} c = c[1] end "
                  "local ok, e = pcall(json.encode, t) return e:match('nested too deep') ~= nil"),
              "true");
    // 63 inner tables plus the outer one make 64 levels, the same limit as the decoder's. Only
    // pcall's first result, the status, reaches run.
    EXPECT_EQ(run("local t = {} local c = t for i = 1, 63 do c[1] = {} c = c[1] end "
                  "return pcall(json.encode, t)"),
              "true");
    // Bad text does not raise an error: decode returns nil and then the message. Since run keeps
    // just the first result, the next check needs select.
    EXPECT_EQ(run("return json.decode('[1,')"), "nil");
    EXPECT_EQ(run("return select(2, json.decode('[1,'))"), "unexpected end at line 1 col 4");
}

TEST_F(lua_fixture, round_trip) {
    EXPECT_EQ(run("local t = {name = 'x\\0y', list = {1, 2.5, 'three', {deep = true}}, n = -3} "
                  "return json.encode(json.decode(json.encode(t))) == json.encode(t)"),
              "true");
    // a negative zero reads back as one, not as the integer 0
    EXPECT_EQ(run("local v = json.decode(json.encode({-0.0}))[1] return math.type(v) .. ' ' .. tostring(1 / v)"),
              "float -inf");
}

// The text of io.stdout contains an address that changes between runs, so the expected string is
// built in the same state.
TEST_F(lua_fixture, userdata_with_tostring_is_a_string) {
    EXPECT_EQ(run("local u = io.stdout return json.encode({u})"), run("return '[\"' .. tostring(io.stdout) .. '\"]'"));
}

}  // namespace
