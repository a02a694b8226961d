// System facts on Linux, answered as Wine answers them for a Windows program.
#include "platform/system.h"
#include "platform/files.h"
#include "platform/posix/locale.h"
#include "platform/posix/pathmap.h"
#include "platform/posix/restart.h"
#include "platform/time.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace platform {
namespace {

// Mount-table fields that decide a drive type.
struct mount_t {
    std::string point;
    std::string fstype;
    // Linux gives major 0 to file systems without a block device of their own, so drive_type asks
    // sysfs only when this is not 0.
    unsigned major = 0, minor = 0;
};

// Undoes the octal escapes (\040 for a blank) of /proc/self/mountinfo.
std::string unescape(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape needs three characters after the backslash, each an octal digit. For \040 the
        // value runs 0, 4, 32, which is a blank, and i skips the digits. A backslash without such
        // digits is copied unchanged.
        if (s[i] == '\\' && i + 3 < s.size()) {
            int v = 0;
            bool ok = true;
            for (int k = 1; k <= 3; ++k) {
                char c = s[i + k];
                if (c < '0' || c > '7') {
                    ok = false;
                    break;
                }
                v = v * 8 + (c - '0');
            }
            if (ok) {
                out += static_cast<char>(v);
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// The mount that holds `host`: the longest mount point that prefixes it.
bool mount_of(const std::string& host, mount_t& best)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string id, parent, devno, root, point, tok;
        // A line starts with the mount id, the parent id, major:minor, the root within the file
        // system and the mount point. Options and a varying number of optional fields follow up to
        // a lone "-", and the file system type comes right after it.
        ls >> id >> parent >> devno >> root >> point;
        while (ls >> tok && tok != "-") {
        }
        std::string fstype;
        ls >> fstype;
        point = unescape(point);
        // The match has to end at a path component: /mnt/cd holds /mnt/cd/a but not /mnt/cdrom.
        // The root "/" is let through separately, since the character after it is already part of
        // a name.
        bool prefix = host.compare(0, point.size(), point) == 0 &&
                      (point == "/" || host.size() == point.size() || host[point.size()] == '/');
        // With >= the later of two mounts on the same point wins, which is the one mounted over
        // the other.
        if (prefix && (!found || point.size() >= best.point.size())) {
            best.point = point;
            best.fstype = fstype;
            std::sscanf(devno.c_str(), "%u:%u", &best.major, &best.minor);
            found = true;
        }
    }
    return found;
}

bool sysfs_removable(unsigned major, unsigned minor)
{
    // A partition's flag lives on its disk, one level up.
    std::string base = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    // The sysfs entry is a symbolic link into the device tree, so ".." leads to the parent of the
    // real device. For a partition such as sda1 the first path does not open and the second reads
    // the flag of sda.
    for (const char* rel : {"/removable", "/../removable"}) {
        std::ifstream f(base + rel);
        int v = 0;
        if (f >> v)
            return v == 1;
    }
    return false;
}

// Gives the real host path of a Windows root, or an empty string when it maps to nothing that
// exists. Links are resolved because mount_of compares paths as text: a drive that is a symbolic
// link would otherwise be taken for part of the file system holding the link. If realpath fails,
// the unresolved path is used.
std::string host_of_root(std::string_view root)
{
    auto host = posix::to_host(root);
    if (!host || !host->exists)
        return {};
    char real[PATH_MAX];
    return realpath(host->path.c_str(), real) ? std::string(real) : host->path;
}

class PosixSystem final : public System {
public:
    std::uint32_t tick_count() override
    {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // The cut to 32 bits makes the count wrap after 2^32 ms, about 49.7 days, so intervals are
        // to be taken by unsigned subtraction. The monotonic clock keeps them unaffected when the
        // date is set.
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000);
    }

    std::uint64_t system_time_as_file_time() override
    {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return file_time_from_unix(ts.tv_sec, ts.tv_nsec);
    }

    bool os_version(os_version_t& out) override
    {
        // What Wine reports to a program without a manifest by default.
        out = {6, 1, 7601, platform_nt};
        return true;
    }

    std::uint32_t default_lcid() override { return posix::lcid_from_environment(); }
    // Wine's default ANSI code page here is 1252, which has no lead bytes.
    bool is_lead_byte(unsigned char) override { return false; }

    std::string temp_path() override
    {
        const char* t = std::getenv("TMPDIR");
        std::string dir = (t && *t) ? t : "/tmp";
        std::string w = posix::to_windows(dir);
        // Callers can append a file name directly, because the path is made to end in a backslash.
        if (w.back() != '\\')
            w += '\\';
        return w;
    }

    std::string windows_directory() override { return "C:\\windows"; }
    std::string system_directory() override { return "C:\\windows\\system32"; }

    std::string current_directory() override
    {
        char buf[PATH_MAX];
        // getcwd fails when the directory has been removed or its path does not fit; the root of
        // Z: then stands in.
        return getcwd(buf, sizeof buf) ? posix::to_windows(buf) : std::string("Z:\\");
    }

    bool set_current_directory(std::string_view path) override
    {
        auto host = posix::to_host(path);
        if (!host || !host->exists) {
            set_last_error(error_path_not_found);
            return false;
        }
        // This moves the whole process, all its threads included. A path that exists but cannot be
        // entered is reported as access denied, whatever errno says.
        if (chdir(host->path.c_str()) != 0) {
            set_last_error(error_access_denied);
            return false;
        }
        return true;
    }

    std::string module_path() override
    {
        char buf[PATH_MAX];
        // readlink writes no terminating zero, so the string is built from the returned length.
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0)
            return {};
        return posix::to_windows(std::string(buf, static_cast<std::size_t>(n)));
    }

    // Decides by file system type first, as optical, network and memory file systems are known by
    // name, and asks the device's removable flag only for the rest. A root that does not exist
    // gives drive_no_root_dir; one whose mount is not found counts as fixed.
    std::uint32_t drive_type(std::string_view root) override
    {
        std::string host = host_of_root(root);
        if (host.empty())
            return drive_no_root_dir;
        mount_t m;
        if (!mount_of(host, m))
            return drive_fixed;
        const std::string& t = m.fstype;
        if (t == "iso9660" || t == "udf")
            return drive_cdrom;
        if (t == "nfs" || t == "nfs4" || t == "cifs" || t == "smb3" || t == "smbfs" || t == "fuse.sshfs" ||
            t == "sshfs" || t == "9p")
            return drive_remote;
        if (t == "tmpfs" || t == "ramfs")
            return drive_ramdisk;
        if (m.major != 0 && sysfs_removable(m.major, m.minor))
            return drive_removable;
        return drive_fixed;
    }

    bool disk_free_space_ex(std::string_view root, disk_space_t& out) override
    {
        std::string host = host_of_root(root);
        struct statvfs sv;
        if (host.empty() || statvfs(host.c_str(), &sv) != 0) {
            set_last_error(error_path_not_found);
            return false;
        }
        // f_bavail leaves out the blocks reserved for root, so the caller's share can be smaller
        // than free_total. Counts are in units of f_frsize.
        out.free_to_caller = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
        out.total = static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize;
        out.free_total = static_cast<std::uint64_t>(sv.f_bfree) * sv.f_frsize;
        return true;
    }

    bool disk_free_space(std::string_view root, disk_geometry_t& out) override
    {
        std::string host = host_of_root(root);
        struct statvfs sv;
        if (host.empty() || statvfs(host.c_str(), &sv) != 0) {
            set_last_error(error_path_not_found);
            return false;
        }
        // Sectors are given as 512 bytes and the cluster size follows from the unit: 4096 bytes
        // make 8 sectors per cluster. A unit below 512 counts as one sector.
        std::uint64_t unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
        out.bytes_per_sector = 512;
        out.sectors_per_cluster = static_cast<std::uint32_t>(unit >= 512 ? unit / 512 : 1);
        // The geometry has 32-bit counts, so larger ones are held at the maximum instead of
        // wrapping to a small number. With 4096-byte clusters that limit is reached at 16 TiB.
        auto clamp = [](std::uint64_t v) { return static_cast<std::uint32_t>(v > 0xFFFFFFFFu ? 0xFFFFFFFFu : v); };
        out.free_clusters = clamp(sv.f_bavail);
        out.total_clusters = clamp(sv.f_blocks);
        return true;
    }

    bool restart_system() override
    {
        // A Linux session is not restarted by a patcher: what waits for the
        // restart is what the Wine prefix would do when it next starts.
        return posix::restart_prefix(std::cerr);
    }
};

} // namespace

System& System::real()
{
    static PosixSystem instance;
    return instance;
}

} // namespace platform
