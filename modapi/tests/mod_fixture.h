// mod_fixture.h - a reference host with a mods folder on disk for the
// script-mod host's tests: write mod files, start the host, read the log.
#pragma once

#include "host.h"

#include "platform/platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// The built zqvg_mod_modapi library.
inline std::string modapi_plugin_path() { return built_plugin_path("zqvg_mod_modapi"); }

struct mod_host : ::testing::Test {
    scoped_temp_dir tmp{"modapi_test"};
    std::string root, mods, config;
    void SetUp() override {
        ASSERT_TRUE(tmp.ok());
        root = tmp.path;
        mods = plat_join(root, "mods");
        config = plat_join(root, "config");
        plat_make_dirs(mods.c_str());
        plat_make_dirs(config.c_str());
    }
    void TearDown() override { host_shutdown(); }

    void file(const std::string& rel, const std::string& text) {
        std::string p = plat_join(mods, rel);
        plat_make_dirs(plat_dirname(p).c_str());
        ASSERT_EQ(plat_write_file(p.c_str(), text.data(), text.size()), 0);
    }
    void ini(const std::string& text) {
        std::string p = plat_join(config, "zqvg_mod_modapi.ini");
        plat_write_file(p.c_str(), text.data(), text.size());
    }
    // Installs the parts of the simulated game the test needs (after host_create).
    virtual void install_game() = 0;
    // Loads the plug-in under test; HOST_OK or a host error.
    virtual int load_plugin() = 0;
    // Starts a host, loads the plug-in, runs frames; returns the plug-in's init result.
    int run(uint64_t frames, uint32_t table_size = PS3MOD_HOST_SIZE_1_3) {
        host_options o;
        o.mods_dir = mods;
        o.config_dir = config;
        o.quiet = true;
        o.table_size = table_size;
        EXPECT_EQ(host_create(&o), HOST_OK);
        host_log_clear();
        install_game();
        if (HasFatalFailure()) return -1;  // the game did not set up: nothing to run
        EXPECT_EQ(load_plugin(), HOST_OK);
        host_plugin_status st{};
        host_plugin_get(host_plugin_count() - 1, &st);
        host_run_frames(frames, false);
        return st.init_rc;
    }
    size_t seen(const char* text) { return host_log_count(text); }
    size_t seen(const std::string& text) { return host_log_count(text.c_str()); }
    std::string log_dump() {
        std::string all;
        for (const std::string& l : host_log_lines()) all += l + "\n";
        return all;
    }
};
