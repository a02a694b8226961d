#include "platform/ui.h"

#include <windows.h>

#include <string>

namespace platform {
namespace {

class Win32Ui final : public Ui {
public:
    int message_box(window_t owner, std::string_view text, const char* caption, std::uint32_t type) override
    {
        return MessageBoxA(static_cast<HWND>(owner), std::string(text).c_str(), caption, type);
    }
};

} // namespace

Ui& Ui::real()
{
    static Win32Ui instance;
    return instance;
}

} // namespace platform
