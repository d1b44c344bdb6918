// services.cpp - the services "zqvg.game" and "zqvg.modapi" for the other
// plug-ins: frame callbacks, jobs on the game thread, QB calls with JSON
// parameters in the native pseudo-mod, reload, calls of mods' exports, the
// log sink and the status.
#include "modapi.h"
#include "bridge.h"
#include "json.h"
#include "qb.h"
#include "services.h"

#include "platform/platform.h"

#include <lua.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

struct frame_slot {
    zqvg_frame_fn fn;
    void* user;
    std::atomic<int> active;
};

frame_slot g_frame_slots[ZQVG_FRAME_CALLBACKS];
mod_record* g_native;  // "(native)", created on first use
zqvg_log_sink_fn g_sink;
void* g_sink_user;

char* copy_text(const char* s) { return s ? strdup(s) : nullptr; }

void* native_alloc(void*, void* ptr, size_t, size_t nsize) {
    if (nsize == 0) {
        free(ptr);
        return nullptr;
    }
    return realloc(ptr, nsize);
}

mod_record* native_mod() {
    if (g_native) return g_native;
    mod_record* m = (mod_record*)calloc(1, sizeof(mod_record));
    if (!m) return nullptr;
    snprintf(m->id, sizeof m->id, "(native)");
    snprintf(m->name, sizeof m->name, "(native)");
    for (int& r : m->entry) r = LUA_NOREF;
    m->save_ref = LUA_NOREF;
    m->L = lua_newstate(native_alloc, m);
    if (!m->L) {
        free(m);
        return nullptr;
    }
    lua_pushcfunction(m->L, [](lua_State* L) -> int {
        api_register(L, (mod_record*)lua_touserdata(L, 1));
        return 0;
    });
    lua_pushlightuserdata(m->L, m);
    if (lua_pcall(m->L, 1, 0, 0) != LUA_OK) {
        lua_close(m->L);
        free(m);
        return nullptr;
    }
    m->started = true;
    g_native = m;
    return m;
}

// ---- JSON parameters ---------------------------------------------------------------

// Calls qb.<fn> with the n values on top of the stack; the result replaces them.
void qb_make(lua_State* L, const char* fn, int n) {
    lua_getglobal(L, "qb");
    lua_getfield(L, -1, fn);
    lua_remove(L, -2);
    lua_insert(L, -1 - n);
    lua_call(L, n, 1);
}

// Replaces the tagged objects in the table at idx ("$key", "$float", "$wstr", "$vec", "$pair").
void convert_tags(lua_State* L, int idx, int depth) {
    if (depth >= 16) return;
    idx = lua_absindex(L, idx);
    luaL_checkstack(L, 8, nullptr);
    lua_pushnil(L);
    while (lua_next(L, idx)) {
        if (lua_type(L, -1) != LUA_TTABLE) {
            lua_pop(L, 1);
            continue;
        }
        int v = lua_gettop(L);
        bool replaced = true;
        if (lua_getfield(L, v, "$key") == LUA_TSTRING) {
            qb_make(L, "key", 1);
        } else if (lua_pop(L, 1), lua_getfield(L, v, "$float") == LUA_TNUMBER) {
            qb_make(L, "float", 1);
        } else if (lua_pop(L, 1), lua_getfield(L, v, "$wstr") == LUA_TSTRING) {
            qb_make(L, "wstr", 1);
        } else if (lua_pop(L, 1), lua_getfield(L, v, "$vec") == LUA_TTABLE) {
            for (int i = 1; i <= 3; i++) lua_rawgeti(L, v + 1, i);
            lua_remove(L, v + 1);
            qb_make(L, "vec", 3);
        } else if (lua_pop(L, 1), lua_getfield(L, v, "$pair") == LUA_TTABLE) {
            for (int i = 1; i <= 2; i++) lua_rawgeti(L, v + 1, i);
            lua_remove(L, v + 1);
            qb_make(L, "pair", 2);
        } else {
            lua_pop(L, 1);
            replaced = false;
            convert_tags(L, v, depth + 1);
        }
        if (replaced) {
            lua_pushvalue(L, v - 1);  // key
            lua_insert(L, -2);
            lua_rawset(L, idx);
        }
        lua_settop(L, v - 1);
    }
}

struct json_call {
    const char* script;
    const char* params;
    const char* object;
    char* out;
    uint32_t out_size;
    int rc;
};

void put_out(json_call* c, const char* text) {
    if (!c->out || c->out_size == 0) return;
    snprintf(c->out, c->out_size, "%s", text);
}

// Protected: steps 3 and 4 of a QB call with JSON parameters.
int json_call_body(lua_State* L) {
    json_call* c = (json_call*)lua_touserdata(L, 1);
    lua_settop(L, 1);
    if (c->params && c->params[0]) {
        const char* p = c->params;
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
        char err[160];
        if (*p != '{' || !json_decode(L, c->params, strlen(c->params), err, sizeof err) ||
            lua_type(L, -1) != LUA_TTABLE) {
            c->rc = -2;
            return 0;
        }
        convert_tags(L, 2, 0);
        for (int i = 1; i <= 63; i++) {
            char name[8];
            snprintf(name, sizeof name, "_%d", i);
            if (lua_getfield(L, 2, name) == LUA_TNIL) {
                lua_pop(L, 1);
                break;
            }
            lua_rawseti(L, 2, i);
            lua_pushnil(L);
            lua_setfield(L, 2, name);
        }
    } else {
        lua_pushnil(L);
    }
    bool has_object = c->object && c->object[0];
    uint32_t object = has_object ? qb_key_of_text(c->object, strlen(c->object)) : 0;
    // the caller's name enters the name registry, as a name given to qb.call does
    int n = bridge_start_native(L, qb_key_of_text(c->script, strlen(c->script)), 2, has_object, object);
    if (n == 3) {
        put_out(c, "{}");
        c->rc = -4;
        return 0;
    }
    c->rc = lua_toboolean(L, -1) ? 1 : 0;
    char err[160];
    if (json_encode(L, -2, false, err, sizeof err)) put_out(c, lua_tostring(L, -1));
    else put_out(c, "{}");
    return 0;
}

// A caller's text for a log line: control bytes as \xNN.
std::string printable(const char* s) {
    std::string out;
    for (; s && *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (c < 0x20 || c == 0x7F) {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        } else {
            out += (char)c;
        }
    }
    return out;
}

// Runs json_call_body in the native state; false when it raised (message on the stack).
bool run_json_call(mod_record* nm, json_call* c) {
    lua_State* L = nm->L;
    lua_pushcfunction(L, json_call_body);
    lua_pushlightuserdata(L, c);
    return lua_pcall(L, 1, 0, 0) == LUA_OK;
}

// ---- "zqvg.game" ------------------------------------------------------------------------

int32_t svc_add_frame_callback(zqvg_frame_fn fn, void* user) {
    if (!fn) return 0;
    for (int i = 0; i < ZQVG_FRAME_CALLBACKS; i++) {
        frame_slot& s = g_frame_slots[i];
        int expected = 0;
        // claim the slot (2: being filled), then publish it
        if (!s.active.compare_exchange_strong(expected, 2)) continue;
        s.fn = fn;
        s.user = user;
        s.active.exchange(1);
        return i + 1;
    }
    return 0;
}

void svc_remove_frame_callback(int32_t handle) {
    if (handle < 1 || handle > ZQVG_FRAME_CALLBACKS) return;
    int expected = 1;
    g_frame_slots[handle - 1].active.compare_exchange_strong(expected, 0);
}

int32_t svc_run_on_game_thread(zqvg_job_fn fn, void* arg) {
    if (!fn) return -1;
    return modapi_queue_job(fn, arg) == 0 ? 0 : -2;
}

int32_t svc_is_game_thread() { return modapi_on_game_thread() ? 1 : 0; }

uint32_t svc_key(const char* name) { return name ? qb_key(name, strlen(name)) : 0; }

int32_t svc_qb_call_json(ps3mod_ctx* ctx, const char* script, const char* params, const char* object, char* out,
                         uint32_t out_size) {
    if (!modapi_on_game_thread() || !ctx || !script) return -1;
    char scratch[4];
    if (!out || out_size == 0) {
        out = scratch;
        out_size = sizeof scratch;
    }
    out[0] = 0;
    modapi_ctx_push(ctx);
    plat_rlock_enter(g_modapi.main_lock);
    int32_t rc = -3;
    if (mod_record* nm = native_mod()) {
        json_call c = {script, params, object, out, out_size, -3};
        if (run_json_call(nm, &c)) {
            rc = c.rc;
        } else {
            modapi_log(PS3MOD_LOG_WARN, "qb_call_json(%s): %s", printable(script).c_str(),
                       printable(lua_tostring(nm->L, -1)).c_str());
            lua_pop(nm->L, 1);
        }
    }
    plat_rlock_leave(g_modapi.main_lock);
    modapi_ctx_pop();
    return rc;
}

bool global_of(const char* name, uint32_t* type, uint32_t* value) {
    if (!name) return false;
    uint32_t e = symbol_find(qb_key(name, strlen(name)));
    if (!e) return false;
    *type = symbol_type(e);
    *value = symbol_value(e);
    return true;
}

int32_t svc_get_int_global(const char* name, int32_t* out) {
    uint32_t t, v;
    if (!out || !global_of(name, &t, &v) || t != QB_TYPE_INT) return -1;
    *out = (int32_t)v;
    return 0;
}

int32_t svc_get_float_global(const char* name, float* out) {
    uint32_t t, v;
    if (!out || !global_of(name, &t, &v)) return -1;
    if (t == QB_TYPE_INT) *out = (float)(int32_t)v;
    else if (t == QB_TYPE_FLOAT) memcpy(out, &v, 4);
    else return -1;
    return 0;
}

int32_t read_skater_floats(uint32_t offset, float* xyz) {
    uint32_t sk = g_modapi.skater;
    if (!sk || !xyz) return -1;
    for (int i = 0; i < 3; i++) xyz[i] = g_modapi.host->read_f32(sk + offset + 4 * (uint32_t)i);
    return 0;
}

int32_t svc_skater_position(float* xyz) { return read_skater_floats(GAME_SKATER_POS, xyz); }
int32_t svc_skater_velocity(float* xyz) { return read_skater_floats(GAME_SKATER_VEL, xyz); }

// A queued qb_run with its own copies of the texts.
struct run_job {
    char* script;
    char* params;
    char* object;
    zqvg_done_fn done;
    void* user;
};

void free_run(run_job* r) {
    free(r->script);
    free(r->params);
    free(r->object);
    free(r);
}

// Completion of a call that was still running.
struct run_later {
    zqvg_done_fn done;
    void* user;
};
void run_finished(void* user, int ok, const char* json) {
    run_later* l = (run_later*)user;
    l->done(l->user, ok ? 1 : 0, json ? json : "{}");
    free(l);
}

enum { RUN_BUF = 64 * 1024 };

void run_job_fn(ps3mod_ctx* ctx, void* arg) {
    run_job* r = (run_job*)arg;
    mod_record* nm = native_mod();
    if (!nm) {
        free_run(r);
        return;
    }
    lua_State* L = nm->L;
    // the output buffer stays referenced from the registry until the next run
    char* buf = (char*)lua_newuserdatauv(L, RUN_BUF, 0);
    lua_setfield(L, LUA_REGISTRYINDEX, "modapi.runbuf");
    run_later* later = r->done ? (run_later*)malloc(sizeof(run_later)) : nullptr;
    if (later) *later = {r->done, r->user};
    if (later) bridge_set_native_completion(run_finished, later);
    json_call c = {r->script, r->params, r->object, buf, RUN_BUF, -3};
    buf[0] = 0;
    modapi_ctx_push(ctx);
    bool ok = run_json_call(nm, &c);
    modapi_ctx_pop();
    bridge_set_native_completion(nullptr, nullptr);
    if (!ok) {
        const char* msg = lua_tostring(L, -1);
        modapi_log(PS3MOD_LOG_WARN, "qb_run(%s): %s", printable(r->script).c_str(), printable(msg ? msg : "?").c_str());
        if (r->done) r->done(r->user, -3, msg ? msg : "error");
        lua_pop(L, 1);
        free(later);
    } else if (c.rc == -4) {
        // the completion goes with the running call (run_finished frees it)
    } else {
        free(later);
        if (r->done) {
            if (c.rc == -2) r->done(r->user, -2, "\"bad params JSON\"");
            else r->done(r->user, c.rc, buf);
        }
    }
    free_run(r);
}

int32_t svc_qb_run(const char* script, const char* params, const char* object, zqvg_done_fn done, void* user) {
    if (!script) return -1;
    run_job* r = (run_job*)calloc(1, sizeof(run_job));
    if (!r) return -1;
    r->script = copy_text(script);
    r->params = copy_text(params);
    r->object = copy_text(object);
    r->done = done;
    r->user = user;
    if (!r->script || (params && !r->params) || (object && !r->object)) {
        free_run(r);
        return -1;
    }
    if (modapi_queue_job(run_job_fn, r) != 0) {
        free_run(r);
        return -2;
    }
    return 0;
}

// Cancel: the pending qb_run calls of one completion function that match.
struct cancel_job {
    zqvg_done_fn done;
    zqvg_match_fn match;
    void* arg;
};

bool take_cancelled(bridge_done_fn fn, void* user, void* arg) {
    const cancel_job* j = (const cancel_job*)arg;
    if (fn != run_finished) return false;
    run_later* l = (run_later*)user;
    if (l->done != j->done || !j->match(l->user, j->arg)) return false;
    l->done(l->user, ZQVG_CANCELLED, "\"cancelled\"");
    free(l);
    return true;
}

void cancel_job_fn(ps3mod_ctx*, void* arg) {
    cancel_job* j = (cancel_job*)arg;
    bridge_cancel_native(take_cancelled, j);
    free(j);
}

int32_t svc_cancel(zqvg_done_fn done, zqvg_match_fn match, void* arg) {
    if (!done || !match) return -1;
    cancel_job* j = (cancel_job*)malloc(sizeof(cancel_job));
    if (!j) return -1;
    *j = {done, match, arg};
    // queued behind the requests it cancels; a full queue still takes it
    if (modapi_queue_job(cancel_job_fn, j, true) != 0) {
        free(j);
        return -2;
    }
    return 0;
}

constexpr zqvg_game_service game_table(uint32_t size, uint32_t version) {
    return {size,
            version,
            svc_add_frame_callback,
            svc_remove_frame_callback,
            svc_run_on_game_thread,
            svc_is_game_thread,
            svc_key,
            svc_qb_call_json,
            svc_get_int_global,
            svc_get_float_global,
            svc_skater_position,
            svc_skater_velocity,
            svc_qb_run,
            svc_cancel};
}

constexpr zqvg_game_service k_game = game_table(sizeof(zqvg_game_service), ZQVG_GAME_VERSION);
// Version 1 callers see the first 96 bytes.
constexpr zqvg_game_service k_game_1 = game_table(ZQVG_GAME_SIZE_1, ZQVG_GAME_VERSION_1);

// ---- "zqvg.modapi" ----------------------------------------------------------------------

void reload_job(ps3mod_ctx*, void* arg) {
    char* id = (char*)arg;
    mods_reload(id);
    free(id);
}

int32_t svc_reload(const char* id) {
    char* copy = nullptr;
    if (id && !(copy = strdup(id))) return -1;
    if (modapi_queue_job(reload_job, copy) != 0) {
        free(copy);
        return -2;
    }
    return 0;
}

struct export_job {
    char* id;
    char* name;
    char* args;
    zqvg_done_fn done;
    void* user;
};

void export_job_fn(ps3mod_ctx*, void* arg) {
    export_job* j = (export_job*)arg;
    int code = 0;
    std::string text;
    mod_record* m = nullptr;
    for (int i = 0; i < g_modapi.mod_count && !m; i++)
        if (strcasecmp(g_modapi.mods[i]->id, j->id) == 0) m = g_modapi.mods[i];
    if (!mod_alive(m) || m->entry[ENTRY_EXPORT] == LUA_NOREF) {
        code = -1;
        text = "\"no such mod (or it failed to load)\"";
    } else {
        lua_State* L = m->L;
        int top = lua_gettop(L);
        lua_rawgeti(L, LUA_REGISTRYINDEX, m->entry[ENTRY_EXPORT]);
        lua_pushstring(L, j->name);
        if (!call_mod(m, 1, 1) || !lua_isfunction(L, -1)) {
            code = -2;
            text = "\"no such exported function\"";
        } else {
            char err[200];
            if (!json_decode(L, j->args, strlen(j->args), err, sizeof err)) {
                code = -3;
                text = std::string("\"") + err + "\"";
            } else {
                int nargs = 1;
                if (lua_type(L, -1) == LUA_TTABLE && j->args[strspn(j->args, " \t\r\n")] == '[') {
                    int n = (int)lua_rawlen(L, -1);
                    if (!lua_checkstack(L, n + 4)) n = 0;
                    int arr = lua_gettop(L);
                    for (int i = 1; i <= n; i++) lua_rawgeti(L, arr, i);
                    lua_remove(L, arr);
                    nargs = n;
                }
                if (!call_mod(m, nargs, 1)) {
                    // the first line of the error (the traceback stays in the log)
                    code = -4;
                    std::string msg = g_modapi.last_error;
                    msg = msg.substr(0, msg.find('\n'));
                    lua_pushlstring(L, msg.empty() ? "error" : msg.data(), msg.size());
                    text = json_encode(L, -1, false, err, sizeof err) ? lua_tostring(L, -1) : "\"error\"";
                } else {
                    code = 0;
                    if (json_encode(L, -1, false, err, sizeof err)) text = lua_tostring(L, -1);
                    else text = "null";
                }
            }
        }
        lua_settop(L, top);
    }
    if (j->done) j->done(j->user, code, text.c_str());
    free(j->id);
    free(j->name);
    free(j->args);
    free(j);
}

int32_t svc_call_export(const char* id, const char* name, const char* args, zqvg_done_fn done, void* user) {
    if (!id || !name) return -1;
    export_job* j = (export_job*)calloc(1, sizeof(export_job));
    if (!j) return -1;
    j->id = strdup(id);
    j->name = strdup(name);
    j->args = strdup(args ? args : "[]");
    j->done = done;
    j->user = user;
    if (!j->id || !j->name || !j->args) {
        free(j->id);
        free(j->name);
        free(j->args);
        free(j);
        return -1;
    }
    if (modapi_queue_job(export_job_fn, j) != 0) {
        free(j->id);
        free(j->name);
        free(j->args);
        free(j);
        return -2;
    }
    return 0;
}

void svc_set_log_sink(zqvg_log_sink_fn fn, void* user) {
    g_sink_user = user;
    g_sink = fn;
}

int32_t svc_status(int32_t* failed) {
    int running = 0, bad = 0;
    for (int i = 0; i < g_modapi.mod_count; i++) {
        const mod_record* m = g_modapi.mods[i];
        if (!m->started) continue;
        if (m->failed) bad++;
        else running++;
    }
    if (failed) *failed = bad;
    return running;
}

const char* mod_state(const mod_record* m) {
    if (m->disabled) return "disabled";
    if (m->failed) return m->stop_times[MODAPI_STOPS_TO_SWITCH_OFF - 1] > 0 ? "switched off" : "failed";
    return m->L ? "running" : "not loaded";
}

void put_json_str(std::string& out, const char* s) {
    out += '"';
    for (; *s; s++) {
        unsigned char ch = (unsigned char)*s;
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += (char)ch;
        } else if (ch < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", ch);
            out += esc;
        } else {
            out += (char)ch;
        }
    }
    out += '"';
}

void mods_job_fn(ps3mod_ctx*, void* arg) {
    export_job* j = (export_job*)arg;
    g_modapi.profile_on = true;  // measured from now on
    std::string out = "[";
    for (int i = 0; i < g_modapi.mod_count; i++) {
        const mod_record* m = g_modapi.mods[i];
        const mod_profile& p = m->prof;
        double mean = p.mean_s, max = p.max_s;
        if (mean == 0 && p.win_frames > 0) {  // under a second so far
            mean = p.win_sum / p.win_frames;
            max = p.win_max;
        }
        if (i) out += ',';
        out += "{\"id\":";
        put_json_str(out, m->id);
        out += ",\"name\":";
        put_json_str(out, m->name);
        out += ",\"state\":";
        put_json_str(out, mod_state(m));
        char nums[200];
        snprintf(nums, sizeof nums,
                 ",\"frame_ms\":%.4f,\"frame_max_ms\":%.4f,\"mem_kb\":%zu,\"qb_calls\":%llu,\"errors\":%d}", mean * 1e3,
                 max * 1e3, m->mem_used >> 10, (unsigned long long)p.qb_calls, m->error_count);
        out += nums;
    }
    out += ']';
    j->done(j->user, 0, out.c_str());
    free(j);
}

int32_t svc_mods(zqvg_done_fn done, void* user) {
    if (!done) return -1;
    export_job* j = (export_job*)calloc(1, sizeof(export_job));
    if (!j) return -1;
    j->done = done;
    j->user = user;
    if (modapi_queue_job(mods_job_fn, j) != 0) {
        free(j);
        return -2;
    }
    return 0;
}

const zqvg_modapi_service k_modapi = {
    sizeof(zqvg_modapi_service),
    ZQVG_MODAPI_VERSION,
    svc_reload,
    svc_call_export,
    svc_set_log_sink,
    svc_status,
    svc_mods,
};
const zqvg_modapi_service k_modapi_1 = {
    ZQVG_MODAPI_SIZE_1, ZQVG_MODAPI_VERSION_1, svc_reload, svc_call_export, svc_set_log_sink, svc_status, nullptr,
};

}  // namespace

// ---- for the plug-in ----------------------------------------------------------------------

void services_register(ps3mod_host* host) {
    if (!host->service_register) return;
    if (host->service_register(host, ZQVG_GAME_SERVICE, ZQVG_GAME_VERSION, &k_game) != 0 ||
        host->service_register(host, ZQVG_GAME_SERVICE, ZQVG_GAME_VERSION_1, &k_game_1) != 0)
        modapi_log(PS3MOD_LOG_WARN, "service %s could not be registered", ZQVG_GAME_SERVICE);
    if (host->service_register(host, ZQVG_MODAPI_SERVICE, ZQVG_MODAPI_VERSION, &k_modapi) != 0 ||
        host->service_register(host, ZQVG_MODAPI_SERVICE, ZQVG_MODAPI_VERSION_1, &k_modapi_1) != 0)
        modapi_log(PS3MOD_LOG_WARN, "service %s could not be registered", ZQVG_MODAPI_SERVICE);
}

void services_frame(ps3mod_ctx* ctx, uint64_t frame, double dt) {
    for (frame_slot& s : g_frame_slots)
        if (s.active.load() == 1) s.fn(ctx, frame, dt, s.user);
}

void services_log_sink(int level, const char* id, const char* file, int line, const char* msg) {
    zqvg_log_sink_fn fn = g_sink;
    if (fn) fn(g_sink_user, level, id, file, line, msg);
}

void services_reset() {
    for (frame_slot& s : g_frame_slots) s.active.store(0);
    g_sink = nullptr;
    g_sink_user = nullptr;
    if (g_native) {
        lua_close(g_native->L);
        free(g_native);
        g_native = nullptr;
    }
}
