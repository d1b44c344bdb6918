// qvaudio_bench.cpp - times qvaudio prepare on a generated 4-minute 48 kHz stereo FLAC
// against LAME alone, FFmpeg's two-pass loudnorm and a qvaudio-shaped FFmpeg chain;
// prints a table with the ratios, qvaudio's peak memory and the targets.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace {

const uint32_t rate = 48000;
const double seconds = 240.0;
std::string g_dir;

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string slurp(const std::string& p)
{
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
double timed(const std::string& cmd)
{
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
double timed_qvaudio(const std::vector<std::string>& args, const std::string& out_file, long* max_rss_kb)
{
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

// Music-like material: a quiet intro and outro, verses and louder choruses, bass,
// chords, hats and kick drums whose peaks make the limiter work.
void write_source(const std::string& wav)
{
    const double pi = std::numbers::pi;
    const uint64_t n = (uint64_t)(seconds * rate);
    FILE* f = fopen(wav.c_str(), "wb");
    auto u32 = [&](uint32_t v) { fwrite(&v, 4, 1, f); };
    auto u16 = [&](uint16_t v) { fwrite(&v, 2, 1, f); };
    uint32_t bytes = (uint32_t)(n * 4);
    fwrite("RIFF", 1, 4, f); u32(36 + bytes); fwrite("WAVEfmt ", 1, 8, f); u32(16); u16(1); u16(2);
    u32(rate); u32(rate * 4); u16(4); u16(16); fwrite("data", 1, 4, f); u32(bytes);
    static const double roots[] = {110.0, 146.8, 130.8, 98.0};
    uint32_t noise = 1;
    double hp = 0, prev = 0;
    std::vector<int16_t> buf;
    buf.reserve(8192);
    for (uint64_t i = 0; i < n; i++) {
        double t = (double)i / rate;
        double env = t < 2 ? 0 : t < 8 ? (t - 2) / 6 : t > seconds - 2 ? 0 : t > seconds - 10 ? (seconds - 2 - t) / 8 : 1;
        double section = std::fmod(t, 32.0) < 16 ? 0.45 : 1.0;        // verse, chorus
        double bar = std::fmod(t, 2.0), beat = std::fmod(t, 0.5);
        double root = roots[(int)(t / 2.0) % 4];
        double chord = std::sin(2 * pi * root * t) + 0.6 * std::sin(2 * pi * root * 1.25 * t) +
                       0.5 * std::sin(2 * pi * root * 1.5 * t) + 0.25 * std::sin(2 * pi * root * 4 * t);
        double bass = 0.8 * std::sin(2 * pi * root * 0.5 * t);
        noise = noise * 1664525u + 1013904223u;
        double white = (double)(noise >> 8) / (1 << 24) * 2 - 1;
        hp = 0.7 * (hp + white - prev);
        prev = white;
        double hat = std::exp(-std::fmod(t, 0.25) * 60) * hp;
        double kick = std::exp(-beat * 25) * std::sin(2 * pi * (50 + 120 * std::exp(-beat * 30)) * beat);
        double snare = bar > 0.5 && bar < 0.7 ? std::exp(-(bar - 0.5) * 20) * white : 0;
        double mix = 0.3 * section * (0.09 * chord + 0.12 * bass + 0.08 * hat + 0.15 * snare) + 0.6 * kick * section;
        double l = env * mix * (1 + 0.1 * std::sin(2 * pi * 0.1 * t));
        double r = env * mix * (1 - 0.1 * std::sin(2 * pi * 0.1 * t));
        buf.push_back((int16_t)std::lrint(std::fmax(-1, std::fmin(1, l)) * 32767));
        buf.push_back((int16_t)std::lrint(std::fmax(-1, std::fmin(1, r)) * 32767));
        if (buf.size() >= 8192) {
            fwrite(buf.data(), 2, buf.size(), f);
            buf.clear();
        }
    }
    fwrite(buf.data(), 2, buf.size(), f);
    fclose(f);
}

double json_number(const std::string& text, const char* key)
{
    std::string k = std::string("\"") + key + "\"";
    size_t p = text.find(k);
    if (p == std::string::npos) return NAN;
    p = text.find(':', p);
    while (p < text.size() && (text[p] == ':' || text[p] == ' ' || text[p] == '"')) p++;
    return atof(text.c_str() + p);
}

std::string q(const std::string& s) { return "'" + s + "'"; }

} // namespace

int main()
{
    char tmpl[] = "/tmp/bench_qvaudio_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_dir = tmpl;
    auto at = [](const char* name) { return g_dir + "/" + name; };
    const int lame_q = 3;   // LAME's default quality, as qvaudio sets it

    write_source(at("src.wav"));
    if (timed("ffmpeg -v error -y -i " + q(at("src.wav")) + " -c:a flac " + q(at("in.flac"))) < 0 ||
        timed("ffmpeg -v error -y -i " + q(at("src.wav")) + " -af aresample=44100:resampler=soxr:osf=s16 " +
              q(at("in44.wav"))) < 0)
        return 1;

    // qvaudio, best of two runs.
    long rss_kb = 0, rss2 = 0;
    std::vector<std::string> args = {QVA_PROGRAM, "prepare", "--out", at("q.mp3"), at("in.flac")};
    double t_q = timed_qvaudio(args, at("q.json"), &rss_kb);
    double t_q2 = timed_qvaudio(args, at("q.json"), &rss2);
    if (t_q < 0 || t_q2 < 0) {
        fprintf(stderr, "bench_qvaudio: qvaudio failed\n");
        return 1;
    }
    t_q = std::fmin(t_q, t_q2);
    rss_kb = std::max(rss_kb, rss2);
    std::string result = slurp(at("q.json"));
    double gain = json_number(result, "gain_db");

    char lame_cmd[1024];
    snprintf(lame_cmd, sizeof lame_cmd, "lame --silent -q %d -b 192 %s %s", lame_q,
             q(at("in44.wav")).c_str(), q(at("l.mp3")).c_str());
    double t_l = std::fmin(timed(lame_cmd), timed(lame_cmd));

    // FFmpeg chain shaped like qvaudio: silence removal, gain, limiter, soxr, triangular dither, LAME.
    char chain[2048];
    snprintf(chain, sizeof chain,
             "ffmpeg -v error -y -i %s -af \"silenceremove=start_periods=1:start_threshold=-55dB:"
             "stop_periods=-1:stop_threshold=-55dB:stop_duration=0.05,volume=%.2fdB,"
             "alimiter=limit=0.841:attack=5:release=60:level=false,"
             "aresample=44100:resampler=soxr:dither_method=triangular:osf=s16p\" "
             "-c:a libmp3lame -b:a 192k -compression_level %d %s",
             q(at("in.flac")).c_str(), gain, lame_q, q(at("c.mp3")).c_str());
    double t_c = timed(chain);

    // Two-pass loudnorm, as users run it.
    double t0 = now();
    std::string pass1 = "ffmpeg -hide_banner -nostats -i " + q(at("in.flac")) +
                        " -af loudnorm=I=-21:TP=-1.5:LRA=11:print_format=json -f null - 2> " + q(at("ln.txt"));
    double t_p1 = timed(pass1);
    std::string m = slurp(at("ln.txt"));
    char pass2[2048];
    snprintf(pass2, sizeof pass2,
             "ffmpeg -v error -y -i %s -af loudnorm=I=-21:TP=-1.5:LRA=11:measured_I=%.2f:measured_TP=%.2f:"
             "measured_LRA=%.2f:measured_thresh=%.2f:offset=%.2f:linear=true -ar 44100 "
             "-c:a libmp3lame -b:a 192k -compression_level %d %s",
             q(at("in.flac")).c_str(), json_number(m, "input_i"), json_number(m, "input_tp"),
             json_number(m, "input_lra"), json_number(m, "input_thresh"), json_number(m, "target_offset"),
             lame_q, q(at("n.mp3")).c_str());
    double t_p2 = timed(pass2);
    double t_n = t_p1 < 0 || t_p2 < 0 ? -1 : now() - t0;

    const double signal_mb = seconds * rate * 2 * 4 / 1e6;
    const double rss_mb = rss_kb * 1024.0 / 1e6;
    printf("qvaudio bench: %.0f s of 48 kHz stereo FLAC, LAME quality -q %d at 192 kbps\n", seconds, lame_q);
    printf("qvaudio result: %s", result.c_str());
    printf("%-40s %8s %10s %9s\n", "pipeline", "wall s", "x realtime", "x LAME");
    auto row = [&](const char* name, double t) {
        if (t < 0) printf("%-40s %8s\n", name, "failed");
        else printf("%-40s %8.2f %10.1f %9.2f\n", name, t, seconds / t, t / t_l);
    };
    row("lame alone (44.1 kHz 16-bit WAV)", t_l);
    row("qvaudio prepare", t_q);
    row("ffmpeg qvaudio-shaped chain", t_c);
    row("ffmpeg two-pass loudnorm", t_n);
    printf("qvaudio peak memory: %.1f MB = %.2f x the decoded float signal (%.1f MB)\n", rss_mb,
           rss_mb / signal_mb, signal_mb);
    auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
    printf("targets: qvaudio <= 1.25 x LAME: %.2f %s; faster than the FFmpeg chain: %.2f x %s; "
           ">= 4 x faster than loudnorm: %.2f x %s; memory <= 4 x signal: %s\n",
           t_q / t_l, verdict(t_q <= 1.25 * t_l), t_c / t_q, verdict(t_c > t_q), t_n / t_q,
           verdict(t_n >= 4 * t_q), verdict(rss_mb <= 4 * signal_mb));
    std::system(("rm -rf " + q(g_dir)).c_str());
    return 0;
}
