// glyph_search.cpp - rarest-byte scan over the host mapping.
#include "glyph_search.h"

#include "platform/platform.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Rough commonness of a byte value in memory: zeros, 0xff, small numbers
// and text bytes are everywhere.
static int byte_commonness(uint8_t b) {
    if (b == 0x00) return 100;
    if (b == 0xFF) return 60;
    if (b < 0x10) return 30;
    if (b == ' ' || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) return 20;
    if (b < 0x20 || b == 0x3F || b == 0x40 || b == 0x80 || b == 0xC0 || b == 0xFE) return 10;
    return 0;
}

// The needle pointer is kept, not copied, so its bytes must stay in place and unchanged while the
// finder is in use. A one-byte needle leaves both probes at offset 0; an empty one is turned away
// by block_finder_next.
void block_finder_init(block_finder* f, const uint8_t* needle, size_t len) {
    f->needle = needle;
    f->len = len;
    f->pos[0] = f->pos[1] = 0;
    f->byte[0] = f->byte[1] = len ? needle[0] : 0;
    if (len < 2) return;
    int count[256] = {0};
    for (size_t i = 0; i < len; i++) count[needle[i]]++;
    // Lower is better. Commonness weighs four times as much as a repeat inside the needle: a zero
    // byte that occurs 10 times scores 100 * 4 + 10 = 410, a byte of commonness 0 that occurs once
    // scores 1.
    auto score = [&](size_t i) { return byte_commonness(needle[i]) * 4 + count[needle[i]]; };
    size_t a = 0;
    for (size_t i = 1; i < len; i++)
        if (score(i) < score(a)) a = i;
    // The second probe: another value if there is one, rare, then far from the first.
    size_t b = a == 0 ? 1 : 0;
    // Tells whether i is a better second probe than cur: a value unlike the first probe's wins,
    // then the lower score, then the greater distance. Two equal probe values would both match
    // inside a run of that byte and filter little.
    auto better = [&](size_t i, size_t cur) {
        bool di = needle[i] != needle[a], dc = needle[cur] != needle[a];
        if (di != dc) return di;
        if (score(i) != score(cur)) return score(i) < score(cur);
        size_t fi = i > a ? i - a : a - i, fc = cur > a ? cur - a : a - cur;
        return fi > fc;
    };
    for (size_t i = 0; i < len; i++)
        if (i != a && better(i, b)) b = i;
    f->pos[0] = a < b ? a : b;
    f->pos[1] = a < b ? b : a;
    f->byte[0] = needle[f->pos[0]];
    f->byte[1] = needle[f->pos[1]];
}

size_t block_finder_next(const block_finder* f, const uint8_t* hay, size_t hay_len, size_t from) {
    // The length test also keeps the subtraction below from wrapping.
    if (!f->len || hay_len < f->len) return SIZE_MAX;
    const size_t last = hay_len - f->len;  // last possible start
    const size_t p0 = f->pos[0], p1 = f->pos[1];
    size_t s = from;
#if defined(__SSE2__)
    // With 700 bytes of hay and a 552-byte needle, last is 148: blocks start at 0 and 64, and
    // starts 128 to 148 are left to the plain loop at the end.
    const __m128i v0 = _mm_set1_epi8((char)f->byte[0]), v1 = _mm_set1_epi8((char)f->byte[1]);
    // Starts s .. s + 63 are tested at once; every load stays inside the needle's span.
    while (s + 64 <= last + 1) {
        const uint8_t* a = hay + s + p0;
        const uint8_t* b = hay + s + p1;
        __m128i m0 = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)a), v0),
                                   _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)b), v1));
        __m128i m1 = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(a + 16)), v0),
                                   _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(b + 16)), v1));
        __m128i m2 = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(a + 32)), v0),
                                   _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(b + 32)), v1));
        __m128i m3 = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(a + 48)), v0),
                                   _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(b + 48)), v1));
        // Folding the four masks together lets a block without a candidate pass with a single
        // movemask.
        __m128i any = _mm_or_si128(_mm_or_si128(m0, m1), _mm_or_si128(m2, m3));
        if (_mm_movemask_epi8(any)) {
            const __m128i ms[4] = {m0, m1, m2, m3};
            for (int k = 0; k < 4; k++) {
                unsigned mask = (unsigned)_mm_movemask_epi8(ms[k]);
                while (mask) {
                    // Taking the lowest set bit first, and m0 to m3 in order, makes the first full
                    // match the one with the smallest offset.
                    size_t at = s + 16 * k + (size_t)__builtin_ctz(mask);
                    if (memcmp(hay + at, f->needle, f->len) == 0) return at;
                    mask &= mask - 1;
                }
            }
        }
        s += 64;
    }
#endif
    for (; s <= last; s++)
        if (hay[s + p0] == f->byte[0] && hay[s + p1] == f->byte[1] && memcmp(hay + s, f->needle, f->len) == 0) return s;
    return SIZE_MAX;
}

// Appends to found from index n and returns the new count, so successive runs share one array and
// one limit. Offsets count from base, not from lo.
static int search_run(const block_finder* f, const uint8_t* base, const uint8_t* lo, const uint8_t* hi, size_t* found,
                      int n, int max) {
    size_t len = (size_t)(hi - lo), at = 0;
    while (n < max) {
        at = block_finder_next(f, lo, len, at);
        if (at == SIZE_MAX) break;
        found[n++] = (size_t)(lo + at - base);
        // Moving on by one byte, not by the needle's length, lets overlapping copies be found too.
        at += 1;
    }
    return n;
}

int glyph_table_search(const uint8_t* base, size_t len, const uint8_t* table, size_t* found, int max) {
    if (!base || !table || !found || max <= 0) return 0;
    block_finder f;
    block_finder_init(&f, table, GLYPH_TABLE_BYTES);
    const uint8_t* end = base + len;
    const uint8_t* p = base;
    const uint8_t* run = nullptr;  // start of the current readable run
    int n = 0;
    while (p < end && n < max) {
        plat_region r;
        // A failed query ends the walk at p; a run still open then is searched up to p after the
        // loop.
        if (plat_query_region(p, &r) != 0 || r.size == 0) break;
        uintptr_t region_end = r.base + r.size;
        // If the region's end is not after p, or reaches past the range, p goes straight to end,
        // so each turn moves forward and the loop finishes.
        const uint8_t* next =
            region_end > (uintptr_t)p && region_end < (uintptr_t)end ? (const uint8_t*)region_end : end;
        bool scan = r.committed && r.readable && !r.guard;
        // An open run keeps its first start, so a table that straddles two readable regions is
        // still seen whole.
        if (scan && !run) run = p;
        if (!scan && run) {
            n = search_run(&f, base, run, p, found, n, max);
            run = nullptr;
        }
        p = next;
    }
    if (run && n < max) n = search_run(&f, base, run, p < end ? p : end, found, n, max);
    return n;
}
