// A message-box service that records every box instead of showing it.
#pragma once

#include "platform/ui.h"

#include <string>
#include <vector>

namespace driver_test {

class RecordingUi : public platform::Ui {
public:
    struct shown_t {
        std::string text;
        bool default_caption;
        std::string caption; // empty with the default caption
        std::uint32_t type;
        platform::window_t owner;
    };
    std::vector<shown_t> shown;
    int answer = platform::id_ok;

    int message_box(platform::window_t owner, std::string_view text, const char* caption, std::uint32_t type) override
    {
        shown.push_back({std::string(text), caption == nullptr, caption ? caption : "", type, owner});
        return answer;
    }
    // Said without a box (forced mode), recorded apart from the boxes.
    std::vector<shown_t> noticed;
    void notice(platform::window_t owner, std::string_view text, const char* caption, std::uint32_t type) override
    {
        noticed.push_back({std::string(text), caption == nullptr, caption ? caption : "", type, owner});
    }
};

} // namespace driver_test
