// Listing and checking an archive for its author: the measuring walk's view
// of the entries, and a decode of every entry to nowhere with the reason
// for each one this engine cannot read.
#include "archive/internal.h"

#include "platform/platform.h"

#include <cstdio>
#include <map>
#include <string>

namespace archive {
namespace {

// The longest entry name the engine keeps whole (to_entry_path).
constexpr std::size_t max_entry_name = 253;

bool list_step(extract_job_t& job, const entry_header_t& header, entry_info_t&)
{
    auto& out = *static_cast<std::vector<listed_entry_t>*>(job.step_data);
    listed_entry_t e;
    e.header = header;
    e.name.resize(header.name_length);
    if (!job.reader->read_bytes(e.name.data(), header.name_length)) {
        job.status = combine_status(job.status, bad_archive);
        return false;
    }
    e.extra.resize(header.extra_length);
    if (!job.reader->read_bytes(e.extra.data(), header.extra_length)) {
        job.status = combine_status(job.status, bad_archive);
        return false;
    }
    out.push_back(std::move(e));
    return true;
}

struct check_state_t {
    std::vector<checked_entry_t>* entries = nullptr;
    inflate_tables_t* tables = nullptr;
    const crc_table_t* crc_table = nullptr;
    std::uint32_t worst = ok; // over the entries; the walk itself goes on
    std::int64_t region_start = 0; // where the archive starts in its file
    // The local records met, by the offset of their header from the
    // archive's start: the index of their entry, and whether the central
    // directory lists them.
    std::map<std::int64_t, std::pair<std::size_t, bool>> locals;
};

void set_reason(check_state_t& state, checked_entry_t& e, std::uint32_t status, std::string reason)
{
    if (!e.reason.empty())
        return; // the first reason found stands
    e.status = status;
    e.reason = std::move(reason);
    state.worst = combine_status(state.worst, status);
}

std::string method_text(std::uint16_t method)
{
    char text[96];
    std::snprintf(text, sizeof text, "compression method %u (only 0 stored and 8 deflated are read)",
                  static_cast<unsigned>(method));
    return text;
}

bool check_step(extract_job_t& job, const entry_header_t& header, entry_info_t&)
{
    auto& state = *static_cast<check_state_t*>(job.step_data);
    archive_reader_t& r = *job.reader;
    // Every way out of this step adds exactly one entry, at this index.
    state.locals[r.tell() - 30 - state.region_start] = {state.entries->size(), false};
    checked_entry_t e;
    e.header = header;
    e.name.resize(header.name_length);
    if (!r.read_bytes(e.name.data(), header.name_length)) {
        e.status = r.status == read_error ? read_error : bad_archive;
        e.reason = "truncated: the archive ends inside the entry's name";
        state.worst = combine_status(state.worst, e.status);
        state.entries->push_back(std::move(e));
        return false;
    }
    r.align_and_skip(header.extra_length);
    auto report = [&](std::uint32_t status, std::string reason) {
        e.status = status;
        e.reason = std::move(reason);
        state.worst = combine_status(state.worst, status);
    };

    std::string converted = e.name;
    to_entry_path(converted);
    if (is_zip64(header)) {
        report(bad_archive, "Zip64 (sizes of 4 GiB or more, or written as Zip64): Zip64 is not supported");
        // Its data cannot be passed over: nothing after it can be found.
        state.entries->push_back(std::move(e));
        return false;
    } else if (const char* why = unsafe_entry_name(converted)) {
        report(bad_archive, std::string("unsafe name (") + why + "): it would not be extracted");
    } else if (e.name.size() > max_entry_name) {
        // The engine cuts the name, and the source text (the archive's
        // path, a backslash and the name) then passes its limit wherever
        // the archive lies: extraction stops at this entry.
        report(cannot_write, "a name of " + std::to_string(e.name.size()) + " characters (the engine keeps " +
                                 std::to_string(max_entry_name) +
                                 "): the source text would be longer than 259 characters, so it is never extracted");
    } else if (header.flags & flag_encrypted) {
        report(bad_archive, "encrypted");
    } else if (header.flags & flag_data_descriptor) {
        report(bad_archive, "data descriptor: the sizes and CRC-32 follow the data instead of the local header");
        if (header.compressed_size == 0 && header.method != 0) {
            // The end of the data is not known here: nothing after it can be found.
            state.entries->push_back(std::move(e));
            return false;
        }
        // Pass over the data and the descriptor (with or without its signature).
        r.align_and_skip(header.compressed_size);
        std::uint8_t first[4];
        if (r.read_bytes(first, 4)) {
            std::uint32_t sig = first[0] | (first[1] << 8) | (first[2] << 16) | (std::uint32_t(first[3]) << 24);
            r.align_and_skip(sig == signature_descriptor ? 12 : 8);
        }
        job.consumed = 1;
        state.entries->push_back(std::move(e));
        return true;
    } else if (header.method != 0 && header.method != 8) {
        report(bad_archive, method_text(header.method));
    } else {
        std::uint32_t crc = 0;
        decode_job_t dj;
        dj.tables = state.tables;
        dj.reader = &r;
        dj.compressed_size = header.compressed_size;
        dj.uncompressed_size = header.uncompressed_size;
        dj.target_path = e.name.empty() || e.name.back() == '/' ? "\\" : "x";
        dj.method = header.method;
        dj.flags = header.flags;
        dj.crc = &crc;
        dj.crc_table = state.crc_table;
        dj.discard = true;
        job.consumed = 1;
        std::int64_t data_start = r.tell();
        std::uint32_t result = decode_entry(&dj);
        // Where the data ends by the header, the next record starts.
        std::int64_t left = std::int64_t(header.compressed_size) - (r.tell_consumed() - data_start);
        if (is_fatal(result) || header.method != 8)
            left = 0;
        if (result == read_error) {
            report(read_error, std::string(is_truncation(dj.failure) ? "truncated: " : "damaged: ") +
                                   failure_text(dj.failure));
        } else if (is_fatal(result)) {
            report(result, status_name(result));
        } else if (left < 0) {
            report(read_error, "damaged: the deflate stream runs on " + std::to_string(-left) +
                                   " bytes past the entry's data");
            state.entries->push_back(std::move(e));
            return false; // the next record lies behind
        } else if (left > 0) {
            report(read_error, "damaged: " + std::to_string(left) +
                                   " bytes between the end of the deflate stream and the end of the entry's data"
                                   " (another entry may hide there)");
            r.align_and_skip(static_cast<std::uint32_t>(left));
        } else if (crc != header.crc32) {
            char text[96];
            std::snprintf(text, sizeof text, "damaged: CRC-32 %08x of the data differs from %08x in the header",
                          static_cast<unsigned>(crc), static_cast<unsigned>(header.crc32));
            report(crc_mismatch, text);
        }
        state.entries->push_back(std::move(e));
        // Where the data could not be decoded, the next record cannot be found.
        return !is_fatal(result);
    }
    state.entries->push_back(std::move(e));
    return true;
}

// A central directory record: its local record must be one the walk met,
// under the same name.
bool central_check_step(extract_job_t& job, const entry_header_t& header, entry_info_t&)
{
    auto& state = *static_cast<check_state_t*>(job.step_data);
    archive_reader_t& r = *job.reader;
    std::string name(header.name_length, '\0');
    if (!r.read_bytes(name.data(), header.name_length))
        return false; // the walk reports the cut
    r.align_and_skip(header.extra_length);
    // Offsets count from the archive's start; an archive bound behind an
    // executable may have had them counted from the file's start instead.
    auto found = state.locals.find(header.local_offset);
    if (found == state.locals.end() && header.local_offset >= state.region_start)
        found = state.locals.find(std::int64_t(header.local_offset) - state.region_start);
    if (found == state.locals.end()) {
        checked_entry_t e;
        e.name = name;
        e.header = header;
        set_reason(state, e, bad_archive,
                   "damaged: the central directory places it at offset " + std::to_string(header.local_offset) +
                       ", where no local header starts");
        state.entries->push_back(std::move(e));
        return true;
    }
    found->second.second = true;
    checked_entry_t& local = (*state.entries)[found->second.first];
    if (local.name != name)
        set_reason(state, local, bad_archive, "damaged: the central directory names it " + name);
    return true;
}

} // namespace

archive_status_t list_archive(std::string_view archive_path, std::uint32_t archive_offset,
                              std::vector<listed_entry_t>& entries)
{
    extract_job_t job;
    entry_info_t info;
    job.archive_path.assign(archive_path);
    job.archive_offset = archive_offset;
    job.perform_flag = 0;
    job.step = list_step;
    job.step_data = &entries;
    info.cancel_word = &job.cancel_word;
    walk_archive(job, info);
    return static_cast<archive_status_t>(job.status);
}

archive_status_t check_archive_file(platform::File& file, std::int64_t region, std::vector<checked_entry_t>& entries,
                                    std::int64_t* archive_end)
{
    inflate_tables_ptr tables = make_inflate_tables();
    crc_table_ptr crc(make_crc_table(0x04C11DB7u, 0));
    if (!tables || !crc)
        return no_memory;
    check_state_t state;
    state.entries = &entries;
    state.tables = tables.get();
    state.crc_table = crc.get();
    state.region_start = file.seek(0, platform::seek_current);
    extract_job_t job;
    entry_info_t info;
    job.perform_flag = 1;
    job.step = check_step;
    job.central_step = central_check_step;
    job.step_data = &state;
    info.cancel_word = &job.cancel_word;
    // The checks go on past an entry they can pass over; only the walk's
    // own failures end it early.
    walk_archive_file(job, info, file, region);
    if (archive_end)
        *archive_end = job.archive_end < 0 ? -1 : job.archive_end - state.region_start;
    // A local record that the central directory does not list is extracted
    // by the patcher, yet no listing shows it. (Known only when the walk
    // reached the end record.)
    if (job.end_record_seen)
        for (const auto& [offset, local] : state.locals)
            if (!local.second)
                set_reason(state, entries[local.first], bad_archive,
                           "damaged: not in the central directory (no listing shows it, the patcher would extract it)");
    if (is_fatal(job.status)) {
        checked_entry_t e;
        e.status = job.status;
        if (job.status == read_error)
            e.reason = "truncated: the archive ends inside a record, or its end record is missing";
        else if (job.unknown_signature == signature_zip64_end || job.unknown_signature == signature_zip64_locator)
            e.reason = "Zip64 end record: Zip64 is not supported";
        else if (job.status == bad_archive)
            e.reason = "unrecognised record signature (a data descriptor, or damaged data)";
        else
            e.reason = status_name(job.status);
        entries.push_back(std::move(e));
    }
    return combine_status(job.status, state.worst);
}

archive_status_t check_archive(std::string_view archive_path, std::uint32_t archive_offset,
                               std::vector<checked_entry_t>& entries, std::int64_t region, std::int64_t* archive_end)
{
    platform::file_ptr file =
        platform::files().open(archive_path, platform::access_read, platform::share_read, platform::open_existing);
    if (!file)
        return no_archive;
    std::int64_t size = file->size();
    if (size < 0 || file->seek(archive_offset, platform::seek_begin) < 0)
        return read_error;
    std::int64_t rest = size - std::int64_t(archive_offset);
    return check_archive_file(*file, region >= 0 && region < rest ? region : rest, entries, archive_end);
}

} // namespace archive
