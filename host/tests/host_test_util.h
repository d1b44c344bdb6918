// host_test_util.h - a fixture that creates a quiet host with one caller table, and temp folders.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "host.h"

namespace fs = std::filesystem;

// A fresh folder under the system temp folder, removed by the destructor.
struct temp_dir {
    fs::path path;
    explicit temp_dir(const char* tag) {
        static int serial;
        path =
            fs::temp_directory_path() / ("qvhost_" + std::string(tag) + "_" +
                                         std::to_string((long long)::testing::UnitTest::GetInstance()->random_seed()) +
                                         "_" + std::to_string(++serial));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~temp_dir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string str() const { return path.generic_string(); }
    void write(const std::string& rel, const std::string& text) const {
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
