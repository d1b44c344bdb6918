// host_memory.cpp - guest memory (a reserved 4 GiB range with committed regions), the
// big-endian memory slots, and the guest heap.
#include <cstring>

#include "host_internal.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

// Backs the 32-bit guest address space with one reserved 4 GiB host range, so a guest address is
// just an offset from its base. host_memory_create commits the regions and marks their pages in a
// bitmap, which the accessors test before they touch memory: an unmapped scalar read gives 0 and
// an unmapped write is dropped. Scalars are byte-swapped for the big-endian guest, while block
// copies and raw pointers are not. The guest heap lends out addresses of the heap region but keeps
// its records in host-side maps under a lock of its own.
#define GUEST_RANGE (1ull << 32)

struct mem_region {
    const char* name;
    uint32_t base;
    uint32_t size;  // 0: the heap, sized by the options
};

// The memory map documented in host.h.
static const mem_region k_regions[] = {
    {"code", HOST_CODE_BASE, HOST_CODE_END - HOST_CODE_BASE},
    {"data", HOST_DATA_BASE, HOST_DATA_END - HOST_DATA_BASE},
    {"heap", HOST_HEAP_BASE, 0},
    {"stack", HOST_STACK_BASE, HOST_STACK_END - HOST_STACK_BASE},
};

// ---- mapped check --------------------------------------------------------------

static inline bool page_mapped(uint64_t page) { return (g_host.mem.pages[page >> 6] >> (page & 63)) & 1; }

// True when [a, a + len) lies in committed pages; len 0 counts as 1.
static inline bool range_mapped(uint32_t a, uint32_t len) {
    // 64-bit arithmetic keeps an access at the top from wrapping to address 0: two bytes at
    // 0xFFFFFFFF end in page 65536, which the loop refuses.
    uint64_t first = (uint64_t)a >> HOST_PAGE_SHIFT;
    uint64_t last = ((uint64_t)a + (len ? len : 1) - 1) >> HOST_PAGE_SHIFT;
    // The base is set only between a successful create and destroy, so accesses outside that time
    // fail here.
    if (!g_host.mem.base) return false;
    for (uint64_t p = first; p <= last; p++)
        if (p >= (GUEST_RANGE >> HOST_PAGE_SHIFT) || !page_mapped(p)) return false;
    return true;
}

static void mark_pages(uint32_t base, uint32_t size) {
    // The end is rounded down, so a partial last page would stay unmarked; that is why
    // host_memory_create rounds the heap size up first.
    for (uint64_t p = base >> HOST_PAGE_SHIFT; p < ((uint64_t)base + size) >> HOST_PAGE_SHIFT; p++)
        g_host.mem.pages[p >> 6] |= 1ull << (p & 63);
}

static uint8_t* reserve_range() {
#ifdef _WIN32
    return (uint8_t*)VirtualAlloc(NULL, GUEST_RANGE, MEM_RESERVE, PAGE_NOACCESS);
#else
    // Takes address space only. Touching a page before commit has opened it faults.
    void* p = mmap(NULL, GUEST_RANGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? NULL : (uint8_t*)p;
#endif
}

static int commit(uint8_t* base, uint32_t addr, uint32_t size) {
#ifdef _WIN32
    return VirtualAlloc(base + addr, size, MEM_COMMIT, PAGE_READWRITE) ? 0 : -1;
#else
    return mprotect(base + addr, size, PROT_READ | PROT_WRITE);
#endif
}

static void release_range(uint8_t* base) {
#ifdef _WIN32
    // MEM_RELEASE frees the whole reservation and requires a size of 0.
    VirtualFree(base, 0, MEM_RELEASE);
#else
    munmap(base, GUEST_RANGE);
#endif
}

int host_memory_create(uint32_t heap_size) {
    uint32_t page = 1u << HOST_PAGE_SHIFT;
    // Rounded up to whole 64 KiB pages: 100000 bytes become 131072. The sum is 64-bit so that a
    // huge heap size cannot wrap.
    uint32_t heap_commit = (uint32_t)(((uint64_t)heap_size + page - 1) & ~(uint64_t)(page - 1));
    memset(g_host.mem.pages, 0, sizeof g_host.mem.pages);
    uint8_t* base = reserve_range();
    if (!base) {
        host_logf(PS3MOD_LOG_ERROR, "cannot reserve the 4 GiB guest range");
        return HOST_ERR_MEMORY;
    }
    for (const mem_region& r : k_regions) {
        uint32_t size = r.size ? r.size : heap_commit;
        // A heap size of 0 leaves the heap region unmapped, and gm_alloc then finds no block.
        if (!size) continue;
        if (commit(base, r.base, size) != 0) {
            host_logf(PS3MOD_LOG_ERROR, "cannot commit guest %s memory at 0x%08X (%u bytes)", r.name, r.base, size);
            // Releasing the range also undoes the regions committed before the failing one, so
            // their page marks have to go too.
            release_range(base);
            memset(g_host.mem.pages, 0, sizeof g_host.mem.pages);
            return HOST_ERR_MEMORY;
        }
        mark_pages(r.base, size);
    }
    // Set only after every region is committed; until then range_mapped answers false.
    g_host.mem.base = base;

    std::lock_guard<std::mutex> g(g_host.heap.lock);
    g_host.heap.base = HOST_HEAP_BASE;
    g_host.heap.capacity = heap_size;
    g_host.heap.used = 0;
    g_host.heap.free_blocks.clear();
    g_host.heap.live.clear();
    // The list starts as one block of the requested size. The rest of the last committed page can
    // be accessed but is never handed out.
    if (heap_size) g_host.heap.free_blocks[HOST_HEAP_BASE] = heap_size;
    return HOST_OK;
}

void host_memory_destroy() {
    if (g_host.mem.base) release_range(g_host.mem.base);
    // Without a base range_mapped refuses everything, so later accesses read 0 instead of touching
    // released memory.
    g_host.mem.base = NULL;
    memset(g_host.mem.pages, 0, sizeof g_host.mem.pages);
    std::lock_guard<std::mutex> g(g_host.heap.lock);
    g_host.heap.free_blocks.clear();
    g_host.heap.live.clear();
    g_host.heap.capacity = g_host.heap.used = 0;
}

// ---- typed access -----------------------------------------------------------------

template <typename T>
static inline T load_be(uint32_t a) {
    if (!range_mapped(a, sizeof(T))) return 0;
    T v;
    // memcpy allows unaligned guest addresses. The bytes 12 34 then read as 0x1234 after the swap;
    // single bytes need none.
    memcpy(&v, g_host.mem.base + a, sizeof v);
    if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
    return v;
}

template <typename T>
static inline void store_be(uint32_t a, T v) {
    if (!range_mapped(a, sizeof(T))) return;
    if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
    memcpy(g_host.mem.base + a, &v, sizeof v);
}

uint8_t* gm_base() { return g_host.mem.base; }
bool gm_mapped(uint32_t addr, uint32_t len) { return range_mapped(addr, len); }
void* gm_ptr(uint32_t addr, uint32_t len) { return range_mapped(addr, len) ? g_host.mem.base + addr : NULL; }
uint8_t gm_read_u8(uint32_t a) { return load_be<uint8_t>(a); }
uint16_t gm_read_u16(uint32_t a) { return load_be<uint16_t>(a); }
uint32_t gm_read_u32(uint32_t a) { return load_be<uint32_t>(a); }
uint64_t gm_read_u64(uint32_t a) { return load_be<uint64_t>(a); }
float gm_read_f32(uint32_t a) {
    // The swap is done on the integer bits, since a byte-reversed pattern is not a meaningful
    // float.
    uint32_t u = load_be<uint32_t>(a);
    float f;
    memcpy(&f, &u, 4);
    return f;
}
double gm_read_f64(uint32_t a) {
    uint64_t u = load_be<uint64_t>(a);
    double d;
    memcpy(&d, &u, 8);
    return d;
}
void gm_write_u8(uint32_t a, uint8_t v) { store_be<uint8_t>(a, v); }
void gm_write_u16(uint32_t a, uint16_t v) { store_be<uint16_t>(a, v); }
void gm_write_u32(uint32_t a, uint32_t v) { store_be<uint32_t>(a, v); }
void gm_write_u64(uint32_t a, uint64_t v) { store_be<uint64_t>(a, v); }
void gm_write_f32(uint32_t a, float v) {
    uint32_t u;
    memcpy(&u, &v, 4);
    store_be<uint32_t>(a, u);
}
void gm_write_f64(uint32_t a, double v) {
    uint64_t u;
    memcpy(&u, &v, 8);
    store_be<uint64_t>(a, u);
}

int gm_read_bytes(uint32_t a, void* dst, uint32_t len) {
    // A length of 0 succeeds before the checks, even with a NULL buffer or an unmapped address.
    if (len == 0) return 0;
    if (!dst || !range_mapped(a, len)) return -1;
    memcpy(dst, g_host.mem.base + a, len);
    return 0;
}

int gm_write_bytes(uint32_t a, const void* src, uint32_t len) {
    if (len == 0) return 0;
    if (!src || !range_mapped(a, len)) return -1;
    memcpy(g_host.mem.base + a, src, len);
    return 0;
}

std::string gm_read_string(uint32_t a, uint32_t max_len) {
    std::string s;
    // Ends at a zero byte, at max_len or at the first unmapped address, and the result does not
    // show which.
    for (uint32_t i = 0; i < max_len && range_mapped(a + i, 1); i++) {
        char c = (char)g_host.mem.base[a + i];
        if (!c) break;
        s += c;
    }
    return s;
}

// The table slots: plain functions so a call costs one indirect jump.
static uint8_t slot_read_u8(uint32_t a) { return load_be<uint8_t>(a); }
static uint16_t slot_read_u16(uint32_t a) { return load_be<uint16_t>(a); }
static uint32_t slot_read_u32(uint32_t a) { return load_be<uint32_t>(a); }
static int32_t slot_read_bytes(uint32_t a, void* dst, uint32_t len) { return gm_read_bytes(a, dst, len); }
// The slot returns nothing, so a plug-in is not told when an unmapped target drops its write.
static void slot_write_bytes(uint32_t a, const void* src, uint32_t len) { gm_write_bytes(a, src, len); }
static void* slot_guest_ptr(uint32_t a, uint32_t len) { return gm_ptr(a, len); }

void host_memory_fill_slots(ps3mod_host* t) {
    t->read_u8 = slot_read_u8;
    t->read_u16 = slot_read_u16;
    t->read_u32 = slot_read_u32;
    t->read_f32 = gm_read_f32;
    t->read_f64 = gm_read_f64;
    t->write_u8 = gm_write_u8;
    t->write_u16 = gm_write_u16;
    t->write_u32 = gm_write_u32;
    t->write_u64 = gm_write_u64;
    t->write_f32 = gm_write_f32;
    t->read_bytes = slot_read_bytes;
    t->write_bytes = slot_write_bytes;
    t->guest_ptr = slot_guest_ptr;
}

// ---- guest heap ---------------------------------------------------------------------

#define HEAP_GRAIN 16u

// First fit over the address-ordered free list. Blocks are HEAP_GRAIN multiples; the
// padding an alignment leaves in front of a block goes back to the free list.
uint32_t gm_alloc(uint32_t size, uint32_t align) {
    // Smaller alignments, 0 included, become 16; one that is not a power of two makes the call
    // return 0.
    if (align < HEAP_GRAIN) align = HEAP_GRAIN;
    if (align & (align - 1)) return 0;
    // 20 bytes take 32. A size of 0 takes 16, so it still gets an address of its own.
    uint64_t need = ((uint64_t)(size ? size : 1) + HEAP_GRAIN - 1) & ~(uint64_t)(HEAP_GRAIN - 1);
    std::lock_guard<std::mutex> g(g_host.heap.lock);
    for (auto it = g_host.heap.free_blocks.begin(); it != g_host.heap.free_blocks.end(); ++it) {
        uint64_t start = it->first, bytes = it->second;
        // For a free block at 0x10 of 0x200 bytes, align 0x100 and need 0x20, user is 0x100. The
        // 0xF0 bytes in front and the 0xF0 bytes from 0x120 go back as two free blocks.
        uint64_t user = (start + align - 1) & ~(uint64_t)(align - 1);
        if (user + need > start + bytes) continue;
        // start and bytes were copied out above because the erase invalidates it; the function
        // returns before the loop could use it again.
        g_host.heap.free_blocks.erase(it);
        if (user > start) g_host.heap.free_blocks[(uint32_t)start] = (uint32_t)(user - start);
        uint64_t end = user + need;
        if (end < start + bytes) g_host.heap.free_blocks[(uint32_t)end] = (uint32_t)(start + bytes - end);
        g_host.heap.live[(uint32_t)user] = {(uint32_t)user, (uint32_t)need};
        g_host.heap.used += (uint32_t)need;
        return (uint32_t)user;
    }
    return 0;
}

void gm_free(uint32_t addr) {
    if (!addr) return;
    std::unique_lock<std::mutex> g(g_host.heap.lock);
    auto live = g_host.heap.live.find(addr);
    if (live == g_host.heap.live.end()) {
        // Released before logging, so the heap lock is not held during the log call. A second free
        // of the same address also ends here.
        g.unlock();
        host_logf(PS3MOD_LOG_WARN, "guest_free of 0x%08X, which is not an allocated block (ignored)", addr);
        return;
    }
    uint32_t start = live->second.first, bytes = live->second.second;
    g_host.heap.live.erase(live);
    g_host.heap.used -= bytes;
    auto& fb = g_host.heap.free_blocks;
    // Finds the first free block above the freed one; its predecessor in the map is the only
    // candidate for a merge in front.
    auto next = fb.lower_bound(start);
    // Freeing 0x100 to 0x140 between free blocks 0xC0 to 0x100 and 0x140 to 0x180 leaves one block
    // of 0xC0 bytes at 0xC0. Without merging, the heap would split into pieces too small for large
    // requests.
    if (next != fb.end() && next->first == start + bytes) {  // merge with the block after
        bytes += next->second;
        next = fb.erase(next);
    }
    if (next != fb.begin()) {  // merge with the block before
        auto prev = std::prev(next);
        if (prev->first + prev->second == start) {
            prev->second += bytes;
            return;
        }
    }
    fb[start] = bytes;
}

uint32_t gm_heap_used() {
    std::lock_guard<std::mutex> g(g_host.heap.lock);
    // Counts sizes rounded up to 16 bytes, not the sizes asked for.
    return g_host.heap.used;
}

// The table is not used: plug-ins share one heap, and a block records no owner.
uint32_t slot_guest_alloc(ps3mod_host* host, uint32_t size, uint32_t align) { return gm_alloc(size, align); }
void slot_guest_free(ps3mod_host* host, uint32_t addr) { gm_free(addr); }
