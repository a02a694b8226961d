// The user interface on a terminal. The status window is a block of its
// three lines and a progress bar on the output: redrawn in place on a
// terminal, one line per ten percent otherwise. Message boxes and dialogs
// print on the error stream, and a question reads a line of the input:
// y/yes and n/no answer Yes/No, o/ok and c/cancel answer OK/Cancel, now and
// later answer the restart dialog, in any case; anything else asks again.
// At the end of the input a question takes its default button (the first,
// or the second with MB_DEFBUTTON2), except that OK/Cancel takes Cancel (its
// OK always means "try again") and the restart dialog "later"; OK-only boxes
// print and go on. Input that fails is no answer and never the default: a
// read error or a line over 256 characters (/dev/zero as the input) gives
// No, Cancel or "later", the choice that changes nothing, to this question
// and every later one; 64 lines in a row that answer nothing give it to
// this question. Ctrl-C while the job runs is the status window's Cancel.
#pragma once

#include "platform/ui.h"

#include <atomic>
#include <chrono>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>

namespace platform::posix {

struct terminal_t {
    std::istream* in = nullptr;
    std::ostream* out = nullptr; // the status block and the bar
    std::ostream* err = nullptr; // boxes, dialogs and prompts
    bool tty = false;            // the output is a terminal: the bar redraws in place
    bool echo = false;           // the input is not a terminal: answers are repeated after the prompt
    std::chrono::milliseconds check_interval{1200}; // the waiting dialog's checks
    // Set by Ctrl-C, taken by pump_until; with catch_sigint, pump_until
    // sets it from SIGINT while it runs (the real terminal).
    std::atomic<int>* interrupt = nullptr;
    bool catch_sigint = false;
};

class TerminalUi : public Ui {
public:
    explicit TerminalUi(const terminal_t& terminal);
    ~TerminalUi() override;

    int message_box(window_t owner, std::string_view text, const char* caption, std::uint32_t type) override;
    void notice(window_t owner, std::string_view text, const char* caption, std::uint32_t type) override;
    window_t create_background_window() override;
    window_t create_status_dialog(window_t owner, const status_view_t& view) override;
    void destroy_window(window_t window) override;
    void redraw_progress(window_t status_dialog) override;
    void set_blink(window_t status_dialog, bool on) override;
    int restart_dialog(window_t owner, std::string_view text, std::string_view now_button,
                       std::string_view later_button) override;
    void waiting_dialog(window_t owner, std::string_view text, bool (*still_running)(void* context),
                        void* context) override;
    void pump_until(bool (*ended)(void* context), void* context, const status_view_t* view) override;

    // The answers a question takes: the id of each word, and at the end of
    // the input.
    struct answer_t {
        const char* word;
        const char* short_word; // null: none
        int id;
    };

private:
    // The prompt of `choices`, answered from the input; `at_end` when it ends.
    int ask(const char* prompt, const answer_t* choices, std::size_t count, int at_end);
    struct status_t;
    void end_bar_line();
    void draw_bar(status_t& s, std::int32_t percent);

    terminal_t t_;
    std::mutex io_; // the worker's redraws and boxes, the main thread's questions
    std::unique_ptr<status_t> status_;
    int backdrop_ = 0; // its address stands for the backdrop
    bool bar_open_ = false; // a bar drawn in place ends the output's line
};

} // namespace platform::posix
