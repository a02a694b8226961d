// System facts and the process's own place: clock, version, directories,
// drives and the system language.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/service.h"

namespace platform {

// Platform identifiers, as GetVersionExA numbers them.
enum : std::uint32_t { platform_win32s = 0, platform_win9x = 1, platform_nt = 2 };

// Drive types, as GetDriveTypeA numbers them.
enum : std::uint32_t {
    drive_unknown = 0,
    drive_no_root_dir = 1,
    drive_removable = 2,
    drive_fixed = 3,
    drive_remote = 4,
    drive_cdrom = 5,
    drive_ramdisk = 6,
};

struct os_version_t {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    std::uint32_t platform_id = 0;
};

struct disk_space_t {
    std::uint64_t free_to_caller = 0;
    std::uint64_t total = 0;
    std::uint64_t free_total = 0;
};

struct disk_geometry_t {
    std::uint32_t sectors_per_cluster = 0;
    std::uint32_t bytes_per_sector = 0;
    std::uint32_t free_clusters = 0;
    std::uint32_t total_clusters = 0;
};

class System {
public:
    virtual ~System() = default;
    static System& real();

    // GetTickCount: milliseconds since the system started, wrapping at 32 bits.
    virtual std::uint32_t tick_count() = 0;
    // GetSystemTimeAsFileTime: the current time in UTC as a FILETIME (100 ns
    // units since the start of 1601).
    virtual std::uint64_t system_time_as_file_time() = 0;
    // GetVersionExA with the 148-byte record; false when the query fails.
    virtual bool os_version(os_version_t& out) = 0;
    // GetSystemDefaultLCID.
    virtual std::uint32_t default_lcid() = 0;
    // IsDBCSLeadByte: whether a byte of the ANSI code page starts a
    // two-byte character (never, in the single-byte code pages).
    virtual bool is_lead_byte(unsigned char c) = 0;

    // GetTempPathA: ends with a backslash.
    virtual std::string temp_path() = 0;
    virtual std::string windows_directory() = 0;
    virtual std::string system_directory() = 0;
    virtual std::string current_directory() = 0;
    virtual bool set_current_directory(std::string_view path) = 0;
    // GetModuleFileNameA of the process's own executable.
    virtual std::string module_path() = 0;

    // GetDriveTypeA of a root ("C:\", "\\server\share\").
    virtual std::uint32_t drive_type(std::string_view root) = 0;
    // GetDiskFreeSpaceExA; false when the query is missing or fails.
    virtual bool disk_free_space_ex(std::string_view root, disk_space_t& out) = 0;
    // GetDiskFreeSpaceA, the classic 32-bit query.
    virtual bool disk_free_space(std::string_view root, disk_geometry_t& out) = 0;

    // ExitWindowsEx(EWX_REBOOT); what a restart means on the platform.
    virtual bool restart_system() = 0;
};

inline System& sys() { return Service<System>::get(); }

// The width of the character at `i` of a text in the ANSI code page: 2 for
// a lead byte with a byte after it, else 1. The lead bytes of every code
// page lie above 0x80, so ASCII is stepped over without asking the system.
inline std::size_t ansi_char_width(std::string_view s, std::size_t i)
{
    auto c = static_cast<unsigned char>(s[i]);
    return (c >= 0x80 && i + 1 < s.size() && sys().is_lead_byte(c)) ? 2 : 1;
}

// A System that passes every call to the one installed before it: fakes
// derive from it and override only what they change.
class SystemForwarder : public System {
public:
    SystemForwarder() : inner_(sys()) {}
    explicit SystemForwarder(System& inner) : inner_(inner) {}
    std::uint32_t tick_count() override { return inner_.tick_count(); }
    std::uint64_t system_time_as_file_time() override { return inner_.system_time_as_file_time(); }
    bool os_version(os_version_t& out) override { return inner_.os_version(out); }
    std::uint32_t default_lcid() override { return inner_.default_lcid(); }
    bool is_lead_byte(unsigned char c) override { return inner_.is_lead_byte(c); }
    std::string temp_path() override { return inner_.temp_path(); }
    std::string windows_directory() override { return inner_.windows_directory(); }
    std::string system_directory() override { return inner_.system_directory(); }
    std::string current_directory() override { return inner_.current_directory(); }
    bool set_current_directory(std::string_view p) override { return inner_.set_current_directory(p); }
    std::string module_path() override { return inner_.module_path(); }
    std::uint32_t drive_type(std::string_view root) override { return inner_.drive_type(root); }
    bool disk_free_space_ex(std::string_view root, disk_space_t& out) override { return inner_.disk_free_space_ex(root, out); }
    bool disk_free_space(std::string_view root, disk_geometry_t& out) override { return inner_.disk_free_space(root, out); }
    bool restart_system() override { return inner_.restart_system(); }

protected:
    System& inner_;
};

} // namespace platform
