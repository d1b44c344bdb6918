// qvaudio_second_pass.cpp - qvaudio prepare's second pass alone, for bench_qvaudio: given
// what the first pass found, decodes and mixes the inputs again and fades, gains, limits,
// dithers and encodes exactly as prepare does.
//   qvaudio_second_pass measure prepare ARGS...               whole prepare; prints FIRST LAST LUFS
//   qvaudio_second_pass FIRST LAST LUFS prepare ARGS...       the second pass only
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec.h"
#include "qvaudio.h"

int main(int argc, char** argv) {
    const bool measure = argc >= 2 && strcmp(argv[1], "measure") == 0;
    const int skip = measure ? 1 : 3;  // words before "prepare"
    static prepare_options o;
    if (argc < skip + 2 || strcmp(argv[skip + 1], "prepare") != 0 || parse_prepare_args(argc - skip, argv + skip, &o)) {
        fprintf(stderr, "usage: qvaudio_second_pass (measure | FIRST LAST LUFS) prepare --out OUT.mp3 IN...\n");
        return 2;
    }
    first_pass pass{};
    prepare_hooks hooks{};
    if (measure) {
        hooks.found = &pass;
    } else {
        pass = first_pass{strtoull(argv[1], nullptr, 10), strtoull(argv[2], nullptr, 10), strtod(argv[3], nullptr)};
        hooks.known = &pass;
    }
    prepare_result r{};
    if (codec_startup() || run_prepare(&o, &hooks, &r)) {
        fprintf(stderr, "%s\n", qva_error());
        return 1;
    }
    codec_shutdown();
    if (measure) printf("%llu %llu %.17g\n", (unsigned long long)pass.first, (unsigned long long)pass.last, pass.lufs);
    return 0;
}
