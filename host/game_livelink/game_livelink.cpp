// game_livelink.cpp - stand-ins of the game for the live link on game_qb's local skater:
// the skater list's other object, the camera list, pause owner, object manager, display
// flags, the called functions and the hook targets.
#include "game_livelink.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "host.h"
#include "qb.h"

namespace {

// Game functions the live link calls: descriptor, the stand-in's entry.
#define GL_FN_RESET 0x00A10000u
#define GL_FN_MOVED 0x00A10010u
#define GL_FN_FIND 0x00A10020u
#define GL_FN_COMPONENT 0x00A10030u
#define GL_FN_CAMERA_SET 0x00A10040u
#define GL_FN_PAUSE 0x00A10050u
#define GL_RA 0x00A1F000u  // return address of the game's own calls below

// Functions the live link hooks.

struct gl_state {
    std::mutex lock;  // the debug calls queued by tests
    std::vector<gl_debug_call> once;
    gl_counts counts;
    float cam_pos[3];
    float cam_rot[9];
    float cam_fov;
    ps3mod_ctx ctx;              // the game thread's context for its own calls
    uint32_t manager;            // the skater manager, kept while in the front end
    uint32_t skater;             // the skater object last found
    std::vector<gl_node> nodes;  // the level's nodes with positions
    int change_frames;           // frames a level change keeps the skater away; < 0 ignores it
    int away;                    // frames left of the running level change (0 none)
    uint32_t level_changes, zone_reloads, pak_blocks;
};

gl_state* g;

gl_node* find_node(uint32_t key) {
    for (gl_node& n : g->nodes)
        if (qb_key(n.name) == key) return &n;
    return nullptr;
}

// The name member's key: a name value, or a text turned into its key.
bool name_member(uint32_t params, const char* member, uint32_t* key) {
    uint32_t type = 0, value = 0;
    if (!game_qb_member(params, qb_key(member), &type, &value)) return false;
    if (type == QB_TYPE_NAME) *key = value;
    else if (type == QB_TYPE_STRING) *key = qb_key(gm_read_string(value, 256).c_str());
    else return false;
    return true;
}

void write_floats(uint32_t a, const float* v, int n) {
    for (int i = 0; i < n; i++) gm_write_f32(a + 4u * (uint32_t)i, v[i]);
}

// Skater convention: yaw about the up axis; forward row (sin, 0, cos).
void yaw_rows(float yaw_deg, bool camera, float out[9]) {
    double y = yaw_deg * 0.017453292519943295;
    float c = (float)cos(y), s = (float)sin(y);
    float m[9] = {c, 0, -s, 0, 1, 0, s, 0, c};
    if (camera)
        for (int i : {0, 1, 2, 6, 7, 8}) m[i] = -m[i];
    memcpy(out, m, sizeof m);
}

void write_rows(uint32_t a, const float rot[9]) {
    for (int r = 0; r < 3; r++) {
        write_floats(a + 16u * (uint32_t)r, rot + 3 * r, 3);
        gm_write_f32(a + 16u * (uint32_t)r + 12, 0);
    }
}

// The game camera logic: its own pose into the camera data record.
void write_game_camera() {
    write_floats(GL_CAMERA_DATA + 112, g->cam_pos, 3);
    gm_write_f32(GL_CAMERA_DATA + 124, 1);
    write_rows(GL_CAMERA_DATA + 128, g->cam_rot);
    write_floats(GL_CAMERA_DATA + 96, g->cam_pos, 3);
    gm_write_f32(GL_CAMERA_DATA + 192, g->cam_fov);
}

// ---- called functions ----

void fn_reset(ps3mod_ctx* ctx, void*) {
    g->counts.reset++;
    for (int i = 0; i < 3; i++) g->counts.last_reset_args[i] = ctx->gpr[3 + i];
    ctx->gpr[3] = 0;
}
void fn_moved(ps3mod_ctx* ctx, void*) {
    g->counts.moved++;
    ctx->gpr[3] = 0;
}
void fn_find(ps3mod_ctx* ctx, void*) {
    g->counts.find_object++;
    bool hit = (uint32_t)ctx->gpr[3] == GL_OBJECT_MANAGER && (uint32_t)ctx->gpr[4] == 0x967C138Cu;
    ctx->gpr[3] = hit ? GL_SKATERCAM : 0;
}
void fn_component(ps3mod_ctx* ctx, void*) {
    g->counts.component++;
    bool hit = (uint32_t)ctx->gpr[3] == GL_SKATERCAM && (uint32_t)ctx->gpr[4] == 0x5E43A604u;
    ctx->gpr[3] = hit ? GL_SKATERCAM_COMP : 0;
}
void fn_camera_set(ps3mod_ctx* ctx, void*) {
    g->counts.camera_set++;
    ctx->gpr[3] = 0;
}
void fn_pause(ps3mod_ctx* ctx, void*) {
    g->counts.pause_calls++;
    uint32_t owner = (uint32_t)ctx->gpr[3];
    if (owner == GL_PAUSE_OWNER) gm_write_u32(owner, (uint32_t)ctx->gpr[4] ? 1 : 0);
    ctx->gpr[3] = 0;
}

// ---- hooked functions ----

// Renders with the camera record: its field of view comes from the value set at +192.
void fn_render_frame(ps3mod_ctx* ctx, void*) {
    g->counts.render_frames++;
    gm_write_f32(GL_CAMERA_DATA + 196, gm_read_f32(GL_CAMERA_DATA + 192));
    ctx->gpr[3] = 0;
}
// Copies the camera object's pose into its data record (the game pose).
void fn_camera_copy(ps3mod_ctx* ctx, void*) {
    g->counts.camera_copies++;
    if ((uint32_t)ctx->gpr[3] == GL_COPY_ARG) write_game_camera();
    ctx->gpr[3] = 0;
}
void fn_nothing(ps3mod_ctx* ctx, void*) { ctx->gpr[3] = 0; }

void call_line(uint32_t entry, uint32_t a, uint32_t b, uint32_t colour, int32_t life) {
    g->ctx.gpr[3] = a;
    g->ctx.gpr[4] = b;
    g->ctx.gpr[5] = colour;
    g->ctx.gpr[6] = 0;
    g->ctx.gpr[7] = (uint64_t)(int64_t)life;
    host_call(&g->ctx, entry, GL_RA);
}

void call_star(uint32_t centre, uint32_t colour, int32_t life, double size) {
    g->ctx.gpr[3] = centre;
    g->ctx.gpr[4] = colour;
    g->ctx.gpr[5] = (uint64_t)(int64_t)life;
    g->ctx.fpr[1] = size;
    host_call(&g->ctx, GAME_FN_DEBUG_STAR, GL_RA);
}

// The game's debug drawing for one frame: rails, the collision star, queued calls.
void debug_draw() {
    if (gm_read_u8(GL_RAILS_OBJECT + 192))
        for (uint32_t i = 0; i < GL_RAIL_SEGMENTS; i++)
            call_line(GAME_FN_DEBUG_LINE, GL_POINTS + 12 * i, GL_POINTS + 12 * (i + 1), 0x11223300u, 1);
    if (gm_read_u8(GAME_WORD_COLLISION_FLAG)) call_star(GL_POINTS + 0x100, 0x44556600u, 1, 0.0);
    std::vector<gl_debug_call> once;
    {
        std::lock_guard<std::mutex> lk(g->lock);
        once.swap(g->once);
    }
    for (const gl_debug_call& c : once) {
        uint32_t a = c.a_addr ? c.a_addr : GL_POINTS + 0x200;
        if (!c.a_addr) write_floats(GL_POINTS + 0x200, c.a, 3);
        write_floats(GL_POINTS + 0x210, c.b, 3);
        if (c.entry == GAME_FN_DEBUG_STAR) call_star(a, c.colour, c.life, c.size);
        else call_line(c.entry, a, GL_POINTS + 0x210, c.colour, c.life);
    }
}

// game_qb's local skater (made here when no part made one), with the other object's node
// put in front of its list once so that a search must pass it. 0 ok.
int take_skater() {
    static const game_qb_skater_place k_at = {GL_SKATER, GL_SKATER_CORE};
    game_qb_skater s;
    if (game_qb_skater_make_at(&k_at, &s) != 0) return -1;
    gm_write_u32(GL_OTHER_OBJECT, 0x12345678u);
    uint32_t head = gm_read_u32(s.manager + GAME_QB_MANAGER_LIST);
    if (head != GL_OTHER_NODE) {
        gm_write_u32(GL_OTHER_NODE + GAME_QB_NODE_OBJECT, GL_OTHER_OBJECT);
        gm_write_u32(GL_OTHER_NODE + GAME_QB_NODE_NEXT, head);
        gm_write_u32(s.manager + GAME_QB_MANAGER_LIST, GL_OTHER_NODE);
    }
    g->manager = s.manager;
    g->skater = s.object;
    return 0;
}

// The current local skater, or the last one found while in the front end.
uint32_t skater_object() {
    game_qb_skater s;
    if (game_qb_skater_get(&s)) {
        g->manager = s.manager;
        g->skater = s.object;
    }
    return g->skater;
}

void build_world() {
    // Camera list: owner -> node0 (flagged camera) -> node1 (the game camera) -> owner.
    gm_write_u32(GL_CAMERA_OWNER + 32, GL_CAMERA_NODE0);
    gm_write_u32(GL_CAMERA_NODE0, GL_CAMERA_OBJ0);
    gm_write_u32(GL_CAMERA_NODE0 + 32, GL_CAMERA_NODE1);
    gm_write_u32(GL_CAMERA_NODE1, GL_CAMERA_OBJ1);
    gm_write_u32(GL_CAMERA_NODE1 + 32, GL_CAMERA_OWNER);
    gm_write_u32(GL_CAMERA_OBJ0 + 24, 0x800);
    gm_write_u32(GL_CAMERA_OBJ0 + 36, GL_CAMERA_DATA + 0x100);
    gm_write_u32(GL_CAMERA_OBJ1 + 24, 0x3);
    gm_write_u32(GL_CAMERA_OBJ1 + 36, GL_CAMERA_DATA);
    gm_write_u32(GAME_WORD_CAMERA_OWNER, GL_CAMERA_OWNER);
    gm_write_u32(GL_COPY_ARG + 24, GL_CAMERA_DATA);
    // Pause owner, object manager, display flags, rail points.
    gm_write_u32(GAME_WORD_PAUSE_OWNER, GL_PAUSE_OWNER);
    gm_write_u32(GAME_WORD_OBJECT_MANAGER, GL_OBJECT_MANAGER);
    gm_write_u32(GAME_WORD_RAILS_OBJECT, GL_RAILS_OBJECT);
    for (uint32_t i = 0; i <= GL_RAIL_SEGMENTS; i++) {
        const float p[3] = {(float)i, 0, 5};
        write_floats(GL_POINTS + 12 * i, p, 3);
    }
    const float star[3] = {0, 1, 5};
    write_floats(GL_POINTS + 0x100, star, 3);
}

// Change_Level: the skater leaves with the old level and a new one appears after the load.
bool cf_change_level(const game_qb_cfunc_call* c, void*) {
    uint32_t level = 0;
    if (!name_member(c->params, "level", &level)) return false;
    g->level_changes++;
    if (g->change_frames < 0) return true;
    game_livelink_set_level(false);
    g->away = g->change_frames + 1;
    return true;
}
// reload_zones: the zone comes back from its pak and the skater restarts at the origin.
bool cf_reload_zones(const game_qb_cfunc_call*, void*) {
    g->zone_reloads++;
    const float zero[3] = {0, 0, 0};
    game_livelink_place_skater(zero, 0, zero);
    return true;
}
bool cf_block_pak_loads(const game_qb_cfunc_call*, void*) {
    g->pak_blocks++;
    return true;
}
bool cf_teleport_to_node(const game_qb_cfunc_call* c, void*) {
    uint32_t key = 0;
    gl_node* n = name_member(c->params, "nodename", &key) ? find_node(key) : nullptr;
    if (!n) return false;
    const float zero[3] = {0, 0, 0};
    game_livelink_place_skater(n->pos, 0, zero);
    return true;
}
bool cf_move_node(const game_qb_cfunc_call* c, void*) {
    uint32_t key = 0, type = 0, value = 0;
    gl_node* n = name_member(c->params, "Name", &key) ? find_node(key) : nullptr;
    if (!n || !game_qb_member(c->params, qb_key("position"), &type, &value) || type != QB_TYPE_VECTOR) return false;
    for (uint32_t i = 0; i < 3; i++) n->pos[i] = gm_read_f32(value + 4 + 4 * i);
    return true;
}

int game_start(void*) {
    struct fn_row {
        uint32_t entry, descriptor;
        host_native_fn fn;
    };
    static const fn_row k_fns[] = {
        {GL_FN_RESET, GAME_DESC_SKATER_RESET, fn_reset},
        {GL_FN_MOVED, GAME_DESC_SKATER_MOVED, fn_moved},
        {GL_FN_FIND, GAME_DESC_FIND_OBJECT, fn_find},
        {GL_FN_COMPONENT, GAME_DESC_COMPONENT, fn_component},
        {GL_FN_CAMERA_SET, GAME_DESC_CAMERA_SET, fn_camera_set},
        {GL_FN_PAUSE, GAME_DESC_PAUSE, fn_pause},
        {GAME_FN_RENDER_FRAME, 0, fn_render_frame},
        {GAME_FN_CAMERA_COPY, 0, fn_camera_copy},
        {GAME_FN_DEBUG_LINE, 0, fn_nothing},
        {GAME_FN_DEBUG_LINE2, 0, fn_nothing},
        {GAME_FN_DEBUG_STAR, 0, fn_nothing},
    };
    for (const fn_row& f : k_fns)
        if (host_function_register(f.entry, f.fn, nullptr, f.descriptor) != 0) return -1;
    host_ctx_init(&g->ctx);
    if (take_skater() != 0) {
        host_logf(PS3MOD_LOG_ERROR, "live link stand-ins: no local skater");
        return -1;
    }
    build_world();
    game_livelink_set_level(true);
    const float pos[3] = {0, 0, 0}, vel[3] = {0, 0, 0}, cam[3] = {0, 2, -6};
    game_livelink_place_skater(pos, 0, vel);
    game_livelink_set_game_camera(cam, 0, 60);
    write_game_camera();
    gm_write_f32(GL_CAMERA_DATA + 196, 60);
    return 0;
}

// Each frame: the skater moves with its velocity, the camera logic writes the game pose,
// the camera copy and the render run, and the debug drawing calls the line functions.
void game_frame(void*) {
    if (g->away > 0 && --g->away == 0) game_livelink_set_level(true);
    float dt = (float)host_frame_time();
    uint32_t obj = skater_object();
    for (uint32_t i = 0; i < 3; i++) {
        uint32_t p = obj + GAME_SKATER_POS + 4 * i;
        gm_write_f32(p, gm_read_f32(p) + gm_read_f32(obj + GAME_SKATER_VEL + 4 * i) * dt);
    }
    write_game_camera();
    g->ctx.gpr[3] = GL_COPY_ARG;
    host_call(&g->ctx, GAME_FN_CAMERA_COPY, GL_RA);
    g->ctx.gpr[3] = 0;
    host_call(&g->ctx, GAME_FN_RENDER_FRAME, GL_RA);
    debug_draw();
}

void game_stop(void*) {
    delete g;
    g = nullptr;
}

}  // namespace

int game_livelink_install() {
    if (g) return -1;
    g = new gl_state();
    g->nodes = {{"Z_Houses_TRG_Restart_Default", {0, 0, 0}},
                {"Z_Houses_TRG_Restart_Pool", {40, 0, 12}},
                {"Z_Houses_Rail_01", {5, 1, 8}}};
    g->change_frames = 10;
    static const struct {
        const char* name;
        game_qb_cfunc_fn fn;
    } k_cfuncs[] = {
        {"Change_Level", cf_change_level},
        {"reload_zones", cf_reload_zones},
        {"BlockPendingPakManLoads", cf_block_pak_loads},
        {"TeleportSkaterToNode", cf_teleport_to_node},
        {"MoveNode", cf_move_node},
    };
    // The level's scripts run only on an installed QB machine.
    int rc = 0;
    for (size_t i = 0; game_qb_installed() && rc == 0 && i < sizeof k_cfuncs / sizeof k_cfuncs[0]; i++)
        rc = game_qb_cfunc_register(k_cfuncs[i].name, k_cfuncs[i].fn, nullptr);
    static const host_module m = {"game_livelink", game_start, game_frame, game_stop, nullptr};
    if (rc == 0) rc = host_add_module(&m);
    if (rc != 0) {
        delete g;
        g = nullptr;
    }
    return rc;
}

// The front end clears the manager word; the level puts the same manager back.
void game_livelink_set_level(bool in_level) {
    if (!g) return;
    uint32_t word = gm_read_u32(QB_SKATER_ARG_WORD);
    if (!in_level) {
        if (word) g->manager = word;
        gm_write_u32(QB_SKATER_ARG_WORD, 0);
    } else if (!word) {
        gm_write_u32(QB_SKATER_ARG_WORD, g->manager);
    }
}

void game_livelink_place_skater(const float pos[3], float yaw_deg, const float vel[3]) {
    if (!g) return;
    uint32_t obj = skater_object();
    float rot[9];
    yaw_rows(yaw_deg, false, rot);
    write_floats(obj + GAME_SKATER_POS, pos, 3);
    write_rows(obj + GAME_QB_SKATER_ROT, rot);
    write_floats(obj + GAME_SKATER_VEL, vel, 3);
}

uint32_t game_livelink_skater() { return g ? skater_object() : 0; }

void game_livelink_set_game_camera(const float pos[3], float yaw_deg, float fov_deg) {
    memcpy(g->cam_pos, pos, sizeof g->cam_pos);
    yaw_rows(yaw_deg, true, g->cam_rot);
    g->cam_fov = fov_deg;
}

void game_livelink_debug_once(const gl_debug_call* call) {
    std::lock_guard<std::mutex> lk(g->lock);
    g->once.push_back(*call);
}

void game_livelink_counts(gl_counts* out) { *out = g->counts; }

void game_livelink_set_level_change(int frames) {
    if (g) g->change_frames = frames;
}

bool game_livelink_node(const char* name, float pos[3]) {
    gl_node* n = g ? find_node(qb_key(name)) : nullptr;
    if (n) memcpy(pos, n->pos, sizeof n->pos);
    return n != nullptr;
}

void game_livelink_reloads(uint32_t* level_changes, uint32_t* zone_reloads, uint32_t* pak_blocks) {
    *level_changes = g->level_changes;
    *zone_reloads = g->zone_reloads;
    *pak_blocks = g->pak_blocks;
}
