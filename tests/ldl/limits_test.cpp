// Hostile shapes of script: deep and nameless blocks, and the limits that
// keep reading them finite and cheap.
#include "ldl_test_util.h"

#include "ldl/internal.h"

#include <gtest/gtest.h>

#include <utility>

using ldl_test::Scripts;
using ldl_test::shape;

namespace {

std::string repeat(const std::string& s, std::size_t n)
{
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

struct depth_case {
    const char* what;
    std::string text;
    std::size_t depth;  // of the deepest block read
    const char* absent; // a block written after the refused header
    std::uint32_t line; // of the refused header; 0 when nothing is refused
};

const std::string dots32 = "a" + repeat(".a", ldl_max_depth - 1);

const depth_case depth_cases[] = {
    // Each ". {" opens a nameless block inside a nameless block: two levels.
    {"nameless levels", "x {\n" + repeat(". {\n", 30000), 31, nullptr, 17},
    {"nameless levels, closed", "x {\n" + repeat(". {\n", 16) + repeat("}\n", 17) + "after { }\n", 31, "after", 17},
    {"template-only headers", repeat(": {\n", 40), ldl_max_depth, nullptr, 33},
    {"named levels", repeat("b {\n", 33) + repeat("}\n", 33) + "after { }\n", ldl_max_depth, "after", 33},
    {"dotted name at the limit", dots32 + " { }\nafter { }\n", ldl_max_depth, nullptr, 0},
    {"dotted name past the limit", "first { }\n" + dots32 + ".a { }\nafter { }\n", 1, "after", 2},
    {"dotted name inside blocks", "a {\nb {\nc" + repeat(".c", 30) + " { }\n}\n}\nafter { }\n", 2, "after", 3},
};

void PrintTo(const depth_case& c, std::ostream* os) { *os << c.what; }

class Depth : public testing::TestWithParam<depth_case> {};

TEST_P(Depth, ReadingStopsAtTheLimit)
{
    const depth_case& c = GetParam();
    Scripts s;
    ASSERT_TRUE(s.open_text(c.text)) << c.what;
    EXPECT_EQ(shape(s.script.get()).depth, c.depth) << c.what;
    if (c.absent) {
        EXPECT_FALSE(s.block(c.absent)) << c.what;
    }
    if (c.line == 0) {
        EXPECT_TRUE(s.script->problems.empty()) << c.what;
        return;
    }
    ASSERT_EQ(s.script->problems.size(), 1u) << c.what;
    const ldl_problem_t& p = s.script->problems[0];
    EXPECT_EQ(p.file, s.dir / "main.ldl") << c.what;
    EXPECT_EQ(p.line, c.line) << c.what;
    EXPECT_NE(p.message.find(std::to_string(ldl_max_depth)), std::string::npos) << c.what << ": " << p.message;
}

INSTANTIATE_TEST_SUITE_P(Limits, Depth, testing::ValuesIn(depth_cases));

TEST(Limits, RefusedDottedNameCreatesNothing)
{
    Scripts s;
    ASSERT_TRUE(s.open_text("first { }\nnew" + repeat(".a", ldl_max_depth) + " { }\n"));
    EXPECT_FALSE(s.block("new"));
    EXPECT_EQ(shape(s.script.get()).blocks, 1u);
}

TEST(Limits, BlocksGrowWithTheText)
{
    // A file of 1 MiB may hold 4096 blocks and one for every 16 bytes: one
    // short of that in sibling blocks, then a dotted header of three new
    // blocks, which is refused whole.
    const std::size_t size = 1u << 20, allowed = ldl_free_blocks + size / ldl_text_per_block;
    std::string text;
    for (std::size_t i = 0; i + 1 < allowed; ++i)
        text += "b" + std::to_string(i) + " { }\n";
    text += "x.y.z { }\nafter { }\n";
    while (text.size() < size)
        text += std::string(std::min<std::size_t>(size - text.size(), 64) - 1, '#') + "\n";
    ASSERT_EQ(text.size(), size);
    Scripts s;
    ASSERT_TRUE(s.open_text(text));
    EXPECT_EQ(shape(s.script.get()).blocks, allowed - 1);
    EXPECT_FALSE(s.block("x"));
    EXPECT_FALSE(s.block("after"));
    ASSERT_EQ(s.script->problems.size(), 1u);
    EXPECT_EQ(s.script->problems[0].line, allowed);
    EXPECT_NE(s.script->problems[0].message.find("16 bytes"), std::string::npos) << s.script->problems[0].message;
}

// Index entries looked at while reading `n` copies of `unit` inside a block.
std::uint64_t probes(const std::string& unit, std::size_t n)
{
    Scripts s;
    EXPECT_TRUE(s.open_text("x {\n" + repeat(unit, n) + "}\n"));
    return s.script ? s.script->store->probes : 0;
}

TEST(Limits, NamelessBlocksCostNoMoreThanNamedOnes)
{
    // Each unit makes blocks whose full name is "x" (nameless blocks take
    // their parent's), or their dotted parts below such blocks.
    // Each unit makes a dozen lookups and insertions of a few entries each,
    // at any size; a scan of the blocks of one name would look at thousands.
    for (const char* unit : {": { . { } }\n", ". { }\n", ": { : { } }\n", ": { a.b { } }\n", ". { .. { } }\n"})
        for (std::size_t n : {2000, 8000}) {
            std::uint64_t seen = probes(unit, n);
            EXPECT_LT(seen, 64 * n) << unit << n << " times";
        }
}

TEST(Limits, ImportLimitsAreReported)
{
    Scripts s;
    for (std::size_t i = 0; i <= ldl_max_import_depth + 1; ++i)
        s.write("f" + std::to_string(i) + ".ldl", "import \"f" + std::to_string(i + 1) + ".ldl\"\nb { }");
    std::string big = "big { }";
    big.resize(ldl_max_file_size + 1, ' ');
    s.write("big.ldl", big);
    ASSERT_TRUE(s.open_text("m { }\n\nimport \"f1.ldl\"\nimport \"big.ldl\"\n"));
    ASSERT_EQ(s.script->problems.size(), 2u);
    // The chain's last readable file names the import that went too deep.
    const ldl_problem_t& deep = s.script->problems[0];
    EXPECT_EQ(deep.file, s.dir / ("f" + std::to_string(ldl_max_import_depth) + ".ldl"));
    EXPECT_EQ(deep.line, 1u);
    EXPECT_NE(deep.message.find("f" + std::to_string(ldl_max_import_depth + 1) + ".ldl"), std::string::npos)
        << deep.message;
    const ldl_problem_t& size = s.script->problems[1];
    EXPECT_EQ(size.file, s.dir / "main.ldl");
    EXPECT_EQ(size.line, 4u);
    EXPECT_NE(size.message.find("big.ldl"), std::string::npos) << size.message;
}

TEST(Limits, ProblemsAreFewWhateverTheFile)
{
    // Every import past the file count is refused; only the first ones are
    // kept as problems.
    Scripts s;
    std::string main = "m { }\n";
    for (std::size_t i = 0; i < 3 * ldl_max_files; ++i)
        main += "import \"missing" + std::to_string(i) + ".ldl\"\n";
    ASSERT_TRUE(s.open_text(main));
    EXPECT_EQ(s.script->loaded_files.size(), ldl_max_files);
    EXPECT_GE(s.script->problems.size(), 1u);
    EXPECT_LE(s.script->problems.size(), ldl_max_problems);
}

} // namespace
