/*
 * Checks how blocks, attributes and numbered series are found in a script once it has been read. A
 * lookup tries the block itself, then its templates, depth first with the newest template first,
 * and an empty template entry ends it. Walks over children and attributes follow the same order
 * and leave out names already shown. Numbered series draw on the same entries but hand them out by
 * number. Expected lists therefore run against the order of the text wherever entries are visited
 * newest first.
 */
#include "ldl_test_util.h"

#include <gtest/gtest.h>

using ldl_test::attr_names;
using ldl_test::child_names;
using ldl_test::opt;
using ldl_test::Scripts;

namespace {

using names = std::vector<std::string>;

// A null script, block, path, name or prefix gives null or no visits, so callers can chain a
// lookup into the next one without checking between them.
TEST(Queries, NoneInNoneOut)
{
    Scripts s;
    ASSERT_TRUE(s.open_text("g { string a \"1\" }"));
    EXPECT_EQ(ldl_find_block(nullptr, "g"), nullptr);
    EXPECT_EQ(ldl_find_block(s.script.get(), nullptr), nullptr);
    EXPECT_EQ(ldl_get_attr(nullptr, "a"), nullptr);
    EXPECT_EQ(ldl_get_attr(s.block("g"), nullptr), nullptr);
    EXPECT_EQ(ldl_block_name(nullptr), nullptr);
    EXPECT_EQ(ldl_next_numbered_block(nullptr, nullptr, "copy"), nullptr);
    EXPECT_EQ(ldl_next_numbered_attr(s.block("g"), nullptr, nullptr), nullptr);
    // The visitor is null too, so the walk has to end before calling it.
    ldl_for_each_child(nullptr, nullptr, nullptr);
    EXPECT_TRUE(child_names(nullptr).empty());
}

TEST(Queries, FindBlockFoldsCase)
{
    Scripts s;
    ASSERT_TRUE(s.open_text("global_strings { string szOk \"OK\" }\nswitch.string_e { }"));
    EXPECT_EQ(s.block("GLOBAL_STRINGS"), s.block("global_strings"));
    // The answer has the script's spelling, not the query's, and only the last part of the path.
    EXPECT_STREQ(ldl_block_name(s.block("Switch.String_E")), "string_e");
    EXPECT_EQ(s.block("switch.string_g"), nullptr);
    EXPECT_EQ(s.block("nothing"), nullptr);
}

TEST(Queries, OwnValueWinsOverTemplate)
{
    Scripts s;
    ASSERT_TRUE(s.open_text("t { string icon \"t.ico\" string x \"tx\" }\nb:t { string x \"bx\" }"));
    EXPECT_EQ(s.get("b", "icon"), "t.ico");
    EXPECT_EQ(s.get("b", "x"), "bx");
    // Here the template's value is visible first and b gets its own by a later reopening. The
    // block's own value wins whatever the order in time.
    Scripts later;
    ASSERT_TRUE(later.open_text("t { string icon \"t.ico\" }\nb:t { }\nb:t { string icon \"b.ico\" }"));
    EXPECT_EQ(later.get("b", "icon"), "b.ico");
}

TEST(Queries, TemplateChildren)
{
    Scripts s;
    ASSERT_TRUE(s.open_text("t { x { string v \"from t\" } y { } }\nb:t { z { } y { string v \"own\" } }"));
    // A dotted path passes through the template.
    const ldl_block_t* x = s.block("b.x");
    ASSERT_TRUE(x);
    // The inherited child is the template's block itself, not a copy, so its full name starts with
    // t.
    EXPECT_EQ(ldl_full_name(x), "t.x");
    EXPECT_EQ(s.get("b.y", "v"), "own");
    // Own children newest first, then inherited ones not shown yet.
    EXPECT_EQ(child_names(s.block("b")), (names{"b.y", "b.z", "t.x"}));
    // A path whose first block does not exist resolves to nothing.
    EXPECT_EQ(s.block("c.x"), nullptr);
}

TEST(Queries, ResolutionOrderIsDepthFirstNewestTemplateFirst)
{
    Scripts s;
    // b's templates: t2 (named last, searched first), then t1; t2 has u.
    ASSERT_TRUE(s.open_text("u { string a_u \"1\" string k \"u\" }\n"
                            "t1 { string a_t1 \"1\" string k \"t1\" }\n"
                            "t2:u { string a_t2 \"1\" }\n"
                            "b:t1:t2 { string a_b \"1\" }"));
    // After b comes t2, then t2's own template u, and only then t1. Within u the newest attribute,
    // k, comes first. The k of t1 is dropped because u has already shown one.
    EXPECT_EQ(attr_names(s.block("b")), (names{"a_b=1", "a_t2=1", "k=u", "a_u=1", "a_t1=1"}));
    // t1 is a direct template of b, yet u wins because it is reached through t2, which is searched
    // first.
    EXPECT_EQ(s.get("b", "k"), "u");
}

TEST(Queries, EmptyEntryEndsTheSearch)
{
    Scripts s;
    // The second header without ":" puts an empty entry before t.
    ASSERT_TRUE(s.open_text("t { string a \"t\" }\nb:t { }\nb { }\nc { }\nc:t { }"));
    // b's list is the empty entry, then t, so the search ends before t. For c the order is
    // reversed and t is found first.
    EXPECT_EQ(s.get("b", "a"), std::nullopt);
    EXPECT_EQ(s.get("c", "a"), "t");
}

TEST(Queries, TemplateLoopsEnd)
{
    Scripts s;
    // A loop needs a reopening, since a header can only name blocks that exist already: a gets b
    // as template the second time it is opened, and self gets itself.
    ASSERT_TRUE(s.open_text("a { string x \"a\" }\nb:a { string y \"b\" kid { } }\na:b { }\nself { }\nself:self { }"));
    EXPECT_EQ(s.get("a", "y"), "b");
    EXPECT_EQ(s.get("a", "missing"), std::nullopt);
    EXPECT_EQ(s.get("b", "missing"), std::nullopt);
    EXPECT_EQ(s.get("self", "missing"), std::nullopt);
    EXPECT_EQ(child_names(s.block("a")), (names{"b.kid"}));
    // Both paths end at the one kid block, which belongs to b.
    EXPECT_EQ(s.block("a.kid"), s.block("b.kid"));
    EXPECT_EQ(s.block("a.nothing"), nullptr);
}

TEST(Queries, ExponentialTemplateGraphsEnd)
{
    // Each level names both blocks of the level below: 2^60 paths.
    std::string text = "l0a { }\nl0b { }\n";
    for (int i = 1; i <= 60; ++i)
        for (char c : {'a', 'b'})
            text += "l" + std::to_string(i) + c + ":l" + std::to_string(i - 1) + "a:l" + std::to_string(i - 1) + "b { }\n";
    Scripts s;
    ASSERT_TRUE(s.open_text(text));
    // A name that is nowhere is the worst case, as no hit ends the search early. Following every
    // path would not finish, so blocks reached by several paths must not be searched anew each
    // time.
    EXPECT_EQ(s.get("l60a", "missing"), std::nullopt);
    EXPECT_EQ(s.block("l60a.missing"), nullptr);
}

// Templates are not nesting: a chain of 2000 is followed to its end although blocks may nest only
// 32 deep.
TEST(Queries, LongTemplateChain)
{
    std::string text = "c0 { string deep \"yes\" }\n";
    for (int i = 1; i <= 2000; ++i)
        text += "c" + std::to_string(i) + ":c" + std::to_string(i - 1) + " { }\n";
    Scripts s;
    ASSERT_TRUE(s.open_text(text));
    EXPECT_EQ(s.get("c2000", "deep"), "yes");
}

// Collects a series by handing each result back as the cursor for the next call; null starts the
// series and null ends it. The loop ends because each step moves to a higher number.
std::vector<std::string> numbered_blocks(const ldl_block_t* b, const char* prefix)
{
    std::vector<std::string> out;
    for (const ldl_block_t* c = ldl_next_numbered_block(b, nullptr, prefix); c; c = ldl_next_numbered_block(b, c, prefix))
        out.emplace_back(c->name);
    return out;
}

// The same walk for attributes. It keeps names rather than values, so that tests can see which
// spelling was chosen.
std::vector<std::string> numbered_attrs(const ldl_block_t* b, const char* prefix)
{
    std::vector<std::string> out;
    for (const ldl_attr_t* a = ldl_next_numbered_attr(b, nullptr, prefix); a; a = ldl_next_numbered_attr(b, a, prefix))
        out.emplace_back(a->name);
    return out;
}

TEST(Numbered, AscendingWithGaps)
{
    Scripts s;
    ASSERT_TRUE(s.open_text("f { copy_3 { } copy_10 { } copy_1 { } copy_7 { } other { } copyx_2 { } }"));
    // The order is by number, not by text, which would put copy_10 before copy_3. Missing numbers
    // are stepped over, and copyx_2 is out because "copy" is not followed by "_".
    EXPECT_EQ(numbered_blocks(s.block("f"), "copy"), (names{"copy_1", "copy_3", "copy_7", "copy_10"}));
    EXPECT_EQ(numbered_blocks(s.block("f"), "COPY"), (names{"copy_1", "copy_3", "copy_7", "copy_10"}));
}

TEST(Numbered, SameNumberFirstVisitedWins)
{
    Scripts s;
    ASSERT_TRUE(s.open_text("f { copy_1 { } copy_01 { } copy_2 { } }"));
    // copy_1 and copy_01 both count as 1. Children are visited newest first, so copy_01 is met
    // first and hides the other.
    EXPECT_EQ(numbered_blocks(s.block("f"), "copy"), (names{"copy_01", "copy_2"}));
}

TEST(Numbered, PrefixNeedsUnderscore)
{
    Scripts s;
    // shortcut_1_5 counts as 5 and so follows shortcut_2, and -1 sorts before 0. The names
    // shortcut and shortcuts_1 lack the "_" right after the prefix.
    ASSERT_TRUE(s.open_text("m { string shortcut \"0\" string shortcuts_1 \"1\" string shortcut_2 \"2\" "
                            "string szQA_1 \"q\" string szQAout_1 \"o\" string shortcut_x \"x\" string shortcut_-1 \"m\" "
                            "string shortcut_1_5 \"15\" }"));
    // shortcut_x counts as 0; the number follows the last "_".
    EXPECT_EQ(numbered_attrs(s.block("m"), "shortcut"), (names{"shortcut_-1", "shortcut_x", "shortcut_2", "shortcut_1_5"}));
    EXPECT_EQ(numbered_attrs(s.block("m"), "szQA"), (names{"szQA_1"}));
}

TEST(Numbered, InheritedEntriesJoinTheSeries)
{
    Scripts s;
    ASSERT_TRUE(s.open_text("t { string szQA_2 \"t2\" string szQA_1 \"t1\" }\nb:t { string szQA_1 \"b1\" string szQA_3 \"b3\" }"));
    const ldl_block_t* b = s.block("b");
    std::vector<std::string> values;
    for (const ldl_attr_t* a = ldl_next_numbered_attr(b, nullptr, "szQA"); a; a = ldl_next_numbered_attr(b, a, "szQA"))
        values.emplace_back(a->value);
    // Number 1 exists in both blocks and b's own is met first; number 2 comes from t and falls
    // between b's own 1 and 3.
    EXPECT_EQ(values, (names{"b1", "t2", "b3"}));
}

TEST(Visitors, ZeroStopsAtOnce)
{
    Scripts s;
    // Both b and t have children and attributes, so a stop that ended only the walk of b's own
    // entries would still show up as a second call.
    ASSERT_TRUE(s.open_text("t { c { } string b \"2\" }\nb:t { a { } b { } string a \"1\" string c \"3\" }"));
    int calls = 0;
    ldl_for_each_child(
        s.block("b"),
        [](const ldl_block_t*, void* ctx) -> std::uint32_t {
            ++*static_cast<int*>(ctx);
            return 0;
        },
        &calls);
    EXPECT_EQ(calls, 1);
    calls = 0;
    ldl_for_each_attr(
        s.block("b"),
        [](const ldl_attr_t*, void* ctx) -> std::uint32_t {
            ++*static_cast<int*>(ctx);
            return 0;
        },
        &calls);
    EXPECT_EQ(calls, 1);
}

TEST(GlobalString, ReadsThePatchScript)
{
    // The patch script is state shared by the whole program, so the test starts by clearing it
    // instead of relying on what ran before.
    ldl_set_patch_script(nullptr);
    EXPECT_EQ(global_string("szCancel"), nullptr);
    Scripts none;
    ASSERT_TRUE(none.open_text("other { }"));
    // Only a raw pointer is handed over; the Scripts object still owns the script and must outlive
    // its use here.
    ldl_set_patch_script(none.script.get());
    EXPECT_EQ(global_string("szCancel"), nullptr);
    Scripts s;
    ASSERT_TRUE(s.open_text("base { string szCancel \"Cancel\" }\nglobal_strings:base { string szOk \"OK\" }"));
    ldl_set_patch_script(s.script.get());
    EXPECT_EQ(opt(global_string("szok")), "OK");
    // global_string resolves through templates like any other lookup: szCancel is set only in
    // base.
    EXPECT_EQ(opt(global_string("szCancel")), "Cancel");
    EXPECT_EQ(global_string("szNone"), nullptr);
    EXPECT_EQ(global_string(nullptr), nullptr);
    // s is destroyed when the test returns, so the shared pointer is cleared first.
    ldl_set_patch_script(nullptr);
}

} // namespace
