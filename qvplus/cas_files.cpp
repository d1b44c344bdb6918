// cas_files.cpp - saved look files and mod item files of the character editor.
#include "cas_files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ll_json.h"
#include "qb.h"
#include "utf8.h"

namespace {

enum {
    NAME_UNITS_MAX = 63,
    NAME_BYTES_MAX = 156,
    STEM_MAX = 36,
    LOOK_ENTRIES_MAX = 512,
    PART_MEMBERS_MAX = 64,
    LOOK_FILE_MAX = 4 << 20,  // a full look is under 1 MiB; larger files are not looks
    LEFT_OUT_NOTES = 10,      // per file; then one line for the rest
    KEY_TEXT_MAX = 95         // characters of table and desc_id a key is made of
};

const char k_signature[] = "qvcas 1";
const char k_ext[] = ".qvcas";

bool valid_form(char f) { return f == 'k' || f == 'f' || f == 'i'; }

// Integers are written signed, so 0xFFFFFFFF becomes "i:-1". Keys and float bits go out as eight
// hex digits, which keeps a float exact: 1.0 is "f:3f800000".
void put_value(std::string* out, char form, uint32_t value) {
    char buf[24];
    if (form == 'i') snprintf(buf, sizeof buf, "i:%d", (int32_t)value);
    else snprintf(buf, sizeof buf, "%c:%08x", form, value);
    *out += buf;
}

// Only s is folded to lower case, so tail must be given in lower case.
bool ends_with_ci(const std::string& s, const char* tail) {
    size_t n = strlen(tail);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; i++) {
        char a = s[s.size() - n + i];
        if (a >= 'A' && a <= 'Z') a = (char)(a - 'A' + 'a');
        if (a != tail[i]) return false;
    }
    return true;
}

bool starts_with(const char* s, size_t n, const char* head) {
    size_t h = strlen(head);
    return n >= h && memcmp(s, head, h) == 0;
}

// A whole hexadecimal word of 1 to 8 digits at [s, e).
bool parse_hex(const char* s, const char* e, uint32_t* out) {
    // The limit of 8 digits is what keeps the shifts below from losing bits of a 32-bit value.
    if (s >= e || e - s > 8) return false;
    uint32_t v = 0;
    for (const char* c = s; c < e; c++) {
        int d = (*c >= '0' && *c <= '9')   ? *c - '0'
                : (*c >= 'a' && *c <= 'f') ? *c - 'a' + 10
                : (*c >= 'A' && *c <= 'F') ? *c - 'A' + 10
                                           : -1;
        if (d < 0) return false;
        v = (v << 4) | (uint32_t)d;
    }
    *out = v;
    return true;
}

// "k:hex", "f:hex" or "i:decimal" at [s, e).
bool parse_value(const char* s, const char* e, char* form, uint32_t* value) {
    // The shortest valid value has three characters, such as "k:0"; the length test comes first so
    // that s[0] and s[1] can be read.
    if (e - s < 3 || s[1] != ':' || !valid_form(s[0])) return false;
    *form = s[0];
    if (s[0] != 'i') return parse_hex(s + 2, e, value);
    // The line is not terminated at e, so the digits are copied to give strtoll a string that ends
    // there.
    std::string digits(s + 2, e);
    char* end = nullptr;
    // strtoll reports a number out of its range through errno, which is cleared first so that an
    // older error is not taken for one.
    errno = 0;
    long long v = strtoll(digits.c_str(), &end, 10);
    if (*end || errno || v < INT32_MIN || v > INT32_MAX || digits.empty()) return false;
    *value = (uint32_t)(int32_t)v;
    return true;
}

// "part KEY" then " NAME=F:VALUE" tokens; tokens without '=' or of another form are skipped.
bool parse_part(const char* s, const char* e, cas_look_entry* out) {
    // Skips the five characters of "part ", which the caller has already matched.
    const char* p = s + 5;
    const char* key_end = p;
    while (key_end < e && *key_end != ' ') key_end++;
    // Only a bad key rejects the line; a bad member token below costs that token alone.
    if (!parse_hex(p, key_end, &out->key)) return false;
    out->part = true;
    for (p = key_end; p < e;) {
        while (p < e && *p == ' ') p++;
        // After trailing spaces the token is empty, memchr finds no '=' in it and nothing is
        // added.
        const char* t = p;
        while (p < e && *p != ' ') p++;
        const char* eq = (const char*)memchr(t, '=', (size_t)(p - t));
        cas_look_value v{};
        // "1a2b=i:-1" gives name 0x1A2B, form 'i' and value 0xFFFFFFFF.
        if (eq && parse_hex(t, eq, &v.name) && parse_value(eq + 1, p, &v.form, &v.value)) out->members.push_back(v);
    }
    return true;
}

// "top KEY F:VALUE".
bool parse_top(const char* s, const char* e, cas_look_entry* out) {
    const char* p = s + 4;
    const char* sp = (const char*)memchr(p, ' ', (size_t)(e - p));
    // A key with no space after it has no value, so the whole line is refused.
    if (!sp || !parse_hex(p, sp, &out->key)) return false;
    const char* v = sp + 1;
    while (e > v && e[-1] == ' ') e--;
    if (!parse_value(v, e, &out->top.form, &out->top.value)) return false;
    out->part = false;
    out->top.name = out->key;
    return true;
}

// Copies at most max bytes, or cap - 1 if that is less, and always terminates dst; cap must be at
// least 1.
void copy_text(char* dst, size_t cap, const char* src, size_t max) {
    size_t n = strnlen(src, max < cap - 1 ? max : cap - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// The member's string, or NULL when it is absent, empty or not a string.
const char* member_text(const ll_json_doc* doc, int32_t obj, const char* name) {
    int32_t n = ll_json_get(doc, obj, name);
    if (n < 0 || doc->nodes[n].kind != LL_JSON_STRING) return nullptr;
    const char* s = doc->nodes[n].str;
    return (s && *s) ? s : nullptr;
}

// The format attribute lets the compiler check the arguments of each call against its format
// string.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    // Text beyond 1023 bytes is cut here, so a long folder name shortens a note instead of
    // overrunning the buffer.
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Folds ASCII letters only and compares bytes as unsigned, so UTF-8 letters sort after ASCII ones.
// When one name is the start of the other, the shorter comes first.
bool less_ci(const std::string& a, const std::string& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
        int x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

}  // namespace

// ---- saved looks ------------------------------------------------------------------

std::string cas_look_name_utf8(const uint16_t* units, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && i < NAME_UNITS_MAX && units[i]; i++) {
        // The test precedes the append, so the last unit can pass the limit a little: a three-byte
        // unit added at 155 bytes gives 158.
        if (out.size() >= NAME_BYTES_MAX) break;
        utf8_append(&out, units[i]);
    }
    return out;
}

std::string cas_look_stem(const uint16_t* units, size_t count) {
    std::string out;
    // Each unit adds at most one character, so the size test holds the stem to exactly STEM_MAX.
    // "A b!" gives "A_b": the space is replaced and the '!' dropped.
    for (size_t i = 0; i < count && units[i] && out.size() < STEM_MAX; i++) {
        uint16_t u = units[i];
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '_')
            out += (char)u;
        else if (u == ' ') out += '_';
    }
    return out.empty() ? "skater" : out;
}

std::string cas_look_file_name(const std::string& folder, const std::string& stem, const plat_time& t) {
    char tail[40];
    // The tail has 16 characters for a four-digit year; cas_look_label relies on that width and on
    // the dash at its start to find the time again.
    snprintf(tail, sizeof tail, "-%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return plat_join(folder, stem + tail + k_ext);
}

// The order of the lines matters to cas_look_parse: the signature must be first, and name and
// style must precede the parts, because a header-only read stops at the first part line.
std::string cas_look_text(const cas_look& look) {
    std::string out = k_signature;
    out += "\r\nname ";
    out += look.name.empty() ? "Skater" : look.name;
    char buf[32];
    snprintf(buf, sizeof buf, "\r\nstyle %08x\r\n", look.style);
    out += buf;
    // The limit applies to the entries looked at, so those skipped below count towards it too.
    size_t entries = std::min(look.entries.size(), (size_t)LOOK_ENTRIES_MAX);
    for (size_t i = 0; i < entries; i++) {
        const cas_look_entry& e = look.entries[i];
        // A key of 0 stands for a member without a name, which could not be found again by name.
        if (!e.key) continue;
        if (e.part) {
            snprintf(buf, sizeof buf, "part %08x", e.key);
            out += buf;
            size_t members = std::min(e.members.size(), (size_t)PART_MEMBERS_MAX);
            for (size_t m = 0; m < members; m++) {
                const cas_look_value& v = e.members[m];
                // Drops this member only; the rest of the part is still written on the same line.
                if (!v.name || !valid_form(v.form)) continue;
                snprintf(buf, sizeof buf, " %08x=", v.name);
                out += buf;
                put_value(&out, v.form, v.value);
            }
        } else {
            if (!valid_form(e.top.form)) continue;
            snprintf(buf, sizeof buf, "top %08x ", e.key);
            out += buf;
            put_value(&out, e.top.form, e.top.value);
        }
        out += "\r\n";
    }
    return out;
}

// The text is built whole in memory before the file is touched.
int cas_look_write(const char* path, const cas_look& look) {
    std::string text = cas_look_text(look);
    return plat_write_file_atomic(path, text.data(), text.size());
}

// Walks the text line by line without changing it. out is reset first, so a caller's old contents
// do not mix with the new look, even when the result is -1.
int cas_look_parse(const char* text, size_t len, bool header_only, cas_look* out) {
    *out = cas_look{};
    const char* end = text + len;
    bool first = true;
    for (const char* p = text; p < end;) {
        const char* nl = (const char*)memchr(p, '\n', (size_t)(end - p));
        // A last line without a newline runs to the end of the text and is parsed like the others.
        const char* e = nl ? nl : end;
        // Taken before the line ends are trimmed, so that trimming does not affect where the next
        // line starts.
        const char* next = nl ? nl + 1 : end;
        while (e > p && (e[-1] == '\r' || e[-1] == '\n')) e--;
        size_t n = (size_t)(e - p);
        if (first) {
            // The signature is accepted on the first line only; an empty text does not reach this
            // test and gets its -1 at the end.
            if (!starts_with(p, n, k_signature)) return -1;
            first = false;
        } else if (starts_with(p, n, "part ")) {
            if (header_only) break;
            cas_look_entry entry{};
            if (parse_part(p, e, &entry)) out->entries.push_back(std::move(entry));
        } else if (starts_with(p, n, "top ")) {
            cas_look_entry entry{};
            // A header-only read passes over top lines but goes on, so a name or style line after
            // them is still found.
            if (!header_only && parse_top(p, e, &entry)) out->entries.push_back(std::move(entry));
        } else if (starts_with(p, n, "name ")) {
            out->name.assign(p + 5, e);
            // A "name " line with nothing after it counts as no name, so the label falls back to
            // the default.
            out->has_name = !out->name.empty();
        } else if (starts_with(p, n, "style ")) {
            uint32_t style = 0;
            const char* s = p + 6;
            const char* se = s;
            while (se < e && *se != ' ') se++;
            // A malformed style leaves the old value, 0 unless an earlier style line set it, and a
            // style of 0 is listed for each character type.
            if (parse_hex(s, se, &style)) out->style = style;
        }
        p = next;
    }
    return first ? -1 : 0;
}

std::string cas_look_label(const std::string& file_name, const cas_look& header) {
    // 6 is the length of ".qvcas".
    std::string stem = ends_with_ci(file_name, k_ext) ? file_name.substr(0, file_name.size() - 6) : file_name;
    std::string label;
    size_t n = stem.size();
    // For the stem "skater" plus its time tail, n is 22, the dash is at index 6 and the digits
    // start at 7. More than 16 characters are required, so something must stand before the tail.
    if (n > 16 && stem[n - 16] == '-') {
        const char* s = stem.c_str() + n - 15;  // YYYYMMDD-HHMMSS
        // Offsets 9 and 11 pick the hours and minutes behind the second dash; the seconds are not
        // shown.
        label = (header.has_name ? header.name : std::string("Skater")) + "  " + std::string(s, 4) + "-" +
                std::string(s + 4, 2) + "-" + std::string(s + 6, 2) + " " + std::string(s + 9, 2) + ":" +
                std::string(s + 11, 2);
    } else {
        label = header.has_name ? header.name : file_name;
    }
    if (label.size() > CAS_LOOK_LABEL_MAX) label.resize(CAS_LOOK_LABEL_MAX);
    return label;
}

void cas_looks_scan(const std::string& folder, uint32_t style, std::vector<cas_look_item>* list) {
    std::vector<plat_dir_entry> entries;
    // The list may already hold looks of another folder, and the limit counts them all. A folder
    // that cannot be listed simply adds nothing.
    if (list->size() >= CAS_LOOKS_MAX || plat_list_dir(folder.c_str(), &entries) != 0) return;
    for (const plat_dir_entry& f : entries) {
        if (list->size() >= CAS_LOOKS_MAX) break;
        // The size is checked before the file is read, so a huge file with this extension is not
        // loaded into memory.
        if (f.is_dir || f.name.size() < 6 || !ends_with_ci(f.name, k_ext) || f.size > LOOK_FILE_MAX) continue;
        std::string path = plat_join(folder, f.name);
        std::string text;
        cas_look header;
        if (path.size() > CAS_LOOK_PATH_MAX || plat_read_file(path.c_str(), &text) != 0 ||
            cas_look_parse(text.data(), text.size(), true, &header) != 0)
            continue;
        // A style of 0 on either side matches, so looks without a style line appear in each list.
        if (style && header.style && header.style != style) continue;
        list->push_back({path, cas_look_label(f.name, header)});
    }
}

// ---- mod items ----------------------------------------------------------------------

namespace {

// The text a key is made of, read from the file's own bytes at raw (just after the opening
// quote): \n and \t as themselves, \uXXXX as '?', any other escaped character as itself;
// at most KEY_TEXT_MAX characters. Saved looks of every install store keys made this way.
std::string key_text(const char* raw, const char* end) {
    std::string out;
    for (const char* p = raw; p < end && *p != '"' && out.size() < KEY_TEXT_MAX; p++) {
        // A backslash that is the last byte of the text has nothing to escape and is kept as it
        // is.
        if (*p != '\\' || p + 1 >= end) {
            out += *p;
            continue;
        }
        char e = *++p;
        if (e == 'u') {
            out += '?';
            p += std::min<ptrdiff_t>(4, end - p - 1);
        } else {
            out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        }
    }
    return out;
}

// The items array of a document, also of one that failed to parse: the reader keeps every
// value completed before the failure linked in, so the items before it can be taken.
int32_t items_array(const ll_json_doc* doc) {
    if (doc->used < 1 || doc->nodes[0].kind != LL_JSON_OBJECT) return -1;
    // Looks only at direct members of the root, node 0. The first one named "items" decides, even
    // when it is not an array.
    for (int32_t i = 1; i < doc->used; i++)
        if (doc->nodes[i].parent == 0 && doc->nodes[i].member && strcmp(doc->nodes[i].member, "items") == 0)
            return doc->nodes[i].kind == LL_JSON_ARRAY ? i : -1;
    return -1;
}

}  // namespace

int cas_items_parse(const char* folder, const char* text, size_t len, cas_mod_items* items,
                    std::vector<cas_note>* notes) {
    ll_json_doc doc{};
    // A failure does not end the function: the document is still searched for the items completed
    // before it.
    bool broken = ll_json_parse(&doc, text, len) != 0;
    int32_t list = items_array(&doc);
    if (broken)
        notes->push_back(
            {1, fmt("cas plus: %s/cas_items.json line %d: %s: %s", folder, (int)doc.error_line, doc.error,
                    list < 0 || doc.nodes[list].first < 0 ? "no items read from it"
                                                          : "the file ends there, the items before it kept")});
    else if (list < 0)
        notes->push_back({1, fmt("cas plus: %s/cas_items.json has no \"items\" array: no items read from it", folder)});
    int added = 0, left_out = 0;
    // list is -1 when there is no array, and el then starts at -1 so that the loop does not run.
    for (int32_t el = list < 0 ? -1 : doc.nodes[list].first; el >= 0 && items->count < CAS_MOD_ITEMS_MAX;
         el = doc.nodes[el].next) {
        bool obj = doc.nodes[el].kind == LL_JSON_OBJECT;
        const char* table = obj ? member_text(&doc, el, "table") : nullptr;
        const char* desc = obj ? member_text(&doc, el, "desc_id") : nullptr;
        const char* mesh = obj ? member_text(&doc, el, "mesh") : nullptr;
        if (!table || !desc || !mesh) {
            if (++left_out <= LEFT_OUT_NOTES)
                notes->push_back({1, fmt("cas plus: %s: an item without table / desc_id / mesh: left out", folder)});
            continue;
        }
        // The slot is taken only once all three required texts are known, so a rejected element
        // leaves no gap in the table.
        cas_mod_item& it = items->item[items->count++];
        // Also clears guest, which marks the item's guest structure as not yet built.
        memset(&it, 0, sizeof it);
        // the reader decodes in place, so a string starts at the same offset in the file
        std::string table_key = key_text(text + (table - doc.text), text + len);
        std::string desc_key = key_text(text + (desc - doc.text), text + len);
        it.list_key = qb_key(table_key.data(), table_key.size());
        it.desc_key = qb_key(desc_key.data(), desc_key.size());
        const char* label = member_text(&doc, el, "label");
        copy_text(it.label, sizeof it.label, label ? label : desc, 63);
        copy_text(it.mesh, sizeof it.mesh, mesh, 159);
        int32_t c = ll_json_get(&doc, el, "colourable");
        // Only the literal false turns colouring off; a missing member, or a number 0, leaves it
        // on.
        it.colourable = (c >= 0 && doc.nodes[c].kind == LL_JSON_FALSE) ? 0 : 1;
        added++;
        notes->push_back({2, fmt("cas plus: item %.95s (%s) in %.95s from %s", desc, it.label, table, folder)});
    }
    // With 13 rejected items there are ten single notes and then this one, saying 3 more.
    if (left_out > LEFT_OUT_NOTES)
        notes->push_back({1, fmt("cas plus: %s: %d more items without table / desc_id / mesh: left out", folder,
                                 left_out - LEFT_OUT_NOTES)});
    // Must stay behind the loop and the notes, which use strings of the document.
    ll_json_free(&doc);
    return added;
}

// Items are added folder by folder in sorted order, so when the table fills up it is the folders
// late in the alphabet that lose theirs.
void cas_items_load_dir(const std::string& mods_dir, cas_mod_items* items, std::vector<cas_note>* notes) {
    std::vector<plat_dir_entry> entries;
    if (mods_dir.empty() || plat_list_dir(mods_dir.c_str(), &entries) != 0) return;
    std::vector<std::string> folders;
    for (const plat_dir_entry& e : entries) {
        // The limit applies before the sort, so with more folders than that the directory order
        // decides which ones take part.
        if (folders.size() >= CAS_MOD_FOLDERS_MAX) break;
        if (e.is_dir && !e.name.empty() && e.name[0] != '.' && e.name[0] != '_') folders.push_back(e.name);
    }
    std::sort(folders.begin(), folders.end(), less_ci);
    for (const std::string& name : folders) {
        std::string path = plat_join(plat_join(mods_dir, name), "cas_items.json");
        plat_dir_entry info;
        std::string text;
        // A mod folder without this file is an ordinary case and is passed over without a note.
        if (plat_file_info(path.c_str(), &info) != 0 || info.is_dir || info.size < 1 ||
            info.size > CAS_ITEMS_FILE_MAX || plat_read_file(path.c_str(), &text) != 0)
            continue;
        cas_items_parse(name.c_str(), text.data(), text.size(), items, notes);
    }
}
