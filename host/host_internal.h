// host_internal.h - the reference host's process-wide state (one struct, g_host) and the
// functions its source files share. Not for use outside host/.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "host.h"
#include "platform/platform.h"
#include "services.h"

#define HOST_PAGE_SHIFT 16u  // 64 KiB guest pages
#define HOST_PAGE_WORDS ((1u << (32 - HOST_PAGE_SHIFT)) / 64u)
#define HOST_PLUGIN_MAGIC 0x51564850u

struct host_plugin {
    ps3mod_host table;  // first member: the pointer handed out is this record
    uint32_t magic;
    bool is_plugin;  // false: a table from host_table_new
    std::string stem, path, ini_path, mods_root, env_prefix;
    std::map<std::string, std::string> ini;  // lower-case key -> value
    std::mutex config_lock;
    std::set<std::string> interned;       // config_string results from the environment
    std::set<std::string> config_warned;  // "key=value" already reported unreadable
    plat_lib* lib;
    host_plugin_fns fns;
    ps3mod_info info;
    int32_t query_rc, init_rc;
    bool active, shut_down;
};

struct host_hook {
    uint32_t handle, entry;
    ps3mod_hook_fn fn;
    uint64_t user;
    int32_t kind;
    uint32_t sites[PS3MOD_MAX_CALL_SITES];
    uint32_t site_count;
    std::atomic<bool> enabled;
    host_plugin* owner;
};

// Hooks of one entry in chain order; never changed once published.
struct host_chain {
    std::vector<host_hook*> hooks;
};

struct host_function {
    uint32_t entry;
    std::atomic<host_native_fn> fn;
    std::atomic<void*> user;
    std::atomic<const host_chain*> chain;
};

// Entry -> function: open addressing in a power-of-two table at most half full (entry 0, never
// registered, marks a free slot). Copied and published whole on every change, so readers
// need no lock.
struct host_fn_map {
    std::vector<std::pair<uint32_t, host_function*>> slots;
    size_t count = 0;
    static size_t slot_of(uint32_t entry, size_t mask) {
        return (size_t)(((uint64_t)entry * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    }
    host_function* find(uint32_t entry) const {
        if (slots.empty()) return nullptr;
        size_t mask = slots.size() - 1;
        for (size_t i = slot_of(entry, mask);; i = (i + 1) & mask) {
            if (slots[i].first == entry) return slots[i].second;
            if (!slots[i].first) return nullptr;
        }
    }
    void put(uint32_t entry, host_function* f) {  // entry not in the table yet
        if (2 * (count + 1) > slots.size()) {
            std::vector<std::pair<uint32_t, host_function*>> old;
            old.swap(slots);
            slots.assign(old.empty() ? 64 : 2 * old.size(), {0u, nullptr});
            count = 0;
            for (const auto& s : old)
                if (s.first) put(s.first, s.second);
        }
        size_t mask = slots.size() - 1, i = slot_of(entry, mask);
        while (slots[i].first) i = (i + 1) & mask;
        slots[i] = {entry, f};
        count++;
    }
};

struct host_sub {
    uint32_t event;
    ps3mod_event_fn fn;
    uint64_t user;
    host_plugin* owner;
};

struct host_shot {
    std::string path;
    bool game_only;
};

struct host_scan_file {
    uint64_t size;
    int64_t mtime_ms;
};

struct host_state {
    bool exists;
    host_options opt;
    std::string exe_id;  // the table's exe id text

    // guest memory: one reserved range, committed regions marked in the page bitmap
    struct {
        uint8_t* base;
        uint64_t pages[HOST_PAGE_WORDS + 1];  // +1: an access ending past 4 GiB reads 0
    } mem;

    // guest heap: first-fit free list ordered by address, coalesced on free
    struct {
        std::mutex lock;
        uint32_t base, capacity, used;
        std::map<uint32_t, uint32_t> free_blocks;                          // address -> bytes
        std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> live;  // user address -> block
    } heap;

    // plug-ins and tables, in load order
    std::mutex plugins_lock;
    std::vector<host_plugin*> plugins;
    std::vector<host_module> modules;

    // guest functions and hooks: readers take the published map and chains without a lock
    struct {
        std::mutex lock;  // writers
        std::atomic<const host_fn_map*> map;
        std::vector<std::unique_ptr<host_fn_map>> maps;  // every published map, freed at shutdown
        std::vector<std::unique_ptr<host_function>> functions;
        std::vector<std::unique_ptr<host_chain>> chains;
        std::vector<std::unique_ptr<host_hook>> hooks;  // index = handle - 1
        uint32_t desc_next;                             // next free descriptor slot
        std::set<uint32_t> refused;                     // calls of unknown functions already logged
    } fns;

    // log
    struct {
        std::mutex lock;
        std::deque<std::string> lines;  // the latest HOST_LOG_LINES / HOST_LOG_BYTES
        size_t bytes;                   // text in lines
        std::atomic<bool> quiet;
    } log;

    // events: one host thread delivers; a request (one event, or a frame's events together)
    // waits until its delivery finished. Both sides spin briefly before they block.
    struct {
        std::mutex lock;
        std::condition_variable cv;
        std::mutex request_lock;  // one delivery at a time
        std::vector<host_sub> subs;
        plat_thread* thread;
        uint64_t thread_id;
        std::atomic<bool> pending, quit;  // set under lock, read by the spinning side without
        void (*job)(const void* arg);     // the deliveries of the request, run on the event thread
        const void* job_arg;
        uint64_t counts[8];
    } events;

    // display
    struct {
        std::mutex lock;
        ps3mod_display_info info;  // the full record, size 64
        uint32_t fill;
    } display;

    // game loop on the game thread
    struct {
        std::mutex lock;
        std::condition_variable cv;
        plat_thread* thread;
        bool pending, done, quit;
        uint64_t want_frames, ran;
        bool paced;
        std::atomic<bool> stop;
        std::atomic<uint64_t> frames;
        uint64_t sim_ns, vblanks_sim;
        std::atomic<uint64_t> clock_ns;  // sim_ns for other threads (the qvhost.clock service)
        // Frame n after the rates last changed ends at seg_ns + n / flip rate and has
        // seg_vblanks + n * vblank rate / flip rate vblanks behind it (rounded down).
        double seg_flip_hz, seg_vblank_hz;
        uint64_t seg_ns, seg_vblanks, seg_frames;
        bool ready_sent;
        ps3mod_ctx ctx;
        std::mutex pacing_lock;
        ps3mod_pacing pacing;
        bool have_pacing;
        uint32_t game_lock;  // vblanks a frame of the game's own lock holds (1: each vblank)
        std::mutex shots_lock;
        std::vector<host_shot> shots;
        uint32_t shot_serial;
    } loop;

    struct {
        std::mutex lock;
        std::map<std::pair<std::string, uint32_t>, std::pair<const void*, host_plugin*>> table;
    } services;

    struct {
        std::mutex lock;
        host_overlay lists;
        bool refuse;
    } overlay;
    struct {
        std::mutex lock;
        std::vector<host_draw_item> items;  // what the current frame drew (frame pixels)
    } picture;

    struct {
        std::mutex lock;
        std::map<uint32_t, std::pair<std::string, std::string>> keys;  // code -> name, label
        std::set<std::string> names;                                   // stable storage of key_name results
        ps3mod_input input;
        std::map<uint64_t, std::string> textures;
    } input;

    struct {
        std::mutex lock;
        std::map<std::string, host_scan_file> files, textures;  // relative path -> state
    } scan;
};

extern host_state g_host;

// host_core.cpp
host_plugin* host_plugin_of(ps3mod_host* table);  // NULL for a foreign table
void host_log_line(const char* stem, int level, const char* fmt, va_list ap);
void host_fill_table(host_plugin* p);
void host_withdraw(host_plugin* p);  // hooks off, events/services gone

// host_memory.cpp
int host_memory_create(uint32_t heap_size);
void host_memory_destroy();
void host_memory_fill_slots(ps3mod_host* t);
uint32_t slot_guest_alloc(ps3mod_host* host, uint32_t size, uint32_t align);
void slot_guest_free(ps3mod_host* host, uint32_t addr);

// host_hooks.cpp
void host_hooks_reset();  // an empty function map (at create and shut-down)
void host_hooks_disable_owner(host_plugin* p);
int32_t slot_hook_register(ps3mod_host* host, uint32_t entry, ps3mod_hook_fn fn, uint64_t user, int32_t kind,
                           const uint32_t* sites, uint32_t site_count);
int32_t slot_hook_register_handle(ps3mod_host* host, uint32_t entry, ps3mod_hook_fn fn, uint64_t user, int32_t kind,
                                  const uint32_t* sites, uint32_t site_count, uint32_t* handle);
void slot_hook_enable(ps3mod_host* host, uint32_t handle, int32_t on);
uint64_t slot_call_through(ps3mod_ctx* ctx, uint64_t hook_value);
int32_t slot_is_hookable(uint32_t addr);
uint64_t slot_guest_call(ps3mod_ctx* ctx, uint32_t descriptor, uint32_t argc, const uint64_t* args);
int32_t slot_guest_call_ex(ps3mod_ctx* ctx, ps3mod_call* call);

// host_loop.cpp
int host_loop_create();
void host_loop_stop_threads();
void host_events_drop_owner(host_plugin* p);
int32_t slot_display_info(ps3mod_display_info* info);
int32_t slot_event_subscribe(ps3mod_host* host, uint32_t event, ps3mod_event_fn fn, uint64_t user);
int32_t slot_set_pacing(ps3mod_host* host, const ps3mod_pacing* pacing);
int32_t slot_screenshot(ps3mod_host* host, const char* path, int32_t game_only);

// host_services.cpp
void host_services_reset();  // no services, default overlay, input and scan state
void host_services_drop_owner(host_plugin* p);
int32_t slot_service_register(ps3mod_host* host, const char* name, uint32_t version, const void* table);
const void* slot_service_lookup(ps3mod_host* host, const char* name, uint32_t version);
int32_t slot_mods_rescan(ps3mod_host* host, int32_t what, ps3mod_rescan* out);
int32_t slot_debug_lines(ps3mod_host* host, const ps3mod_line* items, uint32_t count, int32_t op);
int32_t slot_input_state(ps3mod_host* host, ps3mod_input* out);
const char* slot_key_name(uint32_t key);
int32_t slot_key_label(uint32_t key, char* buf, uint32_t size);
void slot_texture_redirect(ps3mod_host* host, uint64_t texture_key, const char* path);
void host_mods_scan(bool mods, bool textures, ps3mod_rescan* out);
// Draws the test frame with the overlay lists into rgba (w * h * 4 bytes).
void host_render_test_frame(uint8_t* rgba, uint32_t w, uint32_t h, bool game_only);

extern const qvhost_clock_service g_clock_service;  // host_loop.cpp
