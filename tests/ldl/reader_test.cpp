/*
 * Checks what reading script text produces: the values that resolve, the links between blocks, the
 * template lists, the files that imports pull in, and the points where reading stops. The table
 * cases each write one main.ldl and look up one attribute, while the later tests follow block
 * pointers or the loaded_files list directly. Blocks and template entries are linked newest first,
 * so expected orders run against the text. Some errors cost only one item and others end the file,
 * which is why many scripts place a last block after the bad spot and test whether it exists.
 */
#include "ldl_test_util.h"

#include "platform/files.h"

#include <gtest/gtest.h>

using ldl_test::Scripts;

namespace {

// Expected where nothing resolves. A missing block and a missing attribute look alike here, as
// looking up an attribute in a null block gives null.
const std::nullopt_t none = std::nullopt;

// One row of the table: a script, the place to look and the value to find there.
struct value_case {
    const char* what;
    // A std::string and not a C string, because one row has a nul byte in the middle and the text
    // after it must reach the file.
    std::string text;
    const char* path;
    const char* attr;
    // none means that no value is set, which is not the same as a value with no characters.
    std::optional<std::string> expected;
};

// One file each; the value that the block and attribute resolve to.
const value_case value_cases[] = {
    {"keywords and names fold case", "BLOCK {\n STRING a \"1\"\n}\nblock { String b \"2\" }", "Block", "b", "2"},
    {"reopened block keeps earlier values", "g { string a \"1\" }\nG { string b \"2\" }", "g", "a", "1"},
    {"last definition wins", "g { string a \"1\" string A \"2\" }", "g", "a", "2"},
    {"unquoted value sets nothing", "g { string a value string b \"2\" }", "g", "a", none},
    {"parse goes on after an unquoted value", "g { string a value string b \"2\" }", "g", "b", "2"},
    {"a value of } leaves the block open", "g { string a }\nstring b \"2\" }", "g", "b", "2"},
    {"continuation after the opening quote", "g { string a \"\\\r\nabc\r\ndef\" }", "g", "a", "abc\r\ndef"},
    {"continuation drops the rest of the line", "g { string a \"ab\\  junk\nc\" }", "g", "a", "abc"},
    {"continuation stops at the closing quote", "g { string a \"ab\\ \" string b \"x\" }", "g", "b", "x"},
    {"escape table", "g { string a \"\\a\\b\\f\\n\\r\\t\\v\\\"\\\\\" }", "g", "a", "\a\b\f\n\r\t\v\"\\"},
    {"unknown escapes vanish", "g { string a \"1\\q2\\x3\\z\" }", "g", "a", "123"},
    {"line ends stay in values", "g { string a \"1\r\n2\n3\" }", "g", "a", "1\r\n2\n3"},
    {"comment after a value", "g { string a \"1\"# string a \"2\"\n}", "g", "a", "1"},
    {"hash inside quotes is text", "g { string a \"#1\" }", "g", "a", "#1"},
    {"CR ends a comment", "g { # c\rstring a \"1\" }", "g", "a", "1"},
    {"CR ends a cut header's line", "g#x\r{ string a \"1\" }", "g", "a", "1"},
    {"comment at the end of a CR line", "g { string a \"1\"# x\rstring a \"2\"\r}\r", "g", "a", "2"},
    {"continuation ends at a CR", "g { string a \"ab\\ junk\rc\" }", "g", "a", "abc"},
    {"continuation through CR LF", "g { string a \"ab\\ junk\r\nc\" }", "g", "a", "abc"},
    {"hash cuts a header and its line", "g#x {\n{ string a \"1\" }", "g", "a", "1"},
    {"dollar stops the file", "g { string a \"1\"\n$\nstring b \"2\" }", "g", "b", none},
    {"blocks left open by dollar stay", "g { string a \"1\"\n$", "g", "a", "1"},
    {"nul ends the text", std::string("g { string a \"1\" }") + '\0' + "h { string b \"2\" }", "h", "b", none},
    {"dotted header makes the parent", "switch.string_e { string file \"e.ldl\" }", "switch.string_e", "file", "e.ldl"},
    {"nested header under a block", "a { b { string x \"1\" } }", "a.b", "x", "1"},
    {"dotted and nested headers meet", "a { b { string x \"1\" } }\na.b { string y \"2\" }", "a.b", "x", "1"},
    {"header without a brace stops the file", "g { string a \"1\" }\nh\nstring x \"2\"\ni { }", "i", "x", none},
    {"brace glued to a name is one token", "x { }\ng{ string a \"1\" }", "g{", "a", none},
    {"import inside a block is skipped", "g { import \"x.ldl\" string a \"1\" }", "g", "a", "1"},
    {"template keyword is skipped", "t { string a \"1\" }\ntemplate g:t { }", "g", "a", "1"},
    {"closing brace at the top stops the file", "f { }\n}\ng { string a \"1\" }", "g", "a", none},
    {"unterminated quote runs to the end", "g { string a \"1\n} h { }", "g", "a", "1\n} h { }"},
    {"quoted names keep their quotes", "g { string \"a\" \"1\" }", "g", "\"a\"", "1"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// value_case. Failures then show the row's label.
void PrintTo(const value_case& c, std::ostream* os) { *os << c.what; }

class Values : public testing::TestWithParam<value_case> {};

// Each row needs at least one top-level block, since a file without one gives no script and fails
// the first check. That is why the row with the name "g{" begins with "x { }": the lookup then
// fails on the name and not for want of a script.
TEST_P(Values, Resolve)
{
    const value_case& c = GetParam();
    Scripts s;
    ASSERT_TRUE(s.open_text(c.text)) << c.what;
    EXPECT_EQ(s.get(c.path, c.attr), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Reader, Values, testing::ValuesIn(value_cases));

TEST(Reader, NoTopLevelBlockGivesNoScript)
{
    // In two of these texts a block g does follow, but a bare attribute or a $ at the top level
    // ends the reading before g is made.
    for (const char* text : {"# only a comment\n# and another", "string a \"1\"\ng { string b \"2\" }", "", "$ g { }",
                             "   \r\n\t"}) {
        Scripts s;
        EXPECT_EQ(s.open_text(text), nullptr) << text;
    }
    Scripts s;
    EXPECT_EQ(ldl_open((s.dir / "missing.ldl").c_str()), nullptr);
    EXPECT_EQ(ldl_open(nullptr), nullptr);
}

TEST(Reader, TreeShape)
{
    Scripts s;
    // "D { }" folds to the d that the dotted header made, so it reopens that block and adds no
    // third one at the top.
    ASSERT_TRUE(s.open_text("a { b { } c { } }\nd.e.f { }\nD { }"));
    const ldl_block_t* a = s.block("a");
    ASSERT_TRUE(a);
    // Children and top-level blocks newest first.
    ASSERT_TRUE(a->children && a->children->next_sibling);
    EXPECT_EQ(ldl_full_name(a->children), "a.c");
    // A block stores only its own part of the name; ldl_full_name gives the whole path.
    EXPECT_EQ(a->children->next_sibling->name, "b");
    EXPECT_EQ(a->children->parent, a);
    const ldl_block_t* f = s.block("D.E.F");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->name, "f");
    EXPECT_EQ(ldl_full_name(f), "d.e.f");
    ASSERT_TRUE(f->parent && f->parent->parent);
    EXPECT_EQ(ldl_full_name(f->parent), "d.e");
    EXPECT_EQ(f->parent->parent, s.block("d"));
    // d was made after a and so heads the list. Reopening a block does not move it or add it
    // again.
    EXPECT_EQ(s.script->top_level, s.block("d"));
    EXPECT_EQ(s.script->top_level->next_sibling, a);
    EXPECT_EQ(s.script->top_level->next_sibling->next_sibling, nullptr);
    // Intermediate blocks have no templates; opened blocks one empty entry.
    EXPECT_EQ(f->parent->templates, nullptr);
    // f was opened by a header without ":", which leaves an entry whose block is null. The block
    // d.e was only passed through on the way to f and got none.
    ASSERT_TRUE(f->templates);
    EXPECT_EQ(f->templates->block, nullptr);
}

TEST(Reader, TemplateListsNewestFirst)
{
    Scripts s;
    ASSERT_TRUE(s.open_text("t1 { }\nt2 { }\nb:t1:nothing:t2 { }\nc { }\nc:t1 { }"));
    const ldl_block_t* b = s.block("b");
    ASSERT_TRUE(b && b->templates && b->templates->next);
    EXPECT_EQ(b->templates->block, s.block("t2"));
    EXPECT_EQ(b->templates->next->block, s.block("t1"));
    // The unknown name "nothing" leaves no entry at all, not even an empty one, so the search goes
    // from t2 straight on to t1.
    EXPECT_EQ(b->templates->next->next, nullptr);
    // A reopening adds at the front: t1, then the empty entry of the first header.
    const ldl_block_t* c = s.block("c");
    ASSERT_TRUE(c->templates && c->templates->next);
    EXPECT_EQ(c->templates->block, s.block("t1"));
    EXPECT_EQ(c->templates->next->block, nullptr);
    // A new block's templates are looked up before it joins the index: it
    // cannot name itself. Its dotted parts, made before, can be named.
    Scripts u;
    ASSERT_TRUE(u.open_text("self:self { }\na.b:a { }"));
    // The list is null rather than one empty entry: the header did have a ":", but its name found
    // no block.
    EXPECT_EQ(u.block("self")->templates, nullptr);
    ASSERT_TRUE(u.block("a.b")->templates);
    EXPECT_EQ(u.block("a.b")->templates->block, u.block("a"));
}

TEST(Reader, ImportsMergeRelativeToTheImportingFile)
{
    Scripts s;
    s.write("sub/string.ldl", "global_strings { string szA \"base\" string szB \"base\" }\nfilecopy { }");
    // string_e.ldl names "string.ldl" without a directory and it is found in sub, beside the
    // importing file and not beside main.ldl.
    s.write("sub/string_e.ldl",
            "import \"string.ldl\"\nimport \"missing.ldl\"\nglobal_strings { string szB \"english\" }\nfilecopy.copy_0 { }");
    s.write("main.ldl", "import \"sub/string_e.ldl\"\nglobal_strings { string szC \"main\" }");
    ASSERT_TRUE(s.open());
    EXPECT_EQ(s.get("global_strings", "szA"), "base");
    // An import is read at the place where it stands. string.ldl sets "base" first, then
    // string_e.ldl goes on and overwrites it.
    EXPECT_EQ(s.get("global_strings", "szB"), "english");
    EXPECT_EQ(s.get("global_strings", "szC"), "main");
    EXPECT_TRUE(s.block("filecopy.copy_0"));
    // The fourth entry is missing.ldl: a file that can't be opened still takes a place in the
    // list.
    ASSERT_EQ(s.script->loaded_files.size(), 4u);
    EXPECT_EQ(s.script->loaded_files[0], s.dir / "main.ldl");
    // The import's forward slash is stored as a backslash, while the directory of the opening file
    // stays as it was given.
    EXPECT_EQ(s.script->loaded_files[1], s.dir / "sub\\string_e.ldl");
    EXPECT_EQ(s.script->loaded_files[2], s.dir / "sub\\string.ldl");
}

TEST(Reader, EachFileIsReadOnce)
{
    Scripts s;
    // Each read adds one child; a second reading of a file would show.
    s.write("a.ldl", "import \"b.ldl\"\nimport \"A.LDL\"\nimport \"./a.ldl\"\nimport \"sub/../a.ldl\"\nn.a { }");
    // b.ldl imports both its importer and itself, so the two files form a loop that only the check
    // for files already read can end.
    s.write("b.ldl", "import \"a.ldl\"\nimport \"b.ldl\"\nn.b { }");
    ASSERT_TRUE(s.open("a.ldl"));
    // b.ldl is read in full before a.ldl gets to its own block. n.b is therefore the older child
    // and comes last.
    EXPECT_EQ(ldl_test::child_names(s.block("n")), (std::vector<std::string>{"n.a", "n.b"}));
    // The other case, the "./" and the "sub/../" in a.ldl are all recognised as the same file,
    // although sub does not exist.
    EXPECT_EQ(s.script->loaded_files.size(), 2u);
}

TEST(Reader, UnquotedImportNamesNoFile)
{
    Scripts s;
    s.write("b.ldl", "b { }");
    ASSERT_TRUE(s.open_text("import b.ldl\na { }"));
    EXPECT_TRUE(s.block("a"));
    EXPECT_FALSE(s.block("b"));
    // The bare word is not taken for a block header either; it is dropped and reading goes on with
    // a.
    EXPECT_FALSE(s.block("b.ldl"));
}

TEST(Reader, DeepImportChainEnds)
{
    Scripts s;
    // Has to stay above ldl_max_import_depth + 1. Otherwise the block expected to be absent would
    // be absent for want of a file, not because of the limit.
    const int files = 100;
    for (int i = 0; i < files; ++i)
        s.write("f" + std::to_string(i) + ".ldl",
                "import \"f" + std::to_string(i + 1) + ".ldl\"\nb" + std::to_string(i) + " { }");
    ASSERT_TRUE(s.open("f0.ldl"));
    // f0.ldl is opened at depth 0, so the file numbered with the limit is the last one read. Its
    // block stands after the refused import, which shows that the refusal does not end the
    // importing file.
    EXPECT_TRUE(s.block(("b" + std::to_string(ldl_max_import_depth)).c_str()));
    EXPECT_FALSE(s.block(("b" + std::to_string(ldl_max_import_depth + 1)).c_str()));
}

TEST(Reader, FileCountAndSizeBounds)
{
    Scripts s;
    // main and 1100 imports: the files past the count are not read.
    std::string main;
    // The number of imports must exceed ldl_max_files for the bound to be reached.
    for (std::size_t i = 0; i < 1100; ++i) {
        s.write("f" + std::to_string(i) + ".ldl", "b" + std::to_string(i) + " { }");
        main += "import \"f" + std::to_string(i) + ".ldl\"\n";
    }
    ASSERT_TRUE(s.open_text(main));
    EXPECT_EQ(s.script->loaded_files.size(), ldl_max_files);
    // main.ldl takes one of the places and numbering starts at 0. With a limit of 4, say, the
    // files read would be main, f0, f1 and f2, and 2 is 4 - 2.
    EXPECT_TRUE(s.block(("b" + std::to_string(ldl_max_files - 2)).c_str()));
    EXPECT_FALSE(s.block(("b" + std::to_string(ldl_max_files - 1)).c_str()));

    // A file of the largest size is read; one byte more and it is not.
    Scripts t;
    std::string fits = "fits { }";
    // Padding with spaces sets the exact size without changing what the text means.
    fits.resize(ldl_max_file_size, ' ');
    std::string over = "over { }";
    over.resize(ldl_max_file_size + 1, ' ');
    t.write("fits.ldl", fits);
    t.write("over.ldl", over);
    ASSERT_TRUE(t.open_text("import \"fits.ldl\"\nimport \"over.ldl\"\nmain { }"));
    EXPECT_TRUE(t.block("fits"));
    EXPECT_FALSE(t.block("over"));
    // The block follows both imports, so an import refused for its size does not stop the file
    // that names it.
    EXPECT_TRUE(t.block("main"));
}

TEST(Reader, ImportAliasesThatGrowEnd)
{
    // Two imports of ever longer spellings of the same file would double
    // the work at each level without the bounds.
    Scripts s;
    s.write("a.ldl", "import \"x/../a.ldl\"\nimport \"x//..//a.ldl\"\nimport \"a.ldl/.\"\nblock { }");
    ASSERT_TRUE(s.open("a.ldl"));
    // Only an upper bound is checked, as the spellings that count as separate files are not the
    // point. The main result is that opening returns at all.
    EXPECT_LE(s.script->loaded_files.size(), ldl_max_files);
}

TEST(Reader, NameLimits)
{
    const std::string n255(255, 'n'), n256(256, 'n');
    Scripts s;
    // Holds names on both sides of the limit: an attribute and a block of 255 bytes that are kept,
    // then an attribute and a block of 256 that are not.
    ASSERT_TRUE(s.open_text(n255 + " { string " + n255 + " \"1\" string " + n256 + " \"2\" string b \"3\" }\n" + n256 +
                            " { string c \"4\" }\nlast { }"));
    const ldl_block_t* b = s.block(n255.c_str());
    ASSERT_TRUE(b);
    EXPECT_EQ(ldl_test::opt(ldl_get_attr(b, n255.c_str())), "1");
    // An over-long attribute name sets nothing; the block goes on.
    EXPECT_EQ(ldl_get_attr(b, n256.c_str()), nullptr);
    // b stands after the refused attribute in the same block, so finding it shows that only that
    // attribute was lost.
    EXPECT_EQ(ldl_test::opt(ldl_get_attr(b, "b")), "3");
    // An over-long block name ends the file.
    EXPECT_EQ(ldl_get_attr(b, "c"), nullptr);
    EXPECT_FALSE(s.block("last"));

    // The full name counts: a.<253 bytes> is 255, a.<254 bytes> is refused.
    Scripts t;
    ASSERT_TRUE(t.open_text("a { " + std::string(253, 'x') + " { } " + std::string(254, 'y') + " { } }\nz { }"));
    EXPECT_TRUE(t.block(("a." + std::string(253, 'x')).c_str()));
    // z is a short and valid name, but it comes after the refused header, which ended the file.
    EXPECT_FALSE(t.block("z"));

    // Header tokens: 4095 bytes are read, 4096 end the file.
    Scripts u;
    // "h1:" is 3 bytes, so 4092 more colons make 4095, and 4093 after "h2:" make 4096. The colons
    // lengthen the header token while the block's name stays two bytes.
    std::string ok = "h1:" + std::string(4092, ':'), bad = "h2:" + std::string(4093, ':');
    // Ties the sums above to the constant: if the limit changes, the test fails here and not at a
    // lookup further on.
    ASSERT_EQ(ok.size(), ldl_max_token);
    ASSERT_TRUE(u.open_text(ok + " { }\n" + bad + " { }\nz { }"));
    EXPECT_TRUE(u.block("h1"));
    EXPECT_FALSE(u.block("h2"));
    EXPECT_FALSE(u.block("z"));
}

TEST(Reader, LongValuesAreKept)
{
    Scripts s;
    // Far beyond the limits for names and header tokens, neither of which applies to a quoted
    // value.
    std::string value(100000, 'v');
    ASSERT_TRUE(s.open_text("g { string a \"" + value + "\" }"));
    EXPECT_EQ(s.get("g", "a"), value);
}

// A code page where 0x81-0x9F starts a two-byte character, like Shift-JIS,
// whose second byte may be a backslash.
class DoubleByteSystem : public testing_support::FakeSystem {
public:
    bool is_lead_byte(unsigned char c) override { return c >= 0x81 && c <= 0x9F; }
};

TEST(Reader, DoubleByteCharactersAreWhole)
{
    DoubleByteSystem dbcs;
    // Has to be in place before the script is opened, since the reader asks the system for lead
    // bytes as it goes. It is declared after dbcs and so is undone before dbcs is destroyed.
    platform::ScopedService<platform::System> use(dbcs);
    Scripts s;
    // 0x95 0x5C is one character; its second byte is no escape.
    ASSERT_TRUE(s.open_text("g { string a \"\x95\\\" string b \"\x95\" string c \"x\" }"));
    // The bytes are 0x95, 0x5C and the closing quote. Were 0x5C taken as an escape, it would
    // swallow the quote and the value would run on into the text of b.
    EXPECT_EQ(s.get("g", "a"), "\x95\\");
    // A lead byte before a quote is no pair: the quote still closes.
    EXPECT_EQ(s.get("g", "b"), "\x95");
    // c can only be found if the quote after the lone lead byte really closed b.
    EXPECT_EQ(s.get("g", "c"), "x");
}

TEST(Reader, ImportNamesWithForwardSlashes)
{
    Scripts s;
    s.write("a/b/c.ldl", "c { string v \"deep\" }");
    s.write("a/main.ldl", "import \"b/c.ldl\"\nm { }");
    // The script is opened from a subdirectory, so "b/c.ldl" is found only if it is resolved
    // against a and not against the root of the temporary directory.
    ASSERT_TRUE(s.open("a/main.ldl"));
    EXPECT_EQ(s.get("c", "v"), "deep");
}

TEST(Reader, UnreadableFileContributesNothing)
{
    Scripts s;
    std::string locked = s.write("locked.ldl", "locked { }");
    // Opened with no sharing, so another open of the file fails for as long as hold lives. It must
    // therefore stay in scope until the script has been read.
    platform::file_ptr hold =
        platform::files().open(locked, platform::access_read_write, platform::share_none, platform::open_existing);
    ASSERT_TRUE(hold);
    ASSERT_TRUE(s.open_text("import \"locked.ldl\"\nm { }"));
    EXPECT_TRUE(s.block("m"));
    // A file that exists but can't be opened is treated like a missing one: it adds no blocks, and
    // the importing file goes on to m.
    EXPECT_FALSE(s.block("locked"));
}

} // namespace
