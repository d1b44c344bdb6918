// qbc_test.cpp - the QB compiler: exact bytes, round trips through the
// disassembler, error positions, and the file image layout and walk.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "qb.h"
#include "qb_tokens.h"
#include "qbc_lib.h"
#include "qbc_test_util.h"
#include "byte_order.h"
#include "test_support.h"

namespace {

// Compiles small QB sources in memory and holds the results against bytes, offsets and messages
// written out by hand. Source text becomes one script's body or a whole image through two shared
// helpers, and a small builder strings together the expected body bytes. Bodies and images also go
// through the disassembler and back, and images through the relocation walk, which must refuse a
// damaged one without changing it. The last test runs the built program itself, so that has to be
// built first.
std::vector<uint8_t> body_of(const std::string& src, const char* name = nullptr) { return qbc_test_body(src, name); }
// No file key is passed on, so a source given to this needs its own filekey line: the build
// refuses a unit without any key, and the helper then fails the test.
std::vector<uint8_t> image_of(const std::string& src) { return qbc_test_image(src); }

// Byte-stream builder for expected bodies.
struct bytes {
    std::vector<uint8_t> b;
    // Returns the builder itself, so that an expected body reads as one chain in the order of its
    // bytes. Characters and zero bytes go through it too, not just tokens.
    bytes& op(uint8_t c) {
        b.push_back(c);
        return *this;
    }
    // Low byte first, as the offsets in a script body are stored: 17 becomes 11 00 in hex.
    bytes& u16(uint16_t v) {
        b.push_back(v & 0xFF);
        b.push_back(v >> 8);
        return *this;
    }
    // Low byte first as well: the float 1.0, 0x3F800000, becomes 00 00 80 3F. The words of a file
    // image run the other way, high byte first, so this does not fit those.
    bytes& u32(uint32_t v) {
        for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
        return *this;
    }
    // A name takes five bytes, the token and a 32-bit key; its spelling is not in the body. The
    // offsets expected below count on that size.
    bytes& name(const char* n) { return op(QB_TOK_NAME).u32(qb_key(n)); }
    // The cast keeps the bit pattern of a negative value: -2 is stored as FE FF FF FF.
    bytes& integer(int32_t v) { return op(QB_TOK_INTEGER).u32((uint32_t)v); }
};

// Parameters of the script come before the first end of line, and a name without a value, such as
// on, is just its key. The text hi has size 3 because the closing zero counts. The wide text has
// size 6 for three 16-bit units, the last of them zero, and these stand high byte first although
// the size before them is low byte first.
TEST(QbcBytes, CallsParametersAndValues) {
    auto got = body_of("script s flag = 1\n"
                       "    Foo 5 b = -2 c = \"hi\" on\n"
                       "    obj:Do <...> $g <x>.y\n"
                       "    Bar v = (1.0, 2.0, 3.0) p = (0.5, 1) w = w\"A\\u00e9\" s = {a = 1} l = [1 2]\n"
                       "endscript\n");
    bytes want;
    want.name("flag")
        .op(QB_TOK_EQUALS)
        .integer(1)
        .op(QB_TOK_EOL)
        .name("Foo")
        .integer(5)
        .name("b")
        .op(7)
        .integer(-2)
        .name("c")
        .op(7)
        .op(QB_TOK_STRING)
        .u32(3)
        .op('h')
        .op('i')
        .op(0)
        .name("on")
        .op(QB_TOK_EOL)
        .name("obj")
        .op(QB_TOK_COLON)
        .name("Do")
        .op(QB_TOK_ALL_ARGS)
        .op(QB_TOK_GLOBAL)
        .name("g")
        .op(QB_TOK_ARGUMENT)
        .name("x")
        .op(QB_TOK_DOT)
        .name("y")
        .op(QB_TOK_EOL)
        .name("Bar")
        .name("v")
        .op(7)
        .op(QB_TOK_VECTOR)
        .u32(0x3F800000)
        .u32(0x40000000)
        .u32(0x40400000)
        .name("p")
        .op(7)
        .op(QB_TOK_PAIR)
        .u32(0x3F000000)
        .u32(0x3F800000)
        .name("w")
        .op(7)
        .op(QB_TOK_WIDE_STRING)
        .u32(6)
        .op(0)
        .op('A')
        .op(0)
        .op(0xE9)
        .op(0)
        .op(0)
        .name("s")
        .op(7)
        .op(QB_TOK_STRUCT_START)
        .name("a")
        .op(7)
        .integer(1)
        .op(QB_TOK_STRUCT_END)
        .name("l")
        .op(7)
        .op(QB_TOK_ARRAY_START)
        .integer(1)
        .integer(2)
        .op(QB_TOK_ARRAY_END)
        .op(QB_TOK_EOL)
        .op(QB_TOK_END_SCRIPT);
    EXPECT_EQ(got, want.b);
}

// The fast-if offset reaches the byte after the fast-else's offset field (or,
// without else, the byte after end of if); the fast-else offset reaches the
// byte after end of if. Both count from their own field.
TEST(QbcBytes, FastIfElseOffsets) {
    auto with_else = body_of("script s\n  if Foo\n    a\n  else\n    b\n  endif\nendscript\n");
    bytes want;
    want.op(1)
        .op(QB_TOK_FAST_IF)
        .u16(17)
        .name("Foo")
        .op(1)
        .name("a")
        .op(1)
        .op(QB_TOK_FAST_ELSE)
        .u16(10)
        .op(1)
        .name("b")
        .op(1)
        .op(QB_TOK_END_IF)
        .op(1)
        .op(QB_TOK_END_SCRIPT);
    EXPECT_EQ(with_else, want.b);
    // fast-if field at 2 reaches 19 (after the fast-else field at 17), which reaches 27
    EXPECT_EQ(with_else[17 + 10 - 1], QB_TOK_END_IF);

    // The condition in parentheses fills bytes 4 to 17, which puts the end of if at 25 and the
    // target at 26, so the field at 2 holds 24.
    auto no_else = body_of("script s\n  if (<a> == 1)\n    b\n  endif\nendscript\n");
    bytes w2;
    w2.op(1)
        .op(QB_TOK_FAST_IF)
        .u16(24)
        .op(QB_TOK_OPEN_PAREN)
        .op(QB_TOK_ARGUMENT)
        .name("a")
        .op(QB_TOK_SAME_AS)
        .integer(1)
        .op(QB_TOK_CLOSE_PAREN)
        .op(1)
        .name("b")
        .op(1)
        .op(QB_TOK_END_IF)
        .op(1)
        .op(QB_TOK_END_SCRIPT);
    EXPECT_EQ(no_else, w2.b);
    EXPECT_EQ(no_else[2 + 24 - 1], QB_TOK_END_IF);
}

// The fast-if sits inside a loop here and its offset field is at 4; the end of if is at 45, so the
// field holds 46 - 4 = 42. Begin, break and repeat carry no offset. Operators stay in source order
// with no grouping added.
TEST(QbcBytes, LoopsReturnAndOperators) {
    auto got = body_of("script s\n begin\n  if not Foo and (<a> != 2) or (<b> <= -1)\n   break\n  endif\n"
                       " repeat <n>\n return r = (<a> * 2 - 1 / <b> > 0) q = (1 - -1) \nendscript");
    // A minus sign is read by its place: in 2 * 2 - 1 style sums it is an operator before the
    // integer 1, while in <= -1 and after the operator in 1 - -1 it belongs to the number.
    bytes want;
    want.op(1)
        .op(QB_TOK_BEGIN)
        .op(1)
        .op(QB_TOK_FAST_IF)
        .u16(42)
        .op(QB_TOK_NOT)
        .name("Foo")
        .op(QB_TOK_AND)
        .op(QB_TOK_OPEN_PAREN)
        .op(QB_TOK_ARGUMENT)
        .name("a")
        .op(QB_TOK_NOT_EQUAL)
        .integer(2)
        .op(QB_TOK_CLOSE_PAREN)
        .op(QB_TOK_OR)
        .op(QB_TOK_OPEN_PAREN)
        .op(QB_TOK_ARGUMENT)
        .name("b")
        .op(QB_TOK_LESS_EQUAL)
        .integer(-1)
        .op(QB_TOK_CLOSE_PAREN)
        .op(1)
        .op(QB_TOK_BREAK)
        .op(1)
        .op(QB_TOK_END_IF)
        .op(1)
        .op(QB_TOK_REPEAT)
        .op(QB_TOK_ARGUMENT)
        .name("n")
        .op(1)
        .op(QB_TOK_RETURN)
        .name("r")
        .op(7)
        .op(QB_TOK_OPEN_PAREN)
        .op(QB_TOK_ARGUMENT)
        .name("a")
        .op(QB_TOK_MULTIPLY)
        .integer(2)
        .op(QB_TOK_MINUS)
        .integer(1)
        .op(QB_TOK_DIVIDE)
        .op(QB_TOK_ARGUMENT)
        .name("b")
        .op(QB_TOK_GREATER)
        .integer(0)
        .op(QB_TOK_CLOSE_PAREN)
        .name("q")
        .op(7)
        .op(QB_TOK_OPEN_PAREN)
        .integer(1)
        .op(QB_TOK_MINUS)
        .integer(-1)
        .op(QB_TOK_CLOSE_PAREN)
        .op(1)
        .op(QB_TOK_END_SCRIPT);
    EXPECT_EQ(got, want.b);
}

// source -> bytes -> source -> bytes: identical bytes, and the disassembly is a
// fixed point of the round trip.
TEST(QbcRoundTrip, ScriptBodies) {
    // The last source gathers values that are easy to lose in text: minus zero, a very small float
    // and the largest finite one, the lowest signed and highest unsigned integer, a high surrogate
    // with no low one after it, names that need quotes, a bare key, and a name spelled like the
    // keyword if.
    const char* sources[] = {
        "script a\nendscript\n",
        "script a x = 1 y = \"t\"\n    Foo <...>\nendscript\n",
        "script a\n    if Foo\n        if (<x> > 1.5)\n            b\n        else\n            c\n        endif\n"
        "    else\n        d\n    endif\n    begin\n        Wait 1 gameframe\n        if Done\n            break\n"
        "        endif\n    repeat\n    return ok = 1 res = {a = [1 2 (1.0, 2.0)] b = {}} more\nendscript\n",
        "script a\n    print \"back\\\\slash \\b7 \\\"quoted\\\" tab\\t nl\\n \\x01 end\\\\\" l\"local\" "
        "w\"\\u0001\\uD83Dz\"\n"
        "    x = (-0.0, 1e-20, 3.40282347e38)\n    y = (0.1, 0.2)\n    z = [-2147483648, 4294967295]\n"
        "    #\"odd name/with slash\":#0000abcd $#12345678 = <#\"if\">\nendscript\n",
    };
    for (const char* src : sources) {
        auto b1 = body_of(src);
        std::string text, err;
        // An assertion, not an expectation, because the text feeds the next compile and is of no
        // use after a failure.
        ASSERT_EQ(qbc_disasm_body(b1.data(), b1.size(), "a", &text, &err), 0) << err << "\n" << src;
        auto b2 = body_of(text);
        // The bytes must match, but the text is not compared with the source, whose spacing and
        // spelling may differ. The second disassembly then shows that the disassembler's own text
        // no longer changes.
        EXPECT_EQ(b1, b2) << text;
        std::string text2;
        ASSERT_EQ(qbc_disasm_body(b2.data(), b2.size(), "a", &text2, &err), 0) << err;
        EXPECT_EQ(text, text2);
    }
}

// Bytes with no exact source form are refused, not misprinted.
TEST(QbcRoundTrip, RefusesBytesWithoutSourceForm) {
    auto good = body_of("script a\n    if Foo\n        b\n    endif\nendscript\n");
    // Each row is a tiny body that starts with an end of line, byte 1, and is broken in one way.
    // In the truncated name, token 0x16 needs four key bytes and finds two; the row with the
    // missing end has all four but stops there, without 0x24.
    struct {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* message;
    } cases[] = {
        {"unknown token", {1, 0x10, 1, 0x24}, "unknown token 0x10"},
        {"truncated name", {1, 0x16, 1, 2}, "truncated operand"},
        {"no source form", {1, 0x2E, 0, 0, 0, 0, 1, 0x24}, "has no source form"},
        {"missing end", {1, 0x16, 1, 2, 3, 4}, "does not end with end of script"},
        {"trailing bytes", {1, 0x24, 1}, "after the end of script"},
        {"argument without name", {1, 0x2D, 0x17, 0, 0, 0, 0, 1, 0x24}, "without a name"},
    };
    for (const auto& c : cases) {
        std::string text, err;
        EXPECT_NE(qbc_disasm_body(c.bytes.data(), c.bytes.size(), "a", &text, &err), 0) << c.what;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    }
    // A fast-if offset other than the one the compiler writes.
    auto bad = good;
    // Byte 2 is the low byte of the fast-if offset. The compiler writes 15 there, from 2 to 17,
    // just after the end of if at 16; flipping the lowest bit makes it 14, which points at the end
    // of if itself.
    bad[2] ^= 1;
    std::string text, err;
    EXPECT_NE(qbc_disasm_body(bad.data(), bad.size(), "a", &text, &err), 0);
    EXPECT_NE(err.find("no exact source form"), std::string::npos) << err;
}

TEST(QbcErrors, FileLineColumnMessages) {
    // Lines and columns count from 1: in the second row the { stands at column 9 and the ] at 15,
    // and the message names both. An if, begin, script, text or comment left open is reported
    // where it was opened. An open ( runs on over the line end and is caught at endscript, which
    // cannot stand inside it.
    struct {
        const char* src;
        const char* text;
    } cases[] = {
        {"script a\n    Foo (1\nendscript\n", "t.qbs:3:1: 'endscript' cannot stand here"},
        {"script a\n    Foo {a = 1]\nendscript\n", "t.qbs:2:15: ']' does not close the '{' at 2:9"},
        {"script a\n    Foo a = 1)\nendscript\n", "t.qbs:2:14: ')' without a matching '('"},
        {"script a\n    if Foo\nendscript\n", "t.qbs:2:5: if without endif"},
        {"script a\n  else\nendscript\n", "t.qbs:2:3: else without if"},
        {"script a\n  endif\nendscript\n", "t.qbs:2:3: endif without if"},
        {"script a\n  if\n  endif\nendscript\n", "t.qbs:2:5: if needs a condition"},
        {"script a\n  break\nendscript\n", "t.qbs:2:3: break outside begin ... repeat"},
        {"script a\n  repeat\nendscript\n", "t.qbs:2:3: repeat without begin"},
        {"script a\n  begin\nendscript\n", "t.qbs:2:3: begin without repeat"},
        {"script a\n  Foo\n", "t.qbs:1:1: script without endscript"},
        {"script a\n  Foo \"abc\nendscript\n", "t.qbs:2:7: unterminated text"},
        {"script a\n  Foo a:\nendscript\n", "t.qbs:2:9: expected a function name after ':'"},
        {"script a\n  Foo 1 : Bar\nendscript\n", "t.qbs:2:9: ':' must stand between an object and a function name"},
        {"script a\n  Foo 4294967296\nendscript\n", "t.qbs:2:7: integer out of range"},
        {"script a\n  Foo 1e39\nendscript\n", "t.qbs:2:7: float out of range"},
        {"script a\n  Foo #12345\nendscript\n", "t.qbs:2:7: '#' must be followed by eight hex digits or a quoted name"},
        {"script a\n  Foo @\nendscript\n", "t.qbs:2:7: unexpected character '@'"},
        {"script a\n  script b\nendscript\n", "t.qbs:2:3: 'script' inside a script (missing endscript?)"},
        {"x = 1\nx = 2\n", "t.qbs:2:1: x is already defined on line 1"},
        {"x = [1 2.0]\n", "t.qbs:1:8: array elements must have one type (int and float)"},
        {"x = <a>\n", "t.qbs:1:5: expected a value, found a name"},
        {"x = (1, a)\n", "t.qbs:1:5: expected a pair (x, y) or a vector (x, y, z) of numbers"},
        {"x = 1 2\n", "t.qbs:1:7: expected the end of the line, found a number"},
        {"x = w\"\xF0\x9F\x98\x80\"\n", "t.qbs:1:5: a character above U+FFFF cannot stand in a 16-bit text"},
        {"/* open\n\nx = 1\n", "t.qbs:1:1: unterminated comment"},
        {"= 1\n", "t.qbs:1:1: expected script, a global (name = value) or filekey, found '='"},
    };
    for (const auto& c : cases) {
        // A fresh unit and error for each row, so that nothing left from the row before can make
        // this one pass.
        qbc_unit u;
        qbc_error e;
        EXPECT_NE(qbc_compile("t.qbs", c.src, &u, &e), 0) << c.src;
        // The whole line is compared, so a change of wording or column in the compiler has to be
        // made here as well.
        EXPECT_EQ(qbc_error_text(e), c.text) << c.src;
    }
}

// ---- file images -----------------------------------------------------------

const char image_source[] = "filekey 0x855030AE\n"
                            "qvc_on = 1\n"
                            "qvc_max = 100.0\n"
                            "qvc_title = \"Hi\"\n"
                            "qvc_label = l\"Ab\"\n"
                            "qvc_one = [cas_body]\n"
                            "qvc_list = [{desc_id = none} {}]\n"
                            "qvc_pos = (1.0, 2.0, 3.0)\n"
                            "script qvc_run\n    Foo\nendscript\n";

// Follows each kind of record to its payload by hand, using the offsets as they are before
// relocation. The records come in the order of the source, and the filekey line makes no record of
// its own.
TEST(QbcImage, Layout) {
    auto img = image_of(image_source);
    // The header is 28 bytes: a first word, the size at 4 and the 20 magic bytes at 8. It must be
    // there before the lines below index into it.
    ASSERT_GE(img.size(), 28u);
    EXPECT_EQ(img[0], 0);
    EXPECT_EQ(get_be32(&img[4]), img.size());
    EXPECT_EQ(memcmp(&img[8], qb_image_magic, 20), 0);
    EXPECT_EQ(img.size() % 4, 0u);

    std::vector<uint32_t> recs;
    auto copy = img;
    // A base of 0 changes no word; the call is made for the list of record positions it gives
    // back. Their number is asserted next because the loop uses it to index a table of eight
    // names.
    ASSERT_EQ(qb_image_relocate(copy.data(), copy.size(), 0, &recs), 0);
    ASSERT_EQ(recs.size(), 8u);
    EXPECT_EQ(recs[0], 28u);
    const struct {
        const char* name;
        uint8_t type;
    } roots[] = {{"qvc_on", 1},   {"qvc_max", 2},   {"qvc_title", 3}, {"qvc_label", 4},
                 {"qvc_one", 12}, {"qvc_list", 12}, {"qvc_pos", 6},   {"qvc_run", 7}};
    for (size_t i = 0; i < recs.size(); i++) {
        // A record is 20 bytes: the type in byte 2, then words for the name key, the file key, the
        // value or offset, and a last word that is zero here.
        const uint8_t* r = &img[recs[i]];
        EXPECT_EQ(r[0], 0);
        EXPECT_EQ(r[1], 0x20);
        EXPECT_EQ(r[2], roots[i].type) << roots[i].name;
        EXPECT_EQ(r[3], 0);
        EXPECT_EQ(get_be32(r + 4), qb_key(roots[i].name));
        EXPECT_EQ(get_be32(r + 8), 0x855030AEu);
        EXPECT_EQ(get_be32(r + 16), 0u);
        EXPECT_EQ(recs[i] % 4, 0u);
    }
    // Integers and floats stand in the record itself and have no payload, so the next record
    // follows 20 bytes on. 100.0 is 0x42C80000 as a float.
    EXPECT_EQ(get_be32(&img[recs[0] + 12]), 1u);
    EXPECT_EQ(get_be32(&img[recs[1] + 12]), 0x42C80000u);
    // Text payload right after its record.
    uint32_t title = get_be32(&img[recs[2] + 12]);
    EXPECT_EQ(title, recs[2] + 20);
    EXPECT_STREQ((const char*)&img[title], "Hi");
    uint32_t label = get_be32(&img[recs[3] + 12]);
    const uint8_t ab[] = {0, 'A', 0, 'b', 0, 0};
    EXPECT_EQ(memcmp(&img[label], ab, 6), 0);
    // An array of count 1 holds its element inline.
    uint32_t one = get_be32(&img[recs[4] + 12]);
    // The first word of an array has the element type in its third byte, and the count follows.
    // The third word is the element itself here, where the longer array below has the offset of a
    // run.
    EXPECT_EQ(get_be32(&img[one]), 0x00010D00u);
    EXPECT_EQ(get_be32(&img[one + 4]), 1u);
    EXPECT_EQ(get_be32(&img[one + 8]), qb_key("cas_body"));
    // Two structures: the run of offsets, then each structure.
    uint32_t list = get_be32(&img[recs[5] + 12]);
    EXPECT_EQ(get_be32(&img[list]), 0x00010A00u);
    EXPECT_EQ(get_be32(&img[list + 4]), 2u);
    uint32_t run = get_be32(&img[list + 8]);
    uint32_t s0 = get_be32(&img[run]), s1 = get_be32(&img[run + 4]);
    EXPECT_EQ(get_be32(&img[s0]), QB_STRUCT_HEADER);
    // A structure is its header and the offset of its first member. A member is four words, the
    // last being the offset of the next member; desc_id stands alone, so its last word is 0 and
    // ends the chain.
    uint32_t m = get_be32(&img[s0 + 4]);
    EXPECT_EQ(get_be32(&img[m]), 0x008D0000u);
    EXPECT_EQ(get_be32(&img[m + 4]), qb_key("desc_id"));
    EXPECT_EQ(get_be32(&img[m + 8]), qb_key("none"));
    EXPECT_EQ(get_be32(&img[m + 12]), 0u);
    EXPECT_EQ(get_be32(&img[s1]), QB_STRUCT_HEADER);
    EXPECT_EQ(get_be32(&img[s1 + 4]), 0u);  // empty structure
    uint32_t pos = get_be32(&img[recs[6] + 12]);
    // The vector's payload has one word before x, y and z, so z is at 12.
    EXPECT_EQ(get_be32(&img[pos + 12]), 0x40400000u);
    // Script payload: checksum, size twice, the body.
    uint32_t run_s = get_be32(&img[recs[7] + 12]);
    // Compiled on its own, the same script must give the same body as inside the image. The
    // checksum covers the body bytes and not the three words before them.
    auto body = body_of("script qvc_run\n    Foo\nendscript\n");
    EXPECT_EQ(get_be32(&img[run_s + 4]), body.size());
    EXPECT_EQ(get_be32(&img[run_s + 8]), body.size());
    EXPECT_EQ(get_be32(&img[run_s]), qb_crc32(body.data(), body.size()));
    EXPECT_EQ(memcmp(&img[run_s + 12], body.data(), body.size()), 0);
}

// Compares the two images word by word, which works because offsets stand on multiples of four. A
// word visited twice would show twice the base, and a missed one would lower the count.
TEST(QbcImage, RelocateAddsTheBaseToEveryOffsetOnce) {
    auto img = image_of(image_source);
    auto moved = img;
    const uint32_t base = 0x20001000;
    ASSERT_EQ(qb_image_relocate(moved.data(), moved.size(), base, nullptr), 0);
    size_t changed = 0;
    for (size_t i = 0; i + 4 <= img.size(); i += 4) {
        uint32_t a = get_be32(&img[i]), b = get_be32(&moved[i]);
        if (a != b) {
            EXPECT_EQ(b, a + base) << "word " << i;
            changed++;
        }
    }
    // six root offsets (title, label, one, list, pos, script), the list's run and its two
    // elements, and the first-member word of the non-empty structure
    EXPECT_EQ(changed, 10u);
    // Integers, floats and names stay.
    EXPECT_EQ(get_be32(&moved[28 + 12]), 1u);
}

TEST(QbcImage, MalformedImagesAreRefused) {
    auto img = image_of(image_source);
    // Takes its bytes by value, so the caller's copy is not touched by the call. The second copy
    // shows that a refused image has no word relocated, even when the damage lies far into it.
    auto expect_bad = [](std::vector<uint8_t> b, const char* what) {
        auto keep = b;
        EXPECT_NE(qb_image_relocate(b.data(), b.size(), 0x1000, nullptr), 0) << what;
        EXPECT_EQ(b, keep) << what << ": changed although refused";
    };
    auto b = img;
    b[9] ^= 1;
    expect_bad(b, "magic");
    b = img;
    // Byte 7 is the low end of the size word at 4, so the image now claims four bytes more than
    // the buffer has.
    b[7] += 4;
    expect_bad(b, "size word");
    b = img;
    b.resize(img.size() - 4);
    // The size word is lowered to agree with the shorter buffer, so the refusal has to come from
    // the contents and not from the size check.
    b[7] -= 4;
    expect_bad(b, "cut short");
    b = img;
    // the title's offset pointing outside
    b[28 + 20 + 20 + 12] = 0x7F;
    expect_bad(b, "offset outside");
    // a structure member chain that loops: point the member's next at itself
    std::vector<uint8_t> cyc = image_of("filekey 1\ns = {a = 1}\n");
    // The record is at 28, so its offset word is at 40. The second word of the structure leads to
    // the first member; copied into that member's fourth word, it closes the loop, and the walk
    // has to notice this instead of running on.
    uint32_t st = get_be32(&cyc[28 + 12]), mem = get_be32(&cyc[st + 4]);
    for (int i = 0; i < 4; i++) cyc[mem + 12 + i] = cyc[st + 4 + i];
    expect_bad(cyc, "member loop");
    // nesting: 16 levels are taken, 18 are refused by the compiler
    auto nested = [](int levels) {
        // The number of brackets is the number of levels: nested(2) gives d = [[1]].
        return "filekey 1\nd = " + std::string(levels, '[') + "1" + std::string(levels, ']') + "\n";
    };
    auto deep_img = image_of(nested(16));
    EXPECT_EQ(qb_image_relocate(deep_img.data(), deep_img.size(), 0, nullptr), 0);
    qbc_unit u;
    qbc_error e;
    EXPECT_NE(qbc_compile("t.qbs", nested(18), &u, &e), 0);
    EXPECT_EQ(e.message, "values nested too deep");
}

// Payloads reached from many words (a chain of arrays whose every element is the next
// array) are walked once each, not once per path: 1000^14 paths would never finish.
TEST(QbcImage, SharedPayloadsAreWalkedOnce) {
    // Each array has a 12-byte header and 1000 words, so a level takes 4012 bytes and the image 28
    // + 20 + 15 * 4012 = 60228 bytes: small to store, yet endless if each path were followed.
    const uint32_t levels = 15, count = 1000, stride = 12 + 4 * count;
    std::vector<uint8_t> b(QB_IMAGE_HEADER + QB_ENTRY_SIZE + levels * stride, 0);
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (24 - 8 * i));
    };
    put(4, (uint32_t)b.size());
    memcpy(&b[8], qb_image_magic, 20);
    const uint32_t first = QB_IMAGE_HEADER + QB_ENTRY_SIZE;
    b[28 + 1] = QB_ENTRY_FLAGS;
    b[28 + 2] = QB_TYPE_ARRAY;
    put(28 + 4, 0x1234);
    put(28 + 12, first);
    // Level i lies at first + i * stride. Its elements all hold the start of the next level, so
    // each array after the first is referred to by 1000 words; the last level holds plain integers
    // and ends the chain.
    for (uint32_t i = 0; i < levels; i++) {
        uint32_t a = first + i * stride;
        b[a + 1] = 1;
        b[a + 2] = i + 1 < levels ? QB_TYPE_ARRAY : QB_TYPE_INT;
        put(a + 4, count);
        put(a + 8, a + 12);
        for (uint32_t k = 0; k < count; k++) put(a + 12 + 4 * k, i + 1 < levels ? a + stride : k);
    }
    auto moved = b;
    const uint32_t base = 0x20000000;
    ASSERT_EQ(qb_image_relocate(moved.data(), moved.size(), base, nullptr), 0);
    for (size_t i = 0; i + 4 <= b.size(); i += 4) {
        uint32_t was = get_be32(&b[i]), now = get_be32(&moved[i]);
        // Offsets are the record's value word, the third word of each array, and the elements of
        // all levels but the last. The integers 0 to 999 of the last level must stay, though they
        // would also be positions within the image: the type decides, not the value.
        bool offset = i == 28 + 12 || (i >= first && (i - first) % stride == 8) ||
                      (i >= first && i < first + (levels - 1) * stride && (i - first) % stride >= 12);
        ASSERT_EQ(now, offset ? was + base : was) << "word " << i;
    }
}

TEST(QbcImage, RoundTripThroughSource) {
    // Adds what the layout test leaves out: structures in an array in a structure, texts with
    // escapes, a member without a value, a wide text, a pair, an array of several names and an
    // empty array.
    std::string src = std::string(image_source) +
                      "qvc_helper = {\n    elements = [{text = l\"\\b7/\\b4 SELECT\"} {text = l\"\\m1 BACK\"}]\n    "
                      "scale = 0.9\n    flag\n}\n"
                      "qvc_w = w\"Wide \\u00e9\"\nqvc_pair = (0.5, -1.0)\nqvc_names = [a b c]\nqvc_empty = []\n";
    auto img = image_of(src);
    std::string text, err;
    ASSERT_EQ(qbc_disasm_image(img.data(), img.size(), &text, &err), 0) << err;
    // No key is passed here, so this build works because the disassembly writes the filekey line
    // again.
    auto again = image_of(text);
    EXPECT_EQ(img, again) << text;
    std::string text2;
    ASSERT_EQ(qbc_disasm_image(again.data(), again.size(), &text2, &err), 0) << err;
    EXPECT_EQ(text, text2);
    EXPECT_NE(text.find("filekey 0x855030AE"), std::string::npos);
    EXPECT_NE(text.find("qvc_on = 1"), std::string::npos);
}

TEST(QbcImage, FileKeyFromSourceOrCaller) {
    qbc_unit u;
    qbc_error e;
    // A missing filekey line is no compile error, since a script body can be had without one. The
    // key is needed when an image is built, because it goes into each record.
    ASSERT_EQ(qbc_compile("t.qbs", "x = 1\n", &u, &e), 0);
    std::vector<uint8_t> img;
    std::string err;
    EXPECT_NE(qbc_image_build(u, 0, &img, &err), 0);
    EXPECT_EQ(err, "no file key: give a filekey line or --file-key");
    // The same unit is built again after the refusal, now with the caller's key, which lands in
    // the third word of the record at 28.
    ASSERT_EQ(qbc_image_build(u, 0x98C49861, &img, &err), 0);
    EXPECT_EQ(get_be32(&img[28 + 8]), 0x98C49861u);
}

// ---- the program -------------------------------------------------------------

#ifndef _WIN32
std::string run(const std::string& args, int* rc) {
    // The arguments pass through the shell, so callers must quote what it would change. Error
    // output is joined to standard output, so that messages can be checked in the returned text.
    std::string cmd = built_program_dir() + "/qbc " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "cannot run " + cmd;
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose gives a wait status, not the exit code. A program ended by a signal is reported as
    // -1, which no exit code can be.
    int status = pclose(p);
    *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

TEST(QbcProgram, KeyCompileAndErrors) {
    int rc;
    // The quotes around the # keep the shell from taking the rest of the line as a comment. A key
    // written that way passes through unchanged, here the same one that Skater gives.
    EXPECT_EQ(run("key Skater abc '#5b8ab877' ''", &rc), "0x5B8AB877\n0xCADBBE3D\n0x5B8AB877\n0xFFFFFFFF\n");
    EXPECT_EQ(rc, 0);
    scoped_temp_dir dir("qbc_prog");
    ASSERT_TRUE(dir.ok());
    std::string src = dir / "qbc_prog.qbs", out = dir / "qbc_prog.bin";
    FILE* f = fopen(src.c_str(), "wb");
    ASSERT_TRUE(f) << src;
    fputs("script s\n    Foo (1\n", f);
    // Closed before the program runs, so that the whole text is in the file when it is read.
    fclose(f);
    // The message starts with the path as it was given. An error in the source ends with code 1,
    // while the unknown command at the end of this test gives 2.
    EXPECT_EQ(run("compile " + src + " -o " + out, &rc), src + ":2:9: '(' is not closed\n");
    EXPECT_EQ(rc, 1);
    f = fopen(src.c_str(), "wb");
    ASSERT_TRUE(f) << src;
    fputs("script s\n    Foo a = 1\nendscript\n", f);
    fclose(f);
    run("compile " + src + " -o " + out, &rc);
    EXPECT_EQ(rc, 0);
    // A body has keys in place of spellings and does not hold the name of its script, so the
    // command supplies that name and points to the source for the others.
    EXPECT_EQ(run("disasm " + out + " --name s --names " + src, &rc), "script s\n    Foo a = 1\nendscript\n");
    EXPECT_EQ(rc, 0);
    run("frobnicate", &rc);
    EXPECT_EQ(rc, 2);
}
#endif

}  // namespace
