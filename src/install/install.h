// Install engine: contexts with their options and progress events; copies
// from directories or the bound archive under update rules, and the links
// an extraction takes to reach them; the script's "filecopy" directives;
// shortcut folders and links. The install log's format (log_format.h), the
// uninstall (uninstall.h) and the replacement at the next restart
// (restart.h) and the performing pass's journal and its rollback
// (journal.h) have headers of their own; what only this folder and its
// tests use is in internal.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"

struct ldl_t;
namespace macros {
struct macro_context_t;
}

namespace install {

// --- install contexts -----------------------------------------------------------

// One per job, owned by its creator from install_create to install_close.
struct install_context_t;
// The performing pass's journal (journal.h).
class journal_t;

// Statuses of the engine's operations, also written to install_create's
// error slot.
enum install_status_t : std::uint32_t {
    status_done = 0,
    status_log_locked = 1,      // the install log is held by another process
    status_not_found = 2,       // the install log was not found; a copy without a destination
    status_no_memory = 3,
    status_bad_option = 4,
    status_no_context = 5,
    status_room_made = 6,       // done; existing files were removed to make room
    status_restart = 7,         // done; some files are replaced at the next restart
    status_cancelled = 9,
    status_cannot_write = 10,   // a destination or the install log cannot be written or created
    status_unknown_log = 12,    // the install log starts with no known identifier
    status_no_source = 13,
    status_log_unreadable = 15, // the install log cannot be opened for another reason
};

// Event codes (field `code` of the event record).
enum event_code_t : std::uint32_t {
    event_progress = 0,      // progress, or an item finished without trouble; closing events
    event_no_memory = 3,
    event_replaced = 6,      // an existing destination was (when measuring: would be) removed or overwritten
    event_at_restart = 7,    // the destination is in use; it is replaced when Windows next starts
    event_cancelled = 9,
    event_cannot_write = 10, // the destination cannot be written or created
    event_bad_source = 12,   // the archive or source cannot be opened; an entry is damaged or unsupported
    event_skipped = 14,      // the destination is not replaced
    event_read_error = 16,
    event_crc_mismatch = 17,
};

// What every progress callback call receives; valid only during the call.
struct install_event_t {
    install_context_t* context = nullptr;
    std::uint32_t bytes = 0;    // allocation-rounded bytes of the call so far, this item's progress included
    std::uint32_t removed = 0;  // bytes of existing files removed (measuring: that would be) to make room
    std::uint32_t deferred = 0; // bytes whose removal waits for the next restart
    const char* source = "";    // empty in closing events
    const char* target = "";
    std::uint32_t code = event_progress;
    std::atomic<std::uint32_t>* cancel_flag = nullptr; // store 1 to stop the item's transfer and the call
    std::atomic<std::uint32_t>* pause_flag = nullptr;  // while 1, the transfer thread waits
    std::uint32_t item_done = 0; // 1 in the event that ends a file, directory or archive entry
    std::uint8_t stalled = 0;    // the transfer's last write made no progress
    std::intptr_t wake_event = -1; // the transfer's own event; not for the callback
    std::uint32_t closing = 0;   // 1 in the last event of an engine call (and after an archive copy's directory chains)
    // A longer account of a fatal event where the engine has one (why the
    // registry refused a shared-file count, say); empty otherwise.
    const char* detail = "";
    // With event_cannot_write: the installed file a delta copy needs as its
    // old file, which is missing or not the one the delta was made from
    // (the patch carries no whole file for it); empty otherwise.
    const char* old_file = "";
};

// A zero lowest byte of the answer stops the transfer at hand; the call goes
// on with the next item. An exception thrown here passes through the engine,
// which releases what the interrupted call held; the context stays valid.
using install_callback_t = std::uint32_t (*)(install_event_t* event, void* user_data);

// Option codes.
enum install_option_t : std::uint32_t {
    option_source_directory = 1, // text: relative sources are taken below it
    option_target_directory = 2, // text: relative destinations are taken below it
    option_perform = 3,          // 1 really write, copy, delete and log; 0 measure only
    option_callback = 4,         // install_callback_t, or none
    option_user_data = 5,        // handed to every callback call
    option_reserved = 6,         // text or none, handed to the archive engine
    option_size_log = 7,         // path or none: the size log
    option_size_log_read_only = 8,
    option_archive_offset = 9,   // where the bound archive starts in the patcher's executable
    option_journal = 10,         // journal_t* or none: the performing pass's journal
};

// Option values are pointer-sized words: numbers, texts and functions.
using option_value_t = std::uintptr_t;
inline option_value_t option_text(const char* text) { return reinterpret_cast<option_value_t>(text); }
inline option_value_t option_function(install_callback_t fn) { return reinterpret_cast<option_value_t>(fn); }
inline option_value_t option_pointer(void* p) { return reinterpret_cast<option_value_t>(p); }

// A new context; `log_path` none (or empty) for a context without an
// install log. A missing log is made (kind 2), its directories registered
// in it as shared and then the log itself. None on failure, with the status
// in `error` (which may be null): 1 locked, 2 not found, 3 memory, 10 cannot
// be made, 12 unknown identifier, 15 cannot be opened. An existing log is
// never truncated or rewritten, whatever the outcome. `journal`: the
// performing pass's (option_journal), told of the folders and shared counts
// that making the log changes.
install_context_t* install_create(const char* log_path, std::uint32_t* error, journal_t* journal = nullptr);
// 0 done, 4 invalid option code, 5 no context.
install_status_t install_set_option(install_context_t* context, std::uint32_t option, option_value_t value);
// The option's value: the stored text's address for texts; 5 for no
// context; 0 for an unknown code and for option 8, which cannot be read back.
option_value_t install_get_option(install_context_t* context, std::uint32_t option);
// 0 done, 5 no context. Nothing is written at closing.
install_status_t install_close(install_context_t* context);
// A context closed by its owner on every way out, as ldl_ptr is a script.
struct install_closer {
    void operator()(install_context_t* context) const { install_close(context); }
};
using install_context_ptr = std::unique_ptr<install_context_t, install_closer>;

// --- copies -----------------------------------------------------------------

// Copy flags: the archive engine's, which it takes for its copies too.
using archive::copy_flag_t;
using archive::copy_update_by_version;
using archive::copy_update_by_time;
using archive::copy_recurse;
using archive::copy_shared;
using archive::copy_from_archive;

// What install_copy answers: a status number of one of two spaces, and the
// space it is in. A copy with copy_from_archive answers in the archive
// engine's (archive::archive_status_t: the run's status with what
// registrations and hand-overs added to it), but for the two refusals made
// before anything is looked at, no context (status_no_context) and no
// destination (status_not_found); every other copy in install_status_t.
// Callers that compare numbers read it as a number.
struct copy_status_t {
    enum space_t : std::uint8_t { install_space, archive_space };
    std::uint32_t value = status_done;
    space_t space = install_space;

    copy_status_t() = default;
    copy_status_t(install_status_t s) : value(s), space(install_space) {}
    copy_status_t(archive::archive_status_t s) : value(s), space(archive_space) {}
    bool from_archive() const { return space == archive_space; }
    operator std::uint32_t() const { return value; }
};

// Copies `source` (a file, a directory or a pattern with "*"; relative below
// the source directory; none registers `destination` only) to `destination`
// (relative below the target directory) under the rules of `flags`, sends
// the events of every item and one closing event, and registers what it
// creates in the install log. With copy_from_archive the source is an
// archive path followed by a pattern inside it, and the result is in the
// archive engine's space (copy_status_t). A cancelled or failed item leaves
// its target as it was.
copy_status_t install_copy(install_context_t* context, const char* source, const char* destination,
                           std::uint32_t flags);

// The links that an extraction called outside install_copy takes to reach
// this engine (archive::extract_archive): update-by-version entries whose
// target exists handed to a copy on `context` under the version rule, a
// target in use written under a restart-time substitute.
archive::extract_links_t archive_links(install_context_t* context);

// --- the script's "filecopy" directives --------------------------------------------

// Runs the "copy_N" blocks of the script's "filecopy" block in ascending N,
// each as one archive copy on `context`: "src" (below "ZIPDIR:/", the
// patcher's bound archive, when it names no macro) to "dest" (below the
// target directory when relative), with "recurse", "update" ("version" or
// "time", any case) and "shared" as copy flags; an empty "dest" is the
// target directory itself. A block without "dest" or "src" does nothing.
// A block whose expanded path would be 260 characters or more is not copied
// but reported with an event of code 10 naming it, so that the run stops
// rather than patch the game without that file.
// Copy statuses are not looked at: the events tell the caller.
void run_filecopy_directives(const ldl_t* script, install_context_t* context, const macros::macro_context_t& macros);

// --- the script's "fileremove" directives -------------------------------------------

// Runs the "remove_N" blocks of the script's "fileremove" block in ascending
// N, after the copies (docs/ldl.md): "dest" names a file relative to the
// target directory, "size" (decimal) and "crc" (8 hex digits) the old
// release's file. A file that is not that file stays (an event of code 14
// with why in its detail, and in performing mode its name in `kept`); one
// in use is deleted at the next start (code 7); a removed one (code 6) is
// set aside in the journal first, and the folders it leaves empty go too,
// up to the target directory (not included). A block whose name is not a
// plain relative one, or that lacks its size or CRC, does nothing. One
// closing event ends the block.
void run_fileremove_directives(const ldl_t* script, install_context_t* context, std::vector<std::string>* kept);

// --- shortcut folders and links -------------------------------------------------

// Makes a shortcut folder: a name with a ":" is a full path, any other lies
// below the Start menu's Programs folder. Its directory chain is made and
// registered (measuring: only reported), then a closing event is sent.
// The folder's full path, none without a context.
std::optional<std::string> install_make_folder(install_context_t* context, const char* folder, std::uint32_t flags);

// Makes a shell link `link_file` to `program` with the given arguments,
// working directory, icon file and index (program, working directory and
// icon relative below the target directory). The link file must be
// writable; in performing mode the link is written, and in either mode
// registered for uninstall as a file of its own. 0 done; 5 no context; 10
// the link cannot be written (an event of code 10 names it); a missing
// program does nothing and gives 0.
std::uint32_t install_make_shortcut(install_context_t* context, const char* program, const char* link_file,
                                    const char* arguments, const char* working_directory, const char* icon_file,
                                    int icon_index, std::uint32_t flags);

// Writes an internet shortcut `link_file` to `address` and registers it as
// install_make_shortcut does a link, told to the journal first. 0 done; 5
// no context; 10 the journal cannot take it.
std::uint32_t install_make_internet_shortcut(install_context_t* context, const char* link_file, const char* address,
                                             std::uint32_t flags);

} // namespace install
