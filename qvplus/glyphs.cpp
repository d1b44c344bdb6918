// glyphs.cpp - button glyph centring: the font's glyph table is read from the
// game's font file, found in guest memory by a background thread, patched,
// and watched so that a copy the game reloads is patched again.
#include "qvplus.h"
#include "glyph_search.h"
#include "byte_order.h"

#include <cmath>
#include <cstring>

static const char font_file[] = "FONTS\\71160565.CHK";
// Byte offsets inside one 24-byte table entry; the width and the place are both big-endian 16-bit
// values. CROSS is the entry whose old and new place go into the log line.
enum { ENTRY_BYTES = 24, WIDTH_AT = 18, PLACE_AT = 20, CROSS = 3 };
enum {
    SEARCH_FROM = 0x10000u,
    SEARCH_END = 0x40000000u,
    FOUND_PAUSE_MS = 3000,
    MISS_PAUSE_MS = 1000,
    NOTE_AFTER = 120,
    SLEEP_SLICE_MS = 50
};

#ifdef _WIN32
static const char path_sep = '\\';
#else
static const char path_sep = '/';
#endif

// Fails, leaving out untouched, when PS3_APP_HOME is unset, empty or longer than 259 characters.
// Either kind of slash in rel becomes the platform's separator, so the backslash in font_file also
// works outside Windows.
bool game_data_path(const char* rel, std::string* out) {
    std::string home;
    if (!plat_getenv("PS3_APP_HOME", &home) || home.empty() || home.size() > 259) return false;
    std::string path = plat_join(home, "DATA");
    std::string r = rel;
    for (char& c : r)
        if (c == '\\' || c == '/') c = path_sep;
    *out = plat_join(path, r);
    return true;
}

// Fills g.reference with the table as the file holds it and g.patched with the same bytes but new
// places. The search looks for the first, and the watch compares against both.
bool glyph_load() {
    glyph_state& g = qv.glyph;
    std::string path, file;
    bool ok = game_data_path(font_file, &path) && plat_read_file(path.c_str(), &file) == 0 && file.size() >= 12;
    uint32_t at = 0;
    if (ok) {
        const uint8_t* p = (const uint8_t*)file.data() + 8;
        // Bytes 8 to 11 of the file hold the table's offset, big-endian. The bounds test adds in
        // 64 bits, since a huge offset could wrap in 32 and pass.
        at = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
        ok = (uint64_t)at + GLYPH_BYTES <= file.size();
    }
    double centre = 25.1;
    std::string env;
    if (plat_getenv("QVPLUS_GLYPH_CENTRE", &env) && !env.empty() && env.size() <= 30) {
        double v;
        const char* end;
        // The override counts only if the whole text is a number; trailing characters leave 25.1
        // in place.
        if (parse_decimal(env.c_str(), &v, &end) && !*end) centre = v;
    }
    if (ok) {
        memcpy(g.reference, file.data() + at, GLYPH_BYTES);
        memcpy(g.patched, g.reference, GLYPH_BYTES);
        for (int i = 0; i < GLYPH_ENTRIES && ok; i++) {
            uint8_t* e = g.patched + i * ENTRY_BYTES;
            uint16_t w = get_be16(e + WIDTH_AT);
            // One width outside 1 to 128 rejects the whole table, and glyph_setup then starts no
            // thread.
            if (w < 1 || w > 128) ok = false;
            // Half the width plus the centre, rounded: width 20 gives 10 + 25.1 + 0.5 = 35.6,
            // stored as 35. The clamp below keeps the result within 16 bits.
            double v = std::trunc(w * 0.5 + centre + 0.5);
            uint16_t place = v <= 0 ? 0 : (v >= 65535 ? 65535 : (uint16_t)v);
            e[PLACE_AT] = (uint8_t)(place >> 8);
            e[PLACE_AT + 1] = (uint8_t)place;
        }
    }
    if (!ok)
        qv_log(1, "button glyphs: cannot read the game's %s (PS3_APP_HOME): glyphs stay where the game puts them",
               font_file);
    return ok;
}

// Writes just the two place bytes of each entry; the rest of the guest's table stays as it is.
static void patch_at(uint32_t addr) {
    for (int i = 0; i < GLYPH_ENTRIES; i++)
        qv.host->write_u16(addr + i * ENTRY_BYTES + PLACE_AT, get_be16(qv.glyph.patched + i * ENTRY_BYTES + PLACE_AT));
}

// True while every known copy reads as patched (reloaded copies are patched again).
static bool copies_fine() {
    glyph_state& g = qv.glyph;
    uint8_t buf[GLYPH_BYTES];
    for (int i = 0; i < g.count; i++) {
        if (qv.host->read_bytes(g.copies[i], buf, GLYPH_BYTES) != 0) return false;
        if (memcmp(buf, g.patched, GLYPH_BYTES) == 0) continue;
        // Bytes matching neither table mean the memory now holds something else, so nothing is
        // written there and glyph_pass searches afresh.
        if (memcmp(buf, g.reference, GLYPH_BYTES) != 0) return false;
        patch_at(g.copies[i]);
        qv_log(3, "button glyphs: re-patched 0x%08X", g.copies[i]);
    }
    return true;
}

// Returns the milliseconds to wait before the next pass.
uint32_t glyph_pass() {
    glyph_state& g = qv.glyph;
    if (g.count) {
        if (copies_fine()) return FOUND_PAUSE_MS;
        // Emptying the list first keeps the appends below within GLYPH_COPIES.
        g.count = 0;
    }
    const uint8_t* base = (const uint8_t*)qv.host->guest_ptr(SEARCH_FROM, 1);
    size_t found[GLYPH_COPIES];
    int n = base ? glyph_table_search(base, SEARCH_END - SEARCH_FROM, g.reference, found, GLYPH_COPIES) : 0;
    const uint8_t* cross = g.reference + CROSS * ENTRY_BYTES + PLACE_AT;
    for (int i = 0; i < n; i++) {
        uint32_t addr = SEARCH_FROM + (uint32_t)found[i];
        patch_at(addr);
        g.copies[g.count++] = addr;
        qv_log(2, "button glyphs: centred on the text (font glyph table at 0x%08X; cross a %u -> %u)", addr,
               get_be16(cross), get_be16(g.patched + CROSS * ENTRY_BYTES + PLACE_AT));
    }
    if (n) return FOUND_PAUSE_MS;
    // Equality makes the note appear once: 120 misses with 1000 ms pauses are about two minutes.
    if (++g.fruitless == NOTE_AFTER)
        qv_log(1, "button glyphs: the font's glyph table was not found in guest memory after 2 minutes");
    return MISS_PAUSE_MS;
}

static void glyph_thread(void*) {
    while (!qv.stop.load()) {
        uint32_t ms = glyph_pass();
        // Sleeps in 50 ms slices so that glyph_stop need not wait out a 3-second pause.
        for (uint32_t t = 0; t < ms && !qv.stop.load(); t += SLEEP_SLICE_MS) plat_sleep_ms(SLEEP_SLICE_MS);
    }
}

void glyph_setup() {
    if (!qv.cfg.center_button_glyphs || !PS3MOD_HAS(qv.host, guest_ptr)) return;
    // The tables must be filled before the thread starts, because it reads them without a lock.
    if (!glyph_load()) return;
    qv.glyph.thread = plat_thread_start("qvplus glyphs", glyph_thread, nullptr, PLAT_PRIO_LOW);
}

void glyph_stop() {
    // The flag must be set before the join, or the thread's loop would not end. The first-launch
    // screen thread watches the same flag, so this ends its loop too.
    qv.stop.store(true);
    if (qv.glyph.thread) plat_thread_join(qv.glyph.thread);
    qv.glyph.thread = nullptr;
}
