#include "ui/ui.h"

namespace ui {

int message(window_t owner, std::string_view text, const char* caption, std::uint32_t type)
{
    return platform::ui().message_box(owner, text, caption, type);
}

int message(window_t owner, std::string_view text, const char* caption, std::uint32_t type, bool forced)
{
    // Forced mode has nobody to press OK: such a box is said, not shown.
    if (forced && (type & 0x0F) == platform::mb_ok) {
        platform::ui().notice(owner, text, caption, type);
        return platform::id_ok;
    }
    return message(owner, text, caption, type);
}

} // namespace ui
