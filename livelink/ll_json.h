// ll_json.h - the live link's JSON module: a line reader into a flat node
// array, typed getters, an appending writer with automatic commas, a dumper.
// No global state, no locking: every request, reply and event has its own.
#pragma once

#include <cstddef>
#include <cstdint>

enum ll_json_kind : int32_t {
    LL_JSON_NULL = 0,
    LL_JSON_FALSE = 1,
    LL_JSON_TRUE = 2,
    LL_JSON_NUMBER = 3,
    LL_JSON_STRING = 4,
    LL_JSON_ARRAY = 5,
    LL_JSON_OBJECT = 6
};

struct ll_json_node {
    int32_t kind;        // ll_json_kind
    const char* member;  // member name inside an object (in the text copy), else NULL
    const char* str;     // decoded string (in the text copy), else NULL
    uint32_t len;        // decoded string bytes (an escaped NUL counts), else 0
    double num;          // number value, else 0
    int32_t parent;      // containing array/object, -1 for the root
    int32_t next;        // next sibling, -1 for the last
    int32_t first;       // first child of an array/object, -1 when empty
    int32_t count;       // children of an array/object
};

struct ll_json_doc {
    ll_json_node* nodes;  // in the order the values begin; node 0 is the root
    int32_t used;
    int32_t cap;
    char* text;          // private NUL-terminated copy; strings decoded in place
    const char* error;   // NULL after success, else the message
    int32_t error_line;  // after a failure: the 1-based line where it was found, else 0
};

// Growable text buffer; a zeroed one is empty. Also used for raw text building.
struct ll_jw {
    char* buf;   // NUL-terminated once anything was written
    size_t len;  // without the terminator
    size_t cap;
    int32_t need_comma;  // next value/key in the current container needs ","
    int32_t failed;      // allocation failed: every later write is a no-op
};

// ---- reader ----------------------------------------------------------------

// Parses one document from text[0..len) (need not be NUL-terminated, not
// modified). 0 on success; -1 with doc->error set. Free the doc either way. After
// a failure the nodes hold every value begun before it; a container lists only the
// children it completed. Strings are decoded in place: a string's str lies at the
// offset of its first byte after the opening quote in text.
int ll_json_parse(ll_json_doc* doc, const char* text, size_t len);
void ll_json_free(ll_json_doc* doc);

// Getters take -1 (not found) or any out-of-range index and return the fallback.
int32_t ll_json_get(const ll_json_doc* doc, int32_t node, const char* name);  // first member named name, or -1
int32_t ll_json_at(const ll_json_doc* doc, int32_t node, int32_t i);          // i-th array element, or -1
const char* ll_json_str(const ll_json_doc* doc, int32_t node, const char* fallback);
double ll_json_num(const ll_json_doc* doc, int32_t node, double fallback);
int ll_json_bool(const ll_json_doc* doc, int32_t node, int fallback);  // false 0, true 1, number != 0
// Leading numbers of an array into out (at most max); stops at the first non-number.
int ll_json_nums(const ll_json_doc* doc, int32_t node, double* out, int max);

// Appends the compact JSON text of node and everything below it (raw appends).
void ll_json_dump(const ll_json_doc* doc, int32_t node, ll_jw* w);

// ---- writer ----------------------------------------------------------------

void ll_jw_obj_begin(ll_jw* w);
void ll_jw_obj_end(ll_jw* w);
void ll_jw_arr_begin(ll_jw* w, const char* key);  // key may be NULL
void ll_jw_arr_end(ll_jw* w);
void ll_jw_key(ll_jw* w, const char* key);
void ll_jw_str(ll_jw* w, const char* s);  // NULL writes ""
void ll_jw_num(ll_jw* w, double x);       // "%.9g"; NaN/infinity as null
void ll_jw_kstr(ll_jw* w, const char* key, const char* s);
void ll_jw_knum(ll_jw* w, const char* key, double x);
void ll_jw_kint(ll_jw* w, const char* key, long long n);
void ll_jw_kbool(ll_jw* w, const char* key, int b);
void ll_jw_knums(ll_jw* w, const char* key, const double* xs, int n);
void ll_jw_newline(ll_jw* w);
void ll_jw_raw(ll_jw* w, const void* bytes, size_t n);  // as is, no comma logic
void ll_jw_free(ll_jw* w);
