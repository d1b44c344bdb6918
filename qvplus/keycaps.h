// keycaps.h - keycap drawing for the keyboard prompt textures: key labels,
// one key / pair / cluster layouts in a glyph slot, keycap layers, arrow and
// mouse icons and outlined label text.
//
// Coordinates are slot units (texels of the target texture) with 4 canvas
// pixels per unit; pixel (i, j) has its centre at ((j + 0.5) / 4, (i + 0.5) / 4).
#pragma once

#include <cstdint>
#include <vector>

constexpr int KC_PX_PER_UNIT = 4;  // canvas pixels per unit

// Premultiplied RGBA floats (0..1), row by row, cleared to 0.
struct kc_canvas {
    int width = 0, height = 0;
    std::vector<float> px;
};
void kc_canvas_init(kc_canvas* c, int width, int height);

// Coverage values 0..1, row by row, in canvas pixels.
struct kc_bitmap {
    int width = 0, height = 0;
    std::vector<float> v;
};

enum { KL_TEXT = 0, KL_ARROW = 1, KL_MOUSE = 2 };
enum { ARROW_UP = 0, ARROW_RIGHT, ARROW_DOWN, ARROW_LEFT };
enum { MOUSE_LEFT = 0, MOUSE_RIGHT, MOUSE_MIDDLE, MOUSE_WHEEL_UP, MOUSE_WHEEL_DOWN, MOUSE_4, MOUSE_5 };

struct key_label {
    int kind = KL_TEXT;
    uint16_t text[16] = {0};  // UTF-16, NUL-terminated (kind KL_TEXT)
    int text_len = 0;
    uint16_t sub[8] = {0};  // small text above the main text, or empty
    int sub_len = 0;
    int variant = 0;  // ARROW_* or MOUSE_*
};

// The host's key slots (either may be NULL).
struct key_source {
    const char* (*key_name)(uint32_t key);
    int32_t (*key_label)(uint32_t key, char* buf, uint32_t size);
};

void key_label_of(uint16_t code, const key_source* src, key_label* out);

// Slot layouts; W and H are the slot's size in units.
enum { PAIR_DIAGONAL = 0, PAIR_PLUS = 1 };
void draw_one_key(kc_canvas* c, float W, float H, uint16_t code, const key_source* src);
void draw_key_pair(kc_canvas* c, float W, float H, uint16_t first, uint16_t second, int style, const key_source* src);
void draw_key_cluster(kc_canvas* c, float W, float H, uint16_t up, uint16_t down, uint16_t left, uint16_t right,
                      const key_source* src);

// One keycap; label NULL draws a keycap without a label.
void draw_keycap(kc_canvas* c, float x0, float y0, float x1, float y1, float r, const key_label* label);
void draw_mouse_icon(kc_canvas* c, float x0, float y0, float x1, float y1, int variant);

// Label text at size canvas pixels: 0, or -1 (too small, no font, nothing drawn).
int render_text(const uint16_t* text, int len, float size, bool condensed, kc_bitmap* out);
void arrow_bitmap(float side_units, int direction, kc_bitmap* out);
// A coverage bitmap centred at (cx, cy) units: outline of width v units, then the fill.
void draw_bitmap_outlined(kc_canvas* c, const kc_bitmap& b, float cx, float cy, float v);
