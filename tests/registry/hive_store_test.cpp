// The Linux registry: hive files in Wine's format, in the prefix.
#ifndef _WIN32

#include "platform/posix/hive.h"
#include "platform/posix/hive_store.h"
#include "registry_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

using namespace registry;
using namespace registry_testing;
using platform::hkey_t;
namespace posix = platform::posix;

namespace {

const auto slurp = testing_support::read_host_file;

// Replaces a file the way the hive writers do: a new file renamed over it.
void spit(const std::string& host, const std::string& text)
{
    // The temporary file stands beside its target, so the rename stays on one file system and
    // replaces the hive in a single step. Its name ends in .test-new, which new_copy_present does
    // not take for a writer's copy.
    std::string temp = host + ".test-new";
    {
        // The inner block closes the stream before the rename. Without it, text still in the
        // stream's buffer would be absent from the file that has just taken the hive's name.
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        f << text;
    }
    ::rename(temp.c_str(), host.c_str());
}

// Whether a writer's new copy of user.reg sits in the directory.
bool new_copy_present(const std::string& dir)
{
    // Only names that begin with user.reg.new- count; copies of other hives need a scan of their
    // own. A directory that cannot be opened gives false.
    bool found = false;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string_view(e->d_name).rfind("user.reg.new-", 0) == 0)
                found = true;
        ::closedir(d);
    }
    return found;
}

std::string read_text(hkey_t r, const char* path, const char* name)
{
    std::uint32_t size = 0;
    reg_data_t d = reg_read_value(r, path, name, nullptr, &size);
    return d ? std::string(reinterpret_cast<const char*>(d.get()), size) : "<none>";
}

std::string fixture(const std::string& name)
{
    return slurp(host_path(testing_support::test_data_dir()) + "/registry/" + name);
}

// Tests start this program when they need a second process on the same prefix, since merging,
// locking and being killed can only be tried between real processes.
std::string patchkit() { return host_path(testing_support::built_program("patchkit")); }

// Tests of this class reach a hive in two ways: through the registry interface, and as a plain
// file with spit and slurp on the path that hive() returns. Tests that need only the parser and
// the writer use plain TEST and have no prefix.
class HiveStore : public RegistryTest {
protected:
    std::string hive(const char* name) const { return prefix() + "/" + name; }
};

TEST_F(HiveStore, AHiveWrittenByWineIsWrittenBackByteForByte)
{
    for (const char* name : {"wine-user.reg", "wine-userdef.reg", "wine-system-slice.reg"}) {
        std::string text = fixture(name);
        ASSERT_FALSE(text.empty()) << name;
        posix::hive_error_t err;
        auto parsed = posix::parse_hive(text, err);
        ASSERT_TRUE(parsed) << name << " line " << err.line << ": " << err.message;
        // The comparison sits inside EXPECT_TRUE so that a mismatch reports the fixture's name
        // instead of printing two whole hives.
        EXPECT_TRUE(posix::write_hive(*parsed) == text) << name;
    }
}

// What the writer writes reads back and writes again byte for byte: the
// store rewrites a whole hive on every change, so any difference would
// drift a little further with every patch. Each input is written once as
// `expected` (Wine's form of the same tree, no key added), then stays.
TEST(HiveText, WhatIsWrittenIsAFixedPoint)
{
    struct case_t {
        const char* what;
        std::string input, expected;
    };
    const std::string head = "WINE REGISTRY Version 2\n";
    // This is the shape the writer gives a key: an empty line, the name with its stamp, then the
    // #time line. Inputs that list [a] without the empty line gain it on the first write.
    const std::string key_a = "\n[a] 1\n#time=19db1ded5d71680\n";
    // Trailing CRs and spaces go and each line ends in a bare LF. The root section [] is kept when
    // it is all the hive has, with its #time line, but is dropped when it is listed bare above
    // other keys.
    const case_t cases[] = {
        {"a comment ending in two CRs, no key", head + ";\r\r", head + ";\n"},
        {"the header alone", head, head},
        {"CR LF line ends", "WINE REGISTRY Version 2\r\n;; c\r\n\r\n[a] 1\r\n#time=19db1ded5d71680\r\n\"v\"=\"x\"\r\n",
         head + ";; c\n" + key_a + "\"v\"=\"x\"\n"},
        {"an option line ending in CR and a space", head + "[a] 1\n#time=19db1ded5d71680\n#opt\r \n",
         head + key_a + "#opt\n"},
        {"a key line ending in CRs", head + "[a] 1\r\r\n#time=19db1ded5d71680\n", head + key_a},
        {"an empty hive as Wine writes it", head + "\n[] 1\n#time=19db1ded5d71680\n",
         head + "\n[] 1\n#time=19db1ded5d71680\n"},
        {"the root listed above its keys", head + "[] 1\n" + key_a, head + key_a},
    };
    // Each case makes two trips. The first is compared with the expected text, the second with the
    // result of the first, so a wrong expectation and an unstable writer fail on different lines.
    for (const auto& t : cases) {
        posix::hive_error_t err;
        auto first = posix::parse_hive(t.input, err);
        ASSERT_TRUE(first) << t.what << ": line " << err.line << ": " << err.message;
        std::string once = posix::write_hive(*first);
        EXPECT_EQ(once, t.expected) << t.what;
        auto second = posix::parse_hive(once, err);
        ASSERT_TRUE(second) << t.what << ": line " << err.line << ": " << err.message;
        EXPECT_EQ(posix::write_hive(*second), once) << t.what;
    }
}

TEST_F(HiveStore, WhatWineWroteReadsThroughTheInterface)
{
    // The fixture is put in place behind the store's back, so all that follows is read from text
    // the store did not write.
    spit(hive("user.reg"), fixture("wine-user.reg"));
    // The name holds a byte above 7f, double quotes and square brackets. The brackets matter
    // because a key line ends its path with one, and the path must not be cut at the inner
    // bracket.
    std::string k = "Software\\Fixture\\Caf\xe9 \"quoted\" [x]";
    // The lengths count the closing zero: twelve characters and the terminator make 13 here, and
    // the two strings of Multi with their own zeros and the final one make 4 + 4 + 1 = 9.
    EXPECT_EQ(read_text(root, k.c_str(), "Unicode"), std::string("\xe9\x80? tab\there\0", 13));
    EXPECT_EQ(read_text(root, k.c_str(), "back\\SLASH \"q\""), std::string("C:\\Games\\Prod\0", 14));
    EXPECT_EQ(read_text(root, k.c_str(), "Multi"), std::string("one\0two\0\0", 9));
    EXPECT_EQ(read_text(root, k.c_str(), "Expand"), std::string("%ProgramFiles%\\x\0", 17));
    // A dword comes back as its four bytes, lowest first, so 42 reads as 2a 00 00 00. Binary data
    // such as Blob gets no zero added.
    EXPECT_EQ(read_text(root, k.c_str(), "Count"), std::string("\x2a\0\0\0", 4));
    EXPECT_EQ(read_text(root, k.c_str(), "Blob"), std::string("\x00\xff\xfe\x0a", 4));
    // The type starts at 99 so that a call which leaves it unset cannot pass for one that reported
    // reg_none. The null name asks for the key's default value.
    std::uint32_t type = 99;
    EXPECT_TRUE(reg_read_value(root, k.c_str(), nullptr, &type, nullptr));
    EXPECT_EQ(type, platform::reg_none);

    // A change elsewhere leaves every other line as Wine wrote it.
    put_sz(root, "Software\\Added", "v", "x");
    std::string after = slurp(hive("user.reg"));
    std::string before = fixture("wine-user.reg");
    // The file writes each backslash in a key path twice, which takes four in a C++ literal. The
    // leading newline ties the match to the start of a line.
    std::size_t cut = before.find("\n[Software\\\\Fixture");
    ASSERT_NE(cut, std::string::npos);
    // The added key changes the file as a whole, so two stretches are compared instead: the first
    // 200 bytes, and 400 bytes from the fixture's key on, wherever that key now stands.
    EXPECT_EQ(after.substr(0, 200), before.substr(0, 200));
    EXPECT_NE(after.find(before.substr(cut, 400)), std::string::npos);
    EXPECT_NE(after.find("\n[Software\\\\Added] "), std::string::npos);
}

// Keys are at most max_key_depth names below the hive's root, as on
// Windows; a deeper one (a hostile file) is refused, not walked until the
// stack runs out.
TEST(HiveText, KeysDeeperThanTheLimitAreRefused)
{
    auto hive_of_depth = [](std::size_t depth) {
        std::string path;
        for (std::size_t i = 0; i < depth; ++i)
            path += i ? "\\\\k" : "k";
        return "WINE REGISTRY Version 2\n\n[" + path + "] 1\n#time=19db1ded5d71680\n";
    };
    posix::hive_error_t err;
    // A path of exactly max_key_depth names must still be accepted and written back unchanged. The
    // first depth in the loop below is one more, which pins the limit from both sides.
    std::string deepest = hive_of_depth(posix::max_key_depth);
    auto fits = posix::parse_hive(deepest, err);
    ASSERT_TRUE(fits) << err.message;
    EXPECT_EQ(posix::write_hive(*fits), deepest);
    for (std::size_t depth : {posix::max_key_depth + 1, std::size_t(100000)}) {
        EXPECT_FALSE(posix::parse_hive(hive_of_depth(depth), err)) << depth;
        EXPECT_EQ(err.line, 3u);
    }
}

// Every kind of line that is not Wine's format is refused with the line it
// stands on and what is wrong with it.
TEST(HiveText, AMalformedHiveIsRefusedWithItsLineAndReason)
{
    // The line counts from 1. It is 0 for an empty text, where there is no line to point at.
    struct case_t {
        std::string text;
        std::size_t line;
        const char* message;
    };
    const std::string head = "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n";
    // Some cases sit on an edge. The stamp 1234567890abcdef0 has 17 hex digits, one more than 64
    // bits can hold. Wrapped hex data is reported where it breaks, not where the value began, so
    // 0g on the second line gives 6. Data that ends in a backslash at the end of the file is
    // reported on the last line there is.
    const case_t cases[] = {
        {"WINE REGISTRY Version 1\n", 1, "not a Wine registry file (the first line is not \"WINE REGISTRY Version 2\")"},
        {"", 0, "not a Wine registry file (the first line is not \"WINE REGISTRY Version 2\")"},
        {head + "stray\n", 4, "unexpected text before the first key"},
        {head + "[Software 12\n", 4, "key line without its closing bracket"},
        {head + "[Software] 12x\n", 4, "bad time stamp after the key name"},
        {head + "[Software\\\\\\\\x] 1\n", 4, "empty key name in the key path"},
        {head + "[Software] 1\n#time=\n", 5, "bad #time= line"},
        {head + "[Software] 1\n#time=1234567890abcdef0\n", 5, "bad #time= line"},
        {head + "[Software] 1\n#time=12g\n", 5, "bad #time= line"},
        {head + "\"a\"=\"b\"\n", 4, "unexpected text before the first key"},
        {head + "[Software] 1\n\"a=b\n", 5, "value name without its closing quote"},
        {head + "[Software] 1\n\"a\" \"b\"\n", 5, "value without '='"},
        {head + "[Software] 1\n@=\"b\n", 5, "unterminated string"},
        {head + "[Software] 1\n@=\"b\" c\n", 5, "text after the closing quote"},
        {head + "[Software] 1\n@=str(x):\"b\"\n", 5, "bad str(N): type"},
        {head + "[Software] 1\n@=str(2):b\n", 5, "str(N): without a quoted string"},
        {head + "[Software] 1\n@=dword:1z\n", 5, "bad dword value"},
        {head + "[Software] 1\n@=hex(x):00\n", 5, "bad hex(N): type"},
        {head + "[Software] 1\n@=hex:00,\\\n  0g\n", 6, "bad hex data"},
        {head + "[Software] 1\n@=hex:00,\\\r\n  01,\\\r\n", 6, "hex data continues past the end of the file"},
        {head + "[Software] 1\n@=sz:\"x\"\n", 5, "unknown value data"},
        {head + "[Software] 1\n\n  %\n", 6, "unrecognised line"},
    };
    for (const auto& t : cases) {
        // A fresh error for each case keeps the line and message of the one before from satisfying
        // the checks.
        posix::hive_error_t err;
        EXPECT_FALSE(posix::parse_hive(t.text, err)) << t.text;
        EXPECT_EQ(err.line, t.line) << t.text;
        EXPECT_EQ(err.message, t.message) << t.text;
    }
    // What the same lines look like when they are right.
    posix::hive_error_t err;
    // This is the counterpart to the table: it shows that the refusals come from the flaw in each
    // line and not from the form itself. It also fixes that one-digit hex bytes and a continuation
    // ended by CR LF are accepted.
    auto fine = posix::parse_hive(head + "[Software\\\\x] 1\n#time=1d\n#class=\"c\"\n@=hex:0,1,\\\r\n  02\r\n"
                                         "\"d\"=dword:0000001f\n\"s\"=str(2):\"%x%\"\n",
                                  err);
    ASSERT_TRUE(fine) << err.line << ": " << err.message;
}

// Forms that Wine reads but does not write today, and options this code
// does not use itself: read, and kept when the hive is written back.
constexpr const char* unusual_hive =
    "WINE REGISTRY Version 2\r\n"
    ";; All keys relative to REGISTRY\\\\Machine\r\n"
    "\r\n"
    "#arch=win32\r\n"
    "\r\n"
    "[Software\\\\Zeta]\r\n"
    "\"Octal\"=\"\\001\\0032\\a\\e\"\r\n"
    "\"ShortHex\"=\"\\xe9!\"\r\n"
    "\"Utf8\"=\"\xc3\xa9t\xc3\xa9\"\r\n"
    "; a comment between values\r\n"
    "\"Spaced\" = dword:00000010\r\n"
    "[Software\\\\Alpha] 1600000000\r\n"
    "#time=1d6a1b2c3d4e5f6\r\n"
    "#class=\"SomeClass\"\r\n"
    "#futureoption=1\r\n"
    "\"Wrapped\"=hex(123):01,02,\\\r\n"
    "    03,04\r\n"
    "@=\"\"\r\n"
    "[Software\\\\Link] 1600000000\r\n"
    "#link\r\n"
    "\"SymbolicLinkValue\"=hex(6):5c,00,52,00,45,00,47,00,49,00,53,00,54,00,52,00,59,00,5c,00,4d,00,61,00,63,00,"
    "68,00,69,00,6e,00,65,00,5c,00,53,00,6f,00,66,00,74,00,77,00,61,00,72,00,65,00,5c,00,41,00,6c,00,70,00,68,00,61,"
    "00\r\n";

TEST_F(HiveStore, UnusualFormsAndOptionsSurvive)
{
    // The hive goes in as system.reg because its paths are relative to the machine root; the reads
    // below therefore start at hkey_local_machine.
    spit(hive("system.reg"), unusual_hive);
    hkey_t m = platform::hkey_local_machine;
    // An octal escape takes at most three digits, so \0032 is the byte 03 followed by the
    // character 2. With \001, \a (07) and \e (1b) that makes five characters and a zero. The
    // expected literal is split after \x03 because C++ would otherwise read the 2 as part of the
    // hex escape.
    EXPECT_EQ(read_text(m, "Software\\Zeta", "Octal"), std::string("\x01\x03" "2\x07\x1b\0", 6));
    // The hex escape ends at the first character that is not a hex digit, here the exclamation
    // mark.
    EXPECT_EQ(read_text(m, "Software\\Zeta", "ShortHex"), std::string("\xe9!\0", 3));
    // The file holds each accented letter as the two UTF-8 bytes c3 a9. Each becomes one
    // character, and the text interface returns it as the single byte e9, so three letters and the
    // zero make 4.
    EXPECT_EQ(read_text(m, "Software\\Zeta", "Utf8"), std::string("\xe9t\xe9\0", 4));
    EXPECT_EQ(read_text(m, "Software\\Zeta", "Spaced"), std::string("\x10\0\0\0", 4));
    // The type number 123 has no name of its own, yet the data is read as plain bytes and joined
    // across the wrapped line.
    EXPECT_EQ(read_text(m, "Software\\Alpha", "Wrapped"), std::string("\x01\x02\x03\x04", 4));
    // The link leads to its target, for reading and for creating.
    EXPECT_EQ(read_text(m, "Software\\Link", "Wrapped"), std::string("\x01\x02\x03\x04", 4));
    // This write makes the store write the whole hive back, which the checks on the file below
    // depend on. The new key must land under Alpha, the link's target.
    put_sz(m, "Software\\Link\\Below", "v", "through the link");
    EXPECT_EQ(read_text(m, "Software\\Alpha\\Below", "v"), std::string("through the link\0", 17));

    std::string written = slurp(hive("system.reg"));
    // The last entry looks for the link key with its old stamp: creating a key through the link
    // changes the target's tree and must leave the link itself alone.
    for (const char* kept : {"#arch=win32\n", "#class=\"SomeClass\"\n", "#futureoption=1\n", "#link\n",
                             "[Software\\\\Link] 1600000000\n"})
        EXPECT_NE(written.find(kept), std::string::npos) << kept;
    // Written back, the hive reads the same as the original.
    posix::hive_error_t err;
    auto a = posix::parse_hive(unusual_hive, err);
    auto b = posix::parse_hive(written, err);
    ASSERT_TRUE(a && b);
    // Below exists only in the written hive, so it is taken out before the two are compared.
    // Clearing all subkeys is right here because Alpha had none in the original.
    b->root->find_subkey(u"Software")->find_subkey(u"Alpha")->subkeys.clear();
    // Drops the #time lines and the key lines, which carry a stamp too, because the write above
    // may set new times. What is left to compare is the header, the comments, the options and the
    // values, in their order.
    auto without_times = [](std::string t) {
        std::string out;
        std::istringstream in(t);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("#time=", 0) != 0 && line.rfind("[", 0) != 0)
                out += line + "\n";
        return out;
    };
    EXPECT_EQ(without_times(posix::write_hive(*a)), without_times(posix::write_hive(*b)));
}

TEST_F(HiveStore, AHiveThatCannotBeReadIsRefusedAndLeftAlone)
{
    struct case_t {
        const char* what;
        const char* text;
        const char* where;
    };
    const case_t cases[] = {
        {"not a hive", "REGEDIT4\n[x]\n", "line 1"},
        {"unterminated string", "WINE REGISTRY Version 2\n\n[Software] 1\n\"a\"=\"open\n", "line 4"},
        {"bad hex", "WINE REGISTRY Version 2\n\n[Software] 1\n\"a\"=hex:01,zz\n", "line 4"},
        {"garbage line", "WINE REGISTRY Version 2\n\n[Software] 1\nwhat is this\n", "line 4"},
        {"value before any key", "WINE REGISTRY Version 2\n\"a\"=dword:1\n", "line 2"},
        {"bad dword", "WINE REGISTRY Version 2\n[Software] 1\n\"a\"=dword:123456789\n", "line 3"},
        {"truncated continuation", "WINE REGISTRY Version 2\n[Software] 1\n\"a\"=hex:01,\\\n", "line 3"},
    };
    for (const auto& t : cases) {
        spit(hive("system.reg"), t.text);
        hkey_t k = 0;
        // Creating a key needs the whole hive read first. If a broken hive were treated as an
        // empty one, this call would succeed and the write would replace the user's file.
        EXPECT_EQ(platform::registry().create_key(platform::hkey_local_machine, "Software\\New", 0,
                                                  platform::key_all_access, k, nullptr),
                  platform::error_registry_corrupt)
            << t.what;
        // The detail must name both the file and the line, since the error code alone does not
        // tell which hive is broken or where.
        std::string detail = platform::registry().last_detail();
        EXPECT_NE(detail.find("system.reg"), std::string::npos) << t.what << ": " << detail;
        EXPECT_NE(detail.find(t.where), std::string::npos) << t.what << ": " << detail;
        // Opening for reading fails as well, so a broken hive does not show its readable part as
        // though it were complete. The next check finds the file unchanged to the byte.
        EXPECT_EQ(reg_open_key(platform::hkey_local_machine, "Software"), 0u) << t.what;
        EXPECT_EQ(slurp(hive("system.reg")), t.text) << t.what;
        // The user's hive is a file of its own and still works.
        put_sz(root, key("fine"), "v", "1");
        EXPECT_EQ(read_text(root, c("fine"), "v"), std::string("1\0", 2)) << t.what;
    }
}

TEST_F(HiveStore, AHiveThatCannotBeOpenedIsNotReplaced)
{
    // A directory under the hive's name cannot be read as a file even by root, whom permission
    // bits would not stop. It exists, so it must not be confused with a hive that is simply not
    // there yet.
    ASSERT_EQ(::mkdir(hive("userdef.reg").c_str(), 0755), 0);
    hkey_t k = 0;
    EXPECT_EQ(platform::registry().create_key(platform::hkey_users, ".Default\\Software\\X", 0,
                                              platform::key_all_access, k, nullptr),
              platform::error_registry_corrupt);
    EXPECT_NE(platform::registry().last_detail().find("userdef.reg"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(hive("userdef.reg").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// A Wine link as the hive file writes it: SymbolicLinkValue in UTF-16.
std::string link_section(const std::string& key, const std::u16string& target)
{
    // Each UTF-16 unit becomes two hex bytes, low byte first: a backslash, U+005C, gives 5c,00,
    // with its commas. No closing zero is written. The last comma is removed at the end, so the
    // target must not be empty. The key goes in as it is, so callers double its backslashes.
    std::string hex;
    for (char16_t ch : target) {
        // One unit prints six characters and the terminating zero, seven bytes in all, which fits.
        char b[8];
        std::snprintf(b, sizeof b, "%02x,%02x,", ch & 0xFF, ch >> 8);
        hex += b;
    }
    hex.pop_back();
    return "\n[" + key + "] 1\n#link\n\"SymbolicLinkValue\"=hex(6):" + hex + "\n";
}

TEST_F(HiveStore, ATreeThatReachesARootThroughALinkIsNotDeleted)
{
    // One tree holds a link to HKEY_LOCAL_MACHINE\Software, another a link
    // back to itself: deleting either would take a root apart, or never end.
    const std::string text = "WINE REGISTRY Version 2\n;; All keys relative to REGISTRY\\\\Machine\n\n#arch=win32\n" +
                             link_section("Software\\\\Loop\\\\Self", u"\\Registry\\Machine\\Software\\Loop") +
                             "\n[Software\\\\Marker] 1\n\"v\"=\"1\"\n" +
                             link_section("Software\\\\Trap\\\\Link", u"\\Registry\\Machine\\Software");
    spit(hive("system.reg"), text);
    hkey_t m = platform::hkey_local_machine;
    // A return of 0 means the deletion was refused. Trap must be refused for where its link leads,
    // Loop because following its link comes back to Loop.
    for (const char* path : {"Software\\Trap", "Software\\Loop"})
        EXPECT_EQ(reg_delete_tree(m, path), 0) << path;
    // Marker lies in Software beside Trap, so it would be among the first keys lost if the
    // deletion followed the link. The file comparison after it shows that not even part of either
    // tree was removed.
    EXPECT_EQ(read_text(m, "Software\\Marker", "v"), std::string("1\0", 2));
    EXPECT_EQ(slurp(hive("system.reg")), text);
}

TEST_F(HiveStore, TheRootsAreViewsOfTheHives)
{
    // The key is written through one root and read through another; the look into the file then
    // shows that there is one stored key and not two copies. The null name stands for the default
    // value.
    put_sz(platform::hkey_classes_root, ".xyz", nullptr, "xyzfile");
    EXPECT_EQ(read_text(platform::hkey_local_machine, "Software\\Classes\\.xyz", nullptr),
              std::string("xyzfile\0", 8));
    EXPECT_NE(slurp(hive("system.reg")).find("[Software\\\\Classes\\\\.xyz]"), std::string::npos);

    put_sz(root, "Software\\Mine", "v", "user");
    // The current user's root is the same tree as the entry for the user's SID under HKEY_USERS,
    // and the header of user.reg names that SID.
    EXPECT_EQ(read_text(platform::hkey_users, "S-1-5-21-0-0-0-1000\\Software\\Mine", "v"), std::string("user\0", 5));
    EXPECT_NE(slurp(hive("user.reg")).find(";; All keys relative to REGISTRY\\\\User\\\\S-1-5-21-0-0-0-1000"),
              std::string::npos);
    put_sz(platform::hkey_users, ".Default\\Software\\Def", "v", "d");
    EXPECT_NE(slurp(hive("userdef.reg")).find("[Software\\\\Def]"), std::string::npos);
    // HKEY_USERS is not backed by a hive of its own here: it lists .Default and the user's SID, in
    // that order, and index 2 already ends the list. A new name directly below it has no file to
    // go to, so creating Nobody fails.
    hkey_t users = reg_open_key(platform::hkey_users, "");
    ASSERT_NE(users, 0u);
    EXPECT_STREQ(reg_enum_subkey(users, 0).get(), ".Default");
    EXPECT_STREQ(reg_enum_subkey(users, 1).get(), "S-1-5-21-0-0-0-1000");
    EXPECT_FALSE(reg_enum_subkey(users, 2));
    EXPECT_EQ(reg_create_key(users, "Nobody", nullptr), 0u);
    reg_close_key(users);

    put_sz(platform::hkey_current_config, "Software\\Cfg", "v", "c");
    EXPECT_EQ(read_text(platform::hkey_local_machine,
                        "System\\CurrentControlSet\\Hardware Profiles\\Current\\Software\\Cfg", "v"),
              std::string("c\0", 2));
    // Dynamic data lives in memory only, as on the systems that had it.
    put_sz(platform::hkey_dyn_data, "PerfStats", "v", "dyn");
    EXPECT_EQ(read_text(platform::hkey_dyn_data, "PerfStats", "v"), std::string("dyn\0", 4));
    struct stat st;
    // The value was readable a moment ago, so the absent file shows that it was kept in memory and
    // not that the write failed.
    EXPECT_NE(::stat(hive("dyndata.reg").c_str(), &st), 0);
}

TEST_F(HiveStore, KeysDeeperThanTheLimitAreNotCreated)
{
    // Builds a path for the interface, with single backslashes: a depth of 3 gives k\k\k. The
    // smallest result is one name, so the depth must be at least 1.
    auto path_of_depth = [](std::size_t depth) {
        std::string path = "k";
        for (std::size_t i = 1; i < depth; ++i)
            path += "\\k";
        return path;
    };
    hkey_t k = 0;
    // One name too many is refused as a bad parameter, and the handle must stay 0 so that a caller
    // has nothing to close.
    EXPECT_EQ(platform::registry().create_key(root, path_of_depth(posix::max_key_depth + 1), 0,
                                              platform::key_all_access, k, nullptr),
              platform::error_invalid_parameter);
    EXPECT_EQ(k, 0u);
    // Nor below an open key, nor through HKEY_CLASSES_ROOT, which lies two
    // names below its hive's root.
    hkey_t top = reg_create_key(root, "k", nullptr);
    ASSERT_NE(top, 0u);
    EXPECT_EQ(platform::registry().create_key(top, path_of_depth(posix::max_key_depth), 0, platform::key_all_access, k,
                                              nullptr),
              platform::error_invalid_parameter);
    reg_close_key(top);
    // Software\Classes takes two levels, and max_key_depth - 1 more make max_key_depth + 1, again
    // one too many.
    EXPECT_EQ(platform::registry().create_key(platform::hkey_classes_root, path_of_depth(posix::max_key_depth - 1), 0,
                                              platform::key_all_access, k, nullptr),
              platform::error_invalid_parameter);
    // Exactly the limit must work for creating, reading and deleting, so the walks over a tree
    // have to cope with the full depth.
    put_sz(root, path_of_depth(posix::max_key_depth), "v", "deepest");
    EXPECT_EQ(read_text(root, path_of_depth(posix::max_key_depth).c_str(), "v"), std::string("deepest\0", 8));
    EXPECT_EQ(reg_delete_tree(root, "k"), 1);
}

TEST_F(HiveStore, AKeyDeletedUnderAnOpenHandleReportsIt)
{
    put_sz(root, key("gone"), "v", "1");
    hkey_t k = reg_open_key(root, c("gone"));
    ASSERT_NE(k, 0u);
    EXPECT_EQ(platform::registry().delete_key(root, key("gone")), 0u);
    // A write through the old handle must report the deletion, not bring the key back. The size 2
    // is the character and its closing zero.
    EXPECT_EQ(platform::registry().set_value(k, "v", platform::reg_sz, "2", 2), platform::error_key_deleted);
    // The handle outlives its key and still has to be closed.
    reg_close_key(k);
    EXPECT_EQ(reg_open_key(root, c("gone")), 0u);
    // A key with subkeys is not deleted by one call.
    put_sz(root, key("parent\\child"), "v", "1");
    // The parent still has a child, so the call is refused; removing a whole tree is the task of
    // reg_delete_tree.
    EXPECT_EQ(platform::registry().delete_key(root, key("parent")), platform::error_access_denied);
}

TEST_F(HiveStore, ChangesOfAnotherWriterAreMergedNotLost)
{
    put_sz(root, key("ours"), "first", "1");
    // The open handle is what keeps the next change pending: it is written when the handle is
    // closed, which leaves time for the other process to write in between.
    hkey_t held = reg_open_key(root, c("ours"));
    ASSERT_NE(held, 0u);
    // While this process holds a key open with a change not yet written,
    // another process writes the same hive.
    ASSERT_EQ(reg_set_value(held, "second", platform::reg_sz, "2", 2), 1);
    std::string reg_file = prefix() + "/other.reg";
    // In a .reg file the key path has single backslashes, unlike in a hive, so the result of key()
    // can be used as it is.
    spit(reg_file, "REGEDIT4\n\n[HKEY_CURRENT_USER\\" + key("theirs") + "]\n\"v\"=\"from the other process\"\n");
    std::string out;
    ASSERT_EQ(testing_support::run_program(patchkit(), "reg import '" + reg_file + "'", &out), 0) << out;
    // Not seen here while ours is pending; after our write both are there.
    EXPECT_EQ(read_text(root, c("theirs"), "v"), "<none>");
    // Closing writes the pending change. The store must join it with the hive as it now stands on
    // disk; writing its own earlier picture of the tree would wipe out the other process's key.
    reg_close_key(held);
    EXPECT_EQ(read_text(root, c("theirs"), "v"), std::string("from the other process\0", 23));
    EXPECT_EQ(read_text(root, c("ours"), "second"), std::string("2\0", 2));
    EXPECT_EQ(read_text(root, c("ours"), "first"), std::string("1\0", 2));
    // The reads above could be answered from memory, so the file is checked too: it must hold both
    // changes.
    std::string file = slurp(hive("user.reg"));
    EXPECT_NE(file.find("from the other process"), std::string::npos);
    EXPECT_NE(file.find("\"second\"=\"2\""), std::string::npos);

    // With nothing pending, another writer's change is seen at the next call.
    spit(reg_file, "REGEDIT4\n\n[HKEY_CURRENT_USER\\" + key("theirs") + "]\n\"v\"=\"changed\"\n");
    // No handle is open and no change is waiting now, so the store has nothing of its own to
    // protect and must take up the new file at the next read.
    ASSERT_EQ(testing_support::run_program(patchkit(), "reg import '" + reg_file + "'", &out), 0) << out;
    EXPECT_EQ(read_text(root, c("theirs"), "v"), std::string("changed\0", 8));
}

// A file whose changes cannot all be written (here the user hive grows past
// the file size limit) changes no hive: the machine hive's new copy is not
// put in place either.
TEST_F(HiveStore, ChangesThatCannotAllBeWrittenChangeNoHive)
{
    // Both hives get content first, so that the comparison at the end is between real files and
    // not between two empty strings.
    put_sz(platform::hkey_local_machine, "Software\\Marker", "v", "1");
    put_sz(root, key("marker"), "v", "1");
    const std::string machine = slurp(hive("system.reg")), user = slurp(hive("user.reg"));
    // The value is 200001 bytes, and each takes three characters as hex text, so the hive needs
    // about 600 KB. That is over the limit of 400 blocks whether the shell counts 512 or 1024
    // bytes to a block.
    std::string big = "hex:00";
    for (int i = 0; i < 200000; ++i)
        big += ",a5";
    // The small machine key comes first in the file and could be written without trouble. It must
    // be held back all the same, because the user hive in the same import fails.
    std::string reg_file = prefix() + "/both.reg";
    spit(reg_file, "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Small]\n\"v\"=\"1\"\n\n[HKEY_CURRENT_USER\\" + key("big") +
                       "]\n\"big\"=" + big + "\n");
    // A write past the limit fails with EFBIG once SIGXFSZ is ignored.
    std::string command = "trap '' XFSZ; ulimit -f 400; exec '" + patchkit() + "' reg import '" + reg_file + "'";
    std::string out;
    // An ignored signal stays ignored across exec, and so does the size limit, so both hold for
    // the program that replaces the shell. Exit code 1 shows that it reported the failure itself
    // instead of being killed by the signal.
    EXPECT_EQ(testing_support::run_program("/bin/sh", "-c \"" + command + "\"", &out), 1) << out;
    EXPECT_NE(out.find("user.reg"), std::string::npos) << out;
    EXPECT_TRUE(slurp(hive("system.reg")) == machine);
    EXPECT_TRUE(slurp(hive("user.reg")) == user);
    EXPECT_FALSE(new_copy_present(prefix()));
    // new_copy_present knows only user.reg, so this scan covers the copies of every hive, the
    // machine hive's among them.
    bool any_copy = false;
    if (DIR* d = ::opendir(prefix().c_str())) {
        while (dirent* e = ::readdir(d))
            any_copy = any_copy || std::string_view(e->d_name).find(".reg.new-") != std::string_view::npos;
        ::closedir(d);
    }
    EXPECT_FALSE(any_copy);
}

// Wine's layout of a 64-bit prefix, reduced to what the 32-bit view needs.
std::string wow64_hive(const char* arch)
{
    // The link is encoded as in link_section: two hex bytes for each unit, low byte first, without
    // the last comma. The same key exists plainly under Software with the value 64 and under
    // Wow6432Node with 32, so one read tells which view was used. The architecture line is the
    // only part that varies.
    std::string link;
    for (char16_t ch : std::u16string(u"\\Registry\\Machine\\Software\\Classes\\Wow6432Node")) {
        char b[8];
        std::snprintf(b, sizeof b, "%02x,%02x,", ch & 0xFF, ch >> 8);
        link += b;
    }
    link.pop_back();
    return std::string("WINE REGISTRY Version 2\n;; All keys relative to REGISTRY\\\\Machine\n\n#arch=") + arch +
           "\n\n[Software\\\\Classes\\\\Wow6432Node\\\\CLSID] 1\n"
           "\n[Software\\\\Corvexa] 1\n\"Where\"=\"64\"\n"
           "\n[Software\\\\Wow6432Node\\\\Classes] 1\n#link\n\"SymbolicLinkValue\"=hex(6):" + link + "\n"
           "\n[Software\\\\Wow6432Node\\\\Corvexa] 1\n\"Where\"=\"32\"\n";
}

TEST_F(HiveStore, ASixtyFourBitPrefixShowsTheThirtyTwoBitView)
{
    hkey_t m = platform::hkey_local_machine;
    spit(hive("system.reg"), wow64_hive("win64"));
    // In a win64 prefix the plain path must lead into Wow6432Node, so the answer is 32.
    EXPECT_EQ(read_text(m, "Software\\Corvexa", "Where"), std::string("32\0", 3));
    put_sz(m, "Software\\New", "v", "1");
    // Classes is not redirected as a whole. A file extension lands in the shared Software\Classes,
    // while CLSID lands in the 32-bit branch below it; the checks on the file tell the two apart.
    put_sz(m, "Software\\Classes\\.ext", nullptr, "shared");
    put_sz(platform::hkey_classes_root, "CLSID\\{a}", nullptr, "split");
    std::string file = slurp(hive("system.reg"));
    for (const char* key : {"[Software\\\\Wow6432Node\\\\New]", "[Software\\\\Classes\\\\.ext]",
                            "[Software\\\\Classes\\\\Wow6432Node\\\\CLSID\\\\{a}]"})
        EXPECT_NE(file.find(key), std::string::npos) << key << " in\n" << file;
    // A handle keeps its view: what is opened below it stays there.
    hkey_t soft = reg_open_key(m, "Software");
    ASSERT_NE(soft, 0u);
    // The path here is relative to the handle and does not contain Software, so the view has to
    // come from the handle.
    EXPECT_EQ(read_text(soft, "Corvexa", "Where"), std::string("32\0", 3));
    reg_close_key(soft);

    // A 32-bit prefix has one view.
    spit(hive("system.reg"), wow64_hive("win32"));
    // Only the architecture line differs from the first hive, and the same path now gives 64. It
    // also shows that the replaced file was read again.
    EXPECT_EQ(read_text(m, "Software\\Corvexa", "Where"), std::string("64\0", 3));
}

TEST_F(HiveStore, WritersAtTheSameTimeAllLand)
{
    // Eight processes write the same hive at once, each its own key, ten
    // times over: every one of the eighty keys must be in the hive.
    std::string script;
    // Each writer is a background subshell that runs its ten imports one after the other, so up to
    // eight programs compete for the hive at a time. The final wait holds the shell until they are
    // done, and the reads below see the finished hive.
    for (int w = 0; w < 8; ++w) {
        std::string loop;
        for (int round = 0; round < 10; ++round) {
            std::string file = prefix() + "/w" + std::to_string(w) + "-" + std::to_string(round) + ".reg";
            // Each import adds a key and a value of its own: writer 3 in round 7 writes 307. A
            // lost update therefore shows as one particular key that cannot be read.
            spit(file, "REGEDIT4\n[HKEY_CURRENT_USER\\" + key("w" + std::to_string(w) + "\\r" + std::to_string(round)) +
                           "]\n\"v\"=\"" + std::to_string(w * 100 + round) + "\"\n");
            loop += "'" + patchkit() + "' reg import '" + file + "' || exit 1; ";
        }
        script += "( " + loop + ") & ";
    }
    script += "wait";
    ASSERT_EQ(std::system(("/bin/sh -c \"" + script + "\" >/dev/null 2>&1").c_str()), 0);
    for (int w = 0; w < 8; ++w)
        for (int round = 0; round < 10; ++round) {
            std::string k = key("w" + std::to_string(w) + "\\r" + std::to_string(round));
            std::string v = std::to_string(w * 100 + round);
            EXPECT_EQ(read_text(root, k.c_str(), "v"), v + std::string(1, '\0')) << k;
        }
}

bool have_wine() { return std::system("command -v wineserver >/dev/null 2>&1") == 0; }

TEST_F(HiveStore, RefusesToWriteWhileTheWineServerRuns)
{
    if (!have_wine())
        GTEST_SKIP() << "no wineserver";
    // This key has to be written before the server starts, since no write is accepted afterwards.
    // It is what the reading checks use.
    put_sz(root, key("before"), "v", "1");
    std::string env = "WINEPREFIX='" + prefix() + "' WINEDEBUG=-all ";
    // With -p the server stays up without clients, so it cannot end by itself halfway through the
    // test. Its streams are redirected so that it does not hold on to those of the test.
    ASSERT_EQ(std::system((env + "wineserver -p </dev/null >/dev/null 2>&1").c_str()), 0);
    // The server is up once its lock is held.
    for (int i = 0; i < 100 && !posix::wine_server_running(prefix()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop above waits at most 100 times 20 ms, two seconds; this check reports a server that
    // never came up.
    EXPECT_TRUE(posix::wine_server_running(prefix()));
    std::string before = slurp(hive("user.reg"));

    hkey_t k = 0;
    // The refusal comes as error_busy, and the detail names the prefix and the command that ends
    // the server, so that a user knows what to do.
    EXPECT_EQ(platform::registry().create_key(root, key("during"), 0, platform::key_all_access, k, nullptr),
              platform::error_busy);
    std::string detail = platform::registry().last_detail();
    EXPECT_NE(detail.find(prefix()), std::string::npos) << detail;
    EXPECT_NE(detail.find("wineserver -k"), std::string::npos) << detail;
    hkey_t open = reg_open_key(root, c("before"));
    ASSERT_NE(open, 0u);
    // Opening the key worked, but the change is refused at once and not only when the handle is
    // closed. The file comparison after the close shows that nothing was left pending.
    EXPECT_EQ(platform::registry().set_value(open, "v", platform::reg_sz, "2", 2), platform::error_busy);
    // Reading goes on.
    EXPECT_EQ(read_text(root, c("before"), "v"), std::string("1\0", 2));
    reg_close_key(open);
    EXPECT_EQ(slurp(hive("user.reg")), before);
    std::string out;
    // The same rule holds for a separate process: a query succeeds, while an import ends with 1
    // and gives the same advice.
    EXPECT_EQ(testing_support::run_program(patchkit(), "reg query 'HKCU\\" + key("before") + "'", &out), 0) << out;
    std::string reg_file = prefix() + "/x.reg";
    spit(reg_file, "REGEDIT4\n[HKEY_CURRENT_USER\\" + key("during") + "]\n\"v\"=\"x\"\n");
    EXPECT_EQ(testing_support::run_program(patchkit(), "reg import '" + reg_file + "'", &out), 1);
    EXPECT_NE(out.find("wineserver -k"), std::string::npos) << out;

    // -k ends the server and -w waits until it is gone; the write below would otherwise meet a
    // server still shutting down. The environment is given twice because it applies to one command
    // at a time.
    ASSERT_EQ(std::system((env + "wineserver -k </dev/null >/dev/null 2>&1; " + env + "wineserver -w").c_str()), 0);
    EXPECT_FALSE(posix::wine_server_running(prefix()));
    put_sz(root, key("after"), "v", "3");
    EXPECT_EQ(read_text(root, c("after"), "v"), std::string("3\0", 2));
}

// A writer killed at any moment leaves the old hive or the new one.
TEST_F(HiveStore, AWriterKilledMidwayLeavesTheOldHiveOrTheNew)
{
    // A large import, so that writing the hive takes a while.
    std::string reg_text = "Windows Registry Editor Version 5.00\r\n";
    std::string filler(150, 'f');
    // 2000 keys with 20 values of 150 characters each come to about 6 MB of value text.
    for (int i = 0; i < 2000; ++i) {
        reg_text += "\r\n[HKEY_CURRENT_USER\\" + key("bulk\\k" + std::to_string(i)) + "]\r\n";
        for (int j = 0; j < 20; ++j)
            reg_text += "\"v" + std::to_string(j) + "\"=\"" + filler + "\"\r\n";
    }
    std::string reg_file = prefix() + "/bulk.reg";
    spit(reg_file, reg_text);
    // The marker makes sure there is an old hive to fall back on. It has no bulk key, which is how
    // state_of tells old from new.
    put_sz(root, key("marker"), "v", "old");
    const std::string old_hive = slurp(hive("user.reg"));

    // Sorts a hive text into four states: torn if it does not parse, old if the bulk key is
    // absent, new if it is complete, partial otherwise. Only the first and the last break the
    // promise under test, and each gets a name of its own for the message.
    auto state_of = [&](const std::string& text) -> std::string {
        posix::hive_error_t err;
        auto h = posix::parse_hive(text, err);
        if (!h)
            return "torn (line " + std::to_string(err.line) + ": " + err.message + ")";
        auto node = h->root;
        std::u16string path;
        // Widening byte by byte is enough because the names in this path are plain ASCII.
        for (char ch : key("bulk"))
            path += static_cast<char16_t>(ch);
        std::size_t start = 0;
        // The loop runs one step past the end so that the last name, which no backslash follows,
        // is looked up too: a\b is cut into a and b. Once a name is not found the node stays null
        // to the end.
        for (std::size_t i = 0; i <= path.size(); ++i)
            if (i == path.size() || path[i] == u'\\') {
                node = node ? node->find_subkey(path.substr(start, i - start)) : nullptr;
                start = i + 1;
            }
        if (!node)
            return "old";
        std::size_t values = 0;
        for (const auto& k : node->subkeys)
            values += k->values.size();
        // Both numbers have to fit: 2000 keys and 2000 times 20, that is 40000, values. A hive
        // with all its keys but some values cut off counts as partial.
        return node->subkeys.size() == 2000 && values == 40000 ? "new" : "partial";
    };

    int killed_midway = 0;
    std::vector<std::string> seen;
    // Round 0 lets the writer finish and times its write; the others kill
    // it at 0, 1/8, 2/8 ... 10/8 of that time after its new copy appears.
    auto write_time = std::chrono::steady_clock::duration::zero();
    for (int round = 0; round < 12; ++round) {
        // Each round starts from the same old hive; otherwise a round that finished would make the
        // next one look new whatever happened in it.
        spit(hive("user.reg"), old_hive);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child replaces itself at once and sends its output to /dev/null. If exec fails
            // it must leave through _exit, or it would go on running the tests as a second copy of
            // this process.
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::string prog = patchkit();
            ::execl(prog.c_str(), prog.c_str(), "reg", "import", reg_file.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The directory is looked at on every pass, but the child's state only on each 64th, to
        // keep the polling quick. Once ended is set the child has been reaped, so it must be
        // neither waited for nor killed again: its process number may already belong to another.
        bool writing = false, ended = false;
        for (long i = 0; !writing && !ended; ++i) {
            writing = new_copy_present(prefix());
            if (!writing && i % 64 == 0)
                ended = ::waitpid(child, nullptr, WNOHANG) == child;
        }
        auto started = std::chrono::steady_clock::now();
        // The time runs from the moment a copy is seen to the end of the process.
        if (round == 0) {
            if (!ended)
                ::waitpid(child, nullptr, 0);
            write_time = std::chrono::steady_clock::now() - started;
        } else if (!ended) {
            // If the write took 80 ms, round 5 waits 80 * 4 / 8 = 40 ms. The last rounds wait
            // longer than the whole write and so reach its end, where the new hive is put in
            // place.
            std::this_thread::sleep_for(write_time * (round - 1) / 8);
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        std::string state = state_of(slurp(hive("user.reg")));
        seen.push_back(state);
        EXPECT_TRUE(state == "old" || state == "new") << "round " << round << ": " << state;
        // If the undisturbed writer did not produce the new hive, the time measured here would say
        // nothing about the other rounds.
        if (round == 0) {
            EXPECT_EQ(state, "new");
        }
        // Seeing a copy while the hive is still the old one is what counts as a write cut short.
        if (state == "old" && writing)
            ++killed_midway;
    }
    std::string all;
    for (const auto& s : seen)
        all += s + " ";
    // Some rounds must have hit the write itself for the test to mean
    // anything; on storage where a write is over in moments none may.
    if (killed_midway == 0 && write_time < std::chrono::milliseconds(20))
        GTEST_SKIP() << "writes here end too fast to be cut: " << all;
    EXPECT_GT(killed_midway, 0) << all;
    std::cout << "write time " << std::chrono::duration_cast<std::chrono::milliseconds>(write_time).count()
              << " ms, rounds: " << all << "\n";
    // The next writer clears what the killed ones left beside the hive.
    put_sz(root, key("marker"), "v", "new");
    EXPECT_FALSE(new_copy_present(prefix()));
}

// Ctrl-C or a request to end while a writer's new copy stands beside the
// hive: the writer ends once the copy is renamed over the hive or gone, so
// nothing of it is left.
TEST_F(HiveStore, AWriterInterruptedLeavesNoNewCopy)
{
    std::string reg_text = "Windows Registry Editor Version 5.00\r\n";
    std::string filler(150, 'f');
    // The same large import as in the test before, again so that the copy stands long enough to be
    // seen.
    for (int i = 0; i < 2000; ++i) {
        reg_text += "\r\n[HKEY_CURRENT_USER\\" + key("bulk\\k" + std::to_string(i)) + "]\r\n";
        for (int j = 0; j < 20; ++j)
            reg_text += "\"v" + std::to_string(j) + "\"=\"" + filler + "\"\r\n";
    }
    std::string reg_file = prefix() + "/bulk.reg";
    spit(reg_file, reg_text);
    put_sz(root, key("marker"), "v", "old");
    const std::string old_hive = slurp(hive("user.reg"));
    // Each signal gets a round of its own from the old hive.
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        spit(hive("user.reg"), old_hive);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Beside silencing the output, the child sets the signal back to its default. An
            // ignored signal stays ignored across exec, so a test run started with SIGINT ignored
            // would otherwise pass that on to the writer.
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::signal(sig, SIG_DFL);
            std::string prog = patchkit();
            ::execl(prog.c_str(), prog.c_str(), "reg", "import", reg_file.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        bool writing = false, ended = false;
        int ended_status = 0;
        for (long i = 0; !writing && !ended; ++i) {
            writing = new_copy_present(prefix());
            if (!writing && i % 64 == 0)
                ended = ::waitpid(child, &ended_status, WNOHANG) == child;
        }
        // A writer that ended before the signal has been reaped already, so nothing is sent to it,
        // and the round fails here because it tested nothing.
        EXPECT_FALSE(ended) << "the writer ended by itself: " << ended_status;
        if (!ended) {
            ::kill(child, sig);
            int status = 0;
            ::waitpid(child, &status, 0);
            // The writer must still die of the signal after tidying up. An ordinary exit would
            // hide from the calling shell that it was interrupted.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        }
        EXPECT_TRUE(writing) << "the writer ended before its new copy was seen";
        // The child has been waited for by now, so a copy found here is one it left for good and
        // not one it was about to remove.
        EXPECT_FALSE(new_copy_present(prefix()));
    }
}

// A writer killed half way leaves its new copy beside the hive: the next
// process that reads the hive, with no writer at work, takes it away,
// also when it writes nothing (a recovery with nothing left to undo).
TEST_F(HiveStore, ANewCopyAKilledWriterLeftGoesWithTheNextReader)
{
    put_sz(root, key("marker"), "v", "old");
    // The text breaks off after the header, as a half-written copy would, and the name has the
    // form that new_copy_present looks for.
    spit(prefix() + "/user.reg.new-Ab12Cd", "WINE REGISTRY Version 2\n;; cut");
    // Without this check the last one would also pass if the name did not match in the first
    // place.
    ASSERT_TRUE(new_copy_present(prefix()));
    std::string out;
    // A query in a fresh process only reads, yet it must remove the leftover. Its exit code of 0
    // shows that the answer came from user.reg, which still holds the marker.
    EXPECT_EQ(testing_support::run_program(testing_support::built_program("patchkit"),
                                           "reg query \"HKEY_CURRENT_USER\\" + key("marker") + "\"", &out),
              0)
        << out;
    EXPECT_FALSE(new_copy_present(prefix()));
}

} // namespace

#endif
