// bc3_decode.h - BC3 (DXT5) block decoding as the game does it. The game has two
// decoders that differ in the colour half of a block:
//   BC3_EYES     endpoints expanded as floor(c x 255 / 31) (/ 63 for green), always
//                four colours: c0, c1, (2 c0 + c1) / 3, (c0 + 2 c1) / 3;
//   BC3_PROMPTS  endpoints expanded by bit replication; four colours when c0 > c1,
//                else c0, c1, (c0 + c1) / 2 and black (the three-colour rule).
// Alpha is the same in both: eight values (a0 > a1) or six plus 0 and 255.
#pragma once

#include <cstddef>
#include <cstdint>

enum bc3_rule { BC3_EYES = 0, BC3_PROMPTS = 1 };

// Decodes width x height texels (multiples of 4) from blocks stored row by row, 16 bytes
// each, into rgba (4 bytes a texel, rows from the top). 0, or -1 when the sizes do not fit.
int bc3_decode(const uint8_t* blocks, size_t size, int width, int height, int rule, uint8_t* rgba);
