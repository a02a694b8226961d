/*
 * Feeds made-up engine events to ui::progress_callback and checks what reaches the screen, the
 * job's flags and the caller. The fixture puts a recording screen in the place of the real
 * interface; start_pass sets the kind of pass and empties its record, and must come before the
 * first event. The callback answers 1 to go on and 0 to stop the call at hand, while a closing
 * event of an aborted pass throws a pointer to the record. The Cancel question works on the same
 * job flags from another thread. The status view and the disk space account are tested by direct
 * calls, without the fixture.
 */
#include "recording_ui.h"
#include "sample_texts.h"
#include "test_support.h"
#include "ui/ui.h"
#include "fsutil/fsutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using platform::job_flags_t;
using ui::patch_t;
using ui::progress_context_t;
using testing_support::RecordingUi;

namespace {

// One pass of a fake job: an install context whose perform flag the test
// sets, the run's flags and texts, and the pass's record.
class Progress : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::uint32_t error = 0;
        context = install::install_create(nullptr, &error);
        // A fatal failure here keeps the test body from running, so the tests use the context
        // without checking it.
        ASSERT_NE(context, nullptr) << error;
        screen.flags = &flags;
    }
    void TearDown() override { install::install_close(context); }

    // Leaves aborted, patching, paused, restart_needed, cancel, pause and the screen's lists as
    // they were. A test that loops over cases has to reset those it depends on: an aborted flag
    // left over from one case would end the next.
    void start_pass(bool performing, std::uint32_t grand_total = 0)
    {
        // This option, not flags.patching, is what the tests switch to get a measuring or a
        // performing pass out of the callback.
        install::install_set_option(context, install::option_perform, performing ? 1 : 0);
        flags.grand_total.store(grand_total);
        // -1 lies below every percentage, so even 0% counts as growth and is drawn, as the case of
        // 9 bytes of 1000 expects.
        flags.last_percent.store(-1);
        // Zeroes the finished bytes and the error and ties the record to the run, through which
        // the callback finds the flags and the texts.
        data = patch_t{0, 0, &run, {}};
    }
    install::install_event_t event(std::uint32_t code, std::uint32_t bytes, bool closing = false,
                                   const char* source = "", const char* target = "")
    {
        install::install_event_t e;
        e.context = context;
        e.code = code;
        e.bytes = bytes;
        e.closing = closing ? 1 : 0;
        e.source = source;
        e.target = target;
        // Both flags belong to the fixture, so what the callback stores in them can still be read
        // when the event is gone.
        e.cancel_flag = &cancel;
        e.pause_flag = &pause;
        return e;
    }
    // The event comes by value, so a temporary will do; the record goes by address, which is the
    // very pointer a test catches when the callback throws.
    std::uint32_t call(install::install_event_t e) { return ui::progress_callback(&e, &data); }

    RecordingUi screen;
    // Declared after the screen it refers to: members are destroyed in reverse order, so the
    // screen outlives its use as the service.
    platform::ScopedService<platform::Ui> use_screen{screen};
    job_flags_t flags;
    // Only its address matters. It gives a window handle that is not null and that the tests can
    // recognise as the owner of a box.
    int window_tag = 0;
    platform::window_t window = &window_tag;
    progress_context_t run{&flags, window, "Cannot write %s.", "Damaged: %s", "Patch aborted", "", false, "Changed: %s."};
    patch_t data;
    install::install_context_t* context = nullptr;
    std::atomic<std::uint32_t> cancel{0}, pause{0};
};

// The fraction is value * 65536 / total, rounded down and held at 65536. For 50000 of 200000,
// halving both twice gives 12500 of 50000, and 12500 * 65536 / 50000 is 16384, with the product
// still inside 32 bits.
TEST(ProgressFraction, SixteenSixteenFixedPoint)
{
    struct {
        std::uint32_t value, total, fraction;
    } cases[] = {
        {0, 0, 65536},                   // nothing to do is all done
        {5, 0, 65536},
        {10, 10, 65536},                 // not below the total
        {11, 10, 65536},
        {1, 2, 32768},
        {50000, 200000, 16384},          // halved down to 65536 first
        {0x3FFFFFFF, 0xFFFFFFFF, 16383}, // no overflow at the largest total
        {0, 100, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ui::progress_fraction(c.value, c.total), c.fraction) << c.value << "/" << c.total;
}

// The percentage covers the finished calls plus the bytes of the running one: 30000 + 20000 of
// 200000 is 16384/65536, which makes 25.
TEST_F(Progress, PercentOfTheFirstEventOfThePerformingPass)
{
    struct {
        const char* name;
        std::uint32_t grand_total, done, bytes;
        std::int32_t percent;
    } cases[] = {
        {"an empty patch", 0, 0, 0, 100},
        {"finished calls", 200000, 50000, 0, 25},
        {"the running call", 200000, 0, 50000, 25},
        {"both", 200000, 30000, 20000, 25},
        {"below one percent", 1000, 0, 9, 0},
        {"beyond the total", 100, 0, 150, 100},
        {"totals above 16 bits", 0x90000000u, 0, 0x24000000u, 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed for each case: four of them expect 25, and without the return to -1 the second in
        // a row would not be drawn.
        start_pass(true, c.grand_total);
        screen.redraws.clear();
        // Set after start_pass, which would put it back to 0.
        data.done = c.done;
        EXPECT_EQ(call(event(install::event_progress, c.bytes)), 1u);
        EXPECT_EQ(flags.last_percent.load(), c.percent);
        EXPECT_EQ(screen.redraws, std::vector<std::int32_t>{c.percent});
    }
}

// Bytes of a running call count from its start and replace one another; only the closing event
// moves them into done. After the 300 bytes, an event of 50 stands for 350 of 1000, 22937/65536 or
// 34%, and one of 20 for 320, 20971/65536 or 31%.
TEST_F(Progress, PercentOnlyGrowsAndClosingEventsAddTheirBytes)
{
    // 16.16 fixed point drops remainders: 100 of 1000 is 6553/65536, 9%.
    start_pass(true, 1000);
    call(event(install::event_progress, 100));       // 9
    call(event(install::event_progress, 300, true)); // 29; the call's 300 bytes are done
    call(event(install::event_progress, 0));         // the next call starts: still 29
    call(event(install::event_progress, 50));        // 34
    call(event(install::event_progress, 20));        // 31: not drawn
    call(event(install::event_progress, 50));        // 34 again: not drawn
    EXPECT_EQ(screen.redraws, (std::vector<std::int32_t>{9, 29, 34}));
    EXPECT_EQ(flags.last_percent.load(), 34);
    EXPECT_EQ(data.done, 300u);
}

// The first 400 is an interim figure and is not kept; the closing events' 400 and 100 make the
// 500. A failure is reported and aborts in this pass just as in the performing one.
TEST_F(Progress, MeasuringPassShowsNoPercentButCountsAndReports)
{
    start_pass(false);
    EXPECT_EQ(call(event(install::event_progress, 400)), 1u);
    EXPECT_EQ(call(event(install::event_progress, 400, true)), 1u);
    EXPECT_EQ(call(event(install::event_replaced, 100, true)), 1u);
    EXPECT_TRUE(screen.redraws.empty());
    EXPECT_EQ(flags.last_percent.load(), -1);
    EXPECT_EQ(data.done, 500u); // what becomes the grand total

    EXPECT_EQ(call(event(install::event_cannot_write, 0, false, "", "C:\\Game\\a.dll")), 0u);
    ASSERT_EQ(screen.shown.size(), 1u);
    EXPECT_EQ(screen.shown[0].text, "Cannot write C:\\Game\\a.dll.");
    EXPECT_EQ(data.error, 10u);
    EXPECT_EQ(flags.aborted.load(), 1u);
}

// A write failure names the full target, or the old file where the event has one, and leaves error
// 10. The three source failures name only what follows the last backslash of the source, so
// "data\\sub\\file.dat" becomes "file.dat", and leave error 16.
TEST_F(Progress, FatalEventsShowTheirMessageAndAbortThePass)
{
    struct {
        std::uint32_t code;
        const char* source;
        const char* target;
        const char* text;
        std::uint32_t error;
        const char* old_file = "";
    } cases[] = {
        {install::event_cannot_write, "data\\a.dll", "C:\\Game\\a.dll", "Cannot write C:\\Game\\a.dll.", 10},
        // A delta's old file that is not the delta's: the player's to mend.
        {install::event_cannot_write, "", "C:\\Game\\new.dll", "Changed: C:\\Game\\old.dll.", 10,
         "C:\\Game\\old.dll"},
        // Placeholders in a path are the path's own characters.
        {install::event_cannot_write, "", "C:\\100%s\\%%d.txt", "Cannot write C:\\100%s\\%%d.txt.", 10},
        {install::event_bad_source, "data\\sub\\file.dat", "C:\\Game\\file.dat", "Damaged: file.dat", 16},
        {install::event_read_error, "file.dat", "", "Damaged: file.dat", 16},
        {install::event_crc_mismatch, "ZIPDIR:\\data\\sub\\file.dat", "", "Damaged: file.dat", 16},
        {install::event_crc_mismatch, "data\\sub\\", "", "Damaged: ", 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Forced mode says the message without a box that would wait for
        // an OK nobody gives.
        for (bool forced : {false, true})
        for (bool performing : {false, true}) {
            SCOPED_TRACE(forced ? "forced" : "not forced");
            run.forced = forced;
            start_pass(performing, 1000);
            // The previous round ended aborted and cancelled, and start_pass clears neither flag.
            flags.aborted.store(0);
            cancel.store(0);
            screen.shown.clear();
            screen.noticed.clear();
            screen.redraws.clear();
            // The event itself stops the transfer at hand...
            install::install_event_t e = event(c.code, 10, false, c.source, c.target);
            e.old_file = c.old_file;
            EXPECT_EQ(call(e), 0u);
            EXPECT_EQ(cancel.load(), 1u);
            EXPECT_EQ(flags.aborted.load(), 1u);
            EXPECT_EQ(data.error, c.error);
            // The message goes to exactly one of the two lists, and the line below checks that the
            // other stayed empty.
            const auto& said = forced ? screen.noticed : screen.shown;
            EXPECT_TRUE((forced ? screen.shown : screen.noticed).empty());
            ASSERT_EQ(said.size(), 1u);
            EXPECT_EQ(said[0].text, c.text);
            EXPECT_EQ(said[0].caption, "Patch aborted");
            EXPECT_EQ(said[0].owner, window);
            EXPECT_EQ(said[0].type, platform::mb_ok);
            // ...and the call's closing event ends the pass, without a second box.
            try {
                // An ordinary progress event with no failure of its own: it throws because the
                // pass is already aborted.
                call(event(install::event_progress, 10, true));
                ADD_FAILURE() << "the closing event went on";
            } catch (patch_t* thrown) {
                // The pointer is the record handed to the callback, not a copy, so whoever catches
                // it can read the error there and must not delete it.
                EXPECT_EQ(thrown, &data);
            }
            EXPECT_EQ(screen.shown.size() + screen.noticed.size(), 1u);
            EXPECT_TRUE(screen.redraws.empty());
        }
    }
}

// At a closing event no transfer is left to stop, so the cancel flag stays 0 and the pass ends by
// the exception alone. The message is still shown once.
TEST_F(Progress, AFatalClosingEventThrowsAtOnce)
{
    start_pass(true, 1000);
    EXPECT_THROW(call(event(install::event_cannot_write, 0, true, "", "C:\\x")), patch_t*);
    EXPECT_EQ(cancel.load(), 0u);
    EXPECT_EQ(screen.shown.size(), 1u);
}

// The event is no failure: the callback answers 1 and shows nothing in both passes. A measuring
// pass leaves the flag at 0 because it has replaced nothing yet.
TEST_F(Progress, RestartNeededOnlyInThePerformingPass)
{
    for (bool performing : {false, true}) {
        start_pass(performing, 1000);
        flags.restart_needed.store(0);
        EXPECT_EQ(call(event(install::event_at_restart, 100)), 1u);
        EXPECT_EQ(flags.restart_needed.load(), performing ? 1u : 0u);
        EXPECT_TRUE(screen.shown.empty());
    }
}

// The Cancel question on the main thread while the worker's callback runs:
// the engine is held (pause flag 1) for as long as the question is open; No
// lets the event go on, Yes aborts at that very event.
TEST_F(Progress, CancelQuestionHoldsTheEngineWhileAsked)
{
    struct {
        int answer;
        bool closing;
        const char* outcome; // "goes on", "stops", "throws"
    } cases[] = {
        {platform::id_no, false, "goes on"},
        {platform::id_no, true, "goes on"},
        {platform::id_yes, false, "stops"},
        {platform::id_yes, true, "throws"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.outcome) + (c.closing ? " closing" : ""));
        start_pass(true, 1000);
        flags.aborted.store(0);
        flags.patching.store(1);
        cancel.store(0);
        pause.store(0);
        screen.redraws.clear();
        platform::status_view_t view = ui::make_status_view({}, &flags);
        bool held_while_asked = false;
        // Lives outside the answer hook because the event is still held when the hook returns;
        // only after the box has closed can the worker finish.
        std::future<std::string> worker;
        screen.answer = [&](const RecordingUi::box_t&) {
            // The question is open: start the worker's event; it must wait.
            worker = std::async(std::launch::async, [&] {
                // Caught inside the worker and turned into a word. Left to the future, the
                // exception would be thrown again by get() on the main thread.
                try {
                    std::uint32_t r = call(event(install::event_progress, 500, c.closing));
                    return std::string(r ? "goes on" : "stops");
                } catch (patch_t*) {
                    return std::string("throws");
                }
            });
            // Gives the worker some two seconds to start and reach the hold. The limit keeps a
            // callback that never pauses from hanging the test; the check below then fails
            // instead.
            for (int i = 0; i < 2000 && pause.load() == 0; ++i)
                std::this_thread::sleep_for(1ms);
            // Three signs of a held event: the engine's pause flag is up, the callback has not
            // returned after another 30 ms, and no percentage was drawn.
            held_while_asked = pause.load() == 1 &&
                               worker.wait_for(30ms) == std::future_status::timeout && screen.redraws.empty();
            return c.answer;
        };
        ui::cancel_question(window, view);
        // The future is filled only by the answer hook, so this fails when no question was asked,
        // and get() below is not called on an empty future.
        ASSERT_TRUE(worker.valid());
        EXPECT_TRUE(held_while_asked);
        // Also waits for the worker to end, so the flags and the redraws read below are final.
        EXPECT_EQ(worker.get(), c.outcome);
        EXPECT_EQ(flags.paused.load(), 0u);
        if (std::string(c.outcome) == "goes on") {
            EXPECT_EQ(pause.load(), 0u); // the transfer runs again
            EXPECT_EQ(screen.redraws, std::vector<std::int32_t>{50});
        } else {
            // An event in the middle of a call stops the transfer through the cancel flag; a
            // closing one throws and leaves the flag at 0. Either way the abort comes before the
            // 50% is drawn.
            EXPECT_EQ(cancel.load(), c.closing ? 0u : 1u);
            EXPECT_TRUE(screen.redraws.empty());
        }
    }
}

// Asks directly, with no event waiting. Only id_no lets the job go on; the answer 0 of a box that
// could not be shown aborts like Yes, so a failed question cannot lock the user into the job.
TEST_F(Progress, CancelQuestionAsksByPassAndAbortsOnAnyAnswerButNo)
{
    platform::status_view_t view = ui::make_status_view(ui_test::sample_texts(), &flags);
    struct {
        bool patching;
        int answer;
        const char* text;
        std::uint32_t icon;
        std::uint32_t aborted;
    } cases[] = {
        {false, platform::id_yes, "Nothing was changed yet. Stop?", platform::mb_icon_question, 1},
        {false, platform::id_no, "Nothing was changed yet. Stop?", platform::mb_icon_question, 0},
        // The performing pass is rolled back on Cancel: the same safe question.
        {true, platform::id_yes, "Nothing was changed yet. Stop?", platform::mb_icon_question, 1},
        {true, platform::id_no, "Nothing was changed yet. Stop?", platform::mb_icon_question, 0},
        {true, 0, "Nothing was changed yet. Stop?", platform::mb_icon_question, 1}, // the box failed
    };
    for (const auto& c : cases) {
        flags.patching.store(c.patching ? 1 : 0);
        flags.aborted.store(0);
        screen.shown.clear();
        std::uint32_t paused_while_asked = 0;
        screen.answer = [&](const RecordingUi::box_t&) {
            // Read while the box is open, since the flag is back at 0 by the time the call
            // returns.
            paused_while_asked = flags.paused.load();
            return c.answer;
        };
        // Goes through the view's pointer, the way a status window reaches the question.
        view.ask_cancel(window, view);
        ASSERT_EQ(screen.shown.size(), 1u);
        EXPECT_EQ(screen.shown[0].text, c.text);
        EXPECT_EQ(screen.shown[0].caption, "");
        EXPECT_EQ(screen.shown[0].owner, window);
        EXPECT_EQ(screen.shown[0].type, platform::mb_yes_no | c.icon);
        EXPECT_EQ(paused_while_asked, 1u);
        EXPECT_EQ(flags.paused.load(), 0u);
        EXPECT_EQ(flags.aborted.load(), c.aborted) << c.answer;
    }
}

// The from version "0.0" is compared as text and selects the install wording; "0.00" does not.
// Otherwise a name follows its version unless it holds that version as a word of its own: "Game
// 1.0" replaces "1.0", whereas "Game 1.0.5" and "v1.1" are put behind theirs.
TEST(StatusView, HeadingAndStatusLinesByTheFromVersion)
{
    struct {
        const char* from;
        const char* from_name;
        const char* patch_name;
        const char* heading;
        const char* status;
    } cases[] = {
        {"1.0", "Gold", "Update", "Upgrade 1.0 Gold to 1.1 Update", "From 1.00.000 to 1.10.000"},
        {"1.0", nullptr, nullptr, "Upgrade 1.0 to 1.1", "From 1.00.000 to 1.10.000"},
        {"1.0", "", "Update", "Upgrade 1.0  to 1.1 Update", "From 1.00.000 to 1.10.000"}, // a name defined empty
        {"0.00", nullptr, nullptr, "Upgrade 0.00 to 1.1", "From 1.00.000 to 1.10.000"}, // only "0.0" is none
        {"0.0", "Gold", "Update", "Install 1.1", "Brings 1.10.000"},                    // the A forms, no names
        // A name that already holds its version is shown alone; a version
        // only inside a word of the name is not the version.
        {"1.0", "Game 1.0", "Game 1.1", "Upgrade Game 1.0 to Game 1.1", "From 1.00.000 to 1.10.000"},
        {"1.0", "1.0 Gold", "Game 1.1 beta", "Upgrade 1.0 Gold to Game 1.1 beta", "From 1.00.000 to 1.10.000"},
        {"1.0", "Game 1.0.5", "v1.1", "Upgrade 1.0 Game 1.0.5 to 1.1 v1.1", "From 1.00.000 to 1.10.000"},
    };
    for (const auto& c : cases) {
        ui::status_texts_t t = ui_test::sample_texts();
        // Only these three texts vary. The version 1.1 and the numbers of the status line come
        // from the sample texts, which is why the status line changes only with the install
        // wording.
        t.display_from_version = c.from;
        t.display_from_version_name = c.from_name;
        t.display_patch_version_name = c.patch_name;
        job_flags_t flags;
        platform::status_view_t view = ui::make_status_view(t, &flags);
        EXPECT_EQ(view.heading_1, c.heading);
        EXPECT_EQ(view.status_line, c.status);
        EXPECT_EQ(view.heading_2, "(c) the makers");
        EXPECT_EQ(view.title, "Patch");
        EXPECT_EQ(view.flags, &flags);
        EXPECT_EQ(view.ask_cancel, &ui::cancel_question);
    }
}

TEST(StatusView, CancelButtonOnlyWhenTheScriptNamesIt)
{
    ui::status_texts_t t = ui_test::sample_texts();
    // A null pointer is how a script without the text shows up here, and it is what takes the
    // button away.
    t.cancel = nullptr;
    // The flags may be null here, as the view is only built and no question is asked through it.
    EXPECT_FALSE(ui::make_status_view(t, nullptr).has_cancel);
    t.cancel = "Cancel";
    platform::status_view_t view = ui::make_status_view(t, nullptr);
    EXPECT_TRUE(view.has_cancel);
    EXPECT_EQ(view.cancel, "Cancel");
    t.cancel = "";
    EXPECT_TRUE(ui::make_status_view(t, nullptr).has_cancel);
}

} // namespace

namespace {

// The sizing pass's account of the weighed volume, event by event: each
// item is written beside what it replaces, which is freed once it is placed.
TEST(SpaceAccount, PeakOfItemsWrittenOneAfterAnother)
{
    testing_support::TempDir dir;
    std::string folder = dir / "Prod";
    // The account needs a real file to find out what a replacement frees. Writing it also makes
    // the folder, before the next line asks for its cluster size.
    dir.write("Prod/old.dat", std::string(10000, 'o'));
    std::uint32_t unit = fsutil::drive_cluster_size(folder);
    // The expected peaks are built from the drive's own cluster size, so they hold on whatever
    // file system the test runs.
    auto u = [unit](std::uint32_t size) { return fsutil::disk_usage(size, unit); };
    std::string old_target = folder + "\\old.dat", new_target = folder + "\\new.dat";
    // Beside the weighed folder, not below it.
    std::string other = dir / "Elsewhere\\x.dat";
    // The bytes run on within a call, so an item's own size is the difference from the event
    // before: u(1000) and then u(1000) + u(5000) means a second item of u(5000).
    struct ev {
        const char* source; // "" for a directory chain's event
        const std::string* target;
        std::uint32_t code, bytes;
        bool closing;
    };
    const char* entry = "patch.exe\\files\\x";
    using namespace install;
    // In the replaced row the new old.dat first takes u(10000) beside the old one, then the old
    // one's u(10000) is freed, and new.dat brings the use to u(3000): the peak stays u(10000). If
    // the old file is set aside or in use, nothing is freed and the peak is the sum. Uncounted
    // items still move the byte count on, so after u(7000) of them only u(10) is new.
    struct row {
        const char* what;
        std::vector<ev> events;
        std::uint64_t peak;
        bool keeps_replaced = false; // the performing pass sets replaced files aside
    } rows[] = {
        {"new files add up",
         {{entry, &new_target, event_progress, u(1000), false}, {entry, &new_target, event_progress, u(1000) + u(5000), false},
          {"", nullptr, event_progress, u(1000) + u(5000), true}},
         std::uint64_t(u(1000)) + u(5000)},
        {"a replaced file is freed once the new one is placed",
         {{entry, &old_target, event_replaced, u(10000), false},
          {entry, &new_target, event_progress, u(10000) + u(3000), false}},
         u(10000)},
        {"a replaced file set aside keeps its space until the run ends",
         {{entry, &old_target, event_replaced, u(10000), false},
          {entry, &new_target, event_progress, u(10000) + u(3000), false}},
         std::uint64_t(u(10000)) + u(3000), true},
        {"a file in use keeps its space until the restart",
         {{entry, &old_target, event_at_restart, u(10000), false},
          {entry, &new_target, event_progress, u(10000) + u(3000), false}},
         std::uint64_t(u(10000)) + u(3000)},
        {"targets outside the weighed folder and skipped ones are not counted",
         {{entry, &other, event_progress, u(7000), false}, {entry, &new_target, event_skipped, u(7000), false},
          {entry, &new_target, event_progress, u(7000) + u(10), false}},
         u(10)},
        {"chains and the closing event after them end no call",
         {{entry, &new_target, event_progress, u(2000), false}, {"", &new_target, event_progress, 0, false},
          {"", nullptr, event_progress, 0, true}, {entry, &new_target, event_progress, u(2000) + u(4000), false}},
         std::uint64_t(u(2000)) + u(4000)},
        {"each call counts from its start",
         {{entry, &new_target, event_progress, u(2000), false}, {"", nullptr, event_progress, u(2000), true},
          {entry, &new_target, event_progress, u(500), false}},
         std::uint64_t(u(2000)) + u(500)},
    };
    for (const auto& r : rows) {
        // A new account for each row, since the use, the peak and the position in the call build
        // up from event to event.
        ui::space_account_t account;
        account.keeps_replaced = r.keeps_replaced;
        for (const auto& e : r.events) {
            install_event_t event;
            event.source = e.source;
            event.target = e.target ? e.target->c_str() : "";
            event.code = e.code;
            event.bytes = e.bytes;
            // Apart from the closing events, each event in the table reports an item as finished,
            // and that is when its size is complete.
            event.item_done = e.closing ? 0 : 1;
            event.closing = e.closing ? 1 : 0;
            ui::weigh_event(account, event, folder);
        }
        EXPECT_EQ(account.peak, r.peak) << r.what;
    }
}

} // namespace
