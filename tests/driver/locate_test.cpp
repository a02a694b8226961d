#include "driver/driver.h"
#include "driver/locate.h"
#include "platform/path_limit.h"
#include "registry/registry.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

using testing_support::TempDir;

namespace {

constexpr platform::hkey_t hklm = platform::hkey_local_machine;
// Ends in a backslash so that a key name can be appended. TearDown deletes the tree at root plus
// name, so the appended name must never be empty: the root alone is the system's own key on
// Windows. The same holds for app_paths_root.
const std::string uninstall_root = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const std::string app_paths_root = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

// --- find_option ----------------------------------------------------------------

TEST(FindOption, FindsAnOptionOnlyAtTheStartOfAWord)
{
    struct row_t {
        const char* line;
        const char* option;
        int at; // -1: none
    } rows[] = {
        {"-forced", "-forced", 0},
        {"C:\\Games -forced", "-forced", 9},
        {"a  -here", "-here", 3},          // doubled blank
        {"a\t-here", "-here", 2},          // a tab separates words too
        {"-forcedly", "-forced", 0},       // the option's own length is compared
        {"x-forced", "-forced", -1},       // not after a blank
        {"-FORCED", "-forced", -1},        // case-sensitive
        {"-force", "-forced", -1},         // shorter than the option
        {"", "-here", -1},
        {"a b c ", "-here", -1},           // trailing blank: the empty last word
        {"a -here -here", "-here", 2},     // the first occurrence
    };
    for (const auto& r : rows) {
        const char* found = driver::find_option(r.line, r.option);
        // The result points into the searched line itself, so the difference is an offset: in
        // "C:\Games -forced" eight characters and a blank come first, giving 9. Comparing offsets
        // also tells the first of two occurrences from the second.
        int at = found ? static_cast<int>(found - r.line) : -1;
        EXPECT_EQ(at, r.at) << "\"" << r.line << "\" / " << r.option;
    }
    // A null line counts as one without options. It stands outside the table because the loop
    // subtracts and prints the line, which needs a real string.
    EXPECT_EQ(driver::find_option(nullptr, "-here"), nullptr);
}

// --- the fixture ----------------------------------------------------------------

// A product on disk, a registry of the test's own (on Linux an empty Wine
// prefix; on Windows the real one, below key names of the test's own that
// are removed afterwards) and a patch script whose texts a test sets.
class Locate : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifndef _WIN32
        // Has to come before the test's first registry call, so that the keys land in the empty
        // prefix and not in the prefix of whoever runs the tests.
        use_prefix_ = std::make_unique<testing_support::ScopedEnv>(
            "WINEPREFIX", testing_support::host_path(prefix_.path()).c_str());
#endif
        // Each test gets a new fixture object, so the counter must be static to go on counting. It
        // separates tests that start within one tick ("51200-1", "51200-2"), while the tick count
        // separates one run of the program from another.
        static unsigned counter = 0;
        std::string unique = std::to_string(platform::sys().tick_count()) + "-" + std::to_string(++counter);
        game_key = "PatcherTests\\Game-" + unique;
        app_name = "PatcherTests-" + unique + ".exe";
        uninstall_key = "PatcherTests-" + unique;

        prod = dir / "Games\\Prod";
        exe = dir.write("Games/Prod/game.exe", "MZ");
        dir.write("Games/Prod/Uninstall/unin.exe", "MZ");
        // A second complete product whose path has blanks in two folder names, for the quoting
        // rows and for an UninstallString without quotes.
        blank_prod = dir / "Program Files\\Corvexa Games\\Prod";
        blank_exe = dir.write("Program Files/Corvexa Games/Prod/game.exe", "MZ");
        dir.write("Program Files/Corvexa Games/Prod/Uninstall/unin.exe", "MZ");
        // Exists but holds no game.exe: a candidate that passes as a directory and then fails for
        // want of the executable.
        empty = dir / "Empty";
        dir.write("Empty/readme.txt", "");
    }
    void TearDown() override
    {
        // The registered script is owned by script_, which is destroyed with the fixture after
        // this function. Taking it back first keeps the global pointer from outliving its script.
        ldl_set_patch_script(nullptr);
        registry::reg_delete_tree(hklm, ("SOFTWARE\\" + game_key).c_str());
        // game_key lies one level down, below PatcherTests, so deleting it leaves this parent
        // behind. The App Paths and Uninstall names have no such level of their own.
        registry::reg_delete_tree(hklm, "SOFTWARE\\PatcherTests");
        registry::reg_delete_tree(hklm, (app_paths_root + app_name).c_str());
        registry::reg_delete_tree(hklm, (uninstall_root + uninstall_key).c_str());
    }

    // The script's "global_strings" holds exactly these texts.
    void texts(const std::map<std::string, std::string>& values)
    {
        std::string text = "global_strings\n{\n";
        for (const auto& [key, value] : values) {
            std::string quoted;
            for (char c : value) {
                // Backslash and quote are special inside a quoted script string. The key
                // PatcherTests\Game-7-1 is written with its backslash doubled and reads back with
                // one.
                if (c == '\\' || c == '"')
                    quoted += '\\';
                quoted += c;
            }
            text += "    string " + key + " \"" + quoted + "\"\n";
        }
        text += "}\n";
        std::string file = dir.write("script/string_e.ldl", text);
        script_.reset(ldl_open(file.c_str()));
        ASSERT_TRUE(script_) << text;
        // locate_product is handed no script by the tests, so registering it here is how the texts
        // reach it. Calling texts() again replaces the whole set: a key left out the second time
        // is gone, which the tests use to switch a source off.
        ldl_set_patch_script(script_.get());
    }

    void put(const std::string& path, const char* name, const std::string& value)
    {
        // Creates the key or opens the one already there, so several put calls can fill one key
        // with different values.
        platform::hkey_t k = registry::reg_create_key(hklm, path.c_str(), nullptr);
        ASSERT_NE(k, 0u) << path;
        // A null name writes the key's default value, which is where App Paths keeps the
        // executable. The size includes the terminating zero, as a REG_SZ value is stored with it:
        // "game.exe" is written as 9 bytes.
        ASSERT_EQ(registry::reg_set_value(k, name, platform::reg_sz, value.c_str(),
                                          static_cast<std::uint32_t>(value.size() + 1)),
                  1);
        registry::reg_close_key(k);
    }
    void put_game(const char* name, const std::string& value) { put("SOFTWARE\\" + game_key, name, value); }
    void put_app(const char* name, const std::string& value) { put(app_paths_root + app_name, name, value); }
    void put_uninstall(const char* name, const std::string& value) { put(uninstall_root + uninstall_key, name, value); }

    driver::run_state_t located(const std::string& command_line, const std::string& start = "")
    {
        driver::run_state_t state;
        // Without a start directory of its own a test gets a folder that the fixture never
        // creates, so -here cannot find a product by accident.
        state.start_directory = start.empty() ? dir / "Elsewhere" : start;
        driver::locate_product(state, command_line.c_str());
        return state;
    }

    TempDir dir;
    std::string game_key, app_name, uninstall_key;
    std::string prod, exe, blank_prod, blank_exe, empty;

private:
#ifndef _WIN32
    TempDir prefix_;
    // Declared after prefix_ and therefore destroyed before it: the environment setting ends
    // before the directory it names.
    std::unique_ptr<testing_support::ScopedEnv> use_prefix_;
#endif
    ldl_ptr script_;
};

// --- the command line ------------------------------------------------------------

TEST_F(Locate, CommandLineNamesTheProductDirectory)
{
    texts({{"szExePath", "game.exe"}, {"szLogfilePath", "Uninstall/prod.log"}});
    // The script names neither registry source here, so a row that fails on the command line ends
    // as not found. Rows with an unquoted path also need a temporary directory without blanks in
    // its name. A word that is no directory is passed over, but the first one that is a directory
    // settles the matter, even if the product is not in it.
    struct row_t {
        const char* what;
        std::string line;
        std::string start;     // "-here" takes it
        std::string directory; // empty: not found
    } rows[] = {
        {"-here", "-here", prod, prod},
        {"-here at the start of a longer word", "-hereafter", prod, prod},
        {"a dropped folder", prod, "", prod},
        {"after another argument", "-forced " + prod, "", prod},
        {"after a word that names no directory", "nosuch " + prod, "", prod},
        {"its trailing backslashes", prod + "\\\\", "", prod + "\\\\"},
        {"quoted, with blanks", "\"" + blank_prod + "\"", "", blank_prod},
        {"quoted with a trailing backslash", "\"" + blank_prod + "\\\"", "", blank_prod + "\\"},
        {"quoted, as the second word", "-forced \"" + blank_prod + "\"", "", blank_prod},
        {"quoted, without its closing quote", "\"" + blank_prod, "", blank_prod},
        {"quoted, with blanks around it", "  \"" + blank_prod + "\"  -forced", "", blank_prod},
        {"unquoted with blanks: cut at the first blank", blank_prod, "", ""},
        {"-here wins over a dropped folder", "-here " + prod, empty, ""},
        {"the first directory is the candidate", empty + " " + prod, "", ""},
        {"a file is no directory", exe, "", ""},
        {"an empty quoted word", "\"\" " + prod, "", prod},
        {"nothing", "", prod, ""},
    };
    for (const auto& r : rows) {
        driver::run_state_t state = located(r.line, r.start);
        SCOPED_TRACE(std::string(r.what) + ": " + r.line);
        if (r.directory.empty()) {
            // A failed search must leave the directory empty as well, not the last candidate it
            // looked at.
            EXPECT_FALSE(state.product_executable);
            EXPECT_FALSE(state.directory_given);
            EXPECT_EQ(state.install_directory, "");
            continue;
        }
        // The install directory keeps its trailing backslashes as typed, while the executable and
        // log paths are joined without them: "C:\Prod\\" stays as it is but gives
        // "C:\Prod\game.exe".
        std::string trimmed = r.directory.substr(0, r.directory.find_last_not_of('\\') + 1);
        ASSERT_TRUE(state.product_executable);
        EXPECT_EQ(*state.product_executable, trimmed + "\\game.exe");
        EXPECT_EQ(state.install_directory, r.directory);
        // The fixture creates no prod.log, so the path is expected without the file existing. The
        // script's forward slash comes out as a backslash.
        EXPECT_EQ(state.product_log_path, trimmed + "\\Uninstall\\prod.log");
        EXPECT_TRUE(state.directory_given);
    }
}

// Words inside a quoted path are not candidates of their own: "b\c" of
// "<dir>\a b\c d" names a directory below the current one, not the product.
TEST_F(Locate, WordsInsideAQuotedPathAreNotTried)
{
    texts({{"szExePath", "game.exe"}});
    dir.write("Work/b/c/game.exe", "MZ");
    dir.write("Work/a b/c d/other.txt", "");
    // Makes the wrong answer possible: from Work, the fragment "b\c" reaches a folder that does
    // have a game.exe. From elsewhere the test would pass even if the quoted path were split at
    // its blanks.
    testing_support::InDirectory in(dir / "Work");
    driver::run_state_t state = located("\"" + (dir / "Work\\a b\\c d") + "\"");
    // The message dereferences the optional, which is sound because it is evaluated only when the
    // check fails, that is when there is a value.
    EXPECT_FALSE(state.product_executable) << *state.product_executable;
}

// The current directory changes during a run: a relative word is taken in
// its absolute form.
TEST_F(Locate, RelativeWordsGiveAnAbsoluteDirectory)
{
    texts({{"szExePath", "game.exe"}});
    testing_support::InDirectory in(prod);
    for (const char* word : {".", "..\\Prod", ".\\"}) {
        driver::run_state_t state = located(word);
        SCOPED_TRACE(word);
        ASSERT_TRUE(state.product_executable);
        // A word such as ".\" may leave a trailing backslash on the absolute directory, so the
        // comparison ignores it. The executable's path is compared whole.
        EXPECT_EQ(state.install_directory.substr(0, state.install_directory.find_last_not_of('\\') + 1), prod);
        EXPECT_EQ(*state.product_executable, prod + "\\game.exe");
    }
}

TEST_F(Locate, ExecutableAndLogNamesTakeSlashesAndTheLogIsOptional)
{
    // The script names the executable by a path with a folder in it, so the install directory must
    // stay prod and not become prod\bin.
    dir.write("Games/Prod/bin/run.exe", "MZ");
    texts({{"szExePath", "bin/run.exe"}});
    driver::run_state_t state = located(prod);
    ASSERT_TRUE(state.product_executable);
    EXPECT_EQ(*state.product_executable, prod + "\\bin\\run.exe");
    EXPECT_EQ(state.product_log_path, "");

    // A directory named like the executable is not the product.
    texts({{"szExePath", "Uninstall"}});
    // Uninstall exists below prod, so this fails because it is a folder and not because nothing is
    // there.
    EXPECT_FALSE(located(prod).product_executable);
}

// The directory buffer holds 259 characters: a longer word is refused, not
// cut down to a shorter path that may exist.
TEST_F(Locate, DirectoryOfTheBufferSizeIsTakenOneMoreIsNot)
{
    texts({{"szExePath", "game.exe"}});
    std::string base = dir / "L";
    ASSERT_LT(base.size() + 2, platform::max_path_chars);
    // Deep enough for the file systems' name limits: components of 100.
    auto deep = [&](std::size_t size) {
        std::string path = base;
        while (path.size() < size)
            path += "\\" + std::string(std::min<std::size_t>(100, size - path.size() - 1), 'd');
        return path;
    };
    // `over` is `fits` with one more character: cut to the buffer, it would
    // name the directory that fits.
    std::string fits = deep(259), over = deep(260);
    ASSERT_EQ(fits.size(), 259u);
    ASSERT_EQ(over, fits + "d");
    auto below = [&](const std::string& path) { return path.substr(dir.path().size() + 1) + "\\game.exe"; };
    try {
        dir.write(below(fits), "MZ");
        dir.write(below(over), "MZ");
    } catch (const std::exception&) {
        // Windows' own limit: no file below a directory of 259 characters.
        GTEST_SKIP() << "this system takes no file below a directory of 259 characters";
    }

    driver::run_state_t state = located(fits);
    ASSERT_TRUE(state.product_executable);
    EXPECT_EQ(*state.product_executable, fits + "\\game.exe");
    EXPECT_EQ(state.install_directory, fits);

    EXPECT_FALSE(located(over).product_executable);
    EXPECT_FALSE(located("-here", over).product_executable);
}

// --- the product's key and App Paths -----------------------------------------------

TEST_F(Locate, GameKeyLeadsThroughAppPaths)
{
    // The way leads from the product key's "EXE" to an App Paths entry, from its default value to
    // the executable, and from "Path" to the directory. The first row sets Path to the test's
    // root, which is not the executable's folder, so that the use of Path can be told from the
    // fallback.
    struct row_t {
        const char* what;
        bool exe_value;          // the product key's "EXE" names the App Paths entry
        bool product_key_text;   // the script's "szRegProductKey" names it
        std::string executable;  // the App Paths default value; empty: none
        std::string path;        // "Path"; empty: none
        std::string directory;   // empty: not found
    } rows[] = {
        {"EXE, executable and Path", true, false, exe, dir.path(), dir.path()},
        {"without Path: the executable's directory", true, false, exe, "", prod},
        {"a relative Path says nothing", true, false, exe, "Games", prod},
        {"szRegProductKey stands in for EXE", false, true, exe, "", prod},
        {"neither EXE nor szRegProductKey", false, false, exe, "", ""},
        {"no default value", true, false, "", dir.path(), ""},
        {"the executable does not exist", true, false, prod + "\\gone.exe", "", ""},
        {"the executable is a directory", true, false, prod + "\\Uninstall", "", ""},
        {"a relative executable", true, false, "game.exe", "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Values written by the row before would otherwise stay: an old "EXE" or "Path" would let
        // a row succeed that is meant to lack it.
        registry::reg_delete_tree(hklm, ("SOFTWARE\\" + game_key).c_str());
        registry::reg_delete_tree(hklm, (app_paths_root + app_name).c_str());
        std::map<std::string, std::string> t{{"szRegGameKey", game_key}};
        if (r.product_key_text)
            t["szRegProductKey"] = app_name;
        texts(t);
        // The key is created even when "EXE" is to be missing, so the row tests an absent value
        // and not an absent key. The "Other" value of the App Paths entry serves the same end.
        put_game(r.exe_value ? "EXE" : "Other", app_name);
        if (!r.executable.empty())
            put_app(nullptr, r.executable);
        else
            put_app("Other", "x");
        if (!r.path.empty())
            put_app("Path", r.path);
        // A relative executable is looked for nowhere, also not here.
        testing_support::InDirectory in(prod);

        // The command line names the real product folder, but without szExePath in the script it
        // is ignored. That is why directory_given stays false and the directory comes from the
        // registry.
        driver::run_state_t state = located(prod);
        EXPECT_FALSE(state.directory_given);
        EXPECT_EQ(state.product_log_path, "");
        if (r.directory.empty()) {
            EXPECT_FALSE(state.product_executable);
            EXPECT_EQ(state.install_directory, "");
            continue;
        }
        ASSERT_TRUE(state.product_executable);
        EXPECT_EQ(*state.product_executable, r.executable);
        EXPECT_EQ(state.install_directory, r.directory);
    }
}

TEST_F(Locate, GameKeyThatCannotBeOpenedIsNotFound)
{
    // The App Paths entry is complete from the start, so the two misses below come from the
    // product key alone: szRegProductKey can replace the "EXE" value but not the key that would
    // hold it. The last check creates that key, and the same script then succeeds.
    put_app(nullptr, exe);
    texts({{"szRegProductKey", app_name}});
    EXPECT_FALSE(located("").product_executable); // no szRegGameKey
    texts({{"szRegGameKey", game_key}, {"szRegProductKey", app_name}});
    EXPECT_FALSE(located("").product_executable); // no such key
    put_game("EXE", app_name);
    EXPECT_TRUE(located("").product_executable);
}

// --- the Uninstall entry ---------------------------------------------------------

TEST_F(Locate, UninstallEntryGivesExecutableLogAndDirectory)
{
    dir.write("Games/Kept/bin/game.exe", "MZ");
    dir.write("Games/Kept/omra.inf", "[Corvexa]\r\nVersion=1.0\r\n");
    dir.write("Games/Bare/bin/game.exe", "MZ");
    auto upper = [](std::string s) {
        for (char& c : s)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        return s;
    };
    const std::string unin = prod + "\\Uninstall\\unin.exe", log = prod + "\\Uninstall\\prod.log";
    const std::string blank_unin = blank_prod + "\\Uninstall\\unin.exe";
    const std::string blank_log = blank_prod + "\\Uninstall\\prod.log";
    struct row_t {
        const char* what;
        std::string executable;  // "EXE"; empty: none
        std::string uninstaller; // "UninstallString"; "-": none
        std::string log;         // expected
        std::string directory;   // expected; empty: not found
    } rows[] = {
        {"the log's folder's parent", exe, unin + " " + log, log, prod},
        {"the uninstaller need not exist", exe, prod + "\\Uninstall\\gone.exe " + log, log, prod},
        {"an uninstaller below a folder with blanks", blank_exe, blank_unin + " " + blank_log, blank_log, blank_prod},
        {"quoted uninstaller and log", blank_exe, "\"" + blank_unin + "\" \"" + blank_log + "\"", blank_log,
         blank_prod},
        {"quoted uninstaller, plain log", exe, "\"" + unin + "\"  " + log + " ", log, prod},
        // A log whose folder's parent is not the product's folder: the
        // executable's folder, never another program's.
        {"a log in the root", exe, unin + " " + dir.path().substr(0, 3) + "prod.log",
         dir.path().substr(0, 3) + "prod.log", prod},
        {"a log beside the program", exe, "\"" + prod + "\\unins.exe\" \"" + prod + "\\prod.log\"",
         prod + "\\prod.log", prod},
        {"a log two folders down", exe, unin + " " + prod + "\\Uninstall\\logs\\prod.log",
         prod + "\\Uninstall\\logs\\prod.log", prod},
        {"an executable below the folder that holds the version file", dir / "Games\\Kept\\bin\\game.exe",
         unin + " " + dir / "Games\\Kept\\Uninstall\\kept.log", dir / "Games\\Kept\\Uninstall\\kept.log",
         dir / "Games\\Kept"},
        {"an executable below a folder without a version file", dir / "Games\\Bare\\bin\\game.exe",
         unin + " " + dir / "Games\\Bare\\Uninstall\\bare.log", dir / "Games\\Bare\\Uninstall\\bare.log",
         dir / "Games\\Bare\\bin"},
        // The same folder however the entry writes it.
        {"EXE in another case and through \"..\"", upper(prod) + "\\..\\Prod\\GAME.EXE", unin + " " + log, log, prod},
        // No usable log: the executable's directory, and no log to extend.
        {"no UninstallString", exe, "-", "", prod},
        {"no blank in it", exe, unin, "", prod},
        {"a relative log", exe, unin + " prod.log", "", prod},
        {"no EXE", "", unin + " " + log, "", ""},
        {"EXE does not exist", prod + "\\gone.exe", unin + " " + log, "", ""},
        {"EXE is relative", "game.exe", unin + " " + log, "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.what) + ": " + r.uninstaller);
        registry::reg_delete_tree(hklm, (uninstall_root + uninstall_key).c_str());
        texts({{"szUninstallKey", uninstall_key}});
        put_uninstall("DisplayName", "Prod");
        if (!r.executable.empty())
            put_uninstall("EXE", r.executable);
        if (r.uninstaller != "-")
            put_uninstall("UninstallString", r.uninstaller);
        testing_support::InDirectory in(prod);

        driver::run_state_t state = located("");
        EXPECT_FALSE(state.directory_given);
        if (r.directory.empty()) {
            EXPECT_FALSE(state.product_executable);
            EXPECT_EQ(state.install_directory, "");
            EXPECT_EQ(state.product_log_path, "");
            continue;
        }
        ASSERT_TRUE(state.product_executable);
        EXPECT_EQ(*state.product_executable, r.executable);
        EXPECT_EQ(state.product_log_path, r.log);
        EXPECT_EQ(state.install_directory, r.directory);
    }
}

// --- the order of the attempts ---------------------------------------------------------

TEST_F(Locate, AttemptsRunInTheirOrder)
{
    dir.write("Other/game.exe", "MZ");
    // Each source leads to a different folder: the command line to prod, the product key to Other,
    // the Uninstall entry to blank_prod. The directory found therefore shows which attempt won.
    // The registry stays the same for all rows; just the script and the command line vary.
    const std::string other = dir / "Other";
    put_game("EXE", app_name);
    put_app(nullptr, other + "\\game.exe");
    put_uninstall("EXE", blank_exe);
    put_uninstall("UninstallString", blank_prod + "\\Uninstall\\unin.exe " + blank_prod + "\\Uninstall\\prod.log");

    // A failed command-line attempt goes on to the registry, but there just one source is tried:
    // once the script has szUninstallKey, the product key is not asked, even if the named entry
    // does not exist.
    struct row_t {
        const char* what;
        std::map<std::string, std::string> texts;
        std::string line;
        std::string start;
        std::string directory; // empty: not found
        bool given;
    } rows[] = {
        {"the command line wins", {{"szExePath", "game.exe"}, {"szRegGameKey", game_key}}, prod, "", prod, true},
        {"without szExePath the command line is not looked at", {{"szRegGameKey", game_key}}, prod, "", other,
         false},
        {"-here without the executable: the registry",
         {{"szExePath", "game.exe"}, {"szRegGameKey", game_key}}, "-here", empty, other, false},
        {"a dropped folder without it: the registry", {{"szExePath", "game.exe"}, {"szRegGameKey", game_key}},
         empty, "", other, false},
        {"the uninstall entry when the script names one",
         {{"szRegGameKey", game_key}, {"szUninstallKey", uninstall_key}}, "", "", blank_prod, false},
        {"then the product's key is not tried",
         {{"szRegGameKey", game_key}, {"szUninstallKey", "PatcherTests-nosuch"}}, "", "", "", false},
        {"no way named", {}, prod, "", "", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        texts(r.texts);
        driver::run_state_t state = located(r.line, r.start);
        // True just for the row the command line wins, although other rows also have a folder or
        // -here on it.
        EXPECT_EQ(state.directory_given, r.given);
        EXPECT_EQ(state.install_directory, r.directory);
        EXPECT_EQ(state.product_executable.has_value(), !r.directory.empty());
    }
}

// A failed command-line attempt leaves nothing behind that the registry
// attempt did not write: its candidate directory and log are gone.
TEST_F(Locate, FailedAttemptsLeaveNoCandidateBehind)
{
    // Both attempts are made to fail: the folder has no readme.exe, and the product key is named
    // but was not created in this test.
    texts({{"szExePath", "readme.exe"}, {"szLogfilePath", "x.log"}, {"szRegGameKey", game_key}});
    driver::run_state_t state;
    // Values left from before the call, which a fresh state from located() could not show. The
    // search has to clear them itself even when it finds nothing.
    state.product_log_path = "stale";
    state.directory_given = true;
    driver::locate_product(state, empty.c_str());
    EXPECT_FALSE(state.product_executable);
    EXPECT_EQ(state.install_directory, "");
    EXPECT_EQ(state.product_log_path, "");
    EXPECT_FALSE(state.directory_given);
}

} // namespace
