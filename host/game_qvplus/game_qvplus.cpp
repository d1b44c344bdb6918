// game_qvplus.cpp - native stand-ins for the game functions the enhancement
// plug-in hooks: engine settings, viewport and tangent, draw calls, effect
// IsActive and clones, parameter lookups, the render walk, the loading screen, and
// the HUD scripts and CFunctions the HUD guard follows and asks.
#include "game_qvplus.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "game_qb.h"
#include "host.h"
#include "platform/platform.h"
#include "qb.h"
#include "qb_tokens.h"
#include "byte_order.h"

#ifdef QV_XXHASH_INLINE
#define XXH_INLINE_ALL
#endif
#include <xxhash.h>

static void ret(ps3mod_ctx* c, uint64_t v) { c->gpr[3] = v; }
// The low 32 bits of a register, which is all a guest address or key needs.
static uint32_t r(const ps3mod_ctx* c, int n) { return (uint32_t)c->gpr[n]; }
static void bump(uint32_t a) { gm_write_u32(a, gm_read_u32(a) + 1); }

// Sign-extends the word to the full register, so a stored 0xFFFFFFFF comes back as -1 and not as
// 4294967295.
static void read_render_lock(ps3mod_ctx* c, void*) { ret(c, (uint64_t)(int64_t)(int32_t)gm_read_u32(GQ_RENDER_LOCK)); }
static void read_game_lock(ps3mod_ctx* c, void*) { ret(c, (uint64_t)(int64_t)(int32_t)gm_read_u32(GQ_GAME_LOCK)); }

// GAME_FN_VIEWPORT_ASPECT (viewport): f1 = the viewport's aspect.
static void viewport_aspect(ps3mod_ctx* c, void*) {
    uint32_t vp = r(c, 3);
    // Width and height are floats at +16 and +20. Without a viewport the answer is 16:9, and a
    // height of 0 gives an aspect of 0 and no division.
    float w = vp ? gm_read_f32(vp + 16) : 16.0f, h = vp ? gm_read_f32(vp + 20) : 9.0f;
    c->fpr[1] = h > 0 ? (float)(w / h) : 0.0f;
}

// The angle comes in f1, in radians, and the result replaces it, rounded to single precision.
static void tangent(ps3mod_ctx* c, void*) { c->fpr[1] = (float)std::tan(c->fpr[1]); }
static void draw_up(ps3mod_ctx*, void*) { bump(GQ_DRAW_UP_CALLS); }
static void draw_array(ps3mod_ctx*, void*) { bump(GQ_DRAW_ARRAY_CALLS); }

// GAME_FN_POS3D (..., r5 = where x goes; f1 = projected x): writes the marker's HUD x.
static void pos3d(ps3mod_ctx* c, void*) {
    // A zero address means the caller does not want the value.
    if (r(c, 5)) gm_write_f32(r(c, 5), (float)c->fpr[1]);
}

// Draws nothing; it only keeps the x and the scale it was called with, so that a change made by a
// hook can be read back.
static void bink_quad(ps3mod_ctx* c, void*) {
    gm_write_f32(GQ_BINK_X, (float)c->fpr[1]);
    gm_write_f32(GQ_BINK_SCALE, (float)c->fpr[3]);
}

// GAME_FN_LOADING_DRAW: the loading-screen draw draws its meshes from GAME_SITE_MESH.
static void loading_draw(ps3mod_ctx* c, void*) {
    // The first word is the number of meshes and the addresses follow it; at most 16 are drawn.
    uint32_t n = gm_read_u32(GQ_LOADING_MESHES);
    for (uint32_t i = 0; i < n && i < 16; i++) {
        uint32_t mesh = gm_read_u32(GQ_LOADING_MESHES + 4 + 4 * i);
        // The draw gets the mesh in r31 and the word at mesh + 0x24 in r6, so both must be set
        // again for every mesh.
        c->gpr[31] = mesh;
        c->gpr[6] = gm_read_u32(mesh + 0x24);
        // Goes through the entry address and not straight to draw_array(), so that hooks on the
        // draw also run.
        host_call(c, GAME_FN_DRAW_ARRAY, GAME_SITE_MESH);
    }
}

// GAME_FN_WHEEL_SPIN: turns each wheel's vertices in place (here: x + 1 on odd calls, x - 1
// on even ones, so the wheel stays where it was built).
static void wheel_spin(ps3mod_ctx*, void*) {
    bump(GQ_WHEEL_SPINS);
    float dx = gm_read_u32(GQ_WHEEL_SPINS) % 2 ? 1.0f : -1.0f;
    uint32_t node = gm_read_u32(GAME_WORD_WHEEL_LIST);
    for (int n = 0; node && n < 16; n++, node = gm_read_u32(node + 4)) {
        uint32_t array = gm_read_u32(node + 36), count = gm_read_u32(node + 40), stride = gm_read_u32(node + 44);
        for (uint32_t i = 0; array && i < count; i++)
            gm_write_f32(array + i * stride, gm_read_f32(array + i * stride) + dx);
    }
}

static void is_active(ps3mod_ctx* c, void*) {
    // Counts runs of the body itself, so a hook that answers without calling through leaves the
    // number as it was. The five effects share this counter.
    bump(GQ_ISACTIVE_BODIES);
    ret(c, 1);
}

// Effect clones (source in r3): a 0x40-byte copy on the guest heap, 0 for a 0 source.
static void clone_effect(ps3mod_ctx* c, void*) {
    uint32_t src = r(c, 3);
    // r3 still holds the 0 source here, so returning early answers 0.
    if (!src) return;
    // If the guest heap is full, dst is 0; the copy is skipped and the caller gets 0.
    uint32_t dst = gm_alloc(0x40, 16);
    uint8_t buf[0x40];
    if (dst && gm_read_bytes(src, buf, sizeof buf) == 0) gm_write_bytes(dst, buf, sizeof buf);
    ret(c, dst);
}

// GAME_FN_PARAM_LOOKUP (structure, key, out): the float of key from the GQ_PARAMS table.
static void param_lookup(ps3mod_ctx* c, void*) {
    // The table is a count followed by 8-byte entries: the key of entry i is at +4 + 8 * i and its
    // float at +8 + 8 * i. It is searched before the structure, so a test can override a member,
    // and only the first 64 entries are looked at.
    uint32_t n = gm_read_u32(GQ_PARAMS);
    for (uint32_t i = 0; i < n && i < 64; i++)
        if (gm_read_u32(GQ_PARAMS + 4 + 8 * i) == r(c, 4)) {
            // Without an out address the call only answers whether the key exists.
            if (r(c, 5)) gm_write_f32(r(c, 5), gm_read_f32(GQ_PARAMS + 8 + 8 * i));
            ret(c, 1);
            return;
        }
    // otherwise a float (or integer) member of the QB structure in r3, as the waiting command passes
    uint32_t type = 0, value = 0;
    // Members of other types count as not found: the answer is 0 and the out word is left alone.
    bool found =
        r(c, 3) && game_qb_member(r(c, 3), r(c, 4), &type, &value) && (type == QB_TYPE_FLOAT || type == QB_TYPE_INT);
    if (found && r(c, 5)) {
        float f = 0;
        // A float member holds the bits of the number and is copied as it is, while an integer is
        // converted: 3 is written as 3.0.
        if (type == QB_TYPE_FLOAT) memcpy(&f, &value, 4);
        else f = (float)(int32_t)value;
        gm_write_f32(r(c, 5), f);
    }
    ret(c, found);
}

static void suspend_default(ps3mod_ctx* c, void*) { c->fpr[1] = gm_read_f32(GQ_SUSPEND_DEFAULT); }
static void nolod_flag(ps3mod_ctx* c, void*) { ret(c, 0); }
static void splat_update(ps3mod_ctx*, void*) { bump(GQ_SPLAT_CALLS); }

// GAME_FN_RENDER_WALK (scene): walks each bucket in use up to its first empty slot, as the game
// does (it knows no bucket end); records the objects met and the last one.
static void render_walk(ps3mod_ctx* c, void*) {
    uint32_t scene = r(c, 3);
    // Without a scene or its table the walk returns before writing, so the results of the previous
    // walk stay.
    uint32_t t = scene ? gm_read_u32(scene + 0x280) : 0;
    if (!t) return;
    // First slot of each of the five buckets. The middle one has a fixed start and is always in
    // use; the others read their start and their in-use word from the table header.
    const uint32_t start[5] = {gm_read_u32(t + 4), gm_read_u32(t + 8), 2195, gm_read_u32(t + 0x10),
                               gm_read_u32(t + 0x14)};
    const bool used[5] = {gm_read_u32(t + 0x1C) != 0, gm_read_u32(t + 0x20) != 0, true, gm_read_u32(t + 0x28) != 0,
                          gm_read_u32(t + 0x2C) != 0};
    for (int b = 0; b < 5; b++) {
        uint32_t n = 0, last = 0;
        // Slots are words from +0x34 on. The upper bound ends the walk when no empty slot follows,
        // and a bucket not in use makes no pass at all.
        for (uint32_t s = start[b]; used[b] && s < 3475; s++, n++) {
            uint32_t v = gm_read_u32(t + 0x34 + 4 * s);
            // The first empty slot ends the bucket even if filled slots come after it, so objects
            // behind a gap are not counted.
            if (!v) break;
            last = v;
        }
        // Written for unused buckets too, as 0 and 0, so that numbers from an earlier walk do not
        // linger.
        gm_write_u32(GQ_WALK_COUNT + 4 * b, n);
        gm_write_u32(GQ_WALK_LAST + 4 * b, last);
    }
}

// ---- HUD scripts and the CFunctions the HUD guard asks -----------------------------------

static bool cf_hud_hide(const game_qb_cfunc_call*, void*) {
    gm_write_u32(GQ_HUD_HIDDEN, 1);
    return true;
}
static bool cf_hud_show(const game_qb_cfunc_call*, void*) {
    gm_write_u32(GQ_HUD_HIDDEN, 0);
    // Counted apart from the flag, so that a second show in a row can still be noticed.
    bump(GQ_HUD_SHOWS);
    return true;
}
static bool cf_ui_state(const game_qb_cfunc_call* c, void*) {
    uint32_t type = 0, value = 0;
    // Without a "state" parameter the last state stays. The value is stored whatever its type.
    if (game_qb_member(c->params, qb_key("state"), &type, &value)) gm_write_u32(GQ_UI_STATE, value);
    return true;
}

// The name parameter of a call (0 when absent).
static uint32_t name_param(const game_qb_cfunc_call* c, const char* name) {
    uint32_t type = 0, value = 0;
    // A parameter of another type counts as absent.
    return game_qb_member(c->params, qb_key(name), &type, &value) && type == QB_TYPE_NAME ? value : 0;
}

static bool cf_game_is_paused(const game_qb_cfunc_call*, void*) {
    // Shared by the six question CFunctions, this counts how often the guard asked anything at
    // all.
    bump(GQ_HUD_ASKED);
    return gm_read_u32(GQ_GAME_IS_PAUSED) != 0;
}
static bool cf_in_front_end(const game_qb_cfunc_call*, void*) {
    bump(GQ_HUD_ASKED);
    return gm_read_u32(GQ_IN_FRONT_END) != 0;
}
static bool cf_cam_anim_finished(const game_qb_cfunc_call*, void*) {
    bump(GQ_HUD_ASKED);
    // The word says that an animation is running and the question is whether it has finished, so
    // the test is for 0.
    return gm_read_u32(GQ_CAM_ANIM) == 0;
}
static bool cf_cutscene_finished(const game_qb_cfunc_call* c, void*) {
    bump(GQ_HUD_ASKED);
    uint32_t playing = gm_read_u32(GQ_CUTSCENE);
    // Finished unless the named cutscene is the one playing. A call without a name compares 0 with
    // a playing key and so gets "finished".
    return !playing || name_param(c, "Name") != playing;
}
static bool cf_movie_playing(const game_qb_cfunc_call* c, void*) {
    bump(GQ_HUD_ASKED);
    int32_t slot = 0;
    // One bit per slot in a 32-bit word, so the slot must be 0 to 31 before it is used as a shift.
    // With the word at 4, only slot 2 is playing.
    if (!game_qb_member_int(c->params, qb_key("TextureSlot"), &slot) || slot < 0 || slot > 31) return false;
    return (gm_read_u32(GQ_MOVIE_SLOTS) >> slot) & 1;
}
static bool cf_screen_element_exists(const game_qb_cfunc_call* c, void*) {
    bump(GQ_HUD_ASKED);
    uint32_t id = name_param(c, "id"), n = gm_read_u32(GQ_SCREEN_ELEMENTS);
    // A count and then the ids that exist, 16 at most. A missing id is 0 and matches nothing.
    for (uint32_t i = 0; id && i < n && i < 16; i++)
        if (gm_read_u32(GQ_SCREEN_ELEMENTS + 4 + 4 * i) == id) return true;
    return false;
}

// GAME_FN_PART_COLOUR (model, part; f1..f3): each material of the part through the tint.
static void part_colour(ps3mod_ctx* c, void*) {
    bump(GQ_PART_COLOURS);
    for (uint32_t m = 0; m < GQ_PART_MATERIALS; m++) {
        // Each material gets its own copy of the registers, so what the tint or a hook on it
        // changes does not reach the next material or the caller. The part in r4 and the colour in
        // f1 to f3 go along with the copy.
        ps3mod_ctx t = *c;
        t.gpr[5] = 0x6D617400u + m;
        // Called by address, so that hooks on the tint see every material.
        host_call(&t, GAME_FN_PART_TINT, GAME_FN_PART_COLOUR + 0x40);
    }
    ret(c, 1);
}

static void part_tint(ps3mod_ctx* c, void*) {
    bump(GQ_TINTS);
    // Keeps the last part only; GQ_TINTS tells how many calls there were.
    gm_write_u32(GQ_TINT_LAST_PART, r(c, 4));
    ret(c, 1);
}

static bool cf_print_struct(const game_qb_cfunc_call*, void*) {
    bump(GQ_PRINT_STRUCTS);
    return true;
}

static const struct {
    // The gq_ functions do the work of the HUD scripts below; the others answer questions from
    // words a test sets.
    const char* name;
    game_qb_cfunc_fn fn;
} hud_cfuncs[] = {
    {"gq_hud_hide", cf_hud_hide},
    {"gq_hud_show", cf_hud_show},
    {"gq_ui_state", cf_ui_state},
    {"GameIsPaused", cf_game_is_paused},
    {"InFrontEnd", cf_in_front_end},
    {"SkaterCamAnimFinished", cf_cam_anim_finished},
    {"CutsceneFinished", cf_cutscene_finished},
    {"IsMoviePlaying", cf_movie_playing},
    {"ScreenElementExists", cf_screen_element_exists},
};

// Each HUD script is one call: of a bookkeeping CFunction or of another script.
static const struct {
    const char* name;
    // Scripts may call each other: show_all_hud_items runs show_all_hud_sprites, which runs
    // gq_hud_show, so one show of the items adds 1 to GQ_HUD_SHOWS.
    const char* calls;
    // Needed where the callee reads a parameter: without it gq_ui_state would find no "state".
    bool all_args;  // pass the script's parameters on
} hud_scripts[] = {
    {"hide_all_hud_sprites", "gq_hud_hide", false},
    {"show_all_hud_sprites", "gq_hud_show", false},
    {"show_all_hud_items", "show_all_hud_sprites", false},
    {"ui_change_state_internal", "gq_ui_state", true},
};

// Stops at the first step that fails and returns its code; what was installed before that stays.
static int hud_install() {
    for (const auto& f : hud_cfuncs)
        if (int rc = game_qb_cfunc_register(f.name, f.fn, nullptr)) return rc;
    for (const auto& s : hud_scripts) {
        uint32_t k = qb_key(s.calls);
        // The body is written as tokens: end of line, name, the key's four bytes from low to high,
        // all-arguments if wanted, end of line, end of script. That makes 8 bytes, or 9 with the
        // arguments.
        std::vector<uint8_t> body = {QB_TOK_EOL,        QB_TOK_NAME,        (uint8_t)k,
                                     (uint8_t)(k >> 8), (uint8_t)(k >> 16), (uint8_t)(k >> 24)};
        if (s.all_args) body.push_back(QB_TOK_ALL_ARGS);
        body.push_back(QB_TOK_EOL);
        body.push_back(QB_TOK_END_SCRIPT);
        // Registers the text of the key, since the body holds only the number.
        name_registry_add(k, s.calls, strlen(s.calls));
        if (int rc = game_qb_script_define(s.name, body.data(), body.size())) return rc;
    }
    // Unlike the functions above, this one is given a fixed guest address.
    if (int rc = game_qb_cfunc_register_at(qb_key("PrintStruct"), GAME_FN_PRINT_STRUCT, cf_print_struct, nullptr))
        return rc;
    return game_qb_define(qb_key("in_telescope_cam"), QB_TYPE_INT, 0);
}

// GAME_FN_CAMERA_SETUP (component): the game's look-around defaults, invert off.
static void camera_setup(ps3mod_ctx* c, void*) {
    uint32_t comp = (uint32_t)c->gpr[3];
    // A zero component is ignored, as it is in the two setters below.
    if (!comp) return;
    gm_write_u8(comp + GAME_OFF_CAMERA_INVERT_X, 0);
    gm_write_u8(comp + GAME_OFF_CAMERA_INVERT_Y, 0);
}
// GAME_FN_SET_INVERT_X / _Y (component, on): CONTROL SETUP stores the menu's choice.
static void set_invert_x(ps3mod_ctx* c, void*) {
    // Any choice other than 0 is stored as 1, so the byte holds only 0 or 1.
    if (c->gpr[3]) gm_write_u8((uint32_t)c->gpr[3] + GAME_OFF_CAMERA_INVERT_X, c->gpr[4] ? 1 : 0);
}
static void set_invert_y(ps3mod_ctx* c, void*) {
    if (c->gpr[3]) gm_write_u8((uint32_t)c->gpr[3] + GAME_OFF_CAMERA_INVERT_Y, c->gpr[4] ? 1 : 0);
}

static const struct {
    uint32_t entry;
    host_native_fn fn;
    // The function's descriptor address, or 0 for the entries registered without one.
    uint32_t descriptor;
} stand_ins[] = {
    {GAME_FN_RENDER_LOCK_READ, read_render_lock, 0},
    {GAME_FN_GAME_LOCK_READ, read_game_lock, 0},
    {GAME_FN_VIEWPORT_ASPECT, viewport_aspect, 0},
    {GAME_FN_TANGENT, tangent, 0},
    {GAME_FN_DRAW_UP, draw_up, 0},
    {GAME_FN_POS3D, pos3d, 0},
    {GAME_FN_BINK_QUAD, bink_quad, 0},
    {GAME_FN_LOADING_DRAW, loading_draw, 0},
    {GAME_FN_DRAW_ARRAY, draw_array, 0},
    {GAME_FN_WHEEL_SPIN, wheel_spin, 0},
    {GAME_FN_DOF_ACTIVE, is_active, 0},
    {GAME_FN_POISSON_DOF_ACTIVE, is_active, 0},
    {GAME_FN_BLUR_ACTIVE, is_active, 0},
    {GAME_FN_BLOOM_ACTIVE, is_active, 0},
    {GAME_FN_NOISE_ACTIVE, is_active, 0},
    {GAME_FN_BLUR_CLONE, clone_effect, 0},
    {GAME_FN_BLOOM_CLONE, clone_effect, 0},
    {GAME_FN_BRIGHT_SAT_CLONE, clone_effect, 0},
    {GAME_FN_FOG_CLONE, clone_effect, 0},
    {GAME_FN_PARAM_LOOKUP, param_lookup, 0},
    {GAME_FN_SUSPEND_DEFAULT, suspend_default, 0},
    {GAME_FN_FLAG_LOOKUP, nolod_flag, 0},
    {GAME_FN_RENDER_WALK, render_walk, 0},
    {GQ_SPLAT_ENTRY, splat_update, GAME_DESC_SPLAT_UPDATE},
    {GAME_FN_CAMERA_SETUP, camera_setup, 0},
    {GAME_FN_SET_INVERT_X, set_invert_x, 0},
    {GAME_FN_SET_INVERT_Y, set_invert_y, 0},
    {GAME_FN_PART_COLOUR, part_colour, 0},
    {GAME_FN_PART_TINT, part_tint, GAME_DESC_PART_TINT},
};

// skip lists entry addresses to leave unregistered; with skip_count 0 the pointer is not touched.
// The result is 0 or the first error, and entries registered before an error stay.
int game_qvplus_install(const uint32_t* skip, size_t skip_count) {
    // structures (QB_FN_STRUCT_ADD_INT among them) and the script call / start entries are the QB machine's
    if (int rc = game_qb_install()) return rc;
    for (const auto& s : stand_ins) {
        bool skipped = false;
        for (size_t i = 0; i < skip_count; i++) skipped |= skip[i] == s.entry;
        if (skipped) continue;
        int rc = host_function_register(s.entry, s.fn, nullptr, s.descriptor);
        if (rc) return rc;
    }
    // Starting values: a screen 1280 wide and frames of 1/60 second. A test that wants others must
    // write them after the install.
    gm_write_u32(GAME_WORD_SCREEN_W, 1280);
    gm_write_u32(GAME_WORD_SCREEN_W2, 1280);
    gm_write_f32(GAME_WORD_FRAME_TIME, 1.0f / 60.0f);
    gm_write_f32(GQ_SUSPEND_DEFAULT, 50.0f);
    return hud_install();
}

// ---- game data: the button-glyph textures and the font's glyph table ----------------

static const struct {
    // Folders below DATA, parted by "/"; texture_path() splits them.
    const char* dir;
    const char* name;
    // Width and height must be multiples of 4, because the pixels are made as 4 by 4 blocks.
    uint32_t width, height;
    // Takes part only in the texture key; the pixels are made the same way for each value.
    uint8_t format;
} k_textures[GQ_TEXTURES] = {
    {"FONTS", "0BD65605.CHK", 4096, 60, 0xA8},
    {"IMAGES/LOADINGSCREENS", "63A15E48.CHK", 1024, 256, 0x88},
    {"IMAGES/LOADINGSCREENS", "A2951DF0.CHK", 1024, 256, 0x88},
};

// Where the generated textures draw their PS3 glyphs (discs), in texels.
static const struct {
    // Index into k_textures.
    int texture;
    // The box around a disc. The first one, 1,1 to 45,48, has its centre at 23,24.5 and radii of
    // 22 and 23.5, so discs may be slightly oval.
    uint32_t x0, y0, x1, y1;
} k_glyph_discs[] = {
    {0, 1, 1, 45, 48},    {0, 46, 1, 90, 47},     {0, 91, 1, 135, 47},    {0, 136, 1, 180, 47},
    {0, 364, 1, 415, 45}, {0, 1021, 1, 1076, 57}, {0, 1183, 1, 1238, 57}, {1, 185, 2, 217, 35},
    {1, 33, 31, 71, 70},  {1, 91, 31, 129, 70},   {2, 498, 62, 530, 97},  {2, 208, 93, 240, 129},
};

enum : uint16_t { DISC_PS3 = 0x2B5F, DISC_XBOX = 0x13E2 };  // RGB565 of the glyph discs

// One BC3 block of a single colour: alpha a, RGB565 colour (both endpoints equal, indices 0).
static void flat_block(uint8_t* b, uint8_t a, uint16_t rgb565) {
    memset(b, 0, 16);
    // Both alpha ends are equal, so the zero indices pick a for all 16 texels.
    b[0] = b[1] = a;
    // Colours are stored low byte first: 0x2B5F becomes 5F 2B.
    b[8] = b[10] = (uint8_t)rgb565;
    b[9] = b[11] = (uint8_t)(rgb565 >> 8);
}

static std::string texture_blocks(int t, uint16_t disc_colour) {
    // 16 bytes for each 4 by 4 block: the 4096 by 60 texture has 1024 * 15 blocks and takes 245760
    // bytes.
    uint32_t bw = k_textures[t].width / 4, bh = k_textures[t].height / 4;
    std::string data((size_t)bw * bh * 16, '\0');
    for (uint32_t by = 0; by < bh; by++)
        for (uint32_t bx = 0; bx < bw; bx++) {
            uint8_t* b = (uint8_t*)&data[((size_t)by * bw + bx) * 16];
            // Only the centre of a block is tested, so the edge of a disc moves in steps of 4
            // texels.
            float cx = bx * 4 + 2.0f, cy = by * 4 + 2.0f;
            bool disc = false;
            for (const auto& d : k_glyph_discs) {
                if (d.texture != t) continue;
                // Scales the distance from the disc's centre by the radii; a sum of squares up to
                // 1 is inside. For the first disc, the block at 0,0 gives about -0.95 and -0.96
                // and lies outside, while the block centred at 22,22 gives about -0.05 and -0.11
                // and lies inside.
                float rx = (d.x1 - d.x0) * 0.5f, ry = (d.y1 - d.y0) * 0.5f;
                float u = (cx - d.x0 - rx) / rx, v = (cy - d.y0 - ry) / ry;
                disc |= u * u + v * v <= 1;
            }
            // Texture 0 is clear around discs of alpha 128. The others are opaque, with red rising
            // downwards and green rising to the right, so that different places have different
            // colours.
            if (t == 0) flat_block(b, disc ? 128 : 0, disc ? disc_colour : 0);
            else
                flat_block(b, 255, disc ? disc_colour : (uint16_t)(((by * 31 / bh) << 11) | ((bx * 63 / bw) << 5) | 8));
        }
    return data;
}

std::string game_qvplus_texture(int t) { return texture_blocks(t, DISC_PS3); }

// The host's texture key: XXH3-64 of the bytes, seeded with format, width and height.
uint64_t game_qvplus_texture_key(int t) {
    std::string data = game_qvplus_texture(t);
    // Format from bit 56, a fixed 1 at bit 48, width from bit 32 and height from bit 16: texture 0
    // gives 0xA8011000003C0000. Any change to the generated pixels also changes the key, and with
    // it the file names in the prompt pack.
    uint64_t seed = ((uint64_t)k_textures[t].format << 56) | (1ull << 48) | ((uint64_t)k_textures[t].width << 32) |
                    ((uint64_t)k_textures[t].height << 16);
    return XXH3_64bits_withSeed(data.data(), data.size(), seed);
}

// The skater's two eye textures: 128 x 128 BC3 at an offset in their files, white with a
// dark iris (radius 20) and a black pupil (radius 6) in the middle, block by block.
static const struct {
    const char* name;
    uint32_t offset;
} k_eye_files[GQ_EYE_TEXTURES] = {{"8356E518.CHK", 0x800}, {"BADBD9DD.CHK", 0x4000}};
enum { EYE_SIZE = 128, EYE_FORMAT = 0x88 };

std::string game_qvplus_eye_texture(int e) {
    std::string data((size_t)(EYE_SIZE / 4) * (EYE_SIZE / 4) * 16, '\0');
    for (int by = 0; by < EYE_SIZE / 4; by++)
        for (int bx = 0; bx < EYE_SIZE / 4; bx++) {
            double d = std::hypot(bx * 4 + 2 - 64.0, by * 4 + 2 - 64.0);
            uint16_t iris = e ? 0x39E7 : 0x4208;  // 57 or 64 of 255: the two files differ
            uint16_t grey = d < 6 ? 0x0841 : d < 20 ? iris : 0xEF5D;
            flat_block((uint8_t*)&data[((size_t)by * (EYE_SIZE / 4) + bx) * 16], 255, grey);
        }
    return data;
}

uint64_t game_qvplus_eye_texture_key(int e) {
    std::string data = game_qvplus_eye_texture(e);
    uint64_t seed =
        ((uint64_t)EYE_FORMAT << 56) | (1ull << 48) | ((uint64_t)EYE_SIZE << 32) | ((uint64_t)EYE_SIZE << 16);
    return XXH3_64bits_withSeed(data.data(), data.size(), seed);
}

static std::string eye_path(const char* app_home, int e) {
    return plat_join(plat_join(plat_join(plat_join(app_home, "DATA"), "MODELS"), "SKATER_MALE"), k_eye_files[e].name);
}

void game_qvplus_glyph_table(uint8_t* out) {
    // Fills the whole table with a repeating pattern first, so that bytes the entries do not set
    // still have known values.
    for (int i = 0; i < GQ_GLYPH_TABLE_BYTES; i++) out[i] = (uint8_t)(i * 7 + 3);
    // 23 entries of 24 bytes take 552 bytes, which the table size must cover.
    for (int e = 0; e < 23; e++) {
        uint8_t* p = out + e * 24;
        uint16_t width = (uint16_t)(30 + e), place = 8;
        // Guest data is big-endian: entry 0 has width 30, stored as 00 1E.
        p[18] = (uint8_t)(width >> 8), p[19] = (uint8_t)width;
        p[20] = (uint8_t)(place >> 8), p[21] = (uint8_t)place;
    }
}

static int write_file(const std::string& path, const std::string& data) {
    // The folders must exist before the write. Their result is not looked at; a failure shows up
    // in the write below.
    plat_make_dirs(plat_dirname(path).c_str());
    return plat_write_file(path.c_str(), data.data(), data.size());
}

static std::string texture_path(const char* app_home, int t) {
    std::string dir = plat_join(app_home, "DATA");
    std::string rel = k_textures[t].dir;
    // Joins one folder at a time: "IMAGES/LOADINGSCREENS" becomes two joins. Setting next to the
    // end for the last part makes at pass the size, which ends the loop.
    for (size_t at = 0, next; at <= rel.size(); at = next + 1) {
        next = rel.find('/', at);
        if (next == std::string::npos) next = rel.size();
        dir = plat_join(dir, rel.substr(at, next - at));
    }
    return plat_join(dir, k_textures[t].name);
}

static int write_eye(const char* app_home, int e) {
    return write_file(eye_path(app_home, e), std::string(k_eye_files[e].offset, '\0') + game_qvplus_eye_texture(e));
}

int game_qvplus_write_data(const char* app_home) {
    for (int t = 0; t < GQ_TEXTURES; t++)
        if (write_file(texture_path(app_home, t), game_qvplus_texture(t)) != 0) return -1;
    std::string font(GQ_FONT_TABLE_AT + GQ_GLYPH_TABLE_BYTES + 16, '\0');
    memcpy(&font[0], "FONT", 4);
    font[8] = 0, font[9] = 0, font[10] = 0, font[11] = (char)GQ_FONT_TABLE_AT;
    game_qvplus_glyph_table((uint8_t*)&font[GQ_FONT_TABLE_AT]);
    for (int e = 0; e < GQ_EYE_TEXTURES; e++)
        if (write_eye(app_home, e) != 0) return -1;
    return write_file(plat_join(plat_join(plat_join(app_home, "DATA"), "FONTS"), "71160565.CHK"), font);
}

// ---- the session's game data and its texture loads ---------------------------------

// The stand-in Xbox prompt pack: the generated textures with Xbox-green discs, one level each.
static int write_xbox_pack(const std::string& folder) {
    for (int t = 0; t < GQ_TEXTURES; t++) {
        std::string data(128, '\0');
        uint8_t* h = (uint8_t*)&data[0];
        memcpy(h, "DDS ", 4);
        put_le32(h + 4, 124);
        put_le32(h + 8, GAME_DDS_FLAGS);
        put_le32(h + 12, k_textures[t].height);
        put_le32(h + 16, k_textures[t].width);
        put_le32(h + 20, k_textures[t].width * k_textures[t].height);
        put_le32(h + 28, 1);
        put_le32(h + 76, 32);
        put_le32(h + 80, 4);
        memcpy(h + 84, "DXT5", 4);
        put_le32(h + 108, GAME_DDS_CAPS);
        data += texture_blocks(t, DISC_XBOX);
        char name[32];
        snprintf(name, sizeof name, "%016llx.dds", (unsigned long long)game_qvplus_texture_key(t));
        if (write_file(plat_join(folder, name), data) != 0) return -1;
    }
    return 0;
}

// The textures the game loads each frame: the three glyph textures, then the two eye textures.
constexpr int LOADED = (int)GQ_TEXTURES + (int)GQ_EYE_TEXTURES;
static struct {
    uint64_t keys[LOADED];
    std::string served[LOADED];  // what the game last loaded for each texture ("" its own)
} g_loads;

static const char* loaded_name(int t) {
    return t < GQ_TEXTURES ? k_textures[t].name : k_eye_files[t - GQ_TEXTURES].name;
}

// The game's texture loads: each frame the three textures are served from the port's
// redirect (texture_redirect), or are the game's own; a change is logged with the file's size.
static void serve_textures(void*) {
    auto redirects = host_texture_redirects();
    for (int t = 0; t < LOADED; t++) {
        auto it = redirects.find(g_loads.keys[t]);
        std::string path = it == redirects.end() ? "" : it->second;
        if (path == g_loads.served[t]) continue;
        g_loads.served[t] = path;
        std::string bytes;
        const uint8_t* h = (const uint8_t*)bytes.data();
        if (path.empty()) {
            host_logf(PS3MOD_LOG_INFO, "textures: %s is the game's own", loaded_name(t));
        } else if (plat_read_file(path.c_str(), &bytes) != 0 || bytes.size() < 128 ||
                   memcmp(bytes.data(), "DDS ", 4) != 0) {
            host_logf(PS3MOD_LOG_WARN, "textures: %s: %s is not a DDS file; the game's own is shown", loaded_name(t),
                      path.c_str());
        } else {
            h = (const uint8_t*)bytes.data();
            host_logf(PS3MOD_LOG_INFO, "textures: %s served from %s (%u x %u, %u level%s)", loaded_name(t),
                      path.c_str(), get_le32(h + 16), get_le32(h + 12), get_le32(h + 28),
                      get_le32(h + 28) == 1 ? "" : "s");
        }
    }
}

int game_qvplus_provide_data(const char* app_home, const char* mods) {
    std::string have;
    bool generated = plat_read_file(texture_path(app_home, 0).c_str(), &have) != 0 || have == game_qvplus_texture(0);
    if (generated && !plat_file_exists(texture_path(app_home, GQ_TEXTURES - 1).c_str())) {
        if (game_qvplus_write_data(app_home) != 0) {
            host_logf(PS3MOD_LOG_ERROR, "game data: cannot write the generated game files below %s", app_home);
            return -1;
        }
        host_logf(PS3MOD_LOG_INFO, "game data: the button-glyph textures and the font file generated below %s/DATA",
                  app_home);
    }
    for (int e = 0; generated && e < GQ_EYE_TEXTURES; e++)
        if (!plat_file_exists(eye_path(app_home, e).c_str()) && write_eye(app_home, e) != 0) return -1;
    if (generated) {
        std::string v;
        if (!plat_getenv("QVPLUS_TEST_ANY_DISC", &v)) plat_setenv("QVPLUS_TEST_ANY_DISC", "1");
        std::string pack = mods && *mods ? plat_join(mods, "_xbox_prompts") : "";
        if (!pack.empty() && !plat_file_exists(pack.c_str())) {
            if (write_xbox_pack(plat_join(pack, "textures")) != 0) return -1;
            host_logf(PS3MOD_LOG_INFO, "game data: a stand-in Xbox prompt pack in %s", pack.c_str());
        }
    }
    for (int t = 0; t < LOADED; t++) {
        g_loads.keys[t] = t < GQ_TEXTURES ? game_qvplus_texture_key(t) : game_qvplus_eye_texture_key(t - GQ_TEXTURES);
        g_loads.served[t].clear();
    }
    static const host_module m = {"game_textures", nullptr, serve_textures, nullptr, nullptr};
    return host_add_module(&m);
}

// Puts the same table as in the font file into guest memory, at the given address or, for 0, in a
// new block of the guest heap. Returns the address, or 0 if the allocation or the write fails.
uint32_t game_qvplus_plant_glyphs(uint32_t at) {
    if (!at) at = gm_alloc(GQ_GLYPH_TABLE_BYTES, 16);
    uint8_t table[GQ_GLYPH_TABLE_BYTES];
    game_qvplus_glyph_table(table);
    return at && gm_write_bytes(at, table, GQ_GLYPH_TABLE_BYTES) == 0 ? at : 0;
}
