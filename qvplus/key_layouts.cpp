// key_layouts.cpp - key code table and the US and German layouts.
#include "key_layouts.h"

#include <cstring>

// The tables keep one row per entry, laid out by hand.
// clang-format off
const key_def key_defs[] = {
    {0x04, "A"}, {0x05, "B"}, {0x06, "C"}, {0x07, "D"}, {0x08, "E"}, {0x09, "F"}, {0x0A, "G"},
    {0x0B, "H"}, {0x0C, "I"}, {0x0D, "J"}, {0x0E, "K"}, {0x0F, "L"}, {0x10, "M"}, {0x11, "N"},
    {0x12, "O"}, {0x13, "P"}, {0x14, "Q"}, {0x15, "R"}, {0x16, "S"}, {0x17, "T"}, {0x18, "U"},
    {0x19, "V"}, {0x1A, "W"}, {0x1B, "X"}, {0x1C, "Y"}, {0x1D, "Z"},
    {0x1E, "1"}, {0x1F, "2"}, {0x20, "3"}, {0x21, "4"}, {0x22, "5"}, {0x23, "6"}, {0x24, "7"},
    {0x25, "8"}, {0x26, "9"}, {0x27, "0"},
    {0x28, "Enter"}, {0x29, "Esc"}, {0x2A, "Backspace"}, {0x2B, "Tab"}, {0x2C, "Space"},
    {0x2D, "Minus"}, {0x2E, "Equals"}, {0x2F, "LBracket"}, {0x30, "RBracket"}, {0x31, "Backslash"},
    {0x33, "Semicolon"}, {0x34, "Apostrophe"}, {0x35, "Grave"}, {0x36, "Comma"}, {0x37, "Period"},
    {0x38, "Slash"}, {0x39, "CapsLock"},
    {0x3A, "F1"}, {0x3B, "F2"}, {0x3C, "F3"}, {0x3D, "F4"}, {0x3E, "F5"}, {0x3F, "F6"},
    {0x40, "F7"}, {0x41, "F8"}, {0x42, "F9"}, {0x43, "F10"}, {0x44, "F11"}, {0x45, "F12"},
    {0x46, "PrintScreen"}, {0x47, "ScrollLock"}, {0x48, "Pause"}, {0x49, "Insert"}, {0x4A, "Home"},
    {0x4B, "PageUp"}, {0x4C, "Delete"}, {0x4D, "End"}, {0x4E, "PageDown"},
    {0x4F, "Right"}, {0x50, "Left"}, {0x51, "Down"}, {0x52, "Up"},
    {0x53, "NumLock"}, {0x54, "NumDivide"}, {0x55, "NumMultiply"}, {0x56, "NumMinus"},
    {0x57, "NumPlus"}, {0x58, "NumEnter"},
    {0x59, "Num1"}, {0x5A, "Num2"}, {0x5B, "Num3"}, {0x5C, "Num4"}, {0x5D, "Num5"}, {0x5E, "Num6"},
    {0x5F, "Num7"}, {0x60, "Num8"}, {0x61, "Num9"}, {0x62, "Num0"}, {0x63, "NumPeriod"},
    {0x64, "IntlBackslash"}, {0x65, "Menu"},
    {0xE0, "LCtrl"}, {0xE1, "LShift"}, {0xE2, "LAlt"}, {0xE4, "RCtrl"}, {0xE5, "RShift"}, {0xE6, "RAlt"},
    {KEY_MOUSE_LEFT, "MouseLeft"}, {KEY_MOUSE_RIGHT, "MouseRight"}, {KEY_MOUSE_MIDDLE, "MouseMiddle"},
    {KEY_WHEEL_UP, "WheelUp"}, {KEY_WHEEL_DOWN, "WheelDown"}, {KEY_MOUSE4, "Mouse4"},
    {KEY_MOUSE5, "Mouse5"},
};
// The header declares the array without a bound, so other files cannot use sizeof on it and need
// this count to loop.
const unsigned key_def_count = sizeof key_defs / sizeof key_defs[0];

// One override row, searched before the plain letters and digits.
struct key_text { uint16_t code; const char* text; };

// Printed labels of the keys that differ between layouts; letters and digits
// print their name.
static const key_text us_keys[] = {
    {0x2D, "-"}, {0x2E, "="}, {0x2F, "["}, {0x30, "]"}, {0x31, "\\"}, {0x33, ";"}, {0x34, "'"},
    {0x35, "`"}, {0x36, ","}, {0x37, "."}, {0x38, "/"}, {0x64, "\\"},
};
// Codes name positions, so 0x1C, the Y position on a US keyboard, prints z here and 0x1D prints y.
// Both rows must stay, or plain_label would answer with the US letters. Labels outside ASCII are
// spelled as UTF-8 bytes, so the encoding of the source file does not matter.
static const key_text de_keys[] = {
    {0x1C, "z"}, {0x1D, "y"},
    {0x2D, "\xC3\x9F"}, {0x2E, "\xC2\xB4"}, {0x2F, "\xC3\xBC"}, {0x30, "+"}, {0x31, "#"},
    {0x33, "\xC3\xB6"}, {0x34, "\xC3\xA4"}, {0x35, "^"}, {0x36, ","}, {0x37, "."}, {0x38, "-"},
    {0x64, "<"},
};
// clang-format on

static const char* find_text(const key_text* t, unsigned n, uint16_t code) {
    // The first match wins; nullptr tells the caller to try plain_label.
    for (unsigned i = 0; i < n; i++)
        if (t[i].code == code) return t[i].text;
    return nullptr;
}

// Letters and digits print their own name (letters in lower case, as layouts report them).
static const char* plain_label(uint16_t code) {
    // Two chars per entry hold the letter and its terminator, so a row is a complete C string. The
    // array is static, so the returned pointer stays valid.
    static const char letters[26][2] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m",
                                        "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z"};
    // Zero comes last because its usage code follows that of 9: 0x27 - 0x1E is index 9.
    static const char digits[10][2] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"};
    if (code >= 0x04 && code <= 0x1D) return letters[code - 0x04];
    if (code >= 0x1E && code <= 0x27) return digits[code - 0x1E];
    return nullptr;
}

// For example 0x2D gives "-" from the table, 0x04 gives "a" from plain_label, and Enter at 0x28
// gives nullptr because neither has it.
static const char* us_label(uint16_t code) {
    const char* t = find_text(us_keys, sizeof us_keys / sizeof us_keys[0], code);
    return t ? t : plain_label(code);
}

// Same lookup as us_label, with the German rows taking precedence over plain_label.
static const char* de_label(uint16_t code) {
    const char* t = find_text(de_keys, sizeof de_keys / sizeof de_keys[0], code);
    return t ? t : plain_label(code);
}

// A new layout needs a row here with its id and label function; the count below follows by itself.
const key_layout key_layouts[] = {{"us", us_label}, {"de", de_label}};
const unsigned key_layout_count = sizeof key_layouts / sizeof key_layouts[0];

const char* key_def_name(uint16_t code) {
    // No row has code 0, so an unbound key yields nullptr.
    for (unsigned i = 0; i < key_def_count; i++)
        if (key_defs[i].code == code) return key_defs[i].name;
    return nullptr;
}

const key_layout* key_layout_find(const char* id) {
    // A null id stops the loop before strcmp sees it. The match is case-sensitive, and the result
    // points into the static table, so it must not be freed.
    for (unsigned i = 0; id && i < key_layout_count; i++)
        if (strcmp(key_layouts[i].id, id) == 0) return &key_layouts[i];
    return nullptr;
}
