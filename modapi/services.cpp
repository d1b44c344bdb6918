// services.cpp - the services "zqvg.game" and "zqvg.modapi" for the other
// plug-ins: frame callbacks, jobs on the game thread, QB calls with JSON
// parameters in the native pseudo-mod, reload, calls of mods' exports, the
// log sink and the status.
#include "modapi.h"
#include "bridge.h"
#include "json.h"
#include "marshal.h"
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

// active is the slot's state: 0 free, 2 claimed but not filled yet, 1 in use. services_frame reads
// fn and user only after it has seen 1.
struct frame_slot {
    zqvg_frame_fn fn;
    void* user;
    std::atomic<int> active;
};

frame_slot g_frame_slots[ZQVG_FRAME_CALLBACKS];
mod_record* g_native;  // "(native)", created on first use
zqvg_log_sink_fn g_sink;
void* g_sink_user;

// Null stays null, so an optional text that was left out can be told from a failed copy by looking
// at the source pointer, as svc_qb_run does.
char* copy_text(const char* s) { return s ? strdup(s) : nullptr; }

// Follows Lua's allocator contract: a size of 0 frees and returns null, anything else goes to
// realloc, which acts as malloc for a null ptr. The user pointer is ignored, so the native state's
// memory is not added to mem_used here.
void* native_alloc(void*, void* ptr, size_t, size_t nsize) {
    if (nsize == 0) {
        free(ptr);
        return nullptr;
    }
    return realloc(ptr, nsize);
}

// Builds the pseudo-mod whose Lua state runs the other plug-ins' QB calls. g_native is set only
// once everything has worked, so a failed attempt returns null and the next call tries again. It
// is not added to g_modapi.mods here, so the loops over the mods in this code do not meet it.
mod_record* native_mod() {
    if (g_native) return g_native;
    mod_record* m = (mod_record*)calloc(1, sizeof(mod_record));
    if (!m) return nullptr;
    snprintf(m->id, sizeof m->id, "(native)");
    snprintf(m->name, sizeof m->name, "(native)");
    // calloc leaves zeros, and 0 is not LUA_NOREF, so an entry left at 0 would pass the test for
    // "has this entry".
    for (int& r : m->entry) r = LUA_NOREF;
    m->save_ref = LUA_NOREF;
    m->L = lua_newstate(native_alloc, m);
    if (!m->L) {
        free(m);
        return nullptr;
    }
    // The API is registered inside a protected call, so an error raised there comes back as a
    // status. Outside one it would reach Lua's panic handler and end the process.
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
    // Moves the function below its arguments. With n = 3 the stack "a b c fn" becomes "fn a b c",
    // the order lua_call expects.
    lua_insert(L, -1 - n);
    lua_call(L, n, 1);
}

// Replaces the tagged objects in the table at idx ("$key", "$float", "$wstr", "$vec", "$pair").
void convert_tags(lua_State* L, int idx, int depth) {
    // Bounds the recursion: depths 0 to 15 are converted, and tables nested deeper keep their tags
    // as ordinary fields.
    if (depth >= 16) return;
    // The pushes below would shift a relative index, so it is made absolute first.
    idx = lua_absindex(L, idx);
    luaL_checkstack(L, 8, nullptr);
    lua_pushnil(L);
    while (lua_next(L, idx)) {
        if (lua_type(L, -1) != LUA_TTABLE) {
            lua_pop(L, 1);
            continue;
        }
        // v is the slot of the value and v - 1 that of its key. Each probe puts its field at v +
        // 1, and the comma expressions pop the failed probe before the next one. A table with
        // several tags is taken by the first that matches, in the order tested.
        int v = lua_gettop(L);
        bool replaced = true;
        if (lua_getfield(L, v, "$key") == LUA_TSTRING) {
            qb_make(L, "key", 1);
        } else if (lua_pop(L, 1), lua_getfield(L, v, "$float") == LUA_TNUMBER) {
            qb_make(L, "float", 1);
        } else if (lua_pop(L, 1), lua_getfield(L, v, "$wstr") == LUA_TSTRING) {
            qb_make(L, "wstr", 1);
        } else if (lua_pop(L, 1), lua_getfield(L, v, "$vec") == LUA_TTABLE) {
            // The three elements go on top of the array at v + 1. Removing the array then leaves
            // just them as the arguments of qb.vec, with nil for a missing element.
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
            // A table without a tag stays in place, but the tables inside it may be tagged.
            convert_tags(L, v, depth + 1);
        }
        if (replaced) {
            // Puts a copy of the key under the new value and stores the pair. Assigning to a field
            // that already exists is allowed while lua_next walks the table; adding a new key
            // would not be.
            lua_pushvalue(L, v - 1);  // key
            lua_insert(L, -2);
            lua_rawset(L, idx);
        }
        // Drops the value and what is left of the probes, leaving the key on top for the next
        // lua_next.
        lua_settop(L, v - 1);
    }
}

// Carries one call into the protected body and its outcome back. The texts and out are borrowed
// and must outlive the call. rc becomes 1 or 0 for what the script returned, -2 for bad parameters
// and -4 for a script still running; callers start it at -3, their code for an error.
struct json_call {
    const char* script;
    const char* params;
    const char* object;
    char* out;
    uint32_t out_size;
    int rc;
};

void put_out(json_call* c, const char* text) {
    // snprintf ends the text within out_size, so a longer result is cut to out_size - 1 bytes.
    if (!c->out || c->out_size == 0) return;
    snprintf(c->out, c->out_size, "%s", text);
}

// Protected: steps 3 and 4 of a QB call with JSON parameters.
int json_call_body(lua_State* L) {
    // Only the call record stays on the stack, so the parameters land at index 2 in either branch:
    // a table, or nil when there are none. bridge_start_native is given that index.
    json_call* c = (json_call*)lua_touserdata(L, 1);
    lua_settop(L, 1);
    if (c->params && c->params[0]) {
        const char* p = c->params;
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
        char err[160];
        // The first character is tested as well as the type, because a JSON array also decodes to
        // a Lua table and would pass the type test alone.
        if (*p != '{' || !json_decode(L, c->params, strlen(c->params), err, sizeof err) ||
            lua_type(L, -1) != LUA_TTABLE) {
            c->rc = -2;
            return 0;
        }
        // Tags are converted before the positional fields move, so "_1" may hold a tagged value
        // too.
        convert_tags(L, 2, 0);
        // Fields "_1", "_2" and so on become the positional entries 1, 2, up to 63, and their
        // named form is cleared so that they are not passed twice. The first gap ends the loop:
        // {"_1": 5, "_3": 7} gives entry 1 = 5 and leaves "_3" a named field.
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
    // An empty object text counts as no object, the same as null.
    bool has_object = c->object && c->object[0];
    uint32_t object = has_object ? qb_key_of_text(c->object, strlen(c->object)) : 0;
    // the caller's name enters the name registry, as a name given to qb.call does
    int n = bridge_start_native(L, qb_key_of_text(c->script, strlen(c->script)), 2, has_object, object);
    // Three results mean the script has not finished. The caller gets an empty object and -4 now;
    // in a qb_run the real result comes later through the completion.
    if (n == 3) {
        put_out(c, "{}");
        c->rc = -4;
        return 0;
    }
    // The success flag is on top and the returned values are just below it, hence -1 here and -2
    // for the encoder.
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
        // A line feed becomes \x0A, so a caller's text cannot start a new log line. Bytes from
        // 0x80 up pass unchanged, which keeps UTF-8 text readable.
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
    // No results are asked for, since the body reports through c. Success leaves the stack as it
    // was; after a failure the caller has to pop the message.
    return lua_pcall(L, 1, 0, 0) == LUA_OK;
}

// ---- "zqvg.game" ------------------------------------------------------------------------

int32_t svc_add_frame_callback(zqvg_frame_fn fn, void* user) {
    // The handle is the slot index plus 1, so that 0 can mean failure: a null function or no free
    // slot.
    if (!fn) return 0;
    for (int i = 0; i < ZQVG_FRAME_CALLBACKS; i++) {
        frame_slot& s = g_frame_slots[i];
        int expected = 0;
        // claim the slot (2: being filled), then publish it
        if (!s.active.compare_exchange_strong(expected, 2)) continue;
        s.fn = fn;
        s.user = user;
        // Publishing comes last. services_frame acts only on a 1, and the sequentially consistent
        // exchange makes fn and user visible to a thread that reads it.
        s.active.exchange(1);
        return i + 1;
    }
    return 0;
}

// Only a slot in state 1 is released. A handle out of range, already removed or still being filled
// changes nothing.
void svc_remove_frame_callback(int32_t handle) {
    if (handle < 1 || handle > ZQVG_FRAME_CALLBACKS) return;
    int expected = 1;
    g_frame_slots[handle - 1].active.compare_exchange_strong(expected, 0);
}

// Returns 0 once the job is queued, -1 for a null function and -2 when the queue does not take it.
int32_t svc_run_on_game_thread(zqvg_job_fn fn, void* arg) {
    if (!fn) return -1;
    return modapi_queue_job(fn, arg) == 0 ? 0 : -2;
}

int32_t svc_is_game_thread() { return modapi_on_game_thread() ? 1 : 0; }

uint32_t svc_key(const char* name) { return name ? qb_key(name, strlen(name)) : 0; }

// Runs the script at once, on the game thread only. Returns 1 or 0 for the script's own result, -1
// for a wrong thread or a missing argument, -2 for bad JSON, -3 when an error was raised or there
// is no native state, and -4 when the script is still running.
int32_t svc_qb_call_json(ps3mod_ctx* ctx, const char* script, const char* params, const char* object, char* out,
                         uint32_t out_size) {
    if (!modapi_on_game_thread() || !ctx || !script) return -1;
    // A caller that wants no output gets this small buffer, so the code after it can rely on out
    // being there.
    char scratch[4];
    if (!out || out_size == 0) {
        out = scratch;
        out_size = sizeof scratch;
    }
    out[0] = 0;
    // The context push and the lock are undone in reverse order at the end. No return may be added
    // in between, or both would stay held.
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

// Protected: qb.get_global(name) of the native state as JSON on the stack (nil when none).
int global_json_body(lua_State* L) {
    // The name arrives as a plain pointer and becomes a Lua string only here, inside the protected
    // call, because lua_pushstring can raise when memory runs out.
    const char* name = (const char*)lua_touserdata(L, 1);
    lua_settop(L, 0);
    lua_getglobal(L, "qb");
    lua_getfield(L, -1, "get_global");
    lua_pushstring(L, name);
    lua_call(L, 1, 1);
    char err[160];
    // A missing global and one that JSON cannot express both end as nil on top, which the caller
    // tells from a text by its type.
    if (lua_isnil(L, -1) || !json_encode(L, -1, false, err, sizeof err)) lua_pushnil(L);
    return 1;
}

int32_t svc_global_json(const char* name, char* out, uint32_t out_size) {
    // Emptied before the tests, so out reads as an empty string after any failure.
    if (out && out_size) out[0] = 0;
    if (!modapi_on_game_thread() || !name || !name[0]) return -1;
    plat_rlock_enter(g_modapi.main_lock);
    int32_t rc = -1;
    if (mod_record* nm = native_mod()) {
        lua_State* L = nm->L;
        int top = lua_gettop(L);
        lua_pushcfunction(L, global_json_body);
        lua_pushlightuserdata(L, (void*)name);
        if (lua_pcall(L, 1, 1, 0) == LUA_OK && lua_type(L, -1) == LUA_TSTRING) {
            size_t n;
            const char* text = lua_tolstring(L, -1, &n);
            // The text needs n + 1 bytes with its terminator: 10 characters fit in an out_size of
            // 11 but not of 10. A text that does not fit is refused with -2, not cut. The copy is
            // made while the string is still on the stack, which keeps the pointer valid.
            rc = out && n < out_size ? 0 : -2;
            if (rc == 0) memcpy(out, text, n + 1);
        }
        // Clears the result or the error message alike.
        lua_settop(L, top);
    }
    plat_rlock_leave(g_modapi.main_lock);
    return rc;
}

// Looks a global up by the checksum of its name. When it returns false, type and value have not
// been written.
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
    // Only an integer global is accepted, with no conversion from float. On -1 *out keeps its old
    // value.
    if (!out || !global_of(name, &t, &v) || t != QB_TYPE_INT) return -1;
    *out = (int32_t)v;
    return 0;
}

int32_t svc_get_float_global(const char* name, float* out) {
    uint32_t t, v;
    if (!out || !global_of(name, &t, &v)) return -1;
    // An integer is converted by value, so 3 gives 3.0. A float global holds the bits of the
    // number, so they are copied as they are: 0x3F800000 gives 1.0.
    if (t == QB_TYPE_INT) *out = (float)(int32_t)v;
    else if (t == QB_TYPE_FLOAT) memcpy(out, &v, 4);
    else return -1;
    return 0;
}

// Reads three floats in a row, at offset, offset + 4 and offset + 8 from the skater. Returns -1
// and leaves xyz alone while no skater is known.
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

// Also fits a half-filled record, as free ignores null. It does not call done; that is left to the
// callers.
void free_run(run_job* r) {
    free(r->script);
    free(r->params);
    free(r->object);
    free(r);
}

// Completion of a call that was still running.
struct run_later {
    // Allocated by run_job_fn for a call that may outlast it, and freed by whoever ends that call:
    // run_finished or take_cancelled.
    zqvg_done_fn done;
    void* user;
};
// Besides reporting the result, its address marks the completions that belong to qb_run;
// take_cancelled compares against it.
void run_finished(void* user, int ok, const char* json) {
    run_later* l = (run_later*)user;
    l->done(l->user, ok ? 1 : 0, json ? json : "{}");
    free(l);
}

enum { RUN_BUF = 64 * 1024 };

// Runs one queued qb_run on the game thread. After the call there are three ways on: it raised and
// done gets -3, it is still running and run_finished reports later, or it has ended and done gets
// the result here.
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
    // A record of its own is needed because r is freed at the end of this function, while the
    // script may go on running.
    run_later* later = r->done ? (run_later*)malloc(sizeof(run_later)) : nullptr;
    if (later) *later = {r->done, r->user};
    // Has to be in place before the call, which starts the script, and is cleared right after it,
    // so that a later native call does not pick up this completion.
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
        // msg points into the string on the Lua stack, so the pop has to wait until done has
        // returned.
        lua_pop(L, 1);
        free(later);
    } else if (c.rc == -4) {
        // the completion goes with the running call (run_finished frees it)
    } else {
        // The script ended within the call, so run_finished will not see this record and it is
        // freed here.
        free(later);
        if (r->done) {
            if (c.rc == -2) r->done(r->user, -2, "\"bad params JSON\"");
            else r->done(r->user, c.rc, buf);
        }
    }
    free_run(r);
}

// Returning 0 means only that the call is queued; its outcome goes to done on the game thread.
// From then on the job owns r. After -1 or -2 the record is already freed and done is not called.
int32_t svc_qb_run(const char* script, const char* params, const char* object, zqvg_done_fn done, void* user) {
    if (!script) return -1;
    run_job* r = (run_job*)calloc(1, sizeof(run_job));
    if (!r) return -1;
    r->script = copy_text(script);
    r->params = copy_text(params);
    r->object = copy_text(object);
    r->done = done;
    r->user = user;
    // A null copy is a failure only if there was a text to copy.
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

// Asked for each pending native completion. The function is compared first, because user may be
// read as a run_later only when it belongs to run_finished. True means that done has been told and
// the record is gone, so the entry must not be used again.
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

// Works later, on the game thread: pending calls with the same done function for which match
// accepts the user pointer are reported as ZQVG_CANCELLED. Requests that were queued earlier and
// finished at once have reported their own result by then.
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

// One list of functions serves all three versions; only size and version differ. The entries are
// matched to the structure's fields by position, and older callers read a prefix of the list, so a
// new function can only go at the end.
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
            svc_cancel,
            svc_global_json};
}

constexpr zqvg_game_service k_game = game_table(sizeof(zqvg_game_service), ZQVG_GAME_VERSION);
// Older callers see the first 104 (version 2) or 96 bytes (version 1).
constexpr zqvg_game_service k_game_2 = game_table(ZQVG_GAME_SIZE_2, ZQVG_GAME_VERSION_2);
constexpr zqvg_game_service k_game_1 = game_table(ZQVG_GAME_SIZE_1, ZQVG_GAME_VERSION_1);

// ---- "zqvg.modapi" ----------------------------------------------------------------------

void reload_job(ps3mod_ctx*, void* arg) {
    char* id = (char*)arg;
    mods_reload(id);
    free(id);
}

// A null id is allowed and reaches mods_reload as null, so only the copy of a given id can fail.
// The queued job owns the copy.
int32_t svc_reload(const char* id) {
    char* copy = nullptr;
    if (id && !(copy = strdup(id))) return -1;
    if (modapi_queue_job(reload_job, copy) != 0) {
        free(copy);
        return -2;
    }
    return 0;
}

// Also used by svc_mods, which fills in just done and user and leaves the three texts null.
struct export_job {
    char* id;
    char* name;
    char* args;
    zqvg_done_fn done;
    void* user;
};

// The comparison ignores case, and the first match wins. Null when there is none.
mod_record* mod_by_id(const char* id) {
    for (int i = 0; i < g_modapi.mod_count; i++)
        if (strcasecmp(g_modapi.mods[i]->id, id) == 0) return g_modapi.mods[i];
    return nullptr;
}

// Callers pass mod_by_id's result unchecked, so mod_alive is asked first and has to cope with
// null. The entry is read only after it has agreed.
bool mod_callable(const mod_record* m) { return mod_alive(m) && m->entry[ENTRY_EXPORT] != LUA_NOREF; }

// The function m exports under name on top of its stack (true), or nothing pushed.
bool push_export(mod_record* m, const char* name) {
    lua_State* L = m->L;
    int top = lua_gettop(L);
    // The export entry is a function of the mod that is called with the name and returns the
    // function exported under it. This lookup therefore already runs the mod's code and can fail
    // like any other call.
    lua_rawgeti(L, LUA_REGISTRYINDEX, m->entry[ENTRY_EXPORT]);
    lua_pushstring(L, name);
    if (call_mod(m, 1, 1) && lua_isfunction(L, -1)) return true;
    // Drops a result that is not a function, along with whatever a failed call left.
    lua_settop(L, top);
    return false;
}

void export_job_fn(ps3mod_ctx*, void* arg) {
    export_job* j = (export_job*)arg;
    int code = 0;
    std::string text;
    // Looked up when the job runs, not when it was requested, because the mods may have been
    // reloaded in between.
    mod_record* m = mod_by_id(j->id);
    if (!mod_callable(m)) {
        code = -1;
        text = "\"no such mod (or it failed to load)\"";
    } else {
        lua_State* L = m->L;
        int top = lua_gettop(L);
        if (!push_export(m, j->name)) {
            code = -2;
            text = "\"no such exported function\"";
        } else {
            char err[200];
            if (!json_decode(L, j->args, strlen(j->args), err, sizeof err)) {
                code = -3;
                text = std::string("\"") + err + "\"";
            } else {
                int nargs = 1;
                // An array is spread into arguments and anything else is one argument: [1, 2]
                // calls f(1, 2), while {"a": 1} calls f with a single table. Both decode to a Lua
                // table, so the first character after the blanks decides.
                if (lua_type(L, -1) == LUA_TTABLE && j->args[strspn(j->args, " \t\r\n")] == '[') {
                    int n = (int)lua_rawlen(L, -1);
                    if (!lua_checkstack(L, n + 4)) n = 0;
                    int arr = lua_gettop(L);
                    for (int i = 1; i <= n; i++) lua_rawgeti(L, arr, i);
                    // The elements were pushed above the array; taking it out leaves the function
                    // directly followed by its arguments.
                    lua_remove(L, arr);
                    nargs = n;
                }
                if (!call_mod(m, nargs, 1)) {
                    // the first line of the error (the traceback stays in the log)
                    code = -4;
                    std::string msg = g_modapi.last_error;
                    // Without a line break find returns npos, and substr then keeps the whole
                    // message.
                    msg = msg.substr(0, msg.find('\n'));
                    lua_pushlstring(L, msg.empty() ? "error" : msg.data(), msg.size());
                    text = json_encode(L, -1, false, err, sizeof err) ? lua_tostring(L, -1) : "\"error\"";
                } else {
                    code = 0;
                    // A result that JSON cannot express is reported as null, still with code 0,
                    // since the function itself succeeded.
                    if (json_encode(L, -1, false, err, sizeof err)) text = lua_tostring(L, -1);
                    else text = "null";
                }
            }
        }
        // Done before the callback runs. text is a copy of its own, so nothing it holds depends on
        // the Lua stack.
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
    // Without arguments the job gets an empty array, which spreads to zero arguments.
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
    // The user pointer goes first, because services_log_sink looks only at g_sink to decide
    // whether to call. A null fn turns the sink off.
    g_sink_user = user;
    g_sink = fn;
}

// Mods that were not started count as neither. Of five mods with one not started and one failed,
// it returns 3 and sets *failed to 1, if failed is given.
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

// The order of the tests matters: a disabled mod is reported as such even if it has also failed. A
// time in the last slot of stop_times tells a mod that was switched off from one that only failed.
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
        double mean, max;
        // Times are kept in seconds and written in milliseconds, so 0.0021 shows as 2.1000. Memory
        // is shifted down to whole KB: 1536 bytes show as 1.
        profile_frame_times(p, &mean, &max);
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
    // done needs no test, as svc_mods refuses a null one. Only the record is freed after it,
    // because its texts were not set.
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
// Version 1 has no svc_mods, so its entry is null and the announced size is the smaller one.
const zqvg_modapi_service k_modapi_1 = {
    ZQVG_MODAPI_SIZE_1, ZQVG_MODAPI_VERSION_1, svc_reload, svc_call_export, svc_set_log_sink, svc_status, nullptr,
};

// ---- calls between mods (mod.call) ----------------------------------------------------------

enum { COPY_DEPTH = 64, COPY_STACK = 4 * COPY_DEPTH + 16 };

// Values from[first .. first + count) copied into another state: nil, booleans, numbers,
// strings, QB keys and tables of them (the QB value kinds keep their kind, shared and
// cyclic tables keep their shape); anything else is refused.
struct value_copy {
    lua_State* from;
    lua_State* caller;  // whose time limit runs during the copy
    int first, count;
    const char* what;  // "argument" or "result", numbered from number
    // Arguments start at 3, because the id and the name are the first two of mod.call. An error
    // then names the position the script's author sees.
    int number;
    // Counts over the whole copy, nested values included, so the time check also works for many
    // small tables.
    int items;
};

// Pushes one value onto to, or raises there, and leaves the stack of from as it found it.
void copy_one(value_copy* c, lua_State* to, int idx, int depth, int number) {
    lua_State* from = c->from;
    // Checks the clock at every 1024th value only, which keeps a large copy within the caller's
    // time limit at little cost.
    if ((++c->items & 1023) == 0 && modapi_time_up(c->caller)) luaL_error(to, "stopped by the time limit");
    luaL_checkstack(to, 8, "mod.call");
    switch (lua_type(from, idx)) {
    case LUA_TNIL: lua_pushnil(to); return;
    case LUA_TBOOLEAN: lua_pushboolean(to, lua_toboolean(from, idx)); return;
    case LUA_TNUMBER:
        if (lua_isinteger(from, idx)) lua_pushinteger(to, lua_tointeger(from, idx));
        else lua_pushnumber(to, lua_tonumber(from, idx));
        return;
    case LUA_TSTRING: {
        size_t n;
        const char* s = lua_tolstring(from, idx, &n);
        lua_pushlstring(to, s, n);
        return;
    }
    case LUA_TUSERDATA:
        if (uint32_t* key = (uint32_t*)luaL_testudata(from, idx, "qb.key")) {
            push_key(to, *key);
            return;
        }
        break;
    case LUA_TTABLE: {
        const void* p = lua_topointer(from, idx);
        // The table at index 1 of to maps the address of each source table to its copy. With
        // t.self = t, the inner reference finds the copy already made, so the recursion ends and
        // the shape is kept.
        lua_pushlightuserdata(to, (void*)p);
        if (lua_rawget(to, 1) == LUA_TTABLE) return;  // copied before: the same copy
        lua_pop(to, 1);
        // The outermost table has depth 0, so 64 levels pass and the 65th is refused. Cycles were
        // caught by the lookup above and do not count as depth.
        if (depth >= COPY_DEPTH)
            luaL_error(to, "%s %d: tables nested deeper than %d cannot pass between mods", c->what, number,
                       (int)COPY_DEPTH);
        lua_newtable(to);
        int t = lua_gettop(to);
        // Recorded before the table is filled; afterwards would be too late for a table that
        // contains itself.
        lua_pushlightuserdata(to, (void*)p);
        lua_pushvalue(to, t);
        lua_rawset(to, 1);
        // lua_next pushes onto from, which would shift the relative -1 and -2 that the recursion
        // passes.
        idx = lua_absindex(from, idx);
        lua_pushnil(from);
        while (lua_next(from, idx)) {
            copy_one(c, to, -2, depth + 1, number);
            copy_one(c, to, -1, depth + 1, number);
            lua_rawset(to, t);
            lua_pop(from, 1);
        }
        // Only the metatable's __name counts. If it is one of the marshal kinds, the copy gets the
        // receiving state's metatable of that kind; any other metatable is dropped and the copy is
        // a plain table.
        if (lua_getmetatable(from, idx)) {
            lua_pushliteral(from, "__name");
            lua_rawget(from, -2);
            size_t kinds = 0;
            const char* const* kind = marshal_kinds(&kinds);
            const char* name = lua_tostring(from, -1);
            for (size_t i = 0; name && i < kinds; i++)
                if (strcmp(name, kind[i]) == 0) set_kind_metatable(to, kind[i]);
            lua_pop(from, 2);
        }
        return;
    }
    default: break;
    }
    // Reached by functions, threads and userdata other than QB keys. The error is raised in to,
    // because that is where the protected call of copy_values runs.
    luaL_error(to, "%s %d: a %s cannot pass between mods", c->what, number, luaL_typename(from, idx));
}

// Protected, in the receiving state: the copies (a table of those made so far at 1).
int copy_body(lua_State* to) {
    value_copy* c = (value_copy*)lua_touserdata(to, 1);
    lua_settop(to, 0);
    lua_newtable(to);
    luaL_checkstack(to, c->count + 8, "mod.call");
    for (int i = 0; i < c->count; i++) copy_one(c, to, c->first + i, 0, c->number + i);
    // Returns only the topmost count values; the table of copies below them is discarded.
    return c->count;
}

// The copies on top of `to` (true), or the message (false).
bool copy_values(value_copy* c, lua_State* to, std::string* err) {
    lua_pushcfunction(to, copy_body);
    lua_pushlightuserdata(to, c);
    if (lua_pcall(to, 1, c->count, 0) == LUA_OK) return true;
    *err = lua_tostring(to, -1) ? lua_tostring(to, -1) : "values could not be copied";
    lua_pop(to, 1);
    return false;
}

// Pushes false, the message and the code, and returns 3, so that a Lua function can end with it
// directly.
int call_failed(lua_State* L, int code, const std::string& msg) {
    lua_pushboolean(L, 0);
    lua_pushlstring(L, msg.data(), msg.size());
    lua_pushinteger(L, code);
    return 3;
}

}  // namespace

// mod.call(id, name, ...): true and the results of the function mod id exports under
// name, run in that mod's state under its own limits; or false, a message and the code
// of call_export (-1 no such mod, -2 no such function, -3 a value that cannot pass,
// -4 the function failed or was stopped), or MODAPI_CALL_RUNNING.
int modapi_mod_call(lua_State* L) {
    const char* id = luaL_checkstring(L, 1);
    const char* name = luaL_checkstring(L, 2);
    int nargs = lua_gettop(L) - 2;
    mod_record* self = mod_of_state(L);
    mod_record* m = mod_by_id(id);
    if (!mod_callable(m)) {
        bool off = m && m->started && m->failed;
        return call_failed(L, -1,
                           off ? std::string("mod ") + m->id + " is switched off (it failed or was stopped)"
                               : "no such mod (or it failed to load)");
    }
    if (m == self || m->nesting > 0)
        return call_failed(L, MODAPI_CALL_RUNNING,
                           std::string("mod ") + m->id +
                               " is running: a mod cannot call itself, nor a mod that is "
                               "waiting for a call it made");
    // Both stacks are grown before copying. copy_one makes room only in to, while in from each
    // nesting level holds a key and a value, and COPY_STACK reserves 4 * 64 + 16 = 272 slots for
    // that.
    lua_State* C = m->L;
    if (!lua_checkstack(L, COPY_STACK) || !lua_checkstack(C, nargs + COPY_STACK))
        return call_failed(L, -3, "too many values");
    // C's stack height before the call. The paths below all return C to it, and the number of
    // results is measured from it.
    int ctop = lua_gettop(C), code = 0, nres = 0;
    std::string err;
    // Covers the lookup, both copies and the call. The caller's entry time is later moved forward
    // by this span: if 2 of its 5 ms were spent here, it is charged 3.
    double t0 = modapi_now();
    g_modapi.prof_label = "mod.call";
    if (!push_export(m, name)) {
        code = -2;
        err = "no such exported function";
    } else {
        value_copy args = {L, L, 3, nargs, "argument", 3, 0};
        if (!copy_values(&args, C, &err)) {
            code = -3;
        } else {
            // Set for a second time because looking up the export and calling it are two separate
            // entries into the callee.
            g_modapi.prof_label = "mod.call";
            if (!call_mod(m, nargs, LUA_MULTRET)) {
                code = -4;
                err = g_modapi.last_error;
                err = err.substr(0, err.find('\n'));
            } else {
                nres = lua_gettop(C) - ctop;
                // call_mod has replaced the function and its arguments with the results, so the
                // first one is at ctop + 1. They come from C, but the time limit is still that of
                // the calling mod.
                value_copy res = {C, L, ctop + 1, nres, "result", 1, 0};
                if (!copy_values(&res, L, &err)) code = -3;
            }
        }
    }
    lua_settop(C, ctop);
    // the callee's time is its own: the caller's run is measured without it
    if (self && self->nesting > 0) self->entered_at += modapi_now() - t0;
    modapi_check_time(L);  // a copy cut short by the caller's own limit
    if (code != 0) return call_failed(L, code, err);
    lua_pushboolean(L, 1);
    // Moves true below the results: with two of them, "r1 r2 true" becomes "true r1 r2", and three
    // values are returned.
    lua_insert(L, -1 - nres);
    return nres + 1;
}

// ---- for the plug-in ----------------------------------------------------------------------

void services_register(ps3mod_host* host) {
    // A host may offer no service registry, and then nothing is registered. The tables are static,
    // so the pointers stay valid after this returns.
    if (!host->service_register) return;
    if (host->service_register(host, ZQVG_GAME_SERVICE, ZQVG_GAME_VERSION, &k_game) != 0 ||
        host->service_register(host, ZQVG_GAME_SERVICE, ZQVG_GAME_VERSION_2, &k_game_2) != 0 ||
        host->service_register(host, ZQVG_GAME_SERVICE, ZQVG_GAME_VERSION_1, &k_game_1) != 0)
        modapi_log(PS3MOD_LOG_WARN, "service %s could not be registered", ZQVG_GAME_SERVICE);
    if (host->service_register(host, ZQVG_MODAPI_SERVICE, ZQVG_MODAPI_VERSION, &k_modapi) != 0 ||
        host->service_register(host, ZQVG_MODAPI_SERVICE, ZQVG_MODAPI_VERSION_1, &k_modapi_1) != 0)
        modapi_log(PS3MOD_LOG_WARN, "service %s could not be registered", ZQVG_MODAPI_SERVICE);
}

// Runs the callbacks in slot order and skips slots that are free or still being filled.
void services_frame(ps3mod_ctx* ctx, uint64_t frame, double dt) {
    for (frame_slot& s : g_frame_slots)
        if (s.active.load() == 1) s.fn(ctx, frame, dt, s.user);
}

void services_log_sink(int level, const char* id, const char* file, int line, const char* msg) {
    // One read into a local, so the pointer that was tested is the one that is called.
    zqvg_log_sink_fn fn = g_sink;
    if (fn) fn(g_sink_user, level, id, file, line, msg);
}

void services_reset() {
    for (frame_slot& s : g_frame_slots) s.active.store(0);
    g_sink = nullptr;
    g_sink_user = nullptr;
    if (g_native) {
        // The state is closed before the record is freed, since the API was registered with a
        // pointer to that record. Closing also releases the qb_run buffer held in the registry. A
        // later native_mod call starts afresh.
        lua_close(g_native->L);
        free(g_native);
        g_native = nullptr;
    }
}
