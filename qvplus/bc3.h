// bc3.h - BC3 (DXT5) block encoding and decoding of RGBA8 images.
//
// The encoder never writes a block whose first colour endpoint is below the
// second: the game's decoder reads c0 <= c1 as the three-colour mode, so
// every block has c0 > c1, or c0 == c1 with all colour indices 0.
#pragma once

#include <cstdint>
#include <vector>

enum { BC3_BLOCK_BYTES = 16 };

// The game decodes colour halves in two ways:
//   BC3_PROMPTS  endpoints expanded by bit replication; c0 <= c1 is the three-colour
//                mode (midpoint and black);
//   BC3_EYES     endpoints expanded as floor(c x 255 / 31) (/ 63 for green), always
//                four colours (the eye textures of the character editor).
enum bc3_rule { BC3_PROMPTS = 0, BC3_EYES = 1 };

// Encoder options. The default starts from the extremes of the texels' projections on their
// principal axis and refines them by weighted least squares (each texel counted by its alpha
// squared, as it shows over the background), a pass kept only while it lowers the block's
// error; a block of one visible colour takes the endpoints whose palette comes nearest to it.
// BC3_EXTREMES keeps the extremes as they are.
enum { BC3_EXTREMES = 1 };

// One 4 x 4 block: rgba holds 16 texels row by row (64 bytes).
void bc3_encode_block(const uint8_t* rgba, uint8_t* out, int options = 0);
void bc3_decode_block(const uint8_t* block, uint8_t* rgba, int rule = BC3_PROMPTS);

// Whole images; width and height must be non-zero multiples of 4.
// The block data is width x height bytes, blocks in row order.
int bc3_encode(const uint8_t* rgba, uint32_t width, uint32_t height, std::vector<uint8_t>* out, int options = 0);
int bc3_decode(const uint8_t* blocks, uint32_t width, uint32_t height, std::vector<uint8_t>* rgba,
               int rule = BC3_PROMPTS);
