// dsp.cpp - qvaudio's signal processing: stereo reduction, mixing, the windowed-sinc
// resampler, trimming with fades, integrated loudness, the look-ahead limiter, dither.
#include "dsp.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "qvaudio.h"

progress_fn dsp_progress = nullptr;
static constexpr double k_pi = std::numbers::pi;

static void report(uint64_t done, uint64_t total)
{
    if (dsp_progress && total) dsp_progress((double)done / (double)total);
}

void audio_free(audio_data* a)
{
    free(a->samples);
    a->samples = nullptr;
    a->frames = 0;
}

static float* alloc_floats(uint64_t count)
{
    if (count > SIZE_MAX / sizeof(float)) {
        qva_fail("out of memory (%zu bytes)", (size_t)SIZE_MAX);
        return nullptr;
    }
    return (float*)qva_alloc(count ? count * sizeof(float) : sizeof(float));
}

// ---- stereo reduction and mixing ------------------------------------------

int to_stereo(audio_data* a)
{
    const uint32_t ch = a->channels;
    const uint64_t n = a->frames;
    if (ch == 2) return 0;
    if (ch == 0) return qva_fail("unexpected decoder output (0 ch, %u Hz, 32 bit)", a->rate);
    const float k = 0.7071f;
    if (ch == 1) {
        float* out = alloc_floats(n * 2);
        if (!out) return 1;
        for (uint64_t i = 0; i < n; i++) out[2 * i] = out[2 * i + 1] = a->samples[i];
        free(a->samples);
        a->samples = out;
    } else {
        // In place: frame i is read from i * ch >= 2 * i before anything is written there.
        float* s = a->samples;
        for (uint64_t i = 0; i < n; i++) {
            const float* f = s + i * ch;
            float l = f[0] + k * f[2];
            float r = f[1] + k * f[2];
            if (ch >= 6) {
                l += k * f[4];
                r += k * f[5];
            }
            s[2 * i] = l;
            s[2 * i + 1] = r;
        }
        void* shrunk = realloc(s, n ? n * 2 * sizeof(float) : sizeof(float));
        if (shrunk) a->samples = (float*)shrunk;
    }
    a->channels = 2;
    return 0;
}

int mix_into(audio_data* work, const audio_data* add)
{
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

typedef float v4f __attribute__((vector_size(16)));

static inline v4f load4(const float* p)
{
    v4f v;
    memcpy(&v, p, sizeof v);
    return v;
}

static double cutoff(uint32_t rate)
{
    double f = (double)rate / QVA_RATE;
    return f > 1.0 ? 1.0 / f : 1.0;
}

uint32_t resample_half_length(uint32_t rate)
{
    return (uint32_t)std::ceil(32.0 / cutoff(rate));
}

uint64_t resample_out_frames(uint64_t frames, uint32_t rate)
{
    double f = (double)rate / QVA_RATE;
    return (uint64_t)std::floor((double)frames / f);
}

// Filter of one output frame: `taps` (a multiple of 8) taps against `taps`
// interleaved input frames. Four vector accumulators, each tap applied to left and
// right; the order of the additions is fixed, so results are reproducible.
typedef int v4i __attribute__((vector_size(16)));

static inline void filter_frame(const float* t, const float* x, uint32_t taps, float* out)
{
    const v4i lo = {0, 0, 1, 1}, hi = {2, 2, 3, 3};
    v4f a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
    for (uint32_t d = 0; d < taps; d += 8) {
        v4f t0 = load4(t + d), t1 = load4(t + d + 4);
        a0 += __builtin_shuffle(t0, lo) * load4(x + 2 * d);
        a1 += __builtin_shuffle(t0, hi) * load4(x + 2 * d + 4);
        a2 += __builtin_shuffle(t1, lo) * load4(x + 2 * d + 8);
        a3 += __builtin_shuffle(t1, hi) * load4(x + 2 * d + 12);
    }
    v4f s = (a0 + a1) + (a2 + a3);
    out[0] = s[0] + s[2];
    out[1] = s[1] + s[3];
}

int resample_44k(audio_data* a)
{
    if (a->rate == QVA_RATE) return 0;
    const double f = (double)a->rate / QVA_RATE;
    const double t = cutoff(a->rate);
    const uint32_t u = resample_half_length(a->rate);
    const uint32_t taps = 2 * u;
    const uint32_t padded = (taps + 7) / 8 * 8;
    const uint64_t n = resample_out_frames(a->frames, a->rate);

    float* out = alloc_floats(n * 2);
    if (!out) return 1;
    float* tab = n ? alloc_floats((uint64_t)(PHASES + 1) * padded) : nullptr;
    float* window = n ? alloc_floats((uint64_t)padded * 2) : nullptr;
    if (n && (!tab || !window)) {
        free(out);
        free(tab);
        return 1;
    }

    // Phase tables: Blackman-windowed sinc, each normalised to unity gain.
    double* taps_d = n ? (double*)qva_alloc(taps * sizeof(double)) : nullptr;
    if (n && !taps_d) {
        free(out);
        free(tab);
        free(window);
        return 1;
    }
    for (uint32_t g = 0; n && g <= PHASES; g++) {
        double sum = 0.0;
        for (uint32_t d = 0; d < taps; d++) {
            double x = ((double)u - 1.0 - d) + (double)g / PHASES;
            double h = x / u;
            double v = 0.0;
            if (std::fabs(h) < 1.0) {
                double w = 0.42 + 0.5 * std::cos(k_pi * h) + 0.08 * std::cos(2.0 * k_pi * h);
                double xt = x * t;
                double s = std::fabs(xt) < 1e-9 ? 1.0 : std::sin(k_pi * xt) / (k_pi * xt);
                v = w * s;
            }
            taps_d[d] = v;
            sum += v;
        }
        float* row = tab + (size_t)g * padded;
        for (uint32_t d = 0; d < padded; d++) row[d] = d < taps ? (float)((double)(float)taps_d[d] / sum) : 0.0f;
    }
    free(taps_d);

    const float* in = a->samples;
    const uint64_t frames = a->frames;
    for (uint64_t i = 0; i < n; i++) {
        double p = (double)i * f;
        double jf = std::floor(p);
        int64_t j = (int64_t)jf;
        uint32_t k = (uint32_t)((p - jf) * PHASES + 0.5);   // round to nearest, 0 .. 1024
        const float* row = tab + (size_t)k * padded;
        int64_t start = j - (int64_t)u + 1;
        if (start >= 0 && (uint64_t)start + padded <= frames) {
            filter_frame(row, in + start * 2, padded, out + i * 2);
        } else {
            // Near the ends: positions outside the signal contribute nothing.
            for (uint32_t d = 0; d < padded; d++) {
                int64_t pos = start + d;
                bool inside = d < taps && pos >= 0 && (uint64_t)pos < frames;
                window[2 * d] = inside ? in[pos * 2] : 0.0f;
                window[2 * d + 1] = inside ? in[pos * 2 + 1] : 0.0f;
            }
            filter_frame(row, window, padded, out + i * 2);
        }
        if ((i & 0xfffff) == 0) report(i, n);
    }
    free(tab);
    free(window);
    free(a->samples);
    a->samples = out;
    a->frames = n;
    a->rate = QVA_RATE;
    return 0;
}

// ---- trimming -----------------------------------------------------------------

void trim_silence(audio_data* a)
{
    const float quiet = 0.00178f;
    const uint64_t margin = 2205, fade = 220;
    float* s = a->samples;
    const uint64_t len = a->frames;
    auto loud = [&](uint64_t i) {
        return !(std::fabs(s[2 * i]) < quiet && std::fabs(s[2 * i + 1]) < quiet);
    };
    uint64_t start = 0;
    while (start < len && !loud(start)) start++;
    uint64_t end = len;
    while (end > start && !loud(end - 1)) end--;

    uint64_t first = start > margin ? start - margin : 0;
    uint64_t last = end + margin < len ? end + margin : len;
    uint64_t kept = last - first;
    if (first) memmove(s, s + first * 2, kept * 2 * sizeof(float));
    a->frames = kept;

    uint64_t n = kept < fade ? kept : fade;
    for (uint64_t u = 0; u < n; u++) {
        float k = (float)u / (float)fade;
        s[2 * u] *= k;
        s[2 * u + 1] *= k;
        uint64_t b = kept - 1 - u;
        s[2 * b] *= k;
        s[2 * b + 1] *= k;
    }
}

// ---- loudness -------------------------------------------------------------------

struct biquad {
    double b0, b1, b2, a1, a2;
};

static void k_weighting(biquad* shelf, biquad* hp)
{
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
}

bool measure_loudness(const audio_data* a, double* lufs)
{
    const uint64_t sub = 4410;
    const uint64_t nsub = a->frames / sub;
    if (nsub < 4) return false;
    biquad st1, st2;
    k_weighting(&st1, &st2);

    double* p = (double*)malloc(nsub * sizeof(double));
    if (!p) return false;
    // State per channel: stage 1 (z1, z2), stage 2 (z1, z2).
    double z[2][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}};
    const float* s = a->samples;
    for (uint64_t b = 0; b < nsub; b++) {
        double acc = 0.0;
        for (uint64_t i = b * sub; i < (b + 1) * sub; i++) {
            for (int c = 0; c < 2; c++) {
                double x = s[2 * i + c];
                double* q = z[c];
                double y = st1.b0 * x + q[0];
                q[0] = st1.b1 * x - st1.a1 * y + q[1];
                q[1] = st1.b2 * x - st1.a2 * y;
                double y2 = st2.b0 * y + q[2];
                q[2] = st2.b1 * y - st2.a1 * y2 + q[3];
                q[3] = st2.b2 * y - st2.a2 * y2;
                acc += y2 * y2;
            }
        }
        p[b] = acc / (double)sub;
        if ((b & 63) == 0) report(b, nsub);
    }

    const double abs_gate = 1.1724653045822981e-7;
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
    bool ok = false;
    if (count) {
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
        if (count2) {
            double l = 10.0 * std::log10(sum2 / (double)count2) - 0.691;
            if (l >= -70.0) {
                *lufs = l;
                ok = true;
            }
        }
    }
    free(p);
    return ok;
}

// ---- gain and limiter -------------------------------------------------------------

double clamp_gain_db(double target, double lufs)
{
    double g = target - lufs;
    if (!(g >= -30.0)) g = std::isnan(g) ? 0.0 : -30.0;
    if (g > 24.0) g = 24.0;
    return g;
}

int apply_gain_and_limit(audio_data* a, double target, double lufs, gain_result* out)
{
    const float ceiling = 0.841f;
    const uint64_t n = a->frames;
    const uint64_t W = 220;
    float* s = a->samples;
    out->gain_db = clamp_gain_db(target, lufs);
    const float g = (float)std::pow(10.0, out->gain_db / 20.0);

    // need[i]: the gain frame i may take; r[] later reuses it for the final gains.
    float* need = alloc_floats(n);
    if (!need) return 1;
    float peak_in = 0.0f;
    bool limited = false;
    for (uint64_t i = 0; i < n; i++) {
        float l = std::fabs(s[2 * i]), r = std::fabs(s[2 * i + 1]);
        float pk = std::isnan(l) ? r : (r > l ? r : l);
        if (pk > peak_in) peak_in = pk;
        float q = pk * g;
        need[i] = q > ceiling ? ceiling / q : 1.0f;
        if (need[i] < 1.0f) limited = true;
    }
    out->peak_in_db = peak_in > 0.0f ? 20.0 * std::log10((double)peak_in) : -200.0;
    out->limited = limited;

    if (!limited) {
        for (uint64_t i = 0; i < n * 2; i++) s[i] *= g;
        free(need);
        return 0;
    }

    // m[i] = min(need[i .. i + W]), with a monotonic index queue from the back.
    float* m = alloc_floats(n);
    if (!m) {
        free(need);
        return 1;
    }
    enum { QN = 256 };                       // > W + 1 entries ever queued
    uint64_t queue[QN];
    uint64_t head = 0, tail = 0;             // entries queue[head % QN .. tail % QN)
    for (uint64_t k = n; k-- > 0;) {
        while (tail > head && need[queue[(tail - 1) % QN]] >= need[k]) tail--;
        queue[tail++ % QN] = k;
        while (queue[head % QN] > k + W) head++;
        m[k] = need[queue[head % QN]];
    }
    report(1, 3);

    const double rel = std::exp(-1.0 / (QVA_RATE * 0.06));
    double r = 1.0, sum = 0.0;
    for (uint64_t i = 0; i < n; i++) {
        sum += m[i];
        if (i >= W) sum -= m[i - W];
        uint64_t cnt = i + 1 < W ? i + 1 : W;
        double avg = sum / (double)cnt;
        double v = m[i] < avg ? (double)m[i] : avg;
        if (v < r) r = v;
        else r = r + (v - r) * (1.0 - rel);
        need[i] = (float)r;
    }
    free(m);
    for (uint64_t i = 0; i < n; i++) {
        float k = need[i] * g;
        s[2 * i] *= k;
        s[2 * i + 1] *= k;
    }
    free(need);
    return 0;
}

// ---- dither -----------------------------------------------------------------------

int16_t dither_s16(float x, uint32_t* seed)
{
    uint32_t x1 = *seed * 1664525u + 1013904223u;
    uint32_t x2 = *seed * 389569705u + 1196435762u;
    *seed = x2;
    float noise = (float)(x1 >> 8) * 0x1p-24f - (float)(x2 >> 8) * 0x1p-24f;
    float v = std::nearbyint(x * 32767.0f + noise);
    if (v < -32767.0f) return -32768;
    if (v > 32766.0f) return 32767;
    if (v != v) return 0;
    return (int16_t)v;
}

void dither_block(const float* in, size_t samples, int16_t* out, uint32_t* seed)
{
    for (size_t i = 0; i < samples; i++) out[i] = dither_s16(in[i], seed);
}
