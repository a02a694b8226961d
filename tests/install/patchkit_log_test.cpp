#include "install_fixture.h"

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <cstdio>
#include <random>
#include <thread>

using namespace install;
using namespace install_test;

namespace {

class PatchkitLog : public InstallTest {
protected:
    // Returns the exit status. Without out, the program's output goes to a throwaway string, so
    // run_program gets a valid pointer either way.
    int kit(const std::string& args, std::string* out = nullptr)
    {
        std::string ignored;
        return testing_support::run_program(testing_support::built_program("patchkit"), args, out ? out : &ignored);
    }
    // One argument, quoted so that the program receives it as it is.
    static std::string q(const std::string& s)
    {
#ifdef _WIN32
        std::string out = "\"";
        // Backslashes are counted and held back, because their meaning depends on whether a quote
        // follows.
        std::size_t slashes = 0;
        for (char c : s) {
            if (c == '\\') {
                ++slashes;
                continue;
            }
            // Before a quote, n backslashes become 2n+1: the pairs stand for themselves and the
            // odd one escapes the quote. One backslash and a quote thus come out as three
            // backslashes and a quote. Before other characters they stay as they are.
            out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
            slashes = 0;
            out += c;
        }
        // Trailing backslashes are doubled, or the last one would escape the closing quote.
        out.append(2 * slashes, '\\');
        return out + "\"";
#else
        // Nothing is special between single quotes in a POSIX shell, so a single quote has to
        // close the string, add an escaped quote and reopen it: it's becomes 'it'\''s'.
        std::string out = "'";
        for (char c : s)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
#endif
    }
};

TEST_F(PatchkitLog, CreateAddDumpCheck)
{
    std::string log = dir / "made.log";
    ASSERT_EQ(kit("log create " + q(log)), 0);
    // A new scrambled log is nothing but its 13-byte signature.
    EXPECT_EQ(dir.read("made.log"), "qelmuninstall");
    EXPECT_EQ(kit("log create " + q(log)), 1); // never over an existing file
    EXPECT_EQ(dir.read("made.log"), "qelmuninstall");
    // After C++ unescaping, the record still has doubled backslashes inside its quoted argument,
    // which is the form a log stores.
    ASSERT_EQ(kit("log add " + q(log) + " " + q("delete::\"C:\\\\Games\\\\Prod\\\\a.txt\"")), 0);
    ASSERT_EQ(kit("log add " + q(log) + " " + q("regdeletevalue::\"HKLM\\\\Software\\\\P\":\"Version\"")), 0);
    // A record the uninstall would not read is refused, and nothing is written.
    std::string before = dir.read("made.log");
    EXPECT_EQ(kit("log add " + q(log) + " " + q("delete::C:\\\\x")), 1);
    EXPECT_EQ(kit("log add " + q(log) + " " + q("copy::\"x\"")), 1);
    EXPECT_EQ(dir.read("made.log"), before);

    std::vector<std::string> records = records_of(log);
    ASSERT_EQ(records.size(), 2u);
    // The first 16 characters are the time stamp, which differs from run to run, so the comparison
    // starts at the colon after it.
    EXPECT_EQ(records[0].substr(16), ":delete::\"C:\\\\Games\\\\Prod\\\\a.txt\"");
    std::string out;
    ASSERT_EQ(kit("log dump " + q(log), &out), 0);
    std::size_t line = out.find('\n');
    ASSERT_NE(line, std::string::npos);
    // The dump separates fields by tabs, drops the quotes and turns doubled backslashes into
    // single ones.
    EXPECT_NE(out.substr(0, line).find(" UTC\tdelete\tC:\\Games\\Prod\\a.txt"), std::string::npos) << out;
    EXPECT_NE(out.find("\tregdeletevalue\tHKLM\\Software\\P\tVersion\n"), std::string::npos) << out;
    ASSERT_EQ(kit("log check " + q(log), &out), 0);
    EXPECT_NE(out.find("scrambled install log, 2 records"), std::string::npos) << out;

    // --plain makes kind 1, stored as it is.
    std::string plain = dir / "plain.log";
    ASSERT_EQ(kit("log create --plain " + q(plain)), 0);
    ASSERT_EQ(kit("log add " + q(plain) + " " + q("dependency::\"C:\\\\Other\\\\install.log\"")), 0);
    EXPECT_EQ(dir.read("plain.log").substr(0, 15), "qelm benstall\r\n");
    // Skips the 15-byte signature line and the 16-digit stamp. The match runs to the end of the
    // file, so no line break follows the last record.
    EXPECT_EQ(dir.read("plain.log").substr(15 + 16), ":dependency::\"C:\\\\Other\\\\install.log\"");
}

TEST_F(PatchkitLog, APlainLogWrittenByHandReadsBack)
{
    // The signature in capitals, bare line feeds, a blank line and a final line break are all
    // accepted, and the blank line does not count as a record.
    std::string log = dir.write("hand.log", "QELM BENSTALL\n"
                                            "01bf53eb256d4000:delete::\"C:\\\\Games\\\\Prod\\\\readme.txt\"\n"
                                            "\n"
                                            "01bf53eb256d4001:run::\"C:\\\\Games\\\\Prod\\\\un.exe\":\"/q \\\"all\\\"\":1:\"0\":\"\"\n");
    std::string out;
    ASSERT_EQ(kit("log check " + q(log), &out), 0) << out;
    EXPECT_NE(out.find("plain install log, 2 records"), std::string::npos) << out;
    ASSERT_EQ(kit("log dump " + q(log), &out), 0);
    // The stamps count units of 100 nanoseconds, so raising the last digit by one shows as
    // .0000001. The empty last argument leaves a tab at the end of the line.
    EXPECT_EQ(out, "2000-01-01 00:00:00.0000000 UTC\tdelete\tC:\\Games\\Prod\\readme.txt\n"
                   "2000-01-01 00:00:00.0000001 UTC\trun\tC:\\Games\\Prod\\un.exe\t/q \"all\"\t1\t0\t\n");
}

TEST_F(PatchkitLog, CheckNamesTheFirstBadRecord)
{
    std::string log = dir.write("bad.log", "qelm benstall\r\n"
                                           "01bf53eb256d4000:delete::\"a\"\r\n"
                                           "01bf53eb256d4000:copy::\"b\"\r\n"
                                           "garbage");
    std::string out;
    EXPECT_EQ(kit("log check " + q(log), &out), 1);
    // Records are numbered from 1, and the bad one is reported even though a good one precedes it.
    EXPECT_NE(out.find("record 2: unknown directive \"copy\""), std::string::npos) << out;
    // The second text is the scrambled signature short of its last letter. Adding to either file
    // must fail and leave its bytes alone.
    for (const char* other : {"not a log at all", "qelmuninstal"}) {
        std::string path = dir.write("other.log", other);
        EXPECT_EQ(kit("log check " + q(path), &out), 1) << other;
        EXPECT_EQ(kit("log dump " + q(path), &out), 1) << other;
        EXPECT_EQ(kit("log add " + q(path) + " " + q("delete::\"x\""), &out), 1) << other;
        EXPECT_EQ(dir.read("other.log"), other);
    }
    EXPECT_EQ(kit("log check " + q(dir / "missing.log"), &out), 1);
    EXPECT_FALSE(platform::file_exists(dir / "missing.log"));
    EXPECT_EQ(kit("log", &out), 2);
    EXPECT_EQ(kit("log frobnicate x", &out), 2);
}

TEST_F(PatchkitLog, ALogCutAnywherePassesTheCheckWithItsWholeRecords)
{
    // What a kill inside an append leaves, at every byte.
    std::string log = dir / "cut.log";
    context_ptr c = make(log.c_str());
    ASSERT_TRUE(c);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(install_copy(c.get(), nullptr, ("file " + std::to_string(i) + ".txt").c_str(), 0), status_done);
    c.reset();
    std::string whole = dir.read("cut.log");
    std::vector<std::string> records = records_of(log);
    // Where each record ends in the file.
    std::vector<std::size_t> ends;
    std::size_t at = 13;
    for (const auto& r : records) {
        at += 2 + r.size();
        ends.push_back(at);
    }
    ASSERT_EQ(ends.back(), whole.size());
    for (std::size_t n = 13; n <= whole.size(); n += (n < ends[0] ? 7 : 1)) {
        std::string path = dir.write("piece.log", whole.substr(0, n));
        std::string out;
        ASSERT_EQ(kit("log check " + q(path), &out), 0) << n << ": " << out;
        std::size_t complete = static_cast<std::size_t>(std::count_if(ends.begin(), ends.end(), [&](std::size_t e) { return e <= n; }));
        EXPECT_NE(out.find(", " + std::to_string(complete) + " records"), std::string::npos) << n << ": " << out;
    }
}

#ifndef _WIN32
TEST_F(PatchkitLog, AProcessKilledWhileAppendingLeavesWholeRecords)
{
    std::string writer = testing_support::host_path(testing_support::built_program("tests\\install\\install_log_writer"));
    for (int round = 0; round < 12; ++round) {
        std::string log = dir / ("killed" + std::to_string(round) + ".log");
        std::string progress = dir / ("progress" + std::to_string(round));
        // SIGKILL at a different moment each round, creation included.
        std::string command = "timeout -s KILL 0." + std::string(round < 2 ? "00" : "") + std::to_string(round * 37 + 5) +
                              " '" + writer + "' '" + testing_support::host_path(log) + "' '" +
                              testing_support::host_path(dir.path()) + "' '" + testing_support::host_path(progress) +
                              "' >/dev/null 2>&1";
        int rc = std::system(command.c_str());
        (void)rc;
        if (!platform::file_exists(log)) {
            // Killed before the log was moved into place: no log, and at
            // most the new log under its own name, which the next creation
            // of that log takes over, and the empty probe of the directory's
            // writability (a kill between its making and its removal).
            for (const auto& name : testing_support::listing(dir.path())) {
                if (name.size() == 12 && name.ends_with(".tmp")) {
                    EXPECT_EQ(std::filesystem::file_size(testing_support::host_path(dir / name)), 0u) << name;
                } else if (name.find(".tmp") != std::string::npos || name.find(".new") != std::string::npos) {
                    EXPECT_EQ(name, "killed" + std::to_string(round) + ".log.new");
                }
            }
            std::uint32_t error = 0;
            install::install_context_t* taken = install::install_create(log.c_str(), &error);
            ASSERT_NE(taken, nullptr) << round << ": " << error;
            install::install_close(taken);
            EXPECT_FALSE(platform::file_exists(log + ".new")) << round;
            continue;
        }
        std::string out;
        ASSERT_EQ(kit("log check " + q(log), &out), 0) << round << ": " << out;
        std::string done_text;
        platform::read_whole_file(progress, done_text);
        std::size_t done = done_text.empty() ? 0 : std::stoul(done_text);
        std::vector<std::string> records = records_of(log);
        // The log's own records (directories and the log), then f0, f1, ...
        // in order, none missing: at least every one the writer finished.
        std::size_t first = 0;
        while (first < records.size() && records[first].find("\\\\f0x") == std::string::npos)
            ++first;
        std::size_t whole = 0;
        for (std::size_t i = first; i < records.size(); ++i) {
            if (check_record(records[i]).state != record_check_t::valid)
                break;
            std::string expected = "\\\\f" + std::to_string(i - first) + "x";
            EXPECT_NE(records[i].find(expected), std::string::npos) << round << " " << records[i];
            ++whole;
        }
        EXPECT_GE(whole, done) << round;
        EXPECT_LE(records.size() - first, whole + 1) << round; // at most one cut short, at the end
    }
}

// A patch that raises the counts of shared files, killed at random moments:
// every shared file its log names has our count on top of the other
// product's, so the uninstall that follows leaves the other product's files.
TEST_F(PatchkitLog, APatchKilledWhileCountingSharedFilesLeavesNoUncountedRecord)
{
    unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    if (const char* s = std::getenv("PATCHER_KILL_SEED"))
        seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
    std::printf("kill seed %u (PATCHER_KILL_SEED repeats it)\n", seed);
    std::mt19937 rng(seed);
    std::string writer = testing_support::host_path(testing_support::built_program("tests\\install\\install_log_writer"));
    std::string source = dir.write("new.dll", "patched");
    constexpr int files = 150;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        std::string game = dir / ("g" + std::to_string(round));
        std::vector<std::string> shared;
        platform::hkey_t key = registry::reg_create_key(platform::hkey_local_machine, shared_dlls_key, nullptr);
        ASSERT_TRUE(key);
        std::uint32_t one = 1;
        for (int i = 0; i < files; ++i) {
            shared.push_back(dir.write("g" + std::to_string(round) + "/s" + std::to_string(i), "theirs"));
            registry::reg_set_value(key, shared.back().c_str(), platform::reg_dword, &one, sizeof one);
        }
        platform::registry().flush_key(key);
        registry::reg_close_key(key);
        std::string log = game + "\\install.log";
        { // the product's log, there before the patch
            context_ptr made = make(log.c_str());
            ASSERT_TRUE(made);
        }
        int ms = std::uniform_int_distribution<int>(0, 250)(rng);
        std::string command = "timeout -s KILL " + std::to_string(ms / 1000.0) + " '" + writer + "' '" +
                              testing_support::host_path(log) + "' '" + testing_support::host_path(game) + "' '" +
                              testing_support::host_path(dir / "progress") + "' '" + testing_support::host_path(source) +
                              "' " + std::to_string(files) + " >/dev/null 2>&1";
        int rc = std::system(command.c_str());
        (void)rc;
        std::vector<std::string> records = records_of(log);
        for (const auto& p : shared) {
            bool logged = std::find_if(records.begin(), records.end(), [&](const std::string& r) {
                              return r.size() > 16 && r.substr(16) == delete_of(p);
                          }) != records.end();
            if (logged) {
                EXPECT_GE(shared_count(p).value_or(0), 2u) << "killed at " << ms << " ms: " << p;
            }
        }
        std::string out;
        kit("uninstall " + q(log), &out);
        for (const auto& p : shared) {
            EXPECT_TRUE(platform::file_exists(p)) << "killed at " << ms << " ms: " << p;
            EXPECT_GE(shared_count(p).value_or(0), 1u) << p;
        }
    }
}
#endif

} // namespace
