// game_qb_vm_test.cpp - the interpreter of the simulated QB machine: scripts written in
// QB source, compiled with qv_qbc, loaded as a file image and spawned; a recording
// CFunction shows what each call received.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "game_qb.h"
#include "game_qb_test_util.h"
#include "host.h"
#include "qb.h"
#include "qb_tokens.h"
#include "qbc_lib.h"
#include "qbc_test_util.h"

namespace {

// Runs QB scripts on the simulated machine and compares what they did as text. A test loads source
// with load() or defines raw token bytes, spawns a script, and reads the trace: cf_record,
// registered as Record, turns each call's parameter structure into one string in the shared
// g_records, and records() joins these for the comparison. The fixture builds a fresh host and
// machine per test and clears the trace, so nothing carries over. Other tests step frames to
// resume waiting scripts, hook the script entries, or feed broken and random bytecode and check
// that the rest of the machine goes on.
std::string dump_value(uint32_t type, uint32_t w, int depth);

// Members of a structure as text: "name=value" or "value", blank separated.
std::string dump_struct(uint32_t s, int depth = 0) {
    std::string out;
    // The word at +4 points to the first member; an invalid structure address gives empty text,
    // not an error.
    uint32_t m = qb_ptr_valid(s) ? gm_read_u32(s + 4) : 0;
    // Follows the next pointer at +12. The limit of 64 members keeps a list that loops back on
    // itself from hanging the test.
    for (int n = 0; qb_ptr_valid(m) && n < 64; n++, m = gm_read_u32(m + 12)) {
        if (!out.empty()) out += " ";
        // A name of 0 marks an unnamed item, which is printed as its bare value.
        uint32_t name = gm_read_u32(m + 4);
        if (name) out += qb_key_text(name) + "=";
        // The low seven bits of the byte at +1 are the type; the top bit is masked off so that it
        // cannot turn a known type into "?n".
        out += dump_value(gm_read_u8(m + 1) & 0x7F, gm_read_u32(m + 8), depth + 1);
    }
    return out;
}

// Reads 16-bit units up to a zero or 64 units. Each unit is cut down to one char, so only plain
// ASCII text comes out unchanged.
std::string units(uint32_t a) {
    std::string s;
    for (uint32_t i = 0; i < 64 && gm_read_u16(a + 2 * i); i++) s += (char)gm_read_u16(a + 2 * i);
    return s;
}

// The type decides what w means: integers, floats and names sit in the word itself, while strings,
// vectors, structures and arrays are guest addresses.
std::string dump_value(uint32_t type, uint32_t w, int depth) {
    char buf[64];
    float f[3];
    switch (type) {
    case QB_TYPE_INT: return std::to_string((int32_t)w);
    case QB_TYPE_FLOAT:
        // Copies the bits and does not convert the number: the word 0xC0200000 prints as "-2.5f".
        memcpy(&f[0], &w, 4);
        snprintf(buf, sizeof buf, "%gf", f[0]);
        return buf;
    case QB_TYPE_NAME: return qb_key_text(w);
    case QB_TYPE_STRING: return "\"" + gm_read_string(w, 256) + "\"";
    case QB_TYPE_LOCALSTRING: return "l\"" + units(w) + "\"";
    case QB_TYPE_WSTRING: return "w\"" + units(w) + "\"";
    case QB_TYPE_PAIR:
    case QB_TYPE_VECTOR:
        // The components start 4 bytes into the block; a pair prints only the first two.
        for (int i = 0; i < 3; i++) f[i] = gm_read_f32(w + 4 + 4 * i);
        if (type == QB_TYPE_PAIR) snprintf(buf, sizeof buf, "(%g,%g)", f[0], f[1]);
        else snprintf(buf, sizeof buf, "(%g,%g,%g)", f[0], f[1], f[2]);
        return buf;
    // Each nesting level adds one to depth, so a structure that contains itself ends in "{?}" and
    // does not recurse for ever.
    case QB_TYPE_STRUCT: return depth > 8 ? "{?}" : "{" + dump_struct(w, depth) + "}";
    case QB_TYPE_ARRAY: {
        qb_array a;
        std::string s = "[";
        // An array that cannot be read prints as "[]", the same as an empty one. Elements carry no
        // type of their own, so all use elem_type, and at most 16 are printed.
        if (qb_array_read(w, &a) == 0)
            for (uint32_t i = 0; i < a.count && i < 16; i++)
                s.append(i ? " " : "").append(dump_value(a.elem_type, qb_array_element(&a, i), depth + 1));
        return s + "]";
    }
    }
    // A type without a case shows its number, so a surprise can be read straight from the failed
    // comparison.
    return "?" + std::to_string(type);
}

// One entry per Record call, in call order, for all scripts together.
std::vector<std::string> g_records;

bool cf_record(const game_qb_cfunc_call* c, void*) {
    std::string s = dump_struct(c->params);
    // Reads the object word of the calling instance at the moment of the call, which is how a test
    // sees that "<id>:on_obj" switches the object and that it is back to none afterwards.
    uint32_t obj = qb_ptr_valid(c->script) ? gm_read_u32(c->script + GAME_QB_INSTANCE_OBJECT) : 0;
    if (obj) s += " @" + qb_key_text(obj);
    g_records.push_back(s);
    return true;
}
// The returned bool is the answer that "if" tests in a script.
bool cf_true(const game_qb_cfunc_call*, void*) { return true; }
bool cf_false(const game_qb_cfunc_call*, void*) { return false; }
// Writes its results into the calling script's parameters.
bool cf_give(const game_qb_cfunc_call* c, void*) {
    // Needs a calling script, since c->script is used without a check. The member goes into that
    // instance's own parameters, so a later Record <...> in the same script lists result=7.
    uint32_t p = gm_read_u32(c->script + GAME_QB_INSTANCE_PARAMS);
    game_qb_struct_add_int(p, qb_key("result"), 7);
    return true;
}

struct qbvm : ::testing::Test {
    ps3mod_host* t = nullptr;
    void SetUp() override {
        game_qb_options qo;
        qo.table_frame = 0;
        // The runaway test expects this number in its log line, so change both together.
        qo.max_steps = 20000;
        t = game_qb_test_start("qbvmtest", qo);
        // The helper reports with EXPECT, which does not stop anything; this check ends the set-up
        // before functions are registered on a host that failed to start.
        ASSERT_FALSE(HasFailure());
        ASSERT_EQ(game_qb_cfunc_register("Record", cf_record, nullptr), 0);
        ASSERT_EQ(game_qb_cfunc_register("IsTrue", cf_true, nullptr), 0);
        ASSERT_EQ(game_qb_cfunc_register("IsFalse", cf_false, nullptr), 0);
        ASSERT_EQ(game_qb_cfunc_register("Give", cf_give, nullptr), 0);
        g_records.clear();
        qb_key_of_text("result", 6);  // named in the records
    }
    void TearDown() override {
        // Takes the table away from the QB layer before the host that made it is shut down.
        qb_init(nullptr);
        host_shutdown();
    }
    // Compiles source into a file image and loads it through the game's loader.
    void load(const std::string& src) {
        std::vector<uint8_t> img = qbc_test_image(src, 0x74657374);
        // Keeps the image of a failed compile from the loader. An ASSERT leaves only load()
        // itself, so the calling test still runs on after a failure here.
        ASSERT_FALSE(HasFailure());
        uint32_t image;
        ASSERT_EQ(game_qb_load_image(img.data(), img.size(), 0x74657374, &image), 0);
    }
    std::string records() {
        std::string s;
        // The separator is left out while s is empty, so a first call without parameters leaves no
        // mark in the text.
        for (const std::string& r : g_records) s += (s.empty() ? "" : " | ") + r;
        return s;
    }
};

struct run_case {
    const char* source;   // defines script t (and what it calls)
    const char* records;  // what Record saw, calls separated by " | "
};

// Some expected texts follow from rules worth knowing. Passed parameters come first and only
// missing defaults are added, so "callee b = 2" gives "b=2 a=1 on" and "callee a = 5 on" gives
// just "a=5 on". Integer division drops the remainder: with x = 3, y = 7 and z = 7 / 2 = 3, while
// 3 / 2.0 stays 1.5. The nested loops add 1 two times in each of three rounds, hence i=6.
TEST_F(qbvm, calls_parameters_expressions_and_control_flow) {
    const run_case cases[] = {
        // every value token, unnamed and named items, flags, nested structures and arrays
        {"script t\n Record 1 -2.5 \"s\" l\"L\" w\"W\" (1.0, 2.0) (1.0, 2.0, 3.0) on a = 0x10 "
         "b = {c = [1 2 3] d = {e = cas_body} f = [\"x\"] g = []} h = [5]\nendscript",
         "1 -2.5f \"s\" l\"L\" w\"W\" (1,2) (1,2,3) on a=16 b={c=[1 2 3] d={e=cas_body} f=[\"x\"] g=[]} h=[5]"},
        // default parameters, arguments, all parameters, globals, members
        {"g_int = 42\ng_set = {k = 9}\nscript t x = 1 s = {m = 3}\n Record <...> v = <x> w = $g_int k = $g_set.k n = "
         "<s>.m\n"
         "endscript",
         "x=1 s={m=3} v=1 w=42 k=9 n=3"},
        {"script callee a = 1 on\n Record <...>\nendscript\nscript t\n callee b = 2\n callee a = 5 on\nendscript",
         "b=2 a=1 on | a=5 on"},
        // fast if on calls, both branches, not / and / or
        {"script t\n if IsTrue\n  Record 1\n else\n  Record 2\n endif\n if IsFalse\n  Record 3\n else\n  Record 4\n "
         "endif\n"
         " if not IsFalse\n  Record 5\n endif\n if IsTrue and IsFalse\n  Record 6\n endif\n"
         " if IsFalse or (1 < 2)\n  Record 7\n endif\nendscript",
         "1 | 4 | 5 | 7"},
        // expressions, comparisons, arithmetic, assignment
        {"script t x = 3\n y = (<x> * 2 + 1)\n z = (<y> / 2)\n f = (<x> / 2.0)\n"
         " if ((<y> = 7) and (<x> != 4))\n  Record y = <y> z = <z> f = <f>\n endif\n"
         " if (<x> >= 4)\n  Record no\n else\n  Record s = (\"a\" + \"b\") c = (<x> <= 3) d = (not (<x> > 1))\n "
         "endif\nendscript",
         "y=7 z=3 f=1.5f | s=\"ab\" c=1 d=0"},
        // loops with counts, forever with break, nested
        {"script t\n n = 0\n begin\n  n = (<n> + 1)\n repeat 3\n Record n = <n>\n begin\n  n = (<n> + 1)\n"
         "  if (<n> = 10)\n   break\n  endif\n repeat\n Record n = <n>\n i = 0\n begin\n  begin\n   i = (<i> + 1)\n"
         "  repeat 2\n repeat 3\n Record i = <i>\nendscript",
         "n=3 | n=10 | i=6"},
        // return merges into the caller's parameters; CFunction results land there too
        {"script callee\n return r = 5 q = {z = 1}\n Record never\nendscript\n"
         "script t\n callee\n Give\n Record <...>\nendscript",
         "r=5 q={z=1} result=7"},
        // calls on a named object: the object word while the call runs
        {"script on_obj\n Record inside\nendscript\nscript t id = skater2\n obj:Record x = 1\n <id>:on_obj\n Record "
         "after\n"
         "endscript",
         "x=1 @obj | inside @skater2 | after"},
        // an unknown name is a call that answers false; the script goes on
        {"script t\n if NoSuchThing\n  Record 1\n else\n  Record 2\n endif\nendscript", "2"},
    };
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.source);
        // The fixture has already run SetUp for the first case, so each round tears down first;
        // the last machine is left to the framework's own TearDown.
        TearDown();  // a fresh machine per case
        SetUp();
        load(c.source);
        EXPECT_EQ(game_qb_spawn(qb_key("t"), 0, 0), 0u);  // ran to its end inside the spawn
        EXPECT_EQ(records(), c.records);
        // A script stopped by an error also makes the spawn return 0, so the log is what tells a
        // normal end from a stop.
        EXPECT_EQ(host_log_count("stopped"), 0u);
    }
}

// Counted from the spawn, "Wait 2" resumes on frame 2 and "Wait 1 frame" on frame 3. The 6-frame
// wait is then due on frame 9, so nothing new shows after frame 7, and by frame 11 the callee's
// one-frame wait is over too.
TEST_F(qbvm, waits_yield_and_resume_on_later_frames) {
    load("script t\n Record 1\n Wait 2\n Record 2\n Wait 1 frame\n Record 3\n Wait 0.1 seconds\n Record 4\n"
         " callee\n Record 6\nendscript\nscript callee\n Wait 1\n Record 5\n return r = 1\nendscript");
    // A script that reaches a Wait leaves the spawn alive, so the result is its instance and not
    // 0.
    uint32_t in = game_qb_spawn(qb_key("t"), 0, 0);
    ASSERT_NE(in, 0u);
    EXPECT_EQ(records(), "1");
    host_run_frames(1, false);
    EXPECT_EQ(records(), "1");
    host_run_frames(1, false);
    EXPECT_EQ(records(), "1 | 2");
    host_run_frames(1, false);
    EXPECT_EQ(records(), "1 | 2 | 3");
    host_run_frames(4, false);  // 0.1 s at 60 Hz is 6 frames
    EXPECT_EQ(records(), "1 | 2 | 3");
    EXPECT_TRUE(game_qb_instance_alive(in));
    host_run_frames(4, false);
    EXPECT_EQ(records(), "1 | 2 | 3 | 4 | 5 | 6");  // the wait inside callee
    EXPECT_FALSE(game_qb_instance_alive(in));
    EXPECT_EQ(game_qb_running(), 0u);
}

TEST_F(qbvm, spawned_scripts_run_every_frame_and_read_their_parameters) {
    load("script ticker\n begin\n  n = (<n> + 1)\n  Wait 1\n repeat\nendscript\n"
         "script t\n SpawnScriptNow ticker params = {n = 100}\n Record spawned\nendscript");
    // The result is 0 because t itself ended; the ticker it started lives on as an instance of its
    // own.
    EXPECT_EQ(game_qb_spawn(qb_key("t"), 0, 0), 0u);
    EXPECT_EQ(records(), "spawned");
    uint32_t in = game_qb_find_instance(qb_key("ticker"));
    ASSERT_NE(in, 0u);
    int32_t n = 0;
    ASSERT_TRUE(game_qb_member_int(game_qb_instance_params(in), qb_key("n"), &n));
    // The first pass runs inside SpawnScriptNow, before any frame: 100 becomes 101. Five frames
    // then make it 106.
    EXPECT_EQ(n, 101);
    host_run_frames(5, false);
    ASSERT_TRUE(game_qb_member_int(game_qb_instance_params(in), qb_key("n"), &n));
    EXPECT_EQ(n, 106);
    // The ticker loops without end, so only a kill brings the running count to 0.
    game_qb_kill(in);
    EXPECT_EQ(game_qb_running(), 0u);
}

// Hooks on the script entries see every start and call; the guest spawn function runs
// the script inside the call.
struct hook_seen {
    // Script keys taken from r4 of each hooked entry.
    std::vector<uint32_t> starts, calls;
};
hook_seen g_seen;
// The hooks need the host table to call through, so the test sets it before it registers them.
ps3mod_host* g_table;
void hook_start(ps3mod_ctx* c, uint64_t hv, uint64_t, uint32_t) {
    g_seen.starts.push_back((uint32_t)c->gpr[4]);
    // Passes the call on to the hooked entry; without it the script would be noted but not
    // started.
    g_table->call_through(c, hv);
}
void hook_call(ps3mod_ctx* c, uint64_t hv, uint64_t, uint32_t) {
    g_seen.calls.push_back((uint32_t)c->gpr[4]);
    // r3 is the calling instance. The check comes before the call-through, while that instance
    // still runs t.
    EXPECT_EQ(gm_read_u32((uint32_t)c->gpr[3] + GAME_QB_INSTANCE_SCRIPT_KEY), qb_key("t"));  // the caller
    g_table->call_through(c, hv);
}

TEST_F(qbvm, script_entries_are_hookable_and_spawn_runs_inside_the_call) {
    load("script callee\n Record <...>\nendscript\nscript t\n callee k = 1\n Wait 1\n Record done\nendscript");
    g_seen = {};
    g_table = t;
    ASSERT_EQ(t->hook_register(t, QB_FN_SCRIPT_START, hook_start, 0, PS3MOD_HOOK_WRAP, nullptr, 0), 0);
    ASSERT_EQ(t->hook_register(t, QB_FN_SCRIPT_CALL, hook_call, 0, PS3MOD_HOOK_WRAP, nullptr, 0), 0);
    uint32_t params = game_qb_struct_new();
    // The script to spawn is passed as an unnamed name item, hence the member name 0.
    game_qb_struct_add_name(params, 0, qb_key("t"));
    ps3mod_ctx c;
    host_ctx_init(&c);
    c.gpr[3] = params;
    c.gpr[4] = 0;
    c.gpr[5] = 1;
    uint32_t in = (uint32_t)host_call(&c, QB_FN_SPAWN_NOW, 0x00400000);
    // The call runs t up to its Wait, so callee has already recorded k=1 and the instance is still
    // alive.
    EXPECT_NE(in, 0u);
    EXPECT_EQ(records(), "k=1");
    // Only t passes the start entry; callee, run from inside t, passes the call entry instead.
    EXPECT_EQ(g_seen.starts, std::vector<uint32_t>{qb_key("t")});
    EXPECT_EQ(g_seen.calls, std::vector<uint32_t>{qb_key("callee")});
    // The test made the structure and frees it while t still waits; t goes on to finish on the
    // next frame.
    game_qb_struct_free(params);
    host_run_frames(1, false);
    EXPECT_EQ(records(), "k=1 | done");
}

// The step limit is reached inside the spawn of spin, which therefore returns 0. The ticker
// records once at its own spawn and once in each of two frames, three ticks in all, and is the one
// script left.
TEST_F(qbvm, runaway_script_is_stopped_and_others_go_on) {
    load("script spin\n begin\n  x = 1\n repeat\nendscript\n"
         "script ticker\n begin\n  Record tick\n  Wait 1\n repeat\nendscript");
    ASSERT_NE(game_qb_spawn(qb_key("ticker"), 0, 0), 0u);
    EXPECT_EQ(game_qb_spawn(qb_key("spin"), 0, 0), 0u);
    EXPECT_EQ(host_log_count("QB script spin stopped: more than 20000 instructions without a wait (runaway)"), 1u);
    host_run_frames(2, false);
    EXPECT_EQ(records(), "tick | tick | tick");
    EXPECT_EQ(game_qb_running(), 1u);
}

struct bad_case {
    const char* what;
    // Raw token bytes, so that bodies the compiler would not produce can be tested.
    std::vector<uint8_t> body;
    const char* log;  // after "QB script bad stopped: "
};

// Token operands are little-endian: 0x01020304 is appended as 04 03 02 01.
void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
// Five bytes: the token and the four bytes of the key.
std::vector<uint8_t> name_tok(const char* n) {
    std::vector<uint8_t> b = {QB_TOK_NAME};
    put32(b, qb_key(n));
    return b;
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Jump distances count from the operand, not from the token. In "fast if outside" the operand sits
// at offset 2 and holds 0xF0, so the target is 2 + 240 = 242 in a body of 11 bytes; the fast else
// gives 2 + 64 = 66 in 6 bytes.
TEST_F(qbvm, broken_bytecode_stops_the_script_with_a_log_line) {
    // A proper ending, so that only the part before it is at fault.
    const std::vector<uint8_t> end = {QB_TOK_EOL, QB_TOK_END_SCRIPT};
    const bad_case cases[] = {
        {"unknown token", {QB_TOK_EOL, 0x10, QB_TOK_END_SCRIPT}, "unknown token 0x10 (offset 1)"},
        {"unknown token in parameters", cat({{QB_TOK_EOL}, name_tok("Record"), {0x30}, end}), "unknown token 0x30"},
        {"truncated name", {QB_TOK_EOL, QB_TOK_NAME, 1, 2}, "truncated operand of token 0x16"},
        {"truncated string", cat({{QB_TOK_EOL}, name_tok("Record"), {QB_TOK_STRING, 0xFF, 0xFF, 0, 0, 'a'}}),
         "truncated operand of token 0x1B"},
        {"fast if outside", cat({{QB_TOK_EOL, QB_TOK_FAST_IF, 0xF0, 0x00}, name_tok("IsFalse"), end}),
         "jump to offset 242 outside the body (11 bytes)"},
        {"fast else outside", cat({{QB_TOK_EOL, QB_TOK_FAST_ELSE, 0x40, 0x00}, end}),
         "jump to offset 66 outside the body (6 bytes)"},
        {"no end of script", cat({{QB_TOK_EOL}, name_tok("Record"), {QB_TOK_EOL}}), "runs past the end of the body"},
        {"repeat without begin", {QB_TOK_EOL, QB_TOK_REPEAT, QB_TOK_EOL, QB_TOK_END_SCRIPT}, "repeat without begin"},
        {"break outside a loop", {QB_TOK_EOL, QB_TOK_BREAK, QB_TOK_EOL, QB_TOK_END_SCRIPT}, "break outside a loop"},
        {"mixed array",
         cat({{QB_TOK_EOL},
              name_tok("Record"),
              {QB_TOK_ARRAY_START, QB_TOK_INTEGER, 1, 0, 0, 0},
              name_tok("x"),
              {QB_TOK_ARRAY_END},
              end}),
         "array of mixed types (int and name)"},
        {"open structure", cat({{QB_TOK_EOL}, name_tok("Record"), {QB_TOK_STRUCT_START}, end}),
         "unexpected token 0x24 in a value"},
        {"division by zero",
         {QB_TOK_EOL,
          QB_TOK_NAME,
          1,
          0,
          0,
          0,
          QB_TOK_EQUALS,
          QB_TOK_OPEN_PAREN,
          QB_TOK_INTEGER,
          1,
          0,
          0,
          0,
          QB_TOK_DIVIDE,
          QB_TOK_INTEGER,
          0,
          0,
          0,
          0,
          QB_TOK_CLOSE_PAREN,
          QB_TOK_EOL,
          QB_TOK_END_SCRIPT},
         "division by zero"},
        {"argument without a name",
         {QB_TOK_EOL, QB_TOK_ARGUMENT, QB_TOK_EOL, QB_TOK_END_SCRIPT},
         "argument without a name"},
        {"a million nots",
         cat({{QB_TOK_EOL, QB_TOK_NAME, 1, 0, 0, 0, QB_TOK_EQUALS, QB_TOK_OPEN_PAREN},
              std::vector<uint8_t>(1000000, QB_TOK_NOT),
              {QB_TOK_INTEGER, 1, 0, 0, 0, QB_TOK_CLOSE_PAREN},
              end}),
         "expression nested too deep"},
    };
    load("script ticker\n begin\n  Record tick\n  Wait 1\n repeat\nendscript");
    // Started before the broken scripts and left waiting, to show later that stopping them does
    // not disturb it.
    ASSERT_NE(game_qb_spawn(qb_key("ticker"), 0, 0), 0u);
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without the clear, a line left by an earlier case could be counted for this one.
        host_log_clear();
        // Each case defines the same name again, so the spawn below runs the newest body.
        ASSERT_EQ(game_qb_script_define("bad", c.body.data(), c.body.size()), 0);
        EXPECT_EQ(game_qb_spawn(qb_key("bad"), 0, 0), 0u);
        EXPECT_EQ(host_log_count((std::string("QB script bad stopped: ") + c.log).c_str()), 1u)
            << (host_log_lines().empty() ? std::string("no log") : host_log_lines().back());
    }
    // Drops the tick from the ticker's spawn; the three frames below must then give exactly three.
    g_records.clear();
    host_run_frames(3, false);
    EXPECT_EQ(records(), "tick | tick | tick");  // the game went on
    game_qb_stats st;
    game_qb_get_stats(&st);
    // One stop per case: no body is counted twice and the ticker is not among them.
    EXPECT_EQ(st.stopped, sizeof cases / sizeof cases[0]);
}

// Random bodies made of real tokens and junk: every one ends or is stopped.
TEST_F(qbvm, random_bytecode_never_crashes) {
    // The fixed seed makes each run build the same bodies, so a failure can be repeated.
    std::mt19937 rng(1234);
    const uint8_t pool[] = {QB_TOK_EOL,
                            QB_TOK_NAME,
                            QB_TOK_INTEGER,
                            QB_TOK_FAST_IF,
                            QB_TOK_FAST_ELSE,
                            QB_TOK_BEGIN,
                            QB_TOK_REPEAT,
                            QB_TOK_BREAK,
                            QB_TOK_STRUCT_START,
                            QB_TOK_STRUCT_END,
                            QB_TOK_ARRAY_START,
                            QB_TOK_EQUALS,
                            QB_TOK_OPEN_PAREN,
                            QB_TOK_ADD,
                            QB_TOK_RETURN,
                            QB_TOK_ARGUMENT,
                            0x10,
                            0xFF};
    // "bad" lets a body call itself and "Wait" lets it stay alive into the frames below.
    const uint32_t keys[] = {qb_key("Record"), qb_key("x"), qb_key("Wait"), qb_key("bad"), 0};
    for (int i = 0; i < 400; i++) {
        std::vector<uint8_t> b;
        int n = 1 + (int)(rng() % 24);
        for (int j = 0; j < n; j++) {
            uint8_t code = pool[rng() % sizeof pool];
            b.push_back(code);
            // Names and integers get full four-byte operands, so that parsing gets past them to
            // the tokens behind.
            if (code == QB_TOK_NAME) put32(b, keys[rng() % 5]);
            else if (code == QB_TOK_INTEGER) put32(b, rng() % 4);
            else if (code == QB_TOK_FAST_IF || code == QB_TOK_FAST_ELSE) {
                // The distance is 0 to 39, so some jumps stay inside the body and others leave it.
                b.push_back((uint8_t)(rng() % 40));
                b.push_back(0);
            }
        }
        // About half the bodies lack the end token and can run off their end.
        if (rng() % 2) b.push_back(QB_TOK_END_SCRIPT);
        ASSERT_EQ(game_qb_script_define("bad", b.data(), b.size()), 0);
        game_qb_spawn(qb_key("bad"), 0, 0);
    }
    // Lets scripts that reached a Wait resume; the loop below then kills whatever is still alive,
    // always taking the first instance.
    host_run_frames(3, false);
    while (game_qb_running()) game_qb_kill(game_qb_instance(0));
    SUCCEED();
}

}  // namespace
