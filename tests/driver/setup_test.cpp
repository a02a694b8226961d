// Setup on real bound patchers: payloads written by Python's zipfile,
// appended to a copy of the built patcher, unpacked, chosen by the system's
// language and removed again, leaving the disk and the registry as they were.
#include "driver/driver.h"
#include "file_fakes.h"
#include "fsutil/fsutil.h"
#include "install/install.h"
#include "install/log_format.h"
#include "platform/nocase.h"
#include "recording_ui.h"
#include "registry/registry.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

using testing_support::RecordingUi;
using testing_support::TempDir;

namespace {

constexpr const char* shared_dlls = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs";

std::string payload(const std::string& name)
{
    return platform::path_from_command_line(SETUP_PAYLOADS) + "\\" + name + ".zip";
}

// The patcher's machine: its temporary directory and language are the test's.
class Machine : public testing_support::FakeSystem {
public:
    std::string temp;
    std::function<void()> on_language; // runs when the language is asked for
    std::string temp_path() override { return temp; }
    std::uint32_t default_lcid() override
    {
        if (on_language)
            on_language();
        return FakeSystem::default_lcid();
    }
};

// A tree as "path size digest" lines: comparable, and short enough to read
// in a failure (the patcher copy is megabytes).
std::string digest_tree(const std::string& dir)
{
    std::string out;
    for (const auto& [path, bytes] : testing_support::snapshot_tree(dir))
        out += path + " " + std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>{}(bytes)) + "\n";
    return out;
}

class Setup : public ::testing::Test {
protected:
    TempDir dir; // the patcher's own directory; the temporary directory lies in it
#ifndef _WIN32
    TempDir prefix;
    testing_support::ScopedEnv use_prefix{"WINEPREFIX", testing_support::host_path(prefix.path()).c_str()};
#endif
    Machine machine;
    RecordingUi boxes;
    platform::ScopedService<platform::System> use_system{machine};
    platform::ScopedService<platform::Ui> use_ui{boxes};
    testing_support::InDirectory start{dir.path()};
    driver::run_state_t state;

    void SetUp() override
    {
        fsutil::reset_caches();
        machine.temp = dir / "temp\\";
        machine.lcid = 0x0409;
        ASSERT_TRUE(platform::files().create_directory(dir / "temp"));
        // A count of the temporary directory's own, as another program left it.
        set_count(dir / "temp", 3);
    }
    void TearDown() override
    {
        ldl_set_patch_script(nullptr);
        drop_counts();
        fsutil::reset_caches();
    }

    static void set_count(const std::string& path, std::uint32_t count)
    {
        platform::hkey_t key = registry::reg_create_key(platform::hkey_local_machine, shared_dlls, nullptr);
        ASSERT_TRUE(key);
        registry::reg_set_value(key, path.c_str(), platform::reg_dword, &count, sizeof count);
        registry::reg_close_key(key);
    }
    // The counts under the test's directory (on Windows the registry is
    // shared with every other test of the machine).
    std::vector<std::string> count_names() const
    {
        std::vector<std::string> names;
        platform::hkey_t key = registry::reg_open_key(platform::hkey_local_machine, shared_dlls);
        if (!key)
            return names;
        for (std::uint32_t i = 0;; ++i) {
            registry::reg_text_t name = registry::reg_enum_value(key, i);
            if (!name)
                break;
            if (platform::starts_with_nocase(name.get(), dir.path()))
                names.emplace_back(name.get());
        }
        registry::reg_close_key(key);
        return names;
    }
    void drop_counts() const
    {
        platform::hkey_t key = registry::reg_open_key(platform::hkey_local_machine, shared_dlls);
        if (!key)
            return;
        for (const auto& n : count_names())
            registry::reg_delete_value(key, n.c_str());
        registry::reg_close_key(key);
    }

    // A copy of the built patcher with the payload bound to it, as the run
    // state holds it when setup starts.
    void bind(const std::string& name)
    {
        std::string exe = dir / "patcher.exe", program, zip;
        ASSERT_TRUE(platform::read_whole_file(testing_support::built_program("patcher"), program));
        ASSERT_TRUE(platform::read_whole_file(payload(name), zip)) << payload(name);
        ASSERT_TRUE(platform::write_whole_file(exe, program));
        ASSERT_EQ(driver::find_bound_archive(exe, driver::bound_bind), 1u);
        ASSERT_TRUE(platform::read_whole_file(exe, program));
        ASSERT_TRUE(platform::write_whole_file(exe, program + zip));
        machine.module = exe;
        state.executable_path = exe;
        state.archive_offset = driver::find_bound_archive(exe, driver::bound_read);
        ASSERT_EQ(state.archive_offset, program.size());
    }

    // Everything setup could leave behind: the patcher's directory with the
    // temporary directory, the registry's hive files on Linux and the
    // counts of the test's paths.
    std::string machine_state() const
    {
        std::string out = digest_tree(dir.path());
#ifndef _WIN32
        for (const auto& [file, bytes] : testing_support::snapshot_tree(prefix.path()))
            out += "hive " + file + "\n" + bytes;
#endif
        for (const auto& n : count_names()) {
            std::uint32_t type = 0, size = 0;
            registry::reg_data_t data =
                registry::reg_read_value(platform::hkey_local_machine, shared_dlls, n.c_str(), &type, &size);
            out += "count " + n + " " + (data ? std::string(reinterpret_cast<const char*>(data.get()), size) : "-") + "\n";
        }
        return out;
    }

    void expect_back_in_the_patchers_directory() const
    {
        EXPECT_TRUE(platform::equal_nocase(platform::sys().current_directory(), dir.path()))
            << platform::sys().current_directory();
    }

    void expect_no_texts() const
    {
        for (const auto& row : driver::required_texts)
            EXPECT_EQ(state.texts.*row.slot, nullptr) << row.key;
        for (const auto& row : driver::optional_texts)
            EXPECT_EQ(state.texts.*row.slot, nullptr) << row.key;
    }
};

bool is_display_version(const char* key)
{
    return std::string_view(key) == "szDisplayFromVersion" || std::string_view(key) == "szDisplayPatchVersion";
}

TEST_F(Setup, EnglishSystemGetsEveryTextAndNothingIsLeftBehind)
{
    bind("complete");
    std::string before = machine_state();
    ASSERT_FALSE(before.empty());

    const ldl_t* script = driver::setup_patch(state);
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(script, state.patch_script.get());
    EXPECT_EQ(ldl_patch_script(), script) << "global_string must read the patch script";
    EXPECT_TRUE(boxes.shown.empty());

    const std::map<std::string, std::string> versions = {{"szFromVersion", "1.5"}, {"szPatchVersion", "2.0"}};
    for (const auto& row : driver::required_texts) {
        const char* text = state.texts.*row.slot;
        ASSERT_NE(text, nullptr) << row.key;
        if (is_display_version(row.key))
            continue;
        // The pointer is the script's own value, not a copy.
        EXPECT_EQ(text, global_string(row.key)) << row.key;
        EXPECT_EQ(text, versions.count(row.key) ? versions.at(row.key) : std::string("EN ") + row.key);
    }

    // "2.0 Gold" is shown and written as 2.0; the script keeps its value.
    EXPECT_STREQ(state.texts.szDisplayPatchVersion, "2.0");
    EXPECT_EQ(state.texts.szDisplayPatchVersion, state.display_patch_version.c_str());
    EXPECT_STREQ(global_string("szDisplayPatchVersion"), "2.0 Gold");
    EXPECT_STREQ(state.texts.szDisplayFromVersion, "1.5");
    EXPECT_EQ(state.texts.szDisplayFromVersion, state.display_from_version.c_str());

    // Optional: present, present and empty, absent.
    EXPECT_STREQ(state.texts.szWrongPlatform, "EN szWrongPlatform");
    ASSERT_NE(state.texts.szBranch, nullptr);
    EXPECT_STREQ(state.texts.szBranch, "");
    for (const auto& row : driver::optional_texts) {
        if (std::string_view(row.key) != "szWrongPlatform" && std::string_view(row.key) != "szBranch") {
            EXPECT_EQ(state.texts.*row.slot, nullptr) << row.key;
        }
    }

    EXPECT_EQ(machine_state(), before);
    expect_back_in_the_patchers_directory();
}

struct language_case {
    const char* name;
    std::uint32_t lcid;
    const char* tag;
};
void PrintTo(const language_case& c, std::ostream* os) { *os << c.name; }


class SetupLanguage : public Setup, public ::testing::WithParamInterface<language_case> {};

TEST_P(SetupLanguage, TheSystemLanguageChoosesTheFile)
{
    bind("complete");
    machine.lcid = GetParam().lcid;
    std::string before = machine_state();
    ASSERT_TRUE(driver::setup_patch(state));
    EXPECT_EQ(std::string(state.texts.szWelcome), std::string(GetParam().tag) + " szWelcome");
    // Both languages import the versions.
    EXPECT_STREQ(state.texts.szDisplayPatchVersion, "2.0");
    EXPECT_EQ(machine_state(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetupLanguage,
                         ::testing::Values(language_case{"english_us", 0x0409, "EN"},
                                           language_case{"german", 0x0407, "DE"},
                                           language_case{"german_swiss", 0x0807, "DE"},
                                           language_case{"french_takes_the_default", 0x040C, "EN"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Setup, AnEmptyTextIsEnoughForARequiredKey)
{
    bind("empty_readme");
    ASSERT_TRUE(driver::setup_patch(state));
    ASSERT_NE(state.texts.szReadme, nullptr);
    EXPECT_STREQ(state.texts.szReadme, "");
}

struct failure_case {
    const char* name;
    const char* payload;
    bool block_message; // the missing "global_strings" says so
};
void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }


class SetupFails : public Setup, public ::testing::WithParamInterface<failure_case> {};

TEST_P(SetupFails, WithNoScriptNoTextsAndNothingLeftBehind)
{
    bind(GetParam().payload);
    std::string before = machine_state();
    EXPECT_EQ(driver::setup_patch(state), nullptr);
    EXPECT_FALSE(state.patch_script);
    EXPECT_EQ(ldl_patch_script(), nullptr);
    // The rows read before the missing one pointed into the closed script.
    expect_no_texts();
    if (GetParam().block_message) {
        ASSERT_EQ(boxes.shown.size(), 1u);
        EXPECT_EQ(boxes.shown[0].text, "Error: required block does not exist.");
        EXPECT_EQ(boxes.shown[0].caption, "global_strings");
        EXPECT_EQ(boxes.shown[0].owner, nullptr);
        EXPECT_EQ(boxes.shown[0].type, platform::mb_ok);
    } else {
        EXPECT_EQ(boxes.shown.size(), 0u);
    }
    EXPECT_EQ(machine_state(), before);
    expect_back_in_the_patchers_directory();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetupFails,
    ::testing::Values(failure_case{"no_ldl_folder", "no_ldl_folder", false},
                      failure_case{"no_language_ldl", "no_language_ldl", false},
                      failure_case{"no_matching_switch", "no_matching_switch", false},
                      failure_case{"unreadable_language_file", "unreadable_language_file", false},
                      failure_case{"no_global_strings", "no_global_strings", true},
                      failure_case{"only_szReadme_missing", "no_readme", false},
                      failure_case{"key_missing_in_the_imported_file", "missing_key_through_import", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Setup, AnExceptionAfterUnpackingStillRemovesEverything)
{
    bind("complete");
    std::string before = machine_state();
    bool unpacked = false;
    machine.on_language = [&] {
        // Setup asks for the language with the scripts unpacked: they are
        // in the scratch directory, the working directory.
        unpacked = platform::file_exists("language.ldl") && platform::file_exists("common\\shared.ldl");
        throw std::runtime_error("injected");
    };
    EXPECT_EQ(driver::setup_patch(state), nullptr);
    EXPECT_TRUE(unpacked);
    EXPECT_FALSE(state.patch_script);
    EXPECT_EQ(machine_state(), before);
    expect_back_in_the_patchers_directory();
}

TEST_F(Setup, WithoutATemporaryDirectoryNothingIsMade)
{
    bind("complete");
    machine.temp.clear();
    std::string before = machine_state();
    EXPECT_EQ(driver::setup_patch(state), nullptr);
    EXPECT_EQ(machine_state(), before);
    EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(Setup, TheUnpackedScriptsAreOnlyTheLdlFolder)
{
    bind("complete");
    std::set<std::string> unpacked;
    machine.on_language = [&] {
        for (const auto& [path, bytes] : testing_support::snapshot_tree(platform::sys().current_directory()))
            unpacked.insert(path);
    };
    ASSERT_TRUE(driver::setup_patch(state));
    EXPECT_EQ(unpacked, (std::set<std::string>{"patch.log", "language.ldl", "string_e.ldl", "string_g.ldl",
                                                "common\\", "common\\shared.ldl"}));
}

// The names the generator gives for a tick count, in the order tried.
std::vector<std::string> scratch_names(std::uint32_t tick, int count)
{
    std::vector<std::string> out;
    std::uint32_t state = tick;
    for (int i = 0; i < count; ++i) {
        state = state * 214013u + 2531011u;
        char name[16];
        std::snprintf(name, sizeof name, "ptch%04X", (state >> 16) & 0x7FFF);
        out.push_back(name);
    }
    return out;
}

struct taken_case {
    const char* name;
    bool with_logs; // the directories hold an earlier run's (empty) log
};
void PrintTo(const taken_case& c, std::ostream* os) { *os << c.name; }


class SetupAllNamesTaken : public Setup, public ::testing::WithParamInterface<taken_case> {};

TEST_P(SetupAllNamesTaken, TheLastNameTriedIsUsed)
{
    bind("complete");
    machine.tick = 0xC0FFEE;
    std::vector<std::string> names = scratch_names(machine.tick, 2000);
    std::string empty_log = install::log_identifier(install::log_kind_scrambled);
    for (const auto& n : names) {
        platform::files().create_directory(dir / ("temp\\" + n));
        if (GetParam().with_logs)
            dir.write("temp\\" + n + "\\patch.log", empty_log);
    }
    std::string last = dir / ("temp\\" + names.back());
    std::vector<std::string> seen_in_last;
    machine.on_language = [&] { seen_in_last = testing_support::listing(last); };
    std::string before = machine_state();

    ASSERT_TRUE(driver::setup_patch(state));
    EXPECT_NE(std::find(seen_in_last.begin(), seen_in_last.end(), "language.ldl"), seen_in_last.end());
    if (GetParam().with_logs) {
        // The earlier log took this run's records; everything else is as it was.
        std::string grown = dir.read("temp\\" + names.back() + "\\patch.log");
        EXPECT_GT(grown.size(), empty_log.size());
        dir.write("temp\\" + names.back() + "\\patch.log", empty_log);
    }
    EXPECT_EQ(machine_state(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetupAllNamesTaken,
                         ::testing::Values(taken_case{"directories", false}, taken_case{"directories_with_logs", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Setup, TheFirstFreeNameIsUsedAndOthersAreUntouched)
{
    bind("complete");
    machine.tick = 7;
    std::vector<std::string> names = scratch_names(machine.tick, 3);
    // The first name's directory is an earlier run's leftover; its files stay out of this run.
    dir.write("temp\\" + names[0] + "\\language.ldl", "switch {}");
    std::string used;
    machine.on_language = [&] { used = platform::sys().current_directory(); };
    std::string before = machine_state();
    ASSERT_TRUE(driver::setup_patch(state));
    EXPECT_TRUE(platform::equal_nocase(used, dir / ("temp\\" + names[1]))) << used;
    EXPECT_EQ(machine_state(), before);
}

// Another process makes a directory of the name that setup has just found free.
class RacingFiles : public fsutil_test::FilesForwarder {
public:
    std::string contested;
    bool create_directory(std::string_view path) override
    {
        if (platform::equal_nocase(path, contested))
            inner_.create_directory(path);
        return inner_.create_directory(path);
    }
};

TEST_F(Setup, ANameTakenMeanwhileIsPassedOver)
{
    bind("complete");
    machine.tick = 12345;
    std::vector<std::string> names = scratch_names(machine.tick, 2);
    RacingFiles racing;
    racing.contested = dir / ("temp\\" + names[0]);
    platform::ScopedService<platform::Files> use_files{racing};
    std::string used;
    machine.on_language = [&] { used = platform::sys().current_directory(); };
    std::string before = machine_state();
    ASSERT_TRUE(driver::setup_patch(state));
    EXPECT_TRUE(platform::equal_nocase(used, dir / ("temp\\" + names[1]))) << used;
    // The other process's directory is its own; everything else is as it was.
    EXPECT_TRUE(platform::directory_exists(racing.contested));
    platform::files().remove_directory(racing.contested);
    EXPECT_EQ(machine_state(), before);
}

#ifndef _WIN32
// A link planted where a scratch directory goes must not carry the scripts
// (or the removal) to where it points.
TEST_F(Setup, ALinkInTheScratchDirectorysPlaceIsNeverWrittenThrough)
{
    bind("complete");
    testing_support::OutsideTree outside;
    machine.tick = 99;
    std::vector<std::string> names = scratch_names(machine.tick, 2000);
    ASSERT_TRUE(testing_support::make_link(dir / ("temp\\" + names[0]), outside.directory()));
    std::string before = machine_state();
    ASSERT_TRUE(driver::setup_patch(state)) << "the next name serves";
    EXPECT_EQ(outside.changes(), "");
    EXPECT_EQ(machine_state(), before);

    // With every name taken, the last is the link: setup fails rather than write through it.
    platform::files().delete_file(dir / ("temp\\" + names[0]));
    for (std::size_t i = 0; i + 1 < names.size(); ++i)
        platform::files().create_directory(dir / ("temp\\" + names[i]));
    ASSERT_TRUE(testing_support::make_link(dir / ("temp\\" + names.back()), outside.directory()));
    before = machine_state();
    EXPECT_EQ(driver::setup_patch(state), nullptr);
    EXPECT_EQ(outside.changes(), "");
    EXPECT_EQ(machine_state(), before);
}
#endif

} // namespace
