// qbc_image.cpp - the QB file-image builder and reader.
#include "qbc_lib.h"
#include "qbc_internal.h"

#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qb.h"
#include "qb_tokens.h"

using namespace qbc_impl;

namespace {

// Builds a QB file image from a unit and reads one back, using big-endian words and offsets
// counted from the start of the image. The writer appends to one growing vector: it reserves a
// record for a symbol, lets the value's payload follow, and then fills in the word that refers to
// it. The reader first collects the offsets of the root records through qb_image_walk, then
// follows each value word recursively and checks it against the image size before use. Simple
// values sit in the word itself; for the others the word is an offset.
struct image_writer {
    std::vector<uint8_t> b;

    // Pads with zero bytes to the next multiple of four: 5 bytes become 8, and 8 stay 8.
    void align() {
        while (b.size() % 4) b.push_back(0);
    }
    // Returns an offset and not a pointer, because later growth may move the vector's storage.
    size_t reserve(size_t n) {
        size_t at = b.size();
        b.resize(at + n, 0);
        return at;
    }
    void be32_at(size_t at, uint32_t v) { put_be32(b.data() + at, v); }

    static uint32_t scalar(const qbc_value& v) { return v.word; }

    // Writes the payload of a pointer-typed value; returns its offset.
    uint32_t payload(const qbc_value& v) {
        align();
        size_t off = b.size();
        switch (v.type) {
        case QB_TYPE_STRING:
            b.insert(b.end(), v.text.begin(), v.text.end());
            b.push_back(0);
            break;
        case QB_TYPE_LOCALSTRING:
        case QB_TYPE_WSTRING:
            // Each unit is written high byte first, and a zero unit ends the text, which is what
            // the reader looks for.
            for (uint16_t u : v.units) {
                b.push_back((uint8_t)(u >> 8));
                b.push_back((uint8_t)u);
            }
            b.push_back(0);
            b.push_back(0);
            break;
        case QB_TYPE_PAIR:
        case QB_TYPE_VECTOR: {
            int n = v.type == QB_TYPE_VECTOR ? 3 : 2;
            // The word ahead of the floats is left at zero. A vector takes 16 bytes, with its
            // floats at off + 4, off + 8 and off + 12.
            reserve(4 + 4 * n);
            for (int k = 0; k < n; k++) be32_at(off + 4 + 4 * k, float_bits(v.f[k]));
            break;
        }
        case QB_TYPE_SCRIPT:
            // The header of three words holds the CRC of the body and its size twice; the body
            // follows directly.
            reserve(12);
            be32_at(off, qb_crc32(v.body.data(), v.body.size()));
            be32_at(off + 4, (uint32_t)v.body.size());
            be32_at(off + 8, (uint32_t)v.body.size());
            b.insert(b.end(), v.body.begin(), v.body.end());
            break;
        case QB_TYPE_STRUCT: {
            reserve(8);
            be32_at(off, QB_STRUCT_HEADER);
            size_t n = v.items.size(), members = reserve(16 * n);
            // An empty structure keeps 0 here, which the reader takes as the end of the member
            // chain.
            if (n) be32_at(off + 4, (uint32_t)members);
            for (size_t k = 0; k < n; k++) {
                size_t m = members + 16 * k;
                b[m + 1] = (uint8_t)(qb_member_info(v.items[k].value.type) >> 16);
                be32_at(m + 4, v.items[k].name);
                // Links each member to the next and leaves 0 in the last. With two members at
                // offset 100, the first points to 116 and the second ends the chain.
                if (k + 1 < n) be32_at(m + 12, (uint32_t)(m + 16));
            }
            // A second pass, because payloads are appended behind the member table, which must be
            // complete by then. word_of returns before be32_at looks up the storage, so growth
            // during the call does no harm.
            for (size_t k = 0; k < n; k++) be32_at(members + 16 * k + 8, word_of(v.items[k].value));
            break;
        }
        case QB_TYPE_ARRAY: {
            reserve(12);
            b[off + 1] = 1;
            b[off + 2] = v.elem_type;
            size_t n = v.elems.size();
            be32_at(off + 4, (uint32_t)n);
            // A single element has no table: its word stands directly in the array header. With
            // more elements the header points to a run of words, and an empty array leaves 0.
            if (n == 1) {
                uint32_t w = word_of(v.elems[0]);
                be32_at(off + 8, w);
            } else if (n > 1) {
                // The whole run is reserved before the first element's payload, since the reader
                // expects the words side by side.
                size_t run = reserve(4 * n);
                be32_at(off + 8, (uint32_t)run);
                for (size_t k = 0; k < n; k++) be32_at(run + 4 * k, word_of(v.elems[k]));
            }
            break;
        }
        }
        align();
        return (uint32_t)off;
    }

    // Gives the word to store for a value: the value itself for simple types, or the offset of a
    // payload that this call has just appended.
    uint32_t word_of(const qbc_value& v) {
        if (qb_type_is_pointer(v.type) || v.type == QB_TYPE_SCRIPT) return payload(v);
        return scalar(v);
    }
};

}  // namespace

bool qbc_is_image(const uint8_t* data, size_t size) {
    // The size is tested first, so the reads that follow stay inside the buffer. The image also
    // has to state its own length exactly.
    return size >= QB_IMAGE_HEADER && data[0] == 0 && get_be32(data + 4) == size &&
           memcmp(data + 8, qb_image_magic, sizeof qb_image_magic) == 0;
}

// A non-zero file_key overrides the one in the unit; 0 means that the unit must supply it. *image
// is assigned at the very end, so a failure leaves it as it was.
int qbc_image_build(const qbc_unit& u, uint32_t file_key, std::vector<uint8_t>* image, std::string* err) {
    if (!file_key) {
        if (!u.has_file_key) {
            *err = "no file key: give a filekey line or --file-key";
            return -1;
        }
        file_key = u.file_key;
    }
    image_writer w;
    w.reserve(QB_IMAGE_HEADER);
    memcpy(w.b.data() + 8, qb_image_magic, sizeof qb_image_magic);
    for (const qbc_symbol& s : u.symbols) {
        if (s.value.type == QB_TYPE_CFUNC || s.value.type == 0) {
            *err = "a root symbol of no storable type";
            return -1;
        }
        size_t rec = w.reserve(QB_ENTRY_SIZE);
        w.b[rec + 1] = QB_ENTRY_FLAGS;
        w.b[rec + 2] = s.value.type;
        w.be32_at(rec + 4, s.key);
        w.be32_at(rec + 8, file_key);
        // Computed before the record is completed, because it appends the payload right behind the
        // record. The next record therefore starts after this symbol's data.
        uint32_t value = w.word_of(s.value);
        w.be32_at(rec + 12, value);
    }
    if (w.b.size() > QB_IMAGE_MAX_SIZE) {
        *err = "image too large";
        return -1;
    }
    // The total is known only now, so this header word is written last.
    w.be32_at(4, (uint32_t)w.b.size());
    *image = std::move(w.b);
    return 0;
}

namespace {

struct image_reader {
    const uint8_t* img;
    size_t size;
    std::string* err;

    bool fail(uint32_t off, const char* what) {
        char b[96];
        snprintf(b, sizeof b, "byte %u: %s", off, what);
        *err = b;
        return false;
    }
    // Subtracting from size avoids the overflow that off + n could cause. With size 100 and off
    // 96, n = 4 fits and n = 8 does not.
    bool in(uint32_t off, size_t n) const { return off <= size && n <= size - off; }

    // Fills a fresh value; text units, items and elements are appended, so v must start empty.
    // word is the value or an offset, depending on type. The depth limit also ends the recursion
    // when offsets lead back to a structure or array that is still being read.
    bool read(uint8_t type, uint32_t word, qbc_value* v, int depth) {
        v->type = type;
        if (depth > QB_MAX_DEPTH) return fail(word, "values nested too deep");
        switch (type) {
        case QB_TYPE_INT:
        case QB_TYPE_FLOAT:
        case QB_TYPE_NAME: v->word = word; return true;
        case QB_TYPE_STRING: {
            if (!in(word, 1)) return fail(word, "text outside the image");
            const uint8_t* p = img + word;
            const void* z = memchr(p, 0, size - word);
            if (!z) return fail(word, "text without its NUL");
            v->text.assign((const char*)p, (const uint8_t*)z - p);
            return true;
        }
        case QB_TYPE_LOCALSTRING:
        case QB_TYPE_WSTRING:
            for (uint32_t a = word;; a += 2) {
                if (!in(a, 2)) return fail(word, "16-bit text without its terminator");
                uint16_t u = (uint16_t)(img[a] << 8 | img[a + 1]);
                if (!u) return true;
                v->units.push_back(u);
            }
        case QB_TYPE_PAIR:
        case QB_TYPE_VECTOR: {
            int n = type == QB_TYPE_VECTOR ? 3 : 2;
            if (!in(word, 4 + 4 * n)) return fail(word, "pair or vector outside the image");
            for (int k = 0; k < n; k++) v->f[k] = bits_float(get_be32(img + word + 4 + 4 * k));
            return true;
        }
        case QB_TYPE_SCRIPT: {
            // The first test must pass before the body size at word + 4 can be read for the
            // second.
            if (!in(word, 12) || !in(word + 12, get_be32(img + word + 4)))
                return fail(word, "script outside the image");
            v->body.assign(img + word + 12, img + word + 12 + get_be32(img + word + 4));
            return true;
        }
        case QB_TYPE_STRUCT: {
            if (!in(word, 8)) return fail(word, "structure outside the image");
            uint32_t m = get_be32(img + word + 4);
            for (uint32_t n = 0; m; n++) {
                // The count stops a member chain that loops back on itself, which has no end
                // marker to reach.
                if (n >= QB_MAX_MEMBERS || !in(m, 16)) return fail(m, "member outside the image");
                qbc_item item;
                item.name = get_be32(img + m + 4);
                // The top bit of the byte is masked off, as it is for the element type of arrays.
                uint8_t t = img[m + 1] & 0x7F;
                if (!valid_member_type(t)) return fail(m, "member of a type with no source form");
                if (!read(t, get_be32(img + m + 8), &item.value, depth + 1)) return false;
                v->items.push_back(std::move(item));
                m = get_be32(img + m + 12);
            }
            return true;
        }
        case QB_TYPE_ARRAY: {
            if (!in(word, 12)) return fail(word, "array outside the image");
            uint8_t t = img[word + 2] & 0x7F;
            uint32_t count = get_be32(img + word + 4), w = get_be32(img + word + 8);
            v->elem_type = t;
            if (count && !valid_member_type(t)) return fail(word, "array of a type with no source form");
            // Mirrors the writer: the header word is the single element's own word, not the offset
            // of a run.
            if (count == 1) {
                v->elems.emplace_back();
                return read(t, w, &v->elems.back(), depth + 1);
            }
            // The limit on count comes first, and the product is formed in size_t, so the range
            // test does not wrap in 32 bits. An empty array is accepted whatever w holds.
            if (count > QB_MAX_ELEMENTS || (count && !in(w, 4 * (size_t)count)))
                return fail(word, "array outside the image");
            for (uint32_t k = 0; k < count; k++) {
                v->elems.emplace_back();
                if (!read(t, get_be32(img + w + 4 * k), &v->elems.back(), depth + 1)) return false;
            }
            return true;
        }
        default: return fail(word, "a value of a type with no source form");
        }
    }

    // Serves members, elements and root records alike; qbc_image_read additionally lets scripts
    // through at the root.
    static bool valid_member_type(uint8_t t) {
        return t == QB_TYPE_INT || t == QB_TYPE_FLOAT || t == QB_TYPE_NAME || qb_type_is_pointer(t);
    }
};

// The visitor hands back an untyped pointer, so user must be the vector of offsets that
// qbc_image_read registers.
void collect_record(void* user, uint32_t off) { ((std::vector<uint32_t>*)user)->push_back(off); }

}  // namespace

// *out is reset at once and filled symbol by symbol, so after a -1 it may hold the symbols read
// before the failure.
int qbc_image_read(const uint8_t* image, size_t size, qbc_unit* out, std::string* err) {
    *out = qbc_unit();
    std::vector<uint32_t> records;
    qb_image_visitor v = {collect_record, nullptr, &records};
    if (!qbc_is_image(image, size) || qb_image_walk(image, size, &v) != 0) {
        *err = "not a well-formed QB file image";
        return -1;
    }
    image_reader r = {image, size, err};
    for (uint32_t rec : records) {
        qbc_symbol s;
        uint8_t type = image[rec + 2];
        s.key = get_be32(image + rec + 4);
        uint32_t file_key = get_be32(image + rec + 8);
        // The first record sets the key for the unit. A unit has room for one key and the builder
        // writes it to each record, so a differing key cannot be represented.
        if (!out->has_file_key) {
            out->has_file_key = true;
            out->file_key = file_key;
        } else if (file_key != out->file_key) {
            // fail returns false, so this expression comes to -1.
            return r.fail(rec, "root records carry different file keys") ? 0 : -1;
        }
        if (type != QB_TYPE_SCRIPT && !image_reader::valid_member_type(type))
            return r.fail(rec, "root record of a type with no source form") ? 0 : -1;
        if (!r.read(type, get_be32(image + rec + 12), &s.value, 0)) return -1;
        out->symbols.push_back(std::move(s));
    }
    return 0;
}
