// patchkit ldl texts, run as the real program: what it finds in a patch's
// language files is what setup and the steps that fill the texts would meet.
#include "driver/texts.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

using testing_support::TempDir;

namespace {

// Returns the program's exit code and leaves what it printed in `out`.
int patchkit(const std::string& args, std::string* out)
{
    return testing_support::run_program(testing_support::built_program("patchkit"), args, out);
}

std::string q(const std::string& s) { return "\"" + s + "\""; }

// A set makes the comparison independent of the order of lines, but also hides repeated ones. The
// carriage return is dropped so that the same expectations serve both kinds of line end.
std::set<std::string> lines_of(const std::string& out)
{
    std::set<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.insert(line);
    }
    return lines;
}

// "string KEY "..."" for every required text, with as many "%s" as its
// use fills, except the keys in `changed` (left out when their value is null).
std::string texts_block(const std::vector<std::pair<std::string, const char*>>& changed = {})
{
    std::string out = "global_strings\n{\n";
    // Reports whether the key is listed separately from its value, because a listed null means
    // "leave this key out" while an unlisted key keeps its default text.
    auto changed_value = [&](const std::string& key, const char** value) {
        for (const auto& [k, v] : changed)
            if (k == key) {
                *value = v;
                return true;
            }
        return false;
    };
    // The default text is the key with its placeholders: a row with two fills, such as
    // szNotInstalledB, gets "szNotInstalledB %s %s".
    for (const auto& row : driver::required_texts) {
        const char* value = nullptr;
        std::string text = row.key;
        for (int i = 0; i < row.fills; ++i)
            text += " %s";
        if (changed_value(row.key, &value)) {
            if (!value)
                continue;
            text = value;
        }
        out += "    string " + std::string(row.key) + " \"" + text + "\"\n";
    }
    // Changed keys that are not among the required ones were not met in the loop above and are
    // added here; a null value adds nothing.
    for (const auto& [k, v] : changed) {
        bool required = false;
        for (const auto& row : driver::required_texts)
            required = required || k == row.key;
        if (!required && v)
            out += "    string " + k + " \"" + v + "\"\n";
    }
    return out + "}\n";
}

// The third entry names the first one's file in other letter case; the tests expect findings under
// "e.ldl" alone.
const char* const two_languages = "switch { }\n"
                                  "switch.e { string language_0 \"default\" string file \"e.ldl\" }\n"
                                  "switch.g { string language_0 \"German\" string file \"g.ldl\" }\n"
                                  "switch.e_again { string language_0 \"English\" string file \"E.LDL\" }\n";

// Both lines together are the whole expected output, so any additional finding in the example's
// language files fails the test.
TEST(PatchkitTexts, TheExamplePatchIsComplete)
{
    std::string dir = testing_support::test_data_dir() + "\\..\\..\\examples\\patch\\payload\\ldl";
    std::string out;
    EXPECT_EQ(patchkit("ldl texts " + q(dir), &out), 0) << out;
    EXPECT_EQ(lines_of(out), (std::set<std::string>{"string_e.ldl: all 43 required texts present",
                                                     "string_g.ldl: all 43 required texts present"}));
}

// The complete output is compared, so the keys that must give no finding are checked too: a line
// about szPatchCorrupt, szUpdateAborted or szCancel would fail the test. Findings in one file are
// enough for exit code 1, although g.ldl is complete.
TEST(PatchkitTexts, NamesEveryFindingByFileAndKey)
{
    TempDir dir;
    dir.write("language.ldl", two_languages);
    dir.write("e.ldl", texts_block({
                           {"szReadme", nullptr},                         // setup would fail silently
                           {"szNotInstalledB", "only %s"},                // two are filled
                           {"szPatchCorrupt", "100%% damaged: %s"},       // "%%" is no placeholder
                           {"szUpdateAborted", "%s %s %s"},               // shown by no step: not checked
                           {"szWrongPlatform", "wrong platform %s"},      // optional, fills none
                           {"szBranch", ""},                              // optional, present and empty
                           {"szWelcomeLocation", "no directory here"},    // read when needed, fills one
                           {"szCancel", "Cancel"},
                       }));
    // The German file takes its versions through an import, as setup reads it.
    dir.write("versions.ldl", "global_strings { string szPatchVersion \"2.0\" string szFromVersion \"1.0\" }");
    // Both version keys are left out of the file itself, so it can count as complete only if the
    // import is followed.
    dir.write("g.ldl", "import \"versions.ldl\"\n" + texts_block({{"szPatchVersion", nullptr}, {"szFromVersion", nullptr}}));

    std::string out;
    EXPECT_EQ(patchkit("ldl texts " + q(dir.path()), &out), 1) << out;
    EXPECT_EQ(lines_of(out),
              (std::set<std::string>{
                  "e.ldl: szReadme: required text missing (not shown)",
                  "e.ldl: szNotInstalledB: 1 \"%s\" where its use fills 2 (product not found; %s %s: from-version, "
                  "patch version)",
                  "e.ldl: szWrongPlatform: optional text present: \"wrong platform %s\"",
                  "e.ldl: szWrongPlatform: 1 \"%s\" where its use fills 0 (the platform check failed)",
                  "e.ldl: szBranch: optional text present: \"\"",
                  "e.ldl: szWelcomeLocation: 0 \"%s\" where its use fills 1 (welcome question for a given directory; "
                  "%s: the install directory)",
                  "e.ldl: 1 of 43 required texts missing: setup fails silently",
                  "g.ldl: all 43 required texts present",
              }));
}

// One broken patch directory: a null script means that the file is not written at all, which
// differs from a file with useless content.
struct broken_case {
    const char* name;
    const char* language_ldl; // null: none
    const char* e_ldl;        // null: none
    const char* expected;     // a line of the output
};

// Found by GoogleTest through the argument's type; failures then show the case's name instead of
// the raw bytes of the struct.
void PrintTo(const broken_case& c, std::ostream* os) { *os << c.name; }

class PatchkitTextsBroken : public ::testing::TestWithParam<broken_case> {};

// g.ldl is complete in every case, so the exit code of 1 must come from language.ldl or e.ldl.
TEST_P(PatchkitTextsBroken, ExitsOneAndSaysWhy)
{
    TempDir dir;
    if (GetParam().language_ldl)
        dir.write("language.ldl", GetParam().language_ldl);
    if (GetParam().e_ldl)
        dir.write("e.ldl", GetParam().e_ldl);
    dir.write("g.ldl", texts_block());
    std::string out;
    EXPECT_EQ(patchkit("ldl texts " + q(dir.path()), &out), 1) << out;
    // Searched for as a part of the output, since a message may go on after the expected words, as
    // "no language.ldl in" does.
    EXPECT_NE(out.find(GetParam().expected), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PatchkitTextsBroken,
    ::testing::Values(
        broken_case{"no_language_ldl", nullptr, "x { }", "no language.ldl in"},
        broken_case{"no_switch_entry_names_a_file", "switch { a { string language_0 \"default\" } }", "x { }",
                    "has no switch entry that names a file"},
        broken_case{"language_file_missing", two_languages, nullptr, "e.ldl: gives no script"},
        broken_case{"language_file_without_global_strings", two_languages, "filecopy { }",
                    "e.ldl: no global_strings block: setup fails with \"Error: required block does not exist.\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Separates two kinds of failure: a missing or surplus argument is wrong usage and exits with 2,
// while a well-formed command whose directory does not exist exits with 1.
TEST(PatchkitTexts, UsageAndAMissingDirectory)
{
    TempDir dir;
    std::string out;
    EXPECT_EQ(patchkit("ldl texts", &out), 2);
    EXPECT_NE(out.find("ldl texts DIR"), std::string::npos) << out;
    EXPECT_EQ(patchkit("ldl texts " + q(dir.path()) + " extra", &out), 2);
    EXPECT_EQ(patchkit("ldl texts " + q(dir / "none"), &out), 1);
    EXPECT_NE(out.find("cannot enter"), std::string::npos) << out;
}

} // namespace
