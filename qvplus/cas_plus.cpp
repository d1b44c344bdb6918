// cas_plus.cpp - the character editor extension at run time: our QB file registered on
// the game's first symbol insert, the game scripts wrapped, constants replaced, arrays
// extended, item tables made colourable and mod items added, every changed word put back
// when its file unloads, heads painted only with the skin tone, and the PrintStruct
// command channel (saved looks, eye colours).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bc3.h"
#include "cas_eyes.h"
#include "cas_files.h"
#include "cas_qb.h"
#include "kb_textures.h"
#include "qb.h"
#include "qvplus.h"

namespace {

enum {
    ARRAY_MAX = 512,    // arrays this feature reads or rebuilds
    MEMBERS_MAX = 256,  // members walked in an item structure
    MOD_ITEMS_PER_LIST = 64,
    CMD_MEMBERS = 64,     // members searched for qvc_cmd and the eye parameters
    PARAM_MEMBERS = 512,  // members searched for the look parameters
    APPEARANCE_MAX = 512,
    PART_MEMBERS_MAX = 64,
    LOOK_BLOCK = 32768,
    WIDE_UNITS_MAX = 79,
    SUMMARY_NONE = -1
};

// k_checks is the number of our symbols that register_file must find again after the load.
const uint32_t k_wraps = CAS_QB_WRAPS, k_checks = CAS_QB_WRAPS + CAS_QB_REPLACES + CAS_QB_APPENDS;

// Keys of the tables' names, made once at set-up.
struct cas_keys {
    uint32_t file;
    uint32_t wrap_game[CAS_QB_WRAPS], wrap_ours[CAS_QB_WRAPS], wrap_orig[CAS_QB_WRAPS];
    uint32_t replace_game[CAS_QB_REPLACES], replace_ours[CAS_QB_REPLACES];
    uint32_t append_game[CAS_QB_APPENDS], append_ours[CAS_QB_APPENDS];
    uint32_t on, items_all, color_all, mesh, materials, desc_id, frontend_desc, none;
};
cas_keys K;

// Set while h_cas_part_colour itself calls the tint function, so that h_cas_part_tint lets those
// calls through. It is kept per thread so that a tint on another thread meanwhile is still judged
// on its own.
thread_local bool t_skin_pass = false;

cas_plus_state& S() { return qv.cas; }
ps3mod_host* H() { return qv.host; }

uint32_t alloc(uint32_t size, uint32_t align) { return H()->guest_alloc(H(), size, align); }

// The first entry of the key when it is ours, else 0.
uint32_t find_ours(uint32_t key) {
    // Only the first entry counts: if another file's symbol of that name comes before ours, ours
    // is treated as absent.
    uint32_t e = symbol_find(key);
    return e && symbol_file_key(e) == K.file ? e : 0;
}

// An array of the accepted form (header 0x0001TT00, at most ARRAY_MAX elements).
bool array_ok(uint32_t a, qb_array* out) {
    if (!qb_ptr_valid(a) || qb_array_read(a, out) != 0) return false;
    return (rd32(a) & 0xFFFF00FFu) == qb_array_info(0) && out->count <= ARRAY_MAX;
}

// A new guest array: header word, count, the only element or the address of the run.
uint32_t array_new(uint32_t header, const std::vector<uint32_t>& elems) {
    uint32_t n = (uint32_t)elems.size();
    // Three header words and the run: three elements take 24 bytes, the run starting at a + 12. A
    // single element sits in the third word itself, with no run.
    uint32_t a = alloc(4 * n + 12, 16);
    if (!a) return 0;
    wr32(a, header);
    wr32(a + 4, n);
    if (n == 1) {
        wr32(a + 8, elems[0]);
    } else {
        wr32(a + 8, n ? a + 12 : 0);
        for (uint32_t i = 0; i < n; i++) wr32(a + 12 + 4 * i, elems[i]);
    }
    return a;
}

void read_elements(const qb_array& a, std::vector<uint32_t>* out) {
    for (uint32_t i = 0; i < a.count; i++) out->push_back(qb_array_element(&a, i));
}

void setup_keys() {
    K.file = cas_qb_file_key();
    for (uint32_t i = 0; i < CAS_QB_WRAPS; i++) {
        K.wrap_game[i] = qb_key(cas_qb_wraps[i].game);
        K.wrap_ours[i] = qb_key(cas_qb_wraps[i].ours);
        // The game's own script is registered under this prefixed name by wrap(), which keeps it
        // reachable after the game's symbol points to our wrapper.
        std::string orig = std::string(CAS_QB_ORIG_PREFIX) + cas_qb_wraps[i].game;
        K.wrap_orig[i] = qb_key(orig.c_str());
        name_registry_add(K.wrap_orig[i], orig.data(), orig.size());
    }
    for (uint32_t i = 0; i < CAS_QB_REPLACES; i++) {
        K.replace_game[i] = qb_key(cas_qb_replaces[i].game);
        K.replace_ours[i] = qb_key(cas_qb_replaces[i].ours);
    }
    for (uint32_t i = 0; i < CAS_QB_APPENDS; i++) {
        K.append_game[i] = qb_key(cas_qb_appends[i].game);
        K.append_ours[i] = qb_key(cas_qb_appends[i].ours);
    }
    K.on = qb_key(CAS_QB_ON);
    K.items_all = qb_key(CAS_QB_ITEMS_ALL);
    K.color_all = qb_key("color_all_materials");
    K.mesh = qb_key("mesh");
    K.materials = qb_key("materials");
    K.desc_id = qb_key("desc_id");
    K.frontend_desc = qb_key("frontend_desc");
    K.none = qb_key("none");
}

int index_of(const uint32_t* keys, uint32_t n, uint32_t key) {
    for (uint32_t i = 0; i < n; i++)
        if (keys[i] == key) return (int)i;
    return -1;
}

bool is_head(uint32_t part) { return index_of(cas_head_part_keys, CAS_HEAD_PARTS, part) >= 0; }

// ---- registration -------------------------------------------------------------------

void register_file(ps3mod_ctx* ctx) {
    cas_plus_state& s = S();
    // state is 0 before the first insert, 1 while registering, 2 when the feature is on and -1
    // when it is off for good. Inserts that arrive during state 1 are passed on untouched by
    // dispatch().
    s.state.store(1);
    uint32_t size = (uint32_t)cas_plus_image_size;
    uint32_t img = alloc(size, 16);
    if (!img) {
        qv_log(0, "cas plus: guest heap full");
        s.state.store(-1);
        return;
    }
    // The loader is guest code and works on guest addresses, so the image is copied into guest
    // memory first.
    H()->write_bytes(img, cas_plus_image, size);
    const uint64_t args[5] = {img, img, QB_DESC_INSERT, K.file, 0};
    ps3mod_ctx c = *ctx;  // the insert's own registers stay as they came
    H()->guest_call(&c, QB_DESC_LOAD_FILE, 5, args);
    // h_cas_unload restores words only for an image whose first byte is not zero.
    H()->write_u8(img, 1);
    s.image = img;
    int found = 0;
    for (uint32_t i = 0; i < CAS_QB_WRAPS; i++) found += find_ours(K.wrap_ours[i]) != 0;
    for (uint32_t i = 0; i < CAS_QB_REPLACES; i++) found += find_ours(K.replace_ours[i]) != 0;
    for (uint32_t i = 0; i < CAS_QB_APPENDS; i++) found += find_ours(K.append_ours[i]) != 0;
    // All symbols are required: with only part of them present, a wrapper could run without what
    // it needs. The switch symbol is not in the count, so it is tested on its own.
    if (found != (int)k_checks || !find_ours(K.on)) {
        qv_log(0, "cas plus: our QB file did not register (%d of %d symbols found): off", found, (int)k_checks);
        s.state.store(-1);
        return;
    }
    uint32_t on = find_ours(K.on);
    // The value word of a symbol entry is at offset 12. The type is checked first so that a number
    // is not written over a pointer.
    if (on && symbol_type(on) == QB_TYPE_INT) wr32(on + 12, 1);
    uint32_t all = find_ours(K.items_all);
    // The setting has the opposite sense: cas_items_stock on means the symbol is 0.
    if (all && symbol_type(all) == QB_TYPE_INT) wr32(all + 12, qv.cfg.cas_items_stock ? 0 : 1);
    qv_log(2, "cas plus: QB file registered (%u B at 0x%08X: %d wrappers, %d replacements, %d appends)", size, img,
           (int)CAS_QB_WRAPS, (int)CAS_QB_REPLACES, (int)CAS_QB_APPENDS);
    // Set last, because from here on dispatch() changes the game's symbols.
    s.state.store(2);
}

// ---- per-insert work --------------------------------------------------------------------

bool note_kind(std::atomic<int32_t>& counter, int32_t quiet_after) {
    // The counter rises even when nothing is logged, since cas_report uses it. With quiet_after 5,
    // the first five events are logged and later ones, such as those of reloaded files, only in
    // verbose mode.
    return counter.fetch_add(1) + 1 <= quiet_after || qv.cfg.verbose;
}

// Runs before the game has inserted e, so the symbol enters its table already pointing to our
// wrapper. A failure leaves e as the game made it.
void wrap(ps3mod_ctx* ctx, uint32_t e, int row) {
    const char* name = cas_qb_wraps[row].game;
    uint32_t w = find_ours(K.wrap_ours[row]);
    if (symbol_type(e) != QB_TYPE_SCRIPT || !w) {
        qv_log(1, "cas plus: %s is not a script here: left stock", name);
        return;
    }
    // Must come before the write below: the original is taken from e's value word, which then
    // holds our script. Failing here leaves the game's script in place, so no wrapper runs without
    // an original to call.
    if (!cas_define(ctx, QB_TYPE_SCRIPT, K.wrap_orig[row], K.file, symbol_value(e))) {
        qv_log(0, "cas plus: could not register qvc_orig_%s: %s left stock", name, name);
        return;
    }
    cas_record_write(e + 12, symbol_value(w));
    if (note_kind(S().wrapped, (int32_t)k_wraps)) qv_log(2, "cas plus: %s wrapped", name);
}

void replace(uint32_t e, int row) {
    const char* name = cas_qb_replaces[row].game;
    uint32_t p = find_ours(K.replace_ours[row]);
    // Code that reads the symbol expects the type the game gave it, so a replacement of another
    // type is refused.
    if (!p || symbol_type(p) != symbol_type(e)) {
        qv_log(1, "cas plus: %s has another type here: left stock", name);
        return;
    }
    cas_record_write(e + 12, symbol_value(p));
    if (note_kind(S().replaced, CAS_QB_REPLACES)) qv_log(2, "cas plus: %s replaced", name);
}

void append(uint32_t e, int row) {
    const char* name = cas_qb_appends[row].game;
    uint32_t p = find_ours(K.append_ours[row]);
    if (!p || symbol_type(e) != QB_TYPE_ARRAY || symbol_type(p) != QB_TYPE_ARRAY) {
        qv_log(1, "cas plus: %s is not an array here: left stock", name);
        return;
    }
    qb_array ga{}, pa{};
    bool g_ok = array_ok(symbol_value(e), &ga), p_ok = array_ok(symbol_value(p), &pa);
    uint32_t gt = g_ok ? ga.elem_type : 0, pt = p_ok ? pa.elem_type : 0;
    // An empty game array has no element type to respect, so the comparison applies only when it
    // has elements.
    if (!g_ok || !p_ok || (ga.count > 0 && gt != pt)) {
        qv_log(1, "cas plus: %s: element types differ (%02X / %02X): left stock", name, gt, pt);
        return;
    }
    std::vector<uint32_t> elems;
    // The game's elements come first, so their indexes stay the same and ours follow.
    read_elements(ga, &elems);
    read_elements(pa, &elems);
    // The header is taken from our array, so the element type is right even when the game's array
    // is empty. The game's array itself is not changed, which makes putting back the one value
    // word enough.
    uint32_t a = array_new(rd32(symbol_value(p)), elems);
    if (!a) {
        qv_log(0, "cas plus: guest heap full");
        return;
    }
    cas_record_write(e + 12, a);
    if (note_kind(S().appended, CAS_QB_APPENDS)) qv_log(2, "cas plus: %s: %u + %u entries", name, ga.count, pa.count);
}

struct item_scan {
    bool flag, mesh, materials;
};

int scan_member(const qb_member* m, void* user) {
    auto* s = static_cast<item_scan*>(user);
    // The flag is a member without a name whose value is the key, unlike mesh and materials, which
    // are recognised by name.
    if (!m->name && m->value == K.color_all) s->flag = true;
    if (m->name == K.mesh) s->mesh = true;
    if (m->name == K.materials) s->materials = true;
    return 0;
}

// Prepends the colour flag to items that have a mesh, no materials member and no flag yet. Passing
// over flagged items keeps a table that is processed again from collecting duplicates.
void make_colourable(uint32_t e, uint32_t key) {
    qb_array a{};
    if (symbol_type(e) != QB_TYPE_ARRAY || !array_ok(symbol_value(e), &a) || a.elem_type != QB_TYPE_STRUCT) return;
    uint32_t changed = 0;
    for (uint32_t i = 0; i < a.count; i++) {
        uint32_t st = qb_array_element(&a, i);
        if (!qb_ptr_valid(st) || rd32(st) != QB_STRUCT_HEADER) continue;
        item_scan sc{};
        uint32_t m = struct_first_member(st);
        // The limit ends the walk even when a chain is damaged or leads back into itself.
        for (int n = 0; m && n < MEMBERS_MAX; n++, m = struct_next_member(m)) {
            qb_member mm;
            if (qb_member_read(m, &mm) != 0) break;
            scan_member(&mm, &sc);
        }
        if (!sc.mesh || sc.materials || sc.flag) continue;
        uint32_t flag = alloc(16, 16);
        if (!flag) {
            qv_log(0, "cas plus: guest heap full");
            break;
        }
        wr32(flag, qb_member_info(QB_TYPE_NAME));
        wr32(flag + 4, 0);
        wr32(flag + 8, K.color_all);
        // The new member's link word takes the old first member, and only then is the structure
        // pointed at the new one, so the chain is whole at each moment.
        wr32(flag + 12, rd32(st + 4));
        cas_record_write(st + 4, flag);
        changed++;
    }
    // Tables are counted even when no item in them changed.
    S().tables.fetch_add(1);
    S().items.fetch_add((int32_t)changed);
    if (qv.cfg.verbose) qv_log(2, "cas plus: item table %08X: %u of %u items made colourable", key, changed, a.count);
}

// The guest structure of a mod item, built on first use; 0 when a block is missing.
uint32_t mod_item_structure(cas_mod_item& it) {
    // The structure is built once and shared by later loads of the same list; only the array
    // around it is made anew each time.
    if (it.guest) return it.guest;
    uint32_t st = alloc(8, 16), m1 = alloc(16, 16);
    size_t ml = strlen(it.mesh);
    uint32_t label = guest_wide_text(it.label), m2 = alloc(16, 16);  // cas_items.json texts are UTF-8
    // Room for the text and its terminator in whole words: 7 characters take 8 bytes, 8 take 12.
    uint32_t mesh = alloc((uint32_t)((ml / 4) * 4 + 4), 4), m3 = alloc(16, 16);
    uint32_t m4 = it.colourable ? alloc(16, 16) : 0;
    // guest stays 0 here, so the next request for the item tries again.
    if (!st || !m1 || !label || !m2 || !mesh || !m3 || (it.colourable && !m4)) return 0;
    H()->write_bytes(mesh, it.mesh, (uint32_t)ml + 1);
    // The last column is each member's link. For an item that is not colourable m4 is 0, which
    // ends the chain at the mesh member.
    const uint32_t members[4][4] = {{qb_member_info(QB_TYPE_NAME), K.desc_id, it.desc_key, m2},
                                    {qb_member_info(QB_TYPE_LOCALSTRING), K.frontend_desc, label, m3},
                                    {qb_member_info(QB_TYPE_STRING), K.mesh, mesh, m4},
                                    {qb_member_info(QB_TYPE_NAME), 0, K.color_all, 0}};
    const uint32_t at[4] = {m1, m2, m3, m4};
    for (int i = 0; i < (it.colourable ? 4 : 3); i++)
        for (int w = 0; w < 4; w++) wr32(at[i] + 4 * w, members[i][w]);
    wr32(st, QB_STRUCT_HEADER);
    wr32(st + 4, m1);
    // Remembered only after the members and the header are written, so a structure found in guest
    // is complete.
    it.guest = st;
    return st;
}

// Collects the items whose table key matches, at most cap of them; an item whose structure cannot
// be built is passed over.
int mod_item_structures(uint32_t list_key, uint32_t* out, int cap) {
    int n = 0;
    cas_mod_items* mods = S().mods;
    for (int i = 0; mods && i < mods->count && n < cap; i++)
        if (mods->item[i].list_key == list_key)
            if (uint32_t st = mod_item_structure(mods->item[i])) out[n++] = st;
    return n;
}

void add_mod_items(uint32_t e, uint32_t key) {
    uint32_t found[MOD_ITEMS_PER_LIST];
    int k = mod_item_structures(key, found, MOD_ITEMS_PER_LIST);
    if (!k) return;
    qb_array a{};
    // An empty list is accepted whatever its element type, since the new header below sets the
    // structure type itself.
    bool ok = array_ok(symbol_value(e), &a) && (a.count == 0 || a.elem_type == QB_TYPE_STRUCT);
    uint32_t na = 0;
    if (ok) {
        std::vector<uint32_t> elems;
        read_elements(a, &elems);
        // Mod items go behind the game's own, whose positions therefore stay the same.
        elems.insert(elems.end(), found, found + k);
        na = array_new(qb_array_info(QB_TYPE_STRUCT), elems);
    }
    if (!na) {
        qv_log(1, "cas plus: item list %08X: could not add %d mod item(s)", key, k);
        return;
    }
    cas_record_write(e + 12, na);
    qv_log(hit_level(), "cas plus: item list %08X: %d + %d mod item(s)", key, (int)a.count, k);
}

void dispatch(ps3mod_ctx* ctx, uint32_t e, uint32_t file_key) {
    // Symbols of our own file are skipped. They come through the same insert, among them the
    // originals that wrap() registers, and must not be wrapped or extended in turn.
    if (!e || S().state.load() != 2 || file_key == K.file || symbol_file_key(e) == K.file) return;
    uint32_t key = rd32(e + 4);
    int row;
    // The first table that names the key settles the matter; a wrapped, replaced or appended
    // symbol gets no further treatment.
    if ((row = index_of(K.wrap_game, CAS_QB_WRAPS, key)) >= 0) return wrap(ctx, e, row);
    if ((row = index_of(K.replace_game, CAS_QB_REPLACES, key)) >= 0) return replace(e, row);
    if ((row = index_of(K.append_game, CAS_QB_APPENDS, key)) >= 0) return append(e, row);
    // Comes before the mod items are added: a mod item with colourable false has a mesh and no
    // materials, so a later pass would give it the flag it is meant to lack.
    if (qv.cfg.cas_color_all && index_of(cas_item_table_keys, CAS_ITEM_TABLES, key) >= 0) make_colourable(e, key);
    if (S().mods && S().mods->count > 0 && symbol_type(e) == QB_TYPE_ARRAY) add_mod_items(e, key);
}

void head_note(uint32_t part) {
    // exchange returns the old value, so just one caller, on whichever thread, writes the line.
    if (!S().head_noted.exchange(true))
        qv_log(2, "cas plus: a head's default colour dropped (heads take only skin tone; part %08X)", part);
}

// ---- folders -------------------------------------------------------------------------

// The mods folder, else the parent of the folder holding the ini file; "" when neither.
std::string default_base() {
    if (H()->mods_root && H()->mods_root[0]) return H()->mods_root;
    // Two steps up: an ini file at "game/plugins/a.ini" gives "game".
    if (H()->ini_path && H()->ini_path[0]) return plat_dirname(plat_dirname(H()->ini_path));
    return "";
}

// user_data_dir (made with its parents), else the default base.
std::string base_folder() {
    if (qv.cfg.user_data_dir[0]) {
        plat_make_dirs(qv.cfg.user_data_dir);
        return qv.cfg.user_data_dir;
    }
    return default_base();
}

// An empty base gives an empty result, so callers need to test only the final folder.
std::string sub_folder(const std::string& base, const char* name) {
    if (base.empty()) return "";
    std::string f = plat_join(base, name);
    plat_make_dirs(f.c_str());
    return f;
}

// ---- PrintStruct parameters ------------------------------------------------------------

// A member of the call's structure by name among the first n, with that type.
bool param(uint32_t st, uint32_t key, uint32_t type, uint32_t n, uint32_t* value) {
    uint32_t m = struct_first_member(st);
    for (uint32_t i = 0; m && i < n; i++, m = struct_next_member(m)) {
        qb_member mm;
        if (qb_member_read(m, &mm) != 0) return false;
        if (mm.name == key) {
            if (mm.type != type) return false;
            *value = mm.value;
            return true;
        }
    }
    return false;
}

// Writes an answer symbol of our file when it has that type.
void answer(const char* name, uint32_t type, uint32_t value) {
    // Scripts read results from symbols of our own file; a symbol that is missing or of another
    // type is left alone.
    uint32_t e = find_ours(qb_key(name));
    if (e && symbol_type(e) == type) wr32(e + 12, value);
}

char form_of(uint32_t type) {
    // Returns 0 for the types a look file cannot hold, and callers use that to leave the member
    // out.
    return type == QB_TYPE_NAME ? 'k' : type == QB_TYPE_FLOAT ? 'f' : type == QB_TYPE_INT ? 'i' : 0;
}

uint32_t info_of(char form) {
    // Whatever is neither 'k' nor 'f' becomes an integer, which is right for parsed looks because
    // the parser admits only 'k', 'f' and 'i'.
    return qb_member_info(form == 'k' ? QB_TYPE_NAME : form == 'f' ? QB_TYPE_FLOAT : QB_TYPE_INT);
}

// ---- saved looks -------------------------------------------------------------------------

void read_units(uint32_t text, std::vector<uint16_t>* out) {
    for (uint32_t i = 0; qb_ptr_valid(text) && i < QB_MAX_WIDE; i++) {
        uint16_t u = H()->read_u16(text + 2 * i);
        if (!u) break;
        out->push_back(u);
    }
}

// Turns the guest structure into a cas_look and writes it. The look parameter is required; a
// missing style or name stays 0 and leads to a style that matches each list and to the default
// name. Returns 1 or 0, which the script gets as its result.
int save_look(uint32_t ps) {
    uint32_t look = 0, style = 0, name = 0;
    if (!param(ps, qb_key("look"), QB_TYPE_STRUCT, PARAM_MEMBERS, &look)) return 0;
    param(ps, qb_key("style"), QB_TYPE_NAME, PARAM_MEMBERS, &style);
    param(ps, qb_key("name"), QB_TYPE_LOCALSTRING, PARAM_MEMBERS, &name);
    std::string folder = sub_folder(base_folder(), "_cas_presets");
    if (folder.empty()) return 0;
    std::vector<uint16_t> units;
    read_units(name, &units);
    cas_look l;
    l.name = cas_look_name_utf8(units.data(), units.size());
    l.has_name = true;
    l.style = style;
    int parts = 0;
    uint32_t m = struct_first_member(look);
    for (int i = 0; m && i < APPEARANCE_MAX; i++, m = struct_next_member(m)) {
        qb_member mm;
        if (qb_member_read(m, &mm) != 0) break;
        if (!mm.name) continue;
        // For a part the top value is filled in too but not used; the members list carries its
        // contents.
        cas_look_entry en{mm.name, mm.type == QB_TYPE_STRUCT, {mm.name, form_of(mm.type), mm.value}, {}};
        if (en.part) {
            uint32_t pm = struct_first_member(mm.value);
            for (int j = 0; pm && j < PART_MEMBERS_MAX; j++, pm = struct_next_member(pm)) {
                qb_member p;
                if (qb_member_read(pm, &p) != 0) break;
                // Looks are one level deep: a structure inside a part has no form and is left out,
                // as are members without a name.
                if (p.name && form_of(p.type)) en.members.push_back({p.name, form_of(p.type), p.value});
            }
            parts++;
        } else if (!en.top.form) {
            continue;
        }
        l.entries.push_back(en);
    }
    plat_time t;
    plat_local_time(&t);
    std::string path = cas_look_file_name(folder, cas_look_stem(units.data(), units.size()), t);
    if (cas_look_write(path.c_str(), l) != 0) return 0;
    qv_log(2, "cas plus: look saved: %s (%d parts)", path.c_str(), parts);
    return 1;
}

// Rebuilds S().looks and gives the script the labels in the same order. load_look takes an index
// into this list, so an index is good only for the latest listing.
void list_looks(uint32_t ps) {
    uint32_t style = 0;
    param(ps, qb_key("style"), QB_TYPE_NAME, PARAM_MEMBERS, &style);
    std::vector<cas_look_item>& looks = *S().looks;
    looks.clear();
    std::string base = base_folder();
    if (!base.empty()) cas_looks_scan(plat_join(base, "_cas_presets"), style, &looks);
    std::string def = default_base();
    // Looks in the default folder are offered as well when another data folder is set. The
    // comparison keeps one folder from being listed twice.
    if (qv.cfg.user_data_dir[0] && !def.empty() && !str_ieq(def.c_str(), qv.cfg.user_data_dir))
        cas_looks_scan(plat_join(def, "_cas_presets"), style, &looks);
    std::vector<uint32_t> texts;
    for (const cas_look_item& it : looks) texts.push_back(guest_wide_text(it.label.c_str()));
    uint32_t n = (uint32_t)texts.size();
    uint32_t a = alloc(n ? 4 * n + 12 : 16, 16);
    if (!a) return;
    wr32(a, qb_array_info(QB_TYPE_LOCALSTRING));
    wr32(a + 4, n);
    // The array layout again: no elements give 0, a single one sits in this word, more are reached
    // through the address of the run behind it.
    wr32(a + 8, n == 1 ? texts[0] : n ? a + 12 : 0);
    for (uint32_t i = 0; n > 1 && i < n; i++) wr32(a + 12 + 4 * i, texts[i]);
    answer("qvc_look_names", QB_TYPE_ARRAY, a);
    answer("qvc_look_count", QB_TYPE_INT, n);
}

// Whether the game's item table of a part still has the item; true when the part has no
// such table.
bool item_exists(uint32_t part, uint32_t desc) {
    uint32_t e = symbol_find(part);
    uint32_t a = e && symbol_type(e) == QB_TYPE_ARRAY ? symbol_value(e) : 0;
    qb_array arr{};
    // A table that is absent or has another layout gives no evidence against the item, so the part
    // is kept.
    if (!qb_ptr_valid(a) || rd32(a) != qb_array_info(QB_TYPE_STRUCT) || qb_array_read(a, &arr) != 0) return true;
    // The bound limits the work on a damaged count.
    for (uint32_t i = 0; i < arr.count && i < 1024; i++) {
        uint32_t t = 0, v = 0;
        if (struct_find_member(qb_array_element(&arr, i), K.desc_id, &t, &v) && v == desc) return true;
    }
    return false;
}

// Bump allocator inside the look block.
struct look_block {
    uint32_t base, used;
    // Returns 0 when the block is used up and leaves used as it was, so a smaller request can
    // still succeed. The sizes asked for are 8 and 16, which keeps each piece aligned to 8 bytes.
    uint32_t take(uint32_t n) {
        if (used + n > LOOK_BLOCK) return 0;
        uint32_t a = base + used;
        used += n;
        return a;
    }
};

// Appends a 16-byte member to a chain whose last link word is *tail.
bool add_member(look_block& b, uint32_t* tail, uint32_t info, uint32_t name, uint32_t value) {
    uint32_t m = b.take(16);
    if (!m) return false;
    wr32(m, info);
    wr32(m + 4, name);
    wr32(m + 8, value);
    wr32(m + 12, 0);
    wr32(*tail, m);
    *tail = m + 12;
    return true;
}

// Builds the whole look in one guest block and hands it to the script as a structure. Parts whose
// item is no longer in the game's table are left out, and when the block fills up the entries
// linked so far are kept.
int load_look(uint32_t ps) {
    uint32_t idx = 0;
    param(ps, qb_key("index"), QB_TYPE_INT, PARAM_MEMBERS, &idx);
    std::vector<cas_look_item>& looks = *S().looks;
    std::string text;
    cas_look l;
    // The index is compared unsigned, so a negative one from the script is out of range as well.
    if (idx >= looks.size() || plat_read_file(looks[idx].path.c_str(), &text) != 0 ||
        cas_look_parse(text.data(), text.size(), false, &l) != 0)
        return 0;
    uint32_t block = alloc(LOOK_BLOCK, 16);
    if (!block) return 0;
    // The first 8 bytes are the look's own structure: header and first-member word. That leaves
    // 32760 bytes; a part with five members takes 8 + 16 + 5 * 16 = 104 of them.
    look_block b{block, 8};
    wr32(block, QB_STRUCT_HEADER);
    wr32(block + 4, 0);
    // The chain starts at the first-member word, so the first entry needs no special case.
    uint32_t tail = block + 4;
    unsigned applied = 0, left_out = 0;
    bool full = false;
    for (const cas_look_entry& en : l.entries) {
        if (!en.part) {
            if (!add_member(b, &tail, info_of(en.top.form), en.key, en.top.value)) break;
            continue;
        }
        bool gone = false;
        // The key of "none" means that no item is chosen, so there is none to look up.
        for (const cas_look_value& v : en.members)
            if (v.name == K.desc_id && v.form == 'k' && v.value != K.none && !item_exists(en.key, v.value)) gone = true;
        if (gone) {
            left_out++;
            continue;
        }
        uint32_t st = b.take(8);
        if (!st) break;
        wr32(st, QB_STRUCT_HEADER);
        wr32(st + 4, 0);
        uint32_t ptail = st + 4;
        for (const cas_look_value& v : en.members)
            if (!add_member(b, &ptail, info_of(v.form), v.name, v.value)) full = true;
        // The part is linked into the look only after its members are in place, so one that did
        // not fit does not show up half filled.
        if (full || !add_member(b, &tail, qb_member_info(QB_TYPE_STRUCT), en.key, st)) break;
        applied++;
    }
    answer("qvc_look", QB_TYPE_STRUCT, block);
    qv_log(2, "cas plus: look loaded: %s (%u parts, %u left out: their items are gone)", looks[idx].path.c_str(),
           applied, left_out);
    return applied > 0;
}

// ---- eye colours -------------------------------------------------------------------------

const struct {
    const char* file;
    // Where the compressed texels start in the file; load_eye seeks there and reads EYE_BC3_BYTES.
    uint32_t offset;
    // The key load_eye expects for the data it reads, and the one used for a return to stock while
    // no key has been computed.
    uint64_t key;
} k_eyes[CAS_EYE_TEXTURES] = {
    {"MODELS\\SKATER_MALE\\8356E518.CHK", 0x800, 0x36594824FC6096F5ull},
    {"MODELS\\SKATER_MALE\\BADBD9DD.CHK", 0x4000, 0xA240DCCA3A5CC14Full},
};
// BC3 stores 16 bytes for each block of 4 x 4 texels, one byte a texel, so a texture takes 128 *
// 128 = 16384 bytes.
enum { EYE_BC3_BYTES = CAS_EYE_SIZE * CAS_EYE_SIZE, EYE_FORMAT = 0x88 };

// The texture's key goes to *key: the stock one, or its own under the test switch.
uint8_t* load_eye(int i, const std::string& home, uint64_t* key) {
    // The folder may come with either kind of slash, so the whole path is brought to the
    // platform's one below.
    std::string path = home + "\\DATA\\" + k_eyes[i].file;
    for (char& c : path)
        if (c == '/') c = '\\';
#ifndef _WIN32
    for (char& c : path)
        if (c == '\\') c = '/';
#endif
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    std::vector<uint8_t> bc3(EYE_BC3_BYTES);
    // A short read counts as a failure, so a truncated file is not decoded.
    bool ok = fseek(f, (long)k_eyes[i].offset, SEEK_SET) == 0 && fread(bc3.data(), 1, bc3.size(), f) == bc3.size();
    fclose(f);
    if (!ok) return nullptr;
    *key = texture_key(bc3.data(), bc3.size(), EYE_FORMAT, CAS_EYE_SIZE, CAS_EYE_SIZE);
    if (*key != k_eyes[i].key && test_any_disc()) {
        qv_log(2, "cas plus: eye texture in %s has key %016llx (QVPLUS_TEST_ANY_DISC): used", k_eyes[i].file,
               (unsigned long long)*key);
    } else if (*key != k_eyes[i].key) {
        qv_log(1, "cas plus: eye texture in %s is not the one expected (other disc?): eye colour off for it",
               k_eyes[i].file);
        return nullptr;
    }
    std::vector<uint8_t> rgba;
    if (bc3_decode(bc3.data(), CAS_EYE_SIZE, CAS_EYE_SIZE, &rgba, BC3_EYES) != 0) return nullptr;
    // Allocated with malloc because the state's destructor releases these buffers with free.
    uint8_t* out = (uint8_t*)malloc(CAS_EYE_BYTES);
    if (out) memcpy(out, rgba.data(), CAS_EYE_BYTES);
    return out;
}

// Handles one colour request from the script. Sending the stock setting drops the redirects;
// otherwise each loaded texture is recoloured, written as a DDS file and redirected to it.
void eye_request(uint32_t ps) {
    cas_plus_state& s = S();
    if (!PS3MOD_HAS(H(), texture_redirect)) {
        if (!s.eye_redirect_noted)
            qv_log(1, "cas plus: this port has no texture redirect (plugin ABI < 1.3): eye colour off");
        s.eye_redirect_noted = true;
        return;
    }
    // Defaults for parameters that are missing or not integers: hue 0, saturation 0, value 100 and
    // the stock colour, so a request without use_default_hsv set to 0 changes nothing visible.
    int32_t req[4] = {0, 0, 100, 1};
    const char* names[4] = {"h", "s", "v", "use_default_hsv"};
    for (int i = 0; i < 4; i++) {
        uint32_t v;
        if (param(ps, qb_key(names[i]), QB_TYPE_INT, CMD_MEMBERS, &v)) req[i] = (int32_t)v;
    }
    // Held until the end, file writing included, so that two requests cannot mix their files and
    // redirects.
    plat_spin_lock(&s.eye_lock);
    // A repeat of the last request ends here, which saves recolouring and writing the files again.
    if (s.eye_requested && memcmp(req, s.eye_last, sizeof req) == 0) {
        plat_spin_unlock(&s.eye_lock);
        return;
    }
    s.eye_requested = true;
    memcpy(s.eye_last, req, sizeof req);
    if (req[3]) {
        // Passes a null path to lift the redirect, under the key computed from the file if there
        // is one, else the expected key.
        for (int i = 0; i < CAS_EYE_TEXTURES; i++)
            H()->texture_redirect(H(), s.eye_key[i] ? s.eye_key[i] : k_eyes[i].key, nullptr);
        qv_log(hit_level(), "cas plus: eye colour: stock");
        plat_spin_unlock(&s.eye_lock);
        return;
    }
    if (!s.eye_loaded) {
        // Set before the attempt, so a disc whose textures cannot be used is tried once and not at
        // each change of colour.
        s.eye_loaded = true;
        std::string home;
        if (plat_getenv("PS3_APP_HOME", &home) && !home.empty() && home.size() <= 259)
            for (int i = 0; i < CAS_EYE_TEXTURES; i++) s.eye_rgba[i] = load_eye(i, home, &s.eye_key[i]);
    }
    std::string folder = sub_folder(base_folder(), "_cas_plus");
    std::vector<uint8_t> out(CAS_EYE_BYTES);
    for (int i = 0; i < CAS_EYE_TEXTURES && !folder.empty(); i++) {
        if (!s.eye_rgba[i]) continue;
        // Starts from the decoded original each time, so the changes of several requests do not
        // add up.
        cas_eye_recolour(s.eye_rgba[i], out.data(), req[0], req[1], req[2]);
        char name[40];
        snprintf(name, sizeof name, "eye_%016llx.dds", (unsigned long long)s.eye_key[i]);
        std::string path = plat_join(folder, name);
        // The redirect is made only once the file is completely written; after a failed write the
        // earlier redirect stays.
        if (cas_eye_write(path.c_str(), out.data()) == 0) H()->texture_redirect(H(), s.eye_key[i], path.c_str());
    }
    qv_log(hit_level(), "cas plus: eye colour h %d s %d v %d", req[0], req[1], req[2]);
    plat_spin_unlock(&s.eye_lock);
}

}  // namespace

// words and the eye images come from realloc and malloc and need free; mods and looks were made
// with new.
cas_plus_state::~cas_plus_state() {
    free(words);
    delete mods;
    delete looks;
    for (uint8_t* p : eye_rgba) free(p);
}

// ---- shared services ------------------------------------------------------------------

bool cas_define(ps3mod_ctx* ctx, uint32_t type, uint32_t key, uint32_t owner, uint32_t value) {
    // The entry is five words: type information, key, owning file, value and link.
    uint32_t e = alloc(QB_ENTRY_SIZE, 16);
    if (!e) return false;
    wr32(e, 0x00200000u | type << 8);
    wr32(e + 4, key);
    wr32(e + 8, owner);
    wr32(e + 12, value);
    wr32(e + 16, 0);
    const uint64_t args[2] = {e, owner};
    ps3mod_ctx c = *ctx;
    H()->guest_call(&c, QB_DESC_INSERT, 2, args);
    // Success means that a lookup now yields this very entry, not merely that the insert returned.
    return symbol_find(key) == e;
}

// Changes a guest word and keeps its old value for h_cas_unload. Writes to the game's entries and
// structures go through here; our own new blocks are written directly.
void cas_record_write(uint32_t addr, uint32_t value) {
    cas_plus_state& s = S();
    plat_spin_lock(&s.words_lock);
    if (s.word_count == s.word_cap) {
        // Room for 1024 words at first, doubled whenever it is used up.
        uint32_t cap = s.word_cap ? s.word_cap * 2 : 1024;
        if (auto* grown = (cas_word*)realloc(s.words, (size_t)cap * sizeof(cas_word))) {
            s.words = grown;
            s.word_cap = cap;
        }
    }
    // The old value must be read before the write below.
    if (s.word_count < s.word_cap) s.words[s.word_count++] = {addr, rd32(addr)};
    plat_spin_unlock(&s.words_lock);
    wr32(addr, value);
}

// Makes a terminated 16-bit text of at most 79 units in guest memory. é, the bytes C3 A9, gives 3
// << 6 | 0x29 = 0xE9. A malformed or four-byte sequence becomes a single '?', its continuation
// bytes being skipped.
uint32_t guest_wide_text(const char* utf8) {
    std::vector<uint16_t> units;
    const unsigned char* p = (const unsigned char*)utf8;
    while (*p && units.size() < WIDE_UNITS_MAX) {
        unsigned c = *p;
        int n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : -1;
        uint32_t u = n == 1 ? c & 0x1F : c & 0x0F;
        bool ok = n >= 0;
        // The terminator is not a continuation byte, so a sequence cut off by the end of the text
        // stops here and nothing behind it is read.
        for (int i = 1; ok && i <= n; i++) ok = (p[i] & 0xC0) == 0x80, u = u << 6 | (p[i] & 0x3F);
        if (n == 0) u = c;
        units.push_back(ok ? (uint16_t)u : (uint16_t)'?');
        p += ok ? n + 1 : 1;
        while (!ok && (*p & 0xC0) == 0x80) p++;
    }
    // Two bytes a unit, two for the terminator and two to spare.
    uint32_t a = alloc((uint32_t)(2 * units.size() + 4), 4);
    if (!a) return 0;
    for (size_t i = 0; i < units.size(); i++) H()->write_u16(a + 2 * (uint32_t)i, units[i]);
    H()->write_u16(a + 2 * (uint32_t)units.size(), 0);
    return a;
}

// Prepares what the hooks rely on: keys, the look list and the mod items, which are read once
// here. Nothing is registered with the game yet; that waits for its first symbol insert.
bool cas_plus_setup() {
    if (!PS3MOD_HAS(H(), guest_alloc) || !PS3MOD_HAS(H(), guest_free) || !H()->guest_call) {
        qv_log(1, "cas plus: this port has no guest heap (plugin ABI 1.2): cas_plus off");
        return false;
    }
    qb_init(qv.host);
    setup_keys();
    S().looks = new std::vector<cas_look_item>();
    S().mods = new cas_mod_items();
    S().mods->count = 0;
    std::vector<cas_note> notes;
    // Mod items come from the default base even when a user data folder is set; that folder is for
    // looks and eye textures.
    cas_items_load_dir(default_base(), S().mods, &notes);
    for (const cas_note& n : notes) qv_log(n.level, "%s", n.text.c_str());
    return true;
}

// ---- hooks ------------------------------------------------------------------------------

void h_cas_insert(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    int expect = 0;
    // Only the caller that moves state from 0 to 1 registers the file. After a failure state is
    // -1, so there is no second attempt.
    if (S().state.compare_exchange_strong(expect, 1)) register_file(ctx);
    // The entry is changed before the game's insert sees it, so the insert files it with our
    // value.
    dispatch(ctx, reg32(ctx, 3), reg32(ctx, 4));
    H()->call_through(ctx, hv);
}

// Puts back the words changed inside the image that is about to unload, so the game's own code
// finds its original pointers there and not those of our blocks.
void h_cas_unload(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    cas_plus_state& s = S();
    uint32_t a = reg32(ctx, 3);
    if (a && s.word_count && H()->read_u8(a)) {
        uint32_t size = rd32(a + 4), back = 0, kept = 0;
        plat_spin_lock(&s.words_lock);
        // Goes from newest to oldest: a word changed from A to B and then to C has A and B
        // recorded, and ends as A again. The unsigned difference also rules out addresses below
        // the image, because they wrap to large numbers.
        for (uint32_t i = s.word_count; i-- > 0;)
            if (s.words[i].addr - a < size) wr32(s.words[i].addr, s.words[i].prev), back++;
        // Closes the gaps while keeping the order, on which a later unload depends.
        for (uint32_t i = 0; i < s.word_count; i++)
            if (s.words[i].addr - a >= size) s.words[kept++] = s.words[i];
        s.word_count = kept;
        plat_spin_unlock(&s.words_lock);
        if (back) {
            s.put_back.fetch_add((int32_t)back);
            if (qv.cfg.verbose) qv_log(2, "cas plus: QB file 0x%08X unloads: %d changed words put back", a, (int)back);
        }
    }
    H()->call_through(ctx, hv);
}

// Replaces the game's colouring for head parts only. A call from the skin tone site tints each
// skin material; a call from elsewhere is dropped, and both report success to the caller.
void h_cas_part_colour(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t lr) {
    uint32_t part = reg32(ctx, 4);
    if (S().state.load() != 2 || !is_head(part)) {
        H()->call_through(ctx, hv);
        return;
    }
    // lr tells which place in the game made the call, the arguments alone not showing whether this
    // is the skin tone.
    if (lr == GAME_SITE_SKIN_TONE) {
        t_skin_pass = true;
        for (uint32_t mat : cas_skin_material_keys) {
            ps3mod_call c{};
            c.size = sizeof c;
            c.descriptor = GAME_DESC_PART_TINT;
            c.int_count = 3;
            c.ints[0] = ctx->gpr[3];
            c.ints[1] = part;
            c.ints[2] = mat;
            c.float_count = 3;
            // The colour's three components arrive in f1 to f3 and are passed on unchanged.
            for (int i = 0; i < 3; i++) c.floats[i] = ctx->fpr[1 + i];
            // Each call works on a copy, so the hook's own registers are intact for the next
            // material.
            ps3mod_ctx cc = *ctx;
            H()->guest_call_ex(&cc, &c);
        }
        t_skin_pass = false;
    } else {
        head_note(part);
    }
    set_reg(ctx, 3, 1);
}

// Refuses tints of head parts with a result of 0, except those h_cas_part_colour makes itself;
// other parts go on to the game.
void h_cas_part_tint(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    uint32_t part = reg32(ctx, 4);
    if (!t_skin_pass && S().state.load() == 2 && is_head(part)) {
        head_note(part);
        set_reg(ctx, 3, 0);
        return;
    }
    H()->call_through(ctx, hv);
}

// Scripts reach the plugin by calling PrintStruct with a qvc_cmd member. A structure without it,
// or with an unknown command, is passed on to the game's function.
void h_cas_print_struct(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    uint32_t ps = reg32(ctx, 3), cmd = 0;
    if (S().state.load() != 2 || !param(ps, qb_key("qvc_cmd"), QB_TYPE_NAME, CMD_MEMBERS, &cmd)) {
        H()->call_through(ctx, hv);
        return;
    }
    if (cmd == qb_key("qvc_save_look")) {
        answer("qvc_look_result", QB_TYPE_INT, (uint32_t)save_look(ps));
    } else if (cmd == qb_key("qvc_list_looks")) {
        list_looks(ps);
    } else if (cmd == qb_key("qvc_load_look")) {
        answer("qvc_look_result", QB_TYPE_INT, (uint32_t)load_look(ps));
    } else if (cmd == qb_key("qvc_eye")) {
        eye_request(ps);
    } else {
        H()->call_through(ctx, hv);
        return;
    }
    // A handled command does not reach the game's function, so its result is set here.
    set_reg(ctx, 3, 1);
}

void cas_report(bool) {
    cas_plus_state& s = S();
    if (s.state.load() != 2) return;
    // Folds four counters into one number with powers of 31, so the summary is logged again only
    // after one of them has moved. Words put back do not trigger it by themselves.
    int64_t sig = s.wrapped.load() + 31LL * s.replaced.load() + 961LL * s.appended.load() + 29791LL * s.tables.load();
    if (sig == s.last_summary) return;
    s.last_summary = sig;
    qv_log(2,
           "cas plus: wrapped %d, replaced %d, appended %d, item tables %d (%d items made colourable), %d words put "
           "back at unloads",
           s.wrapped.load(), s.replaced.load(), s.appended.load(), s.tables.load(), s.items.load(), s.put_back.load());
}
