// game_qb.h - the simulated game's QB machine in the reference host: the symbol
// table, insert, file loader and unload, structure functions, script instances,
// the interpreter of compiled script bytes, CFunctions, spawning and the local skater.
//
//   host_create(&o);
//   game_qb_install();                                 // table created in frame 1 by default
//   game_qb_cfunc_register("Record", record_fn, &seen);
//   game_qb_script_define("test_main", body.data(), body.size());
//   game_qb_spawn(qb_key("test_main"), 0, 0);          // runs until it first waits
//   host_run_frames(3, false);                         // spawned scripts run every frame
//
// Everything runs on the game thread. Result codes: 0 ok, negative GAME_QB_ERR_*.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "game_build.h"
#include "ps3mod.h"

// ---- guest functions and data the machine provides ------------------------------
// Calling conventions (r3.. integer arguments, result in r3):
//   QB_FN_INSERT insert (entry, file key) -> 1 taken, 0 refused (no table, bad entry)
//   loader entry GAME_QB_FN_LOAD_FILE, descriptor QB_DESC_LOAD_FILE:
//              (image, image, insert descriptor, file key, 0) -> 1 loaded, 0 refused
//   QB_FN_UNLOAD_FILE unload (image) -> 1 when the image's symbols were taken out, else 0
//   QB_FN_STRUCT_ALLOC allocate (size, 1) -> object or 0;  QB_FN_STRUCT_CONSTRUCT construct (object)
//   QB_FN_STRUCT_DESTROY destroy (structure);  QB_FN_STRUCT_FREE free (object)
//   QB_FN_STRUCT_ADD_INT / QB_FN_STRUCT_ADD_NAME / QB_FN_STRUCT_ADD_STRING / QB_FN_STRUCT_ADD_STRUCT add int / name / string / structure
//              (structure, name key or 0, value); QB_FN_STRUCT_ADD_FLOAT add float (structure, name; f1)
//              -> 1 added, 0 refused
//   QB_FN_SPAWN_NOW spawn now (params, calling script, 1): starts the script named by the first
//              unnamed name item of params and runs it until it first waits -> the instance
//              while it still runs, 0 when it finished, stopped or did not start
//   QB_FN_SCRIPT_CALL script call (instance, key, script record, params, object): the script runs
//              as a subroutine of the instance -> 1 called, 0 not
//   QB_FN_SCRIPT_START script start (new instance, key, script record, params, object) -> 1 / 0
//   QB_FN_LOCAL_SKATER local skater (skater manager) -> skater object or 0
// Both script entries take ownership of the params structure when they return 1.
// A CFunction is called through its descriptor: r2 = TOC word, r3 = params, r4 = calling
// script instance; its boolean result is the low bit of r3. What it adds to the structure
// at the instance's +28 are results of the calling script (its parameters).
//
// Interpreter rules beyond the token table (qb_tokens.h):
//   - a line `name = value` sets a parameter of the running script; `name ...` calls a
//     script (as a subroutine of the instance) or a CFunction; an unknown name is a call
//     answering false (logged once per name at detail level);
//   - `obj:Fn` / `<id>:Fn` runs Fn with the object word (+188) set to the object's key
//     (the simulated game has no object manager);
//   - an unnamed structure item among parameters is merged into them; default parameters
//     (items before the first end of line) fill in what the caller did not pass;
//   - a fast-if condition is a call (leading `not`s negate it) or an expression; calls and
//     expressions may be joined by and / or; a script call as a condition is true when made;
//   - `repeat N` runs the body N times (at least once), a bare `repeat` forever;
//   - `return items` merges the items into the caller's parameters and ends the script;
//   - `Wait N` waits N frames (at least 1; `frames` / `gameframe` flags accepted),
//     `Wait S seconds` (or `second`) at least S seconds of simulated time;
//   - SpawnScriptNow (and QB_FN_SPAWN_NOW) gives the new script the other parameters, or the
//     members of a `params` structure among them; its object is the caller's object.
// Bad bytecode (unknown token, truncated operand, jump outside the body, running off the
// end, a mixed array, division by zero, ...) or more than max_steps tokens in one run stop
// that script: "QB script <name> stopped: <reason> (offset N)" at warning level.

#define GAME_QB_FN_LOAD_FILE 0x0041C6B0u  // entry behind descriptor QB_DESC_LOAD_FILE
#define GAME_QB_RA_INTERP 0x0043E3A4u     // return address of calls made by the interpreter
#define GAME_QB_RA_SPAWN 0x00375A10u      // return address of the spawn function's script start
#define GAME_QB_RA_LOADER 0x0041C7F0u     // return address of the loader's inserts
#define GAME_QB_CFUNC_BASE 0x00E00000u    // entries of natively registered CFunctions, 16 apart
#define GAME_QB_CFUNC_MAX 0x00010000u
#define GAME_QB_FILE_KEY 0x67616D65u  // "game": file key of symbols defined through this API

// Bookkeeping words (not game addresses): the last integer member added through QB_FN_STRUCT_ADD_INT.
#define GAME_QB_LAST_INT_KEY 0x13E00000u
#define GAME_QB_LAST_INT_VALUE 0x13E00004u

// ---- script instance (guest object, GAME_QB_INSTANCE_SIZE bytes) -----------------
#define GAME_QB_INSTANCE_SIZE 256u
#define GAME_QB_INSTANCE_TAG 0x51425343u  // +0 "QBSC"
#define GAME_QB_INSTANCE_ID 4u            // +4 serial number, from 1
#define GAME_QB_INSTANCE_ROOT_KEY 8u      // +8 key of the script the instance was started with
#define GAME_QB_INSTANCE_PARAMS 28u       // +28 parameter structure of the running script
#define GAME_QB_INSTANCE_OBJECT 188u      // +188 the object the script runs on (0: none)
#define GAME_QB_INSTANCE_SCRIPT_KEY 204u  // +204 key of the script running in it now

// ---- local skater (minimal; the offsets the plug-ins read) -----------------------
#define GAME_QB_MANAGER_SIZE 528u  // +524 head of the skater list
#define GAME_QB_MANAGER_LIST 524u
#define GAME_QB_NODE_OBJECT 4u  // list node: +4 object (0xFFFFFFFF ends), +12 next
#define GAME_QB_NODE_NEXT 12u
#define GAME_QB_SKATER_SIZE 768u
// The skater object, its components and the score object use the layout of game_build.h
// (GAME_SKATER_*, GAME_OBJ_*, GAME_KEY_*_COMPONENT, GAME_STATE_*, GAME_TRICK_*, GAME_SCORE_*).
#define GAME_QB_SKATER_ROT 144u   // 3 rows of 4 floats
#define GAME_QB_SKATER_CORE 716u  // core component: +0 GAME_WORD_CORE_CLASS, +12 the skater
#define GAME_QB_CORE_SIZE 192u

struct game_qb_skater {
    uint32_t manager, node, object, core, state, trick, holder, score;  // guest addresses
};

// ---- install ----------------------------------------------------------------------

enum {
    GAME_QB_ERR_NO_HOST = -1,   // no host, or game_qb not installed
    GAME_QB_ERR_ARGS = -2,      // bad argument (NULL, empty, too long)
    GAME_QB_ERR_NO_TABLE = -3,  // the symbol table does not exist yet
    GAME_QB_ERR_MEMORY = -4,    // guest heap full, or no CFunction entries left
    GAME_QB_ERR_INSERT = -5     // the insert did not take (a hook refused it)
};

struct game_qb_options {
    uint64_t table_frame = 1;     // game frame (1 = the first) in which the table appears; 0: at install
    uint32_t max_steps = 200000;  // tokens one script may run per frame (and per spawn) without waiting
    bool make_skater = true;      // a local skater at install, unless QB_SKATER_ARG_WORD already holds a manager
};

// Registers every function above and the built-in CFunctions `Wait` and `SpawnScriptNow`
// into the current host and adds the game module. A second call while installed changes
// nothing and returns 0. Everything is forgotten at host_shutdown.
int game_qb_install(const game_qb_options* o = nullptr);
bool game_qb_installed();

// ---- symbol table -----------------------------------------------------------------

uint32_t game_qb_table();             // table address, 0 before it exists
uint32_t game_qb_table_create();      // creates it now if missing; its address (0: heap full)
uint32_t game_qb_find(uint32_t key);  // first entry of the key, 0 if none
// Defines a symbol of this API's file (GAME_QB_FILE_KEY) through the insert function.
int game_qb_define(uint32_t key, uint8_t type, uint32_t value);

// ---- CFunctions and scripts -------------------------------------------------------

struct game_qb_cfunc_call {
    ps3mod_ctx* ctx;  // the caller's context (r2 TOC, r3 params, r4 script)
    uint32_t params;  // parameter structure (0 for none)
    uint32_t script;  // calling script instance, or whatever the caller passed in r4
};
typedef bool (*game_qb_cfunc_fn)(const game_qb_cfunc_call* call, void* user);

// A CFunction symbol whose native code calls fn: a fresh entry (GAME_QB_CFUNC_BASE + 16 n)
// and descriptor. A later registration of the same name shadows the earlier one.
int game_qb_cfunc_register(const char* name, game_qb_cfunc_fn fn, void* user);
int game_qb_cfunc_register_key(uint32_t key, game_qb_cfunc_fn fn, void* user);
// The same at the game's own entry (hooks on it see every call); 0 picks a fresh one.
int game_qb_cfunc_register_at(uint32_t key, uint32_t entry, game_qb_cfunc_fn fn, void* user);
// Entry and descriptor of the last registered CFunction of a key (0 when unknown).
uint32_t game_qb_cfunc_entry(uint32_t key);
uint32_t game_qb_cfunc_descriptor(uint32_t key);

// A script symbol: a record (u32 CRC-32 of the body, size, size, body) holding a copy of
// the compiled body bytes.
int game_qb_script_define(const char* name, const uint8_t* body, size_t size);
int game_qb_script_define_key(uint32_t key, const uint8_t* body, size_t size);

// Copies a QB file image to the guest heap and loads it through the loader descriptor
// (r4 = file key for every root record). *image gets the guest address. 0 or an error.
int game_qb_load_image(const uint8_t* data, size_t size, uint32_t file_key, uint32_t* image);
// Unloads through QB_FN_UNLOAD_FILE (hooks see it); the image memory stays the caller's.
int game_qb_unload_image(uint32_t image);

// ---- running scripts --------------------------------------------------------------

// Spawns the script key with a copy of params (0: none) on object, as SpawnScriptNow does,
// through QB_FN_SCRIPT_START; it runs until it first waits. The instance while it runs, else 0.
uint32_t game_qb_spawn(uint32_t key, uint32_t params, uint32_t object);
size_t game_qb_running();                           // live instances
uint32_t game_qb_instance(size_t i);                // i-th live instance in spawn order, 0 past the end
uint32_t game_qb_find_instance(uint32_t root_key);  // first live instance started with that script
bool game_qb_instance_alive(uint32_t instance);
uint32_t game_qb_instance_params(uint32_t instance);  // the word at +28 (0 if not an instance)
void game_qb_kill(uint32_t instance);                 // ends it at once (not while it runs)

struct game_qb_stats {
    uint64_t tokens;    // tokens interpreted since install
    uint64_t calls;     // CFunction and script calls made by the interpreter
    uint64_t stopped;   // scripts stopped for bad bytecode or a runaway
    uint64_t finished;  // instances that ended normally
};
void game_qb_get_stats(game_qb_stats* out);

// ---- structures (the same code as the guest structure functions) -----------------

uint32_t game_qb_struct_new();         // allocated and constructed; 0 when the heap is full
void game_qb_struct_free(uint32_t s);  // destroyed and freed
int game_qb_struct_add_int(uint32_t s, uint32_t name, int32_t v);
int game_qb_struct_add_float(uint32_t s, uint32_t name, float v);
int game_qb_struct_add_name(uint32_t s, uint32_t name, uint32_t key);
int game_qb_struct_add_string(uint32_t s, uint32_t name, const char* text);  // copied
int game_qb_struct_add_struct(uint32_t s, uint32_t name, uint32_t sub);      // adopted
// A member by name (0: the first unnamed item): its address, type and value word.
uint32_t game_qb_member(uint32_t s, uint32_t name, uint32_t* type, uint32_t* value);
bool game_qb_member_int(uint32_t s, uint32_t name, int32_t* out);  // int, or float truncated
size_t game_qb_member_count(uint32_t s);
// An array read from guest memory by the game itself (the qb_array reader of common/ goes
// through a plug-in's host table, which the game side does not have): false for an invalid
// pointer. Element i as qb_array_element answers it.
bool game_qb_array(uint32_t a, struct qb_array* out);
uint32_t game_qb_array_element(const struct qb_array* a, uint32_t i);

// ---- local skater -----------------------------------------------------------------

// Makes the skater manager (word QB_SKATER_ARG_WORD; a manager already there is kept), one list
// node in front of its list and a local skater with its core, state and trick components,
// score holder and score object, all zero but the tags, identity rows and multiplier 1.
// An existing local skater is returned as it is. Other game parts add the fields they use
// (position, velocity, other objects in the list) to the same object.
int game_qb_skater_make(game_qb_skater* out);

// Where game_qb_skater_make_at puts the skater object (GAME_QB_SKATER_SIZE bytes) and its
// core component (GAME_QB_CORE_SIZE bytes): guest addresses, 0 for a block from the heap.
struct game_qb_skater_place {
    uint32_t object, core;
};
// As game_qb_skater_make with the blocks where place says (NULL: all from the heap); a
// placed block must be mapped and 16-aligned (else GAME_QB_ERR_ARGS, nothing made). Only
// a new skater is placed: an existing one is returned where it is.
int game_qb_skater_make_at(const game_qb_skater_place* place, game_qb_skater* out);
bool game_qb_skater_get(game_qb_skater* out);  // false when there is none
void game_qb_skater_drop();                    // QB_FN_LOCAL_SKATER answers 0 afterwards
