/*
 * Tests reading version texts from files, comparing versions and write times, and printing
 * versions through the patchkit program. One table of fixture files drives two tests: the first
 * asks file_version_copy for the text, the second runs platform::pe_file_version over the bytes
 * and sets its answer against platform::file_version. Rows whose Windows answer may differ carry a
 * wine text, so on Windows the first test skips them and the second expects that text or leaves
 * the system out. The other tests state their expected values in place and use TempDir for files
 * made on the spot.
 */
#include "fsutil/fsutil.h"
#include "platform/version.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace fsutil;
using testing_support::TempDir;

namespace {

std::string fixture(const char* name) { return testing_support::test_data_dir() + "\\fsutil\\" + name; }

// A row with two initialisers leaves wine null, which means that the system must give the same
// answer as the reader.
struct version_case_t {
    const char* file;
    const char* text; // null: no version resource
    // How the version API under Wine differs on a damaged file: "crash" when
    // it reads outside the file itself (it is then not asked), else its text.
    const char* wine = nullptr;
};

// Built by tests/data/fsutil/make_fixtures.sh; the damaged ones by damage.py.
const version_case_t version_cases[] = {
    {"v32.dll", "1.0.0.57"},
    {"v64.dll", "65535.0.65535.2"},
    {"game.exe", "2.5.0.1310"},
    {"noversion.dll", nullptr},
    {"id2.dll", nullptr}, // the version resource must be number 1
    {"truncated.dll", nullptr, "0.0.0.0"}, // the missing bytes read as zeros
    {"cyclic.dll", nullptr},
    {"cyclic2.dll", nullptr},
    {"outside.dll", nullptr, "crash"},
    {"hugesize.dll", nullptr},
    {"badlfanew.dll", nullptr},
    {"novalue.dll", nullptr},
    {"manyentries.dll", nullptr},
    {"make_fixtures.sh", nullptr},
};

TEST(FileVersion, FixturesGiveTheirVersionText)
{
    for (const auto& c : version_cases) {
#ifdef _WIN32
        if (c.wine) // the system's own answer; see ReaderAgreesWithTheSystem
            continue;
#endif
        auto text = file_version_copy(fixture(c.file));
        if (c.text) {
            // The assertion ends the test before the next line could dereference an empty result.
            ASSERT_TRUE(text) << c.file;
            EXPECT_EQ(*text, c.text) << c.file;
        } else {
            EXPECT_FALSE(text) << c.file << " gave " << text.value_or("");
        }
    }
    // A missing file differs from a file without a version: it gives the text "0", while
    // noversion.dll gives no value.
    EXPECT_EQ(file_version_copy(fixture("missing.dll")).value_or("none"), "0");
}

// Each half of ms and ls is one part, high half first: ms 0x00020005 and ls 0x0000051E give
// 2.5.0.1310. A failed read becomes "none", so that failures can be compared as texts too.
std::string text_of(bool ok, const platform::file_version_t& v)
{
    if (!ok)
        return "none";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v.ms >> 16, v.ms & 0xFFFF, v.ls >> 16, v.ls & 0xFFFF);
    return buf;
}

// The resource reader of the Linux build against the version API of the
// Windows build: on Windows both run on every fixture and must agree, except
// where the API is known to read what is not in the file.
TEST(FileVersion, ReaderAgreesWithTheSystem)
{
    for (const auto& c : version_cases) {
        std::string bytes;
        ASSERT_TRUE(platform::read_whole_file(fixture(c.file), bytes)) << c.file;
        platform::file_version_t by_reader, by_system;
        std::string reader = text_of(platform::pe_file_version(bytes.data(), bytes.size(), by_reader), by_reader);
        // The reader is held to the table in both builds, so for truncated.dll it must say "none"
        // even where the system says 0.0.0.0.
        EXPECT_EQ(reader, c.text ? c.text : "none") << c.file;
#ifdef _WIN32
        // This has to come before the call below, because the system must not be given such a
        // file.
        if (c.wine && std::string_view(c.wine) == "crash")
            continue;
        std::string system = text_of(platform::file_version(fixture(c.file), by_system), by_system);
        EXPECT_EQ(system, c.wine ? c.wine : reader) << c.file;
#else
        std::string system = text_of(platform::file_version(fixture(c.file), by_system), by_system);
        EXPECT_EQ(system, reader) << c.file;
#endif
    }
}

TEST(FileVersion, EveryCutOfAGoodFileIsSafe)
{
    std::string bytes;
    ASSERT_TRUE(platform::read_whole_file(fixture("v64.dll"), bytes));
    platform::file_version_t v;
    // The cuts run from 0 bytes to one byte short of the whole. Their results are not checked, but
    // the complete file must still be read afterwards.
    for (std::size_t n = 0; n < bytes.size(); ++n)
        platform::pe_file_version(bytes.data(), n, v); // must neither crash nor read past n
    EXPECT_TRUE(platform::pe_file_version(bytes.data(), bytes.size(), v));
}

TEST(FileVersion, BufferSizes)
{
    char buf[5];
    std::uint32_t size = sizeof buf;
    // On success the return value is the caller's own buffer, not a new string.
    EXPECT_EQ(file_version_text(fixture("v32.dll"), buf, &size), buf);
    EXPECT_STREQ(buf, "1.0.");
    EXPECT_EQ(size, 9u);
    char big[100];
    size = sizeof big;
    EXPECT_EQ(file_version_text(fixture("v32.dll"), big, &size), big);
    EXPECT_STREQ(big, "1.0.0.57");
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(file_version_text(fixture("noversion.dll"), big, &size), nullptr);
    // Two bytes just hold "0" and its terminator, so nothing is cut and size stays 2.
    size = 2;
    EXPECT_EQ(file_version_text(fixture("nothing-here"), buf, &size), buf);
    EXPECT_STREQ(buf, "0");
    EXPECT_EQ(size, 2u);
}

TEST(VersionCompare, Texts)
{
    struct {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"2.0.0.0", "10.0", -1},   {"10.0", "2.0.0.0", 1},     {"1.2.3", "1.2.3.0", 0},
        {"1.2", "1.2.0.0", 0},     {"1.10", "1.9", 1},         {"0", "0.0.0.1", -1},
        {"1.0.0.57", "1.0.0.57", 0}, {" 1.+2", "1.2", 0},      {"1.-1", "1.0", -1},
        {"1.x", "1.0", 0},         {"1..2", "1.0.2", 0},       {nullptr, "0", 1},
        {"0", nullptr, -1},        {nullptr, nullptr, -2},     {nullptr, "1.0", 0},
        {"1.0", nullptr, 0},       {"", "0", 1},               {"0", "", -1},
        {"", nullptr, 0},          {nullptr, "", 0},           {"", "", 0},
        {"65535.65535.65535.65535", "65535.65535.65535.65534", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compare_version_texts(c.a, c.b), c.expected)
            << (c.a ? c.a : "none") << " vs " << (c.b ? c.b : "none");
}

TEST(VersionCompare, Files)
{
    TempDir dir;
    std::string text = dir.write("readme.txt", "no version here");
    EXPECT_EQ(compare_file_versions(fixture("v32.dll"), fixture("game.exe")), -1);
    EXPECT_EQ(compare_file_versions(fixture("v64.dll"), fixture("game.exe")), 1);
    EXPECT_EQ(compare_file_versions(dir / "missing.dll", fixture("v32.dll")), -1);
    // The text file has no version and the missing file counts as "0", so this is the null against
    // "0" case of the table above.
    EXPECT_EQ(compare_file_versions(text, dir / "missing.dll"), 1);
    // Without a version on one side there is nothing to order by, so 0 here does not mean that the
    // versions are equal.
    EXPECT_EQ(compare_file_versions(text, fixture("v32.dll")), 0);
    EXPECT_EQ(compare_file_versions(text, fixture("noversion.dll")), -2);
}

TEST(FileTimes, LastWriteTimesCompare)
{
    TempDir dir;
    std::string a = dir.write("a", "a"), b = dir.write("b", "b");
    platform::file_time_t early = 130000000000000000ULL, late = early + 10000000ULL;
    {
        // Both files are opened with share_none, so the handles are confined to this block and
        // gone before the times are read.
        auto f = platform::files().open(a, platform::access_write, platform::share_none, platform::open_existing);
        ASSERT_TRUE(f && f->set_times(nullptr, nullptr, &early));
        auto g = platform::files().open(b, platform::access_write, platform::share_none, platform::open_existing);
        ASSERT_TRUE(g && g->set_times(nullptr, nullptr, &late));
    }
    EXPECT_EQ(last_write_time(a), early);
    EXPECT_EQ(compare_file_times(a, b), -1);
    EXPECT_EQ(compare_file_times(b, a), 1);
    EXPECT_EQ(compare_file_times(a, a), 0);
    // A missing file has time 0. It therefore counts as older than a, and two missing files
    // compare as equal.
    EXPECT_EQ(last_write_time(dir / "missing"), 0u);
    EXPECT_EQ(compare_file_times(a, dir / "missing"), 1);
    EXPECT_EQ(compare_file_times(dir / "missing", dir / "other"), 0);
    // The time of a file that another open holds for writing can still be read.
    auto held = platform::files().open(a, platform::access_write, platform::share_read | platform::share_write,
                                       platform::open_existing);
    // Nothing was written through held, so the time must still be the one set above.
    EXPECT_EQ(last_write_time(a), early);
}

} // namespace

namespace {

TEST(PatchkitVersion, PrintsEachFilesText)
{
    std::string out;
    std::string kit = testing_support::built_program("patchkit");
    ASSERT_EQ(testing_support::run_program(kit, "version \"" + fixture("game.exe") + "\"", &out), 0);
    // The line end is stripped first, as it may be LF or CR LF. For a single file the program
    // prints the bare text without the path.
    EXPECT_EQ(out.substr(0, out.find_last_not_of("\r\n") + 1), "2.5.0.1310");
    // With several files each text is followed by two spaces and the path. A file without a
    // version or a missing one does not change the exit code, which stays 0.
    ASSERT_EQ(testing_support::run_program(kit,
                                           "version \"" + fixture("v32.dll") + "\" \"" + fixture("noversion.dll") +
                                               "\" \"" + fixture("missing.dll") + "\"",
                                           &out),
              0);
    EXPECT_NE(out.find("1.0.0.57  " + fixture("v32.dll")), std::string::npos) << out;
    EXPECT_NE(out.find("none  " + fixture("noversion.dll")), std::string::npos) << out;
    EXPECT_NE(out.find("0  " + fixture("missing.dll")), std::string::npos) << out;
    // Naming no file at all is a usage error with its own exit code, 2.
    EXPECT_EQ(testing_support::run_program(kit, "version", &out), 2);
}

} // namespace
