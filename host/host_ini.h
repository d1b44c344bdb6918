// host_ini.h - the reader of the plug-ins' ini files.
#pragma once

#include <map>
#include <string>

// "key = value" lines into out, keys in lower case; [sections], blank lines, lines
// starting with ; or # and a comment after a value are skipped. A key given twice keeps
// its last value.
void host_ini_parse(const std::string& text, std::map<std::string, std::string>* out);
std::string host_lower(std::string s);  // ASCII letters in lower case
