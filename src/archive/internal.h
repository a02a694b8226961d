// The engine's own pieces, for its files and for the folder's tests,
// benchmarks and fuzz targets: what a failure found, CRC-32, the reader,
// the record walk, the inflate tables, the entry writer and the per-entry
// steps.
#pragma once

#include "archive/archive.h"
#include "platform/files.h"
#include "platform/time.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <unordered_set>

namespace archive {

// What a failing read or decode found, for the author's tools (the way
// zlib's message does): the status stays what callers go by, this says why.
enum class failure_t : std::uint8_t {
    none = 0,
    // The reader.
    archive_ends,          // the region ends before the data that is read
    short_read,            // the file gave fewer bytes than it holds
    // The deflate decoder.
    invalid_block_type,    // block type 3
    oversubscribed_code,   // code lengths with more codes than they allow
    invalid_code_length,   // a code that the code-length code does not define
    invalid_literal_length, // a code the literal/length code does not define, or symbol 286 or 287
    invalid_distance,      // a code the distance code does not define, or symbol 30 or 31
    output_too_long,       // more bytes than the header's uncompressed size
    output_too_short,      // fewer bytes than the header's uncompressed size
    // Stored entries.
    stored_size_mismatch,  // compressed and uncompressed sizes differ
    // The deflate stream against the entry's data as its header bounds it.
    stream_past_entry,
    stream_short_of_entry,
};
// A short text for the failure ("invalid distance code"); "invalid
// compressed data" for none.
const char* failure_text(failure_t failure);
// Whether the failure is the archive ending early rather than damaged data.
inline bool is_truncation(failure_t f) { return f == failure_t::archive_ends || f == failure_t::short_read; }

// --- CRC-32 -------------------------------------------------------------------

struct crc_table_t {
    std::uint32_t entries[256];
    std::uint32_t msb_first;
    // Derived tables for the word-wide update: slice[k][b] is the effect of
    // byte b followed by k zero bytes (reflected order only): the slicing
    // steps use 0 to 15, the five-lane steps 0 to 3 and 16 to 19.
    std::uint32_t slice[20][256];
    // The table is the ZIP one (0x04C11DB7, reflected): the carry-less
    // multiply path may run.
    bool zip_polynomial;
};

std::uint32_t reverse_bits32(std::uint32_t value);
// A new table for `polynomial` (normal notation); none when out of memory.
crc_table_t* make_crc_table(std::uint32_t polynomial, std::uint32_t msb_first);
// The running value after `data`; unchanged for no table, no data or count <= 0.
std::uint32_t update_crc(std::uint32_t running, const void* data, std::int32_t count, const crc_table_t* table);
void free_crc_table(crc_table_t* table);

struct crc_table_deleter {
    void operator()(crc_table_t* t) const { free_crc_table(t); }
};
using crc_table_ptr = std::unique_ptr<crc_table_t, crc_table_deleter>;

// Which update the machine runs: "clmul" or "braid5". Same results either way.
const char* crc_implementation();
// Forces the portable path (tests compare both).
void set_crc_portable_only(bool portable);

// --- reader -------------------------------------------------------------------

// Serves bytes and bits of the region from the archive offset to the end of
// the file, in 64 KiB chunks; the last 4 bytes of a chunk are carried into
// the next so that a 32-bit load below the limit never leaves the buffer.
class archive_reader_t {
public:
    // Bytes of zeroed room after the valid data: wide loads stay inside.
    static constexpr std::uint32_t slack = 16;

    std::int32_t limit = 0;         // bits that may be consumed before the next fill
    std::int32_t position = 0;      // bit position in the buffer
    const std::uint8_t* data = nullptr;
    std::uint32_t chunk = 0;
    // Bytes the next read asks for: the chunk, except just after a forward
    // seek, where it starts at `probe` and doubles with every read until it
    // is the chunk again. A walk that only hops from header to header (the
    // measuring pass) then reads little more than the headers.
    std::uint32_t read_size = 0;
    static constexpr std::uint32_t probe = 128;
    // A skip that ends at most this far past the buffer reads over the
    // bytes instead of seeking (they cost less than the call they save).
    static constexpr std::uint32_t read_through = 512;
    platform::File* file = nullptr;
    std::uint32_t bytes_in_buffer = 0;
    std::int64_t remaining = 0;     // bytes of the region not read yet
    archive_status_t status = ok;
    failure_t failure = failure_t::none; // what the first fatal status was for
    std::unique_ptr<std::uint8_t[]> block;

    // Inline below: every careful decoding step goes through them.
    std::uint32_t get_bits(std::uint32_t n);
    std::uint32_t peek_bits() const;
    void skip_bits(std::uint32_t n);
    bool read_bytes(void* destination, std::uint32_t count);
    bool align_and_skip(std::uint32_t count);
    // The same for counts beyond 32 bits (a header's fields and data together).
    bool align_and_skip_long(std::uint64_t count);
    std::int64_t tell() const;
    // The offset just after the last byte of which any bit was consumed.
    std::int64_t tell_consumed() const;
    void release();
    // Takes a fatal status unless one is there already; false.
    bool fail(archive_status_t s, failure_t why);
    bool fill();
    // Reads the region afresh from the file's position: the reader's start,
    // and after a skip beyond the buffered bytes.
    bool first_fill();
    // The next read into the block after `kept` bytes already there: the
    // chunk or, after a seek, the growing smaller size; then the counts,
    // the zeroed slack and the limit.
    bool read_chunk(std::uint32_t kept);
};

std::unique_ptr<archive_reader_t> open_archive_reader(platform::File* file, std::uint32_t chunk, std::int64_t region);

inline std::uint32_t archive_reader_t::peek_bits() const
{
    std::uint32_t v;
    std::memcpy(&v, data + (position >> 3), 4);
    return v >> (position & 7);
}

inline std::uint32_t archive_reader_t::get_bits(std::uint32_t n)
{
    if (n == 0 || is_fatal(status))
        return 0;
    std::uint32_t v = peek_bits();
    position += static_cast<std::int32_t>(n);
    if (position >= limit)
        fill();
    return n >= 32 ? v : v & ((1u << n) - 1);
}

inline void archive_reader_t::skip_bits(std::uint32_t n)
{
    if (is_fatal(status))
        return;
    position += static_cast<std::int32_t>(n);
    if (position >= limit)
        fill();
}

// --- records ------------------------------------------------------------------

enum : std::uint32_t {
    signature_local = 0x04034B50,
    signature_central = 0x02014B50,
    signature_end = 0x06054B50,
    signature_spanning = 0x30304B50,
    signature_descriptor = 0x08074B50,
};

// The records of Zip64, which this engine does not read.
enum : std::uint32_t { signature_zip64_end = 0x06064B50, signature_zip64_locator = 0x07064B50 };

// A Zip64 entry: a size (or the offset of a central directory record's
// local header) of 0xFFFFFFFF stands for a 64-bit value in a Zip64 extra
// field, which this engine does not read.
inline bool is_zip64(const entry_header_t& h)
{
    return h.compressed_size == 0xFFFFFFFFu || h.uncompressed_size == 0xFFFFFFFFu || h.local_offset == 0xFFFFFFFFu;
}

// --- inflate tables -------------------------------------------------------------

// One code table in the decoder's form: a direct lookup of `root_bits` bits
// whose entries carry the code length, with second-level tables for longer
// codes. Codes not in the set decode to an invalid entry.
struct huffman_table_t {
    std::uint16_t symbol_count = 0;
    std::uint8_t lengths[288] = {};
    std::uint32_t root_bits = 0;
    std::uint32_t size = 0;       // entries in use (root and second level)
    std::uint32_t capacity = 0;
    std::uint32_t* entries = nullptr;
};

struct inflate_tables_t {
    // Dynamic literal/length, dynamic distance, code length, fixed
    // literal/length, fixed distance.
    huffman_table_t table[5];
    std::unique_ptr<std::uint32_t[]> storage;
};
using inflate_tables_ptr = std::unique_ptr<inflate_tables_t>;
inflate_tables_ptr make_inflate_tables(); // none when out of memory
// Keeps the decoder's fast loop to the baseline instruction set even where
// the processor offers more (tests compare both; same results).
void set_inflate_baseline_only(bool baseline);

// --- entry decoding ---------------------------------------------------------------

struct decode_job_t {
    inflate_tables_t* tables = nullptr;
    archive_reader_t* reader = nullptr;
    std::uint32_t compressed_size = 0;
    const char* target_path = nullptr;
    std::uint32_t uncompressed_size = 0;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    const platform::file_time_t* last_write_time = nullptr;
    std::atomic<std::uint32_t>* pause_word = nullptr;
    std::atomic<std::uint32_t>* cancel_word = nullptr;
    std::uint32_t* crc = nullptr;
    const crc_table_t* crc_table = nullptr;
    std::atomic<std::uint32_t>* bytes_done = nullptr;
    void* progress_event = nullptr;            // signalled after every write call
    std::atomic<std::uint8_t> stalled{0};
    // Set when the waiting thread gave up on the worker: nothing more is written.
    std::atomic<std::uint32_t> abandoned{0};
    // Decode to nowhere: no file, only the CRC and the counts.
    bool discard = false;
    // Bytes the decoder produced (also when discarding).
    std::uint64_t produced = 0;
    // What a read_error of the decode found.
    failure_t failure = failure_t::none;
    // The system's error of a write to the output that failed (0: none).
    std::uint32_t write_error = 0;
    // The scratch file beside the target that received the bytes; it is
    // moved over the target only once the CRC-32 matched.
    std::string output_path;
    // Where the system keeps files without a name, the bytes go to one
    // instead, handed over here once written: it takes the target's name
    // only once the CRC-32 matched, and closed unnamed it is gone.
    platform::file_ptr unnamed_output;
    // An entry decoded on the calling thread reports each write call here
    // instead of through progress_event; false: nobody watches any more.
    bool (*progress_hook)(void* context) = nullptr;
    void* progress_context = nullptr;
    // The caller's engine, for a target in the way or in use; none: the
    // engine on its own.
    const extract_links_t* links = nullptr;
};

// The writer of one entry's output: a file (or directory), two buffers of
// which the older is the decoder's window, the running CRC, pause, cancel
// and progress.
class entry_writer_t {
public:
    std::uint8_t* buffer_end = nullptr;
    std::uint8_t* write_position = nullptr;
    std::uint8_t* current = nullptr;
    std::uint8_t* previous = nullptr;
    std::uint8_t* previous_end = nullptr;
    std::uint32_t buffer_size = 0;
    decode_job_t* job = nullptr;
    platform::file_ptr file;
    archive_status_t status = ok;

    // Switches when the current buffer is full; false when the writer's
    // status became fatal.
    bool switch_buffer();
    // Bytes the file holds once the buffers are written: for the size check.
    std::uint64_t bytes_before_current() const { return flushed_ + (previous ? buffer_size : 0); }

    ~entry_writer_t();

private:
    friend std::unique_ptr<entry_writer_t> open_entry_writer(decode_job_t* job, std::uint32_t buffer_size);
    friend archive_status_t close_entry_writer(std::unique_ptr<entry_writer_t> writer);
    bool write_out(const std::uint8_t* bytes, std::uint32_t count);
    bool allocate_current();
    void release_buffers();
    std::unique_ptr<std::uint8_t[]> blocks_[3];
    std::uint64_t flushed_ = 0;
    bool unnamed_ = false; // `file` has no name yet (Files::create_unnamed)
};

// Extra bytes after each writer buffer: the decoder's last symbol before a
// buffer switch may run past the end (a match of up to 258 bytes and its
// word-wide copy); those bytes move to the start of the next buffer.
inline constexpr std::uint32_t writer_slack = 512;

std::unique_ptr<entry_writer_t> open_entry_writer(decode_job_t* job, std::uint32_t buffer_size);
// Returns the writer's final status: a write that fails in the final flush
// (a cancel, a full disk) must not pass for a complete file.
archive_status_t close_entry_writer(std::unique_ptr<entry_writer_t> writer);

archive_status_t decode_entry(decode_job_t* job);
archive_status_t copy_stored_entry(decode_job_t* job);
archive_status_t inflate_entry(decode_job_t* job);
void copy_stored_bytes(entry_writer_t& writer, archive_reader_t& reader, std::uint32_t count);

// --- target names -------------------------------------------------------------

bool has_wildcards(std::string_view text);
bool match_component(std::string_view pattern, std::string_view name);
void split_name_extension(std::string_view path, std::string& name, std::string& extension);
std::string relative_subdirectory(std::string_view base, std::string_view path);
// The target path of an entry, or none when the pattern does not select it
// (or its target would not fit 259 characters; `too_long` tells which).
// `base_length` receives the length of the target's leading directory, the
// one the entry's subdirectories and file name are put below.
std::optional<std::string> map_target_name(std::string_view pattern, std::string_view name, std::string_view destination,
                                           bool recurse, bool* too_long = nullptr, std::size_t* base_length = nullptr);
// An entry's name as the engine maps it: cut at 253 characters, every "/"
// (not a byte of a double-byte character) turned into "\\".
void to_entry_path(std::string& name);
// Why an entry name must not be extracted (none when it may): a "..", "."
// or blank component, an empty component (other than one trailing
// separator), a leading separator, a drive or a ":", a device name, a NUL
// or another character that Windows does not allow in file names.
const char* unsafe_entry_name(std::string_view name);

// --- extraction ----------------------------------------------------------------

struct extract_job_t;
using entry_step_t = bool (*)(extract_job_t& job, const entry_header_t& header, entry_info_t& info);

struct extract_job_t {
    archive_reader_t* reader = nullptr;
    std::uint32_t cluster_size = 0;
    std::uint32_t status = ok;
    std::uint32_t perform_flag = 0;
    std::string archive_path;
    std::string pattern;
    std::string destination;
    std::uint32_t copy_flags = 0;
    extract_callback_t callback = nullptr;
    void* user_data = nullptr;
    inflate_tables_t* tables = nullptr;
    const crc_table_t* crc_table = nullptr;
    std::uint32_t consumed = 0;
    std::uint32_t archive_offset = 0;
    extract_links_t links;          // the caller's engine (extract_archive)
    entry_step_t step = nullptr;    // the per-entry step; none: process_entry
    void* step_data = nullptr;      // for other steps (listing, checking)
    // Performing mode: run for each central directory record instead of
    // passing over its name and extra field (the check compares them).
    entry_step_t central_step = nullptr;
    // What gave `status` its value, in words (see entry_info_t::reason).
    std::string reason;
    bool end_record_seen = false;   // set by the walk when it reads the end record
    // The file position just past the end record and its comment, as the
    // record gives its length (the comment may reach past the region); -1
    // until the walk reads the record.
    std::int64_t archive_end = -1;
    std::uint32_t unknown_signature = 0; // the record signature that stopped the walk with 6
    std::atomic<std::uint32_t> cancel_word{0};
    std::atomic<std::uint32_t> pause_word{0};
    // The resolved forms of the destination and of the last base directory
    // a target was mapped into, kept for the run.
    std::string resolved_destination;
    std::string base_seen, resolved_base;
    // Directories of targets known not to be links, and the last one.
    std::unordered_set<std::string> plain_directories;
    std::string last_target_directory;
};

// Takes `status` into the job's; where it becomes the job's status, `what`
// (an entry's name, or empty) and `why` become the job's reason.
void take_run_status(extract_job_t& job, std::uint32_t status, std::string_view what, std::string_view why);

// Walks the records of the archive file; the result is the job's status.
void walk_archive(extract_job_t& job, entry_info_t& info);
// The same over a file the caller opened, positioned at the archive offset.
void walk_archive_file(extract_job_t& job, entry_info_t& info, platform::File& file, std::int64_t region);

// The DOS date and time of a header (local time) as a UTC file time; 0 for
// an impossible date.
platform::file_time_t dos_time_to_file_time(std::uint16_t date, std::uint16_t time);
// A UTC file time rounded down to the DOS resolution (2 s, local time) and back.
platform::file_time_t round_to_dos_time(platform::file_time_t utc);

// The per-entry step of an extraction: the entry from its name to its end
// callback. False ends the walk.
bool process_entry(extract_job_t& job, const entry_header_t& header, entry_info_t& info);

// An extraction of the entries of `archive_path` that `pattern` selects
// below `destination` (all three absolute and checked): extract_archive
// once it has found the archive.
archive_status_t run_extraction(std::string_view archive_path, std::string_view pattern, std::string_view destination,
                                std::uint32_t copy_flags, extract_callback_t callback, void* user_data,
                                std::uint32_t perform_flag, std::uint32_t archive_offset,
                                const extract_links_t& links);

// check_archive over a file the caller opened (positioned at the archive start).
archive_status_t check_archive_file(platform::File& file, std::int64_t region, std::vector<checked_entry_t>& entries,
                                    std::int64_t* archive_end = nullptr);

} // namespace archive

namespace archive::detail {

// Moves an entry's finished scratch file over its target (or, with the
// target in use, under the restart-time substitute of `links`, which may
// be none). The entry's status.
std::uint32_t commit_output(const std::string& scratch, const std::string& target, const extract_links_t* links);
// The same for a finished file without a name: it takes the target's name
// where nothing is there, else a work name (`scratch` receives it) from
// which commit_output moves it.
std::uint32_t commit_unnamed_output(platform::file_ptr& file, std::string& scratch, const std::string& target,
                                    const extract_links_t* links);
// Whether the path ends with a backslash (a directory entry's target).
bool ends_with_backslash(std::string_view path);
// Whether `path` is a directory with anything in it. Such a folder where an
// entry's file must go is in the way: clearing it would delete what a user
// keeps there, so the entry cannot be written (an empty one is removed).
bool is_occupied_directory(std::string_view path);
// The same for a path whose attributes the caller has just read.
bool is_occupied_directory(std::string_view path, std::uint32_t attributes);

} // namespace archive::detail
