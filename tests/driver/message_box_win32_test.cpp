// The real patcher.exe without an archive shows a real message box: found
// through the window system, read, answered, and the exit code checked.
#ifdef _WIN32
#include "test_support.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

TEST(PatcherWindow, UnboundPatcherShowsItsBoxAndExitsZero)
{
    std::string exe = testing_support::built_program("patcher");
    // CreateProcessA gets no application name, so it takes the program from this line; the quotes
    // keep a path with spaces in one piece.
    std::string line = "\"" + exe + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));

    HWND found = nullptr;
    // Up to 200 polls, 50 ms apart, give the box about ten seconds to appear.
    for (int i = 0; i < 200 && !found; ++i) {
        Sleep(50);
        found = static_cast<HWND>(testing_support::find_process_dialog(pi.dwProcessId));
    }
    ASSERT_NE(found, nullptr) << "no message box appeared";
    std::string text = testing_support::dialog_text(found);
    EXPECT_NE(text.find("No zip file bound to this executable"), std::string::npos) << text;
    char caption[128] = {};
    GetWindowTextA(found, caption, sizeof caption);
    EXPECT_STREQ(caption, "Error") << "the system's default caption";

    // Posting the command a press of OK would give returns at once; the wait below then covers the
    // shutdown.
    PostMessageA(found, WM_COMMAND, IDOK, 0);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    // Starts at a value the test rejects, so a failed query can't pass as exit code 0.
    DWORD code = 99;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

} // namespace
#endif
