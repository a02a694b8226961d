// The PE version-resource reader on arbitrary bytes: it must never read
// outside them and must always end.
// fuzz-libs: platform
#include "platform/version.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    platform::file_version_t v;
    platform::pe_file_version(data, size, v);
    return 0;
}
