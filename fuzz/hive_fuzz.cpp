// fuzz-libs: platform
// Wine's hive text format: any input is parsed or refused without harm, and
// whatever parses is written back in a form that reads and writes again
// unchanged.
#include "platform/posix/hive.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace platform::posix;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    hive_error_t err;
    auto first = parse_hive(text, err);
    if (!first)
        return 0;
    std::string once = write_hive(*first);
    auto second = parse_hive(once, err);
    if (!second)
        std::abort(); // what this code writes, it must read
    if (write_hive(*second) != once)
        std::abort();
    return 0;
}
