// ll_draw.cpp - the live link's debug drawing (editor lines, triangles and masks, captured
// game lines, skater axes, the per-frame overlay builder), screenshots and memory reads.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ll_internal.h"

namespace {

// Draws the live link's overlay by projecting world-space lines and triangles with the camera
// snapshot and handing the flat result to the host. Requests replace the editor lists and masks,
// while the game hooks append to a capture buffer that ll_draw_swap turns into the displayed one.
// ll_overlay_event then reads all of it under the lock in g_draw, so writers take that lock for
// writing. ll_draw_init has to run first, since it creates the locks. Accepted screenshot requests
// wait in a slot table until ll_screenshot_event answers them, and memory reads are answered at
// once as hex text.
enum {
    MAX_LINES = 65536,
    MAX_TRIS = 87381,
    MAX_RECTS = 16,
    MAX_CAPTURE = 65536,
    MAX_SHOTS = 16,
    POLY_MAX = 12,    // vertices of one clipped polygon
    PIECES_MAX = 64,  // pieces of one triangle after the mask cuts
    LINE_PIECES_MAX = 17,
    MEM_MAX = 4096
};

// Smallest camera depth that is drawn. Clipping here keeps the later division by depth away from
// zero.
const double k_near = 0.05;
const double k_aspect = 1.7777777777777777;

struct ll_line3 {
    float a[3], b[3];
    uint32_t colour;
    float width;
    int32_t life;  // frames shown; 0 and 1 mean one frame
};
static_assert(sizeof(ll_line3) == 36, "3D line record is 36 bytes");

struct ll_tri3 {
    struct {
        float p[3];
        uint32_t colour;
    } v[3];
};
static_assert(sizeof(ll_tri3) == 48, "3D triangle record is 48 bytes");

struct ll_rect {
    float x0, y0, x1, y1;  // in the 640 x 450 view
};

// One projected triangle with its sort key, the mean camera depth. The three vertices travel
// together so that sorting cannot mix triangles.
struct keyed_tri {
    double key;
    ps3mod_line v[3];
};

// Everything below the draw lock, plus the overlay builder's own arrays (event thread).
struct ll_draw {
    // Held for writing to change the lists, the masks or the capture buffers, and for reading
    // while the overlay is built.
    plat_rwlock* lock;
    ll_line3* lines;
    uint32_t line_count;
    ll_tri3* tris;
    uint32_t tri_count;
    ll_rect rects[MAX_RECTS];
    uint32_t rect_count;
    // Swapped with display by ll_draw_swap. The two buffers are allocated together, so either both
    // exist or neither does.
    ll_line3* capture;  // written by the debug hooks
    uint32_t capture_count;
    ll_line3* display;  // shown by the overlay builder
    uint32_t display_count;
    std::atomic<int32_t> capture_on, axes_on;

    ps3mod_line* out_lines;
    size_t out_lines_cap;
    // Size of the last line set given to the host. Nonzero means an empty set still has to be sent
    // once nothing is left to draw.
    uint32_t lines_sent;
    ps3mod_line* out_tris;
    size_t out_tris_cap;
    uint32_t tris_sent;
    keyed_tri* sort;
    size_t sort_cap;
};

struct ll_shot {
    char path[LL_PATH_MAX + 1];  // empty: free
    uint32_t client;
    int64_t req_id;
};

ll_draw g_draw;
plat_rwlock* g_shot_lock;
ll_shot g_shots[MAX_SHOTS];

ps3mod_host* H() { return ll_g.host; }

// Grows *buf to hold n records of size bytes; false on allocation failure.
bool grow(void** buf, size_t* cap, size_t n, size_t size) {
    // Capacity starts at 256 records and doubles, so n = 1000 on an empty buffer gives 1024. The
    // buffer may move, so pointers into it are stale after a call.
    if (n <= *cap) return true;
    size_t c = *cap ? *cap : 256;
    while (c < n) c *= 2;
    void* p = realloc(*buf, c * size);
    // A failed realloc leaves the old block in place, so *buf and *cap stay valid and unchanged.
    if (!p) return false;
    *buf = p;
    *cap = c;
    return true;
}

// A colour number from a request: truncated to an integer, kept as its low 32 bits.
uint32_t colour_of(double v) {
    // NaN fails both comparisons and gives 0. The range keeps the conversion to int64_t defined; a
    // value of -1 passes and becomes 0xFFFFFFFF.
    if (!(v > -9.2e18 && v < 9.2e18)) return 0;
    return (uint32_t)(uint64_t)(int64_t)v;
}

// Elements of the array at member key: first child and count; count 0 when absent.
int32_t array_of(const ll_json_doc* doc, const char* key, int32_t* count) {
    // Node 0 is the root of the request. Callers follow next from the returned index until it
    // turns negative, so -1 gives them an empty loop.
    int32_t n = ll_json_get(doc, 0, key);
    if (n < 0 || doc->nodes[n].kind != LL_JSON_ARRAY) {
        *count = 0;
        return -1;
    }
    *count = doc->nodes[n].count;
    return doc->nodes[n].first;
}

void reply_count(ll_client* c, int64_t id, const char* key, uint32_t n) {
    ll_jw w{};
    ll_jw_kint(&w, key, n);
    ll_reply_ok(c->id, id, &w);
    ll_jw_free(&w);
}

// ---- projection ----

struct ll_view {
    double pos[3], rot[9];
    // sx and sy are the tangents of the half view angles, so x / (depth * sx) is 1 at the right
    // edge of the screen. k is the widening already contained in sx.
    double sx, sy, k;
};

// Hor+ factor of the enhancement plug-in's widened view, 1 without it.
double horplus_factor() {
#ifdef _WIN32
    const char* qvplus = "zqvg_mod_qvplus.dll";
#else
    const char* qvplus = "zqvg_mod_qvplus.so";
#endif
    ps3mod_host* h = H();
    if (!plat_module_loaded(qvplus) || !h->display_info) return 1;
    ps3mod_display_info d{};
    d.size = sizeof d;
    if (h->display_info(&d) != 0 || d.size < 16 || !d.window_width || !d.window_height) return 1;
    // A 2560 x 1080 window has the ratio 2.370, which over 16:9 gives k = 1.333. Narrower windows
    // give less than 1 and are held at 1.
    double k = ((double)d.window_width / d.window_height) / k_aspect;
    return k > 1 ? k : 1;
}

void make_view(const ll_state* cam, ll_view* v) {
    memcpy(v->pos, cam->pos, sizeof v->pos);
    memcpy(v->rot, cam->rot, sizeof v->rot);
    // fov is the full horizontal angle in degrees, halved here. Outside 1 to 179, where the
    // tangent would be useless, and for NaN, a half angle of 36 degrees is used.
    double h = (cam->fov > 1 && cam->fov < 179) ? cam->fov * 3.141592653589793 / 180 / 2 : 0.6283185307179586;
    double t = tan(h);
    v->k = horplus_factor();
    // Only the horizontal extent is widened. With fov = 90 and k = 1, t is 1, sx is 1 and sy is
    // 0.5625.
    v->sx = t * v->k;
    v->sy = t / k_aspect;
}

// Camera space: x, y and depth (positive in front).
void to_camera(const ll_view* v, const double p[3], double out[3]) {
    double d[3] = {p[0] - v->pos[0], p[1] - v->pos[1], p[2] - v->pos[2]};
    // The rows of rot are the camera's axes. The third one points backwards, hence the minus sign
    // that makes depth positive in front.
    const double* r = v->rot;
    out[0] = d[0] * r[0] + d[1] * r[1] + d[2] * r[2];
    out[1] = d[0] * r[3] + d[1] * r[4] + d[2] * r[5];
    out[2] = -(d[0] * r[6] + d[1] * r[7] + d[2] * r[8]);
}

// The visible range is -1 to 1 on both axes. The wide limit of 50 keeps geometry that merely
// reaches past the edges and rejects extreme coordinates.
bool on_screen(double x, double y) { return fabs(x) <= 50 && fabs(y) <= 50; }

// ---- polygons (triangles) ----

struct vtx {
    double x, y, d;  // camera x, y, depth; after projection x, y are the screen position
    double c[4];     // colour channels r, g, b, a
};

struct poly {
    int n;
    vtx v[POLY_MAX];
};

// Blends position, depth and colour alike, so a vertex made by a cut keeps the colour gradient of
// its edge.
vtx lerp_vtx(const vtx& a, const vtx& b, double t) {
    vtx o;
    o.x = a.x + (b.x - a.x) * t;
    o.y = a.y + (b.y - a.y) * t;
    o.d = a.d + (b.d - a.d) * t;
    for (int i = 0; i < 4; i++) o.c[i] = a.c[i] + (b.c[i] - a.c[i]) * t;
    return o;
}

// Keeps the part of p where a*x + b*y + c*d + e >= 0. False when it would pass POLY_MAX.
bool clip_half(const poly& p, double a, double b, double c, double e, poly* out) {
    // out is emptied before p is read, so the two must be different objects.
    out->n = 0;
    for (int i = 0; i < p.n; i++) {
        const vtx& u = p.v[i];
        const vtx& w = p.v[(i + 1) % p.n];
        double fu = a * u.x + b * u.y + c * u.d + e, fw = a * w.x + b * w.y + c * w.d + e;
        if (fu >= 0) {
            if (out->n >= POLY_MAX) return false;
            out->v[out->n++] = u;
        }
        // The edge crosses the boundary, so the crossing point is added. The signs differ, which
        // keeps fu - fw from being zero; fu = 3 and fw = -1 put the point at t = 0.75.
        if ((fu >= 0) != (fw >= 0)) {
            if (out->n >= POLY_MAX) return false;
            out->v[out->n++] = lerp_vtx(u, w, fu / (fu - fw));
        }
    }
    return true;
}

// Red sits in the top byte and alpha in the lowest, so 0x00FF00FF splits into 0, 255, 0, 255.
void split_colour(uint32_t c, double out[4]) {
    for (int i = 0; i < 4; i++) out[i] = (double)((c >> (24 - 8 * i)) & 0xFF);
}

uint32_t join_colour(const double c[4]) {
    uint32_t o = 0;
    for (int i = 0; i < 4; i++) {
        // Interpolated channels are rounded and then clamped to 0..255, since a value outside one
        // byte would spill into the neighbouring channel.
        long v = lround(c[i]);
        o |= (uint32_t)(v < 0 ? 0 : (v > 255 ? 255 : v)) << (24 - 8 * i);
    }
    return o;
}

// Screen-space rectangles (x0 < x1, y0 < y1 in device coordinates).
struct srect {
    double x0, y0, x1, y1;
};

// Cuts every rectangle out of the pieces; pieces beyond PIECES_MAX are dropped.
int cut_rects(poly* pieces, int count, const srect* rects, uint32_t rect_count) {
    // Static to keep 64 polygons off the stack. This scratch space is shared between calls, so
    // only one thread at a time may run this.
    static poly next[PIECES_MAX];
    for (uint32_t r = 0; r < rect_count && count > 0; r++) {
        const srect& q = rects[r];
        int n = 0;
        for (int i = 0; i < count; i++) {
            const poly& p = pieces[i];
            poly left, right, mid, mid2, below, above;
            // x < x0 | x > x1 | inside x with y < y0 | inside x with y > y1
            if (clip_half(p, -1, 0, 0, q.x0, &left) && left.n >= 3 && n < PIECES_MAX) next[n++] = left;
            // Each piece is split into up to four parts that do not overlap: left of the
            // rectangle, right of it, and the strips below and above it within its x range. The
            // area inside is simply not stored.
            if (clip_half(p, 1, 0, 0, -q.x1, &right) && right.n >= 3 && n < PIECES_MAX) next[n++] = right;
            // Nothing of the piece lies within the rectangle's x range, or it has shrunk to an
            // edge or point, so there are no strips to add.
            if (!clip_half(p, 1, 0, 0, -q.x0, &mid) || mid.n < 3 || !clip_half(mid, -1, 0, 0, q.x1, &mid2) ||
                mid2.n < 3)
                continue;
            if (clip_half(mid2, 0, -1, 0, q.y0, &below) && below.n >= 3 && n < PIECES_MAX) next[n++] = below;
            if (clip_half(mid2, 0, 1, 0, -q.y1, &above) && above.n >= 3 && n < PIECES_MAX) next[n++] = above;
        }
        // The result becomes the input of the next rectangle, so each mask also cuts the pieces
        // left by earlier ones.
        memcpy(pieces, next, sizeof(poly) * (size_t)n);
        count = n;
    }
    return count;
}

// A triangle corner uses only the first point of the line record and its colour; the remaining
// fields stay zero.
ps3mod_line vertex_item(const vtx& v) {
    ps3mod_line l{};
    l.x0 = (float)v.x;
    l.y0 = (float)v.y;
    l.colour = join_colour(v.c);
    return l;
}

// Builds the sorted triangle list into g_draw.out_tris; -1 on allocation failure.
long build_tris(const ll_view* view, const srect* rects, uint32_t rect_count) {
    // Static scratch space, which like the arrays in g_draw limits this function to one thread at
    // a time.
    static poly pieces[PIECES_MAX];
    size_t n = 0;
    for (uint32_t t = 0; t < g_draw.tri_count; t++) {
        const ll_tri3& tri = g_draw.tris[t];
        poly p;
        p.n = 3;
        for (int i = 0; i < 3; i++) {
            double w[3] = {tri.v[i].p[0], tri.v[i].p[1], tri.v[i].p[2]}, cs[3];
            to_camera(view, w, cs);
            p.v[i].x = cs[0], p.v[i].y = cs[1], p.v[i].d = cs[2];
            split_colour(tri.v[i].colour, p.v[i].c);
        }
        poly near;
        // The near plane is clipped before the division by depth. A triangle with one corner
        // behind it becomes a quad, and one wholly behind it is skipped.
        if (!clip_half(p, 0, 0, 1, -k_near, &near) || near.n < 3) continue;
        double key = 0;
        bool ok = true;
        for (int i = 0; i < near.n && ok; i++) {
            vtx& v = near.v[i];
            // Channels are rounded to whole numbers before the masks cut the polygon, so later
            // cuts interpolate from the same values as the uncut corners.
            for (double& ch : v.c) ch = (double)lround(ch);
            key += v.d;
            v.x = v.x / (v.d * view->sx);
            v.y = v.y / (v.d * view->sy);
            // A single corner that is not finite or lies beyond 50 drops the whole triangle.
            ok = std::isfinite(v.x) && std::isfinite(v.y) && on_screen(v.x, v.y);
        }
        if (!ok) continue;
        // The mean depth is taken after near clipping and before the masks, so all pieces of one
        // triangle share one key.
        key /= near.n;
        pieces[0] = near;
        int count = rect_count ? cut_rects(pieces, 1, rects, rect_count) : 1;
        for (int k = 0; k < count; k++) {
            const poly& q = pieces[k];
            // Splits the convex polygon into a fan around its first vertex: n corners give n - 2
            // triangles, so a quad gives 0,1,2 and 0,2,3.
            for (int i = 1; i + 1 < q.n; i++) {
                // Must come before the reference below is taken, because growing can move the
                // array.
                if (!grow((void**)&g_draw.sort, &g_draw.sort_cap, n + 1, sizeof(keyed_tri))) return -1;
                keyed_tri& kt = g_draw.sort[n++];
                kt.key = key;
                kt.v[0] = vertex_item(q.v[0]);
                kt.v[1] = vertex_item(q.v[i]);
                kt.v[2] = vertex_item(q.v[i + 1]);
            }
        }
    }
    // Sorts the farthest triangles first so that nearer ones are drawn over them. The stable sort
    // keeps request order for equal depths, which stops such triangles from swapping places
    // between frames.
    std::stable_sort(g_draw.sort, g_draw.sort + n,
                     [](const keyed_tri& a, const keyed_tri& b) { return a.key > b.key; });
    if (!grow((void**)&g_draw.out_tris, &g_draw.out_tris_cap, n * 3, sizeof(ps3mod_line))) return -1;
    for (size_t i = 0; i < n; i++) memcpy(g_draw.out_tris + 3 * i, g_draw.sort[i].v, sizeof g_draw.sort[i].v);
    return (long)(n * 3);
}

// ---- lines ----

// Near-plane handling and projection of one line; false when nothing of it is shown.
bool project_line(const ll_view* view, const double a[3], const double b[3], double out[4]) {
    double ca[3], cb[3];
    to_camera(view, a, ca);
    to_camera(view, b, cb);
    if (ca[2] < k_near && cb[2] < k_near) return false;
    // Exactly one end is behind the near plane, so it is moved along the line onto the plane. The
    // other end is at k_near or beyond, so the divisor is not zero. Depths of -1 and 1 give t =
    // 1.05 / 2 = 0.525.
    if (ca[2] < k_near || cb[2] < k_near) {
        double* m = ca[2] < k_near ? ca : cb;
        const double* o = ca[2] < k_near ? cb : ca;
        double t = (k_near - m[2]) / (o[2] - m[2]);
        for (int i = 0; i < 3; i++) m[i] = m[i] + (o[i] - m[i]) * t;
        // Sets the depth exactly, so rounding in the interpolation cannot reach the division
        // below.
        m[2] = k_near;
    }
    out[0] = ca[0] / (ca[2] * view->sx);
    out[1] = ca[1] / (ca[2] * view->sy);
    out[2] = cb[0] / (cb[2] * view->sx);
    out[3] = cb[1] / (cb[2] * view->sy);
    for (int i = 0; i < 4; i++)
        if (!std::isfinite(out[i]) || fabs(out[i]) > 50) return false;
    return true;
}

struct seg {
    double x0, y0, x1, y1;
};

// Removes the parts of the pieces inside each rectangle (parametric clipping).
int cut_line(seg* pieces, int count, const srect* rects, uint32_t rect_count) {
    for (uint32_t r = 0; r < rect_count && count > 0; r++) {
        // A rectangle removes one stretch of the straight line, which adds at most one piece.
        // Sixteen rectangles therefore leave at most 17 pieces.
        seg next[LINE_PIECES_MAX];
        int n = 0;
        for (int i = 0; i < count; i++) {
            const seg& s = pieces[i];
            double dx = s.x1 - s.x0, dy = s.y1 - s.y0;
            // t0 and t1 bound the part of the segment inside the rectangle. A segment from x = -1
            // to 1 at y = 0, cut by a rectangle from -0.5 to 0.5 on both axes, ends with t0 = 0.25
            // and t1 = 0.75, leaving -1 to -0.5 and 0.5 to 1.
            double t0 = 0, t1 = 1;
            double p[4] = {-dx, dx, -dy, dy};
            double q[4] = {s.x0 - rects[r].x0, rects[r].x1 - s.x0, s.y0 - rects[r].y0, rects[r].y1 - s.y0};
            bool inside = true;
            for (int e = 0; e < 4 && inside; e++) {
                // The segment runs parallel to this edge, so it has no crossing and only its side
                // counts. This also covers segments of zero length.
                if (p[e] == 0) {
                    if (q[e] < 0) inside = false;
                } else {
                    double t = q[e] / p[e];
                    // A negative p means the segment enters across this edge, which raises t0; a
                    // positive one means it leaves, which lowers t1.
                    if (p[e] < 0) t0 = std::max(t0, t);
                    else t1 = std::min(t1, t);
                    if (t0 > t1) inside = false;
                }
            }
            if (!inside) {
                if (n < LINE_PIECES_MAX) next[n++] = s;
                continue;
            }
            // Leftovers shorter than about a ten-thousandth of the segment are dropped, so a line
            // that starts or ends on the border leaves no specks.
            if (t0 > 1e-4 && n < LINE_PIECES_MAX) next[n++] = {s.x0, s.y0, s.x0 + dx * t0, s.y0 + dy * t0};
            if (t1 < 0.9999 && n < LINE_PIECES_MAX) next[n++] = {s.x0 + dx * t1, s.y0 + dy * t1, s.x1, s.y1};
        }
        memcpy(pieces, next, sizeof(seg) * (size_t)n);
        count = n;
    }
    return count;
}

bool add_line(size_t* n, double x0, double y0, double x1, double y1, uint32_t colour, float width) {
    if (!grow((void**)&g_draw.out_lines, &g_draw.out_lines_cap, *n + 1, sizeof(ps3mod_line))) return false;
    g_draw.out_lines[(*n)++] = ps3mod_line{(float)x0, (float)y0, (float)x1, (float)y1, colour, width};
    return true;
}

// Fills g_draw.out_lines in the order captured lines, editor lines, skater axes, and returns the
// count or -1 on allocation failure. The caller must hold the draw lock.
long build_lines(const ll_view* view, const ll_state* skater, const srect* rects, uint32_t rect_count) {
    size_t n = 0;
    double s[4];
    if (g_draw.capture_on.load())
        for (uint32_t i = 0; i < g_draw.display_count; i++) {
            const ll_line3& l = g_draw.display[i];
            double a[3] = {l.a[0], l.a[1], l.a[2]}, b[3] = {l.b[0], l.b[1], l.b[2]};
            if (project_line(view, a, b, s) && !add_line(&n, s[0], s[1], s[2], s[3], l.colour, l.width)) return -1;
        }
    for (uint32_t i = 0; i < g_draw.line_count; i++) {
        const ll_line3& l = g_draw.lines[i];
        double a[3] = {l.a[0], l.a[1], l.a[2]}, b[3] = {l.b[0], l.b[1], l.b[2]};
        if (!project_line(view, a, b, s)) continue;
        seg pieces[LINE_PIECES_MAX] = {{s[0], s[1], s[2], s[3]}};
        // Only the editor lines are cut by the masks; captured lines and axes are added whole.
        int count = cut_line(pieces, 1, rects, rect_count);
        for (int k = 0; k < count; k++)
            if (!add_line(&n, pieces[k].x0, pieces[k].y0, pieces[k].x1, pieces[k].y1, l.colour, l.width)) return -1;
    }
    if (g_draw.axes_on.load() && skater->valid) {
        static const uint32_t k_axis_colour[3] = {0xFF3030FFu, 0x30FF30FFu, 0x3080FFFFu};
        for (int r = 0; r < 3; r++) {
            // Each axis runs from the skater's position along one row of its rotation matrix, in
            // red, green and blue.
            double b[3] = {skater->pos[0] + skater->rot[3 * r], skater->pos[1] + skater->rot[3 * r + 1],
                           skater->pos[2] + skater->rot[3 * r + 2]};
            if (project_line(view, skater->pos, b, s) && !add_line(&n, s[0], s[1], s[2], s[3], k_axis_colour[r], 3.0f))
                return -1;
        }
    }
    return (long)n;
}

// ---- capture ----

bool point_at(uint32_t addr, float out[3]) {
    // 12 bytes are the three floats of a point. Guest memory is checked before it is read, and a
    // NaN or infinite coordinate rejects the point.
    if (!ll_guest_readable(addr, 12)) return false;
    for (int i = 0; i < 3; i++) {
        out[i] = H()->read_f32(addr + 4u * (uint32_t)i);
        if (!std::isfinite(out[i])) return false;
    }
    return true;
}

// Allocates on first use, so a session without capture does not pay for the two buffers. If one
// allocation fails both are released, and the next captured line tries again. Call it with the
// draw lock held for writing.
bool capture_buffers() {
    if (g_draw.capture) return true;
    g_draw.capture = (ll_line3*)malloc(sizeof(ll_line3) * MAX_CAPTURE);
    g_draw.display = (ll_line3*)malloc(sizeof(ll_line3) * MAX_CAPTURE);
    if (g_draw.capture && g_draw.display) return true;
    free(g_draw.capture);
    free(g_draw.display);
    g_draw.capture = g_draw.display = nullptr;
    return false;
}

// Once the buffer holds MAX_CAPTURE lines, further ones are dropped until the next swap.
void capture(const ll_line3* lines, int n) {
    plat_rwlock_write(g_draw.lock);
    if (capture_buffers())
        for (int i = 0; i < n && g_draw.capture_count < MAX_CAPTURE; i++)
            g_draw.capture[g_draw.capture_count++] = lines[i];
    plat_rwlock_write_done(g_draw.lock);
}

}  // namespace

// ---- hooks ----

void ll_hook_debug_line(ps3mod_ctx* ctx, uint64_t, uint64_t, uint32_t) {
    // Tested before guest memory is read, so the hook costs little while capture is off.
    if (!g_draw.capture_on.load()) return;
    ll_line3 l;
    if (!point_at((uint32_t)ctx->gpr[3], l.a) || !point_at((uint32_t)ctx->gpr[4], l.b)) return;
    // The low byte is replaced by full alpha, so 0x11223344 becomes 0x112233FF.
    l.colour = ((uint32_t)ctx->gpr[5] & 0xFFFFFF00u) | 0xFFu;
    l.width = 2.0f;
    l.life = (int32_t)ctx->gpr[7];
    capture(&l, 1);
}

void ll_hook_debug_star(ps3mod_ctx* ctx, uint64_t, uint64_t, uint32_t) {
    if (!g_draw.capture_on.load()) return;
    float c[3];
    if (!point_at((uint32_t)ctx->gpr[3], c)) return;
    double f1 = ctx->fpr[1];
    // The size arrives in a float register. Zero, negative, NaN or above 100 falls back to 0.25.
    float s = (f1 > 0 && f1 <= 100) ? (float)f1 : 0.25f;
    ll_line3 l[3];
    for (int axis = 0; axis < 3; axis++) {
        for (int i = 0; i < 3; i++) l[axis].a[i] = l[axis].b[i] = c[i];
        // Each axis gets a segment of length 2 * s centred on the point, so the three cross there.
        l[axis].a[axis] -= s;
        l[axis].b[axis] += s;
        l[axis].colour = ((uint32_t)ctx->gpr[4] & 0xFFFFFF00u) | 0xFFu;
        l[axis].width = 2.0f;
        l[axis].life = (int32_t)ctx->gpr[5];
    }
    capture(l, 3);
}

void ll_draw_swap() {
    // With capture off, one more pass is still needed while lines are displayed, because that pass
    // clears them.
    if (!g_draw.capture_on.load() && g_draw.display_count == 0) return;
    plat_rwlock_write(g_draw.lock);
    std::swap(g_draw.capture, g_draw.display);
    g_draw.display_count = g_draw.capture_count;
    g_draw.capture_count = 0;
    if (!g_draw.capture_on.load()) {
        g_draw.display_count = 0;
    } else if (g_draw.capture) {
        // Lines with frames left are carried into the new capture buffer. A life of 3 is displayed
        // now, copied with 2, then with 1, and not copied again: three frames in all. The copies
        // cannot overflow, since the buffer is empty and display holds no more than MAX_CAPTURE.
        for (uint32_t i = 0; i < g_draw.display_count; i++)
            if (g_draw.display[i].life > 1) {
                g_draw.capture[g_draw.capture_count] = g_draw.display[i];
                g_draw.capture[g_draw.capture_count++].life--;
            }
    }
    plat_rwlock_write_done(g_draw.lock);
}

// ---- overlay builder (host event 1) ----

void ll_overlay_event(const ps3mod_event*) {
    ps3mod_host* h = H();
    if (!ll_g.running.load() || !PS3MOD_HAS(h, debug_lines)) return;
    ll_state skater, cam;
    ll_snapshot(&skater, &cam);
    ll_view view;
    make_view(&cam, &view);
    plat_rwlock_read(g_draw.lock);
    srect rects[MAX_RECTS];
    for (uint32_t i = 0; i < g_draw.rect_count; i++) {
        const ll_rect& r = g_draw.rects[i];
        // Maps 640 x 450 view units to device coordinates and divides by the widening factor: x =
        // 480 gives 0.5, or 0.4 with k = 1.25.
        double x0 = (r.x0 / 320.0 - 1) / view.k, x1 = (r.x1 / 320.0 - 1) / view.k;
        double y0 = 1 - r.y0 / 225.0, y1 = 1 - r.y1 / 225.0;
        // y points up in device coordinates, and a request may give its corners in any order. The
        // cutting code needs the smaller value first.
        rects[i] = {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
    }
    uint32_t rect_count = g_draw.rect_count;
    if (ll_tris_supported()) {
        if (g_draw.tri_count && cam.valid) {
            long n = build_tris(&view, rects, rect_count);
            // After a failed allocation nothing is sent and tris_sent keeps its value, so a later
            // clear still happens.
            if (n >= 0) {
                h->debug_lines(h, g_draw.out_tris, (uint32_t)n, PS3MOD_TRIS_NDC);
                g_draw.tris_sent = (uint32_t)n;
            }
        } else if (!g_draw.tri_count && g_draw.tris_sent) {
            // The list has become empty, so one empty set clears the host's triangles. Resetting
            // tris_sent keeps this from repeating each frame.
            h->debug_lines(h, nullptr, 0, PS3MOD_TRIS_PIXELS);
            g_draw.tris_sent = 0;
        }
    }
    // The lines follow the same pattern as the triangles: without a valid camera nothing is sent,
    // and the clearing call is made only when no source is left.
    bool any = (g_draw.capture_on.load() && g_draw.display_count) || g_draw.line_count || g_draw.axes_on.load();
    if (any && cam.valid) {
        long n = build_lines(&view, &skater, rects, rect_count);
        if (n >= 0) {
            h->debug_lines(h, g_draw.out_lines, (uint32_t)n, PS3MOD_LINES_NDC);
            g_draw.lines_sent = (uint32_t)n;
        }
    } else if (!any && g_draw.lines_sent) {
        h->debug_lines(h, nullptr, 0, PS3MOD_LINES_PIXELS);
        g_draw.lines_sent = 0;
    }
    plat_rwlock_read_done(g_draw.lock);
}

// ---- operations ----

void ll_op_debug_draw(ll_client* c, const ll_json_doc* doc, int64_t id) {
    // A flag missing from the request counts as off, so each request sets the whole overlay state.
    auto flag = [&](const char* k) { return ll_json_bool(doc, ll_json_get(doc, 0, k), 0) != 0; };
    bool rails = flag("rails"), collision = flag("collision"), nodes = flag("nodes"), axes = flag("skater_axes");
    g_draw.capture_on = rails || collision || nodes;
    g_draw.axes_on = axes;
    uint32_t obj = ll_read_u32_safe(GAME_WORD_RAILS_OBJECT);
    // The object is reached through a pointer in guest memory, so its first 196 bytes are checked
    // before the byte at offset 192 is written.
    if (ll_guest_readable(obj, 196)) H()->write_u8(obj + 192, rails ? 1 : 0);
    H()->write_u8(GAME_WORD_COLLISION_FLAG, collision ? 1 : 0);
    ll_log(PS3MOD_LOG_INFO, "overlay: rails %d collision %d nodes %d axes %d", rails, collision, nodes, axes);
    ll_reply_ok(c->id, id, nullptr);
}

// Parses the request's array `key` into a new list (an element with fewer than min_nums
// numbers is skipped), puts it in place of *list under the draw lock and replies the count.
template <typename T, int N>
static void replace_list(ll_client* c, const ll_json_doc* doc, int64_t id, const char* key, int32_t max,
                         const char* too_many, int min_nums, void (*fill)(T* out, const double* v, int got), T** list,
                         uint32_t* list_count) {
    int32_t count;
    int32_t e = array_of(doc, key, &count);
    // Refused before anything is changed, so the previous list stays on display. A request without
    // the array passes with count 0 and clears the list.
    if (count > max) {
        ll_reply_err(c->id, id, "bad_args", too_many);
        return;
    }
    T* items = count ? (T*)malloc(sizeof(T) * (size_t)count) : nullptr;
    uint32_t n = 0;
    // If the allocation failed the loop is skipped, the new list is empty and the reply says 0.
    if (items)
        for (; e >= 0; e = doc->nodes[e].next) {
            double v[N];
            int got = ll_json_nums(doc, e, v, N);
            if (got >= min_nums) fill(&items[n++], v, got);
        }
    // Parsing is finished by now, so the lock is held only for the exchange. The old list must be
    // freed under it, because the overlay builder may be reading that list.
    plat_rwlock_write(g_draw.lock);
    free(*list);
    *list = items;
    *list_count = n;
    plat_rwlock_write_done(g_draw.lock);
    reply_count(c, id, key, n);
}

// Takes six coordinates, then an optional colour and an optional width. The defaults are opaque
// green and 2.
static void line_from(ll_line3* l, const double* v, int got) {
    for (int i = 0; i < 3; i++) l->a[i] = (float)v[i], l->b[i] = (float)v[3 + i];
    l->colour = got >= 7 ? colour_of(v[6]) : 0x00FF00FFu;
    l->width = got >= 8 ? (float)v[7] : 2.0f;
    l->life = 0;
}

// Takes nine coordinates, then up to three colours. With one colour the second and third corners
// reuse it; with none the triangle is translucent white.
static void tri_from(ll_tri3* t, const double* v, int got) {
    uint32_t c0 = got >= 10 ? colour_of(v[9]) : 0xFFFFFF60u;
    uint32_t c1 = got >= 11 ? colour_of(v[10]) : c0;
    uint32_t c2 = got >= 12 ? colour_of(v[11]) : c0;
    const uint32_t cs[3] = {c0, c1, c2};
    for (int k = 0; k < 3; k++) {
        for (int i = 0; i < 3; i++) t->v[k].p[i] = (float)v[3 * k + i];
        t->v[k].colour = cs[k];
    }
}

void ll_op_debug_lines(ll_client* c, const ll_json_doc* doc, int64_t id) {
    replace_list<ll_line3, 8>(c, doc, id, "lines", MAX_LINES, "at most 65536 lines", 6, line_from, &g_draw.lines,
                              &g_draw.line_count);
}

void ll_op_debug_mesh(ll_client* c, const ll_json_doc* doc, int64_t id) {
    if (!ll_tris_supported()) {
        ll_reply_err(c->id, id, "unavailable", "the host has no triangle sets");
        return;
    }
    // The minimum of 9 numbers is the three corners; up to 3 more are read as colours.
    replace_list<ll_tri3, 12>(c, doc, id, "tris", MAX_TRIS, "at most 87381 triangles", 9, tri_from, &g_draw.tris,
                              &g_draw.tri_count);
}

void ll_op_debug_mask(ll_client* c, const ll_json_doc* doc, int64_t id) {
    int32_t count;
    ll_rect rects[MAX_RECTS];
    uint32_t n = 0;
    // Rectangles beyond the sixteenth are ignored rather than refused, and elements with fewer
    // than four numbers are skipped. The reply gives the number kept.
    for (int32_t e = array_of(doc, "rects", &count); e >= 0 && n < MAX_RECTS; e = doc->nodes[e].next) {
        double v[4];
        if (ll_json_nums(doc, e, v, 4) < 4) continue;
        rects[n++] = {(float)v[0], (float)v[1], (float)v[2], (float)v[3]};
    }
    plat_rwlock_write(g_draw.lock);
    memcpy(g_draw.rects, rects, sizeof(ll_rect) * n);
    g_draw.rect_count = n;
    plat_rwlock_write_done(g_draw.lock);
    reply_count(c, id, "rects", n);
}

// ---- screenshots ----

void ll_op_screenshot(ll_client* c, const ll_json_doc* doc, int64_t id) {
    ps3mod_host* h = H();
    if (!PS3MOD_HAS(h, screenshot)) {
        ll_reply_err(c->id, id, "unavailable", "host ABI < 1.2");
        return;
    }
    char path[LL_PATH_MAX + 2];
    const char* given = ll_json_str(doc, ll_json_get(doc, 0, "path"), "");
    if (given[0]) {
        // A longer path could never be matched to its finished event.
        if (strlen(given) > LL_PATH_MAX) {
            ll_reply_err(c->id, id, "bad_args", "path longer than 1023 bytes");
            return;
        }
        snprintf(path, sizeof path, "%s", given);
    } else {
        plat_time t;
        plat_local_time(&t);
        const char* root = (h->mods_root && h->mods_root[0]) ? h->mods_root : ".";
#ifdef _WIN32
        const char sep = '\\';
#else
        const char sep = '/';
#endif
        int n = snprintf(path, sizeof path, "%s%clivelink_%04u%02u%02u_%02u%02u%02u_%03u.png", root, sep,
                         (unsigned)t.year, (unsigned)t.month, (unsigned)t.day, (unsigned)t.hour, (unsigned)t.minute,
                         (unsigned)t.second, (unsigned)t.ms);
        // snprintf returns the length it needed, so a cut-off name is detected here and refused.
        if (n < 0 || n > LL_PATH_MAX) {
            ll_reply_err(c->id, id, "bad_args", "path longer than 1023 bytes");
            return;
        }
    }
    int guest = ll_json_bool(doc, ll_json_get(doc, 0, "guest"), 0) != 0;
    int slot = -1;
    // The slot is filled before the host is called, because the finished event finds its request
    // by this path. The lock is released before that call.
    plat_rwlock_write(g_shot_lock);
    for (int i = 0; i < MAX_SHOTS && slot < 0; i++)
        if (!g_shots[i].path[0]) {
            slot = i;
            memcpy(g_shots[i].path, path, strlen(path) + 1);
            g_shots[i].client = c->id;
            g_shots[i].req_id = id;
        }
    plat_rwlock_write_done(g_shot_lock);
    if (slot < 0) {
        ll_reply_err(c->id, id, "busy", "too many screenshots pending");
        return;
    }
    int32_t rc = h->screenshot(h, path, guest);
    // Accepted: the client's reply is left to ll_screenshot_event, which also frees the slot.
    if (rc == 0) return;
    plat_rwlock_write(g_shot_lock);
    // The host refused the request, so the slot is given back here and the error is reported at
    // once.
    g_shots[slot].path[0] = 0;
    plat_rwlock_write_done(g_shot_lock);
    ll_reply_err(c->id, id, "screenshot_failed", rc == -1 ? "no live-draw backend" : "refused");
}

void ll_screenshot_event(const ps3mod_event* ev) {
    if (!ev || ev->size < 96 || !ev->shot_path || !ll_g.running.load()) return;
    uint32_t client = 0;
    int64_t req_id = -1;
    bool found = false;
    plat_rwlock_write(g_shot_lock);
    for (ll_shot& s : g_shots)
        if (s.path[0] && strcmp(s.path, ev->shot_path) == 0) {
            client = s.client;
            req_id = s.req_id;
            s.path[0] = 0;
            found = true;
            break;
        }
    plat_rwlock_write_done(g_shot_lock);
    // w holds bare members without braces, so the same text serves as the reply's content and is
    // spliced into the event object below.
    ll_jw w{};
    ll_jw_kstr(&w, "path", ev->shot_path);
    ll_jw_kint(&w, "result", ev->shot_result);
    if (found) {
        if (ev->shot_result != 0) ll_reply_err(client, req_id, "write_failed", ev->shot_path);
        else ll_reply_ok(client, req_id, &w);
    }
    ll_jw e{};
    ll_jw_obj_begin(&e);
    ll_jw_kstr(&e, "ev", "screenshot");
    ll_jw_raw(&e, ",", 1);
    ll_jw_raw(&e, w.buf, w.len);
    ll_jw_obj_end(&e);
    // The topic message goes out even when no slot matched, so subscribers also learn of
    // screenshots that were not requested here.
    if (!e.failed && !w.failed) ll_send(0, LL_TOPIC_SCREENSHOT, e.buf, e.len);
    ll_jw_free(&e);
    ll_jw_free(&w);
}

// ---- memory reads ----

void ll_op_mem_read(ll_client* c, const ll_json_doc* doc, int64_t id) {
    int32_t an = ll_json_get(doc, 0, "addr");
    double a = 0;
    // Base 0 lets a string address be decimal or hexadecimal with 0x. The double holds every
    // 32-bit address exactly.
    if (an >= 0 && doc->nodes[an].kind == LL_JSON_STRING) a = (double)strtoull(doc->nodes[an].str, nullptr, 0);
    else a = ll_json_num(doc, an, 0);
    double l = ll_json_num(doc, ll_json_get(doc, 0, "len"), 16);
    // NaN and huge lengths become 0 here, which keeps the conversion defined and makes the next
    // test refuse them.
    long long len = (l > -1e9 && l < 1e9) ? (long long)l : 0;
    if (len < 1 || len > MEM_MAX) {
        ll_reply_err(c->id, id, "bad_args", "len 1..4096");
        return;
    }
    a = trunc(a);
    // Written as a negated range test so that NaN is refused too.
    if (!(a >= 0 && a < 4294967296.0)) {
        ll_reply_err(c->id, id, "bad_address", nullptr);
        return;
    }
    uint32_t addr = (uint32_t)a;
    // Widens the range to whole 4-byte words for the check: address 0x1002 with length 4 gives
    // 0x1000 to 0x1008. The end is kept in 64 bits so that it cannot wrap at the top of the
    // address space.
    uint64_t lo = addr & ~3u, hi = ((uint64_t)addr + (uint64_t)len + 3) & ~3ull;
    uint8_t buf[MEM_MAX];
    if (hi > 0x100000000ull || !ll_guest_readable((uint32_t)lo, (uint32_t)(hi - lo)) ||
        H()->read_bytes(addr, buf, (uint32_t)len) != 0) {
        ll_reply_err(c->id, id, "bad_address", nullptr);
        return;
    }
    static const char hexd[] = "0123456789abcdef";
    // Two digits for each byte and the terminating zero.
    char hex[2 * MEM_MAX + 1];
    for (long long i = 0; i < len; i++) {
        hex[2 * i] = hexd[buf[i] >> 4];
        hex[2 * i + 1] = hexd[buf[i] & 15];
    }
    hex[2 * len] = 0;
    char as[16];
    snprintf(as, sizeof as, "0x%08X", addr);
    ll_jw w{};
    ll_jw_kstr(&w, "addr", as);
    ll_jw_kstr(&w, "hex", hex);
    ll_reply_ok(c->id, id, &w);
    ll_jw_free(&w);
}

// ---- lifetime ----

int ll_draw_init() {
    // Releasing first lets this be called again for a restart; globals start zeroed, so it does
    // nothing harmful the first time.
    ll_draw_free();
    g_draw.lock = plat_rwlock_new();
    g_shot_lock = plat_rwlock_new();
    for (ll_shot& s : g_shots) s.path[0] = 0;
    return g_draw.lock && g_shot_lock ? 0 : -1;
}

// Takes no lock and frees the locks themselves, so hooks, events and requests must have stopped
// before it runs.
void ll_draw_free() {
    if (g_draw.lock) plat_rwlock_free(g_draw.lock);
    if (g_shot_lock) plat_rwlock_free(g_shot_lock);
    g_shot_lock = nullptr;
    free(g_draw.lines);
    free(g_draw.tris);
    free(g_draw.capture);
    free(g_draw.display);
    free(g_draw.out_lines);
    free(g_draw.out_tris);
    free(g_draw.sort);
    // Clearing pointers, counts and capacities makes a second call harmless and lets grow start
    // from nothing again.
    g_draw.lock = nullptr;
    g_draw.lines = nullptr;
    g_draw.tris = nullptr;
    g_draw.capture = g_draw.display = nullptr;
    g_draw.out_lines = g_draw.out_tris = nullptr;
    g_draw.sort = nullptr;
    g_draw.line_count = g_draw.tri_count = g_draw.rect_count = 0;
    g_draw.capture_count = g_draw.display_count = 0;
    g_draw.out_lines_cap = g_draw.out_tris_cap = g_draw.sort_cap = 0;
    g_draw.lines_sent = g_draw.tris_sent = 0;
    g_draw.capture_on = 0;
    g_draw.axes_on = 0;
}
