// The inspector in a real browser (inspect_browser_test.mjs), in a temporary folder of its own.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// Builds one shell command from the build and source tree paths, runs a node script with it, and
// passes or fails on that script's exit status alone.
TEST(qvinspect_browser, the_page_shows_and_drives_the_game_and_refuses_strangers) {
    scoped_temp_dir dir("qvinspect");
    ASSERT_TRUE(dir.ok());
    namespace fs = std::filesystem;
    fs::path bin = built_program_dir();
    // npm sits beside the program directory: /b/bin gives /b/npm.
    fs::path npm = bin.parent_path() / "npm";
    ASSERT_TRUE(fs::exists(npm / "node_modules" / "puppeteer-core")) << "run ./kit build: it installs puppeteer-core";
    // The leading space separates arguments; the single quotes keep a path with spaces in one
    // piece.
    auto q = [](const fs::path& p) { return " '" + p.string() + "'"; };
    std::string cmd = "node" + q(source_tree_path("tools/qvinspect/tests/inspect_browser_test.mjs")) + " --dir" +
                      q(dir.path) + " --npm" + q(npm) + " --qvhost" + q(bin / "qvhost") + " --plugins" +
                      q(built_plugin_dir()) + " --qvinspect" + q(bin / "qvinspect") + " --sources" +
                      q(source_tree_dir());
    // Blocks until node exits, so dir outlives the script's use of it.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}
