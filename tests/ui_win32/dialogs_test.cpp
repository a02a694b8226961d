// The restart and waiting dialogs and the placement routine, under the real
// window system.
#include "platform/files.h"
#include "platform/process.h"
#include "platform/ui.h"
#include "platform/win32/windows_ui.h"
#include "process/process.h"
#include "test_support.h"
#include "window_driver.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace window_driver;
using Clock = std::chrono::steady_clock;

// A plain captioned window of a given outer size, for placement tests.
struct PlainWindow {
    HWND window;
    PlainWindow(int width, int height, DWORD style = WS_POPUP | WS_CAPTION | WS_BORDER)
    {
        window = CreateWindowExA(0, "Static", "plain", style, 10, 10, width, height, nullptr, nullptr,
                                 GetModuleHandleA(nullptr), nullptr);
    }
    ~PlainWindow() { DestroyWindow(window); }
};

TEST(PositionWindow, PlacesByPercentOfTheRoomLeft)
{
    const RECT desk = window_rect(GetDesktopWindow());
    PlainWindow ref(400, 300, WS_POPUP);
    MoveWindow(ref.window, 100, 50, 400, 300, FALSE);
    struct {
        bool with_ref;
        int h, v, cw, ch;
        RECT want; // outer rectangle; w/h of 0 mean the window's own 200x100
    } cases[] = {
        // 50/50 on a 400x300 reference at 100,50: (400-200)/2, (300-100)/2
        {true, 50, 50, 0, 0, {200, 150, 400, 250}},
        {true, 0, 0, 0, 0, {100, 50, 300, 150}},
        {true, 100, 100, 0, 0, {300, 250, 500, 350}},
        // On the desktop: a window beyond the edge moves back onto it.
        {false, 200, 200, 0, 0, {desk.right - 200, desk.bottom - 100, desk.right, desk.bottom}},
        {false, -50, -50, 0, 0, {0, 0, 200, 100}},
    };
    for (auto& c : cases) {
        PlainWindow w(200, 100);
        platform::win32::position_window(w.window, c.with_ref ? ref.window : nullptr, c.h, c.v, c.cw, c.ch);
        RECT got = window_rect(w.window);
        EXPECT_EQ(got.left, c.want.left) << c.h << "/" << c.v;
        EXPECT_EQ(got.top, c.want.top) << c.h << "/" << c.v;
        EXPECT_EQ(got.right, c.want.right) << c.h << "/" << c.v;
        EXPECT_EQ(got.bottom, c.want.bottom) << c.h << "/" << c.v;
    }
}

TEST(PositionWindow, ClientSizeAddsTheFrameAndIsKeptOnTheDesktop)
{
    const RECT desk = window_rect(GetDesktopWindow());
    PlainWindow w(200, 100);
    RECT outer = window_rect(w.window), inner;
    GetClientRect(w.window, &inner);
    const int frame_w = (outer.right - outer.left) - inner.right, frame_h = (outer.bottom - outer.top) - inner.bottom;
    ASSERT_GT(frame_h, 0) << "a caption makes a frame";

    platform::win32::position_window(w.window, nullptr, 50, 50, 300, 120);
    GetClientRect(w.window, &inner);
    EXPECT_EQ(inner.right, 300);
    EXPECT_EQ(inner.bottom, 120);
    RECT got = window_rect(w.window);
    EXPECT_EQ(got.left, (desk.right - (300 + frame_w)) * 50 / 100);
    EXPECT_EQ(got.top, (desk.bottom - (120 + frame_h)) * 50 / 100);

    // Wider and higher than the desktop: cut to it, at its corner.
    platform::win32::position_window(w.window, nullptr, 50, 50, desk.right * 2, desk.bottom * 2);
    got = window_rect(w.window);
    EXPECT_EQ(got.left, 0);
    EXPECT_EQ(got.top, 0);
    EXPECT_EQ(got.right, desk.right);
    EXPECT_EQ(got.bottom, desk.bottom);
}

struct restart_case_t {
    int button;
    int answer;
};

class RestartDialog : public ::testing::TestWithParam<restart_case_t> {};

TEST_P(RestartDialog, EndsOnlyByItsTwoButtons)
{
    PlainWindow owner(500, 300);
    MoveWindow(owner.window, 150, 100, 500, 300, FALSE);
    ShowWindow(owner.window, SW_SHOW);
    const DWORD main_thread = GetCurrentThreadId();
    std::thread driver([&] {
        HWND d = wait_for_dialog(owner.window, nullptr);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(GetWindowLongA(d, GWL_STYLE) & WS_CAPTION, 0) << "no caption";
        EXPECT_EQ(text_of(GetDlgItem(d, 1020)), "Files wait for a restart. Restart now?");
        EXPECT_EQ(text_of(GetDlgItem(d, 1018)), "Now");
        EXPECT_EQ(text_of(GetDlgItem(d, 1019)), "Later");
        EXPECT_EQ(GetWindowLongA(GetDlgItem(d, 1018), GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON);
        GUITHREADINFO gui{};
        gui.cbSize = sizeof gui;
        EXPECT_TRUE(eventually([&] {
            return GetGUIThreadInfo(main_thread, &gui) && gui.hwndFocus == GetDlgItem(d, 1018);
        })) << "the focus is on the default button";
        // Centred on its owner's client area.
        RECT o, w = window_rect(d);
        GetClientRect(owner.window, &o);
        MapWindowPoints(owner.window, nullptr, reinterpret_cast<POINT*>(&o), 2);
        EXPECT_LE(std::abs((w.left - o.left) - (o.right - w.right)), 1);
        EXPECT_LE(std::abs((w.top - o.top) - (o.bottom - w.bottom)), 1);

        // Escape, a close request and another command leave it open.
        PostMessageA(d, WM_COMMAND, IDCANCEL, 0);
        PostMessageA(d, WM_CLOSE, 0, 0);
        PostMessageA(d, WM_COMMAND, IDOK, 0);
        SendMessageA(GetDlgItem(d, 1019), WM_KEYDOWN, VK_ESCAPE, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(IsWindowVisible(d));
        press(GetDlgItem(d, GetParam().button));
    });
    int answer = platform::ui().restart_dialog(owner.window, "Files wait for a restart. Restart now?", "Now", "Later");
    driver.join();
    EXPECT_EQ(answer, GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(Buttons, RestartDialog,
                         ::testing::Values(restart_case_t{1018, platform::id_restart_now},
                                           restart_case_t{1019, platform::id_restart_later}));

// The watched "process": running until a test says otherwise; every check
// is counted with its time.
struct Watched {
    std::atomic<bool> running{true};
    std::atomic<int> checks{0};
    std::atomic<int> checks_after_end{0};
    static bool still_running(void* self)
    {
        auto* w = static_cast<Watched*>(self);
        ++w->checks;
        if (!w->running)
            ++w->checks_after_end;
        return w->running;
    }
};

// The dialog's measured layout, computed as the dialog must from the
// ANSI_VAR_FONT: width t + 5(m + 2), height u + h + 10.
SIZE expected_client(const std::string& text)
{
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, GetStockObject(ANSI_VAR_FONT));
    RECT m{0, 0, 2000, 1000}, t{0, 0, 2000, 1000};
    DrawTextA(dc, "M", 1, &m, DT_CALCRECT);
    DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &t, DT_CALCRECT);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    return {t.right + 5 * (m.right + 2), t.bottom + m.bottom + 10};
}

class WaitingDialog : public ::testing::TestWithParam<std::string> {};

TEST_P(WaitingDialog, SizesItselfToTheTextAndEndsAtTheCheckAfterTheProductEnds)
{
    const std::string text = GetParam();
    Watched watched;
    PlainWindow owner(600, 400);
    ShowWindow(owner.window, SW_SHOW);
    Clock::time_point ended;
    std::thread driver([&] {
        HWND d = wait_for_dialog(owner.window, nullptr);
        ASSERT_NE(d, nullptr);
        RECT client;
        GetClientRect(d, &client);
        SIZE want = expected_client(text);
        EXPECT_EQ(client.right, want.cx);
        EXPECT_EQ(client.bottom, want.cy);
        // The text shows: some pixels of the client area are not the
        // button face.
        EXPECT_TRUE(eventually([&] {
            picture_t p = capture(d);
            std::uint32_t face = GetSysColor(COLOR_BTNFACE);
            face = ((face & 0xFF) << 16) | (face & 0xFF00) | ((face >> 16) & 0xFF);
            for (std::uint32_t px : p.pixels)
                if ((px & 0xFFFFFF) != face)
                    return true;
            return false;
        }, 1000)) << "the text is drawn";
        ASSERT_TRUE(eventually([&] { return watched.checks >= 2; }, 4000));
        watched.running = false;
        ended = Clock::now();
    });
    Clock::time_point opened = Clock::now();
    platform::ui().waiting_dialog(owner.window, text, Watched::still_running, &watched);
    Clock::time_point closed = Clock::now();
    driver.join();
    EXPECT_EQ(watched.checks_after_end.load(), 1) << "it closes at the first check after the end";
    // The check count above is the rule; the clock only rules out waiting
    // on to the last check (the window system's closing takes seconds on a
    // busy machine without a window manager).
    EXPECT_LE(closed - ended, std::chrono::milliseconds(1200 + 5000));
    // Checks come every 1.2 seconds, the first 1.2 seconds after opening.
    EXPECT_GE(closed - opened, std::chrono::milliseconds(1200 * watched.checks - 100));
}

INSTANTIATE_TEST_SUITE_P(Texts, WaitingDialog,
                         ::testing::Values(std::string("Please close the game."),
                                           std::string("Please close the game and every other program that uses "
                                                       "its files; the patch goes on when it has ended.")));

// The watched program is a real process, found by its path as the driver
// looks for the game: the dialog closes at the check after it ends.
TEST(WaitingDialogProcess, EndsWhenTheGameEnds)
{
    testing_support::TempDir dir;
    std::string bytes;
    ASSERT_TRUE(platform::read_whole_file(testing_support::built_program("tests\\process\\process_sleeper"), bytes));
    const std::string game = dir.write("Game\\game.exe", bytes), stop = dir / "stop";
    std::string line = "\"" + game + "\" 30000 \"" + stop + "\"";
    platform::process_ptr child = platform::processes().start(game, &line, dir.path());
    ASSERT_TRUE(child);
    struct watch_t {
        std::string game;
        std::atomic<int> checks{0};
    } watch{game};
    auto running = [](void* w) {
        auto* watch = static_cast<watch_t*>(w);
        bool answer = process::is_process_running(watch->game, 1) != 0;
        ++watch->checks; // counted once answered, so the stop comes after it
        return answer;
    };
    ASSERT_TRUE(eventually([&] { return process::is_process_running(game, 1) != 0; })) << "the game is listed";
    std::thread driver([&] {
        ASSERT_TRUE(eventually([&] { return watch.checks >= 1; }, 4000));
        dir.write("stop", "");
        EXPECT_EQ(child->wait(10000), platform::process_ended);
    });
    auto opened = Clock::now();
    platform::ui().waiting_dialog(nullptr, "Please close the game.", running, &watch);
    auto took = Clock::now() - opened;
    driver.join();
    EXPECT_GE(watch.checks.load(), 2) << "the game was seen running at the first check";
    EXPECT_LE(watch.checks.load(), 4) << "closed soon after the game ended";
    EXPECT_LT(took, std::chrono::milliseconds(16 * 1200 - 200)) << "not at the limit";
}

// A text wider than the screen: the dialog is cut to the desktop, not
// placed off it, and still closes at its first check.
TEST(WaitingDialogWide, StaysOnTheDesktop)
{
    Watched watched;
    watched.running = false;
    const RECT desk = window_rect(GetDesktopWindow());
    std::thread driver([&] {
        HWND d = wait_for_dialog(nullptr, nullptr);
        ASSERT_NE(d, nullptr);
        RECT w = window_rect(d);
        EXPECT_GE(w.left, desk.left);
        EXPECT_GE(w.top, desk.top);
        EXPECT_LE(w.right, desk.right);
        EXPECT_LE(w.bottom, desk.bottom);
    });
    platform::ui().waiting_dialog(nullptr, std::string(2000, 'W'), Watched::still_running, &watched);
    driver.join();
    EXPECT_EQ(watched.checks.load(), 1);
}

// About 19 seconds: ctest runs it on its own, beside the others.
TEST(WaitingDialogLimit, GivesUpAfterTheSixteenthCheck)
{
    Watched watched;
    Clock::time_point opened = Clock::now();
    platform::ui().waiting_dialog(nullptr, "Please close the game.", Watched::still_running, &watched);
    auto took = Clock::now() - opened;
    EXPECT_EQ(watched.checks.load(), 16);
    EXPECT_GE(took, std::chrono::milliseconds(16 * 1200 - 200));
    EXPECT_LE(took, std::chrono::milliseconds(16 * 1200 + 6000));
}

} // namespace
