/*
 * Ranks the statuses of entries and runs, and turns status and failure codes into text. The
 * reader's take_run_status and the entry writer both use combine_status to keep one status while
 * several things go wrong. The two text functions are lookups with a fallback, so they return a
 * usable string for codes they do not list.
 */
#include "archive/internal.h"

#include <cstdio>

namespace archive {
namespace {

// Most serious first.
constexpr std::uint32_t priority[] = {cancelled,  no_archive,  no_memory, bad_archive,  skipped,            reserved_7,
                                      read_error, crc_mismatch, reserved_13, cannot_write, replace_at_restart, replaced};

} // namespace

// The first table entry equal to either argument wins, so their order does not matter:
// crc_mismatch and bad_archive give bad_archive. Codes missing from the table are passed over, and
// two of them give ok.
archive_status_t combine_status(std::uint32_t a, std::uint32_t b)
{
    for (std::uint32_t code : priority)
        if (code == a || code == b)
            return static_cast<archive_status_t>(code);
    return ok;
}

const char* status_name(std::uint32_t status)
{
    switch (status) {
    case ok: return "ok";
    case no_memory: return "no_memory";
    case no_archive: return "no_archive";
    case cannot_write: return "cannot_write";
    case read_error: return "read_error";
    case crc_mismatch: return "crc_mismatch";
    case bad_archive: return "bad_archive";
    case replaced: return "replaced";
    case replace_at_restart: return "replace_at_restart";
    case cancelled: return "cancelled";
    case skipped: return "skipped";
    }
    // Reached by codes without a case, such as reserved_7. The text lasts until the next such call
    // on the same thread; 24 bytes hold "status " and ten digits.
    static thread_local char text[24];
    std::snprintf(text, sizeof text, "status %u", static_cast<unsigned>(status));
    return text;
}

const char* failure_text(failure_t failure)
{
    // Without a default label, compilers can warn about an enumerator that has no text. none and
    // unlisted values get the general text at the end.
    switch (failure) {
    case failure_t::none: break;
    case failure_t::archive_ends: return "the archive ends inside the entry's data";
    case failure_t::short_read: return "the archive file could not be read to its end";
    case failure_t::invalid_block_type: return "invalid block type";
    case failure_t::oversubscribed_code: return "over-subscribed code lengths (more codes than the lengths allow)";
    case failure_t::invalid_code_length: return "invalid code-length code";
    case failure_t::invalid_literal_length: return "invalid literal/length code";
    case failure_t::invalid_distance: return "invalid distance code";
    case failure_t::output_too_long: return "the data decodes to more bytes than the header's uncompressed size";
    case failure_t::output_too_short: return "the data decodes to fewer bytes than the header's uncompressed size";
    case failure_t::stored_size_mismatch: return "the stored size differs from the uncompressed size";
    case failure_t::stream_past_entry: return "the deflate stream runs on past the entry's data";
    case failure_t::stream_short_of_entry:
        return "the deflate stream ends before the entry's data does (another entry may hide there)";
    }
    return "invalid compressed data";
}

} // namespace archive
