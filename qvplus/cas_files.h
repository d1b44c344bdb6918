// cas_files.h - the character editor's files on the PC side: saved looks
// (.qvcas text files: writing, reading, file names and menu labels, folder
// scans) and mod items (cas_items.json in mod folders). No guest memory here:
// the callers turn guest structures into these records and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

// ---- saved looks --------------------------------------------------------------

enum { CAS_LOOKS_MAX = 64, CAS_LOOK_PATH_MAX = 259, CAS_LOOK_LABEL_MAX = 127 };

// One value of a look: a name key and a key ('k'), float bits ('f') or integer ('i').
struct cas_look_value {
    uint32_t name;
    char form;
    uint32_t value;
};

// One member of the appearance: a part structure ("part" line) or a value ("top" line).
struct cas_look_entry {
    uint32_t key;
    bool part;
    cas_look_value top;                   // !part: the value (top.name == key)
    std::vector<cas_look_value> members;  // part: its members
};

struct cas_look {
    std::string name;  // display name, UTF-8 ("" when the file has no name line)
    bool has_name = false;
    uint32_t style = 0;  // character type key
    std::vector<cas_look_entry> entries;
};

// The display name's 16-bit units as UTF-8 (1 to 3 bytes a unit; at most 63 units, no
// unit once 156 bytes are written) and as a file-name stem (ASCII letters, digits, '-'
// and '_' kept, a space as '_', at most 36 characters, "skater" when nothing is left).
std::string cas_look_name_utf8(const uint16_t* units, size_t count);
std::string cas_look_stem(const uint16_t* units, size_t count);
// "<folder>/<stem>-YYYYMMDD-HHMMSS.qvcas".
std::string cas_look_file_name(const std::string& folder, const std::string& stem, const plat_time& t);

// The file text: "qvcas 1", "name" ("Skater" for an empty name), "style", then one
// "part" or "top" line per entry, lines ending in CR LF. Values of another form are left
// out; parts list at most 64 members and the look at most 512 entries.
std::string cas_look_text(const cas_look& look);
// Writes the text through "<path>.tmp" and a rename; 0, or -1 with nothing left behind.
int cas_look_write(const char* path, const cas_look& look);

// Reads a look text. 0 when its first line begins with "qvcas 1", else -1. header_only
// stops at the first "part " line (what a listing needs). Lines may end in CR LF or LF;
// lines that are neither header, "part " nor "top " lines, and tokens of another form,
// are skipped.
int cas_look_parse(const char* text, size_t len, bool header_only, cas_look* out);

// Menu label of a look file (its name with extension): "<name>  YYYY-MM-DD HH:MM" when the
// stem ends in "-YYYYMMDD-HHMMSS" ("Skater" without a name line); else the name, or the
// file name when there is none. At most 127 bytes.
std::string cas_look_label(const std::string& file_name, const cas_look& header);

struct cas_look_item {
    std::string path;
    std::string label;
};

// Appends the looks of one folder in directory order, up to CAS_LOOKS_MAX in the list:
// files named "*.qvcas" (any case) that read as looks and whose style is 0, style or
// the one asked for (0 = all).
void cas_looks_scan(const std::string& folder, uint32_t style, std::vector<cas_look_item>* list);

// ---- mod items --------------------------------------------------------------------

enum { CAS_MOD_ITEMS_MAX = 256, CAS_MOD_FOLDERS_MAX = 128, CAS_ITEMS_FILE_MAX = 1048575 };

struct cas_mod_item {
    uint32_t list_key;    // key of `table`: the game list that receives the item
    uint32_t desc_key;    // key of `desc_id`
    char label[64];       // `label`, else the `desc_id` text
    char mesh[160];       // model path
    uint32_t colourable;  // 1 unless `colourable` is false
    uint32_t guest;       // the item's guest structure once built, else 0
};

struct cas_mod_items {
    cas_mod_item item[CAS_MOD_ITEMS_MAX];
    int count;
};

// A log line the caller passes on ("cas plus: ..." at its level).
struct cas_note {
    int level;
    std::string text;
};

// Adds the items of one cas_items.json text (folder: the mod folder's name, for the
// notes). A text whose "items" is not an array adds nothing; a text that stops being JSON
// keeps the items completed before that point and notes the file and the line. An element
// that is not an object, or lacks a string table, desc_id or mesh, is left out with a
// note. The keys are made of the file's texts with \uXXXX read as '?' (labels and meshes
// are decoded UTF-8). Items past CAS_MOD_ITEMS_MAX are dropped. Returns the number added.
int cas_items_parse(const char* folder, const char* text, size_t len, cas_mod_items* items,
                    std::vector<cas_note>* notes);

// Reads cas_items.json of every mod folder under mods_dir: folders whose names begin
// with '.' or '_' are left out, the first 128 others are read in case-blind name order,
// files of 0 or more than CAS_ITEMS_FILE_MAX bytes are skipped.
void cas_items_load_dir(const std::string& mods_dir, cas_mod_items* items, std::vector<cas_note>* notes);
