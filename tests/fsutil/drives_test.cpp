#include "fsutil/fsutil.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <map>

using namespace fsutil;
using testing_support::FakeSystem;
using testing_support::TempDir;

namespace {

// A machine whose drives a test describes; it counts what is asked of it.
class FakeDrives : public FakeSystem {
public:
    // A root that is not in the map answers drive_fixed, so a test lists just the drives that
    // differ. The key must match the root as asked, trailing backslash and case included.
    std::map<std::string, std::uint32_t> types; // by root as asked
    int type_queries = 0;
    platform::disk_space_t space{};
    bool space_ex_ok = true;
    // The first two numbers multiply to the cluster size, 8 * 512 = 4096 bytes; the last two are
    // the free and total clusters.
    platform::disk_geometry_t geometry{8, 512, 1000, 2000};
    bool geometry_ok = true;
    int geometry_queries = 0;
    // For measuring on the 9x family: the free space falls by `per_file`
    // each time a scratch file gets its byte.
    std::uint32_t per_file = 0;
    std::uint64_t free_start = 0;

    std::uint32_t drive_type(std::string_view root) override
    {
        ++type_queries;
        auto it = types.find(std::string(root));
        return it == types.end() ? platform::drive_fixed : it->second;
    }
    bool disk_free_space_ex(std::string_view root, platform::disk_space_t& out) override
    {
        out = space;
        return space_ex_ok;
    }
    bool disk_free_space(std::string_view root, platform::disk_geometry_t& out) override
    {
        // Counted even when the query is set to fail, so a test can tell a cached failure from a
        // repeated one.
        ++geometry_queries;
        out = geometry;
        return geometry_ok;
    }
};

// Caches are cleared on both sides so that no answer leaks in from an earlier test or out to a
// later one. The machine is declared before the service that refers to it and is therefore
// destroyed after it.
class Drives : public ::testing::Test {
protected:
    void SetUp() override { reset_caches(); }
    void TearDown() override { reset_caches(); }
    FakeDrives machine;
    platform::ScopedService<platform::System> use{machine};
};

TEST_F(Drives, DriveLettersShareOneCacheSlotInEitherCase)
{
    // Only the upper-case root is listed. The lower-case path still gets the CD-ROM type because
    // the first call filled the slot for that letter; the count of one proves it.
    machine.types["C:\\"] = platform::drive_cdrom;
    EXPECT_EQ(drive_type("C:\\Games\\x"), platform::drive_cdrom);
    EXPECT_EQ(drive_type("c:\\other"), platform::drive_cdrom);
    EXPECT_EQ(machine.type_queries, 1);
}

TEST_F(Drives, UncIsAskedEveryTimeAndRelativeNever)
{
    machine.types["\\\\srv\\share\\"] = platform::drive_remote;
    EXPECT_EQ(drive_type("\\\\srv\\share\\x"), platform::drive_remote);
    EXPECT_EQ(drive_type("\\\\srv\\share\\y"), platform::drive_remote);
    // Two paths on the same share cost two queries, since a UNC root has no letter to cache under.
    // The relative and empty paths below leave the count at 2.
    EXPECT_EQ(machine.type_queries, 2);
    EXPECT_EQ(drive_type("relative\\x"), platform::drive_no_root_dir);
    EXPECT_EQ(drive_type(""), platform::drive_no_root_dir);
    EXPECT_EQ(machine.type_queries, 2);
}

TEST_F(Drives, FreeSpaceOverFourGigabytes)
{
    // The free space is 1 * 2^32 + 0x23456789. Without a place for the high part the answer
    // saturates at 0xFFFFFFFF; with one it splits into 0x23456789 and 1.
    machine.space = {0x1'2345'6789ull, 0x10'0000'0000ull, 0x1'2345'6789ull};
    EXPECT_EQ(free_bytes("C:\\x", nullptr), 0xFFFFFFFFu);
    std::uint32_t high = 0;
    EXPECT_EQ(free_bytes("C:\\x", &high), 0x2345'6789u);
    EXPECT_EQ(high, 1u);
    // The total, 0x10'0000'0000, has a low part of 0 and a high part of 0x10, so a returned 0
    // means nothing until the high part is looked at.
    EXPECT_EQ(free_space("C:\\x", &high, 0), 0u);
    EXPECT_EQ(high, 0x10u);
    EXPECT_EQ(free_bytes("relative", &high), 0u);
    EXPECT_EQ(high, 0u);
}

TEST_F(Drives, FreeSpaceFailureOfTheExtendedQueryGivesZero)
{
    machine.space_ex_ok = false;
    EXPECT_EQ(free_bytes("C:\\", nullptr), 0u);
}

TEST_F(Drives, EarlyWindows95UsesTheClassicQuery)
{
    machine.version = {4, 0, 950, platform::platform_win9x};
    // One byte everywhere makes the two queries easy to tell apart: the classic one gives 1000 *
    // 4096 = 4096000 free bytes, the extended one gives 1.
    machine.space = {1, 1, 1};
    EXPECT_EQ(free_bytes("C:\\", nullptr), 1000u * 8 * 512);
    EXPECT_EQ(free_space("C:\\", nullptr, 0), 2000u * 8 * 512);
    machine.version.build = 1111; // OSR2 has the extended query
    EXPECT_EQ(free_bytes("C:\\", nullptr), 1u);
}

TEST_F(Drives, PlatformAndFileSize)
{
    EXPECT_EQ(platform_id(), platform::platform_nt);
    machine.version.platform_id = platform::platform_win9x;
    EXPECT_EQ(platform_id(), platform::platform_win9x);
    TempDir dir;
    dir.write("f.bin", std::string(1234, 'x'));
    EXPECT_EQ(file_size(dir / "f.bin"), 1234u);
    // A pattern is accepted too and gives the size of the file it matches; a name that matches
    // nothing gives 0.
    EXPECT_EQ(file_size(dir / "*.bin"), 1234u);
    EXPECT_EQ(file_size(dir / "missing"), 0u);
}

TEST(DiskUsage, UnitsPlusOverhead)
{
    // Sizes round up to whole units and 400 bytes are added: 4097 takes two units, 8192 + 400 =
    // 8592. Size 0 is still charged one unit, and a unit of 0 returns the size unchanged, with no
    // overhead.
    struct { std::uint32_t size, unit, usage; } cases[] = {
        {1, 4096, 4496}, {4096, 4096, 4496}, {4097, 4096, 8592}, {0, 4096, 4496}, {123, 0, 123}, {0, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(disk_usage(c.size, c.unit), c.usage) << c.size << " in units of " << c.unit;
}

TEST_F(Drives, ClusterSizeAskedOncePerDrive)
{
    TempDir dir;
    std::string root = dir.path().substr(0, 3);
    EXPECT_EQ(drive_cluster_size(dir.path()), 8u * 512);
    std::string other_case = dir.path();
    // Flipping bit 0x20 changes the case of an ASCII letter in either direction, so this works
    // whichever case the path starts with.
    other_case[0] = static_cast<char>(other_case[0] ^ 0x20);
    EXPECT_EQ(drive_cluster_size(other_case), 8u * 512);
    EXPECT_EQ(machine.geometry_queries, 1);
}

TEST_F(Drives, ClusterQueryFailureGivesOneAndIsCached)
{
    machine.geometry_ok = false;
    EXPECT_EQ(drive_cluster_size("C:\\"), 1u);
    // The query would succeed from here on, yet the answer stays 1: the failure was stored for the
    // drive and holds until the caches are reset.
    machine.geometry_ok = true;
    EXPECT_EQ(drive_cluster_size("C:\\"), 1u);
    EXPECT_EQ(drive_cluster_size("relative"), 1u);
}

TEST(Win98Family, FromTheVersion)
{
    FakeSystem s;
    platform::ScopedService<platform::System> use(s);
    s.version = {4, 10, 1998, platform::platform_win9x};
    EXPECT_TRUE(is_win98_family());
    s.version = {4, 0, 950, platform::platform_win9x};
    EXPECT_FALSE(is_win98_family());
    s.version = {5, 10, 0, platform::platform_nt};
    EXPECT_FALSE(is_win98_family());
    // This version number belongs to the family, so the false result below comes from the failed
    // version query alone.
    s.version = {4, 90, 3000, platform::platform_win9x};
    s.version_ok = false;
    EXPECT_FALSE(is_win98_family());
}

// Windows 98 on a drive whose free space falls by one cluster per scratch
// file; the free space passes 4 GiB, so only its low part is watched.
class Win98Drive : public FakeDrives {
public:
    // The root must end in a backslash, because the search pattern is appended to it directly.
    explicit Win98Drive(std::string root_dir) : dir_(std::move(root_dir)) {}
    bool disk_free_space_ex(std::string_view, platform::disk_space_t& out) override
    {
        // Adds up bytes, not files. With one byte in each scratch file the sum equals their
        // number, so three files lower the free space by 3 * per_file.
        std::uint64_t written = 0;
        platform::find_data_t d;
        if (auto f = platform::files().find_first(dir_ + "*.tmp", d)) {
            do
                written += d.size;
            while (f->next(d));
        }
        std::uint64_t free = free_start - written * per_file;
        out = {free, free * 2, free};
        return true;
    }

private:
    std::string dir_;
};

TEST(ClusterMeasure, Windows98WatchesTheFreeSpaceFall)
{
    reset_caches();
#ifdef _WIN32
    const std::string root = "C:\\"; // the test run's own Wine prefix
#else
    TempDir dir;
    testing_support::MappedDrive drive('Q', dir.path());
    const std::string root = drive.root();
#endif
    Win98Drive machine(root);
    platform::ScopedService<platform::System> use(machine);
    machine.version = {4, 10, 2222, platform::platform_win9x};
    machine.advance_tick = true;
    machine.per_file = 4096;
    // The low part starts at 40960, enough for ten falls of 4096 before it wraps below zero.
    machine.free_start = 0x1'0000'0000ull + 40960; // over 4 GiB: only the low part counts
    EXPECT_EQ(drive_cluster_size(root + "Games\\x.dat"), 4096u);
    {
        platform::find_data_t d;
        EXPECT_FALSE(platform::files().find_first(root + "*.tmp", d)) << "scratch files are deleted";
    }
    std::string lower = root;
    lower[0] = static_cast<char>(lower[0] | 0x20);
    EXPECT_EQ(drive_cluster_size(lower), 4096u) << "cached per letter";
    reset_caches();
}

TEST(ClusterMeasure, RemovableDrivesAreNotMeasured)
{
    reset_caches();
    FakeDrives machine;
    platform::ScopedService<platform::System> use(machine);
    machine.version = {4, 10, 2222, platform::platform_win9x};
    machine.types["R:\\"] = platform::drive_removable;
    // The version alone would call for measuring, but per_file is 0 here and no fall could be
    // seen. The 4096 can only come from the geometry query, which the count confirms.
    EXPECT_EQ(drive_cluster_size("R:\\x"), 8u * 512);
    EXPECT_EQ(machine.geometry_queries, 1);
    reset_caches();
}

} // namespace
