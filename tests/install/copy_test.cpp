/*
 * Runs install_copy against real files in a temporary directory: plain and pattern copies, version
 * and time rules, shared counts, replacement at a restart, cancelling, archives, measuring and
 * exceptions from the callback. A typical test lays out sources and targets, makes a context with
 * make or make_logged, calls install_copy, and compares the status, the recorded events, the files
 * and the records the log gained. Faults come from forwarding services that ScopedService puts in
 * place until its scope ends. A context whose perform option is 0 measures: it reports the
 * obstacles a performing one would meet and changes nothing.
 */
#include "install_fixture.h"
#include "platform/pending_renames.h"

#include "archive/archive.h"
#include "archive_fixture.h"

#include <algorithm>
#include <chrono>
#include <thread>

using namespace install;
using namespace install_test;
using fsutil_test::HeldOpen;

namespace {

// The result of the read is not looked at, so a missing fixture comes back as an empty string. Two
// empty strings would make a version test compare nothing, which is why some tests first assert
// that v1 is not empty.
std::string fixture_bytes(const char* name)
{
    std::string out;
    platform::read_whole_file(testing_support::test_data_dir() + "\\fsutil\\" + name, out);
    return out;
}

// The order of a directory listing is not something to rely on, so both sides are compared sorted.
// Capitals sort before small letters: README.bak stands before a.bak, and the expected lists have
// to be written in that order.
std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// Adds a log in a folder of its own, logs, so that listings of src, dst or game show what the copy
// put there and not the log.
class Copies : public InstallTest {
protected:
    std::string log() const { return dir / "logs\\install.log"; }
    // A context on a fresh log in the test directory.
    context_ptr make_logged(std::uint32_t perform = 1) { return make(log().c_str(), perform); }
    // Returns the records after the first skip ones, in a form that can be compared with
    // delete_of. Creating a log already writes records for its directories and itself, so a test
    // takes the count after make_logged and passes it here. The min keeps the start inside the
    // vector: skipping 5 of 3 records gives an empty list and not an invalid iterator.
    std::vector<std::string> logged_since(std::size_t skip)
    {
        std::vector<std::string> all = unstamped(records_of(log()));
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end());
    }
};

TEST_F(Copies, ADirectoryCopiesItsFilesUnderTheirOwnNames)
{
    dir.write("src/a.dll", "aa");
    dir.write("src/b.txt", "bbb");
    dir.write("src/sub/c.dat", "c");
    context_ptr c = make_logged();
    std::size_t before = records_of(log()).size();
    EXPECT_EQ(install_copy(c.get(), "src", "dst", 0), status_done);
    EXPECT_EQ(sorted(testing_support::listing(dir / "dst")), (std::vector<std::string>{"a.dll", "b.txt"}));
    EXPECT_EQ(dir.read("dst/b.txt"), "bbb");
    // The new directory, then each file, registered.
    EXPECT_EQ(logged_since(before)[0], delete_of(dir / "dst"));
    EXPECT_EQ(logged_since(before).size(), 3u);
    // Items report their sizes; one closing event with the call's bytes.
    ASSERT_EQ(events.closings(), 1u);
    // The closing event counts space on the disk and not file lengths. The files hold 2 and 3
    // bytes, but each fills one cluster, so twice the usage of a 2-byte file covers both: with
    // clusters of 4096 bytes that is 8192.
    std::uint32_t unit = fsutil::drive_cluster_size(dir.path());
    EXPECT_EQ(events.events.back().bytes, 2 * fsutil::disk_usage(2, unit));
    EXPECT_EQ(events.events.back().source, "");
}

TEST_F(Copies, DestinationPatternsMapNames)
{
    dir.write("src/a.dll", "a");
    dir.write("src/README", "r");
    struct case_t {
        const char* source;
        const char* destination;
        std::vector<std::string> made;
    };
    // The last part of the destination is applied to each selected name. With *.bak the stem stays
    // and a.dll becomes a.bak; with new.* the extension stays and it becomes new.dll. A bare * has
    // no extension part, so a.dll becomes a, while *.* leaves README without a trailing dot. A
    // destination without a pattern, o6, is a folder that takes the names whole.
    const case_t cases[] = {
        {"src\\*.*", "o1\\*.bak", {"README.bak", "a.bak"}},
        {"src\\a.dll", "o2\\new.*", {"new.dll"}},
        {"src\\*.dll", "o3\\single.bin", {"single.bin"}},
        {"src\\*.*", "o4\\*", {"README", "a"}},
        {"src\\README", "o5\\*.*", {"README"}},
        {"src\\*.*", "o6", {"README", "a.dll"}},
    };
    context_ptr c = make();
    for (const auto& k : cases) {
        EXPECT_EQ(install_copy(c.get(), k.source, k.destination, 0), status_done) << k.destination;
        // Cuts the destination down to its first component, the folder to list: o1\*.bak gives o1,
        // and o6, which has no backslash, is used whole.
        std::string out(k.destination, std::string_view(k.destination).find('\\') == std::string_view::npos
                                           ? std::strlen(k.destination)
                                           : std::string_view(k.destination).find('\\'));
        EXPECT_EQ(sorted(testing_support::listing(dir / out)), k.made) << k.destination;
    }
}

TEST_F(Copies, UpdateByVersionDecidesByTheVersionRule)
{
    const std::string v1 = fixture_bytes("v32.dll");       // 1.0.0.57
    const std::string v2 = fixture_bytes("game.exe");      // 2.5.0.1310
    const std::string none = fixture_bytes("noversion.dll");
    ASSERT_FALSE(v1.empty());
    struct case_t {
        const char* what;
        std::string source;
        std::optional<std::string> target; // none: missing
        std::uint32_t flags;
        bool copied;
    };
    // The rule leans towards keeping the target. A copy happens when the source's version is
    // higher, when the target is missing, or when neither side has a version. An equal version
    // keeps the target, and so does a version on one side only, whichever side that is.
    const case_t cases[] = {
        {"newer over older", v2, v1, 1, true},
        {"older over newer", v1, v2, 1, false},
        {"equal", v1, v1, 1, false},
        {"versioned over a missing file", v1, std::nullopt, 1, true},
        {"versioned over one without version", v1, none, 1, false},
        {"without version over a versioned one", none, v1, 1, false},
        {"without version over a missing file", none, std::nullopt, 1, true},
        {"neither has a version: the default copy", none, none + "x", 1, true},
    };
    context_ptr c = make_logged();
    int n = 0;
    for (const auto& k : cases) {
        // A name of its own for each case, t0.dll, t1.dll and so on, keeps the result of one case
        // from becoming the target of the next.
        std::string name = "t" + std::to_string(n++) + ".dll";
        dir.write("src/" + name, k.source);
        if (k.target)
            dir.write("dst/" + name, *k.target);
        events.events.clear();
        EXPECT_EQ(install_copy(c.get(), ("src\\" + name).c_str(), ("dst\\" + name).c_str(), k.flags), status_done)
            << k.what;
        bool now_source = platform::file_exists(dir / ("dst\\" + name)) && dir.read("dst/" + name) == k.source;
        // In the equal case source and target hold the same bytes, so the content cannot tell
        // whether a copy took place. That case is decided by the event code below.
        if (!k.target || *k.target != k.source) {
            EXPECT_EQ(now_source, k.copied) << k.what;
        }
        const recorded_t* done = events.done_for(dir / ("dst\\" + name));
        ASSERT_TRUE(done) << k.what;
        EXPECT_EQ(done->code, k.copied ? event_progress : event_skipped) << k.what;
    }
}

TEST_F(Copies, UpdateByTime)
{
    std::string older = dir.write("src/old.txt", "source");
    std::string newer = dir.write("dst/old.txt", "target");
    // The two files are written moments apart, so their times are set by hand to get a certain
    // order. Only the third time is given; the null pointers leave the other two out.
    auto set_time = [](const std::string& path, platform::file_time_t t) {
        platform::file_ptr f = platform::files().open(path, platform::access_write, platform::share_none,
                                                      platform::open_existing);
        f->set_times(nullptr, nullptr, &t);
    };
    // File times are 64-bit numbers in which a larger one is later. The source starts at
    // 0x01D0..., before the target's 0x01D1..., so the first copy is passed over.
    set_time(older, 0x01D0000000000000ull);
    set_time(newer, 0x01D1000000000000ull);
    context_ptr c = make();
    EXPECT_EQ(install_copy(c.get(), "src\\old.txt", "dst\\old.txt", copy_update_by_time), status_done);
    EXPECT_EQ(dir.read("dst/old.txt"), "target");
    // Now the source, still named older, is later than the target: 0x01D2... against 0x01D1....
    // The skipped copy left the target's time alone, so this one change is enough to turn the
    // decision round.
    set_time(older, 0x01D2000000000000ull);
    EXPECT_EQ(install_copy(c.get(), "src\\old.txt", "dst\\old.txt", copy_update_by_time), status_done);
    EXPECT_EQ(dir.read("dst/old.txt"), "source");
}

TEST_F(Copies, ASharedFileThatExistsStaysAndGainsAReference)
{
    dir.write("src/s.dll", "new");
    dir.write("src/p.dll", "plain");
    std::string shared = dir.write("dst/s.dll", "old");
    dir.write("dst/p.dll", "old plain");
    context_ptr c = make_logged();
    EXPECT_EQ(install_copy(c.get(), "src\\p.dll", "dst\\p.dll", 0), status_done);
    EXPECT_EQ(dir.read("dst/p.dll"), "plain"); // without update flags: replaced
    // Counted after the plain copy of p.dll, so that the comparison below sees the shared copy's
    // record alone.
    std::size_t before = records_of(log()).size();
    EXPECT_EQ(install_copy(c.get(), "src\\s.dll", "dst\\s.dll", copy_shared), status_done);
    EXPECT_EQ(dir.read("dst/s.dll"), "old");
    // The file had no count before, yet it goes straight to 2: its being there already stands for
    // one reference and this copy adds the other. The new file further down starts at 1.
    EXPECT_EQ(shared_count(shared), 2u);
    EXPECT_EQ(logged_since(before), std::vector<std::string>{delete_of(shared)});
    EXPECT_EQ(events.done_for(shared)->code, event_skipped);
    // A new shared file counts 1.
    EXPECT_EQ(install_copy(c.get(), "src\\p.dll", "dst\\fresh.dll", copy_shared), status_done);
    EXPECT_EQ(shared_count(dir / "dst\\fresh.dll"), 1u);
}

TEST_F(Copies, RecursionMakesEveryDestinationDirectory)
{
    dir.write("src/a.dll", "a");
    dir.write("src/nodll/readme.txt", "r");
    dir.write("src/deep/er/b.dll", "b");
    context_ptr c = make_logged();
    // The pattern selects files, not folders. nodll contains no .dll and is still created, empty,
    // and registered like the folders that do receive a file.
    EXPECT_EQ(install_copy(c.get(), "src\\*.dll", "dst", copy_recurse), status_done);
    EXPECT_TRUE(platform::directory_exists(dir / "dst\\nodll"));
    EXPECT_EQ(testing_support::listing(dir / "dst\\nodll"), std::vector<std::string>{});
    EXPECT_EQ(dir.read("dst/deep/er/b.dll"), "b");
    std::vector<std::string> records = unstamped(records_of(log()));
    for (const char* made : {"dst\\nodll", "dst\\deep", "dst\\deep\\er", "dst\\deep\\er\\b.dll"})
        EXPECT_NE(std::find(records.begin(), records.end(), delete_of(dir / made)), records.end()) << made;
}

#ifndef _WIN32
// Links planted in the destination tree, or in the source tree.
TEST_F(Copies, NothingIsWrittenThroughALinkBelowTheDestination)
{
    testing_support::TempDir outside;
    dir.write("src/sub/f.txt", "new");
    dir.write("src/top.txt", "top");
    ASSERT_TRUE(platform::files().create_directory(dir / "dst"));
    ASSERT_TRUE(testing_support::make_link(dir / "dst\\sub", outside.path()));
    context_ptr c = make_logged();
    // dst\sub leads to the outside directory, so writing sub\f.txt through it would put the file
    // there. The refusal sets the status of the whole call, but it does not end the walk: top.txt
    // is still copied.
    EXPECT_EQ(install_copy(c.get(), "src", "dst", copy_recurse), status_cannot_write);
    EXPECT_EQ(testing_support::listing(outside.path()), std::vector<std::string>{});
    EXPECT_EQ(dir.read("dst/top.txt"), "top");
    std::vector<std::uint32_t> codes = events.done_codes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), event_cannot_write), codes.end());
}

TEST_F(Copies, ALinkedSourceDirectoryIsNotWalked)
{
    dir.write("src/a.txt", "a");
    // The link points back to the folder that contains it. A walk that followed it would find
    // src\loop\loop and so on, without an end of its own.
    ASSERT_TRUE(testing_support::make_link(dir / "src\\loop", dir / "src"));
    context_ptr c = make_logged();
    EXPECT_EQ(install_copy(c.get(), "src", "dst", copy_recurse), status_done);
    EXPECT_EQ(dir.read("dst/a.txt"), "a");
    EXPECT_FALSE(platform::directory_exists(dir / "dst\\loop"));
}
#endif

TEST_F(Copies, RegisterOnlyAndMissingSources)
{
    context_ptr c = make_logged();
    std::size_t before = records_of(log()).size();
    // A null source means that the target is registered without any file work, so omra.inf need
    // not exist. Its relative name is completed with the target directory before it is logged and
    // counted.
    EXPECT_EQ(install_copy(c.get(), nullptr, "omra.inf", copy_shared), status_done);
    EXPECT_EQ(logged_since(before), std::vector<std::string>{delete_of(dir / "omra.inf")});
    EXPECT_EQ(shared_count(dir / "omra.inf"), 1u);
    EXPECT_FALSE(platform::file_exists(dir / "omra.inf"));
    ASSERT_EQ(events.events.size(), 2u); // the item and the closing event
    EXPECT_EQ(events.events[0].target, dir / "omra.inf");
    EXPECT_EQ(events.events[0].item_done, 1u);

    events.events.clear();
    EXPECT_EQ(install_copy(c.get(), "missing.dll", "x.dll", 0), status_no_source);
    // A single missing source is refused before the first event, so not even a closing event
    // arrives. A caller that waits for one must look at the status first.
    EXPECT_TRUE(events.events.empty());
    // A pattern that selects nothing is no error.
    EXPECT_EQ(install_copy(c.get(), "missing\\*.dll", "x", 0), status_done);
}

TEST_F(Copies, ATargetInUseIsReplacedAtTheRestart)
{
    dir.write("src/GAME.EXE", "new game");
    std::string target = dir.write("dst/GAME.EXE", "old game");
    context_ptr c = make_logged();
    std::size_t before = records_of(log()).size();
    {
        // The hold has to last through the copy and end before the reads below. It shares nothing,
        // so the target could not even be read while it lasts.
        HeldOpen held(dir, target);
        ASSERT_TRUE(held.ready());
        EXPECT_EQ(install_copy(c.get(), "src\\GAME.EXE", "dst\\GAME.EXE", 0), status_restart);
    }
    EXPECT_EQ(dir.read("dst/GAME.EXE"), "old game");
    EXPECT_EQ(events.done_for(target)->code, event_at_restart);
    EXPECT_EQ(events.events.back().deferred, 8u);
    // It existed and is not shared: the product's own log has it already.
    EXPECT_EQ(logged_since(before), std::vector<std::string>{});
    // One operation that replaces it: no deletion that runs without the move.
    auto ops = platform::pending_renames();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].to, target);
    EXPECT_TRUE(ops[0].replace);
    // This plays the part of the restart. It comes after the hold has ended, and the empty result
    // means that no operation was left over.
    EXPECT_TRUE(platform::apply_pending_renames().empty());
    EXPECT_EQ(dir.read("dst/GAME.EXE"), "new game");
}

// Files whose restart-time moves are refused.
class NoRestartMoves : public fsutil_test::FilesForwarder {
public:
    // The error code is set before the refusal is returned, as a failing system call would do, so
    // code that asks for the last error finds access denied and not a leftover value.
    bool move_at_restart(std::string_view, std::string_view, bool) override
    {
        platform::set_last_error(platform::error_access_denied);
        return false;
    }
};

TEST_F(Copies, ARestartRegistrationThatFailsIsAFatalEvent)
{
    dir.write("src/GAME.EXE", "new game");
    std::string target = dir.write("dst/GAME.EXE", "old game");
    std::string zip = dir.write("patch.zip", archive_test::build_zip({{"GAME.EXE", "new game"}}));
    context_ptr c = make_logged();
    std::size_t before = records_of(log()).size();
    HeldOpen held(dir, target);
    ASSERT_TRUE(held.ready());
    // Locals are destroyed in reverse order, so the replaced service is put back before refusing
    // goes away. Declared the other way round, the service would for a moment point at a destroyed
    // object.
    NoRestartMoves refusing;
    platform::ScopedService<platform::Files> use(refusing);
    // The plain copy and the archive copy both end the item with 10.
    EXPECT_EQ(install_copy(c.get(), "src\\GAME.EXE", "dst\\GAME.EXE", 0), status_cannot_write);
    EXPECT_EQ(events.done_for(target)->code, event_cannot_write);
    events.events.clear();
    EXPECT_EQ(install_copy(c.get(), (zip + "\\GAME.EXE").c_str(), "dst\\GAME.EXE", copy_from_archive),
              archive::cannot_write);
    EXPECT_EQ(events.done_for(target)->code, event_cannot_write);
    // Released by hand because the target is read next, while the test's scope is still open; a
    // file held without sharing would not give up its content.
    held.release();
    EXPECT_EQ(dir.read("dst/GAME.EXE"), "old game");
    EXPECT_TRUE(platform::pending_renames().empty());
    EXPECT_EQ(logged_since(before), std::vector<std::string>{});
    // The folder holds the target and nothing else, so neither failed copy left prepared content
    // beside it.
    EXPECT_EQ(sorted(testing_support::listing(dir / "dst")), std::vector<std::string>{"GAME.EXE"});
}

// Writes that take a while, so that a callback acts while a copy runs.
class SlowWrites : public fsutil_test::FileForwarder {
public:
    using FileForwarder::FileForwarder;
    bool write(const void* b, std::uint32_t n, std::uint32_t& put) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return inner_->write(b, n, put);
    }
};

TEST_F(Copies, CancelLeavesTheTargetAsItWas)
{
    std::string big(3 * 1024 * 1024, 'n');
    dir.write("src/a.bin", big);
    dir.write("src/b.bin", "second");
    std::string target = dir.write("dst/a.bin", "old a");
    context_ptr c = make_logged();
    std::size_t before = records_of(log()).size();
    fsutil_test::WrappingFiles slow;
    slow.wrap = [](platform::file_ptr f) -> platform::file_ptr { return std::make_unique<SlowWrites>(std::move(f)); };
    platform::ScopedService<platform::Files> use(slow);
    // Cancels in the middle of a file: the first event that has bytes and is not the item's end
    // raises the flag and answers 0. The flag is what ends the whole call with status_cancelled;
    // the second half of the test gives the 0 without it.
    events.act = [](install_event_t& e) -> std::uint32_t {
        if (!e.item_done && e.bytes > 0) {
            e.cancel_flag->store(1);
            return 0;
        }
        return 1;
    };
    EXPECT_EQ(install_copy(c.get(), "src\\a.bin", "dst\\a.bin", 0), status_cancelled);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a failure, and one
    // of them could be 3 MB long.
    EXPECT_TRUE(dir.read("dst/a.bin") == "old a");
    EXPECT_EQ(events.closings(), 1u);
    EXPECT_EQ(events.events.back().closing, 1u);
    ASSERT_TRUE(events.done_for(target));
    EXPECT_EQ(events.done_for(target)->code, event_cancelled);
    EXPECT_EQ(logged_since(before), std::vector<std::string>{});
    EXPECT_EQ(sorted(testing_support::listing(dir / "dst")), std::vector<std::string>{"a.bin"});

    // A zero answer alone stops that file only; the next one is copied.
    events.events.clear();
    // Answers 0 just for progress on a.bin. The ends of items, events without bytes and b.bin get
    // 1, so the call carries on and returns status_done, with a.bin reported as skipped and its
    // old content kept.
    events.act = [](install_event_t& e) -> std::uint32_t {
        return e.item_done || e.bytes == 0 || !std::string_view(e.source).ends_with("a.bin") ? 1 : 0;
    };
    EXPECT_EQ(install_copy(c.get(), "src\\*.bin", "dst", 0), status_done);
    EXPECT_TRUE(dir.read("dst/a.bin") == "old a");
    EXPECT_EQ(dir.read("dst/b.bin"), "second");
    ASSERT_TRUE(events.done_for(target));
    EXPECT_EQ(events.done_for(target)->code, event_skipped);
    EXPECT_EQ(sorted(testing_support::listing(dir / "dst")), (std::vector<std::string>{"a.bin", "b.bin"}));
}

// install_copy's answer says which of the two status spaces its number is
// in: an archive copy's is the archive engine's, but for the two refusals
// of its arguments.
TEST_F(Copies, TheAnswerNamesItsStatusSpace)
{
    std::string zip = dir.write("patch.zip", archive_test::build_zip({{"a.txt", "aaa"}}));
    dir.write("src/b.txt", "b");
    // The name inside the archive alone has 300 characters, more than the 259 a path may have. The
    // refusal still comes as an archive status, unlike that of a null destination.
    std::string long_source = zip + "\\" + std::string(300, 'x');
    std::string missing = dir / "none.zip";
    context_ptr c = make();
    struct case_t {
        const char* what;
        install_context_t* context;
        const char* source;
        const char* destination;
        std::uint32_t flags;
        bool from_archive;
        std::uint32_t value;
    };
    const case_t cases[] = {
        {"an archive copy", c.get(), zip.c_str(), "game", copy_from_archive, true, archive::ok},
        {"an archive whose source is too long", c.get(), long_source.c_str(), "game", copy_from_archive, true,
         archive::no_archive},
        {"an archive that is not there", c.get(), missing.c_str(), "game", copy_from_archive, true,
         archive::no_archive},
        {"an archive copy without a context", nullptr, zip.c_str(), "game", copy_from_archive, false,
         status_no_context},
        {"an archive copy without a destination", c.get(), zip.c_str(), nullptr, copy_from_archive, false,
         status_not_found},
        {"a plain copy", c.get(), "src\\b.txt", "dst\\b.txt", 0, false, status_done},
        {"a plain copy of nothing", c.get(), "src\\none.txt", "dst\\none.txt", 0, false, status_no_source},
    };
    for (const case_t& k : cases) {
        // Both fields are checked because a bare number does not say which list it belongs to. The
        // context and the destination are tested before the archive is turned to, so those two
        // refusals carry an installer status although copy_from_archive is set.
        copy_status_t answer = install_copy(k.context, k.source, k.destination, k.flags);
        EXPECT_EQ(answer.from_archive(), k.from_archive) << k.what;
        EXPECT_EQ(answer.value, k.value) << k.what;
    }
}

TEST_F(Copies, ArchiveCopiesRegisterWhatTheyCreate)
{
    // data/ has an entry of its own but data/sub has none. That folder is made because a file
    // needs it, and it must be registered all the same, or an uninstall would leave it behind.
    std::string zip = dir.write("patch.zip", archive_test::build_zip({{"data/", ""},
                                                                       {"data/a.txt", "aaa"},
                                                                       {"data/sub/b.txt", "bb"},
                                                                       {"top.dll", "t"}}));
    std::string existing = dir.write("game/top.dll", "old");
    context_ptr c = make_logged();
    std::size_t before = records_of(log()).size();
    EXPECT_EQ(install_copy(c.get(), zip.c_str(), "game", copy_from_archive | copy_recurse), archive::ok);
    EXPECT_EQ(dir.read("game/data/sub/b.txt"), "bb");
    EXPECT_EQ(dir.read("game/top.dll"), "t");
    std::vector<std::string> records = logged_since(before);
    // New directories and files are registered, the file that existed
    // before (not shared) is not.
    for (const char* made : {"game\\data", "game\\data\\a.txt", "game\\data\\sub", "game\\data\\sub\\b.txt"})
        EXPECT_NE(std::find(records.begin(), records.end(), delete_of(dir / made)), records.end()) << made;
    EXPECT_EQ(std::find(records.begin(), records.end(), delete_of(existing)), records.end());
    EXPECT_EQ(events.events.back().closing, 1u);

    // Shared: an existing entry is skipped and gains a reference.
    events.events.clear();
    EXPECT_EQ(install_copy(c.get(), (zip + "\\top.dll").c_str(), "game\\top.dll", copy_from_archive | copy_shared),
              archive::ok);
    EXPECT_EQ(dir.read("game/top.dll"), "t");
    EXPECT_EQ(shared_count(existing), 2u);
    // By now the entry and the target both hold "t", so the content cannot show whether the file
    // was written again. The event proves the skip.
    EXPECT_EQ(events.done_for(existing)->code, event_skipped);
}

TEST_F(Copies, AFolderChangedBetweenItsEntryAndItsFilesIsMadeAgain)
{
    // The folder's own entry finds it standing; then another process takes
    // it away or puts a file there before the entries below it come. Both
    // passes must see what stands then: the measuring pass counts the way
    // cleared, the performing pass makes the folder again and writes the
    // file into it.
    std::string zip = dir.write("patch.zip", archive_test::build_zip({{"data/", ""},
                                                                       {"data/sub/", ""},
                                                                       {"data/sub/b.txt", "new b"},
                                                                       {"data/sub/c.txt", "new c"}}));
    struct case_t {
        const char* what;
        const char* planted; // null: the folder is taken away
    } cases[] = {{"taken away", nullptr}, {"a file put there", "a file where the folder was"}};
    for (const auto& k : cases) {
        for (std::uint32_t perform : {0u, 1u}) {
            SCOPED_TRACE(std::string(k.what) + (perform ? ", performing" : ", measuring"));
            dir.write("game/data/sub/b.txt", "old b");
            const std::string sub = dir / "game\\data\\sub";
            bool changed = false;
            events.events.clear();
            // Runs inside install_copy, at the end of the data/sub/ entry and before the files
            // below it. The flag changed limits the interference to one time, so that later events
            // do not remove the folder the copy has just made again.
            events.act = [&](install_event_t& e) -> std::uint32_t {
                // The folder entry's own end (its target keeps the backslash).
                if (!changed && e.item_done && sub + "\\" == e.target) {
                    changed = true;
                    EXPECT_TRUE(fsutil::remove_path(sub, false, nullptr, nullptr, true));
                    if (k.planted)
                        dir.write("game/data/sub", k.planted);
                }
                return 1;
            };
            // A log left by the round before would be opened and continued. Deleting it gives the
            // rounds the same start, and the context that used it is already gone because c lives
            // inside the loop.
            platform::files().delete_file(log());
            context_ptr c = make_logged(perform);
            std::size_t before = records_of(log()).size();
            std::uint32_t status = install_copy(c.get(), zip.c_str(), "game", copy_from_archive | copy_recurse);
            // The callback refers to locals of this loop body, so it is taken out before they end
            // and before any later call could send it an event.
            events.act = nullptr;
            ASSERT_TRUE(changed);
            EXPECT_NE(status, static_cast<std::uint32_t>(status_cannot_write));
            if (perform) {
                EXPECT_EQ(dir.read("game/data/sub/b.txt"), "new b");
                EXPECT_EQ(dir.read("game/data/sub/c.txt"), "new c");
                // Made by this patch now, so its uninstall removes it.
                std::vector<std::string> records = logged_since(before);
                EXPECT_NE(std::find(records.begin(), records.end(), delete_of(sub)), records.end())
                    << testing::PrintToString(records);
            } else {
                // After measuring, the disk must look as the callback left it: no folder at sub in
                // either case, and a file there just in the case that planted one.
                EXPECT_FALSE(platform::directory_exists(sub));
                EXPECT_EQ(platform::file_exists(sub), k.planted != nullptr); // measured, not touched
            }
            fsutil::remove_path(dir / "game", false, nullptr, nullptr, true);
        }
    }
}

// Looks at the install log at the moment an entry is moved onto its target.
class LogAtMove : public fsutil_test::FilesForwarder {
public:
    std::function<void(std::string_view target)> at_move;
    // The hook runs before the real move, so what it reads from the log is what a kill at that
    // moment would leave on the disk.
    bool move_file(std::string_view from, std::string_view to, bool replace) override
    {
        if (at_move)
            at_move(to);
        return inner_.move_file(from, to, replace);
    }
};

TEST_F(Copies, ANewFileIsRecordedBeforeItIsPlaced)
{
    // Killed between the two steps, the patcher must leave no file that the
    // uninstall would not know of.
    std::string zip = dir.write("patch.zip", archive_test::build_zip({{"new.txt", "new"}, {"old.txt", "replaced"}}));
    dir.write("game/old.txt", "old");
    context_ptr c = make_logged();
    std::map<std::string, bool> recorded_at_move;
    LogAtMove files;
    // Notes for each target whether its record was in the log when the move began. If new.txt were
    // not moved at all, its missing entry would read as false and fail the check below.
    files.at_move = [&](std::string_view to) {
        std::vector<std::string> records = unstamped(records_of(log()));
        recorded_at_move[std::string(to)] =
            std::find(records.begin(), records.end(), delete_of(std::string(to))) != records.end();
    };
    {
        platform::ScopedService<platform::Files> use(files);
        EXPECT_EQ(install_copy(c.get(), zip.c_str(), "game", copy_from_archive), archive::ok);
    }
    EXPECT_EQ(dir.read("game/new.txt"), "new");
    EXPECT_EQ(recorded_at_move[dir / "game\\new.txt"], true);
    EXPECT_EQ(recorded_at_move[dir / "game\\old.txt"], false); // not the patch's to remove
    // Once only.
    std::vector<std::string> records = unstamped(records_of(log()));
    EXPECT_EQ(std::count(records.begin(), records.end(), delete_of(dir / "game\\new.txt")), 1);
}

TEST_F(Copies, AnUpdateByVersionArchiveEntryOverAVersionedDllIsDecidedByTheRule)
{
    const std::string v1 = fixture_bytes("v32.dll");  // 1.0.0.57
    const std::string v2 = fixture_bytes("game.exe"); // 2.5.0.1310
    std::string zip = dir.write("patch.zip", archive_test::build_zip({{"newer.dll", v2}, {"older.dll", v1}, {"fresh.dll", v1}}));
    dir.write("game/newer.dll", v1);
    dir.write("game/older.dll", v2);
    context_ptr c = make_logged();
    std::size_t before = records_of(log()).size();
    std::uint32_t status = install_copy(c.get(), zip.c_str(), "game", copy_from_archive | copy_update_by_version);
    EXPECT_EQ(status, archive::ok);
    EXPECT_EQ(dir.read("game/newer.dll"), v2);
    EXPECT_EQ(dir.read("game/older.dll"), v2);
    EXPECT_EQ(dir.read("game/fresh.dll"), v1);
    EXPECT_EQ(events.done_for(dir / "game\\older.dll")->code, event_skipped);
    // No temporary file is left anywhere near.
    EXPECT_EQ(sorted(testing_support::listing(dir / "game")),
              (std::vector<std::string>{"fresh.dll", "newer.dll", "older.dll"}));
    // Only the new file is registered (the others existed, not shared).
    EXPECT_EQ(logged_since(before), std::vector<std::string>{delete_of(dir / "game\\fresh.dll")});
    // One closing event: the hand-over sends none of its own.
    EXPECT_EQ(events.closings(), 1u + 1u); // the directory chain's, and the copy's
}

// The version rule writes an entry over an existing file to a temporary
// file first and hands that file to the copy. Whatever the copy's flags, the
// hand-over takes that one file: nothing else the temporary folder holds
// (other programs' folders, one deeper than a path below the game allows)
// reaches the game, and the temporary folder is left as it was.
TEST_F(Copies, TheVersionRulesHandOverTakesOneFileWhateverTheTemporaryFolderHolds)
{
    const std::string v1 = fixture_bytes("v32.dll");  // 1.0.0.57
    const std::string v2 = fixture_bytes("game.exe"); // 2.5.0.1310
    std::string zip = dir.write("patch.zip", archive_test::build_zip({{"game.exe", v2},
                                                                      {"keep.dll", v1},
                                                                      {"x64/game.exe", v2}}));
    TempDir temp;
    std::vector<std::string> clutter = testing_support::fill_temp_clutter(temp);
    const auto temp_before = snapshot_tree(temp.path());
    testing_support::ScopedTempFolder use_temp(temp.path());
    // A game folder deeper than the temporary folder: the clutter's deepest
    // folder would not fit below it.
    const std::string game = "Games\\An Example Game of Some Length\\win\\ia32";
    // Makes sure of the test's own premise: game path, separator and the deepest clutter path
    // together must exceed the 259 characters a path may have. With a shorter game path the
    // clutter would fit, and the case described above would not arise.
    ASSERT_GT((dir / game).size() + 1 + clutter.back().size(), 259u);

    struct case_t {
        std::uint32_t flags;
        std::map<std::string, std::string> after;
    };
    // The two cases differ in x64\game.exe. Without copy_recurse the entry in the subfolder is not
    // taken and v1 stays; with it, v2 replaces v1. keep.dll stays at v2 in both, because the
    // archive offers the older v1.
    const case_t cases[] = {
        {copy_update_by_version, {{"game.exe", v2}, {"keep.dll", v2}, {"x64\\", ""}, {"x64\\game.exe", v1}}},
        {copy_update_by_version | copy_recurse,
         {{"game.exe", v2}, {"keep.dll", v2}, {"x64\\", ""}, {"x64\\game.exe", v2}}},
    };
    for (const case_t& k : cases) {
        SCOPED_TRACE(k.flags);
        // The first round leaves v2 in the game folder, which the version rule would then find
        // current. The tree is rebuilt so that both rounds decide from the same files.
        testing_support::remove_tree(dir / "Games");
        dir.write(game + "/game.exe", v1);
        dir.write(game + "/keep.dll", v2);
        dir.write(game + "/x64/game.exe", v1);
        events.events.clear();
        context_ptr c = make_logged();
        EXPECT_EQ(install_copy(c.get(), zip.c_str(), game.c_str(), copy_from_archive | k.flags), archive::ok);
        EXPECT_EQ(snapshot_tree(dir / game), k.after);
        for (const recorded_t& e : events.events)
            EXPECT_NE(e.code, event_cannot_write) << e.target << ": " << e.detail;
        EXPECT_EQ(snapshot_tree(temp.path()), temp_before);
    }
}

// A hand-over whose temporary file is gone (another program cleaned the
// temporary folder meanwhile) fails the item, with an event that names the
// target: never a done copy that changed nothing.
TEST_F(Copies, AHandOverWhoseTemporaryFileIsGoneFailsAndSaysSo)
{
    std::string target = dir.write("game/game.exe", fixture_bytes("v32.dll"));
    for (std::uint32_t flags : {std::uint32_t{copy_update_by_version}, std::uint32_t{copy_update_by_version | copy_recurse}}) {
        SCOPED_TRACE(flags);
        events.events.clear();
        context_ptr c = make_logged();
        // The path is one that was not created, so the loss of the temporary file needs no timing.
        // The hand-over is called directly for that, once for each set of flags.
        std::string gone = dir / "no such scratch.tmp";
        EXPECT_EQ(hand_over_from_archive(c.get(), gone.c_str(), target.c_str(), flags), status_cannot_write);
        const recorded_t* e = events.done_for(target);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code, event_cannot_write);
        // The event names the game's file as its target, and the detail has to name the temporary
        // file that could not be found, so that a reader of the message learns both.
        EXPECT_NE(e->detail.find(gone), std::string::npos) << e->detail;
        EXPECT_EQ(dir.read("game/game.exe"), fixture_bytes("v32.dll"));
    }
}

TEST_F(Copies, PatchkitExtractByVersionUsesTheVersionRule)
{
    const std::string v1 = fixture_bytes("v32.dll");
    const std::string v2 = fixture_bytes("game.exe");
    std::string zip = dir.write("patch.zip", archive_test::build_zip({{"newer.dll", v2}, {"older.dll", v1}}));
    dir.write("game/newer.dll", v1);
    dir.write("game/older.dll", v2);
    std::string out;
    // Goes through the built program to cover its command line as well. In the argument text the /
    // binds tighter than the +, so dir / "game" is joined to a path first and then set between the
    // quotes.
    ASSERT_EQ(testing_support::run_program(testing_support::built_program("patchkit"),
                                           "extract \"" + zip + "\" \"" + dir / "game" + "\" --update version", &out),
              0)
        << out;
    EXPECT_EQ(dir.read("game/newer.dll"), v2);
    EXPECT_EQ(dir.read("game/older.dll"), v2);
    EXPECT_NE(out.find("older.dll  [kept: not older than the entry]"), std::string::npos) << out;
    EXPECT_EQ(sorted(testing_support::listing(dir / "game")), (std::vector<std::string>{"newer.dll", "older.dll"}));
}

TEST_F(Copies, TheEngineLogReadsBackThroughPatchkit)
{
    dir.write("src/a.txt", "a");
    // The blank in the name shows that a record whose path contains one survives the way into the
    // log and out through the dump.
    dir.write("src/b c.txt", "q");
    context_ptr c = make_logged();
    EXPECT_EQ(install_copy(c.get(), "src", "dst", 0), status_done);
    // The context is closed before another process opens the log, and the records are read after
    // that, so both sides see the finished file.
    c.reset();
    std::vector<std::string> records = records_of(log());
    std::string out;
    ASSERT_EQ(testing_support::run_program(testing_support::built_program("patchkit"), "log dump --raw \"" + log() + "\"",
                                           &out),
              0);
    std::string expected;
    for (const auto& r : records)
        expected += r + "\n";
    EXPECT_EQ(out, expected);
    ASSERT_EQ(testing_support::run_program(testing_support::built_program("patchkit"), "log dump \"" + log() + "\"", &out),
              0);
    EXPECT_NE(out.find("\tdelete\t" + dir / "dst\\a.txt" + "\n"), std::string::npos) << out;
    EXPECT_EQ(testing_support::run_program(testing_support::built_program("patchkit"), "log check \"" + log() + "\"", &out),
              0)
        << out;
}

// --- measuring ---------------------------------------------------------------------

TEST_F(Copies, MeasuringChangesNothingAnywhere)
{
    const std::string v1 = fixture_bytes("v32.dll");
    const std::string v2 = fixture_bytes("game.exe");
    dir.write("src/a.dll", v2);
    dir.write("src/b.txt", "b");
    dir.write("src/sub/c.txt", "c");
    dir.write("dst/a.dll", v1);
    dir.write("dst/b.txt", "old b");
    dir.write("dst/blocker", "a file where a directory must go");
    std::string zip = dir.write("patch.zip", archive_test::build_zip({{"a.dll", v2}, {"blocker/x.txt", "x"}, {"n/y.txt", "y"}}));
    context_ptr c = make_logged(0);
    // The snapshots are taken after the context was made, so whatever its creation writes is not
    // held against the copies.
    std::string log_before = read_shared(log());
    auto tree_before = snapshot_tree(dir.path());
    std::string hive_before = snapshot_key(platform::hkey_local_machine, shared_dlls_key);
#ifndef _WIN32
    // On Linux the registry is the prefix's hive files: byte for byte.
    auto hives_before = snapshot_tree(prefix.path());
#endif
    // Windows keeps the file moves due at the next restart under this key. An unchanged key
    // therefore shows that measuring scheduled none.
    std::string session_before =
        snapshot_key(platform::hkey_local_machine, "System\\CurrentControlSet\\Control\\Session Manager");

    struct form_t {
        const char* source;
        const char* destination;
        std::uint32_t flags;
    };
    std::string zip_all = zip;
    const form_t forms[] = {
        {nullptr, "registered.txt", copy_shared},
        {"src\\b.txt", "dst\\b.txt", 0},
        {"src", "newdir\\deeper", copy_recurse | copy_shared},
        {"src\\*.*", "dst\\*.bak", 0},
        {"src\\a.dll", "dst\\a.dll", copy_update_by_version},
        {"src\\b.txt", "dst\\b.txt", copy_update_by_time},
        {"src\\b.txt", "dst\\blocker\\in.txt", 0},
        {zip_all.c_str(), "dst", copy_from_archive | copy_recurse},
        {zip_all.c_str(), "dst", copy_from_archive | copy_recurse | copy_update_by_version | copy_shared},
    };
    // The statuses are not compared, since some forms are meant to meet an obstacle: dst\blocker
    // is a file where a folder would be needed. What counts is that events arrive and that the
    // tree is the same after each form, so that a change can be traced to the form that made it.
    for (const auto& f : forms) {
        events.events.clear();
        install_copy(c.get(), f.source, f.destination, f.flags);
        EXPECT_FALSE(events.events.empty()) << f.destination;
        EXPECT_EQ(snapshot_tree(dir.path()), tree_before) << f.destination;
    }
    EXPECT_EQ(read_shared(log()), log_before);
    EXPECT_EQ(snapshot_key(platform::hkey_local_machine, shared_dlls_key), hive_before);
#ifndef _WIN32
    EXPECT_EQ(snapshot_tree(prefix.path()), hives_before);
#endif
    EXPECT_EQ(snapshot_key(platform::hkey_local_machine, "System\\CurrentControlSet\\Control\\Session Manager"),
              session_before);
    EXPECT_TRUE(platform::pending_renames().empty());
}

TEST_F(Copies, MeasuringAnnouncesWhatThePerformingPassWouldMeet)
{
    dir.write("src/a.txt", "a");
    dir.write("src/GAME.EXE", "g");
    dir.write("dst/a.txt", "old");
    std::string held_target = dir.write("dst/GAME.EXE", "old");
    context_ptr c = make(nullptr, 0);
    HeldOpen held(dir, held_target);
    ASSERT_TRUE(held.ready());
    EXPECT_EQ(install_copy(c.get(), "src", "dst", 0), status_restart);
    // Both targets exist, and measuring tells them apart: a.txt is free and would be replaced at
    // once, while GAME.EXE is held and has to wait. That one file is enough to give the whole call
    // status_restart.
    EXPECT_EQ(events.done_for(dir / "dst\\a.txt")->code, event_replaced);
    EXPECT_EQ(events.done_for(held_target)->code, event_at_restart);

    // Into a directory that is not there: no checks for what lies below it.
    events.events.clear();
    EXPECT_EQ(install_copy(c.get(), "src", "missing\\dir", 0), status_done);
    for (const auto& e : events.events)
        EXPECT_EQ(e.code, event_progress) << e.target;
}

// A registry whose store another program keeps in memory (the Wine server
// of the prefix): it refuses every change.
class BusyRegistry : public platform::RegistryForwarder {
public:
    // Counts attempts to change something. The question check_writable is refused without being
    // counted, so a test can tell asking from trying.
    std::uint32_t writes = 0;
    std::uint32_t check_writable(platform::hkey_t) override { return refuse(); }
    std::uint32_t set_value(platform::hkey_t, std::string_view, std::uint32_t, const void*, std::uint32_t) override
    {
        ++writes;
        return refuse();
    }
    // Creating a key that exists is the same as opening it, which changes nothing, so it is passed
    // on and reported as an existing key. Just a key that would have to be made counts as a write
    // and is refused.
    std::uint32_t create_key(platform::hkey_t root, std::string_view sub, std::uint32_t options, std::uint32_t access,
                             platform::hkey_t& result, std::uint32_t* disposition) override
    {
        std::uint32_t e = inner_.open_key(root, sub, access, result);
        if (e == platform::error_success) {
            if (disposition)
                *disposition = platform::reg_opened_existing_key;
            return e;
        }
        ++writes;
        return refuse();
    }
    std::string last_detail() override { return "the Wine server of the prefix P is running"; }

private:
    // Gives the error in both ways a caller may look for it, as the return value and as the last
    // error.
    static std::uint32_t refuse()
    {
        platform::set_last_error(platform::error_busy);
        return platform::error_busy;
    }
};

TEST_F(Copies, ARegistryThatRefusesChangesIsReportedBeforeAnythingIsTouched)
{
    dir.write("src/s.dll", "s");
    std::string zip = dir.write("patch.zip", archive_test::build_zip({{"z.dll", "z"}}));
    // Made while the real registry is still in place, so the refusals below belong to the copies
    // and not to the creation of the context.
    context_ptr measuring = make(nullptr, 0);
    auto tree_before = snapshot_tree(dir.path());
    BusyRegistry busy;
    platform::ScopedService<platform::Registry> use(busy);
    EXPECT_EQ(install_copy(measuring.get(), "src\\s.dll", "dst\\s.dll", copy_shared), status_cannot_write);
    const recorded_t* e = events.done_for(dir / "dst\\s.dll");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, event_cannot_write);
    EXPECT_NE(e->detail.find("close the Windows programs of that prefix"), std::string::npos) << e->detail;
    EXPECT_NE(e->detail.find("the Wine server of the prefix P is running"), std::string::npos) << e->detail;
    events.events.clear();
    install_copy(measuring.get(), zip.c_str(), "dst", copy_from_archive | copy_shared);
    e = events.done_for(dir / "dst\\z.dll");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, event_cannot_write);
    EXPECT_NE(e->detail.find("close the Windows programs"), std::string::npos);
    // Measuring found the obstacle by asking alone; trying a write to see whether it fails would
    // have raised this number.
    EXPECT_EQ(busy.writes, 0u);
    EXPECT_EQ(snapshot_tree(dir.path()), tree_before);

    // Performing anyway: the count that cannot be raised fails the item.
    context_ptr performing = make();
    events.events.clear();
    EXPECT_EQ(install_copy(performing.get(), "src\\s.dll", "dst\\s.dll", copy_shared), status_cannot_write);
    EXPECT_EQ(events.done_for(dir / "dst\\s.dll")->code, event_cannot_write);
    // Not shared: the registry is not needed, and nothing is refused.
    events.events.clear();
    EXPECT_EQ(install_copy(performing.get(), "src\\s.dll", "dst\\plain.dll", 0), status_done);
}

#ifndef _WIN32
TEST_F(Copies, TheMeasuringPassReportsARunningWineServer)
{
    if (std::system("command -v wineserver >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no wineserver";
    dir.write("src/s.dll", "s");
    context_ptr measuring = make(nullptr, 0);
    // The prefix's hives exist (a first count), then its server starts.
    ASSERT_EQ(register_path(*make(), dir / "first.dll", true, false, nullptr), status_done);
    // The server goes on running after the command returns, so its streams are redirected away
    // from those of the test. The single quotes keep the shell from splitting a prefix path that
    // contains blanks.
    std::string env = "WINEPREFIX='" + testing_support::host_path(prefix.path()) + "' WINEDEBUG=-all ";
    ASSERT_EQ(std::system((env + "wineserver -p </dev/null >/dev/null 2>&1").c_str()), 0);
    // Ends the server on every way out of the test from here on, including a failed ASSERT, which
    // returns early. The second command waits until the server is really gone, so that it no
    // longer uses the prefix.
    struct stop_server {
        std::string env;
        ~stop_server() { std::system((env + "wineserver -k </dev/null >/dev/null 2>&1; " + env + "wineserver -w").c_str()); }
    } stop{env};
    // The server needs a moment before the registry counts as busy. The loop stops at the first
    // answer other than 0 and gives up after 200 waits of 20 ms, about 4 seconds; the checks below
    // would then fail.
    for (int i = 0; i < 200 && platform::registry().check_writable(platform::hkey_local_machine) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto hives_before = snapshot_tree(prefix.path());
    EXPECT_EQ(install_copy(measuring.get(), "src\\s.dll", "dst\\s.dll", copy_shared), status_cannot_write);
    const recorded_t* e = events.done_for(dir / "dst\\s.dll");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, event_cannot_write);
    EXPECT_NE(e->detail.find("is running"), std::string::npos) << e->detail;
    EXPECT_NE(e->detail.find("close the Windows programs of that prefix"), std::string::npos) << e->detail;
    // Without the shared flag nothing needs the registry.
    events.events.clear();
    EXPECT_EQ(install_copy(measuring.get(), "src\\s.dll", "dst\\s.dll", 0), status_done);
    EXPECT_EQ(snapshot_tree(prefix.path()), hives_before);
}
#endif

// --- exceptions ------------------------------------------------------------------------

#ifndef _WIN32
std::size_t open_descriptors() { return testing_support::listing("Z:\\proc\\self\\fd").size(); }
#endif

// A type of its own lets the catch below take just what the callback threw. Any other exception
// would pass it and fail the test.
struct abort_t {};

TEST_F(Copies, AnExceptionFromTheCallbackPassesThroughEveryForm)
{
    std::string big(2 * 1024 * 1024, 'b');
    dir.write("src/big.bin", big);
    dir.write("src/sub/x.txt", "x");
    std::string old_target = dir.write("dst/big.bin", "old");
    std::string zip = dir.write("patch.zip", archive_test::build_zip({{"big.bin", big}, {"sub/y.txt", "y"}}));
    struct form_t {
        const char* source;
        const char* destination;
        std::uint32_t flags;
        std::uint32_t perform;
    };
    const form_t forms[] = {
        {nullptr, "r.txt", 0, 1},
        {"src\\big.bin", "dst\\big.bin", 0, 1},
        {"src", "dst", copy_recurse, 1},
        {"src", "dst", copy_recurse, 0},
        {zip.c_str(), "dst", copy_from_archive | copy_recurse, 1},
        {zip.c_str(), "dst", copy_from_archive | copy_recurse | copy_update_by_version, 1},
        {zip.c_str(), "dst", copy_from_archive | copy_recurse, 0},
    };
    context_ptr c = make_logged();
    for (const auto& f : forms) {
        // at is the number of the event that throws, counted from 0, so each form is interrupted
        // at its first, second, third and fourth event, as far as it sends that many.
        for (int at : {0, 1, 2, 3}) {
            install_set_option(c.get(), option_perform, f.perform);
#ifndef _WIN32
            // Taken anew for each round, so that a handle left open is charged to the form that
            // leaked it. A descriptor that the listing itself needs is in both counts and cancels
            // out.
            std::size_t fds = open_descriptors();
#endif
            int seen = 0;
            events.act = [&seen, at](install_event_t&) -> std::uint32_t {
                if (seen++ == at)
                    throw abort_t{};
                return 1;
            };
            bool thrown = false;
            try {
                install_copy(c.get(), f.source, f.destination, f.flags);
            } catch (const abort_t&) {
                thrown = true;
            }
            events.act = nullptr;
            // seen goes up before the throw, so it exceeds at exactly when the chosen event
            // arrived. Registering alone sends 2 events: with at 3, seen ends at 2 and no
            // exception is expected.
            if (seen > at) {
                EXPECT_TRUE(thrown) << f.destination << " " << at;
            }
            // Every transfer thread ended, every handle closed.
            for (int i = 0; i < 200 && platform::running_workers() != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Threads may end a little after the exception has reached the caller, so the loop
            // above grants them up to 200 waits of 10 ms, 2 seconds in all, before this check.
            EXPECT_EQ(platform::running_workers(), 0u) << f.destination << " " << at;
#ifndef _WIN32
            EXPECT_EQ(open_descriptors(), fds) << f.destination << " " << at;
#endif
            // An earlier form may have finished its copy, so the complete new file and the old one
            // are both right. What is ruled out is a partly written file.
            EXPECT_EQ(dir.read("dst/big.bin").size() == big.size() || dir.read("dst/big.bin") == "old", true);
        }
    }
    // The context still works.
    install_set_option(c.get(), option_perform, 1);
    EXPECT_EQ(install_copy(c.get(), "src\\big.bin", "dst\\again.bin", 0), status_done);
    // The aborted calls wrote to the same log. A valid last record shows that it can still be
    // appended to properly.
    EXPECT_EQ(check_record(records_of(log()).back()).state, record_check_t::valid);
}

} // namespace

namespace {

// The first fatal event's target and detail, or none.
const recorded_t* first_fatal(const recorder_t& events)
{
    // The result points into the recorder's own list, so it holds only until the list is cleared
    // or another event is added. The tests below ask again after each clear.
    for (const auto& e : events.events)
        if (e.code == event_cannot_write)
            return &e;
    return nullptr;
}

} // namespace

// A folder that takes no new file (immutable, or another user's) fails the
// plain copy and the archive copy in the measuring pass, before anything is
// touched: the writer's work files and the moves onto the targets would
// fail there, and a restart could not do them either.
TEST_F(Copies, AFolderThatTakesNoNewFileStopsTheMeasuringPass)
{
    dir.write("src/a.txt", "new a");
    dir.write("src/b.txt", "new b");
    dir.write("game/closed/b.txt", "old b");
    dir.write("game/closed/inner/keep.txt", "k");
    std::string zip = dir.write("patch.zip", archive_test::build_zip({{"closed/b.txt", "new b"},
                                                                       {"closed/sub/c.txt", "new c"},
                                                                       {"open/d.txt", "d"}}));
    std::string closed = dir / "game\\closed";
    struct way_t {
        const char* what;
        std::function<bool(std::string&)> close; // false (with a reason) when it cannot be had here
    };
    fsutil_test::RefusingFiles refusing;
    // Held by pointer so that a lambda can put the service in place and the end of the round can
    // take it away. It is declared after refusing and so is destroyed before the object it refers
    // to.
    std::unique_ptr<platform::ScopedService<platform::Files>> use_refusing;
#ifndef _WIN32
    std::unique_ptr<fsutil_test::Immutable> frozen;
#endif
    const way_t ways[] = {
        {"denied by the system's permissions",
         [&](std::string&) {
             refusing.closed_folders = {refusing.upper(closed)};
             use_refusing = std::make_unique<platform::ScopedService<platform::Files>>(refusing);
             return true;
         }},
#ifndef _WIN32
        {"immutable",
         [&](std::string& why) {
             frozen = std::make_unique<fsutil_test::Immutable>(closed);
             why = frozen->why();
             return frozen->done();
         }},
#endif
    };
    for (const auto& way : ways) {
        std::string why;
        // A folder cannot be made immutable everywhere. GTEST_SKIP would leave the whole test, so
        // the reason is printed and just this way is passed over.
        if (!way.close(why)) {
            std::printf("[  SKIPPED ] %s: %s\n", way.what, why.c_str());
            continue;
        }
        auto before = testing_support::snapshot_tree(dir / "game");
        context_ptr c = make(nullptr, 0);
        events.events.clear();
        EXPECT_EQ(install_copy(c.get(), "src", "game\\closed", 0), status_cannot_write) << way.what;
        const recorded_t* fatal = first_fatal(events);
        ASSERT_TRUE(fatal) << way.what;
        EXPECT_EQ(fatal->target, dir / "game\\closed\\a.txt") << way.what;
        EXPECT_NE(fatal->detail.find(closed + " takes no new files"), std::string::npos) << fatal->detail;
        // b.txt exists already and fails all the same: replacing a file needs a new one beside it
        // first, which this folder does not take.
        EXPECT_EQ(events.done_for(dir / "game\\closed\\b.txt")->code, event_cannot_write) << way.what;

        events.events.clear();
        EXPECT_EQ(install_copy(c.get(), zip.c_str(), "game", copy_from_archive | copy_recurse), archive::cannot_write)
            << way.what;
        fatal = first_fatal(events);
        ASSERT_TRUE(fatal) << way.what;
        // The archive copy names the folder itself as the target of its first fatal event, where
        // the plain copy above names the first file, a.txt.
        EXPECT_EQ(fatal->target, closed) << way.what;
        EXPECT_NE(fatal->detail.find(closed + " takes no new files"), std::string::npos) << fatal->detail;
        // A folder beside it takes its file.
        for (const auto& e : events.events) {
            if (e.target.find("open") != std::string::npos) {
                EXPECT_NE(e.code, event_cannot_write) << e.target;
            }
        }
        EXPECT_EQ(testing_support::snapshot_tree(dir / "game"), before) << way.what;
        // Undone before the next way, or the second round would fail for the first one's reason.
        // The snapshot above is compared while the folder is still closed.
        use_refusing.reset();
#ifndef _WIN32
        frozen.reset();
#endif
    }
}

// A target under the version rule that another program holds open without
// sharing cannot have its version read: the copy cannot tell whether it is
// older, so the measuring pass stops the patch before anything is touched
// (it used to be passed over as current: not updated, nothing scheduled, and
// the run reported success). A target that is only in use (still readable)
// is replaced at the restart as before.
TEST_F(Copies, ATargetUnderTheVersionRuleThatCannotBeReadIsAnObstacle)
{
    const std::string v1 = fixture_bytes("v32.dll");  // 1.0.0.57
    const std::string v2 = fixture_bytes("game.exe"); // 2.5.0.1310
    ASSERT_FALSE(v1.empty());
    dir.write("src/engine.dll", v2);
    std::string target = dir.write("game/engine.dll", v1);
    std::string zip = dir.write("patch.zip", archive_test::build_zip({{"engine.dll", v2}}));
    const std::uint32_t by_version = copy_update_by_version;
    {
        // Held without sharing, so not even the version can be read. The hold further down passes
        // true, which leaves the file readable and makes the difference between an obstacle and a
        // wait for the restart.
        HeldOpen held(dir, target);
        ASSERT_TRUE(held.ready());
        context_ptr measuring = make(nullptr, 0);
        EXPECT_EQ(install_copy(measuring.get(), zip.c_str(), "game", copy_from_archive | by_version),
                  archive::cannot_write);
        const recorded_t* fatal = first_fatal(events);
        ASSERT_TRUE(fatal);
        EXPECT_EQ(fatal->target, target);
        EXPECT_NE(fatal->detail.find("cannot be read"), std::string::npos) << fatal->detail;

        events.events.clear();
        EXPECT_EQ(install_copy(measuring.get(), "src\\engine.dll", "game\\engine.dll", by_version), status_cannot_write);
        ASSERT_TRUE(first_fatal(events));
        EXPECT_EQ(first_fatal(events)->target, target);

        // The performing pass (the program took the file between the
        // passes): refused and reported, never passed over as current.
        events.events.clear();
        context_ptr performing = make_logged();
        EXPECT_EQ(install_copy(performing.get(), "src\\engine.dll", "game\\engine.dll", by_version), status_cannot_write);
        EXPECT_EQ(events.done_for(target)->code, event_cannot_write);
        EXPECT_TRUE(platform::pending_renames().empty());
    }
    EXPECT_EQ(dir.read("game/engine.dll"), v1);

    // In use but readable: replaced at the restart.
    HeldOpen in_use(dir, target, true);
    ASSERT_TRUE(in_use.ready());
    events.events.clear();
    context_ptr measuring = make(nullptr, 0);
    EXPECT_EQ(install_copy(measuring.get(), zip.c_str(), "game", copy_from_archive | by_version),
              archive::replace_at_restart);
    EXPECT_EQ(events.done_for(target)->code, event_at_restart);
    events.events.clear();
    context_ptr performing = make_logged();
    EXPECT_EQ(install_copy(performing.get(), "src\\engine.dll", "game\\engine.dll", by_version), status_restart);
    EXPECT_EQ(events.done_for(target)->code, event_at_restart);
    // One move that replaces: the old file stays until the new one is in place.
    EXPECT_EQ(platform::pending_renames().size(), 1u);
}
