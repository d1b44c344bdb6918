/* modtest.h - "zqvg.modapi.test": the mod tests the script-mod host runs when its ini key
 * `test` names the mods to test ("*" every mod, else one mod id). qvhost test sets the key,
 * runs frames until `finished` and reads the records. One record per assertion, in order. */
#ifndef QV_MODTEST_H
#define QV_MODTEST_H

#include "ps3mod.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZQVG_MODTEST_SERVICE "zqvg.modapi.test"
#define ZQVG_MODTEST_VERSION 1u

typedef struct zqvg_modtest_record {
    char mod[64];      /* mod id */
    char file[512];    /* path of the test file, or of the mod folder */
    int32_t line;      /* 0 when unknown */
    int32_t ok;        /* 1 passed, 0 failed */
    char message[512]; /* failure text ("" for a pass) */
} zqvg_modtest_record;

typedef struct zqvg_modtest_service {
    uint32_t size;    /* 0: sizeof(zqvg_modtest_service) */
    uint32_t version; /* 4: ZQVG_MODTEST_VERSION */
    /* 8: 1 once every selected mod's tests ran (0 before); counts so far in passed / failed */
    int32_t (*finished)(int32_t* passed, int32_t* failed);
    /* 16: record index into out; 0, or -1 past the end */
    int32_t (*record)(int32_t index, zqvg_modtest_record* out);
    /* 24: files still running ("mod/tests/x.lua" each) into out, NUL-separated; their count */
    int32_t (*running)(char* out, uint32_t out_size);
} zqvg_modtest_service;

#ifdef __cplusplus
}
#endif

PS3MOD_CHECK(sizeof(zqvg_modtest_record) == 1096);
PS3MOD_CHECK(sizeof(zqvg_modtest_service) == 32);

#endif
