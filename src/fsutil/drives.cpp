#include "fsutil/fsutil.h"

#include "fsutil/drive_letters.h"
#include "platform/platform.h"

#include <array>

namespace fsutil {
namespace {

// The flag is separate so that no type value has to stand for "not asked yet".
struct drive_slot_t {
    bool known = false;
    std::uint32_t type = 0;
};
// Filled without a lock: a race only makes two threads store the same answer.
std::array<drive_slot_t, 26> g_drive_types;

} // namespace

void detail::reset_drive_type_cache() { g_drive_types = {}; }

std::uint32_t drive_type(std::string_view path)
{
    std::size_t root = path_root_end(path);
    if (path.empty() || root == npos)
        return platform::drive_no_root_dir;
    std::string_view r = path.substr(0, root);
    // Only a three-character root such as "C:\" has a slot; other roots are asked about each time.
    int slot = r.size() == 3 ? detail::letter_slot(r[0]) : -1;
    if (slot < 0)
        return platform::sys().drive_type(r);
    drive_slot_t& s = g_drive_types[static_cast<std::size_t>(slot)];
    if (!s.known) {
        s.type = platform::sys().drive_type(r);
        s.known = true;
    }
    return s.type;
}

// Selector 1 gives the free space, other values the total. With 5 GiB, high gets 1 and the result
// is 0x40000000; without high the result is 0xFFFFFFFF.
std::uint32_t free_space(std::string_view path, std::uint32_t* high, int selector)
{
    if (high)
        *high = 0;
    std::size_t root = path_root_end(path);
    if (root == npos)
        return 0;
    std::string r(path.substr(0, root));
    platform::os_version_t v;
    bool have_version = platform::sys().os_version(v);
    // On the 9x family only the low word of build is the build number, hence the mask.
    bool extended = have_version && (v.platform_id == platform::platform_nt ||
                                     (v.platform_id == platform::platform_win9x && (v.build & 0xFFFF) >= 1001));
    if (extended) {
        platform::disk_space_t space;
        if (!platform::sys().disk_free_space_ex(r, space))
            return 0;
        std::uint64_t count = selector == 1 ? space.free_to_caller : space.total;
        auto hi = static_cast<std::uint32_t>(count >> 32);
        if (high)
            *high = hi;
        else if (hi != 0)
            return 0xFFFFFFFFu;
        return static_cast<std::uint32_t>(count);
    }
    platform::disk_geometry_t g;
    if (!platform::sys().disk_free_space(r, g))
        return 0;
    std::uint32_t clusters = selector == 1 ? g.free_clusters : g.total_clusters;
    return clusters * g.sectors_per_cluster * g.bytes_per_sector;
}

std::uint32_t free_bytes(std::string_view path, std::uint32_t* high) { return free_space(path, high, 1); }

bool volume_free_bytes(std::string_view directory, std::uint64_t& free)
{
    free = 0;
    std::size_t root = path_root_end(directory);
    if (root == npos)
        return false;
    // The extended query takes any folder of the volume (with its trailing
    // backslash); the older one only a root, and counts in 32 bits.
    std::string folder(directory);
    if (folder.back() != '\\')
        folder += '\\';
    platform::disk_space_t space;
    if (platform::sys().disk_free_space_ex(folder, space)) {
        free = space.free_to_caller;
        return true;
    }
    platform::disk_geometry_t g;
    if (!platform::sys().disk_free_space(directory.substr(0, root), g))
        return false;
    free = std::uint64_t(g.free_clusters) * g.sectors_per_cluster * g.bytes_per_sector;
    return true;
}

std::uint32_t platform_id()
{
    platform::os_version_t v;
    return platform::sys().os_version(v) ? v.platform_id : platform::platform_win32s;
}

// Reads the size from the directory entry without opening the file. It returns the low 32 bits,
// and 0 for a missing file as for an empty one.
std::uint32_t file_size(std::string_view path)
{
    platform::find_data_t d;
    if (!platform::files().find_first(path, d))
        return 0;
    return static_cast<std::uint32_t>(d.size);
}

} // namespace fsutil
