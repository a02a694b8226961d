// The extraction driver: source specification to archive and pattern, the
// run with its tables, and the per-entry step with its callback protocol,
// decoding on a worker thread per entry while the calling thread reports
// progress.
#include "archive/internal.h"

#include "fsutil/fsutil.h"
#include "platform/platform.h"
#include "platform/time.h"

#include <new>

namespace archive {
namespace {

install_copy_hook_t copy_hook = nullptr;

constexpr std::size_t max_text = fsutil::max_path - 1;
constexpr std::int64_t ticks_per_second = 10000000;

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468; // days since 1970-01-01
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

constexpr std::int64_t days_1601_to_1970 = 134774;

unsigned days_in_month(std::int64_t y, unsigned m)
{
    static const unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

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

bool exists(const std::string& path) { return platform::files().get_attributes(path) != platform::invalid_attributes; }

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

// Decodes one entry, on a worker when the run has a callback, and returns
// the decode result.
std::uint32_t decode_with_progress(extract_job_t& job, entry_info_t& info, decode_job_t& dj)
{
    if (!job.callback)
        return decode_entry(&dj);
    fsutil::event_ptr event = fsutil::create_event();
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

    fsutil::worker_ptr worker = fsutil::start_worker(decode_thunk, &dj);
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
            if (worker->wait(event.get()) != fsutil::wait_event)
                continue;
            event->reset();
            if (job.cancel_word.load() != 0)
                continue;
            info.stalled = dj.stalled.load();
            std::uint32_t answer = call(job, info);
            if ((answer & 0xFF) == 0) {
                if (worker->wait(nullptr, 1000) == fsutil::wait_timeout) {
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
    std::uint32_t a = platform::files().get_attributes(path);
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
    auto& sys = platform::sys();
    bool missing = false; // below a missing directory nothing exists
    std::size_t parent_end = base_length;
    for (std::size_t i = base_length; i < path.size();) {
        if (path[i] != '\\') {
            i += (i + 1 < path.size() && sys.is_lead_byte(static_cast<unsigned char>(path[i]))) ? 2 : 1;
            continue;
        }
        // path[0, i) is a directory of the target, unless i is the base's end.
        if (i > base_length) {
            parent_end = i;
            std::string dir(path.substr(0, i));
            if (!job.plain_directories.count(dir)) {
                if (!missing) {
                    std::uint32_t a = platform::files().get_attributes(dir);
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

} // namespace

void set_install_copy_hook(install_copy_hook_t hook) { copy_hook = hook; }
install_copy_hook_t install_copy_hook() { return copy_hook; }

platform::file_time_t dos_time_to_file_time(std::uint16_t date, std::uint16_t time)
{
    std::int64_t year = 1980 + (date >> 9);
    unsigned month = (date >> 5) & 15, day = date & 31;
    unsigned hour = time >> 11, minute = (time >> 5) & 63, second = (time & 31) * 2;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return 0;
    std::int64_t days = days_from_civil(year, month, day) + days_1601_to_1970;
    std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second;
    return platform::local_file_time_to_utc(static_cast<platform::file_time_t>(secs * ticks_per_second));
}

platform::file_time_t round_to_dos_time(platform::file_time_t utc)
{
    if (utc == 0)
        return 0;
    platform::file_time_t local = platform::utc_file_time_to_local(utc);
    std::int64_t secs = static_cast<std::int64_t>(local / ticks_per_second);
    std::int64_t days = secs / 86400, rest = secs % 86400;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days - days_1601_to_1970, y, m, d);
    if (y < 1980 || y > 2107)
        return 0;
    std::uint16_t date = static_cast<std::uint16_t>(((y - 1980) << 9) | (m << 5) | d);
    std::uint16_t time = static_cast<std::uint16_t>(((rest / 3600) << 11) | (((rest / 60) % 60) << 5) | ((rest % 60) / 2));
    return dos_time_to_file_time(date, time);
}

bool process_entry(extract_job_t& job, const entry_header_t& header, entry_info_t& info)
{
    archive_reader_t& reader = *job.reader;
    // 1. The name, cut at 253 characters, with backslashes.
    std::string name;
    try {
        name.resize(header.name_length);
    } catch (const std::bad_alloc&) {
        job.status = combine_status(job.status, no_memory);
        return false;
    }
    if (!reader.read_bytes(name.data(), header.name_length)) {
        job.status = combine_status(job.status, bad_archive);
        return false;
    }
    if (header.extra_length)
        reader.align_and_skip(header.extra_length);
    to_entry_path(name);
    // A name that would leave the destination, or name a device, ends the run
    // before anything is created for it.
    if (unsafe_entry_name(name)) {
        job.status = combine_status(job.status, bad_archive);
        return false;
    }

    // 2. The source text.
    std::string source = job.archive_path + "\\" + name;
    if (source.size() > max_text) {
        job.status = combine_status(job.status, cannot_write);
        return false;
    }
    // The texts point into this step's strings only while it runs.
    struct clear_texts {
        entry_info_t& info;
        ~clear_texts()
        {
            info.source = "";
            info.target = "";
        }
    } clear{info};
    info.source = source.c_str();
    info.uncompressed_size = header.uncompressed_size;
    info.compressed_size = header.compressed_size;
    info.stalled = 0;

    // 3. Selection and target.
    bool too_long = false;
    std::size_t base_length = 0;
    std::optional<std::string> mapped = map_target_name(job.pattern, name, job.destination,
                                                        (job.copy_flags & copy_recurse) != 0, &too_long, &base_length);
    if (!mapped) {
        if (too_long) {
            job.status = combine_status(job.status, cannot_write);
            return false;
        }
        return true;
    }
    // 4. What this engine cannot read: Zip64 entries, whose data cannot even
    // be passed over; encrypted entries, and entries whose sizes follow
    // their data (the local header then says 0).
    if (is_zip64(header)) {
        job.status = combine_status(job.status, bad_archive);
        return false;
    }
    if (header.flags & (flag_encrypted | flag_data_descriptor)) {
        job.status = combine_status(job.status, bad_archive);
        return true;
    }
    std::string target = *mapped;
    info.target = target.c_str();
    if (!target_within_destination(job, target, base_length) || passes_through_link(job, target, base_length)) {
        info.status = cannot_write;
        info.entry_done = 1;
        info.extract_this = 0;
        call(job, info);
        info.entry_done = 0;
        job.status = combine_status(job.status, cannot_write);
        return false;
    }
    platform::file_time_t entry_time = dos_time_to_file_time(header.date, header.time);

    // 6. Update by time.
    if ((job.copy_flags & copy_update_by_time) && exists(target)) {
        platform::file_time_t theirs = round_to_dos_time(last_write_time(without_trailing_backslashes(target)));
        if (theirs >= entry_time) {
            info.status = skipped;
            info.entry_done = 1;
            info.extract_this = 0;
            call(job, info);
            info.entry_done = 0;
            return !cancel_set(job);
        }
    }

    // 7. Update by version: write to a temporary file, hand that over.
    std::string real_target;
    temp_file_guard temp;
    std::string write_target = target;
    if ((job.copy_flags & copy_update_by_version) && job.perform_flag && platform::file_exists(target)) {
        std::optional<std::string> t = fsutil::temp_scratch_file();
        if (!t) {
            job.status = combine_status(job.status, cannot_write);
            return false;
        }
        real_target = target;
        temp.path = *t;
        write_target = *t;
    }

    // 8. The start callback.
    std::uint32_t crc = 0;
    decode_job_t dj;
    dj.tables = job.tables;
    dj.reader = &reader;
    dj.compressed_size = header.compressed_size;
    dj.uncompressed_size = header.uncompressed_size;
    dj.target_path = write_target.c_str();
    dj.method = header.method;
    dj.flags = header.flags;
    dj.last_write_time = &entry_time;
    dj.pause_word = &job.pause_word;
    dj.cancel_word = &job.cancel_word;
    dj.crc = &crc;
    dj.crc_table = job.crc_table;
    dj.bytes_done = &info.bytes_done;
    struct remove_scratch {
        decode_job_t& dj;
        ~remove_scratch()
        {
            if (!dj.output_path.empty())
                platform::files().delete_file(dj.output_path);
        }
    } scratch_guard{dj};

    info.entry_done = 0;
    info.extract_this = 1;
    call(job, info);
    bool skip = false;
    if (cancel_set(job)) {
        info.extract_this = 0;
        return false;
    }
    if (info.extract_this == 0) {
        info.status = skipped;
        info.entry_done = 1;
        skip = true;
    }
    info.extract_this = 0;

    // 9. Decode (performing) or check the target (measuring).
    std::uint32_t expected = info.bytes_done.load();
    bool placed = false; // the entry's file was moved onto its target just now
    if (!skip) {
        expected += fsutil::disk_usage(header.uncompressed_size, job.cluster_size);
        if (job.perform_flag) {
            if (job.pause_word.load())
                job.pause_word.store(0);
            job.consumed = 1;
            std::int64_t data_start = reader.tell();
            std::uint32_t result = decode_with_progress(job, info, dj);
            // The next record starts where the entry's data ends by its
            // header, as every listing tool reads it. A stream that runs on
            // past that point is damaged, and so is one that ends before it:
            // the bytes left over (where another entry may hide) are damage,
            // even where what the stream produced matches. (A stored entry
            // is read to that point exactly or fails; a worker given up on
            // stopped anywhere, and its cut-short output fails the CRC.)
            if (!is_fatal(result) && header.method == 8 && !dj.abandoned.load() &&
                reader.tell_consumed() - data_start != std::int64_t(header.compressed_size))
                result = combine_status(result, read_error);
            std::uint32_t status = result;
            if (!is_fatal(result) && crc != header.crc32)
                status = combine_status(status, crc_mismatch);
            if (!is_fatal(status) && !dj.output_path.empty()) {
                std::uint32_t committed = detail::commit_output(dj.output_path, write_target);
                status = combine_status(status, committed);
                placed = committed == ok;
                // A commit that succeeded moved the scratch file away.
                if (committed == ok || committed == replaced || !platform::file_exists(dj.output_path))
                    dj.output_path.clear();
            }
            info.status = status;
        } else {
            bool directory = detail::ends_with_backslash(target);
            std::string path = directory ? without_trailing_backslashes(target) : target;
            bool nothing_to_check =
                directory ? platform::directory_exists(path) : platform::files().get_attributes(path) == platform::invalid_attributes;
            if (!nothing_to_check) {
                switch (fsutil::destination_check(path, directory)) {
                case fsutil::dest_blocked: info.status = combine_status(info.status, cannot_write); break;
                case fsutil::dest_writable: info.status = combine_status(info.status, replaced); break;
                case fsutil::dest_at_restart: info.status = combine_status(info.status, replace_at_restart); break;
                default: break;
                }
            }
        }
        info.entry_done = 1;
    }
    // 10. The output must be there; a move onto the target that succeeded
    // is proof enough.
    if (job.perform_flag && info.status == ok && !placed && !target_present(write_target))
        info.status = cannot_write;

    // 11. The end callback.
    info.bytes_done.store(expected);
    call(job, info);
    info.entry_done = 0;
    if (info.status != skipped)
        job.status = combine_status(job.status, info.status);
    bool go_on = !cancel_set(job);

    // 12. The hand-over of an update-by-version entry; only bytes that
    // passed their CRC check are offered, never a cut-short file.
    if (!real_target.empty() && !skip && !is_fatal(info.status) && copy_hook)
        copy_hook(job.install_context, write_target.c_str(), real_target.c_str(), job.copy_flags & ~copy_from_archive);
    return go_on;
}

archive_status_t run_extraction(std::string_view archive_path, std::string_view pattern, std::string_view destination,
                                std::uint32_t copy_flags, extract_callback_t callback, void* user_data,
                                std::uint32_t perform_flag, std::uint32_t archive_offset, void* install_context)
{
    extract_job_t job;
    entry_info_t info;
    job.archive_path.assign(archive_path);
    job.pattern.assign(pattern);
    job.destination.assign(destination);
    job.copy_flags = copy_flags;
    job.callback = callback;
    job.user_data = user_data;
    job.perform_flag = perform_flag;
    job.archive_offset = archive_offset;
    job.install_context = install_context;
    info.cancel_word = &job.cancel_word;
    info.pause_word = &job.pause_word;

    inflate_tables_ptr tables;
    if (perform_flag) {
        tables = make_inflate_tables();
        if (!tables)
            return no_memory;
        job.tables = tables.get();
    }
    job.cluster_size = fsutil::drive_cluster_size(job.destination);
    crc_table_ptr crc(make_crc_table(0x04C11DB7u, 0));
    if (!crc)
        return no_memory;
    job.crc_table = crc.get();

    walk_archive(job, info);

    info.status = job.status;
    info.source = "";
    info.target = "";
    info.finished = 1;
    info.extract_this = 0;
    info.entry_done = 0;
    call(job, info);
    return static_cast<archive_status_t>(job.status);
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
                                 std::uint32_t perform_flag, std::uint32_t archive_offset, void* install_context)
{
    if (!source || !*source)
        return no_archive;
    if (!destination || !*destination)
        return cannot_write;
    std::string cwd = platform::sys().current_directory();
    std::string src = make_absolute(source, cwd);
    std::string dst = make_absolute(destination, cwd);
    if (src.size() > max_text)
        return no_archive;
    if (dst.size() > max_text)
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
    return run_extraction(archive, rest, dst, copy_flags, callback, user_data, perform_flag, archive_offset,
                          install_context);
}

} // namespace archive
