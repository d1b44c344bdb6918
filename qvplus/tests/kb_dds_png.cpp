// kb_dds_png - look at keyboard prompt textures.
//   kb_dds_png png <file.dds> <out.png> [level]   decode a BC3 DDS level to PNG
//   kb_dds_png font <out.dds> [us|de]              draw the 23 font slots (three levels) for
//                                                  a sample binding set on a transparent texture
//   kb_dds_png screen <1|2> <out.dds> [us|de]      draw a loading screen's slots over a gradient
#include "bc3.h"
#include "kb_textures.h"
#include "key_layouts.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

// A global because the key_source callbacks take no context argument. set_layout() must succeed
// before anything is drawn: tool_key_label() uses the pointer without a null test.
static const key_layout* g_layout;
static const char* tool_key_name(uint32_t k) { return key_def_name((uint16_t)k); }
static int32_t tool_key_label(uint32_t k, char* buf, uint32_t size) {
    const char* l = g_layout->label((uint16_t)k);
    // The + 1 counts the terminating zero, so a four-letter label needs a size of 5. When there is
    // no label or it does not fit, the buffer is left untouched and 0 is returned.
    if (!l || strlen(l) + 1 > size) return 0;
    memcpy(buf, l, strlen(l) + 1);
    return 1;
}

static int to_png(const char* dds, const char* png, unsigned level) {
    std::string bytes;
    uint32_t w, h;
    std::vector<std::vector<uint8_t>> levels;
    // The order matters: levels is filled by dds_read, so the level number can be tested only
    // after it.
    if (plat_read_file(dds, &bytes) != 0 || dds_read(bytes, &w, &h, &levels) != 0 || level >= levels.size()) {
        fprintf(stderr, "kb_dds_png: %s is not a BC3 DDS file with level %u\n", dds, level);
        return 1;
    }
    // Each level halves the size, but a BC3 block always covers 4 x 4 texels. Level 3 of a
    // 16-texel width would be 2 and is decoded as 4, so the PNG of a tiny level shows the whole
    // block.
    w = std::max(4u, w >> level), h = std::max(4u, h >> level);
    std::vector<uint8_t> rgba;
    if (bc3_decode(levels[level].data(), w, h, &rgba) != 0 ||
        !stbi_write_png(png, (int)w, (int)h, 4, rgba.data(), (int)w * 4)) {
        fprintf(stderr, "kb_dds_png: writing %s failed\n", png);
        return 1;
    }
    return 0;
}

static const uint16_t sample_codes[KB_BUTTONS] = {0x2C, 0x29, 0x15, 0x09, 0x14, 0x08, KEY_MOUSE_LEFT, KEY_MOUSE_RIGHT,
                                                  0xE1, 0xE0, 0x28, 0x2B, 0x52, 0x51, 0x50,           0x4F,
                                                  0,    0,    0,    0,    0x0C, 0x0E, 0x0D,           0};
static const key_source src = {tool_key_name, tool_key_label};

static bool set_layout(const char* layout) {
    g_layout = key_layout_find(layout);
    if (!g_layout) fprintf(stderr, "kb_dds_png: unknown layout %s (us, de)\n", layout);
    return g_layout != nullptr;
}

static int draw_screen(int texture, const char* out, const char* layout) {
    // The range test comes before texture is used as an index. It also catches text that is not a
    // number, for which atoi gives 0.
    if (!set_layout(layout) || texture < 1 || texture > 2) return 2;
    const kb_source_texture& t = kb_source_textures[texture];
    std::vector<uint8_t> rgba((size_t)t.width * t.height * 4), game, drawn;
    for (uint32_t y = 0; y < t.height; y++)
        for (uint32_t x = 0; x < t.width; x++) {
            uint8_t* p = &rgba[((size_t)y * t.width + x) * 4];
            // Red grows to the right and green downward: at x = 512 of a 1024 width, red is 512 *
            // 255 / 1024 = 127.
            p[0] = (uint8_t)(x * 255 / t.width), p[1] = (uint8_t)(y * 255 / t.height), p[2] = 96, p[3] = 255;
        }
    // The drawing function takes BC3 data, so the gradient is encoded first.
    if (bc3_encode(rgba.data(), t.width, t.height, &game) != 0 ||
        kb_draw_screen_texture(texture, game.data(), sample_codes, &src, &drawn) != 0)
        return 1;
    if (dds_write(out, t.width, t.height, {drawn}) != 0) {
        fprintf(stderr, "kb_dds_png: writing %s failed\n", out);
        return 1;
    }
    return 0;
}

static int draw_font(const char* out, const char* layout) {
    if (!set_layout(layout)) return 2;
    const uint16_t* codes = sample_codes;
    std::vector<std::vector<uint8_t>> levels;
    if (kb_draw_font_texture(nullptr, codes, &src, &levels) != 0) return 1;
    if (dds_write(out, 16384, 240, levels) != 0) {
        fprintf(stderr, "kb_dds_png: writing %s failed\n", out);
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    // A level of -1 turns into a huge unsigned number, which to_png rejects as beyond the last
    // level.
    if (argc >= 4 && strcmp(argv[1], "png") == 0)
        return to_png(argv[2], argv[3], argc > 4 ? (unsigned)atoi(argv[4]) : 0);
    if (argc >= 4 && strcmp(argv[1], "screen") == 0)
        return draw_screen(atoi(argv[2]), argv[3], argc > 4 ? argv[4] : "us");
    if (argc >= 3 && strcmp(argv[1], "font") == 0) return draw_font(argv[2], argc > 3 ? argv[3] : "us");
    fprintf(stderr, "usage: kb_dds_png png <file.dds> <out.png> [level]\n"
                    "       kb_dds_png font <out.dds> [us|de]\n"
                    "       kb_dds_png screen <1|2> <out.dds> [us|de]\n");
    // Exit code 2 means wrong arguments, also for an unknown layout; 1 means that the work itself
    // failed.
    return 2;
}
