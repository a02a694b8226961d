// patchkit reg, on the hive store (Linux) and on the real registry (Windows).
#include "registry_fixture.h"

#include <algorithm>
#include <fstream>

using namespace registry;
using namespace registry_testing;
using testing_support::run_program;

namespace {

// Wraps one argument for the shell that runs patchkit. Single quotes on Linux keep the backslashes
// of key paths literal; double quotes keep spaces together on Windows. Nothing inside is escaped,
// so an argument must not hold the quote character itself.
std::string quote(const std::string& arg)
{
#ifdef _WIN32
    return "\"" + arg + "\"";
#else
    return "'" + arg + "'";
#endif
}

class RegTool : public RegistryTest {
protected:
    // Runs patchkit with args and returns its exit status. When out is given, its old content is
    // replaced, on failure too, so a test can reuse one string for several runs.
    int patchkit(const std::string& args, std::string* out = nullptr)
    {
        std::string o;
        int rc = run_program(testing_support::built_program("patchkit"), args, &o);
        // Standard output has CR LF line ends on Windows.
        o.erase(std::remove(o.begin(), o.end(), '\r'), o.end());
        // This comes after the erase, so the expected texts can end their lines in a bare LF on
        // both systems.
        if (out)
            *out = o;
        return rc;
    }
    // Spells the key that direct calls address as root plus key(relative) the way a .reg file and
    // the command line need it. Both forms must lead to the same key, since the tests write
    // through one and check through the other.
    std::string full(const std::string& relative) { return "HKEY_CURRENT_USER\\" + key(relative); }
    // The hive files of the test's prefix as they are (Linux); on Windows
    // there are none to compare and the trees are compared instead.
    std::string hive_files() const
    {
#ifndef _WIN32
        // Each file's name goes in front of its bytes, so a change that moves from one hive file
        // to another still makes the two snapshots differ.
        std::string all;
        for (const char* name : {"/system.reg", "/user.reg", "/userdef.reg"})
            all += name + std::string(":") + testing_support::read_host_file(prefix() + name);
        return all;
#else
        return {};
#endif
    }
    // Holds the .reg files a test writes and exports. The path that write returns goes to
    // patchkit, while refusals are matched by the bare file name.
    testing_support::TempDir files_;
};

// One .reg text with every form the editor writes.
std::string sample(const std::string& top)
{
    // Covers the default value, escaped quotes and backslashes, a dword, plain hex over two lines,
    // and typed hex. The number in hex(...) is itself hexadecimal, and under this header hex(1),
    // hex(2) and hex(7) hold two bytes for each character. The byte e9 in Latin stands for one
    // accented letter, outside ASCII.
    return "Windows Registry Editor Version 5.00\r\n"
           "\r\n"
           "[" + top + "]\r\n"
           "@=\"default \\\"quoted\\\" \\\\ back\"\r\n"
           "\"Path\"=\"C:\\\\Games\\\\Prod\"\r\n"
           "\"Count\"=dword:0000002a\r\n"
           "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,18,19,\\\r\n"
           "  1a,1b,1c\r\n"
           "\"Expand\"=hex(2):25,00,50,00,72,00,6f,00,67,00,72,00,61,00,6d,00,46,00,69,00,6c,00,\\\r\n"
           "  65,00,73,00,25,00,00,00\r\n"
           "\"Multi\"=hex(7):6f,00,6e,00,65,00,00,00,74,00,77,00,6f,00,00,00,00,00\r\n"
           "\"None\"=hex(0):\r\n"
           "\"Wide\"=hex(b):01,02,03,04,05,06,07,08\r\n"
           "\"Odd\"=hex(12345):ff\r\n"
           "\"Latin\"=\"Caf\xe9\"\r\n"
           "\"Lines\"=hex(1):61,00,0a,00,62,00,00,00\r\n"
           "\r\n"
           "[" + top + "\\Sub Key\\Deeper]\r\n"
           "\"x\"=\"y\"\r\n";
}

TEST_F(RegTool, ExportedFilesImportBackToTheSameTree)
{
    std::string first = files_.write("first.reg", sample(full("t")));
    ASSERT_EQ(patchkit("reg import " + quote(first)), 0);
    // The dump is the reference for the whole test. A value is written as path|name|type|data,
    // with the type in decimal and the data in hexadecimal.
    std::string tree = dump_tree(root, key("t"));
    // dword:0000002a is 42, kept as a type 4 value with its low byte first, hence 2a000000.
    EXPECT_NE(tree.find("|Count|4|2a000000"), std::string::npos) << tree;
    // The file's pairs 25,00,50,00 come back as 25 and 50: the calls behind the dump see one byte
    // for each character, with a single 00 as terminator.
    EXPECT_NE(tree.find("|Expand|2|2550726f6772616d46696c65732500"), std::string::npos) << tree;
    // Two strings, each ended by 00, and one more 00 that ends the list: 6f6e65 00, 74776f 00, 00.
    EXPECT_NE(tree.find("|Multi|7|6f6e650074776f0000"), std::string::npos) << tree;
    EXPECT_NE(tree.find("|Latin|1|436166e900"), std::string::npos) << tree;
    // hex(12345) is type 0x12345, which the dump shows as 74565 in decimal. A type unknown to the
    // registry must survive as it is.
    EXPECT_NE(tree.find("|Odd|74565|ff"), std::string::npos) << tree;
    // The line break straight after the last bar shows that the value exists with no data at all.
    EXPECT_NE(tree.find("|None|0|\n"), std::string::npos) << tree;

    std::string exported = files_ / "exported.reg";
    ASSERT_EQ(patchkit("reg export " + quote(full("t")) + " " + quote(exported)), 0);
    // Without this delete the second import would write over a tree that is already right, and the
    // comparison after it could not notice a value missing from the export.
    EXPECT_EQ(reg_delete_tree(root, c("t")), 1);
    ASSERT_EQ(patchkit("reg import " + quote(exported)), 0);
    EXPECT_EQ(dump_tree(root, key("t")), tree);

    // The file is UTF-16 as the registry editor writes it; on standard
    // output the same text.
    std::string bytes = files_.read("exported.reg");
    ASSERT_GE(bytes.size(), 2u);
    // These two bytes are the byte order mark of little-endian UTF-16.
    EXPECT_EQ(bytes.substr(0, 2), "\xff\xfe");
    std::string shown;
    ASSERT_EQ(patchkit("reg export " + quote(full("t")), &shown), 0);
    // Finding the header at position 0 proves that nothing is printed before it. The line ends are
    // bare LF here since patchkit() has taken out the CRs.
    EXPECT_EQ(shown.rfind("Windows Registry Editor Version 5.00\n", 0), 0u) << shown;
    EXPECT_NE(shown.find("\"Count\"=dword:0000002a\n"), std::string::npos) << shown;
    // The key is written with its full root name, and its value follows on the very next line.
    EXPECT_NE(shown.find("[" + full("t") + "\\Sub Key\\Deeper]\n\"x\"=\"y\"\n"), std::string::npos) << shown;
    // The data is a, LF, b and a terminator. A string with a line break goes out as hex(1),
    // because a quoted string would be broken over two lines of the file.
    EXPECT_NE(shown.find("\"Lines\"=hex(1):61,00,0a,00,62,00,00,00\n"), std::string::npos) << shown;
}

TEST_F(RegTool, OlderFilesAndDeletions)
{
    // Under the REGEDIT4 header typed hex holds one byte for each character, so 25,41,25,00 is
    // already the text %A% with its terminator. The file also has bare LF line ends and a dword of
    // a single digit.
    std::string v4 = files_.write("old.reg", "REGEDIT4\n\n[" + full("o") + "]\n\"Expand\"=hex(2):25,41,25,00\n"
                                             "\"Keep\"=\"k\"\n\"Drop\"=\"d\"\n\n[" + full("o\\Gone\\Deep") +
                                             "]\n\"x\"=dword:1\n");
    ASSERT_EQ(patchkit("reg import " + quote(v4)), 0);
    // Naming o\Gone\Deep creates Gone on the way, so it has a line of its own. Lines ending in a
    // backslash are keys, and the values of o itself come after its subkeys. dword:1 becomes
    // 01000000.
    EXPECT_EQ(dump_tree(root, key("o")), "\\\n\\Gone\\\n\\Gone\\Deep\\\n\\Gone\\Deep|x|4|01000000\n"
                                        "|Drop|1|6400\n|Expand|2|25412500\n|Keep|1|6b00\n");
    // Deletes a key together with Deep below it, then a single value. "Never" does not exist, and
    // deleting it must still leave the exit status at 0.
    std::string del = files_.write("del.reg", "Windows Registry Editor Version 5.00\n\n[-" + full("o\\Gone") +
                                              "]\n\n[" + full("o") + "]\n\"Drop\"=-\n\"Never\"=-\n");
    ASSERT_EQ(patchkit("reg import " + quote(del)), 0);
    EXPECT_EQ(dump_tree(root, key("o")), "\\\n|Expand|2|25412500\n|Keep|1|6b00\n");
}

TEST_F(RegTool, AMalformedFileIsRefusedWithItsLineAndNothingIsImported)
{
    struct case_t {
        std::string body;
        const char* line;
    };
    const std::string k = full("bad");
    const case_t cases[] = {
        {"Windows Registry Editor Version 4.00\n[" + k + "]\n", ":1:"},
        {"REGEDIT4\n\n[" + k + "]\n\"a\"=\"fine\"\n\"b\"=\"unterminated\n", ":5:"},
        {"REGEDIT4\n[" + k + "]\n\"a\"=dword:1\n\"b\"=hex:01,0g\n", ":4:"},
        {"REGEDIT4\n[" + k + "]\n\"a\"=\"x\"\n[HKEY_NOWHERE\\x]\n", ":4:"},
        {"REGEDIT4\n\"a\"=\"before any key\"\n", ":2:"},
        {"REGEDIT4\n[" + k + "]\n\"a\"=hex:01,\\\n  02,\\", ":3:"},
        {"REGEDIT4\n[" + k + "]\nnonsense\n", ":3:"},
        {"REGEDIT4\n[-HKEY_CURRENT_USER]\n", ":2:"},
        {"Windows Registry Editor Version 5.00\n[" + k + "]\n\"a\"=hex(2):41,00,42\n", ":3:"},
        {"REGEDIT4\n[" + k + "]\n\"a\"=\n\"b\"=\"x\"\n", ":3:"},
        {"REGEDIT4\n[" + k + "]\n@=hex(7:41\n", ":3:"},
        {"REGEDIT4\n[" + k + "]\n@=hex:41,\\\n 0,42\n", ":3:"},
    };
    for (const auto& t : cases) {
        // Each case overwrites the same file, so the name in the message stays bad.reg.
        std::string file = files_.write("bad.reg", t.body);
        std::string out;
        EXPECT_EQ(patchkit("reg import " + quote(file), &out), 1) << t.body;
        // The file name and line are matched as one piece, such as bad.reg:5:, so a number
        // elsewhere in the output cannot satisfy the check.
        EXPECT_NE(out.find(std::string("bad.reg") + t.line), std::string::npos) << out;
        EXPECT_NE(out.find("nothing imported"), std::string::npos) << out;
        // A handle of 0 means the key could not be opened. It must not be there even where its own
        // header and first value were well formed.
        EXPECT_EQ(reg_open_key(root, c("bad")), 0u) << t.body;
    }
}

TEST_F(RegTool, QueryShowsKeysAndValues)
{
    put_sz(root, key("q"), "Name", "value");
    // The length is given because the data holds zero bytes, at which a plain C string would end.
    // Low byte first, it is 0x10, as the query prints it.
    put(root, key("q"), "Num", platform::reg_dword, std::string("\x10\0\0\0", 4));
    put_sz(root, key("q\\child"), "v", "x");
    std::string out;
    ASSERT_EQ(patchkit("reg query " + quote("HKCU\\" + key("q")), &out), 0) << out;
    EXPECT_NE(out.find("    Name    REG_SZ    value\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    Num    REG_DWORD    0x10\n"), std::string::npos) << out;
    // The query was asked with the short root HKCU but lists the subkey under the full root name.
    EXPECT_NE(out.find(full("q") + "\\child\n"), std::string::npos) << out;
    // With a value name only that value is shown. The run replaces out, so a "Name" found next
    // could not be left over from the first query.
    ASSERT_EQ(patchkit("reg query " + quote("HKCU\\" + key("q")) + " Num", &out), 0) << out;
    EXPECT_EQ(out.find("Name"), std::string::npos) << out;
    EXPECT_EQ(patchkit("reg query " + quote("HKCU\\" + key("q")) + " Missing", &out), 1) << out;
    // Status 1 means that a well-formed request found no such key or value; status 2, checked
    // below, means that the command line itself could not be used, as with an unknown root or no
    // subcommand.
    EXPECT_EQ(patchkit("reg query " + quote("HKCU\\" + key("none")), &out), 1) << out;
    EXPECT_EQ(patchkit("reg query " + quote("HKXX\\Software"), &out), 2) << out;
    EXPECT_EQ(patchkit("reg", &out), 2) << out;
}

// A file that is refused imports nothing: whatever the refusal, found
// before the first write, the keys before it are not in the registry and
// (on Linux) no hive file changes.
TEST_F(RegTool, ARefusedFileImportsNothing)
{
    // The two markers lie in trees that the refused files must leave alone, one of the current
    // user and one of .Default. They are compared after all cases have run.
    put_sz(root, key("marker"), "v", "1");
    put_sz(platform::hkey_users, ".Default\\Software\\PatcherTests-marker", "v", "1");
    const std::string t = full("t");
    const std::string first = "Windows Registry Editor Version 5.00\r\n\r\n[" + t + "\\first]\r\n\"v\"=\"1\"\r\n\r\n";
    std::string deep = t;
    // Each level is a single letter, so the depth of the path is the fault to be found, not the
    // length of a name.
    for (int i = 0; i < 510; ++i)
        deep += "\\d";
    struct case_t {
        const char* what;
        std::string rest;
        const char* line;
    };
    // 300 and 16384 characters lie beyond the registry's limits of 255 for a key name and 16383
    // for a value name. The deletions name the root of a hive, or a key that the system stands on,
    // in full, short and odd spellings with other case or trailing backslashes, so a comparison of
    // plain text would not catch them all.
    const case_t cases[] = {
        {"a 300-character name", "[" + t + "\\" + std::string(300, 'n') + "]\r\n", ":6:"},
        {"a leading backslash", "[HKEY_CURRENT_USER\\\\Software]\r\n", ":6:"},
        {"too deep", "[" + deep + "]\r\n", ":6:"},
        {"a NUL in a key name", "[" + t + std::string("\\a\0b]\r\n", 6), ":6:"},
        {"a NUL in a value name", "[" + t + "]\r\n\"a\\0b\"=\"x\"\r\n", ":7:"},
        {"an over-long value name", "[" + t + "]\r\n\"" + std::string(16384, 'v') + "\"=\"x\"\r\n", ":7:"},
        {"bad value data", "[" + t + "]\r\n\"b\"=hex:01,zz\r\n", ":7:"},
        {"a value in HKEY_USERS itself", "[HKEY_USERS]\r\n\"v\"=\"x\"\r\n", ":7:"},
        {"a key in no user's hive", "[HKEY_USERS\\PatcherTests-nobody\\x]\r\n", ":6:"},
        {"the current user's hive", "[-HKEY_USERS\\S-1-5-21-0-0-0-1000]\r\n", ":6:"},
        {"the default user's hive", "[-HKEY_USERS\\.Default]\r\n", ":6:"},
        {"a hive's root in other case", "[-hkey_users\\.DEFAULT\\\\]\r\n", ":6:"},
        {"the classes", "[-HKEY_LOCAL_MACHINE\\Software\\Classes]\r\n", ":6:"},
        {"the machine's software", "[-HKLM\\SOFTWARE]\r\n", ":6:"},
        {"the classes root", "[-HKEY_CLASSES_ROOT\\]\r\n", ":6:"},
        {"the current user", "[-HKCU]\r\n", ":6:"},
    };
    for (const auto& r : cases) {
        // Taken anew for each case, so a change is blamed on the case that made it.
        const std::string before = hive_files();
        std::string file = files_.write("bad.reg", first + r.rest);
        std::string out;
        EXPECT_EQ(patchkit("reg import " + quote(file), &out), 1) << r.what;
        EXPECT_NE(out.find(std::string("bad.reg") + r.line), std::string::npos) << r.what << ": " << out;
        EXPECT_NE(out.find("nothing imported"), std::string::npos) << r.what << ": " << out;
        // The key t would exist if the good part in front had been written.
        EXPECT_EQ(reg_open_key(root, c("t")), 0u) << r.what;
        // Compared as a truth value, so a failure prints the name of the case instead of whole
        // hive files.
        EXPECT_TRUE(hive_files() == before) << r.what;
    }
    EXPECT_EQ(dump_tree(root, key("marker")), "\\\n|v|1|3100\n");
    EXPECT_EQ(dump_tree(platform::hkey_users, ".Default\\Software\\PatcherTests-marker"), "\\\n|v|1|3100\n");
    // This marker is not below key(), so the test removes it itself. The result 1 also confirms
    // that it was still there.
    EXPECT_EQ(reg_delete_tree(platform::hkey_users, ".Default\\Software\\PatcherTests-marker"), 1);
}

// What the registry itself refuses halfway undoes the changes made before
// it: new keys, values set and deleted, trees deleted. The key refused:
// on Windows one below a volatile key (which must be volatile too); on
// Linux, where volatile keys live in their process, a link that leads
// nowhere.
TEST_F(RegTool, AFileRefusedHalfwayIsUndone)
{
#ifndef _WIN32
    std::string path;
    // Section names in a hive file have their backslashes doubled: a\t\vol is written as
    // a\\t\\vol.
    for (char ch : key("t\\vol"))
        path += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    std::string hive = "WINE REGISTRY Version 2\n;; All keys relative to REGISTRY\\\\User\\\\S-1-5-21-0-0-0-1000\n\n[" +
                       path + "] 1\n#link\n\"SymbolicLinkValue\"=\"not a link\"\n";
    // This must come before the put_sz calls, because it replaces user.reg as a whole. The stream
    // is a temporary, so the file is closed at the end of the statement, before the registry is
    // next used.
    std::ofstream(prefix() + "/user.reg", std::ios::binary) << hive;
#endif
    put_sz(root, key("t\\old\\deeper"), "x", "1");
    // A null name is the key's default value. It lies in a tree that the file deletes, so the undo
    // has to bring back default values as well as subkeys.
    put_sz(root, key("t\\old"), nullptr, "default");
    put_sz(root, key("t\\keep"), "x", "gone");
    put_sz(root, key("t\\keep"), "y", "old");
#ifdef _WIN32
    hkey_t vol = 0;
    ASSERT_EQ(platform::registry().create_key(root, key("t\\vol"), platform::reg_option_volatile,
                                              platform::key_all_access, vol, nullptr),
              0u);
    // A volatile key outlives its handle, so it is still there when patchkit runs as another
    // process.
    reg_close_key(vol);
#endif
    const std::string before = dump_tree(root, key("t"));
    const std::string t = full("t");
    // The key that fails has to stay last. By then a new key with its parent, a deleted tree, a
    // deleted value, a replaced value and an added default have been applied, and each needs its
    // own kind of undo.
    std::string file = files_.write("half.reg", "Windows Registry Editor Version 5.00\r\n\r\n"
                                                "[" + t + "\\new\\deeper]\r\n\"v\"=\"1\"\r\n"
                                                "[-" + t + "\\old]\r\n"
                                                "[" + t + "\\keep]\r\n\"x\"=-\r\n\"y\"=\"new\"\r\n@=\"added\"\r\n"
                                                "[" + t + "\\vol\\child]\r\n");
    std::string out;
    EXPECT_EQ(patchkit("reg import " + quote(file), &out), 1) << out;
    EXPECT_NE(out.find("vol\\child"), std::string::npos) << out;
    EXPECT_NE(out.find("nothing imported"), std::string::npos) << out;
    // Equal dumps mean that new is gone, old is back with deeper and its default, and keep holds x
    // and the old y again without a default.
    EXPECT_EQ(dump_tree(root, key("t")), before);
}

// Awkward names and data: imported, exported, imported again and exported
// again, the trees and the texts are the same.
TEST_F(RegTool, EveryExportImportsBackToTheSameTree)
{
    const std::string t = full("rt");
    // The longest value name allowed; one character more is refused in the test above.
    const std::string long_name(16383, 'L');
    // Each entry could be mistaken for syntax: a value named "@" is not the default, a dash
    // deletes only right after the opening bracket, and a key's name may hold brackets,
    // semicolons, quotes and spaces at its ends. Escapes stand for line breaks and a NUL. The last
    // key has a name of 255 characters, the longest allowed.
    const std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[" + t + "]\r\n"
        "@=\"the default\"\r\n"
        "\"@\"=\"a value named @\"\r\n"
        "\"line\\nbreak\"=\"lf\"\r\n"
        "\"carriage\\rreturn\"=\"cr\"\r\n"
        "\"both\\r\\n\"=dword:00000001\r\n"
        "\"quote \\\" and \\\\ back\"=\"q\"\r\n"
        "\"  spaced  \"=\"  spaced data  \"\r\n"
        "\";not a comment\"=\"s\"\r\n"
        "\"[bracket]\"=\"b\"\r\n"
        "\"-\"=\"-\"\r\n"
        "\"equals=sign\"=\"=\"\r\n"
        "\"tab\there\"=\"tab\there\"\r\n"
        "\"Caf\xe9 \x80\"=\"Caf\xe9 \x80\"\r\n"
        "\"" + long_name + "\"=\"long\"\r\n"
        "\"data with breaks\"=\"a\\nb\\rc\"\r\n"
        "\"data with a NUL\"=\"a\\0b\"\r\n"
        "\"no terminator\"=hex(1):61,00\r\n"
        "\"empty\"=\"\"\r\n"
        "\"none\"=hex(0):\r\n"
        "\"big\"=hex:" + [] { std::string h; for (int i = 0; i < 300; ++i) h += (i ? ",": "") + std::string("a5"); return h; }() + "\r\n"
        "\"multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
        "\"expand\"=hex(2):25,00,41,00,25,00,00,00\r\n"
        "\"qword\"=hex(b):01,02,03,04,05,06,07,08\r\n"
        "\"odd type\"=hex(ffff0001):ff\r\n"
        "\r\n"
        "[" + t + "\\ spaced key ]\r\n"
        "[" + t + "\\-dash]\r\n"
        "[" + t + "\\[brackets]]\r\n"
        "\"v\"=\"x\"\r\n"
        "[" + t + "\\;semi=\"@\"]\r\n"
        "[" + t + "\\Caf\xe9\\" + std::string(255, 'K') + "]\r\n";
    std::string first = files_.write("first.reg", text);
    std::string out;
    ASSERT_EQ(patchkit("reg import " + quote(first), &out), 0) << out;
    const std::string tree = dump_tree(root, key("rt"));
    // The escape in the file has become a real LF in the name, so the dump shows it as a line
    // break.
    EXPECT_NE(tree.find("|line\nbreak|1|6c6600"), std::string::npos) << tree;
    EXPECT_NE(tree.find("|carriage\rreturn|1|637200"), std::string::npos) << tree;
    // The tree is not printed here, unlike above, as it holds the name of 16383 characters.
    EXPECT_NE(tree.find("|" + long_name + "|1|"), std::string::npos);
    EXPECT_NE(tree.find("\\[brackets]|v|1|7800"), std::string::npos) << tree;

    std::string texts[2];
    // The first round exports what came from the handwritten text, the second what came from the
    // first export. Each round reads the file before the next one overwrites it.
    for (auto& exported_text : texts) {
        std::string exported = files_ / "exported.reg";
        ASSERT_EQ(patchkit("reg export " + quote(t) + " " + quote(exported), &out), 0) << out;
        exported_text = files_.read("exported.reg");
        // The import must build the tree from nothing, or leftovers would hide what the export
        // lost.
        ASSERT_EQ(reg_delete_tree(root, c("rt")), 1);
        ASSERT_EQ(patchkit("reg import " + quote(exported), &out), 0) << out;
        EXPECT_EQ(dump_tree(root, key("rt")), tree);
    }
    EXPECT_TRUE(texts[0] == texts[1]);
}

// A name that no .reg file can hold (a line break in a key's name, a NUL
// in a value's) makes the export fail with the name, not write a file that
// imports back to another tree.
TEST_F(RegTool, AnExportThatCouldNotImportBackIsRefused)
{
    // Made through the registry call, since a key header in a .reg file cannot run over a line
    // break.
    put_sz(root, key("x\\line\nbreak"), "v", "1");
    std::string out;
    EXPECT_EQ(patchkit("reg export " + quote(full("x")), &out), 1) << out;
    // The message must show the key concerned; the part of its name before the break is enough to
    // find it.
    EXPECT_NE(out.find("line"), std::string::npos) << out;
    // Writing to a file must be refused just as printing is.
    EXPECT_EQ(patchkit("reg export " + quote(full("x")) + " " + quote(files_ / "x.reg"), &out), 1) << out;
}

} // namespace
