// The archive engine's interface: extracting from the bound ZIP archive
// (or any ZIP file) below a destination, in a performing and a measuring
// mode, with a callback per entry, and the author's listing and check. The
// engine reads the archive front to back, decodes stored and deflated
// entries and checks their CRC-32, on a worker thread per entry. It throws
// nothing itself; a callback's exception passes through and every resource
// of the interrupted call is released on the way. The reader, the decoder,
// the writer and the walk are the folder's own (archive/internal.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace archive {

// --- statuses ---------------------------------------------------------------

enum archive_status_t : std::uint32_t {
    ok = 0,
    no_memory = 1,
    no_archive = 2,
    cannot_write = 3,
    read_error = 4,
    crc_mismatch = 5,
    bad_archive = 6,
    // 7 and 13 are produced by nothing here; they keep their places in the
    // priority order, which callers of other engines share.
    reserved_7 = 7,
    replaced = 8,
    replace_at_restart = 9,
    cancelled = 11,
    skipped = 12,
    reserved_13 = 13,
};

// The more serious of two statuses by the engine's fixed priority order
// (cancelled, no_archive, no_memory, bad_archive, skipped, 7, read_error,
// crc_mismatch, 13, cannot_write, replace_at_restart, replaced); ok when
// neither is listed.
archive_status_t combine_status(std::uint32_t a, std::uint32_t b);

// Every listed status but replace_at_restart and replaced stops the work.
// (It is asked after every bit read, so it is a mask rather than a walk of
// the order.)
inline constexpr std::uint32_t fatal_statuses = 1u << no_memory | 1u << no_archive | 1u << cannot_write |
                                                1u << read_error | 1u << crc_mismatch | 1u << bad_archive |
                                                1u << reserved_7 | 1u << cancelled | 1u << skipped |
                                                1u << reserved_13;
inline bool is_fatal(std::uint32_t status) { return status < 32 && ((fatal_statuses >> status) & 1u); }
// "read_error" and so on; "status N" for an unknown one.
const char* status_name(std::uint32_t status);

// --- records ------------------------------------------------------------------

// General-purpose flags of an entry's header.
enum : std::uint16_t { flag_encrypted = 0x0001, flag_data_descriptor = 0x0008 };

// The fields of a local header or a central directory record.
struct entry_header_t {
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t uncompressed_size = 0;
    std::uint16_t name_length = 0;
    std::uint16_t extra_length = 0;
    std::uint16_t comment_length = 0; // central directory records only
    std::uint32_t local_offset = 0;   // central directory records only: where its local header starts
};

// --- extraction -----------------------------------------------------------------

// The record handed to the caller's callback; one per run, reused per entry.
// Each entry is told in up to four kinds of call, its phases (entry_phase
// names them): a start call, progress calls while its bytes are written, an
// end call; after the last entry one final call for the run.
struct entry_info_t {
    // Allocation-rounded bytes of the run so far, the entry's progress
    // included; written by the entry's worker while it runs.
    std::atomic<std::uint32_t> bytes_done{0};
    // "ARCHIVE\name" of the entry, the name with backslashes; empty in the
    // final call.
    const char* source = "";
    std::uint32_t uncompressed_size = 0; // as the entry's header says
    std::uint32_t compressed_size = 0;
    // The path the entry goes to (a directory entry's ends with a
    // backslash); empty in the final call.
    const char* target = "";
    // The entry's status in its end call (skipped for one passed over), the
    // run's in the final call; ok before.
    std::uint32_t status = ok;
    // Progress calls: the entry's last write made no progress.
    std::uint8_t stalled = 0;
    // The run's words: store 1 to stop the run (cancel) or to hold the
    // entry's worker (pause); the engine clears the pause word as it goes on.
    std::atomic<std::uint32_t>* cancel_word = nullptr;
    std::atomic<std::uint32_t>* pause_word = nullptr;
    // Progress calls of a worker: the event it signals after each write;
    // -1 otherwise. Not for the callback.
    std::intptr_t event = -1;
    // 1 in the start call; the callback stores 0 to pass the entry over
    // (its end call then says skipped). 0 in every other call.
    std::uint32_t extract_this = 0;
    // Where the central directory starts, once the walk has read it (the
    // final call); -1 before.
    std::int32_t central_directory_offset = -1;
    // 1 in the end call of an entry; 0 in every other call.
    std::uint32_t entry_done = 0;
    // 1 in the final call of the run; 0 in every other call.
    std::uint32_t finished = 0;
    // Why, in words: in an end callback, why the entry was skipped or what
    // its status found; in the final callback, what gave the run its status
    // (the entry's name first). Empty when there is nothing to say.
    const char* reason = "";
    // In the start callback of a measuring run: what stood at the target
    // as the engine looked just before (a file target's attributes, a
    // directory target's kind, or invalid_attributes for nothing), so that
    // the callback need not look again; 0 where the engine did not look.
    std::uint32_t target_attributes = 0;
};

// The kind of a callback call, from the record's three words.
enum class entry_phase_t { start, progress, end, final };
inline entry_phase_t entry_phase(const entry_info_t& info)
{
    if (info.extract_this == 1)
        return entry_phase_t::start;
    if (info.finished)
        return entry_phase_t::final;
    return info.entry_done ? entry_phase_t::end : entry_phase_t::progress;
}

// Only the lowest 8 bits of the answer count, and only in progress callbacks
// of a threaded extraction: 0 stops the entry's worker.
using extract_callback_t = std::uint32_t (*)(entry_info_t* info, void* user_data);

// Copy flags: the one definition, which the install engine's copies take
// too (install.h names the same constants).
enum copy_flag_t : std::uint32_t {
    copy_update_by_version = 0x01,
    copy_update_by_time = 0x02,
    copy_recurse = 0x04,
    copy_shared = 0x08,
    copy_from_archive = 0x20,
};

// --- the way back to the caller's engine ------------------------------------------

// What the caller of an extraction lends the engine for the entries it
// cannot finish alone, passed with the call: the only way from this engine
// to the one above it (the install engine fills it, install::archive_links).
// Nothing of it is kept beyond the call. Any member may be none; an empty
// record makes the engine work on its own, as described at each member.
struct extract_links_t {
    // Handed back to hand_over and restart_substitute.
    void* context = nullptr;

    // Update by version, performing, a target that exists: the entry's
    // bytes, checked against their CRC-32, in a temporary file (`source`),
    // go to `destination` under the caller's rules, with `flags` the run's
    // copy flags without copy_from_archive. The answer is the caller's own
    // status, which the engine does not read: the caller accounts for it.
    // None: such an entry's target stays as it is.
    std::uint32_t (*hand_over)(void* context, const char* source, const char* destination,
                               std::uint32_t flags) = nullptr;

    // A target in use: a scratch name that takes the target's place when
    // Windows next starts, registered so (measuring: only named), which the
    // entry is written under; the one move that replaces, with no deletion
    // before it. None, or no name: the entry cannot be written
    // (cannot_write). Nothing else an entry meets is deferred: what stands
    // in its way is cleared now or the entry cannot be written.
    std::optional<std::string> (*restart_substitute)(void* context, std::string_view target,
                                                     bool perform) = nullptr;
};

// Extracts what `source` selects below `destination`: the archive's path,
// optionally followed by a backslash and a pattern inside it (a directory
// of the archive, a file, or a wildcard name), each made absolute against
// the current directory. `perform_flag` 0 measures (nothing is written; the
// end callbacks carry each entry's disk usage and what would happen to its
// target). The archive starts `archive_offset` bytes into its file. No
// source, or none naming an existing file: no_archive; no destination:
// cannot_write; otherwise the run's status. `reserved` is not used.
// `links`: the caller's engine, for what this one cannot finish alone.
archive_status_t extract_archive(const char* source, const char* destination, std::uint32_t copy_flags,
                                 const char* reserved, extract_callback_t callback, void* user_data,
                                 std::uint32_t perform_flag, std::uint32_t archive_offset,
                                 const extract_links_t& links);
// The same without links (an empty record): the engine on its own.
archive_status_t extract_archive(const char* source, const char* destination, std::uint32_t copy_flags,
                                 const char* reserved, extract_callback_t callback, void* user_data,
                                 std::uint32_t perform_flag, std::uint32_t archive_offset, std::nullptr_t no_links);

// --- authoring checks ---------------------------------------------------------------

struct listed_entry_t {
    std::string name;           // as stored, "/" separated
    entry_header_t header;
    std::string extra;          // the central record's extra field
};
// The entries as the measuring walk sees them (central directory records).
archive_status_t list_archive(std::string_view archive_path, std::uint32_t archive_offset,
                              std::vector<listed_entry_t>& entries);

// The time an extracted entry's file takes (its header's DOS stamp as a
// UTC file time); 0 for an impossible date.
std::uint64_t entry_file_time(const entry_header_t& header);

// Extracts the one file entry that list_archive gave as `entry` (its local
// header read where its central record places it, nothing else of the
// archive walked) into the file `destination`, inflated and its CRC-32
// checked as extract_archive does. bad_archive where no local header of
// that entry stands there.
archive_status_t extract_entry_at(std::string_view archive_path, std::uint32_t archive_offset,
                                  const listed_entry_t& entry, std::string_view destination);

struct checked_entry_t {
    std::string name;
    entry_header_t header;
    std::uint32_t status = ok;
    std::string reason;         // empty when the entry reads back fine
};
// Decodes every entry (local headers) to nowhere and verifies its CRC-32.
// Entries the engine cannot read are listed with the reason; the walk goes on
// where the archive still lets it find the next record. `region` limits the
// archive to that many bytes from its start (a signed patcher's bytes before
// its certificate table); negative: to the file's end. `archive_end` gets
// where the end record and its comment end, from the archive's start (-1
// when the walk did not reach the record): a walk stops there and reads
// nothing after it.
archive_status_t check_archive(std::string_view archive_path, std::uint32_t archive_offset,
                               std::vector<checked_entry_t>& entries, std::int64_t region = -1,
                               std::int64_t* archive_end = nullptr);

// Why an entry name must not be extracted (none when it may): a "..", "."
// or blank component, an empty component, a leading separator, a drive or
// a ":", a device name, a NUL or another character that Windows does not
// allow in file names. An author's tool refuses such names before packing.
const char* unsafe_entry_name(std::string_view name);

} // namespace archive
