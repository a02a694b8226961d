// The Linux registry and Wine on one prefix: what one writes, the other
// reads. One fresh prefix per test run (about ten seconds to make).
#ifndef _WIN32

#include "platform/posix/hive.h"
#include "platform/posix/hive_store.h"
#include "registry_fixture.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace registry;
using namespace registry_testing;
using platform::hkey_t;

namespace {

using testing_support::read_host_file;

// Checks that the Linux store and Wine agree on the same registry files, in both directions, for
// 32-bit and 64-bit prefixes. A suite shares one prefix, and its tests point WINEPREFIX at it. The
// two sides take turns with the files: after Wine has written, wine_wait lets its server save and
// end before the store reads or writes, and the next wine command starts a server that loads what
// the store wrote. What a test leaves behind stays for the next one, so they work on keys of their
// own.
template <bool win64>
class WineFixture : public ::testing::Test {
protected:
    // Static, so the prefix outlives the single test objects; each instance of the template has
    // its own.
    static inline std::unique_ptr<testing_support::WinePrefix> prefix_;
    static inline bool ready_ = false;

    // Googletest runs this once before the first test of the suite, which spares the slow making
    // of a prefix per test.
    static void SetUpTestSuite()
    {
        prefix_ = std::make_unique<testing_support::WinePrefix>(win64 ? "registry-wine64-prefix" : "registry-wine-prefix",
                                                                 win64);
        // The hive is read only if the prefix was made. Its arch line must match as a whole line,
        // so a Wine that made the other kind leads to skipped tests and not to misleading
        // failures.
        ready_ = prefix_->ready() && read_host_file(prefix_->path() + "/system.reg")
                                             .find(win64 ? "\n#arch=win64\n" : "\n#arch=win32\n") != std::string::npos;
    }
    static void TearDownTestSuite() { prefix_.reset(); }

    // A skip here keeps the test body from running, so the tests can use prefix_ without checking
    // it.
    void SetUp() override
    {
        if (!ready_)
            GTEST_SKIP() << "Wine is not installed or its prefix could not be made";
        use_prefix_ = std::make_unique<testing_support::ScopedEnv>("WINEPREFIX", prefix_->path().c_str());
    }

    static const std::string& prefix() { return prefix_->path(); }
    // Gives the exit status of the command, which the tests compare with 0; reg fails with another
    // status when a key is not found.
    static int wine(const std::string& args, std::string* out = nullptr) { return prefix_->run("wine " + args, out); }
    // Waits for the prefix's server to write its registry and end.
    static int wine_wait() { return prefix_->run("wineserver -w"); }

    std::unique_ptr<testing_support::ScopedEnv> use_prefix_;
};

using WineInterop = WineFixture<false>;
// A 64-bit prefix, where this 32-bit program sees the 32-bit view.
using WineInterop64 = WineFixture<true>;

// A fresh prefix's hives, parsed and written with no change made, are the
// files Wine wrote, byte for byte.
void expect_hives_written_back(const std::string& prefix)
{
    for (const char* name : {"system.reg", "user.reg", "userdef.reg"}) {
        std::string text = read_host_file(prefix + "/" + name);
        // A fatal check leaves only this function, which has to return void for it. The remaining
        // files are then not looked at.
        ASSERT_FALSE(text.empty()) << name;
        platform::posix::hive_error_t err;
        auto parsed = platform::posix::parse_hive(text, err);
        ASSERT_TRUE(parsed) << name << " line " << err.line << ": " << err.message;
        // Compared as a bool, so that a difference does not print two whole hives.
        EXPECT_TRUE(platform::posix::write_hive(*parsed) == text) << name;
    }
}

// Declared first in its suite, so in the usual order it runs before tests that change the shared
// prefix.
TEST_F(WineInterop, WinesOwnHivesAreWrittenBackByteForByte) { expect_hives_written_back(prefix()); }
TEST_F(WineInterop64, WinesOwnHivesAreWrittenBackByteForByte) { expect_hives_written_back(prefix()); }

TEST_F(WineInterop, WineReadsWhatTheLinuxStoreWrote)
{
    const std::string k = "Software\\PatcherInterop\\Written Here";
    put_sz(platform::hkey_local_machine, k, "Text", "C:\\Games\\Prod \"quoted\"");
    // The bytes are in code page 1252, where e9 is an accented e and 80 the euro sign. The export
    // below must show them as U+00E9 and U+20AC.
    put_sz(platform::hkey_local_machine, k, "Latin", "Caf\xe9 \x80");
    // Little-endian bytes: 2a 00 00 00 is 42, which reg shows as 0x2a.
    put(platform::hkey_local_machine, k, "Count", platform::reg_dword, std::string("\x2a\0\0\0", 4));
    put(platform::hkey_local_machine, k, "Blob", platform::reg_binary, std::string("\x00\xff\x10", 3));
    put(platform::hkey_local_machine, k, "Multi", platform::reg_multi_sz, std::string("one\0two\0\0", 9));
    put(platform::hkey_local_machine, k, "Expand", platform::reg_expand_sz, std::string("%WINDIR%\\x\0", 11));
    put_sz(platform::hkey_local_machine, k, nullptr, "the default");
    put_sz(platform::hkey_current_user, "Software\\PatcherInterop", "User", "yes");

    std::string out;
    ASSERT_EQ(wine("reg query 'HKLM\\" + k + "'", &out), 0) << out;
    for (const char* line : {"    Text    REG_SZ    C:\\Games\\Prod \"quoted\"\n", "    Count    REG_DWORD    0x2a\n",
                             "    Blob    REG_BINARY    00FF10\n", "    Multi    REG_MULTI_SZ    one\\0two\n",
                             "    Expand    REG_EXPAND_SZ    %WINDIR%\\x\n", "    (Default)    REG_SZ    the default\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
    // Wine shows other letters in the console's code page; its export
    // file has them in UTF-16.
    testing_support::TempDir dir;
    // Wine maps the root of the host's file system to drive Z:, so a host path needs only that
    // prefix.
    std::string exported = host_path(dir / "x.reg");
    ASSERT_EQ(wine("reg export 'HKLM\\" + k + "' 'Z:" + exported + "' /y", &out), 0) << out;
    std::u16string expected = u"\"Latin\"=\"Caf\u00e9 \u20ac\"";
    // The search text is taken as raw bytes, two for each UTF-16 unit, because the file is read as
    // bytes as well.
    std::string bytes(reinterpret_cast<const char*>(expected.data()), expected.size() * 2);
    EXPECT_NE(read_host_file(exported).find(bytes), std::string::npos);
    ASSERT_EQ(wine("reg query 'HKCU\\Software\\PatcherInterop' /v User", &out), 0) << out;
    EXPECT_NE(out.find("    User    REG_SZ    yes\n"), std::string::npos) << out;
    // Ends the server, so that it holds no older copy of the registry when a later test writes
    // through the store.
    EXPECT_EQ(wine_wait(), 0);
}

TEST_F(WineInterop, TheLinuxStoreReadsWhatWineWrote)
{
    const std::string k = "HKCU\\Software\\PatcherInterop\\Written By Wine";
    ASSERT_EQ(wine("reg add '" + k + "' /v Text /t REG_SZ /d 'C:\\Program Files\\Game' /f"), 0);
    // Passed in UTF-8 as c3 a9, it must come back from the store as the single byte e9.
    ASSERT_EQ(wine("reg add '" + k + "' /v Latin /t REG_SZ /d 'Caf\xc3\xa9' /f"), 0);
    ASSERT_EQ(wine("reg add '" + k + "' /v Count /t REG_DWORD /d 7 /f"), 0);
    ASSERT_EQ(wine("reg add '" + k + "' /v Multi /t REG_MULTI_SZ /d 'a\\0b' /f"), 0);
    ASSERT_EQ(wine("reg add '" + k + "\\Sub' /ve /t REG_BINARY /d 0102ff /f"), 0);
    // Without the wait the new values might still be in the server's memory alone and not in the
    // files that the store reads.
    ASSERT_EQ(wine_wait(), 0);

    std::string tree = dump_tree(platform::hkey_current_user, "Software\\PatcherInterop\\Written By Wine");
    // Sorted by bytes, lines that begin with a backslash (5c) come before those with a bar (7c).
    // The value in Sub has an empty name, being the default. The multi-string a\0b arrives as 61
    // 00 62 00 00.
    EXPECT_EQ(tree, "\\\n\\Sub\\\n\\Sub||3|0102ff\n|Count|4|07000000\n|Latin|1|436166e900\n|Multi|7|6100620000\n"
                    "|Text|1|433a5c50726f6772616d2046696c65735c47616d6500\n");
}

TEST_F(WineInterop, FilesImportedHereAreWhatWineShowsAndWineExportsImportHere)
{
    testing_support::TempDir dir;
    // The type 2 data is UTF-16 in hex: 25 00, 41 00, 25 00 and 00 00 spell %A% and its
    // terminator. The dword is hexadecimal, so 0x102 comes back.
    std::string reg = dir.write("in.reg", "Windows Registry Editor Version 5.00\r\n\r\n"
                                          "[HKEY_LOCAL_MACHINE\\Software\\PatcherInterop\\Imported]\r\n"
                                          "\"Version\"=\"1.2.3\"\r\n\"Build\"=dword:00000102\r\n"
                                          "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\r\n");
    std::string out;
    ASSERT_EQ(testing_support::run_program(testing_support::built_program("patchkit"), "reg import '" + reg + "'", &out),
              0)
        << out;
    ASSERT_EQ(wine("reg query 'HKLM\\Software\\PatcherInterop\\Imported'", &out), 0) << out;
    EXPECT_NE(out.find("    Version    REG_SZ    1.2.3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    Build    REG_DWORD    0x102\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    Expand    REG_EXPAND_SZ    %A%\n"), std::string::npos) << out;

    // Wine's own export (UTF-16), imported here under another name, gives
    // the same tree.
    std::string before = dump_tree(platform::hkey_local_machine, "Software\\PatcherInterop\\Imported");
    std::string exported = host_path(dir / "wine.reg");
    ASSERT_EQ(wine("reg export 'HKLM\\Software\\PatcherInterop\\Imported' 'Z:" + exported + "' /y", &out), 0) << out;
    ASSERT_EQ(wine_wait(), 0);
    std::string text = read_host_file(exported);
    ASSERT_GE(text.size(), 2u);
    // The byte order mark of little-endian UTF-16, which shows that the import below is really
    // given that encoding.
    EXPECT_EQ(text.substr(0, 2), "\xff\xfe");
    // Deleted first, so the tree compared at the end can come only from the import.
    EXPECT_EQ(reg_delete_tree(platform::hkey_local_machine, "Software\\PatcherInterop\\Imported"), 1);
    ASSERT_EQ(testing_support::run_program(testing_support::built_program("patchkit"), "reg import '" + exported + "'",
                                           &out),
              0)
        << out;
    EXPECT_EQ(dump_tree(platform::hkey_local_machine, "Software\\PatcherInterop\\Imported"), before);
}

TEST_F(WineInterop, RestartTimeRenamesRecordedHereReachWine)
{
    // What the Session Manager key holds is read by Wine as it would be
    // after a real Windows call (the renames themselves are another matter).
    const char* path = "System\\CurrentControlSet\\Control\\Session Manager";
    // Two paths of 12 characters with a terminator each, and one more zero to end the list: 13 +
    // 13 + 1 = 27.
    std::string pending("\\??\\C:\\a.tmp\0\\??\\C:\\a.dll\0\0", 27);
    put(platform::hkey_local_machine, path, "PatcherInteropPending", platform::reg_multi_sz, pending);
    std::string out;
    ASSERT_EQ(wine("reg query 'HKLM\\System\\CurrentControlSet\\Control\\Session Manager' /v PatcherInteropPending",
                   &out),
              0)
        << out;
    EXPECT_NE(out.find("REG_MULTI_SZ    \\??\\C:\\a.tmp\\0\\??\\C:\\a.dll\n"), std::string::npos) << out;
    // The server has to be gone before the value is deleted through the store.
    ASSERT_EQ(wine_wait(), 0);
    hkey_t k = reg_open_key(platform::hkey_local_machine, path);
    ASSERT_NE(k, 0u);
    EXPECT_EQ(reg_delete_value(k, "PatcherInteropPending"), 1);
    reg_close_key(k);
}

TEST_F(WineInterop64, TheStoreSeesTheThirtyTwoBitViewAsWineShowsIt)
{
    // Written by Wine in the 32-bit view, read here.
    ASSERT_EQ(wine("reg add 'HKLM\\Software\\PatcherWow\\ByWine' /v v /d wine /reg:32 /f"), 0);
    ASSERT_EQ(wine_wait(), 0);
    // The store finds the key without Wow6432Node in its path, though the file has it there, as
    // the next check shows. The data is "wine" with its terminator.
    EXPECT_EQ(dump_tree(platform::hkey_local_machine, "Software\\PatcherWow\\ByWine"), "\\\n|v|1|77696e6500\n");
    // Hive files double the backslashes in key names, hence four for each in this literal.
    EXPECT_NE(read_host_file(prefix() + "/system.reg").find("[Software\\\\Wow6432Node\\\\PatcherWow\\\\ByWine]"),
              std::string::npos);

    // Written here, read by Wine in the 32-bit view only.
    put_sz(platform::hkey_local_machine, "Software\\PatcherWow\\Here", "v", "here");
    std::string out;
    EXPECT_EQ(wine("reg query 'HKLM\\Software\\PatcherWow\\Here' /reg:32", &out), 0) << out;
    EXPECT_NE(out.find("    v    REG_SZ    here\n"), std::string::npos) << out;
    // Failure is the expected result: a key found here would mean that the store had written to
    // the 64-bit view.
    EXPECT_NE(wine("reg query 'HKLM\\Software\\PatcherWow\\Here' /reg:64", &out), 0) << out;

    // Shared keys stay shared; class registrations follow Wine's split.
    ASSERT_EQ(wine_wait(), 0);
    // A file extension is visible in both views, but the CLSID entry written next belongs to the
    // 32-bit view alone, so the last query has to fail.
    put_sz(platform::hkey_local_machine, "Software\\Classes\\.patcherwow", nullptr, "shared");
    put_sz(platform::hkey_classes_root, "CLSID\\{00000000-0000-0000-0000-00000000fade}", nullptr, "class32");
    EXPECT_EQ(wine("reg query 'HKCR\\.patcherwow' /reg:64", &out), 0) << out;
    EXPECT_EQ(wine("reg query 'HKCR\\CLSID\\{00000000-0000-0000-0000-00000000fade}' /reg:32", &out), 0) << out;
    EXPECT_NE(wine("reg query 'HKCR\\CLSID\\{00000000-0000-0000-0000-00000000fade}' /reg:64", &out), 0) << out;

    // What a 32-bit program is told about its Program Files.
    std::uint32_t size = 0;
    reg_data_t d = reg_read_value(platform::hkey_local_machine, "Software\\Microsoft\\Windows\\CurrentVersion",
                                  "ProgramFilesDir", nullptr, &size);
    ASSERT_TRUE(d);
    // Built up to the first zero and not by size, so the terminator is left out of the comparison.
    // The fatal check above keeps a null pointer away from the string constructor.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.get())), "C:\\Program Files (x86)");
    EXPECT_EQ(wine_wait(), 0);
}

} // namespace

#endif
