#include "ldl/ldl.h"

#include <gtest/gtest.h>

namespace {

struct fill_case_t {
    const char* text;
    std::initializer_list<std::string_view> values;
    const char* expected;
    std::size_t placeholders;
};

TEST(ScriptTexts, PlaceholdersAreFilledInOrderAndNothingElseIsAFormat)
{
    const fill_case_t cases[] = {
        {"Patch %s to %s", {"1.0", "1.1"}, "Patch 1.0 to 1.1", 2},
        {"no placeholder", {"x"}, "no placeholder", 0},
        {"%s%s%s", {"a", "b"}, "ab", 3},              // more placeholders than values: the rest stand for nothing
        {"%s", {"a", "b", "c"}, "a", 1},              // fewer: the other values are unused
        {"100%% done, %s", {"ok"}, "100% done, ok", 1},
        {"%d %x %n %p %08X", {"a"}, "%d %x %n %p %08X", 0}, // printf conversions stay text
        {"trailing %", {}, "trailing %", 0},
        {"%%s is literal", {"v"}, "%s is literal", 0},
        {"%s", {"%s%n"}, "%s%n", 1},                 // a value is never scanned again
        {"", {"a"}, "", 0},
    };
    for (const fill_case_t& c : cases) {
        EXPECT_EQ(ldl_fill_text(c.text, c.values), c.expected) << c.text;
        EXPECT_EQ(ldl_count_placeholders(c.text), c.placeholders) << c.text;
    }
}

TEST(ScriptTexts, BytesAboveAsciiPassThrough)
{
    const std::string text = "\x82\xa0%s\x83\x41";
    EXPECT_EQ(ldl_fill_text(text, {"C:\\Games"}), "\x82\xa0" "C:\\Games\x83\x41");
}

} // namespace
