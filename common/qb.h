// qb.h - the game's QB data model as the plug-ins see it: keys and their names,
// the guest symbol table, structures, arrays and texts, defining and retiring
// symbols, and the layout of a QB file image.
//
// Guest memory is read only through the host table given to qb_init (one
// process-wide pointer). Everything that touches guest memory runs on the game
// thread; keys and the name registry may be used from any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "game_build.h"
#include "ps3mod.h"

// ---- QB layouts of the game build (addresses: game_build.h) ---------------

#define QB_SYMBOL_BUCKETS 32768u  // bucket = key & (QB_SYMBOL_BUCKETS - 1)
#define QB_ENTRY_SIZE 20u         // u8 0, u8 flags, u8 type, u8 0, key, file key, value, next
#define QB_ENTRY_FLAGS 0x20u      // flags of entries the plug-ins make

#define QB_SCRIPT_PARAMS_OFFSET 28u   // script instance: its parameter structure
#define QB_SCRIPT_OBJECT_OFFSET 188u  // script instance: its object

#define QB_FILE_KEY_MODAPI 0x6D6F6461u  // "moda": entries the script-mod host makes

// ---- walk limits ----------------------------------------------------------

#define QB_MAX_CHAIN 100000u    // entries walked in one bucket chain
#define QB_MAX_MEMBERS 4096u    // members walked in one structure
#define QB_MAX_ELEMENTS 65536u  // array elements read
#define QB_MAX_TEXT 65536u      // bytes of an 8-bit text read
#define QB_MAX_WIDE 32768u      // units of a 16-bit text read
#define QB_MAX_DEPTH 16         // nesting followed by value readers
#define QB_MAX_NAME 256u        // longest text the name registry stores

// ---- value types ----------------------------------------------------------

enum qb_type {
    QB_TYPE_INT = 1,
    QB_TYPE_FLOAT = 2,
    QB_TYPE_STRING = 3,
    QB_TYPE_LOCALSTRING = 4,
    QB_TYPE_PAIR = 5,
    QB_TYPE_VECTOR = 6,
    QB_TYPE_SCRIPT = 7,
    QB_TYPE_CFUNC = 8,
    QB_TYPE_MEMBER = 9,
    QB_TYPE_STRUCT = 10,
    QB_TYPE_ARRAY = 12,
    QB_TYPE_NAME = 13,
    QB_TYPE_WSTRING = 26
};

// Printed name of a type code: "int", "float", ..., "other" for anything unnamed.
const char* qb_type_name(uint32_t type);

// ---- setup ----------------------------------------------------------------

// Keeps the host table for every guest access below; NULL forgets it.
void qb_init(const ps3mod_host* host);
const ps3mod_host* qb_host();

// ---- keys -----------------------------------------------------------------

// Key of a name: folded CRC-32 without final inversion; 0 for an absent text.
uint32_t qb_key(const char* text, size_t len);
uint32_t qb_key(const char* text);
// The literal key of a nine-byte "#xxxxxxxx" text, else the checksum, which
// is entered into the name registry.
uint32_t qb_key_of_text(const char* text, size_t len);
// True and *key set when text is exactly '#' and eight hex digits.
bool qb_key_literal(const char* text, size_t len, uint32_t* key);
// Standard CRC-32 of bytes (no folding, final inversion).
uint32_t qb_crc32(const void* data, size_t len);

// ---- name registry --------------------------------------------------------

// Stores the first text seen for a key (1..256 bytes; others are ignored).
void name_registry_add(uint32_t key, const char* text, size_t len);
// The stored NUL-terminated text, or NULL. Stored texts live for the process.
const char* name_registry_find(uint32_t key);
// The stored name, or "#%08x" when the key has none.
std::string qb_key_text(uint32_t key);
size_t name_registry_count();
size_t name_registry_capacity();

// ---- guest pointers and values --------------------------------------------

// A guest address holds QB data only when 0x00010000 <= a < 0xF0000000.
inline bool qb_ptr_valid(uint32_t a) { return a >= 0x00010000u && a < 0xF0000000u; }

// 8-bit text up to its NUL, at most QB_MAX_TEXT bytes. Invalid pointer: "" and -1.
int qb_read_string(uint32_t addr, std::string* out);
// Type-26 text: units up to a 0 unit (at most QB_MAX_WIDE), byte order decided
// by qb_wide_order, converted to UTF-8. Invalid pointer: "" and -1.
int qb_read_wstring(uint32_t addr, std::string* out);
// 16-bit big-endian text (a localstring as the game's structures hold it).
int qb_read_text16(uint32_t addr, std::string* out);
// x, y (n = 2, pair) or x, y, z (n = 3, vector) at offsets 4, 8, 12. Invalid: zeros and -1.
int qb_read_floats(uint32_t addr, int n, float* out);

// Decides the byte order of raw 16-bit units (n units before the terminator):
// 1 little-endian when the first min(n, 64) units hold strictly more
// little-endian-looking units than big-endian-looking ones, else 0 (big-endian).
int qb_wide_order(const uint8_t* raw, size_t n);
// Appends units as UTF-8, one by one (1..3 bytes, surrogates not combined).
void qb_units_to_utf8(const uint8_t* raw, size_t n, int little_endian, std::string* out);

// ---- symbol table ---------------------------------------------------------

uint32_t symbol_table();                   // table address, 0 while the game has none
uint32_t symbol_find(uint32_t key);        // entry address, 0 if none
uint32_t symbol_type(uint32_t entry);      // 0 for entry 0
uint32_t symbol_value(uint32_t entry);     // 0 for entry 0
uint32_t symbol_file_key(uint32_t entry);  // 0 for entry 0

// Result codes of symbol_define.
enum {
    QB_DEFINE_OK = 0,
    QB_DEFINE_NO_TABLE = -1,  // the game has no symbol table yet
    QB_DEFINE_NOT_TAKEN = -2  // the insert did not put the entry first; the caller frees it
};
// Inserts a complete 20-byte entry (flags, type, key, file key, value, next 0)
// through the game's insert function with (entry, its file key). An earlier
// entry of the key with file key QB_FILE_KEY_MODAPI is retired (with its
// script record or descriptor); entries of other files are only shadowed.
int symbol_define(ps3mod_ctx* ctx, uint32_t entry, uint32_t key);

// Allocates (16-byte aligned) and fills an entry with flags 0x20, or returns 0.
uint32_t symbol_entry_new(uint8_t type, uint32_t key, uint32_t file_key, uint32_t value);

// ---- retire list ----------------------------------------------------------

#define QB_RETIRE_MAX 512u

// Puts guest blocks that the game may still read on the list (block may be 0);
// they are freed two frames later. -1 when the list is full (logged, leaked).
int qb_retire(uint32_t entry, uint32_t block, const char* what);
// Start of a game frame: frees every record retired at least two frames ago.
void qb_retire_frame(uint64_t frame);
// Records retired from now on count from this frame (no sweep): work done before
// the game's frame function belongs to the frame that function starts.
void qb_retire_count_from(uint64_t frame);
size_t qb_retire_count();
void qb_retire_reset();  // forgets every record (tests, shutdown)

// ---- structures and arrays ------------------------------------------------

// First member of a structure, 0 when it is empty or the pointer is invalid.
uint32_t struct_first_member(uint32_t s);
// Next member, 0 at the end (or an invalid link).
uint32_t struct_next_member(uint32_t m);
// The first word of a structure member: its info byte (0x80 | type) at byte 1.
constexpr uint32_t qb_member_info(uint32_t type) { return 0x00800000u | (type & 0x7Fu) << 16; }
// The first word of an array: 1 at byte 1, the element type at byte 2.
constexpr uint32_t qb_array_info(uint32_t elem_type) { return 0x00010000u | (elem_type & 0xFFu) << 8; }
struct qb_member {
    uint32_t addr;
    uint32_t type;  // low 7 bits of the info byte
    uint32_t name;  // 0: unnamed item
    uint32_t value;
};
int qb_member_read(uint32_t m, qb_member* out);  // -1 for an invalid pointer
// Calls fn for each member in order, at most QB_MAX_MEMBERS; fn returns non-zero
// to stop. Returns the members visited.
typedef int (*qb_member_fn)(const qb_member* m, void* user);
uint32_t struct_walk(uint32_t s, qb_member_fn fn, void* user);
// Member of the structure with that name: its address (0 if absent or the
// structure pointer is invalid), type and value (both 0 when absent).
uint32_t struct_find_member(uint32_t s, uint32_t key, uint32_t* type, uint32_t* value);

struct qb_array {
    uint32_t elem_type;  // low 7 bits of byte 2
    uint32_t count;      // as stored
    uint32_t word;       // the only element (count 1) or the address of the run
};
int qb_array_read(uint32_t a, qb_array* out);  // -1 for an invalid pointer
// Element i (i < count and < QB_MAX_ELEMENTS); 0 otherwise.
uint32_t qb_array_element(const qb_array* a, uint32_t i);

// ---- QB file images -------------------------------------------------------
// A file image as the game's loader takes it, all multi-byte fields big-endian:
//   0   u8  0 (set to 1 once loaded), 3 bytes 0
//   4   u32 total size in bytes
//   8   20 fixed bytes (qb_image_magic)
//   28  root records (20-byte symbol entries: u8 0, u8 0x20, u8 type, u8 0, key,
//       file key, value, next 0), each followed by its payload
// Int and float records hold the number; every other type holds the image
// offset of its payload: structure (u32 QB_STRUCT_HEADER, u32 first member), members
// (u8 0, u8 0x80|type, u16 0, name, value, next), array (u8 0, u8 1, u8 type,
// u8 0, count, the only element or the offset of the element run), 8-bit text
// (NUL-terminated), 16-bit text (big-endian units, 0x0000), pair / vector
// (u32 0, then 2 / 3 singles), script (u32 checksum, u32 size, u32 size, body).
// Offset words of pointer-typed values (3, 4, 5, 6, 10, 12, 26; 7 in a root
// record) are the loader's to turn into guest addresses; 0 stays 0.
// Payloads are 4-byte aligned and lie after their record, before the next one.

#define QB_IMAGE_HEADER 28u
#define QB_IMAGE_MAX_SIZE 0xFFFFFFF0u  // the largest image the tools write or read
extern const uint8_t qb_image_magic[20];

// True for a type whose value word points at a payload (as member or element).
bool qb_type_is_pointer(uint32_t type);

struct qb_image_visitor {
    void (*record)(void* user, uint32_t offset);       // each root record, in order
    void (*offset_word)(void* user, uint32_t offset);  // each non-zero offset word
    void* user;
};
// Walks an image. 0, or -1 when it is malformed (header, size, an offset or a
// payload outside the image, nesting deeper than QB_MAX_DEPTH, a record past the end).
int qb_image_walk(const uint8_t* image, size_t size, const qb_image_visitor* v);
// Adds base to every offset word of a (host copy of an) image and lists the root
// record offsets. -1 (image unchanged) when it is malformed.
int qb_image_relocate(uint8_t* image, size_t size, uint32_t base, std::vector<uint32_t>* records);
