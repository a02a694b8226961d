#include "install_fixture.h"

#include <algorithm>

using namespace install;
using namespace install_test;

namespace {

// Two lower-case digits a byte, so 0x01 becomes "01". The buffer holds those two and the closing
// zero.
std::string hex(const std::uint8_t* p, std::size_t n)
{
    std::string out;
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

TEST(LogFormat, KeyStreamIsTheDocumentedOne)
{
    // docs/install-log.md quotes these bytes: a change here breaks every
    // scrambled log written before.
    EXPECT_EQ(hex(log_key_stream(), 16), "51e07b01e6f9bafca8b51af96d470c43");
    // Offset 13 matters because the identifier takes the first 13 bytes of a log unscrambled: the
    // first scrambled byte meets 0x47.
    EXPECT_EQ(hex(log_key_stream() + 13, 3), "470c43");
    // A broken generator could still get the first 16 bytes right, so the rest is checked for
    // variety: more than 200 of the 256 byte values must turn up.
    std::size_t distinct = 0;
    bool seen[256] = {};
    for (std::size_t i = 0; i < log_key_size; ++i)
        if (!seen[log_key_stream()[i]]) {
            seen[log_key_stream()[i]] = true;
            ++distinct;
        }
    EXPECT_GT(distinct, 200u);
}

// A log made without the engine (setup's scratch log): its paths registered
// for deletion in order, none shared, and never over a file that is there.
TEST(LogFormat, AnUnsharedLogIsMadeNewAndWhole)
{
    testing_support::TempDir dir;
    std::string log = dir / "scratch.log";
    std::vector<std::string> paths = {dir / "a", dir / "a\\b", log};
    ASSERT_EQ(create_unshared_log(log, paths, 0x01D0000000000000ull), status_done);
    platform::file_ptr f = platform::files().open(log, platform::access_read, platform::share_read, platform::open_existing);
    ASSERT_TRUE(f);
    EXPECT_EQ(log_identifier_kind(*f), std::uint32_t{log_kind_scrambled});
    std::vector<std::string> records;
    ASSERT_EQ(read_log_records(*f, log_identifier_size, log_kind_scrambled, records), 0u);
    ASSERT_EQ(records.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(records[i], delete_record(paths[i], 0x01D0000000000000ull)) << i;
        EXPECT_EQ(check_record(records[i]).state, record_check_t::valid) << i;
    }
    f.reset();

    // A file at that name, another process's, is not touched.
    std::string theirs = dir.write("theirs.log", "not ours");
    EXPECT_EQ(create_unshared_log(theirs, {theirs}, 0), status_cannot_write);
    EXPECT_EQ(dir.read("theirs.log"), "not ours");
    // A folder that is not there: nothing is made.
    EXPECT_EQ(create_unshared_log(dir / "none\\x.log", {dir / "none\\x.log"}, 0), status_cannot_write);
    EXPECT_FALSE(platform::directory_exists(dir / "none"));
}

TEST(LogFormat, TimeStampsAreSixteenLowerCaseDigits)
{
    // 1 January 2000 00:00 UTC.
    EXPECT_EQ(log_time_stamp(0x01BF53EB256D4000ull), "01bf53eb256d4000");
    // Small values are padded with zeros. The fixed width of 16 is what lets other code cut the
    // stamp off by length.
    EXPECT_EQ(log_time_stamp(0x12), "0000000000000012");
    std::uint64_t t = 0;
    // Reading accepts capitals although writing produces small letters. The two refusals below are
    // a stamp of 15 digits and one with a letter beyond f.
    ASSERT_TRUE(parse_log_time_stamp("01BF53EB256D4000", t));
    EXPECT_EQ(t, 0x01BF53EB256D4000ull);
    EXPECT_FALSE(parse_log_time_stamp("01bf53eb256d400", t));
    EXPECT_FALSE(parse_log_time_stamp("01bf53eb256d400g", t));

    // The clock is declared before the ScopedService that refers to it, so it is destroyed after
    // it.
    testing_support::FakeSystem clock;
    clock.now = 0x01BF53EB256D4000ull;
    platform::ScopedService<platform::System> use(clock);
    EXPECT_EQ(time_stamp_now(), "01bf53eb256d4000");
}

TEST(LogFormat, TheClockIsUtcNow)
{
    std::uint64_t a = platform::sys().system_time_as_file_time();
    // After 2020 and before 2100.
    EXPECT_GT(a, 0x01D5C03669F8C000ull);
    EXPECT_LT(a, 0x02D0A6F4F7E38000ull);
    // Equal is allowed, since two readings can fall into the same clock tick.
    EXPECT_GE(platform::sys().system_time_as_file_time(), a);
}

TEST(LogFormat, PathsAreNormalisedAndEscaped)
{
    EXPECT_EQ(escape_log_path("C:\\Games\\Prod\\a.txt"), "C:\\\\Games\\\\Prod\\\\a.txt");
    // The path is normalised before it is escaped: the doubled backslash shrinks to one, the dot
    // goes, x and the two dots cancel out, the last backslash is dropped, and then each one left
    // is doubled.
    EXPECT_EQ(escape_log_path("C:\\Games\\\\Prod\\.\\x\\..\\a.txt\\"), "C:\\\\Games\\\\Prod\\\\a.txt");
    EXPECT_EQ(delete_record("C:\\a b", 0x01BF53EB256D4000ull), "01bf53eb256d4000:delete::\"C:\\\\a b\"");
}

TEST(LogFormat, FieldsSplitAtTheSeparatingColonsOnly)
{
    std::string r = "01bf53eb256d4000:run::\"C:\\\\Prod\\\\un:inst.exe\":\"-q \\\"x\\\"\":1:\"*\":\"\"";
    std::vector<std::string> f = record_fields(r);
    // The two colons after run enclose an empty third field, and the empty quotes at the end count
    // as the eighth. The colon in un:inst.exe lies inside quotes and splits nothing.
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(f[0], "01bf53eb256d4000");
    EXPECT_EQ(f[1], "run");
    EXPECT_EQ(f[2], "");
    // Fields come back without their quotes and with the escapes undone, ready for use as a path
    // or a command line.
    EXPECT_EQ(f[3], "C:\\Prod\\un:inst.exe");
    EXPECT_EQ(f[4], "-q \"x\"");
    EXPECT_EQ(f[5], "1");
    EXPECT_EQ(f[6], "*");
    EXPECT_EQ(f[7], "");
    EXPECT_EQ(record_directive(r), directive_run);
    // An escaped colon outside quotes does not separate either.
    EXPECT_EQ(record_fields("a\\:b:c").size(), 2u);
}

struct directive_case_t {
    const char* record;
    std::uint32_t directive;
};

TEST(LogFormat, DirectivesByTheirNamesInOrder)
{
    // The name is compared whole and in any case, so deletex is not taken for delete. The stamp is
    // not looked at here: "0" would fail check_record, yet the directive is still told.
    const directive_case_t cases[] = {
        {"0:delete::\"x\"", directive_delete},
        {"0:DELETE::\"x\"", directive_delete},
        {"0:regdeletekey::\"HKLM\\\\x\"", directive_regdeletekey},
        {"0:regdeletevalue::\"k\":\"v\"", directive_regdeletevalue},
        {"0:dependency::\"C:\\\\x.log\"", directive_dependency},
        {"0:run::\"a\":\"\":0:\"\":\"\"", directive_run},
        {"0:::\"x\"", directive_none},
        {"0:deletex::\"x\"", directive_none},
        {"0:copy::\"x\"", directive_none},
        {"no colon", directive_none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(record_directive(c.record), c.directive) << c.record;
}

// Tells a record that was cut off from one that is wrong. Incomplete means that more characters
// could still make it valid, bad means that none could.
TEST(LogFormat, RecordChecks)
{
    using state = record_check_t::state_t;
    struct case_t {
        const char* record;
        state expected;
    };
    // "regdel" may still grow into regdeletekey, and a run record that ends at 1 lacks its last
    // two fields, so both are incomplete. A stamp of 15 digits followed by a colon is already
    // wrong, as is a field too many.
    const case_t cases[] = {
        {"01bf53eb256d4000:delete::\"C:\\\\a.txt\"", state::valid},
        {"01BF53EB256D4000:Delete::\"C:\\\\a.txt\"", state::valid},
        {"01bf53eb256d4000:regdeletevalue::\"HKLM\\\\S\":\"\"", state::valid},
        {"01bf53eb256d4000:run::\"a.exe\":\"\":12:\"0\":\"\"", state::valid},
        {"01bf53eb256d4000:delete::\"C:\\\\a.txt", state::incomplete},
        {"01bf53eb256d4000:regdel", state::incomplete},
        {"01bf53eb256d4000:run::\"a.exe\":\"\":1", state::incomplete},
        {"01bf53eb256d4000:delete::C:\\\\a.txt", state::bad},
        {"01bf53eb256d4000:delete::\"a\"x", state::bad},
        {"01bf53eb256d4000:delete::\"a\":\"b\"", state::bad},
        {"01bf53eb256d4000:copy::\"a\"", state::bad},
        {"01bf53eb256d4000:delete:x:\"a\"", state::bad},
        {"01bf53eb256d4000:run::\"a\":\"\":yes:\"\":\"\"", state::bad},
        {"01bf53eb256d400:delete::\"a\"", state::bad},
        {"hello", state::bad},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_record(c.record).state, c.expected) << c.record << ": " << check_record(c.record).reason;
}

TEST(LogFormat, EveryRecordCutShortIsIncomplete)
{
    // What a kill inside an append leaves: a proper beginning of a record.
    // None of them reads as a whole record, so none is ever acted on.
    for (std::string whole : {"01bf53eb256d4000:delete::\"C:\\\\Games\\\\Prod\\\\a \\\"b\\\".txt\"",
                              "01bf53eb256d4000:regdeletevalue::\"HKLM\\\\Software\\\\P\":\"Ver:sion\"",
                              "01bf53eb256d4000:run::\"C:\\\\u.exe\":\"-x\":10:\"0\":\"\""}) {
        // Confirms the full text first, since a sample with a mistake in it would make the cuts
        // below meaningless.
        ASSERT_EQ(check_record(whole).state, record_check_t::valid) << whole;
        // Cuts at each length from one character to one short of the whole. The hard ones end
        // inside the stamp, between a backslash and the character it escapes, or just after an
        // escaped quote that looks like the closing one.
        for (std::size_t n = 1; n < whole.size(); ++n)
            EXPECT_EQ(check_record(whole.substr(0, n)).state, record_check_t::incomplete) << whole.substr(0, n);
    }
}

TEST(LogFormat, HashIndexAsTheFormatDefinesIt)
{
    // 1 * ('a'|32) % 599 = 97; * ('B'|32 = 'b' = 98) = 9506 % 599 = 521.
    EXPECT_EQ(record_list_t::hash("a"), 97u);
    EXPECT_EQ(record_list_t::hash("aB"), 521u);
    EXPECT_EQ(record_list_t::hash("Ab"), record_list_t::hash("aB"));
    // A byte above 127 is a negative char widened: 0xFFFFFFE9 | 32.
    EXPECT_EQ(record_list_t::hash("\xE9"), 0xFFFFFFE9u % 599u);
    // An empty text leaves the starting value 1 as it is.
    EXPECT_EQ(record_list_t::hash(""), 1u);
    // The key begins at the first colon, so the same entry written at two different times has one
    // key.
    EXPECT_EQ(record_list_t::key_of("0123:delete::\"x\""), ":delete::\"x\"");

    record_list_t list;
    list.add("0001:delete::\"C:\\\\Game\\\\a.dll\"");
    list.add("0002:delete::\"C:\\\\Game\\\\b.dll\"");
    // The stamp and the case both differ and the record is still found. What comes back is the
    // stored record, not the text that was asked for.
    ASSERT_TRUE(list.find("ffff:DELETE::\"C:\\\\GAME\\\\A.DLL\""));
    EXPECT_EQ(*list.find("ffff:DELETE::\"C:\\\\GAME\\\\A.DLL\""), "0001:delete::\"C:\\\\Game\\\\a.dll\"");
    // The stamp equals that of the first entry, which does not help: the path decides.
    EXPECT_FALSE(list.find("0001:delete::\"C:\\\\Game\\\\c.dll\""));
}

class LogFiles : public InstallTest {};

TEST_F(LogFiles, AKindTwoLogIsTheIdentifierAndScrambledRecords)
{
    // The identifier has no line end. Each append puts one in front of its record, so the file
    // does not end with one.
    std::string path = dir.write("k2.log", "qelmuninstall");
    {
        platform::file_ptr f = platform::files().open(path, platform::access_read_write, platform::share_read,
                                                      platform::open_existing);
        ASSERT_TRUE(f);
        ASSERT_EQ(append_log_record(*f, log_kind_scrambled, "rec one"), status_done);
        ASSERT_EQ(append_log_record(*f, log_kind_scrambled, "rec two"), status_done);
    }
    std::string bytes = dir.read("k2.log");
    // The file as it would read unscrambled: 13 + 2 + 7 + 2 + 7 = 31 bytes. Scrambling keeps the
    // length.
    std::string plain = "qelmuninstall\r\nrec one\r\nrec two";
    ASSERT_EQ(bytes.size(), plain.size());
    EXPECT_EQ(bytes.substr(0, 13), "qelmuninstall");
    // Each byte is combined with the key byte of its position in the file, not in its record. At
    // 13 the carriage return 0x0d meets 0x47 and is stored as 0x4a.
    for (std::size_t p = 13; p < plain.size(); ++p)
        EXPECT_EQ(static_cast<std::uint8_t>(bytes[p]), static_cast<std::uint8_t>(plain[p]) ^ log_key_stream()[p % 700])
            << p;
    EXPECT_EQ(records_of(path), (std::vector<std::string>{"rec one", "rec two"}));
}

TEST_F(LogFiles, TheKeyStreamWrapsAtSevenHundred)
{
    // The identifier in capitals stands for the same scrambled kind.
    std::string path = dir.write("long.log", "QELMUNINSTALL");
    std::vector<std::string> written;
    {
        platform::file_ptr f = platform::files().open(path, platform::access_read_write, platform::share_read,
                                                      platform::open_existing);
        for (int i = 0; i < 40; ++i) {
            written.push_back("record " + std::to_string(i) + std::string(static_cast<std::size_t>(i * 7), 'x'));
            ASSERT_EQ(append_log_record(*f, log_kind_scrambled, written.back()), status_done);
        }
    }
    // Forty records with their line ends and the identifier come to 5903 bytes, so the 700-byte
    // stream starts over eight times, also in the middle of records.
    EXPECT_GT(dir.read("long.log").size(), 2100u);
    EXPECT_EQ(records_of(path), written);
}

TEST_F(LogFiles, PlainLogsWrittenByHandReadTheSame)
{
    // The reader has to take CR LF, LF or CR alone as a line end and drop blank lines and lines of
    // white space. In the last form the first record follows the identifier directly, because
    // reading starts at byte 13 in any case.
    const char* forms[] = {
        "qelm benstall\r\na:delete::\"x\"\r\nb:delete::\"y\"",
        "qelm benstall\na:delete::\"x\"\nb:delete::\"y\"\n",
        "Qelm Benstall\r\n\r\n   \r\na:delete::\"x\"\n\n\t\nb:delete::\"y\"\r\n\r\n",
        "qelm benstalla:delete::\"x\"\rb:delete::\"y\"",
    };
    for (const char* form : forms) {
        std::string path = dir.write("plain.log", form);
        EXPECT_EQ(records_of(path), (std::vector<std::string>{"a:delete::\"x\"", "b:delete::\"y\""})) << form;
    }
}

TEST_F(LogFiles, IdentifiersAreTold)
{
    // Kind 1 is plain, 2 is scrambled and 0 is no log. Letter case does not count, but one missing
    // or different character does. The last head contains zero bytes, so its length of 13 is given
    // explicitly.
    const std::pair<std::string, std::uint32_t> cases[] = {
        {"qelm benstall", 1},      {"QELMUNINSTALL", 2}, {"qelmUninstalL\r\nx", 2},
        {"qelmuninstal", 0},       {"", 0},              {"qelm  enstall", 0},
        {std::string("MZ\x90\0\x03\0\0\0\x04\0\0\0\xFF", 13), 0}};
    for (const auto& [head, kind] : cases) {
        std::string path = dir.write("id.log", head);
        platform::file_ptr f = platform::files().open(path, platform::access_read, platform::share_read,
                                                      platform::open_existing);
        ASSERT_TRUE(f);
        EXPECT_EQ(log_identifier_kind(*f), kind) << head;
    }
}

// A File that writes only part of what it is given, then fails.
class ShortWrites : public fsutil_test::FileForwarder {
public:
    using FileForwarder::FileForwarder;
    // Half of the bytes really reach the file before the failure is reported: of 19, 9 are put.
    // This is how a disk that fills up looks to the caller.
    bool write(const void* b, std::uint32_t n, std::uint32_t& put) override
    {
        inner_->write(b, n / 2, put);
        return false;
    }
};

TEST_F(LogFiles, AFailedAppendLeavesTheLogAsItWas)
{
    std::string path = dir.write("short.log", "qelmuninstall");
    {
        // Writing is shared so that read_shared can open the log while this handle is still in
        // use.
        platform::file_ptr f = platform::files().open(path, platform::access_read_write,
                                                      platform::share_read | platform::share_write,
                                                      platform::open_existing);
        ASSERT_EQ(append_log_record(*f, log_kind_scrambled, "first"), status_done);
        std::string before = read_shared(path);
        // The wrapper takes over the open file, so f is empty from here on.
        ShortWrites broken(std::move(f));
        EXPECT_EQ(append_log_record(broken, log_kind_scrambled, "second, cut short"), status_cannot_write);
        // Compared while the file is still open, which shows that the append itself takes the
        // partial bytes back and does not leave that to closing.
        EXPECT_EQ(read_shared(path), before);
    }
    EXPECT_EQ(records_of(path), std::vector<std::string>{"first"});
}

// A new log is written as "<log>.new" and moved into place, so what a killed
// creation left is taken over by the next one; one that another creator
// holds is never written into.
TEST_F(LogFiles, TheNewLogsWorkFileIsTakenOverButNeverShared)
{
    std::string log = dir / "game.log";
    std::string work = dir.write("game.log.new", "left by a killed run");
    {
        context_ptr c = make(log.c_str());
        ASSERT_TRUE(c);
    }
    EXPECT_FALSE(platform::file_exists(work));
    EXPECT_FALSE(records_of(log).empty());

    std::string other = dir / "other.log";
    // Stands for another creator at work: it shares nothing, so the work file cannot be opened a
    // second time.
    platform::file_ptr holder = platform::files().open(other + ".new", platform::access_write, platform::share_none,
                                                       platform::create_always);
    ASSERT_TRUE(holder);
    std::uint32_t put = 0;
    ASSERT_TRUE(holder->write("theirs", 6, put));
    std::uint32_t error = 0;
    // Called directly, because make() treats a missing context as a test failure.
    EXPECT_EQ(install_create(other.c_str(), &error), nullptr);
    EXPECT_EQ(error, status_cannot_write);
    EXPECT_FALSE(platform::file_exists(other));
    // The handle must be released before the check below, as it would refuse the reader too.
    holder.reset();
    EXPECT_EQ(read_shared(other + ".new"), "theirs");
}

TEST_F(LogFiles, RegisteringOnceByKeyAndCountingOnce)
{
    std::string log = dir / "reg.log";
    context_ptr c = make(log.c_str());
    ASSERT_TRUE(c);
    std::size_t before = records_of(log).size();
    std::string a = dir / "Game\\a.dll";
    std::string upper = a;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char ch) { return ch >= 'a' && ch <= 'z' ? ch - 32 : ch; });
    // The two flags are shared and existed. A new shared file gets a record and the count 1, and
    // the repeat finds its key in the log and changes neither.
    EXPECT_EQ(register_path(*c, a, true, false, nullptr), status_done);
    EXPECT_EQ(register_path(*c, a, true, false, nullptr), status_done);
    // In capitals and marked as existing, the path would raise the count if it were taken for
    // another file. The key ignores case, so it is not.
    EXPECT_EQ(register_path(*c, upper, true, true, nullptr), status_done);
    std::vector<std::string> records = records_of(log);
    ASSERT_EQ(records.size(), before + 1);
    // The record keeps the spelling of the first call.
    EXPECT_EQ(records.back().substr(16), delete_of(a));
    EXPECT_EQ(shared_count(a), 1u);

    // A directory that existed and is not shared: nothing; shared: a record
    // and a count, 2 when it had none.
    std::string d = dir / "Old";
    platform::files().create_directory(d);
    EXPECT_EQ(register_path(*c, d, false, true, nullptr), status_done);
    EXPECT_EQ(records_of(log).size(), before + 1);
    // The call above left no record, so this one is the first for the path and is carried out in
    // full.
    EXPECT_EQ(register_path(*c, d, true, true, nullptr), status_done);
    EXPECT_EQ(records_of(log).size(), before + 2);
    EXPECT_EQ(shared_count(d), 2u);
    // One that has a count gains one.
    std::string e = dir / "counted.dll";
    {
        platform::hkey_t key = registry::reg_create_key(platform::hkey_local_machine, shared_dlls_key, nullptr);
        std::uint32_t five = 5;
        registry::reg_set_value(key, e.c_str(), platform::reg_dword, &five, 4);
        registry::reg_close_key(key);
    }
    EXPECT_EQ(register_path(*c, e, true, true, nullptr), status_done);
    EXPECT_EQ(shared_count(e), 6u);

    // Measuring registers nothing.
    install_set_option(c.get(), option_perform, 0);
    EXPECT_EQ(register_path(*c, dir / "m.dll", true, false, nullptr), status_done);
    // Three records in all, for a.dll, Old and counted.dll. The measured m.dll adds none.
    EXPECT_EQ(records_of(log).size(), before + 3);
    EXPECT_FALSE(shared_count(dir / "m.dll"));
}

// A shared reference is counted before it is logged: whatever moment a kill
// picks, no record stands in the log without its count.
TEST_F(LogFiles, ASharedReferenceIsCountedBeforeItIsLogged)
{
    std::string log = dir / "order.log";
    context_ptr c = make(log.c_str());
    ASSERT_TRUE(c);
    // The count of another product's file; ours comes on top.
    std::string theirs = dir.write("common.dll", "dll");
    {
        platform::hkey_t key = registry::reg_create_key(platform::hkey_local_machine, shared_dlls_key, nullptr);
        std::uint32_t one = 1;
        registry::reg_set_value(key, theirs.c_str(), platform::reg_dword, &one, 4);
        registry::reg_close_key(key);
    }
    // What the log holds at the moment the count changes.
    struct watching : platform::RegistryForwarder {
        std::function<void()> at_change;
        std::uint32_t set_value(platform::hkey_t k, std::string_view name, std::uint32_t type, const void* data,
                                std::uint32_t size) override
        {
            at_change();
            return RegistryForwarder::set_value(k, name, type, data, size);
        }
    } watch;
    std::size_t records_at_change = 0;
    watch.at_change = [&] { records_at_change = records_of(log).size(); };
    std::size_t before = records_of(log).size();
    {
        platform::ScopedService<platform::Registry> use(watch);
        EXPECT_EQ(register_path(*c, theirs, true, true, nullptr), status_done);
    }
    EXPECT_EQ(records_at_change, before);
    EXPECT_EQ(records_of(log).size(), before + 1);
    EXPECT_EQ(shared_count(theirs), 2u);

    // A count that cannot be raised leaves no record either.
    struct refusing : platform::RegistryForwarder {
        std::uint32_t set_value(platform::hkey_t, std::string_view, std::uint32_t, const void*, std::uint32_t) override
        {
            return platform::error_access_denied;
        }
    } refuse;
    std::string other = dir.write("other.dll", "dll");
    {
        platform::ScopedService<platform::Registry> use(refuse);
        std::string detail;
        EXPECT_EQ(register_path(*c, other, true, true, &detail), status_cannot_write);
        EXPECT_NE(detail.find("cannot be raised"), std::string::npos) << detail;
    }
    EXPECT_EQ(records_of(log).size(), before + 1);
    EXPECT_EQ(shared_count(other), std::nullopt);
    // Asked again once the registry takes it, it is counted and logged.
    EXPECT_EQ(register_path(*c, other, true, true, nullptr), status_done);
    EXPECT_EQ(records_of(log).size(), before + 2);
    EXPECT_EQ(shared_count(other), 2u);
}

// A record an uninstall marked undone holds no reference any more: the path
// registered again is logged and counted again.
TEST_F(LogFiles, ARecordMarkedUndoneIsRegisteredAnew)
{
    std::string log = dir / "again.log";
    std::string dll = dir.write("common.dll", "dll");
    {
        context_ptr c = make(log.c_str());
        ASSERT_TRUE(c);
        EXPECT_EQ(register_path(*c, dll, true, false, nullptr), status_done);
    }
    EXPECT_EQ(shared_count(dll), 1u);
    std::size_t before = records_of(log).size();
    {
        // The uninstall's run over it, for this one record, as it writes it.
        std::string record = records_of(log).back();
        platform::file_ptr f = platform::files().open(log, platform::access_read_write,
                                                      platform::share_read | platform::share_write,
                                                      platform::open_existing);
        ASSERT_EQ(append_log_record(*f, log_kind_scrambled, undone_record(record, 0x01d0000000000000ull)),
                  status_done);
    }
    {
        // The count given back with it.
        platform::hkey_t key = registry::reg_open_key(platform::hkey_local_machine, shared_dlls_key);
        ASSERT_TRUE(key);
        registry::reg_delete_value(key, dll.c_str());
        registry::reg_close_key(key);
    }
    context_ptr c = make(log.c_str());
    ASSERT_TRUE(c);
    EXPECT_EQ(register_path(*c, dll, true, true, nullptr), status_done);
    EXPECT_EQ(records_of(log).size(), before + 2);
    EXPECT_EQ(shared_count(dll), 2u);
    // Only the newest record counts for an uninstall now.
    std::vector<std::string> left = records_not_undone(records_of(log), false);
    EXPECT_EQ(std::count_if(left.begin(), left.end(), [&](const std::string& r) { return r.substr(16) == delete_of(dll); }),
              1);
}

TEST_F(LogFiles, SizeLogRecordsAndEstimates)
{
    // Each entry is a quoted source, a colon and a list in which each item ends with a comma. The
    // offset item is not a size.
    std::string sizes = dir.write("sizes.txt", "\r\n\"C:\\x\\data\":100,offset:52,2000,\r\n\"other\":5,");
    context_ptr c = make();
    ASSERT_TRUE(c);
    ASSERT_EQ(install_set_option(c.get(), option_size_log, option_text("sizes.txt")), status_done);
    // The short name was completed with the fixture's directory, and the option gives back the
    // full path.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(install_get_option(c.get(), option_size_log))), sizes);
    // A source is found by its full path in any case, or by its last part alone as in the next
    // line.
    EXPECT_EQ(size_log_value(*c, "c:\\X\\DATA"), "100,offset:52,2000,");
    EXPECT_EQ(size_log_value(*c, "data"), "100,offset:52,2000,");
    EXPECT_FALSE(size_log_value(*c, "missing"));

    // Measuring with a read-only size log: one event with the listed sizes.
    install_set_option(c.get(), option_perform, 0);
    events.events.clear();
    // C:\x\data does not have to exist here: when measuring, the listed sizes stand in for the
    // files.
    EXPECT_EQ(install_copy(c.get(), "C:\\x\\data", (dir / "out").c_str(), 0), status_done);
    std::uint32_t unit = fsutil::drive_cluster_size(dir.path());
    ASSERT_EQ(events.events.size(), 2u);
    // Each size is turned into disk usage by itself and then added, because 100 and 2000 bytes in
    // two files can fill more clusters than 2100 in one. The 52 behind offset is not counted.
    EXPECT_EQ(events.events[0].bytes, fsutil::disk_usage(100, unit) + fsutil::disk_usage(2000, unit));
    EXPECT_EQ(events.events[0].item_done, 1u);
    EXPECT_EQ(events.events[1].closing, 1u);

    // Written: a header for a source not listed yet, then the sizes.
    install_set_option(c.get(), option_size_log_read_only, 0);
    // The file is named again after read-only was switched off, and perform follows, since sizes
    // are written by a real copy.
    install_set_option(c.get(), option_size_log, option_text(sizes.c_str()));
    install_set_option(c.get(), option_perform, 1);
    dir.write("src\\f.bin", std::string(10, 'f'));
    EXPECT_EQ(install_copy(c.get(), "src\\f.bin", "dst", 0), status_done);
    EXPECT_EQ(install_copy(c.get(), "C:\\x\\data", "dst", 0), status_no_source); // listed: nothing written
    // Setting the option to 0 lets go of the size log before its contents are read back.
    install_set_option(c.get(), option_size_log, 0);
    // The new entry is added at the end under the source as the caller wrote it, not as a full
    // path, and the listed ones stay untouched.
    EXPECT_EQ(dir.read("sizes.txt"), "\r\n\"C:\\x\\data\":100,offset:52,2000,\r\n\"other\":5,\r\n\"src\\f.bin\":10,");
    EXPECT_EQ(install_get_option(c.get(), option_size_log), 0u);
}

} // namespace
