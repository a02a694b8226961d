// The example game and its patch, through scripts/example_game.sh: the
// game's files are built, release 1.0 is installed into a prefix of the
// test's own and the patch is bound; then the bound patch's own scripts run
// their copies, removals and shortcuts on the installed game in a measuring
// and a performing pass, as the patch job does, and once more on the
// patched game.
#include "driver/driver.h"
#include "install/install.h"
#include "install_fixture.h"
#include "platform/shell.h"
#include "shortcuts/shortcuts.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace install;
using namespace install_test;

namespace {

const std::string game_dir = "C:\\Games\\Example Game";
// Built from game_dir, so it has to stay below it: constants in one source file are initialised in
// the order they are written.
const std::string product_log = game_dir + "\\uninstall\\install.log";
const std::string shared_sound = "C:\\Program Files\\Common Files\\Corvexa\\sound.dll";
const std::string programs = "C:\\users\\Public\\Start Menu\\Programs";

// Single quotes keep spaces and dollar signs literal for the shell. Nothing inside is escaped, so
// the word must hold no single quote itself.
std::string shell_word(const std::string& s) { return "'" + s + "'"; }

class ExampleGame : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::system("command -v i686-w64-mingw32-gcc-posix >/dev/null && command -v zip >/dev/null") != 0)
            GTEST_SKIP() << "the mingw-w64 cross compiler or zip is missing";
        root = testing_support::host_path(testing_support::test_data_dir()) + "/../..";
        work = testing_support::host_path(dir.path());
        std::string patcher = testing_support::host_path(testing_support::built_program("patcher"));
        run_script("build " + shell_word(work + "/game"));
        run_script("pack " + shell_word(work + "/game") + " " + shell_word(patcher) + " " +
                   shell_word(work + "/example-patch"));
        patch = dir / "example-patch";
        offset = driver::find_bound_archive(patch, driver::bound_read);
        ASSERT_NE(offset, 0u);
        macros.install_dir = game_dir;
        macros.executable_path = patch;
        ASSERT_TRUE(platform::files().create_directory(dir / "scripts"));
    }
    void run_script(const std::string& step)
    {
        std::string command = "cd " + shell_word(root) + " && PATCHKIT=" +
                              shell_word(testing_support::host_path(testing_support::built_program("patchkit"))) +
                              " bash scripts/example_game.sh " + step + " >" + shell_word(work + "/script.log") +
                              " 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << step << "\n" << testing_support::read_host_file(work + "/script.log");
    }
    // Release 1.0 into the prefix, which the test then works in.
    void install_into(const std::string& host_prefix)
    {
        run_script("install " + shell_word(host_prefix) + " " + shell_word(work + "/game"));
        use_prefix = std::make_unique<testing_support::ScopedEnv>("WINEPREFIX", host_prefix.c_str());
        fsutil::reset_caches();
        for (std::size_t cut = programs.find('\\', 3); cut != std::string::npos; cut = programs.find('\\', cut + 1))
            platform::files().create_directory(programs.substr(0, cut));
        ASSERT_TRUE(platform::directory_exists(programs) || platform::files().create_directory(programs));
    }
    void TearDown() override
    {
        ldl_close(script);
        use_prefix.reset();
        fsutil::reset_caches();
    }

    context_ptr context(const char* log, std::uint32_t perform)
    {
        std::uint32_t error = 0;
        context_ptr c(install_create(log, &error));
        EXPECT_TRUE(c) << "error " << error;
        if (c) {
            install_set_option(c.get(), option_target_directory, option_text(game_dir.c_str()));
            install_set_option(c.get(), option_archive_offset, offset);
            install_set_option(c.get(), option_perform, perform);
            install_set_option(c.get(), option_source_directory, option_text(dir.path().c_str()));
            install_set_option(c.get(), option_callback, option_function(recorder_t::callback));
            install_set_option(c.get(), option_user_data, option_pointer(&events));
        }
        return c;
    }
    // The language file as setup takes it: out of the bound archive.
    const ldl_t* open_script(const char* language_file)
    {
        context_ptr c = context(nullptr, 1);
        EXPECT_EQ(install_copy(c.get(), (patch + "\\ldl").c_str(), (dir / "scripts").c_str(),
                               copy_from_archive | copy_recurse),
                  0u);
        script = ldl_open((dir / "scripts\\" + language_file).c_str());
        return script;
    }
    // One pass of the job's steps.
    void pass(const char* log, std::uint32_t perform)
    {
        context_ptr c = context(log, perform);
        ASSERT_TRUE(c);
        run_filecopy_directives(script, c.get(), macros);
        run_fileremove_directives(script, c.get(), nullptr);
        install_copy(c.get(), nullptr, "omra.inf", 0);
        shortcuts::create_shortcuts(script, c.get(), log ? log : "", macros);
    }
    std::vector<std::string> fatal_events() const
    {
        std::vector<std::string> out;
        for (const auto& e : events.events)
            if (e.code == event_cannot_write || e.code == event_bad_source || e.code == event_read_error ||
                e.code == event_crc_mismatch)
                out.push_back(e.target + ": " + std::to_string(e.code) + " " + e.detail);
        return out;
    }
    std::vector<std::string> records_of_log()
    {
        std::vector<std::string> out;
        platform::file_ptr f = platform::files().open(product_log, platform::access_read,
                                                      platform::share_read | platform::share_write,
                                                      platform::open_existing);
        if (f)
            read_log_records(*f, log_identifier_size, log_identifier_kind(*f), out);
        return out;
    }
    std::string version_of(const std::string& path) { return fsutil::file_version_copy(path).value_or("(none)"); }
    std::string state()
    {
        std::string out;
        for (const auto& [path, bytes] : snapshot_tree("C:\\"))
            out += path + " " + std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>{}(bytes)) + "\n";
        return out + snapshot_key(platform::hkey_local_machine, "SOFTWARE");
    }

    // Declared first and therefore destroyed last, after the members that may still refer to files
    // in it.
    testing_support::TempDir dir;
    std::string root, work, patch;
    std::uint32_t offset = 0;
    // Empty until install_into, since each test chooses its own prefix.
    std::unique_ptr<testing_support::ScopedEnv> use_prefix;
    // The Programs folder inside the prefix; a bare prefix names none.
    ProgramsShell shell = [] {
        ProgramsShell s;
        s.programs = programs;
        return s;
    }();
    // Holds a reference to shell, so it has to be declared after it; it is then also undone before
    // shell goes away.
    platform::ScopedService<platform::Shell> use_shell{shell};
    macros::macro_context_t macros;
    ldl_t* script = nullptr;
    recorder_t events;
};

TEST_F(ExampleGame, ThePatchBringsRelease11AndItsShortcuts)
{
    ASSERT_NO_FATAL_FAILURE(install_into(work + "/prefix"));
    // What the install step left.
    EXPECT_EQ(version_of(game_dir + "\\ExampleGame.exe"), "1.0.0.0");
    EXPECT_EQ(version_of(game_dir + "\\engine.dll"), "1.0.0.0");
    EXPECT_EQ(shared_count(shared_sound), 1u);
    std::vector<std::string> before = records_of_log();
    for (const auto& r : before)
        EXPECT_EQ(check_record(r).state, record_check_t::valid) << r;
    ASSERT_TRUE(open_script("string_e.ldl"));

    std::string untouched = state();
    pass(nullptr, 0);
    EXPECT_EQ(fatal_events(), std::vector<std::string>{});
    EXPECT_EQ(state(), untouched) << "the measuring pass changed something";

    events.events.clear();
    pass(product_log.c_str(), 1);
    EXPECT_EQ(fatal_events(), std::vector<std::string>{});
    EXPECT_EQ(version_of(game_dir + "\\ExampleGame.exe"), "1.1.0.0");
    EXPECT_EQ(version_of(game_dir + "\\engine.dll"), "1.1.0.0");
    std::string payload = root + "/examples/patch/payload/";
    for (const char* file : {"readme.txt", "data/config.cfg", "data/maps/forest.map", "data/maps/caves/deep.map",
                             "data/maps/caves/lake.map"}) {
        std::string windows = file;
        std::replace(windows.begin(), windows.end(), '/', '\\');
        std::string bytes;
        platform::read_whole_file(game_dir + "\\" + windows, bytes);
        EXPECT_EQ(bytes, testing_support::read_host_file(payload + file)) << file;
    }
    // The files release 1.1 drops go, untouched as they were, and the
    // map's emptied folder with them.
    for (const char* gone : {"\\data\\maps\\old\\swamp.map", "\\data\\controls.cfg", "\\data\\maps\\old"})
        EXPECT_EQ(platform::files().get_attributes(game_dir + gone), platform::invalid_attributes) << gone;
    EXPECT_TRUE(platform::directory_exists(game_dir + "\\data\\maps"));
    // The shared library that was there stays, with one more reference.
    EXPECT_EQ(version_of(shared_sound), "1.0.0.0");
    EXPECT_EQ(shared_count(shared_sound), 2u);

    std::string folder = programs + "\\Corvexa\\Example Game";
    std::vector<std::string> made;
    for (const auto& [path, bytes] : snapshot_tree(programs))
        made.push_back(path);
    EXPECT_EQ(made, (std::vector<std::string>{"Corvexa\\", "Corvexa\\Example Game\\",
                                              "Corvexa\\Example Game\\Example Game.lnk",
                                              "Corvexa\\Example Game\\On the Web\\",
                                              "Corvexa\\Example Game\\On the Web\\Example Game on the Web.url",
                                              "Corvexa\\Example Game\\Read Me.lnk",
                                              "Corvexa\\Example Game\\Uninstall Example Game.lnk"}));
    platform::shell_link_t play;
    ASSERT_TRUE(platform::shell().load_link(folder + "\\Example Game.lnk", play));
    EXPECT_EQ(play.target, game_dir + "\\uninstall\\slaunch.exe");
    EXPECT_EQ(play.arguments.value_or(""), "/e:\"TARGETDIR:/ExampleGame.exe\" /w:\"TARGETDIR:/\"");
    EXPECT_EQ(platform::read_internet_shortcut(folder + "\\On the Web\\Example Game on the Web.url").value_or(""),
              "http://www.example.com/example-game");

    // The log gains what the patch made, nothing it replaced, and stays readable.
    std::vector<std::string> after = records_of_log();
    ASSERT_GE(after.size(), before.size());
    std::vector<std::string> added;
    for (std::size_t i = before.size(); i < after.size(); ++i) {
        EXPECT_EQ(check_record(after[i]).state, record_check_t::valid) << after[i];
        added.push_back(after[i].substr(16));
    }
    std::vector<std::string> expected_added = {
        delete_of(game_dir + "\\data\\maps\\caves\\lake.map"),
        delete_of(shared_sound),
        delete_of(programs + "\\Corvexa"),
        delete_of(folder),
        delete_of(folder + "\\On the Web"),
        delete_of(folder + "\\On the Web\\Example Game on the Web.url"),
        delete_of(folder + "\\Uninstall Example Game.lnk"),
        delete_of(folder + "\\Read Me.lnk"),
        delete_of(folder + "\\Example Game.lnk"),
    };
    std::sort(added.begin(), added.end());
    std::sort(expected_added.begin(), expected_added.end());
    EXPECT_EQ(added, expected_added);

    // Run again on the patched game: nothing is copied over a file of the
    // same version or time, no record or reference is added.
    std::string patched = state();
    events.events.clear();
    pass(product_log.c_str(), 1);
    EXPECT_EQ(fatal_events(), std::vector<std::string>{});
    EXPECT_EQ(records_of_log().size(), after.size());
    EXPECT_EQ(shared_count(shared_sound), 2u);
    for (const char* skipped : {"\\ExampleGame.exe", "\\engine.dll", "\\data\\config.cfg"}) {
        const recorded_t* e = events.done_for(game_dir + skipped);
        ASSERT_TRUE(e) << skipped;
        EXPECT_EQ(e->code, event_skipped) << skipped;
    }
}

// The same in a prefix that Wine made: Wine reads what the install step
// wrote, runs release 1.0, and after the patch release 1.1 (its program
// with its engine).
TEST_F(ExampleGame, WineRunsTheInstalledAndThePatchedGame)
{
    testing_support::WinePrefix wine("example-game-prefix");
    if (!wine.ready())
        GTEST_SKIP() << "Wine is missing";
    ASSERT_NO_FATAL_FAILURE(install_into(wine.path()));
    std::string out;
    EXPECT_EQ(wine.run("wine reg query 'HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\ExampleGame.exe'",
                       &out),
              0);
    EXPECT_NE(out.find("Path    REG_SZ    C:\\Games\\Example Game"), std::string::npos) << out;
    std::string start_game = "cd '" + wine.path() + "/drive_c/Games/Example Game' && wine ExampleGame.exe -quit";
    // The exit code tells which release ran: 10 before the patch, 11 after it.
    EXPECT_EQ(wine.run(start_game), 10);
    // The hive files are written from here next: the prefix's server must be gone.
    ASSERT_EQ(wine.run("wineserver -w"), 0);

    // Another language file than in the first test; its uninstall shortcut is the "entfernen" one
    // looked for below.
    ASSERT_TRUE(open_script("string_g.ldl"));
    pass(nullptr, 0);
    pass(product_log.c_str(), 1);
    // The events were not cleared between the two passes, so this covers both.
    EXPECT_EQ(fatal_events(), std::vector<std::string>{});
    EXPECT_EQ(shared_count(shared_sound), 2u);
    EXPECT_TRUE(platform::file_exists(programs + "\\Corvexa\\Example Game\\Example Game entfernen.lnk"));
    EXPECT_EQ(wine.run(start_game), 11);
    // Wine has to print the same count that shared_count read, which shows that the value written
    // from outside is one Wine understands.
    EXPECT_EQ(wine.run("wine reg query 'HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs'", &out), 0);
    EXPECT_NE(out.find("sound.dll    REG_DWORD    0x2"), std::string::npos) << out;
    wine.run("wineserver -w");
}

} // namespace
