// plat_input_posix.cpp - no controller library and no windows: QVPLUS_TEST_PAD stands in
// for held controller buttons.
#include "platform/plat_input.h"
#include "platform/platform.h"

#include <string>

static bool test_pad_listed(int index) {
    std::string v;
    if (index < 0 || index > 3 || !plat_getenv("QVPLUS_TEST_PAD", &v)) return false;
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] == (char)('0' + index) && (i == 0 || v[i - 1] == ',') && (i + 1 == v.size() || v[i + 1] == ','))
            return true;
    return false;
}

int plat_pad_state(int index, plat_pad* out) {
    if (!test_pad_listed(index)) return -1;
    *out = {0x1000, 0, 0, 0, 0, 0, 0};  // A held
    return 0;
}

bool plat_pad_pressed(int index) { return test_pad_listed(index); }

bool plat_keys_pressed() { return false; }
