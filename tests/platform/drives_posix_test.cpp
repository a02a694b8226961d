// Drive types on Linux come from the mount that holds a drive's directory.
#ifndef _WIN32
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Linux normally mounts tmpfs, which lives in memory, at /dev/shm, so a drive mapped to a
// directory below it must report as a RAM disk.
TEST(PosixDrives, RamDiskFromTmpfs)
{
    struct stat st;
    if (stat("/dev/shm", &st) != 0)
        GTEST_SKIP() << "no /dev/shm here";
    // The process id keeps test processes running at the same time from picking the same
    // directory, which would make mkdir fail.
    std::string dir = "/dev/shm/patcher-drive-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    {
        testing_support::MappedDrive drive('R', platform::path_from_command_line(dir));
        EXPECT_EQ(platform::sys().drive_type("R:\\"), platform::drive_ramdisk);
        platform::disk_space_t space;
        EXPECT_TRUE(platform::sys().disk_free_space_ex("R:\\", space));
        EXPECT_GT(space.total, 0u);
    }
    // The inner block has already destroyed the drive mapping, so its directory goes last.
    rmdir(dir.c_str());
}

TEST(PosixDrives, UnmappedLetterHasNoRoot)
{
    testing_support::TempDir dir;
    testing_support::MappedDrive drive('R', dir.path()); // a prefix of its own, without K:
    EXPECT_EQ(platform::sys().drive_type("K:\\"), platform::drive_no_root_dir);
    // An unmapped drive counts as a missing path, not a missing file, even for a name directly
    // below its root.
    EXPECT_FALSE(platform::files().open("K:\\x", platform::access_read, platform::share_read, platform::open_existing));
    EXPECT_EQ(platform::last_error(), platform::error_path_not_found);
}

TEST(PosixDrives, ZIsTheHostRootAndHostPathsTakeThatForm)
{
    EXPECT_EQ(platform::path_from_command_line("/home/u/Games/Prod"), "Z:\\home\\u\\Games\\Prod");
    EXPECT_EQ(platform::path_from_command_line("C:\\Games\\Prod"), "C:\\Games\\Prod");
    // A relative path gets no drive; only its slashes turn.
    EXPECT_EQ(platform::path_from_command_line("Games/Prod"), "Games\\Prod");
    // Shown back in the form the user gave.
    EXPECT_EQ(platform::path_for_display("Z:\\home\\u\\Games"), "/home/u/Games");
    EXPECT_EQ(platform::path_for_display("C:\\Games"), "C:\\Games");
    EXPECT_NE(platform::files().get_attributes("Z:\\proc\\self"), platform::invalid_attributes);
}

} // namespace
#endif
