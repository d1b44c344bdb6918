// qbc_internal.h - what the parts of the compiler share: byte, text and name helpers
// (qbc_lib.cpp). The lexer is qbc_lexer.h, the parser qbc_parser.cpp, file images
// qbc_image.cpp and the disassembler qbc_disasm.cpp.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "qbc_lib.h"

namespace qbc_impl {

std::string keyword_of(const std::string& s);
bool is_keyword(const std::string& s);
bool ident_start(int c);
bool ident_char(int c);
int hex_value(int c);
void put_le32(std::vector<uint8_t>* b, uint32_t v);
void put_le16_at(std::vector<uint8_t>* b, size_t at, uint32_t v);
uint32_t le32(const uint8_t* p);
uint32_t be32(const uint8_t* p);
void put_be32_at(std::vector<uint8_t>* b, size_t at, uint32_t v);
uint32_t float_bits(float f);
float bits_float(uint32_t u);
void append_utf8(std::string* out, uint32_t cp);
bool utf8_to_units(const std::string& s, std::vector<uint16_t>* out, std::string* why);
std::string float_text(float f);
std::string quote_bytes(const std::string& s);
std::string units_source(const std::vector<uint16_t>& units);
std::string name_source(uint32_t key);

}  // namespace qbc_impl
