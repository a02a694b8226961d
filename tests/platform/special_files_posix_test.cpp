// What stands at a file's path may be no file at all on Linux: a FIFO, a
// device or a socket. None of them opens as a file, and no call waits on
// one: a FIFO without a writer would hold an open or a read for ever, and
// /dev/zero reads for ever. Each case runs in a child that an alarm ends,
// so that a hang fails the test instead of stopping the suite.
#ifndef _WIN32
#include "platform/files.h"
#include "platform/ini.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace platform;
using testing_support::TempDir;

namespace {

enum kind_t { fifo, zero_device, null_device, socket_file };

const char* name_of(kind_t k)
{
    return k == fifo ? "a FIFO" : k == zero_device ? "a link to /dev/zero" : k == null_device ? "a link to /dev/null"
                                                                                             : "a socket";
}

// Makes the special file at `path` (a Windows path of the temporary folder).
bool make_special(kind_t kind, const std::string& path)
{
    std::string host = testing_support::host_path(path);
    switch (kind) {
    case fifo:
        return ::mkfifo(host.c_str(), 0666) == 0;
    case zero_device:
        return ::symlink("/dev/zero", host.c_str()) == 0;
    case null_device:
        return ::symlink("/dev/null", host.c_str()) == 0;
    case socket_file: {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (host.size() >= sizeof addr.sun_path)
            return false;
        std::strcpy(addr.sun_path, host.c_str());
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        return s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    }
    return false;
}

// The special file is still what it was.
bool still_special(kind_t kind, const std::string& path)
{
    struct stat st;
    if (::stat(testing_support::host_path(path).c_str(), &st) != 0)
        return false;
    return kind == fifo ? S_ISFIFO(st.st_mode) : kind == socket_file ? S_ISSOCK(st.st_mode) : S_ISCHR(st.st_mode);
}

// In the child: a few seconds, and memory enough for the test but not for
// a read that never ends (not under the address sanitizer, whose shadow
// memory needs more address space than that).
void bounded_child()
{
    ::alarm(10);
#if !defined(__SANITIZE_ADDRESS__)
    rlimit as{std::size_t(1) << 30, std::size_t(1) << 30};
    ::setrlimit(RLIMIT_AS, &as);
#endif
}

#define IN_BOUNDED_CHILD(body)                                                                                        \
    EXPECT_EXIT(                                                                                                       \
        {                                                                                                              \
            bounded_child();                                                                                           \
            body;                                                                                                      \
            std::exit(::testing::Test::HasFailure() ? 1 : 0);                                                          \
        },                                                                                                             \
        ::testing::ExitedWithCode(0), "")

constexpr kind_t all_kinds[] = {fifo, zero_device, null_device, socket_file};

TEST(SpecialFiles, NoneOpensAsAFileAndNoOpenWaits)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct open_t {
        const char* name;
        std::uint32_t access;
        disposition_t disposition;
    } opens[] = {
        {"read", access_read, open_existing},
        {"read and write", access_read_write, open_existing},
        {"write", access_write, open_existing},
        {"open always", access_write, open_always},
        {"create always", access_write, create_always},
        {"truncate", access_read_write, truncate_existing},
    };
    for (kind_t kind : all_kinds) {
        SCOPED_TRACE(name_of(kind));
        IN_BOUNDED_CHILD({
            TempDir dir;
            std::string path = dir / "special";
            ASSERT_TRUE(make_special(kind, path));
            for (const open_t& o : opens) {
                SCOPED_TRACE(o.name);
                EXPECT_FALSE(files().open(path, o.access, share_read | share_write, o.disposition));
                EXPECT_EQ(last_error(), error_access_denied);
                EXPECT_TRUE(still_special(kind, path));
            }
            // Another open still works, and a new file beside it is made.
            EXPECT_TRUE(files().open(dir / "plain", access_write, share_read, create_new));
        });
    }
}

// The version file is an INI file: a special one reads as a file that
// cannot be read (every default) and cannot be written.
TEST(SpecialFiles, AnIniFileThatIsNoFileGivesItsDefaultsAndIsNotWritten)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (kind_t kind : all_kinds) {
        SCOPED_TRACE(name_of(kind));
        IN_BOUNDED_CHILD({
            TempDir dir;
            std::string path = dir / "omra.inf";
            ASSERT_TRUE(make_special(kind, path));
            EXPECT_EQ(profiles().get_string(path, "Corvexa", "Version", "0.0"), "0.0");
            EXPECT_FALSE(profiles().write_string(path, "Corvexa", "Version", "1.1"));
            EXPECT_TRUE(still_special(kind, path));
        });
    }
}

} // namespace
#endif
