// plat_text_freetype.cpp - label text through fontconfig and FreeType.
#include "platform/plat_text.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstring>
#include <map>
#include <mutex>
#include <strings.h>

namespace {

// Font state shared by the public functions, each of which takes lock before touching it. The
// FreeType library and its faces are not made for simultaneous use, so drawing also happens under
// the lock. Opened faces are kept for later calls.
struct text_fonts {
    std::mutex lock;
    bool started = false;
    FT_Library lib = nullptr;
    FT_Face face[2] = {nullptr, nullptr};  // regular, condensed
    std::string family[2];
};

text_fonts g_fonts;

const char* const face_chain[2][3] = {
    {"Bahnschrift", "Arial", "Segoe UI"},
    {"Bahnschrift Condensed", "Arial Narrow", "Arial"},
};

// Matches a bold face of the family; with exact, only when fontconfig
// really has that family (it always offers a substitute).
bool match_face(const char* family, bool condensed, bool exact, std::string* file, int* index, std::string* got) {
    FcPattern* pat = FcPatternCreate();
    FcPatternAddString(pat, FC_FAMILY, (const FcChar8*)family);
    FcPatternAddInteger(pat, FC_WEIGHT, FC_WEIGHT_BOLD);
    if (condensed) FcPatternAddInteger(pat, FC_WIDTH, FC_WIDTH_CONDENSED);
    FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
    // Both substitution steps must come before FcFontMatch: they apply the configuration's rules
    // and fill in the properties the pattern leaves open.
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult res;
    FcPattern* m = FcFontMatch(nullptr, pat, &res);
    FcPatternDestroy(pat);
    if (!m) return false;
    bool ok = false;
    FcChar8* path = nullptr;
    FcChar8* fam = nullptr;
    if (FcPatternGetString(m, FC_FILE, 0, &path) == FcResultMatch &&
        FcPatternGetString(m, FC_FAMILY, 0, &fam) == FcResultMatch) {
        // A font can carry several family names, so an exact match compares each of them, ignoring
        // case, until the list ends. Without exact, the substitute is taken as it is.
        ok = !exact;
        for (int i = 0; !ok; i++) {
            FcChar8* f = nullptr;
            if (FcPatternGetString(m, FC_FAMILY, i, &f) != FcResultMatch) break;
            ok = strcasecmp((const char*)f, family) == 0;
        }
        // path and fam point into m, so they are copied out before m is destroyed. The index picks
        // the face within a collection file and falls back to 0.
        if (ok) {
            *file = (const char*)path;
            *got = (const char*)fam;
            if (FcPatternGetInteger(m, FC_INDEX, 0, index) != FcResultMatch) *index = 0;
        }
    }
    FcPatternDestroy(m);
    return ok;
}

// started is set first, so a failed start is not tried again; the faces then stay null and drawing
// returns -1.
void start_fonts() {
    g_fonts.started = true;
    if (FT_Init_FreeType(&g_fonts.lib) != 0) {
        g_fonts.lib = nullptr;
        return;
    }
    if (!FcInit()) return;
    for (int c = 0; c < 2; c++) {
        for (int i = 0; i < 3; i++) {
            std::string file, fam;
            int index = 0;
            // The first two names count only if they are really installed; the third (i == 2)
            // accepts whatever fontconfig substitutes, so the chain normally ends with some face.
            if (!match_face(face_chain[c][i], c == 1, i < 2, &file, &index, &fam)) continue;
            FT_Face f = nullptr;
            if (FT_New_Face(g_fonts.lib, file.c_str(), index, &f) != 0) continue;
            g_fonts.face[c] = f;
            g_fonts.family[c] = fam;
            break;
        }
    }
}

// The caller must hold g_fonts.lock, because the first call loads the fonts.
FT_Face face_for(bool condensed) {
    if (!g_fonts.started) start_fonts();
    return g_fonts.face[condensed ? 1 : 0];
}

// Reads one code point and advances *i by one unit, or by two for a surrogate pair: D83D DE00
// gives 0x10000 + 0xF400 + 0x200 = 0x1F600. An unpaired surrogate is returned unchanged.
uint32_t next_code_point(const uint16_t* text, size_t len, size_t* i) {
    uint32_t c = text[(*i)++];
    if (c >= 0xD800 && c < 0xDC00 && *i < len && text[*i] >= 0xDC00 && text[*i] < 0xE000)
        c = 0x10000 + ((c - 0xD800) << 10) + (text[(*i)++] - 0xDC00);
    return c;
}

}  // namespace

// Draws with face (under the lock) into out with margin pixels around the text box.
static int draw_with(FT_Face face, const uint16_t* text, size_t len, int height_px, int margin, plat_text_image* out) {
    if (!face || FT_Set_Pixel_Sizes(face, 0, (FT_UInt)height_px) != 0) return -1;

    // First pass: pen positions (26.6) and the advance width.
    std::vector<FT_UInt> glyphs;
    std::vector<long> pen;
    long x = 0;
    FT_UInt prev = 0;
    for (size_t i = 0; i < len;) {
        FT_UInt gi = FT_Get_Char_Index(face, next_code_point(text, len, &i));
        // Glyph index 0 means the face lacks the character, so no kerning is applied next to it.
        if (prev && gi && FT_HAS_KERNING(face)) {
            FT_Vector k;
            if (FT_Get_Kerning(face, prev, gi, FT_KERNING_DEFAULT, &k) == 0) x += k.x;
        }
        if (FT_Load_Glyph(face, gi, FT_LOAD_DEFAULT) != 0) return -1;
        glyphs.push_back(gi);
        pen.push_back(x);
        x += face->glyph->advance.x;
        prev = gi;
    }
    // Metrics are in 1/64 pixel and are rounded up so that no row is lost. The descender is
    // negative below the baseline: -250 gives (250 + 63) >> 6 = 4 rows.
    int asc = (int)((face->size->metrics.ascender + 63) >> 6);
    int desc = (int)((-face->size->metrics.descender + 63) >> 6);
    int text_w = (int)((x + 63) >> 6), text_h = asc + desc;
    // out is first written here, so a failure in the first pass leaves it unchanged, while one in
    // the second pass leaves it sized and partly drawn.
    out->width = text_w + 2 * margin;
    out->height = text_h + 2 * margin;
    out->value.assign((size_t)out->width * out->height, 0);
    int ox = margin, oy = margin + asc;

    // Second pass: each glyph is loaded again because the face's single glyph slot holds just the
    // last one loaded.
    for (size_t n = 0; n < glyphs.size(); n++) {
        if (FT_Load_Glyph(face, glyphs[n], FT_LOAD_DEFAULT) != 0 ||
            FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0)
            return -1;
        const FT_Bitmap& bm = face->glyph->bitmap;
        // Adding 32 rounds the pen to the nearest pixel: 100/64 becomes 132 >> 6 = 2. The glyph's
        // own left offset may be negative, so pixels outside the image are skipped below.
        int gx = ox + (int)((pen[n] + 32) >> 6) + face->glyph->bitmap_left;
        int gy = oy - face->glyph->bitmap_top;
        for (unsigned r = 0; r < bm.rows; r++) {
            int y = gy + (int)r;
            if (y < 0 || y >= out->height) continue;
            // Rows are stepped by pitch, which can differ from the bitmap's width.
            const uint8_t* src = bm.buffer + (long)r * bm.pitch;
            uint8_t* dst = out->value.data() + (size_t)y * out->width;
            for (unsigned c = 0; c < bm.width; c++) {
                int xx = gx + (int)c;
                if (xx < 0 || xx >= out->width) continue;
                // Neighbouring glyphs may overlap, so values are added and capped: 200 + 100 is
                // stored as 255 instead of wrapping to 44.
                int v = dst[xx] + src[c];
                dst[xx] = (uint8_t)(v > 255 ? 255 : v);
            }
        }
    }
    return 0;
}

int plat_text_draw(const uint16_t* text, size_t len, int height_px, bool condensed, plat_text_image* out) {
    if (!text || !len || height_px < 1 || !out) return -1;
    std::lock_guard<std::mutex> g(g_fonts.lock);
    return draw_with(face_for(condensed), text, len, height_px, height_px / 2, out);
}

const plat_font_stand_ins plat_font_fallbacks = {"fontconfig's nearest installed fonts",
                                                 "fontconfig's nearest installed fonts"};

// The file is opened once just to prove that it can be read. Add a font before its family is first
// drawn by plat_text_draw_face, since named_face keeps the face it found for each family and
// weight.
int plat_font_add(const char* path) {
    std::lock_guard<std::mutex> g(g_fonts.lock);
    if (!path || !FcInit()) return -1;
    FILE* f = fopen(path, "rb");
    if (!f) return -1;
    fclose(f);
    return FcConfigAppFontAddFile(nullptr, (const FcChar8*)path) ? 0 : -1;
}

// Faces by family and weight, matched through fontconfig (which substitutes a missing family).
static FT_Face named_face(const char* family, int weight) {
    // Guarded by g_fonts.lock, which the caller holds. Failed lookups are stored as null too, so
    // they are not repeated.
    static std::map<std::pair<std::string, int>, FT_Face> faces;
    auto key = std::make_pair(std::string(family), weight);
    auto it = faces.find(key);
    if (it != faces.end()) return it->second;
    // Needed for g_fonts.lib, although it also opens the two label faces.
    if (!g_fonts.started) start_fonts();
    FT_Face face = nullptr;
    FcPattern* pat = FcPatternCreate();
    FcPatternAddString(pat, FC_FAMILY, (const FcChar8*)family);
    // Fontconfig has its own weight scale, so 400 becomes 80 and 700 becomes 200.
    FcPatternAddInteger(pat, FC_WEIGHT, FcWeightFromOpenType(weight));
    FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult res;
    // Without a FreeType library no match is attempted, and the null face makes draw_with return
    // -1.
    FcPattern* m = g_fonts.lib ? FcFontMatch(nullptr, pat, &res) : nullptr;
    FcPatternDestroy(pat);
    FcChar8* path = nullptr;
    int index = 0;
    if (m && FcPatternGetString(m, FC_FILE, 0, &path) == FcResultMatch) {
        if (FcPatternGetInteger(m, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
        if (FT_New_Face(g_fonts.lib, (const char*)path, index, &face) != 0) face = nullptr;
    }
    if (m) FcPatternDestroy(m);
    faces[key] = face;
    return face;
}

int plat_text_draw_face(const char* face, int weight, const uint16_t* text, size_t len, int height_px, int margin,
                        plat_text_image* out) {
    if (!face || !text || !len || height_px < 1 || margin < 0 || !out) return -1;
    std::lock_guard<std::mutex> g(g_fonts.lock);
    return draw_with(named_face(face, weight), text, len, height_px, margin, out);
}

std::string plat_text_face(bool condensed) {
    std::lock_guard<std::mutex> g(g_fonts.lock);
    // Called for its side effect: the first use fills in the family names.
    face_for(condensed);
    return g_fonts.family[condensed ? 1 : 0];
}
