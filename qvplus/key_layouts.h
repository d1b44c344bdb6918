// key_layouts.h - the reference key codes with the port's key names and the
// labels two keyboard layouts print on them. Key codes are USB HID keyboard
// usages (position, not meaning); mouse buttons and the wheel follow at 0x100.
#pragma once

#include <cstdint>

enum : uint16_t {
    KEY_MOUSE_LEFT = 0x100,
    KEY_MOUSE_RIGHT,
    KEY_MOUSE_MIDDLE,
    KEY_WHEEL_UP,
    KEY_WHEEL_DOWN,
    KEY_MOUSE4,
    KEY_MOUSE5,
};

struct key_def {
    uint16_t code;
    const char* name;  // the port's key name
};

struct key_layout {
    const char* id;                       // "us", "de"
    const char* (*label)(uint16_t code);  // UTF-8 label, or NULL for keys the layout does not print
};

extern const key_def key_defs[];
extern const unsigned key_def_count;
extern const key_layout key_layouts[];
extern const unsigned key_layout_count;

const char* key_def_name(uint16_t code);            // NULL when unknown
const key_layout* key_layout_find(const char* id);  // NULL when unknown
