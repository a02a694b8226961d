// The uninstall: the logs a log's "dependency:" records reach, and the
// run that undoes their records newest first, measuring or performing,
// with a report per record (uninstall.md).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "install/log_format.h"

namespace install {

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

} // namespace install
