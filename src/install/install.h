// Install engine: contexts with their options and progress events; copies
// from directories or the bound archive under update rules; shortcut
// folders and links; the install log and the raising of shared-file
// counts; the replacement of files in use at the next restart, and the
// restart-time operations as the NT family keeps them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fsutil/fsutil.h"
#include "platform/files.h"
#include "platform/pending_renames.h"

struct ldl_t;
namespace macros {
struct macro_context_t;
}

namespace install {

// --- install contexts -----------------------------------------------------------

// One per job, owned by its creator from install_create to install_close.
struct install_context_t;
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

// The more telling of two statuses: whichever of the pair comes first in
// 10, 7, 6, 2, 9, 0 (the first wins a tie); the second when neither is listed.
std::uint32_t install_merge_status(std::uint32_t a, std::uint32_t b);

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
std::uint32_t install_set_option(install_context_t* context, std::uint32_t option, option_value_t value);
// The option's value: the stored text's address for texts; 5 for no
// context; 0 for an unknown code and for option 8, which cannot be read back.
option_value_t install_get_option(install_context_t* context, std::uint32_t option);
// 0 done, 5 no context. Nothing is written at closing.
std::uint32_t install_close(install_context_t* context);
// A context closed by its owner on every way out, as ldl_ptr is a script.
struct install_closer {
    void operator()(install_context_t* context) const { install_close(context); }
};
using install_context_ptr = std::unique_ptr<install_context_t, install_closer>;
// Why install_create failed on this thread, where there is more to say than
// the status (empty otherwise).
const char* install_error_detail();

// --- copies -----------------------------------------------------------------

// Copy flags.
enum copy_flag_t : std::uint32_t {
    copy_update_by_version = 0x01,
    copy_update_by_time = 0x02,
    copy_recurse = 0x04,
    copy_shared = 0x08,
    copy_from_archive = 0x20,
};

// Copies `source` (a file, a directory or a pattern with "*"; relative below
// the source directory; none registers `destination` only) to `destination`
// (relative below the target directory) under the rules of `flags`, sends
// the events of every item and one closing event, and registers what it
// creates in the install log. With copy_from_archive the source is an
// archive path followed by a pattern inside it, and the result is the
// archive engine's status (archive::archive_status_t); otherwise an
// install_status_t. A cancelled or failed item leaves its target as it was.
std::uint32_t install_copy(install_context_t* context, const char* source, const char* destination,
                           std::uint32_t flags);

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

// --- the install log ----------------------------------------------------------

// Kinds of install log, told by the first 13 bytes.
enum log_kind_t : std::uint32_t { log_kind_unknown = 0, log_kind_plain = 1, log_kind_scrambled = 2 };
inline constexpr std::size_t log_identifier_size = 13;
inline constexpr std::size_t log_key_size = 700;
// "qelm benstall" (kind 1) or "qelmuninstall" (kind 2).
const char* log_identifier(std::uint32_t kind);
// The key stream of kind-2 logs: the byte at file offset p (p >= 13) is
// stored XOR-ed with entry p % 700.
const std::uint8_t* log_key_stream();
// XORs bytes that sit at `file_offset` in a kind-2 log with the key stream
// (the same call scrambles and unscrambles).
void scramble_log_bytes(char* data, std::size_t size, std::uint64_t file_offset);
// The kind of the open file's identifier (read at offset 0); 0 for none.
std::uint32_t log_identifier_kind(platform::File& file);
// The records of an open log from `start` (13 for an install log) to its
// end, oldest first: lines separated by any run of CR and LF, lines of
// white space left out. 0 done, 3 out of memory, 15 read error.
std::uint32_t read_log_records(platform::File& file, std::int64_t start, std::uint32_t kind,
                               std::vector<std::string>& records);
// Appends one record at the file's end: CR LF and the text, scrambled for
// kind 2, in one write call. A write that fails or comes short is undone
// (the file is cut back to where it ended). 0 done, 10 not written.
std::uint32_t append_log_record(platform::File& file, std::uint32_t kind, std::string_view text);

// The record time stamp of a file time: 16 lower-case hex digits, high half first.
std::string log_time_stamp(std::uint64_t file_time);
// Parses a time stamp; false when `text` is not 16 hex digits.
bool parse_log_time_stamp(std::string_view text, std::uint64_t& file_time);
// A path as records hold it: normalised, then every double quote and
// backslash escaped with a backslash (two-byte characters copied whole).
std::string escape_log_path(std::string_view path);
// The record that registers `path` for deletion: "STAMP:delete::"PATH"".
std::string delete_record(std::string_view path, std::uint64_t file_time);
// The record that marks `record` (its whole text) undone:
// "STAMP:undone::"RECORD"", every double quote and backslash escaped.
std::string undone_record(std::string_view record, std::uint64_t file_time);
// The records of a log (oldest first) that its "undone:" records do not
// mark; each marker takes away one record of the same text. The markers
// themselves stay out too when `keep_markers` is false; the records taken
// away go to `undone` when given.
std::vector<std::string> records_not_undone(std::vector<std::string> records, bool keep_markers,
                                            std::vector<std::string>* undone = nullptr);

enum directive_t : std::uint32_t {
    directive_none = 0,
    directive_delete = 1,
    directive_regdeletekey = 2,
    directive_regdeletevalue = 3,
    directive_dependency = 4,
    directive_run = 5,
    // Written by the uninstall: the record in its one argument is undone
    // (install-log.md); a second run does not undo it again.
    directive_undone = 6,
};
// The directive of a record: the text after its first separating colon
// compared (without case, over each name's length) with ":", "delete:",
// "regdeletekey:", "regdeletevalue:", "dependency:", "run:", "undone:".
std::uint32_t record_directive(std::string_view record);
const char* directive_name(std::uint32_t directive);
// The record's fields, split at the colons that separate (not quoted, not
// escaped); quoted fields come without their quotes and escapes.
std::vector<std::string> record_fields(std::string_view record);

// Whether a record reads as the engine and the uninstall expect: a time
// stamp, a known directive, an empty third field and the directive's
// arguments. `incomplete` is a record cut short (an append that a kill or a
// full disk interrupted): text that a valid record begins with. The
// uninstall ignores both it and a bad record.
struct record_check_t {
    enum state_t { valid, incomplete, bad } state = valid;
    std::string reason; // for bad and incomplete records
};
record_check_t check_record(std::string_view record);

// --- uninstall -------------------------------------------------------------------

// A list of install logs: each path with its terminating zero, and an empty
// one at the end.
using log_list_t = std::unique_ptr<char[]>;
log_list_t make_log_list(const std::vector<std::string>& paths);
std::vector<std::string> log_list_paths(const char* list);

// What the uninstall does, or in the measuring run would do, with a record.
enum uninstall_action_t : std::uint32_t {
    action_nothing = 0, // nothing to undo: the path, key or value is gone already; a dependency
    action_remove = 1,  // the file, directory, key or value goes
    action_keep = 2,    // a shared path's count is lowered; the path stays for its other users
    action_defer = 3,   // removed at the next restart: in use, or a directory not empty yet
    action_fail = 4,    // cannot be undone (`detail` says why)
    action_run = 5,     // the program runs
    action_ignore = 6,  // a record cut short or not readable: passed over
    action_left = 7,    // the callback asked to leave the record undone
    action_done = 8,    // an earlier run undid it (its log marks it undone): nothing more to do
};

// The report the uninstall callback receives before it acts on a record
// and, when performing, once more afterwards (`after` 1) with what
// happened. Texts are valid during the call.
struct uninstall_report_t {
    std::uint32_t count = 0;  // the shared count before this record lowers it; 0 when not shared
    std::uint32_t status = 0; // 0 fine; 13 missing; 10 cannot be removed, or the program failed;
                              // 7 in use, removed at the next restart, or the program asks for a restart
    const char* path = "";    // the record's path, key path or program, un-escaped and normalised
    const char* extra = nullptr; // a waited-for run record, performing: its eighth field
    std::uint32_t stop = 0;      // store 1 (before the action) to leave the record undone

    std::uint32_t directive = 0; // directive_t of the record
    std::uint32_t action = action_nothing;
    std::uint32_t after = 0;
    const char* detail = ""; // why, in words
    const char* log = "";    // the log that holds the record
    const char* name = "";   // regdeletevalue: the value; run: the arguments
};
using uninstall_callback_t = void (*)(uninstall_report_t* report, std::uint32_t perform, void* user_data);

// With a `collected` slot: collects `logs` (one log path) and every log its
// "dependency:" records reach, depth first, and stores the list there.
// Without: undoes the logs of `logs` (a list as collected), performing.
// Returns the run's status (10 when something could not be undone, 7 when
// something waits for the next restart, else 0); 0 for a collect.
std::uint32_t install_uninstall(const char* logs, log_list_t* collected);
// Collect: the logs reached from `log`, most recently collected first;
// paths that do not exist, are not install logs or cannot be opened are
// passed over. With a callback, a measuring run over them follows.
log_list_t uninstall_collect(const char* log, uninstall_callback_t callback, void* user_data);
// Run: the records of all logs of `logs`, newest first across them (a
// merge by time stamp), each undone (measuring: only reported). Status as
// install_uninstall's.
std::uint32_t uninstall_run(const char* logs, uninstall_callback_t callback, void* user_data, bool perform);

// How long a "run:" record's program is waited for, in milliseconds
// (10 minutes unless set); the previous bound is returned.
inline constexpr std::uint32_t default_run_wait_ms = 10 * 60 * 1000;
std::uint32_t set_run_wait_limit(std::uint32_t ms);

// The result of a "run:" record's exit-code rule for `exit_code`: 10 fail,
// 7 restart, 0 success (also when no clause matches). Clauses: a letter
// (F fail, R restart, other success), one character passed over, a number N
// or a range LO..HI (either end may be missing), one character ending the
// clause: "F:1..5,R:6".
std::uint32_t exit_code_rule(std::string_view rule, std::uint32_t exit_code);

// --- replacement at the next restart --------------------------------------------

// Stages `source` in a scratch file on the target's drive and registers the
// move of that file onto `target` for the next start of Windows, as the one
// operation that replaces it (the old file stays until then). The staging
// copy reports through `sender` with `job` like any other transfer. Nothing
// is registered (false) when the scratch file cannot be made or filled, or
// the registration fails; measuring (perform false) registers nothing and
// leaves no scratch file.
bool replace_at_restart(const char* source, const char* target, fsutil::copy_callback_t sender, void* job,
                        bool perform);
// Registers the deletion of `target` at the next start.
bool delete_at_restart(const char* target, bool perform);
// Installs the install engine where the engines below it reach it: file
// removal hands files in use to `delete_at_restart`, the archive engine
// replaces a target in use through `substitute_at_restart` and hands
// update-by-version entries to install_copy. Programs call it once at start.
void connect_engines();

// A scratch file that replaces `target` at the next start: the caller writes
// the new content into it. Measuring gives the name without a file.
std::optional<std::string> substitute_at_restart(const char* target, bool perform);

// --- the performing pass's journal and its rollback (docs/rollback.md) ---------

// Beside the game, in its install directory, while a patch is performed.
inline constexpr const char* journal_file_name = "patch-rollback-journal.txt";
// What a replaced file's old content is kept under, beside it.
inline constexpr const char* set_aside_suffix = ".patch-old";
std::string journal_path(std::string_view directory);

// The journal of one performing pass. Each line is written (and, durable,
// flushed) before the change it describes; the pass's context carries it
// (option_journal) to the one place where the engine is about to place a
// target, before_place.
class journal_t {
public:
    // A new journal in `directory`, with the install log's length (none for
    // a log that does not exist yet) and the pending list's; none (and
    // `detail` says why) when it cannot be made or one is there already.
    static std::unique_ptr<journal_t> begin(std::string_view directory, std::string_view log_path,
                                            std::string* detail);
    ~journal_t();
    // Before a file (or, `directory`, a folder) is placed at `target`: the
    // missing folders of its chain, and the target as created or as set
    // aside beside it (a hard link, a copy where the volume has none).
    // False: the journal cannot describe the change, which must not be made.
    bool before_place(std::string_view target, bool directory);
    // Before a shared count is raised: its value before (none: no value).
    bool note_count(std::string_view path, std::optional<std::uint32_t> before);
    // The run succeeded (its version record written): the set-aside files
    // go, then the journal.
    bool finish();
    // Undoes every change the journal names and removes it.
    bool roll_back(std::string* detail);
    // Flush every line (the default); off only to measure what it costs.
    void set_durable(bool durable) { durable_ = durable; }
    const std::string& path() const { return path_; }
    // Set-aside files that had to be copies (no hard links on the volume).
    std::uint32_t copies() const { return copies_; }

private:
    journal_t();
    bool append(std::string_view line);
    bool note_folders(std::string_view path);
    std::string path_;
    platform::file_ptr file_;
    bool durable_ = true;
    std::uint32_t copies_ = 0;
    std::unordered_set<std::string> touched_; // targets folded to upper case
    std::unordered_set<std::string> known_;   // folders that stand
};

enum recover_t : std::uint32_t {
    recover_none = 0,        // no journal
    recover_rolled_back = 1, // an interrupted pass was undone
    recover_completed = 2,   // a successful run's set-aside files were removed
    recover_unreadable = 3,  // the journal cannot be read: nothing was done
    recover_failed = 4,      // something could not be undone; the journal stays
};
struct recover_report_t {
    std::uint32_t restored = 0; // replaced files that got their old content back
    std::uint32_t removed = 0;  // created files that went
};
// Finds the journal in `directory` and finishes it: a pass interrupted is
// rolled back, a run that succeeded has its set-aside files removed.
// `detail` says what could not be read or undone.
recover_t recover_journal(std::string_view directory, recover_report_t* report, std::string* detail);
recover_t recover_journal_file(const std::string& path, recover_report_t* report, std::string* detail);

// --- pending restart-time operations (as the NT family records them) -----------

// An operation: the file moved or deleted, where it goes (empty for a
// deletion), and whether an existing target is replaced.
using pending_op_t = platform::pending_rename_t;

// The operations registered for the next start, in order, from
// PendingFileRenameOperations; paths without their "\??\" prefix.
std::vector<pending_op_t> pending_operations();
// Carries them out in order (what a restart does) and keeps only those that
// failed in the list; they are returned. Each is taken off the list as it is
// done, so a run cut at any moment can be run again.
std::vector<pending_op_t> apply_pending_operations();

} // namespace install
