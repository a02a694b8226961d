// The real patcher.exe without an archive shows a real message box: found
// through the window system, read, answered, and the exit code checked.
#ifdef _WIN32
#include "test_support.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

struct search_t {
    DWORD process;
    HWND found;
};

BOOL CALLBACK find_dialog(HWND hwnd, LPARAM param)
{
    auto* s = reinterpret_cast<search_t*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    char cls[64] = {};
    GetClassNameA(hwnd, cls, sizeof cls);
    if (pid == s->process && std::string(cls) == "#32770" && IsWindowVisible(hwnd)) {
        s->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK collect_text(HWND child, LPARAM param)
{
    char cls[64] = {}, text[512] = {};
    GetClassNameA(child, cls, sizeof cls);
    if (std::string(cls) == "Static") {
        GetWindowTextA(child, text, sizeof text);
        *reinterpret_cast<std::string*>(param) += text;
    }
    return TRUE;
}

TEST(PatcherWindow, UnboundPatcherShowsItsBoxAndExitsZero)
{
    std::string exe = testing_support::built_program("patcher");
    std::string line = "\"" + exe + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));

    search_t s{pi.dwProcessId, nullptr};
    for (int i = 0; i < 200 && !s.found; ++i) {
        Sleep(50);
        EnumWindows(find_dialog, reinterpret_cast<LPARAM>(&s));
    }
    ASSERT_NE(s.found, nullptr) << "no message box appeared";
    std::string text;
    EnumChildWindows(s.found, collect_text, reinterpret_cast<LPARAM>(&text));
    EXPECT_NE(text.find("No zip file bound to this executable"), std::string::npos) << text;
    char caption[128] = {};
    GetWindowTextA(s.found, caption, sizeof caption);
    EXPECT_STREQ(caption, "Error") << "the system's default caption";

    PostMessageA(s.found, WM_COMMAND, IDOK, 0);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

} // namespace
#endif
