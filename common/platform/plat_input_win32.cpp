// plat_input_win32.cpp - XInput at run time and the asynchronous key state.
#include "platform/plat_input.h"

#include <windows.h>

#include <mutex>

namespace {

// Has to match the field order and sizes of XInput's own gamepad structure, since the function is
// looked up by name at run time and no XInput header checks the layout.
struct xinput_gamepad {
    WORD buttons;
    BYTE left_trigger, right_trigger;
    SHORT lx, ly, rx, ry;
};
struct xinput_state {
    DWORD packet;
    xinput_gamepad pad;
};
typedef DWORD(WINAPI* get_state_fn)(DWORD, xinput_state*);

std::once_flag g_once;
get_state_fn g_get_state = nullptr;

// Runs once, through g_once. A library that loads but lacks the export is freed and the next name
// is tried; if none fits, g_get_state stays null and plat_pad_state answers -1.
void load_xinput() {
    static const wchar_t* const names[] = {L"xinput1_4.dll", L"xinput1_3.dll", L"xinput9_1_0.dll"};
    for (const wchar_t* n : names) {
        HMODULE m = LoadLibraryW(n);
        if (!m) continue;
        auto f = (get_state_fn)(void*)GetProcAddress(m, "XInputGetState");
        if (f) {
            g_get_state = f;
            return;
        }
        FreeLibrary(m);
    }
}

}  // namespace

int plat_pad_state(int index, plat_pad* out) {
    std::call_once(g_once, load_xinput);
    if (!g_get_state) return -1;
    // With a library loaded, an index outside 0..3 gives 1, the same as an unplugged controller,
    // and *out is left untouched.
    xinput_state s{};
    if (index < 0 || index > 3 || g_get_state((DWORD)index, &s) != ERROR_SUCCESS) return 1;
    *out = {s.pad.buttons, s.pad.left_trigger, s.pad.right_trigger, s.pad.lx, s.pad.ly, s.pad.rx, s.pad.ry};
    return 0;
}

bool plat_pad_pressed(int index) {
    plat_pad p{};
    return plat_pad_state(index, &p) == 0 && (p.buttons != 0 || p.left_trigger > 128 || p.right_trigger > 128);
}

bool plat_keys_pressed() {
    HWND fg = GetForegroundWindow();
    DWORD pid = 0;
    if (!fg || !GetWindowThreadProcessId(fg, &pid) || pid != GetCurrentProcessId()) return false;
    static const int mouse[] = {VK_LBUTTON, VK_RBUTTON, VK_MBUTTON, VK_XBUTTON1, VK_XBUTTON2, VK_CANCEL};
    // Bit 0x8000 means the key is down now; the low bit, which can report an earlier press, is
    // masked off.
    for (int vk : mouse)
        if (GetAsyncKeyState(vk) & 0x8000) return true;
    for (int vk = 8; vk <= 254; vk++) {
        if (vk == 10 || vk == 11 || vk == 14 || vk == 15) continue;
        if (GetAsyncKeyState(vk) & 0x8000) return true;
    }
    return false;
}
