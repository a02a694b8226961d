// Install contexts: creation with the install log, options, closing, and
// the merge of statuses.
#include "install/internal.h"

#include "platform/interrupts.h"
#include "platform/platform.h"
#include "platform/registry.h"

#include <new>

namespace install {
namespace {

// Kept per thread, so a failure on one thread does not overwrite the text that another is about to
// read.
thread_local std::string t_error_detail;


void set_error(std::uint32_t* slot, std::uint32_t status)
{
    if (slot)
        *slot = status;
}

// Options 1 and 2: at most 259 characters, trailing backslashes cut off.
std::string directory_option(const char* text)
{
    std::string s = text ? text : "";
    if (s.size() > platform::max_path_chars)
        s.resize(platform::max_path_chars);
    s.resize(fsutil::path_trailing_backslashes(s));
    return s;
}

// Puts back the shared counts that a failed creation raised.
void restore_counts(const std::vector<install_context_t::raised_count_t>& raised)
{
    // Without raised counts the registry key is not even opened.
    if (raised.empty())
        return;
    auto& reg = platform::registry();
    platform::hkey_t key = 0;
    if (reg.open_key(platform::hkey_local_machine, shared_dlls_key, platform::key_all_access, key) !=
        platform::error_success)
        return;
    // Newest first, so that a path raised twice ends at its oldest value: with 1 raised to 2 and
    // then to 3, this writes 2 and then 1. A value that did not exist before is deleted instead of
    // being set to 0.
    for (auto it = raised.rbegin(); it != raised.rend(); ++it) {
        if (it->before)
            reg.set_value(key, it->path, platform::reg_dword, &*it->before, sizeof *it->before);
        else
            reg.delete_value(key, it->path);
    }
    reg.close_key(key);
}

// Makes a new log at ctx.log_path: the directories leading to it
// registered as shared, the log itself registered for deletion, all of it
// written under a scratch name that is then moved into place, so that a
// log either appears whole or not at all.
std::uint32_t make_log(install_context_t& ctx)
{
    std::string dir = ctx.log_path;
    dir.resize(fsutil::path_trailing_backslashes(dir));
    std::size_t cut = fsutil::path_directory_cut(dir, false);
    if (cut == fsutil::npos || cut >= dir.size())
        return status_cannot_write;
    dir.resize(cut);
    if (fsutil::destination_check(dir, true) != fsutil::dest_creatable ||
        fsutil::destination_check(ctx.log_path, false) != fsutil::dest_creatable) {
        t_error_detail = "the install log " + ctx.log_path + " cannot be created";
        return status_cannot_write;
    }

    std::vector<install_context_t::raised_count_t> raised;
    ctx.raised = &raised;
    struct forget {
        install_context_t& ctx;
        ~forget() { ctx.raised = nullptr; }
    } forget_raised{ctx};
    bool done = false;
    struct undo {
        const std::vector<install_context_t::raised_count_t>& raised;
        const bool& done;
        ~undo()
        {
            if (!done)
                restore_counts(raised);
        }
    } undo_counts{raised, done};

    std::string detail;
    std::uint32_t status = make_directory_chain(ctx, dir, copy_shared, true, &detail);
    if (status != status_done && status != status_room_made) {
        t_error_detail = detail;
        return status;
    }
    status = register_path(ctx, ctx.log_path, false, false, &detail);
    if (status != status_done) {
        t_error_detail = detail;
        return status;
    }

    std::string bytes;
    try {
        bytes = log_bytes(ctx.log.oldest_first());
    } catch (const std::bad_alloc&) {
        return status_no_memory;
    }

    // The new log is written under the log's own name and ".new", then moved
    // into place: a run killed in between leaves a leftover that the next
    // creation of the same log takes over, never an anonymous scratch file.
    // Held unshared while written, so a second creator at the same moment
    // fails instead of writing into it.
    auto& files = platform::files();
    platform::interrupts_held_t held; // until the new log is in place or gone
    std::optional<std::string> scratch = ctx.log_path + ".new";
    platform::file_ptr f;
    if (scratch->size() < platform::path_buffer_size)
        f = files.open(*scratch, platform::access_write, platform::share_none, platform::create_always);
    else if ((scratch = fsutil::scratch_file_copy(dir.c_str(), "tmp")))
        f = files.open(*scratch, platform::access_write, platform::share_none, platform::truncate_existing);
    if (!f) {
        t_error_detail = "the install log " + ctx.log_path + " cannot be written";
        return status_cannot_write;
    }
    bool written = false;
    {
        std::uint32_t put = 0;
        written = f->write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), put) && put == bytes.size() &&
                  f->flush();
        f.reset();
    }
    if (!written || !files.move_file(*scratch, ctx.log_path, false)) {
        files.delete_file(*scratch);
        t_error_detail = "the install log " + ctx.log_path + " cannot be written";
        return status_cannot_write;
    }
    ctx.log_kind = log_kind_scrambled;
    done = true;
    return status_done;
}

} // namespace

install_status_t install_merge_status(std::uint32_t a, std::uint32_t b)
{
    for (install_status_t s : {status_cannot_write, status_restart, status_room_made, status_not_found,
                               status_cancelled, status_done})
        if (a == s || b == s)
            return s;
    return static_cast<install_status_t>(b);
}

// The pointer is into this thread's string and holds until the next call that changes it;
// install_create clears it at its start.
const char* install_error_detail() { return t_error_detail.c_str(); }

install_context_t* install_create(const char* log_path, std::uint32_t* error, journal_t* journal)
{
    t_error_detail.clear();
    set_error(error, status_done);
    std::unique_ptr<install_context_t> ctx;
    try {
        ctx = std::make_unique<install_context_t>();
        std::string cwd = platform::sys().current_directory();
        ctx->source_directory = directory_option(cwd.c_str());
        ctx->journal = journal;
        if (log_path && *log_path) {
            std::string path = log_path;
            if (path.find(':') == std::string::npos) {
                cwd.resize(fsutil::path_trailing_backslashes(cwd));
                path = cwd + "\\" + path;
            }
            ctx->log_path = path;
        }
    } catch (const std::bad_alloc&) {
        set_error(error, status_no_memory);
        return nullptr;
    }
    if (ctx->log_path.empty())
        return ctx.release();
    if (ctx->log_path.size() > platform::max_path_chars) {
        set_error(error, status_cannot_write);
        return nullptr;
    }

    auto& files = platform::files();
    if (files.get_attributes(ctx->log_path) == platform::invalid_attributes) {
        std::uint32_t status = make_log(*ctx);
        if (status != status_done) {
            set_error(error, status);
            return nullptr;
        }
    }

    // An existing log is opened as it is: it is only ever appended to.
    ctx->log_file = files.open(ctx->log_path, platform::access_read_write, platform::share_read | platform::share_write,
                               platform::open_existing);
    if (!ctx->log_file) {
        std::uint32_t e = platform::last_error();
        set_error(error, e == platform::error_file_not_found || e == platform::error_path_not_found ? status_not_found
                         : e == platform::error_sharing_violation || e == platform::error_lock_violation
                             ? status_log_locked
                             : status_log_unreadable);
        return nullptr;
    }
    ctx->log_kind = log_identifier_kind(*ctx->log_file);
    if (ctx->log_kind == log_kind_unknown) {
        set_error(error, status_unknown_log);
        return nullptr;
    }
    std::vector<std::string> records;
    std::uint32_t status = read_log_records(*ctx->log_file, log_identifier_size, ctx->log_kind, records);
    if (status == status_done) {
        try {
            ctx->log.clear();
            // A record that an uninstall marked undone no longer holds a
            // reference: the path registered again gets a new record and,
            // when shared, a new count.
            records = records_not_undone(std::move(records), true);
            for (auto& r : records)
                ctx->log.add(std::move(r));
        } catch (const std::bad_alloc&) {
            status = status_no_memory;
        }
    }
    if (status != status_done) {
        set_error(error, status);
        return nullptr;
    }
    if (ctx->log_file->seek(0, platform::seek_end) < 0) {
        set_error(error, status_log_unreadable);
        return nullptr;
    }
    return ctx.release();
}

install_status_t install_set_option(install_context_t* ctx, std::uint32_t option, option_value_t value)
{
    if (!ctx)
        return status_no_context;
    const char* text = reinterpret_cast<const char*>(value);
    try {
        switch (option) {
        case option_source_directory: ctx->source_directory = directory_option(text); break;
        case option_target_directory: ctx->target_directory = directory_option(text); break;
        case option_perform: ctx->perform = static_cast<std::uint32_t>(value); break;
        case option_callback: ctx->callback = reinterpret_cast<install_callback_t>(value); break;
        case option_user_data: ctx->user_data = reinterpret_cast<void*>(value); break;
        case option_reserved:
            ctx->reserved.reset();
            if (text)
                ctx->reserved = text;
            break;
        case option_size_log: open_size_log(*ctx, text); break;
        case option_size_log_read_only:
            ctx->size_log_read_only = static_cast<std::uint32_t>(value);
            if (ctx->size_log_path && fsutil::drive_type(*ctx->size_log_path) == platform::drive_cdrom)
                ctx->size_log_read_only = 1;
            break;
        case option_archive_offset: ctx->archive_offset = static_cast<std::uint32_t>(value); break;
        case option_journal: ctx->journal = reinterpret_cast<journal_t*>(value); break;
        default: return status_bad_option;
        }
    } catch (const std::bad_alloc&) {
        return status_no_memory;
    }
    return status_done;
}

option_value_t install_get_option(install_context_t* ctx, std::uint32_t option)
{
    if (!ctx)
        return status_no_context;
    switch (option) {
    case option_source_directory: return option_text(ctx->source_directory.c_str());
    case option_target_directory: return option_text(ctx->target_directory.c_str());
    case option_perform: return ctx->perform;
    case option_callback: return option_function(ctx->callback);
    case option_user_data: return option_pointer(ctx->user_data);
    case option_reserved: return ctx->reserved ? option_text(ctx->reserved->c_str()) : 0;
    case option_size_log: return ctx->size_log_path ? option_text(ctx->size_log_path->c_str()) : 0;
    case option_archive_offset: return ctx->archive_offset;
    case option_journal: return option_pointer(ctx->journal);
    default: return 0;
    }
}

install_status_t install_close(install_context_t* ctx)
{
    if (!ctx)
        return status_no_context;
    std::unique_ptr<install_context_t> owned(ctx);
    owned->log_file.reset();
    close_size_log(*owned);
    return status_done;
}

} // namespace install
