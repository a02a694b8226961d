// The patcher's user interface: message boxes now; the status window, the
// backdrop and the dialogs join here. The engines reach it only through the
// progress callback.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/ui.h"

namespace ui {

using platform::window_t;

// A message box; caption null means the system's default caption.
int message(window_t owner, std::string_view text, const char* caption, std::uint32_t type);

} // namespace ui
