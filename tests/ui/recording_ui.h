// A Ui that records what the progress callback and the Cancel question show
// and draw, and answers questions as a test scripts them.
#pragma once

#include "platform/ui.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ui_test {

class RecordingUi : public platform::Ui {
public:
    struct box_t {
        platform::window_t owner;
        std::string text;
        std::string caption; // "(default)" for none
        std::uint32_t type;
    };
    std::vector<box_t> boxes;
    std::vector<std::int32_t> redraws; // the last percent at each redraw
    const platform::job_flags_t* flags = nullptr;
    // Answers a box; by default OK (or Yes).
    std::function<int(const box_t&)> answer;

    int message_box(platform::window_t owner, std::string_view text, const char* caption, std::uint32_t type) override
    {
        box_t box{owner, std::string(text), caption ? caption : "(default)", type};
        {
            std::lock_guard lock(mutex_);
            boxes.push_back(box);
        }
        if (answer)
            return answer(box);
        return (type & 0x0F) == platform::mb_yes_no ? platform::id_yes : platform::id_ok;
    }
    // Said without a box (forced mode): recorded apart from the boxes.
    std::vector<box_t> notices;
    void notice(platform::window_t owner, std::string_view text, const char* caption, std::uint32_t type) override
    {
        std::lock_guard lock(mutex_);
        notices.push_back({owner, std::string(text), caption ? caption : "(default)", type});
    }
    void redraw_progress(platform::window_t) override
    {
        std::lock_guard lock(mutex_);
        redraws.push_back(flags ? flags->last_percent.load() : -2);
    }

private:
    std::mutex mutex_;
};

} // namespace ui_test
