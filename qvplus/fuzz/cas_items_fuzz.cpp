// cas_items_fuzz.cpp - libFuzzer target for the reader of mods' cas_items.json: any text adds
// at most CAS_MOD_ITEMS_MAX items, each with its texts terminated inside their fields, and
// every note is a "cas plus:" line at a log level.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cas_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static cas_mod_items items;
    items.count = 0;
    std::vector<cas_note> notes;
    int added = cas_items_parse("fuzz", (const char*)data, size, &items, &notes);
    if (added < 0 || added != items.count || items.count > CAS_MOD_ITEMS_MAX) abort();
    for (int i = 0; i < items.count; i++) {
        const cas_mod_item& it = items.item[i];
        if (!memchr(it.label, 0, sizeof it.label) || !memchr(it.mesh, 0, sizeof it.mesh)) abort();
    }
    for (const cas_note& n : notes)
        if (n.level < 0 || n.level > 3 || n.text.rfind("cas plus: ", 0) != 0) abort();
    return 0;
}
