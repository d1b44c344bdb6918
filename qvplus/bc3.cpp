// bc3.cpp - BC3 encoder (principal axis endpoints, nearest palette entries, an optional
// least-squares endpoint pass) and the matching decoder.
#include "bc3.h"

#include <cmath>
#include <cstring>

// Turns RGBA images into 16-byte blocks and back, one 4 x 4 tile at a time. The image functions
// copy each tile through a 64-byte buffer, so the block functions see 16 adjacent texels whatever
// the image width. A block is an alpha half in bytes 0 to 7 and a colour half in bytes 8 to 15,
// and the two are encoded independently. Each half stores two endpoints and an index per texel. No
// state is kept between blocks.
static void encode_alpha(const uint8_t* rgba, uint8_t* out) {
    int a0 = 0, a1 = 255;
    for (int i = 0; i < 16; i++) {
        int a = rgba[i * 4 + 3];
        if (a > a0) a0 = a;
        if (a < a1) a1 = a;
    }
    // The larger value goes first, because the decoder picks its eight-value table when a0 > a1.
    out[0] = (uint8_t)a0;
    out[1] = (uint8_t)a1;
    uint64_t bits = 0;
    // With equal ends all indices stay 0. The decoder then uses its six-value table, where index 0
    // is still a0.
    if (a0 != a1) {
        int pal[8] = {a0, a1};
        // Indices 0 and 1 are the ends, and 2 to 7 walk from a0 towards a1: ends 70 and 0 give 70,
        // 0, 60, 50, 40, 30, 20, 10.
        for (int k = 1; k <= 6; k++) pal[k + 1] = ((7 - k) * a0 + k * a1 + 3) / 7;
        for (int i = 0; i < 16; i++) {
            int a = rgba[i * 4 + 3], best = 0, best_d = 1 << 30;
            for (int k = 0; k < 8; k++) {
                int d = a > pal[k] ? a - pal[k] : pal[k] - a;
                if (d < best_d) best_d = d, best = k;
            }
            // Texel i owns bits 3i to 3i + 2, so 16 texels fill 48 bits, written below as six
            // bytes, lowest first.
            bits |= (uint64_t)best << (3 * i);
        }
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

// Colour indices of the 16 texels for endpoints c0 > c1 (nearest of the four palette colours);
// the block's squared error over its visible texels (all of them when none is).
static uint32_t colour_indices(const uint8_t* rgba, bool any_alpha, uint16_t c0, uint16_t c1, double* error) {
    int p[4][3];
    expand565(c0, p[0]);
    expand565(c1, p[1]);
    // These thirds truncate as bc3_decode_block does for c0 > c1, so the error is measured against
    // the colours that BC3_PROMPTS decoding yields. Channels 255 and 0 give 170 and 85.
    for (int k = 0; k < 3; k++) {
        p[2][k] = (2 * p[0][k] + p[1][k]) / 3;
        p[3][k] = (p[0][k] + 2 * p[1][k]) / 3;
    }
    uint32_t bits = 0;
    double e = 0;
    for (int i = 0; i < 16; i++) {
        const uint8_t* t = rgba + i * 4;
        int best = 0, best_d = 1 << 30;
        for (int j = 0; j < 4; j++) {
            int dr = t[0] - p[j][0], dg = t[1] - p[j][1], db = t[2] - p[j][2];
            int d = dr * dr + dg * dg + db * db;
            if (d < best_d) best_d = d, best = j;
        }
        bits |= (uint32_t)best << (2 * i);
        // A hidden texel still gets an index, but its colour must not influence which endpoints
        // win.
        if (!any_alpha || t[3]) e += best_d;
    }
    *error = e;
    return bits;
}

// Least-squares endpoints for fixed indices: the two colours a (weight 1, 0, 2/3, 1/3 by
// index) and b (the rest) that minimise the squared error of the visible texels. false when
// the indices leave the system singular (all texels on one weight).
static bool least_squares_endpoints(const uint8_t* rgba, bool any_alpha, uint32_t bits, float* a, float* b) {
    static const float wa[4] = {1.0f, 0.0f, 2.0f / 3.0f, 1.0f / 3.0f};
    // Sums for the 2 x 2 normal equations; the matrix is shared by the three channels, and ax and
    // bx hold their right-hand sides.
    float aa = 0, ab = 0, bb = 0, ax[3] = {0, 0, 0}, bx[3] = {0, 0, 0};
    for (int i = 0; i < 16; i++) {
        if (any_alpha && !rgba[i * 4 + 3]) continue;
        float al = wa[(bits >> (2 * i)) & 3], be = 1.0f - al;
        aa += al * al, ab += al * be, bb += be * be;
        for (int k = 0; k < 3; k++) ax[k] += al * rgba[i * 4 + k], bx[k] += be * rgba[i * 4 + k];
    }
    float det = aa * bb - ab * ab;
    // With all texels on index 0, aa is 16 while ab and bb are 0, so det is 0 and b could be
    // anything.
    if (std::fabs(det) < 1e-6f) return false;
    for (int k = 0; k < 3; k++) {
        // Cramer's rule. With eight texels on index 0 and eight on index 1, aa = bb = 8 and ab =
        // 0, so a and b are the plain means of the two groups. Results may fall outside 0 to 255;
        // quantise565 clamps them.
        a[k] = (ax[k] * bb - bx[k] * ab) / det;
        b[k] = (bx[k] * aa - ax[k] * ab) / det;
    }
    return true;
}

// Fits a line through the texel colours: weighted mean, covariance, then power iteration for the
// main axis. The extreme projections on that line become the endpoints, which are quantised and
// ordered before indices are chosen. With refine, those indices feed least_squares_endpoints once
// and the better result is written.
static void encode_colour(const uint8_t* rgba, uint8_t* out, bool refine) {
    float w[16], wsum = 0, m[3] = {0, 0, 0};
    bool any_alpha = false;
    for (int i = 0; i < 16; i++) {
        any_alpha |= rgba[i * 4 + 3] != 0;
        // Hidden texels pull slightly on the mean and axis. Their weight is above 0, so wsum
        // cannot be 0 in the division below.
        w[i] = rgba[i * 4 + 3] ? 1.0f : 0.02f;
        wsum += w[i];
        for (int k = 0; k < 3; k++) m[k] += w[i] * rgba[i * 4 + k];
    }
    for (int k = 0; k < 3; k++) m[k] /= wsum;
    float cov[6] = {0, 0, 0, 0, 0, 0};  // rr rg rb gg gb bb
    for (int i = 0; i < 16; i++) {
        float d0 = rgba[i * 4] - m[0], d1 = rgba[i * 4 + 1] - m[1], d2 = rgba[i * 4 + 2] - m[2];
        cov[0] += w[i] * d0 * d0;
        cov[1] += w[i] * d0 * d1;
        cov[2] += w[i] * d0 * d2;
        cov[3] += w[i] * d1 * d1;
        cov[4] += w[i] * d1 * d2;
        cov[5] += w[i] * d2 * d2;
    }
    float axis[3] = {0.577f, 0.577f, 0.577f};
    // Each step multiplies the axis by the covariance matrix and normalises it, which turns it
    // towards the direction of greatest spread.
    for (int step = 0; step < 6; step++) {
        float v[3] = {cov[0] * axis[0] + cov[1] * axis[1] + cov[2] * axis[2],
                      cov[1] * axis[0] + cov[3] * axis[1] + cov[4] * axis[2],
                      cov[2] * axis[0] + cov[4] * axis[1] + cov[5] * axis[2]};
        float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        if (len < 0.000001f) {
            // The grey start is orthogonal to the spread (a red-to-green ramp):
            // start again from the covariance column of the widest channel.
            int c = cov[0] >= cov[3] && cov[0] >= cov[5] ? 0 : (cov[3] >= cov[5] ? 1 : 2);
            const int col[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
            // For a red-to-green ramp the column is (v, -v, 0), which normalises to about (0.707,
            // -0.707, 0).
            float u[3] = {cov[col[c][0]], cov[col[c][1]], cov[col[c][2]]};
            float ul = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
            // A block of one colour has no covariance column to use: the grey axis stays, the
            // projections are about 0 and both endpoints land on the mean.
            if (step > 0 || ul < 0.000001f) break;
            for (int k = 0; k < 3; k++) axis[k] = u[k] / ul;
            continue;
        }
        for (int k = 0; k < 3; k++) axis[k] = v[k] / len;
    }
    float lo = 0, hi = 0;
    bool first = true;
    for (int i = 0; i < 16; i++) {
        // Hidden texels must not stretch the endpoint range.
        if (any_alpha && !rgba[i * 4 + 3]) continue;
        float t =
            (rgba[i * 4] - m[0]) * axis[0] + (rgba[i * 4 + 1] - m[1]) * axis[1] + (rgba[i * 4 + 2] - m[2]) * axis[2];
        // The first visible texel sets both limits. Starting from 0 would force the mean into the
        // range, although hidden texels may have shifted it to one side of all the visible ones.
        if (first || t < lo) lo = t;
        if (first || t > hi) hi = t;
        first = false;
    }
    float e0[3], e1[3];
    for (int k = 0; k < 3; k++) e0[k] = m[k] + axis[k] * hi, e1[k] = m[k] + axis[k] * lo;
    uint16_t c0 = quantise565(e0), c1 = quantise565(e1);
    // Swapping before the indices are chosen keeps c0 >= c1 without having to remap any index.
    if (c0 < c1) {
        uint16_t t = c0;
        c0 = c1;
        c1 = t;
    }
    uint32_t bits = 0;
    // Equal endpoints keep all indices at 0, because under BC3_PROMPTS index 3 would decode to
    // black.
    if (c0 != c1) {
        double err;
        bits = colour_indices(rgba, any_alpha, c0, c1, &err);
        float a[3], b[3];
        // A block with zero error cannot improve, so the solve is skipped.
        if (refine && err > 0 && least_squares_endpoints(rgba, any_alpha, bits, a, b)) {
            uint16_t r0 = quantise565(a), r1 = quantise565(b);
            if (r0 < r1) {
                uint16_t t = r0;
                r0 = r1;
                r1 = t;
            }
            double rerr = 0;
            // If the refined endpoints quantise to the same colour, the first result stands.
            if (r0 != r1) {
                uint32_t rbits = colour_indices(rgba, any_alpha, r0, r1, &rerr);
                // Endpoints and indices are replaced together, since these indices were chosen for
                // r0 and r1 in their final order. A tie keeps the first result.
                if (rerr < err) c0 = r0, c1 = r1, bits = rbits;
            }
        }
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
    // Sixteen zero bytes decode to black with alpha 0 in every texel, so colours stored under a
    // fully transparent block are not preserved.
    if (transparent) {
        memset(out, 0, BC3_BLOCK_BYTES);
        return;
    }
    encode_alpha(rgba, out);
    encode_colour(rgba, out + 8, options & BC3_REFINE);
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
