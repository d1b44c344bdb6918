// test_support.cpp - temporary folders and the finder of built files for tests and benchmarks.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

#ifdef _WIN32
#define QV_TEST_PLUGIN_EXT ".dll"
#else
#define QV_TEST_PLUGIN_EXT ".so"
#endif

// FAIL() expands to a bare return, so it needs a function returning void; constructors and renew()
// can call this one. It records the failure but does not stop the caller, which goes on with an
// empty path.
static void report(const std::string& msg) {
    const ::testing::UnitTest* u = ::testing::UnitTest::GetInstance();
    if (u->current_test_info() || u->current_test_suite()) {
        FAIL() << msg;
    } else {
        fprintf(stderr, "%s\n", msg.c_str());
    }
}

scoped_temp_dir::scoped_temp_dir(const char* tag) : tag(tag) { renew(); }

const std::string& scoped_temp_dir::renew() {
    // Empty on the constructor's call, so only later calls remove a folder.
    if (!path.empty()) plat_remove_tree(path.c_str());
    std::string prefix = std::string("qv_") + tag + "_";
    if (plat_make_temp_dir(prefix.c_str(), &path) == 0) return path;
    // Read first, since the calls below could overwrite the system's last error.
    unsigned long err = plat_last_error();
    std::string base;
    if (!plat_getenv("TMPDIR", &base)) base = "the system's temporary folder";
    // An empty path makes ok() false and keeps the destructor from removing anything.
    path.clear();
    report("cannot make a temporary folder " + prefix + "* below " + base + ": error " + std::to_string(err)
#ifndef _WIN32
           + " (" + strerror((int)err) + ")"
#endif
    );
    return path;
}

scoped_temp_dir::~scoped_temp_dir() {
    if (!path.empty() && plat_remove_tree(path.c_str()) != 0)
        fprintf(stderr, "could not remove the temporary folder %s\n", path.c_str());
}

std::string scoped_temp_dir::operator/(const std::string& rel) const { return plat_join(path, rel); }

std::string built_program_dir() { return plat_dirname(plat_self_path((const void*)&built_program_dir)); }

std::string built_plugin_dir() {
    // For a program in build/bin, beside is build/plugins.
    std::string own = built_program_dir(), beside = plat_join(plat_dirname(own), "plugins");
    return plat_is_dir(beside.c_str()) ? beside : own;
}

std::string built_plugin_path(const char* name) {
    return plat_join(built_plugin_dir(), std::string(name) + QV_TEST_PLUGIN_EXT);
}

std::string source_tree_dir() {
    // Climbs one folder per turn, testing the program's own folder first. It ends at an empty path
    // or where plat_dirname gives back its input, as it would otherwise loop forever at a root.
    for (std::string d = built_program_dir(); !d.empty();) {
        if (plat_file_exists(plat_join(d, "common/ps3mod.h").c_str())) return d;
        std::string up = plat_dirname(d);
        if (up == d) break;
        d = up;
    }
    return QV_TEST_SOURCE_DIR;
}

std::string source_tree_path(const char* rel) { return plat_join(source_tree_dir(), rel); }
