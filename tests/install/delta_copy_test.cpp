// The filecopy directive's delta form: the delta entry applied to the
// proven old file gives the new file, placed as a whole file's copy would
// place it; an old file that is not the delta's stops the copy in the
// measuring pass, naming the file, or takes the whole file where the patch
// carries it.
#include "install_fixture.h"

#include "file_fakes.h"

#include "archive/delta.h"
#include "archive_fixture.h"
#include "delta_fixture.h"
#include "ldl/ldl.h"
#include "macros/macros.h"

#include <algorithm>

using namespace install;
using namespace install_test;

using delta_test::crc_of;
using delta_test::delta_of;

namespace {

const std::string patcher_code = "MZ stand-in for the patcher's code";

const std::string old_exe = "old game: code v1 " + std::string(3000, 'c') + " data v1";
const std::string new_exe = "old game: code v2 " + std::string(3000, 'c') + " data v2 and more";

using tree_t = std::map<std::string, std::string>;

class DeltaCopy : public InstallTest {
protected:
    void SetUp() override
    {
        InstallTest::SetUp();
        std::vector<archive_test::zip_entry> entries = {
            {"delta/bin/game.exe", delta_of(old_exe, new_exe)},
            {"delta/bin/renamed.exe", delta_of(old_exe, new_exe)},
            {"copy/bin/game.exe", new_exe},
            {"delta/bin/bad.exe", "DLT1 not really a delta, and short"},
        };
        dir.write("patch.exe", archive_test::build_zip(entries, patcher_code));
        game = dir / "game";
        macros.install_dir = game;
        macros.executable_path = dir / "patch.exe";
    }
    void TearDown() override
    {
        ldl_close(script);
        InstallTest::TearDown();
    }
    std::string log() const { return dir / "logs\\install.log"; }
    context_ptr context(std::uint32_t perform)
    {
        context_ptr c = make(log().c_str(), perform);
        if (c) {
            install_set_option(c.get(), option_target_directory, option_text(game.c_str()));
            install_set_option(c.get(), option_archive_offset, patcher_code.size());
        }
        return c;
    }
    std::vector<const recorded_t*> fatal_events() const
    {
        std::vector<const recorded_t*> out;
        for (const auto& e : events.events)
            if (e.code == event_cannot_write || e.code == event_bad_source)
                out.push_back(&e);
        return out;
    }
    // Both passes, as the job runs them: the fatal events of the measuring
    // pass, with the tree the measuring pass left.
    std::vector<recorded_t> run(const std::string& blocks, tree_t* after_measuring = nullptr, bool perform = true)
    {
        ldl_close(script);
        script = ldl_open(scripts.write("patch.ldl", "filecopy\n{\n" + blocks + "}\n").c_str());
        EXPECT_TRUE(script);
        events.events.clear();
        {
            context_ptr measuring = context(0);
            run_filecopy_directives(script, measuring.get(), macros);
        }
        std::vector<recorded_t> measured;
        for (const recorded_t* e : fatal_events())
            measured.push_back(*e);
        if (after_measuring)
            *after_measuring = snapshot_tree(game);
        if (perform && measured.empty()) {
            events.events.clear();
            context_ptr c = context(1);
            run_filecopy_directives(script, c.get(), macros);
        }
        return measured;
    }

    testing_support::TempDir scripts;
    ldl_t* script = nullptr;
    std::string game;
    macros::macro_context_t macros;
};

TEST_F(DeltaCopy, TheDeltaOfTheExactOldFileGivesTheNewFile)
{
    struct case_t {
        const char* name;
        std::string blocks;
        tree_t installed, expected;
    };
    const std::string game_copy =
        "copy_0 { string src \"copy/bin/game.exe\" string dest \"bin/game.exe\" string delta \"delta/bin/game.exe\" }\n";
    // A second archive behind the same stand-in code, which carries only
    // the whole file.
    std::string other = dir.write("other.exe", archive_test::build_zip({{"whole/game.exe", new_exe}}, patcher_code));
    std::string other_ldl;
    for (char c : other + "\\whole\\game.exe")
        other_ldl += c == '\\' ? std::string("\\\\") : std::string(1, c);
    const std::string other_archive_copy = "copy_0 { string src \"" + other_ldl +
                                           "\" string dest \"bin/game.exe\" string delta \"delta/bin/game.exe\" }\n";
    const case_t cases[] = {
        {"the target is the old file", game_copy, {{"bin\\game.exe", old_exe}}, {{"bin\\game.exe", new_exe}}},
        {"a renamed file takes its old name's file, which stays",
         "copy_0 { string src \"copy/bin/renamed.exe\" string dest \"bin/renamed.exe\" "
         "string delta \"delta/bin/renamed.exe\" string delta_from \"bin/old.exe\" }\n",
         {{"bin\\old.exe", old_exe}},
         {{"bin\\old.exe", old_exe}, {"bin\\renamed.exe", new_exe}}},
        {"a modified old file takes the whole file the patch carries", game_copy,
         {{"bin\\game.exe", old_exe + "x"}}, {{"bin\\game.exe", new_exe}}},
        {"a missing old file takes the whole file too", game_copy, {{"bin\\other", "o"}},
         {{"bin\\other", "o"}, {"bin\\game.exe", new_exe}}},
        {"the whole file carried by another archive than the delta", other_archive_copy,
         {{"bin\\game.exe", old_exe + "x"}}, {{"bin\\game.exe", new_exe}}},
        {"the time rule compares the entry's time: a target written since stays",
         "copy_0 { string src \"copy/bin/game.exe\" string dest \"bin/game.exe\" string delta \"delta/bin/game.exe\" "
         "string update \"time\" }\n",
         {{"bin\\game.exe", old_exe}}, {{"bin\\game.exe", old_exe}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        platform::files().delete_file(log());
        for (const auto& [name, bytes] : snapshot_tree(game))
            if (name.back() != '\\')
                platform::files().delete_file(game + "\\" + name);
        for (const auto& [name, bytes] : k.installed)
            dir.write("game/" + name, bytes);
        tree_t measured;
        EXPECT_TRUE(run(k.blocks, &measured).empty());
        tree_t before = k.installed;
        before["bin\\"] = "";
        EXPECT_EQ(measured, before);
        EXPECT_TRUE(fatal_events().empty());
        tree_t expected = k.expected;
        expected["bin\\"] = "";
        EXPECT_EQ(snapshot_tree(game), expected);
        ASSERT_FALSE(events.events.empty());
        EXPECT_EQ(events.events.back().closing, 1u);
    }
}

TEST_F(DeltaCopy, AnOldFileThatIsNotTheDeltasStopsTheMeasuringPassNamingIt)
{
    struct case_t {
        const char* name;
        tree_t installed;
        std::string blocks;
        std::string named;   // the file the text names
        std::string words;   // what it says
    };
    const case_t cases[] = {
        {"modified, no whole file carried", {{"bin\\renamed.exe", old_exe + "x"}},
         "copy_0 { string src \"copy/bin/renamed.exe\" string dest \"bin/renamed.exe\" "
         "string delta \"delta/bin/renamed.exe\" }\n",
         "bin\\renamed.exe", "the old file differs from the one the delta was made from"},
        {"same size, other bytes", {{"bin\\renamed.exe", std::string(old_exe.size(), 'z')}},
         "copy_0 { string src \"copy/bin/renamed.exe\" string dest \"bin/renamed.exe\" "
         "string delta \"delta/bin/renamed.exe\" }\n",
         "bin\\renamed.exe", "the old file differs"},
        {"the old name's file missing", {{"bin\\renamed.exe", old_exe}},
         "copy_0 { string src \"copy/bin/renamed.exe\" string dest \"bin/renamed.exe\" "
         "string delta \"delta/bin/renamed.exe\" string delta_from \"bin/gone.exe\" }\n",
         "bin\\gone.exe", "the old file differs"},
        {"a damaged delta", {{"bin\\bad.exe", old_exe}},
         "copy_0 { string src \"copy/bin/bad.exe\" string dest \"bin/bad.exe\" string delta \"delta/bin/bad.exe\" }\n",
         "bin\\bad.exe", "not a delta"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        for (const auto& [name, bytes] : snapshot_tree(game))
            if (name.back() != '\\')
                platform::files().delete_file(game + "\\" + name);
        for (const auto& [name, bytes] : k.installed)
            dir.write("game/" + name, bytes);
        tree_t measured;
        std::vector<recorded_t> refused = run(k.blocks, &measured, false);
        tree_t before = k.installed;
        before["bin\\"] = "";
        EXPECT_EQ(measured, before);
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_NE(refused[0].detail.find("\"" + game + "\\" + k.named + "\""), std::string::npos) << refused[0].detail;
        EXPECT_NE(refused[0].detail.find(k.words), std::string::npos) << refused[0].detail;
        // The old file is named for the text the player sees; a damaged
        // delta is the patch's fault, not the file's.
        EXPECT_EQ(refused[0].old_file, k.words == std::string("not a delta") ? "" : game + "\\" + k.named);
    }
}

// Opens of the files whose names end in `name`, by kind.
class OpenCounter : public fsutil_test::FilesForwarder {
public:
    std::string name;
    int reads = 0;
    platform::file_ptr open(std::string_view path, std::uint32_t access, std::uint32_t share,
                            platform::disposition_t disposition, std::uint32_t attributes) override
    {
        if (path.size() >= name.size() && path.substr(path.size() - name.size()) == name &&
            access == platform::access_read)
            ++reads;
        return FilesForwarder::open(path, access, share, disposition, attributes);
    }
};

// The delta's header also stands in its entry's records: the measuring pass
// proves the old file against it with one read and inflates nothing; the
// performing pass inflates the entry, and a header that is not the
// record's, or a damaged entry, stops the copy with the game untouched.
TEST_F(DeltaCopy, TheMeasuringPassReadsTheHeaderFromTheEntrysRecord)
{
    const std::string delta = delta_of(old_exe, new_exe);
    const std::string record = archive::delta::header_extra(delta);
    ASSERT_EQ(record.size(), 4 + archive::delta::header_size);
    // A delta made from another old file, under the right file's record.
    const std::string other = delta_of(old_exe + "!", new_exe);
    struct case_t {
        const char* what;
        archive_test::zip_entry entry;
        std::string installed;
        bool measured_fine;   // the measuring pass stops nothing
        std::string result;   // bin\game.exe after both passes
    };
    archive_test::zip_entry good{"delta/bin/game.exe", delta};
    good.extra = record;
    good.central_extra = record;
    archive_test::zip_entry damaged = good;
    damaged.crc = crc_of(delta) ^ 1;
    archive_test::zip_entry swapped{"delta/bin/game.exe", other};
    swapped.extra = record;
    swapped.central_extra = record;
    const case_t cases[] = {
        {"the record and the delta agree", good, old_exe, true, new_exe},
        {"a modified old file, proven against the record", good, old_exe + "x", false, old_exe + "x"},
        {"a damaged entry: found only once it is inflated", damaged, old_exe, true, old_exe},
        {"a delta of another old file under the record", swapped, old_exe, true, old_exe},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        dir.write("patch.exe", archive_test::build_zip({k.entry}, patcher_code));
        dir.write("game/bin/game.exe", k.installed);
        OpenCounter counter;
        counter.name = "\\bin\\game.exe";
        std::vector<recorded_t> measured;
        {
            platform::ScopedService<platform::Files> use(counter);
            ldl_close(script);
            script = ldl_open(scripts.write("patch.ldl", "filecopy\n{\n"
                                                         "copy_0 { string src \"copy/bin/game.exe\" string dest "
                                                         "\"bin/game.exe\" string delta \"delta/bin/game.exe\" }\n"
                                                         "}\n")
                                  .c_str());
            ASSERT_TRUE(script);
            events.events.clear();
            context_ptr measuring = context(0);
            run_filecopy_directives(script, measuring.get(), macros);
            for (const recorded_t* e : fatal_events())
                measured.push_back(*e);
        }
        // One read of the old file proves it; the target's own reads are the
        // plain copy's (none while measuring a file that exists).
        EXPECT_EQ(counter.reads, 1);
        EXPECT_EQ(measured.empty(), k.measured_fine);
        if (!k.measured_fine) {
            ASSERT_EQ(measured.size(), 1u);
            EXPECT_NE(measured[0].detail.find("\"" + game + "\\bin\\game.exe\""), std::string::npos);
        } else {
            events.events.clear();
            context_ptr c = context(1);
            run_filecopy_directives(script, c.get(), macros);
        }
        EXPECT_EQ(dir.read("game/bin/game.exe"), k.result);
        EXPECT_EQ(fatal_events().empty(), k.result == new_exe);
    }
}

// A second run of the same patch finds the new file where the delta's old
// file was: the copy takes it as a whole file's copy would (the same bytes
// again), and the patch does not stop; a file that is neither still stops it.
TEST_F(DeltaCopy, ASecondRunFindsTheNewFileAndGoesOn)
{
    const std::string blocks = "copy_0 { string src \"copy/bin/renamed.exe\" string dest \"bin/renamed.exe\" "
                               "string delta \"delta/bin/renamed.exe\" }\n";
    const tree_t patched{{"bin\\", ""}, {"bin\\renamed.exe", new_exe}};
    dir.write("game/bin/renamed.exe", old_exe);
    EXPECT_TRUE(run(blocks).empty());
    EXPECT_EQ(snapshot_tree(game), patched);
    EXPECT_TRUE(run(blocks).empty());
    EXPECT_TRUE(fatal_events().empty());
    EXPECT_EQ(snapshot_tree(game), patched);
    dir.write("game/bin/renamed.exe", new_exe + "x");
    EXPECT_EQ(run(blocks, nullptr, false).size(), 1u);
}

} // namespace
