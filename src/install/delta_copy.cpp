// The delta form of a filecopy copy (docs/delta.md): the archive's delta
// entry is inflated by the archive engine, applied to the proven old file
// into a work file, and that file, checked, goes to the target through the
// plain copy, so that the update rules, shared files, the install log, a
// target in use and the events are those of a whole file.
#include "install/internal.h"

#include "archive/archive.h"
#include "archive/delta.h"
#include "platform/platform.h"

namespace install {
namespace {

// The archive's path and the entry below it, as extract_archive splits a
// source text: the longest leading part that names a file.
bool split_archive_source(const std::string& source, std::string& archive, std::string& entry)
{
    std::string a = source;
    while (!a.empty() && !platform::file_exists(a)) {
        std::size_t cut = a.rfind('\\');
        if (cut == std::string::npos || cut == 0)
            return false;
        a.resize(cut);
    }
    if (a.empty() || a.size() >= source.size())
        return false;
    archive = a;
    entry = source.substr(a.size() + 1);
    for (char& c : entry)
        if (c == '\\')
            c = '/';
    return true;
}

// Whether the archive holds `entry` (a file).
bool archive_holds(const std::string& archive, std::uint32_t offset, const std::string& entry)
{
    std::vector<archive::listed_entry_t> entries;
    if (archive::list_archive(archive, offset, entries) != archive::ok)
        return false;
    for (const auto& e : entries)
        if (equal_nocase(e.name, entry))
            return true;
    return false;
}

struct scratch_t {
    std::string path;
    ~scratch_t()
    {
        if (!path.empty())
            platform::files().delete_file(path);
    }
};

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

} // namespace

std::uint32_t copy_delta_for_directive(install_context_t* ctx, const std::string& whole_source,
                                       const std::string& delta_source, const std::string& old_file,
                                       const std::string& target, std::uint32_t flags, std::string_view directive)
{
    if (!ctx)
        return status_no_context;
    auto fail = [&](const std::string& why) {
        send_event(*ctx, target, event_cannot_write, true, false, why);
        send_event(*ctx, "", event_progress, false, true);
        return std::uint32_t{status_cannot_write};
    };
    std::string archive, whole_entry, delta_archive, delta_entry;
    bool whole_named = split_archive_source(whole_source, archive, whole_entry);
    if (!split_archive_source(delta_source, delta_archive, delta_entry)) {
        send_event(*ctx, target, event_bad_source, true, false, std::string(directive));
        send_event(*ctx, "", event_progress, false, true);
        return archive::no_archive;
    }
    bool whole_carried = whole_named && archive_holds(archive, ctx->archive_offset, whole_entry);
    auto take_whole = [&] {
        return copy_for_directive(ctx, whole_source.c_str(), target.c_str(), flags | copy_from_archive, directive);
    };

    // The delta's bytes, inflated and checked by the archive engine.
    scratch_t delta_file, work_file;
    if (auto t = fsutil::temp_scratch_file())
        delta_file.path = *t;
    if (auto t = fsutil::temp_scratch_file())
        work_file.path = *t;
    if (delta_file.path.empty() || work_file.path.empty())
        return fail("no temporary file for the delta of " + target);
    std::uint32_t extracted = archive::extract_archive(delta_source.c_str(), delta_file.path.c_str(), 0, nullptr,
                                                       nullptr, nullptr, 1, ctx->archive_offset, nullptr);
    if (extracted != archive::ok) {
        send_event(*ctx, target, event_bad_source, true, false,
                   std::string(directive) + ": the delta " + delta_entry + " cannot be read (" +
                       archive::status_name(extracted) + ")");
        send_event(*ctx, "", event_progress, false, true);
        return extracted == archive::no_archive ? archive::no_archive : archive::bad_archive;
    }

    // The work file, checked, goes to the target as a whole file's copy;
    // it carries the entry's time, as an extracted file does (the time
    // rule compares it).
    auto place = [&] {
        platform::file_time_t t = 0;
        platform::file_ptr d = platform::files().open(delta_file.path, platform::access_read,
                                                      platform::share_read | platform::share_write,
                                                      platform::open_existing);
        if (d && d->get_times(nullptr, nullptr, &t) && t) {
            platform::file_ptr w = platform::files().open(work_file.path, platform::access_write,
                                                          platform::share_read, platform::open_existing);
            if (w)
                w->set_times(nullptr, nullptr, &t);
        }
        return install_copy(ctx, work_file.path.c_str(), target.c_str(), flags & ~(copy_from_archive | copy_recurse));
    };

    // The proof: the installed file is the exact one the delta was made
    // from, before anything is touched; a delta never runs against another.
    archive::delta::header_t header;
    archive::delta::delta_error_t proof =
        archive::delta::check_old_file(platform::files(), old_file, delta_file.path, &header);
    if (proof != archive::delta::delta_error_t::none) {
        if (whole_carried)
            return take_whole();
        // A target that already is the new file (a second run of the patch)
        // goes through the copy as the whole file would: its update rule
        // keeps it, or the same bytes are written again.
        if (proof == archive::delta::delta_error_t::old_differs &&
            archive::delta::check_new_file(platform::files(), target, header) == archive::delta::delta_error_t::none &&
            platform::files().copy_file(target, work_file.path, false))
            return place();
        return fail(quoted(old_file) + ": " + archive::delta::error_text(proof) +
                    (proof == archive::delta::delta_error_t::old_differs
                         ? "; the patch does not carry " + target + " whole"
                         : std::string()));
    }

    // The new file, written front to back and checked (size, CRC-32) by
    // the decoder before anything takes it.
    std::string why;
    archive::delta::apply_result_t applied =
        archive::delta::apply_files(platform::files(), old_file, delta_file.path, work_file.path, &why);
    if (applied.error != archive::delta::delta_error_t::none) {
        if (applied.error == archive::delta::delta_error_t::old_differs && whole_carried)
            return take_whole();
        return fail(quoted(target) + ": " + why);
    }
    return place();
}

} // namespace install
