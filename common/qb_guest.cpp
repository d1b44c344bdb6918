// qb_guest.cpp - QB data in guest memory: the symbol table, defining and
// retiring symbols, structures, arrays and texts, all through the host table.
#include "qb.h"

#include "log_text.h"

#include <string.h>

namespace {

// Process-wide state of the QB helpers.
struct retire_record {
    uint32_t entry;
    uint32_t block;  // script record or descriptor, 0 when none
    uint64_t frame;  // frame of retirement
};

// One process-wide instance without a lock, so the retire list and the host pointer rely on every
// caller being on the game thread.
struct qb_state {
    const ps3mod_host* host;               // the table every guest access goes through
    retire_record retired[QB_RETIRE_MAX];  // oldest first
    size_t retired_count;
    uint64_t frame;  // last frame passed to qb_retire_frame
};

qb_state g_qb = {};

// These three readers test neither the host pointer nor the address; each caller has to check both
// first.
inline uint32_t rd32(uint32_t a) { return g_qb.host->read_u32(a); }
inline uint8_t rd8(uint32_t a) { return g_qb.host->read_u8(a); }
inline uint16_t rd16(uint32_t a) { return g_qb.host->read_u16(a); }

// The format must take the text before the number when s is given, and only the number otherwise.
// At most 128 bytes of s are used, and the buffer has room for four output bytes per input byte
// plus the NUL.
void qb_log(int level, const char* fmt, uint32_t a, const char* s = nullptr) {
    ps3mod_host* h = (ps3mod_host*)g_qb.host;
    if (!h || !h->log) return;
    char safe[4 * 128 + 1];
    if (s) h->log(h, level, fmt, qv_log_text(s, strnlen(s, 128), safe, sizeof safe), a);
    else h->log(h, level, fmt, a);
}

// The size test has to come before the two pointers are read: a shorter host table may end before
// those fields.
bool has_heap() {
    const ps3mod_host* h = g_qb.host;
    return h && h->size >= PS3MOD_HOST_SIZE_1_2 && h->guest_alloc && h->guest_free;
}

// Address 0 is ignored, so a retire record without a block needs no special case.
void guest_free(uint32_t a) {
    if (a && has_heap()) g_qb.host->guest_free((ps3mod_host*)g_qb.host, a);
}

}  // namespace

void qb_init(const ps3mod_host* host) { g_qb.host = host; }
const ps3mod_host* qb_host() { return g_qb.host; }

// ---- symbol table -----------------------------------------------------------

uint32_t symbol_table() {
    // The table word is read again on each call, so a table the game creates later is picked up
    // without another qb_init.
    if (!g_qb.host) return 0;
    uint32_t t = rd32(QB_SYMBOL_TABLE_WORD);
    return qb_ptr_valid(t) ? t : 0;
}

uint32_t symbol_find(uint32_t key) {
    uint32_t table = symbol_table();
    if (!table) return 0;
    // Each bucket is one 4-byte head pointer: key 0x00018005 gives bucket 5, read at table + 20.
    uint32_t e = rd32(table + 4 * (key & (QB_SYMBOL_BUCKETS - 1)));
    // The count limit ends the walk even if the chain loops back on itself. The first match wins,
    // which is how a newer entry shadows older ones with the same key.
    for (uint32_t n = 0; n < QB_MAX_CHAIN && qb_ptr_valid(e); n++) {
        if (rd32(e + 4) == key) return e;
        e = rd32(e + 16);
    }
    return 0;
}

// These accessors test only for entry 0 and a missing host, so any other value must be a real
// entry address.
uint32_t symbol_type(uint32_t entry) { return entry && g_qb.host ? rd8(entry + 2) : 0; }
uint32_t symbol_value(uint32_t entry) { return entry && g_qb.host ? rd32(entry + 12) : 0; }
uint32_t symbol_file_key(uint32_t entry) { return entry && g_qb.host ? rd32(entry + 8) : 0; }

uint32_t symbol_entry_new(uint8_t type, uint32_t key, uint32_t file_key, uint32_t value) {
    if (!has_heap()) return 0;
    const ps3mod_host* h = g_qb.host;
    uint32_t e = h->guest_alloc((ps3mod_host*)h, QB_ENTRY_SIZE, 16);
    if (!e) return 0;
    uint8_t b[QB_ENTRY_SIZE] = {0, (uint8_t)QB_ENTRY_FLAGS, type, 0};
    // Key, file key, value and next land at offsets 4, 8, 12 and 16, high byte first whatever the
    // host's byte order: 0x11223344 is stored as 11 22 33 44. The entry is in no chain until
    // symbol_define inserts it.
    const uint32_t words[4] = {key, file_key, value, 0};
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 4; k++) b[4 + 4 * i + k] = (uint8_t)(words[i] >> (24 - 8 * k));
    h->write_bytes(e, b, sizeof b);
    return e;
}

// Takes an entry out of its key's chain (found by address).
static void unlink_entry(uint32_t entry, uint32_t key) {
    uint32_t table = symbol_table();
    if (!table) return;
    // link is the address of the word that points at e: first the bucket head, later the next
    // field of the previous entry. Removing the first entry or a middle one is therefore the same
    // single write.
    uint32_t link = table + 4 * (key & (QB_SYMBOL_BUCKETS - 1));
    uint32_t e = rd32(link);
    for (uint32_t n = 0; n < QB_MAX_CHAIN && qb_ptr_valid(e); n++) {
        if (e == entry) {
            g_qb.host->write_u32(link, rd32(e + 16));
            return;
        }
        link = e + 16;
        e = rd32(link);
    }
}

int symbol_define(ps3mod_ctx* ctx, uint32_t entry, uint32_t key) {
    if (!symbol_table()) return QB_DEFINE_NO_TABLE;
    const ps3mod_host* h = g_qb.host;
    // Looked up before the insert, because afterwards the same search would return the new entry
    // instead.
    uint32_t old = symbol_find(key);
    uint32_t file_key = rd32(entry + 8);
    // Without a context no call is made, and the check below then reports that the entry was not
    // taken.
    if (!ctx) {
        qb_log(0, "guest call 0x%08X without a game-thread context (ignored)", QB_FN_INSERT);
    } else if (h->guest_call_ex) {
        ps3mod_call call;
        memset(&call, 0, sizeof call);
        call.size = sizeof call;
        call.entry = QB_FN_INSERT;
        call.toc = PS3MOD_GAME_TOC;
        call.int_count = 2;
        call.ints[0] = entry;
        call.ints[1] = file_key;
        h->guest_call_ex(ctx, &call);
    }
    // Success is judged by the table itself, not by the call: the new entry must now be the first
    // one found for its key.
    if (symbol_find(key) != entry) {
        const char* name = name_registry_find(key);
        qb_log(0, "symbol insert of %s (0x%08X) did not take", key, name ? name : "?");
        return QB_DEFINE_NOT_TAKEN;
    }
    // The old != entry test keeps an entry that was already in the table from being unlinked and
    // freed while it is live.
    if (old && old != entry && symbol_file_key(old) == QB_FILE_KEY_MODAPI) {
        uint32_t type = symbol_type(old), block = 0;
        // Only these two types hand their value over as a block to free; for other types the block
        // stays 0 and the value is left alone.
        if (type == QB_TYPE_SCRIPT || type == QB_TYPE_CFUNC) {
            block = symbol_value(old);
            if (!qb_ptr_valid(block)) block = 0;
        }
        // Out of its chain before it may be freed: the memory is reused later, and a
        // stale link would cut off every older entry of the bucket. Its own next word
        // stays, so a walk that stands on it now still goes on.
        unlink_entry(old, key);
        qb_retire(old, block, "symbol");
    }
    return QB_DEFINE_OK;
}

// ---- retire list ------------------------------------------------------------

int qb_retire(uint32_t entry, uint32_t block, const char* what) {
    // On a full list nothing is stored, so neither the entry nor its block will be freed by a
    // later sweep.
    if (g_qb.retired_count >= QB_RETIRE_MAX) {
        ps3mod_host* h = (ps3mod_host*)g_qb.host;
        if (h && h->log) h->log(h, 1, "retire list full; leaking a %s", what);
        return -1;
    }
    g_qb.retired[g_qb.retired_count++] = {entry, block, g_qb.frame};
    return 0;
}

void qb_retire_frame(uint64_t frame) {
    // Set before the sweep, so anything retired later in this frame is stamped with it.
    g_qb.frame = frame;
    size_t kept = 0;
    for (size_t i = 0; i < g_qb.retired_count; i++) {
        retire_record r = g_qb.retired[i];
        // A record stamped with frame 10 is kept at frame 11 and freed at frame 12.
        if (frame >= r.frame + 2) {
            guest_free(r.block);
            guest_free(r.entry);
        } else {
            // Survivors move down over the freed slots, which keeps the list in order, oldest
            // first.
            g_qb.retired[kept++] = r;
        }
    }
    g_qb.retired_count = kept;
}

// If the last frame was 10 and this is called with 11, a symbol retired next is freed at frame 13,
// not 12.
void qb_retire_count_from(uint64_t frame) { g_qb.frame = frame; }

size_t qb_retire_count() { return g_qb.retired_count; }

void qb_retire_reset() {
    g_qb.retired_count = 0;
    g_qb.frame = 0;
}

// ---- structures and arrays ----------------------------------------------------

uint32_t struct_first_member(uint32_t s) {
    if (!g_qb.host || !qb_ptr_valid(s)) return 0;
    uint32_t m = rd32(s + 4);
    return qb_ptr_valid(m) ? m : 0;
}

uint32_t struct_next_member(uint32_t m) {
    if (!g_qb.host || !qb_ptr_valid(m)) return 0;
    uint32_t n = rd32(m + 12);
    return qb_ptr_valid(n) ? n : 0;
}

int qb_member_read(uint32_t m, qb_member* out) {
    if (!g_qb.host || !qb_ptr_valid(m)) {
        *out = {0, 0, 0, 0};
        return -1;
    }
    out->addr = m;
    out->type = rd8(m + 1) & 0x7F;
    out->name = rd32(m + 4);
    out->value = rd32(m + 8);
    return 0;
}

uint32_t struct_walk(uint32_t s, qb_member_fn fn, void* user) {
    uint32_t n = 0;
    for (uint32_t m = struct_first_member(s); m && n < QB_MAX_MEMBERS; m = struct_next_member(m)) {
        qb_member rec;
        qb_member_read(m, &rec);
        n++;
        // The callback runs before the next link is read, so it must leave the current member
        // readable. The member it stops on is counted: stopping at the third returns 3.
        if (fn(&rec, user)) break;
    }
    return n;
}

uint32_t struct_find_member(uint32_t s, uint32_t key, uint32_t* type, uint32_t* value) {
    uint32_t n = 0;
    // The returned address is what tells a missing member from one whose value is 0. With
    // duplicate names the first is returned.
    for (uint32_t m = struct_first_member(s); m && n < QB_MAX_MEMBERS; m = struct_next_member(m), n++) {
        if (rd32(m + 4) == key) {
            if (type) *type = rd8(m + 1) & 0x7F;
            if (value) *value = rd32(m + 8);
            return m;
        }
    }
    if (type) *type = 0;
    if (value) *value = 0;
    return 0;
}

int qb_array_read(uint32_t a, qb_array* out) {
    if (!g_qb.host || !qb_ptr_valid(a)) {
        *out = {0, 0, 0};
        return -1;
    }
    out->elem_type = rd8(a + 2) & 0x7F;
    // The count is not checked here; qb_array_element applies the limit on each access.
    out->count = rd32(a + 4);
    out->word = rd32(a + 8);
    return 0;
}

uint32_t qb_array_element(const qb_array* a, uint32_t i) {
    if (i >= a->count || i >= QB_MAX_ELEMENTS || !g_qb.host) return 0;
    // A single element sits in the word itself, so following it as an address would read unrelated
    // memory. With count 3, element 2 is read at word + 8.
    if (a->count == 1) return a->word;
    if (!qb_ptr_valid(a->word)) return 0;
    return rd32(a->word + 4 * i);
}

// ---- texts and numbers --------------------------------------------------------

int qb_read_string(uint32_t addr, std::string* out) {
    out->clear();
    if (!g_qb.host || !qb_ptr_valid(addr)) return -1;
    char buf[256];
    for (uint32_t done = 0; done < QB_MAX_TEXT;) {
        uint32_t n = QB_MAX_TEXT - done < sizeof buf ? QB_MAX_TEXT - done : (uint32_t)sizeof buf;
        // A chunk that crosses into unmapped memory is read byte by byte.
        if (g_qb.host->read_bytes(addr + done, buf, n) != 0) {
            for (uint32_t i = 0; i < n; i++) {
                uint8_t c = rd8(addr + done + i);
                if (!c) return 0;
                out->push_back((char)c);
            }
        } else {
            const void* z = memchr(buf, 0, n);
            if (z) {
                out->append(buf, (const char*)z - buf);
                return 0;
            }
            out->append(buf, n);
        }
        done += n;
    }
    // Reached when no NUL was found within the limit: the text is cut at QB_MAX_TEXT bytes and
    // still counts as success.
    return 0;
}

namespace {

// Raw units up to the 0 unit, at most QB_MAX_WIDE.
void read_units(uint32_t addr, std::string* raw) {
    raw->clear();
    for (uint32_t i = 0; i < QB_MAX_WIDE; i++) {
        uint16_t u = rd16(addr + 2 * i);
        if (!u) break;
        // The high byte goes first, whatever the host's byte order, so the decoding functions get
        // a fixed layout, two bytes per unit.
        raw->push_back((char)(u >> 8));
        raw->push_back((char)(u & 0xFF));
    }
}

}  // namespace

int qb_read_wstring(uint32_t addr, std::string* out) {
    out->clear();
    if (!g_qb.host || !qb_ptr_valid(addr)) return -1;
    std::string raw;
    read_units(addr, &raw);
    const uint8_t* p = (const uint8_t*)raw.data();
    size_t n = raw.size() / 2;
    qb_units_to_utf8(p, n, qb_wide_order(p, n), out);
    return 0;
}

int qb_read_text16(uint32_t addr, std::string* out) {
    out->clear();
    if (!g_qb.host || !qb_ptr_valid(addr)) return -1;
    std::string raw;
    read_units(addr, &raw);
    // The byte order is fixed as big-endian here, with no guess from the content as in
    // qb_read_wstring.
    qb_units_to_utf8((const uint8_t*)raw.data(), raw.size() / 2, 0, out);
    return 0;
}

int qb_read_floats(uint32_t addr, int n, float* out) {
    // Cleared before the pointer check, so a failed read still leaves all n values defined.
    for (int i = 0; i < n; i++) out[i] = 0.0f;
    if (!g_qb.host || !qb_ptr_valid(addr)) return -1;
    for (int i = 0; i < n; i++) out[i] = g_qb.host->read_f32(addr + 4 + 4 * i);
    return 0;
}
