#include "fsutil/fsutil.h"

#include "fsutil/drive_letters.h"
#include "platform/platform.h"

#include <array>
#include <numeric>
#include <vector>

namespace fsutil {


namespace {

// 0 means not yet measured. Used from one thread at a time.
std::array<std::uint32_t, 26> g_clusters;

// The 9x family reports no cluster size that can be trusted on large
// drives: watch the free space fall while one-byte files are written.
std::uint32_t measure_cluster(const std::string& root)
{
    // The low part is asked with a high-part output: without one, 4 GiB or
    // more would read as 0xFFFFFFFF.
    std::uint32_t high = 0;
    std::uint32_t g = 32768;
    std::vector<std::string> names;
    for (int pass = 0; pass < 20; ++pass) {
        g = std::gcd(g, free_bytes(root, &high));
        std::string name;
        if (make_scratch_file(root.c_str(), "tmp", name)) {
            names.push_back(name);
            if (platform::file_ptr f = platform::files().open(name, platform::access_write, platform::share_none,
                                                              platform::open_existing)) {
                std::uint32_t put = 0;
                f->write(".", 1, put);
            }
        }
        if (pass == 19)
            g = std::gcd(g, free_bytes(root, &high));
    }
    for (const std::string& n : names)
        platform::files().delete_file(n);
    return g;
}

} // namespace

void reset_caches()
{
    g_clusters = {};
    detail::reset_drive_type_cache();
}

std::uint32_t disk_usage(std::uint32_t size, std::uint32_t unit)
{
    if (unit == 0)
        return size;
    if (size == 0)
        return unit + 400;
    std::uint32_t rest = size % unit;
    return size + (rest ? unit - rest : 0) + 400;
}

bool is_win98_family()
{
    platform::os_version_t v;
    return platform::sys().os_version(v) && v.platform_id == platform::platform_win9x && v.minor >= 10;
}

std::uint32_t drive_cluster_size(std::string_view path)
{
    std::string canonical(path);
    if (!path_long_name(canonical))
        return 1;
    std::size_t root_end = path_root_end(canonical);
    if (root_end == npos)
        return 1;
    std::string root = canonical.substr(0, root_end);
    int slot = detail::letter_slot(root[0]);
    if (slot >= 0 && root[0] != '\\' && g_clusters[static_cast<std::size_t>(slot)] != 0)
        return g_clusters[static_cast<std::size_t>(slot)];
    std::uint32_t unit;
    if (is_win98_family() && drive_type(root) != platform::drive_removable) {
        unit = measure_cluster(root);
    } else {
        platform::disk_geometry_t g;
        unit = platform::sys().disk_free_space(root, g) ? g.sectors_per_cluster * g.bytes_per_sector : 0;
    }
    if (unit == 0)
        unit = 1;
    if (slot >= 0)
        g_clusters[static_cast<std::size_t>(slot)] = unit;
    return unit;
}

} // namespace fsutil
