// The archive reader and the record walk. The region is read once, front to
// back, in 64 KiB chunks; the last 4 bytes of each chunk are carried into
// the next so that the 32-bit load of peek_bits is safe below the limit.
#include "archive/internal.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace archive {
namespace {

// Reads a region of the archive file through one buffer and walks its records from front to back.
// walk_archive opens the file and seeks to the archive; walk_archive_file then reads one signature
// after another and hands headers to the job's step functions, which share the reader through
// job.reader. Positions in the buffer are counted in bits, and byte reads and skips first round up
// to a whole byte. The file pointer stands at the end of the buffered bytes, and the skipping and
// telling code relies on that. The first fatal reader status stays, and walk failures are merged
// into the job's status and reason.
inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before the shift, since a top byte of 0x80 or more shifted by
// 24 would not fit a signed int.
inline std::uint32_t le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

} // namespace

// Null means that the reader object itself could not be allocated; other failures come back in its
// status, which the caller must check. The file is borrowed and has to outlive the reader, and
// reading starts at its current position.
std::unique_ptr<archive_reader_t> open_archive_reader(platform::File* file, std::uint32_t chunk, std::int64_t region)
{
    std::unique_ptr<archive_reader_t> r;
    try {
        r = std::make_unique<archive_reader_t>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    r->chunk = chunk;
    r->read_size = chunk;
    r->file = file;
    r->remaining = std::max<std::int64_t>(region, 0);
    if (!file) {
        r->status = no_archive;
        return r;
    }
    // One block serves every fill: the carried 4 bytes, a chunk and the slack.
    try {
        r->block = std::make_unique_for_overwrite<std::uint8_t[]>(4 + std::size_t(chunk) + archive_reader_t::slack);
    } catch (const std::bad_alloc&) {
        r->status = no_memory;
        return r;
    }
    r->data = r->block.get();
    r->first_fill();
    return r;
}

// Keeps the first fatal status and its reason, as later failures are often only consequences. The
// false result lets callers return the call directly.
bool archive_reader_t::fail(archive_status_t s, failure_t why)
{
    if (!is_fatal(status)) {
        status = s;
        failure = why;
    }
    return false;
}

// Starts an empty buffer at the file's current position, with nothing carried over. An exhausted
// region is no error here; the next read_bytes that wants data reports it.
bool archive_reader_t::first_fill()
{
    position = 0;
    bytes_in_buffer = 0;
    limit = 0;
    if (remaining <= 0)
        return true;
    data = block.get();
    return read_chunk(0);
}

bool archive_reader_t::fill()
{
    if (remaining <= 0) {
        // Standing exactly at the limit is a proper end; only bits used beyond it mean that the
        // data ran out.
        if (position > limit)
            return fail(read_error, failure_t::archive_ends);
        return true;
    }
    if (bytes_in_buffer == 0)
        return first_fill();
    std::uint8_t carried[4];
    // The bytes from the limit on were held back by read_chunk. They move to the front and
    // position drops by the same amount: with 65536 bytes buffered the limit is 65532 * 8 =
    // 524256, so bit 524260 becomes bit 4.
    std::memcpy(carried, data + limit / 8, 4);
    position -= limit;
    std::memcpy(block.get(), carried, 4);
    data = block.get();
    return read_chunk(4);
}

bool archive_reader_t::read_chunk(std::uint32_t kept)
{
    // The chunk shrinks to what the region still holds, so a read never runs past its end.
    // read_size can be smaller after a seek and doubles with each read until it reaches the chunk.
    chunk = static_cast<std::uint32_t>(std::min<std::int64_t>(chunk, remaining));
    std::uint32_t want = std::min(read_size, chunk);
    read_size = std::min(read_size * 2, chunk);
    std::uint8_t* buf = block.get();
    std::uint32_t got = 0;
    if (!file->read(buf + kept, want, got))
        got = 0;
    remaining -= got;
    bytes_in_buffer = kept + got;
    // Loads that reach past the last byte then see zeros and not bytes of an earlier chunk.
    std::memset(buf + bytes_in_buffer, 0, slack);
    if (got < want) {
        remaining = 0;
        limit = static_cast<std::int32_t>(bytes_in_buffer * 8);
        return fail(read_error, failure_t::short_read);
    }
    // While more is to come, the last 4 bytes stay behind the limit for fill to carry over. In the
    // final chunk they count as data, since nothing follows them.
    limit = static_cast<std::int32_t>(remaining > 0 ? (bytes_in_buffer - 4) * 8 : bytes_in_buffer * 8);
    return true;
}

bool archive_reader_t::read_bytes(void* destination, std::uint32_t count)
{
    if (is_fatal(status))
        return false;
    auto out = static_cast<std::uint8_t*>(destination);
    if (position & 7) {
        // Rounds up to the next byte: bit 13 becomes 16, and bit 16 would stay.
        position = (position + 7) & ~7;
        if (position >= limit)
            fill();
    }
    while (count && !is_fatal(status)) {
        std::int32_t available = limit / 8 - position / 8;
        if (available <= 0) {
            if (remaining <= 0)
                return fail(read_error, failure_t::archive_ends);
            fill();
            continue;
        }
        std::uint32_t take = std::min<std::uint32_t>(static_cast<std::uint32_t>(available), count);
        std::memcpy(out, data + position / 8, take);
        out += take;
        position = (position / 8 + static_cast<std::int32_t>(take)) * 8;
        count -= take;
        // Refills as soon as the limit is reached. At the end of the region this succeeds, so
        // reading up to the very last byte works and only a further read fails. The loop condition
        // picks up a failed fill.
        if (position >= limit)
            fill();
    }
    return count == 0 && !is_fatal(status);
}

bool archive_reader_t::align_and_skip(std::uint32_t count) { return align_and_skip_long(count); }

bool archive_reader_t::align_and_skip_long(std::uint64_t count)
{
    if (is_fatal(status))
        return false;
    if (position & 7) {
        position = (position + 7) & ~7;
        if (position >= limit && !fill())
            return false;
    }
    // How far the goal lies beyond the bytes already read, which is also its distance from the
    // file pointer. From byte 100 with a count of 70000 and 65536 bytes buffered it is 4564.
    // Negative means that the goal is still in the buffer.
    std::int64_t over = std::int64_t(position / 8) + std::int64_t(count) - std::int64_t(bytes_in_buffer);
    if (over < 0) {
        position += static_cast<std::int32_t>(count) * 8;
        if (position >= limit)
            fill();
        return !is_fatal(status);
    }
    // Still returns true: with the buffer emptied, the next read_bytes that wants data fails with
    // archive_ends.
    if (over > remaining) {
        // Past the end of the region: nothing more to read.
        remaining = 0;
        bytes_in_buffer = 0;
        position = 0;
        limit = 0;
        std::memset(block.get(), 0, 4 + slack);
        data = block.get();
        return true;
    }
    if (over > 0 && over <= read_through) {
        // A short way past the buffer (the next small entry's header): one
        // read over it costs less than a seek and the read after it.
        if (!first_fill())
            return false;
        // The new buffer begins where the old one ended, so the distance becomes the position in
        // it.
        position = static_cast<std::int32_t>(over) * 8;
        if (position >= limit)
            fill();
        return !is_fatal(status);
    }
    if (over > 0 && file->seek(over, platform::seek_current) < 0)
        return false;
    remaining -= over;
    // After a seek the first read is small, since perhaps only the next header is needed;
    // read_chunk enlarges the ones that follow.
    if (over > 0)
        read_size = std::min(probe, chunk);
    return first_fill();
}

// Counts whole bytes only, while tell_consumed counts a partly used byte as used: at bit 13 this
// adds 1 and the other 2.
std::int64_t archive_reader_t::tell() const
{
    std::int64_t at = file ? file->seek(0, platform::seek_current) : 0;
    return at - bytes_in_buffer + position / 8;
}

std::int64_t archive_reader_t::tell_consumed() const
{
    std::int64_t at = file ? file->seek(0, platform::seek_current) : 0;
    return at - bytes_in_buffer + (position + 7) / 8;
}

// Moves the file past what is left of the region, then drops the buffer. The reader cannot be read
// from afterwards.
void archive_reader_t::release()
{
    block.reset();
    data = nullptr;
    if (file && remaining > 0)
        file->seek(remaining, platform::seek_current);
    remaining = 0;
    bytes_in_buffer = 0;
}

// --- the walk --------------------------------------------------------------------

void take_run_status(extract_job_t& job, std::uint32_t status, std::string_view what, std::string_view why)
{
    std::uint32_t before = job.status;
    job.status = combine_status(job.status, status);
    // The reason changes only together with the status, so the text explains the status that
    // stands.
    if (job.status == before)
        return; // the reason of the status already there stands
    job.reason.assign(what);
    if (!what.empty() && !why.empty())
        job.reason += ": ";
    job.reason += why;
}

namespace {

// b starts behind the 4-byte signature and must hold 26 bytes. Name and extra field follow in the
// archive and are not read here.
entry_header_t local_header(const std::uint8_t* b)
{
    entry_header_t h;
    h.version_needed = le16(b + 0);
    h.flags = le16(b + 2);
    h.method = le16(b + 4);
    h.time = le16(b + 6);
    h.date = le16(b + 8);
    h.crc32 = le32(b + 10);
    h.compressed_size = le32(b + 14);
    h.uncompressed_size = le32(b + 18);
    h.name_length = le16(b + 22);
    h.extra_length = le16(b + 24);
    return h;
}

entry_header_t central_header(const std::uint8_t* b)
{
    // The record from offset 4: version made by first, then the local fields.
    entry_header_t h = local_header(b + 2);
    // The shared fields take up b[2] to b[27], so the fields of the central record alone start at
    // 28. The last one read ends at byte 42, the size the walk reads.
    h.comment_length = le16(b + 28);
    h.local_offset = le32(b + 38);
    return h;
}

void merge_reader(extract_job_t& job, const archive_reader_t& r)
{
    // A failed read must not pass as success, so read_error stands in where the reader holds no
    // status of its own.
    take_run_status(job, r.status ? r.status : read_error, "",
                    r.failure == failure_t::short_read ? failure_text(r.failure)
                                                       : "the archive ends inside a record, or its end record is missing");
}

constexpr const char* zip64_data = "a Zip64 entry (Zip64 is not supported): its data cannot be passed over";

} // namespace

// With perform_flag set, local records go to the step and central ones to central_step, if there
// is one. Without it local records are passed over and the step gets the central ones, as a
// listing needs. The region starts at the file's current position.
void walk_archive_file(extract_job_t& job, entry_info_t& info, platform::File& file, std::int64_t region)
{
    std::unique_ptr<archive_reader_t> reader = open_archive_reader(&file, 65536, region);
    if (!reader) {
        take_run_status(job, no_memory, "", "no memory for the archive reader");
        return;
    }
    if (is_fatal(reader->status)) {
        take_run_status(job, reader->status, "", "the archive cannot be read");
        reader->release();
        return;
    }
    // The reader ends with this function, so job.reader is cleared on every way out. Declared
    // after the reader, this runs before the reader is destroyed.
    struct unset_reader {
        extract_job_t& job;
        ~unset_reader() { job.reader = nullptr; }
    } unset{job};
    job.reader = reader.get();
    archive_reader_t& r = *reader;
    entry_step_t step = job.step ? job.step : process_entry;

    for (;;) {
        if (is_fatal(job.status))
            break;
        std::uint8_t sig[4];
        if (!r.read_bytes(sig, 4)) {
            merge_reader(job, r);
            break;
        }
        if (info.cancel_word && info.cancel_word->load())
            break;
        std::uint32_t signature = le32(sig);
        if (signature == signature_local) {
            info.status = ok;
            std::uint8_t b[26];
            if (!r.read_bytes(b, sizeof b)) {
                merge_reader(job, r);
                break;
            }
            entry_header_t h = local_header(b);
            // The step sets this when it has used up the entry's data. If it stays 0, the step
            // must have read past the name and extra field, because only compressed_size is
            // skipped afterwards.
            job.consumed = 0;
            if (job.perform_flag) {
                if (!step(job, h, info))
                    break;
                if (!job.consumed) {
                    // A Zip64 entry's real size is not known here: its data
                    // cannot be passed over.
                    if (is_zip64(h)) {
                        take_run_status(job, bad_archive, "", zip64_data);
                        break;
                    }
                    r.align_and_skip(h.compressed_size);
                }
            } else if (is_zip64(h)) {
                take_run_status(job, bad_archive, "", zip64_data);
                break;
            } else {
                // Name, extra field and data in one skip: one seek per entry.
                r.align_and_skip_long(std::uint64_t(h.name_length) + h.extra_length + h.compressed_size);
            }
        } else if (signature == signature_central) {
            info.status = ok;
            // Set at the first central record only. The signature has already been read, hence the
            // 4 bytes back.
            if (info.central_directory_offset == -1)
                info.central_directory_offset = static_cast<std::int32_t>(r.tell() - 4);
            std::uint8_t b[42];
            if (!r.read_bytes(b, sizeof b)) {
                merge_reader(job, r);
                break;
            }
            entry_header_t h = central_header(b);
            if (job.perform_flag && job.central_step) {
                bool go_on = job.central_step(job, h, info);
                // Skipped before go_on is looked at, so the reader stands behind the record even
                // when the walk stops. This counts on central_step having read the name and extra
                // field.
                r.align_and_skip(h.comment_length);
                if (!go_on)
                    break;
            } else if (job.perform_flag) {
                r.align_and_skip(std::uint32_t(h.name_length) + h.extra_length);
                r.align_and_skip(h.comment_length);
            } else {
                job.consumed = 0;
                bool go_on = step(job, h, info);
                r.align_and_skip(h.comment_length);
                if (!go_on)
                    break;
            }
        } else if (signature == signature_end) {
            std::int64_t at = r.tell() - 4;
            std::uint8_t b[18];
            if (r.read_bytes(b, sizeof b)) {
                job.end_record_seen = true;
                // The record is 22 bytes, 4 of signature and 18 read here, plus its comment:
                // starting at 1000 with a 5-byte comment, the archive ends at 1027.
                job.archive_end = at + 22 + le16(b + 16);
                r.align_and_skip(le16(b + 16));
            }
            break;
        } else if (signature == signature_spanning) {
            // This marker consists of its signature alone, so the next record follows at once.
            continue;
        } else {
            // The walk does not search for a later record; it keeps the signature in the job and
            // stops.
            job.unknown_signature = signature;
            take_run_status(job, bad_archive, "",
                            signature == signature_zip64_end || signature == signature_zip64_locator
                                ? "a Zip64 end record (Zip64 is not supported)"
                                : "an unrecognised record signature (a data descriptor, or damaged data)");
            break;
        }
    }
    r.release();
}

void walk_archive(extract_job_t& job, entry_info_t& info)
{
    platform::file_ptr file =
        platform::files().open(job.archive_path, platform::access_read, platform::share_read, platform::open_existing);
    if (!file) {
        take_run_status(job, no_archive, "", "the archive file cannot be opened");
        return;
    }
    std::int64_t size = file->size();
    if (size < 0 || file->seek(job.archive_offset, platform::seek_begin) < 0) {
        take_run_status(job, read_error, "", "the archive file cannot be read");
        return;
    }
    // The region runs from the archive's offset to the end of the file: offset 1000 in a file of
    // 5000 bytes gives 4000. An offset beyond the end gives a negative size, which the reader
    // takes as 0, and the first signature read then fails.
    walk_archive_file(job, info, *file, size - std::int64_t(job.archive_offset));
}

} // namespace archive
