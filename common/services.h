/* services.h - the service tables plug-ins register with the host and look up by
 * name and version (service_register / service_lookup). A table is static data of
 * the registering plug-in: u32 size, u32 version, then function pointers. Texts are
 * NUL-terminated UTF-8 owned by the caller; the callee copies what it keeps. */
#ifndef QV_SERVICES_H
#define QV_SERVICES_H

#include "ps3mod.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Completion of a queued request: runs once, on the game thread. */
typedef void (*zqvg_done_fn)(void* user, int32_t code, const char* json);
typedef void (*zqvg_frame_fn)(ps3mod_ctx* ctx, uint64_t frame, double dt, void* user);
typedef void (*zqvg_job_fn)(ps3mod_ctx* ctx, void* arg);
typedef void (*zqvg_log_sink_fn)(void* user, int32_t level, const char* mod_id, const char* file, int32_t line,
                                 const char* message);
/* Picks requests to cancel by their completion's user: non-zero cancels. */
typedef int32_t (*zqvg_match_fn)(void* user, void* arg);

/* "zqvg.game", registered by the script-mod host: a game-thread toolkit. */
#define ZQVG_GAME_SERVICE "zqvg.game"
#define ZQVG_GAME_VERSION 3u
#define ZQVG_GAME_VERSION_2 2u /* the same table without global_json (size 104) */
#define ZQVG_GAME_VERSION_1 1u /* the same table without cancel (size 96) */
#define ZQVG_FRAME_CALLBACKS 64
typedef struct zqvg_game_service {
    uint32_t size;    /* 0: sizeof(zqvg_game_service) */
    uint32_t version; /* 4: ZQVG_GAME_VERSION */
    /* 8: handle 1..64, 0 when fn is NULL or every slot is taken; any thread */
    int32_t (*add_frame_callback)(zqvg_frame_fn fn, void* user);
    void (*remove_frame_callback)(int32_t handle);            /* 16: other handles ignored */
    int32_t (*run_on_game_thread)(zqvg_job_fn fn, void* arg); /* 24: 0 queued, -1 no fn, -2 full */
    int32_t (*is_game_thread)(void);                          /* 32 */
    uint32_t (*key)(const char* name);                        /* 40: QB key, 0 for NULL */
    /* 48: game thread only. 1/0 the call's ok flag, -4 still running, -2 bad params,
     * -3 error, -1 wrong thread or missing argument; out gets the results JSON */
    int32_t (*qb_call_json)(ps3mod_ctx* ctx, const char* script, const char* params_json, const char* object, char* out,
                            uint32_t out_size);
    int32_t (*get_int_global)(const char* name, int32_t* out); /* 56: 0, or -1 */
    int32_t (*get_float_global)(const char* name, float* out); /* 64: float or int global */
    int32_t (*skater_position)(float* xyz);                    /* 72: -1 without a skater */
    int32_t (*skater_velocity)(float* xyz);                    /* 80 */
    /* 88: any thread; 0 queued, -1 no script name or memory, -2 full */
    int32_t (*qb_run)(const char* script, const char* params_json, const char* object, zqvg_done_fn done, void* user);
    /* 96 (version 2): any thread; every qb_run request still running whose completion is
     * done and whose user match answers non-zero for ends at the next frame: its completion
     * gets ZQVG_CANCELLED and "\"cancelled\"", its call slot and stub are free again.
     * 0 queued, -1 no done or match, -2 full */
    int32_t (*cancel)(zqvg_done_fn done, zqvg_match_fn match, void* arg);
    /* 104 (version 3): game thread only; the value of a QB global as JSON, as qb.get_global
     * gives it (a name as its text when known, else "#xxxxxxxx"). 0, -1 wrong thread, no name
     * or no such global, -2 out too small (out is then "") */
    int32_t (*global_json)(const char* name, char* out, uint32_t out_size);
} zqvg_game_service;
#define ZQVG_GAME_SIZE_1 96u
#define ZQVG_GAME_SIZE_2 104u
#define ZQVG_CANCELLED (-5) /* completion code of a cancelled request */

/* "zqvg.modapi", registered by the script-mod host: control of the script mods. */
#define ZQVG_MODAPI_SERVICE "zqvg.modapi"
#define ZQVG_MODAPI_VERSION 2u
#define ZQVG_MODAPI_VERSION_1 1u /* the same table without mods (size 40) */
typedef struct zqvg_modapi_service {
    uint32_t size;                         /* 0: sizeof(zqvg_modapi_service) */
    uint32_t version;                      /* 4: ZQVG_MODAPI_VERSION */
    int32_t (*reload)(const char* mod_id); /* 8: NULL all; 0, -1 memory, -2 full */
    /* 16: any thread; args_json NULL means "[]"; 0 queued, -1 missing id/name or memory, -2 full */
    int32_t (*call_export)(const char* mod_id, const char* name, const char* args_json, zqvg_done_fn done, void* user);
    void (*set_log_sink)(zqvg_log_sink_fn fn, void* user); /* 24: replaces the previous sink */
    int32_t (*status)(int32_t* failed);                    /* 32: running mods */
    /* 40 (version 2): any thread; done gets, on the game thread, a JSON array with one object
     * a mod: id, name, state, frame_ms, frame_max_ms, mem_kb, qb_calls, errors. The first call
     * switches the profile on. 0 queued, -1 no done, -2 full */
    int32_t (*mods)(zqvg_done_fn done, void* user);
} zqvg_modapi_service;
#define ZQVG_MODAPI_SIZE_1 40u

/* "zqvg.livelink", registered by the live link. */
#define ZQVG_LIVELINK_SERVICE "zqvg.livelink"
#define ZQVG_LIVELINK_VERSION 1u
typedef struct zqvg_livelink_service {
    uint32_t size;    /* 0: sizeof(zqvg_livelink_service) */
    uint32_t version; /* 4: ZQVG_LIVELINK_VERSION */
    /* 8: queues {"ev":"mod","mod":source,"name":name,"data":payload} for the editor; any thread */
    void (*emit)(const char* source, const char* name, const char* payload_json);
    int32_t (*active)(void); /* 16: non-zero while the server runs */
} zqvg_livelink_service;

/* "qvhost.clock", registered by a host that runs the game on a clock of its own (the
 * reference host's simulated clock): the seconds plug-ins time game events by. Without
 * it they use the performance counter. */
#define QVHOST_CLOCK_SERVICE "qvhost.clock"
#define QVHOST_CLOCK_VERSION 1u
typedef struct qvhost_clock_service {
    uint32_t size;           /* 0: sizeof(qvhost_clock_service) */
    uint32_t version;        /* 4: QVHOST_CLOCK_VERSION */
    double (*seconds)(void); /* 8: any thread; never goes down */
} qvhost_clock_service;

#ifdef __cplusplus
}
#endif

PS3MOD_CHECK(sizeof(zqvg_game_service) == 112);
PS3MOD_AT(zqvg_game_service, add_frame_callback, 8);
PS3MOD_AT(zqvg_game_service, qb_call_json, 48);
PS3MOD_AT(zqvg_game_service, qb_run, 88);
PS3MOD_AT(zqvg_game_service, cancel, ZQVG_GAME_SIZE_1);
PS3MOD_AT(zqvg_game_service, global_json, ZQVG_GAME_SIZE_2);
PS3MOD_CHECK(sizeof(zqvg_modapi_service) == 48);
PS3MOD_AT(zqvg_modapi_service, mods, ZQVG_MODAPI_SIZE_1);
PS3MOD_AT(zqvg_modapi_service, reload, 8);
PS3MOD_AT(zqvg_modapi_service, status, 32);
PS3MOD_CHECK(sizeof(zqvg_livelink_service) == 24);
PS3MOD_AT(zqvg_livelink_service, emit, 8);
PS3MOD_AT(zqvg_livelink_service, active, 16);
PS3MOD_CHECK(sizeof(qvhost_clock_service) == 16);

#endif
