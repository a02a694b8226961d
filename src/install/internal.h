// The install engine's own records: the context, the indexed record lists,
// registration and the size log. Private to this folder and its tests.
#pragma once

#include "install/install.h"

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

struct archive_state_t;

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

    // The archive copy running on this context, for the version hand-over.
    archive_state_t* archive = nullptr;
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
};

// The one place where the engine tells the journal that a target is about
// to be placed (archive entries in archive order, on the calling thread).
// True without a journal; false: the change must not be made.
inline bool journal_before_place(install_context_t& ctx, std::string_view target, bool directory)
{
    return !ctx.journal || !ctx.perform || ctx.journal->before_place(target, directory);
}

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
std::uint32_t copy_for_directive(install_context_t* ctx, const char* source, const char* destination, std::uint32_t flags,
                                 std::string_view directive);
void send_event(install_context_t& ctx, std::string_view target, std::uint32_t code, bool item_done, bool closing,
                std::string_view detail = {});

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

// The archive engine's hand-over of an update-by-version entry.
std::uint32_t hand_over_from_archive(void* context, const char* source, const char* destination,
                                     std::uint32_t flags);

using platform::equal_nocase;
using platform::starts_with_nocase;

} // namespace install
