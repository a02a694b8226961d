// The terminal personality: questions answered from a scripted standard
// input, the status block and the progress output, the waiting dialog, and
// Ctrl-C as Cancel in a real child process.
#ifndef _WIN32
#include "platform/posix/terminal_ui.h"
#include "test_support.h"
#include "ui/ui.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using platform::posix::TerminalUi;

namespace {

// A terminal of strings: what is typed, and what the two streams show.
struct Terminal {
    // The streams and the interrupt word are members and `ui` gets pointers to them, so each
    // Terminal is a separate console whose input and output a test can inspect.
    explicit Terminal(std::string typed, bool tty = false) : in(std::move(typed))
    {
        platform::posix::terminal_t t;
        t.in = &in;
        t.out = &out;
        t.err = &err;
        t.tty = tty;
        // Sixteen checks then take about 80 ms in all; at the usual 1.2 seconds each they would
        // take over 19 seconds.
        t.check_interval = 5ms;
        // `catch_sigint` is not set here, so a test plays Ctrl-C by storing 1 in this word instead
        // of raising a signal.
        t.interrupt = &interrupt;
        ui = std::make_unique<TerminalUi>(t);
    }
    // Counts how often the box asked: a rejected line brings the prompt up again, so this is one
    // more than the number of rejected answers when the last line is accepted.
    int prompts(const std::string& prompt) const
    {
        int n = 0;
        for (std::size_t at = err.str().find(prompt); at != std::string::npos; at = err.str().find(prompt, at + 1))
            ++n;
        return n;
    }
    std::istringstream in;
    std::ostringstream out, err;
    std::atomic<int> interrupt{0};
    // Declared last so that it is destroyed first, while the streams and the word it points to
    // still exist.
    std::unique_ptr<TerminalUi> ui;
};

enum kind_t { yes_no, yes_no_second, ok_cancel, ok_only, restart };

// Turns a kind into the real call, so that the tables below can hold questions as data. The -1 is
// returned only for a value outside the enum.
int ask(Terminal& t, kind_t kind)
{
    switch (kind) {
    case yes_no:
        return t.ui->message_box(nullptr, "Go on?", "", platform::mb_yes_no);
    case yes_no_second:
        // The extra bit makes the second button the default. It shows only when the input ends
        // without an answer: No instead of Yes.
        return t.ui->message_box(nullptr, "Go on?", "", platform::mb_yes_no | 0x100);
    case ok_cancel:
        return t.ui->message_box(nullptr, "Insert the disc.", "Information", platform::mb_ok_cancel);
    case ok_only:
        return t.ui->message_box(nullptr, "Done.", "", platform::mb_ok | platform::mb_icon_information);
    case restart:
        return t.ui->restart_dialog(nullptr, "Restart?", "Restart now", "Restart later");
    }
    return -1;
}

// Both yes/no kinds fall through to the last arm. So would ok_only, which prints no prompt at all,
// so its prompts must not be counted with this.
const char* prompt_of(kind_t kind)
{
    return kind == ok_cancel ? "[ok/cancel] " : kind == restart ? "[now/later] " : "[y/n] ";
}

TEST(TerminalQuestions, AnswersAndAskingAgain)
{
    struct {
        kind_t kind;
        const char* typed;
        int answer;
        // Equals the number of typed lines in each row, as only the last one is accepted: "y",
        // "yes", "c" at an ok/cancel box makes three prompts. The restart row shows that single
        // letters and the button's label are not answers there.
        int prompts;
    } cases[] = {
        {yes_no, "y\n", platform::id_yes, 1},
        {yes_no, "YES\n", platform::id_yes, 1},
        {yes_no, "  No \r\n", platform::id_no, 1},
        {yes_no, "maybe\n\nyess\nok\nN\n", platform::id_no, 5}, // junk, empty, a longer word, another box's word
        {ok_cancel, "o\n", platform::id_ok, 1},
        {ok_cancel, "Ok\n", platform::id_ok, 1},
        {ok_cancel, "CANCEL\n", platform::id_cancel, 1},
        {ok_cancel, "y\nyes\nc\n", platform::id_cancel, 3},
        {restart, "now\n", platform::id_restart_now, 1},
        {restart, "Later\n", platform::id_restart_later, 1},
        {restart, "n\nl\ny\nRestart now\nNOW\n", platform::id_restart_now, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        Terminal t(c.typed);
        EXPECT_EQ(ask(t, c.kind), c.answer);
        EXPECT_EQ(t.prompts(prompt_of(c.kind)), c.prompts);
    }
}

TEST(TerminalQuestions, EndOfInputTakesEachKindsDefault)
{
    struct {
        kind_t kind;
        const char* typed;
        int answer;
    } cases[] = {
        {yes_no, "", platform::id_yes},            // the first button
        {yes_no, "what\n", platform::id_yes},      // asked again, then the input ends
        {yes_no_second, "", platform::id_no},      // a box that names its second button
        {ok_cancel, "", platform::id_cancel},      // OK would ask for the disc for ever
        {ok_cancel, "again\n", platform::id_cancel},
        {restart, "", platform::id_restart_later}, // never restart unasked
        {restart, "soon\n", platform::id_restart_later},
        {ok_only, "", platform::id_ok},
    };
    for (const auto& c : cases) {
        // Several rows type nothing, so the text alone would not tell which one failed; the kind's
        // number goes in front.
        SCOPED_TRACE(std::to_string(c.kind) + " " + c.typed);
        Terminal t(c.typed);
        EXPECT_EQ(ask(t, c.kind), c.answer);
        // Every later question ends the same way at once.
        EXPECT_EQ(ask(t, c.kind), c.answer);
    }
}

// An input that gives `zeros` NUL bytes, then fails as a read error does;
// it counts what it gave.
class EndlessZeros : public std::streambuf {
public:
    explicit EndlessZeros(std::size_t zeros) : left_(zeros) {}
    std::size_t given = 0;

protected:
    int_type underflow() override
    {
        if (left_ == 0)
            throw std::ios_base::failure("read error");
        std::size_t n = std::min(left_, sizeof chunk_);
        left_ -= n;
        given += n;
        setg(chunk_, chunk_, chunk_ + n);
        return traits_type::to_int_type(chunk_[0]);
    }

private:
    std::size_t left_;
    char chunk_[4096] = {};
};

TEST(TerminalQuestions, InputThatFailsIsNoAnswerAndNeverTheDefault)
{
    struct {
        const char* name;
        std::size_t zeros; // an input of NULs and then a read error, or
        std::string typed; // (zeros 0) what is typed
    } inputs[] = {
        {"/dev/zero", std::size_t(64) << 20, ""},
        {"a read error at once", 0, ""},
        {"a line longer than any answer", 0, std::string(300, 'y') + "\ny\n"},
        {"a wrong line for ever", 0, [] {
             std::string s;
             for (int i = 0; i < 1000; ++i)
                 s += "maybe\n";
             return s + "y\n";
         }()},
    };
    struct {
        kind_t kind;
        int answer;
    } kinds[] = {
        {yes_no, platform::id_no},
        {yes_no_second, platform::id_no},
        {ok_cancel, platform::id_cancel},
        {restart, platform::id_restart_later},
    };
    for (const auto& input : inputs)
        for (const auto& k : kinds) {
            SCOPED_TRACE(std::string(input.name) + ", kind " + std::to_string(k.kind));
            EndlessZeros zeros(input.zeros);
            Terminal t(input.typed);
            if (input.typed.empty())
                t.in.std::istream::rdbuf(&zeros);
            EXPECT_EQ(ask(t, k.kind), k.answer);
            // Read no further than a line's bound, and ask not for ever.
            EXPECT_LE(zeros.given, 4096u);
            EXPECT_LE(t.prompts(prompt_of(k.kind)), 65);
        }
}

TEST(TerminalQuestions, OkOnlyBoxesPrintAndReadNothing)
{
    // The waiting "n" is the probe: had one of the three boxes read a line, the yes/no question at
    // the end would meet the end of input and answer Yes.
    Terminal t("n\n");
    EXPECT_EQ(t.ui->message_box(nullptr, "Patched.", nullptr, platform::mb_ok), platform::id_ok);
    EXPECT_EQ(t.ui->message_box(nullptr, "Aborted.", "", platform::mb_ok), platform::id_ok);
    EXPECT_EQ(t.ui->message_box(nullptr, "Cannot write x.", "Patch aborted", platform::mb_ok), platform::id_ok);
    // The caption decides the prefix: a null one gives "Error: ", an empty one gives none, and any
    // other is put before the text with a colon.
    EXPECT_EQ(t.err.str(), "Error: Patched.\nAborted.\nPatch aborted: Cannot write x.\n");
    // The line typed is still there for the next question.
    EXPECT_EQ(ask(t, yes_no), platform::id_no);
}

// The status window: its block, and the bar at the flags' last percent.
class TerminalStatus : public ::testing::Test {
protected:
    TerminalStatus()
    {
        view.title = "Patch 1.1";
        view.heading_1 = "Upgrade 1.0 to 1.1";
        view.heading_2 = "second heading";
        view.status_line = "From 1.00 to 1.10";
        // The view only points at the flags. Both belong to the fixture, which outlives the
        // Terminal made in a test's body.
        view.flags = &flags;
    }
    // The percentage travels through the shared flags, not as an argument, so it has to be stored
    // before each redraw, as a job would do it.
    void draw(Terminal& t, platform::window_t w, std::initializer_list<std::int32_t> percents)
    {
        for (std::int32_t p : percents) {
            flags.last_percent.store(p);
            t.ui->redraw_progress(w);
        }
    }
    platform::job_flags_t flags;
    platform::status_view_t view;
};

TEST_F(TerminalStatus, OffATerminalOneLinePerTenPercentInOrder)
{
    Terminal t("");
    platform::window_t w = t.ui->create_status_dialog(nullptr, view);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(flags.last_percent.load(), 0);
    EXPECT_EQ(t.out.str(), "Patch 1.1\n  Upgrade 1.0 to 1.1\n  second heading\n  From 1.00 to 1.10\n");
    // Emptied so that the checks below see only what is printed after the block.
    t.out.str("");
    // Once only.
    EXPECT_EQ(t.ui->create_status_dialog(nullptr, view), w);
    EXPECT_EQ(t.out.str(), "");

    // 3 gives the 0% line, 9 nothing new, the first 10 its own line, and 19 nothing. 35 has passed
    // two steps, so 20% and 30% both come out; repeated values print nothing.
    draw(t, w, {3, 9, 10, 10, 19, 35, 35});
    EXPECT_EQ(t.out.str(), "0%\n10%\n20%\n30%\n");
    // The jump to 100 fills in 40% to 100%. The second 100 and the 250, which is cut to 100, add
    // no line.
    draw(t, w, {100, 100, 250});
    EXPECT_EQ(t.out.str(), "0%\n10%\n20%\n30%\n40%\n50%\n60%\n70%\n80%\n90%\n100%\n");
    EXPECT_EQ(flags.last_percent.load(), 100); // clamped and stored back
    t.ui->destroy_window(w);
    t.ui->redraw_progress(w); // a destroyed window draws nothing
    EXPECT_EQ(t.out.str(), "0%\n10%\n20%\n30%\n40%\n50%\n60%\n70%\n80%\n90%\n100%\n");
}

TEST_F(TerminalStatus, OnATerminalTheBarRedrawsInPlace)
{
    Terminal t("", true);
    platform::window_t w = t.ui->create_status_dialog(nullptr, view);
    std::string block = "Patch 1.1\n  Upgrade 1.0 to 1.1\n  second heading\n  From 1.00 to 1.10\n";
    // On a terminal the bar appears as soon as the window is made, without waiting for a redraw.
    // The leading carriage return lets each later bar overwrite the one before.
    std::string empty_bar = "\r[" + std::string(40, '-') + "] 0%";
    EXPECT_EQ(t.out.str(), block + empty_bar);
    // The second 42 changes nothing, so only one bar is expected for the two calls.
    draw(t, w, {42, 42});
    // 42% of 40 cells is 16.8, cut down to 16 filled cells and 24 empty ones.
    std::string bar_42 = "\r[" + std::string(16, '#') + std::string(24, '-') + "] 42%";
    EXPECT_EQ(t.out.str(), block + empty_bar + bar_42);
    // A box ends the bar's line first, so that its text starts on a line of its own.
    t.ui->message_box(nullptr, "Cannot write x.", "Patch aborted", platform::mb_ok);
    EXPECT_EQ(t.out.str(), block + empty_bar + bar_42 + "\n");
    draw(t, w, {100});
    t.ui->destroy_window(w);
    // After the box the bar starts again on the new line, and by the time the window is destroyed
    // its line is ended, so later output does not run into it.
    EXPECT_EQ(t.out.str(), block + empty_bar + bar_42 + "\n\r[" + std::string(40, '#') + "] 100%\n");
}

// Stands in for the "is it still running" question. It counts first and compares after: with an
// end at 3 it answers true, true, false, which makes three checks.
bool count_and_run(void* context)
{
    auto* checks = static_cast<std::pair<int, int>*>(context); // made, running until
    return ++checks->first < checks->second;
}

TEST(TerminalWaiting, ChecksUntilTheProductEndsOrSixteenTimes)
{
    struct {
        int ends_at;
        int checks;
    } cases[] = {{1, 1}, {3, 3}, {16, 16}, {1000, 16}};
    for (const auto& c : cases) {
        Terminal t("");
        std::pair<int, int> checks{0, c.ends_at};
        t.ui->waiting_dialog(nullptr, "Waiting for the game to end...", count_and_run, &checks);
        EXPECT_EQ(checks.first, c.checks) << c.ends_at;
        // The text is printed once, however many checks follow.
        EXPECT_EQ(t.err.str(), "Waiting for the game to end...\n");
    }
}

TEST(TerminalWaiting, TheFirstCheckComesAfterOnePointTwoSeconds)
{
    std::istringstream in;
    std::ostringstream out, err;
    // Only the streams are given, so the check interval keeps its default, which is what this test
    // measures.
    platform::posix::TerminalUi ui({&in, &out, &err});
    std::pair<int, int> checks{0, 1};
    auto start = std::chrono::steady_clock::now();
    ui.waiting_dialog(nullptr, "Waiting", count_and_run, &checks);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(checks.first, 1);
    // The lower bound is the rule; the upper one leaves room for a busy machine. A second check,
    // due at 2.4 seconds, would still fit under it, but the count of 1 rules that out.
    EXPECT_GE(took, 1200ms);
    EXPECT_LT(took, 3s);
}

// Ctrl-C in process: the interrupt word, taken by the pump, asks the view's
// Cancel question, answered from the input.
TEST(TerminalPump, InterruptAsksTheCancelQuestion)
{
    struct {
        const char* typed;
        bool has_cancel;
        std::uint32_t aborted;
        const char* shown;
    } cases[] = {
        {"n\n", true, 0, "Mixed. Stop?\n[y/n] "},
        {"y\n", true, 1, "Mixed. Stop?\n[y/n] "},
        {"", true, 1, "Mixed. Stop?\n[y/n] \n"}, // nobody to answer: the first button
        {"y\n", false, 0, "This patch offers no Cancel; it goes on.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        Terminal t(c.typed);
        platform::ScopedService<platform::Ui> use(*t.ui);
        platform::job_flags_t flags;
        flags.patching.store(1);
        ui::status_texts_t texts;
        texts.safe_warning = "Mixed. Stop?";
        texts.cancel = c.has_cancel ? "Cancel" : nullptr;
        platform::status_view_t view = ui::make_status_view(texts, &flags);
        t.ui->create_status_dialog(nullptr, view);
        t.interrupt.store(1);
        std::atomic<int> polls{0};
        auto ended = [](void* p) { return ++*static_cast<std::atomic<int>*>(p) > 20; };
        t.ui->pump_until(ended, &polls, &view);
        EXPECT_EQ(flags.aborted.load(), c.aborted);
        EXPECT_EQ(flags.paused.load(), 0u);
        EXPECT_EQ(t.err.str(), c.shown);
        EXPECT_EQ(t.interrupt.load(), 0);
    }
}

// --- a real child process -----------------------------------------------------

struct child_run_t {
    // Stays -1 when the pipes could not be made, which matches no result a test expects.
    int exit_code = -1;
    std::string out, err;
};

std::string fake_job() { return testing_support::host_path(testing_support::built_program("tests\\ui\\ui_fake_job")); }

// Runs the fake job with its output in a pipe; once its first percentage
// shows (the pump has taken over Ctrl-C), sends SIGINT when asked to, types
// `typed` after `delay` and closes its input.
child_run_t run_fake_job(bool interrupt, const std::string& typed, std::chrono::milliseconds delay,
                         const char* option = nullptr, bool hang_up = false)
{
    child_run_t run;
    // The child reads from in[0] and writes to out[1]; this process keeps the other two ends.
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0)
        return run;
    // Error output goes to a file because the loop below reads one pipe only; a second pipe left
    // unread could fill up and block the child. mkstemp writes the name into this array, so it
    // cannot be a literal.
    char err_name[] = "/tmp/ui_fake_job_err_XXXXXX";
    int err_fd = ::mkstemp(err_name);
    // Built before the fork, so that the child has only simple system calls to make before exec.
    std::string program = fake_job();
    pid_t pid = ::fork();
    // The child must close its copy of in[1], or it would never see the end of its own input. A
    // null `option` simply ends the argument list early. 127 reports that the program could not be
    // started.
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err_fd, 2);
        ::close(in[1]);
        ::close(out[0]);
        ::execl(program.c_str(), program.c_str(), option, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    bool sent = false;
    char buffer[256];
    for (;;) {
        ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        run.out.append(buffer, static_cast<std::size_t>(got));
        // Searches all output so far, since a read may split a line. Later output still contains
        // the match, so `sent` keeps the signal and the typing to one time.
        if (!sent && run.out.find("0%\n") != std::string::npos) {
            sent = true;
            if (interrupt)
                ::kill(pid, SIGINT);
            // Counted from the signal on, so this is about how long the question stays unanswered.
            std::this_thread::sleep_for(delay);
            if (!typed.empty() && ::write(in[1], typed.data(), typed.size()) < 0)
                break;
            ::close(in[1]);
            if (hang_up)
                break; // the reader goes away
        }
    }
    // The output ended before any percentage, so the input is still open. It has to be closed
    // before the wait, or a child reading from it might never end.
    if (!sent)
        ::close(in[1]);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An exit code is at most 255, so adding 1000 keeps a death by signal apart from it: SIGINT,
    // number 2, gives 1002.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    // Read only after the child has ended, when its error output is complete.
    run.err = testing_support::read_host_file(err_name);
    ::close(err_fd);
    ::unlink(err_name);
    return run;
}

// The real terminal's question in a child whose standard input is `input`
// (a host path); its answer, or -1 when it did not end by itself.
int real_answer(const char* input)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(input, O_RDONLY);
        int null = ::open("/dev/null", O_WRONLY);
        if (fd < 0 || null < 0 || ::dup2(fd, 0) < 0 || ::dup2(null, 2) < 0)
            ::_exit(125);
        ::alarm(20);
#if !defined(__SANITIZE_ADDRESS__)
        rlimit as{std::size_t(1) << 30, std::size_t(1) << 30};
        ::setrlimit(RLIMIT_AS, &as);
#endif
        ::_exit(platform::ui().message_box(nullptr, "Go on?", "", platform::mb_yes_no));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The welcome question from /dev/zero, or from an input that cannot be
// read (a directory), is answered No.
TEST(TerminalRealInput, AnInputThatIsNoAnswerSaysNo)
{
    EXPECT_EQ(real_answer("/dev/zero"), platform::id_no);
    EXPECT_EQ(real_answer("/"), platform::id_no);
    EXPECT_EQ(real_answer("/dev/null"), platform::id_yes); // the end of the input: the default
}

// Every percentage line, in order.
std::vector<std::string> percent_lines(const std::string& out)
{
    std::vector<std::string> lines;
    std::istringstream s(out);
    // Other lines of the fake job, such as its result and held time, do not end in a percent sign
    // and are dropped.
    for (std::string line; std::getline(s, line);)
        if (!line.empty() && line.back() == '%')
            lines.push_back(line);
    return lines;
}

TEST(TerminalCtrlC, AnsweredNoTheJobGoesOnHeldWhileAsked)
{
    child_run_t run = run_fake_job(true, "n\n", 300ms);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("result: finished"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("Nothing was changed yet. Stop?\n[y/n] n\n"), std::string::npos)
        << run.err;
    // The worker's event waited for the answer.
    std::size_t at = run.out.find("held_ms=");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GE(std::stoi(run.out.substr(at + 8)), 250) << run.out;
    std::vector<std::string> expected;
    for (int p = 0; p <= 100; p += 10)
        expected.push_back(std::to_string(p) + "%");
    EXPECT_EQ(percent_lines(run.out), expected) << run.out;
}

TEST(TerminalCtrlC, AnsweredYesOrUnansweredTheJobIsAborted)
{
    // The empty string closes the input without an answer, which takes the first button, Yes.
    for (const char* typed : {"yes\n", ""}) {
        SCOPED_TRACE(typed);
        child_run_t run = run_fake_job(true, typed, 50ms);
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("result: aborted"), std::string::npos) << run.out;
        // A full run prints eleven percentages, so fewer show that the job stopped on the way.
        EXPECT_LT(percent_lines(run.out).size(), 11u) << run.out;
    }
}

TEST(TerminalCtrlC, WithoutCancelTheJobGoesOn)
{
    child_run_t run = run_fake_job(true, "y\n", 50ms, "--no-cancel");
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("This patch offers no Cancel; it goes on."), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("[y/n]"), std::string::npos) << run.err;
}

TEST(TerminalCtrlC, AReaderThatGoesAwayDoesNotEndThePatch)
{
    // Reading stops after the first percentage with the job still printing, so the collected
    // output is cut short and only the exit code can be judged.
    child_run_t run = run_fake_job(false, "", 0ms, nullptr, true);
    EXPECT_EQ(run.exit_code, 1) << run.err; // finished, not ended by SIGPIPE (1013)
}

// Ctrl-C is Cancel only while the pump runs: before and after it SIGINT
// keeps what it meant, and a program that ignores it goes on ignoring it.
TEST(TerminalPump, TakesSigintOnlyWhileItRuns)
{
    for (auto before : {SIG_DFL, SIG_IGN}) {
        // `sa` starts with no flags, so an SA_RESTART seen during the pump was not put there by
        // this test. `saved` keeps the test program's own handling.
        struct sigaction sa {}, saved {};
        sa.sa_handler = before;
        sigaction(SIGINT, &sa, &saved);
        std::istringstream in;
        std::ostringstream out, err;
        std::atomic<int> interrupt{0};
        platform::posix::terminal_t t{&in, &out, &err};
        t.interrupt = &interrupt;
        t.catch_sigint = true;
        TerminalUi ui(t);
        struct sigaction during {};
        // Runs inside the pump, the only place to see the handling in force there. A null new
        // action reads it without changing it, and true ends the pump at the first poll.
        auto ended = [](void* p) {
            sigaction(SIGINT, nullptr, static_cast<struct sigaction*>(p));
            return true;
        };
        ui.pump_until(ended, &during, nullptr);
        struct sigaction after {};
        sigaction(SIGINT, nullptr, &after);
        // Put back before the checks, so that the rest of the test program keeps its own Ctrl-C.
        sigaction(SIGINT, &saved, nullptr);
        if (before == SIG_IGN) {
            EXPECT_EQ(during.sa_handler, SIG_IGN); // started in the background: still ignored
        } else {
            EXPECT_NE(during.sa_handler, SIG_DFL);
            EXPECT_TRUE(during.sa_flags & SA_RESTART); // a question's read is not cut short
        }
        EXPECT_EQ(after.sa_handler, before);
    }
}

} // namespace
#endif
