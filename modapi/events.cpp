// events.cpp - game events: the hooks on the game's trick, combo, gap, pause
// and event-launch functions, the script and CFunction taps, the payloads, the
// dispatch to listening mods, the local skater of each frame and the skater module.
#include "modapi.h"
#include "marshal.h"
#include "qb.h"

#include "platform/platform.h"

#include <lua.hpp>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// Turns calls of the game's functions into events for Lua mods and lets mods read the local
// skater. A hook takes its arguments from the registers, checks for listeners and hands a payload
// builder to dispatch_in, which saves the registers and holds the main lock while dispatch_event
// goes through the mods. Dispatching before or after call_through decides whether a builder sees
// the arguments or the outcome. events_install resets the tap count and the funnel handle, so it
// has to run before events_set_funnel and events_cfunc_tap. The skater functions depend on the
// object that events_update_skater last stored.
ps3mod_host* H() { return g_modapi.host; }

struct cfunc_tap {
    uint32_t entry, key, handle;
};
// Filled from the front by events_cfunc_tap, which compares entry to avoid a second hook on the
// same native function.
cfunc_tap g_cfunc_taps[256];
int g_cfunc_tap_count;
// Handle of the event-launch hook; 0 means it was not installed, and events_set_funnel then does
// nothing.
uint32_t g_funnel_hook;
// Limit the diagnostics to the first four calls of each kind; in g_combo_diag index 0 counts
// landed combos and index 1 bailed ones.
int g_trick_diag, g_combo_diag[2];

// ---- dispatch ------------------------------------------------------------------------

// ---- guest reads ---------------------------------------------------------------------

uint32_t u32(uint32_t a) { return qb_ptr_valid(a) ? H()->read_u32(a) : 0; }
float f32(uint32_t a) { return qb_ptr_valid(a) ? H()->read_f32(a) : 0.0f; }
// Gives -1 without an owner, so callers test for a value above 0 instead of for non-zero.
int local_flag(uint32_t owner) { return owner ? H()->read_u8(owner + GAME_OBJ_LOCAL) : -1; }
bool is_local(uint32_t comp) {
    uint32_t owner = comp ? u32(comp + GAME_COMP_OWNER) : 0;
    return owner && local_flag(owner) > 0;
}

// An invalid address gives an empty table with the same metatable, so a listener can index the
// payload without testing for nil first.
void push_struct(lua_State* L, uint32_t s) {
    if (qb_ptr_valid(s)) struct_to_lua(L, s, 0, 0, 0);
    else lua_newtable(L);
    luaL_setmetatable(L, "qb.struct");
}

// The name text of a trick display: UTF-16 (big-endian), at most 51 units, under 160 bytes.
std::string trick_name(uint32_t comp) {
    // Room for 51 units of two bytes each.
    uint8_t raw[102];
    size_t n = 0;
    for (; n < 51; n++) {
        uint16_t u = H()->read_u16(comp + GAME_TRICK_NAME + 2 * (uint32_t)n);
        // A zero unit ends the name early; without one the loop stops at 51 units, so the game's
        // text needs no terminator.
        if (!u) break;
        // The high byte goes first whatever the host's byte order, since read_u16 has already
        // returned a plain number.
        raw[2 * n] = (uint8_t)(u >> 8);
        raw[2 * n + 1] = (uint8_t)u;
    }
    std::string out;
    qb_units_to_utf8(raw, n, 0, &out);
    while (out.size() >= 160) out.pop_back();
    return out;
}

// Builds "<prefix>:<name in lower case>" for a key; false without a registered name.
bool tap_name(const char* prefix, uint32_t key, char* out, size_t size) {
    const char* n = name_registry_find(key);
    if (!n) return false;
    int len = snprintf(out, size, "%s:%s", prefix, n);
    if (len < 0) return false;
    // The cast keeps bytes above 0x7F from reaching tolower as negative values, for which its
    // behaviour is undefined.
    for (char* p = out; *p; p++) *p = (char)tolower((unsigned char)*p);
    return true;
}

// Lets a hook skip the register copy, the lock and the payload when nobody listens.
bool listened(const char* name) { return listen_total(listen_find(name)) > 0; }

// ---- payloads --------------------------------------------------------------------------

// Fields of a fresh payload table (top of the stack) under the mod's own key strings.
void set_integer(lua_State* L, int key, lua_Integer v) {
    payload_key(L, key);
    lua_pushinteger(L, v);
    lua_rawset(L, -3);
}
void set_number(lua_State* L, int key, double v) {
    payload_key(L, key);
    lua_pushnumber(L, v);
    lua_rawset(L, -3);
}

// Mixes two moments of the combo hook: pot and mult are read before the game's function runs,
// total and last after it.
struct combo_payload {
    uint32_t pot, total, last;
    float mult;
    bool landed;
};
void build_combo(lua_State* L, void* arg) {
    combo_payload* c = (combo_payload*)arg;
    lua_createtable(L, 0, 6);
    // The product is made in double and cut to a whole number: a pot of 333 at 1.5 is 499.5 and
    // gives 499.
    set_integer(L, PKEY_SCORE, (lua_Integer)((double)c->pot * c->mult));
    set_integer(L, PKEY_BASE, c->pot);
    set_number(L, PKEY_MULT, c->mult);
    payload_key(L, PKEY_LANDED);
    lua_pushboolean(L, c->landed);
    lua_rawset(L, -3);
    set_integer(L, PKEY_TOTAL, c->total);
    set_integer(L, PKEY_LAST, c->last);
}

// Here arg is the guest address of the parameters itself, packed into a pointer, and must not be
// dereferenced on the host.
void build_gap(lua_State* L, void* arg) {
    push_struct(L, (uint32_t)(uintptr_t)arg);
    // Copies the game's GapID to id, so listeners find the value under either name.
    lua_getfield(L, -1, "GapID");
    lua_setfield(L, -2, "id");
}

struct tap_payload {
    // The builders read the registers through this pointer while the dispatch runs, so a hook
    // using it must dispatch before call_through, which can overwrite them.
    const ps3mod_ctx* ctx;  // the hooked function's arguments
    uint32_t params, key;
    bool result;
};

// The registers hold the arguments of the hooked call, the first in gpr[3]. They are cut to 32
// bits because guest addresses and keys are 32 bits wide.
void build_script_tap(lua_State* L, void* arg) {
    tap_payload* t = (tap_payload*)arg;
    lua_createtable(L, 0, 4);
    push_key(L, (uint32_t)t->ctx->gpr[4]);
    lua_setfield(L, -2, "name");
    push_struct(L, (uint32_t)t->ctx->gpr[6]);
    lua_setfield(L, -2, "params");
    lua_pushinteger(L, (uint32_t)t->ctx->gpr[7]);
    lua_setfield(L, -2, "object");
    lua_pushinteger(L, (uint32_t)t->ctx->gpr[3]);
    lua_setfield(L, -2, "script");
}

void build_event_tap(lua_State* L, void* arg) {
    tap_payload* t = (tap_payload*)arg;
    lua_createtable(L, 0, 5);
    push_key(L, (uint32_t)t->ctx->gpr[4]);
    lua_setfield(L, -2, "name");
    push_struct(L, (uint32_t)t->ctx->gpr[7]);
    lua_setfield(L, -2, "data");
    push_key(L, (uint32_t)t->ctx->gpr[5]);
    lua_setfield(L, -2, "target");
    push_key(L, (uint32_t)t->ctx->gpr[6]);
    lua_setfield(L, -2, "source");
    // Any non-zero argument counts as true, not just 1.
    lua_pushboolean(L, (uint32_t)t->ctx->gpr[8] != 0);
    lua_setfield(L, -2, "broadcast");
}

// Holds copies instead of a context pointer, because this tap reports after the call, when the
// argument registers may have been reused.
struct cfunc_payload {
    uint32_t key, params, script;
    bool result;
};
void build_cfunc_tap(lua_State* L, void* arg) {
    cfunc_payload* c = (cfunc_payload*)arg;
    lua_createtable(L, 0, 5);
    push_key(L, c->key);
    lua_setfield(L, -2, "name");
    push_struct(L, c->params);
    lua_setfield(L, -2, "params");
    // The object is read out of the running script, and is 0 when the CFunction was called without
    // a valid one.
    lua_pushinteger(L, c->script ? u32(c->script + QB_SCRIPT_OBJECT_OFFSET) : 0);
    lua_setfield(L, -2, "object");
    lua_pushinteger(L, c->script);
    lua_setfield(L, -2, "script");
    lua_pushboolean(L, c->result);
    lua_setfield(L, -2, "result");
}

// ---- hooks -----------------------------------------------------------------------------

// Mods' QB calls run on the hook's context: its registers are put back afterwards,
// so the hooked function (or its caller) sees its own arguments and result.
void dispatch_in(ps3mod_ctx* ctx, const char* name, event_payload_fn build, void* arg) {
    // Copied before any mod code runs and written back last. Without it a mod's QB call would
    // leave its own values in the registers that the hooked function or its caller reads next.
    ps3mod_ctx saved = *ctx;
    modapi_ctx_push(ctx);
    plat_rlock_enter(g_modapi.main_lock);
    dispatch_event(name, build, arg);
    // Lock and context are given up in the reverse order of taking them; a return added in between
    // would leave both held.
    plat_rlock_leave(g_modapi.main_lock);
    modapi_ctx_pop();
    *ctx = saved;
}

void funnel_hook(ps3mod_ctx* ctx, uint64_t hook_value, uint64_t, uint32_t) {
    uint32_t type = (uint32_t)ctx->gpr[4];
    char name[300];
    // The checks go from the key test to the name lookup and then the listener lookup, so a type
    // that no tap asks for is dropped before text is formatted.
    if (listen_tap_key(type) && tap_name("event", type, name, sizeof name) && listened(name)) {
        tap_payload t = {ctx, 0, type, false};
        dispatch_in(ctx, name, build_event_tap, &t);
    }
    // Runs whether or not anyone listened: a listener sees the launch beforehand, and the restored
    // registers let it go on with its own arguments.
    H()->call_through(ctx, hook_value);
}

void trick_hook(ps3mod_ctx* ctx, uint64_t hook_value, uint64_t, uint32_t) {
    // Taken before the call, because gpr[3] carries the return value afterwards.
    uint32_t comp = (uint32_t)ctx->gpr[3];
    H()->call_through(ctx, hook_value);
    if (!comp) return;
    bool want = listened("trick");
    uint32_t owner = u32(comp + GAME_COMP_OWNER);
    int local = local_flag(owner);
    std::string name = trick_name(comp);
    uint32_t points = u32(comp + GAME_TRICK_POINTS), score = u32(comp + GAME_COMP_SCORE);
    // Counted before the filters below, so the log also shows calls for other skaters and calls
    // without listeners.
    if (g_trick_diag < 4) {
        g_trick_diag++;
        modapi_log(PS3MOD_LOG_DETAIL,
                   "diag trick Display #%d: comp %08X owner %08X local %d name '%s' points %d score %08X listeners %d",
                   g_trick_diag, comp, owner, local, name.c_str(), (int)points, score, want ? 1 : 0);
    }
    if (!want || local <= 0 || name.empty()) return;
    // The name points into the local string, which lives until dispatch_in has returned. Without a
    // score object the payload falls back to base 0 and a multiplier of 1.
    trick_info t = {name.c_str(), points, score ? u32(score + GAME_SCORE_POT) : 0,
                    score ? f32(score + GAME_SCORE_MULT) : 1.0f};
    dispatch_in(ctx, "trick", build_trick, &t);
}

// Serves both endings of a combo; the hook's user value says which, 1 for landed and 0 for bailed.
void combo_hook(ps3mod_ctx* ctx, uint64_t hook_value, uint64_t landed, uint32_t) {
    uint32_t comp = (uint32_t)ctx->gpr[3];
    // Pot and multiplier are read before the call, since the wrapped function may change them; the
    // total is read after it, to include what that function adds.
    uint32_t score = comp ? u32(comp + GAME_COMP_SCORE) : 0, owner = comp ? u32(comp + GAME_COMP_OWNER) : 0;
    uint32_t pot = score ? u32(score + GAME_SCORE_POT) : 0;
    float mult = score ? f32(score + GAME_SCORE_MULT) : 0.0f;
    H()->call_through(ctx, hook_value);
    int& diag = g_combo_diag[landed ? 0 : 1];
    uint32_t total = score ? u32(score + GAME_SCORE_TOTAL) : 0;
    if (diag < 4) {
        diag++;
        modapi_log(PS3MOD_LOG_INFO,
                   "diag ClearPanel_%s #%d: comp %08X owner %08X local %d score %08X pot %d mult %.2f total %d",
                   landed ? "Landed" : "Bailed", diag, comp, owner, local_flag(owner), score, (int)pot, mult,
                   (int)total);
    }
    // An ending with an empty pot is not reported, nor is one of a skater that isn't local.
    if (!score || local_flag(owner) <= 0 || pot == 0 || !listened("combo_end")) return;
    combo_payload c = {pot, total, u32(score + GAME_SCORE_LAST), mult, landed != 0};
    dispatch_in(ctx, "combo_end", build_combo, &c);
}

void gap_hook(ps3mod_ctx* ctx, uint64_t hook_value, uint64_t, uint32_t) {
    uint32_t comp = (uint32_t)ctx->gpr[3], params = (uint32_t)ctx->gpr[4];
    // Dispatched before the game handles the gap, while the parameters are still as the caller
    // passed them.
    if (is_local(comp) && listened("gap")) dispatch_in(ctx, "gap", build_gap, (void*)(uintptr_t)params);
    H()->call_through(ctx, hook_value);
}

void pause_hook(ps3mod_ctx* ctx, uint64_t hook_value, uint64_t, uint32_t) {
    uint8_t before = H()->read_u8(GAME_WORD_PAUSED);
    H()->call_through(ctx, hook_value);
    uint8_t after = H()->read_u8(GAME_WORD_PAUSED);
    // Only a change between zero and non-zero is an event: 0 to 1 sends pause, 1 to 0 sends
    // unpause, and 1 to 1 sends nothing. Listeners need no test here, as dispatch_event returns
    // early without them.
    if ((before != 0) != (after != 0)) dispatch_in(ctx, after ? "pause" : "unpause", nullptr, nullptr);
}

// Not in the table of events_install; events_script_tap_hook hands it out for installation
// elsewhere.
void script_tap_hook(ps3mod_ctx* ctx, uint64_t hook_value, uint64_t, uint32_t) {
    uint32_t key = (uint32_t)ctx->gpr[4];
    char name[300];
    if (listen_tap_key(key) && tap_name("script", key, name, sizeof name) && listened(name)) {
        tap_payload t = {ctx, 0, key, false};
        dispatch_in(ctx, name, build_script_tap, &t);
    }
    H()->call_through(ctx, hook_value);
}

void cfunc_tap_hook(ps3mod_ctx* ctx, uint64_t hook_value, uint64_t user, uint32_t) {
    uint32_t params = (uint32_t)ctx->gpr[3], script = (uint32_t)ctx->gpr[4];
    // Called first because the payload includes the result, which is in gpr[3] only after the
    // return; params and script were saved above for that reason.
    H()->call_through(ctx, hook_value);
    uint32_t key = (uint32_t)user;
    char name[300];
    if (!listen_tap_key(key) || !tap_name("cfunc", key, name, sizeof name) || !listened(name)) return;
    // Only the lowest bit of the return register is taken as the result, so other bits left in it
    // have no effect.
    cfunc_payload c = {key, params, qb_ptr_valid(script) ? script : 0, (ctx->gpr[3] & 1) != 0};
    dispatch_in(ctx, name, build_cfunc_tap, &c);
}

// ---- skater --------------------------------------------------------------------------

// A component of an object by key: the sorted table at +96 (count at +100), or the list at +304.
uint32_t component(uint32_t obj, uint32_t key) {
    if (!obj) return 0;
    uint32_t table = u32(obj + GAME_OBJ_COMPONENTS);
    if (table) {
        uint32_t count = u32(obj + GAME_OBJ_COMPONENT_COUNT);
        // A count outside 1 to 4096 is taken as unusable data. When a table exists the list
        // further down is not tried, not even if the key is missing.
        if (count < 1 || count > 4096 || !qb_ptr_valid(table)) return 0;
        // Binary search over entries of 8 bytes, key first and component address at +4, in
        // ascending unsigned order. With 5 entries it looks at index 2 first, then at 4 if the key
        // is larger.
        uint32_t lo = 0, hi = count;
        while (lo < hi) {
            uint32_t mid = (lo + hi) / 2, k = u32(table + 8 * mid);
            if (k == key) return u32(table + 8 * mid + 4);
            if (k < key) lo = mid + 1;
            else hi = mid;
        }
        return 0;
    }
    uint32_t node = u32(obj + GAME_OBJ_COMPONENT_LIST);
    // In the list the node itself is the component, with its key at +4 and the next node at +16.
    // The cap of 256 steps ends the walk even if the list loops.
    for (int i = 0; i < 256 && qb_ptr_valid(node); i++) {
        if (u32(node + 4) == key) return node;
        node = u32(node + 16);
    }
    return 0;
}

uint32_t score_object() {
    uint32_t sk = g_modapi.skater;
    uint32_t holder = sk ? u32(sk + GAME_SKATER_SCORE_HOLDER) : 0;
    // Values up to 0xFFFF are treated as no pointer, for the holder as well as for the score
    // object.
    if (holder <= 0xFFFF) return 0;
    uint32_t score = u32(holder + GAME_HOLDER_SCORE);
    return score > 0xFFFF ? score : 0;
}

// The getters' result without a skater (or without the part asked for): nil.
int no_value(lua_State* L) {
    lua_pushnil(L);
    return 1;
}

// Reads three consecutive floats, so y is at offset + 4 and z at offset + 8.
int push_floats(lua_State* L, uint32_t offset) {
    uint32_t sk = g_modapi.skater;
    if (!sk) return no_value(L);
    static const char* const xyz[] = {"x", "y", "z"};
    lua_createtable(L, 0, 3);
    for (int i = 0; i < 3; i++) {
        lua_pushnumber(L, f32(sk + offset + 4 * (uint32_t)i));
        lua_setfield(L, -2, xyz[i]);
    }
    luaL_setmetatable(L, "qb.vec");
    return 1;
}

int l_exists(lua_State* L) {
    lua_pushboolean(L, g_modapi.skater != 0);
    return 1;
}
int l_pos(lua_State* L) { return push_floats(L, GAME_SKATER_POS); }
int l_vel(lua_State* L) { return push_floats(L, GAME_SKATER_VEL); }
// The length of the velocity: 3, 4 and 0 give 5. Without a skater the loop doesn't run and the
// result is 0, not nil as with pos and vel.
int l_speed(lua_State* L) {
    uint32_t sk = g_modapi.skater;
    double s = 0;
    for (int i = 0; sk && i < 3; i++) {
        double v = f32(sk + GAME_SKATER_VEL + 4 * (uint32_t)i);
        s += v * v;
    }
    lua_pushnumber(L, std::sqrt(s));
    return 1;
}
// Gives 0 instead of nil when there is no skater.
int l_object(lua_State* L) {
    lua_pushinteger(L, g_modapi.skater);
    return 1;
}
int l_id(lua_State* L) {
    if (!g_modapi.skater) return no_value(L);
    push_key(L, u32(g_modapi.skater + GAME_SKATER_ID));
    return 1;
}
int l_score(lua_State* L) {
    uint32_t s = score_object();
    if (!s) return no_value(L);
    uint32_t base = u32(s + GAME_SCORE_POT);
    float mult = f32(s + GAME_SCORE_MULT);
    lua_createtable(L, 0, 6);
    lua_pushinteger(L, u32(s + GAME_SCORE_TOTAL));
    lua_setfield(L, -2, "total");
    lua_pushinteger(L, base);
    lua_setfield(L, -2, "base");
    lua_pushnumber(L, mult);
    lua_setfield(L, -2, "mult");
    lua_pushinteger(L, (lua_Integer)((double)base * mult));
    lua_setfield(L, -2, "combo");
    lua_pushinteger(L, u32(s + GAME_SCORE_LAST));
    lua_setfield(L, -2, "last");
    lua_pushnumber(L, f32(s + GAME_SCORE_SPECIAL));
    lua_setfield(L, -2, "special");
    return 1;
}
int write_score(lua_State* L, bool add) {
    lua_Integer n = luaL_checkinteger(L, 1);
    uint32_t s = score_object();
    if (!s) return luaL_error(L, "no skater");
    // Unsigned 32-bit arithmetic makes negative amounts work as subtraction: 500 plus -100 is 500
    // + 4294967196, which wraps to 400.
    uint32_t v = add ? u32(s + GAME_SCORE_TOTAL) + (uint32_t)n : (uint32_t)n;
    H()->write_u32(s + GAME_SCORE_TOTAL, v);
    return 0;
}
int l_set_score(lua_State* L) { return write_score(L, false); }
int l_add_score(lua_State* L) { return write_score(L, true); }
int l_state(lua_State* L) {
    static const char* const names[] = {"ground", "air", "wall", "lip", "rail", "wallplant", "stall", "tiretap"};
    uint32_t c = component(g_modapi.skater, GAME_KEY_STATE_COMPONENT);
    if (!c) return no_value(L);
    uint32_t code = u32(c + GAME_STATE_CODE);
    lua_createtable(L, 0, 4);
    // Codes above 7 have no name and become "other"; the number is still passed on in code.
    lua_pushstring(L, code <= 7 ? names[code] : "other");
    lua_setfield(L, -2, "state");
    lua_pushinteger(L, code);
    lua_setfield(L, -2, "code");
    lua_pushboolean(L, u32(c + GAME_STATE_WALKING) != 0);
    lua_setfield(L, -2, "walking");
    lua_pushboolean(L, H()->read_u8(c + GAME_STATE_DOING_TRICK) != 0);
    lua_setfield(L, -2, "doing_trick");
    return 1;
}
// Returns two values, name and points, or a single nil when there is no component or its name is
// empty.
int l_trick(lua_State* L) {
    uint32_t c = component(g_modapi.skater, GAME_KEY_TRICK_COMPONENT);
    if (!c) return no_value(L);
    std::string name = trick_name(c);
    if (name.empty()) return no_value(L);
    lua_pushstring(L, name.c_str());
    lua_pushinteger(L, u32(c + GAME_TRICK_POINTS));
    return 2;
}

}  // namespace

// A const object has internal linkage in C++ by default; extern makes the table visible to other
// source files.
extern const luaL_Reg skater_funcs[] = {
    {"exists", l_exists},       {"pos", l_pos},     {"vel", l_vel},     {"speed", l_speed},
    {"object", l_object},       {"id", l_id},       {"score", l_score}, {"set_score", l_set_score},
    {"add_score", l_add_score}, {"state", l_state}, {"trick", l_trick}, {nullptr, nullptr},
};

// ---- for the rest of the plug-in ---------------------------------------------------------

void build_trick(lua_State* L, void* arg) {
    const trick_info* t = (const trick_info*)arg;
    lua_createtable(L, 0, 5);
    payload_key(L, PKEY_NAME);
    lua_pushstring(L, t->name);
    lua_rawset(L, -3);
    set_integer(L, PKEY_POINTS, t->points);
    set_number(L, PKEY_MULT, t->mult);
    set_integer(L, PKEY_BASE, t->base);
    set_integer(L, PKEY_COMBO, (lua_Integer)((double)t->base * t->mult));
}

// clock: shared by consecutive mods (see call_mod_at), or NULL.
static void dispatch_to(mod_record* m, int idx, const char* name, event_payload_fn build, void* arg, double* clock) {
    // Tested for each mod just before its run, since the caller's total only says that some mod
    // listens.
    if (!mod_alive(m) || m->listen_counts[idx] <= 0) return;
    mod_body_args a = {m, idx, name, build, arg, nullptr, false};
    g_modapi.prof_label = g_modapi.profile_on ? listen_label(m, idx) : nullptr;  // read by run_call when profiling
    call_body(m, &a, clock);
}

// Delivers to one mod alone, so there is no clock to share with a following one.
void dispatch_event_mod(mod_record* m, int idx, const char* name, event_payload_fn build, void* arg) {
    dispatch_to(m, idx, name, build, arg, nullptr);
}

void dispatch_event(const char* name, event_payload_fn build, void* arg) {
    int idx = listen_find(name);
    // A name without an index, or one without listeners, ends here before any payload is built.
    if (idx < 0 || listen_total(idx) <= 0) return;
    double clock = 0;  // the end of one mod's run is the start of the next
    for (int i = 0; i < g_modapi.mod_count; i++) dispatch_to(g_modapi.mods[i], idx, name, build, arg, &clock);
}

void events_update_skater() {
    uint32_t word = H()->read_u32(QB_SKATER_ARG_WORD);
    uint64_t arg = word;
    // Without the argument word the guest function is not called and the skater becomes 0, which
    // the getters report as no skater.
    g_modapi.skater = word ? (uint32_t)modapi_guest_call(QB_FN_LOCAL_SKATER, 1, &arg) : 0;
}

void events_set_funnel(bool on) {
    // hook_enable is optional in the host; without it the hook stays in the state it was
    // registered in.
    if (g_funnel_hook && H()->hook_enable) H()->hook_enable(H(), g_funnel_hook, on ? 1 : 0);
}

int events_install(ps3mod_host* host) {
    g_cfunc_tap_count = 0;
    g_funnel_hook = 0;
    g_trick_diag = g_combo_diag[0] = g_combo_diag[1] = 0;
    // The user column reaches the hook as its third argument and is how combo_hook tells its two
    // entries apart.
    const struct {
        uint32_t entry;
        const char* name;
        ps3mod_hook_fn fn;
        uint64_t user;
        bool funnel;
    } hooks[] = {
        {GAME_FN_EVENT_LAUNCH, "event funnel", funnel_hook, 0, true},
        {GAME_FN_TRICK_DISPLAY, "trick", trick_hook, 0, false},
        {GAME_FN_COMBO_LANDED, "combo landed", combo_hook, 1, false},
        {GAME_FN_COMBO_BAILED, "combo bailed", combo_hook, 0, false},
        {GAME_FN_GAP, "gap", gap_hook, 0, false},
        {GAME_FN_PAUSE, "pause", pause_hook, 0, false},
    };
    for (const auto& h : hooks) {
        // A host without is_hookable gets every registration tried. A refused address costs only
        // its own event, whereas a failed registration ends the install with -1.
        if (host->is_hookable && !host->is_hookable(h.entry)) {
            modapi_log(PS3MOD_LOG_WARN,
                       "event hook '%s': 0x%08X is not a hookable function in this exe -- event unavailable", h.name,
                       h.entry);
            continue;
        }
        uint32_t handle = 0;
        if (host->hook_register_handle(host, h.entry, h.fn, h.user, PS3MOD_HOOK_WRAP, nullptr, 0, &handle) != 0)
            return -1;
        if (h.funnel) {
            g_funnel_hook = handle;
            // The funnel starts switched off, and events_set_funnel(true) turns it on later.
            events_set_funnel(false);
        }
    }
    return 0;
}

ps3mod_hook_fn events_script_tap_hook() { return script_tap_hook; }

// A CFunction tap on the native entry of the key's CFunction (once per entry).
void events_cfunc_tap(mod_record* m, const char* name, uint32_t key) {
    uint32_t sym = symbol_find(key);
    if (symbol_type(sym) != QB_TYPE_CFUNC) {
        log_mod(PS3MOD_LOG_WARN, m, nullptr, 0, "cfunc:%s: no CFunction of that name", name);
        return;
    }
    // The symbol's value is not the code address but points to a word that holds it.
    uint32_t entry = u32(symbol_value(sym));
    for (int i = 0; i < g_cfunc_tap_count; i++)
        if (g_cfunc_taps[i].entry == entry) return;
    if (g_cfunc_tap_count >= 256) return;
    uint32_t handle = 0;
    // The key travels as the user value, which is how the shared hook function knows which
    // CFunction was called.
    int rc = H()->hook_register_handle(H(), entry, cfunc_tap_hook, key, PS3MOD_HOOK_WRAP, nullptr, 0, &handle);
    if (rc != 0) {
        modapi_log(PS3MOD_LOG_WARN, "cfunc tap on 0x%08X failed (%d)", entry, rc);
        return;
    }
    // Recorded only after success, so a failed registration can be tried again by a later call.
    g_cfunc_taps[g_cfunc_tap_count++] = {entry, key, handle};
}
