// kb_textures.cpp - glyph slots, composition into texture levels, kept blocks
// and DDS files of the keyboard prompt textures.
#include "kb_textures.h"
#include "bc3.h"

#include "platform/platform.h"
#include "byte_order.h"

#ifdef QV_XXHASH_INLINE
#define XXH_INLINE_ALL
#endif
#include <xxhash.h>

#include <algorithm>
#include <cstring>

// Draws the keys bound to the buttons as keycaps over the glyphs of the game's textures and packs
// the result as BC3. The font path draws each slot once on a canvas and averages it into three
// levels; the loading-screen path decodes the game's blocks, clears the slots and blends the
// canvases in. Both encode first and then put the game's own blocks back outside the slots, so
// kb_keep_blocks has to run last. The DDS functions turn encoded levels into a file and back.
const kb_source_texture kb_source_textures[KB_TEXTURES] = {
    {"FONTS\\0BD65605.CHK", 245760, 4096, 60, 0xA8, 0xC93262A873125E31ull},
    {"IMAGES\\LOADINGSCREENS\\63A15E48.CHK", 262144, 1024, 256, 0x88, 0xB77EEFA1FC3F581Bull},
    {"IMAGES\\LOADINGSCREENS\\A2951DF0.CHK", 262144, 1024, 256, 0x88, 0xDCB287186C4F1B37ull},
};

// Neighbours leave one free texel: x = 1 with w = 44 covers 1 to 44, and the next slot starts at
// 46. The tallest, h = 56 from y = 1, fills rows 1 to 56 of the 60.
const kb_font_slot kb_font_slots[KB_FONT_SLOTS] = {
    {1, 44, 47, SLOT_ONE, {KB_TRIANGLE}},
    {46, 44, 46, SLOT_ONE, {KB_SQUARE}},
    {91, 44, 46, SLOT_ONE, {KB_CIRCLE}},
    {136, 44, 46, SLOT_ONE, {KB_CROSS}},
    {181, 41, 48, SLOT_ONE, {KB_DOWN}},
    {223, 48, 40, SLOT_ONE, {KB_RIGHT}},
    {272, 49, 40, SLOT_ONE, {KB_LEFT}},
    {322, 41, 48, SLOT_ONE, {KB_UP}},
    {364, 51, 44, SLOT_ONE, {KB_START}},
    {416, 60, 42, SLOT_ONE, {KB_SELECT}},
    {477, 42, 42, SLOT_PAIR_DIAGONAL, {KB_DOWN, KB_RIGHT}},
    {520, 42, 41, SLOT_PAIR_DIAGONAL, {KB_UP, KB_LEFT}},
    {563, 42, 41, SLOT_PAIR_DIAGONAL, {KB_DOWN, KB_LEFT}},
    {606, 43, 41, SLOT_PAIR_DIAGONAL, {KB_UP, KB_RIGHT}},
    {650, 61, 41, SLOT_ONE, {KB_L1}},
    {712, 61, 41, SLOT_ONE, {KB_R1}},
    {774, 61, 48, SLOT_ONE, {KB_L2}},
    {836, 61, 48, SLOT_ONE, {KB_R2}},
    {898, 122, 41, SLOT_PAIR_PLUS, {KB_L1, KB_R1}},
    {1021, 55, 56, SLOT_ONE, {KB_L3}},
    {1077, 52, 53, SLOT_CLUSTER, {KB_UP, KB_DOWN, KB_LEFT, KB_RIGHT}},
    {1130, 52, 52, SLOT_CLUSTER, {KB_RS_UP, KB_RS_DOWN, KB_RS_LEFT, KB_RS_RIGHT}},
    {1183, 55, 56, SLOT_ONE, {KB_R3}},
};

const kb_screen_slot kb_screen_slots[KB_SCREEN_SLOTS] = {
    {1, 185, 2, 217, 35, true, KB_CROSS},   {1, 33, 31, 71, 70, false, KB_L3},       {1, 91, 31, 129, 70, false, KB_R3},
    {2, 498, 62, 530, 97, true, KB_SQUARE}, {2, 208, 93, 240, 129, true, KB_CIRCLE},
};

// The masks keep an oversized width or height from spilling into the field above it. For 4096 x 60
// with format 0xA8 the seed is 0xA8011000003C0000, so equal bytes with another size or format get
// another seed.
uint64_t texture_key(const void* data, size_t len, uint8_t format, uint32_t width, uint32_t height) {
    uint64_t seed = ((uint64_t)format << 56) | (1ull << 48) | ((uint64_t)(width & 0xffff) << 32) |
                    ((uint64_t)(height & 0xffff) << 16);
    return XXH3_64bits_withSeed(data, len, seed);
}

// Relies on the d-pad and left-stick entries of kb_button running in the same order: KB_LEFT is
// KB_UP + 2, so it looks up KB_LS_LEFT. A code of 0 means unbound and falls back to the d-pad's
// own code.
uint16_t kb_binding(const uint16_t* codes, int button) {
    if (button >= KB_UP && button <= KB_RIGHT) {
        uint16_t stick = codes[KB_LS_UP + (button - KB_UP)];
        if (stick) return stick;
    }
    return codes[button];
}

// Unused entries of s.button are 0, which is also KB_CROSS, so only the layout tells how many
// entries count.
void kb_draw_font_slot(kc_canvas* c, const kb_font_slot& s, const uint16_t* codes, const key_source* src) {
    kc_canvas_init(c, s.w * KC_PX_PER_UNIT, s.h * KC_PX_PER_UNIT);
    float W = s.w, H = s.h;
    auto code = [&](int i) { return kb_binding(codes, s.button[i]); };
    switch (s.layout) {
    case SLOT_ONE: draw_one_key(c, W, H, code(0), src); break;
    case SLOT_PAIR_DIAGONAL: draw_key_pair(c, W, H, code(0), code(1), PAIR_DIAGONAL, src); break;
    case SLOT_PAIR_PLUS: draw_key_pair(c, W, H, code(0), code(1), PAIR_PLUS, src); break;
    case SLOT_CLUSTER: draw_key_cluster(c, W, H, code(0), code(1), code(2), code(3), src); break;
    }
}

// Adding 0.5 makes the cast round to nearest: 0.5 gives 128. The clamp comes before the cast
// because converting an out-of-range float to uint8_t is undefined.
static uint8_t to_byte(float v) {
    v = v * 255.0f + 0.5f;
    return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// The slot starts at row S of a level 60 * S high, hence the cap of 59 * S rows. For x = 46, w =
// 44, h = 46 the canvas is 176 x 184: level 0 copies it 1:1 to (184, 4), level 2 averages it to 44
// x 46 texels at (46, 1).
void kb_font_level_put(kb_image* level, int L, const kc_canvas& c, const kb_font_slot& s) {
    int Q = 1 << L, S = 4 >> L;
    int cols = c.width / Q, rows = std::min(c.height / Q, 59 * S);
    float n = (float)(Q * Q);
    for (int oy = 0; oy < rows; oy++) {
        uint32_t y = (uint32_t)(S + oy);
        if (y >= level->height) break;
        for (int ox = 0; ox < cols; ox++) {
            uint32_t x = (uint32_t)(S * s.x + ox);
            if (x >= level->width) break;
            float sum[4] = {0, 0, 0, 0};
            for (int dy = 0; dy < Q; dy++) {
                const float* p = &c.px[((size_t)(oy * Q + dy) * c.width + ox * Q) * 4];
                for (int dx = 0; dx < Q; dx++, p += 4)
                    for (int k = 0; k < 4; k++) sum[k] += p[k];
            }
            uint8_t* t = &level->px[((size_t)y * level->width + x) * 4];
            float a = sum[3] / n;
            // The colour below is divided by a to undo the premultiplication, so nearly empty
            // texels must leave here.
            if (a < 0.0001f) {
                memset(t, 0, 4);
                continue;
            }
            for (int k = 0; k < 3; k++) t[k] = to_byte(sum[k] / n / a);
            float alpha = a * 128.0f + 0.5f;
            t[3] = (uint8_t)(alpha > 255 ? 255 : alpha);
        }
    }
}

// Tests texel centres. For the slot 185..217 x 2..35, the corner texel (185, 2) gives u and v of
// about -0.97, a sum near 1.88, and keeps the game's pixel.
void kb_screen_clear(kb_image* img, const kb_screen_slot& s) {
    float cx = (s.x0 + s.x1) * 0.5f, cy = (s.y0 + s.y1) * 0.5f;
    float rx = (s.x1 - s.x0) * 0.5f, ry = (s.y1 - s.y0) * 0.5f;
    for (uint32_t y = s.y0; y < s.y1 && y < img->height; y++)
        for (uint32_t x = s.x0; x < s.x1 && x < img->width; x++) {
            if (s.round) {
                float u = (x + 0.5f - cx) / rx, v = (y + 0.5f - cy) / ry;
                if (u * u + v * v > 1) continue;
            }
            memset(&img->px[((size_t)y * img->width + x) * 4], 0, 4);
        }
}

void kb_screen_put(kb_image* img, const kc_canvas& c, uint32_t x0, uint32_t y0) {
    int cols = c.width / 4, rows = c.height / 4;
    for (int ty = 0; ty < rows; ty++) {
        uint32_t y = y0 + ty;
        if (y >= img->height) break;
        for (int tx = 0; tx < cols; tx++) {
            uint32_t x = x0 + tx;
            if (x >= img->width) break;
            float sum[4] = {0, 0, 0, 0};
            for (int dy = 0; dy < 4; dy++) {
                const float* p = &c.px[((size_t)(ty * 4 + dy) * c.width + tx * 4) * 4];
                for (int dx = 0; dx < 4; dx++, p += 4)
                    for (int k = 0; k < 4; k++) sum[k] += p[k];
            }
            uint8_t* t = &img->px[((size_t)y * img->width + x) * 4];
            // Source-over on straight alpha: v is the keycap's coverage, d the image's alpha and
            // na the result. On a cleared texel d is 0, so na equals v and the colour is just the
            // keycap's, un-premultiplied. Alpha here uses the full 0..255 range, unlike the font
            // levels.
            float v = sum[3] / 16, d = t[3] / 255.0f, na = d * (1 - v) + v;
            if (na >= 0.0001f)
                for (int k = 0; k < 3; k++) t[k] = to_byte((t[k] / 255.0f * d * (1 - v) + sum[k] / 16) / na);
            t[3] = to_byte(na);
        }
    }
}

void kb_keep_blocks(uint8_t* encoded, const uint8_t* original, uint32_t width, uint32_t height, const kb_rect* touched,
                    size_t count) {
    // i counts blocks in file order, 16 bytes each, and must advance for hit blocks too. Rectangle
    // ends are exclusive: for x 46..90 the block at 44 is hit, those at 40 and 92 are copied back.
    // With count 0 everything is copied.
    size_t i = 0;
    for (uint32_t by = 0; by < height; by += 4)
        for (uint32_t bx = 0; bx < width; bx += 4, i++) {
            bool hit = false;
            for (size_t r = 0; r < count && !hit; r++)
                hit = bx < touched[r].x1 && bx + 4 > touched[r].x0 && by < touched[r].y1 && by + 4 > touched[r].y0;
            if (!hit) memcpy(encoded + i * 16, original + i * 16, 16);
        }
}

// Partial blocks round up and a side never drops below one texel, so the smallest level still
// takes 16 bytes. For 4096 x 60 it is 1024 * 15 * 16 = 245760.
static size_t level_bytes(uint32_t width, uint32_t height, uint32_t level) {
    uint32_t w = std::max(1u, width >> level), h = std::max(1u, height >> level);
    return (size_t)((w + 3) / 4) * ((h + 3) / 4) * 16;
}

void dds_header(uint8_t* out, uint32_t width, uint32_t height, uint32_t levels) {
    memset(out, 0, DDS_HEADER_BYTES);
    memcpy(out, "DDS ", 4);
    put_le32(out + 4, 124);
    put_le32(out + 8, levels > 1 ? GAME_DDS_FLAGS_MIPS : GAME_DDS_FLAGS);
    put_le32(out + 12, height);
    put_le32(out + 16, width);
    // Holds the size of the largest level only, not the sum of all levels.
    put_le32(out + 20, (uint32_t)level_bytes(width, height, 0));
    put_le32(out + 28, levels);
    put_le32(out + 76, 32);
    put_le32(out + 80, 4);
    memcpy(out + 84, "DXT5", 4);
    put_le32(out + 108, levels > 1 ? GAME_DDS_CAPS_MIPS : GAME_DDS_CAPS);
}

int dds_write(const char* path, uint32_t width, uint32_t height, const std::vector<std::vector<uint8_t>>& levels) {
    if (!path || !width || !height || levels.empty()) return -1;
    size_t total = DDS_HEADER_BYTES;
    // Each level must have exactly the size its halved dimensions call for; a mismatch returns -1
    // before anything is written.
    for (size_t i = 0; i < levels.size(); i++) {
        if (levels[i].size() != level_bytes(width, height, (uint32_t)i)) return -1;
        total += levels[i].size();
    }
    std::vector<uint8_t> file(total);
    dds_header(file.data(), width, height, (uint32_t)levels.size());
    size_t at = DDS_HEADER_BYTES;
    for (const auto& l : levels) {
        memcpy(file.data() + at, l.data(), l.size());
        at += l.size();
    }
    return plat_write_file_atomic(path, file.data(), file.size());
}

int dds_read(const std::string& bytes, uint32_t* width, uint32_t* height, std::vector<std::vector<uint8_t>>* levels) {
    const uint8_t* p = (const uint8_t*)bytes.data();
    if (bytes.size() < DDS_HEADER_BYTES || memcmp(p, "DDS ", 4) != 0 || get_le32(p + 4) != 124 ||
        memcmp(p + 84, "DXT5", 4) != 0)
        return -1;
    uint32_t h = get_le32(p + 12), w = get_le32(p + 16), n = get_le32(p + 28);
    // A level count of 0 is read as one level. The cap of 16 also keeps the shifts in level_bytes
    // below the width of the type.
    if (!w || !h || n > 16) return -1;
    if (!n) n = 1;
    levels->clear();
    size_t at = DDS_HEADER_BYTES;
    for (uint32_t i = 0; i < n; i++) {
        size_t len = level_bytes(w, h, i);
        // at starts no higher than bytes.size() and grows only after this check, so the
        // subtraction cannot wrap. On a short file *levels keeps what was read so far, while
        // *width and *height stay untouched.
        if (bytes.size() - at < len) return -1;
        levels->emplace_back(p + at, p + at + len);
        at += len;
    }
    *width = w;
    *height = h;
    return 0;
}

int kb_draw_font_texture(const uint8_t* original, const uint16_t* codes, const key_source* src,
                         std::vector<std::vector<uint8_t>>* levels) {
    const kb_source_texture& t = kb_source_textures[KB_FONT_TEXTURE];
    std::vector<kb_image> img(KB_FONT_LEVELS);
    for (int L = 0; L < KB_FONT_LEVELS; L++) {
        img[L].width = (t.width * 4) >> L, img[L].height = (t.height * 4) >> L;
        img[L].px.assign((size_t)img[L].width * img[L].height * 4, 0);
    }
    kc_canvas c;
    for (const kb_font_slot& s : kb_font_slots) {
        // The canvas is reused, so each slot depends on kb_draw_font_slot initialising it again.
        kb_draw_font_slot(&c, s, codes, src);
        for (int L = 0; L < KB_FONT_LEVELS; L++) kb_font_level_put(&img[L], L, c, s);
    }
    levels->assign(KB_FONT_LEVELS, {});
    for (int L = 0; L < KB_FONT_LEVELS; L++)
        if (bc3_encode(img[L].px.data(), img[L].width, img[L].height, &(*levels)[L]) != 0) return -1;
    if (original) {
        kb_rect cols[KB_FONT_SLOTS];
        // Slots count as touched over the full height, so no old glyph row survives below a
        // shorter keycap. The one-texel gaps are narrower than a block, so blocks from x = 0 to
        // 1239 are all new and the game's start at 1240. The last level has the game's own size,
        // which is why its blocks line up.
        for (int i = 0; i < KB_FONT_SLOTS; i++)
            cols[i] = {kb_font_slots[i].x, 0, (uint32_t)kb_font_slots[i].x + kb_font_slots[i].w, t.height};
        kb_keep_blocks(levels->back().data(), original, t.width, t.height, cols, KB_FONT_SLOTS);
    }
    return 0;
}

int kb_draw_screen_texture(int texture, const uint8_t* original, const uint16_t* codes, const key_source* src,
                           std::vector<uint8_t>* out) {
    const kb_source_texture& t = kb_source_textures[texture];
    kb_image img;
    img.width = t.width, img.height = t.height;
    if (bc3_decode(original, t.width, t.height, &img.px) != 0) return -1;
    kb_rect touched[KB_SCREEN_SLOTS];
    size_t n = 0;
    kc_canvas c;
    for (const kb_screen_slot& s : kb_screen_slots) {
        if (s.texture != texture) continue;
        // Must come before kb_screen_put, which blends: the old glyph would otherwise show through
        // wherever the keycap is transparent.
        kb_screen_clear(&img, s);
        float w = (float)(s.x1 - s.x0), h = (float)(s.y1 - s.y0);
        kc_canvas_init(&c, (int)w * KC_PX_PER_UNIT, (int)h * KC_PX_PER_UNIT);
        draw_one_key(&c, w, h, kb_binding(codes, s.button), src);
        kb_screen_put(&img, c, s.x0, s.y0);
        touched[n++] = {s.x0, s.y0, s.x1, s.y1};
    }
    if (bc3_encode(img.px.data(), t.width, t.height, out) != 0) return -1;
    // Encoding is lossy, so only blocks touching a slot rectangle may keep the new data. A texture
    // without slots would come out as the original bytes.
    kb_keep_blocks(out->data(), original, t.width, t.height, touched, n);
    return 0;
}
