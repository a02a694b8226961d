// Shell links, special folders and internet shortcuts. Every link of the
// table is written by this layer's own writer of the format and read back
// by the system's reader: on Windows (under Wine) the shell's link object,
// on Linux lnkinfo. The shell's own links are read by this layer's reader.
#include "platform/codepage.h"
#include "platform/ini.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace platform;
using testing_support::TempDir;

namespace {

// One row of the link table. The name is also the stem of the .lnk file the tests write, so it
// must be unique in the table and valid as a file name.
struct link_case_t {
    const char* name;
    shell_link_t link;
};

// The links the round-trip tests share. The rows differ in what tends to break: a target in the
// drive's root, absent against empty arguments, blanks and code page letters above 127, a second
// drive, and a long argument string. Other tests pick rows by position, so add new ones at the
// end.
std::vector<link_case_t> link_cases()
{
    std::string long_args;
    // Each turn appends 10 characters, so the loop stops after 50 turns with exactly 500.
    while (long_args.size() < 500)
        long_args += "/o:\"x\\\\y\" ";
    return {
        {"launcher", {"C:\\Games\\Prod\\uninstall\\slaunch.exe", "/e:\"help\\\\readme.htm\"",
                      "C:\\Games\\Prod\\uninstall", "", "C:\\Games\\Prod\\game.exe", 3}},
        {"root_program", {"C:\\setup.exe", std::nullopt, "C:\\", "", std::nullopt, 0}},
        {"blanks_and_letters", {"C:\\Program Files\\Caf\xe9 \x80 Game\\play me.exe",
                                "/e:\"C:\\\\Program Files\\\\Caf\xe9\" /o:\"-w \\\"1\\\"\"",
                                "C:\\Program Files\\Caf\xe9 \x80 Game", "", "C:\\icons\\i.ico", 12}},
        {"other_drive", {"D:\\Data\\tool.exe", "", "D:\\Data", "", std::nullopt, 0}},
        {"long_arguments", {"C:\\a\\b.exe", long_args, "C:\\a", "", "C:\\a\\b.exe", 0}},
    };
}

// Folds an absent string and an empty one together, so a reader may return either for a field the
// link does not carry.
std::string field(const std::optional<std::string>& s) { return s.value_or(""); }

// Compares field by field after folding absent strings to empty ones; only the target is compared
// as it stands.
void expect_same_link(const shell_link_t& got, const shell_link_t& want)
{
    EXPECT_EQ(got.target, want.target);
    EXPECT_EQ(field(got.arguments), field(want.arguments));
    EXPECT_EQ(field(got.working_directory), field(want.working_directory));
    EXPECT_EQ(field(got.description), field(want.description));
    EXPECT_EQ(field(got.icon_file), field(want.icon_file));
    // An icon index only has meaning beside an icon file, so a reader may return any index for a
    // link without one.
    if (want.icon_file) {
        EXPECT_EQ(got.icon_index, want.icon_index);
    }
}

// Encodes the row with this layer's writer, saves it under the row's name and returns the path.
// Each row is marked as lying on a fixed drive, the one on D: included.
std::string write_own_link(const TempDir& dir, const link_case_t& c)
{
    auto bytes = encode_shell_link(c.link, drive_fixed);
    // A fatal assertion needs a function returning void, so this one records the failure and goes
    // on. The file is then written empty, and the caller's reading of it fails as well.
    EXPECT_TRUE(bytes);
    std::string path = dir / (std::string(c.name) + ".lnk");
    EXPECT_TRUE(write_whole_file(path, bytes.value_or("")));
    return path;
}

TEST(ShellLink, OwnWriterAndReaderAgree)
{
    TempDir dir;
    for (const auto& c : link_cases()) {
        SCOPED_TRACE(c.name);
        std::string bytes;
        ASSERT_TRUE(read_whole_file(write_own_link(dir, c), bytes));
        shell_link_t back;
        std::string why;
        ASSERT_TRUE(decode_shell_link(bytes, back, &why)) << why;
        expect_same_link(back, c.link);
    }
}

TEST(ShellLink, TheServiceSavesAndLoadsEveryCase)
{
    TempDir dir;
    for (const auto& c : link_cases()) {
        SCOPED_TRACE(c.name);
        // The suffix keeps this file's name apart from the one write_own_link() would give the
        // same row.
        std::string path = dir / (std::string(c.name) + "-service.lnk");
        ASSERT_TRUE(shell().save_link(path, c.link));
        // Whoever wrote it, this layer's reader reads it: on Windows the
        // bytes are the shell's own.
        std::string bytes;
        ASSERT_TRUE(read_whole_file(path, bytes));
        shell_link_t back;
        std::string why;
        ASSERT_TRUE(decode_shell_link(bytes, back, &why)) << why;
        expect_same_link(back, c.link);
        shell_link_t loaded;
        ASSERT_TRUE(shell().load_link(path, loaded));
        expect_same_link(loaded, c.link);
        // Saving again replaces the file.
        shell_link_t other = c.link;
        // Only the arguments change. In the long_arguments row they shrink from 500 characters to
        // 11, so the second save also has to replace a longer link with a shorter one.
        other.arguments = "/e:\"second\"";
        ASSERT_TRUE(shell().save_link(path, other));
        ASSERT_TRUE(shell().load_link(path, loaded));
        EXPECT_EQ(field(loaded.arguments), "/e:\"second\"");
    }
}

#ifdef _WIN32
// The shell's own link object loads what this layer's writer made.
TEST(ShellLink, TheShellLoadsTheOwnWritersLinks)
{
    TempDir dir;
    for (const auto& c : link_cases()) {
        SCOPED_TRACE(c.name);
        std::string path = write_own_link(dir, c);
        shell_link_t loaded;
        ASSERT_TRUE(shell().load_link(path, loaded));
        expect_same_link(loaded, c.link);
    }
}
#else
// lnkinfo (liblnk-utils) reads every link of the table without complaint
// and finds its fields.
TEST(ShellLink, LnkinfoReadsTheOwnWritersLinks)
{
    // The shell returns non-zero when it cannot find the command, which skips the test instead of
    // failing it on a machine without the tool.
    if (std::system("command -v lnkinfo >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "lnkinfo (liblnk-utils) is not installed";
    TempDir dir;
    for (const auto& c : link_cases()) {
        SCOPED_TRACE(c.name);
        // The host's shell runs the command, so it needs the host's form of the path rather than
        // the Windows form the writer took.
        std::string path = testing_support::host_path(write_own_link(dir, c));
        std::string out_file = path + ".txt";
        // Error output goes into the same file as the report, so the searches for complaints below
        // see both.
        int rc = std::system(("lnkinfo '" + path + "' >'" + out_file + "' 2>&1").c_str());
        std::string out = testing_support::read_host_file(out_file);
        ASSERT_EQ(rc, 0) << out;
        // The table holds code page bytes such as \xe9, while the report is searched as UTF-8, so
        // expected values are converted by way of UTF-16.
        auto utf8 = [](const std::string& ansi) { return utf8_from_utf16(utf16_from_ansi(ansi)); };
        auto expect_line = [&](const char* label, const std::string& value) {
            EXPECT_NE(out.find(std::string(label) + utf8(value) + "\n"), std::string::npos)
                << label << value << " in\n" << out;
        };
        expect_line("Local path\t\t\t: ", c.link.target);
        // The other_drive row has arguments that are present but empty; no line is demanded for
        // them.
        if (c.link.arguments && !c.link.arguments->empty())
            expect_line("Command line arguments\t\t: ", *c.link.arguments);
        if (c.link.working_directory)
            expect_line("Working directory\t\t: ", *c.link.working_directory);
        if (c.link.icon_file) {
            expect_line("Icon location\t\t\t: ", *c.link.icon_file);
            expect_line("Icon index\t\t\t: ", std::to_string(c.link.icon_index));
        }
        EXPECT_EQ(out.find("Unable"), std::string::npos) << out;
        // Without its first letter the word matches both "Error" and "error".
        EXPECT_EQ(out.find("rror"), std::string::npos) << out;
    }
}
#endif

TEST(ShellLink, NetworkTargetsAndItemListsOnly)
{
    // A UNC target has no drive letter, so the link has to carry a network share in place of a
    // local volume.
    shell_link_t unc{"\\\\server\\share\\games\\play.exe", "-x", "\\\\server\\share\\games", "", std::nullopt, 0};
    auto bytes = encode_shell_link(unc, drive_remote);
    ASSERT_TRUE(bytes);
    shell_link_t back;
    ASSERT_TRUE(decode_shell_link(*bytes, back));
    expect_same_link(back, unc);

    // A link without link information names its target by its item list.
    shell_link_t local{"C:\\Games\\Caf\xe9\\run.exe", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0};
    bytes = encode_shell_link(local, drive_fixed);
    ASSERT_TRUE(bytes);
    std::string b = *bytes;
    // Offset 20 is the low byte of the link flags: a 4-byte header size and a 16-byte class
    // identifier precede it. Bit 1, value 2, says that link information follows the item list.
    std::uint32_t flags = static_cast<unsigned char>(b[20]);
    // Clearing the flag and erasing the block belong together. With the flag still set, the reader
    // would take the bytes that follow for link information.
    b[20] = static_cast<char>(flags & ~2u);
    // The header is 0x4C bytes long, then come two bytes with the list's size, low byte first, not
    // counting themselves. Size bytes 14 01 would mean 276, and the list would end at 76 + 2 + 276
    // = 354.
    std::size_t list_end = 0x4C + 2 + (static_cast<unsigned char>(b[0x4C]) | static_cast<unsigned char>(b[0x4D]) << 8);
    // Link information starts with its own total size in four bytes. The low two are enough for a
    // block this small.
    std::uint32_t info = static_cast<unsigned char>(b[list_end]) | static_cast<unsigned char>(b[list_end + 1]) << 8;
    b.erase(list_end, info);
    ASSERT_TRUE(decode_shell_link(b, back));
    // Only the item list is left to name the target, so this also checks that the list keeps the
    // letter above 127.
    EXPECT_EQ(back.target, local.target);
}

TEST(ShellLink, CutOrCorruptBytesAreRefusedSafely)
{
    // Row 2 is blanks_and_letters, chosen by position: it has arguments, a working directory and
    // an icon file to be cut or corrupted.
    auto bytes = encode_shell_link(link_cases()[2].link, drive_fixed);
    ASSERT_TRUE(bytes);
    shell_link_t back;
    // Every prefix: refused or read, never read past its end (the sanitizer
    // build watches that).
    for (std::size_t n = 0; n < bytes->size(); ++n)
        decode_shell_link(std::string_view(*bytes).substr(0, n), back);
    // This cut leaves the header, the list's two size bytes and eight bytes of the list, which is
    // too little to be read as a link.
    EXPECT_FALSE(decode_shell_link(std::string_view(*bytes).substr(0, 0x4C + 10), back));
    // Every byte flipped in turn.
    for (std::size_t i = 0; i < bytes->size(); ++i) {
        std::string b = *bytes;
        // XOR with 0xFF inverts all eight bits, so the byte is sure to change: 0x4C becomes 0xB3.
        // The result is not checked, because a changed letter in a string, for one, still leaves a
        // readable link.
        b[i] = static_cast<char>(b[i] ^ 0xFF);
        decode_shell_link(b, back);
    }
    std::string why;
    // At 35 bytes this text is shorter than a link's header, yet the reason given must be that it
    // is no link at all.
    EXPECT_FALSE(decode_shell_link("[InternetShortcut]\r\nURL=http://x/\r\n", back, &why));
    EXPECT_NE(why.find("not a shell link"), std::string::npos);
}

TEST(ShellLink, StringsTooLongForTheFormatAreRefused)
{
    // One character past the limit. The writer must refuse the link rather than shorten the
    // string.
    shell_link_t link{"C:\\a.exe", std::string(shell_link_max_string + 1, 'x'), std::nullopt, std::nullopt,
                      std::nullopt, 0};
    EXPECT_FALSE(encode_shell_link(link, drive_fixed));
}

TEST(ShellLink, WriterDefaultsAndIconOnlyWithAFile)
{
    TempDir dir;
    // A null working directory or icon means the caller gives none; want_working is what the link
    // must then hold.
    struct case_t {
        const char* program;
        const char* working;
        const char* icon;
        const char* want_working;
    } cases[] = {
        {"C:\\setup.exe", nullptr, nullptr, "C:\\"},
        {"C:\\Games\\Prod\\uninstall\\slaunch.exe", nullptr, "C:\\i.ico", "C:\\Games\\Prod\\uninstall"},
        {"C:\\Games\\x.exe", "D:\\Work", nullptr, "D:\\Work"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // The rows share one file name, so each write after the first also replaces an existing
        // link.
        std::string path = dir / "w.lnk";
        ASSERT_TRUE(write_shell_link(c.program, path, "/e:\"x\"", c.working, c.icon, 7));
        shell_link_t back;
        ASSERT_TRUE(shell().load_link(path, back));
        EXPECT_EQ(back.target, c.program);
        EXPECT_EQ(field(back.working_directory), c.want_working);
        EXPECT_EQ(field(back.arguments), "/e:\"x\"");
        EXPECT_EQ(field(back.description), "");
        EXPECT_EQ(field(back.icon_file), c.icon ? c.icon : "");
        // Index 7 is passed for each row but is only expected back where an icon file goes with
        // it.
        if (c.icon) {
            EXPECT_EQ(back.icon_index, 7);
        }
    }
    // The root keeps its backslash, since "C:" alone would mean the current directory of that
    // drive. Deeper directories lose theirs, and a bare file name has no directory to give.
    EXPECT_EQ(default_working_directory("C:\\x.exe"), "C:\\");
    EXPECT_EQ(default_working_directory("C:\\a\\b\\x.exe"), "C:\\a\\b");
    EXPECT_EQ(default_working_directory("x.exe"), "");
    // The parent directory does not exist, so the write must report failure.
    EXPECT_FALSE(write_shell_link("C:\\x.exe", dir / "missing/w.lnk", nullptr, nullptr, nullptr, 0));
}

// A registry whose user Shell Folders key holds the given values only.
class ShellFoldersRegistry : public RegistryForwarder {
public:
    // Looked up by exact name, so the letter case must be the one the code under test asks with.
    std::map<std::string, std::string> values;
    static constexpr hkey_t key = 0x1234;
    // Opens that one key under the current user and refuses any other without asking the inner
    // registry, so the machine's own settings cannot leak into the test.
    std::uint32_t open_key(hkey_t root, std::string_view sub, std::uint32_t, hkey_t& result) override
    {
        result = 0;
        if (root != hkey_current_user ||
            !equal_nocase(sub, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders"))
            return error_file_not_found;
        result = key;
        return error_success;
    }
    std::uint32_t close_key(hkey_t k) override { return k == key ? error_success : inner_.close_key(k); }
    // Answers in the manner of the Windows call: null data asks for the size only, and a buffer
    // that is too small gets error_more_data. The type may be null, but size must not be.
    std::uint32_t query_value(hkey_t k, std::string_view name, std::uint32_t* type, void* data,
                              std::uint32_t* size) override
    {
        auto it = values.find(std::string(name));
        if (k != key || it == values.end())
            return error_file_not_found;
        if (type)
            *type = reg_sz;
        // The size counts the closing zero: "D:\Desk" has 7 characters and needs 8 bytes.
        std::uint32_t need = static_cast<std::uint32_t>(it->second.size() + 1);
        if (data && *size < need)
            return error_more_data;
        if (data)
            std::copy(it->second.c_str(), it->second.c_str() + need, static_cast<char*>(data));
        *size = need;
        return error_success;
    }
};

TEST(SpecialFolders, IndexesMapToTheShellsFolders)
{
    EXPECT_EQ(special_folder_csidl(1), csidl_programs);
    EXPECT_EQ(special_folder_csidl(2), csidl_startmenu);
    EXPECT_EQ(special_folder_csidl(3), csidl_sendto);
    EXPECT_EQ(special_folder_csidl(4), csidl_startup);
    EXPECT_EQ(special_folder_csidl(5), csidl_fonts);
    EXPECT_EQ(special_folder_csidl(6), csidl_desktopdirectory);
    // Indexes outside 1 to 6 fall back to the start menu.
    EXPECT_EQ(special_folder_csidl(0), csidl_startmenu);
    EXPECT_EQ(special_folder_csidl(99), csidl_startmenu);
    for (int i = 1; i <= 6; ++i) {
        std::string path;
        EXPECT_TRUE(special_folder_path(i, path)) << i;
        // The shortest path accepted is a drive's root such as "C:\", three characters with the
        // ":\" at position 1.
        EXPECT_GE(path.size(), 3u) << i;
        EXPECT_EQ(path.substr(1, 2), ":\\") << path;
    }
}

#ifndef _WIN32
TEST(SpecialFolders, ThePrefixsRegistryFirstThenWinesLayout)
{
    ShellFoldersRegistry reg;
    // The registry says "someone" and the environment says "player", so each path below shows
    // which source it came from.
    reg.values["Programs"] = "C:\\users\\someone\\Start Menu\\Programs";
    reg.values["Desktop"] = "D:\\Desk";
    // Declared after the registry and so destroyed before it: the service never outlives the
    // object it refers to.
    ScopedService<Registry> use(reg);
    testing_support::ScopedEnv user("USER", "player");
    std::string path;
    ASSERT_TRUE(special_folder_path(1, path));
    EXPECT_EQ(path, "C:\\users\\someone\\Start Menu\\Programs");
    ASSERT_TRUE(special_folder_path(6, path));
    EXPECT_EQ(path, "D:\\Desk");
    ASSERT_TRUE(special_folder_path(2, path));
    EXPECT_EQ(path, "C:\\users\\player\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu");
    // Startup lies below Programs, but the registered Programs path is not used to build it.
    // Without a value of its own it comes from the default layout under "player".
    ASSERT_TRUE(special_folder_path(4, path));
    EXPECT_EQ(path, "C:\\users\\player\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\StartUp");
    ASSERT_TRUE(special_folder_path(5, path));
    EXPECT_EQ(path, "C:\\windows\\Fonts");
    ASSERT_TRUE(special_folder_path(3, path));
    EXPECT_EQ(path, "C:\\users\\player\\AppData\\Roaming\\Microsoft\\Windows\\SendTo");
    // A relative folder goes below the Programs folder, here the registered one. A path that
    // starts with a drive, or with a name and a colon such as TARGETDIR:, comes back unchanged.
    EXPECT_EQ(shortcut_folder("Corvexa\\Game"), "C:\\users\\someone\\Start Menu\\Programs\\Corvexa\\Game");
    EXPECT_EQ(shortcut_folder("TARGETDIR:\\Links"), "TARGETDIR:\\Links");
    EXPECT_EQ(shortcut_folder("D:\\Links"), "D:\\Links");
}
#endif

TEST(InternetShortcut, WrittenAsAnIniFileAndReplacedInPlace)
{
    TempDir dir;
    std::string path = dir / "Site.url";
    ASSERT_TRUE(write_internet_shortcut(path, "http://example.invalid/a"));
    EXPECT_EQ(dir.read("Site.url"), "[InternetShortcut]\r\nURL=http://example.invalid/a\r\n");
    // Adds a key the shortcut writer does not write itself. The second write must change the URL
    // line where it stands and leave this key after it.
    ASSERT_TRUE(profiles().write_string(path, "InternetShortcut", "IconIndex", "1"));
    ASSERT_TRUE(write_internet_shortcut(path, "http://example.invalid/b"));
    EXPECT_EQ(dir.read("Site.url"), "[InternetShortcut]\r\nURL=http://example.invalid/b\r\nIconIndex=1\r\n");
    EXPECT_EQ(read_internet_shortcut(path).value_or("none"), "http://example.invalid/b");
    EXPECT_FALSE(read_internet_shortcut(dir / "missing.url"));
}

TEST(PatchkitLink, ShowsALinkOrAnInternetShortcut)
{
    TempDir dir;
    // Runs the built patchkit program and returns its exit code. The output is cleared first so
    // that nothing from an earlier run can satisfy a check.
    auto run = [](const std::string& args, std::string& out) {
        out.clear();
        return testing_support::run_program(testing_support::built_program("patchkit"), args, &out);
    };
    std::string out;
    std::string lnk = dir / "Play.lnk";
    ASSERT_TRUE(write_shell_link("C:\\Games\\Prod\\uninstall\\slaunch.exe", lnk, "/e:\"game.exe\"", nullptr,
                                 "C:\\Games\\Prod\\game.exe", 2));
    ASSERT_EQ(run("link show \"" + lnk + "\"", out), 0) << out;
    // The working directory was passed as null, so the one shown is the default taken from the
    // target. The empty description still gets its line, with the blank after the colon.
    EXPECT_EQ(out, "target: C:\\Games\\Prod\\uninstall\\slaunch.exe\n"
                   "arguments: /e:\"game.exe\"\n"
                   "working directory: C:\\Games\\Prod\\uninstall\n"
                   "description: \n"
                   "icon: C:\\Games\\Prod\\game.exe,2\n");
    std::string url = dir / "Site.url";
    ASSERT_TRUE(write_internet_shortcut(url, "http://example.invalid/"));
    ASSERT_EQ(run("link show \"" + url + "\"", out), 0) << out;
    EXPECT_EQ(out, "url: http://example.invalid/\n");
    std::string other = dir.write("other.txt", "neither");
    // Exit code 1 stands for a file that is missing or of neither kind, 2 for a command without
    // its arguments.
    EXPECT_EQ(run("link show \"" + other + "\"", out), 1);
    EXPECT_NE(out.find("neither a shell link nor an internet shortcut"), std::string::npos) << out;
    EXPECT_EQ(run("link show \"" + (dir / "missing.lnk") + "\"", out), 1);
    EXPECT_EQ(run("link", out), 2);
}

} // namespace
