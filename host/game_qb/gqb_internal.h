// gqb_internal.h - process-wide state of the simulated QB machine and the helpers
// its files share: structure nodes, owned values, script instances and frames.
#pragma once

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "byte_order.h"
#include "game_qb.h"
#include "host.h"
#include "qb.h"
#include "qb_tokens.h"

#define GQB_NODE_REGION 65536u  // bytes of guest heap per node region (4096 nodes)
#define GQB_MAX_NEST 16         // nested spawns inside one run
#define GQB_MAX_FRAMES 64       // script calls deep in one instance
#define GQB_MAX_LOOPS 32        // open begin / repeat loops per frame

struct gqb_loop {
    uint32_t start;  // pc after the begin token
    int64_t left;    // iterations still to run, -1 forever, -2 not yet known
};

struct gqb_frame {
    uint32_t key;       // script running in this frame
    uint32_t record;    // its script record (u32 tag, size, size, body)
    uint32_t body;      // guest address of the body
    uint32_t size;      // body bytes
    uint32_t pc;        // offset of the next token
    uint32_t params;    // parameter structure, owned by the frame
    uint32_t object;    // object word while the frame runs
    bool fresh = true;  // its default parameters are still to be merged
    std::vector<gqb_loop> loops;
};

struct gqb_instance {
    uint32_t addr;  // guest object
    uint32_t id;
    std::vector<gqb_frame> frames;
    uint64_t wait_frame = 0;    // runs again in this frame or later
    double wait_until = 0;      // and at this simulated time or later
    bool wait_pending = false;  // set by Wait during a call
    bool running = false;       // inside its run loop (not re-entered)
    bool dead = false;          // ends at the end of the run (or now when not running)
    uint64_t last_run = 0;      // frame of its last run
};

struct gqb_cfunc {
    uint32_t key, entry, descriptor;
    game_qb_cfunc_fn fn;
    void* user;
};

struct gqb_image {
    uint32_t addr, size, file_key;
    std::vector<uint32_t> records;  // guest addresses of its root entries
};

struct gqb_state {
    bool installed = false;
    game_qb_options opt;
    ps3mod_ctx ctx;      // the game thread's context for frame work
    uint64_t frame = 0;  // frames seen by the module
    // structure nodes: 16-byte blocks in regions of guest heap, a live bit each
    std::vector<uint32_t> regions;  // sorted region bases
    std::vector<std::vector<uint64_t>> live;
    std::vector<uint32_t> free_nodes;
    uint32_t last_region = 0;       // base of the region of the last node looked up
    uint64_t* last_live = nullptr;  // and its live bits
    // CFunctions registered natively
    std::vector<gqb_cfunc*> cfuncs;  // index n: entry GAME_QB_CFUNC_BASE + 16 n
    // loaded files
    std::vector<gqb_image> images;
    // script instances in spawn order
    std::vector<gqb_instance*> instances;
    std::unordered_map<uint32_t, gqb_instance*> by_addr;
    gqb_instance* last_instance = nullptr;  // the last one looked up by address
    uint32_t next_id = 1;
    int nest = 0;  // runs on the native stack now
    game_qb_stats stats{};
    uint32_t key_wait = 0, key_seconds = 0, key_second = 0, key_params = 0;
    uint32_t node_fail_logged = 0;
};

extern gqb_state g_gqb;

// ---- structures and values (gqb_struct.cpp) ----
// A member node's fields (type byte 1 without its owned bit, name, value word, next member),
// through one guest pointer look-up; word by word where its 16 bytes are not all mapped.
struct gqb_member {
    uint32_t type, name, value, next;
};
inline gqb_member gqb_member_at(uint32_t m) {
    if (const uint8_t* p = (const uint8_t*)gm_ptr(m, 16))
        return {(uint32_t)(p[1] & 0x7F), get_be32(p + 4), get_be32(p + 8), get_be32(p + 12)};
    return {(uint32_t)(gm_read_u8(m + 1) & 0x7F), gm_read_u32(m + 4), gm_read_u32(m + 8), gm_read_u32(m + 12)};
}

uint32_t gqb_node_alloc();          // 16 zero bytes, or 0
bool gqb_node_release(uint32_t a);  // false when a is not a live node
bool gqb_is_node(uint32_t a);
void gqb_nodes_reset();
uint32_t gqb_struct_new();
void gqb_struct_destroy(uint32_t s);  // frees owned members and their payloads
void gqb_struct_free(uint32_t s);     // destroy + release the object
// Adds a member owning its payload word (payload types adopt the value); a named member
// replaces the payload of an earlier one of the same name. 0, or -1 (nothing adopted).
int gqb_struct_put(uint32_t s, uint32_t name, uint8_t type, uint32_t word);
// Same, but the value is deep-copied first (borrowed from another structure).
int gqb_struct_put_copy(uint32_t s, uint32_t name, uint8_t type, uint32_t word);
// Merges src's members into dst (copies); with only_missing, named members dst has are kept.
void gqb_struct_merge(uint32_t dst, uint32_t src, bool only_missing);
uint32_t gqb_member_find(uint32_t s, uint32_t name, uint32_t* type, uint32_t* value);
// Deep copy of a value word (payload types get new blocks); 0 for pointers it cannot copy.
uint32_t gqb_value_copy(uint8_t type, uint32_t word, int depth);
void gqb_value_free(uint8_t type, uint32_t word, int depth);
bool gqb_type_owned(uint8_t type);  // types whose word is a payload a member owns
uint32_t gqb_string_new(const char* s, size_t n);
uint32_t gqb_floats_new(const float* f, int n);
void gqb_register_struct_fns();

// ---- interpreter (gqb_vm.cpp) ----
void gqb_register_vm_fns();
void gqb_vm_install_cfuncs();  // Wait and SpawnScriptNow (after installed is set)
void gqb_vm_frame();           // runs every live instance once
void gqb_vm_reset();
gqb_instance* gqb_instance_of(uint32_t addr);
// Starts key in a new instance with a copy of params (without the script's own name item
// when skip_name) and runs it until it first waits; the instance while it runs, else 0.
uint32_t gqb_spawn(ps3mod_ctx* base, uint32_t key, uint32_t params, uint32_t calling, bool skip_name);

// ---- game_qb.cpp ----
// The symbol entry of key (0: none) with its type byte and value word (0 when none).
uint32_t gqb_symbol(uint32_t key, uint8_t* type, uint32_t* value);
uint32_t gqb_insert_call(ps3mod_ctx* base, uint32_t entry, uint32_t file_key);
