// watch_test.cpp - reload on change (ini "watch = 1") with the real plug-in: a burst
// of saves reloads the mod once, a syntax error leaves it unloaded with the error,
// fixing it loads it again; files the host writes itself reload nothing.
#include "game_modapi.h"
#include "mod_fixture.h"

#include "platform/platform.h"

namespace {

struct watch_host : mod_host {
    void install_game() override { EXPECT_EQ(game_modapi_install(), 0); }
    int load_plugin() override { return host_load_plugin(modapi_plugin_path().c_str()); }
    // Runs frames until the log holds `count` lines with `text` (at most 20 s).
    bool frames_until(const std::string& text, size_t count) {
        uint64_t start = plat_perf_counter(), freq = plat_perf_frequency();
        while (seen(text) < count) {
            if ((plat_perf_counter() - start) / freq > 20) return false;
            host_run_frames(1, false);
            plat_sleep_ms(5);
        }
        return true;
    }
};

TEST_F(watch_host, edits_reload_once_errors_unload_and_fixes_reload) {
    ini("[zqvg_mod_modapi]\nwatch = 1\n");
    file("w/mod.json", R"({"id": "w", "name": "W", "version": "1"})");
    file("w/scripts/main.lua", "print('version 1')\n");
    ASSERT_EQ(run(2), 0) << log_dump();
    ASSERT_EQ(seen("[w] scripts/main.lua:1: version 1"), 1u) << log_dump();

    // a burst of saves (and editors' backup, lock, swap and scratch files): one reload
    for (int i = 0; i < 5; i++) file("w/scripts/main.lua", "print('version 2')\n");
    for (const char* f : {"main.lua~", ".#main.lua", "main.lua.swp", "sedTde8VK", "main.lua.tmp"})
        file(std::string("w/scripts/") + f, "old");
    ASSERT_TRUE(frames_until("[w] scripts/main.lua:1: version 2", 1)) << log_dump();
    EXPECT_EQ(seen("watch: [w] files changed: scripts/main.lua -- reloading"), 1u) << log_dump();
    EXPECT_EQ(seen("reload w: 1 mod(s) running, 0 failed"), 1u) << log_dump();

    // a syntax error: the old version is gone and the error names the line
    file("w/scripts/main.lua", "print('version 3'\n");
    ASSERT_TRUE(frames_until("reload w: 0 mod(s) running, 1 failed", 1)) << log_dump();
    EXPECT_EQ(seen("[w] scripts/main.lua:2: ')' expected (to close '(' at line 1)"), 1u) << log_dump();
    EXPECT_EQ(seen("[w] failed to load"), 1u) << log_dump();

    // fixed: loaded again; a save the mod writes itself reloads nothing
    file("w/scripts/main.lua", "print('version 4')\nsave.set('n', 1)\nsave.flush()\n");
    ASSERT_TRUE(frames_until("[w] scripts/main.lua:1: version 4", 1)) << log_dump();
    ASSERT_TRUE(frames_until("reload w: 1 mod(s) running, 0 failed", 2)) << log_dump();
    // past the quiet time of the save's writes: nothing more reloads
    uint64_t start = plat_perf_counter();
    while (plat_perf_counter() - start < plat_perf_frequency()) {
        host_run_frames(1, false);
        plat_sleep_ms(5);
    }
    EXPECT_EQ(seen("-- reloading"), 3u) << log_dump();
}

TEST_F(watch_host, off_by_default) {
    file("w/mod.json", R"({"id": "w", "name": "W", "version": "1"})");
    file("w/scripts/main.lua", "print('version 1')\n");
    ASSERT_EQ(run(2), 0) << log_dump();
    EXPECT_EQ(seen("watching "), 0u) << log_dump();
}

}  // namespace
