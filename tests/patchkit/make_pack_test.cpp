// patchkit make's packing on both builds (the proof aside): files of any
// size up to the format's limit, streamed through the compressor, and the
// names the patcher refuses, refused while planning.
#include "test_support.h"

#include "platform/files.h"
#include "platform/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

using testing_support::TempDir;

namespace {

std::string q(const std::string& s) { return "\"" + s + "\""; }
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int patchkit(const std::string& args, std::string* out)
{
    return testing_support::run_program(testing_support::built_program("patchkit"), args, out);
}

// A file of `size` bytes that costs no disk: its end set past what is
// written, with `head` at its start and `tail` at its end.
void sparse_file(const std::string& path, std::uint64_t size, const std::string& head = "", const std::string& tail = "")
{
    platform::file_ptr f = platform::files().open(path, platform::access_read | platform::access_write, platform::share_none,
                                                  platform::create_always);
    ASSERT_TRUE(f);
    std::uint32_t put = 0;
    ASSERT_TRUE(f->write(head.data(), static_cast<std::uint32_t>(head.size()), put));
    ASSERT_EQ(f->seek(static_cast<std::int64_t>(size - tail.size()), platform::seek_begin), static_cast<std::int64_t>(size - tail.size()));
    if (!tail.empty()) {
        ASSERT_TRUE(f->write(tail.data(), static_cast<std::uint32_t>(tail.size()), put));
    }
    ASSERT_TRUE(f->set_end());
    ASSERT_EQ(f->size(), static_cast<std::int64_t>(size));
}

platform::file_time_t write_time(const std::string& path)
{
    platform::file_ptr f = platform::files().open(path, platform::access_read, platform::share_read, platform::open_existing);
    platform::file_time_t t = 0;
    return f && f->get_times(nullptr, nullptr, &t) ? t : 0;
}

bool set_write_time(const std::string& path, platform::file_time_t t)
{
    platform::file_ptr f = platform::files().open(path, platform::access_write, platform::share_none, platform::open_existing);
    return f && f->set_times(nullptr, nullptr, &t);
}

// The UTC file time of a moment of this machine's local time.
platform::file_time_t local_moment(int y, unsigned m, unsigned d, int hour, int minute, int second)
{
    using namespace std::chrono;
    auto days_since_1970 = sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
    return platform::local_file_time_to_utc(
        platform::file_time_from_unix(static_cast<std::int64_t>(days_since_1970) * 86400 + hour * 3600 + minute * 60 + second));
}

// Bytes that deflate cannot shrink.
std::string noise(std::size_t n, std::uint32_t x)
{
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out += static_cast<char>(x >> 24);
    }
    return out;
}

class Pack : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir.write("old/omra.inf", "[Corvexa]\r\nVersion=1.00\r\n");
        dir.write("new/omra.inf", "[Corvexa]\r\nVersion=1.10\r\n");
        dir.write("old/Game.exe", "MZ program");
        dir.write("new/Game.exe", "MZ program");
    }
    int make(const std::string& extra, std::string& out)
    {
        return patchkit("make " + q(dir / "old") + " " + q(dir / "new") + " -o " + q(dir / "patch") + " --no-verify --force " +
                            extra,
                        &out);
    }
    TempDir dir;
};

// Large files go through the compressor in pieces: each comes out whole
// (the patcher's check decodes every entry against its CRC-32), at sizes
// that end on a piece, inside one, past 2 GiB, and at the format's last
// size; a file deflate does not shrink is stored.
TEST_F(Pack, LargeFilesArePackedUpToTheFormatsLimit)
{
    const std::uint64_t mib = 1u << 20;
    struct case_t {
        const char* name;
        std::uint64_t size;
        std::string head, tail;
        const char* method; // as the listing names it
    } cases[] = {
        {"pieces.bin", 32 * mib, noise(5 * mib, 1), "end", "deflated"},     // ends on a piece
        {"odd.bin", 17 * mib + 12345, noise(300000, 2), noise(70000, 3), "deflated"},
        {"noise.bin", 20 * mib + 1, noise(20 * mib + 1, 4), "", "stored"},  // deflate does not shrink it
        {"big.bin", 2 * 1024 * mib + 1, "head", "tail", "deflated"},       // read whole, it could not be
        {"limit.bin", 0xFFFFFFFEull, "first", "last", "deflated"},
    };
    for (const case_t& c : cases)
        sparse_file(dir / (std::string("new\\") + c.name), c.size, c.head, c.tail);
    std::string out;
    ASSERT_EQ(make("--threads 3", out), 0) << out;
    ASSERT_EQ(patchkit("check " + q(dir / "patch"), &out), 0) << out;
    std::string listing;
    ASSERT_EQ(patchkit("list " + q(dir / "patch"), &listing), 0) << listing;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line = listing.substr(listing.find("copy/" + std::string(c.name)) - 60, 60);
        EXPECT_TRUE(has(line, c.method)) << listing;
    }
    // Small ones extracted by the patcher's engine hold the bytes given.
    ASSERT_EQ(patchkit("extract " + q(dir / "patch") + " " + q(dir / "x") + " copy/odd.bin", &out), 0) << out;
    std::string odd;
    ASSERT_TRUE(platform::read_whole_file(dir / "x\\odd.bin", odd));
    ASSERT_EQ(odd.size(), 17 * mib + 12345);
    EXPECT_EQ(odd.substr(0, 300000), noise(300000, 2));
    EXPECT_EQ(odd.substr(odd.size() - 70000), noise(70000, 3));
    EXPECT_EQ(odd.substr(300000, odd.size() - 370000), std::string(odd.size() - 370000, '\0'));
}

TEST_F(Pack, FilesBeyondTheFormatAreRefusedWhilePlanning)
{
    ASSERT_TRUE(platform::files().create_directory(dir / "new\\data"));
    sparse_file(dir / "new\\data\\huge.bin", 0xFFFFFFFFull);
    std::string out;
    EXPECT_EQ(make("", out), 1) << out;
    EXPECT_TRUE(has(out, "data\\huge.bin: 4294967295 bytes; an archive without Zip64 holds files of at most 4294967294 bytes")) << out;
    EXPECT_FALSE(has(out, "packed")) << out;
    EXPECT_FALSE(platform::file_exists(dir / "patch"));
}

// A name the patcher's archive engine would refuse is refused with the
// other bad names, before anything is packed. Native only: Windows' own
// calls (and Wine's) open the device for such a name, so the Windows build
// cannot make the fixture.
#ifndef _WIN32
TEST_F(Pack, NamesThePatcherRefusesAreRefusedWhilePlanning)
{
    for (const char* name : {"CON.txt", "aux", "LPT1.dat", "nul .log"}) {
        SCOPED_TRACE(name);
        testing_support::remove_tree(dir / "new\\d");
        dir.write(std::string("new/d/") + name, "x");
        std::string out;
        EXPECT_EQ(make("--dry-run", out), 1) << out;
        EXPECT_TRUE(has(out, "a name Windows cannot hold (device name)")) << out;
        EXPECT_EQ(make("", out), 1) << out;
        EXPECT_FALSE(has(out, "packed")) << out;
        EXPECT_FALSE(platform::file_exists(dir / "patch"));
    }
}
#endif

// Each file's entry carries NEW's time, as the patcher's engine stamps it on
// the file it writes: local time to its two seconds, held within what the
// DOS date holds. The scripts and folders keep the fixed date, so the same
// trees give the same bytes, and a file's new time shows in its entry.
TEST_F(Pack, EntriesCarryNewsFileTimes)
{
    struct case_t {
        const char* name;
        platform::file_time_t given, extracted;
    } cases[] = {
        {"odd.txt", local_moment(2024, 5, 6, 7, 8, 9), local_moment(2024, 5, 6, 7, 8, 8)},
        {"even.txt", local_moment(2031, 12, 31, 23, 59, 58), local_moment(2031, 12, 31, 23, 59, 58)},
        {"before1980.txt", local_moment(1975, 6, 1, 12, 0, 0), local_moment(1980, 1, 1, 0, 0, 0)},
        {"after2107.txt", local_moment(2150, 1, 1, 0, 0, 0), local_moment(2107, 12, 31, 23, 59, 58)},
    };
    for (const case_t& c : cases) {
        dir.write(std::string("new/data/") + c.name, c.name);
        ASSERT_TRUE(set_write_time(dir / (std::string("new\\data\\") + c.name), c.given));
    }
    std::string out, first, second;
    ASSERT_EQ(make("", out), 0) << out;
    ASSERT_TRUE(platform::read_whole_file(dir / "patch", first));
    ASSERT_EQ(patchkit("extract " + q(dir / "patch") + " " + q(dir / "x") + " --recurse copy", &out), 0) << out;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write_time(dir / (std::string("x\\data\\") + c.name)), c.extracted);
    }
    // The scripts are made afresh each time: the fixed date.
    ASSERT_EQ(patchkit("extract " + q(dir / "patch") + " " + q(dir / "y") + " --recurse ldl", &out), 0) << out;
    EXPECT_EQ(write_time(dir / "y\\language.ldl"), local_moment(1980, 1, 1, 0, 0, 0));

    ASSERT_EQ(make("", out), 0) << out;
    ASSERT_TRUE(platform::read_whole_file(dir / "patch", second));
    EXPECT_TRUE(first == second) << "the same trees give the same bytes";
    ASSERT_TRUE(set_write_time(dir / "new\\data\\odd.txt", local_moment(2024, 5, 6, 7, 8, 20)));
    ASSERT_EQ(make("", out), 0) << out;
    ASSERT_TRUE(platform::read_whole_file(dir / "patch", second));
    EXPECT_EQ(second.size(), first.size());
    EXPECT_FALSE(first == second);
}

} // namespace
