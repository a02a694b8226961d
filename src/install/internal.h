// The install engine's own records: the context, the indexed record lists,
// registration and the size log. Private to this folder and its tests.
#pragma once

#include "install/install.h"
#include "install/journal.h"
#include "install/log_format.h"
#include "install/restart.h"
#include "install/uninstall.h"

#include "platform/nocase.h"

#include <array>
#include <memory>
#include <unordered_map>

namespace install {

// Records in memory, oldest first, with an index of 599 buckets over their
// keys (the text from the first colon on, compared without case).
class record_list_t {
public:
    static constexpr std::uint32_t bucket_count = 599;
    // The bucket of a key: 1, then for each byte (a signed char widened,
    // bit 5 set) running = running * byte % 599 in 32-bit arithmetic.
    static std::uint32_t hash(std::string_view key);
    static std::string_view key_of(std::string_view record);

    // Throws std::bad_alloc, leaving the list as it was.
    void add(std::string text);
    // The stored record with the same key, or none.
    const std::string* find(std::string_view record) const;
    const std::vector<std::string>& oldest_first() const { return texts_; }
    std::size_t size() const { return texts_.size(); }
    void clear();

private:
    std::vector<std::string> texts_;
    std::array<std::vector<std::uint32_t>, bucket_count> buckets_{};
};

struct install_context_t {
    record_list_t log;
    platform::file_ptr log_file;
    std::string log_path;
    std::string source_directory;
    std::string target_directory = "C:\\Program Files\\Test";
    std::uint32_t perform = 1;
    install_callback_t callback = nullptr;
    std::uint32_t log_kind = 0;
    void* user_data = nullptr;
    std::optional<std::string> reserved;
    platform::file_ptr size_log_file;
    std::optional<std::string> size_log_path;
    std::uint32_t size_log_read_only = 1;
    record_list_t size_log;
    std::uint32_t source_listed = 0;
    std::uint32_t archive_offset = 0;

    // Measuring: the folders asked whether they take new files, folded to
    // upper case, with their answers; asked once per pass, not per copy.
    std::unordered_map<std::string, bool> folders_asked;
    // Shared counts raised by this context: put back when install_create
    // fails after raising them.
    struct raised_count_t {
        std::string path;
        std::optional<std::uint32_t> before;
    };
    std::vector<raised_count_t>* raised = nullptr;
    // The performing pass's journal, or none: told before each change.
    journal_t* journal = nullptr;
    // The delta copies' view of the archive they read: its entries by
    // folded name, listed once per context (pass) instead of once per copy.
    struct archive_index_t;
    std::shared_ptr<archive_index_t> archive_index;
};

// --- the engine's own parts of its interfaces (for this folder and its tests) ---

// The more telling of two statuses: whichever of the pair comes first in
// 10, 7, 6, 2, 9, 0 (the first wins a tie); the second when neither is listed.
install_status_t install_merge_status(std::uint32_t a, std::uint32_t b);

// Why install_create failed on this thread, where there is more to say than
// the status (empty otherwise).
const char* install_error_detail();

// The length of the key stream of kind-2 logs.
inline constexpr std::size_t log_key_size = 700;

// The key stream of kind-2 logs: the byte at file offset p (p >= 13) is
// stored XOR-ed with entry p % 700.
const std::uint8_t* log_key_stream();

// XORs bytes that sit at `file_offset` in a kind-2 log with the key stream
// (the same call scrambles and unscrambles).
void scramble_log_bytes(char* data, std::size_t size, std::uint64_t file_offset);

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

// The result of a "run:" record's exit-code rule for `exit_code`: 10 fail,
// 7 restart, 0 success (also when no clause matches). Clauses: a letter
// (F fail, R restart, other success), one character passed over, a number N
// or a range LO..HI (either end may be missing), one character ending the
// clause: "F:1..5,R:6".
std::uint32_t exit_code_rule(std::string_view rule, std::uint32_t exit_code);

// Registers the deletion of `target` at the next start.
bool delete_at_restart(const char* target, bool perform);

// A scratch file that replaces `target` at the next start: the caller writes
// the new content into it. Measuring gives the name without a file.
std::optional<std::string> substitute_at_restart(const char* target, bool perform);

// The bytes of a new log of kind 2 holding `records`: the identifier, then
// each record after CR LF, scrambled.
std::string log_bytes(const std::vector<std::string>& records);

// --- the journal (journal.h), as the engine reaches it ---------------------------

// The one place where the engine tells the journal that a target is about
// to be placed (archive entries in archive order, on the calling thread).
// True without a journal; false: the change must not be made.
inline bool journal_before_place(install_context_t& ctx, std::string_view target, bool directory)
{
    return !ctx.journal || !ctx.perform || ctx.journal->before_place(target, directory);
}

// Finishes the journal at `path` (recover_journal's work for a journal named
// by its path): rolled back or completed as its last state says.
recover_t recover_journal_file(const std::string& path, recover_report_t* report, std::string* detail);

// The current time as a record time stamp.
std::string time_stamp_now();

// Appends a record to the context's entries and, when a log is open, to the
// file. 0 done, 3 out of memory (nothing written), 10 the file refused it
// (the entry stays in memory).
std::uint32_t append_record(install_context_t& ctx, std::string text);

// Registers a path that the engine created or took over: a delete record
// (unless it existed before and is not shared, or has one already), and for
// a shared path a raised count under SharedDLLs. Measuring writes nothing
// but asks whether the count could be raised. 0 done, 3 out of memory, 10
// the log or the registry refused it; `detail` then says why.
std::uint32_t register_path(install_context_t& ctx, std::string_view path, bool shared, bool existed,
                            std::string* detail);

// The directory chain of `path`: each missing component registered (the
// last with the shared bit of `flags`, all of them shared with
// `register_all`; an existing directory only when shared) and then made,
// a file standing in the way removed; one event for the path. 0, 6 when
// something was removed, 10 on failure (`detail` may say why).
std::uint32_t make_directory_chain(install_context_t& ctx, std::string_view path, std::uint32_t flags,
                                   bool register_all, std::string* detail);

// An event of the context outside any copy (no source, no bytes): what
// the folder and link operations report.
// install_copy for a filecopy directive: a source that names nothing in the
// archive is a damaged patch, and its event's detail names `directive`.
copy_status_t copy_for_directive(install_context_t* ctx, const char* source, const char* destination, std::uint32_t flags,
                                 std::string_view directive);
void send_event(install_context_t& ctx, std::string_view target, std::uint32_t code, bool item_done, bool closing,
                std::string_view detail = {}, std::string_view old_file = {});
// The delta form of a directive's copy (docs/delta.md): the delta entry
// `delta_source` applied to `old_file`, once it is proven the one the delta
// was made from, gives the new file, which goes to the file `target` as a
// plain copy of the whole file would. A failed proof takes `whole_source`
// where the archive carries it, and otherwise fails the copy naming the file.
std::uint32_t copy_delta_for_directive(install_context_t* ctx, const std::string& whole_source,
                                       const std::string& delta_source, const std::string& old_file,
                                       const std::string& target, std::uint32_t flags, std::string_view directive);

// The size log of option 7.
std::uint32_t open_size_log(install_context_t& ctx, const char* path);
void close_size_log(install_context_t& ctx);
void size_log_note_source(install_context_t& ctx, const char* source);
void size_log_add_size(install_context_t& ctx, std::uint32_t size);
void size_log_add_offset(install_context_t& ctx, std::int32_t offset);
// The value of the size log entry that lists `source`, or none.
std::optional<std::string> size_log_value(const install_context_t& ctx, std::string_view source);

// The shared-file counts.
inline constexpr const char* shared_dlls_key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs";

// --- restart-time replacement, in steps ---

// The scratch file on the target's drive, filled with `source` by the
// threaded transfer (which reports through `sender`); measuring gives only
// the name. None when it cannot be made or filled (then nothing is left).
std::optional<std::string> stage_for_restart(const char* source, std::string_view target,
                                             fsutil::copy_callback_t sender, void* job, bool perform);
// Registers the move of a staged file onto `target` at the next start;
// false (the staged file deleted) when that fails.
bool register_restart_move(const std::string& scratch, std::string_view target);
// Whether an operation on `target` could be registered for the next start
// now; when not, `detail` says why.
bool restart_possible(std::string_view target, std::string* detail);

// The restart-time half of the links an archive copy lends the archive
// engine: the substitute for a target in use.
archive::extract_links_t restart_links();

// The archive engine's hand-over of an update-by-version entry outside an
// archive copy of this engine: `context` is an install_context_t.
std::uint32_t hand_over_from_archive(void* context, const char* source, const char* destination,
                                     std::uint32_t flags);

// --- the uninstall's decision on a delete record ---

// What the uninstall found about a delete record's path, in the order it
// looks: the path itself, then its shared count and its log, then what
// stands there; the last two only where the record's path would go.
struct delete_facts_t {
    bool full_path = false;
    bool too_long = false;           // more than 259 characters
    bool root = false;               // a drive's root
    std::uint32_t count = 0;         // its shared count, 0 when not shared
    bool malformed_count = false;    // the count's value is not a 4-byte REG_DWORD
    bool log_can_record = true;      // its log can record the record undone
    std::string log_why;             // why not
    std::uint32_t attributes = platform::invalid_attributes; // what stands there (invalid: nothing)
    bool exists = false, link = false, directory = false;
    std::uint32_t use = fsutil::dest_creatable; // in_use_check's answer, where asked
    bool directory_empty = true;     // a directory: nothing in it (that the run keeps)
    bool nt = true;                  // the NT family, which removes a directory at the restart
};

// What the record comes to, before anything is done: the report's status,
// action and detail. `refused` records are reported and left as they are,
// without a question to the callback.
struct delete_plan_t {
    std::uint32_t status = status_done;
    std::uint32_t action = action_nothing;
    std::string detail;
    bool refused = false;
};
delete_plan_t plan_delete(const delete_facts_t& facts);
// The detail of a removal: a link, an empty directory, a last reference.
std::string removal_detail(const delete_facts_t& facts);

using platform::equal_nocase;
using platform::starts_with_nocase;

} // namespace install
