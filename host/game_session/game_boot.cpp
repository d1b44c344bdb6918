// game_boot.cpp - the simulated game's boot movies, splash and waits, and its data cache:
// the disc's data files, the files the first start queues for caching and the cache
// index it fills over some seconds.
#include "game_session.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "game_qb.h"
#include "game_qvplus.h"
#include "host.h"
#include "platform/platform.h"
#include "qb.h"
#include "byte_order.h"

namespace fs = std::filesystem;

namespace {

enum : uint32_t { RA_BOOT = 0x00367B00u };  // the boot code's calls
const double resume_build_seconds = 4;      // a resumed build copies at the rate of a 4 s build

// One generated data file. The size is what the index reports and also what copying the file takes
// from the budget, so both must use the same number.
struct cache_file {
    std::string path;  // as queued ("folder/name.ext")
    uint32_t size;
};

struct boot_state {
    std::string disc_dir, cache_dir, made_root;  // made_root: created here, removed at the end
    std::vector<const char*> made_vars;          // variables pointed below made_root, unset at the end
    std::vector<cache_file> files;
    bool building = false;     // the first start's cache build runs
    bool queueing = false;     // the boot queues its files (every start)
    bool index_read = false;   // the start's look at the cache index is done
    double build_seconds = 0;  // 0: the cache is complete at boot
    double intro_seconds = 0;  // 0: the boot's own length
    size_t queued = 0, copied = 0;
    double copy_budget = 0;  // bytes that may be copied
    uint64_t total = 0;
    // movies
    std::string movie;
    double movie_until = 0;
    bool movie_on = false;
    double wait_until = 0;
    uint32_t splash_params = 0;
};

boot_state* b = nullptr;

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = (char)(c - 32);
    return s;
}

// The cache index: a 12-byte header (entry count at +8), then 256 bytes per cached file.
void write_index(size_t n) {
    std::vector<uint8_t> d(12 + 256 * n, 0);
    put_be32(&d[8], (uint32_t)n);
    for (size_t i = 0; i < n; i++) {
        strncpy((char*)&d[12 + 256 * i], b->files[i].path.c_str(), 200);
        put_be32(&d[12 + 256 * i + 252], b->files[i].size);
    }
    plat_make_dirs(b->cache_dir.c_str());
    plat_write_file_atomic((b->cache_dir + "/D1848E4C.CHK").c_str(), d.data(), d.size());
}

// Entries in the cache index (a short file counts its whole entries); -1 without an index.
long index_entries() {
    std::string idx;
    if (plat_read_file((b->cache_dir + "/D1848E4C.CHK").c_str(), &idx) != 0 || idx.size() < 12) return -1;
    const uint8_t* p = (const uint8_t*)idx.data();
    size_t n = (size_t)p[8] << 24 | (size_t)p[9] << 16 | (size_t)p[10] << 8 | p[11];
    return (long)std::min({n, (idx.size() - 12) / 256, b->files.size()});
}

// Names and sizes depend only on the index, so each run describes the same disc. For i = 2 the
// path is music/data02.dat, and 15838 % 23 = 14 gives 200000 + 14 * 90000 = 1460000 bytes.
void make_disc() {
    static const char* const folders[] = {"pak", "anims", "music", "scripts"};
    for (int i = 0; i < 40; i++) {
        char path[64];
        snprintf(path, sizeof path, "%s/data%02d.%s", folders[i % 4], i, i % 4 == 2 ? "dat" : "pak");
        uint32_t size = 200000u + (uint32_t)((i * 7919u) % 23) * 90000u;
        // The list and the total are filled before the test for an existing file, so they are
        // complete even when the disc folder is reused.
        b->files.push_back({path, size});
        b->total += size;
        std::string dir = b->disc_dir + "/" + upper(folders[i % 4]);
        char name[16];
        // On disc the file is named by the key of its base name, without the folder, while the
        // index keeps the readable path.
        snprintf(name, sizeof name, "%08X.CHK", qb_key(plat_basename(path).c_str()));
        std::string file = plat_join(dir, name);
        if (plat_file_exists(file.c_str())) continue;
        std::error_code ec;
        fs::create_directories(dir, ec);
        {
            FILE* f = fopen(file.c_str(), "wb");
            if (f) fclose(f);
        }
        // Extends the empty file to its size with zero bytes, so no data has to be written. It
        // needs the file to exist, and with ec a failure does not throw.
        fs::resize_file(file, size, ec);
    }
}

std::string folder_var(const char* var, const char* sub, const char* tail) {
    std::string v;
    if (!plat_getenv(var, &v) || v.empty()) {
        if (b->made_root.empty() && plat_make_temp_dir("qvhost_game_", &b->made_root) != 0) {
            b->made_root = (fs::temp_directory_path() / ("qvhost_game_" + std::to_string(plat_thread_id()))).string();
        }
        v = b->made_root + "/" + sub;
        plat_setenv(var, v.c_str());
        b->made_vars.push_back(var);
    }
    for (char& c : v)
        if (c == '\\') c = '/';
    return v + tail;
}

// ---- stand-ins -------------------------------------------------------------------------

uint32_t r(const ps3mod_ctx* c, int n) { return (uint32_t)c->gpr[n]; }

// Gives an empty text for a null structure, a missing member or one that is not a string, so
// callers need no check of their own. At most 256 is passed as the length to read.
std::string text_member(uint32_t params, uint32_t key) {
    uint32_t type = 0, value = 0;
    if (!params || !game_qb_member(params, key, &type, &value) || type != QB_TYPE_STRING) return "";
    return gm_read_string(value, 256);
}

// GAME_FN_PARAM_STRING (structure, key, out, 0): the string's address at out.
void param_string(ps3mod_ctx* c, void*) {
    uint32_t type = 0, value = 0;
    bool found = r(c, 3) && game_qb_member(r(c, 3), r(c, 4), &type, &value) && type == QB_TYPE_STRING;
    // The out word is written only when the string is found. Otherwise it keeps its old value and
    // the caller must go by the 0 in r3.
    if (found && r(c, 5)) gm_write_u32(r(c, 5), value);
    c->gpr[3] = found;
}

void cache_complete_fn(ps3mod_ctx* c, void*) { c->gpr[3] = game_boot_cache_complete(); }

void movie_start(ps3mod_ctx* c, void*) {
    b->movie = text_member(r(c, 3), GAME_KEY_MOVIE_NAME);
    float seconds = 1;
    uint32_t type = 0, value = 0;
    if (r(c, 3) && game_qb_member(r(c, 3), qb_key("seconds"), &type, &value) && type == QB_TYPE_FLOAT)
        memcpy(&seconds, &value, 4);
    if (b->movie == "intro" && b->intro_seconds > 0) seconds = (float)b->intro_seconds;
    b->movie_on = true;
    b->movie_until = host_sim_time() + seconds;
    gm_write_u32(GQ_MOVIE_SLOTS, gm_read_u32(GQ_MOVIE_SLOTS) | 1);
    host_logf(PS3MOD_LOG_INFO, "boot: movie %s", b->movie.c_str());
    c->gpr[3] = 1;
}

void movie_end() {
    b->movie_on = false;
    gm_write_u32(GQ_MOVIE_SLOTS, gm_read_u32(GQ_MOVIE_SLOTS) & ~1u);
}

// GAME_FN_MOVIE_QUERY: playing until its time is up; the intro also until the cache is built.
void movie_query(ps3mod_ctx* c, void*) {
    // A movie runs out only when somebody asks: nothing ends it per frame. An intro of 3 seconds
    // begun at 10 still answers 1 at 13 if the cache is not complete, and ends at the first query
    // after it is.
    if (b->movie_on && host_sim_time() >= b->movie_until && !(b->movie == "intro" && !game_boot_cache_complete())) {
        host_logf(PS3MOD_LOG_INFO, "boot: movie %s ended", b->movie.c_str());
        movie_end();
    }
    c->gpr[3] = b->movie_on;
    c->gpr[4] = 0x00C1A000u;  // the movie player
}

// Ends the movie at once, even an intro that a query would keep going for the cache build.
void movie_stop(ps3mod_ctx*, void*) {
    if (b->movie_on) host_logf(PS3MOD_LOG_INFO, "boot: movie %s stopped", b->movie.c_str());
    movie_end();
}

void splash_body(ps3mod_ctx* c, void*) {
    host_logf(PS3MOD_LOG_INFO, "boot: loading screen %s", text_member(r(c, 3), 0).c_str());
    c->gpr[3] = 1;
}

// GAME_FN_CACHE_QUEUE: the file joins the build (the build itself runs per frame).
void cache_queue(ps3mod_ctx* c, void*) { c->gpr[3] = 1; }
void cache_finished(ps3mod_ctx* c, void*) { c->gpr[3] = game_boot_cache_complete(); }

// ---- CFunctions of the boot scripts ------------------------------------------------------

bool call_with_params(const game_qb_cfunc_call* c, uint32_t entry) {
    // Works on a copy of the registers, so the call does not disturb those of the running script.
    // Going through host_call on the entry, not straight to the C++ function, lets hooks on that
    // entry run.
    ps3mod_ctx ctx = *c->ctx;
    ctx.gpr[3] = c->params;
    ctx.gpr[4] = c->script;
    return host_call(&ctx, entry, RA_BOOT) & 1;
}

bool cf_movie_start(const game_qb_cfunc_call* c, void*) { return call_with_params(c, GAME_FN_MOVIE_START); }
bool cf_movie_playing(const game_qb_cfunc_call* c, void*) {
    ps3mod_ctx ctx = *c->ctx;
    ctx.gpr[3] = 0x00C1A000u;
    return host_call(&ctx, GAME_FN_MOVIE_QUERY, RA_BOOT) & 1;
}
bool cf_load_screen(const game_qb_cfunc_call* c, void*) { return call_with_params(c, GAME_FN_BOOT_SPLASH); }
bool cf_cache_finished(const game_qb_cfunc_call* c, void*) { return call_with_params(c, GAME_FN_CACHE_FINISHED); }

// BootWait seconds = S: the waiting command reads its time through the float look-up.
bool cf_boot_wait(const game_qb_cfunc_call* c, void*) {
    ps3mod_ctx ctx = *c->ctx;
    uint32_t out = gm_alloc(16, 16);
    // The lookup writes through a guest address, hence the heap block. Zeroing it first makes a
    // missing "seconds" a wait of no time.
    gm_write_f32(out, 0);
    ctx.gpr[3] = c->params;
    ctx.gpr[4] = qb_key("seconds");
    ctx.gpr[5] = out;
    host_call(&ctx, GAME_FN_PARAM_LOOKUP, GAME_SITE_BOOT_WAIT);
    // Only notes the end time and returns. The script does the waiting by asking BootWaitDone.
    b->wait_until = host_sim_time() + gm_read_f32(out);
    gm_free(out);
    return true;
}
// Only raises the flag. game_boot_frame does the queueing, two files a call.
bool cf_cache_start(const game_qb_cfunc_call*, void*) {
    b->queueing = true;
    return true;
}
bool cf_boot_wait_done(const game_qb_cfunc_call*, void*) { return host_sim_time() >= b->wait_until; }

}  // namespace

// A second call does nothing. The folders are settled first because make_disc writes below
// disc_dir.
void game_boot_install() {
    if (b) return;
    b = new boot_state();
    b->disc_dir = folder_var("PS3_VFS_ROOT", "vfs", "/PS3_GAME/USRDIR/DATA");
    b->cache_dir = folder_var("PS3_HDD0_ROOT", "hdd0", "/game/BLXQ41207/USRDIR/DATA");
    make_disc();
    const host_options* o = host_get_options();
    game_qvplus_provide_data(folder_var("PS3_APP_HOME", "app", "").c_str(), o ? o->mods_dir.c_str() : "");
    static const struct {
        uint32_t entry;
        host_native_fn fn;
    } fns[] = {
        {GAME_FN_PARAM_STRING, param_string}, {GAME_FN_CACHE_COMPLETE, cache_complete_fn},
        {GAME_FN_MOVIE_START, movie_start},   {GAME_FN_MOVIE_QUERY, movie_query},
        {GAME_FN_MOVIE_STOP, movie_stop},     {GAME_FN_BOOT_SPLASH, splash_body},
        {GAME_FN_CACHE_QUEUE, cache_queue},   {GAME_FN_CACHE_FINISHED, cache_finished},
    };
    for (const auto& f : fns)
        if (!host_function_known(f.entry)) host_function_register(f.entry, f.fn, nullptr, 0);
    static const struct {
        const char* name;
        game_qb_cfunc_fn fn;
    } cfs[] = {{"MovieStart", cf_movie_start},     {"MoviePlaying", cf_movie_playing},
               {"ShowLoadScreen", cf_load_screen}, {"CacheFinished", cf_cache_finished},
               {"BootWait", cf_boot_wait},         {"BootWaitDone", cf_boot_wait_done},
               {"CacheStart", cf_cache_start}};
    for (const auto& f : cfs) game_qb_cfunc_register(f.name, f.fn, nullptr);
}

void game_boot_first_launch(double seconds) {
    if (!b) return;
    plat_remove_file((b->cache_dir + "/D1848E4C.CHK").c_str());
    b->build_seconds = seconds > 0 ? seconds : 1;
    b->building = true;
    b->index_read = true;
    b->queued = b->copied = 0;
    b->queueing = false;
    b->copy_budget = 0;
    host_logf(PS3MOD_LOG_INFO, "boot: first start: the data cache is empty (built over about %.0f s)",
              b->build_seconds);
}

void game_boot_intro_length(double seconds) {
    if (!b) return;
    b->intro_seconds = seconds;
    host_logf(PS3MOD_LOG_INFO, "boot: the intro plays for %.1f s", seconds);
}

// Without boot state or a first-start build the cache counts as complete, so later starts do not
// wait for it.
bool game_boot_cache_complete() {
    if (!b) return true;
    if (!b->building) return true;
    return b->copied == b->files.size();
}

// From the boot on: two files queued a frame (every start queues its files) through the game's queue CFunction, and their
// bytes copied at the rate the build time gives; each copied file joins the index.
// The start's cache is what its index holds: none stands for an installed game (a full
// index is written), a part-built one (a first start that was stopped) resumes its build.
void game_boot_frame() {
    if (!b) return;
    if (!b->index_read) {
        b->index_read = true;
        long n = index_entries();
        if (n < 0) {
            write_index(b->files.size());
        } else if ((size_t)n < b->files.size()) {
            b->building = true;
            b->copied = (size_t)n;
            b->build_seconds = resume_build_seconds;
            host_logf(PS3MOD_LOG_INFO, "boot: the data cache is part-built (%ld of %zu files): the build resumes", n,
                      b->files.size());
        }
    }
    for (int k = 0; b->queueing && k < 2 && b->queued < b->files.size(); k++, b->queued++) {
        uint32_t p = game_qb_struct_new();
        game_qb_struct_add_string(p, qb_key("file"), b->files[b->queued].path.c_str());
        ps3mod_ctx c;
        host_ctx_init(&c);
        c.gpr[3] = p;
        host_call(&c, GAME_FN_CACHE_QUEUE, RA_BOOT);
        game_qb_struct_free(p);
    }
    if (!b->building || b->copied == b->files.size()) return;
    b->copy_budget += (double)b->total / (b->build_seconds * 60.0);
    size_t before = b->copied;
    while (b->copied < b->queued && b->copy_budget >= b->files[b->copied].size)
        b->copy_budget -= b->files[b->copied++].size;
    if (b->copied != before) write_index(b->copied);
    if (b->copied == b->files.size()) {
        host_logf(PS3MOD_LOG_INFO, "boot: data cache built (%zu files)", b->files.size());
    }
}

void game_boot_stop() {
    if (!b) return;
    if (!b->made_root.empty()) {
        std::error_code ec;
        fs::remove_all(b->made_root, ec);
    }
    for (const char* var : b->made_vars) plat_setenv(var, nullptr);
    delete b;
    b = nullptr;
}
