// patchkit bind and offset, run as the real program on real executables.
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

// Checks the bound file from four sides: its bytes, the offset patchkit prints, the offset the
// driver's own search returns, and a run of the bound program.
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
    // The output must be the number and one line end, nothing more. Either line end is accepted,
    // picked by what was printed.
    EXPECT_EQ(printed, std::to_string(original.size()) + (printed.find("\r\n") != std::string::npos ? "\r\n" : "\n"));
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

// Starts from inputs that would bind, then spoils just the one that the case names, so the refusal
// can be put down to that input.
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
        // The first bind must succeed; its output then serves as the executable of the second,
        // which must be refused.
        std::string first = dir / "first.exe";
        ASSERT_EQ(patchkit_run("bind " + q(patcher) + " " + q(payload) + " -o " + q(first)), 0);
        exe = first;
    }
    if (what == "output_exists")
        dir.write("out.exe", "precious");
    std::string printed;
    EXPECT_EQ(patchkit_run("bind " + q(exe) + " " + q(zip) + " -o " + q(out), &printed), 2);
    std::size_t newline = printed.find('\n');
    // A newline may be missing, the last character or the one before it; "a\nbc" fails, since 1 +
    // 1 is less than 4 - 1. Empty output passes on the first test, before size() - 1 could wrap
    // round.
    EXPECT_TRUE(newline == std::string::npos || newline + 1 >= printed.size() - 1) << printed;
    // A refused bind must leave an existing output's bytes alone and must not create one that was
    // absent.
    if (what == "output_exists")
        EXPECT_EQ(dir.read("out.exe"), "precious");
    else
        EXPECT_EQ(platform::files().get_attributes(out), platform::invalid_attributes);
    // Holds for every case: no partial file may stay beside the output.
    EXPECT_EQ(platform::files().get_attributes(out + ".bind-part"), platform::invalid_attributes);
}

// The case names become part of the test names, so they keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PatchkitBindRefuses,
                         ::testing::Values(refusal_case{"not_executable", "not_executable"},
                                           refusal_case{"not_zip", "not_zip"},
                                           refusal_case{"missing_payload", "missing_payload"},
                                           refusal_case{"already_bound", "already_bound"},
                                           refusal_case{"output_exists", "output_exists"}),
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
