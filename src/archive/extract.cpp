// The extraction driver: the source text to archive and pattern, the run
// with its tables, and the per-entry steps with their callback protocol,
// decoding on a worker thread per entry while the calling thread reports
// progress.
#include "archive/internal.h"

#include "fsutil/fsutil.h"
#include "platform/platform.h"
#include "platform/time.h"

#include <new>

namespace archive {
namespace {


platform::file_time_t last_write_time(const std::string& path)
{
    platform::file_ptr f = platform::files().open(path, platform::access_read,
                                                  platform::share_read | platform::share_write, platform::open_existing);
    platform::file_time_t t = 0;
    if (f && !f->get_times(nullptr, nullptr, &t))
        t = 0;
    if (!f) {
        // A directory cannot be opened as a file: its listing has the time.
        platform::find_data_t d;
        if (platform::files().find_first(path, d))
            t = d.write_time;
    }
    return t;
}

bool exists(const std::string& path) { return platform::files().get_kind(path) != platform::invalid_attributes; }

std::string without_trailing_backslashes(std::string path)
{
    path.resize(fsutil::path_trailing_backslashes(path));
    return path;
}

// Target of an entry as it is written, checked the way its kind asks.
bool target_present(const std::string& target)
{
    if (detail::ends_with_backslash(target))
        return platform::directory_exists(without_trailing_backslashes(target));
    return platform::file_exists(target);
}

std::uint32_t decode_thunk(void* job) { return decode_entry(static_cast<decode_job_t*>(job)); }

bool cancel_set(const extract_job_t& job) { return job.cancel_word.load() != 0; }

std::uint32_t call(extract_job_t& job, entry_info_t& info)
{
    return job.callback ? job.callback(&info, job.user_data) : 1;
}

// Entries smaller than this are decoded on the calling thread: their
// output fits one writer buffer, so they make one write call, and handing
// them to a worker and back cost more than decoding them.
constexpr std::uint32_t calling_thread_limit = 32768;

struct calling_thread_progress {
    extract_job_t& job;
    entry_info_t& info;
    decode_job_t& dj;
};

// A write call of an entry decoded on the calling thread: the progress
// callback, as the waiting thread calls it for a worker's. After a zero
// answer nobody watches the entry any more, as for a worker given up on
// (a write that keeps writing nothing then ends the entry).
bool progress_on_calling_thread(void* context)
{
    auto& p = *static_cast<calling_thread_progress*>(context);
    if (p.job.cancel_word.load() != 0)
        return true;
    p.info.stalled = p.dj.stalled.load();
    std::uint32_t answer = call(p.job, p.info);
    if ((answer & 0xFF) == 0)
        return false;
    if (p.job.pause_word.load())
        p.job.pause_word.store(0);
    return true;
}

// Decodes one entry, on a worker when the run has a callback (and the
// entry is not small), and returns the decode result.
std::uint32_t decode_with_progress(extract_job_t& job, entry_info_t& info, decode_job_t& dj)
{
    if (!job.callback)
        return decode_entry(&dj);
    if (dj.uncompressed_size < calling_thread_limit) {
        calling_thread_progress progress{job, info, dj};
        dj.progress_hook = progress_on_calling_thread;
        dj.progress_context = &progress;
        std::uint32_t result = decode_entry(&dj);
        dj.progress_hook = nullptr;
        return result;
    }
    platform::event_ptr event = platform::create_event();
    dj.progress_event = event.get();
    info.event = reinterpret_cast<std::intptr_t>(event.get());
    struct reset_event {
        entry_info_t& info;
        decode_job_t& dj;
        ~reset_event()
        {
            info.event = -1;
            dj.progress_event = nullptr;
        }
    } reset{info, dj};

    platform::worker_ptr worker = platform::start_worker(decode_thunk, &dj);
    if (!worker) {
        // Nothing read the entry's data: the walk passes over it.
        job.consumed = 0;
        return no_memory;
    }
    // Leaving early (a callback that throws) stops the worker at its next
    // write, and the handle waits for it before the job goes away.
    struct stop_on_unwind {
        decode_job_t& dj;
        bool armed = true;
        ~stop_on_unwind()
        {
            if (armed)
                dj.abandoned.store(1);
        }
    };
    std::uint32_t result = ok;
    bool given_up = false;
    {
        stop_on_unwind stop{dj};
        while (!worker->ended()) {
            if (worker->wait(event.get()) != platform::wait_event)
                continue;
            event->reset();
            if (job.cancel_word.load() != 0)
                continue;
            info.stalled = dj.stalled.load();
            std::uint32_t answer = call(job, info);
            if ((answer & 0xFF) == 0) {
                if (worker->wait(nullptr, 1000) == platform::wait_timeout) {
                    // Given up: it writes nothing more and its result counts as 0.
                    given_up = true;
                    dj.abandoned.store(1);
                }
                break;
            }
            if (job.pause_word.load())
                job.pause_word.store(0);
        }
        stop.armed = false;
        if (!given_up && !worker->exit_code(result))
            result = ok;
    }
    worker.reset(); // a worker told to stop ends at its next write
    return given_up ? ok : result;
}

// The absolute, lexically resolved form of a path ("." and ".." resolved as
// the file system reads them), without trailing backslashes; a root keeps
// its own.
std::string resolved(std::string_view path)
{
    std::string out;
    if (!platform::files().full_path(path, out))
        return std::string(path);
    std::size_t cut = fsutil::path_trailing_backslashes(out);
    std::size_t root = fsutil::path_root_end(out);
    if (root != fsutil::npos && cut < root)
        cut = root;
    out.resize(cut);
    return out;
}

// Whether `path` lies strictly below the directory `dir` (both resolved).
bool strictly_below(std::string_view path, std::string_view dir)
{
    if (path.size() <= dir.size() || !platform::equal_nocase(path.substr(0, dir.size()), dir))
        return false;
    return (!dir.empty() && dir.back() == '\\') || path[dir.size()] == '\\';
}

// Whether the entry may take `path`, where something of the other kind may
// stand: a directory entry only makes sure a directory is there.
bool kind_fits(std::string_view path, bool directory_entry)
{
    std::uint32_t a = platform::files().get_kind(path);
    return a == platform::invalid_attributes || ((a & platform::attr_directory) != 0) == directory_entry;
}

// Whether the part of a target after its base ("\\sub\\name") names a place
// below the base as it is spelled: no component is empty (but for one
// trailing separator) or made of dots and blanks alone. The bytes are
// scanned as they are; a second byte of a double-byte character that reads
// as a backslash only splits more finely, so a rest passed here is plain.
bool plainly_below(std::string_view rest)
{
    if (rest.empty() || rest.front() != '\\')
        return false;
    std::size_t start = 1;
    for (std::size_t i = 1; i <= rest.size(); ++i) {
        if (i < rest.size() && rest[i] != '\\')
            continue;
        std::string_view component = rest.substr(start, i - start);
        if (component.empty() ? i != rest.size() : component.find_first_not_of(". ") == std::string_view::npos)
            return false;
        start = i + 1;
    }
    return true;
}

// Clearing the way for a target never removes the destination or anything
// above it: the target must lie below the directory it was mapped into, or
// be that directory or the destination itself with nothing of the other
// kind standing there (a directory entry for the directory a pattern
// names; a file named by a renaming destination).
bool target_within_destination(extract_job_t& job, const std::string& target, std::size_t base_length)
{
    std::string_view rest = std::string_view(target).substr(base_length);
    if (plainly_below(rest)) {
        // Built from the destination's own spelling: it is the destination
        // only when it reads the same.
        std::string_view d = job.destination, t = target;
        while (!d.empty() && d.back() == '\\')
            d.remove_suffix(1);
        while (!t.empty() && t.back() == '\\')
            t.remove_suffix(1);
        return !platform::equal_nocase(t, d) || kind_fits(job.destination, detail::ends_with_backslash(target));
    }
    std::string_view base = std::string_view(target).substr(0, base_length);
    if (base != job.base_seen) {
        job.base_seen.assign(base);
        job.resolved_base = resolved(base);
    }
    std::string path = resolved(target);
    if (job.resolved_destination.empty())
        job.resolved_destination = resolved(job.destination);
    bool directory_entry = detail::ends_with_backslash(target);
    if (platform::equal_nocase(path, job.resolved_destination))
        return kind_fits(path, directory_entry);
    if (strictly_below(path, job.resolved_base))
        return true;
    return platform::equal_nocase(path, job.resolved_base) && directory_entry && kind_fits(path, true);
}

// Whether a directory of the target below its base is a link (a
// reparse point): what is written through it lands outside the
// destination. Directories found to be plain, or missing (this run makes
// them), are remembered for the run, and so is the last target's directory:
// the entries of one directory come one after another.
bool passes_through_link(extract_job_t& job, const std::string& target, std::size_t base_length)
{
    std::string_view path(target);
    const std::string& last = job.last_target_directory;
    if (!last.empty() && path.size() > last.size() + 1 && path[last.size()] == '\\' &&
        platform::equal_nocase(path.substr(0, last.size()), last)) {
        // No byte that reads as a backslash in the name (but trailing ones):
        // the same directory.
        std::string_view name = path.substr(last.size() + 1);
        while (!name.empty() && name.back() == '\\')
            name.remove_suffix(1);
        if (name.find('\\') == std::string_view::npos)
            return false;
    }
    path = path.substr(0, fsutil::path_trailing_backslashes(path));
    bool missing = false; // below a missing directory nothing exists
    std::size_t parent_end = base_length;
    for (std::size_t i = base_length; i < path.size();) {
        if (path[i] != '\\') {
            i += platform::ansi_char_width(path, i);
            continue;
        }
        // path[0, i) is a directory of the target, unless i is the base's end.
        if (i > base_length) {
            parent_end = i;
            std::string dir(path.substr(0, i));
            if (!job.plain_directories.count(dir)) {
                if (!missing) {
                    std::uint32_t a = platform::files().get_kind(dir);
                    if (a != platform::invalid_attributes && (a & platform::attr_reparse_point))
                        return true;
                    missing = a == platform::invalid_attributes;
                }
                job.plain_directories.insert(std::move(dir));
            }
        }
        ++i;
    }
    job.last_target_directory.assign(path.substr(0, parent_end));
    return false;
}

struct temp_file_guard {
    std::string path;
    ~temp_file_guard()
    {
        if (!path.empty())
            platform::files().delete_file(path);
    }
};

// Why an entry was skipped or failed, as its end callback says it.
constexpr const char* reason_outside = "the target lies outside the destination";
constexpr const char* reason_link = "a directory on the target's path is a link";
constexpr const char* reason_not_older = "the existing file is not older than the entry";
constexpr const char* reason_declined = "passed over by the caller";
constexpr const char* reason_no_worker = "the entry's worker thread could not be started";
constexpr const char* reason_crc = "the CRC-32 of the written bytes differs from the header's";
constexpr const char* reason_given_up = "the entry's worker was given up on before it finished";
constexpr const char* reason_missing = "the output is missing after extraction";

// A write to the output that the system refused.
const char* write_failure_reason(std::uint32_t error)
{
    return error == platform::error_disk_full ? "the disk is full: the output cannot be written"
                                              : "a write to the output failed";
}

// What a status other than a decoder's read_error says of an entry.
const char* status_reason(std::uint32_t status, bool perform)
{
    switch (status) {
    case no_memory: return "out of memory";
    case cannot_write:
        return perform ? "the output cannot be created, written or moved onto the target" : "the target cannot be replaced";
    case crc_mismatch: return reason_crc;
    case bad_archive: return "an unsupported compression method (only stored and deflated are read)";
    case replaced: return perform ? "an existing file or directory was cleared away" : "an existing file would be replaced";
    case replace_at_restart:
        return perform ? "the target is in use: it is replaced at the next restart"
                       : "the target is in use: it would be replaced at the next restart";
    case cancelled: return "cancelled";
    default: return "";
    }
}

// One entry of the walk on its way through the steps below, and what the
// steps leave behind for the end of the entry.
struct entry_in_hand {
    extract_job_t& job;
    const entry_header_t& header;
    entry_info_t& info;
    std::string name;         // as the engine maps it, with backslashes
    std::string source;       // the source text of the callbacks
    std::string target;       // where the entry goes
    std::size_t base_length = 0; // the target's leading directory, the one it was mapped into
    platform::file_time_t entry_time = 0;
    // Update by version: the real target, which the bytes written to
    // write_target (a temporary file) are handed over to.
    std::string real_target;
    std::string write_target;
    temp_file_guard temp;
    std::uint32_t crc = 0;
    decode_job_t dj;
    bool placed = false;      // the entry's file was moved onto its target just now

    entry_in_hand(extract_job_t& j, const entry_header_t& h, entry_info_t& i) : job(j), header(h), info(i) {}
    entry_in_hand(const entry_in_hand&) = delete;
    entry_in_hand& operator=(const entry_in_hand&) = delete;
    // The texts point into this entry's strings only while it is in hand;
    // a scratch file that was not committed goes.
    ~entry_in_hand()
    {
        if (!dj.output_path.empty())
            platform::files().delete_file(dj.output_path);
        info.source = "";
        info.target = "";
        info.reason = "";
        info.target_attributes = 0;
    }

    // The entry ends the run without a callback.
    bool end_run(std::uint32_t status, std::string_view why)
    {
        take_run_status(job, status, name, why);
        return false;
    }
};

// What a step decided: on to the next step, or the entry is done and the
// walk goes on, or the walk ends.
enum class step_result { next_step, next_entry, end_walk };

// The name, cut at 253 characters, with backslashes. A name that would
// leave the destination, or name a device, ends the run before anything is
// created for it.
step_result read_name(entry_in_hand& e)
{
    archive_reader_t& reader = *e.job.reader;
    try {
        e.name.resize(e.header.name_length);
    } catch (const std::bad_alloc&) {
        e.end_run(no_memory, "no memory for the entry's name");
        return step_result::end_walk;
    }
    if (!reader.read_bytes(e.name.data(), e.header.name_length)) {
        e.name.clear();
        e.end_run(bad_archive, "the archive ends inside an entry's name");
        return step_result::end_walk;
    }
    if (e.header.extra_length)
        reader.align_and_skip(e.header.extra_length);
    to_entry_path(e.name);
    if (const char* why = unsafe_entry_name(e.name)) {
        e.end_run(bad_archive, std::string("an unsafe name (") + why + ")");
        return step_result::end_walk;
    }
    return step_result::next_step;
}

// The archive's path and the name: the callbacks' source text.
step_result name_the_source(entry_in_hand& e)
{
    e.source = e.job.archive_path + "\\" + e.name;
    if (e.source.size() > platform::max_path_chars) {
        e.end_run(cannot_write, "the source text would be longer than 259 characters");
        return step_result::end_walk;
    }
    e.info.source = e.source.c_str();
    e.info.uncompressed_size = e.header.uncompressed_size;
    e.info.compressed_size = e.header.compressed_size;
    e.info.stalled = 0;
    return step_result::next_step;
}

// The pattern selects the entry or not (an entry it does not select is
// passed over without a word); a selected one has its target.
step_result select_target(entry_in_hand& e)
{
    bool too_long = false;
    std::optional<std::string> mapped = map_target_name(e.job.pattern, e.name, e.job.destination,
                                                        (e.job.copy_flags & copy_recurse) != 0, &too_long, &e.base_length);
    if (!mapped) {
        if (too_long) {
            e.end_run(cannot_write, "the target path would be longer than 259 characters");
            return step_result::end_walk;
        }
        return step_result::next_entry;
    }
    e.target = std::move(*mapped);
    return step_result::next_step;
}

// What this engine cannot read: Zip64 entries, whose data cannot even be
// passed over; encrypted entries, and entries whose sizes follow their data
// (the local header then says 0), whose status ends the walk at the next
// record.
step_result refuse_unreadable(entry_in_hand& e)
{
    if (is_zip64(e.header)) {
        e.end_run(bad_archive, "a Zip64 entry (Zip64 is not supported)");
        return step_result::end_walk;
    }
    if (e.header.flags & flag_encrypted) {
        e.end_run(bad_archive, "encrypted");
        return step_result::next_entry;
    }
    if (e.header.flags & flag_data_descriptor) {
        e.end_run(bad_archive, "a data descriptor (the sizes and CRC-32 follow the data)");
        return step_result::next_entry;
    }
    return step_result::next_step;
}

// An entry that ends with a status before its start callback: its end
// callback alone, with the reason.
void end_without_start(entry_in_hand& e, std::uint32_t status, const char* why)
{
    e.info.status = status;
    e.info.reason = why;
    e.info.entry_done = 1;
    e.info.extract_this = 0;
    call(e.job, e.info);
    e.info.entry_done = 0;
}

// A target outside the directory it was mapped into, or below a link,
// refuses the entry and ends the run.
step_result refuse_unsafe_target(entry_in_hand& e)
{
    e.info.target = e.target.c_str();
    const char* why = !target_within_destination(e.job, e.target, e.base_length) ? reason_outside
                      : passes_through_link(e.job, e.target, e.base_length) ? reason_link
                                                                            : nullptr;
    if (!why)
        return step_result::next_step;
    end_without_start(e, cannot_write, why);
    take_run_status(e.job, cannot_write, e.name, why);
    return step_result::end_walk;
}

// Update by time: a target that is not older than the entry (at the DOS
// time's two seconds) stays as it is.
step_result skip_unless_target_older(entry_in_hand& e)
{
    // Only the files written and the update rule need the time (its
    // conversion from local time is a good part of a measured entry's cost).
    bool by_time = (e.job.copy_flags & copy_update_by_time) != 0;
    if (e.job.perform_flag || by_time)
        e.entry_time = dos_time_to_file_time(e.header.date, e.header.time);
    if (!by_time || !exists(e.target))
        return step_result::next_step;
    platform::file_time_t theirs = round_to_dos_time(last_write_time(without_trailing_backslashes(e.target)));
    if (theirs < e.entry_time)
        return step_result::next_step;
    end_without_start(e, skipped, reason_not_older);
    return cancel_set(e.job) ? step_result::end_walk : step_result::next_entry;
}

// Update by version, when performing: an existing file target is written
// to a temporary file first, which the install engine is handed.
step_result choose_write_target(entry_in_hand& e)
{
    e.write_target = e.target;
    if (!(e.job.copy_flags & copy_update_by_version) || !e.job.perform_flag || !platform::file_exists(e.target))
        return step_result::next_step;
    std::optional<std::string> t = fsutil::temp_scratch_file();
    if (!t) {
        e.end_run(cannot_write, "no temporary file for the copy under the version rule");
        return step_result::end_walk;
    }
    e.real_target = e.target;
    e.temp.path = *t;
    e.write_target = *t;
    return step_result::next_step;
}

// The decode job, then the start callback, which may pass the entry over
// (12) or cancel the run.
step_result start_entry(entry_in_hand& e, bool& skip)
{
    decode_job_t& dj = e.dj;
    dj.tables = e.job.tables;
    dj.reader = e.job.reader;
    dj.compressed_size = e.header.compressed_size;
    dj.uncompressed_size = e.header.uncompressed_size;
    dj.target_path = e.write_target.c_str();
    dj.method = e.header.method;
    dj.flags = e.header.flags;
    dj.last_write_time = &e.entry_time;
    dj.pause_word = &e.job.pause_word;
    dj.cancel_word = &e.job.cancel_word;
    dj.crc = &e.crc;
    dj.crc_table = e.job.crc_table;
    dj.bytes_done = &e.info.bytes_done;
    dj.links = &e.job.links;

    e.info.entry_done = 0;
    e.info.extract_this = 1;
    call(e.job, e.info);
    if (cancel_set(e.job)) {
        e.info.extract_this = 0;
        return step_result::end_walk;
    }
    skip = e.info.extract_this == 0;
    if (skip) {
        e.info.status = skipped;
        e.info.reason = reason_declined;
        e.info.entry_done = 1;
    }
    e.info.extract_this = 0;
    return step_result::next_step;
}

// Performing: decodes the entry, compares its CRC-32 and moves the output
// onto its target. The entry's status and its reason.
void decode_and_place(entry_in_hand& e)
{
    extract_job_t& job = e.job;
    archive_reader_t& reader = *job.reader;
    if (job.pause_word.load())
        job.pause_word.store(0);
    job.consumed = 1;
    std::int64_t data_start = reader.tell();
    std::uint32_t result = decode_with_progress(job, e.info, e.dj);
    const char* why = result == read_error ? failure_text(e.dj.failure)
                      : result == no_memory && job.consumed == 0 ? reason_no_worker
                      : result == cannot_write && e.dj.write_error ? write_failure_reason(e.dj.write_error)
                                                                 : status_reason(result, true);
    // The next record starts where the entry's data ends by its header, as
    // every listing tool reads it. A stream that runs on past that point is
    // damaged, and so is one that ends before it: the bytes left over (where
    // another entry may hide) are damage, even where what the stream
    // produced matches. (A stored entry is read to that point exactly or
    // fails; a worker given up on stopped anywhere, and its cut-short output
    // fails the CRC.)
    if (!is_fatal(result) && e.header.method == 8 && !e.dj.abandoned.load()) {
        std::int64_t read = reader.tell_consumed() - data_start;
        if (read != std::int64_t(e.header.compressed_size)) {
            result = combine_status(result, read_error);
            why = failure_text(read > std::int64_t(e.header.compressed_size) ? failure_t::stream_past_entry
                                                                              : failure_t::stream_short_of_entry);
        }
    }
    std::uint32_t status = result;
    if (!is_fatal(result) && e.crc != e.header.crc32) {
        status = combine_status(status, crc_mismatch);
        why = reason_crc;
    }
    // A worker given up on may have stopped anywhere, also after the bytes
    // that its CRC-32 covers were counted: what it wrote is never placed.
    if (!is_fatal(status) && e.dj.abandoned.load()) {
        status = combine_status(status, crc_mismatch);
        why = reason_given_up;
    }
    if (!is_fatal(status) && (e.dj.unnamed_output || !e.dj.output_path.empty())) {
        std::uint32_t committed = e.dj.unnamed_output
                                      ? detail::commit_unnamed_output(e.dj.unnamed_output, e.dj.output_path,
                                                                      e.write_target, &e.job.links)
                                      : detail::commit_output(e.dj.output_path, e.write_target, &e.job.links);
        std::uint32_t combined = combine_status(status, committed);
        if (combined != status)
            why = status_reason(combined, true);
        status = combined;
        e.placed = committed == ok;
        // A commit that succeeded moved the scratch file away.
        if (committed == ok || committed == replaced || !platform::file_exists(e.dj.output_path))
            e.dj.output_path.clear();
    }
    e.info.status = status;
    e.info.reason = why;
}

// Measuring: whether the target is in the way (and can be cleared, now or
// at the next restart); nothing is written.
void check_target_room(entry_in_hand& e)
{
    bool directory = detail::ends_with_backslash(e.target);
    std::string path = directory ? without_trailing_backslashes(e.target) : e.target;
    // The target was looked up once, before the start callback: what stood
    // there answers each question below.
    std::uint32_t a = e.info.target_attributes ? e.info.target_attributes
                      : directory              ? platform::files().get_kind(path)
                                               : platform::files().get_attributes(path);
    bool nothing_to_check =
        directory ? a != platform::invalid_attributes && (a & platform::attr_directory) : a == platform::invalid_attributes;
    if (nothing_to_check)
        return;
    if (!directory && detail::is_occupied_directory(path, a)) {
        e.info.status = combine_status(e.info.status, cannot_write);
        e.info.reason = status_reason(e.info.status, false);
        return;
    }
    switch (directory ? fsutil::destination_check(path, true) : fsutil::destination_check(path, a)) {
    case fsutil::dest_blocked: e.info.status = combine_status(e.info.status, cannot_write); break;
    case fsutil::dest_writable: e.info.status = combine_status(e.info.status, replaced); break;
    case fsutil::dest_at_restart: e.info.status = combine_status(e.info.status, replace_at_restart); break;
    default: break;
    }
    e.info.reason = status_reason(e.info.status, false);
}

// The end callback, the status taken into the run's, and the hand-over of
// an update-by-version entry to the caller's engine (only bytes that passed
// their CRC check are offered, never a cut-short file). Whether the walk
// goes on.
bool end_entry(entry_in_hand& e, bool skip, std::uint32_t expected)
{
    // The output must be there; a move onto the target that succeeded is
    // proof enough.
    if (e.job.perform_flag && e.info.status == ok && !e.placed && !target_present(e.write_target)) {
        e.info.status = cannot_write;
        e.info.reason = reason_missing;
    }
    e.info.bytes_done.store(expected);
    call(e.job, e.info);
    e.info.entry_done = 0;
    if (e.info.status != skipped)
        take_run_status(e.job, e.info.status, e.name, e.info.reason);
    bool go_on = !cancel_set(e.job);
    const extract_links_t& links = e.job.links;
    if (!e.real_target.empty() && !skip && !is_fatal(e.info.status) && links.hand_over)
        links.hand_over(links.context, e.write_target.c_str(), e.real_target.c_str(),
                        e.job.copy_flags & ~copy_from_archive);
    return go_on;
}

} // namespace

bool process_entry(extract_job_t& job, const entry_header_t& header, entry_info_t& info)
{
    entry_in_hand e(job, header, info);
    using step_fn = step_result (*)(entry_in_hand&);
    for (step_fn step : {read_name, name_the_source, select_target, refuse_unreadable, refuse_unsafe_target,
                         skip_unless_target_older, choose_write_target}) {
        step_result r = step(e);
        if (r != step_result::next_step)
            return r == step_result::next_entry;
    }
    bool skip = false;
    if (!job.perform_flag) {
        if (detail::ends_with_backslash(e.target)) {
            std::string dir = without_trailing_backslashes(e.target);
            std::uint32_t a = platform::files().get_kind(dir);
            info.target_attributes = a;
            // The entries below will ask whether this folder is a link.
            if (a == platform::invalid_attributes || a == platform::attr_directory)
                job.plain_directories.insert(std::move(dir));
        } else {
            info.target_attributes = platform::files().get_attributes(e.target);
        }
    }
    if (start_entry(e, skip) == step_result::end_walk)
        return false;
    std::uint32_t expected = info.bytes_done.load();
    if (!skip) {
        expected += fsutil::disk_usage(header.uncompressed_size, job.cluster_size);
        if (job.perform_flag)
            decode_and_place(e);
        else
            check_target_room(e);
        info.entry_done = 1;
    }
    return end_entry(e, skip, expected);
}

namespace {

// The job's and the record's fields for an extraction; false: no memory.
bool prepare_job(extract_job_t& job, entry_info_t& info, inflate_tables_ptr& tables, crc_table_ptr& crc,
                 std::string_view archive_path, std::string_view pattern, std::string_view destination,
                 std::uint32_t copy_flags, extract_callback_t callback, void* user_data, std::uint32_t perform_flag,
                 std::uint32_t archive_offset, const extract_links_t& links)
{
    job.archive_path.assign(archive_path);
    job.pattern.assign(pattern);
    job.destination.assign(destination);
    job.copy_flags = copy_flags;
    job.callback = callback;
    job.user_data = user_data;
    job.perform_flag = perform_flag;
    job.archive_offset = archive_offset;
    job.links = links;
    info.cancel_word = &job.cancel_word;
    info.pause_word = &job.pause_word;
    if (perform_flag) {
        tables = make_inflate_tables();
        if (!tables)
            return false;
        job.tables = tables.get();
    }
    job.cluster_size = fsutil::drive_cluster_size(job.destination);
    crc.reset(make_crc_table(0x04C11DB7u, 0));
    if (!crc)
        return false;
    job.crc_table = crc.get();
    return true;
}

archive_status_t finish_run(extract_job_t& job, entry_info_t& info)
{
    info.status = job.status;
    info.reason = job.reason.c_str();
    info.source = "";
    info.target = "";
    info.finished = 1;
    info.extract_this = 0;
    info.entry_done = 0;
    call(job, info);
    return static_cast<archive_status_t>(job.status);
}

// The step of a one-entry extraction: the entry at the walk's start, and
// then nothing more of the archive.
bool one_entry_step(extract_job_t& job, const entry_header_t& header, entry_info_t& info)
{
    process_entry(job, header, info);
    return false;
}

// Counts the entries that reached their end call.
std::uint32_t count_ends(entry_info_t* info, void* user)
{
    if (entry_phase(*info) == entry_phase_t::end)
        ++*static_cast<std::uint32_t*>(user);
    return 1;
}

} // namespace

archive_status_t run_extraction(std::string_view archive_path, std::string_view pattern, std::string_view destination,
                                std::uint32_t copy_flags, extract_callback_t callback, void* user_data,
                                std::uint32_t perform_flag, std::uint32_t archive_offset,
                                const extract_links_t& links)
{
    extract_job_t job;
    entry_info_t info;
    inflate_tables_ptr tables;
    crc_table_ptr crc;
    if (!prepare_job(job, info, tables, crc, archive_path, pattern, destination, copy_flags, callback, user_data,
                     perform_flag, archive_offset, links))
        return no_memory;
    walk_archive(job, info);
    return finish_run(job, info);
}

archive_status_t extract_entry_at(std::string_view archive_path, std::uint32_t archive_offset,
                                  const listed_entry_t& entry, std::string_view destination)
{
    if (entry.name.empty() || entry.name.back() == '/')
        return no_archive;
    std::string pattern = entry.name;
    for (char& c : pattern)
        if (c == '/')
            c = '\\';
    extract_job_t job;
    entry_info_t info;
    inflate_tables_ptr tables;
    crc_table_ptr crc;
    std::uint32_t ended = 0;
    if (!prepare_job(job, info, tables, crc, archive_path, pattern, destination, 0, count_ends, &ended, 1,
                     archive_offset, extract_links_t{}))
        return no_memory;
    job.step = one_entry_step;
    platform::file_ptr file =
        platform::files().open(job.archive_path, platform::access_read, platform::share_read, platform::open_existing);
    if (!file)
        return no_archive;
    std::int64_t size = file->size();
    std::int64_t at = std::int64_t(archive_offset) + entry.header.local_offset;
    if (size < 0 || at >= size || file->seek(at, platform::seek_begin) < 0)
        return read_error;
    walk_archive_file(job, info, *file, size - at);
    // The walk must have met that entry's local header there.
    if (job.status == ok && ended == 0)
        take_run_status(job, bad_archive, entry.name, "no local header of the entry where its record places it");
    return finish_run(job, info);
}

namespace {

bool absolute_form(std::string_view path)
{
    if (path.size() >= 3 && path[1] == ':' && path[2] == '\\')
        return true;
    if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') {
        std::size_t server = path.find('\\', 2);
        if (server == std::string_view::npos || server == 2)
            return false;
        std::size_t share = path.find('\\', server + 1);
        return share != std::string_view::npos && share > server + 1;
    }
    return false;
}

std::string make_absolute(std::string_view path, const std::string& cwd)
{
    if (absolute_form(path))
        return std::string(path);
    std::string out = cwd;
    out.resize(fsutil::path_trailing_backslashes(out));
    out += '\\';
    out += path;
    return out;
}

} // namespace

archive_status_t extract_archive(const char* source, const char* destination, std::uint32_t copy_flags,
                                 const char* reserved, extract_callback_t callback, void* user_data,
                                 std::uint32_t perform_flag, std::uint32_t archive_offset,
                                 const extract_links_t& links)
{
    if (!source || !*source)
        return no_archive;
    if (!destination || !*destination)
        return cannot_write;
    std::string cwd = platform::sys().current_directory();
    std::string src = make_absolute(source, cwd);
    std::string dst = make_absolute(destination, cwd);
    if (src.size() > platform::max_path_chars)
        return no_archive;
    if (dst.size() > platform::max_path_chars)
        return cannot_write;

    std::size_t root = fsutil::path_root_end(src);
    if (root == fsutil::npos)
        return no_archive;
    std::string archive = src;
    while (archive.size() > root) {
        if (platform::file_exists(archive))
            break;
        std::size_t cut = fsutil::path_directory_cut(archive, false);
        if (cut >= archive.size())
            return no_archive;
        archive.resize(cut);
    }
    if (archive.size() <= root)
        return no_archive;
    std::string_view rest = std::string_view(src).substr(archive.size());
    while (!rest.empty() && rest.front() == '\\')
        rest.remove_prefix(1);
    return run_extraction(archive, rest, dst, copy_flags, callback, user_data, perform_flag, archive_offset, links);
}

archive_status_t extract_archive(const char* source, const char* destination, std::uint32_t copy_flags,
                                 const char* reserved, extract_callback_t callback, void* user_data,
                                 std::uint32_t perform_flag, std::uint32_t archive_offset, std::nullptr_t)
{
    return extract_archive(source, destination, copy_flags, reserved, callback, user_data, perform_flag,
                           archive_offset, extract_links_t{});
}

} // namespace archive
