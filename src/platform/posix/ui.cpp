#include "platform/posix/terminal_ui.h"

#include "platform/nocase.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <thread>

namespace platform::posix {

// The address of this object serves as the handle of the status window, which the other methods
// compare with status_.
struct TerminalUi::status_t {
    // Borrowed from the caller of create_status_dialog, so the view has to outlive the status
    // window.
    const status_view_t* view = nullptr;
    // -1 is no valid percent, so nothing counts as drawn yet.
    std::int32_t drawn = -1;  // the percent the bar shows
    std::int32_t next_line = 0; // off a terminal: the next multiple of ten to print
};

namespace {

constexpr int bar_width = 40;

// A line as typed: blanks and a CR at either end dropped, ASCII letters in
// lower case.
std::string folded(std::string line)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!line.empty() && blank(line.back()))
        line.pop_back();
    std::size_t start = 0;
    while (start < line.size() && blank(line[start]))
        ++start;
    line.erase(0, start);
    for (char& c : line)
        c = lower_case(c);
    return line;
}

// An answer is a word: a line longer than this is no answer, and the
// input that holds it (/dev/zero, a file without line ends) none either.
constexpr std::size_t max_answer_chars = 256;
// Lines in a row that answer nothing before the input counts as none: an
// input that repeats one wrong line for ever must not ask for ever.
constexpr int max_unanswered_lines = 64;

enum class read_t { line, end, failed };

// One line of the input, without its LF. The last line may lack its LF;
// after it, the end. A read error, or a line over the bound, is `failed`
// (the stream's badbit stays set, so every later question fails too).
read_t read_answer_line(std::istream& in, std::string& line)
{
    line.clear();
    for (;;) {
        std::istream::int_type c = in.get();
        if (c == std::istream::traits_type::eof()) {
            if (in.bad())
                return read_t::failed;
            return line.empty() ? read_t::end : read_t::line;
        }
        if (c == '\n')
            return read_t::line;
        if (line.size() == max_answer_chars) {
            in.setstate(std::ios::badbit);
            return read_t::failed;
        }
        line.push_back(static_cast<char>(c));
    }
}

// The last choice of each question is the one that changes nothing (No,
// Cancel, later).
constexpr TerminalUi::answer_t yes_no[] = {{"yes", "y", id_yes}, {"no", "n", id_no}};
constexpr TerminalUi::answer_t ok_cancel[] = {{"ok", "o", id_ok}, {"cancel", "c", id_cancel}};
constexpr TerminalUi::answer_t now_later[] = {{"now", nullptr, id_restart_now}, {"later", nullptr, id_restart_later}};

// The low four bits of a message box type choose its buttons, and bits 8 to 11 choose the default
// button.
constexpr std::uint32_t mb_type_mask = 0x0F;
constexpr std::uint32_t mb_default_mask = 0xF00;
constexpr std::uint32_t mb_defbutton2 = 0x100;

} // namespace

TerminalUi::TerminalUi(const terminal_t& terminal) : t_(terminal) {}
TerminalUi::~TerminalUi() = default;

void TerminalUi::end_bar_line()
{
    if (bar_open_) {
        *t_.out << '\n' << std::flush;
        bar_open_ = false;
    }
}

int TerminalUi::ask(const char* prompt, const answer_t* choices, std::size_t count, int at_end)
{
    for (int unanswered = 0;; ++unanswered) {
        *t_.err << prompt << std::flush;
        std::string line;
        read_t got = unanswered == max_unanswered_lines ? read_t::failed : read_answer_line(*t_.in, line);
        if (got != read_t::line) {
            *t_.err << '\n' << std::flush;
            // Input that fails is no answer, never the default: the
            // question takes the choice that changes nothing.
            return got == read_t::end ? at_end : choices[count - 1].id;
        }
        if (t_.echo)
            *t_.err << line << '\n' << std::flush;
        std::string answer = folded(std::move(line));
        for (std::size_t i = 0; i < count; ++i)
            if (answer == choices[i].word || (choices[i].short_word && answer == choices[i].short_word))
                return choices[i].id;
    }
}

int TerminalUi::message_box(window_t, std::string_view text, const char* caption, std::uint32_t type)
{
    std::lock_guard lock(io_);
    end_bar_line();
    std::string title = caption ? caption : "Error"; // MessageBoxA's default caption
    *t_.err << (title.empty() ? std::string() : title + ": ") << text << '\n' << std::flush;
    bool second_default = (type & mb_default_mask) == mb_defbutton2;
    switch (type & mb_type_mask) {
    case mb_yes_no:
        return ask("[y/n] ", yes_no, 2, second_default ? id_no : id_yes);
    case mb_ok_cancel:
        // OK means "try again" in every such box (the insert-CD prompt
        // looks for the disc once more, the busy registry is tried again),
        // so without input it takes Cancel rather than loop for ever.
        return ask("[ok/cancel] ", ok_cancel, 2, id_cancel);
    default:
        return id_ok;
    }
}

// As an OK box, which on the terminal prints and goes on already.
void TerminalUi::notice(window_t owner, std::string_view text, const char* caption, std::uint32_t type)
{
    message_box(owner, text, caption, type & ~mb_type_mask);
}

window_t TerminalUi::create_background_window() { return &backdrop_; }

window_t TerminalUi::create_status_dialog(window_t, const status_view_t& view)
{
    std::lock_guard lock(io_);
    // There is one status window at a time: a second call returns the existing one and leaves its
    // view as it was.
    if (status_)
        return status_.get();
    status_ = std::make_unique<status_t>();
    status_->view = &view;
    end_bar_line();
    if (!view.title.empty())
        *t_.out << view.title << '\n';
    for (const std::string* line : {&view.heading_1, &view.heading_2, &view.status_line})
        *t_.out << "  " << *line << '\n';
    *t_.out << std::flush;
    if (view.flags)
        view.flags->last_percent.store(0);
    // Off a terminal nothing is drawn yet, and the first redraw_progress prints the 0% line.
    if (t_.tty)
        draw_bar(*status_, 0);
    return status_.get();
}

void TerminalUi::destroy_window(window_t window)
{
    std::lock_guard lock(io_);
    // The backdrop's handle, null and a handle that is not the current status window pass through
    // without effect.
    if (window && window == status_.get()) {
        end_bar_line();
        status_.reset();
    }
}

void TerminalUi::draw_bar(status_t& s, std::int32_t percent)
{
    if (t_.tty) {
        // An unchanged percent is skipped only while the bar is still the last thing on its line;
        // after other text it is drawn anew.
        if (percent == s.drawn && bar_open_)
            return;
        // Integer division rounds down: 37 percent gives 40 * 37 / 100 = 14 marks and 26 dashes.
        // percent has to lie in 0 to 100, or one of the two lengths would be negative.
        int filled = bar_width * percent / 100;
        *t_.out << "\r[" << std::string(filled, '#') << std::string(bar_width - filled, '-') << "] " << percent << '%'
                << std::flush;
        bar_open_ = true;
    } else {
        // Catches up on every multiple of ten passed since the last call: a first call with 25
        // prints 0%, 10% and 20% and leaves next_line at 30. A percent that falls back prints
        // nothing.
        for (; s.next_line <= percent; s.next_line += 10)
            *t_.out << s.next_line << "%\n";
        *t_.out << std::flush;
    }
    s.drawn = percent;
}

void TerminalUi::redraw_progress(window_t status_dialog)
{
    std::lock_guard lock(io_);
    if (!status_ || status_dialog != status_.get() || !status_->view->flags)
        return;
    std::atomic<std::int32_t>& last = status_->view->flags->last_percent;
    // The clamp keeps draw_bar's lengths valid, and the clamped value is written back for later
    // readers of the counter.
    std::int32_t p = std::clamp(last.load(), 0, 100);
    last.store(p);
    draw_bar(*status_, p);
}

// Nothing blinks here: switching it on prints the please-wait text once, and switching it off does
// nothing.
void TerminalUi::set_blink(window_t status_dialog, bool on)
{
    std::lock_guard lock(io_);
    if (!on || !status_ || status_dialog != status_.get())
        return;
    end_bar_line();
    *t_.out << "  " << status_->view->please_wait << '\n' << std::flush;
}

int TerminalUi::restart_dialog(window_t, std::string_view text, std::string_view now_button,
                               std::string_view later_button)
{
    std::lock_guard lock(io_);
    end_bar_line();
    *t_.err << text << '\n'
            << "  now: " << now_button << '\n'
            << "  later: " << later_button << '\n'
            << std::flush;
    return ask("[now/later] ", now_later, 2, id_restart_later);
}

void TerminalUi::waiting_dialog(window_t, std::string_view text, bool (*still_running)(void* context), void* context)
{
    {
        // The lock covers only the printing, so that other output is not held up during the checks
        // below.
        std::lock_guard lock(io_);
        end_bar_line();
        *t_.err << text << '\n' << std::flush;
    }
    // Gives up after 16 checks, which is about 19 seconds at 1200 ms each, and returns even if the
    // program still runs.
    for (int check = 0; check < 16; ++check) {
        std::this_thread::sleep_for(t_.check_interval);
        if (!still_running(context))
            return;
    }
}

namespace {

std::atomic<int> sigint_seen{0};
// A signal handler may touch an atomic only if it is lock-free, which on_sigint relies on.
static_assert(std::atomic<int>::is_always_lock_free);

void on_sigint(int) { sigint_seen.store(1); }

// A reader of the output that goes away (a pager quit, a closed pipe) must
// not end the process in the middle of a patch: writes then fail instead.
// A handler rather than SIG_IGN, so that the programs it starts get the
// ordinary SIGPIPE back.
void on_sigpipe(int) {}

bool survive_lost_output()
{
    struct sigaction sa {};
    sa.sa_handler = on_sigpipe;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(SIGPIPE, &sa, nullptr) == 0;
}

} // namespace

void TerminalUi::pump_until(bool (*ended)(void* context), void* context, const status_view_t* view)
{
    struct sigaction before {};
    if (t_.catch_sigint) {
        struct sigaction sa {};
        sa.sa_handler = on_sigint;
        sa.sa_flags = SA_RESTART; // a question's read goes on
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &before);
        // A program started with SIGINT ignored (in the background) keeps
        // ignoring it, as Unix programs do.
        if (before.sa_handler == SIG_IGN)
            sigaction(SIGINT, &before, nullptr);
    }
    while (!ended(context)) {
        // exchange takes the flag and clears it in one step, so a Ctrl-C is handled once.
        if (t_.interrupt && t_.interrupt->exchange(0)) {
            if (view && view->has_cancel && view->ask_cancel) {
                // Called without io_, because a question raised through message_box locks that
                // mutex itself and it is not recursive. The handle is null when no status window
                // is open.
                view->ask_cancel(status_.get(), *view);
                t_.interrupt->store(0); // pressed again while asked
            } else {
                std::lock_guard lock(io_);
                end_bar_line();
                *t_.err << "This patch offers no Cancel; it goes on.\n" << std::flush;
            }
        }
        // The pause bounds how late the end of the job or a Ctrl-C is noticed, without keeping a
        // processor busy.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (t_.catch_sigint)
        sigaction(SIGINT, &before, nullptr);
}

} // namespace platform::posix

namespace platform::posix {
namespace {

// Standard input read straight from its descriptor, so that a failed read
// (a terminal that went away, a directory as the input) is the stream's
// badbit and not its end: the stream turns the exception into badbit.
class input_buffer final : public std::streambuf {
public:
    explicit input_buffer(int fd) : fd_(fd) {}

protected:
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        for (;;) {
            ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
            if (got > 0) {
                setg(buffer_, buffer_, buffer_ + got);
                return traits_type::to_int_type(buffer_[0]);
            }
            if (got == 0)
                return traits_type::eof();
            if (errno == EINTR)
                continue;
            // An input left non-blocking by another program: wait for it.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, -1) >= 0 && !(p.revents & POLLNVAL))
                    continue;
                if (errno == EINTR)
                    continue;
            }
            throw std::ios_base::failure("the input cannot be read");
        }
    }

private:
    int fd_;
    char buffer_[512];
};

struct real_terminal_t {
    input_buffer buffer{0};
    std::istream in{&buffer};
    TerminalUi ui{terminal_t{&in, &std::cout, &std::cerr, ::isatty(1) == 1, ::isatty(0) != 1,
                             std::chrono::milliseconds(1200), &sigint_seen, true}};
};

} // namespace
} // namespace platform::posix

namespace platform {

Ui& Ui::real()
{
    static const bool output_may_go = posix::survive_lost_output();
    (void)output_may_go;
    static posix::real_terminal_t terminal;
    return terminal.ui;
}

} // namespace platform
