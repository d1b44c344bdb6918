// host_ini.cpp - the reader of the plug-ins' ini files.
#include "host_ini.h"

#include <cctype>

static std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && isspace((unsigned char)s[a])) a++;
    while (b > a && isspace((unsigned char)s[b - 1])) b--;
    return s.substr(a, b - a);
}

std::string host_lower(std::string s) {
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
}

// White space as trim sees it, so a value left after a cut reads the same again.
static bool is_blank(char c) { return isspace((unsigned char)c) != 0; }

// The value without a trailing comment: a ; or # after white space, or opening the value
// and followed by white space or nothing ("#ff00ff" and "C:\#1" stay whole).
static std::string strip_comment(const std::string& v) {
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] != ';' && v[i] != '#') continue;
        if (i ? is_blank(v[i - 1]) : i + 1 == v.size() || is_blank(v[i + 1])) return trim(v.substr(0, i));
    }
    return v;
}

void host_ini_parse(const std::string& text, std::map<std::string, std::string>* out) {
    size_t pos = 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#' || line[0] == '[') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = host_lower(trim(line.substr(0, eq)));
        if (!key.empty()) (*out)[key] = strip_comment(trim(line.substr(eq + 1)));
    }
}
