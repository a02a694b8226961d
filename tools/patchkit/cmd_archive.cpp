// patchkit list, extract and check: a payload as the patcher's archive
// engine sees it, before it ships.
#include "command.h"

#include "archive/archive.h"
#include "driver/driver.h"
#include "fsutil/fsutil.h"
#include "install/install.h"
#include "platform/files.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace patchkit {
namespace {

// Only 0 and 8 of the ZIP method numbers get a word of their own. Each word fits the 8-character
// method column that list prints.
const char* method_name(std::uint16_t method)
{
    switch (method) {
    case 0: return "stored";
    case 8: return "deflated";
    default: return "other";
    }
}

// The archive inside FILE: a bound patcher's offset, or 0 for a plain ZIP.
std::uint32_t archive_offset_of(const std::string& path)
{
    // Only a file with an executable format is searched for a bound archive. Everything else
    // counts as a ZIP that starts at byte 0.
    return driver::executable_format(path) == driver::format_none ? 0 : driver::find_bound_archive(path, driver::bound_read);
}

int list(args_t args)
{
    if (args.size() != 1)
        return fail(2, "usage: patchkit list FILE");
    std::string path = windows_path(args[0]);
    if (!platform::file_exists(path))
        return fail(1, "cannot open " + args[0]);
    std::vector<archive::listed_entry_t> entries;
    // The status is kept until the table is out: whatever entries were read are printed and
    // counted first, and only then does a bad status make the command fail.
    archive::archive_status_t status = archive::list_archive(path, archive_offset_of(path), entries);
    std::printf("%10s %10s %-8s %-8s %-10s %-8s %s\n", "size", "packed", "method", "crc-32", "date", "time", "name");
    for (const auto& e : entries) {
        const auto& h = e.header;
        // Date and time are packed in the DOS way: 7 bits of years since 1980, 4 of month, 5 of
        // day; then 5 of hours, 6 of minutes, 5 of two-second steps. Date 0x5A21 gives 45, 1, 1,
        // so 2025-01-01; time 0x6B2F gives 13, 25, 15, so 13:25:30.
        std::printf("%10u %10u %-8s %08x %04u-%02u-%02u %02u:%02u:%02u %s%s\n", static_cast<unsigned>(h.uncompressed_size),
                    static_cast<unsigned>(h.compressed_size), method_name(h.method), static_cast<unsigned>(h.crc32),
                    1980u + (h.date >> 9), (h.date >> 5) & 15u, h.date & 31u, h.time >> 11, (h.time >> 5) & 63u,
                    (h.time & 31u) * 2, e.name.c_str(), (h.flags & archive::flag_encrypted) ? " (encrypted)" : "");
    }
    std::printf("%zu entries\n", entries.size());
    if (status != archive::ok)
        return fail(1, args[0] + ": " + archive::status_name(status));
    return 0;
}

// Shared by the callbacks of one extract run through their `user` pointer: measure_callback sets
// the total, progress_callback counts entries and keeps the reason, kept_callback counts the
// targets that failed. extract reads it all at the end.
struct progress_t {
    // Stays 0 until the measuring pass reports its finish; progress_callback then shows 100%
    // rather than dividing by it.
    std::uint32_t total = 0;
    // Counts each entry reported done, also one whose status is not ok.
    std::uint32_t entries = 0;
    std::uint32_t not_written = 0; // hand-overs whose target could not be written
    std::string reason; // what gave the run its status
};

// A line per entry is shown as it comes on a terminal; elsewhere (a file,
// a pipe) the lines go out in blocks, not in a call each.
void flush_progress()
{
    // Asked once, on the first call, and kept for the rest of the process.
    static const bool terminal = platform::stdout_is_terminal();
    if (terminal)
        std::fflush(stdout);
}

std::uint32_t measure_callback(archive::entry_info_t* info, void* user)
{
    auto& p = *static_cast<progress_t*>(user);
    // Only the finishing call carries the whole run's byte count, so the calls before it are
    // ignored.
    if (info->finished)
        p.total = info->bytes_done.load();
    return 1;
}

std::uint32_t progress_callback(archive::entry_info_t* info, void* user)
{
    auto& p = *static_cast<progress_t*>(user);
    // Copied into a string here, so that extract can still print it after the run.
    if (info->finished)
        p.reason = info->reason;
    // The finishing call and those in the middle of an entry print nothing, which keeps the output
    // to one line per entry.
    if (info->finished || !info->entry_done)
        return 1;
    ++p.entries;
    std::uint32_t done = info->bytes_done.load();
    // The product is taken in 64 bits, as 32 would overflow from about 43 million bytes on. With
    // 50,000,000 of 80,000,000 done it is 5,000,000,000 / 80,000,000, shown as 62. The cap holds
    // the figure at 100 if more bytes go through than were measured.
    unsigned percent = p.total ? static_cast<unsigned>(std::min<std::uint64_t>(100, std::uint64_t(done) * 100 / p.total)) : 100;
    std::printf("%3u%% %s", percent, platform::path_for_display(info->target).c_str());
    if (info->status != archive::ok)
        std::printf("  [%s%s%s]", archive::status_name(info->status), *info->reason ? ": " : "", info->reason);
    std::printf("\n");
    flush_progress();
    return 1;
}

// DEST with whichever of its levels are missing, as unzip -d makes them.
// False when a level cannot be made; a file standing where a level must go
// is left alone.
bool make_destination(const std::string& path)
{
    auto& files = platform::files();
    std::uint32_t a = files.get_attributes(path);
    // Whatever already stands at the path ends the recursion: a directory is success, anything
    // else failure.
    if (a != platform::invalid_attributes)
        return (a & platform::attr_directory) != 0;
    std::size_t root = fsutil::path_root_end(path);
    std::size_t cut = fsutil::path_directory_cut(path, false);
    // Recurses only for a cut inside the path and beyond its root. Each parent is therefore
    // shorter than its child, and the recursion ends.
    if (cut != fsutil::npos && cut > 0 && cut < path.size() && (root == fsutil::npos || cut > root)) {
        std::string parent = path.substr(0, cut);
        // Trailing backslashes go, but never part of the root. Since the cut lies beyond the root,
        // the root's length cannot make the parent longer again.
        parent.resize(std::max(fsutil::path_trailing_backslashes(parent), root == fsutil::npos ? 0 : root));
        if (!parent.empty() && !fsutil::path_is_root(parent) && !make_destination(parent))
            return false;
    }
    // The second test accepts a directory that appeared since the check above, for example one
    // made by another process, where creating it fails.
    return files.create_directory(path) || platform::directory_exists(path);
}

// The version rule's verdicts on entries handed over to the install engine.
std::uint32_t kept_callback(install::install_event_t* event, void* user)
{
    // Only the call that ends an item counts, so a target is neither printed nor counted twice.
    if (!event->item_done)
        return 1;
    if (event->code == install::event_cannot_write)
        ++static_cast<progress_t*>(user)->not_written;
    if (event->code == install::event_skipped)
        std::printf("     %s  [kept: not older than the entry]\n", platform::path_for_display(event->target).c_str());
    else if (event->code == install::event_cannot_write)
        std::printf("     %s  [cannot be written]\n", platform::path_for_display(event->target).c_str());
    else if (event->code == install::event_at_restart)
        std::printf("     %s  [replaced at the next restart]\n", platform::path_for_display(event->target).c_str());
    flush_progress();
    return 1;
}

// Declared ahead because extract uses it on failure.
bool report(const std::string& shown, const std::vector<archive::checked_entry_t>& entries, archive::archive_status_t status,
            std::ostream& out);

int extract(args_t args)
{
    std::vector<std::string> positional;
    std::uint32_t flags = archive::copy_from_archive;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--recurse") {
            flags |= archive::copy_recurse;
        } else if (args[i] == "--update" && i + 1 < args.size()) {
            const std::string& how = args[++i];
            if (how == "time")
                flags |= archive::copy_update_by_time;
            else if (how == "version")
                flags |= archive::copy_update_by_version;
            else
                return fail(2, "--update takes time or version");
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.size() < 2 || positional.size() > 3)
        return fail(2, "usage: patchkit extract FILE DEST [PATTERN] [--recurse] [--update time|version]");
    std::string file = windows_path(positional[0]);
    std::string dest = windows_path(positional[1]);
    if (!platform::file_exists(file))
        return fail(1, "cannot open " + positional[0]);
    std::string full;
    // The missing levels are made from the full path, so a relative DEST is resolved before its
    // parents are walked.
    if (!platform::files().full_path(dest, full) || !make_destination(full))
        return fail(1, "cannot create " + positional[1]);
    std::string source = file;
    if (positional.size() == 3) {
        std::string pattern = positional[2];
        for (char& c : pattern)
            if (c == '/')
                c = '\\';
        source += "\\" + pattern;
    }
    // DEST is the directory the entries land in, also for a single file
    // (a plain DEST would name the file itself, beside DEST).
    dest += "\\*.*";
    std::uint32_t offset = archive_offset_of(file);
    // Update-by-version entries over existing files are decided by the
    // install engine's version rule, on a context without a log.
    std::uint32_t error = 0;
    install::install_context_t* context = install::install_create(nullptr, &error);
    if (!context)
        return fail(1, "cannot start the install engine");
    // Owns the context from here on, so each return below closes it.
    install::install_context_ptr close_context(context);
    progress_t progress;
    install::install_set_option(context, install::option_callback, install::option_function(kept_callback));
    // The same progress_t that the archive callbacks get, so failures under the version rule reach
    // the checks after the run.
    install::install_set_option(context, install::option_user_data, install::option_pointer(&progress));
    archive::extract_links_t links = install::archive_links(context);
    // The measuring pass must come first, with the same source, flags and offset: it sets the
    // total that the second pass divides by. Its status is dropped; the second pass decides the
    // result.
    archive::extract_archive(source.c_str(), dest.c_str(), flags, nullptr, measure_callback, &progress, 0, offset, links);
    archive::archive_status_t status =
        archive::extract_archive(source.c_str(), dest.c_str(), flags, nullptr, progress_callback, &progress, 1, offset, links);
    // Targets the install engine could not write turn an otherwise passable run into a failure. A
    // fatal status is kept, with its own reason, as it tells why the run stopped.
    if (progress.not_written && !archive::is_fatal(status)) {
        status = archive::cannot_write;
        progress.reason = std::to_string(progress.not_written) + " targets under the version rule cannot be written";
    }
    // Replaced targets, at once or at the next restart, count as success besides ok.
    if (status != archive::ok && status != archive::replaced && status != archive::replace_at_restart) {
        // Room for the longest case: a ten-digit number with its space and brackets takes 13
        // characters and the terminator.
        char code[16];
        std::snprintf(code, sizeof code, " (%u)", static_cast<unsigned>(status));
        // What in the archive stopped the run, as check names it.
        if (status == archive::read_error || status == archive::crc_mismatch || status == archive::bad_archive) {
            std::vector<archive::checked_entry_t> entries;
            std::uint32_t checked = archive::check_archive(file, offset, entries);
            // Sends the buffered progress lines out before the report goes to stderr, so that they
            // appear in order.
            std::fflush(stdout);
            report(positional[0], entries, static_cast<archive::archive_status_t>(checked), std::cerr);
        }
        return fail(1, "extraction failed: " + std::string(archive::status_name(status)) + code +
                           (progress.reason.empty() ? "" : ": " + progress.reason));
    }
    std::printf("%u entries extracted%s\n", progress.entries,
                status == archive::replace_at_restart ? "; some replace their targets at the next restart" : "");
    return 0;
}

// Prints the report and returns whether every entry reads back.
bool report(const std::string& shown, const std::vector<archive::checked_entry_t>& entries, archive::archive_status_t status,
            std::ostream& out)
{
    std::size_t bad = 0;
    for (const auto& e : entries) {
        // An empty reason means that the entry read back.
        if (e.reason.empty())
            continue;
        ++bad;
        out << shown << ": " << (e.name.empty() ? std::string("(archive)") : e.name) << ": " << e.reason << '\n';
    }
    // A bad status with no entry to blame still gets a line; where an entry was named, that line
    // already explains the failure.
    if (status != archive::ok && bad == 0)
        out << shown << ": " << archive::status_name(status) << '\n';
    return status == archive::ok && bad == 0;
}

int check(args_t args)
{
    if (args.size() != 1)
        return fail(2, "usage: patchkit check FILE");
    std::string path = windows_path(args[0]);
    if (!platform::file_exists(path))
        return fail(1, "cannot open " + args[0]);
    std::vector<archive::checked_entry_t> entries;
    std::uint32_t offset = archive_offset_of(path);
    archive::archive_status_t status = archive::check_archive(path, offset, entries);
    bool readable = report(args[0], entries, status, std::cout);
    if (readable)
        std::cout << args[0] << ": " << entries.size() << " entries, all readable\n";
    // A signature that leaves part of the archive out protects nothing of it.
    signature_report_t signature = signature_report(path, offset);
    if (!signature.text.empty())
        std::cout << args[0] << ": " << signature.text << '\n';
    // Of the signature kinds only not_covered fails the check; with the others the exit code rests
    // on the archive alone.
    return readable && signature.kind != signature_report_t::not_covered ? 0 : 1;
}

} // namespace

// Takes a payload that begins at offset 0, not one bound into a patcher. It prints nothing on
// success; faults go to stderr under the name `shown`.
bool payload_passes_check(const std::string& path, const std::string& shown)
{
    std::vector<archive::checked_entry_t> entries;
    archive::archive_status_t status = archive::check_archive(path, 0, entries);
    return report(shown, entries, status, std::cerr);
}

PATCHKIT_COMMAND("list", "list FILE   list the entries of a ZIP or a bound patcher", list);
PATCHKIT_COMMAND("extract", "extract FILE DEST [PATTERN] [--recurse] [--update time|version]   extract as the patcher does", extract);
PATCHKIT_COMMAND("check",
                 "check FILE   decode every entry and name those the patcher cannot read; say whether a bound "
                 "patcher is signed and its signature covers the archive",
                 check);

} // namespace patchkit
