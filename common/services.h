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

#define ZQVG_GAME_SERVICE "zqvg.game"
#define ZQVG_GAME_VERSION 1u

/* "zqvg.livelink", registered by the live link. */
#define ZQVG_LIVELINK_SERVICE "zqvg.livelink"
#define ZQVG_LIVELINK_VERSION 1u
typedef struct zqvg_livelink_service {
    uint32_t size;               /* 0: sizeof(zqvg_livelink_service) */
    uint32_t version;            /* 4: ZQVG_LIVELINK_VERSION */
    /* 8: queues {"ev":"mod","mod":source,"name":name,"data":payload} for the editor; any thread */
    void (*emit)(const char* source, const char* name, const char* payload_json);
    int32_t (*active)(void);     /* 16: non-zero while the server runs */
} zqvg_livelink_service;

#ifdef __cplusplus
}
#endif

PS3MOD_CHECK(sizeof(zqvg_livelink_service) == 24);
PS3MOD_AT(zqvg_livelink_service, emit, 8);
PS3MOD_AT(zqvg_livelink_service, active, 16);

#endif
