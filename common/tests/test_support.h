// test_support.h - what every test program and benchmark shares: a temporary folder of its
// own, and the built plug-ins, programs and sources found from the program's own location.
#pragma once

#include <string>

// A new owner-only folder below the system's temporary folder, removed with all below it when
// this goes out of scope. When it cannot be made, the running test fails with the reason (a
// program outside a test gets it on stderr) and path stays empty.
struct scoped_temp_dir {
    std::string tag, path;
    explicit scoped_temp_dir(const char* tag = "test");
    ~scoped_temp_dir();
    scoped_temp_dir(const scoped_temp_dir&) = delete;
    scoped_temp_dir& operator=(const scoped_temp_dir&) = delete;
    bool ok() const { return !path.empty(); }
    // Replaces the folder with a new empty one (a fresh start within one test); the new path.
    const std::string& renew();
    std::string operator/(const std::string& rel) const;
};

// The folder of the running program (build/bin, build-win/bin or a folder of copied runners).
std::string built_program_dir();
// The folder of the built plug-ins: ../plugins beside the program's folder, else the
// program's own folder (runners copied beside the DLLs).
std::string built_plugin_dir();
// A built plug-in by name ("zqvg_mod_qvplus"), with the system's library extension.
std::string built_plugin_path(const char* name);
// The source tree: the nearest folder above the program holding common/ps3mod.h, else the
// one the build was configured from.
std::string source_tree_dir();
std::string source_tree_path(const char* rel);
