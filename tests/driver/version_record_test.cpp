/*
 * Runs driver::update_version_record against a registry and compares the key tree it leaves with
 * an expected one. The fixture gives each test its own product key, loads a patch script naming
 * that key and a display version, and replaces the record's pause and show hooks with recorders,
 * so waiting costs no time. Expected results are built as a second registry tree beside the
 * product's, and both are dumped to text and compared. Forwarding registries put between the
 * record and the store refuse changes, looks or flushes, to drive the waiting, reporting and retry
 * paths. Outside Windows, a last test repeats the wait against a real Wine server.
 */
#include "version_fixture.h"

#include "registry/registry.h"
#include "registry_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using driver::run_state_t;
using platform::hkey_local_machine;
using registry_testing::dump_tree;
using version_testing::PatchScript;
using version_testing::RecordingUi;

namespace {

// Every test works below HKLM\SOFTWARE\PatcherTests\<a key of its own>: on
// Linux in a fresh, empty Wine prefix; on Windows (and under Wine) in the
// real registry, removed afterwards.
class VersionRecord : public ::testing::Test {
protected:
    RecordingUi boxes;
    // Declared after boxes: members are destroyed in reverse order, so the recorder outlives its
    // use as the message-box service.
    platform::ScopedService<platform::Ui> use_ui{boxes};
    PatchScript script;
    // Owns the opened script that its texts point into, so each load replaces both together and
    // pointers taken from an earlier load are dead.
    run_state_t state;
    // The same key in two forms: game_key is relative to SOFTWARE, as the script gives it, and
    // product has SOFTWARE in front, for the test's own registry calls.
    std::string game_key, product;
    // What the record's wait did.
    std::uint32_t pauses = 0;
    std::vector<std::string> waiting;
    driver::registry_wait_t wait;

    void SetUp() override
    {
        // Counts up over all tests of the process. With the test's name and the tick count it
        // keeps keys apart even when two tests start within one tick, or when an earlier run left
        // its key in a real registry.
        static unsigned counter = 0;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        game_key = std::string("PatcherTests\\") + info->name() + "-" +
                   std::to_string(platform::sys().tick_count()) + "-" + std::to_string(++counter);
        product = "SOFTWARE\\" + game_key;
#ifndef _WIN32
        // Must come before any registry call of the test: the variable decides which prefix the
        // calls work in.
        prefix_dir_ = std::make_unique<testing_support::TempDir>();
        prefix_ = testing_support::host_path(prefix_dir_->path());
        use_prefix_ = std::make_unique<testing_support::ScopedEnv>("WINEPREFIX", prefix_.c_str());
#endif
        // The bound of one wait. Tests whose registry frees by itself keep it busy for fewer looks
        // than this; those that expect a report keep it busy for longer.
        wait.polls = 5;
        boxes.answer_always(platform::id_cancel); // a report that asks is not looped on
        // Counts instead of sleeping, so a wait that runs to its bound still ends at once.
        wait.pause = [this](std::uint32_t) { ++pauses; };
        wait.show = [this](std::string_view text) { waiting.emplace_back(text); };
    }

    void TearDown() override
    {
        // Both trees go while the prefix is still selected; after the resets below, these paths
        // would lead into another registry.
        registry::reg_delete_tree(hkey_local_machine, product.c_str());
        registry::reg_delete_tree(hkey_local_machine, (product + "-expected").c_str());
        // Leaves no empty parent behind (fails while another test's key is there).
        platform::registry().delete_key(hkey_local_machine, "SOFTWARE\\PatcherTests");
#ifndef _WIN32
        // The variable goes back first, so that it never names a directory already removed.
        use_prefix_.reset();
        prefix_dir_.reset();
#endif
    }

    void load(const char* display, PatchScript::attrs_t more = {})
    {
        // emplace leaves a key that is already there alone, so a caller's entry in `more` wins
        // over these defaults. The busy test relies on it to pass an empty szPleaseWait.
        more.emplace("szRegGameKey", game_key);
        more.emplace("szDisplayPatchVersion", display);
        more.emplace("szPleaseWait", "Please wait");
        script.load(state, more);
    }
    std::string tree() { return dump_tree(hkey_local_machine, product); }
    bool exists(const std::string& path)
    {
        platform::hkey_t k = registry::reg_open_key(hkey_local_machine, path.c_str());
        registry::reg_close_key(k);
        return k != 0;
    }

#ifndef _WIN32
    std::string prefix_;
    std::unique_ptr<testing_support::TempDir> prefix_dir_;
    // Last of the three, so it is destroyed first even if TearDown did not run: the variable is
    // restored before the string and the directory it refers to go.
    std::unique_ptr<testing_support::ScopedEnv> use_prefix_;
#endif
};

// A tree as a list of "subpath|value|text" (value "" the default value; no
// "|" only the key).
using layout_t = std::vector<std::string>;

// Creates a key one name at a time: the ANSI calls take paths of at most
// 259 characters, and a key of the longest name is deeper than that.
platform::hkey_t create_path(const std::string& path)
{
    // The walk starts at the predefined root, which is not the function's to close. The key
    // returned belongs to the caller, who closes it; 0 means that a step failed, with nothing left
    // open.
    platform::hkey_t key = hkey_local_machine;
    for (const std::string& name : registry::reg_split_path(path)) {
        platform::hkey_t next = registry::reg_create_key(key, name.c_str(), nullptr);
        // The parent is closed only after its child has been opened through it, and also when that
        // failed, so at most two handles are open at a time.
        if (key != hkey_local_machine)
            registry::reg_close_key(key);
        if (!next)
            return 0;
        key = next;
    }
    return key;
}

// Adds the layout to whatever is below root and removes nothing. For example "1.1\sub|inner|c"
// sets the value inner of 1.1\sub to "c", "|own|p" sets a value on root itself, and an item ""
// creates just root.
void make(const std::string& root, const layout_t& layout)
{
    for (const auto& item : layout) {
        std::size_t bar = item.find('|');
        // Without a bar, find gives npos and substr takes the whole item as the key's path.
        std::string sub = item.substr(0, bar);
        platform::hkey_t key = create_path(root + (sub.empty() ? "" : "\\" + sub));
        ASSERT_NE(key, 0u) << item;
        if (bar != std::string::npos) {
            std::size_t bar2 = item.find('|', bar + 1);
            std::string name = item.substr(bar + 1, bar2 - bar - 1);
            std::string text = item.substr(bar2 + 1);
            // The value name "dword" picks the type as well: its data are the four bytes of a
            // little-endian 7, given with a length because the literal contains zeros. Other
            // values are text, and size() + 1 stores the terminating zero with it.
            std::string data = name == "dword" ? std::string("\x07\0\0\0", 4) : std::string(text.c_str(), text.size() + 1);
            EXPECT_EQ(registry::reg_set_value(key, name.c_str(), name == "dword" ? platform::reg_dword : platform::reg_sz,
                                              data.data(), static_cast<std::uint32_t>(data.size())),
                      1)
                << item;
        }
        registry::reg_close_key(key);
    }
}

// Each row lays out `before`, runs the record once and compares with `after`, which is written to
// the registry too, so both dumps come from the same enumeration order.
TEST_F(VersionRecord, KeepsOnlyTheNewestVersionUnderTheDisplayVersion)
{
    struct row_t {
        const char* name;
        const char* display;
        // False leaves the product key itself missing, which is different from a product key
        // without subkeys.
        bool product_exists;
        layout_t before, after;
    };
    const row_t rows[] = {
        {"1.0 and 1.1 become 1.2 with 1.1's content",
         "1.2",
         true,
         {"1.0|old|a", "1.0\\deep|x|y", "1.1|kept|b", "1.1||default", "1.1|dword|", "1.1\\sub|inner|c",
          "1.1\\sub\\leaf"},
         {"1.2|kept|b", "1.2||default", "1.2|dword|", "1.2\\sub|inner|c", "1.2\\sub\\leaf", "1.2|Version|1.2"}},
        {"no subkey: an empty 1.2 with its Version", "1.2", true, {}, {"1.2|Version|1.2"}},
        {"the product key is made", "1.2", false, {}, {"1.2|Version|1.2"}},
        {"a rerun keeps the content", "1.2", true, {"1.2|kept|b", "1.2|Version|1.2", "1.2\\sub|inner|c"},
         {"1.2|kept|b", "1.2|Version|1.2", "1.2\\sub|inner|c"}},
        {"a rerun under another case keeps the content", "v2", true, {"V2|kept|b"}, {"v2|kept|b", "v2|Version|v2"}},
        {"1.9 is newer than 1.10", "2.0", true, {"1.9|from|1.9", "1.10|from|1.10"}, {"2.0|from|1.9", "2.0|Version|2.0"}},
        {"the display version is cut at its blank", "1.2 Gold", true, {"1.1|kept|b"},
         {"1.2|kept|b", "1.2|Version|1.2"}},
        {"values of the product key itself stay", "1.2", true, {"|own|p", "1.1|kept|b"},
         {"|own|p", "1.2|kept|b", "1.2|Version|1.2"}},
        // Keys enumerate in their names' order: "+2.5" before "2.5".
        {"names of equal rank: the first met stays", "3.0", true, {"+2.5|a|1", "2.5|b|2"},
         {"3.0|a|1", "3.0|Version|3.0"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The rows share both keys, and make only adds, so what an earlier row left would show up
        // in this one's comparison.
        registry::reg_delete_tree(hkey_local_machine, product.c_str());
        registry::reg_delete_tree(hkey_local_machine, (product + "-expected").c_str());
        if (r.product_exists) {
            // The item "" makes the bare key first; with an empty `before`, the second call would
            // create nothing.
            make(product, {""});
            make(product, r.before);
        }
        make(product + "-expected", {""});
        make(product + "-expected", r.after);
        load(r.display);
        driver::update_version_record(state, wait);
        EXPECT_EQ(tree(), dump_tree(hkey_local_machine, product + "-expected"));
        // On a registry that takes changes at once, the record must neither ask nor show its
        // waiting text.
        EXPECT_TRUE(boxes.shown.empty());
        EXPECT_TRUE(waiting.empty());
    }
}

// The siblings run from 0.0 to 0.299, all below 1.0, so 1.0 is the one carried over, with its
// nested keys. The name of 255 z's must lose to it as well, and must go together with its child,
// since a key that has subkeys cannot be deleted alone.
TEST_F(VersionRecord, EveryOtherSubkeyGoesHoweverMany)
{
    // More than any index-by-index deletion would reach, and names of the
    // longest length a key may have.
    layout_t before;
    for (int i = 0; i < 300; ++i)
        before.push_back("0." + std::to_string(i) + "|v|" + std::to_string(i));
    std::string longest(255, 'z');
    before.push_back(longest + "\\child|v|long");
    before.push_back("1.0\\a\\b\\c|v|newest");
    make(product, before);
    load("1.5");
    driver::update_version_record(state, wait);
    make(product + "-expected", {"1.5\\a\\b\\c|v|newest", "1.5|Version|1.5"});
    EXPECT_EQ(tree(), dump_tree(hkey_local_machine, product + "-expected"));
}

// "9." and 253 nines make 255 characters, the limit for a key name. A name cut short on the way
// would fail to open, and its child would be missing from 10.0.
TEST_F(VersionRecord, ALongestNameIsAVersionLikeAnyOther)
{
    // 255 characters that rank highest: carried over whole.
    std::string longest = "9." + std::string(253, '9');
    make(product, {longest + "\\child|v|long", "1.0|v|short"});
    load("10.0");
    driver::update_version_record(state, wait);
    make(product + "-expected", {"10.0\\child|v|long", "10.0|Version|10.0"});
    EXPECT_EQ(tree(), dump_tree(hkey_local_machine, product + "-expected"));
}

// Counts every change the record asks of the registry, and refuses it, so
// that a key that must not be touched stays as it is whatever the code does.
class RefusingRegistry : public platform::RegistryForwarder {
public:
    // Stays 0 if the code under test only reads: calls not overridden here are left to the
    // forwarder.
    int changes = 0;
    std::uint32_t create_key(platform::hkey_t, std::string_view, std::uint32_t, std::uint32_t, platform::hkey_t& r,
                             std::uint32_t*) override
    {
        // The caller must not find an old handle in the result of a refused call.
        r = 0;
        return refuse();
    }
    std::uint32_t set_value(platform::hkey_t, std::string_view, std::uint32_t, const void*, std::uint32_t) override
    {
        return refuse();
    }
    std::uint32_t delete_key(platform::hkey_t, std::string_view) override { return refuse(); }
    std::uint32_t delete_value(platform::hkey_t, std::string_view) override { return refuse(); }

private:
    std::uint32_t refuse()
    {
        ++changes;
        return platform::error_access_denied;
    }
};

// Each row lacks one of the two names the record needs. For " Gold" the cut falls at position 0,
// which leaves an empty display version, the same case as the row before it.
TEST_F(VersionRecord, NothingHappensWithoutAKeyOrAVersionToName)
{
    struct row_t {
        const char* name;
        PatchScript::attrs_t attrs;
    };
    const row_t rows[] = {
        {"no game key", {{"szDisplayPatchVersion", "1.2"}}},
        // These would make HKLM\SOFTWARE itself the product key.
        {"an empty game key", {{"szRegGameKey", ""}, {"szDisplayPatchVersion", "1.2"}}},
        {"a game key of backslashes", {{"szRegGameKey", "\\\\"}, {"szDisplayPatchVersion", "1.2"}}},
        {"an empty display version", {{"szRegGameKey", "PatcherTests\\x"}, {"szDisplayPatchVersion", ""}}},
        {"a display version that is only a cut", {{"szRegGameKey", "PatcherTests\\x"}, {"szDisplayPatchVersion", " Gold"}}},
    };
    RefusingRegistry refusing;
    platform::ScopedService<platform::Registry> use(refusing);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Loaded directly, because the fixture's load would fill in a missing szRegGameKey and
        // undo the first row.
        script.load(state, r.attrs);
        driver::update_version_record(state, wait);
        // The count is not reset between rows, so a change made in one row also fails the rows
        // after it.
        EXPECT_EQ(refusing.changes, 0);
        EXPECT_TRUE(boxes.shown.empty());
    }
}

// A registry whose store is busy (a Wine server keeps it in memory) for the
// first `busy_checks` looks, then takes changes again; while busy, every
// change is refused as the store refuses it. `busy_again_after` makes it
// busy again after that many looks (a server that starts after the wait).
class BusyRegistry : public platform::RegistryForwarder {
public:
    // With 3, looks 1 to 3 are refused and the fourth is the first that can succeed.
    int busy_checks = 0;
    int checks = 0;
    // Negative switches this off. With 1, the first look is free, and every change after it and
    // every later look is refused.
    int busy_again_after = -1;
    // How many flushes still fail before one reaches the real registry; independent of the looks.
    int busy_flushes = 0;
    // Counts refused looks as well as refused changes, but not refused flushes, which do not go
    // through refuse().
    int refused_changes = 0;
    bool busy = false;
    std::function<void()> on_check;

    std::uint32_t check_writable(platform::hkey_t key) override
    {
        ++checks;
        // The look is counted before it is judged, hence > here, where now_busy, asked between
        // looks, uses >=. With busy_again_after 1, look 1 passes, yet a change right after it is
        // already refused.
        busy = checks <= busy_checks || (busy_again_after >= 0 && checks > busy_again_after);
        if (busy)
            return refuse();
        return inner_.check_writable(key);
    }
    std::uint32_t create_key(platform::hkey_t root, std::string_view sub, std::uint32_t options,
                             std::uint32_t access, platform::hkey_t& result, std::uint32_t* disposition) override
    {
        // Opening a key that is there changes nothing.
        if (inner_.open_key(root, sub, access, result) == platform::error_success) {
            if (disposition)
                *disposition = platform::reg_opened_existing_key;
            return platform::error_success;
        }
        // Reached only when the key would really have to be made. The comma expression clears the
        // handle first and then returns the refusal's code.
        if (busy || now_busy())
            return result = 0, refuse();
        return inner_.create_key(root, sub, options, access, result, disposition);
    }
    std::uint32_t set_value(platform::hkey_t key, std::string_view name, std::uint32_t type, const void* data,
                            std::uint32_t size) override
    {
        if (busy || now_busy())
            return refuse();
        return inner_.set_value(key, name, type, data, size);
    }
    std::uint32_t delete_key(platform::hkey_t key, std::string_view sub) override
    {
        if (busy || now_busy())
            return refuse();
        return inner_.delete_key(key, sub);
    }
    std::uint32_t flush_key(platform::hkey_t key) override
    {
        if (busy_flushes > 0) {
            // Used up one at a time, so a repeated attempt gets through. The changes made before
            // the flush have already gone to the real registry.
            --busy_flushes;
            detail_ = "the server started meanwhile";
            return platform::error_busy;
        }
        return inner_.flush_key(key);
    }
    std::string last_detail() override { return detail_; }

private:
    std::string detail_;
    bool now_busy() const { return busy_again_after >= 0 && checks >= busy_again_after; }
    // Gives the reason in each form a caller may read it: the detail text, the last error and the
    // returned code.
    std::uint32_t refuse()
    {
        ++refused_changes;
        detail_ = "the Wine server of the prefix P is running";
        platform::set_last_error(platform::error_busy);
        return platform::error_busy;
    }
};

// Three refused looks stay within the five polls, so the wait ends by itself: one pause for each
// refused look, the text shown once, and no box.
TEST_F(VersionRecord, WaitsForABusyRegistryThatFrees)
{
    make(product, {"1.1|kept|b"});
    BusyRegistry busy;
    busy.busy_checks = 3;
    platform::ScopedService<platform::Registry> use(busy);
    load("1.2");
    driver::update_version_record(state, wait);
    EXPECT_EQ(pauses, 3u);
    EXPECT_EQ(waiting, std::vector<std::string>{"Please wait"}); // once
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(busy.refused_changes, 3); // only the looks
    // This goes through the busy registry too; it is let through because the last look was free.
    make(product + "-expected", {"1.2|kept|b", "1.2|Version|1.2"});
    EXPECT_EQ(tree(), dump_tree(hkey_local_machine, product + "-expected"));
}

TEST_F(VersionRecord, TheStatusWindowBlinksWhileTheRecordWaits)
{
    BusyRegistry busy;
    busy.busy_checks = 2;
    platform::ScopedService<platform::Registry> use(busy);
    load("1.2");
    int window = 0;
    // Only the address matters: a handle that is not null, with no window behind it.
    state.status_dialog = &window;
    // Without a show hook the wait is signalled at the status window instead, switched on once and
    // off once, however many polls it takes.
    wait.show = nullptr;
    driver::update_version_record(state, wait);
    EXPECT_EQ(boxes.blinks, (std::vector<bool>{true, false}));
    EXPECT_EQ(pauses, 2u);
    make(product + "-expected", {"1.2|Version|1.2"});
    EXPECT_EQ(tree(), dump_tree(hkey_local_machine, product + "-expected"));
}

// The registry stays busy past the bound, so each row ends its first wait with a report. Cancel or
// forced mode then leaves the tree as it was, while OK starts another attempt, which succeeds in
// the last row.
TEST_F(VersionRecord, ARegistryThatStaysBusyIsReportedNotLost)
{
    struct row_t {
        const char* name;
        bool forced;
        bool with_waiting_text;
        int answers_ok; // times the user asks to try again
        int frees_after_answers; // -1: never
        std::uint32_t expected_type;
        bool written;
    };
    const row_t rows[] = {
        {"given up", false, true, 0, -1, platform::mb_ok_cancel | platform::mb_icon_error, false},
        {"forced: said once, no question", true, true, 0, -1, platform::mb_ok | platform::mb_icon_error, false},
        {"tried again after the programs ended", false, false, 1, 1, platform::mb_ok_cancel | platform::mb_icon_error,
         true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        registry::reg_delete_tree(hkey_local_machine, product.c_str());
        make(product, {"1.1|kept|b"});
        std::string before = tree();
        BusyRegistry busy;
        // More looks than any run makes, so only an answer can free the registry.
        busy.busy_checks = 1 << 30;
        platform::ScopedService<platform::Registry> use(busy);
        pauses = 0;
        waiting.clear();
        boxes.shown.clear();
        int answers = 0;
        // Records the box through the base class, then lets the test work out the answer at that
        // moment, so an answer can also change the registry's state.
        struct answering_ui : RecordingUi {
            std::function<int()> answer_of;
            int message_box(platform::window_t o, std::string_view t, const char* c, std::uint32_t type) override
            {
                RecordingUi::message_box(o, t, c, type);
                return answer_of();
            }
        } ui;
        // In the last row the first answer sets the limit to the looks made so far; the next look
        // is one above it and finds the registry free. The answer is OK since 1 <= 1. In the first
        // row 1 <= 0 fails, which gives Cancel.
        ui.answer_of = [&] {
            ++answers;
            if (r.frees_after_answers >= 0 && answers >= r.frees_after_answers)
                busy.busy_checks = busy.checks; // the next look finds it free
            return answers <= r.answers_ok ? platform::id_ok : platform::id_cancel;
        };
        platform::ScopedService<platform::Ui> use_answers(ui);
        PatchScript::attrs_t attrs;
        // An empty text stands for none: the built-in English sentence is expected in its place
        // further down.
        if (!r.with_waiting_text)
            attrs["szPleaseWait"] = "";
        load("1.2", attrs);
        state.forced = r.forced;
        // The counter's address doubles as the status window's handle, so the owner check below
        // can tell that this very handle was passed on.
        state.status_dialog = &answers;
        driver::update_version_record(state, wait);

        // Forced mode says it without a box that waits.
        const auto& said = r.forced ? ui.noticed : ui.shown;
        EXPECT_TRUE((r.forced ? ui.shown : ui.noticed).empty());
        // One report for each OK, and one more for the attempt that is given up: 0 + 1 in the
        // first two rows, 1 + 0 in the last.
        ASSERT_EQ(said.size(), static_cast<std::size_t>(r.answers_ok + (r.written ? 0 : 1)));
        const auto& box = said[0];
        EXPECT_NE(box.text.find("version record could not be written"), std::string::npos) << box.text;
        EXPECT_NE(box.text.find("a Wine program of this prefix still runs"), std::string::npos) << box.text;
        EXPECT_NE(box.text.find("the Wine server of the prefix P is running"), std::string::npos) << box.text;
        EXPECT_EQ(box.type, r.expected_type);
        EXPECT_EQ(box.caption, "");
        EXPECT_EQ(box.owner, &answers);
        // Every wait is bounded: its polls, then the report.
        EXPECT_EQ(pauses, wait.polls * (r.answers_ok + (r.written ? 0 : 1)));
        ASSERT_FALSE(waiting.empty());
        EXPECT_EQ(waiting[0], r.with_waiting_text ? "Please wait" : "Waiting for the Wine programs of this prefix to end...");
        // Every look was refused, except the final one in the row that is written. A change
        // attempted while the registry was busy would make the left side larger.
        EXPECT_EQ(busy.refused_changes, busy.checks - (r.written ? 1 : 0)); // nothing but looks was refused
        if (r.written) {
            make(product + "-expected", {"1.2|kept|b", "1.2|Version|1.2"});
            EXPECT_EQ(tree(), dump_tree(hkey_local_machine, product + "-expected"));
            registry::reg_delete_tree(hkey_local_machine, (product + "-expected").c_str());
        } else {
            EXPECT_EQ(tree(), before);
        }
    }
}

// The first look is free, so the record goes ahead, and its changes are then refused. It must end
// in a report, answered with SetUp's Cancel, with the old 1.1 still complete.
TEST_F(VersionRecord, AServerThatStartsAfterTheWaitIsCaughtByWhatReachedTheDisk)
{
    make(product, {"1.1|kept|b"});
    std::string before = tree();
    BusyRegistry busy;
    busy.busy_again_after = 1; // free at the first look, busy from then on
    platform::ScopedService<platform::Registry> use(busy);
    load("1.2");
    driver::update_version_record(state, wait);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_NE(boxes.shown[0].text.find("could not be written"), std::string::npos);
    EXPECT_EQ(tree(), before);
}

TEST_F(VersionRecord, AFlushRefusedByABusyStoreIsTriedAgain)
{
    make(product, {"1.1|kept|b"});
    BusyRegistry busy;
    busy.busy_flushes = 1;
    platform::ScopedService<platform::Registry> use(busy);
    // Replaces SetUp's Cancel, which would end the record at the first report. The second attempt
    // then works on a tree that the first may already have changed, and must still give the result
    // of a single run.
    boxes.answer_always(platform::id_ok);
    load("1.2");
    driver::update_version_record(state, wait);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_NE(boxes.shown[0].text.find("the server started meanwhile"), std::string::npos) << boxes.shown[0].text;
    make(product + "-expected", {"1.2|kept|b", "1.2|Version|1.2"});
    EXPECT_EQ(tree(), dump_tree(hkey_local_machine, product + "-expected"));
}

#ifndef _WIN32
// The real case: a Wine program has just ended, and its server outlives it
// by a few seconds. A record that a Wine program wrote is carried over by
// this one once the server is gone, and Wine reads the result.
TEST(VersionRecordUnderWine, WaitsForTheServerOfAProgramThatJustEnded)
{
    testing_support::WinePrefix prefix("version-record-prefix");
    if (!prefix.ready())
        GTEST_SKIP() << "no Wine, or its prefix could not be made";
    testing_support::ScopedEnv use_prefix("WINEPREFIX", prefix.path().c_str());
    RecordingUi boxes;
    platform::ScopedService<platform::Ui> use_ui(boxes);
    ASSERT_EQ(prefix.run("wine reg add 'HKLM\\SOFTWARE\\PatcherTests\\Game\\1.1' /v kept /d b /f"), 0);
    // Without a server still running there would be nothing to wait for, and the test would pass
    // without testing it; so this stops the test instead.
    ASSERT_EQ(platform::registry().check_writable(hkey_local_machine), platform::error_busy)
        << "the server ended before the record began";

    PatchScript script;
    run_state_t state;
    script.load(state, {{"szRegGameKey", "PatcherTests\\Game"}, {"szDisplayPatchVersion", "1.2"},
                        {"szPleaseWait", "Please wait"}});
    // Keeps its default polls and its real pause, since here the time has to pass; only the text
    // is caught.
    driver::registry_wait_t real;
    std::vector<std::string> shown;
    real.show = [&](std::string_view text) { shown.emplace_back(text); };
    auto start = std::chrono::steady_clock::now();
    driver::update_version_record(state, real);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(shown, std::vector<std::string>{"Please wait"});
    // The streamed text is evaluated only when the check fails, so shown[0] is not touched while
    // the list is empty.
    EXPECT_TRUE(boxes.shown.empty()) << boxes.shown[0].text;
    EXPECT_LT(took, std::chrono::seconds(15));

    std::string out;
    // Read back by Wine itself, which shows that the record reached the prefix's files in a form
    // Wine accepts, and that 1.1 is gone.
    ASSERT_EQ(prefix.run("wine reg query 'HKLM\\SOFTWARE\\PatcherTests\\Game' /s", &out), 0);
    EXPECT_NE(out.find("PatcherTests\\Game\\1.2"), std::string::npos) << out;
    EXPECT_EQ(out.find("PatcherTests\\Game\\1.1"), std::string::npos) << out;
    EXPECT_NE(out.find("kept"), std::string::npos) << out;
    EXPECT_NE(out.find("Version"), std::string::npos) << out;
    // The query started a server again; it is ended here so that it does not outlive the test.
    prefix.run("wineserver -k");
}
#endif

} // namespace
