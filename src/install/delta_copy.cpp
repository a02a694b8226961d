// The delta form of a filecopy copy (docs/delta.md): the archive's delta
// entry is inflated by the archive engine, applied to the proven old file
// into a work file, and that file, checked, goes to the target through the
// plain copy, so that the update rules, shared files, the install log, a
// target in use and the events are those of a whole file.
#include "install/internal.h"

#include "archive/archive.h"
#include "archive/delta.h"
#include "fsutil/fsutil.h"
#include "platform/platform.h"

namespace install {

// The archives' listings a pass's delta copies have read, by folded path.
struct install_context_t::archive_index_t {
    struct listing_t {
        std::uint32_t status = archive::ok;
        std::unordered_map<std::string, archive::listed_entry_t> entries;
    };
    std::unordered_map<std::string, listing_t> archives;
};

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

std::string index_key(std::string_view name)
{
    std::string out(name);
    for (char& c : out)
        c = c == '\\' ? '/' : platform::fold_case(c);
    return out;
}

// An archive's listing, walked once per context: every delta copy of a
// pass looks its entries up here, so that a patch of N deltas walks the
// archive once and not N times.
const install_context_t::archive_index_t::listing_t& archive_index(install_context_t& ctx, const std::string& archive)
{
    if (!ctx.archive_index)
        ctx.archive_index = std::make_shared<install_context_t::archive_index_t>();
    auto [at, added] = ctx.archive_index->archives.try_emplace(index_key(archive));
    if (added) {
        std::vector<archive::listed_entry_t> listed;
        at->second.status = archive::list_archive(archive, ctx.archive_offset, listed);
        for (auto& e : listed)
            at->second.entries.emplace(index_key(e.name), std::move(e));
    }
    return at->second;
}

const archive::listed_entry_t* find_file_entry(const install_context_t::archive_index_t::listing_t& index,
                                                const std::string& name)
{
    auto it = index.entries.find(index_key(name));
    if (it == index.entries.end() || it->second.name.empty() || it->second.name.back() == '/')
        return nullptr;
    return &it->second;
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

// The first header_size bytes of an inflated delta.
bool read_head(const std::string& path, std::string& head)
{
    platform::file_ptr f =
        platform::files().open(path, platform::access_read, platform::share_read, platform::open_existing);
    if (!f)
        return false;
    head.assign(archive::delta::header_size, '\0');
    std::uint32_t have = 0;
    while (have < head.size()) {
        std::uint32_t got = 0;
        if (!f->read(head.data() + have, static_cast<std::uint32_t>(head.size()) - have, got) || got == 0)
            return false;
        have += got;
    }
    return true;
}

// The measuring pass's stand-in for the new file: a file of its size
// (extended, not written: the file system leaves it sparse or unwritten)
// and the entry's time, which the plain copy measures as it would the work
// file of the performing pass.
bool make_stand_in(const std::string& path, std::uint64_t size, std::uint64_t time)
{
    platform::file_ptr f = platform::files().open(path, platform::access_write, platform::share_read,
                                                  platform::create_always);
    if (!f || f->seek(static_cast<std::int64_t>(size), platform::seek_begin) < 0 || !f->set_end())
        return false;
    if (time)
        f->set_times(nullptr, nullptr, &time);
    return true;
}

} // namespace

std::uint32_t copy_delta_for_directive(install_context_t* ctx, const std::string& whole_source,
                                       const std::string& delta_source, const std::string& old_file,
                                       const std::string& target, std::uint32_t flags, std::string_view directive)
{
    if (!ctx)
        return status_no_context;
    auto fail = [&](const std::string& why, const std::string& not_the_old_file = {}) {
        send_event(*ctx, target, event_cannot_write, true, false, why, not_the_old_file);
        send_event(*ctx, "", event_progress, false, true);
        return std::uint32_t{status_cannot_write};
    };
    auto unreadable = [&](const std::string& why, std::uint32_t status) {
        send_event(*ctx, target, event_bad_source, true, false, std::string(directive) + ": " + why);
        send_event(*ctx, "", event_progress, false, true);
        return status;
    };
    std::string archive, whole_entry, delta_archive, delta_entry;
    bool whole_named = split_archive_source(whole_source, archive, whole_entry);
    if (!split_archive_source(delta_source, delta_archive, delta_entry)) {
        send_event(*ctx, target, event_bad_source, true, false, std::string(directive));
        send_event(*ctx, "", event_progress, false, true);
        return archive::no_archive;
    }
    const auto& index = archive_index(*ctx, delta_archive);
    if (archive::is_fatal(index.status))
        return unreadable("the archive cannot be read (" + std::string(archive::status_name(index.status)) + ")",
                          archive::bad_archive);
    const archive::listed_entry_t* entry = find_file_entry(index, delta_entry);
    if (!entry)
        return unreadable("the delta " + delta_entry + " cannot be read (no such entry)", archive::no_archive);
    bool whole_carried = whole_named && find_file_entry(archive_index(*ctx, archive), whole_entry);
    auto take_whole = [&]() -> std::uint32_t {
        return copy_for_directive(ctx, whole_source.c_str(), target.c_str(), flags | copy_from_archive, directive);
    };
    scratch_t delta_file, work_file;
    if (auto t = fsutil::temp_scratch_file())
        delta_file.path = *t;
    if (auto t = fsutil::temp_scratch_file())
        work_file.path = *t;
    if (delta_file.path.empty() || work_file.path.empty())
        return fail("no temporary file for the delta of " + target);
    // The delta's bytes, inflated and checked by the archive engine at the
    // entry's own record.
    bool inflated = false;
    auto inflate = [&]() -> std::uint32_t {
        std::uint32_t s = archive::extract_entry_at(delta_archive, ctx->archive_offset, *entry, delta_file.path);
        inflated = s == archive::ok;
        return s;
    };

    // The header: from the entry's extra field where the patch carries it
    // (the measuring pass then inflates nothing), else from the delta.
    archive::delta::header_t header;
    bool from_extra = archive::delta::header_from_extra(entry->extra, header) == archive::delta::delta_error_t::none;
    std::string head;
    if (!from_extra || ctx->perform) {
        std::uint32_t extracted = inflate();
        if (extracted != archive::ok)
            return unreadable("the delta " + delta_entry + " cannot be read (" + archive::status_name(extracted) + ")",
                              extracted == archive::no_archive ? archive::no_archive : archive::bad_archive);
        archive::delta::header_t inner;
        if (!read_head(delta_file.path, head) ||
            archive::delta::parse_header(head.data(), head.size(), inner) != archive::delta::delta_error_t::none)
            return unreadable("the entry " + delta_entry + " for " + quoted(target) + " is not a delta",
                              archive::bad_archive);
        // The record's copy of the header must be the delta's own: the
        // measuring pass proved the old file against it.
        if (from_extra && archive::delta::header_bytes(inner) != archive::delta::header_bytes(header))
            return unreadable("the delta " + delta_entry + " differs from its entry's header record",
                              archive::bad_archive);
        header = inner;
    }

    // A failed proof takes the whole file where the patch carries it. A
    // target that already is the new file (a second run of the patch) goes
    // through the copy as the whole file would: its update rule keeps it,
    // or the same bytes are written again; nothing is applied to it.
    auto refuse = [&](archive::delta::delta_error_t proof, const std::string& why) -> std::uint32_t {
        if (whole_carried)
            return take_whole();
        bool differs = proof == archive::delta::delta_error_t::old_differs;
        // (Its size first, from the folder: a modified file costs no read.)
        if (differs && platform::file_exists(target) && fsutil::file_size(target) == header.new_size &&
            archive::delta::check_new_file(platform::files(), target, header) == archive::delta::delta_error_t::none &&
            platform::files().copy_file(target, work_file.path, false)) {
            if (std::uint64_t t = archive::entry_file_time(entry->header)) {
                platform::file_ptr w = platform::files().open(work_file.path, platform::access_write,
                                                              platform::share_read, platform::open_existing);
                if (w)
                    w->set_times(nullptr, nullptr, &t);
            }
            return install_copy(ctx, work_file.path.c_str(), target.c_str(), flags & ~(copy_from_archive | copy_recurse));
        }
        return fail(quoted(old_file) + ": " + why +
                        (differs ? "; the patch does not carry " + target + " whole" : std::string()),
                    differs ? old_file : std::string());
    };

    if (!ctx->perform) {
        // The proof, before anything is touched: one read of the old file.
        archive::delta::delta_error_t proof = archive::delta::check_old_file(platform::files(), old_file, header);
        if (proof != archive::delta::delta_error_t::none)
            return refuse(proof, archive::delta::error_text(proof));
        // The archive copy's measuring compares versions in the performing
        // pass; so does this one. A target whose version cannot be read
        // would be passed over then, and is refused now.
        if ((flags & copy_update_by_version) && platform::file_exists(target) && !fsutil::file_version_readable(target))
            return fail("the version of " + target +
                        " cannot be read: another program holds it open without sharing it");
        if (!make_stand_in(work_file.path, header.new_size, archive::entry_file_time(entry->header)))
            return fail("no temporary file for the delta of " + target);
        return install_copy(ctx, work_file.path.c_str(), target.c_str(),
                            flags & ~(copy_from_archive | copy_recurse | copy_update_by_version));
    }

    // The new file, written front to back and checked (size, CRC-32) by the
    // decoder before anything takes it; the decoder proves the old file
    // first and writes nothing for one that is not the delta's.
    if (!platform::file_exists(old_file))
        return refuse(archive::delta::delta_error_t::old_differs,
                      archive::delta::error_text(archive::delta::delta_error_t::old_differs));
    std::string why;
    archive::delta::apply_result_t applied =
        archive::delta::apply_files(platform::files(), old_file, delta_file.path, work_file.path, &why);
    if (applied.error == archive::delta::delta_error_t::old_differs)
        return refuse(applied.error, archive::delta::error_text(applied.error));
    if (applied.error != archive::delta::delta_error_t::none)
        return fail(quoted(target) + ": " + why);
    // The work file carries the entry's time, as an extracted file does
    // (the time rule compares it).
    if (std::uint64_t t = archive::entry_file_time(entry->header)) {
        platform::file_ptr w = platform::files().open(work_file.path, platform::access_write, platform::share_read,
                                                      platform::open_existing);
        if (w)
            w->set_times(nullptr, nullptr, &t);
    }
    return install_copy(ctx, work_file.path.c_str(), target.c_str(), flags & ~(copy_from_archive | copy_recurse));
}

} // namespace install
