// Delta entries: an archive entry that holds the difference between one
// exact old file and the new one (docs/delta.md). The archive engine
// stores, reads and inflates a delta entry as any other; what this header
// adds is the decoder that turns the old file and the delta's bytes into
// the new file: it reads the old file by position, writes the new file
// front to back and holds at most one block of the delta at a time, so its
// memory does not grow with either file. Every field of a delta is
// checked before it is used: a hostile delta ends in an error, never in a
// read outside the old file or a write past the new file's declared size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {
class Files;
}

namespace archive::delta {

// --- the format (docs/delta.md) ---------------------------------------------------

inline constexpr unsigned char magic[4] = {'D', 'L', 'T', '1'};
inline constexpr std::size_t header_size = 32;
// The largest a block's four streams may be together, and so what the
// decoder buffers: bounded, whatever the files' sizes.
inline constexpr std::uint32_t block_limit = 1u << 20;
// The most operations one block may hold.
inline constexpr std::uint32_t block_ops_limit = 1u << 16;
// The new file's largest size: a ZIP entry's, which the file becomes.
inline constexpr std::uint64_t new_size_limit = 0xFFFFFFFFu;

struct header_t {
    std::uint64_t old_size = 0;
    std::uint32_t old_crc32 = 0;
    std::uint64_t new_size = 0;
    std::uint32_t new_crc32 = 0;
};

enum class delta_error_t : std::uint8_t {
    none = 0,
    not_a_delta,        // no magic, or a field the format reserves is set
    old_differs,        // the old file's size or CRC-32 is not the header's
    old_read_error,     // the old file could not be read
    delta_read_error,   // the delta could not be read
    delta_ends,         // the delta ends before what it declares
    bad_block,          // a block's lengths or counts past the format's limits or its streams' sums
    bad_number,         // a number of more than 64 bits
    old_out_of_range,   // a read of the old file outside it
    past_new_size,      // an operation that would write past the new size
    trailing_data,      // bytes after the last block
    write_error,        // the new file could not be written
    new_differs,        // the written file's CRC-32 is not the header's
    no_memory,
    cancelled,
};
// A short text for the error ("the old file differs from the one the delta was made from").
const char* error_text(delta_error_t error);

// Reads the header from the first header_size bytes of a delta.
delta_error_t parse_header(const void* data, std::size_t size, header_t& header);
// The 32 bytes of a header.
std::string header_bytes(const header_t& header);

// The header is also carried, as written, in an extra field of the delta
// entry's local header and central record under this tag (docs/delta.md),
// so that the measuring pass reads it without inflating the entry.
inline constexpr std::uint16_t extra_tag = 0x6C64;
// The extra field record (tag, length, header) for a delta's bytes; empty
// for bytes that are not a delta.
std::string header_extra(std::string_view delta);
// The header carried in an entry's extra field: none where no record of
// the tag, or one of another length or not a header, is there.
delta_error_t header_from_extra(std::string_view extra, header_t& header);

// --- the decoder's sides ----------------------------------------------------------

// The old file, read by position.
class old_source_t {
public:
    virtual ~old_source_t() = default;
    // Reads exactly n bytes at `position` into `buffer`; false on any error
    // or short read.
    virtual bool read_at(std::uint64_t position, void* buffer, std::uint32_t n) = 0;
};

// The delta's bytes, front to back.
class delta_source_t {
public:
    virtual ~delta_source_t() = default;
    // Reads up to n bytes; `got` is 0 only at the end. False on error.
    virtual bool read(void* buffer, std::uint32_t n, std::uint32_t& got) = 0;
};

// The new file, written front to back.
class new_sink_t {
public:
    virtual ~new_sink_t() = default;
    // Writes n bytes after those written before; false on error.
    virtual bool write(const void* data, std::uint32_t n) = 0;
    // Asked between blocks with the bytes written so far: false cancels.
    virtual bool progress(std::uint64_t done) { return true; }
};

// The proof: whether the old file is the exact one the header names, by
// its size (the caller's) and its CRC-32 (read here, in bounded chunks).
delta_error_t check_old(old_source_t& old, std::uint64_t old_size, const header_t& header);

struct apply_result_t {
    delta_error_t error = delta_error_t::none;
    header_t header;
    std::uint64_t written = 0;   // bytes handed to the sink
};

// Applies a delta: reads its header, proves the old file (of the caller's
// `old_size`), then writes the new file to `sink` and checks its size and
// CRC-32. The sink may have received bytes before an error; the caller
// places nothing it was given unless the result is none.
apply_result_t apply(old_source_t& old, std::uint64_t old_size, delta_source_t& delta, new_sink_t& sink);

// The same over files, through the platform's Files service (Windows
// paths): the old file is held open without write sharing for the whole
// call, the new file is created (or replaced) at `new_path` and removed
// again on any error. `why` receives words for the error.
apply_result_t apply_files(platform::Files& files, std::string_view old_path, std::string_view delta_path,
                           std::string_view new_path, std::string* why = nullptr);

// The same proof over a file: the header of the delta at `delta_path`
// against the file at `old_path`; none when the file is the one.
delta_error_t check_old_file(platform::Files& files, std::string_view old_path, std::string_view delta_path,
                       header_t* header = nullptr);
// The same against a header the caller has (an entry's extra field).
delta_error_t check_old_file(platform::Files& files, std::string_view old_path, const header_t& header);

// Whether the file at `path` already is the header's new file (its size
// and CRC-32): none when it is, old_differs when not.
delta_error_t check_new_file(platform::Files& files, std::string_view path, const header_t& header);

} // namespace archive::delta
