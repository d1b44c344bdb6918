// gqb_struct.cpp - structures of the simulated QB machine: 16-byte nodes from guest
// heap regions, members owning their payloads, deep copies, and the guest structure
// functions (allocate, construct, destroy, free, add int / float / name / string / structure).
#include <string.h>

#include <algorithm>
#include <unordered_set>

#include "gqb_internal.h"

// Membership here decides whether a text, float or array block may be freed: owned_alloc adds an
// address, and owned_free and gqb_value_free leave an address alone that is not listed. So
// payloads that belong to the guest can sit in the same members as ours without being given back
// by mistake. Structures are not listed here; their ownership is the live bit of their node.
static std::unordered_set<uint32_t> g_owned;  // payload blocks (texts, floats, arrays) made here

// ---- nodes ----------------------------------------------------------------------

static int region_of(uint32_t a) {
    // The bases in regions are sorted, so the one just before the upper bound is the sole
    // candidate. An address below the first base gives begin() and so -1, and one past the end of
    // its candidate region fails the size test.
    auto it = std::upper_bound(g_gqb.regions.begin(), g_gqb.regions.end(), a);
    if (it == g_gqb.regions.begin()) return -1;
    int r = (int)(it - g_gqb.regions.begin()) - 1;
    return a - g_gqb.regions[r] < GQB_NODE_REGION ? r : -1;
}

// The live word of the node slot at a and its bit, or NULL when a is no slot of a region.
static inline uint64_t* live_word(uint32_t a, uint64_t* bit) {
    // The region found last is tried first. An address below last_region wraps to a huge unsigned
    // i and so fails the range test too; the test of last_live covers the state after a reset,
    // when last_region is 0 and a small address would otherwise look inside.
    uint32_t i = a - g_gqb.last_region;
    if (i >= GQB_NODE_REGION || !g_gqb.last_live) {
        int r = region_of(a);
        if (r < 0) return nullptr;
        g_gqb.last_region = g_gqb.regions[r];
        g_gqb.last_live = g_gqb.live[r].data();  // the bits of a region never move
        i = a - g_gqb.last_region;
    }
    // Slots are 16 bytes, so an address inside a slot is refused here. For an offset of 0x650 the
    // slot is 0x65 = 101, which is bit 37 of word 1.
    if (a & 15) return nullptr;
    i /= 16;
    *bit = 1ull << (i % 64);
    return &g_gqb.last_live[i / 64];
}

bool gqb_is_node(uint32_t a) {
    uint64_t bit;
    uint64_t* w = live_word(a, &bit);
    return w && (*w & bit);
}

// Returns a node with its 16 bytes zeroed, or 0 when the free list is empty and the guest heap has
// no room for another region. Callers lean on the zeroing: gqb_struct_new and gqb_struct_put write
// no link word of their own into the new node.
uint32_t gqb_node_alloc() {
    if (g_gqb.free_nodes.empty()) {
        uint32_t base = gm_alloc(GQB_NODE_REGION, 16);
        if (!base) {
            if (!g_gqb.node_fail_logged++) host_logf(PS3MOD_LOG_ERROR, "QB machine: guest heap full (structures)");
            return 0;
        }
        // regions and live are parallel: both get the new entry at the same sorted index, or
        // region_of would lead to the bits of another region.
        auto it = std::upper_bound(g_gqb.regions.begin(), g_gqb.regions.end(), base);
        size_t at = (size_t)(it - g_gqb.regions.begin());
        g_gqb.regions.insert(it, base);
        g_gqb.live.insert(g_gqb.live.begin() + (long)at, std::vector<uint64_t>(GQB_NODE_REGION / 16 / 64, 0));
        // The slots are pushed from the highest to the lowest because nodes are taken from the
        // back, so a fresh region is handed out in ascending order.
        for (uint32_t a = base + GQB_NODE_REGION - 16;; a -= 16) {
            g_gqb.free_nodes.push_back(a);
            if (a == base) break;
        }
    }
    uint32_t a = g_gqb.free_nodes.back();
    g_gqb.free_nodes.pop_back();
    uint64_t bit;
    *live_word(a, &bit) |= bit;
    memset(gm_base() + a, 0, 16);  // inside a region of guest heap, mapped while the region is
    return a;
}

// Answers false for an address that is no live slot, so a second release of a node cannot put it
// on the free list twice. fn_free uses the same answer to tell a node from a plain heap block.
bool gqb_node_release(uint32_t a) {
    uint64_t bit;
    uint64_t* w = live_word(a, &bit);
    if (!w || !(*w & bit)) return false;
    *w &= ~bit;
    g_gqb.free_nodes.push_back(a);
    return true;
}

// Forgets the bookkeeping and gives no guest memory back. The cached pointer goes first, as it
// points into the bits that live.clear() frees.
void gqb_nodes_reset() {
    g_gqb.last_region = 0;
    g_gqb.last_live = nullptr;
    g_gqb.regions.clear();
    g_gqb.live.clear();
    g_gqb.free_nodes.clear();
    g_owned.clear();
}

// ---- payloads ---------------------------------------------------------------------

bool gqb_type_owned(uint8_t type) { return qb_type_is_pointer(type); }

static uint32_t owned_alloc(uint32_t n) {
    uint32_t a = gm_alloc(n, 16);
    if (a) g_owned.insert(a);
    return a;
}

// The erase doubles as the ownership test: a foreign address, or one freed before, erases nothing
// and is skipped.
static void owned_free(uint32_t a) {
    if (g_owned.erase(a)) gm_free(a);
}

// s needs no terminator and may hold zero bytes, since n alone sets the length and the 0 is
// written behind it. The VM also uses this as a raw allocator for arrays and 16-bit texts by
// passing the block size less one.
uint32_t gqb_string_new(const char* s, size_t n) {
    uint32_t a = owned_alloc((uint32_t)n + 1);
    if (!a) return 0;
    gm_write_bytes(a, s, (uint32_t)n);
    gm_write_u8(a + (uint32_t)n, 0);
    return a;
}

// Pairs and vectors share one 16-byte layout: a zero word, then three floats at +4, +8 and +12.
// With n = 2 the last float is stored as 0.
uint32_t gqb_floats_new(const float* f, int n) {
    uint32_t a = owned_alloc(16);
    if (!a) return 0;
    gm_write_u32(a, 0);
    for (int i = 0; i < 3; i++) gm_write_f32(a + 4 + 4 * (uint32_t)i, i < n ? f[i] : 0.0f);
    return a;
}

// Copy of a 16-bit text up to its 0 unit (at most QB_MAX_WIDE units).
static uint32_t copy_units(uint32_t src) {
    // n counts units, not bytes, and each unit is tested for being mapped before it is read. A
    // text of 3 units gives an 8-byte block with its 0 unit at +6; a text cut by the limit still
    // gets its terminator.
    uint32_t n = 0;
    while (n < QB_MAX_WIDE && gm_mapped(src + 2 * n, 2) && gm_read_u16(src + 2 * n)) n++;
    uint32_t a = owned_alloc(2 * n + 2);
    if (!a) return 0;
    std::vector<uint8_t> b(2 * n);
    gm_read_bytes(src, b.data(), 2 * n);
    gm_write_bytes(a, b.data(), 2 * n);
    gm_write_u16(a + 2 * n, 0);
    return a;
}

// Deep copy of one member word. Plain types come back unchanged; for pointer types the result is a
// new payload the caller must store or free, or 0 when the pointer is bad, the heap is full or the
// nesting passes QB_MAX_DEPTH, which also ends a structure that contains itself.
uint32_t gqb_value_copy(uint8_t type, uint32_t word, int depth) {
    if (!qb_type_is_pointer(type)) return word;
    if (!qb_ptr_valid(word) || depth > QB_MAX_DEPTH) return 0;
    switch (type) {
    case QB_TYPE_STRING: {
        std::string s = gm_read_string(word, QB_MAX_TEXT);
        return gqb_string_new(s.data(), s.size());
    }
    case QB_TYPE_LOCALSTRING:
    case QB_TYPE_WSTRING: return copy_units(word);
    case QB_TYPE_PAIR:
    case QB_TYPE_VECTOR: {
        float f[3] = {gm_read_f32(word + 4), gm_read_f32(word + 8), gm_read_f32(word + 12)};
        return gqb_floats_new(f, type == QB_TYPE_PAIR ? 2 : 3);
    }
    case QB_TYPE_STRUCT: {
        // Members go in through gqb_struct_put, so a name that occurs twice in the source ends up
        // once in the copy, at the place of the first and with the value of the last.
        uint32_t s = gqb_struct_new();
        if (!s) return 0;
        uint32_t m = gm_read_u32(word + 4);
        for (uint32_t n = 0; qb_ptr_valid(m) && n < QB_MAX_MEMBERS; n++) {
            gqb_member f = gqb_member_at(m);
            uint8_t t = (uint8_t)f.type;
            uint32_t w = gqb_value_copy(t, f.value, depth + 1);
            // name and next read after the copy, which may take m's bytes when m is no live node
            if (gqb_struct_put(s, gm_read_u32(m + 4), t, w) != 0) gqb_value_free(t, w, depth + 1);
            m = gm_read_u32(m + 12);
        }
        return s;
    }
    case QB_TYPE_ARRAY: {
        uint8_t et = gm_read_u8(word + 2) & 0x7F;
        uint32_t count = gm_read_u32(word + 4);
        // A count beyond the limit yields an empty array, not a shortened one.
        if (count > QB_MAX_ELEMENTS) count = 0;
        // Header and elements share one block. With 3 elements it has 24 bytes: info at +0, the
        // count at +4, the address of the run at +8 and the run itself from +12. A single element
        // sits directly in the word at +8, so 12 bytes are enough.
        uint32_t a = owned_alloc(12 + (count > 1 ? 4 * count : 0));
        if (!a) return 0;
        gm_write_u32(a, qb_array_info((uint32_t)et));
        gm_write_u32(a + 4, count);
        if (count == 1) {
            gm_write_u32(a + 8, gqb_value_copy(et, gm_read_u32(word + 8), depth + 1));
        } else if (count > 1) {
            uint32_t run = gm_read_u32(word + 8);
            gm_write_u32(a + 8, a + 12);
            for (uint32_t i = 0; i < count; i++)
                gm_write_u32(a + 12 + 4 * i, gqb_value_copy(et, gm_read_u32(run + 4 * i), depth + 1));
        } else {
            gm_write_u32(a + 8, 0);
        }
        return a;
    }
    }
    return 0;
}

// Frees a payload and what hangs below it, but just the parts made here: structures must be live
// nodes, other payloads must be in g_owned. Anything else is left to whoever made it.
void gqb_value_free(uint8_t type, uint32_t word, int depth) {
    if (!qb_type_is_pointer(type) || !qb_ptr_valid(word) || depth > QB_MAX_DEPTH) return;
    if (type == QB_TYPE_STRUCT) {
        if (!gqb_is_node(word)) return;
        uint32_t m = gm_read_u32(word + 4);
        // The list is cut from its header before the walk. If a member leads back to this
        // structure, the inner call finds no members and releases the header, and the release at
        // the end then answers false and changes nothing.
        gm_write_u32(word + 4, 0);
        for (uint32_t n = 0; qb_ptr_valid(m) && n < QB_MAX_MEMBERS; n++) {
            gqb_member f = gqb_member_at(m);
            if (gqb_is_node(m)) {
                gqb_value_free((uint8_t)f.type, f.value, depth + 1);
                gqb_node_release(m);
            }
            m = f.next;
        }
        gqb_node_release(word);
        return;
    }
    if (!g_owned.count(word)) return;
    if (type == QB_TYPE_ARRAY) {
        uint8_t et = gm_read_u8(word + 2) & 0x7F;
        uint32_t count = gm_read_u32(word + 4);
        // The elements are read from word + 12, not through the pointer at +8. That holds because
        // an array listed in g_owned was built by gqb_value_copy or the VM's array_of, and both
        // put the run right behind the header.
        if (qb_type_is_pointer(et)) {
            if (count == 1) gqb_value_free(et, gm_read_u32(word + 8), depth + 1);
            for (uint32_t i = 0; count > 1 && i < count && i < QB_MAX_ELEMENTS; i++)
                gqb_value_free(et, gm_read_u32(word + 12 + 4 * i), depth + 1);
        }
    }
    owned_free(word);
}

// ---- structures -------------------------------------------------------------------

uint32_t gqb_struct_new() {
    uint32_t s = gqb_node_alloc();
    if (s) put_be32(gm_base() + s, QB_STRUCT_HEADER);
    return s;
}

// Releases the node a of live bit (w, bit) unless a cycle through its value released it.
static inline void release_bit(uint32_t a, uint64_t* w, uint64_t bit) {
    if (!(*w & bit)) return;
    *w &= ~bit;
    g_gqb.free_nodes.push_back(a);
}

// Empties the structure but keeps its header, which stays usable as an empty structure. The header
// may lie anywhere in guest memory, so unlike gqb_struct_free this does not ask for s to be a
// node.
void gqb_struct_destroy(uint32_t s) {
    uint8_t* sp = qb_ptr_valid(s) ? (uint8_t*)gm_ptr(s, 8) : nullptr;
    if (!sp) return;
    uint32_t m = get_be32(sp + 4);
    put_be32(sp + 4, 0);
    for (uint32_t n = 0; qb_ptr_valid(m) && n < QB_MAX_MEMBERS; n++) {
        uint64_t bit;
        uint64_t* w = live_word(m, &bit);
        if (!w || !(*w & bit)) {  // not a node of ours: only followed
            m = gm_read_u32(m + 12);
            continue;
        }
        const uint8_t* p = gm_base() + m;  // a live node: inside its region
        // Read before the value is freed and the node goes back to the free list; after that the
        // bytes of the node may belong to something else.
        uint32_t next = get_be32(p + 12);
        gqb_value_free(p[1] & 0x7F, get_be32(p + 8), 1);
        release_bit(m, w, bit);
        m = next;
    }
}

// Does nothing when s is no live node, 0 included, so error paths may call it without a test of
// their own. The members go first, and the bit is tested again afterwards since a cycle may have
// released s.
void gqb_struct_free(uint32_t s) {
    uint64_t bit;
    uint64_t* w = live_word(s, &bit);
    if (!w || !(*w & bit)) return;
    gqb_struct_destroy(s);
    release_bit(s, w, bit);
}

// Returns the address of the first member with this name, or 0 with both outputs set to 0. The
// value is the stored word itself, so a payload still belongs to the structure. The member limit
// ends the walk on a list that loops.
uint32_t gqb_member_find(uint32_t s, uint32_t name, uint32_t* type, uint32_t* value) {
    if (type) *type = 0;
    if (value) *value = 0;
    if (!qb_ptr_valid(s)) return 0;
    uint32_t m = gm_read_u32(s + 4);
    for (uint32_t n = 0; qb_ptr_valid(m) && n < QB_MAX_MEMBERS; n++) {
        gqb_member f = gqb_member_at(m);
        if (f.name == name) {
            if (type) *type = f.type;
            if (value) *value = f.value;
            return m;
        }
        m = f.next;
    }
    return 0;
}

// On 0 the structure has taken over the payload in word; on -1 the caller still owns it and must
// free it. A named member that exists is replaced in place, while name 0 adds a further unnamed
// member at the end. A structure is refused as its own direct member.
int gqb_struct_put(uint32_t s, uint32_t name, uint8_t type, uint32_t word) {
    const uint8_t* sp = qb_ptr_valid(s) ? (const uint8_t*)gm_ptr(s, 8) : nullptr;
    if (!sp || (type == QB_TYPE_STRUCT && word == s)) return -1;
    // link is the guest address of the word that will point to a new node: the header's at s + 4
    // for an empty list, otherwise the next word of the last member passed.
    uint32_t link = s + 4, m = get_be32(sp + 4);
    for (uint32_t n = 0; qb_ptr_valid(m) && n < QB_MAX_MEMBERS; n++) {
        gqb_member f = gqb_member_at(m);
        if (name && f.name == name) {
            if (gqb_is_node(m)) gqb_value_free((uint8_t)f.type, f.value, 1);
            // Just the type byte changes. It is byte 1 of the big-endian info word, hence the
            // shift by 16.
            gm_write_u8(m + 1, (uint8_t)(qb_member_info(type) >> 16));
            gm_write_u32(m + 8, word);
            return 0;
        }
        link = m + 12;
        m = f.next;
    }
    uint32_t node = gqb_node_alloc();
    if (!node) return -1;
    // The node is filled in before its address is written to link, so the list does not lead to a
    // half-made member.
    uint8_t* p = gm_base() + node;
    put_be32(p, qb_member_info(type));
    put_be32(p + 4, name);
    put_be32(p + 8, word);
    gm_write_u32(link, node);
    return 0;
}

int gqb_struct_put_copy(uint32_t s, uint32_t name, uint8_t type, uint32_t word) {
    // The copy comes before the put because the put may free the old value of that name, and word
    // may be that value or lie inside it.
    uint32_t w = gqb_value_copy(type, word, 1);
    if (gqb_struct_put(s, name, type, w) == 0) return 0;
    gqb_value_free(type, w, 1);
    return -1;
}

// Copies the members of src into dst, so both stay owners of their own payloads. With dst {a=1}
// and src {a=2, b=3} the result is {a=2, b=3}, or {a=1, b=3} when only_missing is set, as for
// default parameters.
void gqb_struct_merge(uint32_t dst, uint32_t src, bool only_missing) {
    if (!qb_ptr_valid(src) || src == dst) return;
    uint32_t m = gm_read_u32(src + 4);
    for (uint32_t n = 0; qb_ptr_valid(m) && n < QB_MAX_MEMBERS; n++, m = gm_read_u32(m + 12)) {
        gqb_member f = gqb_member_at(m);
        uint32_t name = f.name, type = f.type, value = f.value;
        if (only_missing) {
            if (name && gqb_member_find(dst, name, nullptr, nullptr)) continue;
            // an unnamed item the defaults repeat (a flag) is not added twice
            if (!name && type == QB_TYPE_NAME) {
                bool have = false;
                uint32_t d = gm_read_u32(dst + 4);
                for (uint32_t k = 0; qb_ptr_valid(d) && k < QB_MAX_MEMBERS && !have; k++) {
                    gqb_member g = gqb_member_at(d);
                    have = g.name == 0 && g.value == value;
                    d = g.next;
                }
                if (have) continue;
            }
        }
        gqb_struct_put_copy(dst, name, (uint8_t)type, value);
    }
}

// ---- guest functions --------------------------------------------------------------

static uint32_t r(const ps3mod_ctx* c, int n) { return (uint32_t)c->gpr[n]; }

// Requests of up to 16 bytes are served from the node regions, so headers and members that guest
// code allocates count as live nodes and the functions above can release them.
static void fn_alloc(ps3mod_ctx* c, void*) {
    uint32_t size = r(c, 3);
    c->gpr[3] = size <= 16 ? gqb_node_alloc() : gm_alloc(size, 16);
}
// Writes an empty structure over whatever is there and frees nothing, so it suits fresh memory;
// gqb_struct_destroy is the one for a structure that has members. r3 is left as it came.
static void fn_construct(ps3mod_ctx* c, void*) {
    uint32_t s = r(c, 3);
    if (qb_ptr_valid(s) && gm_mapped(s, 8)) {
        gm_write_u32(s, QB_STRUCT_HEADER);
        gm_write_u32(s + 4, 0);
    }
}
static void fn_destroy(ps3mod_ctx* c, void*) { gqb_struct_destroy(r(c, 3)); }
// Undoes fn_alloc without knowing the size: what is not a live node goes to the heap. The members
// are not touched here.
static void fn_free(ps3mod_ctx* c, void*) {
    uint32_t a = r(c, 3);
    if (a && !gqb_node_release(a)) gm_free(a);
}
// The key and the value are also left in two fixed guest words, before the add and whatever its
// outcome.
static void fn_add_int(ps3mod_ctx* c, void*) {
    gm_write_u32(GAME_QB_LAST_INT_KEY, r(c, 4));
    gm_write_u32(GAME_QB_LAST_INT_VALUE, r(c, 5));
    c->gpr[3] = gqb_struct_put(r(c, 3), r(c, 4), QB_TYPE_INT, r(c, 5)) == 0;
}
// The argument arrives as a double in a floating-point register and is narrowed first, since a
// member word holds the 32 bits of a single.
static void fn_add_float(ps3mod_ctx* c, void*) {
    float f = (float)c->fpr[1];
    uint32_t bits;
    memcpy(&bits, &f, 4);
    c->gpr[3] = gqb_struct_put(r(c, 3), r(c, 4), QB_TYPE_FLOAT, bits) == 0;
}
static void fn_add_name(ps3mod_ctx* c, void*) {
    c->gpr[3] = gqb_struct_put(r(c, 3), r(c, 4), QB_TYPE_NAME, r(c, 5)) == 0;
}
// An invalid text pointer is stored as an empty text. The structure gets its own copy, which is
// freed again when the put refuses it.
static void fn_add_string(ps3mod_ctx* c, void*) {
    uint32_t st = r(c, 3), name = r(c, 4), text = r(c, 5);
    c->gpr[3] = 0;
    if (!qb_ptr_valid(st)) return;
    std::string s = qb_ptr_valid(text) ? gm_read_string(text, QB_MAX_TEXT) : std::string();
    uint32_t copy = gqb_string_new(s.data(), s.size());
    if (!copy) return;
    if (gqb_struct_put(st, name, QB_TYPE_STRING, copy) == 0) c->gpr[3] = 1;
    else gqb_value_free(QB_TYPE_STRING, copy, 1);
}
// sub is adopted, not copied: after a 1 it goes away together with the structure that now holds
// it.
static void fn_add_struct(ps3mod_ctx* c, void*) {
    uint32_t sub = r(c, 5);
    c->gpr[3] = qb_ptr_valid(sub) && gqb_struct_put(r(c, 3), r(c, 4), QB_TYPE_STRUCT, sub) == 0;
}

void gqb_register_struct_fns() {
    static const struct {
        uint32_t entry;
        host_native_fn fn;
    } fns[] = {
        {QB_FN_STRUCT_ALLOC, fn_alloc},           {QB_FN_STRUCT_CONSTRUCT, fn_construct},
        {QB_FN_STRUCT_DESTROY, fn_destroy},       {QB_FN_STRUCT_FREE, fn_free},
        {QB_FN_STRUCT_ADD_INT, fn_add_int},       {QB_FN_STRUCT_ADD_FLOAT, fn_add_float},
        {QB_FN_STRUCT_ADD_NAME, fn_add_name},     {QB_FN_STRUCT_ADD_STRING, fn_add_string},
        {QB_FN_STRUCT_ADD_STRUCT, fn_add_struct},
    };
    for (const auto& f : fns) host_function_register(f.entry, f.fn, nullptr, 0);
}

// ---- public helpers ---------------------------------------------------------------

uint32_t game_qb_struct_new() { return gqb_struct_new(); }
void game_qb_struct_free(uint32_t s) { gqb_struct_free(s); }
// The put has a single failure code, so a full heap is reported as GAME_QB_ERR_ARGS here as well.
int game_qb_struct_add_int(uint32_t s, uint32_t name, int32_t v) {
    return gqb_struct_put(s, name, QB_TYPE_INT, (uint32_t)v) ? GAME_QB_ERR_ARGS : 0;
}
int game_qb_struct_add_float(uint32_t s, uint32_t name, float v) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    return gqb_struct_put(s, name, QB_TYPE_FLOAT, bits) ? GAME_QB_ERR_ARGS : 0;
}
int game_qb_struct_add_name(uint32_t s, uint32_t name, uint32_t key) {
    return gqb_struct_put(s, name, QB_TYPE_NAME, key) ? GAME_QB_ERR_ARGS : 0;
}
int game_qb_struct_add_string(uint32_t s, uint32_t name, const char* text) {
    if (!text) return GAME_QB_ERR_ARGS;
    uint32_t copy = gqb_string_new(text, strlen(text));
    if (!copy) return GAME_QB_ERR_MEMORY;
    if (gqb_struct_put(s, name, QB_TYPE_STRING, copy) == 0) return 0;
    gqb_value_free(QB_TYPE_STRING, copy, 1);
    return GAME_QB_ERR_ARGS;
}
// Hands sub over on success; on an error it still belongs to the caller.
int game_qb_struct_add_struct(uint32_t s, uint32_t name, uint32_t sub) {
    return qb_ptr_valid(sub) && gqb_struct_put(s, name, QB_TYPE_STRUCT, sub) == 0 ? 0 : GAME_QB_ERR_ARGS;
}
uint32_t game_qb_member(uint32_t s, uint32_t name, uint32_t* type, uint32_t* value) {
    return gqb_member_find(s, name, type, value);
}
// A float is cut toward zero, so 2.9 gives 2 and -2.9 gives -2. For a missing member or another
// type the answer is false and *out keeps its old content.
bool game_qb_member_int(uint32_t s, uint32_t name, int32_t* out) {
    uint32_t t, v;
    if (!gqb_member_find(s, name, &t, &v)) return false;
    if (t == QB_TYPE_INT) *out = (int32_t)v;
    else if (t == QB_TYPE_FLOAT) {
        float f;
        memcpy(&f, &v, 4);
        *out = (int32_t)f;
    } else return false;
    return true;
}
size_t game_qb_member_count(uint32_t s) {
    if (!qb_ptr_valid(s)) return 0;
    size_t n = 0;
    for (uint32_t m = gm_read_u32(s + 4); qb_ptr_valid(m) && n < QB_MAX_MEMBERS; m = gm_read_u32(m + 12)) n++;
    return n;
}

// Reads the 12-byte header without checking the elements. word is the element itself when count is
// 1 and the address of the run otherwise, which game_qb_array_element sorts out.
bool game_qb_array(uint32_t a, qb_array* out) {
    *out = {0, 0, 0};
    if (!qb_ptr_valid(a) || !gm_mapped(a, 12)) return false;
    out->elem_type = gm_read_u8(a + 2) & 0x7F;
    out->count = gm_read_u32(a + 4);
    out->word = gm_read_u32(a + 8);
    return true;
}

// An index out of range and an invalid run both give 0, which cannot be told from an element that
// is 0.
uint32_t game_qb_array_element(const qb_array* a, uint32_t i) {
    if (i >= a->count || i >= QB_MAX_ELEMENTS) return 0;
    if (a->count == 1) return a->word;
    return qb_ptr_valid(a->word) ? gm_read_u32(a->word + 4 * i) : 0;
}
