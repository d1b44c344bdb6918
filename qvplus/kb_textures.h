// kb_textures.h - keyboard prompt textures: the game textures holding button
// glyphs, their glyph slots, composition of keycap canvases into texture
// levels, BC3 blocks kept from the game's texture, and DDS files.
#pragma once

#include "game_build.h"
#include "keycaps.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Keyboard bindings in the input record's button order.
enum kb_button {
    KB_CROSS,
    KB_CIRCLE,
    KB_SQUARE,
    KB_TRIANGLE,
    KB_L1,
    KB_R1,
    KB_L2,
    KB_R2,
    KB_L3,
    KB_R3,
    KB_START,
    KB_SELECT,
    KB_UP,
    KB_DOWN,
    KB_LEFT,
    KB_RIGHT,
    KB_LS_UP,
    KB_LS_DOWN,
    KB_LS_LEFT,
    KB_LS_RIGHT,
    KB_RS_UP,
    KB_RS_DOWN,
    KB_RS_LEFT,
    KB_RS_RIGHT,
    KB_BUTTONS
};

struct kb_source_texture {
    const char* file;        // below the game's DATA folder
    uint32_t size;           // bytes: the whole file is BC3 block data
    uint32_t width, height;  // texels
    uint8_t format;
    uint64_t key;
};
enum { KB_FONT_TEXTURE = 0, KB_TEXTURES = 3 };
extern const kb_source_texture kb_source_textures[KB_TEXTURES];

enum { SLOT_ONE = 0, SLOT_PAIR_DIAGONAL, SLOT_PAIR_PLUS, SLOT_CLUSTER };
struct kb_font_slot {
    uint16_t x, w, h;   // texels of the font texture; top edge at y = 1
    uint8_t layout;     // SLOT_*
    uint8_t button[4];  // kb_button; pairs use two, clusters up, down, left, right
};
enum { KB_FONT_SLOTS = 23 };
extern const kb_font_slot kb_font_slots[KB_FONT_SLOTS];

struct kb_screen_slot {
    uint8_t texture;          // 1 or 2
    uint16_t x0, y0, x1, y1;  // texels
    bool round;               // the game's glyph is a disc
    uint8_t button;
};
enum { KB_SCREEN_SLOTS = 5 };
extern const kb_screen_slot kb_screen_slots[KB_SCREEN_SLOTS];

// XXH3-64 of the bytes, seeded with the format and the size.
uint64_t texture_key(const void* data, size_t len, uint8_t format, uint32_t width, uint32_t height);

// Key code shown for a button: directions take the left stick when bound, else the d-pad.
uint16_t kb_binding(const uint16_t* codes, int button);

// An RGBA8 image, row by row.
struct kb_image {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> px;
};

// Draws one font slot's layout on a cleared 4w x 4h canvas.
void kb_draw_font_slot(kc_canvas* c, const kb_font_slot& s, const uint16_t* codes, const key_source* src);

// Writes a slot canvas into level L (0..2) of the font texture: each texel is
// the mean of Q x Q canvas pixels (Q = 1, 2, 4), alpha x 128, straight colour;
// the slot lands at S x slot x, y = S (S = 4, 2, 1).
void kb_font_level_put(kb_image* level, int L, const kc_canvas& c, const kb_font_slot& s);

// Clears a loading-screen slot (round: only texels inside the inscribed ellipse).
void kb_screen_clear(kb_image* img, const kb_screen_slot& s);
// Lays a slot canvas (4 pixels per texel) over the image at (x0, y0).
void kb_screen_put(kb_image* img, const kc_canvas& c, uint32_t x0, uint32_t y0);

// Texel rectangle [x0, x1) x [y0, y1).
struct kb_rect {
    uint32_t x0, y0, x1, y1;
};

// Copies each 4 x 4 block that overlaps none of the rectangles from the
// game's block data into the encoded data (same size, BC3, width x height).
void kb_keep_blocks(uint8_t* encoded, const uint8_t* original, uint32_t width, uint32_t height, const kb_rect* touched,
                    size_t count);

// The font texture's replacement: four times the game's size, three levels
// (16384 x 240, 8192 x 120, 4096 x 60), BC3. With the game's block data, the
// smallest level keeps the game's blocks outside the slot columns.
enum { KB_FONT_LEVELS = 3 };
int kb_draw_font_texture(const uint8_t* original, const uint16_t* codes, const key_source* src,
                         std::vector<std::vector<uint8_t>>* levels);
// A loading screen (texture 1 or 2) from the game's block data: its slots redrawn
// as keycaps, every other block the game's own.
int kb_draw_screen_texture(int texture, const uint8_t* original, const uint16_t* codes, const key_source* src,
                           std::vector<uint8_t>* out);

// DDS (BC3) files: the 128-byte header, then each level's blocks, largest first.
enum { DDS_HEADER_BYTES = 128 };
void dds_header(uint8_t* out, uint32_t width, uint32_t height, uint32_t levels);
int dds_write(const char* path, uint32_t width, uint32_t height,
              const std::vector<std::vector<uint8_t>>& levels);  // atomic (.tmp, then rename)
// Reads a BC3 DDS file written here: its size and each level's blocks.
int dds_read(const std::string& bytes, uint32_t* width, uint32_t* height, std::vector<std::vector<uint8_t>>* levels);
