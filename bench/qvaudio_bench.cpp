// qvaudio_bench.cpp - times qvaudio prepare (with and without trimming) on a generated
// 4-minute 48 kHz 24-bit stereo FLAC against LAME alone, a qvaudio-shaped FFmpeg chain
// and FFmpeg's two-pass loudnorm, every contender the same rounds in rotating order;
// prints medians, ratios, qvaudio's peak memory per minute of input and the targets.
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

#include "test_support.h"

namespace {

const uint32_t rate = 48000;
const double seconds = 240.0;
std::string g_dir;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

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

// Runs a shell command; wall seconds, or -1 on failure.
double timed(const std::string& cmd) {
    double t = now();
    int rc = std::system(cmd.c_str());
    double dt = now() - t;
    if (rc != 0) {
        fprintf(stderr, "bench_qvaudio: failed: %s\n", cmd.c_str());
        return -1;
    }
    return dt;
}

// Runs qvaudio directly (stdout to a file) for its own peak resident memory.
double timed_qvaudio(const std::vector<std::string>& args, const std::string& out_file, long* max_rss_kb) {
    double t = now();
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
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    double dt = now() - t;
    *max_rss_kb = ru.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? dt : -1;
}

// Music-like material as 24-bit PCM: a quiet intro and outro, verses and louder
// choruses, bass, chords with a slow vibrato, hats, snare noise and kick drums whose
// peaks make the limiter work, and a soft bridge that exercises the loudness gates.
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

double json_number(const std::string& text, const char* key) {
    std::string k = std::string("\"") + key + "\"";
    size_t p = text.find(k);
    if (p == std::string::npos) return NAN;
    p = text.find(':', p);
    while (p < text.size() && (text[p] == ':' || text[p] == ' ' || text[p] == '"')) p++;
    return atof(text.c_str() + p);
}

std::string q(const std::string& s) { return "'" + s + "'"; }

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct contender {
    const char* name;
    std::function<double()> run;  // wall seconds, -1 on failure
    std::vector<double> times;
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, atoi(argv[i + 1]));
    scoped_temp_dir tmp("bench_qvaudio");
    if (!tmp.ok()) return 1;
    g_dir = tmp.path;
    auto at = [](const char* name) { return g_dir + "/" + name; };
    const int lame_q = 3;  // LAME's default quality, as qvaudio sets it

    write_source(at("src.wav"), seconds);
    write_source(at("short.wav"), 60.0);
    if (timed("ffmpeg -v error -y -i " + q(at("src.wav")) + " -c:a flac " + q(at("in.flac"))) < 0 ||
        timed("ffmpeg -v error -y -i " + q(at("short.wav")) + " -c:a flac " + q(at("short.flac"))) < 0 ||
        timed("ffmpeg -v error -y -i " + q(at("src.wav")) + " -af aresample=44100:resampler=soxr:osf=s16 " +
              q(at("in44.wav"))) < 0)
        return 1;

    // One qvaudio run first: its gain sets the FFmpeg chain's volume.
    long rss_kb = 0, rss_short_kb = 0;
    std::vector<std::string> args = {QVA_PROGRAM, "prepare", "--out", at("q.mp3"), at("in.flac")};
    std::vector<std::string> args_nt = {QVA_PROGRAM, "prepare", "--no-trim", "--out", at("t.mp3"), at("in.flac")};
    std::vector<std::string> args_short = {QVA_PROGRAM, "prepare", "--out", at("s.mp3"), at("short.flac")};
    if (timed_qvaudio(args, at("q.json"), &rss_kb) < 0 || timed_qvaudio(args_short, at("s.json"), &rss_short_kb) < 0) {
        fprintf(stderr, "bench_qvaudio: qvaudio failed\n");
        return 1;
    }
    std::string result = slurp(at("q.json"));
    double gain = json_number(result, "gain_db");

    char lame_cmd[1024];
    snprintf(lame_cmd, sizeof lame_cmd, "lame --silent -q %d -b 192 %s %s", lame_q, q(at("in44.wav")).c_str(),
             q(at("l.mp3")).c_str());
    // FFmpeg chain shaped like qvaudio: silence removal, gain, limiter, soxr, triangular dither, LAME.
    char chain[2048];
    snprintf(chain, sizeof chain,
             "ffmpeg -v error -y -i %s -af \"silenceremove=start_periods=1:start_threshold=-55dB:"
             "stop_periods=-1:stop_threshold=-55dB:stop_duration=0.05,volume=%.2fdB,"
             "alimiter=limit=0.841:attack=5:release=60:level=false,"
             "aresample=44100:resampler=soxr:dither_method=triangular:osf=s16p\" "
             "-c:a libmp3lame -b:a 192k -compression_level %d %s",
             q(at("in.flac")).c_str(), gain, lame_q, q(at("c.mp3")).c_str());
    // Two-pass loudnorm, as users run it: measure, then normalise with the measurement.
    auto loudnorm = [&]() {
        double t0 = now();
        std::string pass1 = "ffmpeg -hide_banner -nostats -i " + q(at("in.flac")) +
                            " -af loudnorm=I=-21:TP=-1.5:LRA=11:print_format=json -f null - 2> " + q(at("ln.txt"));
        if (timed(pass1) < 0) return -1.0;
        std::string m = slurp(at("ln.txt"));
        char pass2[2048];
        snprintf(pass2, sizeof pass2,
                 "ffmpeg -v error -y -i %s -af loudnorm=I=-21:TP=-1.5:LRA=11:measured_I=%.2f:measured_TP=%.2f:"
                 "measured_LRA=%.2f:measured_thresh=%.2f:offset=%.2f:linear=true -ar 44100 "
                 "-c:a libmp3lame -b:a 192k -compression_level %d %s",
                 q(at("in.flac")).c_str(), json_number(m, "input_i"), json_number(m, "input_tp"),
                 json_number(m, "input_lra"), json_number(m, "input_thresh"), json_number(m, "target_offset"), lame_q,
                 q(at("n.mp3")).c_str());
        if (timed(pass2) < 0) return -1.0;
        return now() - t0;
    };
    long rss_round = 0;
    std::vector<contender> all = {
        {"lame alone (44.1 kHz 16-bit WAV)", [&] { return timed(lame_cmd); }, {}},
        {"qvaudio prepare",
         [&] {
             double t = timed_qvaudio(args, at("q.json"), &rss_round);
             rss_kb = std::max(rss_kb, rss_round);
             return t;
         },
         {}},
        {"qvaudio prepare --no-trim", [&] { return timed_qvaudio(args_nt, at("t.json"), &rss_round); }, {}},
        {"ffmpeg qvaudio-shaped chain", [&] { return timed(chain); }, {}},
        {"ffmpeg two-pass loudnorm", loudnorm, {}},
    };
    // Every contender the same number of rounds, the order rotating so none always runs
    // first (cold caches) or last (a warm machine).
    for (int r = 0; r < rounds; r++)
        for (size_t k = 0; k < all.size(); k++) {
            contender& c = all[(k + (size_t)r) % all.size()];
            double t = c.run();
            if (t < 0) {
                fprintf(stderr, "bench_qvaudio: %s failed\n", c.name);
                return 1;
            }
            c.times.push_back(t);
        }
    std::vector<double> med;
    for (auto& c : all) med.push_back(median(c.times));
    const double t_l = med[0], t_q = med[1], t_nt = med[2], t_c = med[3], t_n = med[4];
    const double nt_seconds = json_number(slurp(at("t.json")), "seconds");

    printf("qvaudio bench: %.0f s of 48 kHz 24-bit stereo FLAC, LAME quality -q %d at 192 kbps, "
           "median of %d rounds\n",
           seconds, lame_q, rounds);
    printf("qvaudio result: %s", result.c_str());
    printf("%-36s %8s %8s %8s %10s %9s\n", "pipeline", "median s", "min s", "max s", "x realtime", "x LAME");
    for (auto& c : all) {
        double m = median(c.times);
        printf("%-36s %8.2f %8.2f %8.2f %10.1f %9.2f\n", c.name, m, *std::min_element(c.times.begin(), c.times.end()),
               *std::max_element(c.times.begin(), c.times.end()), seconds / m, m / t_l);
    }
    printf("qvaudio encodes %.1f s after trimming, %.1f s with --no-trim (lame alone: %.1f s)\n",
           json_number(result, "seconds"), nt_seconds, seconds);

    // Peak memory: the 1-minute and the 4-minute run give the cost of each further minute.
    const double mb_short = rss_short_kb * 1024.0 / 1e6, mb = rss_kb * 1024.0 / 1e6;
    const double per_min = (mb - mb_short) / (seconds / 60.0 - 1.0);
    const double hour = mb_short + 59.0 * per_min;
    printf("qvaudio peak memory: %.1f MB for 1 min, %.1f MB for %.0f min: %.2f MB per further minute, "
           "about %.0f MB for one hour\n",
           mb_short, mb, seconds / 60.0, per_min, hour);
    auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
    printf("targets: qvaudio <= 1.05 x LAME: %.2f %s; --no-trim <= 1.05 x LAME: %.2f %s; "
           ">= 1.2 x faster than the FFmpeg chain: %.2f x %s; >= 4 x faster than loudnorm: %.2f x %s; "
           "one hour < 1000 MB: %s\n",
           t_q / t_l, verdict(t_q <= 1.05 * t_l), t_nt / t_l, verdict(t_nt <= 1.05 * t_l), t_c / t_q,
           verdict(t_c >= 1.2 * t_q), t_n / t_q, verdict(t_n >= 4 * t_q), verdict(hour < 1000));
    std::system(("rm -rf " + q(g_dir)).c_str());
    return 0;
}
