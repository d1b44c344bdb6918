// main.cpp - the qvaudio program: hands the command line (UTF-8) to qva_main.
#include <cstdio>
#include <string>
#include <vector>

#include "qvaudio.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "platform/platform.h"
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    // Arguments as UTF-16, converted to UTF-8 for the rest of the tool.
    int wargc = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
    std::vector<std::string> args;
    std::vector<char*> ptrs;
    if (wargv) {
        for (int i = 0; i < wargc; i++) args.push_back(plat_narrow(wargv[i]));
        for (auto& a : args) ptrs.push_back(a.data());
        ptrs.push_back(nullptr);
        argc = wargc;
        argv = ptrs.data();
        LocalFree(wargv);
    }
#endif
    std::string out, err;
    int rc = qva_main(argc, argv, &out, &err);
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
    fwrite(err.data(), 1, err.size(), stderr);
    return rc;
}
