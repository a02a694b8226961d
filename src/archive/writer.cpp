// The entry writer: the output file (written under a scratch name beside
// the target), two buffers of which the older is the decoder's window, the
// running CRC, and the pause, cancel and progress rules of every write.
#include "archive/internal.h"

#include "fsutil/fsutil.h"
#include "platform/interrupts.h"
#include "platform/platform.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

namespace archive {
namespace {

std::unique_ptr<std::uint8_t[]> allocate_block(std::uint32_t size)
{
    try {
        return std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t(size) + writer_slack);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool cancel_requested(const decode_job_t& job)
{
    return (job.cancel_word && job.cancel_word->load() == 1) || job.abandoned.load() != 0;
}

void signal_progress(decode_job_t& job)
{
    if (job.progress_event)
        static_cast<platform::Event*>(job.progress_event)->set();
    else if (job.progress_hook && !job.progress_hook(job.progress_context))
        job.progress_hook = nullptr;
}

bool make_directories(const std::string& path)
{
    return fsutil::walk_directory_chain(path, nullptr, nullptr, true) == 1;
}

// The caller's scratch name that replaces `target` at the next restart;
// none without links or without a substitute in them.
std::optional<std::string> restart_substitute(const extract_links_t* links, std::string_view target)
{
    if (!links || !links->restart_substitute)
        return std::nullopt;
    return links->restart_substitute(links->context, target, true);
}

// Clears what stands at an entry's target now; nothing is deferred. A file
// in use there answers dest_at_restart with nothing registered: the entry
// replaces it through a substitute, in the one move that replaces. A
// deletion registered first would stay when the substitute then cannot be
// made, and the restart would take the target with nothing in its place.
std::uint32_t clear_the_way(const std::string& path, bool directory)
{
    std::uint32_t a = platform::files().get_attributes(path);
    if (a == platform::invalid_attributes)
        return fsutil::make_room(path, directory, nullptr, nullptr, true);
    if (directory && (a & platform::attr_directory) && !(a & platform::attr_reparse_point))
        return fsutil::dest_creatable;
    std::uint32_t removed = 0;
    if (fsutil::remove_path(path, false, &removed, nullptr, true))
        return removed ? fsutil::dest_writable : fsutil::dest_creatable;
    if (!(a & platform::attr_directory) && fsutil::destination_check(path, false) == fsutil::dest_at_restart)
        return fsutil::dest_at_restart;
    return fsutil::dest_blocked;
}

// A substitute that did not get the entry's content goes again: the move
// registered from it then finds nothing, and the target stays as it is.
void drop_substitute(const std::string& substitute)
{
    auto& files = platform::files();
    if (!files.delete_file(substitute))
        fsutil::remove_path(substitute, false, nullptr, nullptr, true);
}

} // namespace

namespace detail {

bool ends_with_backslash(std::string_view path) { return fsutil::path_trailing_backslashes(path) < path.size(); }

bool is_occupied_directory(std::string_view path) { return is_occupied_directory(path, platform::files().get_kind(path)); }

bool is_occupied_directory(std::string_view path, std::uint32_t a)
{
    auto& files = platform::files();
    // A link is removed, not what it points to.
    if (a == platform::invalid_attributes || !(a & platform::attr_directory) || (a & platform::attr_reparse_point))
        return false;
    platform::find_data_t d;
    platform::finder_ptr finder = files.find_first(std::string(path) + "\\*.*", d);
    if (!finder)
        return false;
    do {
        if (d.name != "." && d.name != "..")
            return true;
    } while (finder->next(d));
    return false;
}

std::uint32_t commit_output(const std::string& scratch, const std::string& target, const extract_links_t* links)
{
    auto& files = platform::files();
    // The common case first: nothing is there yet, and a move that does not
    // replace succeeds exactly then.
    if (files.move_file(scratch, target, false))
        return ok;
    std::uint32_t a = files.get_attributes(target);
    if (a == platform::invalid_attributes)
        return cannot_write;
    if (!(a & (platform::attr_directory | platform::attr_readonly)) && files.move_file(scratch, target, true))
        return ok;
    if (is_occupied_directory(target))
        return cannot_write;
    // Something in the way: clear it (or have it replaced at the restart).
    switch (clear_the_way(target, false)) {
    case fsutil::dest_creatable:
        return files.move_file(scratch, target, true) ? ok : cannot_write;
    case fsutil::dest_writable:
        return files.move_file(scratch, target, true) ? replaced : cannot_write;
    case fsutil::dest_at_restart: {
        // No substitute means the target is neither replaced nor scheduled
        // for replacement: the entry cannot be written.
        std::optional<std::string> substitute = restart_substitute(links, target);
        if (!substitute)
            return cannot_write;
        if (files.move_file(scratch, *substitute, true))
            return replace_at_restart;
        // The substitute may lie on another volume (the temporary folder).
        if (files.copy_file(scratch, *substitute, false)) {
            files.delete_file(scratch);
            return replace_at_restart;
        }
        drop_substitute(*substitute);
        return cannot_write;
    }
    default:
        return cannot_write;
    }
}

std::uint32_t commit_unnamed_output(platform::file_ptr& file, std::string& scratch, const std::string& target,
                                    const extract_links_t* links)
{
    if (platform::files().name_unnamed(file, target))
        return ok;
    if (platform::last_error() != platform::error_file_exists)
        return cannot_write;
    // Something is in the way: the way through a work name, as for a file
    // written under one, held from interrupts until it is renamed or gone.
    platform::interrupts_held_t held;
    std::optional<std::string> name = fsutil::name_work_file(target, file);
    if (!name)
        return cannot_write;
    scratch = *name;
    return commit_output(scratch, target, links);
}

} // namespace detail

entry_writer_t::~entry_writer_t() = default;

bool entry_writer_t::allocate_current()
{
    // The block written out last is free again: it becomes the new current one.
    for (auto& b : blocks_) {
        if (b && b.get() != previous && b.get() != current) {
            current = b.get();
            write_position = current;
            buffer_end = current + buffer_size;
            return true;
        }
    }
    for (auto& b : blocks_) {
        if (!b) {
            b = allocate_block(buffer_size);
            if (!b) {
                status = combine_status(status, no_memory);
                current = write_position = buffer_end = nullptr;
                return false;
            }
            current = b.get();
            write_position = current;
            buffer_end = current + buffer_size;
            return true;
        }
    }
    return false;
}

void entry_writer_t::release_buffers()
{
    for (auto& b : blocks_)
        b.reset();
    current = previous = previous_end = write_position = buffer_end = nullptr;
}

bool entry_writer_t::write_out(const std::uint8_t* bytes, std::uint32_t count)
{
    decode_job_t& j = *job;
    if (cancel_requested(j)) {
        status = combine_status(status, cancelled);
        return false;
    }
    while (j.pause_word && j.pause_word->load() == 1) {
        if (cancel_requested(j)) {
            status = combine_status(status, cancelled);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!file) {
        // Decoding to nowhere: only the counts.
        if (j.bytes_done)
            j.bytes_done->fetch_add(count);
        signal_progress(j);
        return true;
    }
    // Zero-progress writes in a row; a second of them is a write that fails.
    std::uint32_t idle = 0;
    while (count) {
        if (cancel_requested(j)) {
            status = combine_status(status, cancelled);
            return false;
        }
        std::uint32_t put = 0;
        bool wrote = file->write(bytes, count, put);
        if (put > count)
            put = count;
        if (j.bytes_done)
            j.bytes_done->fetch_add(put);
        bytes += put;
        count -= put;
        if (!wrote) {
            // A write the system refuses (a full disk, a quota, a failing
            // device) is not retried: another try lands where the refused
            // one left the file pointer, and a disk that stays full would
            // hold the run for ever. The entry fails; its target keeps its
            // old content.
            j.write_error = platform::last_error();
            j.stalled.store(0);
            status = combine_status(status, cannot_write);
            signal_progress(j);
            return false;
        }
        j.stalled.store(put == 0 && count > 0 ? 1 : 0);
        signal_progress(j);
        if (put == 0 && count > 0) {
            // A write that is accepted but takes nothing is retried; the
            // callback sees it stalled and may stop the entry. One that
            // stays so for a second fails as a refused one does, watched or
            // not.
            if (++idle > 1000) {
                status = combine_status(status, cannot_write);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            idle = 0;
        }
    }
    return true;
}

bool entry_writer_t::switch_buffer()
{
    if (is_fatal(status))
        return false;
    if (previous) {
        if (job->crc)
            *job->crc = update_crc(*job->crc, previous, static_cast<std::int32_t>(buffer_size), job->crc_table);
        if (!write_out(previous, buffer_size))
            return false;
        flushed_ += buffer_size;
    }
    previous = current;
    previous_end = buffer_end;
    current = nullptr;
    return allocate_current();
}

std::unique_ptr<entry_writer_t> open_entry_writer(decode_job_t* job, std::uint32_t buffer_size)
{
    std::unique_ptr<entry_writer_t> w;
    try {
        w = std::make_unique<entry_writer_t>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    w->job = job;
    w->buffer_size = buffer_size;
    if (job->crc)
        *job->crc = 0xFFFFFFFFu;
    job->output_path.clear();
    job->unnamed_output.reset();
    job->write_error = 0;
    job->produced = 0;
    const char* target = job->target_path;
    bool directory = target && detail::ends_with_backslash(target);

    if (job->discard) {
        if (!directory)
            w->allocate_current();
        return w;
    }
    if (!target || !*target) {
        w->status = cannot_write;
        return w;
    }
    std::string path = target;
    if (directory) {
        path.resize(fsutil::path_trailing_backslashes(path));
        // Its parent is usually there already (directory entries come in
        // order): one create call, and the walk from the root only otherwise.
        if (platform::files().create_directory(path) || make_directories(path))
            return w;
        switch (clear_the_way(path, true)) {
        case fsutil::dest_blocked:
            w->status = cannot_write;
            return w;
        case fsutil::dest_writable:
            w->status = replaced;
            break;
        case fsutil::dest_at_restart: {
            std::optional<std::string> substitute = restart_substitute(job->links, path);
            if (!substitute) {
                w->status = cannot_write;
                return w;
            }
            if (!make_directories(*substitute)) {
                drop_substitute(*substitute);
                w->status = cannot_write;
                return w;
            }
            w->status = replace_at_restart;
            return w;
        }
        default:
            break;
        }
        if (!make_directories(path))
            w->status = cannot_write;
        return w;
    }

    // A file: its bytes go to a file without a name, or where the system
    // has none to a scratch file in the target's directory, and reach the
    // target only after the CRC comparison (commit_unnamed_output,
    // commit_output). The parent usually exists (its directory entry came
    // first): create the file at once, and the missing directories only
    // when that fails.
    std::string parent(fsutil::path_directory(path));
    auto& files = platform::files();
    w->file = files.create_unnamed(path);
    if (!w->file && platform::last_error() == platform::error_path_not_found && !platform::directory_exists(parent)) {
        if (!make_directories(parent)) {
            w->status = cannot_write;
            return w;
        }
        w->file = files.create_unnamed(path);
    }
    if (w->file) {
        w->unnamed_ = true;
        if (!w->allocate_current())
            w->file.reset();
        return w;
    }
    std::optional<std::string> scratch = fsutil::create_work_file(path, &w->file);
    if (!scratch && !platform::directory_exists(parent)) {
        if (!make_directories(parent)) {
            w->status = cannot_write;
            return w;
        }
        scratch = fsutil::create_work_file(path, &w->file);
    }
    if (!scratch) {
        w->status = cannot_write;
        return w;
    }
    job->output_path = *scratch;
    if (!w->allocate_current()) {
        w->file.reset();
        platform::files().delete_file(*scratch);
        job->output_path.clear();
    }
    return w;
}

archive_status_t close_entry_writer(std::unique_ptr<entry_writer_t> w)
{
    if (!w)
        return ok;
    decode_job_t& j = *w->job;
    bool has_output = w->file || (j.discard && w->current);
    if (has_output && !is_fatal(w->status)) {
        bool go_on = true;
        if (w->previous) {
            if (j.crc)
                *j.crc = update_crc(*j.crc, w->previous, static_cast<std::int32_t>(w->buffer_size), j.crc_table);
            go_on = w->write_out(w->previous, w->buffer_size);
            if (go_on)
                w->flushed_ += w->buffer_size;
        }
        if (go_on && w->current) {
            auto used = static_cast<std::uint32_t>(w->write_position - w->current);
            if (j.crc)
                *j.crc = update_crc(*j.crc, w->current, static_cast<std::int32_t>(used), j.crc_table);
            if (used)
                w->write_out(w->current, used);
        }
    }
    if (w->file) {
        if (j.last_write_time && *j.last_write_time)
            w->file->set_times(nullptr, nullptr, j.last_write_time);
        // A file without a name waits for the CRC comparison; a failed one
        // is gone as it closes.
        if (w->unnamed_ && !is_fatal(w->status))
            j.unnamed_output = std::move(w->file);
        w->file.reset();
    }
    w->release_buffers();
    if (j.crc)
        *j.crc = ~*j.crc;
    return w->status;
}

} // namespace archive
