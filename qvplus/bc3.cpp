// bc3.cpp - BC3 encoder (principal axis extremes refined by a weighted least-squares pass,
// nearest palette entries) and the matching decoder.
#include "bc3.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Alpha half: a0 = largest, a1 = smallest; each texel the nearest of the eight values
// (the first of equally near ones).
static void encode_alpha(const uint8_t* rgba, uint8_t* out) {
    uint8_t al[16];
    int a0 = 0, a1 = 255;
    for (int i = 0; i < 16; i++) {
        al[i] = rgba[i * 4 + 3];
        if (al[i] > a0) a0 = al[i];
        if (al[i] < a1) a1 = al[i];
    }
    out[0] = (uint8_t)a0;
    out[1] = (uint8_t)a1;
    uint64_t bits = 0;
    if (a0 != a1) {
        int pal[8] = {a0, a1};
        for (int k = 1; k <= 6; k++) pal[k + 1] = ((7 - k) * a0 + k * a1 + 3) / 7;
        uint8_t idx[16];
#if defined(__SSE2__)
        const __m128i a = _mm_loadu_si128((const __m128i*)al);
        __m128i best = _mm_set1_epi8((char)0xff), index = _mm_setzero_si128();
        for (int k = 0; k < 8; k++) {
            const __m128i p = _mm_set1_epi8((char)pal[k]);
            const __m128i d = _mm_or_si128(_mm_subs_epu8(a, p), _mm_subs_epu8(p, a));  // |a - p|
            const __m128i lower = _mm_min_epu8(best, d);
            const __m128i nearer = _mm_andnot_si128(_mm_cmpeq_epi8(lower, best), _mm_set1_epi8(-1));
            index = _mm_or_si128(_mm_andnot_si128(nearer, index), _mm_and_si128(nearer, _mm_set1_epi8((char)k)));
            best = lower;
        }
        _mm_storeu_si128((__m128i*)idx, index);
#else
        for (int i = 0; i < 16; i++) {
            int best_d = 256;
            for (int k = 0; k < 8; k++) {
                int d = al[i] > pal[k] ? al[i] - pal[k] : pal[k] - al[i];
                if (d < best_d) best_d = d, idx[i] = (uint8_t)k;
            }
        }
#endif
        for (int i = 0; i < 16; i++) bits |= (uint64_t)idx[i] << (3 * i);
    }
    for (int i = 0; i < 6; i++) out[2 + i] = (uint8_t)(bits >> (8 * i));
}

// Clamps first, since endpoints extended along an axis or solved by least squares can leave 0 to
// 255 and would spill into neighbouring bit fields. Then rounds to nearest: 128 becomes 16 in red
// or blue and 32 in green.
static uint16_t quantise565(const float* c) {
    int q[3];
    const float top[3] = {31.0f, 63.0f, 31.0f};
    for (int k = 0; k < 3; k++) {
        float v = c[k] < 0 ? 0 : (c[k] > 255 ? 255 : c[k]);
        q[k] = (int)(v * top[k] / 255.0f + 0.5f);
    }
    return (uint16_t)((q[0] << 11) | (q[1] << 5) | q[2]);
}

// Copies the high bits into the empty low bits so that the full range is reached: 31 gives 248 | 7
// = 255, and 16 gives 128 | 4 = 132.
static void expand565(uint16_t c, int* rgb) {
    int r = c >> 11, g = (c >> 5) & 63, b = c & 31;
    rgb[0] = (r << 3) | (r >> 2);
    rgb[1] = (g << 2) | (g >> 4);
    rgb[2] = (b << 3) | (b >> 2);
}

// One block's texels as the colour passes read them: channels apart, and each texel's
// weight in the block's error, its premultiplied share (alpha squared).
struct colour_block {
    alignas(16) float c[3][16];
    uint32_t weight[16];
    int32_t wc[3][16];  // weight x channel
};

// Colour indices of the 16 texels for endpoints c0 >= c1: each the nearest of the four
// palette colours by squared RGB distance (the first of equally near ones); *error is the
// weighted sum of those distances. Distances are sums of integer squares below 2^24, so
// float arithmetic is exact here.
static uint32_t colour_indices(const colour_block& b, uint16_t c0, uint16_t c1, uint64_t* error) {
    int p[4][3];
    expand565(c0, p[0]);
    expand565(c1, p[1]);
    for (int k = 0; k < 3; k++) {
        p[2][k] = (2 * p[0][k] + p[1][k]) / 3;
        p[3][k] = (p[0][k] + 2 * p[1][k]) / 3;
    }
    alignas(16) int32_t idx[16];
    alignas(16) float dist[16];
#if defined(__SSE2__)
    for (int g = 0; g < 16; g += 4) {
        const __m128i ones = _mm_set1_epi32(1);
        const __m128 r = _mm_load_ps(b.c[0] + g), gr = _mm_load_ps(b.c[1] + g), bl = _mm_load_ps(b.c[2] + g);
        __m128 best = _mm_set1_ps(1e30f);
        __m128i index = _mm_setzero_si128(), j = _mm_setzero_si128();
        for (int e = 0; e < 4; e++, j = _mm_add_epi32(j, ones)) {
            const __m128 dr = _mm_sub_ps(r, _mm_set1_ps((float)p[e][0]));
            const __m128 dg = _mm_sub_ps(gr, _mm_set1_ps((float)p[e][1]));
            const __m128 db = _mm_sub_ps(bl, _mm_set1_ps((float)p[e][2]));
            const __m128 d = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dr, dr), _mm_mul_ps(dg, dg)), _mm_mul_ps(db, db));
            const __m128i nearer = _mm_castps_si128(_mm_cmplt_ps(d, best));
            index = _mm_or_si128(_mm_andnot_si128(nearer, index), _mm_and_si128(nearer, j));
            best = _mm_min_ps(d, best);
        }
        _mm_store_si128((__m128i*)(idx + g), index);
        _mm_store_ps(dist + g, best);
    }
#else
    for (int i = 0; i < 16; i++) {
        float best = 1e30f;
        for (int e = 0; e < 4; e++) {
            float dr = b.c[0][i] - p[e][0], dg = b.c[1][i] - p[e][1], db = b.c[2][i] - p[e][2];
            float d = dr * dr + dg * dg + db * db;
            if (d < best) best = d, idx[i] = e;
        }
        dist[i] = best;
    }
#endif
    uint32_t bits = 0;
    uint64_t e = 0;
    for (int i = 0; i < 16; i++) {
        bits |= (uint32_t)idx[i] << (2 * i);
        e += (uint64_t)b.weight[i] * (uint32_t)dist[i];
    }
    *error = e;
    return bits;
}

// Weighted least-squares endpoints for fixed indices: the two colours a (share 1, 0, 2/3,
// 1/3 by index) and b (the rest) that minimise the block's error. Sums are exact integers
// (shares in thirds). false when the indices leave the system singular (every weighted
// texel on one share).
static bool least_squares_endpoints(const colour_block& b, uint32_t bits, float* ea, float* eb) {
    int64_t wsum[4] = {0, 0, 0, 0}, csum[4][3] = {};
    for (int i = 0; i < 16; i++) {
        int j = (bits >> (2 * i)) & 3;
        wsum[j] += b.weight[i];
        for (int k = 0; k < 3; k++) csum[j][k] += b.wc[k][i];
    }
    static const int share[4] = {3, 0, 2, 1};  // of a, in thirds; b's is 3 - share
    int64_t aa = 0, ab = 0, bb = 0, ax[3] = {0, 0, 0}, bx[3] = {0, 0, 0};
    for (int j = 0; j < 4; j++) {
        int sa = share[j], sb = 3 - share[j];
        aa += wsum[j] * sa * sa, ab += wsum[j] * sa * sb, bb += wsum[j] * sb * sb;
        for (int k = 0; k < 3; k++) ax[k] += csum[j][k] * sa, bx[k] += csum[j][k] * sb;
    }
    int64_t det = aa * bb - ab * ab;  // in ninths squared
    if (det <= 0) return false;
    double scale = 3.0 / (double)det;
    for (int k = 0; k < 3; k++) {
        ea[k] = (float)((double)(ax[k] * bb - bx[k] * ab) * scale);
        eb[k] = (float)((double)(bx[k] * aa - ax[k] * ab) * scale);
    }
    return true;
}

// For each 8-bit value, the 5-bit (or 6-bit) endpoints a and b whose palette entry
// (2 a + b) / 3 comes nearest to it (a == b when one endpoint alone is nearest).
struct single_fit {
    uint8_t a[2][256], b[2][256];
    single_fit() {
        for (int s = 0; s < 2; s++) {
            int top = s ? 63 : 31, best[256];
            for (int& v : best) v = INT32_MAX;
            auto expand = [&](int q) { return s ? (q << 2) | (q >> 4) : (q << 3) | (q >> 2); };
            for (int x = 0; x <= top; x++)
                for (int y = 0; y <= top; y++) {
                    int ex = expand(x), ey = expand(y), got = x == y ? ex : (2 * ex + ey) / 3;
                    // the nearest entry, then the closer pair of endpoints
                    for (int v = got - 8 < 0 ? 0 : got - 8; v <= got + 8 && v < 256; v++) {
                        int d = (got - v) * (got - v) * 65536 + (ex - ey) * (ex - ey);
                        if (d < best[v]) best[v] = d, a[s][v] = (uint8_t)x, b[s][v] = (uint8_t)y;
                    }
                }
        }
    }
};
static const single_fit k_single_fit;

// Endpoints for one colour: each channel from the table. Writes c0 > c1 (indices 2 or 3)
// or c0 == c1 (indices 0).
static void single_colour_endpoints(const int* rgb, uint16_t* c0, uint16_t* c1, uint32_t* bits) {
    uint16_t a =
        (uint16_t)((k_single_fit.a[0][rgb[0]] << 11) | (k_single_fit.a[1][rgb[1]] << 5) | k_single_fit.a[0][rgb[2]]);
    uint16_t b =
        (uint16_t)((k_single_fit.b[0][rgb[0]] << 11) | (k_single_fit.b[1][rgb[1]] << 5) | k_single_fit.b[0][rgb[2]]);
    if (a == b) {
        *c0 = *c1 = a, *bits = 0;
    } else if (a > b) {
        *c0 = a, *c1 = b, *bits = 0xAAAAAAAAu;  // index 2: (2 c0 + c1) / 3
    } else {
        *c0 = b, *c1 = a, *bits = 0xFFFFFFFFu;  // index 3: (c0 + 2 c1) / 3
    }
}

static void encode_colour(const uint8_t* rgba, uint8_t* out, bool extremes_only) {
    // Mean and covariance with weights 50 (visible) and 1 (alpha 0): integer sums, exact.
    colour_block cb;
    int32_t n = 0, sum[3] = {0, 0, 0}, sq[6] = {0, 0, 0, 0, 0, 0};  // rr rg rb gg gb bb
    uint32_t first_rgb = 0;
    bool seen = false, one_colour = true;
    for (int i = 0; i < 16; i++) {
        const uint8_t* t = rgba + i * 4;
        int32_t w = t[3] ? 50 : 1, r = t[0], g = t[1], b = t[2];
        n += w;
        sum[0] += w * r, sum[1] += w * g, sum[2] += w * b;
        sq[0] += w * r * r, sq[1] += w * r * g, sq[2] += w * r * b;
        sq[3] += w * g * g, sq[4] += w * g * b, sq[5] += w * b * b;
        uint32_t weight = (uint32_t)t[3] * t[3];
        cb.weight[i] = weight;
        for (int k = 0; k < 3; k++) {
            cb.c[k][i] = t[k];
            cb.wc[k][i] = (int32_t)(weight * t[k]);
        }
        if (t[3]) {
            uint32_t rgb = (uint32_t)r | (uint32_t)g << 8 | (uint32_t)b << 16;
            one_colour &= !seen || rgb == first_rgb;
            first_rgb = rgb, seen = true;
        }
    }
    float m[3], cov[6];
    for (int k = 0; k < 3; k++) m[k] = (float)sum[k] / (float)n;
    const int pair[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
    const float inv_n2 = 1.0f / ((float)n * (float)n);
    for (int c = 0; c < 6; c++)  // n x sum of w x (x - mean)(y - mean), over n squared
        cov[c] = (float)((int64_t)sq[c] * n - (int64_t)sum[pair[c][0]] * sum[pair[c][1]]) * inv_n2;
    // Principal axis: the grey start times the covariance to the 8th power (three squarings;
    // every entry stays below the trace to that power, under 3 x 16256, so floats hold it),
    // then normalised once.
    float p[6];
    for (int c = 0; c < 6; c++) p[c] = cov[c];
    for (int sq_step = 0; sq_step < 3; sq_step++) {
        float q[6] = {p[0] * p[0] + p[1] * p[1] + p[2] * p[2], p[0] * p[1] + p[1] * p[3] + p[2] * p[4],
                      p[0] * p[2] + p[1] * p[4] + p[2] * p[5], p[1] * p[1] + p[3] * p[3] + p[4] * p[4],
                      p[1] * p[2] + p[3] * p[4] + p[4] * p[5], p[2] * p[2] + p[4] * p[4] + p[5] * p[5]};
        for (int c = 0; c < 6; c++) p[c] = q[c];
    }
    float axis[3] = {0.577f, 0.577f, 0.577f};
    {
        float v[3] = {p[0] + p[1] + p[2], p[1] + p[3] + p[4], p[2] + p[4] + p[5]};
        float tr = p[0] + p[3] + p[5];
        auto longest = [](const float* u) {
            float a = std::fabs(u[0]), b = std::fabs(u[1]), c = std::fabs(u[2]);
            return a > b ? (a > c ? a : c) : (b > c ? b : c);
        };
        if (!(longest(v) > 1e-6f * tr)) {
            // The grey start is orthogonal to the spread (a red-to-green ramp): the column
            // of the widest channel.
            int c = p[0] >= p[3] && p[0] >= p[5] ? 0 : (p[3] >= p[5] ? 1 : 2);
            const int col[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
            for (int k = 0; k < 3; k++) v[k] = p[col[c][k]];
        }
        float big = longest(v);
        if (big > 0) {  // scaled to at most 1 before the length is taken
            for (int k = 0; k < 3; k++) v[k] /= big;
            float inv = 1.0f / std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            for (int k = 0; k < 3; k++) axis[k] = v[k] * inv;
        }
    }
    // Extremes of the visible texels' projections.
    float lo = 1e30f, hi = -1e30f;
    for (int i = 0; i < 16; i++) {
        float t = (cb.c[0][i] - m[0]) * axis[0] + (cb.c[1][i] - m[1]) * axis[1] + (cb.c[2][i] - m[2]) * axis[2];
        bool visible = rgba[i * 4 + 3] != 0;
        float tl = visible ? t : 1e30f, th = visible ? t : -1e30f;
        lo = tl < lo ? tl : lo;
        hi = th > hi ? th : hi;
    }
    int visible_rgb[3] = {(int)(first_rgb & 0xff), (int)(first_rgb >> 8 & 0xff), (int)(first_rgb >> 16)};
    float e0[3], e1[3];
    for (int k = 0; k < 3; k++) e0[k] = m[k] + axis[k] * hi, e1[k] = m[k] + axis[k] * lo;
    uint16_t c0 = quantise565(e0), c1 = quantise565(e1);
    if (c0 < c1) {
        uint16_t t = c0;
        c0 = c1;
        c1 = t;
    }
    uint32_t bits = 0;
    if (!extremes_only && one_colour) {
        // every visible texel the same colour: the nearest palette entry any endpoints give
        single_colour_endpoints(visible_rgb, &c0, &c1, &bits);
    } else if (!extremes_only) {
        // Least-squares passes from the extremes' indices, each kept while it lowers the error.
        uint64_t err;
        bits = colour_indices(cb, c0, c1, &err);  // all 0 when c0 == c1
        for (int pass = 0; pass < 1 && err > 0; pass++) {
            float a[3], b[3];
            if (!least_squares_endpoints(cb, bits, a, b)) break;
            uint16_t r0 = quantise565(a), r1 = quantise565(b);
            if (r0 < r1) {
                uint16_t t = r0;
                r0 = r1;
                r1 = t;
            }
            if (r0 == r1) break;
            uint64_t rerr;
            uint32_t rbits = colour_indices(cb, r0, r1, &rerr);
            if (rerr >= err) break;
            c0 = r0, c1 = r1, bits = rbits, err = rerr;
        }
    } else if (c0 != c1) {
        uint64_t err;
        bits = colour_indices(cb, c0, c1, &err);
    }
    out[0] = (uint8_t)c0;
    out[1] = (uint8_t)(c0 >> 8);
    out[2] = (uint8_t)c1;
    out[3] = (uint8_t)(c1 >> 8);
    for (int i = 0; i < 4; i++) out[4 + i] = (uint8_t)(bits >> (8 * i));
}

void bc3_encode_block(const uint8_t* rgba, uint8_t* out, int options) {
    bool transparent = true;
    for (int i = 0; i < 16 && transparent; i++) transparent = rgba[i * 4 + 3] == 0;
    if (transparent) {
        memset(out, 0, BC3_BLOCK_BYTES);
        return;
    }
    encode_alpha(rgba, out);
    encode_colour(rgba, out + 8, options & BC3_EXTREMES);
}

void bc3_decode_block(const uint8_t* b, uint8_t* rgba, int rule) {
    int a0 = b[0], a1 = b[1], ap[8] = {a0, a1};
    // The order of the ends selects the table: eight steps here, otherwise six steps plus fixed 0
    // and 255.
    if (a0 > a1) {
        for (int k = 1; k <= 6; k++) ap[k + 1] = ((7 - k) * a0 + k * a1) / 7;
    } else {
        for (int k = 1; k <= 4; k++) ap[k + 1] = ((5 - k) * a0 + k * a1) / 5;
        ap[6] = 0;
        ap[7] = 255;
    }
    uint64_t abits = 0;
    for (int i = 0; i < 6; i++) abits |= (uint64_t)b[2 + i] << (8 * i);
    uint16_t c0 = (uint16_t)(b[8] | (b[9] << 8)), c1 = (uint16_t)(b[10] | (b[11] << 8));
    int p[4][3];
    if (rule == BC3_EYES) {
        for (int e = 0; e < 2; e++) {
            uint16_t c = e ? c1 : c0;
            // Truncation can differ by one from bit replication: 16 gives 131 here and 132 in
            // expand565.
            p[e][0] = (c >> 11) * 255 / 31;
            p[e][1] = ((c >> 5) & 63) * 255 / 63;
            p[e][2] = (c & 31) * 255 / 31;
        }
    } else {
        expand565(c0, p[0]);
        expand565(c1, p[1]);
    }
    for (int k = 0; k < 3; k++) {
        // BC3_EYES ignores the endpoint order and always builds four colours.
        if (c0 > c1 || rule == BC3_EYES) {
            p[2][k] = (int)((2.0 * p[0][k] + p[1][k]) / 3.0);
            p[3][k] = (int)((p[0][k] + 2.0 * p[1][k]) / 3.0);
        } else {
            p[2][k] = (int)((p[0][k] + p[1][k]) / 2.0);
            // Black affects colour alone; the texel's alpha still comes from the alpha half.
            p[3][k] = 0;
        }
    }
    uint32_t cbits = (uint32_t)b[12] | ((uint32_t)b[13] << 8) | ((uint32_t)b[14] << 16) | ((uint32_t)b[15] << 24);
    for (int i = 0; i < 16; i++) {
        int ci = (cbits >> (2 * i)) & 3;
        rgba[i * 4] = (uint8_t)p[ci][0];
        rgba[i * 4 + 1] = (uint8_t)p[ci][1];
        rgba[i * 4 + 2] = (uint8_t)p[ci][2];
        rgba[i * 4 + 3] = (uint8_t)ap[(abits >> (3 * i)) & 7];
    }
}

static bool valid_size(uint32_t w, uint32_t h) { return w && h && w % 4 == 0 && h % 4 == 0; }

int bc3_encode(const uint8_t* rgba, uint32_t width, uint32_t height, std::vector<uint8_t>* out, int options) {
    if (!rgba || !out || !valid_size(width, height)) return -1;
    // Sixteen bytes for 16 texels is one byte a texel. The size_t cast keeps the product from
    // wrapping at 32 bits. Bad arguments return earlier and leave the output untouched.
    out->assign((size_t)width * height, 0);
    uint8_t block[64];
    uint8_t* dst = out->data();
    for (uint32_t by = 0; by < height; by += 4) {
        for (uint32_t bx = 0; bx < width; bx += 4, dst += BC3_BLOCK_BYTES) {
            // Copies four texels from each of four image rows: at width 8, bx 4 and by 0, row 1
            // starts at byte (8 + 4) * 4 = 48.
            for (int r = 0; r < 4; r++) memcpy(block + r * 16, rgba + ((size_t)(by + r) * width + bx) * 4, 16);
            bc3_encode_block(block, dst, options);
        }
    }
    return 0;
}

// No input size is passed, so the caller must supply at least width x height bytes of blocks.
int bc3_decode(const uint8_t* blocks, uint32_t width, uint32_t height, std::vector<uint8_t>* rgba, int rule) {
    if (!blocks || !rgba || !valid_size(width, height)) return -1;
    rgba->assign((size_t)width * height * 4, 0);
    uint8_t block[64];
    const uint8_t* src = blocks;
    for (uint32_t by = 0; by < height; by += 4) {
        for (uint32_t bx = 0; bx < width; bx += 4, src += BC3_BLOCK_BYTES) {
            bc3_decode_block(src, block, rule);
            for (int r = 0; r < 4; r++) memcpy(rgba->data() + ((size_t)(by + r) * width + bx) * 4, block + r * 16, 16);
        }
    }
    return 0;
}
