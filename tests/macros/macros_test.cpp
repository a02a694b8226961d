/*
 * Runs expand_path and program_files_dir over paths that begin with a macro name and a colon, and
 * checks the Windows path, the result code and the prompts that come of it. The fixture puts a
 * fake system and a fake message box in place of the real services and fills a macro context with
 * made-up folders, so most expected paths can be written out as literals. Texts reach the code
 * through a plain function that reads one static map, which SetUp empties before each test. The
 * disc tests add a real folder on the one letter the fake system reports as a CD-ROM drive, and
 * steer the search through the answers the fake box gives.
 */
#include "macros/macros.h"

#include "platform/platform.h"
#include "platform/shell.h"
#include "recording_ui.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

using namespace macros;
using testing_support::RecordingUi;
using testing_support::TempDir;

namespace {

// A system whose directories, and whose drive types by letter, a test sets.
struct FakeDirs : testing_support::FakeSystem {
    std::string temp; // empty: the real one
    std::string windir = "C:\\WINDOWS";
    std::string sysdir = "C:\\WINDOWS\\system32";
    char cd_letter = 0; // the one CD-ROM drive, 0 for none
    std::string temp_path() override { return temp.empty() ? inner_.temp_path() : temp; }
    std::string windows_directory() override { return windir; }
    std::string system_directory() override { return sysdir; }
    std::uint32_t drive_type(std::string_view root) override
    {
        // Clearing bit 0x20 turns a lower-case letter into its capital, so "m:\" (0x6D) matches
        // 'M' (0x4D); cd_letter must therefore be a capital. The other letters count as fixed
        // drives whatever the machine has, which keeps its own CD-ROM drives out of the search.
        if (root.size() == 3 && root[1] == ':')
            return (root[0] & ~0x20) == cd_letter ? platform::drive_cdrom : platform::drive_fixed;
        // Roots of another shape, such as a share, go on to the wrapped system.
        return inner_.drive_type(root);
    }
};

// The drive-type answers are kept per letter for the whole process, so
// every test of this program sees the same CD-ROM drive: M on Linux (mapped
// where a test wants it), the throwaway prefix's C on Windows.
#ifdef _WIN32
constexpr char cd_letter = 'C';
#else
constexpr char cd_letter = 'M';
#endif

// The insert-CD prompt, answered Cancel unless a test says otherwise.
struct FakeUi : testing_support::RecordingUi {
    // OK makes the search look again, so a standing OK would keep a test whose disc is missing in
    // the loop; Cancel ends it.
    FakeUi() { answer_always(platform::id_cancel); }
};

// The context takes a plain function pointer, which can carry no fixture object, so the texts live
// in one static map that the tests share. SetUp clears it, or a text set by one test would show up
// in the next.
std::map<std::string, std::string>& texts()
{
    static std::map<std::string, std::string> t;
    return t;
}
// A missing key gives null, which differs from an entry holding an empty text. The pointer leads
// into the map's own string and holds until that entry is changed or the map cleared.
const char* text_of(const char* key)
{
    auto it = texts().find(key);
    return it == texts().end() ? nullptr : it->second.c_str();
}

class Macros : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_.cd_letter = cd_letter;
        context_.install_dir = "C:\\Games\\Prod";
        context_.executable_path = "C:\\Downloads\\patch.exe";
        // A made-up handle that no window stands behind; it is compared with the owner the prompt
        // was given, to show that the context's window is passed on.
        context_.owner = reinterpret_cast<platform::window_t>(0x1234);
        context_.text = text_of;
        texts().clear();
    }
    // Takes the input by value because expand_path rewrites the slashes of the string it is given.
    // Without a result pointer the expansion must succeed with 1; a test that expects a refusal
    // passes one and checks the code itself.
    std::string expand(std::string input, const char* base = nullptr, int* result = nullptr)
    {
        // Starts out filled, so that a refusal that left the output alone would not pass for the
        // empty string the length test expects.
        std::string out = "garbage";
        int r = expand_path(context_, input, out, base);
        if (result)
            *result = r;
        else
            EXPECT_EQ(r, 1) << input;
        return out;
    }

    // The order of these members matters: each service guard comes after the fake it installs, so
    // on destruction the guard goes first and the service no longer points at a fake that is gone.
    FakeDirs fake_;
    platform::ScopedService<platform::System> use_system_{fake_};
    FakeUi ui_;
    platform::ScopedService<platform::Ui> use_ui_{ui_};
    macro_context_t context_;
};

TEST_F(Macros, TheDriversPlaces)
{
    fake_.temp = "C:\\Temp\\";
    EXPECT_EQ(expand("targetdir:/Data/x.dat"), "C:\\Games\\Prod\\Data\\x.dat");
    EXPECT_EQ(expand("SRCDIR:/"), "C:\\Downloads");
    EXPECT_EQ(expand("SRCDIR:/ldl"), "C:\\Downloads\\ldl");
    EXPECT_EQ(expand("ZIPDIR:/data"), "C:\\Downloads\\patch.exe\\data");
    EXPECT_EQ(expand("data", "ZIPDIR:/"), "C:\\Downloads\\patch.exe\\data");
    // A relative input is joined to the base: the base's run of trailing backslashes shrinks to a
    // single separator and the slash inside the input is turned round.
    EXPECT_EQ(expand("sub/data", "ZIPDIR:\\\\\\"), "C:\\Downloads\\patch.exe\\sub\\data");
    EXPECT_EQ(expand("TEMP:/ptch0A1F/patch.log"), "C:\\Temp\\ptch0A1F\\patch.log");
    EXPECT_EQ(expand("TEMP:/"), "C:\\Temp");
    // A patcher in a drive's root: the root keeps its backslash.
    context_.executable_path = "C:\\patch.exe";
    EXPECT_EQ(expand("SRCDIR:/"), "C:\\");
    EXPECT_EQ(expand("SRCDIR:/x"), "C:\\x");
    context_.install_dir = "D:\\";
    EXPECT_EQ(expand("TARGETDIR:/"), "D:\\");
    context_.install_dir = "D:\\Games\\\\\\";
    EXPECT_EQ(expand("TARGETDIR:\\\\a\\"), "D:\\Games\\\\a");
    // The input itself gets backslashes.
    std::string in = "TARGETDIR:/a/b", out;
    expand_path(context_, in, out, nullptr);
    EXPECT_EQ(in, "TARGETDIR:\\a\\b");
}

TEST_F(Macros, WhatIsNoMacroPassesUnchanged)
{
    EXPECT_EQ(expand("C:\\Games\\x.exe"), "C:\\Games\\x.exe");
    EXPECT_EQ(expand("NOSUCH:\\x"), "NOSUCH:\\x");
    EXPECT_EQ(expand("NOSUCH:x"), "NOSUCH:x");
    EXPECT_EQ(expand("\\\\server\\share\\x"), "\\\\server\\share\\x");
    // Slashes are turned even where no macro is found; "unchanged" is meant for the rest of the
    // path.
    EXPECT_EQ(expand("relative/path"), "relative\\path");
    // One letter before a colon is a drive, so a drive-relative path is not looked up as a macro.
    EXPECT_EQ(expand("C:relative"), "C:relative");
    // No install directory known yet: the path stays as it is.
    context_.install_dir.clear();
    EXPECT_EQ(expand("TARGETDIR:/x"), "TARGETDIR:\\x");
    // The base is joined first and its macro then stays unexpanded, so the caller gets the same
    // text as for the full path above.
    EXPECT_EQ(expand("x", "TARGETDIR:/"), "TARGETDIR:\\x");
}

TEST_F(Macros, EveryMacroInItsOrder)
{
    // Asks the platform for the folder, since its place differs between machines. The index
    // numbers do not follow the order of the macro table: the rows below use 1, 2, 6, 5, 3 and 4.
    auto folder = [](int index) {
        std::string p;
        platform::special_folder_path(index, p);
        return p;
    };
    fake_.temp = "C:\\Temp\\";
    std::string pf = program_files_dir().value_or("");
    struct {
        const char* input;
        std::string want;
    } cases[] = {
        {"TARGETDIR:/f", "C:\\Games\\Prod\\f"},
        {"SRCDIR:/f", "C:\\Downloads\\f"},
        {"ZIPDIR:/f", "C:\\Downloads\\patch.exe\\f"},
        {"WINDIR:/f", "C:\\WINDOWS\\f"},
        {"SYSDIR:/f", "C:\\WINDOWS\\system32\\f"},
        {"PROGRAM_FILES_DIR:/f", pf + "\\f"},
        {"START_MENU_PROGRAMS_DIR:/f", folder(1) + "\\f"},
        {"Start_Menu_Dir:/f", folder(2) + "\\f"},
        {"desktop:/f", folder(6) + "\\f"},
        {"FONTS:/f", folder(5) + "\\f"},
        {"SENDTO:/f", folder(3) + "\\f"},
        {"STARTUP:/f", folder(4) + "\\f"},
        {"TEMP:/f", "C:\\Temp\\f"},
    };
    // The 13 rows and the 2 names without a row make 15, so a macro added to the table fails here
    // until it is given a row. It is an assertion because the loop reads macro_names by the same
    // index.
    ASSERT_EQ(std::size(cases) + 2, std::size(macro_names));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Row i must stand for name i. Letter case and the name's last character are left out of
        // the comparison, so rows may be written in mixed case.
        EXPECT_TRUE(platform::equal_nocase(std::string_view(cases[i].input).substr(0, std::strlen(macro_names[i]) - 1),
                                           std::string_view(macro_names[i]).substr(0, std::strlen(macro_names[i]) - 1)))
            << i;
        EXPECT_EQ(expand(cases[i].input), cases[i].want) << cases[i].input;
    }
}

TEST_F(Macros, ResultsOfTwoHundredSixtyCharactersAreRefused)
{
    int r = 1;
    // The directory and its backslash take 14 characters, so 245 letters bring the result to 259,
    // the longest accepted. One more makes 260, which gives 0 and an empty output.
    std::string name(259 - std::string("C:\\Games\\Prod\\").size(), 'n');
    EXPECT_EQ(expand("TARGETDIR:/" + name, nullptr, &r), "C:\\Games\\Prod\\" + name);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(expand("TARGETDIR:/" + name + "x", nullptr, &r), "");
    EXPECT_EQ(r, 0);
    // The limit holds for a path without a macro too.
    EXPECT_EQ(expand(std::string(260, 'r'), nullptr, &r), "");
    EXPECT_EQ(r, 0);
}

TEST_F(Macros, ProgramFilesFromTheRegistryElseBesideWindows)
{
    struct Reg : platform::RegistryForwarder {
        bool has = true;
        // Answers for the one key program_files_dir reads and hands out 0x77 as its handle; the
        // other two overrides know their key by that number and forward the rest. A has of false
        // makes the key look absent.
        std::uint32_t open_key(platform::hkey_t root, std::string_view sub, std::uint32_t a,
                               platform::hkey_t& out) override
        {
            if (root == platform::hkey_local_machine &&
                platform::equal_nocase(sub, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion")) {
                out = 0x77;
                return has ? platform::error_success : platform::error_file_not_found;
            }
            return inner_.open_key(root, sub, a, out);
        }
        std::uint32_t close_key(platform::hkey_t k) override
        {
            return k == 0x77 ? platform::error_success : inner_.close_key(k);
        }
        std::uint32_t query_value(platform::hkey_t k, std::string_view name, std::uint32_t* type, void* data,
                                  std::uint32_t* size) override
        {
            if (k != 0x77)
                return inner_.query_value(k, name, type, data, size);
            if (!platform::equal_nocase(name, "ProgramFilesDir"))
                return platform::error_file_not_found;
            static const char value[] = "E:\\Programme";
            if (type)
                *type = platform::reg_sz;
            // Follows the registry's own contract: a buffer that is too small gets the needed size
            // and error_more_data, and a null buffer just the size. The size counts the closing
            // zero, 13 for the 12 characters of the value.
            if (data && *size < sizeof value) {
                *size = sizeof value;
                return platform::error_more_data;
            }
            if (data)
                std::memcpy(data, value, sizeof value);
            *size = sizeof value;
            return platform::error_success;
        }
    } reg;
    platform::ScopedService<platform::Registry> use(reg);
    EXPECT_EQ(program_files_dir().value_or(""), "E:\\Programme");
    EXPECT_EQ(expand("PROGRAM_FILES_DIR:/Corvexa"), "E:\\Programme\\Corvexa");
    reg.has = false;
    // With the key gone the answer is built from the drive of the Windows directory, so D:\WINNT
    // gives D:\Program Files.
    fake_.windir = "D:\\WINNT";
    EXPECT_EQ(program_files_dir().value_or(""), "D:\\Program Files");
}

// The CD-ROM drive and a directory on it.
class CdSearch : public Macros {
protected:
    void SetUp() override
    {
        Macros::SetUp();
#ifdef _WIN32
        disc_ = "C:\\patcher-macros-disc";
        platform::files().create_directory(disc_);
#else
        // The letter leads into this test's temporary folder, so M:\disc is a real folder that
        // files can be written to.
        mapped_ = std::make_unique<testing_support::MappedDrive>(cd_letter, dir_.path());
        disc_ = std::string(1, cd_letter) + ":\\disc";
        ASSERT_TRUE(platform::files().create_directory(disc_));
#endif
        // Drops the drive, colon and backslash: M:\disc leaves disc, the part a path has after
        // CDDIR:/.
        rel_ = disc_.substr(3);
    }
    void TearDown() override
    {
        // The folder is named by its drive letter, so it has to be removed before the mapping is
        // taken away.
        testing_support::remove_tree(disc_);
#ifndef _WIN32
        mapped_.reset();
#endif
    }
    TempDir dir_;
#ifndef _WIN32
    std::unique_ptr<testing_support::MappedDrive> mapped_;
#endif
    std::string disc_, rel_;
};

TEST_F(CdSearch, NoInsertLooksOnceAndNeverAsks)
{
    texts()["szInsertCD"] = "Insert the disc";
    int r = 1;
    // The prompt's text is set, so the empty list of boxes shows that the macro itself keeps the
    // question back, not a missing text.
    expand("NOINSERT_CDDIR:/" + rel_ + "/setup/disc.id", nullptr, &r);
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(ui_.shown.empty());
    platform::write_whole_file(disc_ + "\\disc.id", "x");
    EXPECT_EQ(expand("noinsert_cddir:/" + rel_ + "/disc.id", nullptr, &r), disc_ + "\\disc.id");
    EXPECT_EQ(r, 1);
    // The folder already exists, so the asking macro finds it at the first look and shows nothing;
    // a folder will do as well as a file.
    EXPECT_EQ(expand("CDDIR:/" + rel_, nullptr, &r), disc_);
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(ui_.shown.empty());
}

TEST_F(CdSearch, CancelOnThePromptEndsTheSearch)
{
    texts()["szInsertCD"] = "Insert the disc";
    texts()["szInformation"] = "Corvexa";
    int r = 1;
    expand("CDDIR:/" + rel_ + "/x", nullptr, &r);
    EXPECT_EQ(r, 0);
    ASSERT_EQ(ui_.shown.size(), 1u);
    EXPECT_EQ(ui_.shown[0].text, "Insert the disc");
    EXPECT_EQ(ui_.shown[0].caption, "Corvexa");
    EXPECT_EQ(ui_.shown[0].type, platform::mb_ok_cancel);
    EXPECT_EQ(ui_.shown[0].owner, context_.owner);
}

TEST_F(CdSearch, OkLooksAgainUntilTheDiscIsThere)
{
    texts()["szInsertCD"] = "Insert the disc";
    std::string file = disc_ + "\\disc.id";
    // A box is recorded before its answer is asked for, so the count is 2 during the second
    // prompt. The search looks, asks, looks again in vain, asks again, and finds the file that
    // this answer has just written.
    ui_.answer = [&](const RecordingUi::box_t&) {
        // The user inserts the disc on the second prompt.
        if (ui_.shown.size() == 2)
            platform::write_whole_file(file, "x");
        return platform::id_ok;
    };
    int r = 0;
    EXPECT_EQ(expand("CDDIR:/" + rel_ + "/disc.id", nullptr, &r), file);
    EXPECT_EQ(r, 1);
    ASSERT_EQ(ui_.shown.size(), 2u);
    // No szInformation text was set here, so the box falls back on the default caption.
    EXPECT_EQ(ui_.shown[1].caption, RecordingUi::default_caption);
}

#ifndef _WIN32
// The terminal's prompt at the end of standard input: OK/Cancel takes
// Cancel, so an unattended run never asks for the disc for ever.
TEST(TerminalPrompt, EndOfInputTakesCancel)
{
    std::istringstream empty;
    std::streambuf* saved = std::cin.rdbuf(empty.rdbuf());
    std::streambuf* saved_err = std::cerr.rdbuf(nullptr);
    int ok_cancel = platform::Ui::real().message_box(nullptr, "Insert", "Caption", platform::mb_ok_cancel);
    int yes_no = platform::Ui::real().message_box(nullptr, "Go on?", "Caption", platform::mb_yes_no);
    std::istringstream typed("maybe\nc\n");
    // Changing the buffer also clears the end-of-file state the first two prompts left on the
    // stream; without that the typed lines would not be read.
    std::cin.rdbuf(typed.rdbuf());
    int typed_answer = platform::Ui::real().message_box(nullptr, "Insert", "Caption", platform::mb_ok_cancel);
    // Both streams get their own buffers back before the checks, since the borrowed ones are local
    // to this test.
    std::cin.rdbuf(saved);
    std::cerr.rdbuf(saved_err);
    std::cin.clear();
    EXPECT_EQ(ok_cancel, platform::id_cancel);
    // At the end of input the two kinds of box differ: Yes/No takes Yes, OK/Cancel takes Cancel.
    EXPECT_EQ(yes_no, platform::id_yes);
    EXPECT_EQ(typed_answer, platform::id_cancel);
}
#endif

} // namespace
