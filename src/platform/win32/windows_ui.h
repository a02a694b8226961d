// The Windows user interface's own routines that its tests reach directly.
#pragma once

#include <windows.h>

namespace platform::win32 {

// Moves and sizes `window` onto `reference` (its client area; null: the
// desktop): `h_percent` and `v_percent` of the room left over on either axis
// go before the window. A client size of 0 keeps the window's current size
// on that axis. Without a reference the window is kept on the desktop.
void position_window(HWND window, HWND reference, int h_percent, int v_percent, int client_width,
                     int client_height);

// The status window's blink timer and the waiting dialog's check timer.
enum : UINT_PTR { blink_timer = 100, check_timer = 1 };
enum : UINT { msg_redraw_progress = WM_USER + 1, msg_set_blink = WM_USER + 2 };

} // namespace platform::win32
