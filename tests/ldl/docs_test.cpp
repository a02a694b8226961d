// Every example of docs/ldl.md: the script files of a section are written
// into a directory of their own, and each "$ patchkit ..." line of the
// section is run there and must print exactly what the page shows.
#include "ldl_test_util.h"

#include "platform/files.h"
#include "platform/system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace {

// One command of a console block: what follows "$ patchkit " and the lines shown below it, joined
// by newlines with none at the end.
struct command_t {
    std::string arguments;
    std::string expected;
};

// One "## " heading with the scripts and commands found below it, both in page order.
struct section_t {
    std::string title;
    std::vector<std::pair<std::string, std::string>> files; // name, text
    std::vector<command_t> commands;
};

std::string source_dir() { return testing_support::test_data_dir() + "\\..\\.."; }

// Drops a carriage return only when a newline follows it: "a\r\nb\r" becomes "a\nb\r". Page,
// program output and seed files all pass through here, so line endings cannot make them differ.
std::string without_cr(std::string s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))
            out += s[i];
    return out;
}

// Reads the page line by line with one piece of state: fence is empty outside a block and holds
// the block's language inside it. The lines of a block gather in body and are sorted into the
// current section when the closing fence is met.
std::vector<section_t> read_sections()
{
    std::string doc;
    EXPECT_TRUE(platform::read_whole_file(source_dir() + "\\docs\\ldl.md", doc));
    std::istringstream in(without_cr(doc));
    std::vector<section_t> sections;
    std::string line, fence;
    std::vector<std::string> body;
    while (std::getline(in, line)) {
        if (fence.empty()) {
            // The space in "## " keeps deeper headings out: "### Notes" has a third # there and
            // starts no section.
            if (line.rfind("## ", 0) == 0)
                sections.push_back({line.substr(3), {}, {}});
            else if (line.rfind("```", 0) == 0) {
                fence = line.substr(3);
                body.clear();
            }
            continue;
        }
        if (line != "```") {
            body.push_back(line);
            continue;
        }
        if (fence == "ldl") {
            EXPECT_FALSE(sections.empty());
            EXPECT_FALSE(body.empty());
            // The first line names the file: "# file: a.ldl" gives a.ldl. The line also stays in
            // the text, so the script written to disk is the block exactly as shown.
            const std::string tag = "# file: ";
            EXPECT_EQ(body[0].rfind(tag, 0), 0u) << "an example without its file name";
            std::string text;
            for (const std::string& l : body)
                text += l + "\n";
            sections.back().files.push_back({body[0].substr(tag.size()), text});
        } else if (fence == "console") {
            for (const std::string& l : body) {
                // The prefix is 11 characters long, so substr(11) leaves just the arguments. Any
                // other line is output of the command before it, which is why a block may not
                // start with output.
                if (l.rfind("$ patchkit ", 0) == 0)
                    sections.back().commands.push_back({l.substr(11), ""});
                else {
                    EXPECT_FALSE(sections.back().commands.empty()) << l;
                    std::string& e = sections.back().commands.back().expected;
                    e += (e.empty() ? "" : "\n") + l;
                }
            }
        }
        // Blocks in other languages reach this point without being stored.
        fence.clear();
    }
    return sections;
}

using testing_support::InDirectory;

TEST(Docs, ExamplesAnswerAsShown)
{
    std::vector<section_t> sections = read_sections();
    // Made absolute while the build's directory is current: in the Windows
    // build the test environment gives it without a drive.
    std::string patchkit;
    ASSERT_TRUE(platform::files().full_path(testing_support::built_program("patchkit"), patchkit));
    std::size_t files = 0, commands = 0;
    for (const section_t& s : sections) {
        testing_support::TempDir dir;
        for (const auto& [name, text] : s.files) {
            dir.write(name, text);
            // Every example is a script on its own.
            ldl_ptr script(ldl_open((dir / name).c_str()));
            EXPECT_TRUE(script) << s.title << ": " << name;
        }
        // Entered only after the section's files are written, so that commands can name them
        // without a path. This is also why patchkit has to be an absolute path by now.
        InDirectory here(dir.path());
        for (const command_t& c : s.commands) {
            std::string out;
            int code = testing_support::run_program(patchkit, c.arguments, &out);
            out = without_cr(out);
            // Expected text has no newline at its end, so those of the real output are removed
            // before comparing.
            while (!out.empty() && out.back() == '\n')
                out.pop_back();
            EXPECT_EQ(out, c.expected) << s.title << ": patchkit " << c.arguments;
            // The page shows no exit codes, so the expected one follows from the text: output that
            // begins with "patchkit: " is an error message and goes with 1, anything else with 0.
            EXPECT_EQ(code, c.expected.rfind("patchkit: ", 0) == 0 ? 1 : 0) << s.title << ": patchkit " << c.arguments;
        }
        files += s.files.size();
        commands += s.commands.size();
    }
    // Without these counts a page in which no example was recognised would pass with nothing
    // checked.
    EXPECT_GT(files, 0u);
    EXPECT_GT(commands, 0u);
}

// Compares whole contents, not names: an example counts as present if some seed file has exactly
// its text, and editing an example on the page makes this fail until the seeds are made again.
TEST(Docs, ExamplesSeedTheFuzzer)
{
    std::vector<std::string> seeds;
    platform::find_data_t fd;
    std::string corpus = source_dir() + "\\fuzz\\corpus\\ldl";
    // find_first already fills fd with the first match, so the loop uses fd before it asks for the
    // next one. With no match the loop is not entered and the examples are reported as absent.
    platform::finder_ptr f = platform::files().find_first(corpus + "\\*.ldl", fd);
    while (f) {
        std::string text;
        EXPECT_TRUE(platform::read_whole_file(corpus + "\\" + fd.name, text));
        seeds.push_back(without_cr(text));
        if (!f->next(fd))
            break;
    }
    for (const section_t& s : read_sections())
        for (const auto& [name, text] : s.files)
            EXPECT_NE(std::find(seeds.begin(), seeds.end(), text), seeds.end())
                << name << " of \"" << s.title << "\" is not in fuzz/corpus/ldl (run tests/data/ldl/make-fuzz-seeds.sh)";
}

} // namespace
