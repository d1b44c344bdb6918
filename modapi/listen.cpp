// listen.cpp - the listen registry: event names with per-mod and total
// counts, the shared tap-key set and the switching of the tap hooks.
#include "modapi.h"
#include "qb.h"

#include <lua.hpp>

#include <cstdlib>
#include <cstring>

struct listen_name {
    char* text;
    int total;
};

// A slot stays used after its count falls back to 0; only listen_reset clears it. Probe chains
// therefore never get holes, which tap_find relies on.
struct tap_slot {
    uint32_t key;
    int count;
    bool used;
};

static listen_name g_names[MODAPI_MAX_LISTEN_NAMES];
static int g_name_count;
static tap_slot g_taps[1024];
// Number of slots whose count is above 0. While it is 0, listen_tap_key answers without touching
// the table.
static int g_tap_positive;
static int g_event_total, g_script_total;
static uint32_t g_tap_hook_a, g_tap_hook_b;

// A start of the plug-in begins with no listens, whatever a run before it in the same
// process left (a library the system kept loaded keeps its statics).
void listen_reset() {
    // The texts are strdup copies owned by this table, so they are freed before the memset wipes
    // the pointers.
    for (int i = 0; i < g_name_count; i++) free(g_names[i].text);
    memset(g_names, 0, sizeof g_names);
    memset(g_taps, 0, sizeof g_taps);
    g_name_count = g_tap_positive = g_event_total = g_script_total = 0;
}

void listen_set_tap_hooks(uint32_t a, uint32_t b) {
    g_tap_hook_a = a;
    g_tap_hook_b = b;
}

int listen_find(const char* name) {
    for (int i = 0; i < g_name_count; i++)
        if (strcmp(g_names[i].text, name) == 0) return i;
    return -1;
}

int listen_total(int index) { return index >= 0 && index < g_name_count ? g_names[index].total : 0; }

// Open addressing over 1024 slots: 512 steps of two neighbours visit each slot once. Key
// 0x00010003 has low half 3, and 3 * 433 = 1299 gives home 275, so the search goes 275, 276, 277
// and on, wrapping at 1024.
static tap_slot* tap_find(uint32_t key, bool create) {
    uint32_t home = ((key & 0xFFFF) * 433u) & 0x3FF;
    for (int step = 0; step < 512; step++) {
        for (int j = 0; j < 2; j++) {
            tap_slot* s = &g_taps[(home + 2 * step + j) & 0x3FF];
            if (s->used && s->key == key) return s;
            if (!s->used) {
                // An unused slot ends the chain: the key would have been placed here if it had
                // ever been added.
                if (!create) return nullptr;
                s->used = true;
                s->key = key;
                s->count = 0;
                return s;
            }
        }
    }
    return nullptr;
}

bool listen_tap_key(uint32_t key) {
    if (g_tap_positive == 0) return false;
    tap_slot* s = tap_find(key, false);
    return s && s->count > 0;
}

// Clamps the count at 0 and moves g_tap_positive only when the count crosses between zero and
// positive. Going from 1 to 2 leaves it alone, 1 to 0 lowers it by one.
static void tap_change(uint32_t key, int delta) {
    tap_slot* s = tap_find(key, true);
    if (!s) return;
    bool was = s->count > 0;
    s->count += delta;
    if (s->count < 0) s->count = 0;
    bool now = s->count > 0;
    if (was != now) g_tap_positive += now ? 1 : -1;
}

// Switches whichever hooks have been set; an id of 0 means there is none to switch.
static void set_script_taps(bool on) {
    ps3mod_host* h = g_modapi.host;
    if (!h || !h->hook_enable) return;
    if (g_tap_hook_a) h->hook_enable(h, g_tap_hook_a, on ? 1 : 0);
    if (g_tap_hook_b) h->hook_enable(h, g_tap_hook_b, on ? 1 : 0);
}

void listen_change(mod_record* m, const char* name, int delta, const char* via) {
    int idx = listen_find(name);
    if (idx < 0) {
        if (g_name_count >= MODAPI_MAX_LISTEN_NAMES) return;  // full: ignored
        char* copy = strdup(name);
        if (!copy) return;
        // Names are added but not removed before a reset, so an index stays valid for the per-mod
        // arrays that use it.
        idx = g_name_count++;
        g_names[idx].text = copy;
        g_names[idx].total = 0;
    }
    g_names[idx].total += delta;
    if (m) {
        m->listen_counts[idx] += delta;
        int v = via ? listen_find(via) : -1;
        // listen_via holds the index plus one, so that 0 can mean none: a via name at index 4 is
        // stored as 5. The first one recorded stays until the mod's count for this name drops to
        // 0.
        if (m->listen_counts[idx] <= 0) m->listen_via[idx] = 0;
        else if (delta > 0 && !m->listen_via[idx] && v >= 0 && v != idx) m->listen_via[idx] = (short)(v + 1);
    }
    const char* colon = strchr(name, ':');
    if (!colon) return;
    size_t plen = (size_t)(colon - name);
    const char* rest = colon + 1;
    uint32_t key = qb_key_of_text(rest, strlen(rest));
    if (plen == 5 && memcmp(name, "event", 5) == 0) {
        tap_change(key, delta);
        bool was = g_event_total > 0;
        g_event_total += delta;
        // The funnel is switched only when the total crosses zero, not on each listen.
        if (was != (g_event_total > 0)) events_set_funnel(g_event_total > 0);
    } else if (plen == 6 && memcmp(name, "script", 6) == 0) {
        tap_change(key, delta);
        bool was = g_script_total > 0;
        g_script_total += delta;
        if (was != (g_script_total > 0)) set_script_taps(g_script_total > 0);
    } else if (plen == 5 && memcmp(name, "cfunc", 5) == 0) {
        tap_change(key, delta);
        if (delta > 0) events_cfunc_tap(m, rest, key);
    }
}

// Hands back the mod's whole count in one negative change, so totals, tap keys and hook switching
// follow the same path as ordinary removals.
void listen_release_mod(mod_record* m) {
    for (int i = 0; i < g_name_count; i++) {
        int n = m->listen_counts[i];
        if (n > 0) listen_change(m, g_names[i].text, -n);
        m->listen_counts[i] = 0;
        m->listen_via[i] = 0;
    }
}

const char* listen_label(const mod_record* m, int idx) {
    int v = m->listen_via[idx] - 1;
    return v >= 0 && v < g_name_count ? g_names[v].text : g_names[idx].text;
}

int modapi_listen(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    lua_Integer delta = luaL_checkinteger(L, 2);
    const char* via = luaL_optstring(L, 3, nullptr);
    mod_record* m = mod_of_state(L);
    // Only the sign of delta counts: 5 and 0 both add one listen, -3 removes one.
    listen_change(m, name, delta >= 0 ? 1 : -1, via);
    return 0;
}
