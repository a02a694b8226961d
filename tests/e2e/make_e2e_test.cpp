// A patch made by patchkit make from two release trees, run by the built
// patcher on both builds as a player runs it: started with nothing but
// "-forced" (no folder), it finds the installed game by the registry
// record that --game-key names, and every file it writes carries NEW's
// time, whichever way it is written (a plain copy, an added file, a file
// under the version rule, which is written to a temporary file first).
#include "registry/registry.h"
#include "run_patcher.h"
#include "test_support.h"

#include "platform/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

using testing_support::TempDir;

namespace {

const std::string maker_key = "Corvexa E2E Make";
const std::string game_key = maker_key + "\\Time Game";
const std::string app_name = "corvexa-e2e-make-game.exe";
const std::string app_paths = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + app_name;

std::string q(const std::string& s) { return "\"" + s + "\""; }

std::string fixture(const std::string& name)
{
    std::string bytes;
    platform::read_whole_file(testing_support::test_data_dir() + "\\fsutil\\" + name, bytes);
    return bytes;
}

// The UTC file time of a moment of this machine's local time.
platform::file_time_t local_moment(int y, unsigned m, unsigned d, int hour, int minute, int second)
{
    using namespace std::chrono;
    auto days_since_1970 = sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
    return platform::local_file_time_to_utc(platform::file_time_from_unix(
        static_cast<std::int64_t>(days_since_1970) * 86400 + hour * 3600 + minute * 60 + second));
}

platform::file_time_t write_time(const std::string& path)
{
    platform::file_ptr f = platform::files().open(path, platform::access_read, platform::share_read, platform::open_existing);
    platform::file_time_t t = 0;
    return f && f->get_times(nullptr, nullptr, &t) ? t : 0;
}

bool set_write_time(const std::string& path, platform::file_time_t t)
{
    platform::file_ptr f = platform::files().open(path, platform::access_write, platform::share_none, platform::open_existing);
    return f && f->set_times(nullptr, nullptr, &t);
}

bool set_value(const std::string& key, const char* name, const std::string& data)
{
    platform::hkey_t k = registry::reg_create_key(platform::hkey_local_machine, key.c_str(), nullptr);
    if (!k)
        return false;
    registry::reg_set_value(k, name, platform::reg_sz, data.c_str(), static_cast<std::uint32_t>(data.size() + 1));
    registry::reg_close_key(k);
    return true;
}

class MadePatchE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifndef _WIN32
        // The native patcher's registry: the hive files of a prefix of the test's own.
        std::string prefix = testing_support::host_path(dir.path()) + "/prefix";
        ASSERT_TRUE(platform::files().create_directory(dir / "prefix"));
        use_prefix = std::make_unique<testing_support::ScopedEnv>("WINEPREFIX", prefix.c_str());
#endif
        const std::string omra = "[Corvexa]\r\nVersion=%s\r\nPlatform=Windows\r\nLanguage=1\r\n[Version Info]\r\nVersion=%s\r\n";
        auto version_file = [&](const char* v) {
            std::string s = omra;
            for (std::size_t at; (at = s.find("%s")) != std::string::npos;)
                s.replace(at, 2, v);
            return s;
        };
        dir.write("old/omra.inf", version_file("1.00"));
        dir.write("new/omra.inf", version_file("1.10"));
        for (const char* tree : {"old", "new"})
            dir.write(std::string(tree) + "/Game.exe", fixture("game.exe"));
        dir.write("old/engine.dll", fixture("v32.dll"));
        dir.write("new/engine.dll", fixture("game.exe")); // a higher version: the version rule
        dir.write("old/data/a.txt", "old a");
        dir.write("new/data/a.txt", "new a");
        dir.write("new/data/deep/b.txt", "added b");
        for (const auto& [file, time] : times)
            ASSERT_TRUE(set_write_time(dir / ("new\\" + file), time)) << file;
    }
    void TearDown() override
    {
        registry::reg_delete_tree(platform::hkey_local_machine, ("SOFTWARE\\" + maker_key).c_str());
        registry::reg_delete_tree(platform::hkey_local_machine, app_paths.c_str());
#ifndef _WIN32
        use_prefix.reset();
#endif
    }
    // patchkit make's patch, in a folder of its own.
    std::string make(const std::string& extra)
    {
        // A patch named .exe gets the Windows patcher: natively, the native one.
#ifdef _WIN32
        const char* name = "\\patch.exe";
#else
        const char* name = "\\patch";
#endif
        std::string patch = dir / ("patch" + std::to_string(++made) + name), out;
        platform::files().create_directory(patch.substr(0, patch.find_last_of('\\')));
        EXPECT_EQ(testing_support::run_program(testing_support::built_program("patchkit"),
                                               "make " + q(dir / "old") + " " + q(dir / "new") + " -o " + q(patch) +
                                                   " --no-verify " + extra,
                                               &out),
                  0)
            << out;
        return patch;
    }
    // OLD installed as its installer leaves it: the folder, and the record
    // of the game's key and its App Paths entry.
    std::string install()
    {
        std::string game = dir / "installed\\Time Game";
        testing_support::remove_tree(dir / "installed");
        for (const auto& [rel, bytes] : testing_support::snapshot_tree(dir / "old"))
            if (rel.back() != '\\')
                dir.write("installed/Time Game/" + rel, bytes);
        EXPECT_TRUE(set_value("SOFTWARE\\" + game_key, "EXE", app_name));
        EXPECT_TRUE(set_value(app_paths, nullptr, game + "\\Game.exe"));
        EXPECT_TRUE(set_value(app_paths, "Path", game));
        return game;
    }
    e2e::outcome_t run(const std::string& patch)
    {
        return e2e::run_patcher(patch, "-forced", patch.substr(0, patch.find_last_of('\\')), e2e::drive_t{});
    }

    TempDir dir;
    const std::map<std::string, platform::file_time_t> times = {
        {"data\\a.txt", local_moment(2024, 5, 6, 7, 8, 9)},
        {"data\\deep\\b.txt", local_moment(2019, 2, 28, 23, 59, 58)},
        {"engine.dll", local_moment(2025, 10, 11, 12, 13, 15)},
    };
    int made = 0;
#ifndef _WIN32
    std::unique_ptr<testing_support::ScopedEnv> use_prefix;
#endif
};

TEST_F(MadePatchE2E, FindsTheGameByItsRegistryRecordAndWritesNewsTimes)
{
    std::string patch = make("--game-key " + q(game_key));
    std::string game = install();
    e2e::outcome_t r = run(patch);
    ASSERT_EQ(r.exit_code, 1) << r.said;
    auto patched = testing_support::snapshot_tree(game), wanted = testing_support::snapshot_tree(dir / "new");
    for (const auto& [rel, bytes] : wanted)
        if (rel != "omra.inf") {
            EXPECT_TRUE(patched[rel] == bytes) << rel;
        }
    EXPECT_NE(patched["omra.inf"].find("Version=1.10"), std::string::npos) << patched["omra.inf"];
    // Each to its two seconds, as the archive's DOS time holds it.
    constexpr platform::file_time_t two_seconds = 2 * platform::file_time_ticks_per_second;
    for (const auto& [rel, time] : times) {
        SCOPED_TRACE(rel);
        platform::file_time_t t = write_time(game + "\\" + rel);
        EXPECT_LE(t, time);
        EXPECT_GT(t + two_seconds, time);
    }
}

TEST_F(MadePatchE2E, WithoutARegistryRecordOnlyAFolderNamedOnItsCommandLineFindsTheGame)
{
    std::string patch = make("");
    std::string game = install();
    auto before = testing_support::snapshot_tree(game);
    e2e::outcome_t r = run(patch);
    EXPECT_NE(r.exit_code, 1) << r.said;
    EXPECT_TRUE(testing_support::snapshot_tree(game) == before);
    r = e2e::run_patcher(patch, "-forced " + q(game), dir.path(), e2e::drive_t{});
    EXPECT_EQ(r.exit_code, 1) << r.said;
}

} // namespace
