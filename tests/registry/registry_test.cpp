// The registry routines through their interface, on the hive store (Linux)
// and on the real registry (Windows, Wine).
#include "registry_fixture.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace registry;
using namespace registry_testing;
using platform::hkey_t;

namespace {

std::string as_string(const reg_data_t& d, std::uint32_t size)
{
    return d ? std::string(reinterpret_cast<const char*>(d.get()), size) : std::string("<none>");
}

// The buffer carries no length of its own, so the size has to be fetched before the text can be
// built.
std::string query(hkey_t k, const char* name)
{
    std::uint32_t size = 0;
    reg_data_t d = reg_query_value(k, name, nullptr, &size);
    return as_string(d, size);
}

std::string read(hkey_t r, const char* path, const char* name)
{
    std::uint32_t size = 0;
    reg_data_t d = reg_read_value(r, path, name, nullptr, &size);
    return as_string(d, size);
}

// The three classes add nothing to the fixture. Googletest takes the suite name from the class, so
// they sort the tests into groups that can be filtered.
class Values : public RegistryTest {};
class Trees : public RegistryTest {};
class Moves : public RegistryTest {};

// Writes the whole table through one handle, closes it and reads it back through a second one, so
// nothing tied to the first handle can help.
TEST_F(Values, EveryTypeReadsBackAsWritten)
{
    struct case_t {
        const char* name;
        std::uint32_t type;
        std::string data;
    };
    // Explicit lengths keep the zero bytes inside the literals: the multi-string takes 3 + 1 + 3 +
    // 1 + 1 = 9. Without a length the text would stop at its first zero.
    const std::vector<case_t> cases = {
        {"", platform::reg_sz, std::string("the default\0", 12)},
        {"Text", platform::reg_sz, std::string("C:\\Games\\Prod\0", 14)},
        {"Latin", platform::reg_sz, std::string("Caf\xe9 \x80 \xff\0", 10)},
        {"Expand", platform::reg_expand_sz, std::string("%ProgramFiles%\\x\0", 18)},
        {"Multi", platform::reg_multi_sz, std::string("one\0two\0\0", 9)},
        {"Count", platform::reg_dword, std::string("\x78\x56\x34\x12", 4)},
        {"Blob", platform::reg_binary, std::string("\x00\x01\xfe\xff\"\\", 6)},
        {"Nothing", platform::reg_none, std::string()},
        {"EmptyBlob", platform::reg_binary, std::string()},
        {"Wide", platform::reg_qword, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
        {"Odd", 0x12345, std::string("\x07\x00\x09", 3)},
        {"Unterminated", platform::reg_sz, std::string("abc", 3)}, // written from "abcX" (see below)
        {"EmptyString", platform::reg_sz, std::string("\0", 1)},
        {"Quotes \"and\" [brackets] \\ too", platform::reg_sz, std::string("a\"b\\c\nd\te\0", 11)},
    };
    hkey_t k = reg_create_key(root, c("v"), nullptr);
    ASSERT_NE(k, 0u);
    for (const auto& t : cases) {
        // Windows adds the terminator to a string whose size left it out
        // when it finds one just past the data; nothing follows here.
        std::string buffer = t.data + "X";
        // The size leaves out the extra X. For "abc" the buffer is "abcX" and 3 is passed, so 3
        // bytes must come back.
        EXPECT_EQ(reg_set_value(k, t.name, t.type, buffer.data(), static_cast<std::uint32_t>(t.data.size())), 1)
            << t.name;
    }
    reg_close_key(k);

    k = reg_open_key(root, c("v"));
    ASSERT_NE(k, 0u);
    for (const auto& t : cases) {
        // Odd starting values make an output that was not written show up as a mismatch.
        std::uint32_t type = 0xdead, size = 0xdead;
        reg_data_t d = reg_query_value(k, t.name, &type, &size);
        // Fatal, because the lines below index into the buffer. Values of size 0 must give a
        // buffer too; null is kept for what does not exist.
        ASSERT_TRUE(d) << t.name;
        EXPECT_EQ(type, t.type) << t.name;
        EXPECT_EQ(as_string(d, size), t.data) << t.name;
        // Two zero bytes follow the data, counted or not.
        EXPECT_EQ(d[size], 0) << t.name;
        // With size 3 the two bytes are d[3] and d[4]. They also end a multi-string that was
        // stored without its terminators.
        EXPECT_EQ(d[size + 1], 0) << t.name;
    }
    reg_close_key(k);

    // The default value through a null name, and reg_read_value.
    EXPECT_EQ(read(root, c("v"), nullptr), std::string("the default\0", 12));
}

// Absence shows in three ways: null from reads and enumeration, handle 0 from opening, and 0 from
// deleting a value.
TEST_F(Values, MissingThingsGiveNone)
{
    put_sz(root, key("k"), "there", "x");
    std::uint32_t type = 7, size = 7;
    EXPECT_FALSE(reg_read_value(root, c("k"), "absent", &type, &size));
    EXPECT_FALSE(reg_read_value(root, c("nokey"), "there", &type, &size));
    EXPECT_EQ(reg_open_key(root, c("nokey")), 0u);
    hkey_t k = reg_open_key(root, c("k"));
    ASSERT_NE(k, 0u);
    EXPECT_FALSE(reg_query_value(k, nullptr, nullptr, nullptr)); // no default value set
    EXPECT_EQ(reg_delete_value(k, "absent"), 0);
    EXPECT_EQ(reg_delete_value(k, "there"), 1);
    EXPECT_FALSE(reg_query_value(k, "there", nullptr, nullptr));
    EXPECT_FALSE(reg_enum_value(k, 0));
    reg_close_key(k);
}

// The first write fixes the spelling of key and value names. Later writes in another case reach
// the same entries and change the data alone.
TEST_F(Values, NamesIgnoreCaseAndKeepTheirWrittenCase)
{
    put_sz(root, key("MixedCase\\Inner"), "ValueName", "1");
    hkey_t k = reg_open_key(root, c("mixedcase\\INNER"));
    ASSERT_NE(k, 0u);
    // Written by path while k is open on the same key, so the query below also shows that an open
    // handle sees such a change.
    put_sz(root, key("MIXEDCASE\\inner"), "VALUENAME", "2"); // same value, new data
    EXPECT_EQ(query(k, "valuename"), std::string("2\0", 2));
    reg_text_t name = reg_enum_value(k, 0);
    ASSERT_TRUE(name);
    EXPECT_STREQ(name.get(), "ValueName");
    // Nothing at index 1 means that the second write made no twin of the value.
    EXPECT_FALSE(reg_enum_value(k, 1));
    reg_close_key(k);

    k = reg_open_key(root, c("MIXEDCASE"));
    ASSERT_NE(k, 0u);
    name = reg_enum_subkey(k, 0);
    ASSERT_TRUE(name);
    EXPECT_STREQ(name.get(), "Inner");
    reg_close_key(k);
}

// The dispositions are those of Windows: 1 for a key just created, 2 for one that was there. The
// first call makes a, a\b and a\b\c together.
TEST_F(Values, CreateTellsNewFromExisting)
{
    std::uint32_t disposition = 0;
    hkey_t k = reg_create_key(root, c("a\\b\\c"), &disposition);
    ASSERT_NE(k, 0u);
    EXPECT_EQ(disposition, 1u);
    reg_close_key(k);
    k = reg_create_key(root, c("A\\B\\C"), &disposition);
    ASSERT_NE(k, 0u);
    EXPECT_EQ(disposition, 2u);
    reg_close_key(k);
}

// Two listings must agree with each other, but their order is left open: against the expected
// names they are compared only after sorting.
TEST_F(Values, EnumerationIsStableAndComplete)
{
    const std::vector<std::string> names = {"zeta", "Alpha", "beta", "_under", "Gamma2", "gamma10", "a b"};
    for (const auto& n : names) {
        // Each name serves as a subkey and as a value of the parent, so one expected list fits
        // both listings.
        put_sz(root, key("e\\" + n), n.c_str(), n);
        put_sz(root, key("e"), n.c_str(), n);
    }
    hkey_t k = reg_open_key(root, c("e"));
    ASSERT_NE(k, 0u);
    auto list = [&](bool values) {
        std::vector<std::string> out;
        // The loop asks for no count; a null name ends the list.
        for (std::uint32_t i = 0;; ++i) {
            reg_text_t n = values ? reg_enum_value(k, i) : reg_enum_subkey(k, i);
            if (!n)
                break;
            out.push_back(n.get());
        }
        return out;
    };
    for (bool values : {false, true}) {
        auto first = list(values);
        EXPECT_EQ(first, list(values));
        auto sorted = first;
        std::sort(sorted.begin(), sorted.end());
        auto expected = names;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sorted, expected);
    }
    reg_close_key(k);
}

// Enumeration gives null for a value name of 300 characters, although reading it by name works.
// That null looks like the end of a list, so code that walks a key and then deletes it must not
// take it as proof that nothing is left.
TEST_F(Values, LongNamesAreRefusedNotOverflowed)
{
    std::string long_name(300, 'n');
    put_sz(root, key("long"), long_name.c_str(), "x");
    hkey_t k = reg_open_key(root, c("long"));
    ASSERT_NE(k, 0u);
    EXPECT_FALSE(reg_enum_value(k, 0));
    EXPECT_EQ(query(k, long_name.c_str()), std::string("x\0", 2));
    reg_close_key(k);
    // A tree with a name it cannot read is not taken apart either.
    EXPECT_FALSE(reg_snapshot_tree(root, c("long")));
    // Deleting the source is asked for here, so a copy that skipped the unreadable name would lose
    // its value for good.
    EXPECT_EQ(reg_move_tree(root, c("long"), root, key("moved").c_str(), 1, 0), 0);
    EXPECT_NE(reg_open_key(root, c("long")), 0u);
}

TEST_F(Trees, DeleteRemovesEverythingBelow)
{
    // Makes six values, two or three levels below top, so that keys with children of their own
    // have to be deleted as well.
    for (const char* sub : {"one", "two", "three"})
        for (const char* deeper : {"x\\y", "z"})
            put_sz(root, key(std::string("top\\") + sub + "\\" + deeper), "v", "data");
    put_sz(root, key("top"), nullptr, "default");
    put_sz(root, key("sibling"), "keep", "me");
    EXPECT_EQ(reg_delete_tree(root, c("top")), 1);
    EXPECT_EQ(reg_open_key(root, c("top")), 0u);
    for (const char* sub : {"top\\one", "top\\two\\x", "top\\three\\x\\y"})
        EXPECT_EQ(reg_open_key(root, c(sub)), 0u) << sub;
    // A value line holds path, name, type and hex data: an empty path, keep, 1 for a string, and
    // 6d 65 00 for "me" with its terminator.
    EXPECT_EQ(dump_tree(root, key("sibling")), "\\\n|keep|1|6d6500\n");
}

TEST_F(Trees, DeletingWhatIsNotThereSucceeds)
{
    // The wanted state already holds, so a missing tree counts as success. A result of 1 therefore
    // does not prove that something was there.
    EXPECT_EQ(reg_delete_tree(root, c("never\\was")), 1);
    // An empty path would name the root itself: refused.
    EXPECT_EQ(reg_delete_tree(root, ""), 0);
    EXPECT_EQ(reg_delete_tree(root, nullptr), 0);
}

// No deletion takes a root away, under any name that reaches one: the
// hives' roots, the keys that the predefined roots stand for, the keys
// above them; in any case, with doubled or trailing backslashes, or below
// an open key. Nothing below them changes either.
TEST_F(Trees, RootsAreNeverDeletedUnderAnyName)
{
    using namespace platform;
    // A marker in each hive that a root names; one that cannot be written
    // (HKEY_LOCAL_MACHINE without the rights) is not looked at.
    struct marker_t {
        hkey_t root;
        std::string path;
    };
    // Takes what follows the last '-' of base() to set the markers of this test apart. With no '-'
    // in it, npos + 1 wraps to 0 and the whole of base() is used.
    const std::string mark = "PatcherTests-marker-" + base().substr(base().rfind('-') + 1);
    std::vector<marker_t> markers;
    for (const marker_t& m : {marker_t{root, key("marker")}, marker_t{hkey_users, ".Default\\Software\\" + mark},
                              marker_t{hkey_classes_root, "." + mark}, marker_t{hkey_local_machine, "Software\\" + mark},
                              marker_t{hkey_current_config, "Software\\" + mark}}) {
        hkey_t k = reg_create_key(m.root, m.path.c_str(), nullptr);
        // Only markers that were really written are kept for the check at the end. The size 2
        // counts the digit and its terminator.
        if (k && reg_set_value(k, "v", reg_sz, "1", 2))
            markers.push_back(m);
        reg_close_key(k);
    }
    // Some hives may refuse their marker, but with fewer than two the check at the end would cover
    // a single hive at best.
    ASSERT_GE(markers.size(), 2u);

    struct case_t {
        hkey_t root;
        std::string path;
    };
    std::vector<case_t> cases = {
        {hkey_current_user, ""},
        {hkey_classes_root, "\\"},
        {hkey_current_config, "\\"},
        {hkey_local_machine, "Software"},
        {hkey_local_machine, "SOFTWARE\\"},
        {hkey_local_machine, "software\\classes"},
        {hkey_local_machine, "Software\\\\Classes\\"},
        {hkey_local_machine, "Software\\Classes\\Wow6432Node"},
        {hkey_local_machine, "Software\\Wow6432Node"},
        {hkey_local_machine, "System"},
        {hkey_local_machine, "System\\CurrentControlSet"},
        {hkey_local_machine, "System\\CurrentControlSet\\Hardware Profiles"},
        {hkey_local_machine, "system\\currentcontrolset\\hardware profiles\\current\\"},
        {hkey_current_user, "Software\\Classes"},
    };
    // Every hive below HKEY_USERS, as it is named there and in other cases.
    hkey_t users = reg_open_key(hkey_users, "");
    // An empty path opens the root itself, which is allowed, unlike deleting by one.
    ASSERT_NE(users, 0u);
    for (std::uint32_t i = 0; reg_text_t name = reg_enum_subkey(users, i); ++i) {
        std::string n = name.get(), upper = n, lower = n;
        // Shifts ASCII letters by 32, as from a (97) to A (65), and leaves other bytes alone
        // whatever the locale.
        for (auto& ch : upper)
            ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
        for (auto& ch : lower)
            ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
        for (const std::string& form : {n, upper, lower + "\\", n + "\\Software\\Classes"})
            cases.push_back({hkey_users, form});
    }
    reg_close_key(users);
    // The table has 14 fixed entries and gains 4 for each hive found, so 20 needs at least two
    // hives (14 + 8 = 22). An enumeration that ended too early would fail here.
    ASSERT_GE(cases.size(), 20u);
    for (const auto& t : cases)
        EXPECT_EQ(reg_delete_tree(t.root, t.path.c_str()), 0) << t.root << " " << t.path;

    // Below an open key, the name that the key's own path leads to counts.
    hkey_t software = reg_open_key(hkey_local_machine, "Software");
    ASSERT_NE(software, 0u);
    // The name "Classes" alone says nothing about a root; the refusal has to join it to the path
    // that the handle was opened with.
    EXPECT_EQ(reg_delete_tree(software, "Classes"), 0);
    reg_close_key(software);
    hkey_t def = reg_open_key(hkey_users, ".Default");
    ASSERT_NE(def, 0u);
    // Here the relative path is empty and the handle itself stands for the hive's root.
    EXPECT_EQ(reg_delete_tree(def, ""), 0);
    reg_close_key(def);

    // Moves neither take a root away as their source nor clear one as their
    // destination, and leave nothing behind.
    EXPECT_EQ(reg_move_tree(hkey_users, ".Default", root, key("moved").c_str(), 1, 0), 0);
    put_sz(root, key("src"), "v", "1");
    // The source may stay, but without keep-destination the old destination would be cleared
    // first, and that is a root.
    EXPECT_EQ(reg_move_tree(root, c("src"), hkey_local_machine, "Software\\Classes", 0, 0), 0);
    // A refused move must not leave a destination that it had begun to create.
    EXPECT_EQ(reg_open_key(root, c("moved")), 0u);

    // The refusals count only if nothing below the roots was lost on the way, so the markers are
    // read back.
    for (const auto& m : markers) {
        std::uint32_t size = 0;
        EXPECT_TRUE(reg_read_value(m.root, m.path.c_str(), "v", nullptr, &size)) << m.root << " " << m.path;
        // The other markers lie outside this test's own key, so they are deleted here. This also
        // shows that ordinary keys below a protected root can still go.
        if (m.root != root) {
            EXPECT_EQ(reg_delete_tree(m.root, m.path.c_str()), 1) << m.path;
        }
    }
}

TEST_F(Trees, SnapshotListsAreInReverseEnumerationOrder)
{
    for (const char* n : {"a", "b", "c"}) {
        put_sz(root, key("s"), n, n);
        put_sz(root, key(std::string("s\\k") + n), "v", n);
    }
    reg_snapshot_ptr snap = reg_snapshot_tree(root, c("s"));
    ASSERT_TRUE(snap);
    hkey_t k = reg_open_key(root, c("s"));
    std::vector<std::string> values, subkeys;
    // Inserting at the front turns the order round: a, b, c becomes c, b, a, as in a list that
    // grows at its head.
    for (std::uint32_t i = 0; reg_text_t n = reg_enum_value(k, i); ++i)
        values.insert(values.begin(), n.get());
    for (std::uint32_t i = 0; reg_text_t n = reg_enum_subkey(k, i); ++i)
        subkeys.insert(subkeys.begin(), n.get());
    reg_close_key(k);
    std::vector<std::string> got_values, got_subkeys;
    // Borrowed pointers walk the nodes while snap owns them, so this has to come before the
    // snapshot is freed.
    for (const reg_value_t* v = snap->values.get(); v; v = v->next.get())
        got_values.push_back(v->name.get());
    for (const reg_subkey_t* s = snap->subkeys.get(); s; s = s->next.get())
        got_subkeys.push_back(s->name.get());
    EXPECT_EQ(got_values, values);
    EXPECT_EQ(got_subkeys, subkeys);
    // Whichever subkey comes first, its value is one letter and a terminator, so 2 bytes.
    EXPECT_EQ(snap->subkeys->child->values->size, 2u);
    reg_free_snapshot(std::move(snap));
    EXPECT_FALSE(reg_snapshot_tree(root, c("missing")));
}

TEST_F(Moves, RenameMovesTheWholeTree)
{
    put_sz(root, key("old"), nullptr, "default value");
    put_sz(root, key("old\\1.0\\deep"), "Version", "1.0");
    put(root, key("old\\1.0"), "Count", platform::reg_dword, std::string("\x05\0\0\0", 4));
    // Taken before the move, since the source is gone afterwards. Paths in a dump are relative to
    // its key, so trees under different names compare as text.
    std::string before = dump_tree(root, key("old"));
    // The last two arguments are delete-source and keep-destination.
    EXPECT_EQ(reg_move_tree(root, c("old"), root, key("new").c_str(), 1, 0), 1);
    EXPECT_EQ(reg_open_key(root, c("old")), 0u);
    EXPECT_EQ(dump_tree(root, key("new")), before);
}

TEST_F(Moves, CopyKeepsTheSourceAndKeepDestinationMerges)
{
    put_sz(root, key("src"), "a", "from source");
    put_sz(root, key("dst"), "b", "already there");
    EXPECT_EQ(reg_move_tree(root, c("src"), root, key("dst").c_str(), 0, 1), 1);
    EXPECT_EQ(dump_tree(root, key("dst")),
              "\\\n|a|1|66726f6d20736f7572636500\n|b|1|616c7265616479207468657265" "00\n");
    EXPECT_NE(reg_open_key(root, c("src")), 0u);
    // Without keep-destination the old destination goes first.
    EXPECT_EQ(reg_move_tree(root, c("src"), root, key("dst").c_str(), 0, 0), 1);
    // Equal dumps mean that b is gone, as the source does not have it.
    EXPECT_EQ(dump_tree(root, key("dst")), dump_tree(root, key("src")));
}

// Clearing the destination first would here destroy the source, and deleting the source last would
// destroy the result. Neither may take effect when both names lead to one key.
TEST_F(Moves, OntoItsOwnNameLeavesTheTreeAsItWas)
{
    put_sz(root, key("same"), nullptr, "d");
    put_sz(root, key("same\\child"), "v", "x");
    std::string before = dump_tree(root, key("same"));
    EXPECT_EQ(reg_move_tree(root, c("same"), root, key("same").c_str(), 1, 0), 1);
    EXPECT_EQ(dump_tree(root, key("same")), before);
    // Names ignore case, so an exact comparison of the two paths would miss that they are the same
    // key.
    EXPECT_EQ(reg_move_tree(root, c("same"), root, key("SAME").c_str(), 1, 0), 1);
    EXPECT_EQ(dump_tree(root, key("same")), before);
}

TEST_F(Moves, EmptyValuesAndTheDefaultValueSurvive)
{
    put(root, key("m"), "empty", platform::reg_binary, "");
    put(root, key("m"), "none", platform::reg_none, "");
    // Written under an empty name and read at the end under a null one: both mean the default
    // value.
    put_sz(root, key("m"), "", "the default");
    reg_snapshot_ptr snap = reg_snapshot_tree(root, c("m"));
    ASSERT_TRUE(snap);
    reg_free_snapshot(std::move(snap));
    EXPECT_EQ(reg_move_tree(root, c("m"), root, key("m2").c_str(), 1, 0), 1);
    for (const char* n : {"empty", "none"}) {
        // Starts at 99, so the 0 expected below has to be written by the call. The result must be
        // non-null although there is no data.
        std::uint32_t size = 99;
        EXPECT_TRUE(reg_read_value(root, c("m2"), n, nullptr, &size)) << n;
        EXPECT_EQ(size, 0u) << n;
    }
    EXPECT_EQ(read(root, c("m2"), nullptr), std::string("the default\0", 12));
}

TEST_F(Moves, BadArgumentsAreRefused)
{
    put_sz(root, key("x"), "v", "1");
    EXPECT_EQ(reg_move_tree(0, c("x"), root, key("y").c_str(), 0, 0), 0);
    EXPECT_EQ(reg_move_tree(root, nullptr, root, key("y").c_str(), 0, 0), 0);
    // An empty source path would name the root itself and so the whole hive below it.
    EXPECT_EQ(reg_move_tree(root, "", root, key("y").c_str(), 0, 0), 0);
    EXPECT_EQ(reg_move_tree(root, c("x"), root, "", 0, 0), 0);
    EXPECT_EQ(reg_move_tree(root, c("x"), 0, "y", 0, 0), 0);
    // A missing source: the probe-created destination is removed again.
    EXPECT_EQ(reg_move_tree(root, c("missing"), root, key("y").c_str(), 0, 0), 0);
    // Three of the refused calls above named the same y, so this shows that they left nothing
    // behind either.
    EXPECT_EQ(reg_open_key(root, c("y")), 0u);
}

// A registry whose writes fail below keys created under a given name.
class FailingWrites : public platform::RegistryForwarder {
public:
    // Looked for as a substring, in exact case. An empty text is found in every name and would
    // poison all created keys.
    std::string poison;
    // Open handles of keys whose writes may fail.
    std::vector<hkey_t> poisoned;
    // The handle is known only after the inner call has succeeded. Checking the parent as well
    // passes the mark down to keys created below a poisoned handle, whose relative names need not
    // contain the text.
    std::uint32_t create_key(hkey_t r, std::string_view sub, std::uint32_t options, std::uint32_t access,
                             hkey_t& result, std::uint32_t* disposition) override
    {
        std::uint32_t e = inner_.create_key(r, sub, options, access, result, disposition);
        if (e == 0 && (sub.find(poison) != std::string_view::npos || is_poisoned(r)))
            poisoned.push_back(result);
        return e;
    }
    // Only the value named late fails, so the move gets as far as creating the key that holds it
    // and has to deal with a partly made destination.
    std::uint32_t set_value(hkey_t k, std::string_view name, std::uint32_t type, const void* data,
                            std::uint32_t size) override
    {
        if (is_poisoned(k) && name == "late")
            return platform::error_cantwrite;
        return inner_.set_value(k, name, type, data, size);
    }
    std::uint32_t close_key(hkey_t k) override
    {
        // Handle numbers are reused once closed.
        poisoned.erase(std::remove(poisoned.begin(), poisoned.end(), k), poisoned.end());
        return inner_.close_key(k);
    }
    bool is_poisoned(hkey_t k) const { return std::find(poisoned.begin(), poisoned.end(), k) != poisoned.end(); }
};

TEST_F(Moves, AFailedWriteRestoresTheSource)
{
    put_sz(root, key("src"), nullptr, "d");
    put_sz(root, key("src\\sub"), "early", "1");
    put_sz(root, key("src\\sub"), "late", "2");
    std::string before = dump_tree(root, key("src"));
    {
        // The inner scope ends the replacement before the tree is dumped again. Since use is
        // declared after fake, it is destroyed first and the fake is not left in service once it
        // is gone.
        FailingWrites fake;
        fake.poison = "poisoned";
        platform::ScopedService<platform::Registry> use(fake);
        EXPECT_EQ(reg_move_tree(root, c("src"), root, key("poisoned").c_str(), 1, 0), 0);
    }
    EXPECT_EQ(dump_tree(root, key("src")), before);
}

TEST_F(Moves, ThousandKeysOfTenValuesRoundTrip)
{
    hkey_t top = reg_create_key(root, c("big"), nullptr);
    ASSERT_NE(top, 0u);
    for (int i = 0; i < 1000; ++i) {
        // Spreads the keys over ten groups: 537 becomes group7\key537.
        std::string sub = "group" + std::to_string(i % 10) + "\\key" + std::to_string(i);
        hkey_t k = reg_create_key(top, sub.c_str(), nullptr);
        ASSERT_NE(k, 0u);
        for (int j = 0; j < 10; ++j) {
            std::string name = "value" + std::to_string(j);
            // Odd j gives text, such as "text 5373" for i = 537 and j = 3. Even j gives j equal
            // bytes, so value0 is an empty blob in each key.
            std::string data = j % 2 ? std::string("text ") + std::to_string(i * 10 + j) + std::string(1, '\0')
                                     : std::string(static_cast<std::size_t>(j), static_cast<char>(i));
            // The tenth value has no name and becomes the key's default, which makes the move
            // carry one for each key.
            ASSERT_EQ(reg_set_value(k, j == 9 ? nullptr : name.c_str(), j % 2 ? platform::reg_sz : platform::reg_binary,
                                    data.data(), static_cast<std::uint32_t>(data.size())),
                      1);
        }
        reg_close_key(k);
    }
    reg_close_key(top);
    std::string before = dump_tree(root, key("big"));
    EXPECT_EQ(reg_move_tree(root, c("big"), root, key("moved").c_str(), 1, 0), 1);
    EXPECT_EQ(reg_open_key(root, c("big")), 0u);
    std::string after = dump_tree(root, key("moved"));
    EXPECT_EQ(after.size(), before.size());
    // Compared as a bool, so that a failure does not print two dumps of over eleven thousand
    // lines.
    EXPECT_TRUE(after == before);
    // One line for each key and value: the top, 10 groups, 1000 keys and 1000 times 10 values,
    // 11011 in all.
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1 + 10 + 1000 + 10000);
}

} // namespace

namespace {

// The platform service answers as Windows does, on both builds.
class Service : public RegistryTest {};

// Below the reg_ routines the service returns Windows error codes, with 0 for success, and not
// their 1 and 0.
TEST_F(Service, PathsAndErrorsAnswerAsWindowsDoes)
{
    auto& r = platform::registry();
    struct case_t {
        std::string sub;
        std::uint32_t error;
    };
    const case_t cases[] = {
        {"\\Software", 161},               // a leading backslash: bad path name
        {key("a\\\\b"), 0},                // empty names inside are skipped ...
        {key("trail\\"), 0},               // ... and so are trailing backslashes
        {key("with space\\x/y\\tab\there"), 0},
    };
    for (const auto& t : cases) {
        hkey_t k = 0;
        EXPECT_EQ(r.create_key(root, t.sub, 0, platform::key_all_access, k, nullptr), t.error) << t.sub;
        EXPECT_EQ(k != 0, t.error == 0) << t.sub;
        if (k)
            r.close_key(k);
        // Opening has to judge a path as creating does, or a key could be made under a name that
        // does not open it.
        EXPECT_EQ(r.open_key(root, t.sub, platform::key_all_access, k), t.error) << t.sub;
        if (k)
            r.close_key(k);
    }
    // Reached by the plain spelling, which shows that the doubled and trailing backslashes made no
    // keys with empty names.
    EXPECT_NE(reg_open_key(root, c("a\\b")), 0u);
    EXPECT_NE(reg_open_key(root, c("trail")), 0u);

    hkey_t k = 0;
    EXPECT_EQ(r.delete_key(root, key("not there")), platform::error_file_not_found);
    EXPECT_EQ(r.delete_value(root, "not there"), platform::error_file_not_found);
    EXPECT_EQ(r.query_value(root, "not there", nullptr, nullptr, nullptr), platform::error_file_not_found);
    EXPECT_EQ(r.open_key(0x1234, "x", platform::key_all_access, k), platform::error_invalid_handle);
    EXPECT_EQ(r.close_key(0x1238), platform::error_invalid_handle);
    EXPECT_EQ(r.delete_key(platform::hkey_current_user, ""), platform::error_access_denied);

    // Buffers too small say how much is needed.
    put_sz(root, key("buf"), "name", "0123456789");
    ASSERT_EQ(r.open_key(root, key("buf"), platform::key_all_access, k), 0u);
    char small[4];
    // On input size is the capacity, on output the need: ten digits and a terminator make 11.
    std::uint32_t size = sizeof small, type = 0;
    EXPECT_EQ(r.query_value(k, "name", &type, small, &size), platform::error_more_data);
    EXPECT_EQ(size, 11u);
    std::uint32_t chars = 3;
    EXPECT_EQ(r.enum_value(k, 0, small, &chars, nullptr, nullptr, nullptr), platform::error_more_data);
    char fits[5];
    // For names the count goes in with room for the terminator and comes out without it: 5 in, 4
    // out. That is why 3 was too small above.
    chars = 5;
    EXPECT_EQ(r.enum_value(k, 0, fits, &chars, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(chars, 4u);
    EXPECT_STREQ(fits, "name");
    // No item is left at index 1, and this has to win over the buffer, which chars now gives as 4.
    EXPECT_EQ(r.enum_value(k, 1, fits, &chars, nullptr, nullptr, nullptr), platform::error_no_more_items);
    EXPECT_EQ(r.enum_key(k, 0, fits, &chars), platform::error_no_more_items);
    r.close_key(k);
}

} // namespace
