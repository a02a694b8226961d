// Listing and checking an archive for its author: the measuring walk's view
// of the entries, and a decode of every entry to nowhere with the reason
// for each one this engine cannot read.
#include "archive/internal.h"

#include "platform/platform.h"

#include <cstdio>

namespace archive {
namespace {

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
    job.reader->align_and_skip(header.extra_length);
    out.push_back(std::move(e));
    return true;
}

struct check_state_t {
    std::vector<checked_entry_t>* entries;
    inflate_tables_t* tables;
    const crc_table_t* crc_table;
    std::uint32_t worst = ok; // over the entries; the walk itself goes on
};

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
    if (const char* why = unsafe_entry_name(converted)) {
        report(bad_archive, std::string("unsafe name (") + why + "): it would not be extracted");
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
        std::uint32_t result = decode_entry(&dj);
        if (result == read_error && r.status == read_error) {
            report(read_error, "truncated: the archive ends inside the entry's data");
        } else if (result == read_error) {
            if (dj.produced > header.uncompressed_size)
                report(read_error, "damaged: the data decodes to more bytes than the header's uncompressed size");
            else if (dj.produced != header.uncompressed_size && !is_fatal(r.status) && header.method == 0)
                report(read_error, "damaged: the stored size differs from the uncompressed size");
            else
                report(read_error, "damaged: invalid compressed data");
        } else if (is_fatal(result)) {
            report(result, status_name(result));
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

archive_status_t check_archive_file(platform::File& file, std::int64_t region, std::vector<checked_entry_t>& entries)
{
    inflate_tables_ptr tables = make_inflate_tables();
    crc_table_ptr crc(make_crc_table(0x04C11DB7u, 0));
    if (!tables || !crc)
        return no_memory;
    check_state_t state{&entries, tables.get(), crc.get()};
    extract_job_t job;
    entry_info_t info;
    job.perform_flag = 1;
    job.step = check_step;
    job.step_data = &state;
    info.cancel_word = &job.cancel_word;
    // The checks go on past an entry they can pass over; only the walk's
    // own failures end it early.
    walk_archive_file(job, info, file, region);
    if (is_fatal(job.status)) {
        checked_entry_t e;
        e.status = job.status;
        if (job.status == read_error)
            e.reason = "truncated: the archive ends inside a record, or its end record is missing";
        else if (job.status == bad_archive)
            e.reason = "unrecognised record signature (a data descriptor, or damaged data)";
        else
            e.reason = status_name(job.status);
        entries.push_back(std::move(e));
    }
    return combine_status(job.status, state.worst);
}

archive_status_t check_archive(std::string_view archive_path, std::uint32_t archive_offset,
                               std::vector<checked_entry_t>& entries)
{
    platform::file_ptr file =
        platform::files().open(archive_path, platform::access_read, platform::share_read, platform::open_existing);
    if (!file)
        return no_archive;
    std::int64_t size = file->size();
    if (size < 0 || file->seek(archive_offset, platform::seek_begin) < 0)
        return read_error;
    return check_archive_file(*file, size - std::int64_t(archive_offset), entries);
}

} // namespace archive
