// host_services.cpp - the service registry, mods_rescan, the overlay lists and the test
// frame they are drawn on, input state, key names and texture redirects.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "host_internal.h"

// ---- services -----------------------------------------------------------------------

// Codes: 1 bad arguments, 2 the name and version are already registered (the first stays).
int32_t slot_service_register(ps3mod_host* host, const char* name, uint32_t version, const void* table) {
    host_plugin* p = host_plugin_of(host);
    if (!p || !name || !*name || !table) return 1;
    std::lock_guard<std::mutex> g(g_host.services.lock);
    // The name is copied into the key, so the caller's string may go away afterwards. The table is
    // kept as a bare pointer and must stay valid for as long as it is registered. Versions do not
    // replace each other: "x" version 1 and "x" version 2 are two entries.
    auto key = std::make_pair(std::string(name), version);
    if (g_host.services.table.count(key)) {
        host_logf(PS3MOD_LOG_WARN, "%s: service %s version %u is already registered (kept the first)", p->stem.c_str(),
                  name, version);
        return 2;
    }
    // The owner p is stored beside the table, so host_services_drop_owner can find the entry
    // again.
    g_host.services.table[key] = {table, p};
    return 0;
}

// Exact name and version; NULL otherwise.
const void* host_service_find(const char* name, uint32_t version) {
    if (!name) return NULL;
    std::lock_guard<std::mutex> g(g_host.services.lock);
    auto it = g_host.services.table.find(std::make_pair(std::string(name), version));
    return it == g_host.services.table.end() ? NULL : it->second.first;
}

// The host argument plays no part: a plug-in finds the services of every other plug-in as well as
// the host's own clock service.
const void* slot_service_lookup(ps3mod_host* host, const char* name, uint32_t version) {
    return host_service_find(name, version);
}

// Removes what p registered. Table pointers that host_service_find returned earlier are not
// recalled, so their holders must stop using them once the owner goes. The clock service has a
// null owner, so p must not be null or that entry would go too.
void host_services_drop_owner(host_plugin* p) {
    std::lock_guard<std::mutex> g(g_host.services.lock);
    auto& t = g_host.services.table;
    // erase returns the iterator after the removed entry; stepping from the erased one would be
    // invalid.
    for (auto it = t.begin(); it != t.end();) it = it->second.second == p ? t.erase(it) : std::next(it);
}

// ---- mods_rescan ----------------------------------------------------------------------

typedef std::map<std::string, host_scan_file> scan_map;

// Only the extension ignores case: "a/B.DDS" and "a/b.dds" both pass. Names under four characters
// are refused first, because substr needs the start position to lie inside the string.
static bool ends_with_dds(const std::string& n) {
    if (n.size() < 4) return false;
    std::string e = n.substr(n.size() - 4);
    for (char& c : e) c = (char)tolower((unsigned char)c);
    return e == ".dds";
}

// Every file below dir (relative names with '/'). A folder link is followed only
// when it stays inside the root, and each real folder is walked once (no loops).
static void walk(const std::string& root, const std::string& dir, const std::string& rel, int depth,
                 std::set<std::string>* seen, scan_map* out) {
    // The resolved path is the folder's identity, so two links to one folder, or a link back to a
    // parent, give the same string and the second insert fails. The insert stands last in the
    // condition, so a folder that is too deep or cannot be resolved is not recorded as seen.
    std::string real;
    if (depth > 16 || plat_real_path(dir.c_str(), &real) != 0 || !seen->insert(real).second) return;
    if (depth > 0 && !plat_path_within(root.c_str(), dir.c_str())) return;
    std::vector<plat_dir_entry> entries;
    // A folder that cannot be listed is passed over without an error. Files known from an earlier
    // scan are then missing from the map, and diff counts them as removed.
    if (plat_list_dir(dir.c_str(), &entries) != 0) return;
    for (const plat_dir_entry& e : entries) {
        // The root has an empty rel, so names start without a slash: "modA", then "modA/textures",
        // then "modA/textures/x.dds". texture_files relies on this form.
        std::string r = rel.empty() ? e.name : rel + "/" + e.name;
        if (e.is_dir) walk(root, plat_join(dir, e.name), r, depth + 1, seen, out);
        else (*out)[r] = {e.size, e.mtime_ms};
    }
}

// Texture packs: *.dds below <mods>/<mod>/textures/.
static void texture_files(const scan_map& all, scan_map* out) {
    for (const auto& f : all) {
        // For "modA/textures/hud/x.DDS" the first slash is at 4 and the nine characters from 5 on
        // must be "textures/". That part is matched with case, unlike the extension. A file lying
        // directly in the root has no slash and belongs to no mod.
        size_t slash = f.first.find('/');
        if (slash == std::string::npos) continue;
        if (f.first.compare(slash + 1, 9, "textures/") == 0 && ends_with_dds(f.first)) (*out)[f.first] = f.second;
    }
}

// Files are matched by name alone, so a renamed file counts once as added and once as removed.
// With old {a, b} and now {b with a new time, c} the result is 1 added, 1 removed and 1 changed.
static void diff(const scan_map& old, const scan_map& now, uint32_t* added, uint32_t* removed, uint32_t* changed) {
    *added = *removed = *changed = 0;
    for (const auto& f : now) {
        auto it = old.find(f.first);
        if (it == old.end()) (*added)++;
        else if (it->second.size != f.second.size || it->second.mtime_ms != f.second.mtime_ms) (*changed)++;
    }
    for (const auto& f : old)
        if (!now.count(f.first)) (*removed)++;
}

// Compares the folder with two stored baselines, one for all files and one for texture packs, and
// replaces just those asked for. A texture-only scan leaves the files baseline alone, so a later
// full scan still reports those texture changes among the files. The walk runs before the lock is
// taken, so slow disk access does not hold it.
void host_mods_scan(bool mods, bool textures, ps3mod_rescan* out) {
    uint64_t t0 = plat_perf_counter();
    scan_map all, tex;
    std::set<std::string> seen;
    if (!g_host.opt.mods_dir.empty()) walk(g_host.opt.mods_dir, g_host.opt.mods_dir, "", 0, &seen, &all);
    texture_files(all, &tex);
    ps3mod_rescan r;
    // Zeroed first, so the counters of a part that was not asked for read 0.
    memset(&r, 0, sizeof r);
    r.size = sizeof r;
    std::lock_guard<std::mutex> g(g_host.scan.lock);
    if (mods) {
        diff(g_host.scan.files, all, &r.added, &r.removed, &r.changed);
        g_host.scan.files = all;
    }
    // Counts the stored baseline, not this walk: after a texture-only scan it is still the number
    // from the last full scan.
    r.files = (uint32_t)g_host.scan.files.size();
    if (textures) {
        diff(g_host.scan.textures, tex, &r.textures_added, &r.textures_removed, &r.textures_changed);
        g_host.scan.textures = tex;
    }
    r.textures = (uint32_t)g_host.scan.textures.size();
    // Measured from before the walk, so it covers the disk access, any wait for the lock and the
    // comparison.
    r.ms = (double)(plat_perf_counter() - t0) * 1000.0 / (double)plat_perf_frequency();
    if (out) *out = r;
}

// what 0: the mods and their texture packs; 2: the texture packs only. Codes: 1 unknown
// what, 2 no mods folder configured.
int32_t slot_mods_rescan(ps3mod_host* host, int32_t what, ps3mod_rescan* out) {
    if (what != PS3MOD_RESCAN_MODS && what != PS3MOD_RESCAN_TEXTURES) return 1;
    if (g_host.opt.mods_dir.empty()) return 2;
    // Textures are compared for both values of what; only the full rescan touches the files
    // baseline as well.
    host_mods_scan(what == PS3MOD_RESCAN_MODS, true, out);
    return 0;
}

// ---- overlay lists --------------------------------------------------------------------

#define OVERLAY_MAX_ITEMS (1u << 20)

// Set operations: 0 stored, 1 refused (switch or too many items), 2 a triangle list whose
// length is not a multiple of three, 3 NULL items with a count; unknown operations -1.
int32_t slot_debug_lines(ps3mod_host* host, const ps3mod_line* items, uint32_t count, int32_t op) {
    std::lock_guard<std::mutex> g(g_host.overlay.lock);
    // A query reads only the refuse switch; items and count are ignored and nothing is stored.
    if (op == PS3MOD_LINES_QUERY) return g_host.overlay.refuse ? 0 : 1;
    // This range test, and the one for tris below, depend on the order of the constants: the line
    // operations first, then the triangle operations, with nothing else between the two ends.
    if (op < PS3MOD_LINES_PIXELS || op > PS3MOD_TRIS_NDC) return -1;
    if (g_host.overlay.refuse || count > OVERLAY_MAX_ITEMS) return 1;
    if (count && !items) return 3;
    bool tris = op >= PS3MOD_TRIS_PIXELS;
    if (tris && count % 3) return 2;
    std::vector<ps3mod_line>& list = tris ? g_host.overlay.lists.tris : g_host.overlay.lists.lines;
    // Replaces the whole list instead of appending, so a count of 0 clears it. Lines and triangles
    // are separate: setting one leaves the other as it was. Each list has a single operation, so
    // pixel and device coordinates cannot be mixed within a list.
    list.assign(items, items + count);
    (tris ? g_host.overlay.lists.tris_op : g_host.overlay.lists.lines_op) = op;
    return 0;
}

// Hands out a copy, so the renderer can draw without holding the lock while plug-ins set new
// lists.
void host_overlay_get(host_overlay* out) {
    std::lock_guard<std::mutex> g(g_host.overlay.lock);
    *out = g_host.overlay.lists;
}

// Affects later calls only: lists stored before the switch was turned on stay and are still drawn.
void host_set_refuse_lines(bool on) {
    std::lock_guard<std::mutex> g(g_host.overlay.lock);
    g_host.overlay.refuse = on;
}

// Colours are 0xRRGGBBAA. With 0xFF000080 alpha is 128, so a black pixel gets red 255 * 128 / 255
// = 128, and a green value of 200 drops to 200 * 127 / 255 = 99. Pixels outside the frame are
// ignored here, which lets draw_line stamp across the border without clipping.
static void blend(uint8_t* rgba, uint32_t w, uint32_t h, int x, int y, uint32_t colour) {
    if (x < 0 || y < 0 || (uint32_t)x >= w || (uint32_t)y >= h) return;
    uint8_t* p = rgba + ((size_t)y * w + (size_t)x) * 4;
    uint32_t a = colour & 0xFF;
    for (int c = 0; c < 3; c++) {
        uint32_t src = (colour >> (24 - 8 * c)) & 0xFF;
        p[c] = (uint8_t)((src * a + p[c] * (255 - a)) / 255);
    }
    p[3] = 255;
}

// Overlay coordinates to frame pixels: pixel operations as they are, device coordinates
// (-1..1, y up) scaled to the frame.
static void to_pixels(bool ndc, uint32_t w, uint32_t h, float x, float y, float* px, float* py) {
    *px = ndc ? (x + 1.0f) * 0.5f * (float)w : x;
    *py = ndc ? (1.0f - y) * 0.5f * (float)h : y;
}

// Walks along the line in steps shorter than a pixel and stamps a square of side 2r + 1 at each
// sample.
static void draw_line(uint8_t* rgba, uint32_t w, uint32_t h, bool ndc, const ps3mod_line& l) {
    float x0, y0, x1, y1;
    // In a 1280 by 720 frame the device point (0, 0) becomes (640, 360) and (1, 1) becomes (1280,
    // 0), the top right corner.
    to_pixels(ndc, w, h, l.x0, l.y0, &x0, &y0);
    to_pixels(ndc, w, h, l.x1, l.y1, &x1, &y1);
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return;
    float len = std::max(std::fabs(x1 - x0), std::fabs(y1 - y0));
    // One step more than the longer axis has pixels, so a diagonal leaves no gaps: 10 pixels give
    // 11 steps. The extra one also keeps steps above 0 for a line of zero length, which would
    // otherwise divide by zero below. The cap bounds the loop for huge coordinates.
    int steps = (int)std::min(len, 65536.0f) + 1;
    // Width 3 gives r = 1, a stamp 3 pixels wide; width 1 or less, or one that is not finite,
    // gives a single pixel. The cap of 32 limits a stamp to 65 by 65.
    int r = std::isfinite(l.width) && l.width > 1.0f ? (int)std::min(l.width * 0.5f, 32.0f) : 0;
    for (int i = 0; i <= steps; i++) {
        float t = (float)i / (float)steps;
        float fx = x0 + (x1 - x0) * t, fy = y0 + (y1 - y0) * t;
        // The margin of 64 is wider than the largest r, so a skipped stamp could not have reached
        // the frame. It also keeps the values given to lround small.
        if (fx < -64.0f || fy < -64.0f || fx > (float)w + 64.0f || fy > (float)h + 64.0f) continue;
        int cx = (int)std::lround(fx), cy = (int)std::lround(fy);
        for (int dy = -r; dy <= r; dy++)
            for (int dx = -r; dx <= r; dx++) blend(rgba, w, h, cx + dx, cy + dy, l.colour);
    }
}

// Twice the signed area of the triangle a, b, p: the sign tells on which side of the line a-b the
// point lies, and 0 means it is on it. edge(0, 0, 4, 0, 0, 3) is 4 * 3 = 12.
static float edge(float ax, float ay, float bx, float by, float px, float py) {
    return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}

// A filled triangle in the colour of its first vertex.
static void draw_tri(uint8_t* rgba, uint32_t w, uint32_t h, bool ndc, const ps3mod_line* v) {
    float x[3], y[3];
    for (int i = 0; i < 3; i++) {
        to_pixels(ndc, w, h, v[i].x0, v[i].y0, &x[i], &y[i]);
        if (!std::isfinite(x[i]) || !std::isfinite(y[i])) return;
    }
    // Bounds clipped to the frame as floats first: an off-frame corner never reaches an int.
    float fminx = std::max(0.0f, std::floor(std::min({x[0], x[1], x[2]})));
    float fmaxx = std::min((float)w - 1, std::ceil(std::max({x[0], x[1], x[2]})));
    float fminy = std::max(0.0f, std::floor(std::min({y[0], y[1], y[2]})));
    float fmaxy = std::min((float)h - 1, std::ceil(std::max({y[0], y[1], y[2]})));
    // Catches a triangle wholly beside the frame, where clipping leaves the minimum above the
    // maximum; a frame of zero width or height ends here too.
    if (fminx > fmaxx || fminy > fmaxy) return;
    int minx = (int)fminx, maxx = (int)fmaxx, miny = (int)fminy, maxy = (int)fmaxy;
    float area = edge(x[0], y[0], x[1], y[1], x[2], y[2]);
    // Three points on one line enclose nothing, and the weights below divide by this area.
    if (area == 0) return;
    for (int py = miny; py <= maxy; py++)
        for (int px = minx; px <= maxx; px++) {
            // Pixels are tested at their centre. For the corners (0,0), (4,0), (0,4) the area is
            // 16, and pixel (0,0) gets the weights 12/16, 2/16 and 2/16, which add up to 1.
            // Dividing by the signed area makes the weights of an inside point positive for either
            // winding.
            float cx = (float)px + 0.5f, cy = (float)py + 0.5f;
            float e0 = edge(x[1], y[1], x[2], y[2], cx, cy) / area;
            float e1 = edge(x[2], y[2], x[0], y[0], cx, cy) / area;
            float e2 = edge(x[0], y[0], x[1], y[1], cx, cy) / area;
            if (e0 >= 0 && e1 >= 0 && e2 >= 0) blend(rgba, w, h, px, py, v[0].colour);
        }
}

void host_picture_clear() {
    std::lock_guard<std::mutex> g(g_host.picture.lock);
    g_host.picture.items.clear();
}

void host_picture_rect(float x0, float y0, float x1, float y1, uint32_t rgba) {
    // Written as negated comparisons so that a NaN coordinate is refused along with empty and
    // reversed rectangles.
    if (!(x1 > x0) || !(y1 > y0)) return;
    std::lock_guard<std::mutex> g(g_host.picture.lock);
    // From 4096 rectangles on, further ones are dropped without notice until host_picture_clear or
    // a reset empties the list.
    if (g_host.picture.items.size() < 4096) g_host.picture.items.push_back({x0, y0, x1, y1, rgba});
}

std::vector<host_draw_item> host_picture() {
    std::lock_guard<std::mutex> g(g_host.picture.lock);
    return g_host.picture.items;
}

static void fill_rect(uint8_t* rgba, uint32_t w, uint32_t h, const host_draw_item& it) {
    // Edges are rounded to whole pixels and the right and bottom ones are exclusive: 10.4 to 20.6
    // fills columns 10 to 20. Two rectangles that share an edge therefore neither overlap nor
    // leave a gap.
    float fx0 = std::max(0.0f, std::round(it.x0)), fx1 = std::min((float)w, std::round(it.x1));
    float fy0 = std::max(0.0f, std::round(it.y0)), fy1 = std::min((float)h, std::round(it.y1));
    // A sliver such as 10.1 to 10.4 rounds to nothing and is not drawn.
    if (!(fx0 < fx1) || !(fy0 < fy1)) return;
    for (int y = (int)fy0; y < (int)fy1; y++)
        for (int x = (int)fx0; x < (int)fx1; x++) blend(rgba, w, h, x, y, it.rgba);
}

// The frame's picture on black, or without one the test pattern (a colour gradient with a
// 32-pixel checker); then the overlays.
void host_render_test_frame(uint8_t* rgba, uint32_t w, uint32_t h, bool game_only) {
    std::vector<host_draw_item> items = host_picture();
    if (!items.empty()) {
        for (size_t i = 0; i < (size_t)w * h; i++) {
            rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = 0;
            rgba[4 * i + 3] = 255;
        }
        // Drawn in the order they were added, so later rectangles lie over earlier ones.
        for (const host_draw_item& it : items) fill_rect(rgba, w, h, it);
    } else {
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                uint8_t* p = rgba + ((size_t)y * w + x) * 4;
                // Pixel (40, 10) is in cell (1, 0), so blue is 96 + 32 = 128; (40, 40) is in cell
                // (1, 1) and stays at 96.
                uint8_t check = ((x / 32) ^ (y / 32)) & 1 ? 32 : 0;
                // Red runs from 0 in the first column to 255 in the last; a frame one pixel wide
                // divides by 1 instead of 0.
                p[0] = (uint8_t)(x * 255 / (w > 1 ? w - 1 : 1));
                p[1] = (uint8_t)(y * 255 / (h > 1 ? h - 1 : 1));
                p[2] = (uint8_t)(96 + check);
                p[3] = 255;
            }
    }
    if (game_only) return;
    host_overlay o;
    host_overlay_get(&o);
    // Triangles come first so that lines stay visible on top of them. Each one takes three
    // consecutive items, a length slot_debug_lines has already checked.
    for (size_t i = 0; i + 2 < o.tris.size(); i += 3) draw_tri(rgba, w, h, o.tris_op == PS3MOD_TRIS_NDC, &o.tris[i]);
    for (const ps3mod_line& l : o.lines) draw_line(rgba, w, h, o.lines_op == PS3MOD_LINES_NDC, l);
}

// ---- input, keys, textures ------------------------------------------------------------

struct key_row {
    uint32_t code;  // Windows virtual-key code, as the port numbers keys
    // The fixed identifier that host_key_code matches; the label is only the text to show.
    const char* name;
    const char* label;
};

static const key_row k_keys[] = {
    {0x01, "MouseLeft", "Left mouse"},
    {0x02, "MouseRight", "Right mouse"},
    {0x04, "MouseMiddle", "Middle mouse"},
    {0x08, "Backspace", "Backspace"},
    {0x09, "Tab", "Tab"},
    {0x0D, "Enter", "Enter"},
    {0x10, "Shift", "Shift"},
    {0x11, "Ctrl", "Ctrl"},
    {0x12, "Alt", "Alt"},
    {0x1B, "Escape", "Esc"},
    {0x20, "Space", "Space"},
    {0x25, "Left", "Left"},
    {0x26, "Up", "Up"},
    {0x27, "Right", "Right"},
    {0x28, "Down", "Down"},
};

// Keys whose printed label depends on the keyboard layout (US first, then German).
static const struct {
    uint32_t code;
    const char* name;
    const char* us;
    const char* de;
} k_layout_keys[] = {
    {0x59, "Y", "Y", "Z"},
    {0x5A, "Z", "Z", "Y"},
    {0xBA, "Oem1", ";", "\xC3\x9C"},
    {0xBB, "OemPlus", "=", "+"},
    {0xBD, "OemMinus", "-", "\xC3\x9F"},
    {0xC0, "Oem3", "`", "\xC3\x96"},
    {0xDE, "Oem7", "'", "\xC3\x84"},
    {0xE2, "Oem102", "\\", "<"},
};

// The id is checked before anything is written, so NULL or an unknown id returns -1 and leaves the
// keys alone. Only the rows of k_layout_keys are rewritten, including changes host_set_key made to
// those codes. The option itself is not updated, so a reset goes back to the layout given at
// start.
int host_set_key_layout(const char* id) {
    bool de = id && strcmp(id, "de") == 0;
    if (!de && !(id && strcmp(id, "us") == 0)) return -1;
    std::lock_guard<std::mutex> g(g_host.input.lock);
    for (const auto& r : k_layout_keys) g_host.input.keys[r.code] = {r.name, de ? r.de : r.us};
    return 0;
}

// Searches the fixed tables, not the live key map, so it needs no lock and does not see names set
// through host_set_key. Case matters: "A" is found, "a" is not. 0 means unknown.
uint32_t host_key_code(const char* name) {
    if (!name || !*name) return 0;
    for (const key_row& r : k_keys)
        if (strcmp(r.name, name) == 0) return r.code;
    for (const auto& r : k_layout_keys)
        if (strcmp(r.name, name) == 0) return r.code;
    char c = name[0];
    // For digits and capital letters the key code equals the ASCII value, so "A" is 0x41.
    if (!name[1] && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return (uint32_t)c;
    if (c == 'F' && name[1] >= '1' && name[1] <= '9') {
        int f = atoi(name + 1);
        // "F5" becomes 0x6F + 5 = 0x74. atoi stops at the first non-digit, so the number is turned
        // back into text and compared: "F1x" reads as 1 but "1" differs from "1x", and it is
        // refused.
        if (f >= 1 && f <= 12 && std::to_string(f) == name + 1) return 0x6Fu + (uint32_t)f;
    }
    return 0;
}

// Takes no lock itself; the caller must hold the input lock, as host_services_reset does.
static void default_keys() {
    auto& k = g_host.input.keys;
    k.clear();
    for (const key_row& r : k_keys) k[r.code] = {r.name, r.label};
    for (char c = '0'; c <= '9'; c++) k[(uint32_t)c] = {std::string(1, c), std::string(1, c)};
    for (char c = 'A'; c <= 'Z'; c++) k[(uint32_t)c] = {std::string(1, c), std::string(1, c)};
    for (int f = 1; f <= 12; f++) {
        std::string n = std::string("F").append(std::to_string(f));
        k[0x6F + (uint32_t)f] = {n, n};
    }
    bool de = g_host.opt.key_layout == "de";
    // Has to follow the letter loop, which labelled Y and Z with themselves: under "de" code 0x59
    // keeps the name "Y" but gets the label "Z". A layout other than "de" counts as US.
    for (const auto& r : k_layout_keys) k[r.code] = {r.name, de ? r.de : r.us};
}

// Default bindings: arrows, Space, Enter, Escape, then W A S D.
static void default_input() {
    static const uint16_t k_bind[] = {0x26, 0x28, 0x25, 0x27, 0x20, 0x0D, 0x1B, 'W', 'A', 'S', 'D'};
    ps3mod_input& in = g_host.input.input;
    memset(&in, 0, sizeof in);
    in.size = sizeof in;
    in.device = PS3MOD_DEVICE_KEYBOARD;
    in.device_serial = 1;
    in.keyboard_play = 1;
    // The position in k_bind is the binding's index, so reordering the array changes which action
    // a key drives. Bindings past its end stay 0 from the memset.
    for (size_t i = 0; i < sizeof k_bind / sizeof k_bind[0]; i++) in.bindings[i].key = k_bind[i];
}

// Needs the options filled in first, since it reads refuse_lines and key_layout. Each lock is
// released before the next is taken, so no two are held together and no lock order arises.
void host_services_reset() {
    {
        std::lock_guard<std::mutex> g(g_host.services.lock);
        g_host.services.table.clear();
        // The host's own: no plug-in owns it.
        g_host.services.table[std::make_pair(std::string(QVHOST_CLOCK_SERVICE), QVHOST_CLOCK_VERSION)] = {
            &g_clock_service, nullptr};
    }
    {
        std::lock_guard<std::mutex> g(g_host.overlay.lock);
        g_host.overlay.lists = host_overlay();
        g_host.overlay.refuse = g_host.opt.refuse_lines;
    }
    {
        std::lock_guard<std::mutex> g(g_host.picture.lock);
        g_host.picture.items.clear();
    }
    {
        std::lock_guard<std::mutex> g(g_host.input.lock);
        default_keys();
        default_input();
        g_host.input.textures.clear();
        // Ends the storage behind the pointers slot_key_name has handed out, so no plug-in may
        // still hold one at a reset.
        g_host.input.names.clear();
    }
    std::lock_guard<std::mutex> g(g_host.scan.lock);
    // With empty baselines the next scan reports each file it finds as added.
    g_host.scan.files.clear();
    g_host.scan.textures.clear();
}

int32_t slot_input_state(ps3mod_host* host, ps3mod_input* out) {
    if (!out) return 1;
    std::lock_guard<std::mutex> g(g_host.input.lock);
    *out = g_host.input.input;
    return 0;
}

void host_set_input(const ps3mod_input* in) {
    std::lock_guard<std::mutex> g(g_host.input.lock);
    g_host.input.input = *in;
    // The host's own size replaces whatever the caller's structure carried, so readers can rely on
    // it.
    g_host.input.input.size = sizeof(ps3mod_input);
}

void host_get_input(ps3mod_input* out) {
    std::lock_guard<std::mutex> g(g_host.input.lock);
    *out = g_host.input.input;
}

// A NULL name removes the key; a NULL label falls back to the name.
void host_set_key(uint32_t key, const char* name, const char* label) {
    std::lock_guard<std::mutex> g(g_host.input.lock);
    if (!name) g_host.input.keys.erase(key);
    else g_host.input.keys[key] = {name, label ? label : name};
}

// The name's storage lives until shut-down, also when the key is changed later.
const char* slot_key_name(uint32_t key) {
    std::lock_guard<std::mutex> g(g_host.input.lock);
    auto it = g_host.input.keys.find(key);
    if (it == g_host.input.keys.end()) return NULL;
    // Returns a pointer into the names collection, not into the key map, whose entry host_set_key
    // may overwrite or erase. Equal names share one stored copy.
    return g_host.input.names.insert(it->second.first).first->c_str();
}

// Writes the label with its NUL; 0 when the key is unknown or the buffer too small.
int32_t slot_key_label(uint32_t key, char* buf, uint32_t size) {
    std::lock_guard<std::mutex> g(g_host.input.lock);
    auto it = g_host.input.keys.find(key);
    // The size is in bytes and includes the NUL: "Esc" needs 4. Nothing is written when it does
    // not fit.
    if (it == g_host.input.keys.end() || !buf || it->second.second.size() + 1 > size) return 0;
    memcpy(buf, it->second.second.c_str(), it->second.second.size() + 1);
    return 1;
}

void slot_texture_redirect(ps3mod_host* host, uint64_t texture_key, const char* path) {
    // Redirects share the input lock. A second path for the same key replaces the first, and NULL
    // removes the redirect.
    std::lock_guard<std::mutex> g(g_host.input.lock);
    if (path) g_host.input.textures[texture_key] = path;
    else g_host.input.textures.erase(texture_key);
}

std::map<uint64_t, std::string> host_texture_redirects() {
    std::lock_guard<std::mutex> g(g_host.input.lock);
    return g_host.input.textures;
}
