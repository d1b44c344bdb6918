// qb_key.cpp - QB keys (folded CRC-32, slice-by-8), the name registry, type
// names and the conversion of 16-bit texts.
#include "qb.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/platform.h"
#include "utf8.h"

// ---- CRC tables -----------------------------------------------------------

namespace {

// Entry t[s][b] is what byte b adds to the CRC state once s more bytes have followed it, so eight
// lookups XORed together advance the state by eight bytes.
struct crc_tables {
    uint32_t t[8][256];
};

// Built by the lambda on the first call; C++ runs a function-local static's initializer once even
// when threads race here.
const crc_tables& tables() {
    static const crc_tables tab = [] {
        crc_tables c{};
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t v = n;
            for (int k = 0; k < 8; k++) v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
            c.t[0][n] = v;
        }
        // Needs t[0] complete first, since the lookup can hit any of its 256 entries. Each step
        // pushes the entry through one more zero byte.
        for (uint32_t n = 0; n < 256; n++)
            for (int s = 1; s < 8; s++) c.t[s][n] = (c.t[s - 1][n] >> 8) ^ c.t[0][c.t[s - 1][n] & 0xFF];
        return c;
    }();
    return tab;
}

// Must fold exactly as fold8 does: crc_run uses this for the tail, and a difference would make a
// key depend on where a letter stands.
inline uint8_t fold_byte(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c | 0x20;
    if (c == '/') return '\\';
    return c;
}

// Folds eight bytes at once: 'A'..'Z' get 0x20, '/' becomes '\'; bytes with
// the top bit set are left alone.
inline uint64_t fold8(uint64_t x) {
    const uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    uint64_t low7 = x & ~high;
    // Adding 0x3F sets a byte's top bit from 'A' (0x41) upwards, and adding 0x25 below sets it
    // from 0x5B, just past 'Z'. With seven-bit inputs no sum carries into the next byte.
    uint64_t ge_a = (low7 + ones * (0x80 - 'A')) & high;
    uint64_t gt_z = (low7 + ones * (0x80 - 'Z' - 1)) & high;
    uint64_t upper = ge_a & ~gt_z & ~x & high;
    uint64_t t = low7 ^ (ones * '/');
    // The top bit ends up clear only in bytes where t is zero, that is where the low seven bits
    // equal '/'.
    uint64_t nonzero = (((t & ~high) + ~high) | t) & high;
    uint64_t slash = ~nonzero & ~x & high;
    // A 0x80 flag shifted by 2 is the 0x20 case bit; shifted by 7 it is 1, times 0x73, which turns
    // 0x2F into 0x5C.
    return (x | (upper >> 2)) ^ ((slash >> 7) * ('/' ^ '\\'));
}

// Puts the first byte in the lowest bits on either byte order, as crc_run expects; memcpy allows
// any alignment.
inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// Takes and returns the raw state: the caller supplies the start value and does any final
// inversion.
template <bool Fold>
uint32_t crc_run(uint32_t h, const uint8_t* p, size_t n) {
    const crc_tables& c = tables();
    while (n >= 8) {
        uint64_t x = load_le64(p);
        if (Fold) x = fold8(x);
        uint32_t lo = (uint32_t)x ^ h, hi = (uint32_t)(x >> 32);
        // The first byte has seven more behind it in this block, hence t[7]; the last has none,
        // hence t[0].
        h = c.t[7][lo & 0xFF] ^ c.t[6][(lo >> 8) & 0xFF] ^ c.t[5][(lo >> 16) & 0xFF] ^ c.t[4][lo >> 24] ^
            c.t[3][hi & 0xFF] ^ c.t[2][(hi >> 8) & 0xFF] ^ c.t[1][(hi >> 16) & 0xFF] ^ c.t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) {
        uint8_t b = Fold ? fold_byte(*p++) : *p++;
        h = (h >> 8) ^ c.t[0][(h ^ b) & 0xFF];
    }
    return h;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Leaves out the final inversion, so "123456789" gives 0x340BC6D9 where qb_crc32 gives 0xCBF43926.
// Empty text gives 0xFFFFFFFF, NULL gives 0.
uint32_t qb_key(const char* text, size_t len) {
    if (!text) return 0;
    return crc_run<true>(0xFFFFFFFFu, (const uint8_t*)text, len);
}

uint32_t qb_key(const char* text) {
    if (!text) return 0;
    return qb_key(text, strlen(text));
}

uint32_t qb_crc32(const void* data, size_t len) { return ~crc_run<false>(0xFFFFFFFFu, (const uint8_t*)data, len); }

// Accepts '#' and exactly eight hex digits, such as "#0000001f" for 0x1F; *key is written only on
// success.
bool qb_key_literal(const char* text, size_t len, uint32_t* key) {
    if (!text || len != 9 || text[0] != '#') return false;
    uint32_t v = 0;
    for (size_t i = 1; i < 9; i++) {
        int d = hex_digit(text[i]);
        if (d < 0) return false;
        v = v << 4 | (uint32_t)d;
    }
    *key = v;
    return true;
}

// A literal is returned as it stands and not registered, since it carries no name.
uint32_t qb_key_of_text(const char* text, size_t len) {
    uint32_t key;
    if (qb_key_literal(text, len, &key)) return key;
    key = qb_key(text, len);
    if (text) name_registry_add(key, text, len);
    return key;
}

// ---- name registry --------------------------------------------------------

namespace {

struct name_slot {
    uint32_t key;
    char* text;  // NULL: empty slot
};

struct name_registry {
    plat_spin lock;
    name_slot* slots;
    size_t capacity;  // power of two, 0 before the first name
    size_t count;
};

name_registry g_names = {{0}, nullptr, 0, 0};

// The mask acts as a modulo only because capacity is a power of two.
inline size_t home_slot(uint32_t key, size_t capacity) {
    return (size_t)(uint32_t)(key * 0x9E3779B1u) & (capacity - 1);
}

// Checks neither for a duplicate key nor for a full table; the caller ensures both.
void place(name_slot* slots, size_t capacity, uint32_t key, char* text) {
    size_t i = home_slot(key, capacity);
    while (slots[i].text) i = (i + 1) & (capacity - 1);
    slots[i].key = key;
    slots[i].text = text;
}

// Makes room for one more pair under the lock; false when memory ran out.
bool reserve_one(name_registry* r) {
    // Keeps the table under half full so that probing meets an empty slot: 1024 slots hold 511
    // names, and the 512th doubles them.
    size_t want = r->capacity ? r->capacity : 1024;
    while (want < 2 * (r->count + 1) + 2) want *= 2;
    if (want == r->capacity) return true;
    name_slot* slots = (name_slot*)calloc(want, sizeof(name_slot));
    if (!slots) return false;
    for (size_t i = 0; i < r->capacity; i++)
        if (r->slots[i].text) place(slots, want, r->slots[i].key, r->slots[i].text);
    // Frees only the old array; the texts now belong to the new one.
    free(r->slots);
    r->slots = slots;
    r->capacity = want;
    return true;
}

const char* find_locked(const name_registry* r, uint32_t key) {
    if (!r->capacity) return nullptr;
    for (size_t i = home_slot(key, r->capacity);; i = (i + 1) & (r->capacity - 1)) {
        if (!r->slots[i].text) return nullptr;
        if (r->slots[i].key == key) return r->slots[i].text;
    }
}

}  // namespace

// The first text for a key stays; later ones, and names that find no memory, are dropped silently.
void name_registry_add(uint32_t key, const char* text, size_t len) {
    if (!text || len == 0 || len > QB_MAX_NAME) return;
    plat_spin_lock(&g_names.lock);
    if (!find_locked(&g_names, key)) {
        char* copy = (char*)malloc(len + 1);
        if (copy && reserve_one(&g_names)) {
            memcpy(copy, text, len);
            copy[len] = 0;
            place(g_names.slots, g_names.capacity, key, copy);
            g_names.count++;
            copy = nullptr;
        }
        free(copy);
    }
    plat_spin_unlock(&g_names.lock);
}

// The pointer stays valid after the unlock because texts are never freed or replaced once placed.
const char* name_registry_find(uint32_t key) {
    plat_spin_lock(&g_names.lock);
    const char* text = find_locked(&g_names, key);
    plat_spin_unlock(&g_names.lock);
    return text;
}

// The fallback form reads back to the same key through qb_key_literal.
std::string qb_key_text(uint32_t key) {
    const char* name = name_registry_find(key);
    if (name) return name;
    char buf[16];
    snprintf(buf, sizeof buf, "#%08x", key);
    return buf;
}

size_t name_registry_count() {
    plat_spin_lock(&g_names.lock);
    size_t n = g_names.count;
    plat_spin_unlock(&g_names.lock);
    return n;
}

size_t name_registry_capacity() {
    plat_spin_lock(&g_names.lock);
    size_t n = g_names.capacity;
    plat_spin_unlock(&g_names.lock);
    return n;
}

// ---- type names -----------------------------------------------------------

const char* qb_type_name(uint32_t type) {
    static const char* const names[] = {nullptr,  "int",   "float",  "string", "localstring", "pair",  "vector",
                                        "script", "cfunc", "member", "struct", "other",       "array", "name"};
    if (type >= 1 && type <= 13) return names[type];
    if (type == QB_TYPE_WSTRING) return "wstring";
    return "other";
}

// Scripts are not listed; qb_image_walk accepts them separately, as root records.
bool qb_type_is_pointer(uint32_t type) {
    switch (type) {
    case QB_TYPE_STRING:
    case QB_TYPE_LOCALSTRING:
    case QB_TYPE_PAIR:
    case QB_TYPE_VECTOR:
    case QB_TYPE_STRUCT:
    case QB_TYPE_ARRAY:
    case QB_TYPE_WSTRING: return true;
    default: return false;
    }
}

// ---- 16-bit texts -----------------------------------------------------------

int qb_wide_order(const uint8_t* raw, size_t n) {
    size_t check = n < 64 ? n : 64, le = 0, be = 0;
    for (size_t i = 0; i < check; i++) {
        uint8_t a = raw[2 * i], b = raw[2 * i + 1];
        // ASCII text has one zero byte in each unit: 'A' is 41 00 little-endian and 00 41
        // big-endian. Other units do not vote, and a tie means big-endian.
        if (a != 0 && b == 0) le++;
        else if (a == 0 && b != 0) be++;
    }
    return le > be ? 1 : 0;
}

// n counts units, so raw must hold 2 * n bytes; the text is appended to what out already has.
void qb_units_to_utf8(const uint8_t* raw, size_t n, int little_endian, std::string* out) {
    for (size_t i = 0; i < n; i++) {
        uint32_t u = little_endian ? (uint32_t)raw[2 * i] | (uint32_t)raw[2 * i + 1] << 8
                                   : (uint32_t)raw[2 * i] << 8 | (uint32_t)raw[2 * i + 1];
        utf8_append(out, u);
    }
}
