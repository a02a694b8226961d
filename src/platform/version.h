// Version resources: the fixed file information of a file's version
// resource (GetFileVersionInfoA and VerQueryValueA of the root block).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

struct file_version_t {
    std::uint32_t ms = 0; // high and low 16 bits: the first two numbers
    std::uint32_t ls = 0; // the last two
};

// The file version of the file's version resource; false when the file has
// none, or it cannot be read.
bool file_version(std::string_view path, file_version_t& out);

// Random access to the bytes of a file being read.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Reads exactly n bytes at `offset`; false when they are not all there.
    virtual bool read_at(std::uint64_t offset, void* buffer, std::uint32_t n) = 0;
};

// The reader of the PE resource section itself (32- and 64-bit PE files),
// which the posix personality uses for file_version. Any bytes are safe:
// nothing outside the source is read, and the walk has a fixed depth.
bool pe_file_version(ByteSource& source, file_version_t& out);
bool pe_file_version(const void* data, std::size_t size, file_version_t& out);

} // namespace platform
