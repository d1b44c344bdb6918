// game_cas.cpp - the character editor of the simulated game: its script file, the
// profile's appearance and the recorded CFunctions its scripts call.
#include "game_cas.h"

#include <cstring>

#include "game_qb.h"
#include "game_build.h"
#include "game_qvplus.h"
#include "gqb_internal.h"
#include "host.h"
#include "qb.h"

extern const unsigned char gs_cas_editor_image[];
// The array is declared without a bound, so sizeof cannot give its length here and the size
// travels separately.
extern const size_t gs_cas_editor_image_size;

namespace {

// The editor's state, shared by the CFunctions that scripts call and by the game_cas_ functions
// that tests read. The appearance is a guest structure with one nested structure per part. Scripts
// read it through the Get functions, change it through the Set functions, and RefreshSkaterModel
// walks it to colour the parts. Many calls also leave a line of text in calls, in the order they
// came.
struct cas_game {
    bool installed = false;
    // Address of a guest structure owned here. SetSkaterProfileInfo replaces it, so an address
    // fetched earlier must not be kept across that call.
    uint32_t appearance = 0;
    std::string name = "Skater";
    // Handle of the loaded editor script file; 0 means it is not loaded.
    uint32_t image = 0;
    int rebuilds = 0;
    std::vector<std::string> calls;
    // The tag structures are owned here and are freed when the element is destroyed or the module
    // stops.
    std::vector<std::pair<uint32_t, uint32_t>> elements;  // screen element id, its tags
};
cas_game* G = nullptr;

// The parameters of the calling script, where the CFunctions leave their results. They are not
// c->params, which holds the arguments of the command itself.
uint32_t params_of(const game_qb_cfunc_call* c) { return gm_read_u32(c->script + GAME_QB_INSTANCE_PARAMS); }

// Stores the name alone for a call without parameters, otherwise the name, a space and the dumped
// parameters.
void record(const char* name, const game_qb_cfunc_call* c) {
    std::string d = game_cas_dump(c->params);
    G->calls.push_back(d.empty() ? std::string(name) : std::string(name) + " " + d);
}

// The part a call names: `part` (a key or a text) or `part_name` (a text).
uint32_t part_of(const game_qb_cfunc_call* c) {
    uint32_t t, w;
    // "part" wins over "part_name". A member of any other type is passed over and the next name
    // tried; 0 means that the call names no part.
    for (const char* n : {"part", "part_name"})
        if (game_qb_member(c->params, qb_key(n), &t, &w)) {
            if (t == QB_TYPE_NAME) return w;
            if (t == QB_TYPE_STRING) return qb_key(gm_read_string(w, 128).c_str());
        }
    return 0;
}

// The appearance's structure of a part, made when missing.
uint32_t part_struct(uint32_t part) {
    uint32_t t, w;
    if (game_qb_member(G->appearance, part, &t, &w) && t == QB_TYPE_STRUCT) return w;
    uint32_t s = game_qb_struct_new();
    if (s) game_qb_struct_add_struct(G->appearance, part, s);
    // Looks the part up again so that the address returned is the one the appearance holds. It is
    // 0 if the structure could not be made or added.
    return game_qb_member(G->appearance, part, &t, &w) && t == QB_TYPE_STRUCT ? w : 0;
}

bool cf_record(const game_qb_cfunc_call* c, void* user) {
    record((const char*)user, c);
    return true;
}

bool cf_change(const game_qb_cfunc_call* c, void*) {
    // Member nodes are read directly here and in the loops below: the first is at +4 of the
    // structure, and a node has its type at +1, name at +4, value at +8 and the next node at +12.
    uint32_t m = gm_read_u32(c->params + 4);
    // Only the first member is used; its name picks the global to change. An empty call or an
    // unknown global fails without writing.
    uint32_t e = m ? game_qb_find(gm_read_u32(m + 4)) : 0;
    if (!e) return false;
    // Replaces the value word of the global and leaves its type as it was, so the new value has to
    // be of the same type.
    gm_write_u32(e + 12, gm_read_u32(m + 8));
    return true;
}

bool cf_array_size(const game_qb_cfunc_call* c, void*) {
    uint32_t t, w;
    qb_array a;
    if (!game_qb_member(c->params, 0, &t, &w) || t != QB_TYPE_ARRAY || !game_qb_array(w, &a)) return false;
    // The add functions answer 1 for success, while gqb_struct_put_copy answers 0, so the two
    // kinds of result are compared differently.
    return game_qb_struct_add_int(params_of(c), qb_key("array_size"), (int32_t)a.count) == 1;
}

// Puts the element into the caller's "element" with the array's element type. A missing, negative
// or too large index fails and leaves the caller's parameters unchanged.
bool cf_array_element(const game_qb_cfunc_call* c, void*) {
    uint32_t t, w;
    int32_t i = 0;
    qb_array a;
    if (!game_qb_member(c->params, qb_key("array"), &t, &w) || t != QB_TYPE_ARRAY || !game_qb_array(w, &a) ||
        !game_qb_member_int(c->params, qb_key("index"), &i) || i < 0 || (uint32_t)i >= a.count)
        return false;
    return gqb_struct_put_copy(params_of(c), qb_key("element"), (uint8_t)a.elem_type, game_qb_array_element(&a, i)) ==
           0;
}

bool cf_format_text(const game_qb_cfunc_call* c, void*) {
    uint32_t t, name, fmt;
    int32_t i = 0;
    // The value of "checksumname" is the name under which the result is stored, and the unnamed
    // member is the format.
    if (!game_qb_member(c->params, qb_key("checksumname"), &t, &name) || !game_qb_member(c->params, 0, &t, &fmt) ||
        t != QB_TYPE_STRING)
        return false;
    game_qb_member_int(c->params, qb_key("i"), &i);
    std::string f = gm_read_string(fmt, 128), out;
    size_t at = f.find("%i");
    // Replaces the first %i only: "item_%i" with i = 3 becomes "item_3". A format without %i is
    // used as it is. The caller gets the key of the text, not the text.
    out = at == std::string::npos ? f : f.substr(0, at) + std::to_string(i) + f.substr(at + 2);
    return game_qb_struct_add_name(params_of(c), name, qb_key_of_text(out.data(), out.size())) == 1;
}

bool cf_got_param(const game_qb_cfunc_call* c, void*) {
    uint32_t t, key;
    // The unnamed argument is itself a key, which is then looked up in the calling script's
    // parameters. The second lookup reuses t and key for output that nobody reads.
    return game_qb_member(c->params, 0, &t, &key) && t == QB_TYPE_NAME && game_qb_member(params_of(c), key, &t, &key);
}

bool cf_profile_get(const game_qb_cfunc_call* c, void*) {
    uint32_t p = params_of(c);
    gqb_struct_put_copy(p, qb_key("appearance"), QB_TYPE_STRUCT, G->appearance);
    std::vector<uint16_t> w;  // UTF-8 (1 to 3 bytes a character) to 16-bit units
    const unsigned char* u = (const unsigned char*)G->name.c_str();
    while (*u) {
        // n is the number of continuation bytes the lead byte announces.
        int n = *u >= 0xE0 ? 2 : *u >= 0xC0 ? 1 : 0;
        uint32_t v = n == 2 ? *u & 0x0F : n == 1 ? *u & 0x1F : *u;
        // Each continuation byte adds six bits: C3 A9 gives 3, then 3 << 6 | 29 hex = E9 hex. The
        // test also fails on the closing zero, so a name cut short in a character does not run
        // past its end.
        for (u++; n-- > 0 && (*u & 0xC0) == 0x80; u++) v = v << 6 | (*u & 0x3F);
        w.push_back((uint16_t)v);
    }
    // Two bytes a unit plus two for the closing zero. If there is no memory, the profile goes out
    // without display_name and the call still succeeds.
    uint32_t text = gm_alloc((uint32_t)(2 * w.size() + 2), 4);
    if (text) {
        for (size_t i = 0; i <= w.size(); i++) gm_write_u16(text + 2 * (uint32_t)i, i < w.size() ? (uint16_t)w[i] : 0);
        gqb_struct_put_copy(p, qb_key("display_name"), QB_TYPE_LOCALSTRING, text);
        // The temporary text can go because put_copy has stored its own.
        gm_free(text);
    }
    game_qb_struct_add_name(p, qb_key("character_type"), qb_key("style_vert"));
    game_qb_struct_add_int(p, qb_key("is_male"), 1);
    return true;
}

bool cf_profile_set(const game_qb_cfunc_call* c, void*) {
    // Recorded before the checks, so a refused call shows in the list too.
    record("SetSkaterProfileInfo", c);
    uint32_t t, w;
    if (!game_qb_member(c->params, qb_key("appearance"), &t, &w) || t != QB_TYPE_STRUCT) return false;
    uint32_t copy = game_qb_struct_new();
    if (!copy) return false;
    gqb_struct_merge(copy, w, false);
    // The old appearance goes only after the new one is filled. An allocation failure thus leaves
    // the profile as it was, and w stays readable during the merge.
    game_qb_struct_free(G->appearance);
    G->appearance = copy;
    return true;
}

// Merges the part's members straight into the caller's parameters, so desc_id arrives as a
// parameter of that name. Unlike the Set calls it does not create a missing part; it fails.
bool cf_part_get(const game_qb_cfunc_call* c, void*) {
    uint32_t part = part_of(c), t, w;
    if (!part || !game_qb_member(G->appearance, part, &t, &w) || t != QB_TYPE_STRUCT) return false;
    gqb_struct_merge(params_of(c), w, false);
    return true;
}

// SetPlayerAppearancePart / SetPlayerAppearanceColor: the call's members (but the part)
// into the part's structure.
bool cf_part_set(const game_qb_cfunc_call* c, void* user) {
    record((const char*)user, c);
    // A part not yet in the appearance is created here, so setting a new part works like changing
    // an existing one.
    uint32_t part = part_of(c), s = part ? part_struct(part) : 0;
    if (!s) return false;
    uint32_t m = gm_read_u32(c->params + 4);
    // The limit of 64 nodes ends the walk even if the list is damaged and loops.
    for (int n = 0; qb_ptr_valid(m) && n < 64; n++, m = gm_read_u32(m + 12)) {
        uint32_t name = gm_read_u32(m + 4);
        // The part selectors only say where the members go. Storing them would make them part of
        // the appearance.
        if (!name || name == qb_key("part") || name == qb_key("part_name")) continue;
        // The top bit of the type byte is not part of the type and is masked off before the type
        // is passed on.
        gqb_struct_put_copy(s, name, gm_read_u8(m + 1) & 0x7F, gm_read_u32(m + 8));
    }
    return true;
}

// The table is the global array named by the part's key. The answer goes into the caller's
// "found"; the return value only says whether it could be stored, so a missing table also succeeds
// with found = 0.
bool cf_in_table(const game_qb_cfunc_call* c, void*) {
    uint32_t part = part_of(c), t, desc = 0;
    game_qb_member(c->params, qb_key("desc_id"), &t, &desc);
    uint32_t e = game_qb_find(part);
    qb_array a;
    bool found = false;
    if (e && gm_read_u8(e + 2) == QB_TYPE_ARRAY && game_qb_array(gm_read_u32(e + 12), &a))
        for (uint32_t i = 0; i < a.count && !found; i++) {
            // v starts at 0 for each entry, so an entry without desc_id cannot inherit the key of
            // the one before.
            uint32_t v = 0;
            found = game_qb_member(game_qb_array_element(&a, i), qb_key("desc_id"), &t, &v) && v == desc;
        }
    return game_qb_struct_add_int(params_of(c), qb_key("found"), found ? 1 : 0) == 1;
}

// The model rebuilt: the skin tone on the head, then each part's own colour, through
// the part-colour function (from the skin-tone call site for the first).
bool cf_refresh(const game_qb_cfunc_call* c, void*) {
    record("RefreshSkaterModel", c);
    G->rebuilds++;
    ps3mod_ctx p = *c->ctx;
    p.gpr[3] = G->appearance;
    p.gpr[4] = GAME_CAS_HEAD_PART;
    host_call(&p, GAME_FN_PART_COLOUR, GAME_SITE_SKIN_TONE);
    uint32_t m = gm_read_u32(G->appearance + 4);
    for (int n = 0; qb_ptr_valid(m) && n < 64; n++, m = gm_read_u32(m + 12)) {
        // Only structures are parts. Plain members such as body_scale sit in the same list and
        // have no colour.
        if ((gm_read_u8(m + 1) & 0x7F) != QB_TYPE_STRUCT) continue;
        // The call before may have changed any register, so each part starts again from the
        // script's own context.
        p = *c->ctx;
        p.gpr[3] = G->appearance;
        p.gpr[4] = gm_read_u32(m + 4);
        // The next node is read from m after this call, so a hook on the part-colour function must
        // not free the appearance's members.
        host_call(&p, GAME_FN_PART_COLOUR, GAME_CAS_RA_PAINT);
    }
    return true;
}

bool cf_refresh_board(const game_qb_cfunc_call* c, void*) {
    record("RefreshSkaterBoard", c);
    return true;
}

// Screen elements stand in as their ids (in the game's list at GQ_SCREEN_ELEMENTS, which
// ScreenElementExists reads) and their tags: CreateScreenElement id, DestroyScreenElement id,
// SetTags id (the other members merged in), GetTags id (the tags into the caller's
// parameters).
void element_list(uint32_t id, bool add) {
    // at equal to n means that the id is not in the list. Adding an id twice, or a seventeenth
    // one, changes nothing.
    uint32_t n = gm_read_u32(GQ_SCREEN_ELEMENTS), at = n;
    for (uint32_t i = 0; i < n && i < 16; i++)
        if (gm_read_u32(GQ_SCREEN_ELEMENTS + 4 + 4 * i) == id) at = i;
    if (add && at == n && n < 16) {
        gm_write_u32(GQ_SCREEN_ELEMENTS + 4 + 4 * n, id);
        gm_write_u32(GQ_SCREEN_ELEMENTS, n + 1);
    } else if (!add && at < n) {
        // Closes the gap by moving the last id into it, so the order is not kept. With three ids,
        // removing the first copies the word at +12 to +4 and the count becomes 2.
        gm_write_u32(GQ_SCREEN_ELEMENTS + 4 + 4 * at, gm_read_u32(GQ_SCREEN_ELEMENTS + 4 * n));
        gm_write_u32(GQ_SCREEN_ELEMENTS, n - 1);
    }
}

// The pointer points into the elements vector, so it is good only until an element is created or
// destroyed. Creating an id that exists gives back its present tags. Null means no name "id", an
// unknown element with make off, or no memory.
uint32_t* element_tags(const game_qb_cfunc_call* c, bool make) {
    uint32_t t, id;
    if (!game_qb_member(c->params, qb_key("id"), &t, &id) || t != QB_TYPE_NAME) return nullptr;
    for (auto& e : G->elements)
        if (e.first == id) return &e.second;
    if (!make) return nullptr;
    uint32_t s = game_qb_struct_new();
    if (!s) return nullptr;
    G->elements.push_back({id, s});
    element_list(id, true);
    return &G->elements.back().second;
}

bool cf_element_create(const game_qb_cfunc_call* c, void*) { return element_tags(c, true) != nullptr; }
bool cf_element_destroy(const game_qb_cfunc_call* c, void*) {
    uint32_t t, id;
    if (!game_qb_member(c->params, qb_key("id"), &t, &id)) return false;
    for (size_t i = 0; i < G->elements.size(); i++)
        if (G->elements[i].first == id) {
            game_qb_struct_free(G->elements[i].second);
            element_list(id, false);
            G->elements.erase(G->elements.begin() + (long)i);
            // Leaves at once, since the erase shifted the elements the loop was counting over.
            return true;
        }
    return false;
}

bool cf_set_tags(const game_qb_cfunc_call* c, void*) {
    uint32_t* tags = element_tags(c, false);
    if (!tags) return false;
    uint32_t m = gm_read_u32(c->params + 4);
    for (int n = 0; qb_ptr_valid(m) && n < 64; n++, m = gm_read_u32(m + 12)) {
        uint32_t name = gm_read_u32(m + 4);
        // The id selects the element and is not stored as a tag; unnamed members are dropped as
        // well.
        if (name && name != qb_key("id"))
            gqb_struct_put_copy(*tags, name, gm_read_u8(m + 1) & 0x7F, gm_read_u32(m + 8));
    }
    return true;
}

bool cf_get_tags(const game_qb_cfunc_call* c, void*) {
    uint32_t* tags = element_tags(c, false);
    if (!tags) return false;
    gqb_struct_merge(params_of(c), *tags, false);
    return true;
}

bool cf_load(const game_qb_cfunc_call*, void*) { return game_cas_load_editor() == 0; }
bool cf_unload(const game_qb_cfunc_call*, void*) { return game_cas_unload_editor() == 0; }

const struct {
    const char* name;
    game_qb_cfunc_fn fn;
    // Handed to the CFunction as its user pointer. cf_record and cf_part_set serve several names
    // and record the call under this one.
    const char* user;
    // Function address to register at, for the two commands that have a known one in the game; 0
    // for the others.
    uint32_t entry;
} k_cfuncs[] = {
    {"Change", cf_change, nullptr, 0},
    {"GetArraySize", cf_array_size, nullptr, 0},
    {"GetArrayElement", cf_array_element, nullptr, 0},
    {"FormatText", cf_format_text, nullptr, 0},
    {"GotParam", cf_got_param, nullptr, 0},
    {"GetSkaterProfileInfo", cf_profile_get, nullptr, 0},
    {"SetSkaterProfileInfo", cf_profile_set, nullptr, 0},
    {"GetPlayerAppearancePart", cf_part_get, nullptr, 0},
    {"SetPlayerAppearancePart", cf_part_set, "SetPlayerAppearancePart", 0},
    {"SetPlayerAppearanceColor", cf_part_set, "SetPlayerAppearanceColor", 0},
    {"IsItemInTable", cf_in_table, nullptr, 0},
    {"RefreshSkaterModel", cf_refresh, nullptr, GAME_FN_REFRESH_SKATER_MODEL},
    {"RefreshSkaterBoard", cf_refresh_board, nullptr, GAME_FN_REFRESH_SKATER_BOARD},
    {"CreateScreenElement", cf_element_create, nullptr, 0},
    {"DestroyScreenElement", cf_element_destroy, nullptr, 0},
    {"SetTags", cf_set_tags, nullptr, 0},
    {"GetTags", cf_get_tags, nullptr, 0},
    {"PlaySound", cf_record, "PlaySound", 0},
    {"SetScreenElementProps", cf_record, "SetScreenElementProps", 0},
    {"SetMenuHelper", cf_record, "SetMenuHelper", 0},
    {"CasRecord", cf_record, "CasRecord", 0},
    {"CasEditorLoad", cf_load, nullptr, 0},
    {"CasEditorUnload", cf_unload, nullptr, 0},
};

void part_default(const char* part, const char* desc) {
    uint32_t s = part_struct(qb_key_of_text(part, strlen(part)));
    game_qb_struct_add_name(s, qb_key("desc_id"), qb_key(desc));
}

void module_stop(void*) {
    // Frees the tag structures before G, which holds the only list of them. Once G is null the
    // public functions answer with 0, an empty result or an error.
    for (auto& e : G->elements) game_qb_struct_free(e.second);
    delete G;
    G = nullptr;
}

}  // namespace

int game_cas_install() {
    if (G) return 0;
    // The QB machine must be there first, because the appearance is one of its structures.
    if (int rc = game_qb_install()) return rc;
    // Set before the defaults are added, as part_default reaches the appearance through G.
    G = new cas_game();
    G->appearance = game_qb_struct_new();
    if (!G->appearance) return GAME_QB_ERR_MEMORY;
    part_default("cas_body", "body_a");
    part_default("cas_shoes", "shoes_a");
    part_default("cas_hat", "none");
    part_default("#4ec72327", "head_a");
    game_qb_struct_add_int(G->appearance, qb_key("body_scale"), 100);
    for (const auto& f : k_cfuncs) {
        name_registry_add(qb_key(f.name), f.name, strlen(f.name));
        // a CFunction another game part already provides stays its own
        if (host_function_known(f.entry) || game_qb_cfunc_descriptor(qb_key(f.name))) continue;
        if (int rc = game_qb_cfunc_register_at(qb_key(f.name), f.entry, f.fn, (void*)f.user)) return rc;
    }
    static const host_module m = {"game_cas", nullptr, nullptr, module_stop, nullptr};
    return host_add_module(&m);
}

int game_cas_load_editor() {
    if (!G) return GAME_QB_ERR_NO_HOST;
    // Loading twice is not an error: the image already there stays and 0 is returned.
    if (G->image) return 0;
    return game_qb_load_image(gs_cas_editor_image, gs_cas_editor_image_size, GAME_FILE_KEY_CAS, &G->image);
}

int game_cas_unload_editor() {
    if (!G || !G->image) return GAME_QB_ERR_ARGS;
    int rc = game_qb_unload_image(G->image);
    // Forgotten even if unloading reports an error, so the next load starts afresh.
    G->image = 0;
    return rc;
}

uint32_t game_cas_editor_image() { return G ? G->image : 0; }
uint32_t game_cas_appearance() { return G ? G->appearance : 0; }
void game_cas_set_name(const char* utf8) {
    // A null name becomes an empty one. Before the install the call does nothing.
    if (G) G->name = utf8 ? utf8 : "";
}
std::vector<std::string> game_cas_calls() { return G ? G->calls : std::vector<std::string>(); }
void game_cas_clear_calls() {
    if (G) G->calls.clear();
}
int game_cas_rebuilds() { return G ? G->rebuilds : 0; }

// Writes the members in list order with a space between them, such as desc_id=body_a 3
// {body_scale=100}; an unnamed member shows its value alone. Types not handled here, and
// structures met at depth 4, print as "?", which also ends a structure that contains itself. An
// invalid address gives an empty text.
std::string game_cas_dump(uint32_t s, int depth) {
    std::string out;
    uint32_t m = qb_ptr_valid(s) ? gm_read_u32(s + 4) : 0;
    for (int n = 0; qb_ptr_valid(m) && n < 64; n++, m = gm_read_u32(m + 12)) {
        uint32_t name = gm_read_u32(m + 4), type = gm_read_u8(m + 1) & 0x7F, w = gm_read_u32(m + 8);
        out += out.empty() ? "" : " ";
        if (name) out += qb_key_text(name) + "=";
        if (type == QB_TYPE_INT) out += std::to_string((int32_t)w);
        else if (type == QB_TYPE_NAME) out += qb_key_text(w);
        else if (type == QB_TYPE_FLOAT) {
            float f;
            // The value word holds the float's bits, so they are copied, not converted.
            memcpy(&f, &w, 4);
            char b[32];
            snprintf(b, sizeof b, "%g", f);
            out += b;
        } else if (type == QB_TYPE_STRING) out += "\"" + gm_read_string(w, 128) + "\"";
        else if (type == QB_TYPE_STRUCT && depth < 4) out += "{" + game_cas_dump(w, depth + 1) + "}";
        else out += "?";
    }
    return out;
}
