// Whole runs of the native patcher on the example game: release 1.0 put into
// a Wine prefix of each test's own as its installer leaves it, the patch to
// 1.1 bound to the built patcher (or a variant of it: other texts, a damaged
// entry), the patcher run on the terminal with its answers on the input, and
// then the game, its version file, its install log and the registry looked
// at. Linux only: the example game is built and installed by a shell script.
#ifndef _WIN32

#include "file_fakes.h"
#include "run_patcher.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <vector>

using testing_support::TempDir;
using tree_t = std::map<std::string, std::string>;

namespace {

// Windows paths and host paths to the same files both appear below: this folder is
// <prefix>/drive_c/Games/Example Game on the host, so it names a different game for each test,
// according to WINEPREFIX.
const std::string game_dir = "C:\\Games\\Example Game";
const std::string product_log = game_dir + "\\uninstall\\install.log";
const std::string game_key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvexa\\Example Game";

// These texts must match the example patch's own word for word. Several tests check that one is
// absent, and such a check would pass unnoticed if the wording here drifted from the script's.
const char* const successful = "Example Game was updated to version 1.10.";
const char* const unsuccessful = "Example Game could not be updated.";
const char* const welcome = "This will update Example Game to version 1.10. Continue?";
const char* const unnecessary = "Example Game is already up to date.";
const char* const restart_text = "They will be replaced when Windows restarts.";

std::string quote(const std::string& s) { return e2e::shell_quote(s); }

using e2e::outcome_t;

// A shell command's exit code and everything it printed.
outcome_t shell(const std::string& command)
{
    outcome_t result;
    // In a pipeline the appended redirection belongs to the last program, and the exit code is
    // that program's too. For run() both therefore come from the patcher and not from the printf
    // that feeds it.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return result;
    char chunk[4096];
    std::size_t n;
    // Read to the end before pclose, which closes the pipe and would cut off a program still
    // writing. The count from fread is appended, so zero bytes in the output survive.
    while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0)
        result.said.append(chunk, n);
    int status = pclose(p);
    // pclose gives a wait status, not an exit code: an exit with 6 has to be unpacked to 6. A
    // shell that did not exit normally counts as -1, which no test expects.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The game and its patch are built once for the suite, since that is slow, and kept in the static
// members; each test then installs release 1.0 into a prefix of its own, so what one run changes
// is not seen by the next test.
class JobE2E : public ::testing::Test {
protected:
    // Each early return leaves ready_ false, which turns into a skip of every test in SetUp
    // instead of a failure.
    static void SetUpTestSuite()
    {
        if (std::system("command -v i686-w64-mingw32-gcc-posix >/dev/null && command -v zip >/dev/null") != 0)
            return;
        work_ = std::make_unique<TempDir>();
        root_ = testing_support::host_path(testing_support::test_data_dir()) + "/../..";
        std::string w = testing_support::host_path(work_->path());
        build_ = w + "/game";
        base_patch_ = w + "/example-patch";
        // The pack step runs only if the build succeeded, so one exit code covers both. Packing
        // must also leave the archive beside the patch, as example-patch.zip: variant() starts
        // from it.
        outcome_t made = shell(script("build " + quote(build_)) + " && " +
                               script("pack " + quote(build_) + " " + quote(host_program("patcher")) + " " +
                                      quote(base_patch_)));
        if (made.exit_code != 0) {
            // Printed here because the skip message in SetUp names only the possible causes, not
            // the actual one.
            std::fprintf(stderr, "%s\n", made.said.c_str());
            return;
        }
        // Set last, once both the build and the bound patch exist.
        ready_ = true;
    }
    static void TearDownTestSuite() { work_.reset(); }

    void SetUp() override
    {
        if (!ready_)
            GTEST_SKIP() << "the mingw-w64 cross compiler or zip is missing, or the example game did not build";
        prefix = testing_support::host_path(dir.path()) + "/prefix";
        outcome_t installed = shell(script("install " + quote(prefix) + " " + quote(build_)));
        // A fatal failure in SetUp keeps the test body from running, so no test patches a
        // half-installed game.
        ASSERT_EQ(installed.exit_code, 0) << installed.said;
        use_prefix = std::make_unique<testing_support::ScopedEnv>("WINEPREFIX", prefix.c_str());
        before = game();
    }
    void TearDown() override { use_prefix.reset(); }

    static std::string host_program(const char* name)
    {
        return testing_support::host_path(testing_support::built_program(name));
    }
    // Each step brings its own change of folder and its own PATCHKIT, so two of them can be joined
    // with && in one command. The step is pasted in as it is; callers quote its arguments.
    static std::string script(const std::string& step)
    {
        return "cd " + quote(root_) + " && PATCHKIT=" + quote(host_program("patchkit")) +
               " bash scripts/example_game.sh " + step;
    }
    outcome_t patchkit(const std::string& arguments) const
    {
        return shell("WINEPREFIX=" + quote(prefix) + " " + quote(host_program("patchkit")) + " " + arguments);
    }

    // The patch bound to the patcher, with other texts or a damaged entry.
    std::string variant(const std::vector<std::string>& texts, const std::string& damaged = "")
    {
        // Numbered from 1, so that a test which makes several variants, one for each case, does
        // not write over an earlier one.
        std::string out = testing_support::host_path(dir.path()) + "/variant" + std::to_string(++variants);
        // Three stages joined by &&: a copy of the base archive with the texts changed, that copy
        // bound to the patcher, and then, if asked for, one entry damaged. The damage comes after
        // the binding, so patchkit bind still reads an intact archive.
        std::string command = "python3 " + quote(root_ + "/tests/e2e/patch_variant.py") + " " +
                              quote(base_patch_ + ".zip") + " " + quote(out + ".zip");
        for (const auto& t : texts)
            command += " --text " + quote(t);
        command += " && " + quote(host_program("patchkit")) + " bind " + quote(host_program("patcher")) + " " +
                   quote(out + ".zip") + " -o " + quote(out) + " --force";
        if (!damaged.empty())
            command += " && python3 " + quote(root_ + "/tests/e2e/patch_variant.py") + " --damage " + quote(out) +
                       " " + quote(damaged);
        outcome_t made = shell(command);
        // An EXPECT, because an ASSERT cannot be used in a function that returns a value. The path
        // is returned even after a failure.
        EXPECT_EQ(made.exit_code, 0) << made.said;
        return out;
    }
    // Runs `patch` from its own folder with `answers` (lines) on its input.
    outcome_t run(const std::string& patch, const std::string& arguments = "", const std::string& answers = "y")
    {
        // The patcher starts in its own folder, the one where the launcher test puts its program.
        // `patch` must be a host path with a slash in it.
        std::string folder = patch.substr(0, patch.rfind('/'));
        // The answers are one argument to printf, which adds the last newline: "y" becomes one
        // line and then the end of the input, "" becomes a single empty line. Several answers need
        // newlines between them.
        return shell("cd " + quote(folder) + " && printf '%s\\n' " + quote(answers) + " | WINEPREFIX=" + quote(prefix) +
                     " " + quote(patch) + " " + arguments);
    }
    tree_t game() const { return testing_support::snapshot_tree(game_dir); }
    std::string release_file(const char* release, const char* name) const
    {
        return testing_support::read_host_file(build_ + "/release-" + release + "/" + name);
    }
    std::string version_file() const
    {
        std::string text;
        platform::read_whole_file(game_dir + "\\omra.inf", text);
        return text;
    }
    // Changes the first occurrence only and takes the snapshot `before` again, so that a later
    // comparison measures what the patcher did and not this edit. A failed ASSERT in here leaves
    // this helper, not the calling test.
    void set_version_file(const std::string& from, const std::string& to)
    {
        std::string text = version_file();
        std::size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        ASSERT_TRUE(platform::write_whole_file(game_dir + "\\omra.inf", text));
        before = game();
    }
    // The game is release 1.1 as the patch makes it.
    void expect_patched()
    {
        // A file missing from the snapshot reads as an empty string through [] and so fails its
        // comparison. The comparisons sit inside EXPECT_TRUE to keep whole binaries out of the
        // failure message.
        tree_t now = game();
        EXPECT_TRUE(now["ExampleGame.exe"] == release_file("1.1", "ExampleGame.exe")) << "ExampleGame.exe";
        EXPECT_TRUE(now["engine.dll"] == release_file("1.1", "engine.dll")) << "engine.dll";
        // The readme is compared with the patch's payload, not with the 1.1 release as the two
        // programs are.
        EXPECT_TRUE(now["readme.txt"] == testing_support::read_host_file(root_ + "/examples/patch/payload/readme.txt")) << "readme.txt";
        EXPECT_EQ(now.count("data\\maps\\caves\\lake.map"), 1u);
        EXPECT_NE(version_file().find("Version=1.10"), std::string::npos) << version_file();
        outcome_t check = patchkit("log check " + quote(testing_support::host_path(product_log)));
        EXPECT_EQ(check.exit_code, 0) << check.said;
        // The settings' subkey carried over to the new version, values and all.
        outcome_t key = patchkit("reg query " + quote(game_key));
        // An empty answer would pass this check as well; the query of the 1.10 subkey below is
        // what proves that the settings are still there.
        EXPECT_EQ(key.said.find("Example Game\\1.00"), std::string::npos) << key.said;
        outcome_t settings = patchkit("reg query " + quote(game_key + "\\1.10"));
        EXPECT_NE(settings.said.find("PlayerName"), std::string::npos) << settings.said;
        EXPECT_NE(settings.said.find("1.10"), std::string::npos) << settings.said;
    }

    TempDir dir;
    std::string prefix;
    std::unique_ptr<testing_support::ScopedEnv> use_prefix;
    tree_t before;
    int variants = 0;

    // Shared by all tests of the suite and set only in SetUpTestSuite. Tests must leave
    // base_patch_ and its folder as they found them.
    static inline std::unique_ptr<TempDir> work_;
    static inline std::string root_, build_, base_patch_;
    static inline bool ready_ = false;
};

TEST_F(JobE2E, ThePatchIsAppliedAndASecondRunFindsTheGameCurrent)
{
    outcome_t first = run(base_patch_);
    // The patcher's exit codes as these tests pin them: 1 for a game that is now, or already was,
    // current; 2 for one that waits for a restart; 0 for a patch that failed; 6 for a refusal; 7
    // for a declined welcome.
    EXPECT_EQ(first.exit_code, 1) << first.said;
    EXPECT_NE(first.said.find(welcome), std::string::npos) << first.said;
    EXPECT_NE(first.said.find(successful), std::string::npos) << first.said;
    expect_patched();
    // New files are in the product's log for the uninstall.
    outcome_t dump = patchkit("log dump " + quote(testing_support::host_path(product_log)));
    EXPECT_NE(dump.said.find("lake.map"), std::string::npos) << dump.said;
    EXPECT_NE(dump.said.find("omra.inf"), std::string::npos) << dump.said;

    tree_t patched = game();
    outcome_t second = run(base_patch_);
    // The same code as the first run, so only the texts and the unchanged files show that nothing
    // was applied again.
    EXPECT_EQ(second.exit_code, 1) << second.said;
    EXPECT_NE(second.said.find(unnecessary), std::string::npos) << second.said;
    EXPECT_EQ(second.said.find(successful), std::string::npos) << second.said;
    EXPECT_TRUE(game() == patched);
}

TEST_F(JobE2E, ARunThatDoesNotApplyChangesNothing)
{
    struct case_t {
        const char* what;
        // Empty means the base patch itself is run and no variant is made.
        std::vector<std::string> texts;       // the patch's variant
        std::pair<std::string, std::string> inf; // a change to the version file
        std::string answers;
        int exit_code;
        std::string said;
    };
    // The installed version file meets all of these conditions, and each case using them breaks
    // just one, so the refusal must come from that one. For the branch, 1 to 2 is allowed and the
    // case sets 3.
    const std::vector<std::string> checks = {
        "szValidPlatform_0=Windows",      "szValidLanguage=1",          "szQA_0=RETAIL",
        "szValidBranchLow=1",        "szValidBranchHigh=2",        "szWrongPlatform=Not for this platform.",
        "szWrongBranch=Not for this branch.",
    };
    // In the last two cases the game's files are in place and only the uninstall key is not found.
    // They differ in szDisplayFromVersion: with 0.0 the text leaves out the old version, otherwise
    // it says "Example Game 1.00".
    const case_t cases[] = {
        {"welcome declined", {}, {}, "n", 7, welcome},
        {"an older version", {}, {"Version=1.00", "Version=0.90"}, "y", 6,
         "This update needs Example Game 1.00 or later"},
        {"another platform", checks, {"Platform=Windows", "Platform=Amiga"}, "y", 6, "Not for this platform."},
        {"another language", checks, {"Language=1", "Language=2"}, "y", 6, "not meant for this language version"},
        {"another build code", checks, {"QA=RETAIL", "QA=BETA"}, "y", 6, "not meant for this language version"},
        {"another branch", checks, {"Branch=1", "Branch=3"}, "y", 6, "Not for this branch."},
        {"not installed, the B text", {"szUninstallKey=No Such Game"}, {}, "y", 6,
         "Example Game 1.00 was not found on this computer, so the update to version 1.10 cannot be installed."},
        {"not installed, the A text",
         {"szUninstallKey=No Such Game", "szDisplayFromVersion=0.0"}, {}, "y", 6,
         "Example Game was not found on this computer, so the update to version 1.10 cannot be installed."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        std::string original = version_file();
        if (!k.inf.first.empty())
            set_version_file(k.inf.first, k.inf.second);
        outcome_t r = run(k.texts.empty() ? base_patch_ : variant(k.texts), "", k.answers);
        EXPECT_EQ(r.exit_code, k.exit_code) << r.said;
        EXPECT_NE(r.said.find(k.said), std::string::npos) << r.said;
        EXPECT_EQ(r.said.find(successful), std::string::npos) << r.said;
        // A refusal is not a failed patch: neither closing text may appear.
        EXPECT_EQ(r.said.find(unsuccessful), std::string::npos) << r.said;
        EXPECT_TRUE(game() == before);
        outcome_t key = patchkit("reg query " + quote(game_key + "\\1.00"));
        EXPECT_NE(key.said.find("PlayerName"), std::string::npos) << key.said;
        // Puts the version file back and renews the snapshot, so that the next case starts from
        // release 1.0 and its own edit finds the text it replaces.
        ASSERT_TRUE(platform::write_whole_file(game_dir + "\\omra.inf", original));
        before = game();
    }
}

TEST_F(JobE2E, AFileInUseWaitsForTheRestartAndThePendingApplyCompletesTheGame)
{
    // The readme: a plain copy (a file under the version rule that cannot
    // even be read is another matter).
    fsutil_test::HeldOpen held(dir, game_dir + "\\readme.txt");
    // Without the hold in place before the run, the readme would simply be replaced and nothing
    // would be left for the restart.
    ASSERT_TRUE(held.ready());
    outcome_t r = run(base_patch_); // the restart question: later, at the end of the input
    EXPECT_EQ(r.exit_code, 2) << r.said;
    EXPECT_NE(r.said.find(successful), std::string::npos) << r.said;
    EXPECT_NE(r.said.find(restart_text), std::string::npos) << r.said;
    // Released before the snapshot below reads the readme and before the pending apply has to
    // replace it.
    held.release();
    // The state between the two steps: the readme is still the old one while the engine is already
    // new.
    EXPECT_EQ(game()["readme.txt"], before["readme.txt"]);
    EXPECT_TRUE(game()["engine.dll"] == release_file("1.1", "engine.dll")) << "engine.dll";
    outcome_t listed = patchkit("pending list");
    EXPECT_NE(listed.said.find("readme.txt"), std::string::npos) << listed.said;
    outcome_t applied = patchkit("pending apply");
    EXPECT_EQ(applied.exit_code, 0) << applied.said;
    expect_patched();
}

TEST_F(JobE2E, ADamagedEntryStopsThePatchAndKeepsTheFileItWasToReplace)
{
    testing_support::tree_state_t old = testing_support::snapshot_state(game_dir);
    // No texts are changed, so the damaged entry is the only difference from the patch that
    // succeeds in the first test.
    outcome_t r = run(variant({}, "engine.dll"));
    EXPECT_EQ(r.exit_code, 0) << r.said;
    EXPECT_NE(r.said.find("The update is damaged: engine.dll could not be read."), std::string::npos) << r.said;
    EXPECT_NE(r.said.find(unsuccessful), std::string::npos) << r.said;
    // The copies before it (the readme, the maps, the program) are rolled
    // back with the rest: the game, its install log and its version file are
    // as they were, each file's bytes, size, times and attributes; nothing
    // set aside, no journal, no scratch file is left.
    EXPECT_EQ(testing_support::state_difference(old, testing_support::snapshot_state(game_dir)), "");
    outcome_t check = patchkit("log check " + quote(testing_support::host_path(product_log)));
    EXPECT_EQ(check.exit_code, 0) << check.said;
    outcome_t key = patchkit("reg query " + quote(game_key + "\\1.00"));
    EXPECT_NE(key.said.find("PlayerName"), std::string::npos) << key.said;
}

TEST_F(JobE2E, ForcedModeAsksNothingAndSaysNothing)
{
    // The input holds one empty line and no "y", so the run cannot owe its success to an answer.
    outcome_t r = run(base_patch_, "-forced", "");
    EXPECT_EQ(r.exit_code, 1) << r.said;
    EXPECT_EQ(r.said.find(welcome), std::string::npos) << r.said;
    EXPECT_EQ(r.said.find(successful), std::string::npos) << r.said;
    expect_patched();
}

// A native program standing in for a running game or launcher: started in
// the background from its file, ended by its process id.
class Running {
public:
    Running(const std::string& host_file, int seconds, const std::string& pid_file) : pid_file_(pid_file)
    {
        // The copy of sleep runs under the file's own name, which is how it passes for the game or
        // the launcher. The subshell puts it in the background, so system() returns at once, and
        // started() means that the copy was made and the process id written.
        std::string command = "cp /bin/sleep " + quote(host_file) + " && (" + quote(host_file) + " " +
                              std::to_string(seconds) + " >/dev/null 2>&1 & echo $! > " + quote(pid_file) + ")";
        started_ = std::system(command.c_str()) == 0;
    }
    // The program may have ended by itself by now, as the one of two seconds has; the message from
    // kill is dropped for that reason.
    ~Running() { std::system(("kill $(cat " + quote(pid_file_) + ") 2>/dev/null").c_str()); }
    bool started() const { return started_; }

private:
    std::string pid_file_;
    bool started_ = false;
};

TEST_F(JobE2E, ForcedModeWaitsForTheRunningGame)
{
    const std::string exe = prefix + "/drive_c/Games/Example Game/ExampleGame.exe";
    const std::string waiting = "Waiting for Example Game to close...";
    const std::string still_running = "Example Game is still running.";
    struct case_t {
        const char* what;
        int seconds; // how long the game runs on
        int exit_code;
        bool patched;
    };
    // The two durations must lie on either side of the patcher's wait: 2 seconds end within it, 60
    // outlast its last check.
    const case_t cases[] = {
        {"the game keeps running past the last check", 60, 0, false},
        {"the game ends during the wait", 2, 1, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Scoped to one case: the program is killed before the next case copies a new one to the
        // same path.
        Running game_runs(exe, k.seconds, testing_support::host_path(dir / "game.pid"));
        ASSERT_TRUE(game_runs.started());
        // Taken again because the game's program has just been overwritten with the copy of sleep.
        before = game();
        outcome_t r = run(base_patch_, "-forced", "");
        EXPECT_EQ(r.exit_code, k.exit_code) << r.said;
        EXPECT_NE(r.said.find(waiting), std::string::npos) << r.said;
        // The text must appear exactly when the game was not patched, so one comparison serves
        // both cases.
        EXPECT_EQ(r.said.find(still_running) != std::string::npos, !k.patched) << r.said;
        tree_t now = game();
        if (k.patched)
            EXPECT_TRUE(now["engine.dll"] == release_file("1.1", "engine.dll"));
        else
            EXPECT_TRUE(now == before);
    }
}

TEST_F(JobE2E, ARunningLauncherBesideThePatcherMeansForcedMode)
{
    std::string folder = base_patch_.substr(0, base_patch_.rfind('/'));
    Running launcher(folder + "/launcher.exe", 60, testing_support::host_path(dir / "launcher.pid"));
    ASSERT_TRUE(launcher.started());
    // No -forced here: the launcher is the only thing that can have silenced the questions.
    outcome_t r = run(base_patch_, "", "");
    // The folder belongs to the whole suite, so the file goes before anything is checked. The
    // running program does not need it any more, and its destructor finds it by process id.
    std::remove((folder + "/launcher.exe").c_str());
    EXPECT_EQ(r.exit_code, 1) << r.said;
    EXPECT_EQ(r.said.find(welcome), std::string::npos) << r.said;
    EXPECT_EQ(r.said.find(successful), std::string::npos) << r.said;
    expect_patched();
}

// Obstacles that a restart cannot clear either stop the patch in the
// measuring pass, before anything is touched, with the obstructed-file text
// naming them: never "restart needed" for a file nobody can replace, never
// success for a file under the version rule that was passed over unread.
TEST_F(JobE2E, ObstaclesThatARestartCannotClearStopThePatchBeforeAnythingIsTouched)
{
    const std::string host_game = prefix + "/drive_c/Games/Example Game";
    struct case_t {
        const char* what;
        const char* named; // the path the obstructed-file text names, below the game
        std::string as_user; // a command prefix that runs the patcher as another user
    };
    // The groups are cleared as well, since a group kept from the calling user could still give
    // access to the file.
    const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    // How each obstacle is made follows from the entry: "held" in its description means an open
    // handle, no as_user means an immutable path, and anything else runs the patcher as another
    // user.
    const case_t cases[] = {
        {"under the version rule, held open without sharing", "engine.dll", ""},
        {"an immutable file", "readme.txt", ""},
        {"an immutable folder", "data\\maps", ""},
        {"a file that its owner may write but this user may not", "readme.txt", nobody},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // A fresh game for each case.
        outcome_t installed = shell("rm -rf " + quote(prefix) + " && " +
                                    script("install " + quote(prefix) + " " + quote(build_)));
        ASSERT_EQ(installed.exit_code, 0) << installed.said;
        before = game();
        std::string named = game_dir + "\\" + k.named;
        // The same path as the host knows it: data\maps becomes data/maps below the prefix's
        // drive_c.
        std::string host_named = host_game + "/" + k.named;
        std::replace(host_named.begin(), host_named.end(), '\\', '/');
        // Declared outside the branches so that the obstacle lasts through the run; at most one of
        // the two is set.
        std::unique_ptr<fsutil_test::HeldOpen> held;
        std::unique_ptr<fsutil_test::Immutable> frozen;
        std::string patch = base_patch_, run_as;
        if (std::string(k.what).find("held") != std::string::npos) {
            held = std::make_unique<fsutil_test::HeldOpen>(dir, named);
            ASSERT_TRUE(held->ready());
        } else if (k.as_user.empty()) {
            frozen = std::make_unique<fsutil_test::Immutable>(host_named);
            if (!frozen->done()) {
                // Only this case is passed over: GTEST_SKIP would leave the test and drop the
                // cases after it.
                std::printf("[  SKIPPED ] %s: %s\n", k.what, frozen->why().c_str());
                continue;
            }
        } else {
            // Everything the run needs is the other user's, except the one
            // file (root's, 0644).
            std::string home = testing_support::host_path(dir.path()) + "/as-user";
            // The order matters: the recursive chown hands over the whole prefix, and only then
            // does the readme go back to root. The patch is copied because the suite's folder may
            // be closed to the other user, and the test's own folder is opened for passing
            // through.
            outcome_t made = shell("getent passwd 65534 >/dev/null && command -v setpriv >/dev/null && [ \"$(id -u)\" = 0 ]"
                                   " && mkdir -p " + quote(home + "/tmp") + " && cp " + quote(base_patch_) + " " +
                                   quote(home + "/patch") + " && chmod 755 " + quote(testing_support::host_path(dir.path())) +
                                   " && chown -R 65534:65534 " + quote(home) + " " + quote(prefix) + " && chown 0:0 " +
                                   quote(host_game + "/readme.txt") + " && chmod 644 " + quote(host_game + "/readme.txt"));
            if (made.exit_code != 0) {
                std::printf("[  SKIPPED ] %s: needs root, setpriv and uid 65534: %s\n", k.what, made.said.c_str());
                continue;
            }
            patch = home + "/patch";
            // Ends in a space, as the quoted patch follows directly. TMPDIR points to a folder
            // that the other user can write.
            run_as = "TMPDIR=" + quote(home + "/tmp") + " " + k.as_user;
        }
        std::string folder = patch.substr(0, patch.rfind('/'));
        outcome_t r = shell("cd " + quote(folder) + " && printf 'y\\n' | WINEPREFIX=" + quote(prefix) + " " + run_as +
                            quote(patch));
        // Lifted before the checks, because the snapshot has to read the held file, and before the
        // next case, whose rm -rf could not remove an immutable one.
        held.reset();
        frozen.reset();
        EXPECT_EQ(r.exit_code, 0) << r.said;
        EXPECT_NE(r.said.find(named + " cannot be replaced"), std::string::npos) << r.said;
        EXPECT_EQ(r.said.find(restart_text), std::string::npos) << r.said;
        EXPECT_EQ(r.said.find(successful), std::string::npos) << r.said;
        EXPECT_TRUE(game() == before);
        // Nothing may be left waiting for a restart either, since a restart would not clear these
        // obstacles.
        outcome_t listed = patchkit("pending list");
        EXPECT_EQ(listed.said.find("Example Game"), std::string::npos) << listed.said;
    }
}

} // namespace

#endif
