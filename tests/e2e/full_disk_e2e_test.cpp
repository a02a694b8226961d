// Whole runs onto a volume that is too small, on both builds: a small tmpfs
// mounted for the test (it needs root; without it the tests are skipped),
// the product on it or a folder of the product on one of its own. The run
// ends with the script's text, never waits for room, and leaves every file
// with its old or its new content and an install log that reads.
#include "driver/driver.h"
#include "fsutil/fsutil.h"
#include "archive_fixture.h"
#include "install/install.h"
#include "install/log_format.h"
#include "run_patcher.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#endif

using testing_support::TempDir;
using tree_t = std::map<std::string, std::string>;

namespace {

const char* const not_enough_space = "Not enough room.";
const char* const successful = "Patched.";

// A shell command on the host: natively at once; under Wine started as a
// Unix program, which Wine neither waits for nor gives a search path, and
// which has ended once `done` holds (or ten seconds have passed).
void host_shell(const std::string& command, const std::function<bool()>& done = [] { return true; })
{
#ifdef _WIN32
    std::string line = "Z:\\bin\\sh -c \"PATH=/usr/sbin:/usr/bin:/sbin:/bin; " + command + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    for (int i = 0; i < 100 && !done(); ++i)
        Sleep(100);
#else
    (void)done;
    [[maybe_unused]] int rc = std::system(command.c_str());
#endif
}

int process_id()
{
#ifdef _WIN32
    return static_cast<int>(GetCurrentProcessId());
#else
    return static_cast<int>(getpid());
#endif
}

// A tmpfs of `size` bytes at a host folder of its own below /tmp, reached as
// Z:\tmp\... by both builds; unmounted and removed at the end.
class SmallVolume {
public:
    SmallVolume(const std::string& host, std::uint64_t size) : host_(host)
    {
        windows_ = "Z:" + host_;
        for (char& c : windows_)
            if (c == '/')
                c = '\\';
        auto small = [this, size] {
            std::uint64_t free = 0;
            return fsutil::volume_free_bytes(windows_, free) && free <= size;
        };
        host_shell("mkdir -p " + host_ + " && mount -t tmpfs -o size=" + std::to_string(size) + " tmpfs " + host_,
                   small);
        mounted_ = small();
    }
    ~SmallVolume()
    {
        host_shell("umount -l " + host_ + "; rmdir " + host_,
                   [this] { return platform::files().get_attributes(windows_) == platform::invalid_attributes; });
    }
    bool mounted() const { return mounted_; }
    const std::string& path() const { return windows_; }

private:
    std::string host_, windows_;
    bool mounted_ = false;
};

std::string bytes_of(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

std::map<std::string, std::string> texts()
{
    std::map<std::string, std::string> t;
    for (const auto& row : driver::required_texts)
        t[row.key] = row.key;
    t["szWelcome"] = "Patch the product?";
    t["szPatchSuccessful"] = successful;
    t["szPatchUnsuccessful"] = "Not patched.";
    t["szPatchObstructed"] = "Cannot write %s";
    t["szPatchAborted"] = "Stopped";
    t["szNotEnoughSpace"] = not_enough_space;
    t["szFromVersion"] = t["szDisplayFromVersion"] = "1.00";
    t["szPatchVersion"] = t["szDisplayPatchVersion"] = "1.10";
    t["szExePath"] = "game.exe";
    t["szLogfilePath"] = "Uninstall\\prod.log";
    return t;
}

class FullDiskE2E : public ::testing::Test {
protected:
    // The patcher bound with `payload` (names below the product), in a folder
    // of its own.
    std::string bound_patcher(const tree_t& payload,
                              const std::string& filecopy = "filecopy\n{\n    copy_0 { string src \"files\" string dest \"\" "
                                                            "string recurse \"\" }\n}\n")
    {
        std::vector<archive_test::zip_entry> entries = e2e::script_entries(e2e::language_file(texts(), filecopy));
        for (const auto& [name, bytes] : payload) {
            std::string stored = "files/" + name;
            for (char& c : stored)
                if (c == '\\')
                    c = '/';
            entries.push_back({stored, bytes, 0}); // stored: the sizes are what the disk must hold
        }
        std::string zip = dir.write("payload" + std::to_string(++count) + ".zip", archive_test::build_zip(entries));
        std::string exe = dir / ("patch" + std::to_string(count) + "\\patch.exe");
        platform::files().create_directory(dir / ("patch" + std::to_string(count)));
        std::string out;
        EXPECT_EQ(e2e::bind_patcher(zip, exe, &out), 0) << out;
        return exe;
    }
    e2e::outcome_t run(const std::string& exe, const std::string& product)
    {
        e2e::drive_t drive;
#ifdef _WIN32
        std::string dropped = "\"" + product + "\"";
#else
        std::string dropped = e2e::shell_quote(product);
#endif
        return e2e::run_patcher(exe, dropped, dir.path(), drive);
    }
    std::string volume_host(const std::string& what) const
    {
        return "/tmp/patcher-fulldisk-" + std::to_string(process_id()) + "-" + what;
    }

    TempDir dir;
    int count = 0;
};

// The install log, where there is one, reads.
void expect_log_reads(const std::string& product)
{
    platform::file_ptr f = platform::files().open(product + "\\Uninstall\\prod.log", platform::access_read,
                                                  platform::share_read, platform::open_existing);
    if (!f)
        return;
    std::vector<std::string> records;
    EXPECT_EQ(install::read_log_records(*f, install::log_identifier_size, install::log_identifier_kind(*f), records), 0u);
    EXPECT_FALSE(records.empty());
}

// The sizing pass weighs the product's volume: a patch that cannot fit is
// refused before anything is touched; so is one that would fit only because
// each file replaces one of the same size (more than the free space in all),
// since the replaced files keep their blocks, set aside, until the run has
// succeeded; one whose files fit beside the old ones is not.
TEST_F(FullDiskE2E, TheSizingPassWeighsTheProductsVolume)
{
    const std::uint64_t size = 4u << 20;
    struct case_t {
        const char* what;
        tree_t installed;
        tree_t payload;
        int exit_code;
        const char* said;
    };
    const case_t cases[] = {
        {"more than is free", {{"a.dat", "old a"}}, {{"a.dat", "new a"}, {"big.dat", bytes_of(5u << 20, 1)}}, 0,
         not_enough_space},
        {"replacing files of the same size",
         {{"a.dat", bytes_of(1200u << 10, 2)}, {"b.dat", bytes_of(1200u << 10, 3)}},
         {{"a.dat", bytes_of(1200u << 10, 4)}, {"b.dat", bytes_of(1200u << 10, 5)}, {"c.dat", bytes_of(300u << 10, 6)}},
         0, not_enough_space},
        {"replacing files, the new ones fitting beside the old",
         {{"a.dat", bytes_of(600u << 10, 2)}, {"b.dat", bytes_of(600u << 10, 3)}},
         {{"a.dat", bytes_of(600u << 10, 4)}, {"b.dat", bytes_of(600u << 10, 5)}, {"c.dat", bytes_of(300u << 10, 6)}},
         1, successful},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        SmallVolume volume(volume_host("weigh" + std::to_string(++n)), size);
        if (!volume.mounted())
            GTEST_SKIP() << "a tmpfs cannot be mounted here (that needs root)";
        std::string product = volume.path() + "\\Prod";
        platform::files().create_directory(product);
        platform::write_whole_file(product + "\\game.exe", "MZ");
        platform::write_whole_file(product + "\\omra.inf", "[Corvexa]\r\nVersion=1.00\r\n");
        for (const auto& [name, bytes] : k.installed)
            ASSERT_TRUE(platform::write_whole_file(product + "\\" + name, bytes));
        tree_t before = testing_support::snapshot_tree(product);
        e2e::outcome_t r = run(bound_patcher(k.payload), product);
        EXPECT_EQ(r.exit_code, k.exit_code) << r.said;
        EXPECT_NE(r.said.find(k.said), std::string::npos) << r.said;
        tree_t now = testing_support::snapshot_tree(product);
        if (k.exit_code == 0) {
            EXPECT_EQ(now, before); // not even a log
        } else {
            for (const auto& [name, bytes] : k.payload)
                EXPECT_TRUE(now[name] == bytes) << name;
        }
    }
}

// A copy that leaves the install directory (here for the patcher's own
// folder, on a small volume of its own), which the weighing of the
// install directory's volume does not see: the write that finds that disk
// full ends the run with the obstructed-file text naming the file, at
// once, and leaves every file old or new and the log readable.
TEST_F(FullDiskE2E, AWriteThatFindsTheDiskFullEndsTheRun)
{
    const tree_t installed = {{"a.dat", "old a"}, {"c.dat", "old c"}};
    const tree_t payload = {{"a.dat", "new a"}, {"c.dat", "new c"}};
    const std::string big = bytes_of(3u << 20, 7);
    std::string product = dir / "Prod";
    dir.write("Prod/game.exe", "MZ");
    dir.write("Prod/omra.inf", "[Corvexa]\r\nVersion=1.00\r\n");
    for (const auto& [name, bytes] : installed)
        dir.write("Prod/" + name, bytes);
    tree_t with_big = {{"src\\big.dat", big}};
    for (const auto& [name, bytes] : payload)
        with_big["prod\\" + name] = bytes;
    // The product's files first, then the one for the patcher's folder.
    std::string exe = bound_patcher(with_big, "filecopy\n{\n"
                                              "    copy_0 { string src \"files/prod\" string dest \"\" string recurse \"\" }\n"
                                              "    copy_1 { string src \"files/src\" string dest \"SRCDIR:/out\" string recurse \"\" }\n"
                                              "}\n");
    std::string exe_bytes;
    ASSERT_TRUE(platform::read_whole_file(exe, exe_bytes));
    SmallVolume volume(volume_host("src"), (exe_bytes.size() / 4096 + 256) * 4096); // the patcher and 1 MiB
    if (!volume.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here (that needs root)";
    std::string placed = volume.path() + "\\patch.exe";
    ASSERT_TRUE(platform::write_whole_file(placed, exe_bytes));
#ifndef _WIN32
    ASSERT_EQ(::chmod(testing_support::host_path(placed).c_str(), 0755), 0);
#endif
    tree_t old = testing_support::snapshot_tree(product);
    auto started = std::chrono::steady_clock::now();
    e2e::outcome_t r = run(placed, product);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exit_code, 0) << r.said;
    EXPECT_NE(r.said.find("Cannot write " + volume.path() + "\\out\\big.dat"), std::string::npos) << r.said;
    EXPECT_EQ(r.said.find(successful), std::string::npos) << r.said;
    EXPECT_LT(took, std::chrono::seconds(60));
    // The files patched before the disk was full are rolled back with the rest.
    tree_t now = testing_support::snapshot_tree(product);
    EXPECT_EQ(now, old);
    // Nothing of the failed write is left on the full volume.
    tree_t out = testing_support::snapshot_tree(volume.path() + "\\out");
    EXPECT_TRUE(out.empty()) << out.begin()->first;
    expect_log_reads(product);
}

} // namespace
