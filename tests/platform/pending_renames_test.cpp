// The format of the restart-time operations list, as both personalities and
// the install engine read and write it.
#include "platform/pending_renames.h"

#include <gtest/gtest.h>

namespace {

using platform::pending_rename_t;

// Flattens a list into one string so that a single comparison checks kind, paths and order. An
// empty `to` marks a deletion, whatever `replace` says; {C:\a, C:\b, true} gives "move C:\a over
// C:\b;", and no operations give "".
std::string describe(const std::vector<pending_rename_t>& ops)
{
    std::string out;
    for (const auto& op : ops)
        out += (op.to.empty() ? "delete " + op.from : "move " + op.from + (op.replace ? " over " : " to ") + op.to) + ";";
    return out;
}

TEST(PendingRenames, StoredStringsReadAsOperationsAndWriteBackAsTheyWere)
{
    using namespace std::string_literals;
    struct row {
        const char* what;
        // Needs the s suffix on its literals: it keeps the NULs inside, where a plain const char*
        // would end at the first.
        std::string data;
        const char* ops;
        bool round_trip; // the strings written back are the data
    } rows[] = {
        {"empty", ""s, "", false},
        {"a move", "\\??\\C:\\a\0\\??\\C:\\b\0\0"s, "move C:\\a to C:\\b;", true},
        {"a replacing move", "\\??\\C:\\a\0!\\??\\C:\\b\0\0"s, "move C:\\a over C:\\b;", true},
        {"a deletion", "\\??\\C:\\a\0\0\0"s, "delete C:\\a;", true},
        {"two, in order", "\\??\\C:\\x\0\0\\??\\C:\\a\0\\??\\C:\\b\0\0"s, "delete C:\\x;move C:\\a to C:\\b;", true},
        // Another writer's paths without the prefix are read as they are and
        // kept as they are stored.
        {"no prefix", "C:\\a\0C:\\b\0\0"s, "move C:\\a to C:\\b;", true},
        {"a string without its pair", "\\??\\C:\\a\0"s, "", false},
        {"no closing terminator", "\\??\\C:\\a\0\\??\\C:\\b"s, "move C:\\a to C:\\b;", false},
    };
    for (const auto& r : rows) {
        // Strings pair up as source, then target. A deletion's target is empty, so its data ends
        // in three NULs (source, empty target, list) and an empty string alone can't mean the end.
        std::vector<std::string> strings = platform::split_pending_strings(r.data);
        EXPECT_EQ(describe(platform::pending_renames_of(strings)), r.ops) << r.what;
        if (r.round_trip) {
            // Joins the raw strings, not the parsed operations, so a path stored without the
            // prefix must return without it.
            EXPECT_EQ(platform::join_pending_strings(strings), r.data) << r.what;
        }
    }
}

TEST(PendingRenames, AnOperationStoresInItsNtForm)
{
    std::vector<std::string> strings;
    platform::store_pending_rename({"C:\\a", "C:\\b", false}, strings);
    platform::store_pending_rename({"C:\\c", "C:\\d", true}, strings);
    // Each call appends two strings; here the empty target stays bare, without prefix or "!".
    platform::store_pending_rename({"C:\\e", "", false}, strings);
    EXPECT_EQ(strings, (std::vector<std::string>{"\\??\\C:\\a", "\\??\\C:\\b", "\\??\\C:\\c", "!\\??\\C:\\d",
                                                 "\\??\\C:\\e", ""}));
    EXPECT_EQ(describe(platform::pending_renames_of(strings)), "move C:\\a to C:\\b;move C:\\c over C:\\d;delete C:\\e;");
}

} // namespace
