// plat_input.h - controller, keyboard and mouse state for the plug-ins' press checks.
// Windows: XInput loaded at run time (the first of xinput1_4, xinput1_3, xinput9_1_0
// that has XInputGetState) and the asynchronous key state. Elsewhere there is no
// controller unless QVPLUS_TEST_PAD lists one, and no keyboard or mouse.
#pragma once

#include <cstdint>

// Controller index (0..3) holds any button or a trigger above 128 (the sticks do not
// count). false when its query fails or no XInput library could be loaded.
// QVPLUS_TEST_PAD (POSIX): comma-separated controller indexes that hold a button.
bool plat_pad_pressed(int index);

// One controller's state, as XInput reports it.
struct plat_pad {
    uint16_t buttons;
    uint8_t left_trigger, right_trigger;
    int16_t lx, ly, rx, ry;
};

// Reads controller index (0..3): 0 when it is connected (state in *out), 1 when it is
// not, -1 when no XInput library is available. The library is loaded once and stays
// loaded: unloading it while its own threads run would crash the process.
// QVPLUS_TEST_PAD (POSIX): a listed index is connected and holds the A button.
int plat_pad_state(int index, plat_pad* out);

// A key or mouse button is held and the foreground window belongs to this process:
// the five mouse buttons, the cancel key, or any virtual key from 8 to 254 but 10, 11,
// 14 and 15. Always false where there are no windows.
bool plat_keys_pressed();
