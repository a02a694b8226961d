#include "version_fixture.h"

#include "platform/ini.h"

#include <gtest/gtest.h>

#include <optional>

using driver::run_state_t;
using driver::version_compare;
using testing_support::TempDir;
using version_testing::PatchScript;
using version_testing::RecordingUi;

namespace {

// --- the ordering ----------------------------------------------------------------

TEST(VersionCompare, OrdersVersionTexts)
{
    struct row_t {
        const char* a;
        const char* b;
        int expected;
    };
    const row_t rows[] = {
        {"10.0", "9.5", 1},   // whole numbers as numbers, not as texts
        {"1.10", "1.9", -1},  // the fraction as a text: ".10" below ".9"
        {"1.9", "1.10", 1},
        {"2", "2.0", 1},      // no "." ranks above one
        {"2.0", "2", -1},
        {"2", "2", 0},
        {"1.5", "1.50", -1},
        {"1.5", "1.5", 0},
        {"", "", -1},         // empty is below everything, itself included
        {nullptr, nullptr, -1},
        {"", "0", -1},
        {nullptr, "0", -1},
        {"0", "", 1},
        {"0", nullptr, 1},
        {"-1.0", "0.5", -1},  // signs
        {"+3.0", "3.0", 0},
        {"-0.1", "0.1", 0},   // -0 is 0; the fractions are equal
        {"-2", "-10", 1},
        {"  7.1", "7.1", 0},  // leading blanks skipped
        {"\t8", "8", 0},
        {"7 .1", "7.1", 0},   // the fraction runs from the "." to the end
        {"abc", "0", 0},      // no digits read as 0, and neither has a "."
        {"x.1", "0.1", 0},
        {"007.2", "7.2", 0},
        {"1.2a", "1.2", 1},
        {"1.\xE9", "1.z", 1}, // bytes compare unsigned
        {"99999999999999999999.0", "99999999999999999998.0", 1}, // no overflow to equal
        {"4294967297.0", "1.0", 1},
        {"1.2.3", "1.2", 1},
    };
    for (const auto& r : rows)
        EXPECT_EQ(version_compare(r.a, r.b), r.expected)
            << (r.a ? r.a : "<none>") << " against " << (r.b ? r.b : "<none>");
}

// --- the version file -------------------------------------------------------------

class VersionFile : public ::testing::Test {
protected:
    TempDir dir;
    run_state_t state;
    PatchScript script;

    void SetUp() override { state.install_directory = dir.path(); }
    std::string file() const { return dir / "omra.inf"; }
    std::string value(const char* section, const char* key)
    {
        return platform::profiles().get_string(file(), section, key, "<missing>");
    }
};

// The five values read, in the file's terms, for comparing whole.
std::string shown(const driver::installed_t& in)
{
    return "Platform=" + in.platform + " QA=" + in.build_code + " Language=" + in.language + " Version=" + in.version +
           " Branch=" + in.branch;
}

TEST_F(VersionFile, ReadsEachKeyFromItsSectionOrItsDefault)
{
    struct row_t {
        const char* name;
        std::optional<std::string> file; // none: no version file
        const char* directory_suffix;
        const char* expected;
    };
    const row_t rows[] = {
        {"no file: the defaults", std::nullopt, "", "Platform= QA= Language= Version=0.0 Branch="},
        {"an empty file: the defaults", "", "", "Platform= QA= Language= Version=0.0 Branch="},
        // Each key lies in the other section too, with a wrong value; the
        // install directory's trailing backslashes are cut.
        {"each from its section",
         "[Corvexa]\r\nPlatform=Win\r\nLanguage=9\r\nVersion=1.4\r\nQA=wrong\r\nBranch=wrong\r\n"
         "[Version Info]\r\nVersion=1.4 Gold\r\nQA=B7\r\nBranch=3\r\nPlatform=wrong\r\nLanguage=wrong\r\n",
         "\\\\", "Platform=Win QA=B7 Language=9 Version=1.4 Branch=3"},
        {"an empty Version is no default", "[Corvexa]\r\nVersion=\r\n", "", "Platform= QA= Language= Version= Branch="},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        platform::files().delete_file(file());
        if (r.file)
            dir.write("omra.inf", *r.file);
        state.install_directory = dir.path() + r.directory_suffix;
        state.installed = {"stale", "stale", "stale", "stale", "stale"};
        driver::version_file_io(state, driver::version_read);
        EXPECT_EQ(shown(state.installed), r.expected);
    }
}

TEST_F(VersionFile, NamesFoldCaseAndTheFirstOfDuplicatesCounts)
{
    dir.write("omra.inf", "[corvexa]\r\nVERSION=1.1\r\nversion=9.9\r\n[CORVEXA]\r\nPlatform=second\r\n"
                          "[version info]\r\nqa=Q\r\n");
    driver::version_file_io(state, driver::version_read);
    EXPECT_EQ(state.installed.version, "1.1");
    EXPECT_EQ(state.installed.platform, ""); // only the first section of a name is searched
    EXPECT_EQ(state.installed.build_code, "Q");

    // Writing changes the first of each, and leaves the rest.
    script.load(state, {{"szPatchVersion", "2.0"}, {"szDisplayPatchVersion", "2.0"}});
    driver::version_file_io(state, driver::version_write);
    driver::version_file_io(state, driver::version_read);
    EXPECT_EQ(state.installed.version, "2.0");
    EXPECT_NE(dir.read("omra.inf").find("version=9.9"), std::string::npos) << dir.read("omra.inf");
}

// A version file in UTF-16 (either order, with its mark) is read and
// rewritten in its own encoding, as the real profile functions do.
TEST_F(VersionFile, AUtf16FileIsReadAndRewrittenInItsOwnOrder)
{
    auto encode = [](std::u16string_view text, bool big_endian) {
        std::string out;
        for (char16_t u : text) {
            char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
            out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
        }
        return out;
    };
    for (bool big_endian : {false, true}) {
        SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
        dir.write("omra.inf", encode(u"\uFEFF[Corvexa]\r\nPlatform=Win\r\nLanguage=9\r\nVersion=1.4\r\n"
                                     u"[Version Info]\r\nVersion=1.4\r\nQA=B7\r\nBranch=3\r\n",
                                     big_endian));
        driver::version_file_io(state, driver::version_read);
        EXPECT_EQ(shown(state.installed), "Platform=Win QA=B7 Language=9 Version=1.4 Branch=3");

        script.load(state, {{"szPatchVersion", "1.5"}, {"szDisplayPatchVersion", "1.5 Gold"}, {"szBranch", "4"}});
        state.matched_build_code.reset();
        driver::version_file_io(state, driver::version_write);
        EXPECT_EQ(dir.read("omra.inf"),
                  encode(u"\uFEFF[Corvexa]\r\nPlatform=Win\r\nLanguage=9\r\nVersion=1.5\r\n"
                         u"[Version Info]\r\nVersion=1.5\r\nQA=B7\r\nBranch=4\r\n",
                         big_endian));
    }
}

TEST_F(VersionFile, ValuesAreCutAt259Characters)
{
    std::string longer(300, '7');
    dir.write("omra.inf", "[Corvexa]\r\nVersion=1." + longer + "\r\nPlatform=" + longer + "\r\n");
    driver::version_file_io(state, driver::version_read);
    EXPECT_EQ(state.installed.version, "1." + longer.substr(0, 257));
    EXPECT_EQ(state.installed.platform, longer.substr(0, 259));
}

TEST_F(VersionFile, APathLongerThanTheBuffersReadsAsNoFile)
{
    // 259 characters in all would fit; one more does not.
    std::string relative;
    while (dir.path().size() + relative.size() + 2 + 9 < 259 - 20)
        relative += "d/";
    relative += std::string(259 - 9 - dir.path().size() - 1 - relative.size(), 'n');
    std::string near = dir / relative;
    ASSERT_EQ((near + "\\omra.inf").size(), 259u);
    std::string over = near + "x";
    dir.write(relative + "/omra.inf", "[Corvexa]\r\nVersion=5.0\r\n");
    dir.write(relative + "x/omra.inf", "[Corvexa]\r\nVersion=5.0\r\n");
    state.install_directory = near;
    driver::version_file_io(state, driver::version_read);
    EXPECT_EQ(state.installed.version, "5.0");
    state.install_directory = over;
    driver::version_file_io(state, driver::version_read);
    EXPECT_EQ(state.installed.version, "0.0");
    script.load(state, {{"szPatchVersion", "6.0"}, {"szDisplayPatchVersion", "6.0"}});
    driver::version_file_io(state, driver::version_write); // refused, nothing written
    std::string content;
    ASSERT_TRUE(platform::read_whole_file(over + "\\omra.inf", content));
    EXPECT_EQ(content, "[Corvexa]\r\nVersion=5.0\r\n");
}

TEST_F(VersionFile, WritesInOrderAndOnlyWhatTheScriptDefines)
{
    struct row_t {
        const char* name;
        PatchScript::attrs_t attrs;
        std::optional<std::string> matched;
        // Expected values afterwards ("<missing>" for none), the file
        // starting with Platform=Old, QA=OldQA, Branch=1, Language=7.
        std::string platform, qa, branch, version_name;
    };
    const PatchScript::attrs_t base = {{"szPatchVersion", "1.2"}, {"szDisplayPatchVersion", "1.2 Gold"}};
    auto with = [&](PatchScript::attrs_t more) {
        more.insert(base.begin(), base.end());
        return more;
    };
    const row_t rows[] = {
        {"only the versions", base, std::nullopt, "Old", "OldQA", "1", "<missing>"},
        {"every optional text",
         with({{"szPlatform", "New"}, {"szBranch", "4"}, {"szDisplayPatchVersionName", "Gold"}}), std::nullopt, "New",
         "OldQA", "4", "Gold"},
        {"empty optional texts are defined", with({{"szPlatform", ""}, {"szBranch", ""}}), std::nullopt, "", "OldQA",
         "", "<missing>"},
        {"the matched code's partner", with({{"szQA_5", "OldQA"}, {"szQAout_5", "NewQA"}, {"szQAout_0", "no"}}),
         "szQA_5", "Old", "NewQA", "1", "<missing>"},
        {"no partner: QA stays", with({{"szQA_5", "OldQA"}, {"szQAout_4", "no"}}), "szQA_5", "Old", "OldQA", "1",
         "<missing>"},
        {"no code matched: QA stays", with({{"szQAout_5", "no"}}), std::nullopt, "Old", "OldQA", "1", "<missing>"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        dir.write("omra.inf",
                  "[Corvexa]\r\nPlatform=Old\r\nLanguage=7\r\nVersion=1.0\r\n[Version Info]\r\nQA=OldQA\r\nBranch=1\r\n");
        script.load(state, r.attrs);
        state.matched_build_code = r.matched;
        driver::version_file_io(state, driver::version_write);
        EXPECT_EQ(value("Corvexa", "Version"), "1.2");
        EXPECT_EQ(value("Version Info", "Version"), "1.2"); // cut at its blank
        EXPECT_EQ(value("Corvexa", "Language"), "7");       // never written
        EXPECT_EQ(value("Corvexa", "Platform"), r.platform);
        EXPECT_EQ(value("Version Info", "QA"), r.qa);
        EXPECT_EQ(value("Version Info", "Branch"), r.branch);
        EXPECT_EQ(value("Version Info", "VersionName"), r.version_name);
    }

    // From no file at all, the sections and keys appear in the order written.
    platform::files().delete_file(file());
    script.load(state, with({{"szPlatform", "P"}, {"szBranch", "B"}, {"szDisplayPatchVersionName", "N"},
                             {"szQA_1", "x"}, {"szQAout_1", "Q"}}));
    state.matched_build_code = "szQA_1";
    driver::version_file_io(state, driver::version_write);
    std::string text = dir.read("omra.inf");
    std::vector<std::string> order = {"[Corvexa]", "Version=1.2", "Platform=P", "[Version Info]", "Version=1.2",
                                      "VersionName=N", "QA=Q", "Branch=B"};
    std::size_t at = 0;
    for (const auto& piece : order) {
        std::size_t found = text.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece << " after " << at << " in\n" << text;
        at = found + piece.size();
    }
}

TEST_F(VersionFile, AFileThatCannotBeWrittenIsLeftAndNothingFails)
{
    std::string before = "[Corvexa]\r\nVersion=1.0\r\n";
    dir.write("omra.inf", before);
    ASSERT_TRUE(platform::files().set_attributes(file(), platform::attr_readonly));
    // Under Wine run as root the attribute is only a mode that root ignores.
    bool honoured = !platform::files().open(file(), platform::access_write, platform::share_read,
                                            platform::open_existing);
    script.load(state, {{"szPatchVersion", "1.2"}, {"szDisplayPatchVersion", "1.2"}, {"szPlatform", "P"}});
    driver::version_file_io(state, driver::version_write);
    if (honoured) {
        EXPECT_EQ(dir.read("omra.inf"), before);
    }
    platform::files().set_attributes(file(), platform::attr_normal);

    // An install directory that is not there: nothing is made.
    state.install_directory = dir / "gone";
    driver::version_file_io(state, driver::version_write);
    EXPECT_FALSE(platform::directory_exists(dir / "gone"));
}

// --- the checks ----------------------------------------------------------------------

class Checks : public ::testing::Test {
protected:
    RecordingUi boxes;
    platform::ScopedService<platform::Ui> use_ui{boxes};
    PatchScript script;

    // Applies from 1.0 up to 2.0, and every failure has its text.
    static PatchScript::attrs_t base()
    {
        return {{"szFromVersion", "1.0"},
                {"szPatchVersion", "2.0"},
                {"szDisplayFromVersion", "1.0 Beta"},
                {"szDisplayPatchVersion", "2.0"},
                {"szWrongPlatform", "wrong platform"},
                {"szWrongLocale", "wrong locale"},
                {"szPatchUnnecessary", "unnecessary"},
                {"szWrongPatch", "needs %s, not below %s"},
                {"szWrongBranch", "wrong branch"}};
    }
};

TEST_F(Checks, EachCheckPassesAndFailsByItsRule)
{
    struct row_t {
        const char* name;
        PatchScript::attrs_t changes; // "<none>" removes a key
        driver::installed_t installed;
        bool forced;
        int result;
        std::vector<std::string> shown;
        int exit_code; // starts at 6
        std::optional<std::string> matched = std::nullopt;
    };
    using I = driver::installed_t;
    const std::vector<std::string> none;
    const std::vector<row_t> rows = {
        {"all pass", {}, I{"", "", "", "1.5", ""}, false, 1, none, 6},
        {"default version 0.0 from 0.0", {{"szFromVersion", "0.0"}}, I{"", "", "", "0.0", ""}, false, 1, none, 6},

        // Platform.
        {"platform listed, other case", {{"szValidPlatform_0", "Win95"}, {"szValidPlatform_3", "WinNT"}},
         I{"winnt", "", "", "1.5", ""}, false, 1, none, 6},
        {"platform not listed", {{"szValidPlatform_0", "Win95"}, {"szValidPlatform_3", "WinNT"}},
         I{"Mac", "", "", "1.5", ""}, false, 0, {"wrong platform"}, 6},
        {"platform empty passes", {{"szValidPlatform_0", "Win95"}}, I{"", "", "", "1.5", ""}, false, 1, none, 6},
        {"no numbered platform", {{"szValidPlatform", "Win95"}}, I{"Mac", "", "", "1.5", ""}, false, 1, none, 6},
        {"platform fails silently without its text", {{"szValidPlatform_1", "Win95"}, {"szWrongPlatform", "<none>"}},
         I{"Mac", "", "", "1.5", ""}, false, 0, none, 6},
        {"platform message in forced mode", {{"szValidPlatform_1", "Win95"}}, I{"Mac", "", "", "1.5", ""}, true, 0,
         {"wrong platform"}, 6},
        {"platform first: the version check is not reached", {{"szValidPlatform_1", "Win95"}},
         I{"Mac", "", "", "2.0", ""}, false, 0, {"wrong platform"}, 6},

        // Build code.
        {"code matched in ascending order", {{"szQA_0", "A1"}, {"szQA_5", "b2"}, {"szQA_12", "B2"}},
         I{"", "B2", "", "1.5", ""}, false, 1, none, 6, "szQA_5"},
        {"code not listed", {{"szQA_0", "A1"}, {"szQA_5", "B2"}}, I{"", "C3", "", "1.5", ""}, false, 0,
         {"wrong locale"}, 6},
        {"code empty passes", {{"szQA_0", "A1"}}, I{"", "", "", "1.5", ""}, false, 1, none, 6},
        {"partners are no codes", {{"szQAout_5", "X"}}, I{"", "C3", "", "1.5", ""}, false, 1, none, 6},
        {"code message in forced mode", {{"szQA_0", "A1"}}, I{"", "C3", "", "1.5", ""}, true, 0, {"wrong locale"}, 6},

        // Language.
        {"V=3 L=2 share a bit", {{"szValidLanguage", "3"}}, I{"", "", "2", "1.5", ""}, false, 1, none, 6},
        {"V=3 L=4 share none", {{"szValidLanguage", "3"}}, I{"", "", "4", "1.5", ""}, false, 0, {"wrong locale"}, 6},
        {"V=0 fails any L", {{"szValidLanguage", "0"}}, I{"", "", "1", "1.5", ""}, false, 0, {"wrong locale"}, 6},
        {"V=0 with L empty", {{"szValidLanguage", "0"}}, I{"", "", "", "1.5", ""}, false, 1, none, 6},
        {"V empty", {{"szValidLanguage", ""}}, I{"", "", "4", "1.5", ""}, false, 1, none, 6},
        {"V=130 needs 130", {{"szValidLanguage", "130"}}, I{"", "", "130", "1.5", ""}, false, 1, none, 6},
        {"V=130 L=2 shares a bit but is not 130", {{"szValidLanguage", "130"}}, I{"", "", "2", "1.5", ""}, false, 0,
         {"wrong locale"}, 6},
        {"V=127 L=128", {{"szValidLanguage", "127"}}, I{"", "", "128", "1.5", ""}, false, 0, {"wrong locale"}, 6},
        {"blanks and signs as in the ordering", {{"szValidLanguage", " +3"}}, I{"", "", "  2x", "1.5", ""}, false, 1,
         none, 6},
        {"language after a passing code", {{"szQA_1", "A"}, {"szValidLanguage", "1"}}, I{"", "a", "2", "1.5", ""},
         false, 0, {"wrong locale"}, 6, "szQA_1"},
        {"one message when code and language fail", {{"szQA_1", "A"}, {"szValidLanguage", "1"}},
         I{"", "B", "2", "1.5", ""}, false, 0, {"wrong locale"}, 6},

        // Version range.
        {"from is inclusive", {}, I{"", "", "", "1.0", ""}, false, 1, none, 6},
        {"patch version is exclusive", {}, I{"", "", "", "2.0", ""}, false, 0, {"unnecessary"}, 1},
        {"above the patch version", {}, I{"", "", "", "3.1", ""}, false, 0, {"unnecessary"}, 1},
        {"below the from-version", {}, I{"", "", "", "0.9", ""}, false, 0, {"needs 1.0, not below 1.0"}, 6},
        {"1.10 is below 1.9", {{"szPatchVersion", "1.9"}}, I{"", "", "", "1.10", ""}, false, 1, none, 6},
        {"empty installed version is below all", {}, I{"", "", "", "", ""}, false, 0, {"needs 1.0, not below 1.0"},
         6},
        {"forced: current is silent, exit 1", {}, I{"", "", "", "2.0", ""}, true, 0, none, 1},
        {"forced: too old is silent", {}, I{"", "", "", "0.9", ""}, true, 0, none, 6},
        {"the text is filled, never a format", {{"szWrongPatch", "%s%s%s %d %n %%"}}, I{"", "", "", "0.9", ""}, false,
         0, {"1.01.0 %d %n %"}, 6},

        // Branch.
        {"branch inside", {{"szValidBranchLow", "2"}, {"szValidBranchHigh", "5"}}, I{"", "", "", "1.5", "3"}, false, 1,
         none, 6},
        {"branch bounds inclusive", {{"szValidBranchLow", "2"}, {"szValidBranchHigh", "5"}},
         I{"", "", "", "1.5", "5"}, false, 1, none, 6},
        {"branch below", {{"szValidBranchLow", "2"}, {"szValidBranchHigh", "5"}}, I{"", "", "", "1.5", "1"}, false, 0,
         {"wrong branch"}, 6},
        {"branch above", {{"szValidBranchLow", "2"}, {"szValidBranchHigh", "5"}}, I{"", "", "", "1.5", "6"}, false, 0,
         {"wrong branch"}, 6},
        {"only the low bound", {{"szValidBranchLow", "2"}}, I{"", "", "", "1.5", "1"}, false, 1, none, 6},
        {"only the high bound", {{"szValidBranchHigh", "5"}}, I{"", "", "", "1.5", "9"}, false, 1, none, 6},
        {"an empty bound", {{"szValidBranchLow", ""}, {"szValidBranchHigh", "5"}}, I{"", "", "", "1.5", "9"}, false,
         1, none, 6},
        {"branch empty", {{"szValidBranchLow", "2"}, {"szValidBranchHigh", "5"}}, I{"", "", "", "1.5", ""}, false, 1,
         none, 6},
        {"branch fails silently without its text",
         {{"szValidBranchLow", "2"}, {"szValidBranchHigh", "5"}, {"szWrongBranch", "<none>"}},
         I{"", "", "", "1.5", "9"}, false, 0, none, 6},
        {"branch message in forced mode", {{"szValidBranchLow", "2"}, {"szValidBranchHigh", "5"}},
         I{"", "", "", "1.5", "9"}, true, 0, {"wrong branch"}, 6},
    };
    int owner_mark = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        PatchScript::attrs_t attrs = base();
        for (const auto& [k, v] : r.changes) {
            if (v == "<none>")
                attrs.erase(k);
            else
                attrs[k] = v;
        }
        run_state_t state;
        script.load(state, attrs);
        state.installed = r.installed;
        state.forced = r.forced;
        state.matched_build_code = "stale";
        boxes.shown.clear();
        boxes.noticed.clear();
        int exit_code = 6;
        EXPECT_EQ(driver::check_applicability(state, &owner_mark, &exit_code), r.result);
        // Forced mode says its messages without a box that waits for OK.
        const auto& said = r.forced ? boxes.noticed : boxes.shown;
        EXPECT_TRUE((r.forced ? boxes.shown : boxes.noticed).empty());
        std::vector<std::string> texts;
        for (const auto& s : said)
            texts.push_back(s.text);
        EXPECT_EQ(texts, r.shown);
        for (const auto& s : said) {
            EXPECT_EQ(s.owner, &owner_mark);
            EXPECT_EQ(s.caption, "");
            EXPECT_EQ(s.type, platform::mb_ok);
        }
        EXPECT_EQ(exit_code, r.exit_code);
        if (r.result == 1 || r.matched) {
            EXPECT_EQ(state.matched_build_code, r.matched);
        }
    }
}

TEST_F(Checks, WithoutAnExitCodeSlotTheVersionCheckStillFails)
{
    run_state_t state;
    script.load(state, base());
    state.installed.version = "2.0";
    EXPECT_EQ(driver::check_applicability(state, nullptr, nullptr), 0);
    EXPECT_EQ(boxes.texts(), std::vector<std::string>{"unnecessary"});
}

TEST_F(Checks, VersionTextsOfTheLargestSizes)
{
    // A 259-character installed version (what the file can give) against
    // script versions far longer.
    std::string huge(5000, '9');
    run_state_t state;
    script.load(state, {{"szFromVersion", "1." + huge}, {"szPatchVersion", "2." + huge}, {"szWrongPatch", "%s"},
                        {"szDisplayFromVersion", "1." + huge}, {"szPatchUnnecessary", "u"}});
    state.installed.version = "1." + std::string(257, '9');
    EXPECT_EQ(driver::check_applicability(state, nullptr, nullptr), 0);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, "1." + huge);
    state.installed.version = huge.substr(0, 259);
    boxes.shown.clear();
    int exit_code = 0;
    EXPECT_EQ(driver::check_applicability(state, nullptr, &exit_code), 0);
    EXPECT_EQ(exit_code, 1);
    EXPECT_EQ(boxes.texts(), std::vector<std::string>{"u"});
}

} // namespace
