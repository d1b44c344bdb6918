// qvaudio.cpp - the music tool's frame: command line, streaming decoders with the Ogg
// Vorbis path first, the mix, the two passes of prepare with the encoder on its own
// thread, the MP3 clean-up and the result lines.
#include "qvaudio.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#ifdef _WIN32
#include <io.h>
#else
#include <sys/mman.h>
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
    char error[1024];  // message of the last failure
    int tty;           // standard error is a terminal: -1 not yet known
    bool line_open;    // a progress line is drawn and not ended
    int shown;         // last percentage drawn, -1 none
    char stage[16];    // stage of the open progress line
    char name[96];     // file shown on the progress line
} g_qva = {{0}, -1, false, -1, {0}, {0}};

// ---- failures and memory ---------------------------------------------------

static std::mutex g_error_lock;  // failures may come from the worker threads

// Formatting happens in a local buffer, so the lock covers only the copy; longer messages are cut
// to fit. The constant result 1 lets a caller fail with `return qva_fail(...)`, and functions that
// return counts add `, -1`.
int qva_fail(const char* fmt, ...) {
    char msg[sizeof g_qva.error];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(g_error_lock);
    memcpy(g_qva.error, msg, sizeof msg);
    return 1;
}

const char* qva_error() { return g_qva.error; }

// Zero bytes are raised to one, because malloc(0) may return NULL, which would be taken for a lack
// of memory.
void* qva_alloc(size_t bytes) {
    void* p = malloc(bytes ? bytes : 1);
    if (!p) qva_fail("out of memory (%zu bytes)", bytes);
    return p;
}

// Zero is raised to one here too: realloc(p, 0) may free p and return NULL, and the caller would
// go on using p as still valid.
void* qva_realloc(void* p, size_t bytes) {
    void* q = realloc(p, bytes ? bytes : 1);
    if (!q) qva_fail("out of memory (%zu bytes)", bytes);
    return q;
}

// ---- progress ------------------------------------------------------------------

static bool stderr_is_tty() {
    if (g_qva.tty < 0) {
#ifdef _WIN32
        g_qva.tty = _isatty(_fileno(stderr)) ? 1 : 0;
#else
        g_qva.tty = isatty(STDERR_FILENO) ? 1 : 0;
#endif
    }
    return g_qva.tty == 1;
}

// The carriage return goes back to the start of the line, and the padded fields (the name also cut
// to 40) let each drawing cover the one before. There is no newline, hence the explicit flush.
static void progress_draw(int percent) {
    fprintf(stderr, "\r%-8s %-40.40s %3d%%", g_qva.stage, g_qva.name, percent);
    fflush(stderr);
    g_qva.shown = percent;
}

static void progress_hook(double fraction) { progress_update(fraction); }

// A line still open is ended first, which is how the "analyse" line gets its 100% when encode()
// starts its own. Without a terminal line_open stays false, and that turns the later update and
// end calls into no-ops.
void progress_begin(const char* stage, const char* name) {
    progress_end();
    if (!stderr_is_tty()) return;
    snprintf(g_qva.stage, sizeof g_qva.stage, "%s", stage);
    snprintf(g_qva.name, sizeof g_qva.name, "%s", name);
    g_qva.line_open = true;
    progress_draw(0);
}

void progress_update(double fraction) {
    if (!g_qva.line_open) return;
    int percent = (int)(fraction * 100.0);
    if (percent < 0) percent = 0;
    // 100 is left to progress_end(), so a full line means that the stage has ended; a fraction of
    // 1.0 still shows 99.
    if (percent > 99) percent = 99;
    if (percent != g_qva.shown) progress_draw(percent);
}

void progress_end() {
    if (!g_qva.line_open) return;
    progress_draw(100);
    fputc('\n', stderr);
    g_qva.line_open = false;
}

// ---- decoding ------------------------------------------------------------------

std::string base_name(const char* path) {
    // Both separators count on every platform: "a/b\c.ogg" gives "c.ogg", and a path that ends in
    // a separator gives an empty name.
    const char* b = path;
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\') b = p + 1;
    return b;
}

// A file that cannot be opened or has fewer than four bytes counts as not Ogg, so input_open()
// passes it to codec_open() and any failure message comes from there.
static bool starts_with_ogg(const char* path) {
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

// One input being decoded: stb_vorbis from memory for Ogg Vorbis, else the platform decoder.
struct input_stream {
    std::string name;      // base name, for messages
    // stb_vorbis reads from this memory without copying it, so it must stay unchanged until `ogg`
    // is closed.
    std::string ogg_data;  // the whole Ogg file
    stb_vorbis* ogg;
    short* pcm;  // Ogg: the last decoded Vorbis frame
    // Equal values mean that pcm is used up and input_read() must decode the next Vorbis frame.
    int pcm_frames, pcm_pos;
    codec_stream* codec;
    uint32_t channels, rate;
};

// The pointers are cleared so that the stream can be closed again, or opened with the other
// decoder after open_ogg() gave up. The name survives; probe_file() still uses it after closing.
static void input_close(input_stream* in) {
    if (in->ogg) stb_vorbis_close(in->ogg);
    free(in->pcm);
    codec_close(in->codec);
    in->ogg = nullptr;
    in->pcm = nullptr;
    in->codec = nullptr;
}

// The next Vorbis frame into pcm; its frame count, 0 at the end.
static int ogg_next(input_stream* in) {
    // Counted in shorts, not frames. A Vorbis block has at most 8192 samples and yields at most
    // half as many, so 4096 frames per channel hold any one result; stereo needs 8192 shorts.
    const int room = (int)in->channels * 4096;
    in->pcm_frames = stb_vorbis_get_frame_short_interleaved(in->ogg, (int)in->channels, in->pcm, room);
    in->pcm_pos = 0;
    return in->pcm_frames;
}

// Ogg Vorbis through stb_vorbis: 0 open with a first frame, 1 with *why set, 2 after qva_fail().
static int open_ogg(const char* path, input_stream* in, const char** why) {
    if (plat_read_file(path, &in->ogg_data) != 0) {
        *why = "cannot open";
        return 1;
    }
    int error = 0;
    // stb_vorbis takes the length as an int. A larger file leaves `ogg` null and ends in the
    // failure path below.
    if (in->ogg_data.size() <= (size_t)INT_MAX)
        in->ogg = stb_vorbis_open_memory((const unsigned char*)in->ogg_data.data(), (int)in->ogg_data.size(), &error,
                                         nullptr);
    stb_vorbis_info info = in->ogg ? stb_vorbis_get_info(in->ogg) : stb_vorbis_info{};
    if (in->ogg && info.channels >= 1 && info.sample_rate >= 1) {
        in->channels = (uint32_t)info.channels;
        in->rate = info.sample_rate;
        in->pcm = (short*)qva_alloc((size_t)in->channels * 4096 * sizeof(short));
        if (!in->pcm) return 2;
        // Decoding one frame now shows that the stream holds audio. Nothing is lost by it: pcm_pos
        // is 0, so input_read() delivers this frame first.
        if (ogg_next(in) > 0) return 0;
    }
    // The decoder has to be closed before the data it reads from is released in the next step.
    input_close(in);
    in->ogg_data = std::string();
    *why = "not a decodable Ogg Vorbis file";
    return 1;
}

static int input_open(const char* path, input_stream* in) {
    *in = input_stream{};
    in->name = base_name(path);
    const char* ogg_why = nullptr;
    if (starts_with_ogg(path)) {
        // Only result 1 goes on to the platform decoder, since an Ogg file may hold a codec other
        // than Vorbis. If that fails too, the Ogg reason is reported in place of the platform's.
        // Result 2 stops at once, because its message is already recorded.
        int rc = open_ogg(path, in, &ogg_why);
        if (rc == 0) return 0;
        if (rc == 2) return 1;
    }
    char msg[256] = "";
    int rc = codec_open(path, &in->codec, &in->channels, &in->rate, msg, sizeof msg);
    if (rc == 2) return 1;
    if (rc != 0) return qva_fail("%s: %s", in->name.c_str(), ogg_why ? ogg_why : msg);
    return 0;
}

// Up to max frames of the file's own channels into out: the count, 0 at the end, -1 after qva_fail().
static int64_t input_read(input_stream* in, float* out, uint32_t max) {
    if (in->ogg) {
        uint32_t got = 0;
        while (got < max) {
            // Vorbis frames are joined until max is reached, so a count below max means the stream
            // has ended. A frame that does not fit is split, and pcm_pos remembers where the next
            // call goes on.
            if (in->pcm_pos == in->pcm_frames && ogg_next(in) == 0) break;
            uint32_t n = (uint32_t)(in->pcm_frames - in->pcm_pos);
            if (n > max - got) n = max - got;
            const short* src = in->pcm + (size_t)in->pcm_pos * in->channels;
            float* dst = out + (size_t)got * in->channels;
            // Scaling by 2^-15 maps 16-bit samples to [-1, 1) without rounding: -32768 becomes
            // -1.0 and 16384 becomes 0.5.
            for (size_t i = 0; i < (size_t)n * in->channels; i++) dst[i] = (float)src[i] * 0x1p-15f;
            in->pcm_pos += (int)n;
            got += n;
        }
        return got;
    }
    char msg[256] = "";
    int64_t n = codec_read(in->codec, out, max, msg, sizeof msg);
    // With -1 the text is in msg and still has to be recorded. Other negative values are returned
    // as -1 without touching the recorded message.
    if (n == -1) return qva_fail("%s: %s", in->name.c_str(), msg), -1;
    return n < 0 ? -1 : n;
}

static double input_progress(input_stream* in) {
    if (in->ogg) {
        unsigned total = stb_vorbis_stream_length_in_samples(in->ogg);
        // stb_vorbis gives 0 for a length it cannot determine; progress then stays at 0 instead of
        // dividing by it.
        return total ? (double)stb_vorbis_get_sample_offset(in->ogg) / total : 0.0;
    }
    return codec_progress(in->codec);
}

// Floats of one read: at most this many, whatever the channel count.
enum { READ_FLOATS = 1 << 18 };

static uint32_t read_frames(uint32_t channels) {
    // Mono is counted as two channels because convert_block() widens it to stereo inside the same
    // block. Mono and stereo thus get 32768 frames a read, six channels 10922. The result is at
    // least 1, since a read of 0 frames would look like the end.
    uint32_t ch = channels < 2 ? 2 : channels;
    return READ_FLOATS / ch ? READ_FLOATS / ch : 1;
}

int probe_file(const char* path, uint32_t* rate, uint32_t* channels, uint64_t* frames) {
    input_stream in;
    progress_begin("decode", base_name(path).c_str());
    if (input_open(path, &in)) return 1;
    const uint32_t ch = in.channels < 2 ? 2 : in.channels;
    float* buf = (float*)qva_alloc((size_t)read_frames(in.channels) * ch * sizeof(float));
    int rc = buf ? 0 : 1;
    uint64_t total = 0;
    for (unsigned k = 0; rc == 0; k++) {
        int64_t n = input_read(&in, buf, read_frames(in.channels));
        if (n < 0) rc = 1;
        if (n <= 0) break;
        total += (uint64_t)n;
        if ((k & 63) == 0) progress_update(input_progress(&in));
    }
    free(buf);
    *rate = in.rate;
    *channels = in.channels;
    *frames = total;
    input_close(&in);
    // Checked only when no read failed, so that the message of a decoding error is not replaced.
    if (rc == 0 && total == 0) rc = qva_fail("%s: no audio", in.name.c_str());
    return rc;
}

// ---- the mix of the inputs -------------------------------------------------------

// A thread that fills blocks of floats for another: `produce` writes up to `max` frames
// and sets their count (0 at the end); it returns 0, or 1 after qva_fail().
struct stage {
    enum { SLOTS = 4 };
    int (*produce)(void* ctx, float* block, uint64_t max, uint64_t* frames);
    void* ctx;
    uint64_t max;  // frames per block
    float* block[SLOTS];
    uint64_t frames[SLOTS];
    // Both only grow, and a block's slot is its number modulo SLOTS. tail - head is the number of
    // filled blocks, 0 to 4: with head 5 and tail 7, slots 1 and 2 are full. The producer thread
    // alone moves tail, the consumer alone moves head.
    uint64_t head, tail;  // blocks taken, blocks filled
    // `ended` is set by the producer when it has no more blocks or failed, and rc counts from then
    // on; `stop` is the consumer's request to quit.
    bool ended, stop;
    int rc;
    std::mutex lock;
    std::condition_variable changed;
    plat_thread* thread;
};

static void stage_main(void* arg) {
    stage* st = (stage*)arg;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(st->lock);
            // Waiting for `stop` as well lets stage_stop() end a thread that faces a full ring
            // nobody empties any more.
            st->changed.wait(g, [&] { return st->stop || st->tail - st->head < stage::SLOTS; });
            if (st->stop) break;
        }
        uint64_t n = 0;
        // Runs without the lock, so the consumer can work on earlier blocks meanwhile. The slot at
        // tail is out of its sight until tail moves, and no other thread changes tail.
        int rc = st->produce(st->ctx, st->block[st->tail % stage::SLOTS], st->max, &n);
        {
            std::lock_guard<std::mutex> g(st->lock);
            if (rc || n == 0) {
                st->rc = rc;
                st->ended = true;
            } else {
                st->frames[st->tail % stage::SLOTS] = n;
                st->tail++;
            }
        }
        st->changed.notify_all();
        if (rc || n == 0) break;
    }
}

// `max` is in frames and `width` in floats per frame. The stage must be zeroed beforehand. After a
// failure, the blocks already allocated stay in place for stage_stop() to free.
static int stage_start(stage* st, int (*produce)(void*, float*, uint64_t, uint64_t*), void* ctx, uint64_t max,
                       uint32_t width) {
    st->produce = produce;
    st->ctx = ctx;
    st->max = max;
    for (float*& b : st->block) {
        b = (float*)qva_alloc((size_t)max * width * sizeof(float));
        if (!b) return 1;
    }
    st->thread = plat_thread_start("qvaudio stage", stage_main, st, PLAT_PRIO_NORMAL);
    return st->thread ? 0 : qva_fail("out of memory (%zu bytes)", sizeof(plat_thread*));
}

// The next block: its frames, 0 at the end, -1 when the producer failed. stage_done
// hands the block back.
static int64_t stage_take(stage* st, const float** block) {
    std::unique_lock<std::mutex> g(st->lock);
    st->changed.wait(g, [&] { return st->tail > st->head || st->ended; });
    // Filled blocks go first even after the producer ended, so the end or a failure shows only
    // once the ring is empty. head stays put, which keeps the producer out of this slot while the
    // caller reads it.
    if (st->tail > st->head) {
        *block = st->block[st->head % stage::SLOTS];
        return (int64_t)st->frames[st->head % stage::SLOTS];
    }
    return st->rc ? -1 : 0;
}

// Call once for each block taken, after its last use: from here on the producer may overwrite it.
// A stage_take() that returned 0 or -1 has nothing to hand back.
static void stage_done(stage* st) {
    {
        std::lock_guard<std::mutex> g(st->lock);
        st->head++;
    }
    st->changed.notify_all();
}

// The join comes before the frees because the thread may still be writing into a block. A stage
// that was never started or is already stopped passes through unharmed, as its pointers are null.
static void stage_stop(stage* st) {
    if (st->thread) {
        {
            std::lock_guard<std::mutex> g(st->lock);
            st->stop = true;
        }
        st->changed.notify_all();
        plat_thread_join(st->thread);
        st->thread = nullptr;
    }
    for (float*& b : st->block) {
        free(b);
        b = nullptr;
    }
}

// One input turned into stereo 44.1 kHz frames by two threads: one decodes, the other
// reduces to stereo and resamples; the mix takes the result.
struct input_chain {
    input_stream in;
    // Also tells chain_close() whether `rs` has to be freed.
    bool resample;
    resampler rs;
    frame_buf work;  // the second thread's stereo 44.1 kHz frames
    bool in_ended;
    stage decode, convert;
    // Written by the decode thread and read by the thread that draws the progress line, hence
    // atomic.
    std::atomic<double> progress;  // of the decoder, 0..1
    unsigned blocks;
    frame_buf out;  // frames ready for the mix
    // Counted by chain_fill() as it takes converted blocks; mix_open() reads 0 here as an input
    // without audio.
    uint64_t read;  // frames decoded
    bool ended;
};

static int decode_block(void* ctx, float* block, uint64_t max, uint64_t* frames) {
    input_chain* c = (input_chain*)ctx;
    int64_t n = input_read(&c->in, block, (uint32_t)max);
    if (n < 0) return 1;
    // Asked here, in every 16th block, because this thread is the one using the decoder while the
    // stages run.
    if ((c->blocks++ & 15) == 0) c->progress = input_progress(&c->in);
    *frames = (uint64_t)n;
    return 0;
}

static int convert_block(void* ctx, float* block, uint64_t max, uint64_t* frames) {
    input_chain* c = (input_chain*)ctx;
    // One decoded block at a time, so its frames usually leave whole (nothing to move).
    while (!c->in_ended && c->work.frames == 0) {
        const float* raw = nullptr;
        int64_t n = stage_take(&c->decode, &raw);
        if (n < 0) return 1;
        if (n == 0) {
            c->in_ended = true;
            if (c->resample && resampler_finish(&c->rs, &c->work)) return 1;
            break;
        }
        // To stereo in the block itself (room for both), then on.
        float* s = (float*)raw;
        stereo_frames(s, c->in.channels, (uint64_t)n, s);
        int rc =
            c->resample ? resampler_push(&c->rs, s, (uint64_t)n, &c->work) : frame_buf_append(&c->work, s, (uint64_t)n);
        stage_done(&c->decode);
        if (rc) return 1;
    }
    uint64_t n = c->work.frames < max ? c->work.frames : max;
    memcpy(block, c->work.s, (size_t)n * 2 * sizeof(float));
    frame_buf_drop(&c->work, n);
    *frames = n;
    return 0;
}

// The convert stage must stop first. Its thread may be waiting in stage_take() for a decoded
// block, and a decode stage that was stopped sets no `ended`, so that wait would not return. The
// stream, resampler and buffers are released only after both threads are joined.
static void chain_close(input_chain* c) {
    stage_stop(&c->convert);
    stage_stop(&c->decode);
    input_close(&c->in);
    if (c->resample) resampler_free(&c->rs);
    frame_buf_free(&c->work);
    frame_buf_free(&c->out);
}

// Takes frames from the second thread until `want` are ready or the input ended.
static int chain_fill(input_chain* c, uint64_t want) {
    // Whole blocks are taken, so `out` may end up with more than `want`; the surplus stays for the
    // next call. Fewer than `want` frames means that the input has ended.
    while (!c->ended && c->out.frames < want) {
        const float* block = nullptr;
        int64_t n = stage_take(&c->convert, &block);
        if (n < 0) return 1;
        if (n == 0) {
            c->ended = true;
            break;
        }
        int rc = frame_buf_append(&c->out, block, (uint64_t)n);
        stage_done(&c->convert);
        if (rc) return 1;
        c->read += (uint64_t)n;
    }
    return 0;
}

static int chain_open(const char* path, input_chain* c) {
    if (input_open(path, &c->in)) return 1;
    const uint32_t ch = c->in.channels < 2 ? 2 : c->in.channels;
    c->resample = c->in.rate != QVA_RATE;
    if (c->resample && resampler_init(&c->rs, c->in.rate)) {
        // Cleared so that chain_close() does not free a resampler that was not set up.
        c->resample = false;
        return 1;
    }
    if (stage_start(&c->decode, decode_block, c, read_frames(c->in.channels), ch)) return 1;
    return stage_start(&c->convert, convert_block, c, READ_FLOATS / 2, 2);
}

// All inputs, mixed sample by sample, aligned at the start.
struct mix_source {
    int count;
    input_chain chain[QVA_MAX_INPUTS];
};

static void mix_close(mix_source* m) {
    for (int i = 0; i < m->count; i++) chain_close(&m->chain[i]);
    m->count = 0;
}

// Opens the inputs in order; with `check`, each must hold audio.
static int mix_open(mix_source* m, const prepare_options* o, bool check) {
    m->count = 0;
    for (int i = 0; i < o->inputs; i++) {
        // The chain is counted before it is opened, so that mix_close() also cleans up one whose
        // opening failed halfway.
        input_chain* c = &m->chain[m->count++];
        // A chain holds mutexes and an atomic and cannot be assigned, so it is destroyed and built
        // again in place, which zeroes all its state. Its threads must be gone by then;
        // mix_close() sees to that between runs.
        c->~input_chain();
        new (c) input_chain{};
        // Waiting for one frame brings in the first block, which makes `read` meaningful for the
        // check below and reports early decoding errors in input order.
        if (chain_open(o->input[i], c) || chain_fill(c, 1)) return 1;
        if (check && c->read == 0) return qva_fail("%s: no audio", c->in.name.c_str());
    }
    return 0;
}

// Up to max mixed frames into out: the count, 0 at the end, -1 after qva_fail().
static int64_t mix_read(mix_source* m, float* out, uint64_t max) {
    uint64_t k = 0;
    for (int i = 0; i < m->count; i++) {
        if (chain_fill(&m->chain[i], max)) return -1;
        uint64_t have = m->chain[i].out.frames < max ? m->chain[i].out.frames : max;
        // k becomes the longest of the inputs, so 0 comes back only when all have ended. With max
        // 16384, 1000 frames left in the first and 5000 in the second, k is 5000: 1000 frames are
        // copied, 4000 zeroed, then the second is added.
        if (have > k) k = have;
    }
    // As mixing whole signals: the first input, or zeros past its end, plus each later one.
    const input_chain* c0 = &m->chain[0];
    uint64_t n0 = c0->out.frames < k ? c0->out.frames : k;
    memcpy(out, c0->out.s, (size_t)n0 * 2 * sizeof(float));
    memset(out + n0 * 2, 0, (size_t)(k - n0) * 2 * sizeof(float));
    for (int i = 1; i < m->count; i++) {
        const input_chain* c = &m->chain[i];
        uint64_t n = c->out.frames < k ? c->out.frames : k;
        // A plain sum without scaling, so values may go beyond 1.0; render() passes the mix
        // through the limiter later.
        for (uint64_t j = 0; j < n * 2; j++) out[j] += c->out.s[j];
    }
    for (int i = 0; i < m->count; i++) frame_buf_drop(&m->chain[i].out, k);
    return (int64_t)k;
}

// ---- prepare -------------------------------------------------------------------

void prepare_defaults(prepare_options* o) {
    *o = prepare_options{};
    o->lufs = -21.0;
    o->kbps = 192;
    o->trim = true;
}

// Number readers with the lenient rules of the C runtime's atof / atoi:
// leading number only, 0 when there is none.
static double read_double(const char* s) {
    double v = strtod(s, nullptr);
    // strtod also accepts the text "nan"; as 0 it cannot spread through the loudness arithmetic.
    return std::isnan(v) ? 0.0 : v;
}

static int read_int(const char* s) {
    long long v = strtoll(s, nullptr, 10);
    // strtoll stops at the limits of long long, so the clamp holds for numbers of any length:
    // 99999999999 gives INT_MAX.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return (int)v;
}

int parse_prepare_args(int argc, char** argv, prepare_options* o) {
    prepare_defaults(o);
    // Arguments 0 and 1 are the program and the command word. Options and inputs may be mixed, and
    // a repeated option replaces the earlier value. The strings are kept as pointers into argv,
    // which must outlive `o`.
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

int mp3_clean_range(const uint8_t* d, size_t size, size_t* start, size_t* len) {
    size_t pos = 0;
    // Loops because several ID3v2 tags may follow each other. The size test guarantees the 10
    // header bytes read below. A tag that claims to reach past the end puts pos beyond size, and
    // the search for a frame then finds nothing.
    while (pos < size && size - pos > 10 && memcmp(d + pos, "ID3", 3) == 0) {
        // The size field has seven bits per byte and leaves out the 10-byte header: bytes 0, 0, 2,
        // 1 mean 2 * 128 + 1 = 257, so 267 bytes are skipped. Flag 0x10 announces a footer of
        // another 10.
        size_t tag = 10 + ((size_t)(d[pos + 6] & 0x7f) << 21 | (size_t)(d[pos + 7] & 0x7f) << 14 |
                           (size_t)(d[pos + 8] & 0x7f) << 7 | (size_t)(d[pos + 9] & 0x7f));
        if (d[pos + 5] & 0x10) tag += 10;
        pos += tag;
    }
    for (size_t i = pos; i + 1 < size; i++) {
        // An MPEG frame starts with eleven set bits: a whole 0xFF and the top three bits of the
        // next byte. Other bytes before it are skipped.
        if (d[i] == 0xFF && d[i + 1] >= 0xE0) {
            size_t end = size;
            // An ID3v1 tag is the last 128 bytes and starts with "TAG". With size 5000 and frames
            // from 267, the end moves to 4872 and 4605 bytes are kept.
            if (size - i > 128 && memcmp(d + size - 128, "TAG", 3) == 0) end -= 128;
            *start = i;
            *len = end - i;
            return 0;
        }
    }
    return qva_fail("the MP3 encoder wrote no frames");
}

enum { MIX_CHUNK = READ_FLOATS / 2, PCM_CHUNK = 4410, PCM_SLOTS = 32 };

// The first pass's mix, kept for the second while it fits (then the second pass decodes
// again): blocks of KEEP_BLOCK frames, allocated as the mix grows.
enum : uint64_t { KEEP_BLOCK = 1 << 18, KEEP_FRAMES = QVA_KEEP_FRAMES };
struct kept_mix {
    float* block[KEEP_FRAMES / KEEP_BLOCK];
    uint64_t frames, limit;
    bool dropped;  // the mix outgrew the limit (or memory ran out): nothing is kept
};

// A block of KEEP_BLOCK frames; on Linux mapped with its pages present, one call
// instead of a page fault for each page as the block fills.
static float* keep_block_alloc() {
    const size_t bytes = KEEP_BLOCK * 2 * sizeof(float);
#ifdef __linux__
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return p == MAP_FAILED ? nullptr : (float*)p;
#else
    return (float*)malloc(bytes);
#endif
}

static void keep_block_free(float* b) {
#ifdef __linux__
    if (b) munmap(b, KEEP_BLOCK * 2 * sizeof(float));
#else
    free(b);
#endif
}

static void keep_free(kept_mix* k) {
    for (float*& b : k->block) {
        keep_block_free(b);
        b = nullptr;
    }
}

static void keep_drop(kept_mix* k) {
    keep_free(k);
    k->dropped = true;
}

// Where the mix's next frames go: room for *max of them (at most to the end of a block)
// at the end of the kept mix, or NULL once the mix is not kept (it outgrew the limit or
// memory ran out). keep_grow counts the frames written there.
static float* keep_room(kept_mix* k, uint64_t* max) {
    if (k->dropped) return nullptr;
    if (k->frames == k->limit) {
        keep_drop(k);
        return nullptr;
    }
    uint64_t b = k->frames / KEEP_BLOCK, at = k->frames % KEEP_BLOCK;
    if (!k->block[b] && !(k->block[b] = keep_block_alloc())) {
        keep_drop(k);
        return nullptr;
    }
    *max = std::min<uint64_t>({*max, KEEP_BLOCK - at, k->limit - k->frames});
    return k->block[b] + at * 2;
}

static void keep_grow(kept_mix* k, uint64_t frames) { k->frames += frames; }

// First pass: the kept range [first, last) of the mix and its loudness; the mix itself
// into `keep` while it fits.
static int analyse(const prepare_options* o, uint64_t* first, uint64_t* last, double* lufs, kept_mix* keep) {
    static mix_source m;
    track_scan scan;
    scan_init(&scan, o->trim);
    float* buf = (float*)qva_alloc(MIX_CHUNK * 2 * sizeof(float));
    int rc = buf ? mix_open(&m, o, true) : 1;
    if (rc == 0) progress_begin("analyse", m.chain[0].in.name.c_str());
    for (unsigned k = 0; rc == 0; k++) {
        // Straight into the kept mix while it is kept.
        uint64_t max = MIX_CHUNK;
        float* dst = keep_room(keep, &max);
        int64_t n = mix_read(&m, dst ? dst : buf, max);
        if (n <= 0) {
            rc = n < 0;
            break;
        }
        if (dst) keep_grow(keep, (uint64_t)n);
        rc = scan_add(&scan, dst ? dst : buf, (uint64_t)n);
        if ((k & 15) == 0) progress_update(m.chain[0].progress);
    }
    bool measured = false;
    if (rc == 0) rc = scan_finish(&scan, first, last, &measured, lufs);
    if (rc == 0 && !measured) rc = qva_fail("%s: no audio (silent)", base_name(o->input[0]).c_str());
    scan_free(&scan);
    free(buf);
    mix_close(&m);
    return rc;
}

// Dithered chunks from the worker to the encoder.
struct pcm_slot {
    int16_t pcm[PCM_CHUNK * 2];
    uint32_t frames;
};

struct pcm_queue {
    std::mutex lock;
    std::condition_variable changed;
    pcm_slot slot[PCM_SLOTS];
    // The same scheme as in `stage`: both only grow, and the slot is the count modulo PCM_SLOTS.
    uint64_t head, tail;  // slots taken by the encoder, slots filled by the worker
    bool finished;        // the worker is done (rc tells how)
    bool stop;            // the encoder gave up
    int rc;
};

// Second pass, on the worker: the kept frames of the mix, faded, limited and dithered.
struct render_job {
    const prepare_options* o;
    const prepare_hooks* hooks;
    uint64_t first, last;
    double lufs;
    gain_result gain;
    pcm_queue* q;
    kept_mix keep;
};

// Each side wakes the other only at a level crossing: the worker, once the queue is
// full, sleeps until the encoder has emptied half of it; the encoder sleeps only on an
// empty queue.
static bool queue_wait_room(pcm_queue* q) {
    std::unique_lock<std::mutex> g(q->lock);
    if (q->tail - q->head == PCM_SLOTS)
        q->changed.wait(g, [&] { return q->stop || q->tail - q->head <= PCM_SLOTS / 2; });
    return !q->stop;
}

static void queue_publish(pcm_queue* q) {
    bool was_empty;
    {
        std::lock_guard<std::mutex> g(q->lock);
        was_empty = q->tail++ == q->head;
    }
    if (was_empty) q->changed.notify_all();
}

static int render(render_job* job) {
    static mix_source m;
    static float buf[MIX_CHUNK * 2], lim_out[(MIX_CHUNK + LIMIT_AHEAD) * 2];
    static float stage[PCM_CHUNK * 2];
    static limiter lim;
    pcm_queue* q = job->q;
    const uint64_t kept = job->last - job->first;
    uint32_t staged = 0;
    uint32_t seed = DITHER_SEED;
    limiter_init(&lim, job->o->lufs, job->lufs);

    // Moves limited frames into PCM chunks; false when the encoder gave up.
    auto emit = [&](const float* s, uint64_t frames) {
        while (frames > 0 || (s == nullptr && staged > 0)) {
            uint32_t n = (uint32_t)(frames < PCM_CHUNK - staged ? frames : PCM_CHUNK - staged);
            if (n) memcpy(stage + staged * 2, s, (size_t)n * 2 * sizeof(float));
            staged += n;
            s = s ? s + n * 2 : nullptr;
            frames -= n;
            if (staged < PCM_CHUNK && s != nullptr) break;
            if (job->hooks && job->hooks->on_signal) job->hooks->on_signal(job->hooks->ctx, stage, staged);
            if (!queue_wait_room(q)) return false;
            pcm_slot* slot = &q->slot[q->tail % PCM_SLOTS];
            dither_block(stage, (size_t)staged * 2, slot->pcm, &seed);
            slot->frames = staged;
            staged = 0;
            queue_publish(q);
            if (s == nullptr) break;
        }
        return true;
    };

    // The kept mix from the first pass, else the inputs decoded again.
    kept_mix* keep = &job->keep;
    const bool again = keep->dropped;
    int rc = again ? mix_open(&m, job->o, false) : 0;
    uint64_t pos = again ? 0 : job->first;  // mix frames read
    while (rc == 0 && pos < job->last) {
        float* chunk = buf;
        int64_t n = 0;
        if (!again) {
            // In place in the kept blocks, each freed once it is used.
            uint64_t at = pos % KEEP_BLOCK;
            n = (int64_t)std::min<uint64_t>({job->last - pos, KEEP_BLOCK - at, MIX_CHUNK});
            chunk = keep->block[pos / KEEP_BLOCK] + at * 2;
        } else if ((n = mix_read(&m, buf, MIX_CHUNK)) < 0) {
            rc = 1;
            break;
        } else if (n == 0) {
            // The inputs ended before the first pass's length: they changed; silence fills in.
            n = (int64_t)(job->last - pos < (uint64_t)MIX_CHUNK ? job->last - pos : (uint64_t)MIX_CHUNK);
            memset(buf, 0, (size_t)n * 2 * sizeof(float));
        }
        const uint64_t start = pos;
        uint64_t from = pos > job->first ? pos : job->first;
        uint64_t to = pos + (uint64_t)n < job->last ? pos + (uint64_t)n : job->last;
        pos += (uint64_t)n;
        bool go_on = true;
        if (to > from) {
            float* s = chunk + (from - start) * 2;
            if (job->o->trim) apply_fades(s, from - job->first, to - from, kept);
            go_on = emit(lim_out, limiter_push(&lim, s, to - from, lim_out));
        }
        if (!again && pos % KEEP_BLOCK == 0) {  // the limiter holds copies of the frames it keeps
            keep_block_free(keep->block[start / KEEP_BLOCK]);
            keep->block[start / KEEP_BLOCK] = nullptr;
        }
        if (!go_on) break;
    }
    mix_close(&m);
    keep_free(keep);
    if (rc == 0 && !q->stop) {
        uint64_t out = limiter_finish(&lim, lim_out);
        if (emit(lim_out, out)) emit(nullptr, 0);
    }
    limiter_result(&lim, &job->gain);
    return rc;
}

static void render_thread(void* arg) {
    render_job* job = (render_job*)arg;
    int rc = render(job);
    {
        // Set together and after the last chunk is published, so an encoder that sees `finished`
        // and an empty queue knows that nothing more will come.
        std::lock_guard<std::mutex> g(job->q->lock);
        job->q->rc = rc;
        job->q->finished = true;
    }
    job->q->changed.notify_all();
}

// Writes the cleaned stream to the temporary file and moves it over the output.
static int write_output(const char* out, const std::string& tmp, const uint8_t* data, size_t len) {
    // Cleared so that the message cannot show the code of some earlier call.
    errno = 0;
    if (plat_write_file(tmp.c_str(), data, len) != 0 || plat_replace_file(tmp.c_str(), out) != 0)
        return qva_fail("cannot create %s (0x%08lx)", out, (unsigned long)(uint32_t)errno);
    return 0;
}

static int encode(const prepare_options* o, const prepare_hooks* hooks, render_job* job, const std::string& tmp,
                  prepare_result* r) {
    static pcm_queue q;
    q.head = q.tail = 0;
    q.finished = q.stop = false;
    q.rc = 0;
    job->q = &q;
    progress_begin("encode", base_name(o->out).c_str());
    mp3_encoder* enc = nullptr;
    if (mp3_begin(o->out, tmp.c_str(), o->kbps, &enc)) return 1;
    plat_thread* worker = plat_thread_start("qvaudio render", render_thread, job, PLAT_PRIO_NORMAL);
    if (!worker) {
        mp3_free(enc);
        return qva_fail("out of memory (%zu bytes)", sizeof(plat_thread*));
    }
    const uint64_t kept = job->last - job->first;
    int rc = 0;
    uint64_t written = 0;
    for (unsigned k = 0;; k++) {
        pcm_slot* slot = nullptr;
        {
            std::unique_lock<std::mutex> g(q.lock);
            q.changed.wait(g, [&] { return q.tail > q.head || q.finished; });
            if (q.tail > q.head) slot = &q.slot[q.head % PCM_SLOTS];
        }
        if (!slot) break;
        if (hooks && hooks->on_pcm) hooks->on_pcm(hooks->ctx, slot->pcm, slot->frames);
        rc = mp3_write(enc, slot->pcm, slot->frames, written);
        written += slot->frames;
        bool wake;
        {
            std::lock_guard<std::mutex> g(q.lock);
            q.head++;
            if (rc) q.stop = true;
            wake = rc || q.tail - q.head == PCM_SLOTS / 2;
        }
        if (wake) q.changed.notify_all();
        if (rc) break;
        if ((k & 63) == 0) progress_update((double)written / (double)(kept ? kept : 1));
    }
    plat_thread_join(worker);
    if (rc == 0) rc = q.rc;
    uint8_t* data = nullptr;
    size_t size = 0;
    if (rc == 0) rc = mp3_finish(enc, &data, &size);
    mp3_free(enc);
    if (rc) return 1;
    r->gain = job->gain;
    size_t start = 0, len = 0;
    rc = mp3_clean_range(data, size, &start, &len);
    if (rc == 0) rc = write_output(o->out, tmp, data + start, len);
    free(data);
    if (rc) return 1;
    progress_end();
    r->bytes = (long)len;
    return 0;
}

int run_prepare(const prepare_options* o, const prepare_hooks* hooks, prepare_result* r) {
    for (int i = 0; i < o->inputs; i++)
        if (plat_same_file(o->out, o->input[i]))
            return qva_fail("the output %s is the input %s; choose another output file", o->out, o->input[i]);

    static render_job job;
    job = render_job{};
    job.o = o;
    job.hooks = hooks;
    job.keep.limit = hooks && hooks->keep_frames && hooks->keep_frames < KEEP_FRAMES ? hooks->keep_frames : KEEP_FRAMES;
    if (hooks && hooks->known) {
        job.first = hooks->known->first;
        job.last = hooks->known->last;
        job.lufs = hooks->known->lufs;
        job.keep.dropped = true;
    } else if (analyse(o, &job.first, &job.last, &job.lufs, &job.keep)) {
        keep_free(&job.keep);
        return 1;
    }
    if (hooks && hooks->found) *hooks->found = first_pass{job.first, job.last, job.lufs};
    r->lufs_in = job.lufs;
    r->samples = job.last - job.first;
    r->seconds = (double)r->samples / QVA_RATE;

    // A file of our own beside the output; the output is replaced only when it is complete.
    std::string tmp;
    errno = 0;
    if (plat_create_temp_beside(o->out, &tmp) != 0) {
        keep_free(&job.keep);
        return qva_fail("cannot create %s (0x%08lx)", o->out, (unsigned long)(uint32_t)errno);
    }
    int rc = encode(o, hooks, &job, tmp, r);
    keep_free(&job.keep);
    if (rc) plat_remove_file(tmp.c_str());
    return rc;
}

// ---- command line ------------------------------------------------------------------

static int finish(int code, std::string* err) {
    if (code == 0) {
        progress_end();
    } else if (g_qva.line_open) {
        fputc('\n', stderr);  // leave the interrupted line as it was drawn
        g_qva.line_open = false;
    }
    // Code 1 means that qva_fail() has recorded a message, which becomes the text for standard
    // error.
    if (code == 1) {
        err->append(g_qva.error);
        err->push_back('\n');
    }
    return code;
}

int qva_main(int argc, char** argv, std::string* out, std::string* err) {
    // Clears the message of an earlier call in the same process.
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
        uint32_t rate = 0, channels = 0;
        uint64_t frames = 0;
        if (probe_file(argv[2], &rate, &channels, &frames)) return finish(1, err);
        progress_end();
        snprintf(line, sizeof line, "{\"rate\": %d, \"channels\": %d, \"seconds\": %.3f}\n", (int)rate, (int)channels,
                 (double)frames / rate);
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
                 (size_t)r.samples, (int)QVA_RATE, r.seconds, r.lufs_in, r.gain.peak_in_db, r.gain.gain_db,
                 r.gain.limited ? "true" : "false", r.bytes);
        out->append(line);
        return finish(0, err);
    }
    return finish(qva_fail("unknown command"), err);
}
