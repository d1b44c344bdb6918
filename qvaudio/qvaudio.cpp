// qvaudio.cpp - the music tool's frame: command line, decoding with the Ogg Vorbis
// path first, mixing, the prepare pipeline, the MP3 clean-up and the result lines.
#include "qvaudio.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#define STB_VORBIS_HEADER_ONLY
#include <stb_vorbis.h>

#include "codec.h"
#include "platform/platform.h"

static const char usage_text[] =
    "usage: qvaudio prepare --out OUT.mp3 [--lufs -21] [--kbps 192] [--no-trim] IN [IN...]\n"
    "       qvaudio probe IN\n";

// Process-wide state of the tool.
static struct {
    char error[1024];        // message of the last failure
    int tty;                 // standard error is a terminal: -1 not yet known
    bool line_open;          // a progress line is drawn and not ended
    int shown;               // last percentage drawn, -1 none
    char stage[16];          // stage of the open progress line
    char name[96];           // file shown on the progress line
} g_qva = {{0}, -1, false, -1, {0}, {0}};

// ---- failures and memory ---------------------------------------------------

int qva_fail(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_qva.error, sizeof g_qva.error, fmt, ap);
    va_end(ap);
    return 1;
}

const char* qva_error() { return g_qva.error; }

void* qva_alloc(size_t bytes)
{
    void* p = malloc(bytes ? bytes : 1);
    if (!p) qva_fail("out of memory (%zu bytes)", bytes);
    return p;
}

void* qva_realloc(void* p, size_t bytes)
{
    void* q = realloc(p, bytes ? bytes : 1);
    if (!q) qva_fail("out of memory (%zu bytes)", bytes);
    return q;
}

// ---- progress ------------------------------------------------------------------

static bool stderr_is_tty()
{
    if (g_qva.tty < 0) {
#ifdef _WIN32
        g_qva.tty = _isatty(_fileno(stderr)) ? 1 : 0;
#else
        g_qva.tty = isatty(STDERR_FILENO) ? 1 : 0;
#endif
    }
    return g_qva.tty == 1;
}

static void progress_draw(int percent)
{
    fprintf(stderr, "\r%-8s %-40.40s %3d%%", g_qva.stage, g_qva.name, percent);
    fflush(stderr);
    g_qva.shown = percent;
}

static void progress_hook(double fraction) { progress_update(fraction); }

void progress_begin(const char* stage, const char* name)
{
    progress_end();
    if (!stderr_is_tty()) return;
    snprintf(g_qva.stage, sizeof g_qva.stage, "%s", stage);
    snprintf(g_qva.name, sizeof g_qva.name, "%s", name);
    g_qva.line_open = true;
    progress_draw(0);
}

void progress_update(double fraction)
{
    if (!g_qva.line_open) return;
    int percent = (int)(fraction * 100.0);
    if (percent < 0) percent = 0;
    if (percent > 99) percent = 99;
    if (percent != g_qva.shown) progress_draw(percent);
}

void progress_end()
{
    if (!g_qva.line_open) return;
    progress_draw(100);
    fputc('\n', stderr);
    g_qva.line_open = false;
}

// ---- decoding ------------------------------------------------------------------

std::string base_name(const char* path)
{
    const char* b = path;
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\') b = p + 1;
    return b;
}

static bool starts_with_ogg(const char* path)
{
#ifdef _WIN32
    FILE* f = _wfopen(plat_widen(path).c_str(), L"rb");
#else
    FILE* f = fopen(path, "rb");
#endif
    if (!f) return false;
    char magic[4];
    bool ogg = fread(magic, 1, 4, f) == 4 && memcmp(magic, "OggS", 4) == 0;
    fclose(f);
    return ogg;
}

// Ogg Vorbis through stb_vorbis: 0 decoded, 1 with *why set, 2 after qva_fail().
static int decode_ogg(const char* path, audio_data* out, const char** why)
{
    std::string data;
    if (plat_read_file(path, &data) != 0) {
        *why = "cannot open";
        return 1;
    }
    int channels = 0, rate = 0;
    short* pcm = nullptr;
    int frames = -1;
    if (data.size() <= (size_t)INT_MAX)
        frames = stb_vorbis_decode_memory((const unsigned char*)data.data(), (int)data.size(),
                                          &channels, &rate, &pcm);
    if (frames < 1 || channels < 1 || rate < 1) {
        free(pcm);
        *why = "not a decodable Ogg Vorbis file";
        return 1;
    }
    size_t count = (size_t)frames * (size_t)channels;
    float* s = (float*)qva_alloc(count * sizeof(float));
    if (!s) {
        free(pcm);
        return 2;
    }
    for (size_t i = 0; i < count; i++) s[i] = (float)pcm[i] * 0x1p-15f;
    free(pcm);
    out->samples = s;
    out->frames = (uint64_t)frames;
    out->channels = (uint32_t)channels;
    out->rate = (uint32_t)rate;
    return 0;
}

int decode_file(const char* path, audio_data* out)
{
    *out = audio_data{};
    std::string name = base_name(path);
    progress_begin("decode", name.c_str());
    const char* ogg_why = nullptr;
    if (starts_with_ogg(path)) {
        int rc = decode_ogg(path, out, &ogg_why);
        if (rc == 0) return 0;
        if (rc == 2) return 1;
    }
    char msg[256] = "";
    int rc = codec_decode(path, out, msg, sizeof msg);
    if (rc == 2) return 1;
    if (rc != 0) return qva_fail("%s: %s", name.c_str(), ogg_why ? ogg_why : msg);
    if (out->frames == 0) {
        audio_free(out);
        return qva_fail("%s: no audio", name.c_str());
    }
    return 0;
}

// ---- prepare -------------------------------------------------------------------

void prepare_defaults(prepare_options* o)
{
    *o = prepare_options{};
    o->lufs = -21.0;
    o->kbps = 192;
    o->trim = true;
}

// Number readers with the lenient rules of the C runtime's atof / atoi:
// leading number only, 0 when there is none.
static double read_double(const char* s)
{
    double v = strtod(s, nullptr);
    return std::isnan(v) ? 0.0 : v;
}

static int read_int(const char* s)
{
    long long v = strtoll(s, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return (int)v;
}

int parse_prepare_args(int argc, char** argv, prepare_options* o)
{
    prepare_defaults(o);
    for (int i = 2; i < argc; i++) {
        const char* a = argv[i];
        bool has_value = i + 1 < argc;
        if (has_value && strcmp(a, "--out") == 0) {
            o->out = argv[++i];
        } else if (has_value && strcmp(a, "--lufs") == 0) {
            o->lufs = read_double(argv[++i]);
        } else if (has_value && strcmp(a, "--kbps") == 0) {
            o->kbps = read_int(argv[++i]);
        } else if (strcmp(a, "--no-trim") == 0) {
            o->trim = false;
        } else if (o->inputs < QVA_MAX_INPUTS) {
            o->input[o->inputs++] = a;
        }
    }
    return o->out && o->inputs > 0 ? 0 : 1;
}

int prepare_signal(const prepare_options* o, audio_data* work, double* lufs_in, gain_result* g)
{
    *work = audio_data{};
    for (int i = 0; i < o->inputs; i++) {
        audio_data a;
        if (decode_file(o->input[i], &a)) return 1;
        if (to_stereo(&a)) return 1;
        if (a.rate != QVA_RATE) {
            progress_begin("resample", base_name(o->input[i]).c_str());
            if (resample_44k(&a)) return 1;
        }
        if (i == 0) {
            *work = a;
        } else {
            int rc = mix_into(work, &a);
            audio_free(&a);
            if (rc) return 1;
        }
    }
    std::string first = base_name(o->input[0]);
    progress_begin("analyse", first.c_str());
    if (o->trim) trim_silence(work);
    if (!measure_loudness(work, lufs_in)) return qva_fail("%s: no audio (silent)", first.c_str());
    if (apply_gain_and_limit(work, o->lufs, *lufs_in, g)) return 1;
    progress_end();
    return 0;
}

int mp3_clean_range(const uint8_t* d, size_t size, size_t* start, size_t* len)
{
    size_t pos = 0;
    while (pos < size && size - pos > 10 && memcmp(d + pos, "ID3", 3) == 0) {
        size_t tag = 10 + ((size_t)(d[pos + 6] & 0x7f) << 21 | (size_t)(d[pos + 7] & 0x7f) << 14 |
                           (size_t)(d[pos + 8] & 0x7f) << 7 | (size_t)(d[pos + 9] & 0x7f));
        if (d[pos + 5] & 0x10) tag += 10;
        pos += tag;
    }
    for (size_t i = pos; i + 1 < size; i++) {
        if (d[i] == 0xFF && d[i + 1] >= 0xE0) {
            size_t end = size;
            if (size - i > 128 && memcmp(d + size - 128, "TAG", 3) == 0) end -= 128;
            *start = i;
            *len = end - i;
            return 0;
        }
    }
    return qva_fail("the MP3 encoder wrote no frames");
}

int run_prepare(const prepare_options* o, const prepare_hooks* hooks, prepare_result* r)
{
    audio_data sig;
    if (prepare_signal(o, &sig, &r->lufs_in, &r->gain)) return 1;
    if (hooks && hooks->on_signal) hooks->on_signal(hooks->ctx, &sig);
    r->samples = sig.frames;
    r->seconds = (double)sig.frames / QVA_RATE;

    progress_begin("encode", base_name(o->out).c_str());
    mp3_encoder* enc = nullptr;
    if (mp3_begin(o->out, o->kbps, &enc)) {
        audio_free(&sig);
        return 1;
    }
    constexpr uint32_t CHUNK = 4410;
    int16_t pcm[CHUNK * 2];
    uint32_t seed = DITHER_SEED;
    int rc = 0;
    for (uint64_t f = 0; f < sig.frames && rc == 0; f += CHUNK) {
        uint32_t n = (uint32_t)(sig.frames - f < CHUNK ? sig.frames - f : CHUNK);
        dither_block(sig.samples + f * 2, (size_t)n * 2, pcm, &seed);
        if (hooks && hooks->on_pcm) hooks->on_pcm(hooks->ctx, pcm, n);
        rc = mp3_write(enc, pcm, n, f);
        if ((f / CHUNK) % 64 == 0) progress_update((double)f / (double)sig.frames);
    }
    audio_free(&sig);
    uint8_t* data = nullptr;
    size_t size = 0;
    if (rc == 0) rc = mp3_finish(enc, &data, &size);
    mp3_free(enc);
    if (rc) return 1;

    size_t start = 0, len = 0;
    rc = mp3_clean_range(data, size, &start, &len);
    if (rc == 0) {
        errno = 0;
        if (plat_write_file_atomic(o->out, data + start, len) != 0)
            rc = qva_fail("cannot create %s (0x%08lx)", o->out, (unsigned long)(uint32_t)errno);
    }
    free(data);
    if (rc) return 1;
    progress_end();
    r->bytes = (long)len;
    return 0;
}

// ---- command line ------------------------------------------------------------------

static int finish(int code, std::string* err)
{
    if (code == 0) {
        progress_end();
    } else if (g_qva.line_open) {
        fputc('\n', stderr);   // leave the interrupted line as it was drawn
        g_qva.line_open = false;
    }
    if (code == 1) {
        err->append(g_qva.error);
        err->push_back('\n');
    }
    return code;
}

int qva_main(int argc, char** argv, std::string* out, std::string* err)
{
    g_qva.error[0] = 0;
    dsp_progress = progress_hook;
    if (argc < 3) {
        err->append(usage_text);
        return 2;
    }
    const char* cmd = argv[1];
    char line[512];
    if (strcmp(cmd, "probe") == 0) {
        if (codec_startup()) return finish(1, err);
        audio_data a;
        if (decode_file(argv[2], &a)) return finish(1, err);
        progress_end();
        snprintf(line, sizeof line, "{\"rate\": %d, \"channels\": %d, \"seconds\": %.3f}\n",
                 (int)a.rate, (int)a.channels, (double)a.frames / a.rate);
        audio_free(&a);
        out->append(line);
        return finish(0, err);
    }
    if (strcmp(cmd, "prepare") == 0) {
        static prepare_options o;
        if (parse_prepare_args(argc, argv, &o))
            return finish(qva_fail("prepare needs --out and at least one input"), err);
        if (codec_startup()) return finish(1, err);
        prepare_result r{};
        if (run_prepare(&o, nullptr, &r)) return finish(1, err);
        codec_shutdown();
        snprintf(line, sizeof line,
                 "{\"samples\": %zu, \"rate\": %d, \"seconds\": %.3f, \"lufs_in\": %.2f, "
                 "\"peak_in\": %.2f, \"gain_db\": %.2f, \"limited\": %s, \"bytes\": %ld}\n",
                 (size_t)r.samples, (int)QVA_RATE, r.seconds, r.lufs_in, r.gain.peak_in_db,
                 r.gain.gain_db, r.gain.limited ? "true" : "false", r.bytes);
        out->append(line);
        return finish(0, err);
    }
    return finish(qva_fail("unknown command"), err);
}
