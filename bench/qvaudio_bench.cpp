// qvaudio_bench.cpp - times qvaudio prepare (with and without trimming) and its second
// pass alone (what the first found handed over) on a generated 4-minute 48 kHz 24-bit
// stereo FLAC that needs limiting, against LAME alone, the same steps as an FFmpeg chain
// (gain handed over, or measured by its own ebur128 pass) and FFmpeg's two-pass
// loudnorm, every contender the same rounds in rotating order; prints median wall and
// CPU times, ratios, qvaudio's peak memory and the targets.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "qvaudio.h"
#include "test_support.h"

namespace {

// Synthesises two songs, has ffmpeg convert them, then times five encoders on the long one and
// compares their medians. Everything lives in one temporary directory, g_dir, which main() sets
// before any path is built. A negative time means failure everywhere: the runners return it and
// main() ends the bench on it. One qvaudio run must precede the rounds, because its reported gain
// is written into the FFmpeg chain's command. The short song serves only the memory estimate.
const uint32_t rate = 48000;
const double seconds = 240.0;
std::string g_dir;

// A steady clock is not moved by changes to the system time. Its zero point is arbitrary, so only
// differences between two calls mean anything.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// A file that can't be opened gives an empty string, which json_number() then turns into NAN.
std::string slurp(const std::string& p) {
    std::string s;
    FILE* f = fopen(p.c_str(), "rb");
    if (!f) return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// Wall and CPU seconds (user + system, the child and everything it waited for) of one
// run; wall < 0 on failure.
struct run_time {
    double wall, cpu;
};

run_time wait_child(pid_t pid, double t0, long* max_rss_kb) {
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    double wall = now() - t0;
    if (max_rss_kb) *max_rss_kb = ru.ru_maxrss;
    double cpu = (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + (double)ru.ru_stime.tv_sec +
                 ru.ru_stime.tv_usec * 1e-6;
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0 ? wall : -1, cpu};
}

// Runs a shell command.
run_time timed(const std::string& cmd) {
    double t0 = now();
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
        _exit(127);
    }
    run_time r = wait_child(pid, t0, nullptr);
    if (r.wall < 0) fprintf(stderr, "bench_qvaudio: failed: %s\n", cmd.c_str());
    return r;
}

// Runs qvaudio directly (stdout to a file), also for its own peak resident memory.
run_time timed_qvaudio(const std::vector<std::string>& args, const std::string& out_file, long* max_rss_kb) {
    double t0 = now();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back((char*)a.c_str());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return wait_child(pid, t0, max_rss_kb);
}

// Music-like material as 24-bit PCM: a quiet intro and outro, verses and louder
// choruses, bass, chords with a slow vibrato, hats, snare noise, kick drums and a snare
// crack per bar, and a soft bridge that exercises the loudness gates. About -24 LUFS with
// true peaks near 0 dBFS: the +3 dB to -21 LUFS needs the limiter (and sends loudnorm
// down its dynamic path, as real music does).
void write_source(const std::string& wav, double seconds) {
    const double pi = std::numbers::pi;
    const uint64_t n = (uint64_t)(seconds * rate);
    FILE* f = fopen(wav.c_str(), "wb");
    auto u32 = [&](uint32_t v) { fwrite(&v, 4, 1, f); };
    auto u16 = [&](uint16_t v) { fwrite(&v, 2, 1, f); };
    uint32_t bytes = (uint32_t)(n * 6);
    fwrite("RIFF", 1, 4, f);
    u32(36 + bytes);
    fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1);
    u16(2);
    u32(rate);
    u32(rate * 6);
    u16(6);
    u16(24);
    fwrite("data", 1, 4, f);
    u32(bytes);
    static const double roots[] = {110.0, 146.8, 130.8, 98.0};
    uint32_t noise = 1;
    double hp = 0, prev = 0, lp = 0;
    std::vector<uint8_t> buf;
    buf.reserve(6 * 8192);
    auto put = [&](double x) {
        int32_t v = (int32_t)std::lrint(std::fmax(-1, std::fmin(1, x)) * 8388607.0);
        buf.push_back((uint8_t)v);
        buf.push_back((uint8_t)(v >> 8));
        buf.push_back((uint8_t)(v >> 16));
    };
    for (uint64_t i = 0; i < n; i++) {
        double t = (double)i / rate;
        double env = t < 2              ? 0
                     : t < 8            ? (t - 2) / 6
                     : t > seconds - 2  ? 0
                     : t > seconds - 10 ? (seconds - 2 - t) / 8
                                        : 1;
        double in_song = std::fmod(t, 64.0);
        double section = in_song < 16 ? 0.45 : in_song < 32 ? 1.0 : in_song < 40 ? 0.12 : 0.8;  // verse, chorus, bridge
        double bar = std::fmod(t, 2.0), beat = std::fmod(t, 0.5);
        double root = roots[(int)(t / 2.0) % 4] * (1 + 0.003 * std::sin(2 * pi * 5.5 * t));
        double chord = std::sin(2 * pi * root * t) + 0.6 * std::sin(2 * pi * root * 1.25 * t) +
                       0.5 * std::sin(2 * pi * root * 1.5 * t) + 0.25 * std::sin(2 * pi * root * 4 * t) +
                       0.1 * std::sin(2 * pi * root * 7.02 * t);
        double bass = 0.8 * std::sin(2 * pi * root * 0.5 * t);
        noise = noise * 1664525u + 1013904223u;
        double white = (double)(noise >> 8) / (1 << 24) * 2 - 1;
        hp = 0.7 * (hp + white - prev);
        prev = white;
        lp += 0.05 * (white - lp);
        double hat = std::exp(-std::fmod(t, 0.25) * 60) * hp;
        double kick = std::exp(-beat * 25) * std::sin(2 * pi * (50 + 120 * std::exp(-beat * 30)) * beat);
        double snare = bar > 0.5 && bar < 0.7 ? std::exp(-(bar - 0.5) * 20) * white : 0;
        double pad = 0.05 * lp;
        double mix = 0.3 * section * (0.09 * chord + 0.12 * bass + 0.08 * hat + 0.15 * snare + pad) +
                     0.6 * kick * (section > 0.2 ? section : 0);
        double crack = bar > 0.5 && bar < 0.503 && section > 0.2
                           ? 0.9 * std::exp(-(bar - 0.5) * 1500) * std::sin(2 * pi * 2500 * (bar - 0.5))
                           : 0;
        mix = 0.75 * mix + crack;
        double pan = 0.1 * std::sin(2 * pi * 0.1 * t);
        put(env * mix * (1 + pan));
        put(env * mix * (1 - pan) + env * 0.02 * section * hat);
        if (buf.size() >= 6 * 8192) {
            fwrite(buf.data(), 1, buf.size(), f);
            buf.clear();
        }
    }
    fwrite(buf.data(), 1, buf.size(), f);
    fclose(f);
}

// A text search, not a JSON parser: the first occurrence of the quoted key counts. It skips an
// opening quote before the number because loudnorm prints its values as strings, so "input_i" :
// "-20.50" gives -20.5. A missing key gives NAN.
double json_number(const std::string& text, const char* key) {
    std::string k = std::string("\"") + key + "\"";
    size_t p = text.find(k);
    if (p == std::string::npos) return NAN;
    p = text.find(':', p);
    while (p < text.size() && (text[p] == ':' || text[p] == ' ' || text[p] == '"')) p++;
    return atof(text.c_str() + p);
}

// Quotes a path for the shell; the string must not hold a single quote itself.
std::string q(const std::string& s) { return "'" + s + "'"; }

// Takes a copy, so sorting leaves the caller's times in run order. An even count averages the
// middle pair: 1, 2, 3, 4 gives 2.5.
double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double load_average() {
    double l = -1;
    FILE* f = fopen("/proc/loadavg", "r");
    if (f) {
        if (fscanf(f, "%lf", &l) != 1) l = -1;
        fclose(f);
    }
    return l;
}

struct contender {
    const char* name;
    std::function<run_time()> run;
    std::vector<double> wall, cpu;
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, atoi(argv[i + 1]));
    scoped_temp_dir tmp("bench_qvaudio");
    if (!tmp.ok()) return 1;
    g_dir = tmp.path;
    auto at = [](const char* name) { return g_dir + "/" + name; };
    const int lame_q = 3;  // LAME's default quality, as qvaudio sets it
    const double load_before = load_average();

    write_source(at("src.wav"), seconds);
    write_source(at("short.wav"), 60.0);
    if (timed("ffmpeg -v error -y -i " + q(at("src.wav")) + " -c:a flac " + q(at("in.flac"))).wall < 0 ||
        timed("ffmpeg -v error -y -i " + q(at("short.wav")) + " -c:a flac " + q(at("short.flac"))).wall < 0 ||
        timed("ffmpeg -v error -y -i " + q(at("src.wav")) + " -af aresample=44100:resampler=soxr:osf=s16 " +
              q(at("in44.wav")))
                .wall < 0)
        return 1;

    // One qvaudio run first: its gain is handed to the strict FFmpeg chain.
    long rss_kb = 0, rss_short_kb = 0;
    std::vector<std::string> args = {QVA_PROGRAM, "prepare", "--out", at("q.mp3"), at("in.flac")};
    std::vector<std::string> args_nt = {QVA_PROGRAM, "prepare", "--no-trim", "--out", at("t.mp3"), at("in.flac")};
    std::vector<std::string> args_short = {QVA_PROGRAM, "prepare", "--out", at("s.mp3"), at("short.flac")};
    if (timed_qvaudio(args, at("q.json"), &rss_kb).wall < 0 ||
        timed_qvaudio(args_short, at("s.json"), &rss_short_kb).wall < 0) {
        fprintf(stderr, "bench_qvaudio: qvaudio failed\n");
        return 1;
    }
    std::string result = slurp(at("q.json"));
    double gain = json_number(result, "gain_db");
    // What the first pass found (kept range and loudness, exactly), for the second pass alone.
    std::vector<std::string> args_second = {QVA_SECOND_PASS, "measure", "prepare", "--out", at("m.mp3"), at("in.flac")};
    unsigned long long first = 0, last = 0;
    double lufs = NAN;
    if (timed_qvaudio(args_second, at("m.txt"), nullptr).wall < 0 ||
        sscanf(slurp(at("m.txt")).c_str(), "%llu %llu %lf", &first, &last, &lufs) != 3) {
        fprintf(stderr, "bench_qvaudio: qvaudio_second_pass measure failed\n");
        return 1;
    }
    char lufs_text[64];
    snprintf(lufs_text, sizeof lufs_text, "%.17g", lufs);
    args_second = {QVA_SECOND_PASS, std::to_string(first), std::to_string(last), lufs_text, "prepare",
                   "--out",         at("p.mp3"),           at("in.flac")};

    char lame_cmd[1024];
    snprintf(lame_cmd, sizeof lame_cmd, "lame --silent -q %d -b 192 %s %s", lame_q, q(at("in44.wav")).c_str(),
             q(at("l.mp3")).c_str());
    // FFmpeg chain with qvaudio's steps: silence removal, gain, limiter, soxr, triangular
    // dither, LAME.
    const std::string trim = "silenceremove=start_periods=1:start_threshold=-55dB:"
                             "stop_periods=-1:stop_threshold=-55dB:stop_duration=0.05";
    auto chain = [&](double gain_db) {
        char cmd[2048];
        snprintf(cmd, sizeof cmd,
                 "ffmpeg -v error -y -i %s -af \"%s,volume=%.2fdB,"
                 "alimiter=limit=0.841:attack=5:release=60:level=false,"
                 "aresample=44100:resampler=soxr:dither_method=triangular:osf=s16p\" "
                 "-c:a libmp3lame -b:a 192k -compression_level %d %s",
                 q(at("in.flac")).c_str(), trim.c_str(), gain_db, lame_q, q(at("c.mp3")).c_str());
        return timed(cmd);
    };
    // The same chain measuring its own gain first, as qvaudio does: trim, then ebur128.
    double eb_gain = NAN;
    auto measured_chain = [&]() -> run_time {
        run_time m = timed("ffmpeg -hide_banner -nostats -i " + q(at("in.flac")) + " -af \"" + trim +
                           ",ebur128=framelog=verbose\" -f null - 2> " + q(at("eb.txt")));
        if (m.wall < 0) return m;
        std::string log = slurp(at("eb.txt"));
        size_t p = log.find("Integrated loudness:");
        if (p != std::string::npos) p = log.find("I:", p);
        double lufs = p == std::string::npos ? NAN : atof(log.c_str() + p + 2);
        if (std::isnan(lufs)) return {-1, 0};
        eb_gain = std::clamp(-21.0 - lufs, -30.0, 24.0);
        run_time c = chain(eb_gain);
        return {c.wall < 0 ? -1 : m.wall + c.wall, m.cpu + c.cpu};
    };
    // Two-pass loudnorm, as users run it: measure, then normalise with the measurement.
    bool ln_linear = false;
    auto loudnorm = [&]() -> run_time {
        std::string pass1 = "ffmpeg -hide_banner -nostats -i " + q(at("in.flac")) +
                            " -af loudnorm=I=-21:TP=-1.5:LRA=11:print_format=json -f null - 2> " + q(at("ln.txt"));
        run_time m = timed(pass1);
        if (m.wall < 0) return m;
        std::string l = slurp(at("ln.txt"));
        char pass2[2048];
        snprintf(pass2, sizeof pass2,
                 "ffmpeg -hide_banner -nostats -y -i %s -af loudnorm=I=-21:TP=-1.5:LRA=11:measured_I=%.2f:"
                 "measured_TP=%.2f:measured_LRA=%.2f:measured_thresh=%.2f:offset=%.2f:linear=true:"
                 "print_format=summary -ar 44100 -c:a libmp3lame -b:a 192k -compression_level %d %s 2> %s",
                 q(at("in.flac")).c_str(), json_number(l, "input_i"), json_number(l, "input_tp"),
                 json_number(l, "input_lra"), json_number(l, "input_thresh"), json_number(l, "target_offset"), lame_q,
                 q(at("n.mp3")).c_str(), q(at("ln2.txt")).c_str());
        run_time c = timed(pass2);
        ln_linear = slurp(at("ln2.txt")).find("Linear") != std::string::npos;
        return {c.wall < 0 ? -1 : m.wall + c.wall, m.cpu + c.cpu};
    };
    long rss_round = 0;
    std::vector<contender> all = {
        {"lame alone (44.1 kHz 16-bit WAV)", [&] { return timed(lame_cmd); }, {}, {}},
        {"qvaudio prepare",
         [&] {
             run_time t = timed_qvaudio(args, at("q.json"), &rss_round);
             rss_kb = std::max(rss_kb, rss_round);
             return t;
         },
         {},
         {}},
        {"qvaudio prepare --no-trim", [&] { return timed_qvaudio(args_nt, at("t.json"), &rss_round); }, {}, {}},
        {"qvaudio second pass (gain known)", [&] { return timed_qvaudio(args_second, at("p.txt"), nullptr); }, {}, {}},
        {"ffmpeg chain, gain handed over", [&] { return chain(gain); }, {}, {}},
        {"ffmpeg ebur128 pass + chain", measured_chain, {}, {}},
        {"ffmpeg two-pass loudnorm", loudnorm, {}, {}},
    };
    // Every contender the same number of rounds, the order rotating so none always runs
    // first (cold caches) or last (a warm machine).
    for (int r = 0; r < rounds; r++)
        for (size_t k = 0; k < all.size(); k++) {
            contender& c = all[(k + (size_t)r) % all.size()];
            run_time t = c.run();
            if (t.wall < 0) {
                fprintf(stderr, "bench_qvaudio: %s failed\n", c.name);
                return 1;
            }
            c.wall.push_back(t.wall);
            c.cpu.push_back(t.cpu);
        }
    const double load_after = load_average();
    std::vector<double> wall, cpu;
    for (auto& c : all) {
        wall.push_back(median(c.wall));
        cpu.push_back(median(c.cpu));
    }
    const double t_l = wall[0], t_q = wall[1], t_nt = wall[2], t_p = wall[3], t_c = wall[4], t_e = wall[5],
                 t_n = wall[6];
    const double c_l = cpu[0], c_q = cpu[1];
    const double nt_seconds = json_number(slurp(at("t.json")), "seconds");
    // The second pass alone does the same work: it writes prepare's file byte for byte.
    const bool same_mp3 = slurp(at("p.mp3")) == slurp(at("q.mp3"));

    printf("qvaudio bench: %.0f s of 48 kHz 24-bit stereo FLAC, LAME quality -q %d at 192 kbps, "
           "median of %d interleaved rounds, load average %.1f before, %.1f after\n",
           seconds, lame_q, rounds, load_before, load_after);
    printf("qvaudio result: %s", result.c_str());
    printf("ffmpeg: ebur128 gain %.2f dB (qvaudio %.2f dB); loudnorm took its %s path\n", eb_gain, gain,
           ln_linear ? "linear" : "dynamic");
    printf("qvaudio second pass: handed frames [%llu, %llu) at %.2f LUFS; its MP3 is %s prepare's\n", first, last, lufs,
           same_mp3 ? "byte for byte" : "NOT");
    printf("%-34s %8s %7s %7s %10s %7s %7s %7s\n", "pipeline", "median s", "min s", "max s", "x realtime", "x LAME",
           "cpu s", "x LAME");
    for (size_t k = 0; k < all.size(); k++) {
        contender& c = all[k];
        printf("%-34s %8.2f %7.2f %7.2f %10.1f %7.2f %7.2f %7.2f\n", c.name, wall[k],
               *std::min_element(c.wall.begin(), c.wall.end()), *std::max_element(c.wall.begin(), c.wall.end()),
               seconds / wall[k], wall[k] / t_l, cpu[k], cpu[k] / c_l);
    }
    printf("qvaudio encodes %.1f s after trimming, %.1f s with --no-trim (lame alone: %.1f s)\n",
           json_number(result, "seconds"), nt_seconds, seconds);
    // Peak memory: the 1-minute and the 4-minute run give the cost of each further minute
    // (the kept mix, freed while the MP3 grows). The mix is kept up to QVA_KEEP_FRAMES, so
    // the peak is largest for a mix of just that length; a longer one is decoded again and
    // holds only the MP3 (its buffer grows by half).
    const double mb_short = rss_short_kb * 1024.0 / 1e6, mb = rss_kb * 1024.0 / 1e6;
    const double per_min = (mb - mb_short) / (seconds / 60.0 - 1.0);
    const double keep_min = (double)QVA_KEEP_FRAMES / QVA_RATE / 60.0, keep_mb_min = QVA_RATE * 60.0 * 8 / 1e6;
    const double mp3_mb_min = json_number(result, "bytes") / json_number(result, "seconds") * 60.0 / 1e6;
    const double worst = mb_short + (keep_min - 1.0) * per_min;
    const double hour = mb_short - keep_mb_min + 60.0 * mp3_mb_min * 1.5;
    printf("qvaudio peak memory: %.1f MB for 1 min, %.1f MB for %.0f min: %.2f MB per further minute "
           "up to %.1f min (about %.0f MB, the most at any length); longer mixes about %.0f MB for one hour\n",
           mb_short, mb, seconds / 60.0, per_min, keep_min, worst, hour);
    auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
    printf("target: qvaudio wall <= 1.05 x LAME: %.3f %s\n", t_q / t_l, verdict(t_q <= 1.05 * t_l));
    printf("target: qvaudio --no-trim wall <= 1.05 x LAME: %.3f %s\n", t_nt / t_l, verdict(t_nt <= 1.05 * t_l));
    printf("target: qvaudio CPU <= 1.15 x LAME: %.3f %s\n", c_q / c_l, verdict(c_q <= 1.15 * c_l));
    // The row's verdict: the second pass against the same steps as a chain, the gain known to both.
    printf("target: qvaudio second pass (gain known) >= 1.2 x faster than the FFmpeg chain with the gain handed "
           "over: %.3f x %s\n",
           t_c / t_p, verdict(same_mp3 && t_c >= 1.2 * t_p));
    printf("informative: whole run vs strict chain (qvaudio both passes, the chain given the gain): %.3f x\n",
           t_c / t_q);
    printf("target: >= 1.2 x faster than the FFmpeg chain with its ebur128 pass: %.3f x %s\n", t_e / t_q,
           verdict(t_e >= 1.2 * t_q));
    printf("target: >= 4 x faster than two-pass loudnorm: %.3f x %s\n", t_n / t_q, verdict(t_n >= 4 * t_q));
    printf("target: one hour < 1000 MB: %s\n", verdict(std::max(hour, worst) < 1000));
    std::system(("rm -rf " + q(g_dir)).c_str());
    return 0;
}
