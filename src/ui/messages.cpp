/*
 * Passes a message box request unchanged to the platform's user interface service.
 */
#include "ui/ui.h"

namespace ui {

int message(window_t owner, std::string_view text, const char* caption, std::uint32_t type)
{
    return platform::ui().message_box(owner, text, caption, type);
}

} // namespace ui
