// bc3_decode.cpp - BC3 block decoding (both of the game's colour rules).
#include "bc3_decode.h"

namespace {

// Decodes BC3 blocks straight into the output image, without an intermediate tile buffer. The
// entry point checks the sizes, then hands each block its own source offset and the address of its
// top-left texel. The block decoder builds an alpha table and a colour palette from the endpoints,
// then looks up each texel's indices in them.
struct rgb {
    int r, g, b;
};

// Any rule other than BC3_PROMPTS takes the truncating division: 16 of 31 gives 131 there, against
// 132 by bit replication.
rgb expand(uint16_t c, int rule) {
    int r = c >> 11, g = (c >> 5) & 63, b = c & 31;
    if (rule == BC3_PROMPTS) return {(r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2)};
    return {r * 255 / 31, g * 255 / 63, b * 255 / 31};
}

// Weighted average, truncated; the weights must not sum to 0. Weights 2 and 1 on 255 and 0 give
// 170.
rgb mix(rgb a, int wa, rgb b, int wb) {
    int d = wa + wb;
    return {(wa * a.r + wb * b.r) / d, (wa * a.g + wb * b.g) / d, (wa * a.b + wb * b.b) / d};
}

void decode_block(const uint8_t* b, int rule, uint8_t* out, int stride) {
    int a0 = b[0], a1 = b[1];
    int alpha[8] = {a0, a1};
    if (a0 > a1) {
        for (int k = 1; k <= 6; k++) alpha[k + 1] = ((7 - k) * a0 + k * a1) / 7;
    } else {
        for (int k = 1; k <= 4; k++) alpha[k + 1] = ((5 - k) * a0 + k * a1) / 5;
        alpha[6] = 0;
        alpha[7] = 255;
    }
    uint64_t ai = 0;
    for (int i = 0; i < 6; i++) ai |= (uint64_t)b[2 + i] << (8 * i);
    uint16_t c0 = (uint16_t)(b[8] | (b[9] << 8)), c1 = (uint16_t)(b[10] | (b[11] << 8));
    rgb e0 = expand(c0, rule), e1 = expand(c1, rule);
    rgb pal[4] = {e0, e1, mix(e0, 2, e1, 1), mix(e0, 1, e1, 2)};
    // Replaces the two thirds with the midpoint and black; BC3_EYES keeps four colours whatever
    // the order.
    if (rule == BC3_PROMPTS && c0 <= c1) {
        pal[2] = mix(e0, 1, e1, 1);
        pal[3] = {0, 0, 0};
    }
    uint32_t ci = (uint32_t)b[12] | ((uint32_t)b[13] << 8) | ((uint32_t)b[14] << 16) | ((uint32_t)b[15] << 24);
    for (int t = 0; t < 16; t++) {
        // The stride is in bytes, so texel 5 lands one row down and 4 bytes in.
        uint8_t* p = out + (t / 4) * stride + (t % 4) * 4;
        const rgb& c = pal[(ci >> (2 * t)) & 3];
        p[0] = (uint8_t)c.r;
        p[1] = (uint8_t)c.g;
        p[2] = (uint8_t)c.b;
        p[3] = (uint8_t)alpha[(ai >> (3 * t)) & 7];
    }
}

}  // namespace

int bc3_decode(const uint8_t* blocks, size_t size, int width, int height, int rule, uint8_t* rgba) {
    if (!blocks || !rgba || width <= 0 || height <= 0 || width % 4 || height % 4) return -1;
    size_t bw = (size_t)width / 4, bh = (size_t)height / 4;
    // Larger input is accepted and the excess ignored.
    if (size < bw * bh * 16) return -1;
    int stride = width * 4;
    for (size_t by = 0; by < bh; by++)
        for (size_t bx = 0; bx < bw; bx++)
            decode_block(blocks + (by * bw + bx) * 16, rule, rgba + by * 4 * stride + bx * 16, stride);
    return 0;
}
