// dsp.cpp - qvaudio's signal processing: stereo reduction, mixing, the windowed-sinc
// resampler, trimming with fades, integrated loudness, the look-ahead limiter, dither.
#include "dsp.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "qvaudio.h"

// Turns decoded float audio into level-matched stereo at QVA_RATE and then into 16-bit samples.
// Audio is first reduced to two channels, since the later stages step through memory two samples
// per frame, and then resampled, since the meter's filters and the limiter's release are worked
// out for QVA_RATE. After that it is trimmed and faded, measured, and passed through gain and
// limiter, with dither last. Resampler, meter, scan and limiter keep their state in structs so a
// track can arrive in chunks; the whole-track functions for resampling, metering and limiting run
// the same chunked code. Filter tables and the choice of vector kernels are fixed during static
// initialisation.
progress_fn dsp_progress = nullptr;
static constexpr double k_pi = std::numbers::pi;

// Does nothing while no callback is set. The test of total also keeps an empty track from dividing
// by zero.
static void report(uint64_t done, uint64_t total) {
    if (dsp_progress && total) dsp_progress((double)done / (double)total);
}

void audio_free(audio_data* a) {
    free(a->samples);
    a->samples = nullptr;
    a->frames = 0;
}

// A count of zero still asks for one float, so callers can read a null result as failure and never
// as an empty request. The division in the test keeps the byte count from wrapping around size_t.
static float* alloc_floats(uint64_t count) {
    if (count > SIZE_MAX / sizeof(float)) {
        qva_fail("out of memory (%zu bytes)", (size_t)SIZE_MAX);
        return nullptr;
    }
    return (float*)qva_alloc(count ? count * sizeof(float) : sizeof(float));
}

// ---- frame buffers --------------------------------------------------------------

int frame_buf_reserve(frame_buf* b, uint64_t frames) {
    // Relies on cap never being below frames; otherwise the unsigned difference would wrap and the
    // buffer would look large enough.
    if (b->cap - b->frames >= frames) return 0;
    uint64_t cap = b->frames + frames;
    // Grows by half again plus 4096 frames so that many small appends rarely reallocate. An empty
    // buffer asked for 1000 frames gets 1000 + 500 + 4096 = 5596.
    cap += cap / 2 + 4096;
    if (cap > SIZE_MAX / (2 * sizeof(float))) return qva_fail("out of memory (%zu bytes)", (size_t)SIZE_MAX);
    float* grown = (float*)qva_realloc(b->s, (size_t)cap * 2 * sizeof(float));
    // The struct is changed only after the reallocation succeeded, so on failure the old samples
    // and capacity still stand.
    if (!grown) return 1;
    b->s = grown;
    b->cap = cap;
    return 0;
}

// The source must not lie inside the buffer itself, because the reserve may move the block before
// the copy. With zero frames the memcpy is skipped, as either pointer may then be null.
int frame_buf_append(frame_buf* b, const float* s, uint64_t frames) {
    if (frame_buf_reserve(b, frames)) return 1;
    if (frames) memcpy(b->s + b->frames * 2, s, (size_t)frames * 2 * sizeof(float));
    b->frames += frames;
    return 0;
}

// Capacity is kept, so a buffer that is filled and drained in turn settles at one size. Asking for
// more frames than are held simply empties it.
void frame_buf_drop(frame_buf* b, uint64_t frames) {
    if (frames >= b->frames) {
        b->frames = 0;
        return;
    }
    memmove(b->s, b->s + frames * 2, (size_t)(b->frames - frames) * 2 * sizeof(float));
    b->frames -= frames;
}

void frame_buf_free(frame_buf* b) {
    free(b->s);
    *b = frame_buf{};
}

// ---- stereo reduction and mixing ------------------------------------------

void stereo_frames(const float* in, uint32_t ch, uint64_t n, float* out) {
    const float k = 0.7071f;
    if (ch == 2) {
        if (out != in) memmove(out, in, (size_t)n * 2 * sizeof(float));
    } else if (ch == 1) {
        // Backwards, so out may be in: frame i is read before frames <= 2i are written.
        for (uint64_t i = n; i-- > 0;) out[2 * i] = out[2 * i + 1] = in[i];
    } else {
        // Forwards: frame i is read from i * ch >= 2 * i before anything is written there.
        for (uint64_t i = 0; i < n; i++) {
            // The third channel goes to both sides at about -3 dB. From six channels on, the fifth
            // goes left and the sixth right at the same level; the fourth is never read. Nothing
            // is scaled back, so a frame with 1.0 in channels one, three and five gives 1 + 0.7071
            // + 0.7071 = 2.41 on the left.
            const float* f = in + i * ch;
            float l = f[0] + k * f[2];
            float r = f[1] + k * f[2];
            if (ch >= 6) {
                l += k * f[4];
                r += k * f[5];
            }
            out[2 * i] = l;
            out[2 * i + 1] = r;
        }
    }
}

// Mono needs a new block because the result is twice as large. Wider layouts shrink, so they are
// folded in place and the block is cut down afterwards. If the mono allocation fails, the audio is
// left as it was.
int to_stereo(audio_data* a) {
    const uint32_t ch = a->channels;
    const uint64_t n = a->frames;
    if (ch == 2) return 0;
    if (ch == 0) return qva_fail("unexpected decoder output (0 ch, %u Hz, 32 bit)", a->rate);
    if (ch == 1) {
        float* out = alloc_floats(n * 2);
        if (!out) return 1;
        stereo_frames(a->samples, 1, n, out);
        free(a->samples);
        a->samples = out;
    } else {
        stereo_frames(a->samples, ch, n, a->samples);
        // Plain realloc is used because a failure to shrink is no error: the old block stays valid
        // and is merely larger than needed.
        void* shrunk = realloc(a->samples, n ? n * 2 * sizeof(float) : sizeof(float));
        if (shrunk) a->samples = (float*)shrunk;
    }
    a->channels = 2;
    return 0;
}

// Both tracks must already be stereo and at one rate, as samples are added index by index. The
// result is as long as the longer track: a short work is extended with zeros first, since the loop
// adds to what is there, and a short add leaves the tail of work alone. Sums are not clipped.
int mix_into(audio_data* work, const audio_data* add) {
    if (add->frames > work->frames) {
        float* grown = (float*)qva_realloc(work->samples, add->frames * 2 * sizeof(float));
        if (!grown) return 1;
        memset(grown + work->frames * 2, 0, (add->frames - work->frames) * 2 * sizeof(float));
        work->samples = grown;
        work->frames = add->frames;
    }
    for (uint64_t i = 0; i < add->frames * 2; i++) work->samples[i] += add->samples[i];
    return 0;
}

// ---- resampler --------------------------------------------------------------

constexpr uint32_t PHASES = 1024;

// Cutoff as a fraction of the input's Nyquist frequency. Going down in rate it has to fall to the
// output's Nyquist to avoid aliasing: 88200 Hz gives 0.5. Going up, the whole input band is kept
// and the result is 1.0.
static double cutoff(uint32_t rate) {
    double f = (double)rate / QVA_RATE;
    return f > 1.0 ? 1.0 / f : 1.0;
}

// A lower cutoff stretches the sinc, so the filter is lengthened to keep the same number of zero
// crossings. Rates up to 44100 give 32 frames each side, 48000 gives ceil(34.83) = 35 and 88200
// gives 64.
uint32_t resample_half_length(uint32_t rate) { return (uint32_t)std::ceil(32.0 / cutoff(rate)); }

// Rounds down, so a fractional last frame is not produced: 1001 frames at 88200 Hz give 500. The
// rate must not be zero, as the ratio is divided by.
uint64_t resample_out_frames(uint64_t frames, uint32_t rate) {
    double f = (double)rate / QVA_RATE;
    return (uint64_t)std::floor((double)frames / f);
}

// Filter of one output frame: a row of taps against twice as many interleaved input
// samples (n, a multiple of 16), each tap applied to a left and a right sample. A row
// holds each group of eight taps t0..t7 as t0 t1 t4 t5 t2 t3 t6 t7, so that unpacking a
// load against itself gives each tap twice, in order. Sixteen lanes accumulate in a
// fixed order and are summed in a fixed order, so the 4-wide and the 8-wide kernels give
// identical results (no fused multiply-add: dsp.cpp is built with -ffp-contract=off).
typedef float v4f __attribute__((vector_size(16)));
// The compiler splits a vector wider than the target's registers into smaller ones, so this type
// also works in functions built without AVX, such as dither_blocks_base.
typedef float v8f __attribute__((vector_size(32)));

// Goes through memcpy because the pointers are only float-aligned: an input window can start at
// any frame.
static inline v4f load4(const float* p) {
    v4f v;
    memcpy(&v, p, sizeof v);
    return v;
}

static inline v4f dup_lo(v4f v) { return __builtin_shufflevector(v, v, 0, 0, 1, 1); }
static inline v4f dup_hi(v4f v) { return __builtin_shufflevector(v, v, 2, 2, 3, 3); }

// Samples are interleaved, so even lanes hold left and odd lanes hold right. The grouping of these
// additions is part of the result: float addition is not associative, and the wider kernels end
// here too so that they round alike.
static inline void sum_lanes(v4f a0, v4f a1, v4f a2, v4f a3, float* out) {
    v4f s = (a0 + a1) + (a2 + a3);
    out[0] = s[0] + s[2];
    out[1] = s[1] + s[3];
}

// Sixteen input samples (eight taps) of one frame into its four accumulators.
#define QVA_TAPS8_SSE(t, x, a0, a1, a2, a3)                                                                            \
    do {                                                                                                               \
        v4f t04 = load4(t), t26 = load4(t + 4);                                                                        \
        a0 += dup_lo(t04) * load4(x);                                                                                  \
        a1 += dup_lo(t26) * load4(x + 4);                                                                              \
        a2 += dup_hi(t04) * load4(x + 8);                                                                              \
        a3 += dup_hi(t26) * load4(x + 12);                                                                             \
    } while (0)

// n counts samples, not taps: each step takes 16 samples (eight stereo frames) and eight taps,
// hence the d / 2 on the tap side. An n that is no multiple of 16 would read past both arrays.
static void filter_sse(const float* t, const float* x, uint32_t n, float* out) {
    v4f a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
    for (uint32_t d = 0; d < n; d += 16) QVA_TAPS8_SSE(t + d / 2, x + d, a0, a1, a2, a3);
    sum_lanes(a0, a1, a2, a3, out);
}

// Two output frames at once, each summed exactly as by the one-frame kernel: twice the
// independent sums keep the adders busy.
static void filter2_sse(const float* ta, const float* xa, const float* tb, const float* xb, uint32_t n, float* oa,
                        float* ob) {
    v4f a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    for (uint32_t d = 0; d < n; d += 16) {
        QVA_TAPS8_SSE(ta + d / 2, xa + d, a0, a1, a2, a3);
        QVA_TAPS8_SSE(tb + d / 2, xb + d, b0, b1, b2, b3);
    }
    sum_lanes(a0, a1, a2, a3, oa);
    sum_lanes(b0, b1, b2, b3, ob);
}

#if defined(__x86_64__) || defined(__i386__)
// The target attribute allows AVX instructions here even if the rest of the file is built without
// them. On a processor lacking them they would fault, so these functions are to be reached only
// through a g_kernels entry whose usable() returned true.
__attribute__((target("avx"))) static inline v8f load8(const float* p) {
    v8f v;
    memcpy(&v, p, sizeof v);
    return v;
}

// The 8-wide lanes hold the 4-wide kernel's a0 a1 and a2 a3.
__attribute__((target("avx"))) static inline void sum_lanes8(v8f a01, v8f a23, float* out) {
    v4f a0 = {a01[0], a01[1], a01[2], a01[3]}, a1 = {a01[4], a01[5], a01[6], a01[7]};
    v4f a2 = {a23[0], a23[1], a23[2], a23[3]}, a3 = {a23[4], a23[5], a23[6], a23[7]};
    sum_lanes(a0, a1, a2, a3, out);
}

// Both shuffles stay within the 128-bit halves of the register, which is what the stored tap order
// is for. The first yields t0 t0 t1 t1 t2 t2 t3 t3 for samples 0 to 7, the second t4 to t7 in the
// same way for samples 8 to 15.
#define QVA_TAPS8_AVX(t, x, a01, a23)                                                                                  \
    do {                                                                                                               \
        v8f tv = load8(t);                                                                                             \
        a01 += __builtin_shufflevector(tv, tv, 0, 0, 1, 1, 4, 4, 5, 5) * load8(x);                                     \
        a23 += __builtin_shufflevector(tv, tv, 2, 2, 3, 3, 6, 6, 7, 7) * load8(x + 8);                                 \
    } while (0)

__attribute__((target("avx"))) static void filter_avx(const float* t, const float* x, uint32_t n, float* out) {
    v8f a01 = {0, 0, 0, 0, 0, 0, 0, 0}, a23 = a01;
    for (uint32_t d = 0; d < n; d += 16) QVA_TAPS8_AVX(t + d / 2, x + d, a01, a23);
    sum_lanes8(a01, a23, out);
}

__attribute__((target("avx"))) static void filter2_avx(const float* ta, const float* xa, const float* tb,
                                                       const float* xb, uint32_t n, float* oa, float* ob) {
    v8f a01 = {0, 0, 0, 0, 0, 0, 0, 0}, a23 = a01, b01 = a01, b23 = a01;
    for (uint32_t d = 0; d < n; d += 16) {
        QVA_TAPS8_AVX(ta + d / 2, xa + d, a01, a23);
        QVA_TAPS8_AVX(tb + d / 2, xb + d, b01, b23);
    }
    sum_lanes8(a01, a23, oa);
    sum_lanes8(b01, b23, ob);
}

// 16-wide: one lane per lane of the 4-wide kernel's a0 a1 a2 a3.
typedef float v16f __attribute__((vector_size(64)));

__attribute__((target("avx512f"))) static inline void sum_lanes16(v16f a, float* out) {
    v4f a0 = {a[0], a[1], a[2], a[3]}, a1 = {a[4], a[5], a[6], a[7]};
    v4f a2 = {a[8], a[9], a[10], a[11]}, a3 = {a[12], a[13], a[14], a[15]};
    sum_lanes(a0, a1, a2, a3, out);
}

#define QVA_TAPS8_AVX512(t, x, a)                                                                                      \
    do {                                                                                                               \
        v8f tv;                                                                                                        \
        v16f xv;                                                                                                       \
        memcpy(&tv, t, sizeof tv);                                                                                     \
        memcpy(&xv, x, sizeof xv);                                                                                     \
        a += __builtin_shufflevector(tv, tv, 0, 0, 1, 1, 4, 4, 5, 5, 2, 2, 3, 3, 6, 6, 7, 7) * xv;                     \
    } while (0)

__attribute__((target("avx512f"))) static void filter_avx512(const float* t, const float* x, uint32_t n, float* out) {
    v16f a = {0};
    for (uint32_t d = 0; d < n; d += 16) QVA_TAPS8_AVX512(t + d / 2, x + d, a);
    sum_lanes16(a, out);
}

__attribute__((target("avx512f"))) static void filter2_avx512(const float* ta, const float* xa, const float* tb,
                                                              const float* xb, uint32_t n, float* oa, float* ob) {
    v16f a = {0}, b = {0};
    for (uint32_t d = 0; d < n; d += 16) {
        QVA_TAPS8_AVX512(ta + d / 2, xa + d, a);
        QVA_TAPS8_AVX512(tb + d / 2, xb + d, b);
    }
    sum_lanes16(a, oa);
    sum_lanes16(b, ob);
}
#endif

typedef void (*filter_fn)(const float*, const float*, uint32_t, float*);
typedef void (*filter2_fn)(const float*, const float*, const float*, const float*, uint32_t, float*, float*);

static bool cpu_any() { return true; }

#if defined(__x86_64__) || defined(__i386__)
// This runs during static initialisation, perhaps before the runtime has filled in its processor
// data, so the data is initialised explicitly first.
static bool cpu_avx() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
}

static bool cpu_avx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}
#endif

// The kernels, widest first; the first this processor runs is used.
static const struct filter_kernel {
    bool (*usable)();
    filter_fn one;
    filter2_fn two;
} g_kernels[] = {
#if defined(__x86_64__) || defined(__i386__)
    {cpu_avx512, filter_avx512, filter2_avx512},
    {cpu_avx, filter_avx, filter2_avx},
#endif
    {cpu_any, filter_sse, filter2_sse},
};

// The last entry of the table accepts every processor, so the loop always finds a kernel.
static const filter_kernel* pick_kernel() {
    for (const filter_kernel& k : g_kernels)
        if (k.usable()) return &k;
    return &g_kernels[0];
}

// These three are initialised in the order written, and each depends on the one before. Until then
// g_filter and g_filter2 are null, so no static initialiser in another source file may run the
// resampler.
static const filter_kernel* const g_kernel = pick_kernel();
static const filter_fn g_filter = g_kernel->one;
static const filter2_fn g_filter2 = g_kernel->two;

int resample_kernel_count() { return (int)(sizeof g_kernels / sizeof g_kernels[0]); }

// Runs one chosen kernel on the same data through both its forms, so the kernels can be compared:
// two[0] and two[1] should equal one[0] and one[1] exactly. Returns false and leaves the outputs
// untouched if the index is out of range or the processor cannot run that kernel.
bool resample_kernel_run(int kernel, const float* const t[2], const float* const x[2], uint32_t n, float one[2],
                         float two[4]) {
    if (kernel < 0 || kernel >= resample_kernel_count() || !g_kernels[kernel].usable()) return false;
    g_kernels[kernel].one(t[0], x[0], n, one);
    g_kernels[kernel].two(t[0], x[0], t[1], x[1], n, two, two + 2);
    return true;
}

// Overwrites the struct without freeing anything, so a resampler in use must go through
// resampler_free first. On failure whatever was allocated is released again and 1 is returned.
int resampler_init(resampler* r, uint32_t rate) {
    *r = resampler{};
    r->rate = rate;
    r->step = (double)rate / QVA_RATE;
    const double t = cutoff(rate);
    const uint32_t u = resample_half_length(rate);
    const uint32_t taps = 2 * u;
    r->half = u;
    // The kernels take taps in groups of eight, so rows are rounded up and filled with zeros:
    // 48000 Hz needs 70 taps and gets rows of 72.
    r->padded = (taps + 7) / 8 * 8;
    const uint32_t row_len = r->padded;
    // One row more than PHASES, because rounding the fraction to the nearest phase can give 1024
    // itself. That row stands for a whole frame's shift and spares a carry into the next start
    // position.
    r->tab = alloc_floats((uint64_t)(PHASES + 1) * row_len);
    r->window = alloc_floats(2 * row_len);
    double* taps_d = (double*)qva_alloc(taps * sizeof(double));
    if (!r->tab || !r->window || !taps_d) {
        free(taps_d);
        resampler_free(r);
        return 1;
    }
    // Phase tables: Blackman-windowed sinc, each normalised to unity gain.
    for (uint32_t g = 0; g <= PHASES; g++) {
        double sum = 0.0;
        for (uint32_t d = 0; d < taps; d++) {
            // Distance in input frames from the output position to the frame that tap d
            // multiplies. With u = 32 and g = 512 the position lies halfway between two frames:
            // tap 31 gets 0.5 and tap 32 gets -0.5. resampler_run must place its first frame at
            // floor - u + 1 to match.
            double x = ((double)u - 1.0 - d) + (double)g / PHASES;
            double h = x / u;
            double v = 0.0;
            if (std::fabs(h) < 1.0) {
                double w = 0.42 + 0.5 * std::cos(k_pi * h) + 0.08 * std::cos(2.0 * k_pi * h);
                double xt = x * t;
                // The sinc is 0/0 at its centre, where its limit is 1.
                double s = std::fabs(xt) < 1e-9 ? 1.0 : std::sin(k_pi * xt) / (k_pi * xt);
                v = w * s;
            }
            taps_d[d] = v;
            sum += v;
        }
        float* row = r->tab + (size_t)g * row_len;
        static const uint32_t place[8] = {0, 1, 4, 5, 2, 3, 6, 7};  // of tap j of a group of eight
        // Dividing by the row's sum makes its taps add up to 1, so a constant signal keeps its
        // level at each phase. The slot follows the kernels' order: tap 10 is the third of the
        // second group and goes to 8 + place[2] = 12.
        for (uint32_t d = 0; d < r->padded; d++)
            row[d / 8 * 8 + place[d % 8]] = d < taps ? (float)((double)(float)taps_d[d] / sum) : 0.0f;
    }
    free(taps_d);
    return 0;
}

void resampler_free(resampler* r) {
    free(r->tab);
    free(r->window);
    frame_buf_free(&r->in);
    r->tab = r->window = nullptr;
}

// Writes every output frame that the input so far allows: with `ended`, the input is
// complete and positions past it contribute nothing.
static int resampler_run(resampler* r, bool ended, frame_buf* out) {
    // Positions here are absolute frame numbers in the whole input; in_base is the number of the
    // first frame still buffered.
    const uint64_t in_end = r->in_base + r->in.frames;
    const uint64_t limit = resample_out_frames(in_end, r->rate);
    const uint32_t u = r->half, taps = 2 * u, padded = r->padded;
    // All the space is reserved up front, so the loop can write through raw pointers without
    // checking the capacity.
    if (r->next < limit && frame_buf_reserve(out, limit - r->next)) return 1;
    // Output frame i: its first input frame and its phase row.
    auto place = [&](uint64_t i, int64_t* start, const float** row) {
        // The position is multiplied out from the frame number instead of summed up step by step,
        // so rounding errors do not build up over a long track and chunk sizes do not affect it.
        double p = (double)i * r->step;
        double jf = (double)(int64_t)p;                    // floor: p >= 0 and far below 2^63
        uint32_t k = (uint32_t)((p - jf) * PHASES + 0.5);  // round to nearest, 0 .. 1024
        *start = (int64_t)jf - (int64_t)u + 1;
        *row = r->tab + (size_t)k * padded;
    };
    // Tests only the signal's true start and its end so far. A window never begins before in_base,
    // because the drop at the end of each run stops at the next output's first frame.
    auto inside = [&](int64_t start) { return start >= 0 && (uint64_t)start + padded <= in_end; };
    auto at = [&](int64_t start) { return r->in.s + (uint64_t)(start - (int64_t)r->in_base) * 2; };
    while (r->next < limit) {
        int64_t start, start2;
        const float *row, *row2;
        place(r->next, &start, &row);
        // Waits for the whole padded window while more input may come. Otherwise frames that
        // merely have not arrived yet would be treated as silence.
        if (!ended && start + (int64_t)padded > (int64_t)in_end) break;
        float* o = out->s + out->frames * 2;
        // The comma expression fills start2 and row2 before they are tested. Two frames are done
        // together only if both windows lie wholly inside the input; otherwise the single-frame
        // path below takes the first one and the loop tries again.
        if (inside(start) && r->next + 1 < limit && (place(r->next + 1, &start2, &row2), inside(start2))) {
            g_filter2(row, at(start), row2, at(start2), 2 * padded, o, o + 2);
            out->frames += 2;
            r->next += 2;
            continue;
        }
        if (inside(start)) {
            g_filter(row, at(start), 2 * padded, o);
        } else {
            // Near the ends: positions outside the signal contribute nothing.
            for (uint32_t d = 0; d < padded; d++) {
                int64_t pos = start + d;
                // The bound on taps leaves the padding slots at zero, and the test on pos comes
                // before the pointer is formed, so nothing outside the buffer is read.
                bool inside = d < taps && pos >= 0 && (uint64_t)pos < in_end;
                const float* f = inside ? r->in.s + (uint64_t)(pos - (int64_t)r->in_base) * 2 : nullptr;
                r->window[2 * d] = inside ? f[0] : 0.0f;
                r->window[2 * d + 1] = inside ? f[1] : 0.0f;
            }
            g_filter(row, r->window, 2 * padded, o);
        }
        out->frames++;
        r->next++;
    }
    // Input before the next output's window is no longer needed.
    int64_t keep = (int64_t)std::floor((double)r->next * r->step) - (int64_t)u + 1;
    if (keep > (int64_t)r->in_base) {
        uint64_t drop = (uint64_t)keep - r->in_base;
        // When the rate goes down, the next window may begin beyond the input received so far.
        // in_base then advances only by what was really held, which keeps it in step with the
        // buffer.
        if (drop > r->in.frames) drop = r->in.frames;
        frame_buf_drop(&r->in, drop);
        r->in_base += drop;
    }
    return 0;
}

// Output is appended to out and trails the input by about half a filter length. Call
// resampler_finish once after the last push to get the remaining frames, which treats the input as
// complete.
int resampler_push(resampler* r, const float* in, uint64_t frames, frame_buf* out) {
    if (frame_buf_append(&r->in, in, frames)) return 1;
    return resampler_run(r, false, out);
}

int resampler_finish(resampler* r, frame_buf* out) { return resampler_run(r, true, out); }

// Expects stereo input. The new track is built beside the old one, and samples, frames and rate
// are replaced only after everything succeeded, so on failure the audio is unchanged.
int resample_44k(audio_data* a) {
    if (a->rate == QVA_RATE) return 0;
    resampler r;
    if (resampler_init(&r, a->rate)) return 1;
    frame_buf out{};
    const uint64_t chunk = 1 << 16;
    // The extra frame forces an allocation even for an empty track, so samples does not end up
    // null.
    int rc = frame_buf_reserve(&out, resample_out_frames(a->frames, a->rate) + 1);
    for (uint64_t f = 0; rc == 0 && f < a->frames; f += chunk) {
        rc = resampler_push(&r, a->samples + f * 2, a->frames - f < chunk ? a->frames - f : chunk, &out);
        report(f, a->frames);
    }
    if (rc == 0) rc = resampler_finish(&r, &out);
    resampler_free(&r);
    if (rc) {
        frame_buf_free(&out);
        return 1;
    }
    free(a->samples);
    a->samples = out.s;
    a->frames = out.frames;
    a->rate = QVA_RATE;
    return 0;
}

// ---- trimming -----------------------------------------------------------------

bool frame_is_loud(const float* f) { return !(std::fabs(f[0]) < TRIM_QUIET && std::fabs(f[1]) < TRIM_QUIET); }

// s points at frame `from` of a track that is `kept` frames long, so a piece can be faded without
// the rest. The ramps rise from 0 at the first frame and fall to 0 at the last. In a track shorter
// than two fades, frames in the middle are scaled by both.
void apply_fades(float* s, uint64_t from, uint64_t frames, uint64_t kept) {
    const uint64_t n = kept < FADE_FRAMES ? kept : FADE_FRAMES;
    auto fade = [&](uint64_t x) {
        // As the fade loop over a whole track applies them: the nearer end first.
        uint64_t head = x, tail = kept - 1 - x;
        // Float products depend on their order, so the ramp of the nearer end is always applied
        // first, whichever loop reaches the frame.
        uint64_t near = head <= tail ? head : tail, far = head <= tail ? tail : head;
        float* f = s + (x - from) * 2;
        for (uint64_t u : {near, far}) {
            if (u >= n) continue;
            float k = (float)u / (float)FADE_FRAMES;
            f[0] *= k;
            f[1] *= k;
        }
    };
    const uint64_t end = from + frames;
    for (uint64_t x = from; x < end && x < n; x++) fade(x);
    // Keeps a frame from being faded twice. If FADE_FRAMES were 100 and kept 150, the end fade
    // would begin at 50, but frames 50 to 99 already had both ramps in the first loop, so this one
    // starts at 100.
    uint64_t tail_from = kept - n < n ? n : kept - n;  // frames below n are done
    for (uint64_t x = from > tail_from ? from : tail_from; x < end; x++) fade(x);
}

// Keeps up to TRIM_MARGIN quiet frames on either side of the loud part. In an all-quiet track
// start and end both land on len, so at most the last TRIM_MARGIN frames remain. scan_finish
// arrives at the same limits and the two must stay in agreement.
void trim_silence(audio_data* a) {
    float* s = a->samples;
    const uint64_t len = a->frames;
    uint64_t start = 0;
    while (start < len && !frame_is_loud(s + 2 * start)) start++;
    uint64_t end = len;
    while (end > start && !frame_is_loud(s + 2 * (end - 1))) end--;

    // The comparisons before subtracting keep the unsigned arithmetic from wrapping when the track
    // has less quiet than a margin at its start.
    uint64_t first = start > TRIM_MARGIN ? start - TRIM_MARGIN : 0;
    uint64_t last = end + TRIM_MARGIN < len ? end + TRIM_MARGIN : len;
    uint64_t kept = last - first;
    if (first) memmove(s, s + first * 2, kept * 2 * sizeof(float));
    a->frames = kept;
    apply_fades(s, 0, kept, kept);
}

// ---- loudness -------------------------------------------------------------------

struct biquad {
    // Coefficients are stored already divided by a0, and a1 and a2 are subtracted in the feedback.
    double b0, b1, b2, a1, a2;
};

struct k_weights {
    biquad shelf, hp;
};

// Builds the K-weighting used for loudness measurement: a high shelf around 1500 Hz followed by a
// high-pass at 38 Hz. The shelf leaves low frequencies at gain 1 and raises the top by A squared,
// 1.585 or 4 dB. The coefficients hold only for audio at QVA_RATE.
static k_weights make_k_weighting() {
    k_weights k;
    biquad* shelf = &k.shelf;
    biquad* hp = &k.hp;
    const double fs = QVA_RATE;
    const double A = 1.2589254117941673;
    double w0 = 2.0 * k_pi * 1500.0 / fs;
    double c = std::cos(w0), al = std::sin(w0) / std::sqrt(2.0), sa = std::sqrt(A);
    double a0 = (A + 1) - (A - 1) * c + 2 * sa * al;
    shelf->b0 = A * ((A + 1) + (A - 1) * c + 2 * sa * al) / a0;
    shelf->b1 = -2 * A * ((A - 1) + (A + 1) * c) / a0;
    shelf->b2 = A * ((A + 1) + (A - 1) * c - 2 * sa * al) / a0;
    shelf->a1 = 2 * ((A - 1) - (A + 1) * c) / a0;
    shelf->a2 = ((A + 1) - (A - 1) * c - 2 * sa * al) / a0;

    w0 = 2.0 * k_pi * 38.0 / fs;
    c = std::cos(w0);
    al = std::sin(w0) / (2.0 * 0.5);
    a0 = 1 + al;
    hp->b0 = (1 + c) / 2 / a0;
    hp->b1 = -(1 + c) / a0;
    hp->b2 = (1 + c) / 2 / a0;
    hp->a1 = -2 * c / a0;
    hp->a2 = (1 - al) / a0;
    return k;
}

static const k_weights g_kw = make_k_weighting();
// A tenth of a second at 44.1 kHz. Four in a row form the 400 ms block that meter_result gates,
// and each block starts one sub-block after the last, so neighbours overlap by three quarters.
static const uint64_t SUB_BLOCK = 4410;

void meter_init(loudness_meter* m) { *m = loudness_meter{}; }

void meter_free(loudness_meter* m) {
    free(m->p);
    m->p = nullptr;
}

// Filter memory, the running sum and the fill of the current sub-block are carried in the meter,
// so splitting a track differently gives the same result. They are written back only at the end;
// after a failed allocation the meter is not to be fed further.
int meter_add(loudness_meter* m, const float* s, uint64_t frames) {
    const biquad st1 = g_kw.shelf, st2 = g_kw.hp;
    double acc = m->acc;
    uint64_t in_sub = m->in_sub;
    // Both channels side by side, each lane computed as the scalar form would.
    typedef double v2d __attribute__((vector_size(16)));
    typedef float v2f __attribute__((vector_size(8)));
    v2d q0 = {m->z[0][0], m->z[1][0]}, q1 = {m->z[0][1], m->z[1][1]};
    v2d q2 = {m->z[0][2], m->z[1][2]}, q3 = {m->z[0][3], m->z[1][3]};
    for (uint64_t i = 0; i < frames; i++) {
        v2f xf;
        memcpy(&xf, s + 2 * i, sizeof xf);
        v2d x = __builtin_convertvector(xf, v2d);
        v2d y = st1.b0 * x + q0;
        q0 = st1.b1 * x - st1.a1 * y + q1;
        q1 = st1.b2 * x - st1.a2 * y;
        v2d y2 = st2.b0 * y + q2;
        q2 = st2.b1 * y - st2.a1 * y2 + q3;
        q3 = st2.b2 * y - st2.a2 * y2;
        // The squares of both channels go into one sum, so a sub-block's value is left power plus
        // right power, not their average. Left is added before right to keep the rounding fixed.
        acc += y2[0] * y2[0];
        acc += y2[1] * y2[1];
        if (++in_sub == SUB_BLOCK) {
            if (m->subs == m->cap) {
                uint64_t cap = m->cap * 2 + 1024;
                double* grown = (double*)qva_realloc(m->p, cap * sizeof(double));
                if (!grown) return 1;
                m->p = grown;
                m->cap = cap;
            }
            m->p[m->subs++] = acc / (double)SUB_BLOCK;
            acc = 0.0;
            in_sub = 0;
        }
    }
    for (int c = 0; c < 2; c++) {
        m->z[c][0] = q0[c];
        m->z[c][1] = q1[c];
        m->z[c][2] = q2[c];
        m->z[c][3] = q3[c];
    }
    m->acc = acc;
    m->in_sub = in_sub;
    return 0;
}

// Returns false, with lufs untouched, if there are fewer than four sub-blocks or nothing passes
// the gates. An unfinished sub-block at the end is ignored.
bool meter_result(const loudness_meter* m, double* lufs) {
    const uint64_t nsub = m->subs;
    const double* p = m->p;
    if (nsub < 4) return false;
    // The power that corresponds to -70 LUFS, that is 10^((-70 + 0.691) / 10), so blocks can be
    // compared without taking a logarithm each time.
    const double abs_gate = 1.1724653045822981e-7;
    // Each block needs three sub-blocks after its first, so ten sub-blocks give seven blocks.
    const uint64_t blocks = nsub - 3;
    double sum = 0.0;
    uint64_t count = 0;
    for (uint64_t i = 0; i < blocks; i++) {
        double zi = (p[i] + p[i + 1] + p[i + 2] + p[i + 3]) / 4.0;
        if (zi > abs_gate) {
            sum += zi;
            count++;
        }
    }
    if (!count) return false;
    // A tenth of the mean power is 10 dB below it: with a mean of 0.01, blocks at 0.001 or less
    // are left out of the second average, so quiet passages do not pull the result down.
    double rel_gate = 0.1 * (sum / (double)count);
    double sum2 = 0.0;
    uint64_t count2 = 0;
    for (uint64_t i = 0; i < blocks; i++) {
        double zi = (p[i] + p[i + 1] + p[i + 2] + p[i + 3]) / 4.0;
        if (zi > abs_gate && zi > rel_gate) {
            sum2 += zi;
            count2++;
        }
    }
    if (!count2) return false;
    double l = 10.0 * std::log10(sum2 / (double)count2) - 0.691;
    if (l < -70.0) return false;
    *lufs = l;
    return true;
}

// False covers both running out of memory and audio too short or quiet to measure; the caller
// cannot tell them apart here.
bool measure_loudness(const audio_data* a, double* lufs) {
    loudness_meter m;
    meter_init(&m);
    bool ok = meter_add(&m, a->samples, a->frames) == 0 && meter_result(&m, lufs);
    meter_free(&m);
    return ok;
}

// ---- trim and loudness in one pass ------------------------------------------------

void scan_init(track_scan* t, bool trim) {
    *t = track_scan{};
    t->trim = trim;
    meter_init(&t->meter);
}

void scan_free(track_scan* t) {
    frame_buf_free(&t->held);
    meter_free(&t->meter);
}

// Meters the held frames below `upto` (absolute), with the start fade; the end fade
// cannot reach them.
static int scan_commit(track_scan* t, uint64_t upto, uint64_t kept) {
    if (upto <= t->held_base) return 0;
    uint64_t n = upto - t->held_base;
    float* s = t->held.s;
    // The fade position is counted from the first kept frame, not from the start of the input.
    // Fading comes before metering so that the loudness is that of the trimmed track, and the drop
    // comes last because s points into the held buffer.
    apply_fades(s, t->held_base - t->first, n, kept);
    int rc = meter_add(&t->meter, s, n);
    frame_buf_drop(&t->held, n);
    t->held_base = upto;
    return rc;
}

// With trimming, frames are held back until it is certain that they belong to the kept part and
// that no end fade will touch them. Without it they go straight to the meter. Chunks may be of any
// size.
int scan_add(track_scan* t, const float* s, uint64_t frames) {
    if (!t->trim) {
        t->pos += frames;
        return meter_add(&t->meter, s, frames);
    }
    if (frame_buf_append(&t->held, s, frames)) return 1;
    uint64_t from = 0;  // frames before it hold no loud frame (the first loud one once found)
    if (!t->started) {
        while (from < frames && !frame_is_loud(s + 2 * from)) from++;
        if (from < frames) {
            uint64_t x = t->pos + from;
            t->started = true;
            t->first = x > TRIM_MARGIN ? x - TRIM_MARGIN : 0;
            // Cannot wrap: while the track is still quiet, held_base trails pos by at most
            // TRIM_MARGIN, and the first loud frame is at pos or later.
            frame_buf_drop(&t->held, t->first - t->held_base);
            t->held_base = t->first;
        }
    }
    if (t->started) {
        // The last loud frame: from the end back (in music, the last frame already is).
        uint64_t i = frames;
        while (i > from && !frame_is_loud(s + 2 * (i - 1))) i--;
        // end is exclusive and absolute. A chunk without a loud frame leaves it alone, so long
        // quiet stretches stay held until sound returns or the track ends.
        if (i > from) t->end = t->pos + i;
    }
    t->pos += frames;
    if (!t->started) {
        // Only the last TRIM_MARGIN quiet frames can become the leading margin.
        uint64_t keep_from = t->pos > TRIM_MARGIN ? t->pos - TRIM_MARGIN : 0;
        frame_buf_drop(&t->held, keep_from - t->held_base);
        t->held_base = keep_from;
        return 0;
    }
    // Frames before both the end fade of the last frame so far and the end fade of the
    // margin after the last loud frame are final. The kept length only matters to
    // frames near its end, so any value past them does.
    uint64_t safe = t->end + TRIM_MARGIN - FADE_FRAMES;
    // Until a full fade length has arrived, no frame is clear of a possible end fade, and the
    // subtraction below would wrap.
    if (t->pos < FADE_FRAMES) return 0;
    if (safe > t->pos - FADE_FRAMES) safe = t->pos - FADE_FRAMES;
    return scan_commit(t, safe, UINT64_MAX / 2);
}

// Gives the same limits as trim_silence, with last exclusive. Returns 1 only if metering ran out
// of memory; a track that cannot be measured returns 0 with measured false.
int scan_finish(track_scan* t, uint64_t* first, uint64_t* last, bool* measured, double* lufs) {
    *measured = false;
    if (!t->trim) {
        *first = 0;
        *last = t->pos;
    } else if (!t->started) {
        // All quiet: at most a margin is left, too short to measure.
        *first = t->pos > TRIM_MARGIN ? t->pos - TRIM_MARGIN : 0;
        *last = t->pos;
        return 0;
    } else {
        *first = t->first;
        *last = t->end + TRIM_MARGIN < t->pos ? t->end + TRIM_MARGIN : t->pos;
        // Now the real length is known, so the remaining frames get their end fade before the
        // meter sees them.
        if (scan_commit(t, *last, *last - *first)) return 1;
    }
    *measured = meter_result(&t->meter, lufs);
    return 0;
}

// ---- gain and limiter -------------------------------------------------------------

double clamp_gain_db(double target, double lufs) {
    double g = target - lufs;
    // The negated test also catches NaN, which becomes no gain at all. Otherwise a target of -14
    // against -50 LUFS asks for 36 dB and is held to 24.
    if (!(g >= -30.0)) g = std::isnan(g) ? 0.0 : -30.0;
    if (g > 24.0) g = 24.0;
    return g;
}

// About -1.5 dB relative to full scale.
static const float LIMIT_CEILING = 0.841f;

void limiter_init(limiter* l, double target, double lufs) {
    *l = limiter{};
    l->gain_db = clamp_gain_db(target, lufs);
    l->g = (float)std::pow(10.0, l->gain_db / 20.0);
    l->r = 1.0;
}

// Frame i leaves: m[i] is the minimum need over frames i .. i + W (cut at the end), the
// gain follows m with instant attack and a 60 ms release on its running mean.
static void limiter_emit(limiter* l, float* out) {
    // Frames i to i + W are live at once, so the rings need at least W + 1 slots or a push would
    // overwrite a frame not yet sent out.
    const uint64_t W = LIMIT_AHEAD, R = limiter::RING;
    static const double rel = std::exp(-1.0 / (QVA_RATE * 0.06));
    const uint64_t i = l->done;
    while (l->queue[l->head % R] < i) l->head++;
    // The queue holds frame numbers whose needs rise from head to tail, so once expired entries
    // are skipped, the head is the window's minimum.
    float m = l->need[l->queue[l->head % R] % R];
    l->m[i % R] = m;
    l->sum += m;
    // Keeps the sum over the last W minima: with W = 4, at frame 5 it covers frames 2 to 5. Early
    // on, cnt is the smaller number of frames seen so far.
    if (i >= W) l->sum -= l->m[(i - W) % R];
    uint64_t cnt = i + 1 < W ? i + 1 : W;
    double avg = l->sum / (double)cnt;
    // v is never above m, and the release only moves r up towards v, so r never exceeds what the
    // frame itself needs and the ceiling holds to within rounding. After a peak the mean keeps v
    // down while it climbs back.
    double v = m < avg ? (double)m : avg;
    if (v < l->r) l->r = v;
    else l->r = l->r + (v - l->r) * (1.0 - rel);
    float k = (float)l->r * l->g;
    out[0] = l->held[(i % R) * 2] * k;
    out[1] = l->held[(i % R) * 2 + 1] * k;
    l->done++;
}

// Returns the number of frames written, which lags the input by LIMIT_AHEAD: the first LIMIT_AHEAD
// frames of a track produce nothing until later ones arrive or limiter_finish is called. The peak
// is recorded before gain.
uint64_t limiter_push(limiter* l, const float* in, uint64_t frames, float* out) {
    const uint64_t R = limiter::RING;
    uint64_t n_out = 0;
    for (uint64_t f = 0; f < frames; f++) {
        const uint64_t t = l->pushed;
        float lv = std::fabs(in[2 * f]), rv = std::fabs(in[2 * f + 1]);
        // The louder channel decides for both, so the stereo image does not shift. A NaN in one
        // channel leaves the other to decide; with both NaN the comparison below is false and need
        // is 1.
        float pk = std::isnan(lv) ? rv : (rv > lv ? rv : lv);
        if (pk > l->peak) l->peak = pk;
        float q = pk * l->g;
        // Factor that brings the amplified peak down to the ceiling: a peak of 0.9 with gain 2
        // gives 1.8, and 0.841 / 1.8 = 0.467.
        float need = q > LIMIT_CEILING ? LIMIT_CEILING / q : 1.0f;
        if (need < 1.0f) l->limited = true;
        l->need[t % R] = need;
        l->held[(t % R) * 2] = in[2 * f];
        l->held[(t % R) * 2 + 1] = in[2 * f + 1];
        while (l->tail > l->head && l->need[l->queue[(l->tail - 1) % R] % R] >= need) l->tail--;
        // Earlier entries with an equal or larger need were just removed, since this frame
        // outlasts them. Needs of 0.9, 0.5 and 0.7 leave 0.5 and 0.7 queued. The newest frame is
        // always queued, so the queue is not empty when a frame is sent out.
        l->queue[l->tail++ % R] = t;
        l->pushed++;
        if (t >= LIMIT_AHEAD) limiter_emit(l, out + 2 * n_out++);
    }
    return n_out;
}

// Sends out the frames still held back, at most LIMIT_AHEAD, so out needs room for that many.
// Their windows shrink towards the end of the track.
uint64_t limiter_finish(limiter* l, float* out) {
    uint64_t n_out = 0;
    while (l->done < l->pushed) limiter_emit(l, out + 2 * n_out++);
    return n_out;
}

void limiter_result(const limiter* l, gain_result* out) {
    out->gain_db = l->gain_db;
    // Pure silence has no logarithm, so it is reported as -200 dB.
    out->peak_in_db = l->peak > 0.0f ? 20.0 * std::log10((double)l->peak) : -200.0;
    out->limited = l->limited;
}

int apply_gain_and_limit(audio_data* a, double target, double lufs, gain_result* out) {
    limiter* l = (limiter*)qva_alloc(sizeof(limiter));
    if (!l) return 1;
    limiter_init(l, target, lufs);
    // In place: frame i is written after frame i + W was read.
    uint64_t n = limiter_push(l, a->samples, a->frames, a->samples);
    // Continues right behind the frames already written, so the track keeps its length. A track no
    // longer than LIMIT_AHEAD is written entirely here.
    limiter_finish(l, a->samples + 2 * n);
    limiter_result(l, out);
    free(l);
    return 0;
}

// ---- dither -----------------------------------------------------------------------

int16_t dither_s16(float x, uint32_t* seed) {
    // Two different steps are taken from the same old state; the second becomes the next state.
    // One state step per sample means that samples must be processed in order to reproduce the
    // output.
    uint32_t x1 = *seed * 1664525u + 1013904223u;
    uint32_t x2 = *seed * 389569705u + 1196435762u;
    *seed = x2;
    // The difference of two values in [0, 1) gives triangular noise between -1 and 1 output steps.
    // After the shift by 8, each value has 24 bits and fits a float exactly.
    float noise = (float)(x1 >> 8) * 0x1p-24f - (float)(x2 >> 8) * 0x1p-24f;
    float v = std::nearbyint(x * 32767.0f + noise);
    // Clamping before the cast keeps it in range: -1.5 scales to about -49150 and becomes -32768.
    // NaN fails both comparisons and is caught by the test of v against itself.
    if (v < -32767.0f) return -32768;
    if (v > 32766.0f) return 32767;
    if (v != v) return 0;
    return (int16_t)v;
}

// Eight samples at a time: the generator's state for each lane jumped ahead from the
// block's first state (state_k = P[k] * state + Q[k]), rounding to nearest by adding and
// taking away 1.5 * 2^23, which is exact below 2^22; larger values clamp either way.
typedef uint32_t v8u __attribute__((vector_size(32)));
typedef int32_t v8i __attribute__((vector_size(32)));

struct dither_jump {
    v8u p, q;         // state of lane k from the block's first state
    uint32_t p8, q8;  // the next block's first state
};

// Composes the single step with itself, with arithmetic wrapping modulo 2^32. Lane 0 gets p = 1, q
// = 0, the unchanged state, and after eight rounds p and q make the jump to the next block.
static dither_jump make_dither_jump() {
    dither_jump j;
    uint32_t p = 1, q = 0;  // state_k = p * state + q
    for (int k = 0; k < 8; k++) {
        j.p[k] = p;
        j.q[k] = q;
        p *= 389569705u;
        q = q * 389569705u + 1196435762u;
    }
    j.p8 = p;
    j.q8 = q;
    return j;
}

static const dither_jump g_jump = make_dither_jump();

typedef int16_t v8s __attribute__((vector_size(16)));

// Whole blocks of eight; returns the samples done.
static inline __attribute__((always_inline)) size_t dither_blocks(const float* in, size_t samples, int16_t* out,
                                                                  uint32_t* seed) {
    const v8f round_k = {0x1.8p23f, 0x1.8p23f, 0x1.8p23f, 0x1.8p23f, 0x1.8p23f, 0x1.8p23f, 0x1.8p23f, 0x1.8p23f};
    uint32_t state = *seed;
    size_t i = 0;
    for (; i + 8 <= samples; i += 8) {
        v8u st = g_jump.p * state + g_jump.q;
        v8u x1 = st * 1664525u + 1013904223u;
        v8u x2 = st * 389569705u + 1196435762u;
        state = g_jump.p8 * state + g_jump.q8;
        // The shifted values are below 2^24, so the cast to signed cannot turn them negative, and
        // signed integers convert to float cheaply.
        v8f noise = __builtin_convertvector((v8i)(x1 >> 8), v8f) * 0x1p-24f -
                    __builtin_convertvector((v8i)(x2 >> 8), v8f) * 0x1p-24f;
        v8f x;
        memcpy(&x, in + i, sizeof x);
        v8f v = x * 32767.0f + noise;
        // At this size neighbouring floats are 1 apart, so the addition itself rounds: 100.3 +
        // 12582912 becomes 12583012, and subtracting leaves 100.
        v = (v + round_k) - round_k;
        v8i lo = v<-32767.0f, hi = v> 32766.0f, nan = v != v;
        // Limits and NaN are settled in float, in the same order as in dither_s16, so both integer
        // conversions below only see values that fit.
        v8f c = lo ? -32768.0f : (hi ? 32767.0f : (nan ? 0.0f : v));
        v8s r = __builtin_convertvector(__builtin_convertvector(c, v8i), v8s);
        memcpy(out + i, &r, sizeof r);
    }
    *seed = state;
    return i;
}

static size_t dither_blocks_base(const float* in, size_t samples, int16_t* out, uint32_t* seed) {
    return dither_blocks(in, samples, out, seed);
}

#if defined(__x86_64__) || defined(__i386__)
// The shared body is force-inlined here so that it is compiled with AVX2; a normal call would run
// the baseline code.
__attribute__((target("avx2"))) static size_t dither_blocks_avx2(const float* in, size_t samples, int16_t* out,
                                                                 uint32_t* seed) {
    return dither_blocks(in, samples, out, seed);
}
#endif

typedef size_t (*dither_fn)(const float*, size_t, int16_t*, uint32_t*);

static dither_fn pick_dither() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return dither_blocks_avx2;
#endif
    return dither_blocks_base;
}

static const dither_fn g_dither = pick_dither();

// The blocks leave seed where the scalar form would, so the rest continues the same noise: of 19
// samples, 16 go in two blocks and 3 one by one. Any split of a track into calls gives the same
// output.
void dither_block(const float* in, size_t samples, int16_t* out, uint32_t* seed) {
    size_t i = g_dither(in, samples, out, seed);
    for (; i < samples; i++) out[i] = dither_s16(in[i], seed);
}
