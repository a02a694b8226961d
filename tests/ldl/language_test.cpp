/*
 * Checks how a script language is chosen for a user, from the bottom up. A language name is first
 * scored against a Windows language identifier; the selection tests then let those scores pick a
 * file from a switch script, with scripts written to a directory that is made current. Outside
 * Windows the identifier itself comes from the locale variables, so the last tests cover the
 * translation of locale names and the order in which the variables are consulted. The tables hold
 * the rules, and the loops only apply them.
 */
#include "ldl_test_util.h"

#include "platform/system.h"
#ifndef _WIN32
#include "platform/posix/locale.h"
#include <cstdlib>
#endif

#include <gtest/gtest.h>

using ldl_test::Scripts;

namespace {

// One name, one language identifier and the score expected for the pair.
struct score_case {
    const char* name;
    std::uint32_t langid;
    int score;
};

// The score is 2 when language and sublanguage both match, 1 for a name with the language alone, 0
// for a name that begins with "default", and -1 for no match. An identifier holds the language in
// its low 10 bits and the sublanguage above them: 0x0C07 is language 7, sublanguage 3, so "German"
// scores 1 there and "German_Austrian" 2. An underscore with nothing after it is not the same as
// no underscore: "German_" fits 0x0407 but not 0x0C07.
const score_case score_cases[] = {
    {"default", 0x0409, 0},
    {"DEFAULT_anything", 0x0411, 0},
    {"Default_", 0x0C07, 0},
    {"English", 0x0409, 1},
    {"english", 0x0809, 1},
    {"English_US", 0x0409, 2},
    {"English_US", 0x0809, -1},
    {"English_UK", 0x0809, 2},
    {"English_uk", 0x0809, 2},
    {"English_UK", 0x0409, -1},
    {"English_", 0x0409, -1},
    {"English", 0x0407, -1},
    {"German", 0x0407, 1},
    {"GERMAN", 0x0C07, 1},
    {"German_Austrian", 0x0C07, 2},
    {"German_", 0x0407, 2},
    {"German_", 0x0C07, -1},
    {"French_", 0x040C, 2},
    {"French_", 0x080C, -1},
    {"French_Belgian", 0x080C, 2},
    {"Portuguese_", 0x0816, 2},
    {"Portuguese_Brazilian", 0x0416, 2},
    {"Portuguese_", 0x0416, -1},
    {"Croatian", 0x041A, 1},
    {"Serbian", 0x041A, 1},
    {"Serbian_Latin", 0x081A, 2},
    {"Croatian_Latin", 0x081A, -1},
    {"Japanese", 0x0411, 1},
    {"Japanese_", 0x0411, -1},
    {"Klingon", 0x0409, -1},
    {"", 0x0409, -1},
    {"_US", 0x0409, -1},
};

TEST(LanguageScore, Table)
{
    for (const score_case& c : score_cases)
        EXPECT_EQ(ldl_language_score(c.name, c.langid), c.score) << c.name << " on " << std::hex << c.langid;
    EXPECT_EQ(ldl_language_score(nullptr, 0x0409), -1);
    // Names of any length: no buffer to overflow.
    EXPECT_EQ(ldl_language_score(("default_" + std::string(5000, 'x')).c_str(), 0x0409), 0);
    // Unlike "default", where any ending is accepted, a language name must match to its end, so
    // the long tail gives -1.
    EXPECT_EQ(ldl_language_score(("English_" + std::string(5000, 'x')).c_str(), 0x0409), -1);
}

using testing_support::InDirectory;

// A switch script, the system language it is read under, and the file value that should come back;
// nullopt means that no file is chosen.
struct selection_case {
    const char* what;
    const char* switch_text;
    std::uint32_t lcid;
    std::optional<std::string> expected;
};

// Files e.ldl, g.ldl, f.ldl exist; missing.ldl does not.
const selection_case selection_cases[] = {
    {"default everywhere", "switch { a { string language_0 \"default\" string file \"e.ldl\" } }", 0x0411, "e.ldl"},
    {"German on a German system",
     "switch { e { string language_0 \"default\" string file \"e.ldl\" } g { string language_0 \"german\" string file \"g.ldl\" } }",
     0x0C07, "g.ldl"},
    {"English elsewhere",
     "switch { e { string language_0 \"default\" string file \"e.ldl\" } g { string language_0 \"german\" string file \"g.ldl\" } }",
     0x040C, "e.ldl"},
    {"a gap ends the series",
     "switch { e { string language_0 \"default\" string file \"e.ldl\" }\n"
     "g { string language_0 \"Japanese\" string language_2 \"German\" string file \"g.ldl\" } }",
     0x0407, "e.ldl"},
    {"two defaults: the later child",
     "switch { e { string language_0 \"default\" string file \"e.ldl\" } g { string language_0 \"default\" string file \"g.ldl\" } }",
     0x0409, "g.ldl"},
    {"a missing file is never chosen",
     "switch { e { string language_0 \"default\" string file \"e.ldl\" } m { string language_0 \"English\" string file \"missing.ldl\" } }",
     0x0409, std::nullopt},
    {"a missing better file still holds the score",
     "switch { d { string language_0 \"default\" string file \"e.ldl\" }\n"
     "m { string language_0 \"German_Austrian\" string file \"missing.ldl\" } }",
     0x0C07, std::nullopt},
    {"a better match met later wins",
     "switch { f { string language_0 \"French_Belgian\" string language_1 \"French\" string file \"f.ldl\" }\n"
     "e { string language_0 \"French\" string file \"e.ldl\" } }",
     0x080C, "f.ldl"},
    {"the sublanguage beats the language",
     "switch { f { string language_0 \"French_Belgian\" string file \"f.ldl\" }\n"
     "e { string language_0 \"default\" string language_1 \"French\" string file \"e.ldl\" } }",
     0x080C, "f.ldl"},
    {"a child without file is skipped",
     "switch { e { string language_0 \"default\" string file \"e.ldl\" } n { string language_0 \"English\" } }", 0x0409,
     "e.ldl"},
    {"no switch block", "other { }", 0x0409, std::nullopt},
    {"nothing matches", "switch { g { string language_0 \"German\" string file \"g.ldl\" } }", 0x0409, std::nullopt},
    {"inherited children count",
     "base { e { string language_0 \"default\" string file \"e.ldl\" } }\nswitch:base { }", 0x0409, "e.ldl"},
    {"the file value is kept as written",
     "switch { e { string language_0 \"default\" string file \"E.LDL\" } }", 0x0409, "E.LDL"},
};

// The highest score wins and a tie goes to the later child. On 0x080C "French_Belgian" scores 2,
// so a later child with "French" and 1 does not displace it. Whether the file exists is asked only
// of the winner: on 0x0C07 "German_Austrian" beats "default" by 2 to 0, and as missing.ldl does
// not exist the answer is nullopt, not e.ldl. The names of a child are read from language_0
// upwards until a number is absent.
TEST(LanguageSelection, Cases)
{
    for (const selection_case& c : selection_cases) {
        Scripts s;
        s.write("e.ldl", "e { }");
        s.write("g.ldl", "g { }");
        s.write("f.ldl", "f { }");
        s.write("language.ldl", c.switch_text);
        testing_support::FakeSystem fake;
        fake.lcid = c.lcid;
        // The fake stands in as the system service for this pass of the loop, so the result
        // depends on the case's lcid and not on the machine running the test.
        platform::ScopedService<platform::System> use(fake);
        // The file values are relative names, so they are looked up from the scripts' directory.
        InDirectory here(s.dir.path());
        // The name is given without its extension; the script on disk is language.ldl.
        EXPECT_EQ(ldl_select_language("language"), c.expected) << c.what;
    }
}

TEST(LanguageSelection, MissingSwitchFile)
{
    Scripts s;
    InDirectory here(s.dir.path());
    EXPECT_EQ(ldl_select_language("language"), std::nullopt);
    // A null name gives the same answer as a script that does not exist.
    EXPECT_EQ(ldl_select_language(nullptr), std::nullopt);
}

TEST(LanguageSelection, DirectoryCountsAsExisting)
{
    Scripts s;
    s.write("lang/de/x.txt", "x");
    // "default" matches under any system language, so no fake system is needed here. The value
    // names a directory, which is enough for the check that the chosen path exists.
    s.write("language.ldl", "switch { g { string language_0 \"default\" string file \"lang/de\" } }");
    InDirectory here(s.dir.path());
    EXPECT_EQ(ldl_select_language("language"), "lang/de");
}

#ifndef _WIN32
// The character set after the dot plays no part, but a modifier can: sr_RS@latin gives 0x081A
// where plain sr_RS gives 0x0C1A. A country without an entry of its own falls back to the
// language's usual identifier, as de_BE does to 0x0407. An unknown language, an empty name, C and
// POSIX give US English, 0x0409.
TEST(PosixLocale, WindowsLanguageIdentifiers)
{
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"de_DE.UTF-8", 0x0407}, {"de_AT", 0x0C07},      {"de_CH.utf8", 0x0807}, {"fr_BE.UTF-8", 0x080C},
        {"fr_FR", 0x040C},       {"fr_CA", 0x0C0C},      {"pt_BR.UTF-8", 0x0416}, {"pt_PT", 0x0816},
        {"en_GB.UTF-8", 0x0809}, {"en_US.UTF-8", 0x0409}, {"C", 0x0409},          {"POSIX", 0x0409},
        {"C.UTF-8", 0x0409},     {"ja_JP.eucJP", 0x0411}, {"zh_TW.Big5", 0x0404}, {"zh_CN.GB18030", 0x0804},
        {"es_ES@euro", 0x0C0A},  {"es_MX", 0x080A},      {"sr_RS@latin", 0x081A}, {"sr_RS", 0x0C1A},
        {"de", 0x0407},          {"de_BE", 0x0407},      {"xx_YY", 0x0409},      {"", 0x0409},
        {"ko_KR.EUC-KR", 0x0412}, {"ru_RU.KOI8-R", 0x0419}, {"nl_BE", 0x0813},   {"sv_FI", 0x081D},
    };
    for (const auto& [locale, lcid] : cases)
        EXPECT_EQ(platform::posix::lcid_from_locale(locale), lcid) << locale;
}

TEST(PosixLocale, EnvironmentOrder)
{
    // Each variable names a different locale, so the identifier returned shows which of them was
    // used: LC_ALL comes first, then LC_MESSAGES, then LANG.
    testing_support::ScopedEnv all("LC_ALL", "de_AT.UTF-8"), messages("LC_MESSAGES", "fr_BE.UTF-8"),
        lang("LANG", "pt_BR.UTF-8");
    EXPECT_EQ(platform::posix::lcid_from_environment(), 0x0C07u);
    // An empty LC_ALL counts as not set, and LC_MESSAGES decides.
    all.set("");
    EXPECT_EQ(platform::posix::lcid_from_environment(), 0x080Cu);
    messages.set(nullptr);
    EXPECT_EQ(platform::posix::lcid_from_environment(), 0x0416u);
    lang.set(nullptr);
    all.set(nullptr);
    // With none of the three giving a locale, the result is US English.
    EXPECT_EQ(platform::posix::lcid_from_environment(), 0x0409u);
    lang.set("en_GB.UTF-8");
    // The system service, which the selection relies on, has to agree with the environment: en_GB
    // is 0x0809.
    EXPECT_EQ(platform::sys().default_lcid(), 0x0809u);
}
#endif

} // namespace
