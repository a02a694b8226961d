// The status window and the backdrop as the window system shows them: their
// texts, their placement, the bar's pixels, and the Cancel question and the
// fatal file errors with a worker that runs the real progress callback.
#include "platform/ui.h"
#include "platform/win32/windows_ui.h"
#include "sample_texts.h"
#include "ui/ui.h"
#include "window_driver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace {

using namespace window_driver;
using platform::job_flags_t;
using platform::status_view_t;

// One status window for a test, destroyed with it.
struct StatusWindow {
    job_flags_t flags;
    status_view_t view;
    HWND owner = nullptr;
    HWND window = nullptr;

    explicit StatusWindow(HWND owner_ = nullptr, bool has_cancel = true) : owner(owner_)
    {
        ui::status_texts_t texts = ui_test::sample_texts();
        texts.status_title = "Game Patch";
        texts.cancel = has_cancel ? "Stop" : nullptr;
        view = ui::make_status_view(texts, &flags);
        window = static_cast<HWND>(platform::ui().create_status_dialog(owner, view));
    }
    ~StatusWindow() { platform::ui().destroy_window(window); }
    HWND item(int id) const { return GetDlgItem(window, id); }
    HWND bar() const { return item(1016); }
};

RECT client_on_screen(HWND w)
{
    RECT r;
    GetClientRect(w, &r);
    MapWindowPoints(w, nullptr, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

TEST(StatusWindow, ShowsTheViewsTextsCentredOnTheBackdrop)
{
    HWND backdrop = static_cast<HWND>(platform::ui().create_background_window());
    ASSERT_NE(backdrop, nullptr);
    StatusWindow s(backdrop);
    ASSERT_NE(s.window, nullptr);

    EXPECT_EQ(class_of(backdrop), "Patch Background Window");
    EXPECT_EQ(text_of(backdrop), "Patch Background Window");
    LONG style = GetWindowLongA(backdrop, GWL_STYLE);
    EXPECT_EQ(style & (WS_POPUP | WS_BORDER | WS_SYSMENU), WS_POPUP | WS_BORDER | WS_SYSMENU);
    EXPECT_TRUE(IsWindowVisible(backdrop));
    RECT b = window_rect(backdrop);
    EXPECT_EQ(b.left, 0);
    EXPECT_EQ(b.top, 0);
    EXPECT_EQ(b.right, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(b.bottom, GetSystemMetrics(SM_CYSCREEN));

    EXPECT_EQ(text_of(s.window), "Game Patch");
    EXPECT_EQ(text_of(s.item(1013)), "Upgrade 1.0 to 1.1");
    EXPECT_EQ(text_of(s.item(1014)), "(c) the makers");
    EXPECT_EQ(text_of(s.item(1015)), "From 1.00.000 to 1.10.000");
    EXPECT_EQ(text_of(s.item(IDCANCEL)), "Stop");
    EXPECT_TRUE(IsWindowVisible(s.item(IDCANCEL)));
    EXPECT_TRUE(IsWindowVisible(s.window));
    EXPECT_EQ(GetWindow(s.window, GW_OWNER), backdrop);
    EXPECT_EQ(s.flags.last_percent.load(), 0) << "the window opens at 0 percent";

    // Centred on the backdrop's client area: equal room on either side,
    // give or take the odd pixel of the division.
    RECT ref = client_on_screen(backdrop), w = window_rect(s.window);
    EXPECT_LE(std::abs((w.left - ref.left) - (ref.right - w.right)), 1);
    EXPECT_LE(std::abs((w.top - ref.top) - (ref.bottom - w.bottom)), 1);

    // Made once: a second call gives the same window.
    EXPECT_EQ(platform::ui().create_status_dialog(nullptr, s.view), s.window);
    platform::ui().destroy_window(s.window);
    s.window = nullptr;
    platform::ui().destroy_window(backdrop);
    // The backdrop's class stays registered; a second backdrop is made.
    HWND again = static_cast<HWND>(platform::ui().create_background_window());
    EXPECT_NE(again, nullptr);
    platform::ui().destroy_window(again);
}

TEST(StatusWindow, WithoutCancelTextTheButtonIsHidden)
{
    StatusWindow s(nullptr, false);
    ASSERT_NE(s.window, nullptr);
    HWND cancel = s.item(IDCANCEL);
    ASSERT_NE(cancel, nullptr);
    EXPECT_FALSE(IsWindowVisible(cancel));
    // A close request (Alt+F4) asks nothing either.
    drive_while_pumping([&] {
        PostMessageA(s.window, WM_CLOSE, 0, 0);
        HWND box = wait_for_dialog(s.window, nullptr, 500);
        EXPECT_EQ(box, nullptr) << "a question without a Cancel button";
        if (box)
            press_id(box, IDNO);
    });
    EXPECT_EQ(s.flags.aborted.load(), 0u);
    EXPECT_EQ(s.flags.paused.load(), 0u);
    EXPECT_TRUE(IsWindowVisible(s.window));
    // Without an owner the window is centred on the desktop.
    RECT d = window_rect(GetDesktopWindow()), w = window_rect(s.window);
    EXPECT_LE(std::abs((w.left - d.left) - (d.right - w.right)), 1);
    EXPECT_LE(std::abs((w.top - d.top) - (d.bottom - w.bottom)), 1);
}

// The bar's picture against the expected drawing: a black border, green up
// to the split, white after it. The column on either side of the split and
// the percentage's text are not judged (fonts differ).
std::string bar_faults(const picture_t& p, int percent, HWND bar)
{
    std::ostringstream out;
    if (p.width < 20 || p.height < 6)
        return "the bar is too small to judge";
    const int split = p.width * percent / 100;
    // Where the percentage's text may be: its measured box, centred, with a
    // margin.
    HDC dc = GetDC(bar);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(GetParent(bar), WM_GETFONT, 0, 0)));
    RECT t{0, 0, 0, 0};
    char text[16];
    std::snprintf(text, sizeof text, "%d%%", percent);
    DrawTextA(dc, text, -1, &t, DT_CALCRECT | DT_SINGLELINE);
    SelectObject(dc, old);
    ReleaseDC(bar, dc);
    const int tw = t.right + 4, tl = (p.width - tw) / 2 - 2, tr = tl + tw + 4;
    int wrong = 0;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const bool border = x == 0 || y == 0 || x == p.width - 1 || y == p.height - 1;
            std::uint32_t want;
            if (border)
                want = 0x000000;
            else if (x >= tl && x < tr)
                continue;
            else if (x == split - 1 || x == split)
                continue;
            else
                want = x < split ? 0x00FF00 : 0xFFFFFF;
            if (p.at(x, y) != want && wrong++ < 5)
                out << "(" << x << "," << y << ") is " << std::hex << p.at(x, y) << " not " << want << std::dec
                    << "; ";
        }
    if (wrong)
        out << wrong << " pixels wrong of " << p.width << "x" << p.height << " at " << percent << "%";
    return out.str();
}

// Paints the whole window at once on this thread, as an exposure does.
void repaint(HWND window) { RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW); }

class StatusBar : public ::testing::TestWithParam<int> {};

TEST_P(StatusBar, WholeBarAfterAPaintMatchesTheDrawing)
{
    StatusWindow s;
    ASSERT_NE(s.window, nullptr);
    s.flags.last_percent = GetParam();
    repaint(s.window);
    picture_t p = capture(s.bar());
    EXPECT_EQ(bar_faults(p, GetParam(), s.bar()), "");

    // An exposure whose background is erased only when the paint message
    // comes through the queue: the erase must not cover the bar.
    InvalidateRect(s.window, nullptr, TRUE);
    drive_while_pumping([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    EXPECT_EQ(bar_faults(capture(s.bar()), GetParam(), s.bar()), "") << "after a queued repaint";

    const char* dir = std::getenv("PATCHER_SCREENSHOT_DIR");
    if (GetParam() == 42 && dir) {
        EXPECT_TRUE(save_bmp(capture(s.window, true), std::string(dir) + "\\status-window.bmp"));
    }
}

TEST_P(StatusBar, ChangedPartFromTheWorkerMatchesTheDrawing)
{
    StatusWindow s;
    ASSERT_NE(s.window, nullptr);
    repaint(s.window);
    // The worker raises the percentage in steps and asks for the redraw,
    // which the main thread's pump answers before redraw_progress returns.
    drive_while_pumping([&] {
        for (int p = 0; p <= GetParam(); p += 7) {
            s.flags.last_percent = p;
            platform::ui().redraw_progress(s.window);
        }
        s.flags.last_percent = GetParam();
        platform::ui().redraw_progress(s.window);
    });
    EXPECT_EQ(bar_faults(capture(s.bar()), GetParam(), s.bar()), "");
}

INSTANTIATE_TEST_SUITE_P(Percent, StatusBar, ::testing::Values(0, 1, 42, 99, 100),
                         [](const auto& info) { return "p" + std::to_string(info.param); });

TEST(StatusBarRange, PercentOutsideTheBarIsClampedAndStoredBack)
{
    struct {
        int given, drawn;
    } cases[] = {{150, 100}, {-1, 0}, {-2000, 0}};
    for (auto c : cases) {
        StatusWindow s;
        ASSERT_NE(s.window, nullptr);
        s.flags.last_percent = c.given;
        repaint(s.window);
        EXPECT_EQ(s.flags.last_percent.load(), c.drawn) << c.given;
        EXPECT_EQ(bar_faults(capture(s.bar()), c.drawn, s.bar()), "") << c.given;
        s.flags.last_percent = c.given;
        platform::ui().redraw_progress(s.window);
        EXPECT_EQ(bar_faults(capture(s.bar()), c.drawn, s.bar()), "") << c.given << " changed part";
    }
}

TEST(StatusWindow, BlinkShowsAndHidesTheWaitTextAndStopsEmpty)
{
    StatusWindow s;
    ASSERT_NE(s.window, nullptr);
    HWND line = s.item(1015);
    drive_while_pumping([&] {
        platform::ui().set_blink(s.window, true);
        EXPECT_TRUE(eventually([&] { return text_of(line) == "Please wait"; }, 3000));
        EXPECT_TRUE(eventually([&] { return text_of(line).empty(); }, 3000));
        // While a question holds the job the blink stands still.
        s.flags.paused = 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string held = text_of(line);
        std::this_thread::sleep_for(std::chrono::milliseconds(1800));
        EXPECT_EQ(text_of(line), held);
        s.flags.paused = 0;
        EXPECT_TRUE(eventually([&] { return text_of(line) == "Please wait"; }, 3000));
        platform::ui().set_blink(s.window, false);
        EXPECT_EQ(text_of(line), "");
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        EXPECT_EQ(text_of(line), "") << "the timer is stopped";
    });
}

// One pass of the job on a worker thread: an install context in the given
// pass, and the real progress callback called with ordinary events, as the
// engine calls it, until it answers 0 (the transfer is to stop).
struct Pass {
    job_flags_t& flags;
    HWND window;
    install::install_context_t* context = nullptr;
    ui::progress_context_t run;
    ui::patch_t data;
    std::atomic<std::uint32_t> cancel{0}, pause{0};

    Pass(job_flags_t& f, HWND w, bool performing, std::uint32_t grand_total) : flags(f), window(w)
    {
        std::uint32_t error = 0;
        context = install::install_create(nullptr, &error);
        install::install_set_option(context, install::option_perform, performing ? 1 : 0);
        flags.patching = performing;
        flags.grand_total = grand_total;
        flags.last_percent = -1;
        run = {&flags, window, "Cannot write %s.", "Damaged: %s", "Patch aborted"};
        data = ui::patch_t{0, 0, &run, {}};
    }
    ~Pass() { install::install_close(context); }

    std::uint32_t call(std::uint32_t code, std::uint32_t bytes, const char* source = "", const char* target = "")
    {
        install::install_event_t e;
        e.context = context;
        e.code = code;
        e.bytes = bytes;
        e.source = source;
        e.target = target;
        e.cancel_flag = &cancel;
        e.pause_flag = &pause;
        return ui::progress_callback(&e, &data);
    }
};

// A worker running events through the callback until it says stop.
struct Worker {
    Pass& pass;
    std::atomic<int> events{0};
    std::atomic<bool> stopped{false}, quit{false};
    std::thread thread;
    explicit Worker(Pass& p) : pass(p)
    {
        thread = std::thread([this] {
            while (!quit) {
                if (pass.call(install::event_progress, 1000) == 0) {
                    stopped = true;
                    return;
                }
                ++events;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~Worker()
    {
        quit = true;
        pass.flags.paused = 0;
        thread.join();
    }
};

struct cancel_case_t {
    bool patching;
    int answer;
    const char* text;
    LPCSTR icon;
    bool aborted;
};

class CancelQuestion : public ::testing::TestWithParam<cancel_case_t> {};

TEST_P(CancelQuestion, HoldsTheJobWhileAskedAndAbortsOnlyOnYes)
{
    const cancel_case_t c = GetParam();
    StatusWindow s;
    ASSERT_NE(s.window, nullptr);
    Pass pass(s.flags, s.window, c.patching, 1u << 30);
    Worker worker(pass);
    drive_while_pumping([&] {
        ASSERT_TRUE(eventually([&] { return worker.events > 5; }));
        press(s.item(IDCANCEL));
        HWND box = wait_for_dialog(s.window, nullptr);
        ASSERT_NE(box, nullptr) << "no question";
        EXPECT_EQ(text_of(box), "") << "the question has an empty caption";
        EXPECT_EQ(static_texts(box), c.text);
        EXPECT_NE(GetDlgItem(box, IDYES), nullptr);
        EXPECT_NE(GetDlgItem(box, IDNO), nullptr);
        EXPECT_EQ(GetDlgItem(box, IDOK), nullptr);
        // The box's icon is the one the type asks for.
        HWND icon = nullptr;
        for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
            if (class_of(child) == "Static" && (GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
                icon = child;
        ASSERT_NE(icon, nullptr);
        EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(icon, STM_GETICON, 0, 0)), LoadIconA(nullptr, c.icon));

        // The worker is held while the question is open, and so is the
        // engine's transfer through the pause word.
        EXPECT_EQ(s.flags.paused.load(), 1u);
        int held = worker.events;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(worker.events.load(), held);
        EXPECT_EQ(pass.pause.load(), 1u);
        // A redraw the worker sent just before it was held is answered by
        // the question's own message loop, not left waiting for the answer.
        std::atomic<bool> redrawn{false};
        std::thread late([&] {
            platform::ui().redraw_progress(s.window);
            redrawn = true;
        });
        EXPECT_TRUE(eventually([&] { return redrawn.load(); }, 2000)) << "the redraw waits for the answer";

        ASSERT_TRUE(press_id(box, c.answer));
        ASSERT_TRUE(wait_gone(box));
        late.join();
        ASSERT_TRUE(eventually([&] { return s.flags.paused == 0; }));
        EXPECT_EQ(s.flags.aborted.load() != 0, c.aborted);
        if (c.aborted) {
            EXPECT_TRUE(eventually([&] { return worker.stopped.load(); })) << "the transfer stops after Yes";
            EXPECT_EQ(pass.cancel.load(), 1u);
        } else {
            EXPECT_TRUE(eventually([&] { return worker.events > held + 5; })) << "the job goes on after No";
            EXPECT_EQ(pass.pause.load(), 0u);
        }
        EXPECT_TRUE(IsWindowVisible(s.window)) << "the window stays open either way";
    });
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CancelQuestion,
    ::testing::Values(cancel_case_t{false, IDNO, "Nothing was changed yet. Stop?", IDI_QUESTION, false},
                      cancel_case_t{false, IDYES, "Nothing was changed yet. Stop?", IDI_QUESTION, true},
                      // The performing pass is rolled back on Cancel: the safe question there too.
                      cancel_case_t{true, IDNO, "Nothing was changed yet. Stop?", IDI_QUESTION, false},
                      cancel_case_t{true, IDYES, "Nothing was changed yet. Stop?", IDI_QUESTION, true}));

struct fatal_case_t {
    std::uint32_t code;
    const char* source;
    const char* target;
    const char* text;
    std::uint32_t error;
};

class FatalFileError : public ::testing::TestWithParam<fatal_case_t> {};

TEST_P(FatalFileError, BoxFromTheWorkerIsOwnedByTheWindowAndStopsTheJob)
{
    const fatal_case_t c = GetParam();
    StatusWindow s;
    ASSERT_NE(s.window, nullptr);
    Pass pass(s.flags, s.window, true, 1000);
    std::atomic<std::uint32_t> answer{99};
    drive_while_pumping([&] {
        // The callback shows the box from the worker thread.
        std::thread worker([&] { answer = pass.call(c.code, 0, c.source, c.target); });
        HWND box = wait_for_dialog(s.window, "Patch aborted");
        EXPECT_NE(box, nullptr);
        if (box) {
            EXPECT_EQ(static_texts(box), c.text);
            EXPECT_NE(GetDlgItem(box, IDOK), nullptr);
            EXPECT_EQ(GetDlgItem(box, IDCANCEL), nullptr);
            EXPECT_TRUE(press_id(box, IDOK));
        }
        worker.join();
    });
    EXPECT_EQ(answer.load(), 0u) << "the transfer at hand stops";
    EXPECT_EQ(pass.cancel.load(), 1u);
    EXPECT_EQ(s.flags.aborted.load(), 1u);
    EXPECT_EQ(pass.data.error, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, FatalFileError,
    ::testing::Values(fatal_case_t{install::event_cannot_write, "data.pak", "C:\\Game\\data.pak",
                                   "Cannot write C:\\Game\\data.pak.", 10},
                      fatal_case_t{install::event_read_error, "data\\sub\\file.dat", "C:\\Game\\file.dat",
                                   "Damaged: file.dat", 16}));

// The callback's percentage reaches the window's bar: 50000 of 200000
// bytes is a quarter.
TEST(StatusWindow, CallbackPercentageIsDrawnBeforeItReturns)
{
    StatusWindow s;
    ASSERT_NE(s.window, nullptr);
    Pass pass(s.flags, s.window, true, 200000);
    drive_while_pumping([&] { EXPECT_EQ(pass.call(install::event_progress, 50000), 1u); });
    EXPECT_EQ(s.flags.last_percent.load(), 25);
    EXPECT_EQ(bar_faults(capture(s.bar()), 25, s.bar()), "");
}

} // namespace
