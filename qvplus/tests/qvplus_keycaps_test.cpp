// Key labels for the US and German layouts, label text through the system's
// fonts, and the keycap layouts measured on the canvas.
#include "key_layouts.h"
#include "keycaps.h"
#include "platform/plat_text.h"
#include "utf8.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const key_layout* g_layout = nullptr;

const char* test_key_name(uint32_t key) { return key_def_name((uint16_t)key); }
int32_t test_key_label(uint32_t key, char* buf, uint32_t size) {
    const char* l = g_layout ? g_layout->label((uint16_t)key) : nullptr;
    if (!l || strlen(l) + 1 > size) return 0;
    memcpy(buf, l, strlen(l) + 1);
    return 1;
}
const key_source host_keys = {test_key_name, test_key_label};
const key_source names_only = {test_key_name, nullptr};

std::string utf8(const uint16_t* s) {
    std::string out;
    for (; *s; s++) utf8_append(&out, *s);
    return out;
}

// Keycap rectangle on the canvas: pixels more opaque than the shadow can be.
struct box {
    int x0, y0, x1, y1;
    bool any;
};
box opaque_box(const kc_canvas& c, int from_x = 0, int to_x = -1, int from_y = 0, int to_y = -1) {
    box b = {c.width, c.height, -1, -1, false};
    if (to_x < 0) to_x = c.width;
    if (to_y < 0) to_y = c.height;
    for (int y = from_y; y < to_y; y++)
        for (int x = from_x; x < to_x; x++)
            if (c.px[((size_t)y * c.width + x) * 4 + 3] > 0.6f) {
                b.x0 = std::min(b.x0, x), b.x1 = std::max(b.x1, x + 1);
                b.y0 = std::min(b.y0, y), b.y1 = std::max(b.y1, y + 1);
                b.any = true;
            }
    return b;
}

// Pixels of the label fill (near white, opaque).
int label_pixels(const kc_canvas& c, int x0 = 0, int x1 = -1) {
    if (x1 < 0) x1 = c.width;
    int n = 0;
    for (int y = 0; y < c.height; y++)
        for (int x = x0; x < x1; x++) {
            const float* p = &c.px[((size_t)y * c.width + x) * 4];
            n += p[3] > 0.95f && p[0] > 0.9f;
        }
    return n;
}

}  // namespace

TEST(KeyLabels, CodesAcrossLayouts) {
    struct label_case {
        const char* layout;
        uint16_t code;
        int kind;
        const char* text;
        const char* sub;
        int variant;
    };
    const label_case cases[] = {
        {"us", 0x52, KL_ARROW, "", "", ARROW_UP},
        {"de", 0x50, KL_ARROW, "", "", ARROW_LEFT},
        {"us", KEY_MOUSE_LEFT, KL_MOUSE, "", "", MOUSE_LEFT},
        {"us", KEY_WHEEL_DOWN, KL_MOUSE, "", "", MOUSE_WHEEL_DOWN},
        {"de", KEY_MOUSE5, KL_MOUSE, "", "", MOUSE_5},
        {"us", 0x2C, KL_TEXT, "SPACE", "", 0},
        {"us", 0x58, KL_TEXT, "ENTER", "", 0},
        {"de", 0x4B, KL_TEXT, "PG UP", "", 0},
        {"de", 0xE0, KL_TEXT, "CTRL", "", 0},
        {"us", 0x5F, KL_TEXT, "7", "NUM", 0},
        {"us", 0x63, KL_TEXT, ".", "", 0},
        {"us", 0x45, KL_TEXT, "F12", "", 0},
        {"us", 0x09, KL_TEXT, "F", "", 0},  // the letter F is not a function key
        {"us", 0x1C, KL_TEXT, "Y", "", 0},
        {"de", 0x1C, KL_TEXT, "Z", "", 0},
        {"de", 0x1D, KL_TEXT, "Y", "", 0},
        {"us", 0x33, KL_TEXT, ";", "", 0},
        {"de", 0x33, KL_TEXT, "\xC3\x96", "", 0},  // Ö
        {"de", 0x2F, KL_TEXT, "\xC3\x9C", "", 0},  // Ü
        {"de", 0x2D, KL_TEXT, "\xC3\x9F", "", 0},  // ß has no one-unit capital
        {"de", 0x64, KL_TEXT, "<", "", 0},
        {"us", 0x1E, KL_TEXT, "1", "", 0},
        {"us", 0x46, KL_TEXT, "PRINTSCREEN", "", 0},  // no layout label: the name, upper case
        {"us", 0x7777, KL_TEXT, "?", "", 0},          // neither named nor labelled
        {"de", 0, KL_TEXT, "?", "", 0},               // unbound
    };
    for (const label_case& c : cases) {
        g_layout = key_layout_find(c.layout);
        ASSERT_NE(g_layout, nullptr);
        key_label l;
        key_label_of(c.code, &host_keys, &l);
        std::string what = std::string(c.layout) + " 0x" + std::to_string(c.code);
        EXPECT_EQ(l.kind, c.kind) << what;
        EXPECT_EQ(utf8(l.text), c.text) << what;
        EXPECT_EQ(utf8(l.sub), c.sub) << what;
        if (c.kind != KL_TEXT) {
            EXPECT_EQ(l.variant, c.variant) << what;
        }
    }
    // A port without key_label: the name stands in; a label longer than 15 units is cut.
    key_label l;
    key_label_of(0x1C, &names_only, &l);
    EXPECT_EQ(utf8(l.text), "Y");
    static const key_source long_label = {nullptr, [](uint32_t, char* buf, uint32_t size) -> int32_t {
                                              snprintf(buf, size, "abcdefghijklmnopqrstuvwxyz");
                                              return 1;
                                          }};
    key_label_of(5, &long_label, &l);
    EXPECT_EQ(utf8(l.text), "ABCDEFGHIJKLMNO");
    EXPECT_EQ(l.text_len, 15);
}

TEST(LabelText, RendersWithAnInstalledFace) {
    EXPECT_FALSE(plat_text_face(false).empty());
    EXPECT_FALSE(plat_text_face(true).empty());
    const uint16_t H[] = {'H'}, enter[] = {'E', 'N', 'T', 'E', 'R'};
    kc_bitmap b;
    ASSERT_EQ(render_text(H, 1, 40, false, &b), 0);
    // The bitmap is cut to the ink: a capital is most of the size tall, and solid inside.
    EXPECT_GT(b.height, 20);
    EXPECT_LT(b.height, 40);
    float peak = 0;
    for (float v : b.v) peak = std::max(peak, v);
    EXPECT_GT(peak, 0.95f);
    kc_bitmap wide, narrow;
    ASSERT_EQ(render_text(enter, 5, 40, false, &wide), 0);
    ASSERT_EQ(render_text(enter, 5, 40, true, &narrow), 0);
    EXPECT_LE(narrow.width, wide.width);
    EXPECT_GT(wide.width, 3 * b.width);
    EXPECT_EQ(render_text(H, 1, 1.7f, false, &b), -1);  // a font height below 4 pixels
    const uint16_t space[] = {' '};
    EXPECT_EQ(render_text(space, 1, 40, false, &b), -1);  // no ink
}

TEST(Keycaps, OneKeyWidthFollowsTheLabel) {
    g_layout = key_layout_find("us");
    struct width_case {
        float W, H;
        uint16_t code;
        float want;
    };  // want: keycap width in units
    const float e = 46 - 1.6f;
    const width_case cases[] = {
        {50, 46, 0x04, e},          // one unit
        {44, 46, 0x04, 44 - 1.2f},  // capped at W - 1.2
        {60, 46, 0x3A, 1.1f * e},   // F1: two units
        {60, 46, 0x45, 60 - 1.2f},  // F12: three units, capped at W - 1.2
        {61, 46, 0x2C, 61 - 1.2f},  // SPACE: (0.32 x 5 + 0.55) e, capped
        {50, 46, 0x52, e},          // arrow
    };
    for (const width_case& c : cases) {
        kc_canvas cv;
        kc_canvas_init(&cv, (int)c.W * 4, (int)c.H * 4);
        draw_one_key(&cv, c.W, c.H, c.code, &host_keys);
        box b = opaque_box(cv);
        ASSERT_TRUE(b.any);
        EXPECT_NEAR((b.x1 - b.x0) / 4.0f, c.want, 0.5f) << c.code;
        EXPECT_NEAR((b.x0 + b.x1) / 8.0f, c.W / 2, 0.3f) << c.code;  // centred
        EXPECT_NEAR(b.y0 / 4.0f, 0.6f, 0.3f) << c.code;
        EXPECT_NEAR(b.y1 / 4.0f, 0.6f + (c.H - 1.6f), 0.3f) << c.code;
        EXPECT_GT(label_pixels(cv), 0) << c.code;
    }
    // A mouse binding draws the mouse body, 0.66 of the key height wide.
    kc_canvas cv;
    kc_canvas_init(&cv, 44 * 4, 46 * 4);
    draw_one_key(&cv, 44, 46, KEY_MOUSE_RIGHT, &host_keys);
    box b = opaque_box(cv);
    EXPECT_NEAR((b.x1 - b.x0) / 4.0f, 0.66f * e > 42.8f ? 42.8f : 0.66f * e, 0.5f);
}

TEST(Keycaps, WideLabelShrinksIntoTheTop) {
    g_layout = key_layout_find("us");
    kc_canvas cv;
    kc_canvas_init(&cv, 44 * 4, 46 * 4);
    draw_one_key(&cv, 44, 46, 0x28, &host_keys);  // ENTER in a narrow slot
    int x0 = cv.width, x1 = -1;
    for (int y = 0; y < cv.height; y++)
        for (int x = 0; x < cv.width; x++) {
            const float* p = &cv.px[((size_t)y * cv.width + x) * 4];
            if (p[3] > 0.95f && p[0] > 0.9f) x0 = std::min(x0, x), x1 = std::max(x1, x);
        }
    ASSERT_GE(x1, 0);
    box cap = opaque_box(cv);
    // Inside the keycap's top face, which is the cap less its rims (2 units a side) and margins.
    EXPECT_GT(x0, cap.x0 + 2 * 4);
    EXPECT_LT(x1, cap.x1 - 2 * 4);
}

TEST(Keycaps, PairAndClusterLayouts) {
    g_layout = key_layout_find("de");
    // Pair with "+": two keys, a label each and the plus between them.
    kc_canvas pair;
    kc_canvas_init(&pair, 122 * 4, 41 * 4);
    draw_key_pair(&pair, 122, 41, 0x14, 0x08, PAIR_PLUS, &host_keys);
    // Measured on a row below the "+" and above the rounded corners.
    int row = 30 * 4;
    box left = opaque_box(pair, 0, 61 * 4, row, row + 1), right = opaque_box(pair, 61 * 4, 122 * 4, row, row + 1);
    ASSERT_TRUE(left.any && right.any);
    EXPECT_NEAR((left.x1 - left.x0) / 4.0f, 41 - 1.6f, 0.5f);
    EXPECT_NEAR((right.x0 - left.x1) / 4.0f, 0.34f * 41, 0.5f);
    EXPECT_GT(label_pixels(pair, left.x1, right.x0), 0);  // the "+"

    // Cluster with right unbound: three labelled keycaps and one blank.
    kc_canvas cl;
    kc_canvas_init(&cl, 52 * 4, 53 * 4);
    draw_key_cluster(&cl, 52, 53, 0x1A, 0x16, 0x04, 0, &host_keys);
    float d = std::min((53 - 0.7f - 1.6f) / 2, (52 - 1.4f - 1.2f) / 3);
    float x0 = (52 - (3 * d + 1.4f)) / 2;
    auto column = [&](int k) {
        return label_pixels(cl, (int)((x0 + k * (d + 0.7f)) * 4), (int)((x0 + k * (d + 0.7f) + d) * 4));
    };
    EXPECT_GT(column(0), 0);  // left
    EXPECT_GT(column(1), 0);  // up and down
    EXPECT_EQ(column(2), 0);  // right: no label
    box all = opaque_box(cl);
    EXPECT_NEAR((all.x1 - all.x0) / 4.0f, 3 * d + 1.4f, 0.5f);
}
