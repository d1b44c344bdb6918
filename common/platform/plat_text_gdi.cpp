// plat_text_gdi.cpp - label text drawn by GDI into a DIB section.
#include "platform/plat_text.h"
#include "platform/platform.h"

#include <windows.h>

#include <cstring>
#include <mutex>

namespace {

// Row 0 holds the normal faces and row 1 the condensed ones; pick_font tries a row from left to
// right. Its third entry is accepted under whatever name GDI supplies, so it should be a face that
// is nearly sure to exist.
const wchar_t* const face_chain[2][3] = {
    {L"Bahnschrift", L"Arial", L"Segoe UI"},
    {L"Bahnschrift Condensed", L"Arial Narrow", L"Arial"},
};

// Held by both draw calls and plat_text_face for the whole life of their DC and font.
std::mutex g_text_lock;

// The negative height asks GDI for a character height instead of a cell height with internal
// leading. ANTIALIASED_QUALITY gives plain grey edges, which draw_font relies on when it reads a
// single colour channel.
HFONT make_font(const wchar_t* face, int height) {
    return CreateFontW(-height, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_TT_PRECIS,
                       CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face);
}

// The first face of the chain that GDI does not substitute; the last as it comes.
HFONT pick_font(HDC dc, bool condensed, int height, std::wstring* got) {
    for (int i = 0; i < 3; i++) {
        HFONT f = make_font(face_chain[condensed ? 1 : 0][i], height);
        if (!f) continue;
        // CreateFontW succeeds even for a face that is not installed and maps it to another, so
        // the real name can only be read back once the font is selected.
        HGDIOBJ old = SelectObject(dc, f);
        wchar_t name[LF_FACESIZE] = {0};
        GetTextFaceW(dc, LF_FACESIZE, name);
        // A font must leave the DC before it can be deleted; on success the caller owns it and
        // must delete it.
        SelectObject(dc, old);
        if (i == 2 || lstrcmpiW(name, face_chain[condensed ? 1 : 0][i]) == 0) {
            if (got) *got = name;
            return f;
        }
        DeleteObject(f);
    }
    return nullptr;
}

}  // namespace

// Draws with font selected into dc, margin pixels around the text box.
static int draw_font(HDC dc, HFONT font, const uint16_t* text, size_t len, int margin, plat_text_image* out) {
    int rc = -1;
    HGDIOBJ old_font = SelectObject(dc, font);
    SIZE sz;
    // wchar_t is 16 bits on Windows, so the UTF-16 units pass through unchanged, and len counts
    // units, not characters.
    const wchar_t* w = (const wchar_t*)text;
    if (GetTextExtentPoint32W(dc, w, (int)len, &sz)) {
        int bw = sz.cx + 2 * margin, bh = sz.cy + 2 * margin;
        BITMAPINFO bi;
        memset(&bi, 0, sizeof bi);
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = bw;
        bi.bmiHeader.biHeight = -bh;  // top-down
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        HBITMAP bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (bmp && bits) {
            HGDIOBJ old_bmp = SelectObject(dc, bmp);
            // Text is drawn white on zeroed pixels with a transparent background, so each colour
            // channel equals the glyph coverage, 0 to 255.
            memset(bits, 0, (size_t)bw * bh * 4);
            SetBkMode(dc, TRANSPARENT);
            SetTextColor(dc, RGB(255, 255, 255));
            TextOutW(dc, margin, margin, w, (int)len);
            // GDI may batch drawing calls; without the flush the bits read below could still lack
            // the text.
            GdiFlush();
            out->width = bw;
            out->height = bh;
            out->value.resize((size_t)bw * bh);
            const uint8_t* px = (const uint8_t*)bits;
            // Rows of 32-bit pixels need no padding, so pixel i starts at byte i * 4.
            for (size_t i = 0; i < out->value.size(); i++) out->value[i] = px[i * 4 + 1];  // green
            SelectObject(dc, old_bmp);
            rc = 0;
        }
        if (bmp) DeleteObject(bmp);
    }
    SelectObject(dc, old_font);
    return rc;
}

int plat_text_draw(const uint16_t* text, size_t len, int height_px, bool condensed, plat_text_image* out) {
    // The cap on len also keeps the later casts to int in range.
    if (!text || !len || height_px < 1 || !out || len > 0x7fff) return -1;
    std::lock_guard<std::mutex> g(g_text_lock);
    HDC dc = CreateCompatibleDC(nullptr);
    if (!dc) return -1;
    int rc = -1;
    HFONT font = pick_font(dc, condensed, height_px, nullptr);
    if (font) {
        // The margin is half the height: 32 pixels of text get 16 on every side.
        rc = draw_font(dc, font, text, len, height_px / 2, out);
        DeleteObject(font);
    }
    DeleteDC(dc);
    return rc;
}

const plat_font_stand_ins plat_font_fallbacks = {"Windows fallbacks", "Bahnschrift / Segoe UI"};

int plat_font_add(const char* path) {
    if (!path) return -1;
    // The call returns the number of fonts added, so 0 is failure. FR_PRIVATE limits them to this
    // process and drops them when it ends.
    return AddFontResourceExW(plat_widen(path).c_str(), FR_PRIVATE, nullptr) > 0 ? 0 : -1;
}

// Unlike plat_text_draw there is no fallback chain: whatever GDI substitutes for a missing face is
// drawn.
int plat_text_draw_face(const char* face, int weight, const uint16_t* text, size_t len, int height_px, int margin,
                        plat_text_image* out) {
    if (!face || !text || !len || height_px < 1 || margin < 0 || !out || len > 0x7fff) return -1;
    std::lock_guard<std::mutex> g(g_text_lock);
    HDC dc = CreateCompatibleDC(nullptr);
    if (!dc) return -1;
    int rc = -1;
    HFONT font =
        CreateFontW(-height_px, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_TT_PRECIS,
                    CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH | FF_DONTCARE, plat_widen(face).c_str());
    if (font) {
        rc = draw_font(dc, font, text, len, margin, out);
        DeleteObject(font);
    }
    DeleteDC(dc);
    return rc;
}

std::string plat_text_face(bool condensed) {
    std::lock_guard<std::mutex> g(g_text_lock);
    HDC dc = CreateCompatibleDC(nullptr);
    if (!dc) return std::string();
    std::wstring got;
    HFONT f = pick_font(dc, condensed, 32, &got);
    if (f) DeleteObject(f);
    DeleteDC(dc);
    // The font is already deleted here; f only tells whether one was found.
    return f ? plat_narrow(got.c_str()) : std::string();
}
