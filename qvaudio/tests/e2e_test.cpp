// e2e_test.cpp - qvaudio end to end on Linux: inputs generated here (WAV written
// directly, FLAC / MP3 / Ogg through the ffmpeg program), the written MP3 checked
// with an independent decoder (ffmpeg, ffprobe) and libebur128; damaged inputs and
// bad outputs must fail with their message, never crash or hang.
#include <gtest/gtest.h>

#include <ebur128.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <regex>
#include <string>
#include <vector>

#include "qvaudio.h"
#include "test_support.h"

namespace {

const double pi = std::numbers::pi;

// Empty until Env::SetUp fills it, so path() gives usable names only from inside a running test.
std::string g_dir;  // scratch folder of the test run

std::string path(const std::string& name) { return g_dir + "/" + name; }

// A file that cannot be opened gives an empty string, so callers see a missing file as empty
// content.
std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void spit(const std::string& p, const std::string& data) {
    std::ofstream f(p, std::ios::binary);
    f.write(data.data(), (std::streamsize)data.size());
}

// Gives the exit code of the command, or -1 if it did not end by exiting, for example when a
// signal killed it.
int sh(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

struct run_result {
    int code;
    std::string out, err;
};

// Runs the built program (bounded: a hang shows as exit code 124).
run_result qvaudio(const std::string& args) {
    std::string exe = built_program_dir() + "/qvaudio";
    // The two output files have fixed names and are overwritten by each run, so the texts are read
    // into the result before the next run starts.
    run_result r;
    r.code = sh("timeout 120 '" + exe + "' " + args + " >'" + path("stdout") + "' 2>'" + path("stderr") + "'");
    r.out = slurp(path("stdout"));
    r.err = slurp(path("stderr"));
    return r;
}

// Single quotes protect spaces and most shell characters; a name that itself contains a single
// quote would end the quoting early.
std::string q(const std::string& p) { return "'" + p + "'"; }

// Music-like test material: bass and a chord with a slow swell, soft (low-passed)
// noise hits every 250 ms, `lead` seconds of silence before and after.
std::vector<float> music(uint32_t rate, uint32_t channels, double seconds, double lead, double level) {
    // The silence counts twice: 8 s of music with a lead of 0.4 gives 8.8 s. The seed is fixed, so
    // equal arguments give equal samples.
    uint64_t n = (uint64_t)((seconds + 2 * lead) * rate);
    std::vector<float> s(n * channels, 0.0f);
    uint32_t noise = 12345;
    double lp = 0;
    for (uint64_t i = (uint64_t)(lead * rate); i < (uint64_t)((seconds + lead) * rate); i++) {
        double t = (double)i / rate;
        double swell = 0.6 + 0.4 * std::sin(2 * pi * 0.5 * t);
        double chord = 0.8 * std::sin(2 * pi * 110 * t) + std::sin(2 * pi * 220 * t) +
                       0.7 * std::sin(2 * pi * 277.2 * t) + 0.5 * std::sin(2 * pi * 329.6 * t + 1.0) +
                       0.2 * std::sin(2 * pi * 1318.5 * t);
        noise = noise * 1664525u + 1013904223u;
        // A one-pole low-pass: the value moves a fifth of the way towards each new noise sample,
        // which lies between -1 and 1. That takes the edge off the hits.
        lp += 0.2 * (((double)(noise >> 8) / (1 << 24) - 0.5) * 2 - lp);
        // The decay restarts every quarter second and falls to exp(-7.5), under a thousandth, by
        // the next hit.
        double hit = std::exp(-std::fmod(t, 0.25) * 30) * lp;
        for (uint32_t c = 0; c < channels; c++)
            s[i * channels + c] = (float)(level * (0.2 * swell * chord * (c ? 0.9 : 1.0) + 0.6 * hit));
    }
    return s;
}

// 16-bit PCM WAV; the header fields can be set freely for the damaged cases.
std::string wav_bytes(uint32_t rate, uint32_t channels, const std::vector<float>& s, uint32_t data_size = 0) {
    std::string pcm;
    for (float x : s) {
        // Clamped before the scaling, so 1.0 becomes 32767 and louder samples cannot wrap round in
        // the 16-bit value.
        long v = std::lrint(std::fmax(-1.0f, std::fmin(1.0f, x)) * 32767.0f);
        int16_t v16 = (int16_t)v;
        pcm.append((const char*)&v16, 2);
    }
    // The bytes are copied as they lie in memory. WAV wants the low byte first, so this relies on
    // a little-endian machine.
    auto u32 = [](uint32_t v) { return std::string((const char*)&v, 4); };
    auto u16 = [](uint16_t v) { return std::string((const char*)&v, 2); };
    // Zero means the true size of the samples; another value goes into the header as it is, so a
    // file can claim data that it does not hold.
    uint32_t size = data_size ? data_size : (uint32_t)pcm.size();
    // The 36 is what follows the RIFF size field before the samples: 4 bytes of WAVE, 24 of the
    // format chunk and 8 of the data chunk's header.
    std::string h = "RIFF" + u32(36 + size) + "WAVEfmt " + u32(16) + u16(1) + u16((uint16_t)channels) + u32(rate) +
                    u32(rate * channels * 2) + u16((uint16_t)(channels * 2)) + u16(16) + "data" + u32(size);
    return h + pcm;
}

void write_wav(const std::string& p, uint32_t rate, uint32_t channels, const std::vector<float>& s) {
    spit(p, wav_bytes(rate, channels, s));
}

// Decodes any file with the ffmpeg program to interleaved floats, keeping its channels.
std::vector<float> ffdecode(const std::string& p) {
    std::string raw = path("decoded.f32");
    // Neither a rate nor a channel count is asked for, so the samples come out at the file's own,
    // and the caller has to know both to make sense of them.
    EXPECT_EQ(sh("ffmpeg -v error -y -i " + q(p) + " -f f32le -c:a pcm_f32le " + q(raw)), 0);
    std::string b = slurp(raw);
    std::vector<float> s(b.size() / 4);
    memcpy(s.data(), b.data(), s.size() * 4);
    return s;
}

std::string ffprobe(const std::string& p) {
    std::string o = path("probe.txt");
    // With these options the output is one line of bare values, such as 44100,2 for a stereo
    // stream at 44.1 kHz.
    sh("ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 " + q(p) + " > " + q(o));
    return slurp(o);
}

// Integrated loudness with libebur128; mono is measured as identical left and right.
double ebur128_lufs(const std::vector<float>& s, uint32_t rate, uint32_t channels) {
    std::vector<float> st;
    const std::vector<float>* use = &s;
    // Playing mono on both sides doubles the summed energy, about 3 dB more than one channel
    // measured alone. The program also turns mono into two equal channels, so the reference has to
    // do the same.
    if (channels == 1) {
        for (float x : s) {
            st.push_back(x);
            st.push_back(x);
        }
        use = &st;
    }
    ebur128_state* e = ebur128_init(2, rate, EBUR128_MODE_I);
    // The length is given in frames, so the number of samples is halved.
    ebur128_add_frames_float(e, use->data(), use->size() / 2);
    double l = 0;
    ebur128_loudness_global(e, &l);
    ebur128_destroy(&e);
    return l;
}

struct result_line {
    unsigned long long samples;
    double seconds, lufs_in, peak_in, gain_db;
    bool limited;
    long bytes;
};

// The pattern has to match the whole text, so an extra line, another number of decimals or a
// changed key fails before a value is read. sscanf then only has to fetch the numbers.
bool parse_result(const std::string& line, result_line* r) {
    static const std::regex shape(
        R"(\{"samples": \d+, "rate": 44100, "seconds": -?\d+\.\d{3}, "lufs_in": -?\d+\.\d{2}, )"
        R"("peak_in": -?\d+\.\d{2}, "gain_db": -?\d+\.\d{2}, "limited": (true|false), "bytes": \d+\}\n)");
    if (!std::regex_match(line, shape)) return false;
    char lim[8] = "";
    // %5[a-z] takes up to five letters, enough for false, and fits the buffer with its closing
    // zero. The 7 checked below is the number of converted fields.
    int n = sscanf(line.c_str(),
                   "{\"samples\": %llu, \"rate\": 44100, \"seconds\": %lf, \"lufs_in\": %lf, "
                   "\"peak_in\": %lf, \"gain_db\": %lf, \"limited\": %5[a-z], \"bytes\": %ld}",
                   &r->samples, &r->seconds, &r->lufs_in, &r->peak_in, &r->gain_db, lim, &r->bytes);
    r->limited = strcmp(lim, "true") == 0;
    return n == 7;
}

class Env : public ::testing::Environment {
public:
    scoped_temp_dir* tmp = nullptr;
    // Runs once before the first test. The folder name is passed on through g_dir, which the
    // helpers above use.
    void SetUp() override {
        tmp = new scoped_temp_dir("qvaudio_e2e");
        ASSERT_TRUE(tmp->ok());
        g_dir = tmp->path;
    }
    void TearDown() override { delete tmp; }
};
// Registered while static objects are set up, before the tests run. GoogleTest takes ownership of
// the Env object, so it is not deleted here.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Env);

}  // namespace

// Every input format, decoded and re-measured independently.
TEST(EndToEnd, FormatsGiveTheTargetLoudness) {
    struct {
        const char* name;  // input file; the extension picks the encoder
        uint32_t rate, channels;
        const char* ffargs;  // ffmpeg encoder options, "" for a written WAV
        double lufs;
        int kbps;
    } cases[] = {
        {"in.wav", 44100, 2, "", -21, 192},
        {"mono22.wav", 22050, 1, "", -16, 128},
        {"in48.flac", 48000, 2, "-c:a flac", -21, 192},
        {"in.mp3", 44100, 2, "-c:a libmp3lame -b:a 256k", -18, 320},
        {"in.ogg", 44100, 2, "-c:a libvorbis -q:a 6", -21, 160},
        {"in32.ogg", 32000, 2, "-c:a libvorbis -q:a 5", -23, 96},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 0.4 s of silence at either end gives the trimming something to remove. The level leaves
        // headroom at these targets, which is why the limiter is expected to stay idle below.
        std::vector<float> src = music(c.rate, c.channels, 8.0, 0.4, 0.5);
        std::string in = path(c.name);
        if (*c.ffargs) {
            std::string wav = path("src.wav");
            write_wav(wav, c.rate, c.channels, src);
            ASSERT_EQ(sh("ffmpeg -v error -y -i " + q(wav) + " " + c.ffargs + " " + q(in)), 0);
        } else {
            write_wav(in, c.rate, c.channels, src);
        }
        std::string out = path("out.mp3");
        char opts[64];
        snprintf(opts, sizeof opts, "--lufs %g --kbps %d", c.lufs, c.kbps);
        run_result r = qvaudio("prepare --out " + q(out) + " " + opts + " " + q(in));
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        result_line res;
        ASSERT_TRUE(parse_result(r.out, &res)) << r.out;

        std::string mp3 = slurp(out);
        ASSERT_GE(mp3.size(), 4u);
        // The file has to open with a frame sync, eleven set bits, and not with a tag in front of
        // it.
        EXPECT_EQ((uint8_t)mp3[0], 0xFF);
        EXPECT_GE((uint8_t)mp3[1], 0xE0);
        EXPECT_EQ((long)mp3.size(), res.bytes);
        // Mono and the other sample rates have to come out as 44.1 kHz stereo as well.
        EXPECT_EQ(ffprobe(out), "44100,2\n");

        std::vector<float> dec = ffdecode(out);
        // 0.002 s is 88 frames, much less than one MP3 frame of 1152, so encoder delay or padding
        // left in the decoded audio would fail here.
        EXPECT_NEAR((double)(dec.size() / 2) / 44100.0, res.seconds, 0.002);
        // The printed seconds have three decimals, so they may differ from samples / 44100 by half
        // a millisecond.
        EXPECT_NEAR(res.seconds, res.samples / 44100.0, 0.0005);
        EXPECT_NEAR(ebur128_lufs(dec, 44100, 2), c.lufs, 0.5);

        // For encoded inputs the reference is the decoded input file, not the generated signal: a
        // lossy encoder may shift the level slightly, and the program saw only what the file
        // holds.
        std::vector<float> ref = *c.ffargs ? ffdecode(in) : src;
        EXPECT_NEAR(res.lufs_in, ebur128_lufs(ref, c.rate, c.channels), 0.1);
        // Both printed values are rounded to two decimals, each off by up to 0.005, so the
        // difference may be off by 0.01.
        EXPECT_NEAR(res.gain_db, c.lufs - res.lufs_in, 0.011);
        EXPECT_FALSE(res.limited);
    }
}

TEST(EndToEnd, ProbeReportsTheFilesOwnValues) {
    // Six channels have to be reported as six: the reduction to stereo belongs to prepare and must
    // not show in probe.
    std::vector<float> six = music(48000, 6, 1.0, 0.0, 0.3);
    write_wav(path("six.wav"), 48000, 6, six);
    ASSERT_EQ(sh("ffmpeg -v error -y -i " + q(path("six.wav")) + " -c:a flac " + q(path("six.flac"))), 0);
    struct {
        const char* file;
        const char* line;
    } cases[] = {
        {"six.wav", "{\"rate\": 48000, \"channels\": 6, \"seconds\": 1.000}\n"},
        {"six.flac", "{\"rate\": 48000, \"channels\": 6, \"seconds\": 1.000}\n"},
    };
    for (auto& c : cases) {
        run_result r = qvaudio("probe " + q(path(c.file)));
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, c.line);
        EXPECT_EQ(r.err, "");
    }
    write_wav(path("m.wav"), 22050, 1, music(22050, 1, 0.5, 0.0, 0.3));
    run_result r = qvaudio("probe " + q(path("m.wav")));
    EXPECT_EQ(r.out, "{\"rate\": 22050, \"channels\": 1, \"seconds\": 0.500}\n");
}

// In process through the test seam: the limiter's ceiling on the signal before dither,
// and byte-identical PCM and MP3 from the same input, whether the second pass takes the
// first pass's mix (kept in blocks), decodes again, or runs alone given what the first
// pass found.
TEST(EndToEnd, LimiterCeilingAndDeterminism) {
    // Longer than one block of the kept mix (2^18 frames).
    write_wav(path("src.wav"), 48000, 2, music(48000, 2, 6.5, 0.2, 0.95));
    ASSERT_EQ(sh("ffmpeg -v error -y -i " + q(path("src.wav")) + " -c:a flac " + q(path("loud.flac"))), 0);
    struct capture {
        float peak = 0;
        std::vector<int16_t> pcm;
    };
    prepare_hooks hooks{};
    // The hooks are plain function pointers, so the lambdas capture nothing and reach their run's
    // record through ctx.
    hooks.on_signal = [](void* ctx, const float* s, size_t frames) {
        auto* c = (capture*)ctx;
        for (size_t i = 0; i < frames * 2; i++) c->peak = std::fmax(c->peak, std::fabs(s[i]));
    };
    hooks.on_pcm = [](void* ctx, const int16_t* pcm, size_t frames) {
        auto* c = (capture*)ctx;
        c->pcm.insert(c->pcm.end(), pcm, pcm + frames * 2);
    };
    capture runs[3];
    std::string files[3];
    first_pass found{};
    for (int k = 0; k < 3; k++) {
        prepare_options o;
        prepare_defaults(&o);
        std::string out = path("lim" + std::to_string(k) + ".mp3");
        std::string in = path("loud.flac");
        o.out = out.c_str();
        // A target this loud forces the limiter to act on material that already peaks high.
        o.lufs = -8;
        o.inputs = 1;
        o.input[0] = in.c_str();
        // The runs share one hooks struct, so each setting that differs between them is assigned
        // anew here. Run 0 has to come first: it fills found, which run 2 receives as known.
        hooks.ctx = &runs[k];
        hooks.keep_frames = k == 0 ? 0 : 1;
        hooks.found = k == 0 ? &found : nullptr;
        hooks.known = k == 2 ? &found : nullptr;
        prepare_result r{};
        ASSERT_EQ(run_prepare(&o, &hooks, &r), 0) << qva_error();
        EXPECT_TRUE(r.gain.limited);
        EXPECT_LE(runs[k].peak, 0.841f * (1 + 1e-6f));
        // The lower bound shows that the hook really saw the signal: a peak left at its starting 0
        // would pass the ceiling check on its own.
        EXPECT_GT(runs[k].peak, 0.8f);
        // r.samples counts frames, and the hook collected two values for each.
        EXPECT_EQ(runs[k].pcm.size(), r.samples * 2);
        files[k] = slurp(out);
    }
    // An empty range would mean that run 2 was handed nothing worth testing.
    EXPECT_GT(found.last, found.first);
    for (int k = 1; k < 3; k++) {
        // The sizes are compared first because memcmp reads the length of the first run from both
        // buffers.
        ASSERT_EQ(runs[0].pcm.size(), runs[k].pcm.size());
        EXPECT_EQ(0, memcmp(runs[0].pcm.data(), runs[k].pcm.data(), runs[0].pcm.size() * 2));
        EXPECT_EQ(files[0], files[k]);
    }
}

TEST(EndToEnd, TrimMixAndNoTrim) {
    write_wav(path("lead.wav"), 44100, 2, music(44100, 2, 2.0, 1.0, 0.5));  // 4 s, 1 s silence each end
    write_wav(path("short.wav"), 44100, 2, music(44100, 2, 1.0, 0.0, 0.5));
    struct {
        std::string args;
        unsigned long long samples;
    } cases[] = {
        {"--no-trim " + q(path("lead.wav")), 4 * 44100},
        {q(path("lead.wav")), 2 * 44100 + 2 * 2205},
        {"--no-trim " + q(path("short.wav")) + " " + q(path("lead.wav")), 4 * 44100},  // mixed, not joined
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.args);
        run_result r = qvaudio("prepare --out " + q(path("o.mp3")) + " " + c.args);
        ASSERT_EQ(r.code, 0) << r.err;
        result_line res;
        ASSERT_TRUE(parse_result(r.out, &res)) << r.out;
        EXPECT_EQ(res.samples, c.samples);
    }
}

// Damaged, empty and non-audio inputs, and outputs that cannot be written.
TEST(EndToEnd, BadInputAndOutputFail) {
    std::vector<float> tone = music(44100, 2, 1.5, 0.0, 0.5);
    write_wav(path("good.wav"), 44100, 2, tone);
    ASSERT_EQ(sh("ffmpeg -v error -y -i " + q(path("good.wav")) + " -c:a flac " + q(path("good.flac"))), 0);
    ASSERT_EQ(sh("ffmpeg -v error -y -i " + q(path("good.wav")) + " -c:a libmp3lame " + q(path("good.mp3"))), 0);
    ASSERT_EQ(sh("ffmpeg -v error -y -i " + q(path("good.wav")) + " -c:a libvorbis " + q(path("good.ogg"))), 0);
    std::string flac = slurp(path("good.flac")), mp3 = slurp(path("good.mp3")), ogg = slurp(path("good.ogg"));
    spit(path("empty.wav"), "");
    spit(path("notes.txt"), "These are not the sounds you are looking for.\n");
    // The header announces 1,000,000 bytes of samples and the file ends right after it.
    spit(path("hdr.wav"), wav_bytes(44100, 2, {}, 1000000));
    spit(path("zero_ch.wav"), wav_bytes(44100, 0, tone));
    spit(path("zero_rate.wav"), wav_bytes(0, 2, tone));
    // With 65535 channels the derived header fields no longer fit their widths and wrap, so they
    // contradict the channel count.
    spit(path("many_ch.wav"), wav_bytes(44100, 65535, tone));
    spit(path("half.flac"), flac.substr(0, flac.size() / 2));
    std::string bad = flac;
    // XOR with a non-zero constant is certain to change the byte it hits. Starting some way into
    // the file leaves its beginning intact, so the damage reaches the decoder and not just the
    // format detection.
    for (size_t i = 200; i < bad.size(); i += 97) bad[i] = (char)(bad[i] ^ 0x5a);
    spit(path("corrupt.flac"), bad);
    spit(path("half.mp3"), mp3.substr(0, mp3.size() / 2));
    bad = mp3;
    for (size_t i = 100; i < bad.size(); i += 61) bad[i] = (char)(bad[i] ^ 0xa5);
    spit(path("corrupt.mp3"), bad);
    spit(path("half.ogg"), ogg.substr(0, ogg.size() / 2));
    spit(path("bad.ogg"), "OggS" + std::string(3000, '\x17'));
    bad = ogg;
    for (size_t i = 60; i < bad.size(); i += 53) bad[i] = (char)(bad[i] ^ 0x3c);
    spit(path("corrupt.ogg"), bad);
    write_wav(path("silent.wav"), 44100, 2, std::vector<float>(44100 * 4, 0.0f));
    // 0.25 s of sound plus two 50 ms margins stays under the 0.4 s that a loudness measurement
    // needs, so the file ends up reported as silent although it has sound.
    write_wav(path("blip.wav"), 44100, 2, music(44100, 2, 0.25, 0.5, 0.8));  // 0.35 s after trimming
    mkdir(path("adir").c_str(), 0755);

    // Exact messages where the text is fixed.
    std::string o = " --out " + q(path("x.mp3")) + " ";
    // Two inputs that together give no loudness are reported under the name of the first. The
    // messages for outputs carry the full path, those for inputs the base name.
    struct {
        std::string args;
        std::string err;
    } exact[] = {
        {"probe " + q(path("missing.wav")), "missing.wav: FFmpeg cannot open it (0xfffffffe)\n"},
        {"prepare" + o + q(path("bad.ogg")), "bad.ogg: not a decodable Ogg Vorbis file\n"},
        {"prepare" + o + q(path("silent.wav")), "silent.wav: no audio (silent)\n"},
        {"prepare" + o + q(path("blip.wav")) + " " + q(path("silent.wav")), "blip.wav: no audio (silent)\n"},
        {"prepare" + o + "--kbps 100 " + q(path("good.wav")),
         "the MP3 encoder refused 100 kbps 44.1 kHz stereo (0x00000016)\n"},
        {"prepare --out " + q(path("nodir/x.mp3")) + " " + q(path("good.wav")),
         "cannot create " + path("nodir/x.mp3") + " (0x00000002)\n"},
    };
    for (auto& c : exact) {
        SCOPED_TRACE(c.args);
        run_result r = qvaudio(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    struct stat st;
    // The failed run must not have created the missing folder either.
    EXPECT_NE(stat(path("nodir").c_str(), &st), 0);

    // Failures whose reason comes from the decoder: the base name first.
    struct {
        const char* file;
        const char* prefix;
    } named[] = {
        {"empty.wav", "empty.wav: FFmpeg cannot open it (0x"},
        {"notes.txt", "notes.txt: "},
        {"hdr.wav", "hdr.wav: "},
        {"zero_ch.wav", "zero_ch.wav: "},
        {"zero_rate.wav", "zero_rate.wav: "},
    };
    for (auto& c : named) {
        SCOPED_TRACE(c.file);
        for (const char* cmd : {"probe ", "prepare --out x.mp3 "}) {
            run_result r = qvaudio(std::string(cmd) + q(path(c.file)));
            EXPECT_EQ(r.code, 1);
            // rfind with position 0 can match only at the start, so this asks whether the message
            // begins with the prefix.
            EXPECT_EQ(r.err.rfind(c.prefix, 0), 0u) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }

    // Damaged files may still hold decodable audio: either a result or a named failure.
    for (const char* f :
         {"many_ch.wav", "half.flac", "corrupt.flac", "half.mp3", "corrupt.mp3", "half.ogg", "corrupt.ogg"}) {
        SCOPED_TRACE(f);
        for (std::string cmd : {std::string("probe "), "prepare --out " + q(path("d.mp3")) + " "}) {
            run_result r = qvaudio(cmd + q(path(f)));
            // A hang ends in 124 and a crash in some other code, so accepting just 0 and 1 rules
            // out both. The loop cannot go on with a run of unknown outcome, hence the assertion.
            ASSERT_TRUE(r.code == 0 || r.code == 1) << r.code;
            if (r.code == 0) {
                EXPECT_EQ(r.out.back(), '\n');
                EXPECT_EQ(r.err, "");
            } else {
                EXPECT_EQ(r.err.rfind(std::string(f) + ": ", 0), 0u) << r.err;
                EXPECT_EQ(r.out, "");
            }
        }
    }

    // An output that is a folder cannot be replaced; the folder stays.
    run_result r = qvaudio("prepare --out " + q(path("adir")) + " " + q(path("good.wav")));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("cannot create " + path("adir") + " (0x", 0), 0u) << r.err;
    // The output path existed before as a folder made above; the failed run must neither remove it
    // nor put a file in its place.
    EXPECT_TRUE(stat(path("adir").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

// An output that is one of the inputs, under any name, is refused before anything is
// read or written; a file of the user's named like the temporary file stays.
TEST(EndToEnd, OutputThatIsAnInputIsRefused) {
    const std::string dir = path("same");
    auto at = [&](const std::string& name) { return dir + "/" + name; };
    auto listing = [&](const std::string& d) {
        // The list is written outside the folder it describes, so it does not list itself. -A
        // includes names that start with a dot, so a hidden leftover would show too.
        sh("ls -A " + q(d) + " > " + q(path("ls.txt")));
        return slurp(path("ls.txt"));
    };
    mkdir(dir.c_str(), 0755);
    mkdir(at("x").c_str(), 0755);
    const std::string in = at("x/x.wav");
    std::string wav = wav_bytes(44100, 2, music(44100, 2, 1.0, 0.0, 0.5));
    spit(in, wav);
    spit(at("other.wav"), wav);
    // A hard link is a second name for the same file, with no path in common to compare; the
    // symbolic link and the spelling with x/../x lead to it in other ways. The refusal has to go
    // by the file, not by the text of the path.
    ASSERT_EQ(link(in.c_str(), at("hard.wav").c_str()), 0);
    ASSERT_EQ(symlink(in.c_str(), at("soft.mp3").c_str()), 0);
    struct {
        std::string out, inputs;
    } cases[] = {
        {in, q(in)},
        {at("x/../x/x.wav"), q(in)},
        {at("hard.wav"), q(in)},
        {at("soft.mp3"), q(in)},
        {at("hard.wav"), q(at("other.wav")) + " " + q(dir + "/./x/x.wav")},  // any input counts
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.out);
        run_result r = qvaudio("prepare --out " + q(c.out) + " " + c.inputs);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(" is the input "), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        // The input must still hold its original bytes, which would not be so if the output had
        // been opened for writing before the check.
        EXPECT_EQ(slurp(in), wav);
    }
    // Nothing new in either folder: a refused run leaves no output and no temporary file behind.
    EXPECT_EQ(listing(dir), "hard.wav\nother.wav\nsoft.mp3\nx\n");
    EXPECT_EQ(listing(at("x")), "x.wav\n");

    // Another file is fine; the user's out.mp3.tmp is left alone and no temporary file stays.
    spit(at("out.mp3.tmp"), "keep me");
    run_result r = qvaudio("prepare --out " + q(at("out.mp3")) + " " + q(in));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(at("out.mp3.tmp")), "keep me");
    // Compared with the earlier listing there are just two more names: the output, and the file
    // the test itself put there.
    EXPECT_EQ(listing(dir), "hard.wav\nother.wav\nout.mp3\nout.mp3.tmp\nsoft.mp3\nx\n");
}
