// patchkit ldl beyond the documented examples: usage errors, failures, and
// that a dump reads back as the same script.
#include "ldl_test_util.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <cstdlib>
#endif

using ldl_test::Scripts;
using testing_support::built_program;
using testing_support::run_program;

namespace {

// Runs the built patchkit program on scripts written to a temporary directory and judges it by its
// exit code and its output. Code 2 means wrong usage, 1 a request that gave no result, and 0
// success, even when reading stopped early at a limit. The arguments travel as one string, so
// paths go through arg() to be quoted; output is dropped unless the caller passes a string for it.
// Further tests feed a dump back in and, outside Windows, choose a language by locale.
int patchkit(const std::string& args, std::string* out = nullptr)
{
    std::string ignored;
    return run_program(built_program("patchkit"), args, out ? out : &ignored);
}

// The quotes keep a path with spaces one argument; the path itself must not contain a quote.
std::string arg(const std::string& path) { return "\"" + path + "\""; }

TEST(PatchkitLdl, UsageAndFailures)
{
    Scripts s;
    std::string file = s.write("a.ldl", "a { string v \"1\" }");
    EXPECT_EQ(patchkit("ldl"), 2);
    EXPECT_EQ(patchkit("ldl frobnicate"), 2);
    EXPECT_EQ(patchkit("ldl dump"), 2);
    EXPECT_EQ(patchkit("ldl get " + arg(file)), 2);
    // The folder is a valid argument here, so the code 2 comes from zz, which is not a number.
    EXPECT_EQ(patchkit("ldl language " + arg(s.dir.path()) + " --lcid zz"), 2);
    std::string out;
    EXPECT_EQ(patchkit("ldl dump " + arg(s.dir / "missing.ldl"), &out), 1);
    EXPECT_NE(out.find("gives no script (missing)"), std::string::npos) << out;
    // Each way of giving no script is told as the one it is.
    struct case_t {
        const char* what;
        // The big file is the 6 bytes of "a { }\n" followed by as many '#' as the limit allows, so
        // the message must give the limit plus 6.
        std::string path, reason;
    } cases[] = {
        {"a file over the size limit", s.write("big.ldl", "a { }\n" + std::string(ldl_max_file_size, '#')),
         std::to_string(ldl_max_file_size + 6) + " bytes, larger than the 4 MiB a script file may hold"},
        {"a file without a block", s.write("empty.ldl", "# nothing\n"), "without a block"},
        {"a folder", s.dir.path(), "a folder, not a file"},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(patchkit("ldl dump " + arg(c.path), &out), 1) << c.what;
        // The closing bracket is part of the search, so a reason with more text after it does not
        // pass.
        EXPECT_NE(out.find("gives no script (" + c.reason + ")"), std::string::npos) << c.what << ": " << out;
    }
    EXPECT_EQ(patchkit("ldl get " + arg(file) + " b", &out), 1);
    EXPECT_NE(out.find("no block b"), std::string::npos) << out;
    // The folder exists but has no language.ldl, so this is a failure (1) and not wrong usage (2).
    EXPECT_EQ(patchkit("ldl language " + arg(s.dir.path()), &out), 1);
    // The script has a and v in lower case, so this also checks that names are found whatever
    // their case. The value is printed without a line end.
    EXPECT_EQ(patchkit("ldl get " + arg(file) + " A V", &out), 0);
    EXPECT_EQ(out, "1");
}

TEST(PatchkitLdl, DumpReadsBack)
{
    Scripts s;
    s.write("base.ldl", "t { string k \"v\" }");
    // The script combines what a dump could lose: an import, a template, a nested block, a dotted
    // name, the escapes and a '#' inside a string.
    std::string file = s.write("a.ldl",
                               "import \"base.ldl\"\ng:t { string a \"tab\\there \\\"q\\\" back\\\\slash\\r\\n\\a\\b\\f\\v\" "
                               "kid { string b \"#not a comment\" } }\nz.y.x { }");
    std::string first, second;
    ASSERT_EQ(patchkit("ldl dump " + arg(file), &first), 0);
    // The first dump has to stand alone: it shows templates only as comments, so its second
    // reading gets the values from the dumped text.
    std::string again = s.write("again.ldl", first);
    ASSERT_EQ(patchkit("ldl dump " + arg(again), &second), 0);
    // The same blocks and values; only the template comments can differ.
    auto strip = [](std::string crlf) {
        std::string text, out;
        for (char c : crlf)
            if (c != '\r')
                text += c;
        std::size_t i = 0;
        // Each line is written back with one line end, so a missing one at the end of the text
        // makes no difference.
        while (i < text.size()) {
            std::size_t e = text.find('\n', i);
            std::string line = text.substr(i, e == std::string::npos ? std::string::npos : e - i);
            // Without a match c is npos and substr keeps the whole line. The longer search text
            // leaves the '#' inside a string value alone.
            std::size_t c = line.find("    # templates:");
            out += line.substr(0, c) + "\n";
            i = e == std::string::npos ? text.size() : e + 1;
        }
        return out;
    };
    EXPECT_EQ(strip(first), strip(second));
    EXPECT_NE(first.find("g    # templates: t"), std::string::npos) << first;
    EXPECT_NE(first.find("string a \"tab\\there \\\"q\\\" back\\\\slash\\r\\n\\a\\b\\f\\v\""), std::string::npos) << first;
}

TEST(PatchkitLdl, DeepScriptsShowWhereReadingStopped)
{
    // 30 000 nameless levels: read down to the depth limit.
    Scripts s;
    std::string text = "x {\n";
    for (int i = 0; i < 30000; ++i)
        text += ". {\n";
    std::string file = s.write("deep.ldl", text);
    std::string out;
    EXPECT_EQ(patchkit("ldl dump " + arg(file), &out), 0);
    // x and 15 times two nameless blocks, each shown under its full name x.
    std::size_t blocks = 0;
    // The blocks are printed one after another, not inside each other, so each gives one match.
    // Stepping at forward keeps find from returning the same match for ever.
    for (std::size_t at = 0; (at = out.find("x\n{\n}\n", at)) != std::string::npos; ++at)
        ++blocks;
    EXPECT_EQ(blocks, 31u) << out.substr(0, 200);
    EXPECT_NE(out.find("deep.ldl, line 17: blocks nest deeper than 32"), std::string::npos) << out.substr(0, 200);
    EXPECT_EQ(patchkit("ldl get " + arg(file) + " x", &out), 0);
    EXPECT_NE(out.find("deep.ldl, line 17: "), std::string::npos) << out.substr(0, 200);
}

#ifndef _WIN32
TEST(PatchkitLdl, LanguageFollowsTheLocale)
{
    Scripts s;
    s.write("e.ldl", "e { }");
    s.write("g.ldl", "g { }");
    s.write("language.ldl", "switch { e { string language_0 \"default\" string file \"e.ldl\" }\n"
                            "g { string language_0 \"German_Austrian\" string file \"g.ldl\" } }");
    std::string out;
    // LC_ALL overrides the other locale variables, so the machine's own settings do not matter.
    testing_support::ScopedEnv locale("LC_ALL", "de_AT.UTF-8");
    EXPECT_EQ(patchkit("ldl language " + arg(s.dir.path()), &out), 0);
    EXPECT_EQ(out, "g.ldl\n");
    locale.set("de_DE.UTF-8");
    EXPECT_EQ(patchkit("ldl language " + arg(s.dir.path()), &out), 0);
    // No block names the German of Germany, so the choice falls to the one marked default.
    EXPECT_EQ(out, "e.ldl\n");
    // --lcid wins over the locale.
    EXPECT_EQ(patchkit("ldl language " + arg(s.dir.path()) + " --lcid 0x0C07", &out), 0);
    // The locale is still de_DE, which gave e.ldl just above, so this answer can only come from
    // --lcid.
    EXPECT_EQ(out, "g.ldl\n");
}
#endif

} // namespace
