// Archives that arrive damaged or tampered with: nothing is written outside
// the destination, and no target is destroyed by an entry that fails.
#include "helpers.h"

#include "fsutil/fsutil.h"

#include <gtest/gtest.h>

using namespace archive;
using namespace archive_test;
using testing_support::TempDir;

namespace {

TEST(Hostile, NamesThatLeaveTheDestinationAreRefusedBeforeAnythingIsCreated)
{
    const char* names[] = {"../escape.txt",  "sub/../../escape.txt", "/abs.txt",   "\\abs.txt", "C:/x.txt",
                           "C:x.txt",        "a:b.txt",              "CON",        "nul.txt",   "dir/COM1.log",
                           "LPT9",           "aux",                  "dir\\..\\..\\e.txt"};
    for (const char* name : names) {
        TempDir dir;
        // A harmless entry first, the hostile one second: the run stops at the
        // hostile one without creating anything for it.
        std::string zip = build_zip({{"ok.txt", "fine"}, {name, "payload"}, {"after.txt", "never"}});
        for (std::uint32_t perform : {0u, 1u}) {
            EXPECT_EQ(extract_zip(dir, zip, "", copy_recurse, nullptr, nullptr, perform, perform ? "out" : "measure"),
                      bad_archive)
                << name;
        }
        EXPECT_EQ(list_tree(dir.path()), (std::vector<std::string>{"archive.zip", "measure\\", "out\\", "out\\ok.txt"}))
            << name;
        std::vector<checked_entry_t> report;
        EXPECT_EQ(check_archive(dir / "archive.zip", 0, report), bad_archive) << name;
    }
}

TEST(Hostile, DamagedEntriesNeverReplaceTheirTarget)
{
    std::string old = "the old file, byte for byte\r\n";
    struct row {
        const char* what;
        zip_entry entry;
        std::uint32_t status;
    } rows[] = {
        {"CRC mismatch", {"t.bin", std::string(100000, 'n'), 0, {}, 0, 0xDEADBEEFu}, crc_mismatch},
        {"stored size beyond the data", {"t.bin", "short", 0, {}, 0, {}, {}, 5000000}, read_error},
        {"deflate stream of block type 3", {"t.bin", "abc", 8, std::string("\x07\x00", 2)}, read_error},
        {"stored data longer than the header's size", {"t.bin", "abc", 0, std::string("abcdef")}, read_error},
    };
    for (const auto& r : rows) {
        TempDir dir;
        dir.write("out/t.bin", old);
        EXPECT_EQ(extract_zip(dir, build_zip({r.entry})), r.status) << r.what;
        EXPECT_EQ(dir.read("out/t.bin"), old) << r.what;
        EXPECT_EQ(list_tree(dir / "out"), std::vector<std::string>{"t.bin"}) << r.what;
    }
}

TEST(Hostile, TruncatedArchivesEndWithReadError)
{
    std::string data(200000, 'q');
    std::string zip = build_zip({{"a.bin", data}});
    for (std::size_t cut : {10u, 40u, 1000u, 100000u, 200030u}) {
        TempDir dir;
        dir.write("out/a.bin", "old");
        EXPECT_EQ(extract_zip(dir, zip.substr(0, cut)), read_error) << cut;
        EXPECT_EQ(dir.read("out/a.bin"), "old") << cut;
    }
}

TEST(Hostile, EncryptedAndDescriptorEntriesAreRefused)
{
    for (std::uint16_t flags : {flag_encrypted, flag_data_descriptor}) {
        TempDir dir;
        dir.write("out/a.txt", "old");
        EXPECT_EQ(extract_zip(dir, build_zip({{"a.txt", "new", 0, {}, flags}})), bad_archive) << flags;
        EXPECT_EQ(dir.read("out/a.txt"), "old") << flags;
    }
}

TEST(Hostile, ReplacedTargetsReportTheirStatus)
{
    {
        // A read-only target is cleared away: 8, and the new bytes are there.
        TempDir dir;
        std::string t = dir.write("out/r.txt", "old");
        ASSERT_TRUE(platform::files().set_attributes(t, platform::attr_readonly));
        EXPECT_EQ(extract_zip(dir, build_zip({{"r.txt", "new"}})), replaced);
        EXPECT_EQ(dir.read("out/r.txt"), "new");
    }
    {
        // A directory where the file must go.
        TempDir dir;
        dir.write("out/d.txt/inner", "x");
        EXPECT_EQ(extract_zip(dir, build_zip({{"d.txt", "file"}})), replaced);
        EXPECT_EQ(dir.read("out/d.txt"), "file");
    }
}

std::vector<std::string> deferred_deletes;
std::vector<std::pair<std::string, std::string>> substitutes;

bool record_delete(std::string_view target, bool)
{
    deferred_deletes.emplace_back(target);
    return true;
}

std::optional<std::string> stand_in_substitute(std::string_view target, bool)
{
    std::optional<std::string> name = fsutil::scratch_file_copy(std::string(target.substr(0, target.rfind('\\'))).c_str(), "tmp");
    if (name)
        substitutes.emplace_back(std::string(target), *name);
    return name;
}

TEST(Hostile, TargetInUseIsWrittenUnderTheRestartSubstitute)
{
    TempDir dir;
    std::string t = dir.write("out/busy.dll", "old");
    deferred_deletes.clear();
    substitutes.clear();
    auto deleter_before = fsutil::set_restart_deleter(record_delete);
    auto substitute_before = set_restart_substitute(stand_in_substitute);
    platform::file_ptr held = platform::files().open(t, platform::access_read, platform::share_none, platform::open_existing);
    ASSERT_TRUE(held);
    std::uint32_t status = extract_zip(dir, build_zip({{"busy.dll", "new"}}));
    held.reset();
    fsutil::set_restart_deleter(deleter_before);
    set_restart_substitute(substitute_before);
    EXPECT_EQ(status, replace_at_restart);
    EXPECT_EQ(dir.read("out/busy.dll"), "old");
    ASSERT_EQ(substitutes.size(), 1u);
    EXPECT_EQ(substitutes[0].first, t);
    std::string staged;
    EXPECT_TRUE(platform::read_whole_file(substitutes[0].second, staged));
    EXPECT_EQ(staged, "new");

    // Without the install engine's substitute there is no way to replace it.
    TempDir dir2;
    std::string t2 = dir2.write("out/busy.dll", "old");
    platform::file_ptr held2 = platform::files().open(t2, platform::access_read, platform::share_none, platform::open_existing);
    EXPECT_TRUE(is_fatal(extract_zip(dir2, build_zip({{"busy.dll", "new"}}))));
    held2.reset();
    EXPECT_EQ(dir2.read("out/busy.dll"), "old");
    EXPECT_EQ(list_tree(dir2 / "out"), std::vector<std::string>{"busy.dll"});
}

} // namespace
