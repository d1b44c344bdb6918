// host_test_util.h - a fixture that creates a quiet host with one caller table, and temp folders.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "host.h"
#include "test_support.h"

namespace fs = std::filesystem;

// A fresh folder under the system temp folder, removed by the destructor.
struct temp_dir {
    scoped_temp_dir made;
    fs::path path;
    explicit temp_dir(const char* tag) : made(tag), path(std::u8string(made.path.begin(), made.path.end())) {}
    std::string str() const { return path.generic_string(); }
    void write(const std::string& rel, const std::string& text) const {
        ASSERT_TRUE(made.ok());
        fs::path p = path / rel;
        fs::create_directories(p.parent_path());
        FILE* f = fopen(p.string().c_str(), "wb");
        ASSERT_TRUE(f);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
};

struct host_fixture : ::testing::Test {
    host_options opt;
    ps3mod_host* t = nullptr;

    // Creates the host with opt (quiet) and a caller table "tester".
    void start() {
        opt.quiet = true;
        ASSERT_EQ(host_create(&opt), HOST_OK);
        t = host_table_new("tester");
        ASSERT_TRUE(t);
    }
    void SetUp() override {}
    void TearDown() override { host_shutdown(); }
};
