// cas_eyes.h - eye colour textures of the character editor: finding the iris in a
// decoded 128 x 128 eye texture, repainting it in a hue / saturation / value and the
// uncompressed DDS file the host serves in place of the game's texture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum { CAS_EYE_SIZE = 128, CAS_EYE_BYTES = CAS_EYE_SIZE * CAS_EYE_SIZE * 4, CAS_EYE_DDS_HEADER = 128 };

// The colour at full value, its luminance (at least 0.001) and the value factor.
struct cas_eye_colour {
    double r, g, b;
    double lt;
    double v;
};
// h in degrees (any, taken modulo 360), s 0..100 (clamped), v percent (not clamped).
cas_eye_colour cas_eye_colour_of(int h, int s, int v);

struct cas_iris {
    double cx, cy;  // centre in texel coordinates (texel x covers x .. x + 1)
    double r;       // radius
    int dark;       // dark texels found near the image centre
};
// The mean of the dark texels (luminance below 0.33) within 40 texels of the centre, and
// the radius of a disc of their area; (64, 64) and 27 with fewer than 50 of them.
cas_iris cas_eye_find_iris(const uint8_t* rgba);

// Repaints the iris ring of a 128 x 128 RGBA image (in and out may be the same buffer):
// the pupil, the white and bright highlights keep their texels, alpha is kept.
void cas_eye_recolour(const uint8_t* in, uint8_t* out, int h, int s, int v);

// The DDS file of a 128 x 128 RGBA image: a 128-byte header, then the texels.
void cas_eye_dds(const uint8_t* rgba, std::vector<uint8_t>* file);
// Writes it through "<path>.tmp" and a rename; 0, or -1 with no file left behind.
int cas_eye_write(const char* path, const uint8_t* rgba);
