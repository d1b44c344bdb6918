/* modtest.h - "zqvg.modapi.test": the mod tests the script-mod host runs when its ini key
 * `test` names the mods to test ("*" every mod, else one mod id). qvhost test sets the key,
 * runs frames until `finished` and reads the records. One record per test case, in order.
 * Further keys: `test_only` (cases whose name, or whose file "mod/tests/x.lua", contains
 * it) and `test_fixtures` (a mod without save data starts from tests/fixtures/save.json). */
#ifndef QV_MODTEST_H
#define QV_MODTEST_H

#include "ps3mod.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZQVG_MODTEST_SERVICE "zqvg.modapi.test"
#define ZQVG_MODTEST_VERSION 2u

enum { ZQVG_MODTEST_PASSED = 0, ZQVG_MODTEST_FAILED = 1, ZQVG_MODTEST_ERROR = 2, ZQVG_MODTEST_SKIPPED = 3 };

/* One test case: a test.case / test.skip of a test file, or the file itself for the
 * assertions made outside any case. */
typedef struct zqvg_modtest_record {
    char mod[64];       /* mod id */
    char file[512];     /* path of the test file, or of the mod folder */
    char name[128];     /* the case's name; the file's ("tests/x.lua") for its own assertions */
    int32_t line;       /* where the case was declared (0 when unknown) */
    int32_t status;     /* ZQVG_MODTEST_* */
    double seconds;     /* how long it ran, on the real clock */
    char message[1024]; /* failures and errors, a "path:line: text" line each; a skip's reason */
    char log[4096];     /* the mod's log lines while it ran; a cut is said at the end */
} zqvg_modtest_record;

typedef struct zqvg_modtest_service {
    uint32_t size;    /* 0: sizeof(zqvg_modtest_service) */
    uint32_t version; /* 4: ZQVG_MODTEST_VERSION */
    /* 8: 1 once every selected mod's tests ran (0 before); cases so far in passed / failed
       (failed counts errors too) */
    int32_t (*finished)(int32_t* passed, int32_t* failed);
    /* 16: record index into out; 0, or -1 past the end */
    int32_t (*record)(int32_t index, zqvg_modtest_record* out);
    /* 24: files still running ("mod/tests/x.lua" each) into out, NUL-separated; their count */
    int32_t (*running)(char* out, uint32_t out_size);
} zqvg_modtest_service;

#ifdef __cplusplus
}
#endif

PS3MOD_CHECK(sizeof(zqvg_modtest_record) == 5840);
PS3MOD_CHECK(sizeof(zqvg_modtest_service) == 32);

#endif
