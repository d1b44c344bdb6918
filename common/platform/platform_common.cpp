// platform_common.cpp - the parts of the platform layer that are the same on
// every system: path strings and the atomic file write.
#include "platform/platform.h"

#include <cctype>

#include <filesystem>
#include <string>

#ifdef _WIN32
// Used only when plat_join has to add a separator; parsing accepts both slashes on every system.
static const char plat_sep = '\\';
#else
static const char plat_sep = '/';
#endif

static bool is_sep(char c) { return c == '/' || c == '\\'; }

// Length of the root that dirname never cuts: "/" or "\" (1), "C:\" (3).
static size_t root_len(const std::string& path) {
    // Only an ASCII letter, a colon and a separator count as a drive root, so "C:x" has root
    // length 0.
    if (path.size() >= 3 && path[1] == ':' && is_sep(path[2]) &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        return 3;
    if (!path.empty() && is_sep(path[0])) return 1;
    return 0;
}

// The last separator is dropped unless it belongs to the root. "/a/b" gives "/a"; for "/a" the cut
// is 0, below the root length 1, so "/" is returned.
std::string plat_dirname(const std::string& path) {
    size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos) return std::string();
    size_t root = root_len(path);
    if (cut < root) return path.substr(0, root);
    return path.substr(0, cut);
}

std::string plat_basename(const std::string& path) {
    size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos) return path;
    // A path that ends in a separator gives an empty name.
    return path.substr(cut + 1);
}

std::string plat_join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (name.empty()) return dir;
    std::string out = dir;
    if (!is_sep(out.back())) out += plat_sep;
    out += name;
    return out;
}

int plat_remove_tree(const char* path) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(std::u8string((const char8_t*)path)), ec);
    return ec ? -1 : 0;
}

// Writes <path>.tmp in full with the given writer, then moves it over path; the
// temporary file never survives a failure.
static int write_through_tmp(const char* path, const void* data, size_t len,
                             int (*write)(const char*, const void*, size_t)) {
    // The temporary file sits in the same folder, hence normally on the same file system, which a
    // rename needs. Its name is fixed, so two writers of one path at once would share it.
    std::string tmp = std::string(path) + ".tmp";
    if (write(tmp.c_str(), data, len) != 0) {
        plat_remove_file(tmp.c_str());
        return -1;
    }
    if (plat_replace_file(tmp.c_str(), path) != 0) {
        plat_remove_file(tmp.c_str());
        return -1;
    }
    return 0;
}

int plat_write_file_atomic(const char* path, const void* data, size_t len) {
    return write_through_tmp(path, data, len, plat_write_file);
}

int plat_write_file_private_atomic(const char* path, const void* data, size_t len) {
    return write_through_tmp(path, data, len, plat_write_file_private);
}

int plat_create_temp_beside(const char* path, std::string* tmp) {
    // Only a name that is already taken leads to another attempt; any other error ends the search.
    for (int attempt = 0; attempt < 16; attempt++) {
        uint8_t r[8];
        if (plat_random_bytes(r, sizeof r) != 0) return -1;
        static const char hex[] = "0123456789abcdef";
        std::string name = std::string(path) + ".";
        for (uint8_t b : r) {
            // High digit first: byte 0xA7 adds "a7", so 8 bytes give 16 digits.
            name += hex[b >> 4];
            name += hex[b & 15];
        }
        name += ".tmp";
        int rc = plat_create_new_file(name.c_str());
        if (rc < 0) return -1;
        if (rc == 0) {
            *tmp = std::move(name);
            return 0;
        }
    }
    return -1;
}

bool plat_path_within(const char* base, const char* path) {
    std::string b, p;
    // Links are resolved before comparing, so both paths must exist; otherwise the answer is
    // false.
    if (plat_real_path(base, &b) != 0 || plat_real_path(path, &p) != 0) return false;
    while (b.size() > 1 && (b.back() == '/' || b.back() == '\\')) b.pop_back();
    if (p.size() < b.size()) return false;
#ifdef _WIN32
    for (size_t i = 0; i < b.size(); i++)
        if (tolower((unsigned char)b[i]) != tolower((unsigned char)p[i])) return false;
#else
    if (p.compare(0, b.size(), b) != 0) return false;
#endif
    // A shared prefix is not enough, the match must end at a separator: base "/a/b" accepts
    // "/a/b/c" but not "/a/bc". A base that is a bare root keeps its own separator, hence the test
    // of its last character.
    return p.size() == b.size() || p[b.size()] == '/' || p[b.size()] == '\\' || b.back() == '/' || b.back() == '\\';
}
