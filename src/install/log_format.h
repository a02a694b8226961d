// The install log's format: the kinds and their identifiers, records read
// and appended, time stamps, escaped paths, directives and fields, the
// check of a record, and a new log made without the engine. patchkit's
// log tools, setup and the engine share it (install-log.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace install {

// Kinds of install log, told by the first 13 bytes.
enum log_kind_t : std::uint32_t { log_kind_unknown = 0, log_kind_plain = 1, log_kind_scrambled = 2 };
inline constexpr std::size_t log_identifier_size = 13;
// "qelm benstall" (kind 1) or "qelmuninstall" (kind 2).
const char* log_identifier(std::uint32_t kind);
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

// Makes a new log of kind 2 at `path` that registers each of `paths` (in
// order, stamped `file_time`) for deletion; none of them is shared, so
// nothing counts them. The file must not exist: one that another process
// made there is never touched. It is held unshared while written, and
// deleted again when it cannot be written whole. 0 done, 10 not made.
std::uint32_t create_unshared_log(std::string_view path, const std::vector<std::string>& paths,
                                  std::uint64_t file_time);

} // namespace install
