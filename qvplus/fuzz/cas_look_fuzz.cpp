// cas_look_fuzz.cpp - libFuzzer target for the saved-look reader: any text reads or is
// refused, whole or header only; a look that reads writes a text that reads back to a look
// with the same text, and its menu label stays within bounds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cas_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = (const char*)data;
    for (bool header_only : {true, false}) {
        cas_look look;
        if (cas_look_parse(text, size, header_only, &look) != 0) continue;
        std::string once = cas_look_text(look);
        cas_look again;
        if (cas_look_parse(once.data(), once.size(), false, &again) != 0) abort();
        if (cas_look_text(again) != once) abort();
        if (cas_look_label("Skater-20240131-235959.qvcas", look).size() > CAS_LOOK_LABEL_MAX) abort();
    }
    return 0;
}
