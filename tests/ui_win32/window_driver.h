// Drives this process's windows through the window system from a second
// thread, as a user would: finds them, reads their texts, presses their
// buttons, and takes pictures of them. The windows live on the test's main
// thread, which pumps their messages meanwhile.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace window_driver {

std::string text_of(HWND window);
std::string class_of(HWND window);
// A window's outer rectangle on the screen.
RECT window_rect(HWND window);

// The first visible dialog-class window (a message box or dialog) of this
// process whose owner is `owner` (any owner for null) and, when `title` is
// given, whose caption it is; waits up to `timeout_ms`.
HWND wait_for_dialog(HWND owner, const char* title, int timeout_ms = 5000);
// Waits until `window` is gone or invisible.
bool wait_gone(HWND window, int timeout_ms = 5000);

// The static texts of a dialog, joined, without icons.
std::string static_texts(HWND dialog);

// Presses a button as a click does: the press arrives as a posted message,
// so a modal loop that it opens does not hold this thread.
void press(HWND button);
// The button of a message box or dialog with this identifier, pressed.
bool press_id(HWND dialog, int id);

// A picture of a window's client area (or of the whole window with its
// frame), 32-bit pixels, top row first.
struct picture_t {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels; // 0x00RRGGBB
    std::uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x] & 0xFFFFFF; }
};
picture_t capture(HWND window, bool whole_window = false);
// Writes the picture as a 24-bit BMP file.
bool save_bmp(const picture_t& picture, const std::string& path);

// The main thread pumps messages (through the platform's pump) while
// `drive` runs on a second thread; returns when `drive` has returned.
void drive_while_pumping(const std::function<void()>& drive);

// Polls `condition` every few milliseconds for up to `timeout_ms`.
bool eventually(const std::function<bool()>& condition, int timeout_ms = 5000);

} // namespace window_driver
