// The filecopy directive's delta form: the delta entry applied to the
// proven old file gives the new file, placed as a whole file's copy would
// place it; an old file that is not the delta's stops the copy in the
// measuring pass, naming the file, or takes the whole file where the patch
// carries it.
#include "install_fixture.h"

#include "archive/delta.h"
#include "archive_fixture.h"
#include "ldl/ldl.h"
#include "macros/macros.h"

#include <algorithm>

using namespace install;
using namespace install_test;

namespace {

const std::string patcher_code = "MZ stand-in for the patcher's code";

void number(std::string& out, std::uint64_t v)
{
    if (v < 240) {
        out += static_cast<char>(v);
    } else if (v < 2288) {
        out += static_cast<char>(0xF0 + (v - 240) / 256);
        out += static_cast<char>((v - 240) % 256);
    } else {
        out += static_cast<char>(0xFE);
        for (int i = 0; i < 8; ++i)
            out += static_cast<char>(((v - 2288) >> (8 * i)) & 0xFF);
    }
}

std::uint32_t crc_of(const std::string& s)
{
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s) {
        c ^= b;
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

// A delta of the format by hand (the encoder is the author's tool's): the
// common prefix taken from the old file, its first byte shifted by one so
// that the difference stream is used, the rest written as it is.
std::string delta_of(const std::string& old_bytes, const std::string& new_bytes)
{
    archive::delta::header_t h{old_bytes.size(), crc_of(old_bytes), new_bytes.size(), crc_of(new_bytes)};
    std::string out = archive::delta::header_bytes(h);
    std::size_t common = 0;
    while (common < old_bytes.size() && common < new_bytes.size() && old_bytes[common] == new_bytes[common])
        ++common;
    std::string ctrl, same, counts, lits;
    std::size_t add = common;
    if (common < old_bytes.size() && common < new_bytes.size()) {
        add = common + 1; // one differing byte after the run
        same.clear();
        number(same, common);
        number(counts, 1);
        lits += static_cast<char>(static_cast<unsigned char>(new_bytes[common]) -
                                  static_cast<unsigned char>(old_bytes[common]));
    } else if (common) {
        number(same, common);
    }
    std::string extra = new_bytes.substr(add);
    number(ctrl, 0);
    number(ctrl, add);
    number(ctrl, extra.size());
    number(out, 1);
    number(out, ctrl.size());
    number(out, same.size());
    number(out, counts.size());
    number(out, lits.size());
    number(out, extra.size());
    return out + ctrl + same + counts + lits + extra;
}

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
