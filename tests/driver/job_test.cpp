// The patch job against a real bound archive and a game directory of the
// test's own: both passes, every way a pass ends (a target in the way, a
// damaged entry, Cancel in either pass, a file in use), the product log and
// its absence, with the real progress callback and a user interface that
// records its boxes and answers the Cancel question on the pumping thread.
#include "driver/driver.h"
#include "install/journal.h"
#include "platform/pending_renames.h"

#include "file_fakes.h"
#include "archive_fixture.h"
#include "delta_fixture.h"
#include "install_fixture.h"
#include "recording_ui.h"
#include "ui/ui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

using install_test::SavedPendingList;
using testing_support::TempDir;
using tree_t = std::map<std::string, std::string>;

namespace {

const std::string patcher_code = "MZ stand-in for the patcher's code";

// The game before the patch, and the patch's entries.
const tree_t installed = {{"a.dat", "old a"}, {"b.dat", "old b, which must survive"}, {"c.dat", "old c"}};
const tree_t patched = {{"a.dat", "new a, a little longer"}, {"b.dat", "new b"}, {"c.dat", "new c"}, {"d.dat", "new d"}};

// One copy per file, in name order, so that a test knows what ran before what.
const char* const script_text = R"(global_strings
{
    string szPatchObstructed "Cannot write %s"
    string szPatchCorrupt "Damaged: %s"
    string szPatchAborted "Patch stopped"
}
filecopy
{
    copy_0 { string src "a.dat" string dest "a.dat" }
    copy_1 { string src "b.dat" string dest "b.dat" }
    copy_2 { string src "c.dat" string dest "c.dat" }
    copy_3 { string src "d.dat" string dest "d.dat" }
}
)";

// Boxes recorded and answered; work handed to the pumping thread (the
// Cancel question, as the status window's button asks it) and waited for,
// as a sent window message is.
class JobUi : public testing_support::RecordingUi {
public:
    int question_answer = platform::id_yes;
    std::atomic<int> pumps{0};

    bool throw_at_box = false; // a box that fails with an exception of its own kind
    // Cancel pressed as the job's last event has passed: the question is
    // open (and then answered) while the worker ends.
    bool cancel_as_job_ends = false;

    JobUi()
    {
        answer = [this](const box_t& box) {
            if (throw_at_box)
                throw std::runtime_error("no window for the box");
            return (box.type & 0x0F) == platform::mb_yes_no ? question_answer : platform::id_ok;
        };
    }
    void pump_until(bool (*ended)(void*), void* context, const platform::status_view_t* view) override
    {
        ++pumps;
        view_ = view;
        while (!ended(context)) {
            if (request_.load() == 1) {
                if (view_)
                    ui::cancel_question(nullptr, *view_);
                request_.store(2);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (cancel_as_job_ends && view_)
            ui::cancel_question(nullptr, *view_);
        view_ = nullptr;
    }
    // From the job's threads: the Cancel button is pressed now, and this
    // returns once the question has been answered.
    void press_cancel()
    {
        request_.store(1);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (request_.load() != 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    std::atomic<int> request_{0};
    const platform::status_view_t* view_ = nullptr;
};

// Calls `hook` the first time the engine touches a path ending in `name`
// while the patching flag equals `pass`.
class TouchHook : public fsutil_test::FilesForwarder {
public:
    std::string name;
    std::uint32_t pass = 0;
    const platform::job_flags_t* flags = nullptr;
    std::function<void()> hook;
    std::atomic<bool> fired{false};

    platform::file_ptr open(std::string_view path, std::uint32_t access, std::uint32_t share,
                            platform::disposition_t disposition, std::uint32_t attributes) override
    {
        touch(path);
        return inner_.open(path, access, share, disposition, attributes);
    }
    std::uint32_t get_attributes(std::string_view path) override
    {
        touch(path);
        return inner_.get_attributes(path);
    }
    bool move_file(std::string_view from, std::string_view to, bool replace) override
    {
        touch(to);
        return inner_.move_file(from, to, replace);
    }

private:
    void touch(std::string_view path)
    {
        if (!hook || fired.load() || path.size() < name.size() || flags->patching.load() != pass)
            return;
        std::string_view end = path.substr(path.size() - name.size());
        if (!std::equal(end.begin(), end.end(), name.begin(), name.end(),
                        [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return;
        if (!fired.exchange(true))
            hook();
    }
};

// The install tests' directory and registry of its own, a game in it.
class PatchJob : public install_test::InstallTest {
protected:
    void SetUp() override
    {
        InstallTest::SetUp();
        saved = std::make_unique<SavedPendingList>();
        game = dir / "game";
        reinstall();
        bind(entries_of(patched));
        load_script(script_text);
        state.install_directory = game;
        state.product_log_path = game + "\\Uninstall\\prod.log";
        state.status_view.safe_warning = "Nothing changed yet. Stop?";
        state.status_view.mishmash_warning = "Stopping now leaves a mixed game. Stop?";
        state.status_view.flags = state.flags.get();
    }
    void TearDown() override
    {
        ldl_set_patch_script(nullptr);
        platform::apply_pending_renames(); // staged files are in this test's directory
        saved.reset();
        InstallTest::TearDown();
    }

    // The game as it was before the patch.
    void reinstall()
    {
        for (const auto& [name, bytes] : installed)
            dir.write("game/" + name, bytes);
        platform::files().delete_file(game + "\\d.dat");
    }
    static std::vector<archive_test::zip_entry> entries_of(const tree_t& files)
    {
        std::vector<archive_test::zip_entry> out;
        for (const auto& [name, bytes] : files)
            out.push_back({name, bytes});
        return out;
    }
    void bind(const std::vector<archive_test::zip_entry>& entries)
    {
        state.executable_path = dir.write("patch.exe", archive_test::build_zip(entries, patcher_code));
        state.archive_offset = static_cast<std::uint32_t>(patcher_code.size());
    }
    void load_script(const std::string& text)
    {
        ldl_set_patch_script(nullptr);
        state.patch_script.reset(ldl_open(scripts.write("string.ldl", text).c_str()));
        ASSERT_TRUE(state.patch_script);
        ldl_set_patch_script(state.patch_script.get());
        state.texts = {};
        state.texts.szPatchObstructed = global_string("szPatchObstructed");
        state.texts.szPatchCorrupt = global_string("szPatchCorrupt");
        state.texts.szPatchAborted = global_string("szPatchAborted");
    }
    int run()
    {
        platform::ScopedService<platform::Ui> use(ui);
        int result = driver::run_patch_job(state);
        // As the run does once its version record is written.
        if (result != driver::job_failed)
            driver::finish_journal(state);
        EXPECT_FALSE(platform::file_exists(install::journal_path(game)));
        return result;
    }
    // The game's files, the product log's folder left out.
    tree_t game_files() const
    {
        tree_t out;
        for (const auto& [path, bytes] : testing_support::snapshot_tree(game))
            if (path.rfind("Uninstall", 0) != 0)
                out[path] = bytes;
        return out;
    }
    std::vector<std::string> log_records()
    {
        std::vector<std::string> out;
        platform::file_ptr f = platform::files().open(state.product_log_path, platform::access_read,
                                                      platform::share_read | platform::share_write,
                                                      platform::open_existing);
        if (f)
            install::read_log_records(*f, install::log_identifier_size, install::log_identifier_kind(*f), out);
        return out;
    }
    bool logged(const std::string& name)
    {
        std::string wanted = install::escape_log_path(game + "\\" + name);
        for (const auto& r : log_records())
            if (r.find(wanted) != std::string::npos)
                return true;
        return false;
    }
    std::vector<std::string> box_texts() const { return ui.texts(); }

    TempDir scripts;
    std::unique_ptr<SavedPendingList> saved;
    std::string game;
    driver::run_state_t state;
    JobUi ui;
};

TEST_F(PatchJob, BothPassesPatchEveryFileAndRecordItInTheProductLog)
{
    EXPECT_EQ(run(), driver::job_done);
    tree_t want = patched;
    EXPECT_EQ(game_files(), want);
    EXPECT_EQ(box_texts(), std::vector<std::string>{});
    // What the patch made is recorded for the uninstall; what it replaced
    // was the product's already.
    for (const char* name : {"d.dat", "omra.inf"})
        EXPECT_TRUE(logged(name)) << name;
    for (const char* name : {"a.dat", "b.dat", "c.dat"})
        EXPECT_FALSE(logged(name)) << name;

    // The bar is measured against the sizing pass's total and ends full.
    EXPECT_GT(state.flags->grand_total.load(), 0u);
    EXPECT_EQ(state.flags->last_percent.load(), 100);
    EXPECT_FALSE(ui.redraws.empty());
    EXPECT_EQ(state.flags->patching.load(), 0u);
    EXPECT_EQ(state.flags->restart_needed.load(), 0u);
    EXPECT_EQ(ui.pumps.load(), 1);
    EXPECT_TRUE(platform::pending_renames().empty());
}

TEST_F(PatchJob, ATargetInTheWayStopsTheSizingPassBeforeAnythingIsTouched)
{
    // A folder with a file in it stands where b.dat should go, whether the
    // file is copied by name or as part of a whole folder.
    const std::string whole_folder = std::string(script_text).substr(0, std::string(script_text).find("filecopy")) +
                                     "filecopy\n{\n    copy_0 { string src \"\" string dest \"\" string recurse \"\" }\n}\n";
    struct case_t {
        const char* what;
        std::string script;
    } cases[] = {{"one copy per file", script_text}, {"the archive's root, recursively", whole_folder}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        load_script(k.script);
        reinstall();
        ASSERT_TRUE(platform::files().delete_file(game + "\\b.dat"));
        dir.write("game/b.dat/keep.txt", "kept");
        ui.shown.clear();
        ui.redraws.clear();
        state.flags = std::make_unique<platform::job_flags_t>();
        tree_t before = game_files();
        EXPECT_EQ(run(), driver::job_failed);
        EXPECT_EQ(game_files(), before);
        EXPECT_FALSE(platform::file_exists(state.product_log_path));
        ASSERT_EQ(ui.shown.size(), 1u);
        EXPECT_EQ(ui.shown[0].text, "Cannot write " + game + "\\b.dat");
        EXPECT_EQ(ui.shown[0].caption, "Patch stopped");
        // No patching pass: nothing drawn.
        EXPECT_TRUE(ui.redraws.empty());
        EXPECT_EQ(state.flags->last_percent.load(), -1);
        testing_support::remove_tree(game + "\\b.dat");
    }
    // An empty folder holds nothing to lose: it makes way for the file.
    load_script(whole_folder);
    reinstall();
    ASSERT_TRUE(platform::files().delete_file(game + "\\b.dat"));
    ASSERT_TRUE(platform::files().create_directory(game + "\\b.dat"));
    ui.shown.clear();
    state.flags = std::make_unique<platform::job_flags_t>();
    EXPECT_EQ(run(), driver::job_done);
    EXPECT_EQ(game_files(), patched);
    EXPECT_EQ(box_texts(), std::vector<std::string>{});
}

TEST_F(PatchJob, ADamagedEntryKeepsTheFileItWasToReplace)
{
    std::vector<archive_test::zip_entry> entries = entries_of(patched);
    entries[1].crc = archive_test::crc32_of(entries[1].data) ^ 1; // b.dat fails its checksum
    bind(entries);
    bool log_before = platform::file_exists(state.product_log_path);
    EXPECT_EQ(run(), driver::job_failed);
    // a.dat, patched before it, is rolled back with the rest: the game as it
    // was, b.dat byte for byte, no scratch or set-aside file left.
    EXPECT_EQ(game_files(), installed);
    ASSERT_EQ(box_texts(), std::vector<std::string>{"Damaged: b.dat"});
    EXPECT_EQ(ui.shown[0].caption, "Patch stopped");
    EXPECT_EQ(platform::file_exists(state.product_log_path), log_before);
    EXPECT_FALSE(logged("d.dat"));
    EXPECT_FALSE(logged("omra.inf"));
}

// A copy whose src names nothing in the archive stops the job before
// anything is touched, with the damaged-patch text naming the directive and
// its src (the event carries no entry of its own).
TEST_F(PatchJob, ASourceThatNamesNothingInTheArchiveIsNamedWithItsDirective)
{
    std::string script = script_text;
    script.replace(script.find("\"c.dat\" string dest"), 7, "\"gone\\\\c.dat\"");
    load_script(script);
    EXPECT_EQ(run(), driver::job_failed);
    EXPECT_EQ(game_files(), installed);
    ASSERT_EQ(box_texts(), std::vector<std::string>{"Damaged: copy_2 (src gone\\c.dat)"});
    EXPECT_EQ(ui.shown[0].caption, "Patch stopped");
}

TEST_F(PatchJob, CancelInEitherPassAsksItsQuestionAndStopsTheJob)
{
    struct case_t {
        const char* what;
        std::uint32_t pass; // the patching flag when Cancel is pressed
        int answer;
        int result;
        const char* question;
        bool a_patched; // a.dat (done before c.dat was reached)
    };
    const case_t cases[] = {
        {"sizing pass, Yes", 0, platform::id_yes, driver::job_failed, "Nothing changed yet. Stop?", false},
        // The performing pass is rolled back: the safe question in both.
        {"patching pass, Yes", 1, platform::id_yes, driver::job_failed, "Nothing changed yet. Stop?", false},
        {"sizing pass, No", 0, platform::id_no, driver::job_done, "Nothing changed yet. Stop?", true},
        {"patching pass, No", 1, platform::id_no, driver::job_done, "Nothing changed yet. Stop?", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        reinstall();
        state.flags = std::make_unique<platform::job_flags_t>();
        state.status_view.flags = state.flags.get();
        ui.shown.clear();
        ui.question_answer = k.answer;
        TouchHook hook;
        hook.name = "\\c.dat";
        hook.pass = k.pass;
        hook.flags = state.flags.get();
        hook.hook = [this] { ui.press_cancel(); };
        int result;
        {
            platform::ScopedService<platform::Files> use(hook);
            result = run();
        }
        EXPECT_TRUE(hook.fired.load());
        EXPECT_EQ(result, k.result);
        ASSERT_EQ(ui.shown.size(), 1u);
        EXPECT_EQ(ui.shown[0].text, k.question);
        EXPECT_EQ(ui.shown[0].type & 0xF0, platform::mb_icon_question);
        tree_t files = game_files();
        EXPECT_EQ(files["a.dat"], k.a_patched ? patched.at("a.dat") : installed.at("a.dat"));
        EXPECT_EQ(files["c.dat"], k.result == driver::job_done ? patched.at("c.dat") : installed.at("c.dat"));
        EXPECT_EQ(files["b.dat"], k.a_patched ? patched.at("b.dat") : installed.at("b.dat"));
        EXPECT_EQ(files.count("d.dat"), k.result == driver::job_done ? 1u : 0u);
        EXPECT_EQ(state.flags->paused.load(), 0u);
    }
}

// The worker may end while the question is open (no event is left to see
// its answer): a confirmed Cancel still undoes the patch, a No keeps it.
TEST_F(PatchJob, CancelConfirmedAsTheJobEndsUndoesThePatch)
{
    struct case_t {
        int answer;
        int result;
    };
    for (const case_t& k : {case_t{platform::id_yes, driver::job_failed}, case_t{platform::id_no, driver::job_done}}) {
        SCOPED_TRACE(k.answer);
        reinstall();
        state.flags = std::make_unique<platform::job_flags_t>();
        state.status_view.flags = state.flags.get();
        ui.shown.clear();
        ui.question_answer = k.answer;
        ui.cancel_as_job_ends = true;
        tree_t before = game_files();
        EXPECT_EQ(run(), k.result);
        ui.cancel_as_job_ends = false;
        ASSERT_EQ(ui.shown.size(), 1u);
        EXPECT_EQ(ui.shown[0].text, "Nothing changed yet. Stop?");
        tree_t want = patched;
        EXPECT_EQ(game_files(), k.result == driver::job_done ? want : before);
        EXPECT_EQ(logged("d.dat"), k.result == driver::job_done);
    }
}

TEST_F(PatchJob, AProductWithoutALogIsPatchedWithAContextWithout)
{
    struct case_t {
        const char* what;
        std::string log; // the product log path
    };
    const case_t cases[] = {
        {"no product log", ""},
        {"a log that cannot be made (a file stands where its folder would be)", game + "\\a.dat\\prod.log"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        reinstall();
        state.product_log_path = k.log;
        EXPECT_EQ(run(), driver::job_done);
        EXPECT_EQ(game_files(), patched);
        EXPECT_EQ(box_texts(), std::vector<std::string>{});
    }
}

TEST_F(PatchJob, AFileInUseIsReplacedAtTheNextRestart)
{
    TempDir holder;
    fsutil_test::HeldOpen held(holder, game + "\\b.dat");
    ASSERT_TRUE(held.ready());
    EXPECT_EQ(run(), driver::job_restart);
    EXPECT_EQ(state.flags->restart_needed.load(), 1u);
    held.release();
    tree_t files = game_files();
    EXPECT_EQ(files["a.dat"], patched.at("a.dat"));
    EXPECT_EQ(files["c.dat"], patched.at("c.dat"));
    EXPECT_EQ(files["d.dat"], patched.at("d.dat"));
    EXPECT_EQ(files["b.dat"], installed.at("b.dat")); // until the restart
    std::vector<platform::pending_rename_t> ops = platform::pending_renames();
    // The staged new one takes the old file's place; then its set-aside
    // name, which could not go while the file was held, goes too.
    ASSERT_GE(ops.size(), 2u);
    EXPECT_EQ(ops[ops.size() - 2].to, game + "\\b.dat");
    EXPECT_EQ(ops.back().from, game + "\\b.dat" + install::set_aside_suffix);
    EXPECT_EQ(ops.back().to, "");
    platform::apply_pending_renames();
    EXPECT_EQ(game_files(), patched);
    EXPECT_EQ(box_texts(), std::vector<std::string>{});
}

TEST_F(PatchJob, ASizingPassAloneTouchesNothingAndAnEarlyAbortStopsAtTheFirstEvent)
{
    // A pass on its own: the sizing pass touches nothing and reports its total.
    std::uint32_t total = 0;
    {
        platform::ScopedService<platform::Ui> use(ui);
        EXPECT_EQ(driver::patch_pass(state, 0, &total), driver::job_done);
    }
    EXPECT_GT(total, 0u);
    EXPECT_EQ(game_files(), installed);
    EXPECT_FALSE(platform::file_exists(state.product_log_path));
    // A set abort is seen at the first event: the sizing pass ends with 0
    // and its done value is still stored.
    state.flags->aborted.store(1);
    EXPECT_EQ(run(), driver::job_failed);
    EXPECT_EQ(game_files(), installed);
    EXPECT_EQ(state.flags->grand_total.load(), 0u);
}

} // namespace

namespace {

TEST_F(PatchJob, AnExceptionOfAnyKindEndsThePassAndClosesItsContext)
{
    // The box of a damaged entry fails in the patching pass: the pass ends
    // with 0 as after the callback's own abort, and the install log is let go.
    std::vector<archive_test::zip_entry> entries = entries_of(patched);
    entries[1].crc = archive_test::crc32_of(entries[1].data) ^ 1;
    bind(entries);
    ui.throw_at_box = true;
    bool log_before = platform::file_exists(state.product_log_path);
    EXPECT_EQ(run(), driver::job_failed);
    EXPECT_EQ(box_texts(), std::vector<std::string>{"Damaged: b.dat"});
    EXPECT_EQ(game_files(), installed); // rolled back whole
    EXPECT_EQ(state.flags->patching.load(), 0u);
    if (!log_before) {
        EXPECT_FALSE(platform::file_exists(state.product_log_path)); // made by the pass, gone with it
        return;
    }
    platform::file_ptr log = platform::files().open(state.product_log_path, platform::access_write,
                                                    platform::share_none, platform::open_existing);
    EXPECT_TRUE(log) << "the install log is still held";
}

// A delta copy in the performing pass is one more change the journal holds:
// its old file is set aside as any replaced file is, and a pass that fails
// at a delta late in the patch, or is cancelled after one, leaves the game
// exactly as it was (bytes, times, attributes, the product log).
TEST_F(PatchJob, AFailedOrCancelledPatchWithDeltasLeavesTheGameAsItWas)
{
    const std::string old_c = "old c, the delta's old file " + std::string(2000, 'c');
    const std::string new_c = "new c, the delta's new file " + std::string(2000, 'c') + " and more";
    const std::string good = delta_test::delta_of(old_c, new_c);
    // A delta whose header names a wrong CRC-32 of the new file: every
    // record of it agrees, only the bytes it makes do not.
    std::string bad_result = good;
    bad_result[20] = static_cast<char>(bad_result[20] ^ 1);
    auto delta_entry = [](const std::string& bytes) {
        archive_test::zip_entry e{"delta/c.dat", bytes};
        e.extra = archive::delta::header_extra(bytes);
        e.central_extra = e.extra;
        return e;
    };
    archive_test::zip_entry damaged = delta_entry(good);
    damaged.crc = delta_test::crc_of(good) ^ 1;
    const std::string script = R"(global_strings
{
    string szPatchObstructed "Cannot write %s"
    string szPatchCorrupt "Damaged: %s"
    string szPatchAborted "Patch stopped"
}
filecopy
{
    copy_0 { string src "a.dat" string dest "a.dat" }
    copy_1 { string src "b.dat" string dest "b.dat" }
    copy_2 { string src "copy/c.dat" string dest "c.dat" string delta "delta/c.dat" }
    copy_3 { string src "d.dat" string dest "d.dat" }
}
)";
    struct case_t {
        const char* what;
        archive_test::zip_entry delta;
        bool cancel_after; // Cancel pressed (Yes) once the delta is placed
        const char* box;   // the failure's box names this
    };
    const case_t cases[] = {
        {"the delta applies; Cancel after it", delta_entry(good), true, nullptr},
        {"a damaged delta entry", damaged, false, "Damaged: "},
        {"a delta whose result fails its CRC-32", delta_entry(bad_result), false, "Cannot write "},
    };
    load_script(script);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        bind({{"a.dat", patched.at("a.dat")}, {"b.dat", patched.at("b.dat")}, k.delta, {"d.dat", "new d"}});
        reinstall();
        dir.write("game/c.dat", old_c);
        state.flags = std::make_unique<platform::job_flags_t>();
        state.status_view.flags = state.flags.get();
        ui.shown.clear();
        ui.question_answer = platform::id_yes;
        testing_support::tree_state_t before = testing_support::snapshot_state(game);
        // When the performing pass reaches the delta (or, to cancel, the
        // file after it): what it had placed by then.
        TouchHook hook;
        hook.name = k.cancel_after ? "\\d.dat" : "\\c.dat";
        hook.pass = 1;
        hook.flags = state.flags.get();
        std::string a_then, c_then;
        hook.hook = [&] {
            platform::read_whole_file(game + "\\a.dat", a_then);
            platform::read_whole_file(game + "\\c.dat", c_then);
            if (k.cancel_after)
                ui.press_cancel();
        };
        int result;
        {
            platform::ScopedService<platform::Files> use(hook);
            result = run();
        }
        EXPECT_EQ(result, driver::job_failed);
        EXPECT_EQ(a_then, patched.at("a.dat"));
        EXPECT_EQ(c_then, k.cancel_after ? new_c : old_c);
        ASSERT_FALSE(ui.shown.empty());
        if (k.box) {
            EXPECT_NE(ui.shown[0].text.find(k.box), std::string::npos) << ui.shown[0].text;
        }
        EXPECT_EQ(testing_support::state_difference(before, testing_support::snapshot_state(game)), "");
    }
}

} // namespace
