// Archives written by real tools extract to exactly the tree that Info-ZIP
// unzip extracts from them; what they write that the engine does not read by
// design ends with its status and a clear report.
#include "archive_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace archive;
using namespace archive_test;
using testing_support::TempDir;

namespace archive_test {

// Walks the tree with an explicit stack of relative paths, starting from "" for dir itself.
// Results are relative to dir, so trees under different roots compare equal, and directories end
// in a backslash, so an empty directory still counts. A directory whose search fails adds nothing
// beyond its own name, which means a missing dir gives the same empty list as an empty one.
std::vector<std::string> list_tree(const std::string& dir)
{
    std::vector<std::string> out;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        std::string rel = pending.back();
        pending.pop_back();
        platform::find_data_t d;
        std::string base = rel.empty() ? dir : dir + "\\" + rel;
        platform::finder_ptr f = platform::files().find_first(base + "\\*", d);
        if (!f)
            continue;
        // find_first has already filled d with the first match, so the body runs before next is
        // asked for another.
        do {
            // Pushing "." would queue the same directory again under a longer path, and ".." would
            // lead out of the tree.
            if (d.name == "." || d.name == "..")
                continue;
            std::string path = rel.empty() ? d.name : rel + "\\" + d.name;
            if (d.attributes & platform::attr_directory) {
                out.push_back(path + "\\");
                pending.push_back(path);
            } else {
                out.push_back(path);
            }
        } while (f->next(d));
    }
    // The order so far depends on the file system and on the stack, so only sorted lists can be
    // compared with ==.
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace archive_test

namespace {

std::string fixtures() { return platform::path_from_command_line(ARCHIVE_FIXTURES); }

// One row of the manifest: the archive's file name, the status that extraction must return, and
// the directory under expected that holds the right tree, or "-" when only the status is compared.
struct fixture_t {
    std::string name;
    std::uint32_t status;
    std::string tree;
};

std::vector<fixture_t> manifest()
{
    std::string text;
    platform::read_whole_file(fixtures() + "\\manifest.txt", text);
    std::istringstream in(text);
    std::vector<fixture_t> all;
    fixture_t f;
    // Fields are split at white space, so no name may contain a blank. Reading stops at the first
    // row that does not parse, and a damaged manifest shows up only as a shorter list.
    while (in >> f.name >> f.status >> f.tree)
        all.push_back(f);
    return all;
}

// Compares the lists of names first and file contents only if these agree. ASSERT leaves just this
// function, so the caller goes on with its next archive.
void expect_same_tree(const std::string& got, const std::string& want, const std::string& what)
{
    std::vector<std::string> a = list_tree(got), b = list_tree(want);
    ASSERT_EQ(a, b) << what;
    for (const auto& rel : a) {
        if (rel.back() == '\\')
            continue;
        std::string x, y;
        ASSERT_TRUE(platform::read_whole_file(got + "\\" + rel, x));
        ASSERT_TRUE(platform::read_whole_file(want + "\\" + rel, y));
        // Comparing inside EXPECT_TRUE keeps gtest from printing whole binary files on a mismatch;
        // the message gives the sizes instead.
        EXPECT_TRUE(x == y) << what << ": " << rel << " differs (" << x.size() << " and " << y.size() << " bytes)";
    }
}

TEST(RealArchives, ExtractLikeUnzipOrEndWithTheirStatus)
{
    std::vector<fixture_t> all = manifest();
    // Without this floor an unreadable or truncated manifest would let the loop below pass having
    // tested little or nothing.
    ASSERT_GT(all.size(), 30u) << "fixtures missing in " << fixtures();
    for (const auto& f : all) {
        TempDir dir;
        std::string archive = fixtures() + "\\archives\\" + f.name;
        std::string out = dir / "out";
        platform::files().create_directory(out);
        // The 1 after the callback and its user pointer makes the call write files; the measuring
        // test passes 0 in that place.
        std::uint32_t status = extract_archive(archive.c_str(), out.c_str(), copy_recurse | copy_from_archive, nullptr,
                                               nullptr, nullptr, 1, 0, nullptr);
        EXPECT_EQ(status, f.status) << f.name;
        if (f.tree != "-")
            expect_same_tree(out, fixtures() + "\\expected\\" + f.tree, f.name);
    }
}

TEST(RealArchives, WithACallbackTheWorkerWritesTheSameTree)
{
    struct counts {
        int progress = 0, ends = 0;
    } c;
    // The lambda captures nothing and reaches the counters through the user pointer. A call counts
    // as progress only if it neither ends an entry, nor asks about extracting one, nor ends the
    // run.
    auto cb = [](entry_info_t* info, void* user) -> std::uint32_t {
        auto& k = *static_cast<counts*>(user);
        if (info->entry_done)
            ++k.ends;
        else if (!info->extract_this && !info->finished)
            ++k.progress;
        return 1;
    };
    // Each archive holds entries of many output buffers, so its workers
    // signal progress; how many signals a busy machine folds into one
    // callback is the scheduler's affair, so only their arrival is counted.
    for (const char* name : {"infozip-9", "infozip-0", "7z-9"}) {
        TempDir dir;
        std::string archive = fixtures() + "\\archives\\" + name + ".zip";
        std::string out = dir / "out";
        platform::files().create_directory(out);
        // The counters run on over all three archives, so each one is measured against its own
        // starting value; otherwise progress from the first would satisfy the check for the
        // others.
        int before = c.progress;
        EXPECT_EQ(extract_archive(archive.c_str(), out.c_str(), copy_recurse, nullptr, cb, &c, 1, 0, nullptr), ok);
        expect_same_tree(out, fixtures() + "\\expected\\" + name, name);
        EXPECT_GT(c.progress, before) << name;
    }
}

TEST(RealArchives, CheckNamesWhatCannotBeRead)
{
    struct row {
        const char* name;
        const char* reason;
    } rows[] = {
        {"descriptor.zip", "data descriptor"},
        {"bsdtar.zip", "data descriptor"},
        {"encrypted.zip", "encrypted"},
        {"bzip2.zip", "compression method 12"},
        {"lzma.zip", "compression method 14"},
        {"deflate64.zip", "compression method 9"},
        {"hidden-entry.zip", "bytes between the end of the deflate stream"},
        {"renamed-local.zip", "evil.dll: damaged: the central directory names it good.txt"},
        {"zip64.zip", "big.txt: Zip64"},
    };
    for (const auto& r : rows) {
        std::vector<checked_entry_t> entries;
        EXPECT_NE(check_archive(fixtures() + "\\archives\\" + r.name, 0, entries), ok) << r.name;
        std::string all;
        for (const auto& e : entries)
            all += e.name + ": " + e.reason + "\n";
        // Reasons are searched for in joined "name: reason" lines, so a row can pin the entry as
        // well as the cause, as "big.txt: Zip64" does.
        EXPECT_NE(all.find(r.reason), std::string::npos) << r.name << "\n" << all;
    }
    for (const char* good : {"infozip-6.zip", "python-stored.zip", "7z-5.zip", "raw-fixed-9.zip"}) {
        std::vector<checked_entry_t> entries;
        EXPECT_EQ(check_archive(fixtures() + "\\archives\\" + good, 0, entries), ok) << good;
        for (const auto& e : entries)
            EXPECT_EQ(e.reason, "") << good << ": " << e.name;
    }
}

// What extract refuses, check refuses; what check passes, extract extracts.
// (An archive whose local names differ from the central directory's is
// extracted under its local names, front to back, but check refuses it.)
TEST(RealArchives, CheckRefusesEveryArchiveThatExtractRefuses)
{
    for (const auto& f : manifest()) {
        std::vector<checked_entry_t> entries;
        std::uint32_t checked = check_archive(fixtures() + "\\archives\\" + f.name, 0, entries);
        bool refused_anyway = f.name == "renamed-local.zip";
        // Both sides are booleans, so this tests the equivalence in both directions but does not
        // require the two calls to return the same failure status.
        EXPECT_EQ(checked == ok, f.status == ok && !refused_anyway) << f.name << " extracts with " << f.status
                                                                    << ", checks with " << checked;
    }
}

TEST(RealArchives, MeasuringCreatesNothingAndSumsDiskUsage)
{
    TempDir dir;
    std::string archive = fixtures() + "\\archives\\infozip-6.zip";
    std::string out = dir / "out";
    platform::files().create_directory(out);
    // Two ways to the same total: final_bytes is read from the finishing call, while sum adds up
    // the growth seen at the end of each entry, with last as the previous reading.
    struct sums {
        std::uint32_t final_bytes = 0, sum = 0, last = 0;
    } s;
    auto cb = [](entry_info_t* info, void* user) -> std::uint32_t {
        auto& k = *static_cast<sums*>(user);
        if (info->finished)
            k.final_bytes = info->bytes_done.load();
        else if (info->entry_done) {
            // bytes_done is a running total, so an entry's share is the difference from the last
            // reading. Totals of 4096 and then 12288 add 4096 and 8192.
            k.sum += info->bytes_done.load() - k.last;
            k.last = info->bytes_done.load();
        }
        return 1;
    };
    EXPECT_EQ(extract_archive(archive.c_str(), out.c_str(), copy_recurse, nullptr, cb, &s, 0, 0, nullptr), ok);
    EXPECT_TRUE(list_tree(out).empty());
    std::vector<listed_entry_t> listed;
    ASSERT_EQ(list_archive(archive, 0, listed), ok);
    // The expected total is worked out separately from the listed sizes, with the cluster size of
    // the drive that holds out, since usage on disk depends on the target.
    std::uint32_t unit = fsutil::drive_cluster_size(out), want = 0;
    for (const auto& e : listed)
        want += fsutil::disk_usage(e.header.uncompressed_size, unit);
    EXPECT_EQ(s.final_bytes, want);
    EXPECT_EQ(s.sum, want);
}

} // namespace
