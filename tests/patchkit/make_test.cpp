// patchkit make, run as the real program on small release trees: the plan
// it makes, the archive it packs, the scripts it writes, and the proof that
// refuses a patch which does not turn OLD into NEW.
#include "archive/archive.h"
#include "archive/delta.h"
#include "driver/driver.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using testing_support::TempDir;

namespace {

// Adds the quotes and escapes nothing, so the text must hold no quote of its own and should not
// end in a backslash.
std::string q(const std::string& s) { return "\"" + s + "\""; }

// Returns the program's exit code. The output is collected even when the caller does not want it,
// as run_program is given a place for it either way.
int patchkit(const std::string& args, std::string* out = nullptr)
{
    std::string ignored;
    return testing_support::run_program(testing_support::built_program("patchkit"), args, out ? out : &ignored);
}

// Reads through the host's own file calls, so the bytes come as they lie on disk without passing
// through the platform layer that is under test elsewhere.
std::string fixture(const std::string& name)
{
    return testing_support::read_host_file(testing_support::host_path(testing_support::test_data_dir()) + "/fsutil/" + name);
}

// The two version files differ in their versions and version name alone; platform, language, QA
// and branch agree. Tests that need a difference there write their own.
const std::string omra_100 = "[Corvexa]\r\nVersion=1.00\r\nPlatform=Windows\r\nLanguage=1\r\n"
                             "[Version Info]\r\nVersion=1.00\r\nVersionName=First\r\nQA=RETAIL\r\nBranch=1\r\n";
const std::string omra_110 = "[Corvexa]\r\nVersion=1.10\r\nPlatform=Windows\r\nLanguage=1\r\n"
                             "[Version Info]\r\nVersion=1.10\r\nVersionName=Second\r\nQA=RETAIL\r\nBranch=1\r\n";

// Two release trees below one scratch folder.
class Trees : public ::testing::Test {
protected:
    std::string old_dir() const { return dir / "old"; }
    std::string new_dir() const { return dir / "new"; }
    // The same bytes on both sides make the planner count the file as identical and leave it out.
    void both(const std::string& rel, const std::string& bytes)
    {
        dir.write("old/" + rel, bytes);
        dir.write("new/" + rel, bytes);
    }
    // The smallest pair make can work on. It holds nothing to patch yet: Game.exe is the same in
    // both and omra.inf does not count as a difference, so a test that wants a patch adds a
    // changed or new file.
    void releases()
    {
        dir.write("old/omra.inf", omra_100);
        dir.write("new/omra.inf", omra_110);
        both("Game.exe", fixture("game.exe"));
    }
    // The plan's lines by file: rule and the rest of the line.
    std::map<std::string, std::string> plan(const std::string& extra = "", int want_rc = 0)
    {
        // The exit code is checked here and the whole output kept in last_output, because warnings
        // and totals are not rows of the plan and are looked for in the text.
        std::string out;
        EXPECT_EQ(patchkit("make " + q(old_dir()) + " " + q(new_dir()) + " --dry-run " + extra, &out), want_rc) << out;
        last_output = out;
        std::map<std::string, std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string rule, a, b, c, d, file;
            // A row needs six words, the sixth being the file, and the heading that starts with
            // "rule" is passed over. Long messages get in as well: "warning: sub\gone.txt is not
            // in NEW" lands under the key NEW. That does no harm to lookups by path, but the size
            // of the map is not the number of planned files. A name with a blank is kept under its
            // first word.
            if (!(words >> rule >> a >> b >> c >> d >> file) || rule == "rule")
                continue;
            lines[file] = line;
        }
        return lines;
    }
    TempDir dir;
    std::string last_output;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(Trees, PlanRulesByCase)
{
    releases();
    std::string v1 = fixture("v32.dll"), v2 = fixture("game.exe"), none = fixture("noversion.dll");
    struct case_t {
        const char* old_name; // nullptr: only in NEW
        std::string old_bytes;
        const char* new_name; // nullptr: only in OLD
        std::string new_bytes;
        const char* rule;     // nullptr: not planned
        const char* note;
    } cases[] = {
        {"text.txt", "one", "text.txt", "two", "copy", ""},
        {"same.txt", "same", "same.txt", "same", nullptr, ""},
        {nullptr, "", "added.txt", "new", "copy", "[added]"},
        {"rises.dll", v1, "rises.dll", v2, "version", ""},
        {"falls.dll", v2, "falls.dll", v1, "copy", "version falls"},
        {"nover.dll", none, "nover.dll", v1, "copy", ""},
        {"other.dll", v1, "other.dll", v1 + "x", "copy", "same version"},
        {"CASE.txt", "same", "case.txt", "same", nullptr, ""},
        {"Renamed.txt", "a", "renamed.TXT", "b", "copy", "OLD names it sub\\Renamed.txt"},
        {"gone.txt", "x", nullptr, "", "none", "not in NEW"},
    };
    // The cases are written into one pair of trees and planned together, so their names must not
    // clash, not even by letter case.
    for (const case_t& c : cases) {
        if (c.old_name)
            dir.write(std::string("old/sub/") + c.old_name, c.old_bytes);
        if (c.new_name)
            dir.write(std::string("new/sub/") + c.new_name, c.new_bytes);
    }
    auto lines = plan();
    for (const case_t& c : cases) {
        // A planned file goes by the name NEW gives it; one that exists in OLD alone goes by
        // OLD's.
        std::string shown = std::string("sub\\") + (c.new_name ? c.new_name : c.old_name);
        SCOPED_TRACE(shown);
        // No row is expected for a file whose bytes are the same, even when its name changed case.
        if (!c.rule) {
            EXPECT_EQ(lines.count(shown), 0u) << last_output;
            continue;
        }
        ASSERT_EQ(lines.count(shown), 1u) << last_output;
        // The rule is the row's first word, so the text up to the first blank is compared whole; a
        // search would also accept a rule that just contains the word.
        EXPECT_EQ(lines[shown].substr(0, lines[shown].find(' ')), c.rule);
        EXPECT_TRUE(has(lines[shown], c.note)) << lines[shown];
    }
    // The change of case is still told to the user, outside the rows.
    EXPECT_TRUE(has(last_output, "sub\\CASE.txt -> sub\\case.txt")) << last_output;
    EXPECT_TRUE(has(last_output, "warning: sub\\gone.txt is not in NEW")) << last_output;
    // One missing file is named in the warning, two or more are counted, so a second one changes
    // its wording.
    dir.write("old/sub/gone2.txt", "y");
    plan();
    EXPECT_TRUE(has(last_output, "warning: 2 files of OLD are not in NEW")) << last_output;
    // The version file is the patcher's to write, never copied.
    EXPECT_EQ(lines.count("omra.inf"), 0u);
    // The three are Game.exe, same.txt and the file that went from CASE.txt to case.txt. omra.inf
    // is not among them.
    EXPECT_TRUE(has(last_output, "3 identical left out")) << last_output;
}

TEST_F(Trees, RefusesTreesItCannotPatch)
{
    // Each case gives the files of both trees, any further options and a part of the message that
    // must come out. Game.exe is added to both sides in the loop, with equal bytes, so it is no
    // difference and the reason for the refusal stays the one named.
    struct case_t {
        const char* what;
        std::map<std::string, std::string> old_files, new_files;
        std::string extra, message;
    } cases[] = {
        {"two names Windows takes for one", {{"omra.inf", omra_100}}, {{"omra.inf", omra_110}, {"a.txt", "1"}, {"A.TXT", "2"}}, "",
         "differ only in case"},
        {"nothing differs", {{"omra.inf", omra_100}, {"a.txt", "1"}}, {{"omra.inf", omra_110}, {"A.txt", "1"}}, "",
         "nothing to patch"},
        {"no new version", {{"omra.inf", omra_100}}, {{"a.txt", "1"}}, "", "--to"},
        {"range that holds nothing", {{"omra.inf", omra_100}}, {{"omra.inf", omra_110}, {"a.txt", "1"}}, "--from 1.10",
         "is not below"},
        {"a file where NEW has a folder", {{"omra.inf", omra_100}, {"data", "f"}}, {{"omra.inf", omra_110}, {"data/a.txt", "1"}},
         "", "OLD has a file where NEW has the folder data"},
        {"a folder where NEW has a file", {{"omra.inf", omra_100}, {"data/a.txt", "1"}}, {{"omra.inf", omra_110}, {"data", "f"}},
         "", "OLD has a folder where NEW has this file"},
        {"a name Windows cannot hold", {{"omra.inf", omra_100}}, {{"omra.inf", omra_110}, {"a?.txt", "1"}}, "",
         "Windows cannot hold"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        // Both trees are built afresh, or the files of one case, such as the pair that differs in
        // case, would decide the next one.
        testing_support::remove_tree(old_dir());
        testing_support::remove_tree(new_dir());
        for (const auto& [name, bytes] : c.old_files)
            dir.write("old/" + name, bytes);
        dir.write("old/Game.exe", "MZ");
        // Written on the host: the platform layer would take A.TXT for a.txt.
        std::string host_new = testing_support::host_path(new_dir());
        // An output stream creates no folders, so the root must exist before Game.exe is written,
        // and the parent folder before each file of the case.
        std::filesystem::create_directories(host_new);
        for (const auto& [name, bytes] : c.new_files) {
            std::filesystem::path file = host_new + "/" + name;
            std::ofstream(host_new + "/Game.exe", std::ios::binary) << "MZ";
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << bytes;
        }
        std::string out;
        // The proof is switched off, so exit code 1 has to come from looking at the trees and not
        // from a patch that was made and then failed.
        EXPECT_EQ(patchkit("make " + q(old_dir()) + " " + q(new_dir()) + " -o " + q(dir / "p.exe") + " --no-verify " + c.extra,
                           &out),
                  1)
            << out;
        EXPECT_TRUE(has(out, c.message)) << out;
        EXPECT_FALSE(platform::file_exists(dir / "p.exe"));
    }
}

TEST_F(Trees, LinksAreTakenForTheFileTheyNameAndRefusedForFolders)
{
    releases();
    testing_support::OutsideTree outside;
    ASSERT_TRUE(testing_support::make_link(new_dir() + "\\ro.txt", outside.readonly_file()));
    auto lines = plan();
    ASSERT_EQ(lines.count("ro.txt"), 1u) << last_output;
    // The size shown must be that of the file the link names. It is looked for with a blank on
    // both sides, so that a size of 12 would not be found inside 4123.
    std::string size = std::to_string(platform::files()
                                          .open(outside.readonly_file(), platform::access_read, platform::share_read,
                                                platform::open_existing)
                                          ->size());
    EXPECT_TRUE(has(lines["ro.txt"], " " + size + " ")) << lines["ro.txt"];

    ASSERT_TRUE(testing_support::make_link(new_dir() + "\\d", outside.directory()));
    // One link to a folder refuses the whole run with exit code 1; it is not skipped with a
    // warning.
    plan("", 1);
    EXPECT_TRUE(has(last_output, "a link to a folder")) << last_output;
    // The tree the links lead to lies outside OLD and NEW, and planning must leave it as it was.
    EXPECT_EQ(outside.changes(), "");
}

TEST_F(Trees, DryRunWritesNothing)
{
    releases();
    dir.write("new/data/a.txt", "a");
    // Taken after the trees are complete and compared after the run. The snapshot covers the
    // scratch folder, where the named output would also go, so a stray work file would show up.
    auto before = testing_support::snapshot_tree(dir.path());
    auto lines = plan("-o " + q(dir / "patch.exe"));
    EXPECT_EQ(lines.count("data\\a.txt"), 1u) << last_output;
    EXPECT_EQ(testing_support::snapshot_tree(dir.path()), before);
}

// A made patch, read back as the patcher and other readers read it.
class Made : public Trees {
protected:
    // Packs the trees without the proof and loads the result. It can be called again in one test:
    // --force lets the new patch replace the one before, and offset and bytes are then those of
    // the new patch. A failed assertion here ends this helper alone, so the calling test goes on.
    void make(const std::string& extra = "")
    {
        std::string out;
        ASSERT_EQ(patchkit("make " + q(old_dir()) + " " + q(new_dir()) + " -o " + q(dir / "patch") + " --no-verify --force " +
                               extra,
                           &out),
                  0)
            << out;
        ASSERT_TRUE(platform::file_exists(dir / "patch"));
        std::string offset_text;
        ASSERT_EQ(patchkit("offset " + q(dir / "patch"), &offset_text), 0);
        offset = std::stoul(offset_text);
        // The archive is bound behind the patcher program, so it cannot begin at the first byte.
        ASSERT_GT(offset, 0u);
        // The whole file, program included, so positions in it are file positions and the walk
        // over the archive starts at offset.
        bytes = testing_support::read_host_file(testing_support::host_path(dir / "patch"));
    }
    // Extracts the scripts of the current patch and returns one of them. The folder is emptied
    // first, so a script left by an earlier make cannot be read in place of a missing one. The
    // files land directly in x, without the ldl folder in front.
    std::string script(const std::string& file)
    {
        testing_support::remove_tree(dir / "x");
        std::string out;
        EXPECT_EQ(patchkit("extract " + q(dir / "patch") + " " + q(dir / "x") + " --recurse ldl", &out), 0) << out;
        return dir.read("x/" + file);
    }
    std::uint32_t u32(std::size_t at) const
    {
        // Puts the value together from its lowest byte up, as ZIP stores it. The bytes go through
        // unsigned char, or one of 0x80 and above would be sign-extended and spoil the higher
        // bits; the top byte is widened before its shift because 0x80 << 24 does not fit an int.
        // No range is checked, so at + 3 must lie within bytes.
        return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8 |
               static_cast<unsigned char>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
    }
    std::uint16_t u16(std::size_t at) const
    {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
    }
    std::uint32_t offset = 0;
    std::string bytes;
};

TEST_F(Made, ArchiveHasTheFormThePatcherWalks)
{
    releases();
    std::string noise;
    // A fixed start value gives the same bytes on every run, which the comparison of two patches
    // at the end of the test depends on.
    std::uint32_t x = 2463534242u;
    for (int i = 0; i < 5000; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        noise += static_cast<char>(x >> 24);
    }
    dir.write("new/noise.bin", noise);                              // does not shrink: stored
    dir.write("new/data/text.txt", std::string(20000, 'a'));       // shrinks: deflated
    dir.write("old/data/text.txt", "old");
    make();

    // Local headers front to back: sizes and CRC set, no data descriptor,
    // names sorted, every one dated alike.
    std::vector<std::string> names;
    std::size_t at = offset;
    std::map<std::string, std::uint16_t> methods;
    // Walks from one local header to the next by the sizes they state. It stops at the first
    // signature that is not a local header's, which must be the central directory's, so nothing
    // may lie between the entries.
    while (u32(at) == 0x04034B50) {
        std::uint16_t flags = u16(at + 6), method = u16(at + 8), name_length = u16(at + 26), extra = u16(at + 28);
        std::uint32_t packed = u32(at + 18), size = u32(at + 22);
        std::string name = bytes.substr(at + 30, name_length);
        // Bit 3 would mean that CRC and sizes follow the data in place of standing in the header.
        // The packed size read here would then be no use for finding the next entry.
        EXPECT_EQ(flags & 0x0008, 0) << name;
        // NEW's files carry their times (below); what make writes itself
        // and the folders carry the fixed date.
        if (name.rfind("copy/", 0) != 0 || name.back() == '/') {
            // A DOS date holds the years since 1980 from bit 9 up, the month from bit 5 and the
            // day below, so (1 << 5) | 1 is 1 January 1980. A time of 0 is midnight.
            EXPECT_EQ(u16(at + 12), (1 << 5) | 1) << name;
            EXPECT_EQ(u16(at + 10), 0) << name;
        }
        if (name.back() != '/') {
            EXPECT_GT(size, 0u) << name;
        }
        methods[name] = method;
        names.push_back(name);
        // A local header has 30 fixed bytes, then the name, the extra field and the packed data.
        at += 30 + name_length + extra + packed;
    }
    EXPECT_EQ(u32(at), 0x02014B50u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // Method 0 is stored and 8 is deflated.
    EXPECT_EQ(methods["copy/noise.bin"], 0);
    EXPECT_EQ(methods["copy/data/text.txt"], 8);
    EXPECT_EQ(methods.count("omra.inf"), 0u);
    EXPECT_EQ(methods.count("ldl/language.ldl"), 1u);

    std::string out;
    EXPECT_EQ(patchkit("check " + q(dir / "patch"), &out), 0) << out;
    std::string host = testing_support::host_path(dir / "patch");
    // An independent reader has to find the archive behind the program. testzip gives None when
    // the CRCs agree, so the expression is false, and the exit code 0, when nothing is damaged and
    // the text file has its 20000 letters.
    EXPECT_EQ(std::system(("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                           "sys.exit(z.testzip() is not None or z.read(\"copy/data/text.txt\") != b\"a\" * 20000)' '" +
                           host + "'")
                              .c_str()),
              0);
    // A peer reads each file's date as NEW's file time in local time, to its two seconds.
    std::string new_host = testing_support::host_path(new_dir());
    // DOS times count in steps of two seconds, so the expected second is rounded down: 9 // 2 * 2
    // is 8. Python's any gives true, and exit code 1, as soon as one date differs.
    EXPECT_EQ(std::system(("python3 -c 'import os, sys, time, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                           "t = lambda f: time.localtime(os.path.getmtime(os.path.join(sys.argv[2], f))); "
                           "want = lambda f: tuple(t(f)[:5]) + (t(f)[5] // 2 * 2,); "
                           "sys.exit(any(z.getinfo(\"copy/\" + f).date_time != want(f) for f in "
                           "(\"noise.bin\", \"data/text.txt\")))' '" +
                           host + "' '" + new_host + "'")
                              .c_str()),
              0);

    // The same trees give the same bytes.
    std::string first = bytes;
    make();
    // The whole file is compared, so a time of packing or a changing order of entries anywhere in
    // it would fail here.
    EXPECT_EQ(bytes, first);
}

TEST_F(Made, ScriptsCarryTheRangeChecksAndCopies)
{
    releases();
    // OLD and NEW differ in language, QA and branch, and NEW's two Version lines disagree, so the
    // script shows which value each of its strings is taken from.
    dir.write("old/omra.inf", "[Corvexa]\r\nVersion=1.00\r\nPlatform=Windows\r\nLanguage=1\r\n"
                              "[Version Info]\r\nVersion=1.00\r\nQA=BETA\r\nBranch=1\r\n");
    dir.write("new/omra.inf", "[Corvexa]\r\nVersion=1.10\r\nPlatform=Windows\r\nLanguage=2\r\n"
                              "[Version Info]\r\nVersion=1.1 Gold\r\nQA=RETAIL\r\nBranch=3\r\n");
    both("maps/keep.map", "k");
    dir.write("old/maps/a.map", "1");
    dir.write("new/maps/a.map", "2");
    dir.write("new/music/x/a.ogg", "a");
    make();
    std::string patch = script("make_patch.ldl");
    // The patch version comes from [Corvexa] and the displayed one from [Version Info]. The
    // accepted branches reach from OLD's 1 to NEW's 3 and languages 1 and 2 give 3, so OLD passes
    // the checks and so does the updated game. QA_1 is OLD's BETA, and its QAout turns it into
    // RETAIL.
    for (const char* line : {"string szFromVersion \"1.00\"", "string szPatchVersion \"1.10\"",
                             "string szDisplayPatchVersion \"1.1 Gold\"", "string szQA_0 \"RETAIL\"",
                             "string szQA_1 \"BETA\"", "string szQAout_1 \"RETAIL\"", "string szValidLanguage \"3\"",
                             "string szValidBranchLow \"1\"", "string szValidBranchHigh \"3\"", "string szBranch \"3\"",
                             "string szExePath \"Game.exe\""})
        EXPECT_TRUE(has(patch, line)) << line << "\n" << patch;
    // One copy per name at the top, whatever the number of files below
    // it: each directive walks the whole archive.
    for (const char* directive : {"        string src \"copy/maps\"\n        string dest \"maps\"\n        string recurse \"\"\n    }",
                                  "        string src \"copy/music\"\n        string dest \"music\"\n        string recurse \"\"\n    }"})
        EXPECT_TRUE(has(patch, directive)) << directive << "\n" << patch;
    // The copies are numbered from 0 and there is one for maps and one for music, so a copy_2
    // would mean that a subfolder or a single file got its own.
    EXPECT_FALSE(has(patch, "copy_2")) << patch;
    std::string out;
    // The scripts extracted by the call above still lie in x and must pass the texts check as they
    // stand.
    EXPECT_EQ(patchkit("ldl texts " + q(dir / "x"), &out), 0) << out;

    // Both options go before what omra.inf says, and a given start version is also the one
    // displayed.
    make("--from 0.9 --to 2.0");
    patch = script("make_patch.ldl");
    EXPECT_TRUE(has(patch, "string szFromVersion \"0.9\"") && has(patch, "string szDisplayFromVersion \"0.9\"") &&
                has(patch, "string szPatchVersion \"2.0\""))
        << patch;
}

TEST_F(Made, FilesLieBelowTheirRulesFolderApartFromTheScripts)
{
    releases();
    // Its folder is spelled like the scripts' own apart from letter case, which Windows does not
    // tell apart. Without the rule's folder in front, this file would be extracted among the
    // scripts.
    dir.write("new/LDL/level.ldl", "a level, not a script");
    dir.write("old/bin/v.dll", fixture("v32.dll"));
    dir.write("new/bin/v.dll", fixture("game.exe"));
    // With whole files asked for, the library whose version rises is packed under version/ and not
    // as a delta.
    make("--whole");
    std::string out;
    ASSERT_EQ(patchkit("list " + q(dir / "patch"), &out), 0);
    // The blank before and the line end after the name make this a match of the full entry name,
    // not of a part of a longer path.
    EXPECT_TRUE(has(out, " copy/LDL/level.ldl\n")) << out;
    EXPECT_TRUE(has(out, " version/bin/v.dll\n")) << out;
    EXPECT_FALSE(has(out, "ldl/level.ldl")) << out;
    std::string patch = script("make_patch.ldl");
    EXPECT_TRUE(has(patch, "string src \"version/bin\"\n        string dest \"bin\"\n        string recurse \"\"\n        string update \"version\""))
        << patch;
}

TEST_F(Made, InitTextsAreTakenOnceFilledAndMakeChecksThem)
{
    releases();
    dir.write("new/a.txt", "a");
    std::string out, texts = dir / "texts";
    ASSERT_EQ(patchkit("make --init-texts " + q(texts), &out), 0) << out;
    EXPECT_EQ(patchkit("ldl texts " + q(texts), &out), 0) << out;
    std::string english = dir.read("texts/English.ldl");
    EXPECT_TRUE(has(english, "# a damaged archive entry; %s: its file name")) << english;
    // A second run leaves the author's work alone.
    dir.write("texts/English.ldl", english + "\n# mine\n");
    // An existing folder is refused with exit code 1, so filled-in texts are not overwritten by a
    // second run.
    EXPECT_EQ(patchkit("make --init-texts " + q(texts), &out), 1) << out;
    EXPECT_TRUE(has(dir.read("texts/English.ldl"), "# mine"));

    make("--texts " + q(texts));
    EXPECT_TRUE(has(script("make_english.ldl"), "import \"English.ldl\"")) << script("make_english.ldl");

    // A required text removed: make names it and writes nothing.
    std::string without = english;
    // Cuts from the start of the szReadme line up to its line end, which stays, so the lines after
    // it keep their numbers. The text must be there, as erase throws when the search finds
    // nothing.
    std::size_t at = without.find("    string szReadme");
    without.erase(at, without.find('\n', at) - at);
    dir.write("texts/English.ldl", without);
    // The patch of the earlier make has to go first; otherwise its file would still be there and
    // the check that nothing was written would say nothing.
    ASSERT_TRUE(platform::files().delete_file(dir / "patch"));
    EXPECT_EQ(patchkit("make " + q(old_dir()) + " " + q(new_dir()) + " -o " + q(dir / "patch") + " --no-verify --texts " + q(texts),
                       &out),
              1);
    EXPECT_TRUE(has(out, "szReadme: required text missing")) << out;
    EXPECT_FALSE(platform::file_exists(dir / "patch"));
    // The four are old, new, texts and x, the last left by script(). A part file or work folder
    // forgotten by the refused run would be a fifth.
    EXPECT_EQ(testing_support::listing(dir.path()).size(), 4u) << "nothing is left beside PATCH";
}

TEST_F(Made, AuthorsTextsKeepTheirLocationAndCopyNothingOfTheirOwn)
{
    releases();
    dir.write("new/a.txt", "a");
    std::string out, texts = dir / "texts";
    ASSERT_EQ(patchkit("make --init-texts " + q(texts), &out), 0) << out;
    std::string english = dir.read("texts/English.ldl");
    // The texts point to a program in a subfolder, so the Game.exe in the root of OLD no longer
    // counts.
    dir.write("texts/English.ldl", english + "global_strings\n{\n    string szExePath \"bin/Game.exe\"\n}\n");
    // The program the texts name must be in OLD: the patch finds the game's folder by it.
    EXPECT_EQ(patchkit("make " + q(old_dir()) + " " + q(new_dir()) + " --dry-run --texts " + q(texts), &out), 1);
    EXPECT_TRUE(has(out, "OLD has no bin\\Game.exe, the program the texts' szExePath names")) << out;
    both("bin/Game.exe", "MZ");
    make("--texts " + q(texts));
    // The texts set the path themselves, so make leaves the string out of its own script and the
    // author's value stands alone.
    EXPECT_FALSE(has(script("make_patch.ldl"), "szExePath")) << script("make_patch.ldl");

    struct case_t {
        const char* what;
        std::string added, message;
    } cases[] = {
        {"a copy of the author's", "filecopy\n{\n    copy_0\n    {\n        string src \"x\"\n        string dest \"x\"\n    }\n}\n",
         "has filecopy directives of its own"},
        {"a file named as make names its own", "", "are make's own"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("texts/English.ldl", english + c.added);
        // The second case adds no text but a file with the make_ prefix. It stays in the folder
        // for the rest of the loop, so this case has to remain the last.
        if (c.added.empty())
            dir.write("texts/make_x.ldl", "");
        EXPECT_EQ(patchkit("make " + q(old_dir()) + " " + q(new_dir()) + " -o " + q(dir / "p2") + " --no-verify --texts " + q(texts),
                           &out),
                  1);
        EXPECT_TRUE(has(out, c.message)) << out;
        EXPECT_FALSE(platform::file_exists(dir / "p2"));
    }
}

// What the installed game must hold for the patch to accept it, said up
// front from OLD's omra.inf: nothing is packed for a patch that would
// refuse OLD itself.
TEST_F(Trees, APatchThatWouldRefuseOldIsRefusedBeforePacking)
{
    releases();
    dir.write("new/a.txt", "a");
    // An empty old_omra means that OLD has no version file at all, which is another case than a
    // file without a version in it. The message is matched by its telling part.
    struct case_t {
        const char* what;
        std::string old_omra; // empty: none
        std::string extra, message;
    } cases[] = {
        {"OLD below the range", omra_100, "--from 1.05", "OLD's omra.inf gives [Corvexa] Version 1.00, which the patch refuses: it applies from 1.05 up to 1.10"},
        {"OLD at the new version", omra_110, "", "is not below the new version"},
        {"no omra.inf", "", "--from 1.00", "OLD has no omra.inf, so the patcher reads OLD's version as 0.0 and refuses it"},
        {"no version in it", "[Version Info]\r\nQA=RETAIL\r\n", "--from 1.00", "OLD's omra.inf has no [Corvexa] Version"},
        {"a language number that differs", "[Corvexa]\r\nVersion=1.00\r\nLanguage=130\r\n", "", "Language 130"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::remove_tree(old_dir() + "\\omra.inf");
        platform::files().delete_file(old_dir() + "\\omra.inf");
        if (!c.old_omra.empty())
            dir.write("old/omra.inf", c.old_omra);
        std::string out;
        // The dry run and the real one must refuse alike, which shows that the check belongs to
        // planning and comes before any packing.
        for (const char* mode : {" --dry-run", ""}) {
            EXPECT_EQ(patchkit("make " + q(old_dir()) + " " + q(new_dir()) + " -o " + q(dir / "patch") + " " + c.extra + mode,
                               &out),
                      1)
                << out;
            EXPECT_TRUE(has(out, c.message)) << out;
            EXPECT_FALSE(has(out, "packed")) << out;
            EXPECT_FALSE(platform::file_exists(dir / "patch"));
        }
    }
    // Without omra.inf in OLD and no --from, the patch applies from 0.0 on.
    platform::files().delete_file(old_dir() + "\\omra.inf");
    // With no version to read the start falls back to 0.0, the same value the patcher would read
    // from such a game, so its own range check lets the game in.
    std::string out;
    EXPECT_EQ(patchkit("make " + q(old_dir()) + " " + q(new_dir()) + " --dry-run", &out), 0) << out;
    EXPECT_TRUE(has(out, "versions: 0.0 (shown 0.0) -> 1.10")) << out;
}

TEST_F(Trees, ProofRefusesAPatchThatDoesNotApply)
{
    // The author's texts keep a branch range that OLD's branch lies
    // outside (NEW gives none, so make writes none): the patcher leaves
    // the copy of OLD alone, so it is not NEW and PATCH is not written.
    releases();
    dir.write("new/omra.inf", "[Corvexa]\r\nVersion=1.10\r\nPlatform=Windows\r\nLanguage=1\r\n");
    dir.write("new/a.txt", "a");
    std::string out, texts = dir / "texts";
    ASSERT_EQ(patchkit("make --init-texts " + q(texts), &out), 0) << out;
    // OLD's branch is 1 and the range is 5 to 6, so the patcher turns the copy away.
    dir.write("texts/English.ldl", dir.read("texts/English.ldl") +
                                       "global_strings\n{\n    string szValidBranchLow \"5\"\n    string szValidBranchHigh \"6\"\n}\n");
    // No --no-verify here: the patch is packed and applied to a copy of OLD before it may take its
    // final name.
    EXPECT_EQ(patchkit("make " + q(old_dir()) + " " + q(new_dir()) + " -o " + q(dir / "patch") + " --texts " + q(texts), &out), 1)
        << out;
    // The patcher reports 0 although it changed nothing, so the exit code proves nothing by
    // itself; the refusal comes from comparing the copy with NEW.
    EXPECT_TRUE(has(out, "the patcher ended with exit code 0")) << out;
    EXPECT_TRUE(has(out, "is not NEW")) << out;
    EXPECT_FALSE(platform::file_exists(dir / "patch"));
    // The file packed so far and the proof's work folder are cleared away after a failure as well.
    EXPECT_FALSE(platform::file_exists(dir / "patch.make-part"));
    EXPECT_FALSE(platform::directory_exists(dir / "patch.make-work"));
}

TEST_F(Trees, ProofAcceptsAPatchThatTurnsOldIntoNew)
{
#ifndef PATCHER_RUNS_JOB
    // Leaves the test at once and reports it as skipped. Without PATCHER_RUNS_JOB the patcher does
    // no copying, so the proof could not pass.
    GTEST_SKIP() << "this patcher stops after its checks";
#endif
    releases();
    both("keep.txt", "kept");
    dir.write("old/data/a.txt", "old a");
    dir.write("new/data/a.txt", "new a");
    dir.write("new/data/deep/b.txt", "b");
    dir.write("new/Game Notes.txt", "with a blank");
    // The patch deletes nothing, so this file is still in the patched copy; the proof must accept
    // it although NEW has no such file.
    dir.write("old/gone.txt", "stays");
    std::string out;
    ASSERT_EQ(patchkit("make " + q(old_dir()) + " " + q(new_dir()) + " -o " + q(dir / "patch"), &out), 0) << out;
    EXPECT_TRUE(has(out, "proof: the patch turns a copy of OLD into NEW")) << out;
    EXPECT_TRUE(platform::file_exists(dir / "patch"));
    EXPECT_FALSE(platform::directory_exists(dir / "patch.make-work"));
}

// Deltas by default: each changed file ships as the smaller of its delta
// and the whole file, a renamed file's delta is made from its old name's
// file, and the proof applies them; --whole ships every file whole.
TEST_F(Trees, DeltasShipWhereSmallerAndTheProofAppliesThem)
{
#ifndef PATCHER_RUNS_JOB
    GTEST_SKIP() << "this patcher stops after its checks";
#endif
    releases();
    std::string program;
    // A fixed seed keeps the program the same on every run. Bytes without a pattern hardly
    // compress, so the size of a whole copy stays close to the size of the file.
    std::uint32_t x = 12345;
    for (int i = 0; i < 300000; ++i) {
        x = x * 1103515245u + 12345u;
        program += static_cast<char>(x >> 24);
    }
    std::string patched = program;
    // Changes one byte in every 4096 from 1000 on, the last at 295912: 73 of the 300000. The
    // lengths stay equal, so nearly the whole new file can be taken from the old one.
    for (std::size_t at = 1000; at < patched.size(); at += 4096)
        patched[at] = static_cast<char>(patched[at] + 1);
    dir.write("old/bin/game.exe", program);
    dir.write("new/bin/game.exe", patched);
    dir.write("old/bin/core_1.dll", program.substr(0, 200000));
    // The old library is gone and this one has a new name, so a delta is possible only if make
    // pairs the two. They share their first 200000 bytes with the programs above, changed bytes
    // included.
    dir.write("new/bin/core_2.dll", patched.substr(0, 200000));
    // A delta for a file of one byte would be larger than the byte itself, so this one must ship
    // whole.
    dir.write("old/small.txt", "a");
    dir.write("new/small.txt", "b");
    std::string out;
    ASSERT_EQ(patchkit("make " + q(old_dir()) + " " + q(new_dir()) + " -o " + q(dir / "patch") + " --dry-run", &out), 0)
        << out;
    // The line ends straight after the name: the program keeps its name, so no note on another
    // source file follows, while the renamed library has one.
    EXPECT_TRUE(has(out, "bin\\game.exe\n")) << out;
    EXPECT_TRUE(has(out, "bin\\core_2.dll  [from bin\\core_1.dll]")) << out;
    EXPECT_FALSE(platform::file_exists(dir / "patch"));
    ASSERT_EQ(patchkit("make " + q(old_dir()) + " " + q(new_dir()) + " -o " + q(dir / "patch"), &out), 0) << out;
    EXPECT_TRUE(has(out, "proof: the patch turns a copy of OLD into NEW")) << out;
    std::string listing;
    ASSERT_EQ(patchkit("list " + q(dir / "patch"), &listing), 0);
    for (const char* name : {" delta/bin/game.exe\n", " delta/bin/core_2.dll\n", " copy/small.txt\n"})
        EXPECT_TRUE(has(listing, name)) << name << "\n" << listing;
    EXPECT_FALSE(has(listing, " copy/bin/game.exe\n")) << listing;
    // Each delta's header stands in its entry's records, as the patcher's
    // measuring pass reads it.
    {
        std::vector<archive::listed_entry_t> listed;
        // The archive sits behind the patcher program, so its start is looked up first and passed
        // to the listing.
        ASSERT_EQ(archive::list_archive(dir / "patch", driver::find_bound_archive(dir / "patch", driver::bound_read),
                                        listed),
                  archive::ok);
        int deltas = 0;
        for (const auto& e : listed) {
            archive::delta::header_t h;
            bool carried = archive::delta::header_from_extra(e.extra, h) == archive::delta::delta_error_t::none;
            // A delta entry must carry a readable header and another entry must not. Folder
            // entries below delta/ end in a slash and carry none, so they count with the others.
            EXPECT_EQ(carried, e.name.rfind("delta/", 0) == 0 && e.name.back() != '/') << e.name;
            if (e.name == "delta/bin/game.exe") {
                EXPECT_EQ(h.old_size, program.size());
                EXPECT_EQ(h.new_size, patched.size());
            }
            deltas += carried;
        }
        // The two are game.exe and core_2.dll; carried adds 1 for each entry with a header.
        EXPECT_EQ(deltas, 2);
    }
    // Remembered for the comparison at the end. The two programs hold 500000 bytes that hardly
    // compress, so the margin of 450000 leaves about 50000 for the deltas and the differences in
    // the archive's records.
    std::size_t with_deltas = testing_support::read_host_file(testing_support::host_path(dir / "patch")).size();

    // The patch of the run before still exists, so --force is needed to replace it.
    ASSERT_EQ(patchkit("make " + q(old_dir()) + " " + q(new_dir()) + " -o " + q(dir / "patch") + " --force --whole", &out),
              0)
        << out;
    EXPECT_TRUE(has(out, "proof: the patch turns a copy of OLD into NEW")) << out;
    ASSERT_EQ(patchkit("list " + q(dir / "patch"), &listing), 0);
    EXPECT_FALSE(has(listing, "delta/")) << listing;
    EXPECT_TRUE(has(listing, " copy/bin/game.exe\n")) << listing;
    // The deltas save nearly all of the two programs' 500 000 bytes.
    EXPECT_GT(testing_support::read_host_file(testing_support::host_path(dir / "patch")).size(), with_deltas + 450000);
}

// The game's registry record: --game-key (or the texts' szRegGameKey) is
// written into the patch's script, and the proof then finds its copy of
// OLD as a player's patch finds the game, by that record in its scratch
// prefix with no folder on the command line. Without one, make says that
// only a folder on the command line finds the game.
TEST_F(Trees, TheGamesKeyIsWrittenAndTheProofFindsTheGameByIt)
{
#ifndef PATCHER_RUNS_JOB
    GTEST_SKIP() << "this patcher stops after its checks";
#endif
    releases();
    dir.write("old/data/a.txt", "old a");
    dir.write("new/data/a.txt", "new a");
    std::string out, texts = dir / "texts";
    // Runs make with the proof on. It writes to the shared out, so the checks on one run must come
    // before the next; --force is there because the runs use the same output name.
    auto make = [&](const std::string& extra) {
        return patchkit("make " + q(old_dir()) + " " + q(new_dir()) + " -o " + q(dir / "patch") + " --force " + extra, &out);
    };
    ASSERT_EQ(make("--game-key \"Maker\\Some Game\""), 0) << out;
    EXPECT_TRUE(has(out, "the game is found by its folder, holding Game.exe, or HKEY_LOCAL_MACHINE\\SOFTWARE\\Maker\\Some Game"))
        << out;
    EXPECT_TRUE(has(out, "proof: the patch finds a copy of OLD by its registry record and turns it into NEW")) << out;
    EXPECT_FALSE(has(out, "name no registry record")) << out;
    std::string extracted;
    ASSERT_EQ(patchkit("extract " + q(dir / "patch") + " " + q(dir / "x") + " ldl/make_patch.ldl", &extracted), 0) << extracted;
    // A backslash is written doubled in a script's string, so Maker\Some Game stands there as
    // Maker\\Some Game.
    EXPECT_TRUE(has(dir.read("x/make_patch.ldl"), "string szRegGameKey \"Maker\\\\Some Game\"")) << dir.read("x/make_patch.ldl");

    // Without a key make still succeeds. It warns, and the proof names the folder on the command
    // line, so its closing line has the shorter wording.
    ASSERT_EQ(make(""), 0) << out;
    EXPECT_TRUE(has(out, "warning: the texts name no registry record (szRegGameKey or szUninstallKey)")) << out;
    EXPECT_TRUE(has(out, "proof: the patch turns a copy of OLD into NEW")) << out;

    // The texts' own key counts like --game-key.
    ASSERT_EQ(patchkit("make --init-texts " + q(texts), &out), 0) << out;
    std::string english = dir.read("texts/English.ldl");
    dir.write("texts/English.ldl", english + "global_strings\n{\n    string szRegGameKey \"Maker\\\\Game\"\n}\n");
    ASSERT_EQ(make("--texts " + q(texts)), 0) << out;
    EXPECT_TRUE(has(out, "by its registry record")) << out;

    // What make takes is the part of the key below SOFTWARE, with no empty names in it. The
    // trailing backslash is doubled on the command line because a single one before the closing
    // quote would escape the quote.
    struct case_t {
        const char* what;
        std::string extra, message;
    } cases[] = {
        {"another key than the texts'", "--texts " + q(texts) + " --game-key Other", "is not the texts' szRegGameKey \"Maker\\Game\""},
        {"the key's full path", "--game-key \"HKEY_LOCAL_MACHINE\\SOFTWARE\\Maker\"", "name the key below HKEY_LOCAL_MACHINE\\SOFTWARE"},
        {"a trailing backslash", "--game-key \"Maker\\\\\"", "name the key below"},
        {"an empty key name", "--game-key \"Maker\\\\\\\\Game\"", "name the key below"},
        {"a control character", "--game-key \"Maker\tGame\"", "name the key below"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        // A dry run is enough, since the key is checked while planning.
        EXPECT_EQ(make("--dry-run " + c.extra), 1) << out;
        EXPECT_TRUE(has(out, c.message)) << out;
    }
    // With an uninstall entry the patch looks there only.
    dir.write("texts/English.ldl", english + "global_strings\n{\n    string szUninstallKey \"Game\"\n}\n");
    // Both are given here and make does not refuse it: the run succeeds and says that the
    // uninstall entry is the one place the patch will look.
    EXPECT_EQ(make("--dry-run --texts " + q(texts) + " --game-key Maker"), 0) << out;
    EXPECT_TRUE(has(out, "the patch looks for the game's uninstall entry only")) << out;
    EXPECT_TRUE(has(out, "or its uninstall entry (szUninstallKey)")) << out;
}

// A package's two programs, each copied under the version rule, patched
// with a temporary folder full of other programs' folders (one of them
// deep): the proof passes, and it looks at folders as well as files, so a
// patch that walked the temporary folder into the game would not.
TEST_F(Trees, ProofWithACrowdedTemporaryFolderSeesFoldersToo)
{
#ifndef PATCHER_RUNS_JOB
    GTEST_SKIP() << "this patcher stops after its checks";
#endif
    releases();
    // Both programs have the same file name, so they can be told apart by their folders alone.
    for (const char* program : {"win/ia32/Game.exe", "win/x64/Game.exe"}) {
        dir.write(std::string("old/") + program, fixture("v32.dll"));  // 1.0.0.57
        dir.write(std::string("new/") + program, fixture("game.exe")); // 2.5.0.1310
    }
    TempDir temp;
    testing_support::fill_temp_clutter(temp);
    // Declared after temp, so the setting is undone before the folder it points to is removed.
    testing_support::ScopedTempFolder use_temp(temp.path());
    std::string out;
    ASSERT_EQ(patchkit("make " + q(old_dir()) + " " + q(new_dir()) + " -o " + q(dir / "patch"), &out), 0) << out;
    EXPECT_TRUE(has(out, "version ") && has(out, "win\\x64\\Game.exe")) << out;
    EXPECT_TRUE(has(out, "proof: the patch turns a copy of OLD into NEW")) << out;
}

// Which patcher make binds when --patcher names none, and what it says of
// it: patchkit is copied alone into a folder, with the patchers each case
// puts beside it (a PE file standing for patcher.exe).
struct patcher_case {
    const char* name;
    // Which patchers lie in the folder with patchkit: the Windows one as patcher.exe, the native
    // one as patcher.
    bool windows_beside, native_beside;
    const char* out;
    // Further options. A leading "native" stands for --patcher with the path of the built patcher,
    // which is not known when the table is written.
    const char* extra;
    int exit_code;
    const char* says;
    // Read for successful cases only; a refused one writes no file whose kind could be checked.
    bool written_pe; // the file written is a Windows program
};

class PatcherChoice : public Trees, public ::testing::WithParamInterface<patcher_case> {};

TEST_P(PatcherChoice, ByTheOutputsNameAndSaysWhich)
{
    const patcher_case& c = GetParam();
    releases();
    dir.write("new/data.txt", "new data");
    ASSERT_TRUE(platform::files().create_directory(dir / "bin"));
    std::string kit = dir / "bin\\patchkit";
    // The program runs from a folder of its own because make looks for patchers beside itself; in
    // the build folder it would find the real ones in every case.
    ASSERT_TRUE(platform::files().copy_file(testing_support::built_program("patchkit"), kit, true));
    if (c.windows_beside)
        dir.write("bin/patcher.exe", fixture("game.exe"));
    if (c.native_beside) {
        ASSERT_TRUE(platform::files().copy_file(testing_support::built_program("patcher"), dir / "bin\\patcher", true));
    }
    std::string out, extra = c.extra;
    // Replaces the six letters of "native" and keeps what follows, so "native --sign cert.pem
    // key.pem" becomes --patcher with the quoted path, then --sign cert.pem key.pem.
    if (extra.rfind("native", 0) == 0)
        extra = "--patcher " + q(testing_support::built_program("patcher")) + extra.substr(6);
    EXPECT_EQ(testing_support::run_program(kit, "make " + q(old_dir()) + " " + q(new_dir()) + " -o " + q(dir / c.out) +
                                                    " --no-verify " + extra,
                                           &out),
              c.exit_code)
        << out;
    EXPECT_TRUE(has(out, c.says)) << out;
    // A refusal must leave no output behind, and there is then nothing left to look at.
    if (c.exit_code != 0) {
        EXPECT_FALSE(platform::file_exists(dir / c.out));
        return;
    }
    // Looks at the file that was written, so a message naming one patcher while the other was
    // bound would be caught.
    EXPECT_EQ(driver::executable_format(dir / c.out), c.written_pe ? driver::format_pe : driver::format_elf) << out;
}

// The p.EXE case shows that the ending is compared without regard to letter case. A choice that
// cannot be carried out ends with 2, where refused trees end with 1. The names of the cases become
// parts of test names, so they may hold letters, digits and underscores only and must differ from
// each other.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatcherChoice,
    ::testing::Values(
        patcher_case{"exe_name_takes_the_windows_patcher", true, true, "p.exe", "", 0,
                     "(the Windows patcher, since PATCH's name ends in .exe)", true},
        patcher_case{"other_names_take_the_native_patcher", true, true, "p", "", 0,
                     "(the native Linux patcher, since PATCH's name does not end in .exe)", false},
        patcher_case{"exe_name_without_a_windows_patcher_is_refused", false, true, "p.EXE", "", 2,
                     "names a Windows program, but no patcher.exe is at hand", false},
        patcher_case{"a_named_linux_patcher_in_an_exe_is_warned_of", false, false, "p.exe", "native", 0,
                     "ends in .exe, but the patcher is a Linux program", false},
        patcher_case{"sign_refuses_an_elf_patcher", false, false, "p", "native --sign cert.pem key.pem", 2,
                     "the patcher is an ELF program, which carries no Authenticode signature", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The example game's two releases: make's patcher applied by the native
// patcher in its proof turns 1.0 into 1.1, found by the game's key as the
// example's installer writes it (examples/game/game.reg).
TEST(ExampleGame, MakeProvesThePatchOfTheTwoReleases)
{
#ifndef PATCHER_RUNS_JOB
    GTEST_SKIP() << "this patcher stops after its checks";
#endif
    // The shell's command -v fails when a tool is not found, and the example cannot be built
    // without the compiler and the resource compiler, so the test is then skipped and not failed.
    if (std::system("command -v i686-w64-mingw32-gcc-posix >/dev/null && command -v i686-w64-mingw32-windres >/dev/null") != 0)
        GTEST_SKIP() << "the mingw-w64 cross compiler is missing";
    TempDir dir;
    std::string root = testing_support::host_path(testing_support::test_data_dir()) + "/../..";
    std::string work = testing_support::host_path(dir.path());
    // The script is called by a path relative to the project's root, hence the cd. The steps are
    // joined by &&, so a failed build ends the line and is not hidden by the step after it. The
    // paths stand in single quotes and must hold none themselves.
    ASSERT_EQ(std::system(("cd '" + root + "' && scripts/example_game.sh build '" + work + "/game' && scripts/example_game.sh releases '" +
                           work + "/game' '" + work + "/trees'")
                              .c_str()),
              0);
    std::string out;
    ASSERT_EQ(patchkit("make " + q(dir / "trees/1.0") + " " + q(dir / "trees/1.1") + " -o " + q(dir / "patch") +
                           " --game-key \"Corvexa\\Example Game\"",
                       &out),
              0)
        << out;
    // The program must go by the version rule, which needs the two releases to be built with
    // rising version numbers.
    EXPECT_TRUE(has(out, "version ") && has(out, "ExampleGame.exe")) << out;
    // This wording comes only when the copy of OLD was found by its registry key; a proof that was
    // handed the folder ends with another line.
    EXPECT_TRUE(has(out, "proof: the patch finds a copy of OLD by its registry record and turns it into NEW")) << out;
}

} // namespace
