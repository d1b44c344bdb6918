// keycaps.cpp - key labels, slot layouts, keycap layers, icons and outlined text.
#include "keycaps.h"

#include "platform/plat_text.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Works out what a key should say and paints it as a keycap or mouse icon on a float RGBA canvas.
// The slot functions at the end look up labels with key_label_of, divide the slot's space and call
// draw_keycap or draw_mouse_icon. Those stack rounded boxes and outlined bitmaps from back to
// front, and every pixel is finally blended by composite. Geometry is in units that KC_PX_PER_UNIT
// turns into pixels. The canvas must be set up by kc_canvas_init first, and its colours stay
// premultiplied by alpha.
struct rgb {
    float r, g, b;
};
constexpr rgb col(int r, int g, int b) { return {r / 255.0f, g / 255.0f, b / 255.0f}; }

const rgb RIM = col(205, 205, 212), INNER_RIM = col(24, 24, 27);
const rgb FACE_TOP = col(64, 64, 70), FACE_BOTTOM = col(20, 20, 23);
const rgb TOP_TOP = col(112, 112, 119), TOP_BOTTOM = col(46, 46, 52);
const rgb MOUSE_TOP = col(96, 96, 103), MOUSE_BOTTOM = col(40, 40, 45);
const rgb LABEL = col(250, 250, 250), OUTLINE = col(24, 24, 27);
const rgb WHITE = {1, 1, 1}, BLACK = {0, 0, 0};
const rgb LIT = col(236, 236, 242);
const float HIGHLIGHT_OPACITY = 0.13f, SHADOW_OPACITY = 0.55f, LIT_OPACITY = 0.9f;

// Edges and corner radius in units, y pointing down. The radius may be too large for the box;
// rbox_distance limits it.
struct rrect {
    float x0, y0, x1, y1, r;
};

float clamp01(float v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }
float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Signed distance (units) from the point to the rounded box; negative inside.
float rbox_distance(const rrect& b, float px, float py) {
    float hx = (b.x1 - b.x0) * 0.5f, hy = (b.y1 - b.y0) * 0.5f;
    // Limits the radius to half the shorter side, so an oversized one gives a pill shape instead
    // of a broken outline.
    float r = std::min(b.r, std::min(hx, hy));
    if (r < 0) r = 0;
    // Symmetry folds the point into one quadrant and measures it against the box shrunk by r. For
    // a 10 x 10 box with r = 2, the centre gives -3 on both axes and a distance of -5; a point 2
    // units right of the box gives 4 - 2 = 2.
    float qx = std::fabs(px - (b.x0 + hx)) - (hx - r), qy = std::fabs(py - (b.y0 + hy)) - (hy - r);
    float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
    return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - r;
}

void composite(kc_canvas* c, int x, int y, float cov, const rgb& k) {
    // Pixels off the canvas are ignored, so callers may draw shapes that hang over its edge.
    if (cov <= 0 || x < 0 || y < 0 || x >= c->width || y >= c->height) return;
    if (cov > 1) cov = 1;
    float* p = &c->px[((size_t)y * c->width + x) * 4];
    float keep = 1 - cov;
    // Source-over with premultiplied colour: the new colour is scaled by its coverage and what
    // lies below keeps the rest. The same rule for alpha keeps colour and alpha consistent for the
    // later division.
    p[0] = k.r * cov + p[0] * keep;
    p[1] = k.g * cov + p[1] * keep;
    p[2] = k.b * cov + p[2] * keep;
    p[3] = cov + p[3] * keep;
}

// Pixel index range covering [lo, hi] units plus a margin, clipped to n.
void pixel_span(float lo, float hi, float margin, int n, int* a, int* b) {
    *a = std::max(0, (int)std::floor((lo - margin) * KC_PX_PER_UNIT));
    *b = std::min(n, (int)std::ceil((hi + margin) * KC_PX_PER_UNIT) + 1);
}

// Filled rounded rectangle with a vertical gradient, optionally clipped to a
// second rounded rectangle; one canvas pixel of edge smoothing.
void fill_rrect(kc_canvas* c, const rrect& b, const rgb& top, const rgb& bottom, float opacity,
                const rrect* clip = nullptr) {
    // Skips empty boxes, which also keeps the gradient's division by the height valid.
    if (b.x1 <= b.x0 || b.y1 <= b.y0) return;
    int i0, i1, j0, j1;
    pixel_span(b.y0, b.y1, 0.5f, c->height, &i0, &i1);
    pixel_span(b.x0, b.x1, 0.5f, c->width, &j0, &j1);
    float hgt = b.y1 - b.y0;
    for (int i = i0; i < i1; i++) {
        // Samples at the pixel centre. The gradient position is clamped because the span includes
        // rows just outside the box.
        float py = (i + 0.5f) / KC_PX_PER_UNIT, t = clamp01((py - b.y0) / hgt);
        rgb k = {top.r + (bottom.r - top.r) * t, top.g + (bottom.g - top.g) * t, top.b + (bottom.b - top.b) * t};
        for (int j = j0; j < j1; j++) {
            float px = (j + 0.5f) / KC_PX_PER_UNIT;
            // Four pixels per unit turn the distance into pixels: coverage is 0.5 on the edge, 1
            // at 0.125 units inside and 0 at 0.125 outside. The factor 4 has to match
            // KC_PX_PER_UNIT.
            float cov = clamp01(0.5f - 4 * rbox_distance(b, px, py));
            // The smaller of two coverages gives the overlap of both shapes, with smooth edges on
            // either.
            if (clip) cov = std::min(cov, clamp01(0.5f - 4 * rbox_distance(*clip, px, py)));
            composite(c, j, i, cov * opacity, k);
        }
    }
}

void soft_shadow(kc_canvas* c, const rrect& r) {
    // The shadow is the shape itself moved right and down, so it shows mainly along those two
    // sides.
    rrect s = {r.x0 + 0.55f, r.y0 + 0.8f, r.x1 + 0.55f, r.y1 + 0.8f,
               std::min(r.r, std::min((r.x1 - r.x0) * 0.5f, (r.y1 - r.y0) * 0.5f))};
    int i0, i1, j0, j1;
    pixel_span(s.y0, s.y1, 1.0f, c->height, &i0, &i1);
    pixel_span(s.x0, s.x1, 1.0f, c->width, &j0, &j1);
    for (int i = i0; i < i1; i++) {
        float py = (i + 0.5f) / KC_PX_PER_UNIT;
        for (int j = j0; j < j1; j++) {
            // Fades over 1.6 units: 1 at 0.8 units inside the edge, 0 at 0.8 outside, which the
            // 1.0 margin above covers. The cubic below rounds off both ends of the ramp; at the
            // edge it gives 0.5, so opacity 0.275.
            float q = clamp01(0.5f - rbox_distance(s, (j + 0.5f) / KC_PX_PER_UNIT, py) / 1.6f);
            composite(c, j, i, SHADOW_OPACITY * q * q * (3 - 2 * q), BLACK);
        }
    }
}

rrect inset(const rrect& b, float l, float t, float r, float bot, float radius) {
    return {b.x0 + l, b.y0 + t, b.x1 - r, b.y1 - bot, radius};
}

// Shadow, rim, inner rim and face; returns the face.
rrect keycap_body(kc_canvas* c, const rrect& b, const rgb& face_top, const rgb& face_bottom) {
    // Painted from back to front: each layer covers the middle of the one before and leaves a
    // ring, the rim 0.9 units wide and the dark inner rim from 0.9 to 2.
    soft_shadow(c, b);
    fill_rrect(c, b, RIM, RIM, 1);
    fill_rrect(c, inset(b, 0.9f, 0.9f, 0.9f, 0.9f, std::max(0.2f, b.r - 0.9f)), INNER_RIM, INNER_RIM, 1);
    rrect face = inset(b, 2, 2, 2, 2, std::max(0.2f, b.r - 2));
    fill_rrect(c, face, face_top, face_bottom, 1);
    return face;
}

int utf16_len(const uint16_t* s) {
    int n = 0;
    while (s[n]) n++;
    return n;
}

// Width a key wants for its label at key height e.
float wanted_width(const key_label& l, float e, float mouse_factor) {
    if (l.kind == KL_ARROW) return e;
    if (l.kind == KL_MOUSE) return mouse_factor * e;
    int n = l.text_len;
    if (n <= 1) return e;
    if (n == 2) return 1.1f * e;
    // Longer labels widen the key linearly: five letters want 0.32 x 5 + 0.55 = 2.15 times the
    // height. Callers cap this to the room they have.
    return (0.32f * n + 0.55f) * e;
}

void set_ascii(uint16_t* dst, int cap, const char* s, int* len) {
    int n = 0;
    // cap does not count the terminator, so dst needs cap + 1 units. Longer text is cut.
    for (; s[n] && n < cap; n++) dst[n] = (uint8_t)s[n];
    dst[n] = 0;
    *len = n;
}

uint16_t upper_unit(uint16_t c) {
    if (c >= 'a' && c <= 'z') return (uint16_t)(c - 32);
    // Latin-1 capitals lie 32 below their small letters, except that 0xF7 is the division sign and
    // has none. 0xFF has its capital outside Latin-1, hence the next line.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return (uint16_t)(c - 32);
    if (c == 0xFF) return 0x178;
    // Skips 0x3C2, the final sigma, as there is no capital 32 below it.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return (uint16_t)(c - 32);
    if (c >= 0x430 && c <= 0x44F) return (uint16_t)(c - 32);
    // This Cyrillic block sits 80 above its capitals, so 0x450 becomes 0x400.
    if (c >= 0x450 && c <= 0x45F) return (uint16_t)(c - 80);
    return c;
}

// UTF-8 to upper-cased UTF-16, at most cap units (a pair is never split).
int utf8_upper(const char* s, uint16_t* dst, int cap) {
    const uint8_t* p = (const uint8_t*)s;
    int n = 0;
    while (*p) {
        uint32_t cp;
        int extra;
        if (*p < 0x80) cp = *p, extra = 0;
        else if ((*p & 0xE0) == 0xC0) cp = *p & 0x1F, extra = 1;
        else if ((*p & 0xF0) == 0xE0) cp = *p & 0x0F, extra = 2;
        else if ((*p & 0xF8) == 0xF0) cp = *p & 0x07, extra = 3;
        else {
            // A byte that cannot start a sequence is dropped and reading goes on with the next.
            p++;
            continue;
        }
        p++;
        bool bad = false;
        for (int k = 0; k < extra; k++) {
            // The terminating zero also fails this test, so a truncated sequence cannot carry the
            // loop past the end of the string. The offending byte is not consumed and is read
            // again as a possible start.
            if ((p[0] & 0xC0) != 0x80) {
                bad = true;
                break;
            }
            cp = (cp << 6) | (*p++ & 0x3F);
        }
        if (bad) continue;
        if (cp >= 0x10000) {
            if (n + 2 > cap) break;
            cp -= 0x10000;
            // Splits the 20 remaining bits into two halves: 0x1F600 becomes 0xF600, giving 0xD83D
            // and 0xDE00.
            dst[n++] = (uint16_t)(0xD800 + (cp >> 10));
            dst[n++] = (uint16_t)(0xDC00 + (cp & 0x3FF));
        } else {
            if (n + 1 > cap) break;
            dst[n++] = upper_unit((uint16_t)cp);
        }
    }
    dst[n] = 0;
    return n;
}

struct name_text {
    const char* name;
    const char* text;
};
// Fixed captions that do not depend on the layout. Names missing here, such as Minus, go on to the
// layout's own label.
const name_text key_name_texts[] = {
    {"Space", "SPACE"},    {"Enter", "ENTER"},     {"NumEnter", "ENTER"}, {"Tab", "TAB"},        {"Esc", "ESC"},
    {"Backspace", "BKSP"}, {"LShift", "SHIFT"},    {"RShift", "SHIFT"},   {"LCtrl", "CTRL"},     {"RCtrl", "CTRL"},
    {"LAlt", "ALT"},       {"RAlt", "ALT"},        {"CapsLock", "CAPS"},  {"Insert", "INS"},     {"Delete", "DEL"},
    {"Home", "HOME"},      {"End", "END"},         {"PageUp", "PG UP"},   {"PageDown", "PG DN"}, {"Menu", "MENU"},
    {"NumLock", "NUM"},    {"ScrollLock", "SCRL"}, {"NumMultiply", "*"},  {"NumMinus", "-"},     {"NumPlus", "+"},
    {"NumDivide", "/"},    {"NumPeriod", "."},
};
// The index becomes the label's variant, so the order must agree with the ARROW_ values that
// arrow_bitmap switches on. The mouse names below are tied to the MOUSE_ values in the same way.
const char* const arrow_names[] = {"Up", "Right", "Down", "Left"};
const char* const mouse_names[] = {"MouseLeft", "MouseRight", "MouseMiddle", "WheelUp",
                                   "WheelDown", "Mouse4",     "Mouse5"};

// Step 1 of labelling: what the port's name alone decides.
bool label_from_name(const char* name, key_label* out) {
    for (int i = 0; i < 4; i++)
        if (strcmp(name, arrow_names[i]) == 0) {
            out->kind = KL_ARROW;
            out->variant = i;
            return true;
        }
    for (int i = 0; i < 7; i++)
        if (strcmp(name, mouse_names[i]) == 0) {
            out->kind = KL_MOUSE;
            out->variant = i;
            return true;
        }
    for (const name_text& t : key_name_texts)
        if (strcmp(name, t.name) == 0) {
            set_ascii(out->text, 15, t.text, &out->text_len);
            return true;
        }
    // Accepts exactly Num and one digit: Num7 shows 7 with a small NUM above it. Names such as
    // NumPlus were already caught by the table.
    if (strncmp(name, "Num", 3) == 0 && name[3] >= '0' && name[3] <= '9' && !name[4]) {
        set_ascii(out->text, 15, name + 3, &out->text_len);
        set_ascii(out->sub, 7, "NUM", &out->sub_len);
        return true;
    }
    // The digit test keeps the letter key F out, so that it gets its label from the layout.
    if (name[0] == 'F' && name[1] >= '1' && name[1] <= '9') {
        set_ascii(out->text, 15, name, &out->text_len);
        return true;
    }
    return false;
}

const uint16_t PLUS[] = {'+', 0};

}  // namespace

void kc_canvas_init(kc_canvas* c, int width, int height) {
    c->width = width;
    c->height = height;
    // Replaces the old contents with transparent black, so a canvas can be reused at another size.
    c->px.assign((size_t)width * height * 4, 0.0f);
}

// Tries the fixed captions first, then the layout's label, then the upper-cased key name, and ends
// with a question mark. The result thus always has something to draw, even for code 0 or a null
// src.
void key_label_of(uint16_t code, const key_source* src, key_label* out) {
    *out = key_label();
    const char* name = code && src && src->key_name ? src->key_name(code) : nullptr;
    if (name && label_from_name(name, out)) return;
    char buf[32] = {0};
    if (code && src && src->key_label && src->key_label(code, buf, sizeof buf) && buf[0]) {
        // Ends the string even if the callback filled the whole buffer.
        buf[31] = 0;
        out->text_len = utf8_upper(buf, out->text, 15);
        // A label that held no valid UTF-8 converts to nothing and falls through to the name.
        if (out->text_len) return;
    }
    if (name && name[0]) out->text_len = utf8_upper(name, out->text, 15);
    if (!out->text_len) set_ascii(out->text, 15, "?", &out->text_len);
}

int render_text(const uint16_t* text, int len, float size, bool condensed, kc_bitmap* out) {
    // Text is drawn at twice the wanted size and averaged down by two, which smooths its edges.
    int a = (int)std::lround(2 * size);
    if (a < 4 || len <= 0) return -1;
    plat_text_image img;
    if (plat_text_draw(text, (size_t)len, a, condensed, &img) != 0) return -1;
    // The box starts inverted, so the first inked pixel sets all four edges; x1 still at -1 means
    // nothing was drawn. Values up to 8 are too faint to count and do not enlarge the box.
    int x0 = img.width, y0 = img.height, x1 = -1, y1 = -1;
    for (int y = 0; y < img.height; y++)
        for (int x = 0; x < img.width; x++)
            if (img.value[(size_t)y * img.width + x] > 8) {
                x0 = std::min(x0, x), x1 = std::max(x1, x);
                y0 = std::min(y0, y), y1 = std::max(y1, y);
            }
    if (x1 < 0) return -1;
    // Starting on even coordinates keeps the 2 x 2 groups on the same grid wherever the ink
    // begins.
    x0 &= ~1;
    y0 &= ~1;
    // Rounds up to cover the last inked column: ink from 4 to 9 gives 7 / 2 = 3 columns, and so
    // does ink from 4 to 8.
    out->width = (x1 - x0 + 2) / 2;
    out->height = (y1 - y0 + 2) / 2;
    out->v.assign((size_t)out->width * out->height, 0.0f);
    for (int i = 0; i < out->height; i++)
        for (int j = 0; j < out->width; j++) {
            int sum = 0;
            for (int dy = 0; dy < 2; dy++)
                for (int dx = 0; dx < 2; dx++) {
                    int x = x0 + 2 * j + dx, y = y0 + 2 * i + dy;
                    // With an odd image size the last group reaches one pixel beyond it; the
                    // missing samples count as empty.
                    if (x < img.width && y < img.height) sum += img.value[(size_t)y * img.width + x];
                }
            out->v[(size_t)i * out->width + j] = sum / (4.0f * 255.0f);
        }
    return 0;
}

static bool inside_up_arrow(float u, float v) {
    // In a unit square the head widens from its tip at 0.02 to a half-width of 0.48 at 0.55. The
    // shaft starts at 0.45, inside the head, so no seam appears between them.
    if (v >= 0.02f && v <= 0.55f && std::fabs(u - 0.5f) <= 0.48f * (v - 0.02f) / 0.53f) return true;
    return u >= 0.33f && u <= 0.67f && v >= 0.45f && v <= 0.98f;
}

void arrow_bitmap(float side_units, int direction, kc_bitmap* out) {
    int n = std::max(1, (int)std::lround(side_units * KC_PX_PER_UNIT));
    out->width = out->height = n;
    out->v.assign((size_t)n * n, 0.0f);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            int hits = 0;
            for (int sy = 0; sy < 4; sy++)
                for (int sx = 0; sx < 4; sx++) {
                    float u = (j + (sx + 0.5f) / 4) / n, v = (i + (sy + 0.5f) / 4) / n, a, b;
                    // Rotates the sample back into the upward arrow's frame, so one shape serves
                    // four directions. For a right arrow the point at its tip, u = 1 and v = 0.5,
                    // maps to (0.5, 0), the top centre.
                    switch (direction) {
                    case ARROW_RIGHT: a = v, b = 1 - u; break;
                    case ARROW_DOWN: a = 1 - u, b = 1 - v; break;
                    case ARROW_LEFT: a = 1 - v, b = u; break;
                    default: a = u, b = v; break;
                    }
                    hits += inside_up_arrow(a, b);
                }
            out->v[(size_t)i * n + j] = hits / 16.0f;
        }
}

void draw_bitmap_outlined(kc_canvas* c, const kc_bitmap& b, float cx, float cy, float v) {
    if (b.width <= 0 || b.height <= 0) return;
    // Rounds to whole pixels so the bitmap is copied without resampling and stays sharp.
    int left = (int)std::lround(cx * KC_PX_PER_UNIT - b.width * 0.5f);
    int top = (int)std::lround(cy * KC_PX_PER_UNIT - b.height * 0.5f);
    // Outline radius in pixels, plus half a pixel for the soft edge. A width of 0.85 units gives
    // 3.9, so a neighbour 3 pixels away counts with weight 0.9 and the centre with 1.
    float R = v * KC_PX_PER_UNIT + 0.5f;
    int reach = (int)std::ceil(R);
    struct tap {
        int dx, dy;
        float w;
    };
    std::vector<tap> taps;
    for (int dy = -reach; dy <= reach; dy++)
        for (int dx = -reach; dx <= reach; dx++) {
            float w = clamp01(R - std::sqrt((float)(dx * dx + dy * dy)));
            if (w > 0) taps.push_back({dx, dy, w});
        }
    auto at = [&](int x, int y) -> float {
        return x < 0 || y < 0 || x >= b.width || y >= b.height ? 0.0f : b.v[(size_t)y * b.width + x];
    };
    for (int y = -reach; y < b.height + reach; y++)
        for (int x = -reach; x < b.width + reach; x++) {
            int X = left + x, Y = top + y;
            if (X < 0 || Y < 0 || X >= c->width || Y >= c->height) continue;
            float o = 0;
            // Takes the strongest neighbour rather than a sum, which grows the shape by the
            // outline width and keeps coverage at or below 1.
            for (const tap& t : taps) o = std::max(o, at(x + t.dx, y + t.dy) * t.w);
            composite(c, X, Y, o, OUTLINE);
        }
    // The letters come in a second pass, after the whole outline, so no outline pixel can cover
    // them.
    for (int y = 0; y < b.height; y++)
        for (int x = 0; x < b.width; x++) composite(c, left + x, top + y, b.v[(size_t)y * b.width + x], LABEL);
}

void draw_mouse_icon(kc_canvas* c, float x0, float y0, float x1, float y1, int variant) {
    // Keeps the mouse narrower than tall and centres it when there is spare width.
    float h = y1 - y0, w = std::min(x1 - x0, 0.66f * h);
    if (w <= 0 || h <= 0) return;
    float mx = (x0 + x1) * 0.5f;
    rrect body = {mx - w * 0.5f, y0, mx + w * 0.5f, y1, w * 0.5f};
    rrect f = keycap_body(c, body, MOUSE_TOP, MOUSE_BOTTOM);
    float fw = f.x1 - f.x0, fh = f.y1 - f.y0, split = f.y0 + 0.44f * fh, g = 0.35f * 0.5f;
    rrect left = {f.x0, f.y0, mx - g, split - g, 0};
    rrect right = {mx + g, f.y0, f.x1, split - g, 0};
    // The lit button goes on before the split lines, which then cut a clean edge, and is clipped
    // to the face so it follows the rounded outline.
    if (variant == MOUSE_LEFT) fill_rrect(c, left, LIT, LIT, LIT_OPACITY, &f);
    if (variant == MOUSE_RIGHT) fill_rrect(c, right, LIT, LIT, LIT_OPACITY, &f);
    // Button split: a vertical gap down to the split line and the line across.
    fill_rrect(c, {mx - g, f.y0, mx + g, split, 0}, INNER_RIM, INNER_RIM, 1, &f);
    fill_rrect(c, {f.x0, split - g, f.x1, split + g, 0}, INNER_RIM, INNER_RIM, 1, &f);
    // Wheel on the split, in the upper part of the face.
    float ww = std::max(0.8f, 0.2f * fw), wy0 = f.y0 + 0.1f * fh, wy1 = f.y0 + 0.36f * fh;
    rrect wheel = {mx - ww * 0.5f, wy0, mx + ww * 0.5f, wy1, ww * 0.5f};
    fill_rrect(c, wheel, INNER_RIM, INNER_RIM, 1);
    rrect lit_wheel = inset(wheel, 0.25f, 0.25f, 0.25f, 0.25f, ww * 0.5f - 0.25f);
    float wm = (wy0 + wy1) * 0.5f;
    if (variant == MOUSE_MIDDLE) fill_rrect(c, lit_wheel, LIT, LIT, LIT_OPACITY);
    // Lights half of the wheel as a square box, clipped to the wheel so that its outer end stays
    // round.
    if (variant == MOUSE_WHEEL_UP)
        fill_rrect(c, {lit_wheel.x0, lit_wheel.y0, lit_wheel.x1, wm, 0}, LIT, LIT, LIT_OPACITY, &lit_wheel);
    if (variant == MOUSE_WHEEL_DOWN)
        fill_rrect(c, {lit_wheel.x0, wm, lit_wheel.x1, lit_wheel.y1, 0}, LIT, LIT, LIT_OPACITY, &lit_wheel);
    // Side buttons on the left flank: button 5 (forward) above button 4 (back).
    if (variant == MOUSE_4 || variant == MOUSE_5) {
        // Offsets are shares of the face height: button 5 spans 0.5 to 0.63 and button 4 spans
        // 0.66 to 0.79, so they never touch.
        float a = variant == MOUSE_5 ? 0.5f : 0.66f;
        fill_rrect(c, {f.x0, f.y0 + a * fh, f.x0 + std::max(0.6f, 0.18f * fw), f.y0 + (a + 0.13f) * fh, 0.3f}, LIT, LIT,
                   LIT_OPACITY, &f);
    }
}

void draw_keycap(kc_canvas* c, float x0, float y0, float x1, float y1, float r, const key_label* label) {
    rrect b = {x0, y0, x1, y1, r};
    float H = y1 - y0;
    rrect face = keycap_body(c, b, FACE_TOP, FACE_BOTTOM);
    // Bevel sizes follow the key height within limits: a 20-unit key gets 1.0 and 1.8, a 40-unit
    // key is held at 1.3 and 2.8. The larger lower inset leaves the front wall of the cap visible.
    float d = clampf(0.05f * H, 0.6f, 1.3f), f = clampf(0.09f * H, 1, 2.8f);
    rrect top = inset(face, d, 0.45f * d, d, f, std::max(0.2f, face.r - 0.6f * d));
    fill_rrect(c, top, TOP_TOP, TOP_BOTTOM, 1);
    float T = top.y1 - top.y0, TW = top.x1 - top.x0;
    rrect hl = {top.x0 + 0.8f * d, top.y0 + 0.35f, top.x1 - 0.8f * d, top.y0 + 0.35f + 0.42f * T, 0.8f * top.r};
    fill_rrect(c, hl, WHITE, WHITE, HIGHLIGHT_OPACITY);
    // A null label leaves a blank cap, which draw_key_cluster uses for unbound directions.
    if (!label || T <= 0 || TW <= 0) return;

    float cx = (top.x0 + top.x1) * 0.5f, cy = (top.y0 + top.y1) * 0.5f;
    float v = clampf(0.045f * T, 0.45f, 0.85f);
    if (label->kind == KL_ARROW) {
        kc_bitmap arrow;
        arrow_bitmap(0.62f * T, label->variant, &arrow);
        draw_bitmap_outlined(c, arrow, cx, cy, v);
        return;
    }
    // Reached from draw_key_cluster, which puts every key on a cap; the one-key and pair layouts
    // draw the mouse directly.
    if (label->kind == KL_MOUSE) {
        draw_mouse_icon(c, top.x0, top.y0, top.x1, top.y1, label->variant);
        return;
    }
    int n = label->text_len;
    bool sub = label->sub_len > 0, condensed = n > 2;
    float A = sub ? 0.5f * T : (n <= 1 ? 0.78f * T : (n == 2 ? 0.62f * T : 0.5f * T));
    // Leaves room for the outline on both sides and a little air.
    float max_w = TW - 2 * v - 0.8f, max_h = (sub ? 0.5f : 0.62f) * T;
    kc_bitmap text;
    bool fits = false;
    // The rendered size is only known after drawing, so the text is measured and shrunk up to five
    // times. Text 20 units wide with room for 15 has a factor of 0.75, and A is multiplied by
    // 0.735; the extra 2 percent helps the next try pass the 0.99 test.
    for (int attempt = 0; attempt <= 5; attempt++) {
        if (render_text(label->text, n, A * KC_PX_PER_UNIT, condensed, &text) != 0) return;
        float bw = (float)text.width / KC_PX_PER_UNIT, bh = (float)text.height / KC_PX_PER_UNIT;
        float factor = std::min(1.0f, std::min(max_w / bw, max_h / bh));
        if (factor >= 0.99f) {
            fits = true;
            break;
        }
        A *= factor * 0.98f;
    }
    // Text that still does not fit is left out, so it cannot run over the edge of the cap.
    if (!fits) return;
    if (sub) {
        kc_bitmap s;
        // If the small caption cannot be rendered, the main text is still drawn, in its lowered
        // place.
        if (render_text(label->sub, label->sub_len, 0.26f * T * KC_PX_PER_UNIT, true, &s) == 0)
            draw_bitmap_outlined(c, s, cx, top.y0 + 0.2f * T, 0.6f * v);
        draw_bitmap_outlined(c, text, cx, cy + 0.14f * T, v);
    } else {
        draw_bitmap_outlined(c, text, cx, cy, v);
    }
}

void draw_one_key(kc_canvas* c, float W, float H, uint16_t code, const key_source* src) {
    key_label l;
    key_label_of(code, src, &l);
    // Leaves 0.6 units above the key and 1.0 below, where the shadow needs more room.
    float e = H - 1.6f;
    if (l.kind == KL_MOUSE) {
        draw_mouse_icon(c, 0.6f, 0.6f, W - 0.6f, 0.6f + e, l.variant);
        return;
    }
    // Takes the wanted width up to the slot's own and centres the cap. In a 61 x 41 slot e is
    // 39.4, so SHIFT wants about 84.7 and gets 59.8, and draw_keycap shrinks the text to match.
    float k = std::min(W - 1.2f, wanted_width(l, e, 1));
    draw_keycap(c, (W - k) * 0.5f, 0.6f, (W + k) * 0.5f, 0.6f + e, 0.2f * e, &l);
}

void draw_key_pair(kc_canvas* c, float W, float H, uint16_t first, uint16_t second, int style, const key_source* src) {
    key_label l[2];
    key_label_of(first, src, &l[0]);
    key_label_of(second, src, &l[1]);
    float e, y0, gap;
    if (style == PAIR_PLUS) {
        e = H - 1.6f, y0 = 0.6f, gap = 0.34f * H;
    } else {
        // Without a plus sign the keys are 72 percent of the usable height, centred, and nearly
        // touch.
        e = 0.72f * (H - 1.6f), y0 = (H - e) * 0.5f, gap = 0.9f;
    }
    float half = (W - gap) * 0.5f - 0.6f, k[2];
    // A key may take at most half the space beside the gap, so two long labels cannot overlap. The
    // factor 0.78 makes a mouse icon narrower than a square key.
    for (int i = 0; i < 2; i++) k[i] = std::min(half, wanted_width(l[i], e, 0.78f));
    // Centres the pair as a whole, so a short key next to a long one leaves no lopsided margin.
    float x = (W - (k[0] + gap + k[1])) * 0.5f;
    float xs[2] = {x, x + k[0] + gap};
    for (int i = 0; i < 2; i++) {
        if (l[i].kind == KL_MOUSE) draw_mouse_icon(c, xs[i], y0, xs[i] + k[i], y0 + e, l[i].variant);
        else draw_keycap(c, xs[i], y0, xs[i] + k[i], y0 + e, 0.2f * e, &l[i]);
    }
    if (style == PAIR_PLUS) {
        kc_bitmap plus;
        if (render_text(PLUS, utf16_len(PLUS), 0.5f * H * KC_PX_PER_UNIT, false, &plus) == 0)
            draw_bitmap_outlined(c, plus, x + k[0] + gap * 0.5f, 0.48f * e + 0.6f, 0.7f);
    }
}

void draw_key_cluster(kc_canvas* c, float W, float H, uint16_t up, uint16_t down, uint16_t left, uint16_t right,
                      const key_source* src) {
    // The key size must suit two rows and three columns, so the tighter one decides: 52 x 52
    // allows 24.85 by height but 16.47 by width. Slots too small for any key draw nothing.
    float d = std::min((H - 0.7f - 1.6f) * 0.5f, (W - 1.4f - 1.2f) / 3.0f), gap = 0.7f;
    if (d <= 0) return;
    // Centres the block, then lifts it by 0.2 units to balance the shadow underneath.
    float x0 = (W - (3 * d + 2 * gap)) * 0.5f, y0 = (H - (2 * d + gap)) * 0.5f - 0.2f;
    struct place {
        uint16_t code;
        float x, y;
    } keys[4] = {
        {up, x0 + d + gap, y0},
        {left, x0, y0 + d + gap},
        {down, x0 + d + gap, y0 + d + gap},
        {right, x0 + 2 * (d + gap), y0 + d + gap},
    };
    for (const place& p : keys) {
        key_label l;
        // Code 0 skips the lookup, which would return a question mark, and the cap is drawn blank.
        if (p.code) key_label_of(p.code, src, &l);
        draw_keycap(c, p.x, p.y, p.x + d, p.y + d, 0.22f * d, p.code ? &l : nullptr);
    }
}
