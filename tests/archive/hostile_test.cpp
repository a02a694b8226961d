// Archives that arrive damaged or tampered with: nothing is written outside
// the destination, and no target is destroyed by an entry that fails.
#include "archive_fixture.h"

#include "fsutil/fsutil.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace archive;
using namespace archive_test;
using testing_support::TempDir;

namespace {

TEST(Hostile, NamesThatLeaveTheDestinationAreRefusedBeforeAnythingIsCreated)
{
    const char* names[] = {"../escape.txt",  "sub/../../escape.txt", "/abs.txt",   "\\abs.txt", "C:/x.txt",
                           "C:x.txt",        "a:b.txt",              "CON",        "nul.txt",   "dir/COM1.log",
                           "LPT9",           "aux",                  "dir\\..\\..\\e.txt",
                           // What resolves to the destination itself, or to a
                           // directory other than the one the name spells.
                           ".", "./", ".\\", "x/.", "x/./y", "x\\.\\y", "./x", " .", ". ", "x/ /y", "x//y",
                           "x//", "//", "x\\\\y", "x/./"};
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

// A target that the mapping of a harmless name onto the destination makes
// the destination itself (a single-file pattern onto a directory, a
// renaming destination whose substitution leaves "."), is never cleared away.
TEST(Hostile, ClearingTheWayNeverRemovesTheDestinationOrAbove)
{
    struct row {
        const char* what;
        const char* entry;
        const char* pattern;
        const char* destination; // below the test's directory
    } rows[] = {
        {"file entry onto the destination directory", "readme", "readme", "out"},
        {"renaming destination that substitutes to '.'", ".b", "", "out\\?."},
        {"renaming destination that substitutes to '..'", ".x.b", "", "out\\sub\\?."},
    };
    for (const auto& r : rows) {
        for (std::uint32_t perform : {0u, 1u}) {
            TempDir dir;
            dir.write("out/keep.txt", "keep");
            dir.write("out/sub/keep.txt", "keep");
            std::string file = dir.write("archive.zip", build_zip({{r.entry, "payload"}}));
            std::string source = *r.pattern ? file + "\\" + r.pattern : file;
            std::string dest = dir / r.destination;
            EXPECT_EQ(extract_archive(source.c_str(), dest.c_str(), copy_from_archive, nullptr, nullptr, nullptr, perform,
                                      0, nullptr),
                      cannot_write)
                << r.what << " perform " << perform;
            EXPECT_EQ(list_tree(dir.path()),
                      (std::vector<std::string>{"archive.zip", "out\\", "out\\keep.txt", "out\\sub\\", "out\\sub\\keep.txt"}))
                << r.what << " perform " << perform;
        }
    }
    // A directory entry onto the destination directory changes nothing.
    TempDir dir;
    dir.write("out/keep.txt", "keep");
    EXPECT_EQ(extract_zip(dir, build_zip({{"x/", ""}}), "x"), ok);
    EXPECT_EQ(list_tree(dir / "out"), std::vector<std::string>{"keep.txt"});
}

// A deflated entry whose declared data also covers a whole local record of a
// second entry: the listing tools see one entry, and so must the patcher.
TEST(Hostile, AnEntryHiddenInAnotherEntrysDataIsNotExtracted)
{
    std::string hidden = build_zip({{"hidden.dll", "planted"}}, "", false);
    zip_entry cover{"cover.txt", "harmless", 8, fixed_stream("harmless") + hidden};
    for (std::string tail : {std::string(), std::string("\0", 1), std::string("junk")}) {
        zip_entry e = cover;
        e.packed = fixed_stream("harmless") + tail + hidden;
        std::string zip = build_zip({e, {"after.txt", "after"}});
        for (std::uint32_t perform : {1u, 0u}) {
            TempDir dir;
            std::uint32_t status = extract_zip(dir, zip, "", copy_recurse, nullptr, nullptr, perform);
            if (perform) {
                EXPECT_EQ(status, read_error) << tail.size();
                EXPECT_TRUE(list_tree(dir / "out").empty()) << tail.size();
            } else {
                EXPECT_EQ(status, ok) << tail.size(); // the central directory lists no such entry
            }
        }
        TempDir dir;
        std::string file = dir.write("a.zip", zip);
        std::vector<listed_entry_t> listed;
        EXPECT_EQ(list_archive(file, 0, listed), ok);
        EXPECT_EQ(listed.size(), 2u);
        std::vector<checked_entry_t> checked;
        EXPECT_EQ(check_archive(file, 0, checked), read_error) << tail.size();
        ASSERT_EQ(checked.size(), 2u) << tail.size();
        EXPECT_EQ(checked[0].name, "cover.txt");
        EXPECT_NE(checked[0].reason.find("bytes between the end of the deflate stream"), std::string::npos)
            << checked[0].reason;
        // The check goes on where the entry's data ends by its header.
        EXPECT_EQ(checked[1].name, "after.txt");
        EXPECT_EQ(checked[1].reason, "");
    }
}

// Where the central directory and the local records disagree, the listing
// (and the sizing pass) shows another archive than the one the patcher
// extracts: check and bind take it for damaged.
TEST(Hostile, CheckRefusesAnArchiveWhoseListingAndRecordsDisagree)
{
    std::string good = build_zip({{"good.txt", "a"}, {"next.txt", "b"}});
    std::string renamed = good;
    renamed.replace(renamed.find("good.txt"), 8, "evil.txt"); // the local header's name only
    std::string local_b = build_zip({{"stray.txt", "s"}}, "", false);
    std::string one = build_zip({{"good.txt", "a"}});
    std::string orphan = one;
    orphan.insert(30 + 8 + 1, local_b); // a local record that the central directory does not list
    std::string nowhere = build_zip({{"good.txt", "a"}});
    nowhere.replace(nowhere.rfind(std::string("\0\0\0\0", 4) + "good.txt"), 4, std::string("\x40\0\0\0", 4));
    struct row {
        const char* what;
        std::string zip;
        const char* reason;
    } rows[] = {
        {"local name differs", renamed, "evil.txt: damaged: the central directory names it good.txt"},
        {"local record not listed", orphan, "stray.txt: damaged: not in the central directory"},
        {"listed record missing", nowhere, "good.txt: damaged: the central directory places it at offset 64"},
    };
    for (const auto& r : rows) {
        TempDir dir;
        std::string file = dir.write("a.zip", r.zip);
        std::vector<checked_entry_t> checked;
        EXPECT_EQ(check_archive(file, 0, checked), bad_archive) << r.what;
        std::string all;
        for (const auto& e : checked)
            all += e.name + ": " + e.reason + "\n";
        EXPECT_NE(all.find(r.reason), std::string::npos) << r.what << "\n" << all;
    }
    // Bound behind a stub, with offsets relative to the archive or to the file.
    TempDir dir;
    std::string stub(3000, 'M');
    std::string relative = dir.write("rel.exe", build_zip({{"good.txt", "a"}, {"next.txt", "b"}}, stub));
    std::string absolute_form = stub + good;
    for (std::size_t at = absolute_form.find("PK\x01\x02"); at != std::string::npos;
         at = absolute_form.find("PK\x01\x02", at + 4)) {
        std::uint32_t off = static_cast<unsigned char>(absolute_form[at + 42]) |
                            (static_cast<unsigned char>(absolute_form[at + 43]) << 8);
        off += 3000;
        absolute_form[at + 42] = static_cast<char>(off & 0xFF);
        absolute_form[at + 43] = static_cast<char>(off >> 8);
    }
    std::string absolute = dir.write("abs.exe", absolute_form);
    for (const std::string& f : {relative, absolute}) {
        std::vector<checked_entry_t> checked;
        EXPECT_EQ(check_archive(f, 3000, checked), ok) << f;
        for (const auto& e : checked)
            EXPECT_EQ(e.reason, "") << f << ": " << e.name;
    }
}

// Zip64 is named as such, not taken for a truncated archive.
TEST(Hostile, Zip64IsRefusedByName)
{
    zip_entry big{"big.bin", "data"};
    big.compressed_size = 0xFFFFFFFFu;
    big.uncompressed_size = 0xFFFFFFFFu;
    big.extra = std::string("\x01\x00\x10\x00", 4) + std::string("\x04\0\0\0\0\0\0\0\x04\0\0\0\0\0\0\0", 16);
    std::string with_end_record = build_zip({{"a.txt", "a"}});
    std::string zip64_end = "PK\x06\x06" + std::string(52, '\0');
    with_end_record.insert(with_end_record.rfind("PK\x05\x06"), zip64_end);
    struct row {
        const char* what;
        std::string zip;
        const char* reason;
    } rows[] = {
        {"Zip64 entry", build_zip({{"ok.txt", "fine"}, big}), "big.bin: Zip64"},
        {"Zip64 end record", with_end_record, "Zip64 end record"},
    };
    for (const auto& r : rows) {
        for (std::uint32_t perform : {0u, 1u}) {
            TempDir dir;
            EXPECT_EQ(extract_zip(dir, r.zip, "", copy_recurse, nullptr, nullptr, perform), bad_archive) << r.what;
        }
        TempDir dir;
        std::vector<checked_entry_t> checked;
        EXPECT_EQ(check_archive(dir.write("a.zip", r.zip), 0, checked), bad_archive) << r.what;
        std::string all;
        for (const auto& e : checked)
            all += e.name + ": " + e.reason + "\n";
        EXPECT_NE(all.find(r.reason), std::string::npos) << r.what << "\n" << all;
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
        // An empty directory where the file must go is cleared away.
        TempDir dir;
        platform::files().create_directory(dir / "out");
        platform::files().create_directory(dir / "out\\d.txt");
        EXPECT_EQ(extract_zip(dir, build_zip({{"d.txt", "file"}})), ok);
        EXPECT_EQ(dir.read("out/d.txt"), "file");
    }
    for (std::uint32_t perform : {0u, 1u}) {
        // One that holds anything is in the way, measured or performed:
        // clearing it would delete what someone keeps there.
        TempDir dir;
        dir.write("out/d.txt/inner", "x");
        EXPECT_EQ(extract_zip(dir, build_zip({{"d.txt", "file"}}), "", archive::copy_recurse | archive::copy_from_archive,
                              nullptr, nullptr, perform),
                  cannot_write)
            << perform;
        EXPECT_EQ(dir.read("out/d.txt/inner"), "x");
    }
}

#ifndef _WIN32
// Links planted in the destination (a Wine prefix holds such links: the
// user folders under drive_c point into the home directory) are replaced
// as links: nothing outside the destination is removed or changed.
TEST(Hostile, AnEntryWhereALinkStandsReplacesTheLinkOnly)
{
    testing_support::OutsideTree outside;
    for (std::uint32_t perform : {0u, 1u}) {
        TempDir dir;
        platform::files().create_directory(dir / "out");
        ASSERT_TRUE(testing_support::make_link(dir / "out\\shared", outside.directory()));
        ASSERT_TRUE(testing_support::make_link(dir / "out\\ro.txt", outside.readonly_file()));
        EXPECT_EQ(extract_zip(dir, build_zip({{"shared", "a file now"}, {"ro.txt", "new"}}), "", copy_recurse, nullptr,
                              nullptr, perform),
                  perform ? ok : replaced) // a link removed frees no bytes
            << perform;
        if (perform) {
            EXPECT_EQ(dir.read("out/shared"), "a file now");
            EXPECT_EQ(dir.read("out/ro.txt"), "new");
            EXPECT_EQ(list_tree(dir / "out"), (std::vector<std::string>{"ro.txt", "shared"}));
        }
        EXPECT_EQ(outside.changes(), "") << perform;
    }
}
#endif

#ifndef _WIN32
// Nothing is written through a link in the destination: an entry whose path
// leads through one is refused before anything is created, in both modes.
TEST(Hostile, EntriesBelowALinkInTheDestinationAreRefused)
{
    testing_support::OutsideTree outside;
    // Each row: the entries between a harmless first and a last one. A
    // folder entry for the link itself comes first in some, as archivers
    // write folders before their files.
    const std::vector<std::vector<const char*>> rows = {
        {"shared/kept.txt"},       {"shared/new.txt"},      {"shared/sub/"},
        {"shared/sub/deep.txt"},   {"shared/new/"},         {"real/inner/x.txt"},
        {"shared/", "shared/new.txt"}, {"real/", "real/inner/", "real/inner/x.txt"},
    };
    for (const auto& row : rows) {
        const std::string name = row.back();
        for (std::uint32_t perform : {0u, 1u}) {
            TempDir dir;
            dir.write("out/real/keep.txt", "keep");
            ASSERT_TRUE(testing_support::make_link(dir / "out\\shared", outside.directory()));
            ASSERT_TRUE(testing_support::make_link(dir / "out\\real\\inner", outside.directory()));
            std::vector<zip_entry> entries = {{"ok.txt", "fine"}};
            for (const char* n : row)
                entries.push_back({n, n == name || n[std::strlen(n) - 1] != '/' ? "payload" : ""});
            entries.push_back({"after.txt", "never"});
            EXPECT_EQ(extract_zip(dir, build_zip(entries), "", copy_recurse, nullptr, nullptr, perform),
                      cannot_write)
                << name << " perform " << perform;
            EXPECT_EQ(outside.changes(), "") << name << " perform " << perform;
            EXPECT_FALSE(platform::file_exists(dir / "out\\after.txt")) << name;
        }
    }
}
#endif

std::vector<std::pair<std::string, std::string>> substitutes;

std::optional<std::string> stand_in_substitute(void*, std::string_view target, bool)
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
    substitutes.clear();
    extract_links_t links;
    links.restart_substitute = stand_in_substitute;
    platform::file_ptr held = platform::files().open(t, platform::access_read, platform::share_none, platform::open_existing);
    ASSERT_TRUE(held);
    std::uint32_t status = extract_zip(dir, build_zip({{"busy.dll", "new"}}), "",
                                       copy_recurse | copy_from_archive, nullptr, nullptr, 1, "out", links);
    held.reset();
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
