// cas_eyes.cpp - iris search, recolouring and DDS output of the eye textures.
#include "cas_eyes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "game_build.h"
#include "platform/platform.h"
#include "byte_order.h"

namespace {

double clamp01(double x) { return x < 0 ? 0 : (x > 1 ? 1 : x); }

double luminance(const uint8_t* p) { return (0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]) / 255.0; }

}  // namespace

// Takes the hue as a sector 0..6 and adds m so that the largest channel is 1. For h 210, s 50: hh
// 3.5, c 0.5, x 0.25, m 0.5, so the colour is (0.5, 0.75, 1.0) and lt about 0.704.
cas_eye_colour cas_eye_colour_of(int h, int s, int v) {
    double hh = std::fmod((double)h, 360.0) / 60.0;
    if (hh < 0) hh += 6;  // a negative hue counts from 360 down
    double sat = clamp01(s / 100.0);
    double c = sat, x = sat * (1 - std::fabs(std::fmod(hh, 2.0) - 1)), m = 1 - sat;
    double r, g, b;
    if (hh < 1) r = c, g = x, b = 0;
    else if (hh < 2) r = x, g = c, b = 0;
    else if (hh < 3) r = 0, g = c, b = x;
    else if (hh < 4) r = 0, g = x, b = c;
    else if (hh < 5) r = x, g = 0, b = c;
    else r = c, g = 0, b = x;
    cas_eye_colour out{r + m, g + m, b + m, 0, v / 100.0};
    // cas_eye_recolour divides by lt, so it must not be 0.
    out.lt = std::max(0.001, 0.299 * out.r + 0.587 * out.g + 0.114 * out.b);
    return out;
}

cas_iris cas_eye_find_iris(const uint8_t* rgba) {
    int count = 0;
    double sx = 0, sy = 0;
    for (int y = 0; y < CAS_EYE_SIZE; y++)
        for (int x = 0; x < CAS_EYE_SIZE; x++) {
            double px = x + 0.5, py = y + 0.5;
            double dx = px - 64, dy = py - 64;
            // Squared distances are compared, 1600 being 40 texels squared, which saves a root for
            // each texel.
            if (dx * dx + dy * dy >= 1600) continue;
            if (luminance(rgba + (y * CAS_EYE_SIZE + x) * 4) < 0.33) {
                count++;
                sx += px;
                sy += py;
            }
        }
    if (count < 50) return {64, 64, 27, count};
    // The radius follows from area = pi * r * r: 2290 dark texels give about 27.
    return {sx / count, sy / count, std::sqrt(count / std::numbers::pi), count};
}

// Works in two passes: the mean brightness of the ring is complete before the first texel is
// written, which is what lets in and out be the same buffer.
void cas_eye_recolour(const uint8_t* in, uint8_t* out, int h, int s, int v) {
    const cas_eye_colour t = cas_eye_colour_of(h, s, v);
    const cas_iris iris = cas_eye_find_iris(in);
    const double r = iris.r;
    // Ring weight of texel i at distance *d from the centre: 1 on the iris, 0 in the pupil
    // and outside, with soft edges of 2 and 1.5 texels.
    auto ring = [&](int i, double* d) {
        double dx = i % CAS_EYE_SIZE + 0.5 - iris.cx, dy = i / CAS_EYE_SIZE + 0.5 - iris.cy;
        *d = std::sqrt(dx * dx + dy * dy);
        // With r = 27 the weight rises from 0 at d 7.29 to 1 at 8.79, stays 1 up to 26 and is back
        // at 0 from 28 on.
        return clamp01((r + 1 - *d) * 0.5) * clamp01((*d - 0.27 * r) / 1.5);
    };
    double sum_lw = 0, sum_w = 0, d;
    for (int i = 0; i < CAS_EYE_SIZE * CAS_EYE_SIZE; i++) {
        double w = ring(i, &d);
        sum_lw += luminance(in + i * 4) * w;
        sum_w += w;
    }
    const double la = sum_w > 0 ? sum_lw / sum_w : 0.3;
    const double tc[3] = {t.r, t.g, t.b};
    for (int i = 0; i < CAS_EYE_SIZE * CAS_EYE_SIZE; i++) {
        const uint8_t* p = in + i * 4;
        uint8_t* o = out + i * 4;
        double l = luminance(p);
        // Highlights fade out of the repaint: full strength up to luminance 0.55, half at 0.65,
        // none from 0.75 on.
        double k = l < 0.55 ? 1 : 1 - std::min(1.0, (l - 0.55) / 0.2);
        double a = k * ring(i, &d);
        double q = (d - 0.72 * r) / (0.28 * r);
        // The outer 28 % of the radius darkens steadily, down to a factor of 0.65 at the edge.
        double rim = q < 0 ? 1 : 1 - 0.35 * std::min(1.0, q);
        // b is the luminance wanted: a texel as bright as the ring's mean gets 0.45 at v 100,
        // before the rim factor.
        double b = clamp01(rim * (l / la) * t.v * 0.45);
        uint8_t keep_alpha = p[3];
        // Scaling the colour by b / lt gives it luminance b, unless a channel is clamped; adding
        // 0.5 rounds to the nearest byte.
        for (int c = 0; c < 3; c++) o[c] = (uint8_t)(p[c] * (1 - a) + clamp01(tc[c] * b / t.lt) * 255 * a + 0.5);
        o[3] = keep_alpha;
    }
}

void cas_eye_dds(const uint8_t* rgba, std::vector<uint8_t>* file) {
    // Filling with zeros first covers the header fields that are not set below.
    file->assign(CAS_EYE_DDS_HEADER + CAS_EYE_BYTES, 0);
    uint8_t* h = file->data();
    memcpy(h, "DDS ", 4);
    put_le32(h + 4, 124);
    put_le32(h + 8, 0x0000100F);  // caps, height, width, pitch, pixel format
    put_le32(h + 12, CAS_EYE_SIZE);
    put_le32(h + 16, CAS_EYE_SIZE);
    put_le32(h + 20, CAS_EYE_SIZE * 4);
    put_le32(h + 76, 32);
    put_le32(h + 80, 0x00000041);  // RGB with alpha
    put_le32(h + 88, 32);
    // The masks put red in the lowest byte and alpha in the highest, the byte order of the RGBA
    // input, so the texels are copied unchanged.
    put_le32(h + 92, 0x000000FF);
    put_le32(h + 96, 0x0000FF00);
    put_le32(h + 100, 0x00FF0000);
    put_le32(h + 104, 0xFF000000);
    put_le32(h + 108, GAME_DDS_CAPS);  // texture
    memcpy(h + CAS_EYE_DDS_HEADER, rgba, CAS_EYE_BYTES);
}

int cas_eye_write(const char* path, const uint8_t* rgba) {
    std::vector<uint8_t> file;
    cas_eye_dds(rgba, &file);
    return plat_write_file_atomic(path, file.data(), file.size());
}
