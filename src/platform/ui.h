// The user interface's lowest layer: message boxes. On Windows these are the
// real MessageBoxA; on Linux the terminal.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/service.h"

namespace platform {

// An opaque window handle (HWND on Windows); null for none.
using window_t = void*;

// MessageBoxA type bits and answers, as Windows numbers them.
enum : std::uint32_t {
    mb_ok = 0x00,
    mb_ok_cancel = 0x01,
    mb_yes_no = 0x04,
    mb_icon_error = 0x10,
    mb_icon_question = 0x20,
    mb_icon_warning = 0x30,
    mb_icon_information = 0x40,
};
enum : int { id_ok = 1, id_cancel = 2, id_yes = 6, id_no = 7 };

class Ui {
public:
    virtual ~Ui() = default;
    static Ui& real();

    // caption null: the system's default caption.
    virtual int message_box(window_t owner, std::string_view text, const char* caption, std::uint32_t type) = 0;
};

inline Ui& ui() { return Service<Ui>::get(); }

} // namespace platform
