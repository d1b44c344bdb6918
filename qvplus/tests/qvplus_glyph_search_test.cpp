// The glyph table search: the finder against a plain search, and the region
// walk over mapped memory with a no-access page in it.
#include "glyph_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

// Shaped like the font's table: 23 entries of 24 bytes, mostly small big-endian numbers.
std::vector<uint8_t> glyph_table(int seed) {
    std::vector<uint8_t> t(GLYPH_TABLE_BYTES, 0);
    for (int e = 0; e < 23; e++) {
        uint8_t* p = &t[e * 24];
        p[1] = (uint8_t)(e + seed);
        p[3] = (uint8_t)(e * 7);
        p[19] = (uint8_t)(20 + e);      // width
        p[21] = (uint8_t)(30 + e / 2);  // placement
    }
    return t;
}

std::vector<size_t> plain_search(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
    std::vector<size_t> out;
    auto it = hay.begin();
    while ((it = std::search(it, hay.end(), needle.begin(), needle.end())) != hay.end()) {
        out.push_back((size_t)(it - hay.begin()));
        ++it;
    }
    return out;
}

struct mapping {
    uint8_t* base;
    size_t size;
};
mapping map_pages(size_t pages, size_t* page) {
#ifdef _WIN32
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    *page = si.dwPageSize;
    void* p = VirtualAlloc(nullptr, pages * *page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#else
    *page = (size_t)sysconf(_SC_PAGESIZE);
    void* p = mmap(nullptr, pages * *page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) p = nullptr;
#endif
    return {(uint8_t*)p, pages * *page};
}
void protect(uint8_t* p, size_t len, bool none, bool read_only) {
#ifdef _WIN32
    DWORD old;
    VirtualProtect(p, len, none ? PAGE_NOACCESS : (read_only ? PAGE_READONLY : PAGE_READWRITE), &old);
#else
    mprotect(p, len, none ? PROT_NONE : (read_only ? PROT_READ : PROT_READ | PROT_WRITE));
#endif
}
void unmap(const mapping& m) {
#ifdef _WIN32
    VirtualFree(m.base, 0, MEM_RELEASE);
#else
    munmap(m.base, m.size);
#endif
}

}  // namespace

TEST(GlyphSearch, FinderAgreesWithAPlainSearch) {
    srand(11);
    std::vector<uint8_t> noise(1 << 16);
    for (auto& b : noise) b = (uint8_t)(rand() % 4 ? 0 : rand());  // mostly zero, like guest memory
    struct needle_case {
        const char* name;
        std::vector<uint8_t> needle;
    };
    std::vector<uint8_t> table = glyph_table(0), zeros(GLYPH_TABLE_BYTES, 0), tiny = {0x00, 0x7F};
    const needle_case cases[] = {{"glyph table", table}, {"all zero", zeros}, {"two bytes", tiny}};
    for (const needle_case& c : cases) {
        std::vector<uint8_t> hay = noise;
        // Planted at the start, unaligned in the middle, at the very end, and a near miss.
        const size_t at[] = {0, 1001, hay.size() / 2 + 3, hay.size() - c.needle.size()};
        for (size_t a : at) memcpy(&hay[a], c.needle.data(), c.needle.size());
        std::vector<uint8_t> miss = c.needle;
        miss[miss.size() / 2] ^= 0x40;
        memcpy(&hay[20000], miss.data(), miss.size());
        block_finder f;
        block_finder_init(&f, c.needle.data(), c.needle.size());
        std::vector<size_t> got;
        for (size_t s = 0; (s = block_finder_next(&f, hay.data(), hay.size(), s)) != SIZE_MAX; s++) got.push_back(s);
        EXPECT_EQ(got, plain_search(hay, c.needle)) << c.name;
    }
}

TEST(GlyphSearch, WalksMappedRegionsAndSkipsNoAccessPages) {
    size_t page = 0;
    mapping m = map_pages(16, &page);
    ASSERT_NE(m.base, nullptr);
    memset(m.base, 0, m.size);
    std::vector<uint8_t> table = glyph_table(1);
    // One copy before the hole, one straddling a read-write / read-only border, one after the hole.
    const size_t first = 3 * page + 17, straddle = 10 * page - 100, last = m.size - GLYPH_TABLE_BYTES;
    memcpy(m.base + first, table.data(), table.size());
    memcpy(m.base + straddle, table.data(), table.size());
    memcpy(m.base + last, table.data(), table.size());
    protect(m.base + 6 * page, 2 * page, true, false);   // no access
    protect(m.base + 10 * page, 6 * page, false, true);  // read-only
    size_t found[GLYPH_MAX_COPIES] = {0};
    int n = glyph_table_search(m.base, m.size, table.data(), found, GLYPH_MAX_COPIES);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(found[0], first);
    EXPECT_EQ(found[1], straddle);
    EXPECT_EQ(found[2], last);
    // At most max copies are reported.
    EXPECT_EQ(glyph_table_search(m.base, m.size, table.data(), found, 1), 1);
    EXPECT_EQ(found[0], first);
    // Another table is not there.
    std::vector<uint8_t> other = glyph_table(2);
    EXPECT_EQ(glyph_table_search(m.base, m.size, other.data(), found, GLYPH_MAX_COPIES), 0);
    protect(m.base, m.size, false, false);
    unmap(m);
}
