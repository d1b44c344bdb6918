// ll_output_test.cpp - hostile text through the live link and the script-mod host, both
// real plug-ins in the reference host: every line a client reads is UTF-8, every log line
// stays one line that cannot drive a terminal, and a watching client and a quiet mod go on.
#include "ll_test_util.h"
#include "test_support.h"

#include "game_modapi.h"
#include "log_text.h"

namespace {

const char k_hostile[] = R"(local texts = {
  bad = 'a\255b',
  forged = 'x\nerror zqvg_mod_livelink: forged',
  esc = '\27[2J\194\155',
}
mod.export('say', function(k) print(texts[k]) return true end)
mod.export('emit', function(k) livelink.emit('ev', { s = texts[k] }) return true end)
mod.export('give', function(k) return { s = texts[k] } end)
)";
const char k_quiet[] = R"(local n = 0
events.on('frame', function() n = n + 1 end)
mod.export('frames', function() return n end)
)";

struct output : livelink {
    void begin() {
        write_mod("hostile", std::string(k_hostile, sizeof k_hostile - 1));
        write_mod("quiet", std::string(k_quiet, sizeof k_quiet - 1));
        opt.log_as_given = true;  // as a port's log may: the plug-ins' own escaping is what shows
        ASSERT_EQ(host_create(&opt), HOST_OK);
        ASSERT_EQ(game_modapi_install(), 0);
        ASSERT_EQ(game_livelink_install(), 0);
        ASSERT_EQ(host_load_plugin(built_plugin_path("zqvg_mod_modapi").c_str()), HOST_OK);
        ASSERT_EQ(host_load_plugin(plugin_path().c_str()), HOST_OK);
        read_session();
        host_run_frames(2, false);
    }
    // Frames run until c has a line.
    std::string next(client& c) {
        std::string l;
        for (int i = 0; i < 200; i++) {
            if (c.read_line(&l, 10)) return l;
            host_run_frames(1, false);
        }
        ADD_FAILURE() << "no line";
        return "";
    }
};

// Each case: what the hostile client sends, the line it reads back, the line the watcher
// reads (subscribed to log and mod events; "" for none) and the log text it leaves.
TEST_F(output, hostile_text_reaches_clients_as_utf8_and_the_log_as_one_line) {
    begin();
    std::unique_ptr<client> c = authed("hostile"), w = authed("watcher");
    EXPECT_EQ(json_line(ask(*w, "{\"op\":\"subscribe\",\"id\":2,\"log\":true,\"mod\":true}")).boolean("ok"), 1);
    const std::string call = "{\"op\":\"mod.call\",\"id\":3,\"mod\":\"hostile\",\"fn\":";
    const std::string done = "{\"id\":3,\"ok\":true,\"rc\":0,\"result\":true}";
    const std::string log_ev =
        "{\"ev\":\"log\",\"level\":2,\"mod\":\"hostile\",\"file\":\"scripts/main.lua\",\"line\":6,";
    const struct {
        std::string send, reply, event, logged;
    } cases[] = {
        {call + "\"say\",\"args\":[\"bad\"]}", done,
         log_ev + "\"msg\":\"a\xEF\xBF\xBD"
                  "b\"}",
         "info zqvg_mod_modapi: [hostile] scripts/main.lua:6: a\\xffb"},
        {call + "\"say\",\"args\":[\"forged\"]}", done, log_ev + "\"msg\":\"x\\nerror zqvg_mod_livelink: forged\"}",
         "[hostile] scripts/main.lua:6: x\\x0aerror zqvg_mod_livelink: forged"},
        {call + "\"say\",\"args\":[\"esc\"]}", done, log_ev + "\"msg\":\"\\u001b[2J\xC2\x9B\"}",
         "[hostile] scripts/main.lua:6: \\x1b[2J\\xc2\\x9b"},
        {call + "\"emit\",\"args\":[\"bad\"]}", done,
         "{\"ev\":\"mod\",\"mod\":\"hostile\",\"name\":\"ev\",\"data\":{\"s\":\"a\xEF\xBF\xBD"
         "b\"}}",
         ""},
        {call + "\"give\",\"args\":[\"bad\"]}",
         "{\"id\":3,\"ok\":true,\"rc\":0,\"result\":{\"s\":\"a\xEF\xBF\xBD"
         "b\"}}",
         "", ""},
        // raw bytes in the request itself: the operation's name comes back in the error
        {"{\"op\":\"\xFF\x1B]0;x\x07\",\"id\":4}",
         "{\"id\":4,\"ok\":false,\"error\":\"unknown_op\",\"msg\":\"\xEF\xBF\xBD\\u001b]0;x\\u0007\"}", "", ""},
    };
    for (const auto& k : cases) {
        c->send_line(k.send);
        std::string got = next(*c);
        EXPECT_EQ(got, k.reply) << k.send;
        if (!k.event.empty()) {
            EXPECT_EQ(next(*w), k.event) << k.send;
        }
        if (!k.logged.empty()) {
            EXPECT_EQ(host_log_count(k.logged.c_str()), 1u) << k.logged;
        }
    }
    std::string extra;
    EXPECT_FALSE(w->read_line(&extra, 50)) << extra;

    // No log line starts inside another, none holds a control byte or a byte that is not UTF-8.
    for (const std::string& l : host_log_lines()) {
        EXPECT_NE(l.rfind("error zqvg_mod_livelink: forged", 0), 0u) << l;
        for (unsigned char ch : l) EXPECT_TRUE((ch >= 0x20 && ch != 0x7F) || ch == '\t') << l;
        EXPECT_TRUE(qv_utf8_valid(l.data(), l.size())) << l;
    }
    // The watcher and the quiet mod went on throughout.
    EXPECT_EQ(ask(*w, "{\"op\":\"ping\",\"id\":5}"), "{\"id\":5,\"ok\":true}");
    w->send_line("{\"op\":\"mod.call\",\"id\":6,\"mod\":\"quiet\",\"fn\":\"frames\"}");
    json_line frames(next(*w));
    EXPECT_GE(frames.num("result"), (double)host_frames_run() - 3) << frames.dump(0);
}

}  // namespace
