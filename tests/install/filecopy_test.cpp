// The "filecopy" directives against a real bound archive: a stand-in
// patcher with a ZIP behind it, a game directory with files that the
// update rules must keep, and a context on a real install log.
#include "install_fixture.h"

#include "archive_fixture.h"
#include "ldl/ldl.h"
#include "macros/macros.h"

#include <algorithm>

using namespace install;
using namespace install_test;

namespace {

// Runs during static initialization, for the two constants below, so it must not lean on anything
// a test's SetUp prepares.
std::string fixture_bytes(const char* name)
{
    std::string out;
    platform::read_whole_file(testing_support::test_data_dir() + "\\fsutil\\" + name, out);
    return out;
}

// Only the order of the two versions matters: the game has the newer bytes as versioned.dll and
// the archive has the older ones as v1.dll, so the version rule finds a newer file to keep.
const std::string older_dll = fixture_bytes("v32.dll");  // version 1.0.0.57
const std::string newer_dll = fixture_bytes("game.exe"); // version 2.5.0.1310
// What stands in front of the archive, as the patcher's own code does.
const std::string patcher_code = "MZ stand-in for the patcher's code";
// A ZIP entry carries a DOS date: years since 1980 from bit 9 up, the month in bits 5 to 8, the
// day in bits 0 to 4. Here 10, 1 and 1 give 5120 + 32 + 1 = 5153, the first of January 1990, which
// is older than a file the test has just written.
constexpr std::uint16_t date_1990 = (10 << 9) | (1 << 5) | 1;

using tree_t = std::map<std::string, std::string>;

// The game as installed before the patch.
const tree_t installed = {
    {"versioned.dll", newer_dll},
    {"time.txt", "installed later than the patch was made"},
    {"shared.dll", "installed shared"},
};

// Lays out both archives beside the game directory and keeps the scripts in a temporary directory
// of their own. The fixture owns the one open script, while the contexts belong to the tests.
// Events of a measuring and a performing context land in the same list, so a test that runs both
// must clear it in between.
class Filecopy : public InstallTest {
protected:
    void SetUp() override
    {
        InstallTest::SetUp();
        std::vector<archive_test::zip_entry> entries = {
            {"readme.txt", "new readme"},
            {"data/a.txt", "a"},
            {"data/sub/b.txt", "b"},
            {"v1.dll", older_dll},
            {"shared.dll", "patch's shared"},
            {"zero.txt", "0"},
            {"two.txt", "2"},
            {"ten.txt", "10"},
        };
        archive_test::zip_entry dated{"time.txt", "from 1990"};
        dated.date = date_1990;
        entries.push_back(dated);
        // The ZIP follows directly on patcher_code, so its length is the offset at which the
        // archive starts; context() hands over that same length.
        dir.write("patch.exe", archive_test::build_zip(entries, patcher_code));
        // A second archive, named by a path macro, with the code of the same length.
        dir.write("other.exe", archive_test::build_zip({{"x.txt", "from the other archive"}}, patcher_code));
        game = dir / "game";
        for (const auto& [name, bytes] : installed)
            dir.write("game/" + name, bytes);
        // The path macro cases depend on these two: TARGETDIR:/ has to end up in the game
        // directory, and SRCDIR:/ in the directory that holds patch.exe, where other.exe lies too.
        macros.install_dir = game;
        macros.executable_path = dir / "patch.exe";
    }
    void TearDown() override
    {
        ldl_close(script);
        InstallTest::TearDown();
    }
    std::string log() const { return dir / "logs\\install.log"; }
    // The returned script stays the fixture's: it is valid until the next open or TearDown, and
    // the caller must not close it.
    const ldl_t* open(const std::string& text)
    {
        ldl_close(script);
        script = ldl_open(scripts.write("string.ldl", text).c_str());
        // An ASSERT would need a function that returns void, so this only records the failure;
        // callers assert on the returned pointer.
        EXPECT_TRUE(script);
        return script;
    }
    // With perform 0 the context measures, with 1 it changes files. The result can be null, in
    // which case no option is set and the caller has to check.
    context_ptr context(std::uint32_t perform)
    {
        context_ptr c = make(log().c_str(), perform);
        if (c) {
            install_set_option(c.get(), option_target_directory, option_text(game.c_str()));
            // One offset serves every archive the context opens, which is why other.exe needs code
            // of the same length in front of its ZIP.
            install_set_option(c.get(), option_archive_offset, patcher_code.size());
        }
        return c;
    }
    // The log's records after the directories of its own making.
    std::vector<std::string> records_after(std::size_t skip)
    {
        std::vector<std::string> all = unstamped(records_of(log()));
        // The min keeps the start from passing the end: a skip of 3 with 2 records gives an empty
        // list.
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end()};
    }
    // The pointers lead into events.events, so they hold only until that list is cleared or grows.
    std::vector<const recorded_t*> fatal_events() const
    {
        std::vector<const recorded_t*> out;
        for (const auto& e : events.events)
            if (e.code == event_cannot_write || e.code == event_bad_source)
                out.push_back(&e);
        return out;
    }

    testing_support::TempDir scripts;
    ldl_t* script = nullptr;
    std::string game;
    macros::macro_context_t macros;
};

std::string filecopy(const std::string& blocks) { return "global_strings { string szX \"x\" }\nfilecopy\n{\n" + blocks + "}\n"; }

// At 250 characters the name is short enough to be a single file name, but a game path of 9
// characters already brings the whole to 9 + 1 + 250 = 260, the length that is refused.
const std::string long_name(250, 'n');

TEST_F(Filecopy, EachCopyBlockIsOneArchiveCopyUnderItsRules)
{
    // The members with defaults let a case name only what differs from a plain successful copy. A
    // path in changed that is also in installed stands for a replaced file, one that is not for a
    // new one.
    struct case_t {
        const char* name;
        std::string script;
        tree_t changed;                   // files new or different afterwards ("dir\\" for a directory)
        bool no_events = false;           // nothing at all is reported
        std::vector<std::string> refused; // the targets of the fatal events, in order
        std::optional<std::uint32_t> shared_count;
    };
    // For recurse and shared the presence of the key decides, not its value: an empty recurse and
    // a shared of "no" both switch the rule on. For update the value decides, as a whole word, so
    // "timely" and "versions" select no rule.
    const case_t cases[] = {
        {"no filecopy block", "global_strings { string szX \"x\" }\n", {}, true},
        {"an empty filecopy block", filecopy(""), {}, true},
        {"a plain file", filecopy("copy_0 { string src \"readme.txt\" string dest \"readme.txt\" }\n"),
         {{"readme.txt", "new readme"}}},
        {"a directory without recurse takes its top files",
         filecopy("copy_0 { string src \"data\" string dest \"data\" }\n"),
         {{"data\\", ""}, {"data\\a.txt", "a"}}},
        {"recurse with an empty value counts as present",
         filecopy("copy_0 { string src \"data\" string dest \"data\" string recurse \"\" }\n"),
         {{"data\\", ""}, {"data\\a.txt", "a"}, {"data\\sub\\", ""}, {"data\\sub\\b.txt", "b"}}},
        {"update by version keeps a newer file and fills a missing one, the word in any case",
         filecopy("copy_0 { string src \"v1.dll\" string dest \"versioned.dll\" string update \"version\" }\n"
                  "copy_1 { string src \"v1.dll\" string dest \"fresh.dll\" string update \"VerSion\" }\n"),
         {{"fresh.dll", older_dll}}},
        {"update by TIME keeps a file written after the entry",
         filecopy("copy_0 { string src \"time.txt\" string dest \"time.txt\" string update \"TIME\" }\n"), {}},
        {"any other update word is no rule: the files are replaced",
         filecopy("copy_0 { string src \"time.txt\" string dest \"time.txt\" string update \"timely\" }\n"
                  "copy_1 { string src \"v1.dll\" string dest \"versioned.dll\" string update \"versions\" }\n"),
         {{"time.txt", "from 1990"}, {"versioned.dll", older_dll}}},
        {"shared keeps an existing file and raises its count",
         filecopy("copy_0 { string src \"shared.dll\" string dest \"shared.dll\" string shared \"no\" }\n"),
         {},
         false,
         {},
         2u},
        {"without shared the same file is replaced",
         filecopy("copy_0 { string src \"shared.dll\" string dest \"shared.dll\" }\n"),
         {{"shared.dll", "patch's shared"}}},
        {"an empty dest is the game's directory, an empty src the archive's top",
         filecopy("copy_0 { string src \"data\" string dest \"\" }\n"
                  "copy_1 { string src \"\" string dest \"top\" }\n"),
         {{"a.txt", "a"}, {"top\\", ""}, {"top\\readme.txt", "new readme"}, {"top\\v1.dll", older_dll},
          {"top\\shared.dll", "patch's shared"}, {"top\\zero.txt", "0"}, {"top\\two.txt", "2"},
          {"top\\ten.txt", "10"}, {"top\\time.txt", "from 1990"}}},
        {"a block without dest is passed over, the next one runs",
         filecopy("copy_0 { string src \"readme.txt\" }\n"
                  "copy_1 { string src \"data/a.txt\" string dest \"a.txt\" }\n"),
         {{"a.txt", "a"}}},
        {"a block without src does nothing at all",
         filecopy("copy_0 { string dest \"readme.txt\" }\n"), {}, true},
        {"a src with a path macro is not put below the bound archive",
         filecopy("copy_0 { string src \"SRCDIR:/other.exe/x.txt\" string dest \"x.txt\" }\n"),
         {{"x.txt", "from the other archive"}}},
        {"a dest with a path macro",
         filecopy("copy_0 { string src \"readme.txt\" string dest \"TARGETDIR:/docs/readme.txt\" }\n"),
         {{"docs\\", ""}, {"docs\\readme.txt", "new readme"}}},
        {"a dest expanded to 260 characters or more is refused and said so",
         filecopy("copy_0 { string src \"readme.txt\" string dest \"TARGETDIR:/" + long_name + "\" }\n"
                  "copy_1 { string src \"data/a.txt\" string dest \"a.txt\" }\n"),
         {{"a.txt", "a"}},
         false,
         {"TARGETDIR:/" + long_name}},
        {"a relative dest too long below the game is refused by the copy and said so",
         filecopy("copy_0 { string src \"readme.txt\" string dest \"" + long_name + "\" }\n"),
         {},
         false,
         {game + "\\" + long_name}},
        {"a src too long below the archive is refused and said so",
         filecopy("copy_0 { string src \"" + long_name + "\" string dest \"readme.txt\" }\n"),
         {},
         false,
         {"readme.txt"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        events.events.clear();
        // The expected shared count of 2 presumes that no count for these paths is left from
        // before, so the counts are dropped along with the log.
        drop_counts_below(dir.path());
        // The old log has to go before context(1) starts a new one, or records of earlier cases
        // would be counted here.
        platform::files().delete_file(log());
        // This brings back files the previous case replaced or cleared away, and gives time.txt a
        // fresh write time, later than the entry's 1990.
        for (const auto& [name, bytes] : installed)
            dir.write("game/" + name, bytes);
        ASSERT_TRUE(open(k.script));
        context_ptr c = context(1);
        ASSERT_TRUE(c);
        // Taken after the context exists, to leave out what its creation logged, but before the
        // measuring pass, so that a record left by measuring would show up in the checks below.
        std::size_t before = records_of(log()).size();
        // Measuring first, as the job does: nothing changes, the same refusals.
        {
            context_ptr measuring = context(0);
            run_filecopy_directives(script, measuring.get(), macros);
        }
        tree_t untouched = installed;
        EXPECT_EQ(snapshot_tree(game), untouched);
        // Counted now because the list is cleared before the performing pass; the count is
        // compared with the case's refusals further down.
        std::size_t measured_fatal = fatal_events().size();
        events.events.clear();

        run_filecopy_directives(script, c.get(), macros);
        tree_t expected = installed;
        for (const auto& [name, bytes] : k.changed)
            expected[name] = bytes;
        EXPECT_EQ(snapshot_tree(game), expected);
        // This holds both ways: a case that changes nothing because a rule kept the file must
        // still report something.
        EXPECT_EQ(events.events.empty(), k.no_events);
        std::vector<std::string> refused;
        // The target depends on where the refusal happens: the unexpanded script text when the
        // macro's expansion is too long, the full path when the copy refuses a relative dest, and
        // the dest as written when the src is too long.
        for (const recorded_t* e : fatal_events()) {
            refused.push_back(e->target);
            EXPECT_NE(e->detail.find("260 characters"), std::string::npos) << e->detail;
        }
        EXPECT_EQ(refused, k.refused);
        EXPECT_EQ(measured_fatal, k.refused.size());
        // Every copy call ends with a closing event, refused ones too.
        if (!k.no_events) {
            EXPECT_EQ(events.events.back().closing, 1u);
        }
        // New files and directories are registered; those that existed (not shared) are not.
        std::vector<std::string> records = records_after(before);
        for (const auto& [name, bytes] : k.changed) {
            // A directory's key ends in a backslash, but its log record does not: "data\" is
            // looked up as the game path followed by "\data".
            std::string path = game + "\\" + name;
            if (path.back() == '\\')
                path.pop_back();
            bool existed = installed.count(name) != 0;
            EXPECT_EQ(std::count(records.begin(), records.end(), delete_of(path)), existed ? 0 : 1) << name;
        }
        // The shared case also changes no file, but it is judged by its count below instead of by
        // an empty log.
        if (k.changed.empty() && !k.shared_count) {
            EXPECT_EQ(records, std::vector<std::string>{});
        }
        if (k.shared_count) {
            // Starting from no count, a file that was already there ends at 2, not at 1.
            EXPECT_EQ(shared_count(game + "\\shared.dll"), k.shared_count);
        }
        // Whatever a case made goes, so that the next starts from the installed game.
        for (const auto& [name, bytes] : snapshot_tree(game))
            if (name.back() != '\\')
                platform::files().delete_file(game + "\\" + name);
        // A directory can be removed only when it is empty, so the files go first and data\sub
        // goes before data. A new case that creates another directory must add it here, or later
        // cases find it in their snapshots.
        for (const char* d : {"data\\sub", "data", "docs", "top"})
            platform::files().remove_directory(game + "\\" + d);
    }
}

// The order of the log's delete records shows the order in which the blocks ran. The comparison is
// exact, so a record for copyx or copy_x, which have no number after the underscore, would fail it
// too.
TEST_F(Filecopy, NumberedBlocksRunInAscendingOrderAcrossGaps)
{
    // Written out of order; copy_10 after copy_2 although it sorts before it as text.
    ASSERT_TRUE(open(filecopy("copy_10 { string src \"ten.txt\" string dest \"ten.txt\" }\n"
                              "copyx { string src \"readme.txt\" string dest \"copyx.txt\" }\n"
                              "copy_2 { string src \"two.txt\" string dest \"two.txt\" }\n"
                              "copy_x { string src \"readme.txt\" string dest \"copy_x.txt\" }\n"
                              "copy_0 { string src \"zero.txt\" string dest \"zero.txt\" }\n")));
    context_ptr c = context(1);
    ASSERT_TRUE(c);
    std::size_t before = records_of(log()).size();
    run_filecopy_directives(script, c.get(), macros);
    EXPECT_EQ(records_after(before), (std::vector<std::string>{delete_of(game + "\\zero.txt"),
                                                              delete_of(game + "\\two.txt"),
                                                              delete_of(game + "\\ten.txt")}));
}

TEST_F(Filecopy, AThrowingCallbackEndsTheDirectivesAtOnce)
{
    ASSERT_TRUE(open(filecopy("copy_0 { string src \"readme.txt\" string dest \"readme.txt\" }\n"
                              "copy_1 { string src \"data\" string dest \"data\" }\n")));
    context_ptr c = context(1);
    ASSERT_TRUE(c);
    // A type local to this test, so that EXPECT_THROW is met only by the callback's own exception,
    // passed through unchanged.
    struct abort_t {};
    events.act = [](install_event_t& e) -> std::uint32_t {
        if (e.item_done && std::string_view(e.target).ends_with("readme.txt"))
            throw abort_t{};
        return 1;
    };
    EXPECT_THROW(run_filecopy_directives(script, c.get(), macros), abort_t);
    // The second block would have created this directory, so its absence shows that the block was
    // not run after the throw.
    EXPECT_FALSE(platform::directory_exists(game + "\\data"));
    // The context stays usable: the same directives run through afterwards.
    events.act = nullptr;
    // This uses the same context and script as the aborted run; data/a.txt can come only from the
    // second block, so the run got past the point where it was stopped.
    run_filecopy_directives(script, c.get(), macros);
    EXPECT_EQ(dir.read("game/data/a.txt"), "a");
}

} // namespace
