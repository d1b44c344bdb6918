// qbc_lib.h - the QB compiler's core: QB source to script bodies and file
// images, and back. Used by the qbc program, its tests and the kit's build.
//
//   qbc_unit u; qbc_error e;
//   if (qbc_compile("menu.qbs", text, &u, &e)) puts(qbc_error_text(e).c_str());
//   qbc_image_build(u, 0, &image, &msg);       // file image (file key from the source)
//   qbc_disasm_image(image.data(), image.size(), &source, &msg);
//
// Result codes: 0 success, -1 failure with the message filled in.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct qbc_error {
    std::string file;
    int line = 0;  // 1-based; 0 when the error has no position
    int col = 0;   // 1-based byte column
    std::string message;
};
// "file:line:col: message" (or "file: message" without a position).
std::string qbc_error_text(const qbc_error& e);

struct qbc_item;

// A value as it stands in a global: the QB type code and its contents.
struct qbc_value {
    uint8_t type = 0;              // QB_TYPE_*
    uint32_t word = 0;             // int, float bits, or key (name)
    std::string text;              // string: its bytes; localstring / wstring: UTF-8 source form
    std::vector<uint16_t> units;   // localstring, wstring: the 16-bit units
    float f[3] = {0, 0, 0};        // pair, vector
    std::vector<qbc_item> items;   // struct members, in order
    std::vector<qbc_value> elems;  // array elements
    uint8_t elem_type = 0;         // array element type (0 for an empty array)
    std::vector<uint8_t> body;     // script body bytes
};

struct qbc_item {
    uint32_t name = 0;  // 0: unnamed item
    qbc_value value;
};

struct qbc_symbol {
    uint32_t key = 0;
    qbc_value value;  // type QB_TYPE_SCRIPT for scripts
    int line = 0;
};

// A compiled source file: its root symbols in source order.
struct qbc_unit {
    bool has_file_key = false;
    uint32_t file_key = 0;
    std::vector<qbc_symbol> symbols;
};

// Compiles QB source text. Every name met is entered into the name registry.
int qbc_compile(const char* file, const std::string& source, qbc_unit* out, qbc_error* err);

// The body of the script named name (NULL: the unit's only script).
int qbc_script_body(const qbc_unit& u, const char* name, std::vector<uint8_t>* body, std::string* err);

// Builds a file image. file_key 0 takes the unit's own (which must then exist).
int qbc_image_build(const qbc_unit& u, uint32_t file_key, std::vector<uint8_t>* image, std::string* err);
// Reads a file image back into root symbols.
int qbc_image_read(const uint8_t* image, size_t size, qbc_unit* out, std::string* err);
bool qbc_is_image(const uint8_t* data, size_t size);

// Source text of a script body, named name. The result is checked: compiling it
// gives back exactly the same bytes, else the call fails.
int qbc_disasm_body(const uint8_t* body, size_t size, const char* name, std::string* out, std::string* err);
// Source text of a file image, with the same check.
int qbc_disasm_image(const uint8_t* image, size_t size, std::string* out, std::string* err);

// Enters every identifier of a text into the name registry, so that disassembly
// can show names instead of "#xxxxxxxx".
void qbc_register_names(const std::string& text);
