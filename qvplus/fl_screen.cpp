// fl_screen.cpp - layout, shapes and text of the first-launch screen.
#include "fl_screen.h"

#include "platform/plat_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns shapes and text into flat coloured triangles in pixel coordinates, appended to an
// fl_vertex_list in drawing order. Text passes through a cache of coverage rectangles, so a string
// is rasterised once and then only placed and tinted while it stays on screen. fl_build_screen
// lays out everything but the spinner, which fl_build_spinner puts in a separate line list. Both
// work out the same column from the frame size, so a layout change in one has to be matched in the
// other. They reset only the count, and the storage lasts until fl_list_free.
enum { TEXT_MARGIN = 6, INK_SUM_MIN = 62, LIST_FIRST = 4096 };

// In radians and radians per second: the arc covers about three quarters of the circle, and a turn
// takes about 1.26 s.
static const float spinner_arc = 4.7f, spinner_speed = 5.0f;

// The smaller ratio wins so the layout fits both ways: 1280 x 720 gives 0.667. Below 0.4 text
// would get too small, so 640 x 360 gives 0.4 rather than 0.333.
double fl_scale(uint32_t w, uint32_t h) { return std::max(0.4, std::min(w / 1920.0, h / 1080.0)); }

// Alpha is the low byte: 0xFF at fade 0.5 becomes 128. The clamp keeps a fade outside 0 to 1 from
// spilling into the colour bytes.
static uint32_t with_alpha(uint32_t rgba, float fade) {
    uint32_t a = (uint32_t)std::lround((rgba & 0xFF) * std::clamp(fade, 0.0f, 1.0f));
    return (rgba & 0xFFFFFF00u) | a;
}
static uint32_t rgb(int r, int g, int b) { return (uint32_t)r << 24 | (uint32_t)g << 16 | (uint32_t)b << 8 | 0xFF; }

void fl_list_add(fl_vertex_list* l, float x, float y, uint32_t rgba) {
    if (l->count == l->capacity) {
        uint32_t cap = l->capacity ? l->capacity * 2 : (uint32_t)LIST_FIRST;
        auto* n = (ps3mod_line*)realloc(l->items, sizeof(ps3mod_line) * cap);
        // On failure the old block is still owned by the list, so items is assigned only after
        // this test.
        if (!n) return;
        l->items = n;
        l->capacity = cap;
    }
    // Triangle vertices travel in line items with both ends at the same point; three items in a
    // row make one triangle.
    l->items[l->count++] = ps3mod_line{x, y, x, y, rgba, 1.0f};
}

void fl_list_free(fl_vertex_list* l) {
    // The reset after free lets the list be filled or freed again.
    free(l->items);
    *l = fl_vertex_list{};
}

void fl_rect_add(fl_vertex_list* l, float x0, float y0, float x1, float y1, uint32_t c) {
    fl_list_add(l, x0, y0, c);
    fl_list_add(l, x1, y0, c);
    fl_list_add(l, x1, y1, c);
    fl_list_add(l, x0, y0, c);
    fl_list_add(l, x1, y1, c);
    fl_list_add(l, x0, y1, c);
}

// Builds one full-height middle rectangle, two side strips and four corner fans that meet without
// overlapping. An overlap would be blended twice and show as a darker patch while the screen
// fades.
void fl_round_rect_add(fl_vertex_list* l, float x0, float y0, float x1, float y1, float r, uint32_t c) {
    // The radius is at most half the shorter side: a bar 6 wide and 8 high asked for radius 4 gets
    // 3. That is what lets the progress bar start very narrow.
    r = std::min(r, std::min((x1 - x0) / 2, (y1 - y0) / 2));
    if (r < 0.5f) return fl_rect_add(l, x0, y0, x1, y1, c);
    fl_rect_add(l, x0 + r, y0, x1 - r, y1, c);
    fl_rect_add(l, x0, y0 + r, x0 + r, y1 - r, c);
    fl_rect_add(l, x1 - r, y0 + r, x1, y1 - r, c);
    const float cx[4] = {x0 + r, x1 - r, x1 - r, x0 + r}, cy[4] = {y0 + r, y0 + r, y1 - r, y1 - r};
    // y grows downwards, so pi points left and 3 pi / 2 points up. The first corner, top left,
    // sweeps from left to top, and the others follow in the order of cx and cy.
    const float start[4] = {3.14159265f, 4.71238898f, 0.0f, 1.57079633f};
    for (int k = 0; k < 4; k++)
        for (int s = 0; s < 8; s++) {
            float a0 = start[k] + 1.57079633f * s / 8, a1 = start[k] + 1.57079633f * (s + 1) / 8;
            fl_list_add(l, cx[k], cy[k], c);
            fl_list_add(l, cx[k] + r * std::cos(a0), cy[k] + r * std::sin(a0), c);
            fl_list_add(l, cx[k] + r * std::cos(a1), cy[k] + r * std::sin(a1), c);
        }
}

// UTF-8 to UTF-16 (the texts here are in the Basic Multilingual Plane).
static std::u16string utf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        uint32_t cp = c;
        int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // Keeps the payload bits of the lead byte. For C2 B7 that is C2 & 1F = 2, then 2 << 6 | 37
        // = B7 in hex, the middle dot of the counts line.
        if (n > 1) cp = c & (0x3F >> (n - 1));
        for (int k = 1; k < n && i + k < s.size(); k++) cp = cp << 6 | ((unsigned char)s[i + k] & 0x3F);
        // A code point that would need a surrogate pair becomes the replacement character.
        out += (char16_t)(cp < 0x10000 ? cp : 0xFFFD);
        i += n;
    }
    return out;
}

// On empty or failed text it returns -1 with out still valid: key fields set, no rectangles, width
// 0. Such an entry can be cached and drawn as nothing. Text without visible ink returns 0 with the
// same empty result.
int fl_text_render(const fl_font* fonts, int font, int size, const std::string& text, fl_text* out) {
    out->text = text;
    out->font = font;
    out->size = size;
    out->width = 0;
    out->rects.clear();
    std::u16string w = utf16(text);
    plat_text_image img;
    if (size < 1 || w.empty() ||
        plat_text_draw_face(fonts[font].face, fonts[font].weight, (const uint16_t*)w.data(), w.size(), 3 * size,
                            TEXT_MARGIN, &img) != 0)
        return -1;
    int cw = img.width / 3, ch = img.height / 3;
    std::vector<uint8_t> cov((size_t)cw * ch, 0);
    int minx = cw, miny = ch, maxx = -1, maxy = -1;
    for (int y = 0; y < ch; y++)
        for (int x = 0; x < cw; x++) {
            int sum = 0;
            for (int j = 0; j < 3; j++)
                for (int i = 0; i < 3; i++) sum += img.value[(size_t)(3 * y + j) * img.width + 3 * x + i];
            // Sums up to 62 count as empty. The first one kept, 63, gives (63 + 4) / 9 = 7, and
            // nine full samples, 2295, give 255, so a coverage of zero always means no ink.
            if (sum <= INK_SUM_MIN) continue;
            cov[(size_t)y * cw + x] = (uint8_t)((sum + 4) / 9);
            minx = std::min(minx, x), maxx = std::max(maxx, x), miny = std::min(miny, y), maxy = std::max(maxy, y);
        }
    if (maxx < 0) return 0;
    // Runs of one coverage along each row, merged with the identical run of the row above.
    const int origin = TEXT_MARGIN / 3;
    // Holds indexes and not pointers, because push_back may move the rectangles.
    std::vector<int> open;  // rects of the previous row
    for (int y = miny; y <= maxy; y++) {
        std::vector<int> now;
        for (int x = minx; x <= maxx;) {
            uint8_t v = cov[(size_t)y * cw + x];
            int x0 = x;
            while (x <= maxx && cov[(size_t)y * cw + x] == v) x++;
            if (!v) continue;
            int16_t rx = (int16_t)(x0 - origin), rw = (int16_t)(x - x0);
            int hit = -1;
            for (int k : open) {
                fl_rect& r = out->rects[k];
                // A run joins only when position, width and coverage match and it touches the
                // rectangle's lower edge. A stem 3 pixels wide over 20 rows then costs one
                // rectangle instead of 20.
                if (r.x == rx && r.w == rw && r.coverage == v && r.y + r.h == y - origin) hit = k;
            }
            if (hit >= 0) {
                out->rects[hit].h++;
            } else {
                out->rects.push_back(fl_rect{rx, (int16_t)(y - origin), rw, 1, v});
                hit = (int)out->rects.size() - 1;
            }
            now.push_back(hit);
        }
        open.swap(now);
    }
    out->width = maxx + 1 - origin;
    return 0;
}

// The pointer is good only until the next call, since adding an entry can move the vector. Failed
// renders are stored too, so they aren't tried again on each pass.
static const fl_text* cached_text(fl_text_cache* c, const fl_font* fonts, int font, int size, const std::string& t) {
    for (auto& e : c->entries)
        if (e.font == font && e.size == size && e.text == t) {
            e.used = true;
            return &e;
        }
    fl_text nt;
    nt.used = true;
    fl_text_render(fonts, font, size, t, &nt);
    c->entries.push_back(std::move(nt));
    return &c->entries.back();
}

// Draws a text at (x, y); right: x is its right edge. Its width.
static int text_add(fl_vertex_list* l, fl_text_cache* c, const fl_font* fonts, int font, double size,
                    const std::string& t, float x, float y, uint32_t rgb_colour, float fade, bool right = false) {
    const fl_text* tx = cached_text(c, fonts, font, std::max(1, (int)std::lround(size)), t);
    // Anchoring the right edge lets "9%" grow to "10%" towards the left without leaving the panel.
    if (right) x -= (float)tx->width;
    for (const auto& r : tx->rects) {
        // Coverage serves as alpha, scaled by the fade: 128 at fade 0.5 gives 64.
        uint32_t col = (rgb_colour & 0xFFFFFF00u) | (uint32_t)std::lround(r.coverage * std::clamp(fade, 0.0f, 1.0f));
        fl_rect_add(l, x + r.x, y + r.y, x + r.x + r.w, y + r.y + r.h, col);
    }
    return tx->width;
}

std::string fl_time_left(const fl_screen_input& in) {
    if (in.complete) return "Done";
    double f = in.progress.fraction, u = in.first_fraction, p = f;
    // Leaves out work done before the screen came up. With u = 0.2, f = 0.6 and 28 s elapsed, p is
    // 0.5 and 28 s remain, shown as 30. Above 0.9 the divisor gets too small, so the plain
    // fraction is used.
    if (u >= 0 && u <= 0.9 && f > u) p = (f - u) / (1 - u);
    // Too little progress gives wild estimates, so nothing is shown during the first 3 seconds or
    // up to 3 percent.
    if (in.elapsed_s <= 3 || f <= 0.03 || p <= 0) return "";
    double left = (1 - p) * in.elapsed_s / p;
    char buf[48];
    // Rounds up to steps of 5 s, with 5 as the least, so the text doesn't change at each update;
    // 61 s reads as 2 min.
    if (left < 60) snprintf(buf, sizeof buf, "About %d s left", std::max(5, (int)std::ceil(left / 5) * 5));
    else snprintf(buf, sizeof buf, "About %d min left", (int)std::ceil(left / 60));
    return buf;
}

static const uint32_t c_back = 0x0D0F15FF, c_accent = 0xE8335EFF, c_panel = 0x2A2F3CFF, c_inner = 0x161921FF;

int fl_build_screen(const fl_screen_input& in, const fl_font* fonts, fl_text_cache* c, fl_vertex_list* l) {
    // Cleared before the size test, so a rejected frame leaves an empty list and not the previous
    // picture.
    l->count = 0;
    if (in.width < 320 || in.height < 180) return -1;
    // cached_text sets the mark again for what this pass draws, and the sweep at the end drops the
    // rest. Without it each new count and time text would stay in the cache.
    for (auto& e : c->entries) e.used = false;
    const float W = (float)in.width, H = (float)in.height, F = (float)fl_scale(in.width, in.height), fade = in.fade;
    // At 1920 x 1080 the column is 880 wide, from x 520 to 1400, with its top at 310. On narrow
    // frames the 40 * F term leaves a margin at the sides.
    const float col_w = std::min(W - 40 * F, 880 * F), x0 = (W - col_w) / 2, x1 = x0 + col_w, top = H / 2 - 230 * F;
    const uint32_t white = rgb(232, 232, 236), body = rgb(184, 188, 198), dim = rgb(142, 148, 160);
    fl_rect_add(l, 0, 0, W, H, with_alpha(c_back, fade));
    int tw = text_add(l, c, fonts, 1, 26 * F, "QUORVAN", x0, top, white, fade);
    // The badge has to be drawn before its text but needs the text's width, so the text is looked
    // up first. plus must not be used after the next text_add.
    const fl_text* plus = cached_text(c, fonts, 1, std::max(1, (int)std::lround(26 * F)), "PLUS");
    float bx = x0 + tw + 10 * F, pad = 6 * F;
    fl_round_rect_add(l, bx, top - 2 * F, bx + plus->width + 2 * pad, top + 26 * F + 2 * F, 3 * F,
                      with_alpha(c_accent, fade));
    text_add(l, c, fonts, 1, 26 * F, "PLUS", bx + pad, top, 0xFFFFFFFF, fade);
    float y = top + 52 * F;
    text_add(l, c, fonts, 0, 64 * F, "PREPARING THE GAME", x0, y, white, fade);
    y += 96 * F;
    text_add(l, c, fonts, 3, 22 * F, "Preparing the game for first launch (only happens once).", x0, y, body, fade);
    y += 32 * F;
    text_add(l, c, fonts, 3, 19 * F,
             "The game copies its data to the console drive. Later starts go straight to the menu.", x0, y, dim, fade);
    float pt = y + 58 * F, pb = pt + 132 * F;
    fl_round_rect_add(l, x0, pt, x1, pb, 10 * F, with_alpha(c_panel, fade));
    // Inset by one pixel over the panel colour, which leaves a one-pixel border.
    fl_round_rect_add(l, x0 + 1, pt + 1, x1 - 1, pb - 1, 9 * F, with_alpha(c_inner, fade));
    const float ix0 = x0 + 24 * F, ix1 = x1 - 24 * F;
    text_add(l, c, fonts, 2, 21 * F, "Building the data cache", ix0, pt + 26 * F, white, fade);
    double fr = std::clamp(in.progress.fraction, 0.0, 1.0);
    char pct[16];
    // Truncated and not rounded, so 0.996 shows 99% and 100% appears only at a full 1.0.
    snprintf(pct, sizeof pct, "%d%%", (int)(fr * 100));
    text_add(l, c, fonts, 1, 38 * F, pct, ix1, pt + 16 * F, white, fade, true);
    fl_round_rect_add(l, ix0, pt + 72 * F, ix1, pt + 80 * F, 4 * F, with_alpha(c_panel, fade));
    if (fr > 0)
        fl_round_rect_add(l, ix0, pt + 72 * F, ix0 + (ix1 - ix0) * (float)fr, pt + 80 * F, 4 * F,
                          with_alpha(c_accent, fade));
    std::string counts = "Starting";
    if (in.progress.files_total > 0 || in.progress.bytes_total > 0) {
        char buf[128];
        snprintf(buf, sizeof buf, "%d of %d files  \xC2\xB7  %.1f of %.1f MB", in.progress.files_done,
                 in.progress.files_total, in.progress.bytes_done / 1048576.0, in.progress.bytes_total / 1048576.0);
        counts = buf;
    }
    text_add(l, c, fonts, 3, 17 * F, counts, ix0, pt + 98 * F, dim, fade);
    std::string left = fl_time_left(in);
    if (!left.empty()) text_add(l, c, fonts, 3, 17 * F, left, ix1, pt + 98 * F, dim, fade, true);
    std::erase_if(c->entries, [](const fl_text& e) { return !e.used; });
    return 0;
}

void fl_build_spinner(const fl_screen_input& in, fl_vertex_list* l) {
    l->count = 0;
    if (in.width < 320 || in.height < 180) return;
    const float W = (float)in.width, H = (float)in.height, F = (float)fl_scale(in.width, in.height);
    const float col_w = std::min(W - 40 * F, 880 * F), x1 = (W + col_w) / 2, top = H / 2 - 230 * F;
    // Centres the spinner on the 64-pixel title row, which starts 52 below top.
    const float cx = x1 - 33 * F, cy = top + 52 * F + 32 * F, r = 9 * F;
    // Wrapping to one turn in double keeps the float angle precise however long the build runs.
    const float a0 = (float)std::fmod(in.spinner_s * spinner_speed, 6.283185307);
    uint32_t col = 0xE8335E00u | (uint32_t)std::lround(255 * std::clamp(in.fade, 0.0f, 1.0f));
    for (int i = 0; i < 18; i++) {
        float s0 = a0 + spinner_arc * i / 18, s1 = a0 + spinner_arc * (i + 1) / 18;
        if (l->count == l->capacity) fl_list_add(l, 0, 0, 0), l->count--;
        if (l->count >= l->capacity) return;
        // Each piece ends at the angle where the next begins, so the 18 lines read as one arc.
        l->items[l->count++] = ps3mod_line{
            cx + r * std::cos(s0), cy + r * std::sin(s0), cx + r * std::cos(s1), cy + r * std::sin(s1), col, 2.5f * F};
    }
}
