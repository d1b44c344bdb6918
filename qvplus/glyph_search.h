// glyph_search.h - finding exact copies of the font's glyph table in the
// host mapping of guest memory.
#pragma once

#include <cstddef>
#include <cstdint>

enum { GLYPH_TABLE_BYTES = 552, GLYPH_MAX_COPIES = 4 };

// Finder of one fixed byte string: two of its rarest bytes are matched 16
// positions at a time, then the whole string is compared.
struct block_finder {
    const uint8_t* needle;
    size_t len;
    size_t pos[2];  // offsets of the two probe bytes in the needle
    uint8_t byte[2];
};
void block_finder_init(block_finder* f, const uint8_t* needle, size_t len);
// Offset of the first copy at or after from, or SIZE_MAX.
size_t block_finder_next(const block_finder* f, const uint8_t* hay, size_t hay_len, size_t from);

// Walks [base, base + len) region by region as the operating system reports
// it, searching only committed, readable, non-guard memory (adjacent
// readable regions as one run). Stores up to max offsets from base; returns
// how many were found.
int glyph_table_search(const uint8_t* base, size_t len, const uint8_t* table, size_t* found, int max);
