// fl_screen.h - the PREPARING THE GAME screen as overlay triangles: layout, shapes and
// the text rasteriser (3x size, 3 x 3 reduction, rectangles of uniform coverage).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ps3mod.h"
#include "qvplus.h"

struct fl_font {
    char face[64];
    int weight;
};

struct fl_rect {  // text pixels of one coverage, relative to the text's origin
    int16_t x, y, w, h;
    uint8_t coverage;
};

struct fl_text {
    std::string text;
    int font = -1, size = 0;
    int width = 0;  // right edge of the inked pixels
    std::vector<fl_rect> rects;
    bool used = false;  // drawn in the current pass
};

struct fl_text_cache {
    std::vector<fl_text> entries;
};

struct fl_screen_input {
    uint32_t width, height;  // presented frame
    cache_progress progress;
    bool complete;
    double elapsed_s;       // since the run began
    double first_fraction;  // fraction at the first update (< 0: none yet)
    float fade;             // multiplies every alpha
    double spinner_s;       // spinner time
};

// Adds the font files of dir (qvplus_ui) to the process; fonts gets each index's face, or
// its fallback where the file is missing. The number of files added.
int fl_fonts_load(const std::string& dir, fl_font* fonts);
double fl_scale(uint32_t w, uint32_t h);
// "About %d s left" / "About %d min left" / "Done" / "" (not yet known).
std::string fl_time_left(const fl_screen_input& in);
// Rasterises text (UTF-8) with fonts[font] at size pixels: coverage rectangles.
int fl_text_render(const fl_font* fonts, int font, int size, const std::string& text, fl_text* out);
void fl_list_add(fl_vertex_list* list, float x, float y, uint32_t rgba);
void fl_list_free(fl_vertex_list* list);
void fl_rect_add(fl_vertex_list* list, float x0, float y0, float x1, float y1, uint32_t rgba);
void fl_round_rect_add(fl_vertex_list* list, float x0, float y0, float x1, float y1, float radius, uint32_t rgba);
// The whole screen into tris (cleared first); 0, or -1 for a frame below 320 x 180. Texts
// the pass did not draw (progress texts gone stale) leave the cache.
int fl_build_screen(const fl_screen_input& in, const fl_font* fonts, fl_text_cache* cache, fl_vertex_list* tris);
// The spinner's 18 line items into lines (cleared first).
void fl_build_spinner(const fl_screen_input& in, fl_vertex_list* lines);
