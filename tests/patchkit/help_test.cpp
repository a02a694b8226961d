// patchkit --help against the parsers: every option a command's source
// compares its arguments with is shown in that command's help, and the help
// shows no option that no parser takes. The commands of one source file
// share its options (cmd_archive.cpp's list, extract and check).
#include "test_support.h"

#include "platform/files.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

using options_t = std::set<std::string>;

// Options in a text: words of one or two dashes and a lower-case name.
options_t options_in(const std::string& text, const std::regex& pattern)
{
    options_t found;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        found.insert((*it)[1]);
    return found;
}

std::string joined(const options_t& options)
{
    std::string s;
    for (const auto& o : options)
        s += " " + o;
    return s;
}

TEST(Help, ListsEveryOptionOfEveryCommand)
{
    std::string help;
    ASSERT_EQ(testing_support::run_program(testing_support::built_program("patchkit"), "--help", &help), 0) << help;
    // The help's lines by command: "  patchkit NAME ..." and the lines
    // below it, indented further.
    std::map<std::string, std::string> help_of;
    std::string current;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  patchkit ", 0) == 0) {
            std::istringstream words(line.substr(11));
            words >> current;
        }
        if (!current.empty())
            help_of[current] += line + "\n";
    }
    ASSERT_GT(help_of.size(), 10u) << help;

    // Only literals an argument is compared with (or taken out as a flag):
    // the arguments patchkit passes to other programs (wine's,
    // osslsigncode's) are no options of its own.
    const std::regex literal("(?:==\\s*|without_flag\\([^,]*,\\s*)\"(--?[a-z][a-z0-9-]*)\""), shown("(?:^|[\\s\\[|(])(--?[a-z][a-z0-9-]*)");
    const std::regex registered("PATCHKIT_COMMAND\\(\\s*\"([a-z]+)\"");
    std::string sources = testing_support::test_data_dir() + "\\..\\..\\tools\\patchkit";
    std::size_t files = 0;
    for (const std::string& name : testing_support::listing(sources)) {
        if (name.size() < 8 || name.rfind("cmd_", 0) != 0 || name.substr(name.size() - 4) != ".cpp")
            continue;
        ++files;
        SCOPED_TRACE(name);
        std::string source;
        ASSERT_TRUE(platform::read_whole_file(sources + "\\" + name, source));
        options_t parsed = options_in(source, literal), in_help;
        std::vector<std::string> commands;
        for (std::sregex_iterator it(source.begin(), source.end(), registered), end; it != end; ++it)
            commands.push_back((*it)[1]);
        ASSERT_FALSE(commands.empty());
        for (const std::string& c : commands) {
            ASSERT_EQ(help_of.count(c), 1u) << c << " is not in the help:\n" << help;
            options_t o = options_in(help_of[c], shown);
            in_help.insert(o.begin(), o.end());
        }
        options_t missing, phantom;
        for (const auto& o : parsed)
            if (!in_help.count(o))
                missing.insert(o);
        for (const auto& o : in_help)
            if (!parsed.count(o))
                phantom.insert(o);
        EXPECT_TRUE(missing.empty()) << "parsed but not in the help:" << joined(missing) << "\n" << help;
        EXPECT_TRUE(phantom.empty()) << "in the help but parsed nowhere:" << joined(phantom) << "\n" << help;
    }
    EXPECT_GT(files, 10u);
}

} // namespace
