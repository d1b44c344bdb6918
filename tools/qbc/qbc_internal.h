// qbc_internal.h - what the parts of the compiler share: byte, text and name helpers
// (qbc_lib.cpp). The lexer is qbc_lexer.h, the parser qbc_parser.cpp, file images
// qbc_image.cpp and the disassembler qbc_disasm.cpp.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "byte_order.h"
#include "qbc_lib.h"
#include "utf8.h"

namespace qbc_impl {

std::string keyword_of(const std::string& s);
bool is_keyword(const std::string& s);
bool ident_start(int c);
bool ident_char(int c);
int hex_value(int c);
void append_le32(std::vector<uint8_t>* b, uint32_t v);
bool utf8_to_units(const std::string& s, std::vector<uint16_t>* out, std::string* why);
std::string float_text(float f);
std::string quote_bytes(const std::string& s);
std::string units_source(const std::vector<uint16_t>& units);
std::string name_source(uint32_t key);

}  // namespace qbc_impl
