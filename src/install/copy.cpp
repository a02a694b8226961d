// install_copy: source and destination resolution, the plain and tree copy
// under the update rules, directory chains, the archive copy with its
// callback, and the hand-over of update-by-version entries.
#include "install/internal.h"

#include "archive/archive.h"
#include "platform/platform.h"
#include "platform/shell.h"

#include <new>
#include <optional>
#include <unordered_set>

namespace install {

// One archive copy: what the archive callback keeps between calls.
struct archive_state_t {
    struct copy_job_t* job = nullptr;
    std::uint32_t flags = 0;
    std::string entry;          // the source of the entry the question was asked for
    bool existed = false;
    bool shared = false;
    std::string recorded;       // the source of the new file recorded before it was placed
    std::string journal_refused; // the source of an entry the journal could not record
    std::int32_t central_directory_offset = -1;
    std::uint32_t bytes_before_entry = 0;
    std::unordered_set<std::string> prepared; // directories made in this copy, folded to upper case
    std::unordered_set<std::string> chained;  // folders that need no report from a chain again, folded
    std::uint32_t extra_status = archive::ok; // what registrations and hand-overs add to the engine's status
    std::uint32_t selected = 0;               // entries the source named
    std::atomic<std::uint32_t>* engine_cancel = nullptr; // the archive engine's cancel word
};

namespace {


enum op_status_t : std::uint32_t { op_failed = 0, op_fine = 1, op_room_made = 2, op_in_use = 3 };

} // namespace

// One engine call; the event record is filled from it.
struct copy_job_t {
    install_context_t* ctx = nullptr;
    std::uint32_t flags = 0;
    std::uint32_t bytes = 0;
    std::uint32_t removed = 0;
    std::uint32_t deferred = 0;
    std::uint32_t skipped = 0;
    std::uint32_t op_status = op_fine;
    std::uint32_t cancel_answer = 0;
    // Set by a zero answer: the item's transfer was stopped, not cancelled.
    bool stop_asked = false;
    // What the current item's last item-done event reported.
    std::uint32_t item_bytes = 0;
    // Shown with the next fatal event.
    std::string detail;
    // Named by the next fatal event: a delta's old file that is not the delta's.
    std::string old_file;
    // The target that events name while a transfer writes elsewhere (the
    // staging copy of a file in use).
    std::string shown_target;
    // The words of events without a transfer.
    std::atomic<std::uint32_t> scratch_cancel{0};
    std::atomic<std::uint32_t> scratch_pause{0};

    explicit copy_job_t(install_context_t& c, std::uint32_t f = 0) : ctx(&c), flags(f) {}
    std::uint32_t code() const
    {
        if (skipped)
            return event_skipped;
        switch (op_status) {
        case op_failed: return event_cannot_write;
        case op_in_use: return event_at_restart;
        case op_room_made: return event_replaced;
        default: return event_progress;
        }
    }
};

namespace {

bool perform_of(const copy_job_t& job) { return job.ctx->perform != 0; }

// An event with no transfer running (directory chains, closing events).
void send(copy_job_t& job, std::string_view source, std::string_view target, std::uint32_t code, bool item_done,
          bool closing)
{
    install_callback_t cb = job.ctx->callback;
    if (!cb)
        return;
    std::string s(source), t(target);
    install_event_t ev;
    ev.context = job.ctx;
    ev.bytes = job.bytes;
    ev.removed = job.removed;
    ev.deferred = job.deferred;
    ev.source = s.c_str();
    ev.target = t.c_str();
    ev.code = code;
    job.scratch_cancel.store(0);
    job.scratch_pause.store(0);
    ev.cancel_flag = &job.scratch_cancel;
    ev.pause_flag = &job.scratch_pause;
    ev.item_done = item_done ? 1 : 0;
    ev.closing = closing ? 1 : 0;
    ev.detail = code == event_cannot_write || code == event_bad_source ? job.detail.c_str() : "";
    ev.old_file = code == event_cannot_write ? job.old_file.c_str() : "";
    cb(&ev, job.ctx->user_data);
    if (job.scratch_cancel.load())
        job.cancel_answer = 1;
}

void send_closing(copy_job_t& job) { send(job, "", "", event_progress, false, true); }

// The transfers' callback: their records become events.
std::uint32_t transfer_sender(fsutil::copy_progress_t& p, void* user)
{
    auto& job = *static_cast<copy_job_t*>(user);
    if (p.done) {
        job.item_bytes = p.bytes;
        if (p.source && *p.source)
            size_log_add_size(*job.ctx, fsutil::file_size(p.source));
    }
    install_callback_t cb = job.ctx->callback;
    if (!cb)
        return 1;
    install_event_t ev;
    ev.context = job.ctx;
    ev.bytes = job.bytes + p.bytes;
    ev.removed = job.removed;
    ev.deferred = job.deferred;
    ev.source = p.source;
    ev.target = job.shown_target.empty() ? p.destination : job.shown_target.c_str();
    ev.code = job.code();
    if (p.done && job.cancel_answer)
        ev.code = event_cancelled;
    else if (p.done && job.stop_asked)
        ev.code = event_skipped;
    ev.cancel_flag = &p.cancel_word;
    ev.pause_flag = &p.pause_word;
    ev.item_done = p.done;
    ev.stalled = p.stalled;
    ev.wake_event = p.event ? reinterpret_cast<std::intptr_t>(p.event) : -1;
    ev.detail = ev.code == event_cannot_write ? job.detail.c_str() : "";
    std::uint32_t answer = 1;
    try {
        answer = cb(&ev, job.ctx->user_data);
    } catch (...) {
        // The transfer thread stops at its next step and puts nothing in place.
        p.cancel_word.store(1);
        throw;
    }
    if (p.cancel_word.load())
        job.cancel_answer = 1;
    if (!p.done && (answer & 0xFF) == 0)
        job.stop_asked = true;
    return answer;
}

// The measuring transfer that reports an item of `size` bytes.
void report(copy_job_t& job, const std::string& source, const std::string& target, std::uint32_t size)
{
    fsutil::copy_file_threaded(source, target, transfer_sender, &job, false, &size);
}

bool has_star(std::string_view s) { return s.find('*') != std::string_view::npos; }

bool is_lead(std::string_view s, std::size_t i)
{
    return i + 1 < s.size() && platform::sys().is_lead_byte(static_cast<unsigned char>(s[i]));
}

// Position of the last occurrence of `c`, stepping over two-byte characters.
std::size_t last_of(std::string_view s, char c)
{
    std::size_t at = std::string_view::npos;
    for (std::size_t i = 0; i < s.size(); i += is_lead(s, i) ? 2 : 1)
        if (s[i] == c)
            at = i;
    return at;
}

// The directory of a path plus pattern (a root keeps its backslash); unlike
// fsutil::path_directory, a path without a backslash is its own directory.
std::string directory_of(std::string_view path)
{
    std::size_t cut = last_of(path, '\\');
    if (cut == std::string_view::npos)
        return std::string(path);
    std::size_t root = fsutil::path_root_end(path);
    if (root != fsutil::npos && cut + 1 <= root)
        return std::string(path.substr(0, root));
    return std::string(path.substr(0, cut));
}

std::string join(const std::string& dir, std::string_view name)
{
    std::string out = dir;
    if (out.empty() || out.back() != '\\')
        out += '\\';
    out += name;
    return out;
}

// A source or destination as passed, resolved below `base`.
std::string resolve(const char* path, const std::string& base)
{
    if (!path || !*path)
        return {};
    std::string p = path;
    if (fsutil::path_root_end(p) == fsutil::npos)
        p = base + "\\" + p;
    std::size_t keep = fsutil::path_trailing_backslashes(p);
    std::size_t root = fsutil::path_root_end(p);
    if (root != fsutil::npos && keep < root)
        keep = root;
    p.resize(keep);
    return p;
}

// Registers and reports a registration that failed as the item's failure.
bool registered(copy_job_t& job, std::string_view path, bool shared, bool existed)
{
    std::string detail;
    std::uint32_t status = register_path(*job.ctx, path, shared, existed, &detail);
    if (status == status_done)
        return true;
    job.detail = detail.empty() ? "the install log cannot be written" : detail;
    return false;
}

using platform::folded;

// Measuring: whether the folder that new names below `path` go into (the
// nearest of `path` and the folders above it that stands) takes new files.
// A folder that is immutable, or another user's, takes none: the writer's
// work files, the moves onto the targets and new folders all fail there,
// and a restart could not do them either. Each folder is asked once per
// context (one pass); `blocked` receives the one that takes none.
bool folder_takes_new(copy_job_t& job, const std::string& path, std::string& blocked)
{
    auto& files = platform::files();
    std::string folder = path;
    folder.resize(fsutil::path_trailing_backslashes(folder));
    for (;;) {
        std::uint32_t a = files.get_kind(folder);
        if (a != platform::invalid_attributes && (a & platform::attr_directory)) {
            // A link is not written through; its own rules refuse it.
            if (a & platform::attr_reparse_point)
                return true;
            break;
        }
        // Missing, or a file that the chain removes: the folder above takes
        // the new names.
        std::string above = directory_of(folder);
        above.resize(std::max(fsutil::path_trailing_backslashes(above), std::min(above.size(), std::size_t{3})));
        if (above == folder || above.size() >= folder.size())
            return true;
        folder = above;
    }
    auto [it, fresh] = job.ctx->folders_asked.try_emplace(folded(folder), false);
    if (fresh)
        it->second = platform::files().takes_new_names(folder);
    if (!it->second)
        blocked = folder;
    return it->second;
}

std::string takes_no_new_files(const std::string& folder)
{
    return "the folder " + folder + " takes no new files (it is immutable, or its permissions do not let this user "
           "write there)";
}

// --- directory chains ------------------------------------------------------------

struct chain_t {
    copy_job_t& job;
    std::uint32_t flags;
    bool register_all;
    bool failed = false;
    std::uint32_t removed = 0;
    std::optional<std::vector<std::string>> standard = std::nullopt; // looked up when first needed
};

// A folder that every Windows installation (and a standard prefix) has: a
// special folder of the shell, one above it (C:\users down to the Start
// menu), the Windows folder or the system folder. A chain that makes one,
// in a bare prefix, does not make it the patch's: an uninstall would try to
// remove it.
bool standard_folder(chain_t& chain, std::string_view path)
{
    if (!chain.standard) {
        chain.standard.emplace();
        std::vector<std::string> roots{platform::sys().windows_directory(), platform::sys().system_directory()};
        for (int index = 1; index <= 6; ++index) {
            std::string folder;
            if (platform::special_folder_path(index, folder))
                roots.push_back(folder);
        }
        for (std::string folder : roots) {
            for (;;) {
                folder.resize(fsutil::path_trailing_backslashes(folder));
                std::size_t root = fsutil::path_root_end(folder);
                if (folder.empty() || root == fsutil::npos || folder.size() <= root)
                    break;
                chain.standard->push_back(folder);
                std::size_t cut = folder.rfind('\\');
                if (cut == std::string::npos || cut < root)
                    break;
                folder.resize(cut);
            }
        }
    }
    std::string plain(path);
    plain.resize(fsutil::path_trailing_backslashes(plain));
    for (const std::string& f : *chain.standard)
        if (equal_nocase(f, plain))
            return true;
    return false;
}

std::uint32_t chain_component(fsutil::copy_progress_t& p, void* user)
{
    auto& chain = *static_cast<chain_t*>(user);
    chain.removed = p.bytes; // a chain holds at most one blocking file
    if (chain.failed)
        return 1;
    bool existed = platform::directory_exists(p.destination);
    bool shared = chain.register_all || (p.done && (chain.flags & copy_shared));
    if ((!existed || shared) && standard_folder(chain, p.destination))
        return 1;
    // Registered before it is made: a kill in between leaves a record of a
    // directory that may be missing, never a directory the log does not know.
    if (!registered(chain.job, p.destination, shared, existed) ||
        (!existed && !journal_before_place(*chain.job.ctx, p.destination, true)))
        chain.failed = true;
    return 1;
}

// `reported`: a folder above `path` whose chain this copy walked already
// (see walk_directory_chain).
std::uint32_t directory_chain(copy_job_t& job, const std::string& path, std::uint32_t flags, bool register_all,
                              std::string_view reported = {})
{
    chain_t chain{job, flags, register_all};
    bool perform = perform_of(job);
    std::uint32_t walked = fsutil::walk_directory_chain(path, chain_component, &chain, perform, reported);
    std::string blocked;
    if (walked != 0 && !chain.failed && !perform && !folder_takes_new(job, path, blocked)) {
        job.op_status = op_failed;
        job.detail = takes_no_new_files(blocked);
        send(job, "", blocked, event_cannot_write, true, false);
        job.detail.clear();
        return status_cannot_write;
    }
    if (walked == 0 || chain.failed) {
        job.op_status = op_failed;
        if (job.detail.empty())
            job.detail = "the directory " + path + " cannot be created";
        send(job, "", path, event_cannot_write, true, false);
        job.detail.clear();
        return status_cannot_write;
    }
    job.removed += chain.removed;
    job.op_status = chain.removed ? op_room_made : op_fine;
    send(job, "", path, job.code(), true, false);
    return chain.removed ? status_room_made : status_done;
}

// --- the tree copy -------------------------------------------------------------------

std::uint32_t size_of(const std::string& path)
{
    platform::find_data_t d;
    return platform::files().find_first(path, d) ? static_cast<std::uint32_t>(d.size) : 0;
}

enum decision_t { decide_skip, decide_copy_it, decide_unknown_version };

// The copy decision for one entry. A target whose version cannot be read
// (held open without sharing) is not taken for one without version
// information: that would skip it as current, unchanged and unreported.
decision_t decide_copy(const copy_job_t& job, const std::string& source, const std::string& target, bool is_dir)
{
    if (is_dir)
        return (job.flags & copy_recurse) != 0 ? decide_copy_it : decide_skip;
    if (job.flags & copy_update_by_version) {
        auto source_version = fsutil::file_version_copy(source);
        auto target_version = fsutil::file_version_copy(target);
        if (!target_version && !fsutil::file_version_readable(target))
            return decide_unknown_version;
        int c = fsutil::compare_version_texts(source_version ? source_version->c_str() : nullptr,
                                              target_version ? target_version->c_str() : nullptr);
        if (c != -2)
            return c > 0 ? decide_copy_it : decide_skip;
    }
    if (job.flags & copy_update_by_time)
        return fsutil::compare_file_times(source, target) > 0 ? decide_copy_it : decide_skip;
    if ((job.flags & copy_shared) && platform::file_exists(target))
        return decide_skip;
    return decide_copy_it;
}

std::string version_unreadable(const std::string& target)
{
    return "the version of " + target + " cannot be read: another program holds it open without sharing it";
}

// Fails the item: reported once with code 10 and its size, not registered.
void fail_item(copy_job_t& job, install_status_t& result, const std::string& source, const std::string& target,
               std::uint32_t size)
{
    result = install_merge_status(result, status_cannot_write);
    job.op_status = op_failed;
    if (job.detail.empty())
        job.detail = "the destination " + target + " cannot be written";
    report(job, source, target, size);
    job.detail.clear();
}

// A target in use: its new content staged for the next restart. The staged
// copy is made before anything is registered, so a failure registers
// nothing; then the one move that replaces the target at the restart (no
// deletion before it: the old file stays until the new one is in place).
bool replace_in_use(copy_job_t& job, const std::string& source, const std::string& target)
{
    bool perform = perform_of(job);
    std::string why;
    if (!restart_possible(target, &why)) {
        job.detail = why;
        return false;
    }
    std::uint32_t target_size = size_of(target);
    job.shown_target = target;
    struct forget {
        std::string& shown;
        ~forget() { shown.clear(); }
    } forget_shown{job.shown_target};
    std::optional<std::string> staged = stage_for_restart(source.c_str(), target, transfer_sender, &job, perform);
    if (!staged)
        return false;
    if (perform && !register_restart_move(*staged, target))
        return false;
    job.deferred += target_size;
    return true;
}

// A transfer that failed onto a target that can be written: the target is
// set aside under a scratch name, the transfer made once more, and the old
// file then removed, or put back when the second try fails too.
bool retry_beside(copy_job_t& job, const std::string& source, const std::string& target)
{
    auto& files = platform::files();
    std::optional<std::string> aside;
    if (files.get_attributes(target) != platform::invalid_attributes) {
        aside = fsutil::scratch_file_copy(directory_of(target).c_str(), "tmp");
        if (!aside)
            return false;
        files.delete_file(*aside);
        std::uint32_t a = files.get_attributes(target);
        if (a != platform::invalid_attributes && (a & platform::attr_readonly) && !(a & platform::attr_directory))
            files.set_attributes(target, a & ~platform::attr_readonly);
        if (!files.move_file(target, *aside, false)) {
            if (a != platform::invalid_attributes && (a & platform::attr_readonly))
                files.set_attributes(target, a);
            return false;
        }
    }
    struct put_back {
        const std::optional<std::string>& aside;
        const std::string& target;
        bool armed = true;
        ~put_back()
        {
            if (armed && aside) {
                platform::files().delete_file(target);
                platform::files().move_file(*aside, target, false);
            }
        }
    } guard{aside, target};
    job.stop_asked = false;
    bool ok = fsutil::copy_file_threaded(source, target, transfer_sender, &job, true) != 0;
    if (!ok || job.cancel_answer)
        return false;
    guard.armed = false;
    if (aside) {
        std::uint32_t removed = 0, deferred = 0;
        fsutil::remove_path(*aside, true, &removed, &deferred, true, restart_deleter());
        job.removed += removed;
        job.deferred += deferred;
    }
    return true;
}

void copy_directory_entry(copy_job_t& job, install_status_t& result, const std::string& target)
{
    bool perform = perform_of(job);
    job.skipped = 0;
    if (platform::directory_exists(target)) {
        job.op_status = op_fine;
        return;
    }
    std::uint32_t state = fsutil::destination_check(target, false);
    job.op_status = state;
    if (state == fsutil::dest_blocked || state == fsutil::dest_at_restart) {
        fail_item(job, result, "", target, 0);
        return;
    }
    if (platform::files().get_kind(target) != platform::invalid_attributes) {
        std::uint32_t removed = 0;
        if (!fsutil::remove_path(target, false, &removed, nullptr, perform)) {
            fail_item(job, result, "", target, 0);
            return;
        }
        job.removed += removed;
    }
    if (!perform)
        return;
    if (!registered(job, target, false, false) || !journal_before_place(*job.ctx, target, true) ||
        !platform::files().create_directory(target))
        fail_item(job, result, "", target, 0);
}

void copy_file_entry(copy_job_t& job, install_status_t& result, const std::string& source, const std::string& target,
                     std::uint32_t size, bool destination_missing)
{
    bool perform = perform_of(job);
    bool shared = (job.flags & copy_shared) != 0;
    job.skipped = 0;
    bool existed = platform::file_exists(target);
    if (!perform) {
        // What the performing pass would meet, announced now.
        job.op_status = destination_missing ? op_fine : fsutil::destination_check(target, false);
        if (job.op_status == op_failed) {
            fail_item(job, result, source, target, size);
            return;
        }
        if (job.op_status == op_in_use) {
            std::string why;
            if (!restart_possible(target, &why)) {
                job.detail = why;
                fail_item(job, result, source, target, size);
                return;
            }
            job.deferred += size_of(target);
        }
        if (!registered(job, target, shared, existed)) {
            fail_item(job, result, source, target, size);
            return;
        }
        report(job, source, target, size);
        return;
    }

    job.op_status = op_fine;
    job.stop_asked = false;
    if (!journal_before_place(*job.ctx, target, false)) {
        job.detail = "the journal cannot record the change of " + target;
        fail_item(job, result, source, target, size);
        return;
    }
    bool ok = fsutil::copy_file_threaded(source, target, transfer_sender, &job, true) != 0;
    // Cancelled, or stopped by the callback, before the copy was complete:
    // the target stays as it was. (A copy that completed all the same is
    // registered; the call still ends after it.)
    if (!ok && (job.cancel_answer || job.stop_asked))
        return;
    if (!ok) {
        std::uint32_t state = fsutil::destination_check(target, false);
        job.op_status = state;
        bool placed = false;
        if (state == fsutil::dest_at_restart)
            placed = replace_in_use(job, source, target);
        else if (state != fsutil::dest_blocked)
            placed = retry_beside(job, source, target);
        if (job.cancel_answer || job.stop_asked)
            return;
        if (!placed) {
            fail_item(job, result, source, target, size);
            return;
        }
    }
    if (!registered(job, target, shared, existed))
        fail_item(job, result, source, target, size);
}

void skip_item(copy_job_t& job, install_status_t& result, const std::string& source, const std::string& target,
               std::uint32_t size, bool is_dir)
{
    if (is_dir)
        return; // directories outside a recursive copy: nothing to report
    // A skipped shared file still gains a reference.
    if ((job.flags & copy_shared) && platform::file_exists(target) && !registered(job, target, true, true)) {
        fail_item(job, result, source, target, size);
        return;
    }
    job.skipped = 1;
    job.op_status = op_fine;
    report(job, source, target, size);
    job.skipped = 0;
}

struct pattern_t {
    std::string name, extension;
    bool wild_name = false, wild_extension = false;
};

pattern_t split_pattern(std::string_view component)
{
    pattern_t p;
    std::size_t dot = last_of(component, '.');
    p.name = std::string(component.substr(0, dot));
    p.extension = dot == std::string_view::npos ? std::string() : std::string(component.substr(dot));
    p.wild_name = !component.empty() && component.front() == '*';
    p.wild_extension = p.extension.rfind(".*", 0) == 0;
    return p;
}

std::string mapped_name(const pattern_t& p, std::string_view entry)
{
    std::size_t dot = last_of(entry, '.');
    std::string out = p.wild_name ? std::string(entry.substr(0, dot)) : p.name;
    out += p.wild_extension ? (dot == std::string_view::npos ? std::string() : std::string(entry.substr(dot)))
                            : p.extension;
    return out;
}

bool is_link(const std::string& path)
{
    std::uint32_t a = platform::files().get_kind(path);
    return a != platform::invalid_attributes && (a & platform::attr_reparse_point);
}

// The end of one item of a plain copy: its bytes counted into the call's,
// and what it deferred or removed merged into the call's status.
install_status_t finish_item(copy_job_t& job, install_status_t result)
{
    job.bytes += job.item_bytes;
    job.item_bytes = 0;
    if (job.deferred)
        result = install_merge_status(result, status_restart);
    if (job.removed)
        result = install_merge_status(result, status_room_made);
    return result;
}

// `nested`: the destination directory is one that the recursion reached
// below the destination the caller named, not the caller's own.
install_status_t tree_copy(copy_job_t& job, const std::string& source, const std::string& destination,
                        bool destination_missing, bool nested = false)
{
    auto& files = platform::files();
    install_status_t result = status_done;
    std::string source_dir = directory_of(source), dest_dir = directory_of(destination);
    // A link that stands where the recursion goes leads out of the
    // destination: nothing is written through it.
    if (nested && is_link(dest_dir)) {
        job.detail = "the destination " + dest_dir + " is a link; nothing is written through it";
        fail_item(job, result, source_dir, dest_dir, 0);
        return result;
    }
    // Measuring: what the folder takes is asked of it once, and every item
    // that would be written into it is refused when it takes nothing new.
    std::string blocked;
    if (!platform::directory_exists(dest_dir)) {
        if (!perform_of(job))
            destination_missing = true;
        result = install_merge_status(status_done, directory_chain(job, dest_dir, job.flags & ~copy_shared, false));
    } else if (!perform_of(job)) {
        folder_takes_new(job, dest_dir, blocked);
    }
    pattern_t pattern = split_pattern(fsutil::path_last_component(destination));

    platform::find_data_t d;
    if (platform::finder_ptr finder = files.find_first(source, d)) {
        do {
            if (d.name == "." || d.name == "..")
                continue;
            bool is_dir = (d.attributes & platform::attr_directory) != 0;
            if (is_dir && (d.attributes & platform::attr_reparse_point))
                continue; // a linked source directory is not part of the tree (see below)
            std::string entry_source = join(source_dir, d.name);
            std::string target = join(dest_dir, is_dir ? d.name : mapped_name(pattern, d.name));
            if (target.size() > platform::max_path_chars || entry_source.size() > platform::max_path_chars) {
                job.detail = "the path " + (target.size() > platform::max_path_chars ? target : entry_source) + " is too long";
                fail_item(job, result, entry_source, target, static_cast<std::uint32_t>(d.size));
                continue;
            }
            auto size = static_cast<std::uint32_t>(d.size);
            job.item_bytes = 0;
            decision_t decision = decide_copy(job, entry_source, target, is_dir);
            if (decision == decide_unknown_version) {
                job.detail = version_unreadable(target);
                fail_item(job, result, entry_source, target, size);
            } else if (decision == decide_skip) {
                skip_item(job, result, entry_source, target, size, is_dir);
            } else if (!blocked.empty() && !(is_dir && platform::directory_exists(target))) {
                job.detail = takes_no_new_files(blocked);
                fail_item(job, result, entry_source, target, size);
            } else if (is_dir)
                copy_directory_entry(job, result, target);
            else
                copy_file_entry(job, result, entry_source, target, size, destination_missing);
            result = finish_item(job, result);
            if (job.cancel_answer)
                return status_cancelled;
        } while (finder->next(d));
    }

    if (job.flags & copy_recurse) {
        std::string source_pattern(fsutil::path_last_component(source));
        std::string dest_pattern(fsutil::path_last_component(destination));
        std::vector<std::string> subdirectories;
        if (platform::finder_ptr finder = files.find_first(join(source_dir, "*.*"), d)) {
            do {
                // A linked source directory is not walked: a link back up
                // the tree would never end.
                if ((d.attributes & platform::attr_directory) && !(d.attributes & platform::attr_reparse_point) &&
                    d.name != "." && d.name != "..")
                    subdirectories.push_back(d.name);
            } while (finder->next(d));
        }
        for (const auto& sub : subdirectories) {
            install_status_t nested = tree_copy(job, join(join(source_dir, sub), source_pattern),
                                             join(join(dest_dir, sub), dest_pattern), destination_missing, true);
            if (nested == status_cancelled)
                return status_cancelled;
            result = install_merge_status(result, nested);
        }
    }
    return result;
}

// The hand-over of an update-by-version entry: its bytes, in a temporary
// file, go to the real target under the copy decision, as one file. Nothing
// is searched for or walked: the temporary file's folder is the user's, and
// nothing else in it is the patch's. A temporary file that is gone, or a
// copy that fails, is the item's failure, reported with its target.
install_status_t hand_over_file(copy_job_t& job, const std::string& source, const std::string& target)
{
    install_status_t result = status_done;
    std::uint32_t a = platform::files().get_attributes(source);
    if (target.empty() || a == platform::invalid_attributes || (a & platform::attr_directory)) {
        job.detail = "the entry's bytes for " + target + " are gone from the temporary file " + source;
        fail_item(job, result, source, target, 0);
        return result;
    }
    auto size = static_cast<std::uint32_t>(fsutil::file_size(source));
    job.item_bytes = 0;
    if (!decide_copy(job, source, target, false))
        skip_item(job, result, source, target, size, false);
    else
        copy_file_entry(job, result, source, target, size, false);
    result = finish_item(job, result);
    return job.cancel_answer ? status_cancelled : result;
}

// Directory part in its long-name form, normalised; the last component as written.
std::string long_form(const std::string& path)
{
    std::size_t cut = last_of(path, '\\');
    if (cut == std::string::npos)
        return path;
    std::string dir = path.substr(0, cut);
    std::string last = path.substr(cut + 1);
    if (dir.size() < 3 && fsutil::path_root_end(dir + "\\") != fsutil::npos)
        dir += '\\'; // "C:" is the root
    fsutil::path_long_name(dir);
    fsutil::path_normalise(dir);
    dir.resize(fsutil::path_trailing_backslashes(dir));
    return dir + "\\" + last;
}

install_status_t plain_copy(copy_job_t& job, std::string source, std::string destination)
{
    auto& files = platform::files();
    if (source.empty()) {
        // Register only.
        job.op_status = fsutil::destination_check(destination, false);
        std::uint32_t nothing = 0;
        fsutil::copy_file_threaded("", destination, transfer_sender, &job, false, &nothing);
        job.bytes += job.item_bytes;
        job.item_bytes = 0;
        if (!registered(job, destination, (job.flags & copy_shared) != 0, false)) {
            job.op_status = op_failed;
            send(job, "", destination, event_cannot_write, true, false);
            job.detail.clear();
            return status_cannot_write;
        }
        return status_done;
    }
    if (files.get_kind(source) == platform::invalid_attributes && !has_star(source))
        return status_no_source;
    if (platform::directory_exists(source))
        source += "\\*.*";
    if (has_star(source) && !has_star(destination))
        destination += "\\*.*";
    source = long_form(source);
    destination = long_form(destination);
    return tree_copy(job, source, destination, false);
}

// The size log's stand-in for measuring the disk: the sizes it lists.
std::uint32_t estimate(copy_job_t& job, const char* source_as_passed, const char* destination_as_passed)
{
    job.bytes = job.removed = job.deferred = job.skipped = 0;
    job.op_status = op_fine;
    std::optional<std::string> value = size_log_value(*job.ctx, source_as_passed ? source_as_passed : "");
    if (!value)
        return status_done;
    std::string unit_of;
    if (source_as_passed && fsutil::path_root_end(source_as_passed) != fsutil::npos) {
        unit_of = destination_as_passed;
    } else {
        unit_of = job.ctx->target_directory;
        if (fsutil::path_root_end(unit_of) == fsutil::npos)
            unit_of += '\\';
    }
    std::uint32_t unit = fsutil::drive_cluster_size(unit_of);
    std::uint32_t total = 0;
    std::size_t i = 0;
    while (i < value->size()) {
        std::size_t end = value->find(',', i);
        if (end == std::string::npos)
            end = value->size();
        if ((*value)[i] >= '0' && (*value)[i] <= '9')
            total += fsutil::disk_usage(static_cast<std::uint32_t>(std::strtoul(value->c_str() + i, nullptr, 10)), unit);
        i = end + 1;
    }
    std::string source = source_as_passed ? source_as_passed : "";
    std::string destination = destination_as_passed;
    install_callback_t cb = job.ctx->callback;
    if (cb) {
        install_event_t ev;
        ev.context = job.ctx;
        ev.bytes = total;
        ev.source = source.c_str();
        ev.target = destination.c_str();
        ev.cancel_flag = &job.scratch_cancel;
        ev.pause_flag = &job.scratch_pause;
        ev.item_done = 1;
        cb(&ev, job.ctx->user_data);
    }
    job.bytes = total;
    return status_done;
}

// --- the archive copy ------------------------------------------------------------------

std::uint32_t event_of(std::uint32_t status)
{
    switch (status) {
    case archive::ok: return event_progress;
    case archive::no_memory: return event_no_memory;
    case archive::no_archive:
    case archive::bad_archive: return event_bad_source;
    case archive::cannot_write: return event_cannot_write;
    case archive::read_error: return event_read_error;
    case archive::crc_mismatch: return event_crc_mismatch;
    case archive::replaced: return event_replaced;
    case archive::replace_at_restart: return event_at_restart;
    case archive::cancelled: return event_cancelled;
    case archive::skipped: return event_skipped;
    default: return event_cannot_write;
    }
}

bool registers(std::uint32_t status, bool shared)
{
    return status == archive::ok || status == archive::replaced || status == archive::replace_at_restart ||
           (status == archive::skipped && shared);
}

// What the copy keeps of the entry in hand: its source, whether it is
// shared and whether its target stood there before.
void learn_entry(archive_state_t& state, const archive::entry_info_t& info)
{
    std::string_view source = info.source ? info.source : "";
    std::string plain = info.target ? info.target : "";
    bool directory = !source.empty() && source.back() == '\\';
    state.entry.assign(source);
    state.shared = (state.flags & copy_shared) && !directory;
    plain.resize(fsutil::path_trailing_backslashes(plain));
    // What the engine saw there just now, where it looked.
    std::uint32_t a = info.target_attributes;
    if (!a)
        state.existed = directory ? platform::directory_exists(plain) : platform::file_exists(plain);
    else
        state.existed = a != platform::invalid_attributes && ((a & platform::attr_directory) != 0) == directory;
}

// The directory chain of a file entry's folder, walked once per folder in
// a copy: a file standing where one of the entry's directories must go is
// removed by the chain; the target itself is left to the writer, which
// replaces it only once the entry's bytes are complete.
void prepare_folder(archive_state_t& state, const std::string& target)
{
    copy_job_t& job = *state.job;
    std::string parent = directory_of(target);
    std::string key = folded(parent);
    if (state.prepared.count(key))
        return;
    // The archive lists a folder's entries together: the chain of the
    // nearest folder already walked or seen standing (the entry's own folder
    // first) need not be walked again while that folder stands (its
    // components register nothing new: they exist and are not shared).
    std::string_view reported = parent;
    for (std::size_t cut; !state.chained.count(key.substr(0, reported.size())) &&
                          (cut = last_of(reported, '\\')) != std::string_view::npos;)
        reported = reported.substr(0, cut);
    if (!state.chained.count(key.substr(0, reported.size())))
        reported = {};
    if (directory_chain(job, parent, 0, false, reported) == status_cannot_write) {
        state.extra_status = archive::combine_status(state.extra_status, archive::cannot_write);
    } else {
        // The walk reported every folder above as well.
        std::string_view above = key;
        while (state.chained.insert(std::string(above)).second) {
            std::size_t cut = last_of(above, '\\');
            if (cut == std::string_view::npos)
                break;
            above = above.substr(0, cut);
        }
    }
    send_closing(job);
    state.prepared.insert(key);
}

// The start call of an entry: a shared target that stands is passed over, a
// folder that stands is noted, the entry's folder is prepared, and a new
// file is recorded. No event is sent.
std::uint32_t entry_start(archive_state_t& state, archive::entry_info_t& info)
{
    copy_job_t& job = *state.job;
    std::string_view source = info.source ? info.source : "";
    std::string target = info.target ? info.target : "";
    bool directory = !source.empty() && source.back() == '\\';
    learn_entry(state, info);
    state.bytes_before_entry = info.bytes_done.load();
    if (state.existed && state.shared) {
        info.extract_this = 0;
        return 1;
    }
    if (state.existed && directory) {
        // A folder that stands needs no report from a chain of this
        // copy: not shared, it registers nothing.
        std::string plain = target;
        plain.resize(fsutil::path_trailing_backslashes(plain));
        state.chained.insert(folded(plain));
        return 1;
    }
    // The journal hears of the entry's target before anything of it is
    // made: its missing folders, and the file created or set aside.
    if (!journal_before_place(*job.ctx, target, directory)) {
        info.extract_this = 0;
        state.journal_refused.assign(source);
        state.extra_status = archive::combine_status(state.extra_status, archive::cannot_write);
        return 1;
    }
    prepare_folder(state, target);
    // A new file is recorded before it is placed: a patcher killed
    // between the two then leaves a record of a file that may not exist,
    // which the uninstall passes over, never a file that no record names.
    // (A shared file's count is raised once it is there.)
    if (job.ctx->perform && !directory && !state.existed && !state.shared &&
        registered(job, std::string_view(target).substr(0, fsutil::path_trailing_backslashes(target)), false, false))
        state.recorded = state.entry;
    return 1;
}

// The end call of an entry: what it placed is registered (unless recorded
// at its start), and a measured replacement at the restart must be
// possible then. The code of its event.
std::uint32_t entry_end(archive_state_t& state, const archive::entry_info_t& info)
{
    copy_job_t& job = *state.job;
    std::string_view source = info.source ? info.source : "";
    std::string target = info.target ? info.target : "";
    std::uint32_t code = event_of(info.status);
    if (!state.journal_refused.empty() && state.journal_refused == source) {
        code = event_cannot_write;
        job.detail = "the journal cannot record the change of " + target;
    }
    if (state.entry != source)
        learn_entry(state, info); // no question was asked (update by time)
    if (registers(info.status, state.shared) && state.recorded != source &&
        !registered(job, std::string_view(target).substr(0, fsutil::path_trailing_backslashes(target)), state.shared,
                    state.existed)) {
        code = event_cannot_write;
        state.extra_status = archive::combine_status(state.extra_status, archive::cannot_write);
    }
    // Measuring: a target under the version rule is compared with the
    // entry in the performing pass; one whose version cannot be read
    // then (held open without sharing) would be passed over unreported.
    bool directory = !source.empty() && source.back() == '\\';
    bool perform = job.ctx->perform != 0;
    if (!perform && (state.flags & copy_update_by_version) && !directory && code != event_cannot_write &&
        (info.status == archive::replaced || info.status == archive::replace_at_restart) &&
        !fsutil::file_version_readable(target)) {
        job.detail = version_unreadable(target);
        code = event_cannot_write;
        state.extra_status = archive::combine_status(state.extra_status, archive::cannot_write);
    }
    // Measuring: a replacement at the restart must be possible then.
    if (!perform && code != event_cannot_write && info.status == archive::replace_at_restart) {
        std::string why;
        if (!restart_possible(target, &why)) {
            job.detail = why;
            code = event_cannot_write;
            state.extra_status = archive::combine_status(state.extra_status, archive::cannot_write);
        }
    }
    return code;
}

// Progress, end and final calls: the size log's figures, then the event of
// `code` to the context's callback, whose answer goes back to the engine.
std::uint32_t forward_event(archive_state_t& state, const archive::entry_info_t& info, std::uint32_t code)
{
    copy_job_t& job = *state.job;
    install_context_t& ctx = *job.ctx;
    std::string source = info.source ? info.source : "";
    std::string target = info.target ? info.target : "";
    if (info.central_directory_offset != -1)
        state.central_directory_offset = info.central_directory_offset;
    if (!fsutil::path_last_component(source).empty())
        size_log_add_size(ctx, info.uncompressed_size);
    if (!ctx.callback)
        return 1;
    install_event_t ev;
    ev.context = &ctx;
    ev.bytes = info.bytes_done.load();
    ev.source = source.c_str();
    ev.target = target.c_str();
    ev.code = code;
    ev.cancel_flag = info.cancel_word;
    ev.pause_flag = info.pause_word;
    ev.stalled = info.stalled;
    ev.wake_event = info.event;
    ev.item_done = info.entry_done;
    ev.closing = info.finished;
    ev.detail = code == event_cannot_write ? job.detail.c_str() : "";
    return ctx.callback(&ev, ctx.user_data);
}

// The archive engine's callback of an archive copy, by the call's phase.
std::uint32_t archive_callback(archive::entry_info_t* info, void* user)
{
    auto& state = *static_cast<archive_state_t*>(user);
    state.engine_cancel = info->cancel_word;
    archive::entry_phase_t phase = archive::entry_phase(*info);
    // The engine passes over entries its pattern does not select without a word.
    if (phase != archive::entry_phase_t::final && info->source && *info->source)
        ++state.selected;
    if (phase == archive::entry_phase_t::start)
        return entry_start(state, *info);
    state.job->detail.clear();
    std::uint32_t code =
        phase == archive::entry_phase_t::end ? entry_end(state, *info) : event_of(info->status);
    return forward_event(state, *info, code);
}

// The hand-over of an update-by-version entry, within the archive copy
// `state` (none: a copy of the archive engine's own caller, whose status
// nothing takes in).
install_status_t hand_over(install_context_t& ctx, archive_state_t* state, const char* source, const char* destination,
                        std::uint32_t flags)
{
    // The entry was counted by the archive copy already: the hand-over sends
    // its item's events from there on and no closing event of its own.
    copy_job_t job(ctx, flags & ~(copy_from_archive | copy_recurse));
    job.bytes = state ? state->bytes_before_entry : 0;
    // The target as every other copy names it (its folder in long form).
    install_status_t result =
        hand_over_file(job, source ? source : "", destination && *destination ? long_form(destination) : "");
    if (state) {
        // A cancelled hand-over ends the archive copy too.
        if (result == status_cancelled && state->engine_cancel)
            state->engine_cancel->store(1);
        if (result == status_cannot_write || result == status_no_source || result == status_cancelled)
            state->extra_status = archive::combine_status(state->extra_status,
                                                          result == status_cancelled ? archive::cancelled
                                                                                     : archive::cannot_write);
        else if (result == status_restart)
            state->extra_status = archive::combine_status(state->extra_status, archive::replace_at_restart);
    }
    return result;
}

// The archive engine's hand-over within archive_copy: `context` is the copy's state.
std::uint32_t hand_over_in_copy(void* context, const char* source, const char* destination, std::uint32_t flags)
{
    auto* state = static_cast<archive_state_t*>(context);
    return hand_over(*state->job->ctx, state, source, destination, flags);
}

// `directive`: the filecopy directive that asked for the copy, named when
// its source names nothing in the archive.
archive::archive_status_t archive_copy(copy_job_t& job, const std::string& source, const std::string& destination,
                                       std::string_view directive)
{
    install_context_t& ctx = *job.ctx;
    archive_state_t state;
    state.job = &job;
    state.flags = job.flags;
    // The engine hands update-by-version entries back to this copy, and
    // files in use to the restart-time operations.
    archive::extract_links_t links = restart_links();
    links.context = &state;
    links.hand_over = hand_over_in_copy;
    archive::archive_status_t status =
        archive::extract_archive(source.c_str(), destination.c_str(), job.flags,
                                 ctx.reserved ? ctx.reserved->c_str() : nullptr, archive_callback, &state, ctx.perform,
                                 ctx.archive_offset, links);
    size_log_add_offset(ctx, state.central_directory_offset);
    // A directive whose source names no entry would leave its files old
    // while the patch reports success: it is a damaged patch, named by the
    // directive, since no entry's name can tell which copy it was.
    if (!directive.empty() && (status == archive::no_archive || (!archive::is_fatal(status) && state.selected == 0))) {
        job.detail = std::string(directive);
        job.op_status = op_failed;
        send(job, "", destination, event_bad_source, true, false);
        send_closing(job);
        return archive::no_archive;
    }
    return state.extra_status == archive::ok ? status : archive::combine_status(status, state.extra_status);
}

copy_status_t copy(install_context_t* ctx, const char* source, const char* destination, std::uint32_t flags,
                   bool nested, std::uint32_t base_bytes, std::string_view directive = {})
{
    if (!ctx)
        return status_no_context;
    if (!destination || !*destination)
        return status_not_found;
    copy_job_t job(*ctx, flags);
    job.bytes = base_bytes;
    std::string s = resolve(source, ctx->source_directory);
    std::string d = resolve(destination, ctx->target_directory);
    // A path cut to fit would name another file. Refused, and said so: a
    // silent refusal would let a patch without that file pass as done.
    bool archive_copy_asked = (flags & copy_from_archive) != 0;
    if (s.size() > platform::max_path_chars && !archive_copy_asked)
        return status_no_source; // as a missing source: the status tells the caller
    if (s.size() > platform::max_path_chars || d.size() > platform::max_path_chars) {
        bool source_long = s.size() > platform::max_path_chars;
        job.detail = std::string("the full path of ") + (source_long ? s : d) + " is 260 characters or longer";
        job.op_status = op_failed;
        send(job, source_long ? s : "", d, source_long ? std::uint32_t{event_bad_source} : std::uint32_t{event_cannot_write},
             true, false);
        send_closing(job);
        if (!archive_copy_asked)
            return status_cannot_write;
        return source_long ? archive::no_archive : archive::cannot_write;
    }
    ctx->source_listed = 0;
    size_log_note_source(*ctx, source);
    if (ctx->size_log_file && ctx->size_log_read_only && !ctx->perform) {
        estimate(job, source, destination);
        send_closing(job);
        return archive_copy_asked ? copy_status_t(archive::ok) : copy_status_t(status_done);
    }
    if (flags & copy_from_archive)
        return archive_copy(job, s, d, directive);
    install_status_t result = plain_copy(job, s, d);
    if (result == status_no_source)
        return result;
    if (!nested)
        send_closing(job);
    return result;
}

} // namespace

std::uint32_t make_directory_chain(install_context_t& ctx, std::string_view path, std::uint32_t flags,
                                   bool register_all, std::string* detail)
{
    copy_job_t job(ctx, flags);
    std::uint32_t status = directory_chain(job, std::string(path), flags, register_all);
    if (detail)
        *detail = job.detail;
    return status;
}

void send_event(install_context_t& ctx, std::string_view target, std::uint32_t code, bool item_done, bool closing,
                std::string_view detail, std::string_view old_file)
{
    copy_job_t job(ctx);
    job.detail = std::string(detail);
    job.old_file = std::string(old_file);
    send(job, "", target, code, item_done, closing);
}

copy_status_t install_copy(install_context_t* ctx, const char* source, const char* destination, std::uint32_t flags)
{
    return copy(ctx, source, destination, flags, false, 0);
}

copy_status_t copy_for_directive(install_context_t* ctx, const char* source, const char* destination, std::uint32_t flags,
                                 std::string_view directive)
{
    return copy(ctx, source, destination, flags, false, 0, directive);
}

std::uint32_t hand_over_from_archive(void* context, const char* source, const char* destination, std::uint32_t flags)
{
    auto* ctx = static_cast<install_context_t*>(context);
    if (!ctx)
        return status_no_context;
    return hand_over(*ctx, nullptr, source, destination, flags);
}

archive::extract_links_t archive_links(install_context_t* context)
{
    archive::extract_links_t links = restart_links();
    links.context = context;
    links.hand_over = hand_over_from_archive;
    return links;
}

} // namespace install
