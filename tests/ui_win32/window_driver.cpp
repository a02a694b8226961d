/*
 * Finds windows by polling, reads and presses them with plain window calls, and copies their
 * pixels into pictures that can be saved as BMP files. Waiting goes through eventually(), which
 * repeats a condition until it holds or the time is up; the dialog search runs a fresh enumeration
 * on each round. drive_while_pumping() supplies the setting: the caller's thread pumps messages
 * while the driver thread works. That pump matters, because reading a caption or pressing a button
 * needs the window's own thread to handle a message.
 */
#include "window_driver.h"

#include "platform/ui.h"

#include <cstdio>

namespace window_driver {

std::string text_of(HWND window)
{
    // Zeroed, so a failed call gives an empty string; a text of more than 1023 bytes is cut.
    char text[1024] = {};
    GetWindowTextA(window, text, sizeof text);
    return text;
}

std::string class_of(HWND window)
{
    char name[128] = {};
    GetClassNameA(window, name, sizeof name);
    return name;
}

RECT window_rect(HWND window)
{
    RECT r{};
    GetWindowRect(window, &r);
    return r;
}

namespace {

// What match_dialog looks for and where it leaves the result. A null `owner` or `title` matches
// any.
struct search_t {
    HWND owner;
    const char* title;
    HWND found;
};

BOOL CALLBACK match_dialog(HWND window, LPARAM param)
{
    auto* s = reinterpret_cast<search_t*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    // "#32770" is the window class the system gives to dialogs and message boxes. The process is
    // compared first, so windows of other programs drop out before their class is read.
    if (pid != GetCurrentProcessId() || !IsWindowVisible(window) || class_of(window) != "#32770")
        return TRUE;
    if (s->owner && GetWindow(window, GW_OWNER) != s->owner)
        return TRUE;
    if (s->title && text_of(window) != s->title)
        return TRUE;
    // Returning FALSE ends the enumeration, so the first match is the one kept.
    s->found = window;
    return FALSE;
}

BOOL CALLBACK collect_static(HWND child, LPARAM param)
{
    // The type is a number within the SS_TYPEMASK bits, not a flag of its own, so it is masked out
    // before the comparison with SS_ICON.
    if (class_of(child) == "Static" && (GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) {
        auto* out = reinterpret_cast<std::string*>(param);
        *out += text_of(child);
    }
    return TRUE;
}

} // namespace

HWND wait_for_dialog(HWND owner, const char* title, int timeout_ms)
{
    search_t s{owner, title, nullptr};
    eventually(
        [&] {
            // The result of EnumWindows says nothing here: it is FALSE also when the callback
            // stops at a match. `found` is what counts, and it stays null on a timeout.
            EnumWindows(match_dialog, reinterpret_cast<LPARAM>(&s));
            return s.found != nullptr;
        },
        timeout_ms);
    return s.found;
}

bool wait_gone(HWND window, int timeout_ms)
{
    return eventually([&] { return !IsWindow(window) || !IsWindowVisible(window); }, timeout_ms);
}

std::string static_texts(HWND dialog)
{
    std::string out;
    EnumChildWindows(dialog, collect_static, reinterpret_cast<LPARAM>(&out));
    return out;
}

void press(HWND button) { PostMessageA(button, BM_CLICK, 0, 0); }

bool press_id(HWND dialog, int id)
{
    HWND button = GetDlgItem(dialog, id);
    if (!button)
        return false;
    press(button);
    return true;
}

picture_t capture(HWND window, bool whole_window)
{
    picture_t p;
    RECT r;
    if (whole_window) {
        GetWindowRect(window, &r);
        // Moved to the origin, so that right and bottom are the width and height, as they are in a
        // client rectangle.
        OffsetRect(&r, -r.left, -r.top);
    } else {
        GetClientRect(window, &r);
    }
    p.width = r.right;
    p.height = r.bottom;
    if (p.width <= 0 || p.height <= 0)
        return p;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = p.width;
    bi.bmiHeader.biHeight = -p.height; // top row first
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    // Either DC has its origin at the corner of the area wanted, so the copy below starts at 0, 0
    // in both cases.
    HDC source = whole_window ? GetWindowDC(window) : GetDC(window);
    HDC memory = CreateCompatibleDC(source);
    HBITMAP bitmap = CreateDIBSection(source, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, p.width, p.height, source, 0, 0, SRCCOPY);
    // GDI may batch the copy; it must be finished before the bitmap's memory is read directly.
    GdiFlush();
    const auto* words = static_cast<const std::uint32_t*>(bits);
    p.pixels.assign(words, words + static_cast<size_t>(p.width) * p.height);
    // The pixels are copied out by now, as `bits` goes away with the bitmap. The bitmap must leave
    // the DC before it can be deleted.
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(window, source);
    return p;
}

bool save_bmp(const picture_t& picture, const std::string& path)
{
    // BMP rows are padded to a multiple of four bytes: a width of 5 takes 15 bytes of pixels and a
    // row of 16.
    const int row = (picture.width * 3 + 3) & ~3;
    const std::uint32_t image = static_cast<std::uint32_t>(row) * picture.height;
    BITMAPFILEHEADER fh{};
    BITMAPINFOHEADER ih{};
    fh.bfType = 0x4D42;
    fh.bfOffBits = sizeof fh + sizeof ih;
    fh.bfSize = fh.bfOffBits + image;
    ih.biSize = sizeof ih;
    ih.biWidth = picture.width;
    ih.biHeight = picture.height; // bottom row first
    ih.biPlanes = 1;
    ih.biBitCount = 24;
    ih.biCompression = BI_RGB;
    ih.biSizeImage = image;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    std::fwrite(&fh, sizeof fh, 1, f);
    std::fwrite(&ih, sizeof ih, 1, f);
    std::vector<unsigned char> line(row);
    for (int y = picture.height - 1; y >= 0; --y) {
        for (int x = 0; x < picture.width; ++x) {
            std::uint32_t c = picture.at(x, y);
            // The file holds blue, green, red: 0x112233 is written as 33 22 11. Padding bytes keep
            // the zero they got when `line` was made.
            line[x * 3] = c & 0xFF;
            line[x * 3 + 1] = (c >> 8) & 0xFF;
            line[x * 3 + 2] = (c >> 16) & 0xFF;
        }
        std::fwrite(line.data(), 1, line.size(), f);
    }
    return std::fclose(f) == 0;
}

void drive_while_pumping(const std::function<void()>& drive)
{
    std::atomic<bool> done{false};
    std::thread driver([&] {
        drive();
        done.store(true);
    });
    // The condition is a plain function with a data pointer, so the flag travels as `d` instead of
    // being captured.
    platform::ui().pump_until([](void* d) { return static_cast<std::atomic<bool>*>(d)->load(); }, &done, nullptr);
    // `done` and `drive` are used by the thread through references, so it must have ended before
    // this function returns.
    driver.join();
}

bool eventually(const std::function<bool()>& condition, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the clock, so it runs at least once even with a timeout of 0.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace window_driver
