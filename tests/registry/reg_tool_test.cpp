// patchkit reg, on the hive store (Linux) and on the real registry (Windows).
#include "registry_fixture.h"

#include <algorithm>

using namespace registry;
using namespace registry_testing;
using testing_support::run_program;

namespace {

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
    int patchkit(const std::string& args, std::string* out = nullptr)
    {
        std::string o;
        int rc = run_program(testing_support::built_program("patchkit"), args, &o);
        // Standard output has CR LF line ends on Windows.
        o.erase(std::remove(o.begin(), o.end(), '\r'), o.end());
        if (out)
            *out = o;
        return rc;
    }
    std::string full(const std::string& relative) { return "HKEY_CURRENT_USER\\" + key(relative); }
    testing_support::TempDir files_;
};

// One .reg text with every form the editor writes.
std::string sample(const std::string& top)
{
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
    std::string tree = dump_tree(root, key("t"));
    EXPECT_NE(tree.find("|Count|4|2a000000"), std::string::npos) << tree;
    EXPECT_NE(tree.find("|Expand|2|2550726f6772616d46696c65732500"), std::string::npos) << tree;
    EXPECT_NE(tree.find("|Multi|7|6f6e650074776f0000"), std::string::npos) << tree;
    EXPECT_NE(tree.find("|Latin|1|436166e900"), std::string::npos) << tree;
    EXPECT_NE(tree.find("|Odd|74565|ff"), std::string::npos) << tree;
    EXPECT_NE(tree.find("|None|0|\n"), std::string::npos) << tree;

    std::string exported = files_ / "exported.reg";
    ASSERT_EQ(patchkit("reg export " + quote(full("t")) + " " + quote(exported)), 0);
    EXPECT_EQ(reg_delete_tree(root, c("t")), 1);
    ASSERT_EQ(patchkit("reg import " + quote(exported)), 0);
    EXPECT_EQ(dump_tree(root, key("t")), tree);

    // The file is UTF-16 as the registry editor writes it; on standard
    // output the same text.
    std::string bytes = files_.read("exported.reg");
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xff\xfe");
    std::string shown;
    ASSERT_EQ(patchkit("reg export " + quote(full("t")), &shown), 0);
    EXPECT_EQ(shown.rfind("Windows Registry Editor Version 5.00\n", 0), 0u) << shown;
    EXPECT_NE(shown.find("\"Count\"=dword:0000002a\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("[" + full("t") + "\\Sub Key\\Deeper]\n\"x\"=\"y\"\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"Lines\"=hex(1):61,00,0a,00,62,00,00,00\n"), std::string::npos) << shown;
}

TEST_F(RegTool, OlderFilesAndDeletions)
{
    std::string v4 = files_.write("old.reg", "REGEDIT4\n\n[" + full("o") + "]\n\"Expand\"=hex(2):25,41,25,00\n"
                                             "\"Keep\"=\"k\"\n\"Drop\"=\"d\"\n\n[" + full("o\\Gone\\Deep") +
                                             "]\n\"x\"=dword:1\n");
    ASSERT_EQ(patchkit("reg import " + quote(v4)), 0);
    EXPECT_EQ(dump_tree(root, key("o")), "\\\n\\Gone\\\n\\Gone\\Deep\\\n\\Gone\\Deep|x|4|01000000\n"
                                        "|Drop|1|6400\n|Expand|2|25412500\n|Keep|1|6b00\n");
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
    };
    for (const auto& t : cases) {
        std::string file = files_.write("bad.reg", t.body);
        std::string out;
        EXPECT_EQ(patchkit("reg import " + quote(file), &out), 1) << t.body;
        EXPECT_NE(out.find(std::string("bad.reg") + t.line), std::string::npos) << out;
        EXPECT_NE(out.find("nothing imported"), std::string::npos) << out;
        EXPECT_EQ(reg_open_key(root, c("bad")), 0u) << t.body;
    }
}

TEST_F(RegTool, QueryShowsKeysAndValues)
{
    put_sz(root, key("q"), "Name", "value");
    put(root, key("q"), "Num", platform::reg_dword, std::string("\x10\0\0\0", 4));
    put_sz(root, key("q\\child"), "v", "x");
    std::string out;
    ASSERT_EQ(patchkit("reg query " + quote("HKCU\\" + key("q")), &out), 0) << out;
    EXPECT_NE(out.find("    Name    REG_SZ    value\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    Num    REG_DWORD    0x10\n"), std::string::npos) << out;
    EXPECT_NE(out.find(full("q") + "\\child\n"), std::string::npos) << out;
    ASSERT_EQ(patchkit("reg query " + quote("HKCU\\" + key("q")) + " Num", &out), 0) << out;
    EXPECT_EQ(out.find("Name"), std::string::npos) << out;
    EXPECT_EQ(patchkit("reg query " + quote("HKCU\\" + key("q")) + " Missing", &out), 1) << out;
    EXPECT_EQ(patchkit("reg query " + quote("HKCU\\" + key("none")), &out), 1) << out;
    EXPECT_EQ(patchkit("reg query " + quote("HKXX\\Software"), &out), 2) << out;
    EXPECT_EQ(patchkit("reg", &out), 2) << out;
}

} // namespace
