// game_modapi.cpp - stand-ins of the game for the script-mod host: the CFunction
// trampoline target, the game's frame time, and the CFunctions the game library
// calls (HUD, sound, goals, world, camera, input, level queries), which record
// their calls; scripts and symbols are the QB machine's.
#include "game_modapi.h"

#include "game_qb.h"
#include "host.h"
#include "qb.h"

#include <cstdio>
#include <cstring>

namespace {

std::vector<std::string> g_calls;
uint32_t g_level;              // the level the last load_level entered
std::vector<uint32_t> g_held;  // keys of the buttons held now

// The trampoline is only ever entered through host-made CFunction descriptors;
// without a hook it answers false like an unknown CFunction.
void trampoline_body(ps3mod_ctx* ctx, void*) { ctx->gpr[3] = 0; }

int game_start(void*) {
    if (!host_function_known(GAME_FN_CFUNC_TRAMPOLINE))
        host_function_register(GAME_FN_CFUNC_TRAMPOLINE, trampoline_body, nullptr, 0);
    return 0;
}

void game_frame(void*) { gm_write_f32(GAME_WORD_GAME_DELTA, (float)host_frame_time()); }

std::string value_text(uint32_t type, uint32_t value) {
    char buf[64];
    switch (type) {
    case QB_TYPE_INT: snprintf(buf, sizeof buf, "%d", (int32_t)value); return buf;
    case QB_TYPE_FLOAT: {
        float f;
        memcpy(&f, &value, 4);
        snprintf(buf, sizeof buf, "%g", f);
        return buf;
    }
    case QB_TYPE_NAME: return qb_key_text(value);
    case QB_TYPE_STRING: return gm_read_string(value, 256);
    case QB_TYPE_STRUCT: return "{...}";
    default: snprintf(buf, sizeof buf, "(type %u)", type); return buf;
    }
}

// One line for a call: the name and each member of its parameters in order.
void record(const char* name, const game_qb_cfunc_call* c) {
    std::string line = name;
    // a structure: +4 first member; member: +1 type, +4 name key, +8 value, +12 next (game_qb layout)
    for (uint32_t m = c->params ? gm_read_u32(c->params + 4) : 0, n = 0; m && n < 64; m = gm_read_u32(m + 12), n++) {
        uint32_t key = gm_read_u32(m + 4), type = gm_read_u8(m + 1) & 0x7F;
        line += " " + (key ? qb_key_text(key) : std::string("_")) + "=" + value_text(type, gm_read_u32(m + 8));
    }
    uint32_t obj = c->script ? gm_read_u32(c->script + GAME_QB_INSTANCE_OBJECT) : 0;
    if (obj) line += "@" + qb_key_text(obj);
    g_calls.push_back(line);
}

// Adds a name result to the calling script's parameters.
void result_name(const game_qb_cfunc_call* c, const char* member, uint32_t key) {
    uint32_t params = c->script ? gm_read_u32(c->script + GAME_QB_INSTANCE_PARAMS) : 0;
    if (params) game_qb_struct_add_name(params, qb_key(member), key);
}

bool cf_record(const game_qb_cfunc_call* c, void* name) {
    record((const char*)name, c);
    return true;
}
bool cf_record_false(const game_qb_cfunc_call* c, void* name) {
    record((const char*)name, c);
    return false;
}
// Held: true while the button named by its first unnamed item is held.
bool cf_held(const game_qb_cfunc_call* c, void* name) {
    record((const char*)name, c);
    uint32_t type = 0, value = 0;
    if (!game_qb_member(c->params, 0, &type, &value) || type != QB_TYPE_NAME) return false;
    for (uint32_t k : g_held)
        if (k == value) return true;
    return false;
}
bool cf_set_level(const game_qb_cfunc_call* c, void*) {
    uint32_t type = 0, value = 0;
    if (game_qb_member(c->params, qb_key("level"), &type, &value) && type == QB_TYPE_NAME) g_level = value;
    return true;
}
bool cf_get_level(const game_qb_cfunc_call* c, void* name) {
    record((const char*)name, c);
    result_name(c, "level", g_level);
    result_name(c, "level_structure", g_level);
    return g_level != 0;
}
bool cf_active_goal(const game_qb_cfunc_call* c, void* name) {
    record((const char*)name, c);
    result_name(c, "goal_id", qb_key("none"));
    return true;
}

const struct {
    const char* name;
    game_qb_cfunc_fn fn;
} k_stand_ins[] = {
    {"GetCurrentLevel", cf_get_level},
    {"Obj_SetPosition", cf_record},
    {"TeleportSkaterToNode", cf_record},
    {"flipped", cf_record_false},
    {"create_panel_message", cf_record},
    {"create_dialog_box", cf_record},
    {"dialog_box_exit", cf_record},
    {"speech_box_exit", cf_record},
    {"SpeechBox", cf_record},
    {"PlaySound", cf_record},
    {"StopSound", cf_record},
    {"SetMusicVolume", cf_record},
    {"SkipMusicTrack", cf_record},
    {"GMan_ActivateGoal", cf_record},
    {"GMan_DeactivateGoal", cf_record},
    {"GMan_UnlockGoal", cf_record},
    {"GMan_HasWonGoal", cf_record_false},
    {"GMan_GoalExists", cf_record},
    {"GMan_GoalIsActive", cf_record_false},
    {"GMan_GetCurrentActiveGoalId", cf_active_goal},
    {"Create", cf_record},
    {"Kill", cf_record},
    {"ObjectExists", cf_record},
    {"ChangeNodeFlag", cf_record},
    {"GetGlobalFlag", cf_record_false},
    {"SetGlobalFlag", cf_record},
    {"UnSetGlobalFlag", cf_record},
    {"PlayIGCCam", cf_record},
    {"KillSkaterCamAnim", cf_record},
    {"CCam_DoMorph", cf_record},
    {"CCam_WaitMorph", cf_record},
    {"Held", cf_held},
    {"CareerFunc", cf_record},
    {"SaveToMemoryCard", cf_record},
    {"LoadFromMemoryCard", cf_record_false},
    {"SetCurrentLevel", cf_set_level},
};

}  // namespace

int game_modapi_install() {
    if (int rc = game_qb_install()) return rc;
    g_calls.clear();
    g_level = 0;
    g_held.clear();
    for (const auto& s : k_stand_ins)
        if (int rc = game_qb_cfunc_register(s.name, s.fn, (void*)s.name)) return rc;
    static const host_module m = {"game_modapi", game_start, game_frame, nullptr, nullptr};
    return host_add_module(&m);
}

const std::vector<std::string>& game_modapi_calls() { return g_calls; }
void game_modapi_calls_clear() { g_calls.clear(); }

void game_modapi_set_held(const char* button, bool down) {
    uint32_t key = qb_key(button);
    for (size_t i = 0; i < g_held.size(); i++)
        if (g_held[i] == key) g_held.erase(g_held.begin() + (long)i--);
    if (down) g_held.push_back(key);
}
