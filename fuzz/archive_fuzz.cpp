// The record walk and the decoders over any bytes: every entry is decoded to
// nowhere and its CRC checked, as `patchkit check` does. Nothing may read or
// write outside the reader's and the writer's buffers.
// fuzz-libs: archive fsutil platform patcher_memory_file
#include "archive/internal.h"
#include "memory_file.h"

#include <cstring>
#include <string>
#include <vector>


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    testing_support::MemoryFile file(std::string_view(reinterpret_cast<const char*>(data), size));
    std::vector<archive::checked_entry_t> entries;
    archive::check_archive_file(file, static_cast<std::int64_t>(size), entries);
    return 0;
}
