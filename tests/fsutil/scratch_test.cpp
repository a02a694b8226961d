#include "fsutil/fsutil.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace fsutil;
using testing_support::FakeSystem;
using testing_support::TempDir;

namespace {

class ScratchNames : public ::testing::Test {
protected:
    FakeSystem clock;
    platform::ScopedService<platform::System> use{clock};
    TempDir dir;
};

struct suffix_case {
    const char* extension; // "<none>" for a null pointer
    const char* expected_name;
};

class ScratchSuffix : public ScratchNames, public ::testing::WithParamInterface<suffix_case> {};

TEST_P(ScratchSuffix, FollowsTheExtensionRule)
{
    clock.tick = 0x12345678; // halves swapped: 56781234
    const char* ext = std::string_view(GetParam().extension) == "<none>" ? nullptr : GetParam().extension;
    std::string name;
    ASSERT_TRUE(make_scratch_file(dir.path().c_str(), ext, name));
    EXPECT_EQ(name, dir / GetParam().expected_name);
    EXPECT_TRUE(platform::file_exists(name)) << "the name is reserved by an empty file";
}

INSTANTIATE_TEST_SUITE_P(Cases, ScratchSuffix,
                         ::testing::Values(suffix_case{"<none>", "56781234.tmp"}, suffix_case{"tmp", "56781234.tmp"},
                                           suffix_case{"", "56781234"}, suffix_case{".log", "56781234.log"},
                                           suffix_case{"dat", "56781234.dat"}));

TEST_F(ScratchNames, TrailingBackslashesGiveExactlyOne)
{
    std::string name;
    ASSERT_TRUE(make_scratch_file((dir.path() + "\\\\").c_str(), nullptr, name));
    EXPECT_EQ(name, dir / "56781234.tmp");
}

TEST_F(ScratchNames, NamesOfTheSameMillisecondCountUpAndAreEachReserved)
{
    // Every name handed out is a file this call made: two callers of the
    // same millisecond (in one process or two) never share a scratch file.
    std::string first, second, third;
    ASSERT_TRUE(make_scratch_file(dir.path().c_str(), nullptr, first));
    ASSERT_TRUE(make_scratch_file(dir.path().c_str(), nullptr, second));
    ASSERT_TRUE(make_scratch_file(dir.path().c_str(), nullptr, third));
    EXPECT_EQ(second, dir / "56781235.tmp");
    EXPECT_EQ(third, dir / "56781236.tmp");
    for (const auto& name : {first, second, third})
        EXPECT_TRUE(platform::file_exists(name)) << name;
}

TEST_F(ScratchNames, UnwritableDirectoryGivesFailure)
{
    std::string name = "untouched";
    EXPECT_FALSE(make_scratch_file((dir / "missing").c_str(), nullptr, name));
    EXPECT_EQ(name, "untouched");
    EXPECT_FALSE(scratch_file_copy((dir / "missing").c_str(), "x"));
}

TEST_F(ScratchNames, DefaultsToTheTemporaryFolder)
{
    auto name = temp_scratch_file();
    ASSERT_TRUE(name);
    std::string temp = platform::sys().temp_path();
    EXPECT_EQ(name->substr(0, temp.size()), temp);
    EXPECT_EQ(name->substr(name->size() - 4), ".tmp");
    platform::files().delete_file(*name);
}

TEST_F(ScratchNames, NameIsCutToTheBuffer)
{
    std::string name;
    ASSERT_TRUE(make_scratch_file(dir.path().c_str(), nullptr, name, 5));
    EXPECT_EQ(name, dir.path().substr(0, 4));
}

} // namespace

namespace {

// Work files beside a target: the same name for the same target, whatever
// its letter case; one left behind is taken over, one held open is not.
TEST(WorkFiles, NamedForTheirTargetAndTakenOverWhenLeftBehind)
{
    TempDir dir;
    std::string target = dir / "Game.exe";
    std::optional<std::string> first = create_work_file(target);
    ASSERT_TRUE(first);
    std::string name = first->substr(dir.path().size() + 1);
    EXPECT_EQ(first->substr(0, dir.path().size() + 1), dir.path() + "\\");
    ASSERT_EQ(name.size(), 13u) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 8u) << name;
    EXPECT_EQ(name.substr(8), ".part");
    EXPECT_TRUE(platform::file_exists(*first));

    // Left behind (nobody holds it): the next one for the same target is it,
    // made afresh, and nothing else stays.
    ASSERT_TRUE(platform::write_whole_file(*first, "stale bytes of a killed run"));
    platform::file_ptr held;
    std::optional<std::string> again = create_work_file(dir / "GAME.EXE", &held);
    ASSERT_TRUE(again && held);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(testing_support::listing(dir.path()).size(), 1u);

    // Held open by a run still going: another name, and the held one stays.
    std::optional<std::string> other = create_work_file(target);
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *first);
    EXPECT_TRUE(platform::file_exists(*first));
    held.reset();
    EXPECT_EQ(dir.read(name), ""); // made afresh

    // Another target, another name; a missing directory gives none.
    EXPECT_NE(create_work_file(dir / "data.pak").value_or(*first), *first);
    EXPECT_FALSE(create_work_file(dir / "missing\\x.bin"));
}

} // namespace
