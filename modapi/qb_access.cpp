// qb_access.cpp - QB keys, the process-wide name registry and read-only
// symbol and structure lookups in guest memory.
#include "qb_access.h"

#include "platform/platform.h"

#include <cstdlib>
#include <cstring>

// Turns text into 32-bit QB keys, remembers the text behind them, and looks keys up in guest
// memory. qba_key_of_text joins the first two steps by hashing a name and then registering it, so
// qba_name_find can later turn the key back into text. The registry has its own spin lock. The
// symbol and structure readers go through the table kept by qba_init and return 0 until it is set.
static ps3mod_host* g_host;

void qba_init(ps3mod_host* host) { g_host = host; }

// ---- keys -----------------------------------------------------------------

static uint32_t crc_table[256];
static bool crc_ready;

// Byte table of the reflected CRC-32. Entry 128, for example, shifts down to 1 in seven rounds and
// becomes 0xEDB88320 in the eighth.
static void crc_build() {
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        crc_table[n] = c;
    }
    crc_ready = true;
}

// There is no final inversion, so the result differs from the usual CRC-32, and empty text gives
// 0xFFFFFFFF. Case and slash direction do not matter: "Scripts/A" and "scripts\a" share a key.
uint32_t qba_key(const char* text, size_t len) {
    if (!crc_ready) crc_build();
    uint32_t h = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; i++) {
        uint8_t c = (uint8_t)text[i];
        if (c >= 'A' && c <= 'Z') c |= 0x20;
        else if (c == '/') c = '\\';
        h = (h >> 8) ^ crc_table[(h ^ c) & 0xFF];
    }
    return h;
}

static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "#0000001f" returns 31 and registers nothing. "#1f" and "#0000000g" are not literals, so they
// are hashed and registered as ordinary names.
uint32_t qba_key_of_text(const char* text, size_t len) {
    if (len == 9 && text[0] == '#') {
        uint32_t v = 0;
        bool ok = true;
        for (int i = 1; i < 9 && ok; i++) {
            int d = hexval(text[i]);
            if (d < 0) ok = false;
            else v = v * 16 + (uint32_t)d;
        }
        if (ok) return v;
    }
    uint32_t k = qba_key(text, len);
    qba_name_add(k, text, len);
    return k;
}

// ---- name registry: open addressing, power-of-two capacity ------------------

struct name_slot {
    uint32_t key;
    char* text;  // NULL = empty slot
};
static name_slot* g_names;
static uint32_t g_names_cap, g_names_count;
static plat_spin g_names_lock;

// Takes ownership of text. The caller must ensure a free slot and an absent key, since neither is
// checked here.
static void names_put(name_slot* slots, uint32_t cap, uint32_t key, char* text) {
    uint32_t i = (key * 0x9E3779B1u) & (cap - 1);
    while (slots[i].text) i = (i + 1) & (cap - 1);
    slots[i].key = key;
    slots[i].text = text;
}

// The first text stored for a key stays. Later texts with the same key are ignored, as are lengths
// outside 1 to 256.
void qba_name_add(uint32_t key, const char* text, size_t len) {
    if (len < 1 || len > 256) return;
    plat_spin_lock(&g_names_lock);
    if (g_names) {
        uint32_t i = (key * 0x9E3779B1u) & (g_names_cap - 1);
        while (g_names[i].text) {
            if (g_names[i].key == key) {
                plat_spin_unlock(&g_names_lock);
                return;
            }
            i = (i + 1) & (g_names_cap - 1);
        }
    }
    // Keeps the table at most half full, so each probe loop meets an empty slot. With 1024 slots
    // the 511th name still fits (2 * 511 + 2 = 1024), and the 512th doubles the table.
    uint32_t cap = g_names ? g_names_cap : 1024;
    while (cap < 2 * (g_names_count + 1) + 2) cap *= 2;
    if (!g_names || cap != g_names_cap) {
        name_slot* grown = (name_slot*)calloc(cap, sizeof(name_slot));
        if (!grown) {
            plat_spin_unlock(&g_names_lock);
            return;
        }
        // Moves the text pointers without copying the text, so pointers already returned by
        // qba_name_find survive growth.
        for (uint32_t i = 0; g_names && i < g_names_cap; i++)
            if (g_names[i].text) names_put(grown, cap, g_names[i].key, g_names[i].text);
        free(g_names);
        g_names = grown;
        g_names_cap = cap;
    }
    char* copy = (char*)malloc(len + 1);
    if (copy) {
        memcpy(copy, text, len);
        copy[len] = 0;
        names_put(g_names, g_names_cap, key, copy);
        g_names_count++;
    }
    plat_spin_unlock(&g_names_lock);
}

const char* qba_name_find(uint32_t key) {
    const char* found = nullptr;
    plat_spin_lock(&g_names_lock);
    if (g_names) {
        uint32_t i = (key * 0x9E3779B1u) & (g_names_cap - 1);
        while (g_names[i].text) {
            if (g_names[i].key == key) {
                found = g_names[i].text;  // entries are never removed
                break;
            }
            i = (i + 1) & (g_names_cap - 1);
        }
    }
    plat_spin_unlock(&g_names_lock);
    return found;
}

const char* qba_type_name(uint32_t type) {
    switch (type) {
    case 1: return "int";
    case 2: return "float";
    case 3: return "string";
    case 4: return "localstring";
    case 5: return "pair";
    case 6: return "vector";
    case 7: return "script";
    case 8: return "cfunc";
    case 9: return "member";
    case 10: return "struct";
    case 12: return "array";
    case 13: return "name";
    case 26: return "wstring";
    default: return "other";
    }
}

// ---- symbols and structures -------------------------------------------------

bool qba_ptr_ok(uint32_t addr) { return addr >= 0x00010000u && addr < 0xF0000000u; }

// The low 15 bits of the key choose one of 32768 chains: 0x12348001 goes to chain 1, at table + 4.
// The step limit ends the walk even if a chain loops.
uint32_t qba_symbol_find(uint32_t key) {
    if (!g_host) return 0;
    uint32_t table = g_host->read_u32(QB_SYMBOL_TABLE_PTR);
    if (!qba_ptr_ok(table)) return 0;
    uint32_t e = g_host->read_u32(table + 4 * (key & 0x7FFF));
    for (int n = 0; n < 100000 && qba_ptr_ok(e); n++) {
        if (g_host->read_u32(e + 4) == key) return e;
        e = g_host->read_u32(e + 16);
    }
    return 0;
}

uint32_t qba_symbol_type(uint32_t entry) { return entry && g_host ? g_host->read_u8(entry + 2) : 0; }
uint32_t qba_symbol_value(uint32_t entry) { return entry && g_host ? g_host->read_u32(entry + 12) : 0; }
uint32_t qba_symbol_file(uint32_t entry) { return entry && g_host ? g_host->read_u32(entry + 8) : 0; }

// When the key is absent, *type and *value are left untouched. The top bit of the type byte is
// masked off, so 0x8A reads as 10, a struct.
uint32_t qba_struct_find_member(uint32_t structure, uint32_t key, uint32_t* type, uint32_t* value) {
    if (!g_host || !qba_ptr_ok(structure)) return 0;
    uint32_t m = g_host->read_u32(structure + 4);
    for (int n = 0; n < 4096 && qba_ptr_ok(m); n++) {
        if (g_host->read_u32(m + 4) == key) {
            if (type) *type = g_host->read_u8(m + 1) & 0x7F;
            if (value) *value = g_host->read_u32(m + 8);
            return m;
        }
        m = g_host->read_u32(m + 12);
    }
    return 0;
}
