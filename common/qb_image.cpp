// qb_image.cpp - walking a QB file image: its root records and the offset words
// the loader turns into guest addresses.
#include "qb.h"
#include "byte_order.h"

#include <algorithm>
#include <unordered_map>

const uint8_t qb_image_magic[20] = {0x1C, 0x08, 0x02, 0x04, 0x10, 0x04, 0x08, 0x0C, 0x0C, 0x08,
                                    0x02, 0x04, 0x14, 0x02, 0x04, 0x0C, 0x10, 0x10, 0x0C, 0x00};

namespace {

struct image_walk {
    const uint8_t* img;
    size_t size;
    const qb_image_visitor* v;
    uint32_t lo;    // payloads of the current record start here
    size_t extent;  // end of the current record's payloads so far
    // (offset, type) of payloads of the current record already walked, with the
    // deepest level they were walked from without fault
    std::unordered_map<uint64_t, int> done;
};

inline void note_word(image_walk* w, uint32_t off) {
    if (w->v && w->v->offset_word) w->v->offset_word(w->v->user, off);
}

// Checks [off, off + len) lies in the current record's payload area.
bool span(image_walk* w, uint32_t off, size_t len) {
    if (off < w->lo || off % 4 != 0 || off > w->size || len > w->size - off) return false;
    if (off + len > w->extent) w->extent = off + len;
    return true;
}

int payload(image_walk* w, uint32_t type, uint32_t off, int depth, bool root);

// A value word at word_off of the given type: note it and follow it when it is an offset.
int value_word(image_walk* w, uint32_t type, uint32_t word_off, int depth) {
    uint32_t value = get_be32(w->img + word_off);
    if (!qb_type_is_pointer(type) || value == 0) return 0;
    note_word(w, word_off);
    return payload(w, type, value, depth, false);
}

int payload_walk(image_walk* w, uint32_t type, uint32_t off, int depth, bool root);

// A payload reached again from no deeper a level than before is not walked again, so
// shared payloads cost one walk each, not one per path.
int payload(image_walk* w, uint32_t type, uint32_t off, int depth, bool root) {
    uint64_t key = (uint64_t)off << 8 | (type & 0xFF);
    auto it = w->done.find(key);
    if (it != w->done.end() && depth <= it->second) return 0;
    if (payload_walk(w, type, off, depth, root)) return -1;
    w->done[key] = depth;
    return 0;
}

int payload_walk(image_walk* w, uint32_t type, uint32_t off, int depth, bool root) {
    if (depth > QB_MAX_DEPTH) return -1;
    const uint8_t* img = w->img;
    switch (type) {
    case QB_TYPE_STRING: {
        if (!span(w, off, 1)) return -1;
        size_t end = off;
        while (end < w->size && img[end]) end++;
        return end < w->size && span(w, off, end - off + 1) ? 0 : -1;
    }
    case QB_TYPE_LOCALSTRING:
    case QB_TYPE_WSTRING: {
        if (!span(w, off, 2)) return -1;
        size_t end = off;
        while (end + 1 < w->size && (img[end] || img[end + 1])) end += 2;
        return end + 1 < w->size && span(w, off, end - off + 2) ? 0 : -1;
    }
    case QB_TYPE_PAIR: return span(w, off, 12) ? 0 : -1;
    case QB_TYPE_VECTOR: return span(w, off, 16) ? 0 : -1;
    case QB_TYPE_SCRIPT:
        if (!root || !span(w, off, 12)) return -1;
        return span(w, off, 12 + (size_t)get_be32(img + off + 4)) ? 0 : -1;
    case QB_TYPE_STRUCT: {
        if (!span(w, off, 8)) return -1;
        uint32_t m = get_be32(img + off + 4);
        if (m) note_word(w, off + 4);
        for (uint32_t n = 0; m; n++) {
            if (n >= QB_MAX_MEMBERS || !span(w, m, 16)) return -1;
            if (value_word(w, img[m + 1] & 0x7F, m + 8, depth + 1)) return -1;
            uint32_t next = get_be32(img + m + 12);
            if (next) note_word(w, m + 12);
            m = next;
        }
        return 0;
    }
    case QB_TYPE_ARRAY: {
        if (!span(w, off, 12)) return -1;
        uint32_t etype = img[off + 2] & 0x7F, count = get_be32(img + off + 4), word = get_be32(img + off + 8);
        if (count == 0) return 0;
        if (count == 1) return value_word(w, etype, off + 8, depth + 1);
        if (count > QB_MAX_ELEMENTS || !span(w, word, 4 * (size_t)count)) return -1;
        note_word(w, off + 8);
        for (uint32_t i = 0; i < count; i++)
            if (value_word(w, etype, word + 4 * i, depth + 1)) return -1;
        return 0;
    }
    default: return -1;
    }
}

}  // namespace

int qb_image_walk(const uint8_t* image, size_t size, const qb_image_visitor* v) {
    if (!image || size < QB_IMAGE_HEADER || size > QB_IMAGE_MAX_SIZE || get_be32(image + 4) != size) return -1;
    if (!std::equal(qb_image_magic, qb_image_magic + 20, image + 8)) return -1;
    image_walk w = {image, size, v, 0, 0, {}};
    size_t r = QB_IMAGE_HEADER;
    while (r < size) {
        if (size - r < QB_ENTRY_SIZE) return -1;
        if (v && v->record) v->record(v->user, (uint32_t)r);
        uint32_t type = image[r + 2], value = get_be32(image + r + 12);
        w.lo = (uint32_t)(r + QB_ENTRY_SIZE);
        w.extent = w.lo;
        w.done.clear();
        if ((qb_type_is_pointer(type) || type == QB_TYPE_SCRIPT) && value) {
            note_word(&w, (uint32_t)(r + 12));
            if (payload(&w, type, value, 0, true)) return -1;
        }
        r = (w.extent + 3) & ~(size_t)3;
    }
    return r == size ? 0 : -1;
}

namespace {

struct relocate_lists {
    std::vector<uint32_t>* records;
    std::vector<uint32_t> words;
};

void on_record(void* user, uint32_t off) {
    relocate_lists* l = (relocate_lists*)user;
    if (l->records) l->records->push_back(off);
}

void on_word(void* user, uint32_t off) { ((relocate_lists*)user)->words.push_back(off); }

}  // namespace

int qb_image_relocate(uint8_t* image, size_t size, uint32_t base, std::vector<uint32_t>* records) {
    relocate_lists lists = {records, {}};
    if (records) records->clear();
    qb_image_visitor v = {on_record, on_word, &lists};
    if (qb_image_walk(image, size, &v) != 0) {
        if (records) records->clear();
        return -1;
    }
    // A payload reached twice is still relocated once.
    std::sort(lists.words.begin(), lists.words.end());
    lists.words.erase(std::unique(lists.words.begin(), lists.words.end()), lists.words.end());
    for (uint32_t off : lists.words) {
        uint32_t a = get_be32(image + off) + base;
        image[off] = (uint8_t)(a >> 24);
        image[off + 1] = (uint8_t)(a >> 16);
        image[off + 2] = (uint8_t)(a >> 8);
        image[off + 3] = (uint8_t)a;
    }
    return 0;
}
