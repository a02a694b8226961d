// A patch with deltas, made by patchkit make from two release trees, run by
// the built patcher on both builds: the exact old game gets the new files;
// a game whose old file a player modified stops in the measuring pass,
// naming the file, untouched byte for byte, and takes the whole file where
// the archive carries it too. The Windows patchkit has no delta matcher: on
// Windows the native patchkit beside this build makes the patch and binds
// the Windows patcher to it.
#include "archive/archive.h"
#include "driver/driver.h"
#include "run_patcher.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace {

std::string q(const std::string& s) { return "\"" + s + "\""; }

std::string fixture(const std::string& name)
{
    std::string bytes;
    platform::read_whole_file(testing_support::test_data_dir() + "\\fsutil\\" + name, bytes);
    return bytes;
}

// A program of pseudo-random bytes, and its next release: a byte changed
// every 4 KiB, as relocated code changes, so that it ships as a delta.
std::string program(std::size_t size)
{
    std::string out;
    std::uint32_t x = 2027;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out += static_cast<char>(x >> 24);
    }
    return out;
}
std::string next_release(std::string bytes)
{
    for (std::size_t at = 700; at < bytes.size(); at += 4096)
        bytes[at] = static_cast<char>(bytes[at] + 3);
    return bytes;
}

const std::string old_engine = program(300000);
const std::string new_engine = next_release(old_engine);

#ifdef _WIN32
// A path below Z:\ as the host names it.
std::string host(std::string path)
{
    if (path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':')
        path.erase(0, 2);
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

// The native patchkit's path as this build reaches it.
std::string native_patchkit_path()
{
    std::string p = "Z:" PATCHER_NATIVE_PATCHKIT;
    for (char& c : p)
        if (c == '/')
            c = '\\';
    return p;
}

// The native patchkit, started from under Wine as a Unix program (which
// Wine does not wait for): its exit code once it has written it, -1 when
// it does not within two minutes.
int native_patchkit(const std::string& arguments, const std::string& work, std::string* out)
{
    std::string log = work + "\\patchkit.log", done = work + "\\patchkit.done";
    std::string line = "Z:\\bin\\sh -c \"PATH=/usr/sbin:/usr/bin:/sbin:/bin; '" PATCHER_NATIVE_PATCHKIT "' " +
                       arguments + " > '" + host(log) + "' 2>&1; echo $? > '" + host(done) + ".part'; mv '" +
                       host(done) + ".part' '" + host(done) + "'\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return -1;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    for (int i = 0; i < 1200 && !platform::file_exists(done); ++i)
        Sleep(100);
    std::string code;
    if (out)
        platform::read_whole_file(log, *out);
    if (!platform::read_whole_file(done, code) || code.empty())
        return -1;
    return std::atoi(code.c_str());
}
#endif

class DeltaPatchE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef _WIN32
        if (!platform::file_exists(native_patchkit_path()))
            GTEST_SKIP() << "no native patchkit at " PATCHER_NATIVE_PATCHKIT " (build the native build first)";
        // Below Z:\tmp, a folder both the test and the native patchkit reach.
        work = "Z:\\tmp\\patcher-delta-e2e-" + std::to_string(GetCurrentProcessId()) + "-" +
               std::to_string(GetTickCount());
        ASSERT_TRUE(platform::files().create_directory(work));
#else
        temp = std::make_unique<testing_support::TempDir>();
        work = temp->path();
        std::string prefix = testing_support::host_path(work) + "/prefix";
        ASSERT_TRUE(platform::files().create_directory(work + "\\prefix"));
        use_prefix = std::make_unique<testing_support::ScopedEnv>("WINEPREFIX", prefix.c_str());
#endif
        const std::string omra = "[Corvexa]\r\nVersion=%s\r\n";
        for (const char* tree : {"old", "new"}) {
            std::string t = tree;
            std::string v = omra;
            v.replace(v.find("%s"), 2, t == "old" ? "1.00" : "1.10");
            write(t + "\\omra.inf", v);
            write(t + "\\Game.exe", fixture("game.exe"));
        }
        write("old\\bin\\engine.dll", old_engine);
        write("new\\bin\\engine.dll", new_engine);
        write("old\\data\\a.txt", "old a");
        write("new\\data\\a.txt", "new a");
    }
    void TearDown() override
    {
#ifdef _WIN32
        if (!work.empty())
            testing_support::remove_tree(work);
#else
        use_prefix.reset();
#endif
    }
    void write(const std::string& rel, const std::string& bytes)
    {
        std::string path = work + "\\" + rel;
        for (std::size_t at = work.size() + 1; (at = path.find('\\', at)) != std::string::npos; ++at)
            platform::files().create_directory(path.substr(0, at));
        ASSERT_TRUE(platform::write_whole_file(path, bytes)) << path;
    }
    // patchkit make's patch with deltas, bound to this build's patcher.
    std::string make()
    {
#ifdef _WIN32
        std::string patch = work + "\\made\\patch.exe", out;
        platform::files().create_directory(work + "\\made");
        int rc = native_patchkit("make '" + host(work + "\\old") + "' '" + host(work + "\\new") + "' -o '" +
                                     host(patch) + "' --no-verify --exe Game.exe --patcher '" +
                                     host(testing_support::built_program("patcher")) + "'",
                                 work, &out);
#else
        std::string patch = work + "\\made\\patch", out;
        platform::files().create_directory(work + "\\made");
        int rc = testing_support::run_program(testing_support::built_program("patchkit"),
                                              "make " + q(work + "\\old") + " " + q(work + "\\new") + " -o " + q(patch) +
                                                  " --no-verify --exe Game.exe",
                                              &out);
#endif
        EXPECT_EQ(rc, 0) << out;
        // The engine ships as a delta alone, the text file whole.
        std::vector<archive::listed_entry_t> listed;
        EXPECT_EQ(archive::list_archive(patch, driver::find_bound_archive(patch, driver::bound_read), listed),
                  archive::ok);
        std::set<std::string> names;
        for (const auto& e : listed)
            names.insert(e.name);
        EXPECT_EQ(names.count("delta/bin/engine.dll"), 1u) << out;
        EXPECT_EQ(names.count("copy/bin/engine.dll"), 0u) << out;
        return patch;
    }
    // The same payload with the engine's whole file carried too (the copy's
    // `src`), bound to this build's patcher by its own patchkit.
    std::string with_whole_engine(const std::string& patch)
    {
        std::uint32_t offset = driver::find_bound_archive(patch, driver::bound_read);
        std::vector<archive::listed_entry_t> listed;
        EXPECT_EQ(archive::list_archive(patch, offset, listed), archive::ok);
        std::vector<archive_test::zip_entry> entries;
        for (const auto& e : listed) {
            archive_test::zip_entry z{e.name, ""};
            if (e.name.back() != '/') {
                std::string file = work + "\\entry.bin";
                EXPECT_EQ(archive::extract_entry_at(patch, offset, e, file), archive::ok) << e.name;
                platform::read_whole_file(file, z.data);
            }
            z.extra = e.extra;
            z.central_extra = e.extra;
            entries.push_back(std::move(z));
        }
        entries.push_back({"copy/bin/engine.dll", new_engine});
        std::string zip = work + "\\whole.zip", exe = work + "\\whole\\" + patch.substr(patch.find_last_of('\\') + 1), out;
        platform::files().create_directory(work + "\\whole");
        EXPECT_TRUE(platform::write_whole_file(zip, archive_test::build_zip(entries)));
        EXPECT_EQ(e2e::bind_patcher(zip, exe, &out), 0) << out;
        return exe;
    }
    // OLD installed, with `engine` as its engine.
    std::string install(const std::string& engine)
    {
        std::string game = work + "\\installed\\Game";
        testing_support::remove_tree(work + "\\installed");
        for (const auto& [rel, bytes] : testing_support::snapshot_tree(work + "\\old"))
            if (rel.back() != '\\')
                write("installed\\Game\\" + rel, bytes);
        write("installed\\Game\\bin\\engine.dll", engine);
        return game;
    }
    e2e::outcome_t run(const std::string& patch, const std::string& game)
    {
        return e2e::run_patcher(patch, "-forced " + q(game), work, e2e::drive_t{});
    }
    std::string read(const std::string& path)
    {
        std::string bytes;
        platform::read_whole_file(path, bytes);
        return bytes;
    }

    std::string work;
    std::unique_ptr<testing_support::TempDir> temp;
#ifndef _WIN32
    std::unique_ptr<testing_support::ScopedEnv> use_prefix;
#endif
};

TEST_F(DeltaPatchE2E, TheExactOldGameGetsTheNewFilesFromTheDeltas)
{
    std::string patch = make();
    std::string game = install(old_engine);
    e2e::outcome_t r = run(patch, game);
    ASSERT_EQ(r.exit_code, 1) << r.said;
    EXPECT_TRUE(read(game + "\\bin\\engine.dll") == new_engine);
    EXPECT_EQ(read(game + "\\data\\a.txt"), "new a");
    EXPECT_NE(read(game + "\\omra.inf").find("Version=1.10"), std::string::npos);
}

TEST_F(DeltaPatchE2E, AModifiedOldFileStopsTheMeasuringPassOrTakesTheWholeFileCarried)
{
    std::string modified = old_engine;
    modified[123456] = static_cast<char>(modified[123456] ^ 0x40);
    std::string patch = make();

    // Only the delta: the patch stops before anything is touched, naming
    // the file, with the exit code of a patch that did not succeed.
    std::string game = install(modified);
    testing_support::tree_state_t before = testing_support::snapshot_state(game);
    e2e::outcome_t r = run(patch, game);
    EXPECT_EQ(r.exit_code, 0) << r.said;
    EXPECT_NE(r.said.find(game + "\\bin\\engine.dll is not the file this update was made for"), std::string::npos)
        << r.said;
    EXPECT_EQ(testing_support::state_difference(before, testing_support::snapshot_state(game)), "");

    // The whole file carried as well: that is what the modified game gets.
    std::string whole = with_whole_engine(patch);
    game = install(modified);
    r = run(whole, game);
    ASSERT_EQ(r.exit_code, 1) << r.said;
    EXPECT_TRUE(read(game + "\\bin\\engine.dll") == new_engine);
    EXPECT_EQ(read(game + "\\data\\a.txt"), "new a");
}

} // namespace
