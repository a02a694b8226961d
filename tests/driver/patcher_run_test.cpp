#include "driver/driver.h"
#include "recording_ui.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <vector>

using testing_support::RecordingUi;
using testing_support::FakeSystem;
using testing_support::TempDir;

namespace {

class PatcherRun : public ::testing::Test {
protected:
    FakeSystem machine;
    RecordingUi boxes;
    // Declared after the objects they refer to, so they are destroyed before them.
    platform::ScopedService<platform::System> use_system{machine};
    platform::ScopedService<platform::Ui> use_ui{boxes};
    TempDir dir;
};

TEST_F(PatcherRun, WithoutArchiveShowsTheOneBoxAndExitsZero)
{
    machine.module = dir.write("patcher.exe", std::string("MZ") + std::string(200, '\0'));
    driver::run_state_t state;
    EXPECT_EQ(driver::patcher_run("", state), 0);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, "No zip file bound to this executable");
    EXPECT_EQ(boxes.shown[0].caption, RecordingUi::default_caption);
    EXPECT_EQ(boxes.shown[0].type, platform::mb_ok);
    EXPECT_EQ(boxes.shown[0].owner, nullptr);
    EXPECT_EQ(state.archive_offset, 0u);
    EXPECT_EQ(state.executable_path, machine.module);
    EXPECT_EQ(state.start_directory, platform::sys().current_directory());
}

TEST_F(PatcherRun, BoundExecutableKeepsItsOffsetAndShowsNothing)
{
    std::string real;
    ASSERT_TRUE(platform::read_whole_file(testing_support::built_program("patcher"), real));
    machine.module = dir.write("patcher.exe", real);
    // With bound_bind the result is 1, not an offset. The file is read again afterwards, so the
    // archive is appended to the bytes as this call left them.
    ASSERT_EQ(driver::find_bound_archive(machine.module, driver::bound_bind), 1u);
    std::string bound;
    platform::read_whole_file(machine.module, bound);
    // Four signature bytes and 18 zeros make the 22-byte end record of an empty zip.
    platform::write_whole_file(machine.module, bound + "PK\x05\x06" + std::string(18, '\0'));
    driver::run_state_t state;
    EXPECT_EQ(driver::patcher_run("", state), 0);
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(state.archive_offset, real.size());
}

TEST_F(PatcherRun, OverlongExecutablePathIsNotTaken)
{
    // 3 + 300 + 4 = 307 characters, beyond the 260 of Windows' MAX_PATH.
    machine.module = "C:\\" + std::string(300, 'x') + ".exe";
    driver::run_state_t state;
    EXPECT_EQ(driver::patcher_run("", state), 0);
    EXPECT_TRUE(state.executable_path.empty());
    EXPECT_EQ(boxes.shown.size(), 1u);
}

#ifndef _WIN32
TEST(PatcherProgram, UnboundSaysSoOnTheTerminalAndExitsZero)
{
    std::string said;
    EXPECT_EQ(testing_support::run_program(testing_support::built_program("patcher"), "", &said), 0);
    EXPECT_NE(said.find("No zip file bound to this executable"), std::string::npos) << said;
}
#endif

} // namespace
