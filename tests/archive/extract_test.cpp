// The extraction driver's protocol: callbacks in order, the source forms,
// skipping, cancel, update rules, the hand-over and abort by exception.
#include "archive_fixture.h"
#include "file_fakes.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace archive;
using namespace archive_test;
using testing_support::TempDir;

namespace {

// What a test learns from a run. react is called after the event has been noted, so it may change
// the entry or throw without altering the record; without one, each callback answers 1.
struct recorder {
    std::vector<std::string> events; // "start NAME", "progress", "end NAME STATUS", "final STATUS"
    std::vector<std::string> reasons; // "NAME: REASON" of end callbacks, "final: REASON"
    std::function<std::uint32_t(entry_info_t&)> react;
};

// Sorts a callback by its flags: finished first, then extract_this (a start), then entry_done (an
// end); what has none of the three is progress. Repeated progress is folded into one event, since
// the number of reports depends on timing. The name is what follows the last backslash, so a
// target ending in a backslash gives an empty name, and one without a backslash is kept whole.
std::uint32_t record(entry_info_t* info, void* user)
{
    auto& r = *static_cast<recorder*>(user);
    std::string target = info->target;
    std::string name = target.substr(target.rfind('\\') + 1);
    if (info->finished) {
        r.events.push_back("final " + std::to_string(info->status));
        r.reasons.push_back(std::string("final: ") + info->reason);
    } else if (info->extract_this) {
        r.events.push_back("start " + name);
    } else if (info->entry_done) {
        r.events.push_back("end " + name + " " + std::to_string(info->status));
        // An end without a reason adds nothing here, whereas the final callback above adds its
        // line even when the reason is empty.
        if (*info->reason)
            r.reasons.push_back(name + ": " + info->reason);
    }
    else if (r.events.empty() || r.events.back() != "progress")
        r.events.push_back("progress");
    return r.react ? r.react(*info) : 1;
}

// Makes varied but repeatable content. The first bytes are 0, 247 and 238: 7919 >> 5 is 247, and
// 15838 >> 5 is 494, cut to 238 by the cast. The pattern repeats after 8192 bytes.
std::string big(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7919) >> 5);
    return s;
}

// 24 MiB of one byte, written in 32 KiB pieces: its worker is far from its
// end when the first progress callback arrives.
zip_entry long_entry(const std::string& name)
{
    // Built once and then copied, because the plain text is about 25 million bytes. The static
    // entry has an empty name; each caller's name is set on the copy.
    static const zip_entry e = [] {
        BitWriter w;
        // Header of a deflate block: one bit marks it as the last, and two bits with the value 1
        // choose the fixed Huffman codes.
        w.bits(1, 1);
        w.bits(1, 2);
        fixed_symbol(w, 'x');
        // 258 is deflate's longest match. The division rounds down to 97541 matches, which
        // together with the first literal make 25165579 bytes, 245 less than 24 MiB.
        std::size_t matches = (24u << 20) / 258;
        for (std::size_t i = 0; i < matches; ++i)
            fixed_match(w, 258, 1);
        fixed_symbol(w, 256);
        return zip_entry{"", std::string(1 + matches * 258, 'x'), 8, w.finish()};
    }();
    zip_entry copy = e;
    copy.name = name;
    return copy;
}

TEST(Extract, CallbacksComeInArchiveOrder)
{
    TempDir dir;
    recorder r;
    std::string zip = build_zip({{"a.txt", "alpha"}, long_entry("b.bin"), {"sub/", ""}});
    EXPECT_EQ(extract_zip(dir, zip, "", copy_recurse, record, &r), ok);
    // A small entry's worker may end before its first progress is seen; a
    // large one reports progress between its start and its end.
    auto big_start = std::find(r.events.begin(), r.events.end(), "start b.bin");
    // Has to stop the test on failure, since the next line dereferences the position after this
    // one.
    ASSERT_NE(big_start, r.events.end());
    EXPECT_EQ(*(big_start + 1), "progress");
    std::vector<std::string> seen;
    for (const auto& e : r.events)
        if (e != "progress")
            seen.push_back(e);
    // The directory entry's target ends in a backslash, so record gives it an empty name: "start"
    // and a space, then "end", two spaces and the status.
    std::vector<std::string> want = {"start a.txt", "end a.txt 0", "start b.bin", "end b.bin 0",
                                     "start ",      "end  0",      "final 0"};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(dir.read("out/a.txt"), "alpha");
    EXPECT_TRUE(platform::directory_exists(dir / "out/sub"));
}

// A small entry is decoded on the calling thread: its one write call is
// reported there, between its start and its end, and its target is named
// only after the CRC comparison, so the progress callback sees the old
// target (or none) and, where the system has files without names, nothing
// of the new bytes beside it.
TEST(Extract, ASmallEntryTakesItsTargetOnlyOnceChecked)
{
    // Asks the file service whether it can make nameless files by trying it, in a directory of its
    // own so that the probe leaves nothing in the ones compared below.
    bool unnamed = [] {
        TempDir probe;
        return platform::files().create_unnamed(probe / "x") != nullptr;
    }();
    struct row {
        const char* what;
        const char* old_name; // an old target in out\ (any case), or none
        // A value replaces the CRC in the entry's header, so that the bytes look damaged; without
        // one the entry stays consistent.
        std::optional<std::uint32_t> crc;
        std::uint32_t status;
        std::string after;    // out\'s one file afterwards: "NAME=CONTENT", or "" for none
    } rows[] = {
        {"new target", nullptr, {}, ok, "a.txt=new bytes"},
        {"old target in another case", "A.TXT", {}, ok, "A.TXT=new bytes"},
        {"damaged, new target", nullptr, 0x1234u, crc_mismatch, ""},
        {"damaged, old target", "A.TXT", 0x1234u, crc_mismatch, "A.TXT=old"},
    };
    for (const auto& r : rows) {
        TempDir dir;
        if (r.old_name)
            dir.write(std::string("out/") + r.old_name, "old");
        std::vector<std::string> before = list_tree(dir / "out");
        std::vector<std::string> during;
        std::string old_during;
        recorder rec;
        rec.react = [&](entry_info_t& info) -> std::uint32_t {
            // None of the three flags set means progress. The directory is listed inside the
            // callback because this is the moment between the write and the naming of the target.
            if (!info.extract_this && !info.entry_done && !info.finished) {
                during = list_tree(dir / "out");
                old_during = r.old_name ? dir.read(std::string("out/") + r.old_name) : "";
            }
            return 1;
        };
        zip_entry e{"a.txt", "new bytes"};
        e.crc = r.crc;
        EXPECT_EQ(extract_zip(dir, build_zip({e}), "", copy_recurse, record, &rec), r.status) << r.what;
        EXPECT_EQ(rec.events, (std::vector<std::string>{"start a.txt", "progress", "end a.txt " + std::to_string(r.status),
                                                        "final " + std::to_string(r.status)}))
            << r.what;
        // Without nameless files a scratch file may stand beside the target at this point, so the
        // listings are compared just where the service has them. The checks on the target itself
        // run in both cases.
        if (unnamed) {
            EXPECT_EQ(during, before) << r.what;
        }
        if (r.old_name)
            EXPECT_EQ(old_during, "old") << r.what;
        else
            EXPECT_EQ(std::count(during.begin(), during.end(), "a.txt"), 0) << r.what;
        std::vector<std::string> after = list_tree(dir / "out");
        if (r.after.empty()) {
            EXPECT_TRUE(after.empty()) << r.what;
        } else {
            // Splits NAME=CONTENT at the first equals sign. "A.TXT=new bytes" thus expects the old
            // spelling of the name to survive with the new content under it.
            std::string name = r.after.substr(0, r.after.find('='));
            EXPECT_EQ(after, std::vector<std::string>{name}) << r.what;
            EXPECT_EQ(dir.read("out/" + name), r.after.substr(r.after.find('=') + 1)) << r.what;
        }
    }
}

// A write that keeps writing nothing, and a callback that answers 0 to it:
// whether the entry ran on the calling thread (small) or on a worker that is
// given up on, its output is never placed, although the bytes its CRC-32
// covers were all handed to the write.
TEST(Extract, AStalledEntryAnsweredWithZeroNeverReplacesItsTarget)
{
    fsutil_test::WrappingFiles stalling;
    stalling.wrap = [](platform::file_ptr f) -> platform::file_ptr {
        struct stalled : fsutil_test::FileForwarder {
            using FileForwarder::FileForwarder;
            bool write(const void*, std::uint32_t, std::uint32_t& put) override
            {
                // Success with 0 bytes put is not an error, so the writer has no failure to report
                // and sees just a lack of progress, which reaches the callback as stalled.
                put = 0;
                return true;
            }
        };
        return std::make_unique<stalled>(std::move(f));
    };
    for (std::size_t size : {std::size_t(100), std::size_t(100000)}) {
        TempDir dir;
        dir.write("out/b.bin", "old content");
        std::string zip = dir.write("archive.zip", build_zip({{"b.bin", big(size)}}));
        std::string dest = dir / "out";
        recorder r;
        // 0x100 is not zero as a whole, but its low byte is, and these tests rely on it counting
        // as a zero answer.
        r.react = [](entry_info_t& info) -> std::uint32_t { return info.stalled ? 0x100 : 1; };
        std::uint32_t status = 0;
        {
            // The stalling service is in force for this block alone: the archive and the old
            // target are written before it and the results are read after it, through the normal
            // one.
            platform::ScopedService<platform::Files> use(stalling);
            status = extract_archive(zip.c_str(), dest.c_str(), copy_recurse, nullptr, record, &r, 1, 0, nullptr);
        }
        EXPECT_TRUE(is_fatal(status)) << size << " bytes: " << status;
        EXPECT_EQ(dir.read("out/b.bin"), "old content") << size;
        EXPECT_EQ(list_tree(dir / "out"), std::vector<std::string>{"b.bin"}) << size;
    }
}

// A write the system refuses (a full disk) ends the entry with 3 and the
// reason, also while a callback watches and answers go on, whether it ran on
// the calling thread or a worker, and whether the refused call took part of
// the bytes first. The target keeps its old content and nothing is left
// beside it, even though room comes back a moment later (another program
// freed some): a retry would write where the refused call left the file.
TEST(Extract, AWriteTheSystemRefusesEndsTheEntry)
{
    struct row {
        std::size_t size;
        std::uint32_t takes; // bytes the refused call writes first
    } rows[] = {{100, 0}, {100, 40}, {1000000, 0}, {1000000, 5000}};
    for (const auto& k : rows) {
        SCOPED_TRACE(std::to_string(k.size) + " bytes, " + std::to_string(k.takes) + " taken");
        auto refusals = std::make_shared<std::atomic<int>>(0);
        fsutil_test::WrappingFiles full;
        full.wrap = [&k, refusals](platform::file_ptr f) -> platform::file_ptr {
            struct filling : fsutil_test::FileForwarder {
                std::uint32_t takes;
                std::shared_ptr<std::atomic<int>> refusals;
                filling(platform::file_ptr f, std::uint32_t t, std::shared_ptr<std::atomic<int>> r)
                    : FileForwarder(std::move(f)), takes(t), refusals(std::move(r))
                {
                }
                bool write(const void* b, std::uint32_t len, std::uint32_t& put) override
                {
                    if (++*refusals > 20)
                        return FileForwarder::write(b, len, put); // room again
                    put = 0;
                    if (takes && *refusals == 1)
                        FileForwarder::write(b, std::min(len, takes), put);
                    platform::set_last_error(platform::error_disk_full);
                    return false;
                }
            };
            return std::make_unique<filling>(std::move(f), k.takes, refusals);
        };
        TempDir dir;
        dir.write("out/b.bin", "old content");
        std::string zip = dir.write("archive.zip", build_zip({{"b.bin", big(k.size)}}));
        std::string dest = dir / "out";
        recorder r;
        std::uint32_t status = 0;
        {
            platform::ScopedService<platform::Files> use(full);
            status = extract_archive(zip.c_str(), dest.c_str(), copy_recurse, nullptr, record, &r, 1, 0, nullptr);
        }
        EXPECT_EQ(status, cannot_write);
        EXPECT_NE(std::find(r.events.begin(), r.events.end(), "end b.bin 3"), r.events.end());
        EXPECT_NE(std::find(r.reasons.begin(), r.reasons.end(), "b.bin: the disk is full: the output cannot be written"),
                  r.reasons.end());
        EXPECT_EQ(dir.read("out/b.bin"), "old content");
        EXPECT_EQ(list_tree(dir / "out"), std::vector<std::string>{"b.bin"});
    }
}

TEST(Extract, SourceFormsSelectEntries)
{
    std::string zip = build_zip({{"top.txt", "t"}, {"LDL/language.ldl", "l"}, {"LDL/sub/deep.ldl", "d"}});
    {
        // A directory of the archive, in another letter case: its files land
        // directly in the destination.
        TempDir dir;
        // Without copy_recurse the directories below the chosen one stay out, so LDL/sub/deep.ldl
        // is missing from the expected listing.
        EXPECT_EQ(extract_zip(dir, zip, "ldl", copy_from_archive), ok);
        EXPECT_EQ(list_tree(dir / "out"), std::vector<std::string>{"language.ldl"});
    }
    {
        // The archive alone with recurse: everything, with its structure.
        TempDir dir;
        EXPECT_EQ(extract_zip(dir, zip, "", copy_recurse), ok);
        EXPECT_EQ(list_tree(dir / "out"),
                  (std::vector<std::string>{"LDL\\", "LDL\\language.ldl", "LDL\\sub\\", "LDL\\sub\\deep.ldl", "top.txt"}));
    }
    {
        // A bound archive: the executable's path, a backslash and a directory.
        TempDir dir;
        // The archive follows 5000 bytes of other content, and the same 5000 is passed to
        // extract_archive below as the place where it begins.
        std::string exe = dir.write("patch.exe", build_zip({{"ldl/a.ldl", "A"}}, std::string(5000, 'M')));
        std::string src = exe + "\\ldl";
        std::string out = dir / "out";
        platform::files().create_directory(out);
        EXPECT_EQ(extract_archive(src.c_str(), out.c_str(), copy_recurse, nullptr, nullptr, nullptr, 1, 5000, nullptr), ok);
        EXPECT_EQ(dir.read("out/a.ldl"), "A");
    }
    {
        TempDir dir;
        recorder r;
        // An archive that cannot be found ends the call before the callback is used, so not even a
        // final event appears.
        std::string missing = dir / "nothing.zip\\x";
        EXPECT_EQ(extract_archive(missing.c_str(), dir.path().c_str(), 0, nullptr, record, &r, 1, 0, nullptr), no_archive);
        EXPECT_TRUE(r.events.empty());
        EXPECT_EQ(extract_archive(nullptr, dir.path().c_str(), 0, nullptr, nullptr, nullptr, 1, 0, nullptr), no_archive);
        // Both paths are bad here, and the null destination decides the status.
        EXPECT_EQ(extract_archive(missing.c_str(), nullptr, 0, nullptr, nullptr, nullptr, 1, 0, nullptr), cannot_write);
    }
}

TEST(Extract, SkippingEveryEntryWritesNothing)
{
    TempDir dir;
    recorder r;
    r.react = [](entry_info_t& info) -> std::uint32_t {
        // Clearing the flag at the start declines the entry. Its end callback still comes, with
        // status 12, but the run as a whole stays at 0.
        if (info.extract_this)
            info.extract_this = 0;
        return 1;
    };
    EXPECT_EQ(extract_zip(dir, build_zip({{"a.txt", "a"}, {"b.txt", "b"}}), "", copy_recurse, record, &r), ok);
    EXPECT_EQ(r.events, (std::vector<std::string>{"start a.txt", "end a.txt 12", "start b.txt", "end b.txt 12", "final 0"}));
    EXPECT_TRUE(list_tree(dir / "out").empty());
}

TEST(Extract, CancelDuringProgressStopsWithCancelledAndKeepsTheOldTarget)
{
    TempDir dir;
    dir.write("out/b.bin", "old content");
    recorder r;
    r.react = [](entry_info_t& info) -> std::uint32_t {
        if (!info.extract_this && !info.entry_done && !info.finished)
            info.cancel_word->store(1);
        return 1;
    };
    std::string zip = build_zip({long_entry("b.bin"), {"c.txt", "never"}});
    EXPECT_EQ(extract_zip(dir, zip, "", copy_recurse, record, &r), cancelled);
    EXPECT_EQ(r.events.back(), "final 11");
    EXPECT_NE(std::find(r.events.begin(), r.events.end(), "end b.bin 11"), r.events.end());
    EXPECT_EQ(dir.read("out/b.bin"), "old content");
    EXPECT_EQ(list_tree(dir / "out"), std::vector<std::string>{"b.bin"});
}

TEST(Extract, AWorkerGivenUpOnWritesNothingMore)
{
    // The worker is held by the pause word and the callback answers 0: after
    // a second it is given up, its cut-short output fails the CRC check, and
    // the old target stays.
    TempDir dir;
    dir.write("out/b.bin", "old content");
    recorder r;
    r.react = [](entry_info_t& info) -> std::uint32_t {
        if (!info.extract_this && !info.entry_done && !info.finished) {
            // Setting the word holds the worker, so it cannot finish in the time left to it after
            // the zero answer; in the next test it can. The entry then ends as a CRC mismatch, not
            // as cancelled.
            info.pause_word->store(1);
            return 0x100;
        }
        return 1;
    };
    EXPECT_EQ(extract_zip(dir, build_zip({long_entry("b.bin")}), "", copy_recurse, record, &r), crc_mismatch);
    EXPECT_TRUE(dir.read("out/b.bin") == "old content");
    EXPECT_EQ(list_tree(dir / "out"), std::vector<std::string>{"b.bin"});
}

TEST(Extract, AZeroAnswerToAWorkerThatEndsInTimeKeepsItsResult)
{
    TempDir dir;
    recorder r;
    // The same zero answer, but without a pause: the worker reaches the end of its 3000000 bytes
    // within the allowed time, and the driver keeps the completed file instead of taking the
    // answer for a cancel.
    r.react = [](entry_info_t& info) -> std::uint32_t { return (!info.extract_this && !info.entry_done) ? 0x100 : 1; };
    std::string data = big(3000000);
    EXPECT_EQ(extract_zip(dir, build_zip({{"b.bin", data}}), "", copy_recurse, record, &r), ok);
    // Compared as a bool so that a failure does not print megabytes of data.
    EXPECT_TRUE(dir.read("out/b.bin") == data);
}

TEST(Extract, PauseHoldsTheWorkerUntilCleared)
{
    TempDir dir;
    recorder r;
    int paused = 0;
    r.react = [&](entry_info_t& info) -> std::uint32_t {
        if (!info.extract_this && !info.entry_done && !info.finished && paused < 3) {
            ++paused;
            // The word is set in up to three progress callbacks and the test does not clear it, so
            // a held worker goes on because the driver releases it. The comparison at the end
            // shows that no byte is lost or repeated over the pauses.
            info.pause_word->store(1);
        }
        return 1;
    };
    std::string data = big(2000000);
    EXPECT_EQ(extract_zip(dir, build_zip({{"b.bin", data}}), "", copy_recurse, record, &r), ok);
    EXPECT_TRUE(dir.read("out/b.bin") == data);
}

TEST(Extract, AThrowingCallbackLeavesNoScratchFilesOrOpenHandles)
{
    TempDir dir;
    dir.write("out/b.bin", "old content");
    recorder r;
    // The exception leaves through the driver while the long entry's worker is still busy, so the
    // worker and its scratch output have to be dealt with before the caller sees it. The checks
    // below cover the old content, stray files and the archive's handle.
    r.react = [](entry_info_t& info) -> std::uint32_t {
        if (!info.extract_this && !info.entry_done)
            throw std::runtime_error("abort the pass");
        return 1;
    };
    EXPECT_THROW(extract_zip(dir, build_zip({long_entry("b.bin")}), "", copy_recurse, record, &r), std::runtime_error);
    EXPECT_EQ(dir.read("out/b.bin"), "old content");
    EXPECT_EQ(list_tree(dir / "out"), std::vector<std::string>{"b.bin"});
    EXPECT_TRUE(platform::files().delete_file(dir / "archive.zip")); // the walk closed it
}

// The same from inside a small entry's write on the calling thread: the
// exception unwinds through the writer, and neither the new bytes nor a
// file of them stay behind.
TEST(Extract, AThrowInASmallEntrysProgressLeavesTheOldTargetAlone)
{
    for (bool old_target : {true, false}) {
        TempDir dir;
        if (old_target)
            dir.write("out/b.bin", "old content");
        // Needed for the run without an old target, where no earlier write has made the directory.
        platform::files().create_directory(dir / "out");
        recorder r;
        r.react = [](entry_info_t& info) -> std::uint32_t {
            if (!info.extract_this && !info.entry_done && !info.finished)
                throw std::runtime_error("abort the pass");
            return 1;
        };
        EXPECT_THROW(extract_zip(dir, build_zip({{"b.bin", "new bytes"}}), "", copy_recurse, record, &r),
                     std::runtime_error);
        // After the throw no further callback comes, neither the entry's end nor the final one.
        EXPECT_EQ(r.events.back(), "progress");
        if (old_target) {
            EXPECT_EQ(dir.read("out/b.bin"), "old content");
            EXPECT_EQ(list_tree(dir / "out"), std::vector<std::string>{"b.bin"});
        } else {
            EXPECT_TRUE(list_tree(dir / "out").empty());
        }
        EXPECT_TRUE(platform::files().delete_file(dir / "archive.zip")); // the walk closed it
    }
}

TEST(Extract, UpdateByTimeSkipsTargetsThatAreNotOlder)
{
    TempDir dir;
    zip_entry e{"a.txt", "new"};
    platform::file_time_t entry_time = dos_time_to_file_time(e.date, e.time);
    // 0 is what a DOS time that cannot be converted gives, and the offsets below would mean
    // nothing when added to it.
    ASSERT_NE(entry_time, 0u);
    struct row {
        const char* what;
        // Added to the entry's own time, so a positive offset makes the target newer. Equal times
        // count as not older and the target stays; of the four rows, the one at -10 seconds is
        // replaced.
        std::int64_t offset_seconds;
        bool replaced;
    } rows[] = {{"same time", 0, false}, {"one second later", 1, false}, {"older", -10, true}, {"newer", 3600, false}};
    for (const auto& r : rows) {
        TempDir d;
        std::string target = d.write("out/a.txt", "old");
        {
            // Opened with share_none, so the handle has to close at the end of this block, before
            // the extraction looks at the same file.
            platform::file_ptr f = platform::files().open(target, platform::access_write, platform::share_none, platform::open_existing);
            platform::file_time_t t =
                entry_time + static_cast<platform::file_time_t>(r.offset_seconds * platform::file_time_ticks_per_second);
            ASSERT_TRUE(f->set_times(nullptr, nullptr, &t));
        }
        recorder rec;
        EXPECT_EQ(extract_zip(d, build_zip({e, {"b.txt", "b"}}), "", copy_update_by_time, record, &rec), ok) << r.what;
        EXPECT_EQ(d.read("out/a.txt"), r.replaced ? "new" : "old") << r.what;
        EXPECT_EQ(d.read("out/b.txt"), "b") << r.what;
        // A target that is not older is passed over before the start callback, so the first event
        // is already the end with 12. An entry declined by the caller has its start first.
        if (!r.replaced) {
            EXPECT_EQ(rec.events.front(), "end a.txt 12") << r.what;
        }
    }
}

TEST(Extract, EveryEndAndTheFinalCallbackSayWhy)
{
    // A stream that fails in the decoder: a literal, then length symbol 257 for a match of 3
    // bytes, then distance symbol 30, which fits the 5-bit code but has no distance assigned in
    // deflate.
    BitWriter far;
    far.bits(1, 1);
    far.bits(1, 2);
    fixed_symbol(far, 'a');
    fixed_symbol(far, 257);
    far.code(30, 5); // distance symbol 30
    fixed_symbol(far, 256);
    // The deflate stream for "abc" is complete, yet the entry's data goes on for 6 more bytes,
    // which must be reported and not ignored.
    zip_entry trailing{"t.txt", "abc", 8, fixed_stream("abc") + "hidden"};
    // Each row lists its reasons in callback order. Passing over an entry leaves the final reason
    // empty, while a failure is repeated there behind the entry's name. The encrypted and
    // unsafe-name rows expect no reason from an end callback, so the final one is the sole place
    // that explains them.
    struct row {
        const char* what;
        std::vector<zip_entry> entries;
        std::uint32_t flags;
        std::uint32_t perform;
        bool decline;     // the start callback clears extract_this
        bool old_target;  // out\a.txt exists, newer than the entries
        bool ro_target;   // out\a.txt exists, read-only (a directory that holds a file is in the way)
        std::vector<std::string> reasons;
    } rows[] = {
        {"target not older", {{"a.txt", "new"}}, copy_update_by_time, 1, false, true, false,
         {"a.txt: the existing file is not older than the entry", "final: "}},
        {"declined", {{"a.txt", "new"}}, 0, 1, true, false, false, {"a.txt: passed over by the caller", "final: "}},
        {"crc", {{"a.txt", "abc", 0, {}, 0, 0x1234u}}, 0, 1, false, false, false,
         {"a.txt: the CRC-32 of the written bytes differs from the header's",
          "final: a.txt: the CRC-32 of the written bytes differs from the header's"}},
        {"decoder", {{"f.bin", "aaaa", 8, far.finish()}}, 0, 1, false, false, false,
         {"f.bin: invalid distance code", "final: f.bin: invalid distance code"}},
        {"bytes after the stream", {trailing}, 0, 1, false, false, false,
         {std::string("t.txt: ") + failure_text(failure_t::stream_short_of_entry),
          std::string("final: t.txt: ") + failure_text(failure_t::stream_short_of_entry)}},
        {"encrypted", {{"e.txt", "x", 0, {}, flag_encrypted}, {"b.txt", "b"}}, 0, 1, false, false, false,
         {"final: e.txt: encrypted"}},
        {"unsafe name", {{"x/../y.txt", "x"}}, 0, 1, false, false, false,
         {"final: x\\..\\y.txt: an unsafe name ('..' component)"}},
        {"measuring an existing target", {{"a.txt", "new"}}, 0, 0, false, true, false,
         {"a.txt: an existing file would be replaced", "final: a.txt: an existing file would be replaced"}},
        // The most serious status gives the run its reason, whatever came first.
        {"first replaced, then damaged", {{"a.txt", "new"}, {"c.txt", "abc", 0, {}, 0, 0x1234u}}, 0, 1, false, false, true,
         {"a.txt: an existing file or directory was cleared away",
          "c.txt: the CRC-32 of the written bytes differs from the header's",
          "final: c.txt: the CRC-32 of the written bytes differs from the header's"}},
    };
    for (const auto& r : rows) {
        TempDir dir;
        if (r.old_target) {
            std::string target = dir.write("out/a.txt", "old");
            platform::file_ptr f = platform::files().open(target, platform::access_write, platform::share_none, platform::open_existing);
            // One hour past the entries' time, so copy_update_by_time passes the target over. The
            // measuring row needs the same file just for its existence.
            platform::file_time_t t = dos_time_to_file_time(0x5A21, 0x5821) + 3600 * platform::file_time_ticks_per_second;
            ASSERT_TRUE(f && f->set_times(nullptr, nullptr, &t));
        }
        if (r.ro_target) {
            ASSERT_TRUE(platform::files().set_attributes(dir.write("out/a.txt", "old"), platform::attr_readonly));
        }
        recorder rec;
        if (r.decline)
            rec.react = [](entry_info_t& info) -> std::uint32_t {
                info.extract_this = 0;
                return 1;
            };
        // The returned status is not checked, since it differs from row to row and the reasons are
        // the subject here.
        extract_zip(dir, build_zip(r.entries), "", r.flags | copy_recurse, record, &rec, r.perform);
        EXPECT_EQ(rec.reasons, r.reasons) << r.what;
    }
}

struct handover {
    std::vector<std::string> calls;
    std::string content;
};

// The install engine's copy as the links lend it: the context is the record.
std::uint32_t stand_in_install_copy(void* context, const char* source, const char* destination, std::uint32_t flags)
{
    auto& h = *static_cast<handover*>(context);
    h.calls.push_back(std::string(destination) + " flags " + std::to_string(flags));
    platform::read_whole_file(source, h.content);
    return 0;
}

TEST(Extract, UpdateByVersionHandsExistingTargetsToTheInstallEngine)
{
    TempDir dir;
    std::string existing = dir.write("out/a.dll", "old");
    handover h;
    extract_links_t links;
    links.context = &h;
    links.hand_over = stand_in_install_copy;
    std::string file = dir.write("archive.zip", build_zip({{"a.dll", "new bytes"}, {"b.dll", "fresh"}}));
    std::string out = dir / "out";
    std::uint32_t flags = copy_update_by_version | copy_from_archive | copy_shared;
    EXPECT_EQ(extract_archive(file.c_str(), out.c_str(), flags, nullptr, nullptr, nullptr, 1, 0, links), ok);
    ASSERT_EQ(h.calls.size(), 1u);
    EXPECT_EQ(h.calls[0], existing + " flags " + std::to_string(copy_update_by_version | copy_shared));
    EXPECT_EQ(h.content, "new bytes");
    EXPECT_EQ(dir.read("out/a.dll"), "old");  // the install engine decides
    EXPECT_EQ(dir.read("out/b.dll"), "fresh"); // a new target is written directly

    // Without links nobody decides: the existing target stays.
    EXPECT_EQ(extract_archive(file.c_str(), out.c_str(), flags, nullptr, nullptr, nullptr, 1, 0, nullptr), ok);
    EXPECT_EQ(dir.read("out/a.dll"), "old");
    EXPECT_EQ(h.calls.size(), 1u);
}

TEST(Extract, DosTimesRoundTrip)
{
    platform::file_time_t t = dos_time_to_file_time(0x5A21, 0x5821);
    EXPECT_NE(t, 0u);
    EXPECT_EQ(round_to_dos_time(t), t);
    EXPECT_EQ(round_to_dos_time(t + platform::file_time_ticks_per_second), t); // 2-second resolution
    // The day is the low five bits of the date word, so masking them off gives day 0. The hour is
    // the top five bits of the time word, and 0xC000 >> 11 is 24. Both are out of range and
    // convert to 0.
    EXPECT_EQ(dos_time_to_file_time(0x5A21 & ~0x1F, 0x5821), 0u); // day 0
    EXPECT_EQ(dos_time_to_file_time(0x5A21, 0xC000), 0u);         // hour 24
}

TEST(Extract, EntryTimeIsStampedOnTheFile)
{
    TempDir dir;
    zip_entry e{"a.txt", "x"};
    // Both entries keep the default date and time, so one expected value serves for both. The
    // empty file is included because it has no bytes to write and must still be stamped.
    ASSERT_EQ(extract_zip(dir, build_zip({e, {"empty.txt", ""}})), ok);
    for (const char* name : {"out/a.txt", "out/empty.txt"}) {
        platform::file_ptr f = platform::files().open(dir / name, platform::access_read, platform::share_read, platform::open_existing);
        platform::file_time_t t = 0;
        ASSERT_TRUE(f && f->get_times(nullptr, nullptr, &t));
        EXPECT_EQ(t, dos_time_to_file_time(e.date, e.time)) << name;
    }
}

} // namespace

namespace {

TEST(Extract, MeasuringReportsWhatWouldHappenToEachTarget)
{
    TempDir dir;
    dir.write("out/exists.txt", "x");
    std::string busy = dir.write("out/busy.txt", "x");
    // Holding the file with share_none makes it count as in use. The handle must stay open through
    // the extraction, or busy.txt would be in the same state as exists.txt.
    platform::file_ptr held = platform::files().open(busy, platform::access_read, platform::share_none, platform::open_existing);
    ASSERT_TRUE(held);
    recorder r;
    std::string zip = build_zip({{"exists.txt", "new"}, {"busy.txt", "new"}, {"new.txt", "new"}});
    // The last argument, 0, asks for measuring. The entries end with 8, 9 and 0, and the run
    // returns the 9, which outranks the 8.
    EXPECT_EQ(extract_zip(dir, zip, "", copy_recurse, record, &r, 0), replace_at_restart);
    held.reset();
    std::vector<std::string> ends;
    for (const auto& e : r.events)
        if (e.rfind("end ", 0) == 0)
            ends.push_back(e);
    EXPECT_EQ(ends, (std::vector<std::string>{"end exists.txt 8", "end busy.txt 9", "end new.txt 0"}));
    EXPECT_EQ(dir.read("out/exists.txt"), "x");
    // new.txt must not appear: measuring reports status 0 for it without creating it.
    EXPECT_EQ(list_tree(dir / "out"), (std::vector<std::string>{"busy.txt", "exists.txt"}));
}

} // namespace

namespace {

// One entry read at the place its central record gives, as a delta copy
// reads its delta: nothing else of the archive is walked.
TEST(ExtractEntryAt, ReadsTheListedEntryAtItsRecordAndNothingElse)
{
    TempDir dir;
    zip_entry packed{"d/b.bin", "bravo, deflated", 8, fixed_stream("bravo, deflated")};
    zip_entry damaged{"d/c.bin", "charlie", 0};
    damaged.crc = crc32_of("charlie") ^ 1;
    std::string zip = build_zip({{"a.txt", "alpha"}, packed, damaged, {"d/", ""}}, "MZ stub");
    std::string path = dir.write("p.exe", zip);
    std::vector<listed_entry_t> listed;
    ASSERT_EQ(list_archive(path, 7, listed), ok);
    ASSERT_EQ(listed.size(), 4u);
    auto listed_as = [&](const std::string& name) {
        for (const auto& e : listed)
            if (e.name == name)
                return e;
        ADD_FAILURE() << name;
        return listed_entry_t{};
    };
    listed_entry_t elsewhere = listed_as("d/b.bin");
    elsewhere.header.local_offset = listed_as("a.txt").header.local_offset; // another entry's header
    listed_entry_t inside = listed_as("d/b.bin");
    inside.header.local_offset += 3; // no header starts there
    listed_entry_t past = listed_as("d/b.bin");
    past.header.local_offset = 1u << 30;
    struct case_t {
        const char* what;
        listed_entry_t entry;
        std::uint32_t status;
        std::string bytes; // the output's, where it is written
    };
    const case_t cases[] = {
        {"a deflated entry", listed_as("d/b.bin"), ok, "bravo, deflated"},
        {"the first entry", listed_as("a.txt"), ok, "alpha"},
        {"a CRC that does not match", listed_as("d/c.bin"), crc_mismatch, ""},
        {"a record that places it at another entry's header", elsewhere, bad_archive, ""},
        {"a record that places it where no header starts", inside, bad_archive, ""},
        {"a record past the archive's end", past, read_error, ""},
        {"a folder entry", listed_as("d/"), no_archive, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        std::string out = dir / "out.bin";
        platform::files().delete_file(out);
        EXPECT_EQ(extract_entry_at(path, 7, k.entry, out), k.status);
        if (k.status == ok)
            EXPECT_EQ(dir.read("out.bin"), k.bytes);
        else
            EXPECT_FALSE(platform::file_exists(out) && !dir.read("out.bin").empty());
    }
}

// The central record's extra field comes with the listing (a delta's
// header is read from it without inflating anything).
TEST(ExtractEntryAt, TheListingCarriesEachRecordsExtraField)
{
    TempDir dir;
    zip_entry e{"x.bin", "data"};
    e.extra = "local";
    e.central_extra = std::string("\x64\x6C\x04\x00" "abcd", 8);
    std::string path = dir.write("a.zip", build_zip({e, {"y.bin", "y"}}));
    std::vector<listed_entry_t> listed;
    ASSERT_EQ(list_archive(path, 0, listed), ok);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].extra, *e.central_extra);
    EXPECT_EQ(listed[1].extra, "");
    EXPECT_EQ(listed[1].name, "y.bin");
}

} // namespace
