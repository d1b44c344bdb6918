// ll_script.cpp - what the live link does through the script-mod host's services: QB script
// runs, mods' exports, mod reloads, restarts at a node, node moves, log forwarding; the
// host's mods and texture rescans; zone and level reloads with the level-change tracker,
// the link-slot measurement and the pak size lookup.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ll_internal.h"

namespace {

// Stands in when a reload or level.load names no zone, and is the zone measured once the first
// skater appears.
#define LL_DEFAULT_ZONE "z_houses"
#define LL_DEFAULT_NODE "Z_Houses_TRG_Restart_Default"
// Smallest link slots assumed: slot_of raises a smaller pak's size to these, but a pak that was
// not found stays -1.
#define LL_MAIN_SLOT_MIN 3302400LL
#define LL_VRAM_SLOT_MIN 14786560LL  // 0xE1A000

// Both limits count from the creation of the request (t0), so the 300 seconds include the wait for
// the start.
const double k_start_s = 30.0;    // a level change that has not started by then failed
const double k_settle_s = 300.0;  // one that has not settled by then timed out
const double k_stall_s = 3.0;     // a frame gap this long means the level is loading
const int k_settled_frames = 30;  // consecutive frames with a skater

// ---- the services ----

ps3mod_host* H() { return ll_g.host; }

// The table's size is checked before service_lookup is read, because a smaller table does not hold
// that member. Null covers every cause; unavailable() tells them apart for the reply.
const void* service(const char* name, uint32_t version) {
    ps3mod_host* h = H();
    if (!h || h->size <= 367 || !h->service_lookup) return nullptr;
    return h->service_lookup(h, name, version);
}

// Asks for the newest version first and falls back to older ones. An older table may be shorter,
// so callers compare g->size before using a later member.
const zqvg_game_service* game_svc() {
    for (uint32_t v : {ZQVG_GAME_VERSION, ZQVG_GAME_VERSION_2, ZQVG_GAME_VERSION_1})
        if (const void* g = service(ZQVG_GAME_SERVICE, v)) return (const zqvg_game_service*)g;
    return nullptr;
}

// Why a service is missing: a host table too small to offer services, else the plug-in.
std::string unavailable(const char* without_plugin) {
    ps3mod_host* h = H();
    if (h->size > 367 && h->service_lookup) return without_plugin;
    char msg[160];
    snprintf(msg, sizeof msg, "host ABI %u.%u: its table of %u bytes has no service registry (needs ABI 1.2)",
             PS3MOD_ABI_MAJOR(h->abi_version), PS3MOD_ABI_MINOR(h->abi_version), h->size);
    return msg;
}

// The text of an error completion: a JSON string is given as its value.
std::string error_text(const char* text) {
    // A null text gives an empty string. The JSON text "\"no such node\"" comes out as no such
    // node, while an object or plain text is passed on unchanged.
    if (!text) return "";
    std::string out = text;
    ll_json_doc doc{};
    if (text[0] == '"' && ll_json_parse(&doc, text, strlen(text)) == 0 && doc.nodes[0].kind == LL_JSON_STRING)
        out = ll_json_str(&doc, 0, "");
    ll_json_free(&doc);
    return out;
}

// Same order as game_svc: the current version, then version 1, whose table may lack the later
// members.
const zqvg_modapi_service* modapi_svc() {
    const void* m = service(ZQVG_MODAPI_SERVICE, ZQVG_MODAPI_VERSION);
    return (const zqvg_modapi_service*)(m ? m : service(ZQVG_MODAPI_SERVICE, ZQVG_MODAPI_VERSION_1));
}

// ---- script requests ----

struct script_req {
    // Held by id and not by pointer, so a completion can still address its reply after the
    // ll_client itself has gone.
    uint32_t client;
    int64_t id;
    double t0;
};

// Requests still running, each until its completion (g_req_lock).
plat_rlock* g_req_lock;
std::vector<script_req*> g_reqs;

// A new request of client c, or NULL after replying "busy" when c has LL_CLIENT_CALLS
// running: one client cannot take the call slots every client shares.
script_req* new_req(const ll_client* c, int64_t id) {
    // Counting and adding happen under one hold of the lock, so two requests cannot both take a
    // client's last place.
    plat_rlock_enter(g_req_lock);
    int running = 0;
    for (const script_req* q : g_reqs)
        if (q->client == c->id) running++;
    script_req* r = running < LL_CLIENT_CALLS ? (script_req*)malloc(sizeof(script_req)) : nullptr;
    if (r) {
        *r = script_req{c->id, id, ll_now_s()};
        g_reqs.push_back(r);
    }
    plat_rlock_leave(g_req_lock);
    if (!r) {
        char msg[96];
        snprintf(msg, sizeof msg, "%d requests of this client still running", (int)LL_CLIENT_CALLS);
        // The same null result has two causes: below the limit it can only be malloc that failed,
        // otherwise the client is at its limit.
        ll_reply_err(c->id, id, "busy", running < LL_CLIENT_CALLS ? "out of memory" : msg);
    }
    return r;
}

// Takes the request off the list before freeing it, so the list never holds a dangling pointer. It
// must be the last use of r, in a completion as well as after a refused start.
void drop_req(script_req* r) {
    plat_rlock_enter(g_req_lock);
    g_reqs.erase(std::remove(g_reqs.begin(), g_reqs.end(), r), g_reqs.end());
    plat_rlock_leave(g_req_lock);
    free(r);
}

// Game thread, for a request still running: is it one of the client given?
int32_t of_client(void* user, void* arg) { return ((script_req*)user)->client == (uint32_t)(uintptr_t)arg; }

// Appends text as JSON when it parses, else as a JSON string.
void put_result(ll_jw* w, const char* key, const char* text) {
    ll_jw_key(w, key);
    size_t n = text ? strlen(text) : 0;
    ll_json_doc doc{};
    // A result such as {"a":1} is nested as an object, the bare word done becomes the string
    // "done", and null becomes "".
    if (n && ll_json_parse(&doc, text, n) == 0) ll_json_dump(&doc, 0, w);  // compact: one line
    else ll_jw_str(w, text ? text : "");
    ll_json_free(&doc);
}

// Completion of qb.run, mod.call, restart and node.move (game thread).
void script_done(void* user, int32_t code, const char* text) {
    script_req* r = (script_req*)user;
    if (!r) return;
    if (code < 0) {
        ll_reply_err(r->client, r->id, "script_error", error_text(text).c_str());
    } else {
        ll_jw w{};
        ll_jw_kint(&w, "rc", code);
        put_result(&w, "result", text);
        ll_reply_ok(r->client, r->id, &w);
        ll_jw_free(&w);
    }
    drop_req(r);
}

// Compact JSON text of a member; fallback when absent or not dumpable.
std::string member_json(const ll_json_doc* doc, const char* key, const char* fallback) {
    // The returned string is a copy, because the writer's buffer is freed before returning. A
    // failed or empty dump gives the fallback, so callers receive usable text in each case.
    int32_t n = ll_json_get(doc, 0, key);
    if (n < 0) return fallback;
    ll_jw w{};
    ll_json_dump(doc, n, &w);
    std::string s = (!w.failed && w.buf) ? std::string(w.buf, w.len) : std::string(fallback);
    ll_jw_free(&w);
    return s;
}

// Starts a QB script whose completion replies; "busy" / "qb_run refused" when refused.
void run_script(const zqvg_game_service* g, ll_client* c, int64_t id, const char* script, const char* params,
                const char* object) {
    // The request is on the list before qb_run starts, so the completion has something to reply
    // through. After a refusal no completion is expected, and the request is dropped here.
    script_req* r = new_req(c, id);
    if (r && g->qb_run(script, params, object, script_done, r) != 0) {
        drop_req(r);
        ll_reply_err(c->id, id, "busy", "qb_run refused");
    }
}

// ---- log forwarding ----

std::atomic<int32_t> g_forwarding;
bool g_measured;  // z_houses measured at the first frame with a skater

// Called for each script log line. The event goes to client 0 with the log topic, which addresses
// subscribers rather than one client; null strings become "" and the line number is sent only with
// a file name.
void log_sink(void*, int32_t level, const char* mod, const char* file, int32_t line, const char* msg) {
    ll_jw w{};
    ll_jw_obj_begin(&w);
    ll_jw_kstr(&w, "ev", "log");
    ll_jw_kint(&w, "level", level);
    ll_jw_kstr(&w, "mod", mod ? mod : "");
    if (file && file[0]) {
        ll_jw_kstr(&w, "file", file);
        ll_jw_kint(&w, "line", line);
    }
    ll_jw_kstr(&w, "msg", msg ? msg : "");
    ll_jw_obj_end(&w);
    // A writer that failed, for instance for lack of memory, holds incomplete JSON, so that line
    // is left out of the stream.
    if (!w.failed) ll_send(0, LL_TOPIC_LOG, w.buf, w.len);
    ll_jw_free(&w);
}

// ---- the level's names ----

bool g_names_off;  // GetCurrentLevel did not answer at once: not asked again this run

// The name of the level key given as "#xxxxxxxx": the ZoneList entry z whose "load_<z>" it
// is; the text stays as it is when none matches.
void resolve_level(const zqvg_game_service* g, std::string* level) {
    // Only '#' and eight more characters are treated as a key; a plain name is already resolved.
    // The size test keeps global_json from being read out of a shorter, older table.
    if (level->size() != 9 || (*level)[0] != '#' || g->size < sizeof(zqvg_game_service) || !g->global_json) return;
    uint32_t key = (uint32_t)strtoul(level->c_str() + 1, nullptr, 16);
    char list[4096];
    ll_json_doc doc{};
    if (g->global_json("ZoneList", list, sizeof list) == 0 && ll_json_parse(&doc, list, strlen(list)) == 0 &&
        doc.nodes[0].kind == LL_JSON_ARRAY)
        for (int32_t e = doc.nodes[0].first; e >= 0; e = doc.nodes[e].next) {
            // The fallback "#" makes an entry without a string value look like an unresolved key,
            // and both are skipped: there is no name to build "load_<z>" from.
            const char* z = ll_json_str(&doc, e, "#");
            if (z[0] == '#') continue;
            std::string name = std::string("load_") + z;
            if (g->key(name.c_str()) == key) {
                *level = name;
                break;
            }
        }
    ll_json_free(&doc);
}

// Both names change under one write lock, so a reader never pairs a new level with the old zone.
void set_level_names(const char* level, const char* zone) {
    plat_rwlock_write(ll_g.snap_lock);
    snprintf(ll_g.level_name, sizeof ll_g.level_name, "%s", level);
    snprintf(ll_g.zone_name, sizeof ll_g.zone_name, "%s", zone);
    plat_rwlock_write_done(ll_g.snap_lock);
}

// ---- pak sizes and link slots ----

struct ll_slots {
    // The zone the sizes below belong to; they say nothing about another zone, which is why
    // run_reload compares it first.
    char zone[64];
    long long main_slot, vram_slot;  // -1: not measured, or the pak was not found
};
ll_slots g_slots = {{0}, -1, -1};  // game thread

// Folders that are empty-named, hidden, marked with '_' or called PS3_GAME in any letter case do
// not count as mods. The last is the mods folder's own data tree, which pak_size looks at
// separately.
bool skip_folder(const std::string& n) {
    if (n.empty() || n[0] == '.' || n[0] == '_') return true;
    std::string u = n;
    for (char& ch : u) ch = (char)toupper((unsigned char)ch);
    return u == "PS3_GAME";
}

// Ignores letter case so that which mod comes last, and so wins, does not depend on how its folder
// is capitalised.
bool less_icase(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return tolower((unsigned char)x) < tolower((unsigned char)y);
    });
}

// A missing file and a directory both give -1; an existing empty file gives 0 and still counts as
// found.
long long file_size(const std::string& path) {
    plat_dir_entry e;
    if (plat_file_info(path.c_str(), &e) != 0 || e.is_dir) return -1;
    return (long long)e.size;
}

// The size of a zone pak file: its chunk file under the mods folder's sub-folders (the last
// one in name order wins), the mods folder itself, or the game's folder. -1 when none exists.
long long pak_size(const zqvg_game_service* g, const char* name) {
    if (!g) return -1;
    // The chunk is named by the key of the pak's name, not the name itself, as eight upper-case
    // hex digits.
    char rel[64];
    snprintf(rel, sizeof rel, "PS3_GAME/USRDIR/DATA/ZONES/%08X.CHK", g->key(name));
    const char* root = H()->mods_root;
    long long size = -1;
    if (root && root[0]) {
        std::vector<plat_dir_entry> all;
        std::vector<std::string> subs;
        if (plat_list_dir(root, &all) == 0)
            for (const plat_dir_entry& e : all)
                if (e.is_dir && !skip_folder(e.name) && subs.size() < 64) subs.push_back(e.name);
        std::sort(subs.begin(), subs.end(), less_icase);
        for (const std::string& s : subs) {
            long long n = file_size(plat_join(plat_join(root, s), rel));
            // Each hit replaces the one before, so with folders A and b both holding the file, b
            // decides.
            if (n >= 0) size = n;
        }
        // Looked at after the sub-folders, so a copy directly in the mods folder overrides them
        // all.
        long long n = file_size(plat_join(root, rel));
        if (n >= 0) size = n;
    }
    std::string vfs;
    // The game's own folder is consulted only when no mod supplies the file, since a mod's copy
    // takes its place.
    if (size < 0 && plat_getenv("PS3_VFS_ROOT", &vfs) && !vfs.empty() && vfs.size() < 600)
        size = file_size(plat_join(vfs, rel));
    return size;
}

void pak_sizes(const zqvg_game_service* g, const char* zone, long long* main, long long* vram) {
    char n[96];
    // A zone has two paks measured apart: z_houses gives z_houses.pak.ps3 and
    // z_houses_vram.pak.ps3. Either may come back as -1.
    snprintf(n, sizeof n, "%s.pak.ps3", zone);
    *main = pak_size(g, n);
    snprintf(n, sizeof n, "%s_vram.pak.ps3", zone);
    *vram = pak_size(g, n);
}

long long slot_of(long long pak, long long least) {
    if (pak < 0) return -1;
    // Rounds up to whole 1024-byte blocks, then applies the minimum. With the main minimum of
    // 3302400, a pak of 3302401 bytes gives 3303424, one of 1000000 rounds to 1000448 and is
    // raised to 3302400.
    long long s = (pak + 1023) / 1024 * 1024;
    return s < least ? least : s;
}

// keep_known: only the slots still unknown are measured (the others hold what was loaded).
void measure(const zqvg_game_service* g, const char* zone, bool keep_known) {
    // Slots are estimated from the paks as they are on disk now, so this has to run when the files
    // match what the game loads. Measuring again after an edit would raise the slot and hide that
    // the pak has outgrown it.
    long long main, vram;
    pak_sizes(g, zone, &main, &vram);
    snprintf(g_slots.zone, sizeof g_slots.zone, "%s", zone);
    if (!keep_known || g_slots.main_slot < 0) g_slots.main_slot = slot_of(main, LL_MAIN_SLOT_MIN);
    if (!keep_known || g_slots.vram_slot < 0) g_slots.vram_slot = slot_of(vram, LL_VRAM_SLOT_MIN);
    ll_log(PS3MOD_LOG_INFO, "level slots (lower bound): %s main %lld vram %lld (paks %lld / %lld)", zone,
           g_slots.main_slot, g_slots.vram_slot, main, vram);
}

// ---- reloads ----

struct ll_reload {
    // One reload from request to reply, allocated by new_reload and freed by finish. In between it
    // belongs to whoever will finish it: the tracker for a level change, the script completion for
    // a zone or nodes reload.
    uint32_t client;
    int64_t id;
    double t0;
    char what[16];
    char zone[64];
    // Further reply members as JSON text without outer braces or a leading comma, or empty; finish
    // puts it into the reply as it stands.
    char extra[512];
    // The skater's position before the reload, used to put the skater back afterwards; valid only
    // when have_pos is set.
    double pos[3];
    int32_t have_pos;
    int32_t step;
};

// The game-thread request of a zone, nodes or level reload.
struct reload_payload {
    // Kept apart from ll_reload because it is copied into the request; the ll_reload itself is
    // allocated once the game thread runs it.
    char what[16];
    char zone[64];
    char extra[512];
};
static_assert(sizeof(reload_payload) <= sizeof(ll_request::payload), "reload fits the payload");

// The single end of a reload: replies to the client, tells the reload subscribers, logs, and frees
// r. It must be called exactly once for each reload, with nothing else still pointing at r.
void finish(ll_reload* r, bool ok, const char* reason) {
    double ms = (ll_now_s() - r->t0) * 1000.0;
    ll_jw w{};
    ll_jw_obj_begin(&w);
    ll_jw_kint(&w, "id", r->id);
    ll_jw_kbool(&w, "ok", ok);
    if (!ok) {
        ll_jw_kstr(&w, "error", "reload_failed");
        ll_jw_kstr(&w, "msg", reason ? reason : "");
    }
    ll_jw_kstr(&w, "what", r->what);
    if (r->zone[0]) ll_jw_kstr(&w, "zone", r->zone);
    ll_jw_knum(&w, "ms", ms);
    if (r->extra[0]) {
        // Raw text gets no separator from the writer, so the comma before the extra members is
        // written by hand.
        ll_jw_raw(&w, ",", 1);
        ll_jw_raw(&w, r->extra, strlen(r->extra));
    }
    ll_jw_obj_end(&w);
    // The reply goes to one client with no topic, whereas the event below goes to client 0 with
    // the reload topic, so subscribers also learn of reloads they did not ask for.
    if (!w.failed) ll_send(r->client, 0, w.buf, w.len);
    ll_jw_free(&w);
    ll_jw ev{};
    ll_jw_obj_begin(&ev);
    ll_jw_kstr(&ev, "ev", "reload");
    ll_jw_kstr(&ev, "what", r->what);
    if (r->zone[0]) ll_jw_kstr(&ev, "zone", r->zone);
    ll_jw_knum(&ev, "ms_total", ms);
    ll_jw_kbool(&ev, "ok", ok);
    ll_jw_obj_end(&ev);
    if (!ev.failed) ll_send(0, LL_TOPIC_RELOAD, ev.buf, ev.len);
    ll_jw_free(&ev);
    ll_log(PS3MOD_LOG_INFO, "reload %s %s: %s in %.0f ms", r->what, r->zone, ok ? "done" : "FAILED", ms);
    free(r);
}

// Level-change tracker: the pending reload (written by the server thread for level.load,
// read by the game thread each frame) under g_level_lock.
struct ll_tracker {
    // Owned by the tracker while it is set. Whoever clears it under the lock takes the reload over
    // and has to finish it, which keeps the frame check and a failed script from both ending it.
    ll_reload* pending;
    uintptr_t serial;  // of the pending change: its Change_Level completion names it
    // The skater object at the time of the request. A different value, including 0 for none, shows
    // that the old level is being torn down.
    uint32_t skater0;
    int32_t started;
    int32_t frames;
    double last_frame;  // < 0 before the first frame (game thread)
};
ll_tracker g_tracker = {nullptr, 0, 0, 0, 0, -1};
plat_rlock* g_level_lock;

// A Change_Level that failed ends its level change now, with the cause.
void change_level_done(void* user, int32_t code, const char* text) {
    // Success is no proof that the level is loaded, so it is left to ll_script_frame to watch for
    // the end.
    if (code >= 0) return;
    std::string why = "Change_Level: " + (text && text[0] ? error_text(text) : std::string("error"));
    ll_log(PS3MOD_LOG_WARN, "%s", why.c_str());
    plat_rlock_enter(g_level_lock);
    // user is the serial, not a pointer, because the reload may be freed by the time this runs. A
    // late failure of change 4 does not match when change 5 is pending and so leaves it alone; a
    // change already seen to start is left to the frame check too.
    ll_reload* r =
        g_tracker.pending && g_tracker.serial == (uintptr_t)user && !g_tracker.started ? g_tracker.pending : nullptr;
    if (r) g_tracker.pending = nullptr;
    plat_rlock_leave(g_level_lock);
    // Called with the lock released, since finish sends, logs and frees.
    if (r) finish(r, false, ("the level change did not start: " + why).c_str());
}

// 0 started; -1 one is pending; -2 the script-mod host refused.
int start_level_change(const zqvg_game_service* g, ll_reload* r) {
    // Lower-cased in a copy, so Z_Houses asks for "#load_z_houses" while the reply still shows the
    // zone as the client wrote it.
    char zone[64];
    snprintf(zone, sizeof zone, "%s", r->zone);
    for (char* p = zone; *p; p++)
        if (*p >= 'A' && *p <= 'Z') *p = (char)(*p - 'A' + 'a');
    char params[128];
    snprintf(params, sizeof params, "{\"level\":\"#load_%s\"}", zone);
    ll_state s;
    ll_snapshot(&s, nullptr);
    plat_rlock_enter(g_level_lock);
    // Test and claim happen under one hold of the lock, because level.load arrives on the server
    // thread and reloads on the game thread. On -1 and -2 the caller still owns r; on 0 the
    // tracker does.
    if (g_tracker.pending) {
        plat_rlock_leave(g_level_lock);
        return -1;
    }
    g_tracker.pending = r;
    uintptr_t serial = ++g_tracker.serial;
    g_tracker.skater0 = s.object;
    g_tracker.started = 0;
    g_tracker.frames = 0;
    plat_rlock_leave(g_level_lock);
    // The tracker is filled in before the script starts, so a completion or frame that follows
    // finds its change, and the lock is free because the completion takes it too.
    if (g->qb_run("Change_Level", params, nullptr, change_level_done, (void*)serial) != 0) {
        plat_rlock_enter(g_level_lock);
        g_tracker.pending = nullptr;
        plat_rlock_leave(g_level_lock);
        return -2;
    }
    return 0;
}

// Turns the codes of start_level_change into the reply's message; -1 gives the second text.
const char* refusal(int rc) { return rc == -2 ? "qb_run refused" : "level change refused / one already running"; }

// The zeroed memory means no position and no extra members until they are set. An empty zone
// counts as absent and becomes the default. Null means out of memory, and the caller replies.
ll_reload* new_reload(uint32_t client, int64_t id, const char* what, const char* zone, const char* extra) {
    ll_reload* r = (ll_reload*)calloc(1, sizeof(ll_reload));
    if (!r) return nullptr;
    r->client = client;
    r->id = id;
    r->t0 = ll_now_s();
    snprintf(r->what, sizeof r->what, "%s", what);
    snprintf(r->zone, sizeof r->zone, "%s", zone && zone[0] ? zone : LL_DEFAULT_ZONE);
    snprintf(r->extra, sizeof r->extra, "%s", extra ? extra : "");
    return r;
}

void level_reload(const zqvg_game_service* g, ll_reload* r) {
    if (int rc = start_level_change(g, r)) {
        finish(r, false, refusal(rc));
        return;
    }
    // A full level load links the zone anew, so its slots are taken from the present paks and
    // replace what was known.
    measure(g, r->zone, false);
}

// Second and last step of a zone reload. The reply goes out when the script is done, without
// waiting for the queued teleport.
void zone_second_done(void* user, int32_t code, const char* text) {
    ll_reload* r = (ll_reload*)user;
    if (code < 0) {
        finish(r, false, text ? text : "");
        return;
    }
    if (r->have_pos) {
        ll_teleport t{};
        memcpy(t.pos, r->pos, sizeof t.pos);
        // Stopped, so that the skater does not carry the old speed into the reloaded zone.
        t.stop = 1;
        ll_request req{};
        req.run = ll_run_teleport;
        req.client = 0;  // no reply
        memcpy(req.payload, &t, sizeof t);
        ll_queue_request(&req);
    }
    finish(r, true, nullptr);
}

// Starts the second script only after the first has completed without error. The reload passes to
// zone_second_done; if that cannot start, it is finished here.
void zone_first_done(void* user, int32_t code, const char* text) {
    ll_reload* r = (ll_reload*)user;
    if (code < 0) {
        finish(r, false, text ? text : "");
        return;
    }
    r->step = 2;
    const zqvg_game_service* g = game_svc();
    if (!g || g->qb_run("reload_zones", "{}", nullptr, zone_second_done, r) != 0) finish(r, false, "qb_run refused");
}

// Game-thread half of a zone, nodes or level reload. Level goes straight to a level change; the
// others run two scripts in turn, unless the zone's pak no longer fits the slot it was loaded
// into. Errors before the ll_reload exists are replied to directly, later ones through finish.
void run_reload(ps3mod_ctx*, ll_request* req) {
    reload_payload p;
    memcpy(&p, req->payload, sizeof p);
    const zqvg_game_service* g = game_svc();
    if (!g) {
        ll_reply_err(req->client, req->req_id, "unavailable",
                     unavailable("zone/level reload needs the modapi plugin").c_str());
        return;
    }
    ll_reload* r = new_reload(req->client, req->req_id, p.what, p.zone, p.extra);
    if (!r) {
        ll_reply_err(req->client, req->req_id, "reload_failed", "out of memory");
        return;
    }
    // Taken before any script runs, while the skater is still where the player left it.
    ll_state s;
    ll_snapshot(&s, nullptr);
    if (s.valid) {
        memcpy(r->pos, s.pos, sizeof r->pos);
        r->have_pos = 1;
    }
    if (strcmp(r->what, "level") == 0) {
        level_reload(g, r);
        return;
    }
    long long main, vram;
    pak_sizes(g, r->zone, &main, &vram);
#ifdef _WIN32
    // Letter case is ignored, as it is by the level change itself, so Z_Houses and z_houses share
    // one measurement.
    bool same = _stricmp(r->zone, g_slots.zone) == 0;
#else
    bool same = strcasecmp(r->zone, g_slots.zone) == 0;
#endif
    if (!same) {
        // Another zone than the measured one: its slots start from the paks as they are, so this
        // reload has nothing to compare against and is not escalated.
        measure(g, r->zone, false);
    } else if (g_slots.main_slot < 0 || g_slots.vram_slot < 0) {
        measure(g, r->zone, true);  // a pak that was missing may be there now
    }
    // A pak may shrink or grow within its slot but not past it. With a main slot of 3303424, a pak
    // of 3303424 bytes is reloaded in place and one of 3303425 needs the whole level. Unknown
    // slots are skipped, and a missing pak, -1, is never larger.
    if (same && ((g_slots.main_slot >= 0 && main > g_slots.main_slot) ||
                 (g_slots.vram_slot >= 0 && vram > g_slots.vram_slot))) {
        ll_log(
            PS3MOD_LOG_INFO,
            "reload zone %s: pak larger than its link slot (main %lld > %lld or vram %lld > %lld): full level reload",
            r->zone, main, g_slots.main_slot, vram, g_slots.vram_slot);
        // The reply and event then name what was really done, with "escalated" giving the reason.
        snprintf(r->what, sizeof r->what, "level");
        static const char k_escalated[] = "\"escalated\":\"zone pak larger than its link slot\"";
        size_t n = strlen(r->extra);
        // The note is added whole or not at all, since a cut one would break the reply's JSON. The
        // comma is needed only after members already there.
        if (n + 1 + sizeof k_escalated < sizeof r->extra)
            snprintf(r->extra + n, sizeof r->extra - n, "%s%s", n ? "," : "", k_escalated);
        level_reload(g, r);
        return;
    }
    // Pending pak loads are blocked first; zone_first_done goes on from there.
    r->step = 1;
    if (g->qb_run("BlockPendingPakManLoads", "{\"map\":\"#Zones\"}", nullptr, zone_first_done, r) != 0)
        finish(r, false, "qb_run refused");
}

// ---- operations (server thread) ----

bool need_game(ll_client* c, int64_t id, const char* msg, const zqvg_game_service** out) {
    *out = game_svc();
    // The reply is sent here, so a caller that gets false just returns.
    if (!*out) ll_reply_err(c->id, id, "unavailable", unavailable(msg).c_str());
    return *out != nullptr;
}

// Wants the game service as well as the modapi one; with either missing, the client gets the same
// answer.
bool need_modapi(ll_client* c, int64_t id, const zqvg_modapi_service** out) {
    *out = game_svc() ? modapi_svc() : nullptr;
    if (!*out) ll_reply_err(c->id, id, "unavailable", unavailable("needs the modapi plugin").c_str());
    return *out != nullptr;
}

const char* member_str(const ll_json_doc* doc, const char* key, const char* fallback) {
    return ll_json_str(doc, ll_json_get(doc, 0, key), fallback);
}

}  // namespace

// The script's outcome is the reply, so nothing is sent here on success. Absent `params` become an
// empty object and an absent `on` an empty string.
void ll_op_qb_run(ll_client* c, const ll_json_doc* doc, int64_t id) {
    const zqvg_game_service* g;
    if (!need_game(c, id, "needs the modapi plugin (zqvg_mod_modapi.dll)", &g)) return;
    const char* script = member_str(doc, "script", nullptr);
    if (!script) {
        ll_reply_err(c->id, id, "bad_args", "script required");
        return;
    }
    std::string params = member_json(doc, "params", "{}");
    run_script(g, c, id, script, params.c_str(), member_str(doc, "on", ""));
}

void ll_op_mod_call(ll_client* c, const ll_json_doc* doc, int64_t id) {
    const zqvg_modapi_service* m;
    if (!need_modapi(c, id, &m)) return;
    const char* mod = member_str(doc, "mod", nullptr);
    const char* fn = member_str(doc, "fn", nullptr);
    if (!mod || !fn) {
        ll_reply_err(c->id, id, "bad_args", "mod and fn required");
        return;
    }
    std::string args = member_json(doc, "args", "[]");
    // An export takes an array of arguments, so a lone object is wrapped: {"a":1} becomes
    // [{"a":1}]. Absent args give [].
    if (!args.empty() && args[0] == '{') args = "[" + args + "]";
    script_req* r = new_req(c, id);
    if (r && m->call_export(mod, fn, args.c_str(), script_done, r) != 0) {
        drop_req(r);
        ll_reply_err(c->id, id, "busy", "call refused");
    }
}

// Completion of mods (game thread): the script-mod host's table of mods.
static void mods_done(void* user, int32_t, const char* text) {
    script_req* r = (script_req*)user;
    ll_jw w{};
    put_result(&w, "mods", text);
    ll_reply_ok(r->client, r->id, &w);
    ll_jw_free(&w);
    drop_req(r);
}

void ll_op_mods(ll_client* c, const ll_json_doc*, int64_t id) {
    const zqvg_modapi_service* m;
    if (!need_modapi(c, id, &m)) return;
    // A version 1 table ends before the mods member, so its size has to be checked before the
    // call.
    if (m->size < sizeof(zqvg_modapi_service)) {
        ll_reply_err(c->id, id, "unavailable", "the modapi plugin has no table of mods (needs its service version 2)");
        return;
    }
    script_req* r = new_req(c, id);
    if (r && m->mods(mods_done, r) != 0) {
        drop_req(r);
        ll_reply_err(c->id, id, "busy", "call refused");
    }
}

void ll_op_script_reload(ll_client* c, const ll_json_doc* doc, int64_t id) {
    const zqvg_modapi_service* m;
    if (!need_modapi(c, id, &m)) return;
    const char* mod = member_str(doc, "mod", nullptr);
    // An empty name is passed as null like an absent one. The call returns its result directly, so
    // unlike mod.call no request is kept.
    int32_t rc = m->reload(mod && mod[0] ? mod : nullptr);
    if (rc != 0) {
        ll_reply_err(c->id, id, "reload_failed", nullptr);
        return;
    }
    ll_jw w{};
    ll_jw_kint(&w, "rc", rc);
    ll_jw_kstr(&w, "mod", mod ? mod : "*");
    ll_reply_ok(c->id, id, &w);
    ll_jw_free(&w);
}

void ll_op_restart(ll_client* c, const ll_json_doc* doc, int64_t id) {
    const zqvg_game_service* g;
    if (!need_game(c, id, "needs the modapi plugin", &g)) return;
    char params[300];
    // A leading '#' marks a value as a name key rather than text, here for the node and both
    // unnamed flags.
    snprintf(params, sizeof params, "{\"nodename\":\"#%s\",\"_1\":\"#no_message\",\"do_effect\":0,\"_2\":\"#reset\"}",
             member_str(doc, "node", LL_DEFAULT_NODE));
    run_script(g, c, id, "TeleportSkaterToNode", params, "skater");
}

void ll_op_node_move(ll_client* c, const ll_json_doc* doc, int64_t id) {
    const zqvg_game_service* g;
    // The number check matters here because the position is printed into JSON, which has no form
    // for NaN or infinity.
    if (!need_game(c, id, "needs the modapi plugin", &g) || ll_refuse_bad_numbers(c, doc, id)) return;
    const char* name = member_str(doc, "name", nullptr);
    double pos[3];
    if (!name || ll_json_nums(doc, ll_json_get(doc, 0, "pos"), pos, 3) != 3) {
        ll_reply_err(c->id, id, "bad_args", "name, pos");
        return;
    }
    char params[400];
    snprintf(params, sizeof params, "{\"Name\":\"#%s\",\"position\":{\"$vec\":[%.6f,%.6f,%.6f]}}", name, pos[0], pos[1],
             pos[2]);
    run_script(g, c, id, "MoveNode", params, nullptr);
}

void ll_op_level_load(ll_client* c, const ll_json_doc* doc, int64_t id) {
    const zqvg_game_service* g;
    if (!need_game(c, id, "needs the modapi plugin", &g)) return;
    ll_reload* r = new_reload(c->id, id, "level", member_str(doc, "level", LL_DEFAULT_ZONE), nullptr);
    if (!r) {
        ll_reply_err(c->id, id, "reload_failed", "out of memory");
        return;
    }
    // When the change starts, the reply comes later, from ll_script_frame once the new level has
    // settled or from a failed Change_Level. A refusal is finished at once.
    if (int rc = start_level_change(g, r)) finish(r, false, refusal(rc));
}

// Rescans the mods first where the host can, then splits. For mods, textures or any other value
// the rescan is the whole job and is answered on the server thread; zone, level and nodes are
// queued for the game thread with the rescan's figures carried along.
void ll_op_reload(ll_client* c, const ll_json_doc* doc, int64_t id) {
    ps3mod_host* h = H();
    uint64_t t0 = plat_perf_counter();  // the operation's own time, not the game's clock
    const char* what = member_str(doc, "what", "mods");
    bool game_side = strcmp(what, "zone") == 0 || strcmp(what, "level") == 0 || strcmp(what, "nodes") == 0;
    ll_jw rescan{};
    // A host without mods_rescan can still do the game-side reloads, so only the others are
    // refused for it.
    if (h->size > 375 && h->mods_rescan) {
        ps3mod_rescan r{};
        r.size = sizeof r;
        int32_t rc = h->mods_rescan(h, strcmp(what, "textures") == 0 ? 2 : 0, &r);
        ll_jw_key(&rescan, "rescan");
        ll_jw_obj_begin(&rescan);
        ll_jw_kint(&rescan, "rc", rc);
        ll_jw_kint(&rescan, "files", r.files);
        ll_jw_kint(&rescan, "added", r.added);
        ll_jw_kint(&rescan, "removed", r.removed);
        ll_jw_kint(&rescan, "changed", r.changed);
        ll_jw_kint(&rescan, "textures", r.textures);
        ll_jw_kint(&rescan, "tex_added", r.textures_added);
        ll_jw_kint(&rescan, "tex_removed", r.textures_removed);
        ll_jw_kint(&rescan, "tex_changed", r.textures_changed);
        ll_jw_knum(&rescan, "ms", r.ms);
        ll_jw_obj_end(&rescan);
    } else if (!game_side) {
        ll_reply_err(c->id, id, "unavailable", "host ABI < 1.2: no mods_rescan");
        return;
    }
    // Measured around the rescan alone, and the event is built here because no ll_reload exists
    // for finish to report.
    if (!game_side) {
        double ms = (double)(plat_perf_counter() - t0) * 1000.0 / (double)plat_perf_frequency();
        ll_jw_kstr(&rescan, "what", what);
        ll_jw_knum(&rescan, "ms", ms);
        ll_reply_ok(c->id, id, &rescan);
        ll_jw_free(&rescan);
        ll_jw ev{};
        ll_jw_obj_begin(&ev);
        ll_jw_kstr(&ev, "ev", "reload");
        ll_jw_kstr(&ev, "what", what);
        ll_jw_knum(&ev, "ms_total", ms);
        ll_jw_obj_end(&ev);
        if (!ev.failed) ll_send(0, LL_TOPIC_RELOAD, ev.buf, ev.len);
        ll_jw_free(&ev);
        return;
    }
    reload_payload p{};
    snprintf(p.what, sizeof p.what, "%s", what);
    snprintf(p.zone, sizeof p.zone, "%s", member_str(doc, "zone", ""));
    // The text is the "rescan" member without outer braces, as extra wants it. Below 352 bytes it
    // leaves room in the 512 for the escalation note, and the zeroed payload ends the string;
    // longer text is left out, not cut.
    if (rescan.len && !rescan.failed && rescan.len < 352) memcpy(p.extra, rescan.buf, rescan.len);
    ll_jw_free(&rescan);
    ll_request req{};
    req.run = run_reload;
    req.client = c->id;
    req.req_id = id;
    memcpy(req.payload, &p, sizeof p);
    if (ll_queue_request(&req) != 0) ll_reply_err(c->id, id, "busy", "game-thread queue full");
}

const zqvg_game_service* ll_game_service() { return game_svc(); }

// Ends what a departed client left running: cancel gets script_done to pick out this kind of
// completion and of_client to pick out the client. With no lock yet, or nothing running, no
// service is looked up.
void ll_script_client_gone(uint32_t client) {
    if (!g_req_lock) return;
    plat_rlock_enter(g_req_lock);
    bool running = std::any_of(g_reqs.begin(), g_reqs.end(), [&](const script_req* r) { return r->client == client; });
    plat_rlock_leave(g_req_lock);
    const zqvg_game_service* g = running ? game_svc() : nullptr;
    // The size is tested first because the earliest table has no cancel member; there the scripts
    // simply run to their end.
    if (g && g->size > ZQVG_GAME_SIZE_1 && g->cancel) g->cancel(script_done, of_client, (void*)(uintptr_t)client);
}

// Needs the game thread's ctx, as it calls a script function directly. Any answer but 1, or one
// that does not parse, stores empty names, so an old level is not reported as the current one.
void ll_level_names_update(ps3mod_ctx* ctx) {
    const zqvg_game_service* g = g_names_off ? nullptr : game_svc();
    if (!g) return;
    char out[512];
    int32_t rc = g->qb_call_json(ctx, "GetCurrentLevel", "{}", nullptr, out, sizeof out);
    if (rc == -4) {
        g_names_off = true;
        ll_log(PS3MOD_LOG_WARN, "GetCurrentLevel did not answer at once: the level and zone are not reported");
    }
    std::string level, zone;
    ll_json_doc doc{};
    if (rc == 1 && ll_json_parse(&doc, out, strlen(out)) == 0)
        level = ll_json_str(&doc, ll_json_get(&doc, 0, "level"), "");
    ll_json_free(&doc);
    resolve_level(g, &level);
    // "load_z_houses" gives zone z_houses, and a name without the prefix is its own zone. A key
    // that stayed "#..." is reported as the level with no zone.
    if (level.rfind("load_", 0) == 0) zone = level.substr(5);
    else if (!level.empty() && level[0] != '#') zone = level;
    set_level_names(level.c_str(), zone.c_str());
}

void ll_level_names_clear() { set_level_names("", ""); }

void ll_write_level_names(ll_jw* w) {
    char level[LL_NAME_MAX + 1], zone[LL_NAME_MAX + 1];
    // Copies under the read lock and writes JSON afterwards, so the lock is not held while the
    // writer may allocate.
    plat_rwlock_read(ll_g.snap_lock);
    memcpy(level, ll_g.level_name, sizeof level);
    memcpy(zone, ll_g.zone_name, sizeof zone);
    plat_rwlock_read_done(ll_g.snap_lock);
    if (level[0]) ll_jw_kstr(w, "level", level);
    if (zone[0]) ll_jw_kstr(w, "zone", zone);
}

void ll_forward_logs() {
    if (g_forwarding.load()) return;
    const zqvg_modapi_service* m = modapi_svc();
    // The flag is set only once a service is found, so a call made too early can be repeated. The
    // exchange lets a single caller through when server and game thread arrive together.
    if (!m || g_forwarding.exchange(1)) return;
    m->set_log_sink(log_sink, nullptr);
    ll_log(PS3MOD_LOG_INFO, "script-mod host found: forwarding script logs");
}

// Brings every global back to its first state, because they keep their values when the library
// stays loaded between host runs. Existing locks are kept; -1 means one could not be created.
int ll_script_init() {
    g_forwarding = 0;
    g_measured = false;
    g_names_off = false;
    ll_g.level_name[0] = ll_g.zone_name[0] = 0;
    g_tracker = ll_tracker{nullptr, 0, 0, 0, 0, -1};
    g_slots = ll_slots{{0}, -1, -1};
    if (!g_level_lock) g_level_lock = plat_rlock_new();
    if (!g_req_lock) g_req_lock = plat_rlock_new();
    // a library kept loaded across host runs: what the last run left running is gone
    for (script_req* r : g_reqs) free(r);
    g_reqs.clear();
    return g_level_lock && g_req_lock ? 0 : -1;
}

void ll_script_free() {
    // A reload still pending at the stop ends with it (its client is gone).
    if (g_level_lock) {
        // No reply is sent for it. The pending reload is freed before its lock goes, and the null
        // pointers keep a second call from freeing anything again.
        free(g_tracker.pending);
        g_tracker.pending = nullptr;
        plat_rlock_free(g_level_lock);
        g_level_lock = nullptr;
    }
    if (g_req_lock) {  // the library is unloaded after this: nothing of it may stay behind
        for (script_req* r : g_reqs) free(r);
        g_reqs.clear();
        g_reqs.shrink_to_fit();
        plat_rlock_free(g_req_lock);
        g_req_lock = nullptr;
    }
}

// Called each frame with the skater object, 0 when there is none. It does the one-time measurement
// and then moves the pending level change along: not started, started, settled or failed.
void ll_script_frame(uint32_t skater) {
    if (skater && !g_measured) {
        const zqvg_game_service* g = game_svc();
        if (g) {
            // Set only when the service exists, so the attempt is repeated each frame until then.
            // It is the first chance to measure the default zone's paks, before later edits change
            // their size.
            g_measured = true;
            ll_forward_logs();
            measure(g, LL_DEFAULT_ZONE, false);
        }
    }
    double now = ll_now_s();
    // Taken before last_frame is updated. A long gap counts as a start even if the new skater has
    // the same address as the old, which a comparison of objects alone would miss.
    bool gap = g_tracker.last_frame >= 0 && now - g_tracker.last_frame > k_stall_s;
    g_tracker.last_frame = now;
    plat_rlock_enter(g_level_lock);
    ll_reload* r = g_tracker.pending;
    const char* fail = nullptr;
    bool done = false;
    if (r) {
        if (!g_tracker.started) {
            if (skater != g_tracker.skater0 || gap) {
                g_tracker.started = 1;
                g_tracker.frames = 0;
            } else if (now - r->t0 > k_start_s) {
                fail = "the level change did not start";
            }
        } else {
            // A frame without a skater sets the count back to 0: 29 frames with one, one without,
            // and 30 more are needed. Settling is tested before the timeout, so a change that
            // settles on the last frame still succeeds.
            g_tracker.frames = skater ? g_tracker.frames + 1 : 0;
            if (g_tracker.frames >= k_settled_frames) done = true;
            else if (now - r->t0 > k_settle_s) fail = "timeout";
        }
        // Cleared under the lock, which makes this frame the owner of r; finish then runs after
        // the lock is released.
        if (done || fail) g_tracker.pending = nullptr;
    }
    plat_rlock_leave(g_level_lock);
    if (r && (done || fail)) finish(r, done, fail);
}
