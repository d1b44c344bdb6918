// profile_test.cpp - the per-mod profile through "qvhost run --profile": the time by
// entry adds up to the time measured around the mod's turns, QB calls and memory are
// counted, and without the setting nothing is printed.
#include <cstdio>
#include <set>
#include <sstream>

#include "host_test_util.h"
#include "mod_fixture.h"
#include "qvhost_run.h"

namespace {

struct profile_row {
    double mean = -1, max = -1, measured = -1, entries = -1;
    unsigned long long qb = 0;
    size_t mem = 0, peak = 0;
    double labels = 0;  // the per-label rows summed
    bool tick = false, frame = false;
    std::set<std::string> names;  // the labels
};

profile_row parse(const std::string& out, const std::string& id) {
    profile_row r;
    std::istringstream in(out);
    std::string line, head = "profile: " + id + " ";
    while (std::getline(in, line)) {
        size_t at = line.find(head);
        if (at == std::string::npos) continue;
        const char* rest = line.c_str() + at + head.size();
        char label[64];
        double ms;
        if (sscanf(rest, "%lf %lf %lf %lf %llu %zu %zu", &r.mean, &r.max, &r.measured, &r.entries, &r.qb, &r.mem,
                   &r.peak) == 7)
            continue;
        if (sscanf(rest, " %63s %lf ms", label, &ms) == 2) {
            r.labels += ms;
            r.tick = r.tick || std::string(label) == "tick";
            r.frame = r.frame || std::string(label) == "frame";
            r.names.insert(label);
        }
    }
    return r;
}

TEST(modapi_profile, split_adds_up_to_the_measured_frame_cost) {
    temp_dir root{"profile"};
    std::string plugins = (root.path / "plugins").string(), mods = (root.path / "mods").string();
    fs::create_directories(plugins);
    fs::copy_file(modapi_plugin_path(), fs::path(plugins) / plat_basename(modapi_plugin_path()));
    root.write("mods/prof/mod.json", R"({"id": "prof", "name": "Prof", "version": "1"})");
    // work in a frame handler and in a task every frame; three QB calls; a table dropped at load
    root.write("mods/prof/scripts/main.lua",
               "local function busy(n) local s = 0 for i = 1, n do s = s + math.sin(i) end return s end\n"
               "local keep = {}\nfor i = 1, 20000 do keep[i] = i end\nkeep = nil\n"
               "for _ = 1, 3 do pcall(qb.call, 'NoSuchScript') end\n"
               "events.on('frame', function() busy(20000) end)\n"
               "task(function() while true do busy(10000) wait_frames(1) end end)\n");
    std::string cmd = "run --plugins \"" + plugins + "\" --mods \"" + mods + "\" --frames 60";

    run_result on = run_qvhost(cmd + " --profile");
    ASSERT_EQ(on.rc, 0) << on.out << on.err;
    profile_row r = parse(on.out, "prof");
    ASSERT_GT(r.measured, 0) << on.out;
    EXPECT_NEAR(r.entries, r.measured, r.measured * 0.1) << on.out;
    EXPECT_NEAR(r.labels, r.entries, 0.01 + r.entries * 0.001) << on.out;  // rows rounded to 0.001 ms
    EXPECT_TRUE(r.tick && r.frame) << on.out;
    EXPECT_GT(r.mean, 0) << on.out;
    EXPECT_GE(r.max, r.mean) << on.out;
    EXPECT_EQ(r.qb, 3u) << on.out;
    EXPECT_GT(r.mem, 0u) << on.out;
    EXPECT_GT(r.peak, r.mem) << on.out;  // the 20000-entry table is gone

    run_result off = run_qvhost(cmd);
    ASSERT_EQ(off.rc, 0) << off.out << off.err;
    EXPECT_EQ(off.out.find("profile:"), std::string::npos) << off.out;
}

// Rows carry the names the mod listens to, not the game-side sources of derived events.
TEST(modapi_profile, rows_use_the_names_the_mod_used) {
    temp_dir root{"profile"};
    std::string plugins = (root.path / "plugins").string(), mods = (root.path / "mods").string();
    fs::create_directories(plugins);
    fs::copy_file(modapi_plugin_path(), fs::path(plugins) / plat_basename(modapi_plugin_path()));
    root.write("mods/names/mod.json", R"({"id": "names"})");
    root.write("mods/names/scripts/main.lua", "events.on('combo', function() end)\n"
                                              "task(function() while true do wait_event('level_ready') end end)\n");
    run_result r = run_qvhost("run --plugins \"" + plugins + "\" --mods \"" + mods + "\" --frames 400 --profile");
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    std::set<std::string> names = parse(r.out, "names").names;
    EXPECT_TRUE(names.count("combo") && names.count("level_ready")) << r.out;
    EXPECT_FALSE(names.count("combo_end") || names.count("script:gameflow_playrun")) << r.out;
}

}  // namespace
