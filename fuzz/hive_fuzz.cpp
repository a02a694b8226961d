// fuzz-libs: platform
// Wine's hive text format: any input is parsed or refused without harm, and
// whatever parses is written back as the same tree, in a form that reads
// and writes again unchanged.
#include "platform/posix/hive.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace platform::posix;

// The same keys, values and options (time stamps aside: a key that the
// file only implies has none of its own).
bool same_tree(const hive_key_t& a, const hive_key_t& b)
{
    if (a.name != b.name || a.options != b.options || a.link != b.link || a.values.size() != b.values.size() ||
        a.subkeys.size() != b.subkeys.size())
        return false;
    for (std::size_t i = 0; i < a.values.size(); ++i)
        if (a.values[i].name != b.values[i].name || a.values[i].type != b.values[i].type ||
            a.values[i].data != b.values[i].data)
            return false;
    for (std::size_t i = 0; i < a.subkeys.size(); ++i)
        if (!same_tree(*a.subkeys[i], *b.subkeys[i]))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    hive_error_t err;
    auto first = parse_hive(text, err);
    if (!first)
        return 0;
    std::string once = write_hive(*first);
    auto second = parse_hive(once, err);
    if (!second)
        std::abort(); // what this code writes, it must read
    if (!same_tree(*first->root, *second->root))
        std::abort(); // a key or value gained or lost on the way
    if (write_hive(*second) != once)
        std::abort();
    return 0;
}
