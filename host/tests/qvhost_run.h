// qvhost_run.h - runs the built qvhost program in a test, capturing its output.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "host_test_util.h"
#include "platform/platform.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

inline std::string env_or_empty(const char* name) {
    std::string v;
    plat_getenv(name, &v);
    return v;
}

// A file that cannot be opened gives an empty string, not an error. Binary mode leaves line ends
// as the program wrote them.
inline std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct run_result {
    int rc;
    std::string out, err;
};

// Runs the built qvhost with args through the shell, capturing both streams.
inline run_result run_qvhost(const std::string& args) {
    // The folder is removed when this function returns, so both files are read into strings before
    // that.
    temp_dir io("io");
    std::string out = (io.path / "out.txt").string(), err = (io.path / "err.txt").string();
    std::string bin = built_program_dir();
    run_result r;
#ifdef _WIN32
    std::string exe = (fs::path(bin) / "qvhost.exe").make_preferred().string();
    // The extra pair of quotes around the whole command is for `cmd`, which strips the outermost
    // pair.
    std::string cmd = "\"\"" + exe + "\" " + args + " >\"" + out + "\" 2>\"" + err + "\"\"";
    r.rc = std::system(cmd.c_str());
#else
    std::string cmd = "'" + bin + "/qvhost' " + args + " >'" + out + "' 2>'" + err + "'";
    int st = std::system(cmd.c_str());
    // A run that did not exit normally, such as one ended by a signal, has no exit code and gives
    // -1.
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
#endif
    r.out = read_text(out);
    r.err = read_text(err);
    return r;
}
