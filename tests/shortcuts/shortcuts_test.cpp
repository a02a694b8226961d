// The start-menu and shortcut blocks, end to end: a script with nested
// folders makes the same folders, links (as the system's reader sees them)
// and install-log records in both builds, since both hold them against
// the same expectations below.
#include "shortcuts/shortcuts.h"

#include "install_fixture.h"
#include "platform/codepage.h"
#include "platform/shell.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace install_test;

namespace {

// A shortcut_N entry names a block in shortcut, whose name in turn is a label in shortcut_strings.
// The text is a raw string, so its backslashes and quotes reach the script reader still escaped.
// Good entries are mixed with ones that must be passed over: no label, a label that climbs out or
// is a device name, no file, no block, and folders that are empty, lack a dir or lead outside. The
// numbers have gaps and are out of order on purpose of the walk's ordering check below.
constexpr const char* nested_script = R"(
global_strings
{
    string szDisc "Insert the game disc"
}
shortcut_strings
{
    string play "Play Game"
    string readme "Read Me"
    string site "Web Site"
    string remove "Uninstall Game"
    string tools "Map Editor"
    string evil "..\\..\\Evil"
    string device "CON"
}
shortcut
{
    play
    {
        string name "play"
        string file "TARGETDIR:/game.exe"
        string options "-window \"big\""
        string workingDir "TARGETDIR:/"
        string icon "TARGETDIR:/game.exe"
        string icon_number "2"
        string insertCD "szDisc"
    }
    readme { string name "readme" string file "help\\readme.htm" }
    site { string name "site" string file "HTTP://example.invalid/game" }
    remove { string name "remove" string file "uninstall" }
    editor { string name "tools" string file "TARGETDIR:/tools/editor.exe" }
    orphan { string name "no_such_label" string file "x.exe" }
    evil { string name "evil" string file "x.exe" }
    device { string name "device" string file "x.exe" }
    nofile { string name "play" }
    ftp { string name "site" string file "ftp://example.invalid/" }
}
start_menu
{
    string dir "Corvexa/Game"
    string shortcut_0 "play"
    string shortcut_4 "readme"
    string shortcut_2 "site"
    string shortcut_3 "remove"
    string shortcut_5 "orphan"
    string shortcut_6 "evil"
    string shortcut_7 "device"
    string shortcut_8 "nofile"
    string shortcut_9 "missing_block"
    tools
    {
        string dir "Tools"
        string shortcut_1 "editor"
        deeper { string dir "" string shortcut_0 "site" }
    }
    empty { string dir "Nothing" }
    nodir { string shortcut_0 "play" }
    escape { string dir "../../Escape" string shortcut_0 "play" }
    dots { string dir "Sub/. ./x" string shortcut_0 "play" }
    drive { string dir "C:/Windows/Evil" string shortcut_0 "play" }
    unc { string dir "\\\\server\\share" string shortcut_0 "play" }
}
)";

// Gives each test a Programs folder and a game folder inside its temporary directory. The shell
// service is replaced for the life of the fixture, so links go there and not into a real Start
// menu.
class Shortcuts : public InstallTest {
protected:
    void SetUp() override
    {
        InstallTest::SetUp();
        // Tests may point this elsewhere later, as the one on a bare prefix does; named() reads it
        // at each call.
        shell_.programs = dir / "Programs";
        ASSERT_TRUE(platform::files().create_directory(shell_.programs));
        target_ = dir / "Game";
        ASSERT_TRUE(platform::files().create_directory(target_));
        macros_.install_dir = target_;
        macros_.executable_path = dir / "patch.exe";
    }
    void TearDown() override
    {
        // Tests that open no script leave script_ null, and it is passed on as it is.
        ldl_close(script_);
        InstallTest::TearDown();
    }
    // Writes the text to a file and opens it. Call it once in a test: TearDown closes only the
    // script opened last. On failure it returns null, so callers wrap it in ASSERT_TRUE.
    const ldl_t* open(const char* text)
    {
        std::string path = scripts_.write("main.ldl", text);
        script_ = ldl_open(path.c_str());
        EXPECT_TRUE(script_);
        return script_;
    }
    // A path with the test's directories named by their roles.
    std::string named(std::string s) const
    {
        // Both spellings of each directory are replaced, first the plain path, then the one with
        // escapes as it stands in the install log. The loops end because the role names do not
        // contain the paths they stand for.
        for (auto [from, to] : {std::pair{shell_.programs, std::string("<programs>")}, {target_, std::string("<game>")}}) {
            for (std::size_t at; (at = s.find(from)) != std::string::npos;)
                s.replace(at, from.size(), to);
            std::string escaped = install::escape_log_path(from);
            for (std::size_t at; (at = s.find(escaped)) != std::string::npos;)
                s.replace(at, escaped.size(), to);
        }
        return s;
    }
    // Puts a link into one line that can be compared in a single check, or "(no link)" when it
    // cannot be loaded. A field that is absent and one that is empty look the same here.
    std::string link_fields(const std::string& path)
    {
        platform::shell_link_t l;
        if (!platform::shell().load_link(path, l))
            return "(no link)";
        // Without an icon file the index has no meaning, so it is shown as 0 whatever the link
        // holds.
        return named("target=" + l.target + "|args=" + l.arguments.value_or("") + "|dir=" +
                     l.working_directory.value_or("") + "|icon=" + l.icon_file.value_or("") + "," +
                     std::to_string(l.icon_file && !l.icon_file->empty() ? l.icon_index : 0));
    }

    // Must stay above use_shell_, which is built from it. Members are destroyed in reverse order,
    // so the replacement ends while shell_ still exists.
    ProgramsShell shell_;
    platform::ScopedService<platform::Shell> use_shell_{shell_};
    testing_support::TempDir scripts_;
    // Owned by the fixture: set by open() and closed in TearDown.
    ldl_t* script_ = nullptr;
    std::string target_;
    macros::macro_context_t macros_;
};

TEST_F(Shortcuts, NestedBlocksMakeTheSameFoldersLinksAndRecords)
{
    ASSERT_TRUE(open(nested_script));
    std::string log = target_ + "\\uninstall\\install.log";
    context_ptr ctx = make(log.c_str());
    ASSERT_TRUE(ctx);
    install::install_set_option(ctx.get(), install::option_target_directory, install::option_text(target_.c_str()));
    // Creating the context may already have written records, so the count is taken here and that
    // many are dropped from the front later.
    std::size_t before = records_of(log).size();
    shortcuts::create_shortcuts(script_, ctx.get(), log.c_str(), macros_);

    // Folders: only those with shortcuts; nothing outside the Programs folder.
    std::vector<std::string> tree;
    for (const auto& [path, bytes] : snapshot_tree(shell_.programs))
        tree.push_back(path);
    // Folders end in a backslash. The dir with a slash in it makes two levels. Web Site.url lies
    // directly in Tools because the block deeper has a dir of "", which adds no level. Entries 5
    // to 9 and the blocks empty, nodir, escape, dots, drive and unc leave no trace.
    EXPECT_EQ(tree, (std::vector<std::string>{"Corvexa\\", "Corvexa\\Game\\", "Corvexa\\Game\\Play Game.lnk",
                                              "Corvexa\\Game\\Read Me.lnk", "Corvexa\\Game\\Tools\\",
                                              "Corvexa\\Game\\Tools\\Map Editor.lnk",
                                              "Corvexa\\Game\\Tools\\Web Site.url",
                                              "Corvexa\\Game\\Uninstall Game.lnk", "Corvexa\\Game\\Web Site.url"}));
    EXPECT_EQ(testing_support::listing(dir.path()).size(), 2u) << "only Programs and Game";
    EXPECT_FALSE(platform::directory_exists(dir / "Escape"));

    std::string game = shell_.programs + "\\Corvexa\\Game";
    // A launcher link points at slaunch.exe in the uninstall folder, not at the program; what to
    // start is in its arguments.
    std::string launcher = "target=<game>\\uninstall\\slaunch.exe|args=";
    // The arguments keep TARGETDIR:/ as written, while the icon path is resolved to the game
    // folder. insertCD names an entry of global_strings, so szDisc turns into its text. Quotes
    // within the options get a backslash, and icon_number gives the 2 at the end.
    EXPECT_EQ(link_fields(game + "\\Play Game.lnk"),
              launcher + "/e:\"TARGETDIR:/game.exe\" /o:\"-window \\\"big\\\"\" /n:\"Insert the game disc\" "
                         "/w:\"TARGETDIR:/\"|dir=<game>\\uninstall|icon=<game>\\game.exe,2");
    // With no icon in the block, the icon is taken from the file itself. The relative path is put
    // below the game folder for the icon, but stays relative in /e:, with its backslash doubled.
    EXPECT_EQ(link_fields(game + "\\Read Me.lnk"),
              launcher + "/e:\"help\\\\readme.htm\"|dir=<game>\\uninstall|icon=<game>\\help\\readme.htm,0");
    // The file name "uninstall" is a special word: it becomes the uninstaller's path, with the
    // install log as its option. named() is applied to the expected text too, since that holds the
    // real path of the log.
    EXPECT_EQ(link_fields(game + "\\Uninstall Game.lnk"),
              named(launcher + "/e:\"TARGETDIR:/uninstall/Uninstall.exe\" /o:\"" +
                    [&] {
                        std::string e;
                        for (char c : log) {
                            // The same escaping as the launcher's arguments use: C:\a becomes
                            // C:\\a, and a quote gets a backslash.
                            if (c == '\\' || c == '"')
                                e += '\\';
                            e += c;
                        }
                        return e;
                    }() +
                    "\"|dir=<game>\\uninstall|icon=<game>\\uninstall\\Uninstall.exe,0"));
    // Fields that the block lacks add no item, so /e: stands alone.
    EXPECT_EQ(link_fields(game + "\\Tools\\Map Editor.lnk"),
              launcher + "/e:\"TARGETDIR:/tools/editor.exe\"|dir=<game>\\uninstall|icon=<game>\\tools\\editor.exe,0");
    // The scheme is recognised in capitals as well, and the address is stored just as the script
    // spells it.
    EXPECT_EQ(platform::read_internet_shortcut(game + "\\Web Site.url").value_or(""), "HTTP://example.invalid/game");

    std::vector<std::string> records = unstamped(records_of(log));
    // Leaves only the records that the walk wrote, in the order in which it wrote them.
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(before));
    for (auto& r : records)
        r = named(r);
    // Children before their parents; in a block the highest number first.
    EXPECT_EQ(records, (std::vector<std::string>{
                           ":delete::\"<programs>\\\\Corvexa\"",
                           ":delete::\"<programs>\\\\Corvexa\\\\Game\"",
                           ":delete::\"<programs>\\\\Corvexa\\\\Game\\\\Tools\"",
                           ":delete::\"<programs>\\\\Corvexa\\\\Game\\\\Tools\\\\Web Site.url\"",
                           ":delete::\"<programs>\\\\Corvexa\\\\Game\\\\Tools\\\\Map Editor.lnk\"",
                           ":delete::\"<programs>\\\\Corvexa\\\\Game\\\\Read Me.lnk\"",
                           ":delete::\"<programs>\\\\Corvexa\\\\Game\\\\Uninstall Game.lnk\"",
                           ":delete::\"<programs>\\\\Corvexa\\\\Game\\\\Web Site.url\"",
                           ":delete::\"<programs>\\\\Corvexa\\\\Game\\\\Play Game.lnk\"",
                       }));

#ifndef _WIN32
    // lnkinfo reads each link the walk made.
    if (std::system("command -v lnkinfo >/dev/null 2>&1") == 0) {
        for (const char* name : {"Play Game", "Read Me", "Uninstall Game", "Tools\\Map Editor"}) {
            // lnkinfo is a host program, so it needs the host's spelling of the path. Single
            // quotes keep the spaces in the names together.
            std::string host = testing_support::host_path(game + "\\" + name + ".lnk");
            EXPECT_EQ(std::system(("lnkinfo '" + host + "' >/dev/null 2>&1").c_str()), 0) << name;
        }
    }
#endif
}

// In a bare prefix the Start menu and the folders above it are missing:
// the chain makes them, but they are the system's, not the patch's, and
// only the folders below the Programs folder are recorded for removal.
TEST_F(Shortcuts, FoldersThatEverySystemHasAreNotRecordedAsThePatchs)
{
    // None of these four folders exists yet, unlike the Programs folder that SetUp makes.
    shell_.programs = dir / "users\\player\\Start Menu\\Programs";
    std::string log = target_ + "\\uninstall\\install.log";
    context_ptr ctx = make(log.c_str());
    ASSERT_TRUE(ctx);
    std::size_t before = records_of(log).size();
    std::optional<std::string> made = install::install_make_folder(ctx.get(), "Corvexa\\Game", 0);
    // Has to stop the test when there is no result, because the next line dereferences it.
    ASSERT_TRUE(made);
    EXPECT_TRUE(platform::directory_exists(*made));
    std::vector<std::string> records = unstamped(records_of(log));
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(before));
    for (auto& r : records)
        r = named(r);
    // users, player, Start Menu and Programs were created as well but are not listed. named()
    // works with the path set at the top of this test, so <programs> stands for the whole new
    // chain.
    EXPECT_EQ(records, (std::vector<std::string>{":delete::\"<programs>\\\\Corvexa\"",
                                                 ":delete::\"<programs>\\\\Corvexa\\\\Game\""}));
}

TEST_F(Shortcuts, MeasuringMakesNothingButStillWritesInternetShortcutsIntoExistingFolders)
{
    ASSERT_TRUE(open(R"(
shortcut_strings { string a "Play" string s "Site" }
shortcut { a { string name "a" string file "TARGETDIR:/a.exe" } s { string name "s" string file "http://x.invalid/" } }
start_menu { string dir "" string shortcut_0 "a" string shortcut_1 "s" }
)"));
    // No log and a perform option of 0, so this context only measures.
    context_ptr ctx = make(nullptr, 0);
    shortcuts::create_shortcuts(script_, ctx.get(), "", macros_);
    // A top-level "dir" of "": no launcher shortcut (no folder), the
    // internet shortcut directly in the Programs folder, measuring or not.
    EXPECT_EQ(testing_support::listing(shell_.programs), std::vector<std::string>{"Site.url"});
}

TEST_F(Shortcuts, NoDirMeansNothingAtAll)
{
    // The block sub has a dir of its own and a good shortcut. It must still make nothing, because
    // the walk does not go below a start_menu without a dir.
    ASSERT_TRUE(open(R"(
shortcut_strings { string a "Play" }
shortcut { a { string name "a" string file "TARGETDIR:/a.exe" } }
start_menu { string shortcut_0 "a" sub { string dir "Sub" string shortcut_0 "a" } }
)"));
    context_ptr ctx = make();
    shortcuts::create_shortcuts(script_, ctx.get(), "", macros_);
    EXPECT_TRUE(testing_support::listing(shell_.programs).empty());
}

TEST_F(Shortcuts, AChildBelowAFolderEndingInABackslashGetsOneBackslash)
{
    // In the script the doubled backslash is an escape, so the folder's name ends in one
    // backslash. START_MENU_PROGRAMS_DIR: names the Programs folder explicitly.
    ASSERT_TRUE(open(R"(
shortcut_strings { string a "Play" }
shortcut { a { string name "a" string file "TARGETDIR:/a.exe" } }
start_menu { string dir "START_MENU_PROGRAMS_DIR:/Top\\" docs { string dir "Docs" string shortcut_0 "a" } }
)"));
    context_ptr ctx = make();
    shortcuts::create_shortcuts(script_, ctx.get(), "", macros_);
    EXPECT_TRUE(platform::file_exists(shell_.programs + "\\Top\\Docs\\Play.lnk"));
    bool doubled = false;
    // The file check above cannot tell the two spellings apart, as Windows paths treat a doubled
    // separator like a single one. The targets reported in the events show the path as it was
    // built.
    for (const auto& e : events.events)
        doubled = doubled || e.target.find("\\\\Docs") != std::string::npos;
    EXPECT_FALSE(doubled);
}

TEST_F(Shortcuts, MakeShortcutStatusesEventsAndRecords)
{
    // Without a context the call gives status 5, and the folder call below gives no value.
    EXPECT_EQ(install::install_make_shortcut(nullptr, "a.exe", "x.lnk", nullptr, nullptr, nullptr, 0, 0), 5u);
    EXPECT_FALSE(install::install_make_folder(nullptr, "x", 0));
    std::string log = dir / "install.log";
    context_ptr ctx = make(log.c_str());
    std::size_t before = records_of(log).size();
    // A null program counts as nothing to do: the status is 0, yet no link appears.
    EXPECT_EQ(install::install_make_shortcut(ctx.get(), nullptr, (dir / "n.lnk").c_str(), nullptr, nullptr, nullptr,
                                             0, 0),
              0u);
    EXPECT_FALSE(platform::file_exists(dir / "n.lnk"));
    // A link whose folder is a file cannot be written: status and event 10.
    platform::write_whole_file(dir / "file", "x");
    // The parent in this path is a plain file, so the link can be neither created nor given a
    // folder.
    std::string blocked = dir / "file\\x.lnk";
    EXPECT_EQ(install::install_make_shortcut(ctx.get(), "a.exe", blocked.c_str(), nullptr, nullptr, nullptr, 0, 0),
              10u);
    // Stops the test if there is no such event, since the next line dereferences it.
    ASSERT_TRUE(events.done_for(blocked));
    EXPECT_EQ(events.done_for(blocked)->code, install::event_cannot_write);
    EXPECT_EQ(events.events.back().closing, 1u);
    // A relative program lies below the target directory.
    std::string link = dir / "ok.lnk";
    EXPECT_EQ(install::install_make_shortcut(ctx.get(), "bin\\a.exe", link.c_str(), "-x", nullptr, nullptr, 0, 0), 0u);
    // The working directory, not given here, is taken from the program's own folder: bin\a.exe
    // yields the target directory plus \bin. The icon stays empty.
    EXPECT_EQ(link_fields(link), named("target=" + dir.path() + "\\bin\\a.exe|args=-x|dir=" + dir.path() +
                                       "\\bin|icon=,0"));
    // Just one record more, that of ok.lnk: neither the null program nor the blocked link may
    // leave one.
    EXPECT_EQ(unstamped(records_of(log)).size(), before + 1);
    // Measuring writes no link and no record.
    install::install_set_option(ctx.get(), install::option_perform, 0);
    EXPECT_EQ(install::install_make_shortcut(ctx.get(), "a.exe", (dir / "m.lnk").c_str(), nullptr, nullptr, nullptr,
                                             0, 0),
              0u);
    EXPECT_FALSE(platform::file_exists(dir / "m.lnk"));
    EXPECT_EQ(unstamped(records_of(log)).size(), before + 1);
}

TEST(LauncherCommandLine, QuotesWhatItEmbeds)
{
    // Null values leave out their items, and the backslash in the path is doubled.
    EXPECT_EQ(shortcuts::launcher_command_line("help\\readme.htm", nullptr, nullptr, nullptr).value_or("?"),
              "/e:\"help\\\\readme.htm\"");
    // A value cannot end its item early or add one of its own.
    EXPECT_EQ(shortcuts::launcher_command_line("a\" /e:\"evil", "", "x\\", "w").value_or("?"),
              "/e:\"a\\\" /e:\\\"evil\" /o:\"\" /n:\"x\\\\\" /w:\"w\"");
    // Nothing to pass is an empty command line, not a failure; "?" would show up if there were no
    // value.
    EXPECT_EQ(shortcuts::launcher_command_line(nullptr, nullptr, nullptr, nullptr).value_or("?"), "");
    // 519 characters at most: "/e:", two quotes and the value.
    std::string big(514, 'x');
    // 3 + 2 + 514 = 519, exactly the limit.
    EXPECT_EQ(shortcuts::launcher_command_line(big.c_str(), nullptr, nullptr, nullptr).value_or("").size(), 519u);
    big += "x";
    // One character more makes 520, and the result is no value at all instead of a shortened line.
    EXPECT_FALSE(shortcuts::launcher_command_line(big.c_str(), nullptr, nullptr, nullptr));
}

TEST(ShortcutNames, WhatStaysInItsFolder)
{
    // A dot is fine inside a name, even two in a row, and so are letters outside ASCII.
    for (const char* ok : {"Play Game", "Read.me", "Caf\xe9", "a..b"})
        EXPECT_TRUE(shortcuts::safe_label(ok)) << ok;
    // A label must be a single file name. Device names are refused in any case and also with an
    // extension or a trailing space. Names ending in a dot or space are refused because Windows
    // drops that ending, so the file would get another name.
    for (const char* bad : {"", ".", "..", "a\\b", "a/b", "C:x", "CON", "con.txt", "LPT1", "Com9.lnk", "nul ",
                            "x.", "x ", "a|b", "a*b", "a?b", "a\"b", "a<b", "tab\there"})
        EXPECT_FALSE(shortcuts::safe_label(bad)) << bad;
    // Unlike a label, a folder may have several levels and may start with a known directory word,
    // in any case, and end in a backslash.
    for (const char* ok : {"Corvexa\\Game", "Tools", "START_MENU_PROGRAMS_DIR:\\Game", "desktop:\\", "TARGETDIR:\\Links\\"})
        EXPECT_TRUE(shortcuts::safe_folder(ok)) << ok;
    // Every part of the path is checked, not just the first: a parent step in the middle, dots
    // with a space between them, or a device name as one level is enough. A colon is accepted only
    // after a known directory word, so drive letters and NOSUCH: fail.
    for (const char* bad : {"..\\x", "a\\..\\..\\b", "a\\. .\\b", "C:\\Windows", "c:\\x", "\\\\srv\\share\\x",
                            "DESKTOP:\\..\\x", "NOSUCH:\\x", "x:y", "AUX\\x"})
        EXPECT_FALSE(shortcuts::safe_folder(bad)) << bad;
}

} // namespace
