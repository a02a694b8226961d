// Under Wine the windows go on a virtual desktop of their own: without a
// window manager Wine draws no frames and every window takes two seconds to
// close. The desktop is chosen when a process starts, so the test sets it
// for its own program name and runs itself again.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

bool under_wine()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

bool set_string(HKEY root, const std::string& key, const char* name, const char* value)
{
    HKEY k;
    if (RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) != ERROR_SUCCESS)
        return false;
    LONG rc = RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), lstrlenA(value) + 1);
    RegCloseKey(k);
    return rc == ERROR_SUCCESS;
}

// Runs this program again on the virtual desktop; -1 when it cannot.
int rerun_on_desktop()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path)
        return -1;
    std::string exe(path), name = exe.substr(exe.find_last_of('\\') + 1);
    if (!set_string(HKEY_CURRENT_USER, "Software\\Wine\\AppDefaults\\" + name + "\\Explorer", "Desktop",
                    "patcher-tests") ||
        !set_string(HKEY_CURRENT_USER, "Software\\Wine\\Explorer\\Desktops", "patcher-tests", "1024x768"))
        return -1;
    SetEnvironmentVariableA("PATCHER_ON_DESKTOP", "1");
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::string line = GetCommandLineA();
    if (!CreateProcessA(path, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return -1;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return static_cast<int>(code);
}

} // namespace

int main(int argc, char** argv)
{
    if (under_wine() && !GetEnvironmentVariableA("PATCHER_ON_DESKTOP", nullptr, 0)) {
        int code = rerun_on_desktop();
        if (code >= 0)
            return code;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
