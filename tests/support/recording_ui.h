// A Ui that shows nothing: it records every message box and every notice
// (said without a box, in forced mode), each redraw of the progress and each
// blink, and answers the boxes as a test scripts them. Boxes may come from
// any thread.
#pragma once

#include "platform/ui.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

class RecordingUi : public platform::Ui {
public:
    // The caption recorded for a box asked with none (the system's default
    // caption), apart from an empty one.
    static constexpr const char* default_caption = "(default)";

    struct box_t {
        platform::window_t owner;
        std::string text;
        std::string caption;
        std::uint32_t type;
    };
    std::vector<box_t> shown;          // the message boxes, in order
    std::vector<box_t> noticed;        // the notices, in order
    std::vector<std::int32_t> redraws; // the last percent of `flags` at each redraw (-2 without flags)
    std::vector<bool> blinks;          // each set_blink, on or off
    const platform::job_flags_t* flags = nullptr;
    // Answers a box; unset, OK (Yes to a Yes/No question).
    std::function<int(const box_t&)> answer;

    // Every box answered with `id`.
    void answer_always(int id)
    {
        answer = [id](const box_t&) { return id; };
    }

    int message_box(platform::window_t owner, std::string_view text, const char* caption, std::uint32_t type) override
    {
        box_t box = record(owner, text, caption, type);
        {
            std::lock_guard lock(mutex_);
            shown.push_back(box);
        }
        if (answer)
            return answer(box);
        return (type & 0x0F) == platform::mb_yes_no ? platform::id_yes : platform::id_ok;
    }
    void notice(platform::window_t owner, std::string_view text, const char* caption, std::uint32_t type) override
    {
        std::lock_guard lock(mutex_);
        noticed.push_back(record(owner, text, caption, type));
    }
    void redraw_progress(platform::window_t) override
    {
        std::lock_guard lock(mutex_);
        redraws.push_back(flags ? flags->last_percent.load() : -2);
    }
    void set_blink(platform::window_t, bool on) override
    {
        std::lock_guard lock(mutex_);
        blinks.push_back(on);
    }

    // The texts of the boxes, in order.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const auto& s : shown)
            out.push_back(s.text);
        return out;
    }

private:
    static box_t record(platform::window_t owner, std::string_view text, const char* caption, std::uint32_t type)
    {
        return {owner, std::string(text), caption ? caption : default_caption, type};
    }
    std::mutex mutex_;
};

} // namespace testing_support
