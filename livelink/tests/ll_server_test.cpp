// ll_server_test.cpp - the live-link plug-in loaded in the reference host, driven by
// real TCP clients: session file, start-up settings, hello rules, ids, subscriptions,
// the mod service, slot and size limits, and line framing.
#include "ll_test_util.h"
#include "test_support.h"

#include <iterator>
#include <string_view>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Runs the plug-in in the test process and checks it from outside. A test first sets what it needs
// with env() or opt, then calls start(), which leaves the session file's text, port and token in
// ses; clients connect with those. Results are judged by whole reply lines, counts of matching
// host log lines and files on disk. Host time is moved by hand with host_clock_advance, while
// socket traffic needs real waiting. The operation table is included here as well, so the expected
// capabilities and the documentation check follow its rows.
TEST_F(livelink, session_file_lists_the_members_in_order_and_goes_at_shutdown) {
    start();
    ASSERT_FALSE(ses.text.empty());
    EXPECT_EQ(ses.text.back(), '\n');
    EXPECT_EQ(ses.text.find('\n'), ses.text.size() - 1);  // one line
    json_line j(ses.text);
    const char* names[] = {"proto", "port", "host", "token", "pid", "exe", "mods_root", "plugin"};
    // Node 0 is the root object; first leads to its first member and next to the following one,
    // with -1 at the end. Walking the chain checks the order, and ending on -1 rules out extra
    // members.
    int32_t n = j.doc.nodes[0].first;
    for (const char* name : names) {
        // Must be an ASSERT: after a missing member n is -1 and would be used as an index on the
        // next statement.
        ASSERT_GE(n, 0) << name;
        EXPECT_STREQ(j.doc.nodes[n].member, name);
        n = j.doc.nodes[n].next;
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(j.num("proto"), 1);
    EXPECT_GT(ses.port, 0);
    EXPECT_EQ(j.str("host"), "127.0.0.1");
    // Later tests cut and alter the token at position 63, which relies on this length.
    ASSERT_EQ(ses.token.size(), 64u);
    EXPECT_EQ(ses.token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(j.str("mods_root"), opt.mods_dir);
    EXPECT_EQ(j.str("plugin"), "1.0.0");
    EXPECT_FALSE(j.str("exe").empty());
    EXPECT_FALSE(fs::exists(session_path() + ".tmp"));
#ifndef _WIN32
    // The host runs inside the test process, so its pid is the test's own.
    EXPECT_EQ(j.num("pid"), (double)getpid());
    struct stat sb;
    ASSERT_EQ(stat(session_path().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);  // holds the token
#endif
    EXPECT_EQ(host_log_count(("listening on 127.0.0.1:" + std::to_string(ses.port) + "; session file").c_str()), 1u);
    EXPECT_EQ(host_log_count(ses.token.c_str()), 0u);  // never logged
    host_shutdown();
    EXPECT_FALSE(fs::exists(session_path()));
}

TEST_F(livelink, a_second_host_on_the_same_path_keeps_its_session_file) {
    start();
    // Another host started on the path since: its file stays when this one stops.
    std::string other = "{\"proto\":1,\"port\":" + std::to_string(ses.port + 1) + ",\"token\":\"" + ses.token + "\"}\n";
    // This file keeps the running host's token and changes the port, so a shutdown that compared
    // the token alone would delete it and fail the test.
    ASSERT_EQ(plat_write_file(session_path().c_str(), other.data(), other.size()), 0);
    host_shutdown();
    std::string left;
    ASSERT_EQ(plat_read_file(session_path().c_str(), &left), 0);
    EXPECT_EQ(left, other);
}

TEST_F(livelink, silent_connections_are_closed_after_a_few_seconds) {
    start();
    std::vector<std::unique_ptr<client>> silent;
    for (int i = 0; i < 16; i++) silent.push_back(std::make_unique<client>(ses.port));
    plat_sleep_ms(300);  // the server takes one connection a pass: all 16 are in before the clock moves
    ASSERT_EQ(ask(*silent[0], "{\"op\":\"hello\",\"id\":1,\"token\":\"" + ses.token + "\"}").substr(0, 18),
              "{\"id\":1,\"ok\":true,");  // one of them says hello after all
    // 4.9 s stays under the 5 s limit and the further 0.2 s makes 5.1 s. One frame is run after
    // each step, before the sockets are checked.
    host_clock_advance(4.9);
    host_run_frames(1, false);
    EXPECT_FALSE(silent[1]->closed_by_server(100));
    host_clock_advance(0.2);
    host_run_frames(1, false);
    // Starts at 1 because client 0 has said hello, which also gives the 15 log lines expected
    // below.
    for (int i = 1; i < 16; i++) EXPECT_TRUE(silent[i]->closed_by_server()) << i;
    EXPECT_EQ(host_log_count("no hello within 5 s: closed"), 15u);
    EXPECT_EQ(ask(*silent[0], "{\"op\":\"ping\",\"id\":2}"), "{\"id\":2,\"ok\":true}");
    // The 16 connections had filled the server, so a new client getting in shows that the
    // timed-out ones gave their slots back.
    auto editor = authed("editor");
    EXPECT_EQ(ask(*editor, "{\"op\":\"ping\",\"id\":3}"), "{\"id\":3,\"ok\":true}");
}

TEST_F(livelink, client_texts_reach_the_log_with_control_bytes_escaped) {
    // The request line is expected in the log further down, which takes verbose logging; it has to
    // be set before start().
    env("PS3MOD_ZQVG_MOD_LIVELINK_VERBOSE", "1");
    start();
    // These are JSON escapes, so the bytes 0x1b and 0x07 appear only after the server has parsed
    // the name. The ping below sends the same bytes unescaped, which covers the other way into the
    // log.
    auto c = authed("evil\\u001b[2J\\u0007");
    ask(*c, "{\"op\":\"ping\",\"id\":1,\"x\":\"\x1b]0;t\x07\"}");  // raw bytes in the line
    c->close();
    // The server notices the close in its own time, so this polls for up to 100 x 10 ms, about a
    // second.
    for (int i = 0; i < 100 && !host_log_count("disconnected"); i++) plat_sleep_ms(10);
    EXPECT_EQ(host_log_count("client 1 (evil\\x1b[2J\\x07) connected"), 1u);
    EXPECT_EQ(host_log_count("client 1 (evil\\x1b[2J\\x07) disconnected"), 1u);
    EXPECT_EQ(host_log_count("\"x\":\"\\x1b]0;t\\x07\""), 1u);
    // The cast matters where char is signed: a UTF-8 byte such as 0xc3 would be negative there and
    // count as below 0x20.
    for (const std::string& line : host_log_lines())
        for (char ch : line) EXPECT_FALSE((unsigned char)ch < 0x20 || ch == 0x7f) << line;
}

// The operation table's rows: name, whether this build offers it, capability, need.
const struct {
    const char* name;
    // The macro turns the handler argument into text and compares it with "nullptr", so the
    // handlers themselves need not be declared or linked here.
    bool offered;
    // Null for a row that adds nothing to the capabilities; capabilities_of() skips it.
    const char* capability;
    // The condition's name as text, compared with string literals in capabilities_of().
    const char* needs;
} k_op_rows[] = {
#define LL_OP(name, fn, capability, needs) {name, std::string_view(#fn) != "nullptr", capability, #needs},
#include "ll_op_table.h"
#undef LL_OP
};

// The hello reply's capabilities as the table gives them, on a host with or without ABI
// 1.2 and triangle sets, without the game service: a JSON array.
std::string capabilities_of(bool abi_1_2, bool tris) {
    std::string out = "[";
    // The capability added last. Neighbouring rows that share one are merged, so rows giving a, a,
    // b yield ["a","b"]; equal ones separated by a different added capability would be listed
    // twice.
    const char* last = nullptr;
    for (const auto& o : k_op_rows) {
        std::string_view need = o.needs;
        // Any other need counts as unmet, which is how rows that depend on the game service drop
        // out.
        bool met = need == "NEEDS_NOTHING" || (need == "NEEDS_ABI_1_2" && abi_1_2) || (need == "NEEDS_TRIS" && tris);
        if (!o.offered || !o.capability || !met || (last && strcmp(last, o.capability) == 0)) continue;
        // The string starts as "[", so a size above 1 means an entry is already there and a comma
        // is due.
        out += std::string(out.size() > 1 ? "," : "") + "\"" + o.capability + "\"";
        last = o.capability;
    }
    return out + "]";
}

TEST(livelink_docs, every_operation_is_in_the_operations_table) {
    std::string docs;
    ASSERT_EQ(plat_read_file(source_tree_path("docs/livelink.md").c_str(), &docs), 0);
    std::string rows;  // the lines of the operations table
    // A match starts at the line feed before the row and the copy stops short of the next one.
    // That line feed is left for the following search, since it is the start of the next row's
    // match.
    for (size_t at = docs.find("\n| `"); at != std::string::npos; at = docs.find("\n| `", at + 1))
        rows += docs.substr(at, docs.find('\n', at + 1) - at);
    // Rows this build does not offer are checked too. The backticks around the name keep a short
    // name from being found inside a longer one.
    for (const auto& o : k_op_rows)
        EXPECT_NE(rows.find(std::string("`") + o.name + "`"), std::string::npos)
            << o.name << " is not in docs/livelink.md";
}

TEST_F(livelink, hello_answers_with_the_request_id_and_capabilities) {
    start();
    // Gives the frame member of the reply a known value, 5.
    host_run_frames(5, false);
    client c(ses.port);
    json_line r(ask(c, "{\"op\":\"hello\",\"id\":42,\"token\":\"" + ses.token + "\",\"client\":\"" +
                           std::string(80, 'n') + "\"}"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.num("id"), 42);
    // The id has to be the first member of the reply, not merely present.
    EXPECT_STREQ(r.doc.nodes[r.doc.nodes[0].first].member, "id");
    EXPECT_EQ(r.boolean("ok"), 1);
    EXPECT_EQ(r.num("proto"), 1);
    EXPECT_EQ(r.str("plugin"), "1.0.0");
    EXPECT_EQ(r.str("game"), "BLXQ41207");
    EXPECT_EQ(r.str("abi"), "1.3");
    EXPECT_EQ(r.num("frame"), 5);
    // The default host reports ABI 1.3, which covers the 1.2 rows, and has triangle sets.
    EXPECT_EQ(r.dump(r.at("capabilities")), capabilities_of(true, true));
    // Every capability named is an operation that answers (none is an unknown_op).
    json_line reload(ask(c, "{\"op\":\"reload\",\"id\":44}"));
    EXPECT_EQ(reload.boolean("ok"), 1);
    EXPECT_EQ(reload.str("what"), "mods");
    // The hello sent a name of 80 characters; the log shows it cut to 63.
    EXPECT_EQ(host_log_count(("client 1 (" + std::string(63, 'n') + ") connected").c_str()), 1u);
    // Later hellos are answered without a token check.
    json_line again(ask(c, "{\"op\":\"hello\",\"id\":43}"));
    EXPECT_EQ(again.num("id"), 43);
    EXPECT_EQ(again.boolean("ok"), 1);
}

TEST_F(livelink, first_line_rules_close_bad_connections) {
    start();
    // The first four cases are near misses: last digit changed, one digit short, one digit extra,
    // and a NUL after the full token. The last of these would pass a comparison that stops at the
    // first NUL, so the length has to count as well.
    struct first_line_case {
        const char* what;
        std::string line;
        bool logged;  // the "no valid hello" warning; a non-JSON line closes silently
    } cases[] = {
        {"wrong token",
         "{\"op\":\"hello\",\"token\":\"" + std::string(ses.token).replace(63, 1, ses.token[63] == '0' ? "1" : "0") +
             "\"}",
         true},
        {"63-character token", "{\"op\":\"hello\",\"token\":\"" + ses.token.substr(0, 63) + "\"}", true},
        {"token with a suffix", "{\"op\":\"hello\",\"token\":\"" + ses.token + "0\"}", true},
        {"token with an escaped NUL", "{\"op\":\"hello\",\"token\":\"" + ses.token + "\\u0000\"}", true},
        {"no token", "{\"op\":\"hello\",\"id\":1}", true},
        {"numeric token", "{\"op\":\"hello\",\"token\":12}", true},
        {"not a hello", "{\"op\":\"ping\",\"token\":\"" + ses.token + "\"}", true},
        {"not JSON", "hello " + ses.token, false},
    };
    for (const first_line_case& fc : cases) {
        // Cleared for each case so that the count of 1 or 0 belongs to this connection alone.
        host_log_clear();
        client c(ses.port);
        c.send_line(fc.line);
        EXPECT_TRUE(c.closed_by_server()) << fc.what;
        EXPECT_EQ(c.in, "") << fc.what;  // no reply of any kind
        EXPECT_EQ(host_log_count("no valid hello/token in the first line: closed"), fc.logged ? 1u : 0u) << fc.what;
    }
    // After the run of rejected connections a proper client must still get in.
    auto ok = authed();
    json_line r(ask(*ok, "{\"op\":\"ping\",\"id\":3}"));
    EXPECT_EQ(r.boolean("ok"), 1);
}

TEST_F(livelink, request_ids_unknown_ops_and_broken_lines) {
    start();
    auto c = authed();
    // Ids lose their fraction towards zero (7.9 gives 7, -3.5 gives -3), and 1e30 is held at the
    // largest signed 64-bit value. A missing id or one given as a string is answered with -1.
    struct id_case {
        const char* request;
        // Compared as a whole line, member order included. A line that fails to parse is answered
        // with id -1 even if it names one, as the case with id 5 and a trailing comma shows, while
        // an array parses and gets unknown_op with an empty name.
        const char* reply;
    } cases[] = {
        {"{\"op\":\"ping\"}", "{\"id\":-1,\"ok\":true}"},
        {"{\"op\":\"ping\",\"id\":7.9}", "{\"id\":7,\"ok\":true}"},
        {"{\"op\":\"ping\",\"id\":-3.5}", "{\"id\":-3,\"ok\":true}"},
        {"{\"op\":\"ping\",\"id\":\"7\"}", "{\"id\":-1,\"ok\":true}"},
        {"{\"op\":\"ping\",\"id\":1e30}", "{\"id\":9223372036854775807,\"ok\":true}"},
        {"{\"op\":\"Ping\",\"id\":2}", "{\"id\":2,\"ok\":false,\"error\":\"unknown_op\",\"msg\":\"Ping\"}"},
        {"{\"id\":3}", "{\"id\":3,\"ok\":false,\"error\":\"unknown_op\",\"msg\":\"\"}"},
        {"{\"op\":5,\"id\":4}", "{\"id\":4,\"ok\":false,\"error\":\"unknown_op\",\"msg\":\"\"}"},
        {"[1,2]", "{\"id\":-1,\"ok\":false,\"error\":\"unknown_op\",\"msg\":\"\"}"},
        {"{\"op\":\"ping\",\"id\":5,}",
         "{\"id\":-1,\"ok\":false,\"error\":\"bad_json\",\"msg\":\"expected member name\"}"},
        {"not json", "{\"id\":-1,\"ok\":false,\"error\":\"bad_json\",\"msg\":\"unexpected character\"}"},
    };
    for (const id_case& k : cases) EXPECT_EQ(ask(*c, k.request), k.reply) << k.request;
    EXPECT_EQ(ask(*c, "{\"op\":\"ping\",\"id\":6}"), "{\"id\":6,\"ok\":true}");  // still connected
}

TEST_F(livelink, subscribe_sets_rates_and_topics) {
    start();
    auto c = authed();
    struct sub_case {
        const char* request;
        // Rates after the request: 1000 is capped to 240, camera true means 30, and a negative
        // number or a string gives 0.
        double skater, camera;
        // A bit mask: skater is 1, camera 2, mod 16, reload 32 and screenshot 64, while log and
        // level share 4 and 8. The skater and camera bits follow their rates, so a rate of 0
        // clears the bit.
        int topics;
    } cases[] = {
        {"{\"op\":\"subscribe\",\"skater\":1000}", 240, 0, 1},
        {"{\"op\":\"subscribe\",\"camera\":true}", 240, 30, 3},
        {"{\"op\":\"subscribe\",\"skater\":0}", 0, 30, 2},
        {"{\"op\":\"subscribe\",\"skater\":12.5,\"camera\":-1}", 12.5, 0, 1},
        {"{\"op\":\"subscribe\",\"camera\":\"60\"}", 12.5, 0, 1},
        {"{\"op\":\"subscribe\",\"log\":true,\"level\":1,\"mod\":[],\"reload\":-2,\"screenshot\":{}}", 12.5, 0,
         1 | 4 | 8 | 16 | 32},
        {"{\"op\":\"subscribe\",\"log\":false,\"level\":0,\"reload\":\"yes\",\"screenshot\":[\"x\"]}", 12.5, 0,
         1 | 16 | 64},
        {"{\"op\":\"subscribe\"}", 12.5, 0, 1 | 16 | 64},
        {"{\"op\":\"subscribe\",\"skater\":false,\"mod\":null,\"screenshot\":0}", 0, 0, 0},
    };
    // The cases build on each other over one connection, because a member left out of a request
    // keeps its earlier setting. The second case still reports skater 240 from the first, so
    // reordering them changes the expected values.
    for (const sub_case& k : cases) {
        json_line r(ask(*c, k.request));
        EXPECT_EQ(r.boolean("ok"), 1) << k.request;
        EXPECT_EQ(r.num("skater"), k.skater) << k.request;
        EXPECT_EQ(r.num("camera"), k.camera) << k.request;
        EXPECT_EQ(r.num("topics"), k.topics) << k.request;
    }
}

TEST_F(livelink, mod_events_reach_only_subscribers_on_one_line) {
    start();
    const auto* s = (const zqvg_livelink_service*)host_service_find(ZQVG_LIVELINK_SERVICE, ZQVG_LIVELINK_VERSION);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->size, 24u);
    EXPECT_EQ(s->version, 1u);
    // Already 1 although no client has connected yet.
    EXPECT_EQ(s->active(), 1);
    auto sub = authed("sub");
    auto other = authed("other");
    ask(*sub, "{\"op\":\"subscribe\",\"mod\":true}");
    // Valid data is passed on as written, so the space and the 2.50 survive. Text that is not JSON
    // becomes null, and null names become empty strings.
    s->emit("m1", "hit", "{\"a\": [1, 2.50]}");
    s->emit(nullptr, nullptr, "not json");
    // Holds one line feed inside a string and one between members. The first comes out as an
    // escape and the second is dropped, since a raw line feed would split the event in two for the
    // reader.
    s->emit("m2", "x", "{\"s\":\"a\nb\",\n\"k\":1}");
    s->emit("m3", "e", nullptr);
    EXPECT_EQ(sub->line(), "{\"ev\":\"mod\",\"mod\":\"m1\",\"name\":\"hit\",\"data\":{\"a\": [1, 2.50]}}");
    EXPECT_EQ(sub->line(), "{\"ev\":\"mod\",\"mod\":\"\",\"name\":\"\",\"data\":null}");
    EXPECT_EQ(sub->line(), "{\"ev\":\"mod\",\"mod\":\"m2\",\"name\":\"x\",\"data\":{\"s\":\"a\\nb\",\"k\":1}}");
    EXPECT_EQ(sub->line(), "{\"ev\":\"mod\",\"mod\":\"m3\",\"name\":\"e\",\"data\":null}");
    // The unsubscribed client's next line is the reply to its own ping.
    EXPECT_EQ(ask(*other, "{\"op\":\"ping\",\"id\":9}"), "{\"id\":9,\"ok\":true}");
}

TEST_F(livelink, seventeenth_connection_is_closed_and_a_freed_slot_is_reused) {
    start();
    std::vector<std::unique_ptr<client>> cs;
    for (int i = 0; i < 16; i++) cs.push_back(authed());
    client extra(ses.port);
    // The TCP connection itself succeeds; the refusal shows as a close without any bytes.
    ASSERT_NE(extra.s, PLAT_NO_SOCKET);
    EXPECT_TRUE(extra.closed_by_server());
    EXPECT_EQ(extra.in, "");
    for (auto& c : cs) EXPECT_EQ(ask(*c, "{\"op\":\"ping\",\"id\":1}"), "{\"id\":1,\"ok\":true}");
    cs[3]->close();
    // The slot frees once the server has seen the close; connection numbers keep growing.
    std::unique_ptr<client> again;
    // An attempt made before the slot is free gets no reply, so read_line fails and the next pass
    // opens a new connection.
    for (int tries = 0; tries < 100 && !again; tries++) {
        auto c = std::make_unique<client>(ses.port);
        c->send_line(hello());
        std::string l;
        if (c->read_line(&l, 1000)) again = std::move(c);
    }
    ASSERT_TRUE(again);
    // Connection numbers start at 1, so cs[3] is client 4.
    EXPECT_EQ(host_log_count("client 4 (tester) disconnected"), 1u);
}

TEST_F(livelink, an_overlong_line_disconnects_only_its_client) {
    start();
    auto big = authed("big");
    auto calm = authed("calm");
    // Twice the limit, so the line is too long well before the last byte is sent.
    big->send_raw(std::string(2u << 20, 'x'));  // 2 MiB without a line feed
    EXPECT_TRUE(big->closed_by_server());
    EXPECT_EQ(host_log_count("line longer than 1048576 bytes: disconnecting"), 1u);
    EXPECT_EQ(ask(*calm, "{\"op\":\"ping\",\"id\":2}"), "{\"id\":2,\"ok\":true}");
}

TEST_F(livelink, a_client_that_never_reads_is_cut_at_the_output_cap) {
    start();
    const auto* s = (const zqvg_livelink_service*)host_service_find(ZQVG_LIVELINK_SERVICE, ZQVG_LIVELINK_VERSION);
    ASSERT_NE(s, nullptr);
    auto emit = s->emit;
    auto sleeper = authed("sleeper");
    auto reader = authed("reader");
    ask(*sleeper, "{\"op\":\"subscribe\",\"mod\":true}");
    ask(*reader, "{\"op\":\"subscribe\",\"mod\":true}");
    // The quotes make this a valid JSON string; without them the data would be replaced by null
    // and the events would be tiny.
    std::string data = "\"" + std::string(1u << 20, 'd') + "\"";  // 1 MiB events
    int sent = 0;
    // The bound of 100 ends the loop if the cap is not enforced.
    while (sent < 100 && host_log_count("output queue over 32 MB, disconnecting") == 0) {
        emit("m", "big", data.c_str());
        sent++;
        std::string l;
        // Reading each event at once keeps this client's queue short, so the one that does not
        // read is the one to hit the cap.
        ASSERT_TRUE(reader->read_line(&l)) << "event " << sent;
        ASSERT_GT(l.size(), data.size()) << "event " << sent;
    }
    EXPECT_EQ(host_log_count("client 1 (sleeper): output queue over 32 MB, disconnecting"), 1u);
    // Each event is slightly over 1 MiB, so 31 of them stay below the cap; whatever the socket
    // buffers take in raises the count further.
    EXPECT_GE(sent, 32);
    EXPECT_TRUE(sleeper->closed_by_server(10000));
    EXPECT_EQ(ask(*reader, "{\"op\":\"ping\",\"id\":8}"), "{\"id\":8,\"ok\":true}");
}

TEST_F(livelink, lines_are_framed_across_and_within_packets) {
    start();
    auto c = authed();
    // Two requests in one send, with an empty line and a lone CR LF between them. Blank lines get
    // no reply, and the CR before the second request's line feed is not part of it.
    c->send_raw("{\"op\":\"ping\",\"id\":1}\n\n\r\n{\"op\":\"ping\",\"id\":2}\r\n");
    EXPECT_EQ(c->line(), "{\"id\":1,\"ok\":true}");
    EXPECT_EQ(c->line(), "{\"id\":2,\"ok\":true}");
    for (const char* part : {"{\"op\":\"pi", "ng\",\"i", "d\":3}"}) {
        c->send_raw(part);
        // The pause makes it likely that the pieces arrive in separate reads.
        plat_sleep_ms(30);
    }
    std::string l;
    EXPECT_FALSE(c->read_line(&l, 100));  // nothing before the line feed
    c->send_raw("\n");
    EXPECT_EQ(c->line(), "{\"id\":3,\"ok\":true}");
}

TEST_F(livelink, settings_from_the_environment_and_the_host) {
    std::string file = (dir / "elsewhere" / "ll.json").generic_string();
    fs::create_directories(dir / "elsewhere");
    env("PS3_LIVELINK_FILE", file.c_str());
    // Above 65535, so it cannot be a TCP port; the setting is passed over instead of stopping the
    // start.
    env("PS3_LIVELINK_PORT", "70000");
    env("PS3MOD_ZQVG_MOD_LIVELINK_VERBOSE", "1");
    start();
    // The file named in the environment replaces the usual path instead of being written in
    // addition.
    EXPECT_FALSE(fs::exists(session_path()));
    EXPECT_GT(ses.port, 0);  // an ephemeral port, reported in the file
    auto c = authed();
    ask(*c, "{\"op\":\"ping\",\"id\":77}");
    EXPECT_EQ(host_log_count("client 1: {\"op\":\"ping\",\"id\":77}"), 1u);
    // Verbose logging shows the hello with its 64 token characters replaced by asterisks.
    EXPECT_EQ(host_log_count(("client 1: {\"op\":\"hello\",\"id\":1,\"token\":\"" + std::string(64, '*')).c_str()), 1u);
    EXPECT_EQ(host_log_count(ses.token.c_str()), 0u);
    host_shutdown();
    EXPECT_FALSE(fs::exists(file));
}

// Start and stop, with a client streaming while frames run: the server makes its wake-up
// pair, and on Linux leaves no descriptor behind (listener, clients, wake-up pair).
TEST_F(livelink, stop_closes_every_socket_it_opened) {
    auto run_once = [&] {
        start();
        EXPECT_EQ(host_log_count("no wake-up socket pair"), 0u);
        {
            auto c = authed();
            ask(*c, "{\"op\":\"subscribe\",\"id\":2,\"skater\":240,\"camera\":240}");
            host_run_frames(3, false);
            c->send_line("{\"op\":\"ping\",\"id\":3}");
            std::string l;
            // Also ends when a read fails; l then does not hold the reply and the check after the
            // loop reports it.
            while (c->read_line(&l) && l != "{\"id\":3,\"ok\":true}") {}  // events may come first
            EXPECT_EQ(l, "{\"id\":3,\"ok\":true}");
        }
        host_shutdown();
    };
#ifdef _WIN32
    run_once();
#else
    // The iterator's own descriptor is counted too, but equally in both measurements, so it
    // cancels out.
    auto open_fds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); };
    run_once();  // what the host and the platform keep open after their first use
    auto before = open_fds();
    // Two more full cycles, so anything left open per run adds up against the count taken before.
    run_once();
    run_once();
    EXPECT_EQ(open_fds(), before);
#endif
}

TEST_F(livelink, stays_off_when_disabled_or_without_hooks) {
    struct off_case {
        const char* what;
        const char* env_value;  // PS3_LIVELINK
        // The last case sets the variable to 1 with no hooks, so missing hooks win over an
        // explicit request to turn on.
        uint32_t hooks;
        // Null where no message is checked.
        const char* log;
    } cases[] = {
        {"variable off", "OFF", 1, nullptr},
        {"variable no", "no", 1, nullptr},
        {"variable 0", "0", 1, nullptr},
        {"no hooks", "1", 0, "this exe has no function hooks (not a -DPPU_MOD_HOOKS build): live link off"},
    };
    for (const off_case& k : cases) {
        env("PS3_LIVELINK", k.env_value);
        opt.hooks_enabled = k.hooks;
        start(false);
        EXPECT_EQ(init_rc, 1) << k.what;
        EXPECT_FALSE(fs::exists(session_path())) << k.what;
        if (k.log) {
            EXPECT_EQ(host_log_count(k.log), 1u) << k.what;
        }
        // Shut down inside the loop so that the next case starts with its own environment value
        // and hooks setting.
        host_shutdown();
    }
}

TEST_F(livelink, an_abi_1_0_host_gets_no_service_and_fewer_capabilities) {
    // The table size is reduced together with the version number, so the plug-in meets a host
    // whose table really ends where ABI 1.0 does.
    opt.table_size = PS3MOD_HOST_SIZE_1_0;
    opt.abi_version = PS3MOD_ABI(1, 0);
    start();
    EXPECT_EQ(host_log_count("host ABI 1.0: no mods_rescan / screenshot / debug lines (needs 1.2)"), 1u);
    // The service lookup finds nothing, yet clients can still connect and say hello, as the rest
    // of the test shows.
    EXPECT_EQ(host_service_find(ZQVG_LIVELINK_SERVICE, ZQVG_LIVELINK_VERSION), nullptr);
    client c(ses.port);
    json_line r(ask(c, hello()));
    EXPECT_EQ(r.str("abi"), "1.0");
    EXPECT_EQ(r.dump(r.at("capabilities")), capabilities_of(false, false));  // triangle sets need ABI 1.2 too
}

}  // namespace
