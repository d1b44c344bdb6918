// ll_json_test.cpp - the live link's JSON reader, getters, writer and dumper:
// one table of parse cases (error message or compact dump), then the getters and writer.
#include "ll_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Dumps one node through a fresh writer and copies the text out before ll_jw_free releases the
// buffer. A writer that got no bytes has a null buf, which becomes an empty string here.
std::string dumped(const ll_json_doc* doc, int32_t node) {
    ll_jw w{};
    ll_json_dump(doc, node, &w);
    std::string s = w.buf ? std::string(w.buf, w.len) : std::string();
    ll_jw_free(&w);
    return s;
}

// nested(3) gives "[[[]]]". The dump adds no spaces, so the same string serves as both input and
// expected output.
std::string nested(int n) { return std::string(n, '[') + std::string(n, ']'); }

// A case expects either an error or a dump: when error is set, dump is not looked at. root_num is
// independent of both and can be set on either kind.
struct parse_case {
    const char* name;
    std::string input;
    const char* error;  // NULL: parses, and dumps to `dump`
    std::string dump;
    double root_num;  // NaN: not checked; else the value node 0 must hold (also after a failure)
};

// GoogleTest finds this overload by the argument's type and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const parse_case& c, std::ostream* os) { *os << c.name; }

// NaN can mark "not checked" because the test looks for it with isnan. Comparing with == would not
// work, since NaN is unequal even to itself.
const double unchecked = std::numeric_limits<double>::quiet_NaN();

// Failing rows with a root_num pin how much of the number was consumed. "1.5.2" stores 1.5 and
// then stumbles over ".2"; "1e+" stores 1 and leaves "e+" unread; 70 sevens store the first 63 and
// leave seven behind. Dumped numbers carry up to 17 significant digits, which is why 0.1 comes out
// as 0.10000000000000001.
const parse_case k_cases[] = {
    {"only whitespace", " \t\r\n ", "unexpected end", "", unchecked},
    {"empty input", "", "unexpected end", "", unchecked},
    {"empty object", "{}", nullptr, "{}", unchecked},
    {"empty array", " [ ] ", nullptr, "[]", unchecked},
    {"top-level number", "42", nullptr, "42", 42},
    {"top-level string", "\"hi\"", nullptr, "\"hi\"", unchecked},
    {"words", "[true,false,null]", nullptr, "[true,false,null]", unchecked},
    {"whitespace everywhere", " {\t\"k\" :\r\n[ 1 , { } ] ,\"s\":\"\"} ", nullptr, "{\"k\":[1,{}],\"s\":\"\"}",
     unchecked},
    {"array trailing comma", "[1,2,]", "unexpected character", "", unchecked},
    {"object trailing comma", "{\"a\":1,}", "expected member name", "", unchecked},
    {"missing colon", "{\"a\" 1}", "expected ':'", "", unchecked},
    {"non-string member name", "{1:2}", "expected member name", "", unchecked},
    {"unclosed object", "{", "expected member name", "", unchecked},
    {"unclosed array", "[", "unexpected end", "", unchecked},
    {"array missing separator", "[1 2]", "expected ',' or ']'", "", unchecked},
    {"array cut after element", "[1", "expected ',' or ']'", "", unchecked},
    {"object cut after member", "{\"a\":1", "expected ',' or '}'", "", unchecked},
    {"object wrong closer", "{\"a\":1]", "expected ',' or '}'", "", unchecked},
    {"65 nested arrays", nested(65), nullptr, nested(65), unchecked},
    {"66 nested arrays", nested(66), "nested too deep", "", unchecked},
    {"nul", "nul", "unexpected character", "", unchecked},
    {"fals in four bytes", "fals", "unexpected character", "", unchecked},
    {"null then x", "nullx", "trailing characters", "", unchecked},
    {"true then x inside array", "[truex]", "expected ',' or ']'", "", unchecked},
    {"lone minus", "-", "bad number", "", unchecked},
    {"minus exponent", "-e5", "bad number", "", unchecked},
    {"leading plus", "+1", "unexpected character", "", unchecked},
    {"leading point", ".5", "unexpected character", "", unchecked},
    {"two points", "1.5.2", "trailing characters", "", 1.5},
    {"70 digits cut at 63", std::string(70, '7'), "trailing characters", "", std::stod(std::string(63, '7'))},
    {"hex is not a number", "0x10", "trailing characters", "", 0},
    {"strtod forms", "[-.5,1.,00012,1e+2,1E5,-0]", nullptr, "[-0.5,1,12,100,100000,-0]", unchecked},
    {"bare exponent left unread", "[2e]", "expected ',' or ']'", "", unchecked},
    {"exponent sign without digits", "1e+", "trailing characters", "", 1},
    // short decimals take one exact step; longer, larger or finer ones the general conversion
    {"short decimals", "[-1532.25,0.0871557427,4278190335,-3.5e-7,1e22,120.5E1]", nullptr,
     "[-1532.25,0.087155742699999997,4278190335,-3.4999999999999998e-07,1e+22,1205]", unchecked},
    {"past 2^53 with an exponent", "9007199254740995e-3", nullptr, "9007199254740.9941", 9007199254740.9941},
    {"beyond 10^22", "1e23", nullptr, "9.9999999999999992e+22", 1e23},
    {"twenty digits", "0.12345678901234567890", nullptr, "0.12345678901234568", 0.12345678901234568},
    {"0.1 at full precision", "0.1", nullptr, "0.10000000000000001", 0.1},
    {"smallest subnormal", "5e-324", nullptr, "4.9406564584124654e-324", 5e-324},
    {"overflow to infinity dumps null", "[1e999,-1e999]", nullptr, "[null,null]", unchecked},
    {"underflow to zero", "-1e-999", nullptr, "-0", 0},
    {"surrogate pair", "\"\\ud83d\\uDE00\"", nullptr, "\"\xF0\x9F\x98\x80\"", unchecked},
    {"lone high surrogate", "\"\\ud83d\"", nullptr, "\"\xEF\xBF\xBD\"", unchecked},
    {"high surrogate then plain escape", "\"\\ud83d\\u0041\"", nullptr,
     "\"\xEF\xBF\xBD"
     "A\"",
     unchecked},
    {"lone low surrogate", "\"\\udc00x\"", nullptr, "\"\xEF\xBF\xBDx\"", unchecked},
    // bytes that are not UTF-8 (a stray byte, a cut sequence, an encoded surrogate) write as U+FFFD
    {"raw bytes that are not UTF-8", "\"a\xff\xc3(\xed\xa0\x80z\xf0\x9f\x98\x80\"", nullptr,
     "\"a\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz\xF0\x9F\x98\x80\"", unchecked},
    {"two-byte escape", "\"\\u00e9\\u00C9\"", nullptr, "\"\xC3\xA9\xC3\x89\"", unchecked},
    {"code point 0 ends the text", "\"ab\\u0000cd\"", nullptr, "\"ab\"", unchecked},
    {"simple escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", nullptr, "\"\\\"\\\\/\\u0008\\u000c\\n\\r\\t\"", unchecked},
    {"raw control and high bytes", "\"a\x01\tb\x7f\xc3\xa9\"", nullptr, "\"a\\u0001\\tb\x7f\xc3\xa9\"", unchecked},
    {"short \\u escape", "\"\\u12\"", "bad \\u escape", "", unchecked},
    {"non-hex \\u escape", "\"\\u12g4\"", "bad \\u escape", "", unchecked},
    {"unknown escape", "\"\\x\"", "bad escape", "", unchecked},
    {"unterminated string", "\"abc", "unterminated string", "", unchecked},
    {"backslash at the end", "\"abc\\", "unterminated string", "", unchecked},
    {"unterminated member name", "{\"ab", "unterminated string", "", unchecked},
    {"NUL byte after a value", std::string("1\0", 2), "trailing characters", "", 1},
    {"form feed is not whitespace", "\f1", "unexpected character", "", unchecked},
};

class parse_table : public ::testing::TestWithParam<parse_case> {};

// Runs once per row. Both outcomes share the root number check and the free at the end, so a
// failed parse must also leave a document that can be read and freed.
TEST_P(parse_table, gives_error_or_dump) {
    const parse_case& c = GetParam();
    ll_json_doc doc{};
    // The length comes from the string object and not from strlen, because one row holds a NUL
    // byte inside its two bytes of input.
    int rc = ll_json_parse(&doc, c.input.data(), c.input.size());
    if (c.error) {
        EXPECT_EQ(rc, -1);
        ASSERT_NE(doc.error, nullptr);
        EXPECT_STREQ(doc.error, c.error);
    } else {
        // Stops here on failure, because comparing a dump makes sense only for a tree that parsed.
        ASSERT_EQ(rc, 0) << doc.error;
        EXPECT_EQ(doc.error, nullptr);
        EXPECT_EQ(dumped(&doc, 0), c.dump);
    }
    // Deliberately outside the branches: nodes built before an error stay readable until
    // ll_json_free.
    if (!std::isnan(c.root_num)) {
        ASSERT_GE(doc.used, 1);
        EXPECT_EQ(doc.nodes[0].kind, LL_JSON_NUMBER);
        // Exact equality is intended, so the conversion must round to the same double as the
        // compiler's. Since -0 == 0, the "-1e-999" row passes with 0 here, and its sign is checked
        // by the dump "-0".
        EXPECT_EQ(doc.nodes[0].num, c.root_num);
    }
    ll_json_free(&doc);
    // Freeing must also reset the fields, after a failure as well as after a success, so that no
    // stale pointer or count remains.
    EXPECT_EQ(doc.nodes, nullptr);
    EXPECT_EQ(doc.text, nullptr);
    EXPECT_EQ(doc.used, 0);
}

INSTANTIATE_TEST_SUITE_P(ll_json, parse_table, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<parse_case>& i) {
                             std::string n;
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and requires them to be unique, so two case names that differ
                             // only in punctuation would clash. The cast keeps isalnum defined for
                             // negative char values.
                             for (const char* p = i.param.name; *p; p++) n += isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

// The line of a failure counts the newlines before the byte where it was found.
TEST(ll_json, error_names_the_line_it_was_found_on) {
    struct {
        const char* text;
        int32_t line;
    } cases[] = {
        {"{\n \"a\": 1,\n \"b\": tru\n}", 3},  // bad word on line 3
        {"[1,\n2]\n\n x", 4},                  // trailing characters
        {"{\"s\": \"a\n\n", 1},                // unterminated string: where it starts
        {"\n\n", 3},                           // unexpected end
    };
    for (const auto& c : cases) {
        ll_json_doc doc{};
        EXPECT_EQ(ll_json_parse(&doc, c.text, strlen(c.text)), -1) << c.text;
        EXPECT_EQ(doc.error_line, c.line) << c.text;
        ll_json_free(&doc);
    }
    // Success leaves error_line at 0, a value no failure reports because lines start at 1. The
    // newlines around the array make no difference.
    ll_json_doc ok{};
    ASSERT_EQ(ll_json_parse(&ok, "\n[1]\n", 5), 0);
    EXPECT_EQ(ok.error_line, 0);
    ll_json_free(&ok);
}

TEST(ll_json, input_is_copied_not_modified_and_need_not_end_in_nul) {
    char line[] = "{\"s\":\"a\\nb\"}XYZ";
    ll_json_doc doc{};
    // 12 is the length up to and including the closing brace. Reading further would meet XYZ and
    // fail with trailing characters.
    ASSERT_EQ(ll_json_parse(&doc, line, 12), 0);
    EXPECT_STREQ(line, "{\"s\":\"a\\nb\"}XYZ");
    EXPECT_STREQ(ll_json_str(&doc, ll_json_get(&doc, 0, "s"), nullptr), "a\nb");
    // Node 0 is the object, so node 1 is the value of "s".
    const char* s = doc.nodes[1].str;
    // The range is the 12 input bytes plus one. Decoding in place works because the text only gets
    // shorter: the two bytes of the \n escape become one.
    EXPECT_TRUE(s >= doc.text && s < doc.text + 13);  // decoded inside the copy
    ll_json_free(&doc);
}

// Checks the tree as a flat array whose nodes refer to each other by index, with -1 for "none",
// and then each getter on good, wrongly typed and out-of-range nodes.
TEST(ll_json, node_links_and_getters) {
    const char* t = "{\"op\":\"x\",\"a\":[1,2,\"3\",4],\"o\":{},\"d\":1,\"d\":2,\"b\":true,\"f\":false,\"z\":0.5}";
    ll_json_doc doc{};
    ASSERT_EQ(ll_json_parse(&doc, t, strlen(t)), 0);
    const ll_json_node* n = doc.nodes;
    // Nodes in the order the values begin: root, op, a, 1, 2, "3", 4, o, d, d, b, f, z.
    ASSERT_EQ(doc.used, 13);
    EXPECT_EQ(n[0].kind, LL_JSON_OBJECT);
    EXPECT_EQ(n[0].parent, -1);
    EXPECT_EQ(n[0].member, nullptr);
    // Eight counts direct members only, and both "d" members are included.
    EXPECT_EQ(n[0].count, 8);
    EXPECT_EQ(n[0].first, 1);
    EXPECT_EQ(n[1].next, 2);
    // next skips the array's own elements, nodes 3 to 6, and lands on the following member "o".
    EXPECT_EQ(n[2].next, 7);
    EXPECT_EQ(n[2].first, 3);
    EXPECT_EQ(n[2].count, 4);
    EXPECT_EQ(n[5].parent, 2);
    // Array elements have a parent but no member name.
    EXPECT_EQ(n[5].member, nullptr);
    EXPECT_EQ(n[6].next, -1);
    EXPECT_EQ(n[7].count, 0);
    EXPECT_EQ(n[7].first, -1);
    EXPECT_EQ(n[12].next, -1);

    EXPECT_EQ(ll_json_get(&doc, 0, "d"), 8);  // first of duplicate keys
    EXPECT_EQ(ll_json_get(&doc, 0, "D"), -1);
    EXPECT_EQ(ll_json_get(&doc, 0, "missing"), -1);
    EXPECT_EQ(ll_json_get(&doc, 2, "a"), -1);  // not an object
    // An index outside the node array gives -1 instead of a read out of bounds. Lookups can
    // therefore be chained: the -1 of a missing member is itself accepted by the next getter.
    EXPECT_EQ(ll_json_get(&doc, 99, "a"), -1);
    EXPECT_EQ(ll_json_get(&doc, -1, "a"), -1);

    int32_t a = ll_json_get(&doc, 0, "a");
    // ll_json_at returns a node index and not the element's value: element 0 of "a" is node 3.
    EXPECT_EQ(ll_json_at(&doc, a, 0), 3);
    EXPECT_EQ(ll_json_at(&doc, a, 3), 6);
    EXPECT_EQ(ll_json_at(&doc, a, 4), -1);
    EXPECT_EQ(ll_json_at(&doc, a, -1), -1);
    EXPECT_EQ(ll_json_at(&doc, 0, 0), -1);  // not an array

    EXPECT_STREQ(ll_json_str(&doc, 1, "fb"), "x");
    // The fallback covers both a node of another kind (node 3 is a number) and a missing node.
    EXPECT_STREQ(ll_json_str(&doc, 3, "fb"), "fb");
    EXPECT_STREQ(ll_json_str(&doc, -1, "fb"), "fb");
    EXPECT_EQ(ll_json_num(&doc, 4, -7), 2);
    EXPECT_EQ(ll_json_num(&doc, 5, -7), -7);  // a string of digits is not a number
    EXPECT_EQ(ll_json_num(&doc, -1, -7), -7);
    // The fallback 5 is neither 0 nor 1, so it cannot be mistaken for a real answer.
    EXPECT_EQ(ll_json_bool(&doc, ll_json_get(&doc, 0, "b"), 5), 1);
    EXPECT_EQ(ll_json_bool(&doc, ll_json_get(&doc, 0, "f"), 5), 0);
    // A number counts as true when it is not zero. Cutting 0.5 down to an integer first would give
    // 0.
    EXPECT_EQ(ll_json_bool(&doc, ll_json_get(&doc, 0, "z"), 5), 1);
    EXPECT_EQ(ll_json_bool(&doc, 1, 5), 5);
    EXPECT_EQ(ll_json_bool(&doc, 500, 5), 5);

    double out[8] = {0};
    // Reading ends at the first element that is not a number and does not skip it, so the 4 after
    // "3" is not delivered. The result is the count written to out.
    EXPECT_EQ(ll_json_nums(&doc, a, out, 8), 2);  // stops at "3"
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(ll_json_nums(&doc, a, out, 1), 1);
    EXPECT_EQ(ll_json_nums(&doc, a, out, 0), 0);
    EXPECT_EQ(ll_json_nums(&doc, 0, out, 8), 0);
    EXPECT_EQ(ll_json_nums(&doc, ll_json_get(&doc, 0, "o"), out, 8), 0);
    ll_json_free(&doc);
}

TEST(ll_json, node_array_grows_past_its_first_block) {
    std::string t = "[";
    // to_string writes six decimals, such as 249.750000. Multiples of a quarter are exact in
    // binary, so the comparison below can demand equality.
    for (int i = 0; i < 1000; i++) t.append(i ? "," : "").append(std::to_string(i * 0.25));
    t += "]";
    ll_json_doc doc{};
    ASSERT_EQ(ll_json_parse(&doc, t.data(), t.size()), 0);
    // The 1000 elements plus the array itself.
    EXPECT_EQ(doc.used, 1001);
    EXPECT_GE(doc.cap, 1001);
    EXPECT_EQ(doc.nodes[0].count, 1000);
    static double out[1000];
    ASSERT_EQ(ll_json_nums(&doc, 0, out, 1000), 1000);
    for (int i = 0; i < 1000; i++) ASSERT_EQ(out[i], i * 0.25);
    ll_json_free(&doc);
}

TEST(ll_json, zeroed_document_frees) {
    ll_json_doc doc{};
    ll_json_free(&doc);
    // After the free there are no nodes, so even index 0 is out of range and the dump below writes
    // nothing.
    EXPECT_EQ(ll_json_get(&doc, 0, "a"), -1);
    ll_jw w{};
    ll_json_dump(&doc, 0, &w);
    EXPECT_EQ(w.len, 0u);
}

// Like dumped, but the writer stays with the caller, who can go on checking it and must free it.
std::string text(const ll_jw& w) { return w.buf ? std::string(w.buf, w.len) : std::string(); }

TEST(ll_jw, string_escaping_and_numbers) {
    ll_jw w{};
    ll_jw_arr_begin(&w, nullptr);
    ll_jw_str(&w, "\t\"\x01");
    // The slash, 0x7F and valid UTF-8 pass through unescaped; the other control bytes do not.
    ll_jw_str(&w, "\\/\n\r\x1f\x7f\xc3\xa9");
    ll_jw_str(&w, nullptr);
    // The writer keeps nine significant digits, fewer than the dumper: 123456789012 becomes
    // 1.23456789e+11. Infinities and NaN have no JSON form and become null.
    ll_jw_num(&w, 1.0 / 3.0);
    ll_jw_num(&w, std::numeric_limits<double>::infinity());
    ll_jw_num(&w, -std::numeric_limits<double>::infinity());
    ll_jw_num(&w, std::nan(""));
    ll_jw_num(&w, 1e21);
    ll_jw_num(&w, 123456789012.0);
    ll_jw_arr_end(&w);
    EXPECT_EQ(text(w), "[\"\\t\\\"\\u0001\",\"\\\\/\\n\\r\\u001f\x7f\xc3\xa9\",\"\",0.333333333,null,null,null,"
                       "1e+21,1.23456789e+11]");
    ll_jw_free(&w);
    EXPECT_EQ(w.buf, nullptr);
    EXPECT_EQ(w.len, 0u);
    EXPECT_EQ(w.cap, 0u);
}

TEST(ll_jw, commas_keys_and_raw_splices) {
    ll_jw w{};
    const double xs[] = {1, 2.5};
    ll_jw_obj_begin(&w);
    // The smallest value has no positive counterpart in long long, so writing it as a minus sign
    // and a negated number would overflow.
    ll_jw_kint(&w, "id", std::numeric_limits<long long>::min());
    ll_jw_kbool(&w, "ok", 1);
    ll_jw_kbool(&w, "no", 0);
    ll_jw_knums(&w, "xs", xs, 2);
    ll_jw_knums(&w, "none", xs, 0);
    // A key on its own must suppress the comma before the value that follows, here an object.
    ll_jw_key(&w, "o");
    ll_jw_obj_begin(&w);
    ll_jw_kstr(&w, "k\"", "v");
    ll_jw_obj_end(&w);
    ll_jw_arr_begin(&w, "aa");
    ll_jw_arr_begin(&w, nullptr);
    ll_jw_num(&w, 1);
    ll_jw_arr_end(&w);
    ll_jw_arr_begin(&w, nullptr);
    ll_jw_arr_end(&w);
    ll_jw_obj_begin(&w);
    ll_jw_obj_end(&w);
    ll_jw_arr_end(&w);
    ll_jw_raw(&w, ",\"r\":[7]", 8);  // raw: no comma of its own
    // This member still gets its comma, although the text before it was spliced in raw.
    ll_jw_knum(&w, "x", 0.5);
    ll_jw_obj_end(&w);
    ll_jw_newline(&w);
    ll_jw_obj_begin(&w);  // a fresh line starts without a comma
    ll_jw_obj_end(&w);
    EXPECT_EQ(text(w), "{\"id\":-9223372036854775808,\"ok\":true,\"no\":false,\"xs\":[1,2.5],\"none\":[],"
                       "\"o\":{\"k\\\"\":\"v\"},\"aa\":[[1],[],{}],\"r\":[7],\"x\":0.5}\n{}");
    ll_jw_free(&w);
}

TEST(ll_jw, buffer_grows_from_256_by_doubling_and_stays_terminated) {
    ll_jw w{};
    // Writing zero bytes still allocates the first block and terminates it.
    ll_jw_raw(&w, "", 0);
    EXPECT_EQ(w.cap, 256u);
    ASSERT_NE(w.buf, nullptr);
    EXPECT_EQ(w.buf[0], 0);
    std::string chunk(100, 'x');
    std::string want;
    for (int i = 0; i < 1000; i++) {
        ll_jw_raw(&w, chunk.data(), chunk.size());
        want += chunk;
        // The terminator sits at index len and is not counted in it. It is checked after each
        // append because any of them may have moved the buffer.
        ASSERT_EQ(w.buf[w.len], 0);
    }
    EXPECT_EQ(text(w), want);
    EXPECT_EQ(w.cap, 131072u);  // 256 doubled until 100,001 bytes fit
    EXPECT_EQ(w.failed, 0);
    ll_jw_free(&w);
}

TEST(ll_json, dump_reads_back_to_the_same_text) {
    const char* t = "{\"a\":[0.1,-2,1e300,\"x\\u0002\\\"\"],\"b\":{\"c\":null,\"d\":[true,false]},\"\\n\":\"\"}";
    ll_json_doc doc{};
    ASSERT_EQ(ll_json_parse(&doc, t, strlen(t)), 0);
    std::string once = dumped(&doc, 0);
    // Seventeen significant digits are enough to restore each double exactly, so the longer forms
    // of 0.1 and 1e300 do not change again when read back.
    EXPECT_EQ(once, "{\"a\":[0.10000000000000001,-2,1.0000000000000001e+300,\"x\\u0002\\\"\"],"
                    "\"b\":{\"c\":null,\"d\":[true,false]},\"\\n\":\"\"}");
    // Dumping an inner node gives its value alone, without the member name "b".
    EXPECT_EQ(dumped(&doc, ll_json_get(&doc, 0, "b")), "{\"c\":null,\"d\":[true,false]}");
    ll_json_doc again{};
    ASSERT_EQ(ll_json_parse(&again, once.data(), once.size()), 0);
    EXPECT_EQ(dumped(&again, 0), once);
    ll_json_free(&again);
    ll_json_free(&doc);
}

}  // namespace
