// patchkit log: install logs as the patcher and the uninstall read them,
// for support staff and for making test products.
#include "command.h"

#include "install/install.h"
#include "install/log_format.h"
#include "platform/platform.h"
#include "platform/time.h"

#include <cstdio>
#include <ctime>
#include <iostream>

namespace patchkit {
namespace {

// Creates install logs, appends records to them, prints them and checks them. For add, dump and
// check, open_log opens the file and determines its kind from the identifier; the two then travel
// together, because both reading and appending records need the kind. dump and check load the
// records through read_records before they print any. The helpers return 0 or the exit code of a
// failure already reported, which the subcommands pass straight on.
struct opened_log_t {
    platform::file_ptr file;
    std::uint32_t kind = 0;
};

// Opens a log for reading (and, with `write`, appending), as the engine
// does: shared for reading and writing, never created, never cut.
int open_log(const std::string& arg, bool write, opened_log_t& out)
{
    std::string path = windows_path(arg);
    out.file = platform::files().open(path, write ? platform::access_read_write : platform::access_read,
                                      platform::share_read | platform::share_write, platform::open_existing);
    if (!out.file) {
        // Fetched at once, before another platform call can replace the error code.
        std::uint32_t e = platform::last_error();
        if (e == platform::error_sharing_violation || e == platform::error_lock_violation)
            return fail(1, arg + ": held by another program");
        if (e == platform::error_file_not_found || e == platform::error_path_not_found)
            return fail(1, arg + ": not found");
        return fail(1, arg + ": cannot be opened");
    }
    // Doubles as the test that this is an install log at all. Past this point the kind is a known
    // one, and the callers rely on that.
    out.kind = install::log_identifier_kind(*out.file);
    if (out.kind == install::log_kind_unknown)
        return fail(1, arg + ": not an install log (no known identifier)");
    return 0;
}

// Reading starts just behind the identifier, which is not a record. On failure the message is
// already out and the caller has only to return the code.
int read_records(const std::string& arg, opened_log_t& log, std::vector<std::string>& records)
{
    std::uint32_t status =
        install::read_log_records(*log.file, install::log_identifier_size, log.kind, records);
    if (status != install::status_done)
        return fail(1, arg + (status == install::status_no_memory ? ": out of memory" : ": cannot be read"));
    return 0;
}

// A file time as a UTC date and time, to the 100 ns unit.
std::string utc_text(std::uint64_t file_time)
{
    std::int64_t seconds = platform::unix_seconds(file_time);
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
#ifdef _WIN32
    // gmtime_s takes the result first and returns nonzero on failure, the reverse of gmtime_r
    // below in both respects. Times before 1970 are turned away first, since it does not accept
    // negative seconds.
    if (seconds < 0 || gmtime_s(&parts, &t) != 0)
        return "(before 1970)";
#else
    // gmtime_r returns null when the year does not fit into the tm fields.
    if (!gmtime_r(&t, &parts))
        return "(out of range)";
#endif
    char text[48];
    // A second has 10000000 units of 100 ns, hence seven digits after the point, padded with
    // zeros. File time 116444736000000000 prints as 1970-01-01 00:00:00.0000000 UTC, 31
    // characters, which fits the buffer.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%07u UTC", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<unsigned>(platform::ticks_past_second(file_time)));
    return text;
}

// The arguments other than `flag`; `seen` tells whether it was there.
std::vector<std::string> without_flag(args_t args, std::string_view flag, bool& seen)
{
    // The flag may stand anywhere and may be repeated. A mistyped option stays among the
    // positional arguments, where the caller's count turns it into a usage error.
    std::vector<std::string> positional;
    seen = false;
    for (const auto& a : args) {
        if (a == flag)
            seen = true;
        else
            positional.push_back(a);
    }
    return positional;
}

int create(args_t args)
{
    bool plain = false;
    std::vector<std::string> positional = without_flag(args, "--plain", plain);
    if (positional.size() != 1)
        return fail(2, "usage: patchkit log create LOG [--plain]");
    std::string path = windows_path(positional[0]);
    // A new file only: an existing log is never overwritten.
    platform::file_ptr f =
        platform::files().open(path, platform::access_write, platform::share_none, platform::create_new);
    if (!f)
        return fail(1, positional[0] + (platform::last_error() == platform::error_file_exists
                                             ? ": exists already"
                                             : ": cannot be created"));
    const char* id = install::log_identifier(plain ? install::log_kind_plain : install::log_kind_scrambled);
    std::uint32_t put = 0;
    // A short write counts as a failure too, because a log with part of an identifier could not be
    // recognised by open_log.
    if (!f->write(id, static_cast<std::uint32_t>(install::log_identifier_size), put) ||
        put != install::log_identifier_size) {
        // The file is closed before it is deleted, since Windows does not delete a file that is
        // open without delete sharing. create_new ensures that the file is this call's own, so no
        // earlier log is lost.
        f.reset();
        platform::files().delete_file(path);
        return fail(1, positional[0] + ": cannot be written");
    }
    return 0;
}

int add(args_t args)
{
    if (args.size() != 2)
        return fail(2, "usage: patchkit log add LOG RECORD");
    // The user gives the record without its time; the current time and a colon are put in front,
    // so the check sees the record as it will be stored.
    std::string record = install::log_time_stamp(platform::sys().system_time_as_file_time()) + ":" + args[1];
    install::record_check_t checked = install::check_record(record);
    // An incomplete record is refused as well as a bad one. This happens before the log is opened,
    // so a refused record leaves the file untouched.
    if (checked.state != install::record_check_t::valid)
        return fail(1, "not a record the uninstall reads (" + checked.reason + "): " + args[1]);
    opened_log_t log;
    if (int rc = open_log(args[0], true, log))
        return rc;
    if (install::append_log_record(*log.file, log.kind, record) != install::status_done)
        return fail(1, args[0] + ": cannot be written");
    return 0;
}

int dump(args_t args)
{
    bool raw = false;
    std::vector<std::string> positional = without_flag(args, "--raw", raw);
    if (positional.size() != 1)
        return fail(2, "usage: patchkit log dump LOG [--raw]");
    opened_log_t log;
    if (int rc = open_log(positional[0], false, log))
        return rc;
    std::vector<std::string> records;
    if (int rc = read_records(positional[0], log, records))
        return rc;
    for (const auto& r : records) {
        // Raw output is the record as read_log_records returned it, without columns or remarks.
        if (raw) {
            std::cout << r << '\n';
            continue;
        }
        std::vector<std::string> fields = install::record_fields(r);
        std::uint64_t stamp = 0;
        // A first field that does not parse as a time is replaced by a remark, so that damaged
        // records still get their line.
        std::cout << (install::parse_log_time_stamp(fields[0], stamp) ? utc_text(stamp) : "(no time stamp)");
        std::uint32_t directive = install::record_directive(r);
        std::cout << '\t' << (directive ? install::directive_name(directive) : "(no directive)");
        // The stamp and the directive have their own columns, so the remaining ones start with the
        // fourth field: a record of five fields adds two columns, one of three adds none.
        for (std::size_t i = 3; i < fields.size(); ++i)
            std::cout << '\t' << fields[i];
        // Faults are noted at the end of the line and the listing goes on; dump still returns 0,
        // whereas check fails on a bad record.
        install::record_check_t checked = install::check_record(r);
        if (checked.state != install::record_check_t::valid)
            std::cout << "\t(" << (checked.state == install::record_check_t::incomplete ? "incomplete: " : "bad: ")
                      << checked.reason << ")";
        std::cout << '\n';
    }
    return 0;
}

int check(args_t args)
{
    if (args.size() != 1)
        return fail(2, "usage: patchkit log check LOG");
    opened_log_t log;
    if (int rc = open_log(args[0], false, log))
        return rc;
    std::vector<std::string> records;
    if (int rc = read_records(args[0], log, records))
        return rc;
    std::size_t incomplete = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        install::record_check_t checked = install::check_record(records[i]);
        // The first bad record ends the check with exit code 1, and later records are not looked
        // at. Numbers in the messages count from 1.
        if (checked.state == install::record_check_t::bad) {
            std::cout << args[0] << ": record " << i + 1 << ": " << checked.reason << ": " << records[i] << '\n';
            return 1;
        }
        if (checked.state == install::record_check_t::incomplete) {
            // What an append that was cut short leaves; the uninstall passes over it.
            std::cout << args[0] << ": record " << i + 1 << " is incomplete (" << checked.reason
                      << "), an append that was cut short; the uninstall ignores it\n";
            ++incomplete;
        }
    }
    // Incomplete records are left out of the count: ten read with one cut short gives "9 records",
    // and the exit code is still 0.
    std::cout << args[0] << ": " << (log.kind == install::log_kind_plain ? "plain" : "scrambled") << " install log, "
              << records.size() - incomplete << " records\n";
    return 0;
}

int log_command(args_t args)
{
    if (args.empty())
        return fail(2, "usage: patchkit log create|add|dump|check LOG ...");
    std::string sub = args[0];
    // The name is split off here, so each handler sees only its own arguments; args must not be
    // empty, which the test above ensures.
    args_t rest = args.subspan(1);
    if (sub == "create")
        return create(rest);
    if (sub == "add")
        return add(rest);
    if (sub == "dump")
        return dump(rest);
    if (sub == "check")
        return check(rest);
    return fail(2, "usage: patchkit log create|add|dump|check LOG ...");
}

} // namespace

PATCHKIT_COMMAND("log",
                 "log create LOG [--plain] | add LOG RECORD | dump LOG [--raw] | check LOG   install logs "
                 "(scrambled, or plain with --plain) as the uninstall reads them",
                 log_command);

} // namespace patchkit
