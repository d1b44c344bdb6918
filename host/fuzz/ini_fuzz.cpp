// ini_fuzz.cpp - libFuzzer target for the host's ini reader: any text gives keys that are
// lower case and trimmed, values that are trimmed and hold no line break, and the same map
// when the map is written back as "key = value" lines and read again.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "host_ini.h"

namespace {

bool trimmed(const std::string& s) {
    return s.empty() || (!isspace((unsigned char)s.front()) && !isspace((unsigned char)s.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::map<std::string, std::string> once;
    host_ini_parse(std::string((const char*)data, size), &once);
    std::string text = "\n";  // no byte-order mark can open it
    for (const auto& kv : once) {
        const std::string& k = kv.first;
        const std::string& v = kv.second;
        if (k.empty() || !trimmed(k) || !trimmed(v) || host_lower(k) != k) abort();
        if (k.find('=') != std::string::npos || v.find('\n') != std::string::npos) abort();
        text += k + " = " + v + "\n";
    }
    std::map<std::string, std::string> again;
    host_ini_parse(text, &again);
    if (again != once) abort();
    return 0;
}
