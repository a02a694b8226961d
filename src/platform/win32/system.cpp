// System facts through the Win32 API.
#include "platform/system.h"
#include "platform/files.h"

#include <windows.h>

namespace platform {
namespace {

std::string z(std::string_view s) { return std::string(s); }

// Keeps no state; each answer is asked of Windows anew.
class Win32System final : public System {
public:
    // Milliseconds in 32 bits, which wrap to 0 after about 49.7 days. Take differences unsigned:
    // from 0xFFFFFFF0 to 0x10 gives 0x20, that is 32 ms.
    std::uint32_t tick_count() override { return GetTickCount(); }
    std::uint64_t system_time_as_file_time() override
    {
        FILETIME ft;
        GetSystemTimeAsFileTime(&ft);
        // The high half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined. The result counts 100 ns steps from 1601 in UTC.
        return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    }

    bool os_version(os_version_t& out) override
    {
        OSVERSIONINFOA info{};
        info.dwOSVersionInfoSize = sizeof info; // the 148-byte record
        // From Windows 8.1 on, the version reported depends on the program's manifest. On failure
        // out is left unchanged.
        if (!GetVersionExA(&info))
            return false;
        out = {info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber, info.dwPlatformId};
        return true;
    }

    std::uint32_t default_lcid() override { return GetSystemDefaultLCID(); }
    // Asks about the system's ANSI code page. A lead byte and the one after it form a single
    // character, so text scans must step over both.
    bool is_lead_byte(unsigned char c) override { return IsDBCSLeadByte(c) != 0; }

    std::string temp_path() override
    {
        char buf[MAX_PATH + 1];
        DWORD n = GetTempPathA(sizeof buf, buf);
        // A result above MAX_PATH is the size needed, not a length. The extra byte in the buffer
        // lets a path of exactly 260 characters through.
        return (n == 0 || n > MAX_PATH) ? std::string() : std::string(buf, n);
    }
    std::string windows_directory() override
    {
        char buf[MAX_PATH];
        UINT n = GetWindowsDirectoryA(buf, sizeof buf);
        // On a short buffer the call returns the size it needs: 300 for a 260-byte buffer gives an
        // empty string, not a cut path.
        return (n == 0 || n >= sizeof buf) ? std::string() : std::string(buf, n);
    }
    std::string system_directory() override
    {
        char buf[MAX_PATH];
        UINT n = GetSystemDirectoryA(buf, sizeof buf);
        return (n == 0 || n >= sizeof buf) ? std::string() : std::string(buf, n);
    }
    std::string current_directory() override
    {
        char buf[MAX_PATH];
        DWORD n = GetCurrentDirectoryA(sizeof buf, buf);
        return (n == 0 || n >= sizeof buf) ? std::string() : std::string(buf, n);
    }
    bool set_current_directory(std::string_view path) override
    {
        BOOL ok = SetCurrentDirectoryA(z(path).c_str());
        // Win32 need not reset its error on success, so the value stored here means something only
        // when false is returned.
        set_last_error(GetLastError());
        return ok;
    }
    std::string module_path() override
    {
        char buf[MAX_PATH];
        DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
        // A path that does not fit is cut and reported as the full buffer size, 260, which this
        // test turns into an empty string.
        return (n == 0 || n >= sizeof buf) ? std::string() : std::string(buf, n);
    }

    // Win32 expects a root with its trailing backslash, such as C:\.
    std::uint32_t drive_type(std::string_view root) override { return GetDriveTypeA(z(root).c_str()); }

    bool disk_free_space_ex(std::string_view root, disk_space_t& out) override
    {
        // Looked up at run time: the first Windows 95 releases lack it.
        using fn_t = BOOL(WINAPI*)(LPCSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);
        HMODULE k = LoadLibraryA("KERNEL32.DLL");
        if (!k)
            return false;
        auto fn = reinterpret_cast<fn_t>(reinterpret_cast<void*>(GetProcAddress(k, "GetDiskFreeSpaceExA")));
        bool ok = false;
        if (fn) {
            // The first figure is what the calling user may still use; with disk quotas it can be
            // smaller than the free space of the whole disk.
            ULARGE_INTEGER avail, total, free;
            ok = fn(z(root).c_str(), &avail, &total, &free) != 0;
            if (ok)
                out = {avail.QuadPart, total.QuadPart, free.QuadPart};
        }
        FreeLibrary(k);
        return ok;
    }

    bool disk_free_space(std::string_view root, disk_geometry_t& out) override
    {
        DWORD spc, bps, fc, tc;
        if (!GetDiskFreeSpaceA(z(root).c_str(), &spc, &bps, &fc, &tc))
            return false;
        // Free bytes are the first three multiplied: 8 sectors of 512 bytes and 1000 free clusters
        // make 4096000. Multiply in 64 bits, since 2000000 such clusters already pass 4 GiB.
        out = {spc, bps, fc, tc};
        return true;
    }

    // On the NT family the process must have its shutdown privilege enabled, or the call fails.
    // True means only that the shutdown has begun, so the program still runs on for a while.
    bool restart_system() override { return ExitWindowsEx(EWX_REBOOT, 0) != 0; }
};

} // namespace

System& System::real()
{
    static Win32System instance;
    return instance;
}

} // namespace platform
