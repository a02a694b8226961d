// patchkit bind and offset, run as the real program on real executables.
#include "certificate_table.h"
#include "driver/driver.h"
#include "test_support.h"

#include <gtest/gtest.h>

using testing_support::built_program;
using testing_support::run_program;
using testing_support::TempDir;

namespace {

// Keeps a path with spaces as one argument; a quote inside the path is not escaped.
std::string q(const std::string& s) { return "\"" + s + "\""; }

// A small archive: one stored entry, as Info-ZIP writes it.
std::string tiny_zip()
{
    // Local header, data "hi", central directory, end record.
    const unsigned char bytes[] = {
        0x50, 0x4b, 0x03, 0x04, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x00, 0xac, 0x2a, 0x93, 0xd8,
        0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x61, 0x68, 0x69, 0x50, 0x4b, 0x01,
        0x02, 0x14, 0x03, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x00, 0xac, 0x2a, 0x93, 0xd8, 0x02,
        0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x61, 0x50, 0x4b, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
        0x01, 0x00, 0x2f, 0x00, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The length is passed explicitly because the array holds zero bytes, at which a plain C
    // string would end. The parts add up to 33 + 47 + 22 = 102 bytes.
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// A small PE image with a 16-entry PE32 optional header, as a linker lays
// it out: "PE\0\0" at 0x80, the optional header at 0x98.
std::string pe_image()
{
    std::string s(0x400, '\0');
    s[0] = 'M', s[1] = 'Z';
    testing_support::put_le32(s, 60, 0x80);
    s.replace(0x80, 4, std::string("PE\0\0", 4));
    s[0x84] = 0x4c, s[0x85] = 0x01;           // i386
    testing_support::put_le32(s, 0x88, 0x6b3b1e3d); // a link time, far past the file's end
    s[0x94] = static_cast<char>(224);          // the optional header's size
    s[0x98] = 0x0b, s[0x99] = 0x01;           // PE32
    testing_support::put_le32(s, 0x98 + 92, 16);
    return s;
}

std::string signed_pe()
{
    std::string s = pe_image();
    testing_support::append_certificate_table(s);
    return s;
}

// Members are initialised in the order declared: dir must come before payload, which is written
// into it.
class PatchkitBind : public ::testing::Test {
protected:
    TempDir dir;
    std::string patcher = built_program("patcher");
    std::string patchkit = built_program("patchkit");
    std::string payload = dir.write("payload.zip", tiny_zip());

    int patchkit_run(const std::string& args, std::string* out = nullptr)
    {
        return run_program(patchkit, args, out);
    }
};

TEST_F(PatchkitBind, BoundPatcherReportsTheOriginalSizeAsOffset)
{
    std::string out = dir / "bound.exe";
    std::string printed;
    ASSERT_EQ(patchkit_run("bind " + q(patcher) + " " + q(payload) + " -o " + q(out), &printed), 0) << printed;
    std::string original, bound;
    ASSERT_TRUE(platform::read_whole_file(patcher, original));
    ASSERT_TRUE(platform::read_whole_file(out, bound));
    EXPECT_EQ(bound.size(), original.size() + tiny_zip().size());
    EXPECT_EQ(bound.substr(original.size()), tiny_zip());
    ASSERT_EQ(patchkit_run("offset " + q(out), &printed), 0);
    // The number alone on its line; what follows is the signature's note.
    EXPECT_EQ(printed.substr(0, printed.find_first_of("\r\n")), std::to_string(original.size())) << printed;
    EXPECT_EQ(driver::find_bound_archive(out, driver::bound_read), original.size());

    // The bound patcher finds its archive at its own start: no message.
    std::string said;
    EXPECT_EQ(run_program(out, "", &said), 0);
    EXPECT_EQ(said.find(driver::no_archive_text), std::string::npos) << said;
}

TEST_F(PatchkitBind, OffsetOfAnUnboundPatcherIsZero)
{
    std::string printed;
    ASSERT_EQ(patchkit_run("offset " + q(patcher), &printed), 0);
    // std::stoul stops at the first character that is no digit, so the line end needs no handling
    // here.
    EXPECT_EQ(std::stoul(printed), 0u);
}

struct refusal_case {
    const char* name;
    const char* what; // which input is bad
};

class PatchkitBindRefuses : public PatchkitBind, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(PatchkitBindRefuses, WithExitTwoOneLineAndNoOutput)
{
    std::string what = GetParam().what;
    std::string exe = patcher, zip = payload, out = dir / "out.exe";
    if (what == "not_executable")
        exe = dir.write("notes.txt", "just text, not a program");
    if (what == "not_zip")
        zip = dir.write("payload.txt", "not an archive");
    if (what == "missing_payload")
        zip = dir / "none.zip";
    if (what == "already_bound") {
        std::string first = dir / "first.exe";
        ASSERT_EQ(patchkit_run("bind " + q(patcher) + " " + q(payload) + " -o " + q(first)), 0);
        exe = first;
    }
    if (what == "output_exists")
        dir.write("out.exe", "precious");
    if (what == "signed") {
        std::string image = signed_pe();
        exe = dir.write("signed.exe", image);
    }
    std::string printed;
    EXPECT_EQ(patchkit_run("bind " + q(exe) + " " + q(zip) + " -o " + q(out), &printed), 2);
    std::size_t newline = printed.find('\n');
    EXPECT_TRUE(newline == std::string::npos || newline + 1 >= printed.size() - 1) << printed;
    if (what == "output_exists")
        EXPECT_EQ(dir.read("out.exe"), "precious");
    else
        EXPECT_EQ(platform::files().get_attributes(out), platform::invalid_attributes);
    EXPECT_EQ(platform::files().get_attributes(out + ".bind-part"), platform::invalid_attributes);
}

INSTANTIATE_TEST_SUITE_P(Cases, PatchkitBindRefuses,
                         ::testing::Values(refusal_case{"not_executable", "not_executable"},
                                           refusal_case{"not_zip", "not_zip"},
                                           refusal_case{"missing_payload", "missing_payload"},
                                           refusal_case{"already_bound", "already_bound"},
                                           refusal_case{"output_exists", "output_exists"},
                                           refusal_case{"signed", "signed"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PatchkitBind, TheSignedRefusalSaysToSignAfterBinding)
{
    std::string exe = dir.write("signed.exe", signed_pe()), printed;
    EXPECT_EQ(patchkit_run("bind " + q(exe) + " " + q(payload) + " -o " + q(dir / "out.exe"), &printed), 2);
    EXPECT_NE(printed.find("is signed"), std::string::npos) << printed;
    EXPECT_NE(printed.find("sign the bound one"), std::string::npos) << printed;
    // The same image unsigned binds.
    std::string plain = dir.write("plain.exe", pe_image());
    EXPECT_EQ(patchkit_run("bind " + q(plain) + " " + q(payload) + " -o " + q(dir / "out.exe"), &printed), 0) << printed;
}

// What check and offset say of a bound patcher's signature, by where the
// certificate table lies against the archive.
struct signature_case {
    const char* name;
    const char* layout;
    int check_exit;
    const char* says;
};

class PatchkitSignature : public PatchkitBind, public ::testing::WithParamInterface<signature_case> {};

TEST_P(PatchkitSignature, CheckAndOffsetSayWhatTheSignatureCovers)
{
    const signature_case& c = GetParam();
    std::string layout = c.layout, image = pe_image(), zip = tiny_zip();
    if (layout == "elf") {
        std::string bound = dir / "bound";
        ASSERT_EQ(patchkit_run("bind " + q(patcher) + " " + q(payload) + " -o " + q(bound)), 0);
        ASSERT_TRUE(platform::read_whole_file(bound, image));
        if (driver::executable_format(bound) == driver::format_pe)
            GTEST_SKIP() << "this build's patcher is a PE program";
    } else if (layout == "table_first") {
        // Signed, then bound by appending: the archive is outside.
        testing_support::append_certificate_table(image);
        testing_support::put_le32(image, 0x88, static_cast<std::uint32_t>(image.size()));
        image += zip;
    } else {
        testing_support::put_le32(image, 0x88, static_cast<std::uint32_t>(image.size()));
        image += zip;
        if (layout == "inside") {
            // The table's record claims the archive's last bytes.
            std::size_t at = testing_support::append_certificate_table(image);
            std::size_t dir_at = testing_support::security_directory_at(image);
            testing_support::put_le32(image, dir_at, static_cast<std::uint32_t>(at - 10));
            testing_support::put_le32(image, dir_at + 4, static_cast<std::uint32_t>(image.size() - (at - 10)));
        } else if (layout != "unsigned") {
            testing_support::append_certificate_table(image);
        }
        if (layout == "trailing")
            image += "appended after the signature";
        if (layout == "past_end")
            testing_support::put_le32(image, testing_support::security_directory_at(image) + 4, 1u << 20);
    }
    std::string file = dir.write("patch.exe", image), printed;
    EXPECT_EQ(patchkit_run("check " + q(file), &printed), c.check_exit) << printed;
    EXPECT_NE(printed.find(c.says), std::string::npos) << printed;
    ASSERT_EQ(patchkit_run("offset " + q(file), &printed), 0);
    EXPECT_NE(printed.find(c.says), std::string::npos) << printed;
    EXPECT_NE(std::stoul(printed), 0u) << printed;
    // The archive reads in every case: the walk stops at its end record.
    EXPECT_EQ(patchkit_run("list " + q(file), &printed), 0) << printed;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PatchkitSignature,
    ::testing::Values(signature_case{"covered", "covered", 0, "the signature covers the whole archive"},
                      signature_case{"unsigned", "unsigned", 0, "not signed (sign the bound patcher"},
                      signature_case{"table_first", "table_first", 1, "the signature covers none of it"},
                      signature_case{"inside", "inside", 1, "does not end before its certificate table"},
                      signature_case{"trailing", "trailing", 1, "28 bytes after its certificate table"},
                      signature_case{"past_end", "past_end", 1, "runs past the file's end"},
                      signature_case{"elf", "elf", 0, "signing does not apply"}),
    [](const auto& info) { return std::string(info.param.name); });

// Counterpart of the output_exists case: the same kind of existing file is replaced once --force
// is given. A nonzero offset proves that the old three bytes are gone, as they held no archive.
TEST_F(PatchkitBind, ForceReplacesAnExistingOutput)
{
    std::string out = dir.write("out.exe", "old");
    ASSERT_EQ(patchkit_run("bind " + q(patcher) + " " + q(payload) + " -o " + q(out) + " --force"), 0);
    EXPECT_NE(driver::find_bound_archive(out, driver::bound_read), 0u);
}

} // namespace
