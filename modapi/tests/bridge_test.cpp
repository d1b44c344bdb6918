// bridge_test.cpp - the plug-in's code linked into the test and driven by the
// reference host: reload of one mod and of all, and the QB call bridge.
#include "bridge.h"
#include "game_modapi.h"
#include "mod_fixture.h"
#include "modapi.h"

extern "C" int32_t ps3mod_query(ps3mod_info* info);
extern "C" int32_t ps3mod_init(ps3mod_host* host, ps3mod_info* info);
extern "C" void ps3mod_shutdown(void);

namespace {

struct inproc_host : mod_host {
    void install_game() override { EXPECT_EQ(game_modapi_install(), 0); }
    int load_plugin() override {
        host_plugin_fns fns = {ps3mod_query, ps3mod_init, ps3mod_shutdown};
        return host_add_plugin("zqvg_mod_modapi", "zqvg_mod_modapi", &fns);
    }
    // Queues a reload (NULL: all) as the services do and runs the frame that takes it.
    void reload(const char* id) {
        static std::string arg;
        arg = id ? id : "";
        ASSERT_EQ(modapi_queue_job([](ps3mod_ctx*, void* a) {
            const std::string* s = (const std::string*)a;
            mods_reload(s->empty() ? nullptr : s->c_str());
        }, &arg), 0);
        host_run_frames(1, false);
    }
};

TEST_F(inproc_host, reload_of_one_and_of_all) {
    file("a/mod.json", "{\"id\":\"A\"}");
    file("a/scripts/main.lua", R"(
log.info('a loads ' .. save.get('n', 0))
events.on('frame', function() end)
events.on('unload', function() save.set('n', save.get('n', 0) + 1) log.info('a unload') end)
)");
    file("b/mod.json", "{}");
    file("b/scripts/main.lua", "log.info('b loads') events.on('frame', function() end)");
    ASSERT_EQ(run(2), 0);
    int frame = listen_find("frame");
    ASSERT_GE(frame, 0);
    EXPECT_EQ(listen_total(frame), 2);

    file("a/scripts/main.lua", "log.info('a v2 loads ' .. save.get('n', 0)) events.on('frame', function() end)");
    reload("a");
    std::string all = log_dump();
    EXPECT_EQ(seen("[A] scripts/main.lua:4: a unload"), 1u) << all;
    EXPECT_EQ(seen("[A] unloaded for reload"), 1u) << all;
    EXPECT_EQ(seen("[A] scripts/main.lua:1: a v2 loads 1"), 1u) << all;  // save written before the new state read it
    EXPECT_EQ(seen("b loads"), 1u) << all;
    EXPECT_EQ(seen("reload a: 2 mod(s) running, 0 failed"), 1u) << all;
    EXPECT_EQ(listen_total(frame), 2);  // the old state's listens were released

    reload(nullptr);
    all = log_dump();
    EXPECT_EQ(seen("unloaded for reload"), 3u) << all;
    EXPECT_EQ(seen("a v2 loads 1"), 2u) << all;  // the v2 unload has no handler: n stays
    EXPECT_EQ(seen("b loads"), 2u) << all;
    EXPECT_EQ(seen("reload (all): 2 mod(s) running, 0 failed"), 1u) << all;
    EXPECT_EQ(listen_total(frame), 2);

    reload("nosuch");
    EXPECT_EQ(seen("reload nosuch: 2 mod(s) running, 0 failed"), 1u) << log_dump();
    EXPECT_EQ(seen("unloaded for reload"), 3u);
    host_run_frames(2, false);
}

}  // namespace
