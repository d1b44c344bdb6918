// game_qb.cpp - the QB machine's install and game module, the symbol table with its
// insert function, the file loader and unload, native CFunctions, script records and
// the local skater.
#include "game_qb.h"

#include <string.h>

#include "gqb_internal.h"

// Simulates the game's script symbol table as a bucket array of chained entries in guest memory,
// so host code and game functions work on the same data. Definitions, CFunctions, scripts and the
// root records of file images reach the table through one insert descriptor, and lookups then walk
// the chains. Host-side bookkeeping (loaded images, registered CFunctions, the call context) is
// shared in g_gqb, while entries defined before the table exists wait in g_pending.
// game_qb_install must run before anything is defined, registered or loaded; the skater functions
// need only a host. module_stop drops the host-side state so that a later install starts again.
gqb_state g_gqb;

// Definitions made before the table exists; inserted when it appears.
static std::vector<uint32_t> g_pending;

static uint32_t r(const ps3mod_ctx* c, int n) { return (uint32_t)c->gpr[n]; }

// ---- symbol table and insert ------------------------------------------------------

uint32_t game_qb_table() { return gm_read_u32(QB_SYMBOL_TABLE_WORD); }

// Returns the guest address of the entry, or 0 with type and value both set to 0. Both out
// pointers are written unconditionally, so neither may be null. The bucket comes from masking the
// key, which needs QB_SYMBOL_BUCKETS to be a power of two.
uint32_t gqb_symbol(uint32_t key, uint8_t* type, uint32_t* value) {
    *type = 0;
    *value = 0;
    uint32_t table = game_qb_table();
    if (!table) return 0;
    uint32_t e = gm_read_u32(table + 4 * (key & (QB_SYMBOL_BUCKETS - 1)));
    // The first match wins, and inserts go to the front, so the newest definition of a key hides
    // older ones. QB_MAX_CHAIN ends the walk even if guest code has tied a chain into a loop.
    for (uint32_t n = 0; qb_ptr_valid(e) && n < QB_MAX_CHAIN; n++) {
        // an entry at a time: type at 2, key at 4, value at 12, next at 16
        if (const uint8_t* p = (const uint8_t*)gm_ptr(e, 20)) {
            if (get_be32(p + 4) == key) {
                *type = p[2];
                *value = get_be32(p + 12);
                return e;
            }
            e = get_be32(p + 16);
        } else {
            // Reached when the 20 bytes cannot be had through one host pointer; the same fields
            // are then read one at a time.
            if (gm_read_u32(e + 4) == key) {
                *type = gm_read_u8(e + 2);
                *value = gm_read_u32(e + 12);
                return e;
            }
            e = gm_read_u32(e + 16);
        }
    }
    return 0;
}

uint32_t game_qb_find(uint32_t key) {
    uint8_t type;
    uint32_t value;
    return gqb_symbol(key, &type, &value);
}

// Takes entry out of its chain when it is in it.
static void chain_unlink(uint32_t table, uint32_t entry) {
    // link is the address of the word that points at the current entry: first the bucket, then the
    // next field of the entry before it. One write therefore removes a head or a middle entry
    // alike. With A, B, C chained and B leaving, link is A+16 and receives C. The bucket is
    // computed from the entry's key, so the key must not have changed since the insert.
    uint32_t link = table + 4 * (gm_read_u32(entry + 4) & (QB_SYMBOL_BUCKETS - 1));
    uint32_t m = gm_read_u32(link);
    for (uint32_t n = 0; qb_ptr_valid(m) && n < QB_MAX_CHAIN; n++) {
        if (m == entry) {
            gm_write_u32(link, gm_read_u32(m + 16));
            return;
        }
        link = m + 16;
        m = gm_read_u32(link);
    }
}

// QB_FN_INSERT (entry, file key): in front of its key's chain; an entry already in the
// chain is moved to the front (so inserting an old entry again cannot make a loop).
static void fn_insert(ps3mod_ctx* c, void*) {
    uint32_t table = game_qb_table(), e = r(c, 3);
    c->gpr[3] = 0;
    // An absent table or an entry not fully mapped answers 0 and changes nothing.
    if (!table || !qb_ptr_valid(e) || !gm_mapped(e, QB_ENTRY_SIZE)) return;
    uint32_t bucket = table + 4 * (gm_read_u32(e + 4) & (QB_SYMBOL_BUCKETS - 1));
    if (gm_read_u32(bucket) != e) {
        // Unlinking must come before the next field is rewritten. With A, B chained and B inserted
        // again, B would point to A while A still pointed to B; unlinked first, the chain becomes
        // B, A.
        chain_unlink(table, e);
        gm_write_u32(e + 16, gm_read_u32(bucket));
        gm_write_u32(bucket, e);
    }
    c->gpr[3] = 1;
}

// A call of the insert function through its descriptor, as game code makes it.
uint32_t gqb_insert_call(ps3mod_ctx* base, uint32_t entry, uint32_t file_key) {
    // Works on a copy, so the base context's registers survive the call. Entry address and TOC are
    // both read from the descriptor on each call, so a changed descriptor takes effect at once.
    ps3mod_ctx c = *base;
    c.gpr[2] = gm_read_u32(QB_DESC_INSERT + 4);
    c.gpr[3] = entry;
    c.gpr[4] = file_key;
    return (uint32_t)host_call(&c, gm_read_u32(QB_DESC_INSERT), GAME_QB_RA_LOADER);
}

uint32_t game_qb_table_create() {
    uint32_t table = game_qb_table();
    if (table) return table;
    table = gm_alloc(QB_SYMBOL_BUCKETS * 4, 16);
    if (!table) {
        host_logf(PS3MOD_LOG_ERROR, "QB machine: guest heap full (symbol table)");
        return 0;
    }
    // Empty buckets must read as 0, because a chain walk stops at the first invalid pointer.
    std::vector<uint8_t> zero(QB_SYMBOL_BUCKETS * 4, 0);
    gm_write_bytes(table, zero.data(), (uint32_t)zero.size());
    // The word has to be set before the queued entries go in, since fn_insert finds the table
    // through it.
    gm_write_u32(QB_SYMBOL_TABLE_WORD, table);
    std::vector<uint32_t> pending;
    pending.swap(g_pending);
    // Oldest first, so when a key was queued twice the later definition ends in front, as it would
    // have with a table present. The file key comes back from the entry's own +8 field.
    for (uint32_t e : pending) gqb_insert_call(&g_gqb.ctx, e, gm_read_u32(e + 8));
    return table;
}

static uint32_t entry_new(uint32_t key, uint8_t type, uint32_t value) {
    uint32_t e = gm_alloc(QB_ENTRY_SIZE, 16);
    if (!e) return 0;
    // The type sits in bits 8 to 15, which is byte 2 in big-endian guest memory, where gqb_symbol
    // reads it. Type 5 gives 0x00200500, stored as 00 20 05 00.
    gm_write_u32(e, 0x00200000u | (uint32_t)type << 8);
    gm_write_u32(e + 4, key);
    gm_write_u32(e + 8, GAME_QB_FILE_KEY);
    gm_write_u32(e + 12, value);
    gm_write_u32(e + 16, 0);
    return e;
}

// Before the table exists, success only means the entry is queued; game_qb_find does not see it
// until game_qb_table_create runs. Defining a key again adds a new entry in front and leaves the
// old one in the chain.
int game_qb_define(uint32_t key, uint8_t type, uint32_t value) {
    if (!g_gqb.installed) return GAME_QB_ERR_NO_HOST;
    uint32_t e = entry_new(key, type, value);
    if (!e) return GAME_QB_ERR_MEMORY;
    if (!game_qb_table()) {
        g_pending.push_back(e);
        return 0;
    }
    gqb_insert_call(&g_gqb.ctx, e, GAME_QB_FILE_KEY);
    // The lookup, not the insert's return value, decides success: the new entry must be the one
    // now found for its key.
    if (game_qb_find(key) != e) {
        gm_free(e);
        return GAME_QB_ERR_INSERT;
    }
    return 0;
}

// ---- QB files ---------------------------------------------------------------------

static gqb_image* image_find(uint32_t addr) {
    // The result points into the images vector and is good only until an image is added or
    // removed.
    for (gqb_image& im : g_gqb.images)
        if (im.addr == addr) return &im;
    return nullptr;
}

// Loader (image, image, insert descriptor, file key, 0): offsets become guest addresses,
// then every root record is inserted with r4 = the file key.
static void fn_load_file(ps3mod_ctx* c, void*) {
    uint32_t image = r(c, 3), desc = r(c, 5) ? r(c, 5) : QB_DESC_INSERT, file_key = r(c, 6);
    c->gpr[3] = 0;
    // The header must be mapped before the size at +4 can be read, and the whole image of that
    // size must then be reachable as one block.
    uint32_t size = gm_mapped(image, QB_IMAGE_HEADER) ? gm_read_u32(image + 4) : 0;
    uint8_t* raw = qb_ptr_valid(image) && size >= QB_IMAGE_HEADER ? (uint8_t*)gm_ptr(image, size) : nullptr;
    if (!raw) {
        host_logf(PS3MOD_LOG_ERROR, "QB loader: no file image at 0x%08X (not loaded)", image);
        return;
    }
    // Relocation rewrites the image in place, so a second pass would take finished addresses for
    // offsets.
    if (image_find(image)) {
        host_logf(PS3MOD_LOG_ERROR, "QB loader: file image 0x%08X is already loaded", image);
        return;
    }
    gqb_image im{image, size, file_key, {}};
    std::vector<uint32_t> offsets;
    if (qb_image_relocate(raw, size, image, &offsets) != 0) {
        host_logf(PS3MOD_LOG_ERROR, "QB loader: file image 0x%08X is malformed (not loaded)", image);
        return;
    }
    g_gqb.images.push_back(im);
    uint32_t entry = gm_read_u32(desc), toc = gm_read_u32(desc + 4);
    for (uint32_t off : offsets) {
        uint32_t e = image + off;
        gm_write_u32(e + 8, file_key);
        gm_write_u32(e + 16, 0);
        // Each record gets a fresh copy of the caller's context, so registers changed by one
        // insert do not leak into the next.
        ps3mod_ctx ic = *c;
        ic.gpr[2] = toc;
        ic.gpr[3] = e;
        ic.gpr[4] = file_key;
        host_call(&ic, entry, GAME_QB_RA_LOADER);
        // Looked up again after every call, because the insert may run code that changes the
        // images vector and would leave a kept pointer dangling.
        if (gqb_image* p = image_find(image)) p->records.push_back(e);
    }
    gm_write_u8(image, 1);  // taken by the loader
    c->gpr[3] = 1;
}

// QB_FN_UNLOAD_FILE (image): every root entry of a loaded file leaves its chain.
static void fn_unload_file(ps3mod_ctx* c, void*) {
    uint32_t image = r(c, 3), table = game_qb_table();
    c->gpr[3] = 0;
    for (size_t i = 0; i < g_gqb.images.size(); i++) {
        if (g_gqb.images[i].addr != image) continue;
        // Without a table there are no chains to leave, and only the bookkeeping is removed.
        if (table)
            for (uint32_t e : g_gqb.images[i].records) chain_unlink(table, e);
        g_gqb.images.erase(g_gqb.images.begin() + (long)i);
        c->gpr[3] = 1;
        return;
    }
}

// The data is copied to the guest heap and relocated there, so the caller's buffer stays
// unchanged. *image is cleared first and is nonzero only on success.
int game_qb_load_image(const uint8_t* data, size_t size, uint32_t file_key, uint32_t* image) {
    if (image) *image = 0;
    if (!g_gqb.installed) return GAME_QB_ERR_NO_HOST;
    if (!data || size < QB_IMAGE_HEADER || size > HOST_HEAP_MAX) return GAME_QB_ERR_ARGS;
    if (!game_qb_table()) return GAME_QB_ERR_NO_TABLE;
    uint32_t a = gm_alloc((uint32_t)size, 16);
    if (!a) return GAME_QB_ERR_MEMORY;
    gm_write_bytes(a, data, (uint32_t)size);
    ps3mod_ctx c = g_gqb.ctx;
    c.gpr[2] = gm_read_u32(QB_DESC_LOAD_FILE + 4);
    c.gpr[3] = a;
    c.gpr[4] = a;
    c.gpr[5] = QB_DESC_INSERT;
    c.gpr[6] = file_key;
    c.gpr[7] = 0;
    // The loader answers 1 for an image it took. Any other answer frees the copy and is reported
    // as bad arguments.
    if (host_call(&c, gm_read_u32(QB_DESC_LOAD_FILE), GAME_QB_RA_LOADER) != 1) {
        gm_free(a);
        return GAME_QB_ERR_ARGS;
    }
    if (image) *image = a;
    return 0;
}

int game_qb_unload_image(uint32_t image) {
    if (!g_gqb.installed) return GAME_QB_ERR_NO_HOST;
    ps3mod_ctx c = g_gqb.ctx;
    c.gpr[3] = image;
    return host_call(&c, QB_FN_UNLOAD_FILE, GAME_QB_RA_LOADER) == 1 ? 0 : GAME_QB_ERR_ARGS;
}

// ---- CFunctions and scripts -------------------------------------------------------

static void cfunc_body(ps3mod_ctx* c, void* user) {
    const gqb_cfunc* f = (const gqb_cfunc*)user;
    // r3 and r4 are the two guest arguments of a CFunction; its bool goes back in r3 as 1 or 0.
    game_qb_cfunc_call call{c, r(c, 3), r(c, 4)};
    c->gpr[3] = f->fn(&call, f->user) ? 1 : 0;
}

int game_qb_cfunc_register_key(uint32_t key, game_qb_cfunc_fn fn, void* user) {
    return game_qb_cfunc_register_at(key, 0, fn, user);
}

int game_qb_cfunc_register_at(uint32_t key, uint32_t game_entry, game_qb_cfunc_fn fn, void* user) {
    if (!g_gqb.installed) return GAME_QB_ERR_NO_HOST;
    if (!fn) return GAME_QB_ERR_ARGS;
    uint32_t n = (uint32_t)g_gqb.cfuncs.size();
    // Generated entry addresses are 16 bytes apart, so the range holds GAME_QB_CFUNC_MAX / 16 of
    // them. The third registration gets GAME_QB_CFUNC_BASE + 32. One with its own game_entry still
    // uses up a number.
    if (n >= GAME_QB_CFUNC_MAX / 16) return GAME_QB_ERR_MEMORY;
    uint32_t entry = game_entry ? game_entry : GAME_QB_CFUNC_BASE + 16 * n;
    uint32_t desc = host_descriptor_new(entry, PS3MOD_GAME_TOC);
    if (!desc) return GAME_QB_ERR_MEMORY;
    // Allocated singly because the host keeps this pointer as cfunc_body's user data; an element
    // held by value would move when the vector grows. module_stop deletes it.
    gqb_cfunc* f = new gqb_cfunc{key, entry, desc, fn, user};
    g_gqb.cfuncs.push_back(f);
    host_function_register(entry, cfunc_body, f, 0);
    return game_qb_define(key, QB_TYPE_CFUNC, desc);
}

int game_qb_cfunc_register(const char* name, game_qb_cfunc_fn fn, void* user) {
    if (!name || !*name) return GAME_QB_ERR_ARGS;
    name_registry_add(qb_key(name), name, strlen(name));
    return game_qb_cfunc_register_key(qb_key(name), fn, user);
}

// Searches from the end so the latest registration of a key wins, in line with the table, where
// the newest entry is in front.
static const gqb_cfunc* cfunc_last(uint32_t key) {
    for (size_t i = g_gqb.cfuncs.size(); i-- > 0;)
        if (g_gqb.cfuncs[i]->key == key) return g_gqb.cfuncs[i];
    return nullptr;
}
uint32_t game_qb_cfunc_entry(uint32_t key) { return cfunc_last(key) ? cfunc_last(key)->entry : 0; }
uint32_t game_qb_cfunc_descriptor(uint32_t key) { return cfunc_last(key) ? cfunc_last(key)->descriptor : 0; }

int game_qb_script_define_key(uint32_t key, const uint8_t* body, size_t size) {
    if (!g_gqb.installed) return GAME_QB_ERR_NO_HOST;
    if (!body || !size || size > QB_MAX_ELEMENTS * 16) return GAME_QB_ERR_ARGS;
    // The record is a 12-byte header (checksum, then the size twice) followed by the body. A
    // 20-byte body takes 32 bytes.
    uint32_t rec = gm_alloc((uint32_t)size + 12, 16);
    if (!rec) return GAME_QB_ERR_MEMORY;
    gm_write_u32(rec, qb_crc32(body, size));
    gm_write_u32(rec + 4, (uint32_t)size);
    gm_write_u32(rec + 8, (uint32_t)size);
    gm_write_bytes(rec + 12, body, (uint32_t)size);
    int rc = game_qb_define(key, QB_TYPE_SCRIPT, rec);
    if (rc) gm_free(rec);
    return rc;
}

int game_qb_script_define(const char* name, const uint8_t* body, size_t size) {
    if (!name || !*name) return GAME_QB_ERR_ARGS;
    name_registry_add(qb_key(name), name, strlen(name));
    return game_qb_script_define_key(qb_key(name), body, size);
}

// ---- local skater -----------------------------------------------------------------

static bool skater_local(uint32_t obj) {
    // The order matters: range, alignment and mapping are checked before any field is read.
    return qb_ptr_valid(obj) && !(obj & 3) && gm_mapped(obj, GAME_QB_SKATER_SIZE) &&
           gm_read_u32(obj) == GAME_WORD_SKATER_CLASS && gm_read_u32(obj + 28) == GAME_KEY_SKATER_TYPE &&
           gm_read_u8(obj + GAME_OBJ_LOCAL) != 0;
}

// The local skater of a manager and the list node holding it (0 when none).
static uint32_t skater_find(uint32_t manager, uint32_t* node_out) {
    if (node_out) *node_out = 0;
    if (!qb_ptr_valid(manager) || (manager & 3) || !gm_mapped(manager, GAME_QB_MANAGER_SIZE)) return 0;
    uint32_t node = gm_read_u32(manager + GAME_QB_MANAGER_LIST);
    // Stops after 16 nodes, so a looped list ends and a skater further back is not found.
    for (int n = 0; n < 16 && qb_ptr_valid(node) && !(node & 3) && gm_mapped(node, 16); n++) {
        uint32_t obj = gm_read_u32(node + GAME_QB_NODE_OBJECT);
        // This value ends the search rather than being skipped; game_qb_skater_drop writes it.
        if (obj == 0xFFFFFFFFu) return 0;
        if (skater_local(obj)) {
            if (node_out) *node_out = node;
            return obj;
        }
        node = gm_read_u32(node + GAME_QB_NODE_NEXT);
    }
    return 0;
}

static void fn_local_skater(ps3mod_ctx* c, void*) { c->gpr[3] = skater_find(r(c, 3), nullptr); }

static uint32_t zero_block(uint32_t n) {
    uint32_t a = gm_alloc(n, 16);
    if (!a) return 0;
    std::vector<uint8_t> z(n, 0);
    gm_write_bytes(a, z.data(), n);
    return a;
}

// Component of an object by key: the sorted table at +96 (count at +100).
static uint32_t component(uint32_t obj, uint32_t key) {
    uint32_t t = gm_read_u32(obj + GAME_OBJ_COMPONENTS), n = gm_read_u32(obj + GAME_OBJ_COMPONENTS + 4);
    // Pairs of key and component address, 8 bytes each. The scan is linear, so it does not depend
    // on the sorting; 4096 caps a damaged count.
    for (uint32_t i = 0; qb_ptr_valid(t) && i < n && i < 4096; i++)
        if (gm_read_u32(t + 8 * i) == key) return gm_read_u32(t + 8 * i + 4);
    return 0;
}

// out is filled even when the answer is false; it then holds the manager word and zeros.
bool game_qb_skater_get(game_qb_skater* out) {
    game_qb_skater s{};
    s.manager = gm_read_u32(QB_SKATER_ARG_WORD);
    s.object = skater_find(s.manager, &s.node);
    if (s.object) {
        s.core = gm_read_u32(s.object + GAME_QB_SKATER_CORE);
        s.state = component(s.object, GAME_KEY_STATE_COMPONENT);
        s.trick = component(s.object, GAME_KEY_TRICK_COMPONENT);
        s.holder = gm_read_u32(s.object + GAME_SKATER_SCORE_HOLDER);
        s.score = qb_ptr_valid(s.holder) ? gm_read_u32(s.holder + 24) : 0;
    }
    if (out) *out = s;
    return s.object != 0;
}

// A placed block zeroed, or a zeroed block from the heap.
static uint32_t skater_block(uint32_t placed, uint32_t n) {
    if (!placed) return zero_block(n);
    std::vector<uint8_t> z(n, 0);
    gm_write_bytes(placed, z.data(), n);
    return placed;
}

static bool place_ok(uint32_t addr, uint32_t n) { return !addr || (!(addr & 15) && gm_mapped(addr, n)); }

int game_qb_skater_make_at(const game_qb_skater_place* place, game_qb_skater* out) {
    if (!host_exists()) return GAME_QB_ERR_NO_HOST;
    // An existing local skater is returned as it is, and place is ignored.
    if (game_qb_skater_get(out)) return 0;
    game_qb_skater_place at = place ? *place : game_qb_skater_place{};
    // Checked before anything is allocated or zeroed, so bad addresses leave guest memory
    // untouched.
    if (!place_ok(at.object, GAME_QB_SKATER_SIZE) || !place_ok(at.core, GAME_QB_CORE_SIZE)) return GAME_QB_ERR_ARGS;
    uint32_t manager = gm_read_u32(QB_SKATER_ARG_WORD);
    // A usable manager is kept along with its list; a new one is made only when the word holds
    // none.
    if (!qb_ptr_valid(manager) || !gm_mapped(manager, GAME_QB_MANAGER_SIZE)) manager = zero_block(GAME_QB_MANAGER_SIZE);
    uint32_t node = zero_block(16), obj = skater_block(at.object, GAME_QB_SKATER_SIZE),
             core = skater_block(at.core, GAME_QB_CORE_SIZE), state = zero_block(272), trick = zero_block(5152),
             holder = zero_block(32), score = zero_block(128), table = zero_block(16);
    if (!manager || !node || !obj || !core || !state || !trick || !holder || !score || !table)
        return GAME_QB_ERR_MEMORY;
    gm_write_u32(obj, GAME_WORD_SKATER_CLASS);
    gm_write_u32(obj + 28, GAME_KEY_SKATER_TYPE);
    gm_write_u32(obj + GAME_SKATER_ID, qb_key("Skater"));
    // Rows are 16 bytes apart, so the ones land at +0, +20 and +40: the identity rotation.
    for (int i = 0; i < 3; i++) gm_write_f32(obj + GAME_QB_SKATER_ROT + 16 * (uint32_t)i + 4 * (uint32_t)i, 1.0f);
    gm_write_u8(obj + GAME_OBJ_LOCAL, 1);
    gm_write_u32(obj + GAME_SKATER_SCORE_HOLDER, holder);
    gm_write_u32(obj + GAME_QB_SKATER_CORE, core);
    gm_write_u32(core, GAME_WORD_CORE_CLASS);
    gm_write_u32(core + 12, obj);
    gm_write_u32(state + 12, obj);
    gm_write_u32(trick + 12, obj);
    // The trick component and the holder point to the same score block, so both paths see one
    // score.
    gm_write_u32(trick + 28, score);
    gm_write_u32(holder + 24, score);
    gm_write_f32(score + GAME_SCORE_MULT, 1.0f);
    // components sorted by unsigned key
    gm_write_u32(table, GAME_KEY_TRICK_COMPONENT);
    gm_write_u32(table + 4, trick);
    gm_write_u32(table + 8, GAME_KEY_STATE_COMPONENT);
    gm_write_u32(table + 12, state);
    gm_write_u32(obj + GAME_OBJ_COMPONENTS, table);
    gm_write_u32(obj + GAME_OBJ_COMPONENTS + 4, 2);
    gm_write_u32(node + GAME_QB_NODE_OBJECT, obj);
    // The new node goes in front and keeps the old head as its next, so a node ended by
    // game_qb_skater_drop cannot hide the new skater.
    gm_write_u32(node + GAME_QB_NODE_NEXT, gm_read_u32(manager + GAME_QB_MANAGER_LIST));
    gm_write_u32(manager + GAME_QB_MANAGER_LIST, node);
    gm_write_u32(QB_SKATER_ARG_WORD, manager);
    // Reading everything back fills out and proves that the search accepts what was just built.
    return game_qb_skater_get(out) ? 0 : GAME_QB_ERR_MEMORY;
}

int game_qb_skater_make(game_qb_skater* out) { return game_qb_skater_make_at(nullptr, out); }

void game_qb_skater_drop() {
    uint32_t manager = gm_read_u32(QB_SKATER_ARG_WORD);
    uint32_t node = 0;
    // Only the node's object word changes; the skater's blocks keep their contents.
    if (skater_find(manager, &node)) gm_write_u32(node + GAME_QB_NODE_OBJECT, 0xFFFFFFFFu);
}

// ---- install and module -----------------------------------------------------------

static void module_frame(void*) {
    g_gqb.frame++;
    // frame is already counted up here, so table_frame 3 makes the table in the third frame. 0 is
    // left out because install handles it at once.
    if (!game_qb_table() && g_gqb.opt.table_frame && g_gqb.frame >= g_gqb.opt.table_frame) game_qb_table_create();
    gqb_vm_frame();
}

static void module_stop(void*) {
    gqb_vm_reset();
    gqb_nodes_reset();
    for (gqb_cfunc* f : g_gqb.cfuncs) delete f;
    g_gqb.cfuncs.clear();
    g_gqb.images.clear();
    g_pending.clear();
    g_gqb.installed = false;
}

bool game_qb_installed() { return g_gqb.installed && host_exists(); }

int game_qb_install(const game_qb_options* o) {
    if (!host_exists()) return GAME_QB_ERR_NO_HOST;
    // A second install succeeds without doing anything, and its options are ignored.
    if (g_gqb.installed) return 0;
    g_gqb.opt = o ? *o : game_qb_options();
    if (!g_gqb.opt.max_steps) g_gqb.opt.max_steps = 1;
    host_ctx_init(&g_gqb.ctx);
    g_gqb.ctx.gpr[2] = PS3MOD_GAME_TOC;
    g_gqb.ctx.thread_id = HOST_GAME_THREAD_ID;
    g_gqb.frame = 0;
    g_gqb.stats = {};
    g_gqb.next_id = 1;
    static const struct {
        uint32_t entry;
        host_native_fn fn;
        uint32_t descriptor;
    } fns[] = {
        {QB_FN_INSERT, fn_insert, QB_DESC_INSERT},
        {GAME_QB_FN_LOAD_FILE, fn_load_file, QB_DESC_LOAD_FILE},
        {QB_FN_UNLOAD_FILE, fn_unload_file, 0},
        {QB_FN_LOCAL_SKATER, fn_local_skater, 0},
    };
    for (const auto& f : fns)
        if (int rc = host_function_register(f.entry, f.fn, nullptr, f.descriptor)) return rc;
    gqb_register_struct_fns();
    gqb_register_vm_fns();
    static const host_module m = {"game_qb", nullptr, module_frame, module_stop, nullptr};
    if (host_add_module(&m) != 0) return GAME_QB_ERR_NO_HOST;
    // Set before the steps below, because defining a symbol or registering a CFunction is refused
    // while it is false.
    g_gqb.installed = true;
    gqb_vm_install_cfuncs();
    // Anything queued by the registrations above is inserted during this call.
    if (g_gqb.opt.table_frame == 0) game_qb_table_create();
    if (g_gqb.opt.make_skater && !gm_read_u32(QB_SKATER_ARG_WORD)) game_qb_skater_make(nullptr);
    return 0;
}

void game_qb_get_stats(game_qb_stats* out) {
    if (out) *out = g_gqb.stats;
}
