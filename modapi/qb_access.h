// qb_access.h - the QB model as the script-mod host uses it: keys, the name
// registry, symbol lookups and the retire list. Thin layer over guest memory
// through the host table; everything but the name registry is game-thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ps3mod.h"

#define QB_SYMBOL_TABLE_PTR 0x10134948u
#define QB_FILE_TAG_MODA 0x6D6F6461u  // file key of entries the host defines

enum {
    QB_T_INT = 1, QB_T_FLOAT = 2, QB_T_STRING = 3, QB_T_LOCALSTRING = 4, QB_T_PAIR = 5,
    QB_T_VECTOR = 6, QB_T_SCRIPT = 7, QB_T_CFUNC = 8, QB_T_MEMBER = 9, QB_T_STRUCT = 10,
    QB_T_ARRAY = 12, QB_T_NAME = 13, QB_T_WSTRING = 26
};

void qba_init(ps3mod_host* host);                     // keep the table for the readers below

uint32_t qba_key(const char* text, size_t len);       // checksum; no registry entry
uint32_t qba_key_of_text(const char* text, size_t len);  // '#xxxxxxxx' literal or checksum, registered
void qba_name_add(uint32_t key, const char* text, size_t len);
const char* qba_name_find(uint32_t key);              // NULL when unknown
const char* qba_type_name(uint32_t type);

bool qba_ptr_ok(uint32_t addr);                       // 0x10000 <= addr < 0xF0000000
uint32_t qba_symbol_find(uint32_t key);               // entry address, 0 if none
uint32_t qba_symbol_type(uint32_t entry);
uint32_t qba_symbol_value(uint32_t entry);
uint32_t qba_symbol_file(uint32_t entry);
// Member address of key in a structure (0 if absent); type and value through the pointers.
uint32_t qba_struct_find_member(uint32_t structure, uint32_t key, uint32_t* type, uint32_t* value);
