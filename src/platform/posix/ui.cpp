// Message boxes on the terminal: the text on standard error, and for a
// question a prompt answered on standard input. At the end of the input a
// yes/no question takes its first answer and an OK/Cancel prompt takes
// Cancel, so that an unattended run never waits for an answer that cannot
// come, nor repeats a prompt for ever.
#include "platform/ui.h"

#include <cstdio>
#include <iostream>
#include <string>

namespace platform {
namespace {

class TerminalUi final : public Ui {
public:
    int message_box(window_t, std::string_view text, const char* caption, std::uint32_t type) override
    {
        std::string title = caption ? caption : "Error";
        std::cerr << (title.empty() ? std::string() : title + ": ") << text << '\n';
        std::uint32_t buttons = type & 0x0F;
        if (buttons == mb_yes_no)
            return ask("[y/n] ", 'y', id_yes, 'n', id_no, id_yes);
        if (buttons == mb_ok_cancel)
            return ask("[o]k/[c]ancel ", 'o', id_ok, 'c', id_cancel, id_cancel);
        return id_ok;
    }

private:
    static int ask(const char* prompt, char first, int first_id, char second, int second_id, int at_end)
    {
        for (;;) {
            std::cerr << prompt << std::flush;
            std::string line;
            if (!std::getline(std::cin, line))
                return at_end;
            char c = line.empty() ? first : static_cast<char>(line[0] | 0x20);
            if (c == first)
                return first_id;
            if (c == second)
                return second_id;
        }
    }
};

} // namespace

Ui& Ui::real()
{
    static TerminalUi instance;
    return instance;
}

} // namespace platform
