// marshal_test.cpp - keys and Lua values to compiled QB parameter bytes.
#include "marshal.h"
#include "qb.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>
#include <vector>

namespace {

// Evaluates expr and returns the bytes written for it. The builder's message goes to err, which is
// overwritten on each call and is empty on success.
std::vector<uint8_t> bytes_of(lua_State* L, const char* expr, std::string* err, bool as_params) {
    std::string code = std::string("return ") + expr;
    // EXPECT is used because a gtest ASSERT returns void and cannot appear in a function that
    // returns a value.
    EXPECT_EQ(luaL_dostring(L, code.c_str()), LUA_OK) << lua_tostring(L, -1);
    param_buf b;
    pbuf_init(&b);
    if (as_params) params_to_bytes(&b, L, -1);
    else value_to_bytes(&b, L, 0);
    lua_pop(L, 1);
    // The bytes and the message are copied out before pbuf_free releases the buffer.
    std::vector<uint8_t> out(b.data, b.data + b.len);
    *err = b.failed ? b.msg : "";
    pbuf_free(&b);
    return out;
}

struct marshal_fixture : ::testing::Test {
    lua_State* L;
    void SetUp() override {
        L = luaL_newstate();
        luaL_openlibs(L);
        marshal_init(L);
        // A lambda without captures converts to a plain C function, as Lua requires. It passes its
        // argument through check_key and push_key, so scripts can build key objects from a name or
        // a number.
        lua_pushcfunction(L, [](lua_State* S) {
            push_key(S, check_key(S, 1));
            return 1;
        });
        lua_setglobal(L, "key");
        // The helpers look up their metatables in the registry when called. vec(1, 2) leaves z
        // nil, which is written as 0.0.
        luaL_dostring(L, "vec = function(x,y,z) return setmetatable({x=x,y=y,z=z}, debug.getregistry()['qb.vec']) end "
                         "wstr = function(s) return setmetatable({s=s}, debug.getregistry()['qb.wstr']) end");
    }
    void TearDown() override { lua_close(L); }
};

// The key is a CRC-32 of the lower-cased text without the final inversion: "abc" has the CRC
// 0x352441C2, and flipping its bits gives 0xCADBBE3D. A slash and a backslash count as the same
// character.
TEST(qb_keys, checksums_and_literals) {
    EXPECT_EQ(qb_key("Skater", 6), 0x5B8AB877u);
    EXPECT_EQ(qb_key("SKATER", 6), 0x5B8AB877u);
    EXPECT_EQ(qb_key("abc", 3), 0xCADBBE3Du);
    EXPECT_EQ(qb_key("", 0), 0xFFFFFFFFu);
    EXPECT_EQ(qb_key("a/b", 3), qb_key("a\\b", 3));
    EXPECT_EQ(qb_key("a/b", 3), 0xFC1995D6u);
    EXPECT_EQ(qb_key_of_text("#5B8AB877", 9), 0x5B8AB877u);
    EXPECT_EQ(qb_key_of_text("#5b8ab877", 9), 0x5B8AB877u);
    // With seven hex digits the text is no literal, so it is hashed whole, '#' included.
    EXPECT_EQ(qb_key_of_text("#5b8ab87", 8), qb_key("#5b8ab87", 8));
    // A 257-character name still has a key but is not put in the name registry.
    std::string big(257, 'q');
    qb_key_of_text(big.data(), big.size());
    EXPECT_EQ(name_registry_find(qb_key(big.data(), big.size())), nullptr);
    // Called for its side effect: the name is stored as spelled here, and the lower-case key finds
    // it.
    qb_key_of_text("MyName", 6);
    EXPECT_STREQ(name_registry_find(qb_key("myname", 6)), "MyName");
}

// Each value is a tag byte followed by its payload, numbers low byte first. Integers up to
// 4294967295 keep their 32 bits, so that value and -1 give the same bytes; 4294967296 becomes the
// float 0x4F800000. A leading "##" stands for a literal '#'. String lengths count the terminator,
// and wide strings store the high byte first, with '?' for characters beyond 16 bits.
TEST_F(marshal_fixture, values_to_bytes) {
    const struct {
        const char* expr;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"3", {0x17, 3, 0, 0, 0}},
        {"3.0", {0x1A, 0x00, 0x00, 0x40, 0x40}},
        {"4294967295", {0x17, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"4294967296", {0x1A, 0x00, 0x00, 0x80, 0x4F}},
        {"-1", {0x17, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"true", {0x17, 1, 0, 0, 0}},
        {"'#Skater'", {0x16, 0x77, 0xB8, 0x8A, 0x5B}},
        {"'#5B8AB877'", {0x16, 0x77, 0xB8, 0x8A, 0x5B}},
        {"'##x'", {0x1B, 3, 0, 0, 0, '#', 'x', 0}},
        {"'#'", {0x1B, 2, 0, 0, 0, '#', 0}},
        {"key('Skater')", {0x16, 0x77, 0xB8, 0x8A, 0x5B}},
        {"{}", {0x03, 0x04}},
        {"{1, 2}", {0x05, 0x17, 1, 0, 0, 0, 0x17, 2, 0, 0, 0, 0x06}},
        {"vec(1, 2)", {0x1E, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0, 0}},
        {"wstr('A\\u{1F600}')", {0x4C, 6, 0, 0, 0, 0, 'A', 0, '?', 0, 0}},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_EQ(bytes_of(L, c.expr, &err, false), c.bytes) << c.expr;
        EXPECT_EQ(err, "") << c.expr;
    }
}

// Unnamed items come first, then named ones in name order. A true value is written as its bare key
// and a false one is left out, so b ends the list with no value after it and c is absent.
TEST_F(marshal_fixture, parameter_lists) {
    std::string err;
    uint32_t ka = qb_key("a", 1), kb = qb_key("b", 1);
    std::vector<uint8_t> want = {0x17, 7, 0, 0, 0, 0x16};
    // Shifts of 0, 8, 16 and 24 append the key low byte first.
    for (int i = 0; i < 4; i++) want.push_back((uint8_t)(ka >> (8 * i)));
    want.insert(want.end(), {0x07, 0x17, 1, 0, 0, 0, 0x16});
    for (int i = 0; i < 4; i++) want.push_back((uint8_t)(kb >> (8 * i)));
    EXPECT_EQ(bytes_of(L, "{b = true, a = 1, 7, c = false}", &err, true), want);
    // Key 4 lies beyond the run 1..2, and next to a named parameter that is an error. Without the
    // name, in the following case, the list simply stops after item 2.
    bytes_of(L, "{[1] = 1, [2] = 2, [4] = 4, name = 1}", &err, true);
    EXPECT_EQ(err, "parameter keys must be names (or 1..n for unnamed items)");
    EXPECT_EQ(bytes_of(L, "{[1] = 1, [2] = 2, [4] = 4}", &err, true),
              (std::vector<uint8_t>{0x17, 1, 0, 0, 0, 0x17, 2, 0, 0, 0}));
    EXPECT_EQ(err, "");
    bytes_of(L, "5", &err, true);
    EXPECT_EQ(err, "params must be a table");
    bytes_of(L, "{f = print}", &err, true);
    EXPECT_EQ(err, "cannot pass a function to QB");
    // The chain of 20 nested tables exceeds the depth limit; only the message is checked, not the
    // bytes already written.
    bytes_of(L, "(function() local t = {} local c = t for i = 1, 20 do c.x = {} c = c.x end return t end)()", &err,
             true);
    EXPECT_EQ(err, "parameters nested too deep");
    bytes_of(L, "{s = string.rep('x', 2000000)}", &err, true);
    EXPECT_EQ(err, "parameters too large");
}

TEST_F(marshal_fixture, key_userdata) {
    // The name and the number give the very same object, so keys can be compared by identity. The
    // five results stay on the stack and are read from -5, the first, to -1.
    ASSERT_EQ(luaL_dostring(L, "local a, b = key('Skater'), key(0x5B8AB877) "
                               "return rawequal(a, b), tostring(a), a.key, key(0x12ab).name, tostring(key(0x12ab))"),
              LUA_OK);
    EXPECT_TRUE(lua_toboolean(L, -5));
    EXPECT_STREQ(lua_tostring(L, -4), "Skater");
    EXPECT_EQ(lua_tointeger(L, -3), 0x5B8AB877);
    // No name is known for this number, so name is nil and tostring falls back to '#' with eight
    // lower-case hex digits.
    EXPECT_TRUE(lua_isnil(L, -2));
    EXPECT_STREQ(lua_tostring(L, -1), "#000012ab");
}

// A nine-byte '#' text that is not eight hex digits is a name: the '#' is dropped
// as for every other length.
TEST_F(marshal_fixture, nine_byte_hash_names) {
    const uint32_t k = qb_key("skater12", 8);
    ASSERT_EQ(luaL_dostring(L, "return '#skater12'"), LUA_OK);
    uint32_t got = 0;
    // ASSERT, since got holds no key if the conversion fails.
    ASSERT_TRUE(to_key(L, -1, &got));
    EXPECT_EQ(got, k);
    lua_pop(L, 1);
    std::string err;
    std::vector<uint8_t> want = {0x16, (uint8_t)k, (uint8_t)(k >> 8), (uint8_t)(k >> 16), (uint8_t)(k >> 24)};
    // The same text must give the same key through value_to_bytes as through to_key.
    EXPECT_EQ(bytes_of(L, "'#skater12'", &err, false), want);
    EXPECT_EQ(err, "");
}

}  // namespace
