// plat_text.h - bold antialiased label text drawn with the system's fonts
// (GDI on Windows, FreeType with fontconfig elsewhere).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// 8-bit grey values of white text drawn on black, row by row.
struct plat_text_image {
    int width = 0, height = 0;
    std::vector<uint8_t> value;
};

// Draws UTF-16 text with a bold font of character height height_px into an
// image of (text width + height_px) x (text height + height_px) pixels, the
// text at (height_px / 2, height_px / 2). The face is the first of
// "Bahnschrift", "Arial", "Segoe UI" the system really has ("Bahnschrift
// Condensed", "Arial Narrow", "Arial" when condensed), else the system's
// substitute for the last. 0, or -1 (no font, empty text, height < 1).
int plat_text_draw(const uint16_t* text, size_t len, int height_px, bool condensed, plat_text_image* out);

// Family name of the face plat_text_draw uses; empty when none could be loaded.
std::string plat_text_face(bool condensed);

// Log words for the faces that stand in for missing font files: for some of them, and for
// all (Windows: its own fallback faces; elsewhere: fontconfig's nearest installed fonts).
struct plat_font_stand_ins {
    const char* some;
    const char* all;
};
extern const plat_font_stand_ins plat_font_fallbacks;

// Adds a font file for this process only (GDI private font; a fontconfig application
// font). 0, or -1 when the file is missing or not a font.
int plat_font_add(const char* path);

// Draws UTF-16 text with the face (family name) and weight (400 regular, 700 bold) at
// character height height_px, antialiased, white on black, with margin pixels on each
// side. A face the system lacks is replaced by its substitute. 0, or -1.
int plat_text_draw_face(const char* face, int weight, const uint16_t* text, size_t len, int height_px, int margin,
                        plat_text_image* out);
