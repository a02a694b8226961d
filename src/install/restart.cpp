// Replacement of files in use at the next restart: a delayed move on the NT
// family, "[Rename]" lines in wininit.ini on the 9x family.
#include "install/internal.h"

#include "archive/archive.h"

#include "platform/pending_renames.h"
#include "platform/platform.h"
#include "platform/registry.h"

#include <chrono>
#include <thread>

namespace install {
namespace {

enum class kind_t { remove, substitute, replace };

// The scratch file that will take the target's place: in the temporary
// directory when that is on the target's drive, else beside the target, so
// the rename at restart never crosses drives.
std::optional<std::string> make_scratch(std::string_view target)
{
    std::string temp = platform::sys().temp_path();
    std::size_t root = fsutil::path_root_end(temp);
    if (root == 3 && platform::starts_with_nocase(target, std::string_view(temp).substr(0, 3)))
        return fsutil::scratch_file_copy(temp.c_str(), nullptr);
    std::string dir(target.substr(0, fsutil::path_directory_cut(target, false)));
    return fsutil::scratch_file_copy(dir.c_str(), "tmp");
}

std::string short_or_same(const std::string& path)
{
    std::string out;
    return platform::files().short_path(path, out) ? out : path;
}

// Appends one line to wininit.ini, with the section head when the file is
// new. A line `replaced` at the file's end goes instead: the deletion of a
// target that the new line replaces in one step.
bool add_wininit_line(const std::string& line, const std::string& replaced)
{
    std::string ini = platform::sys().windows_directory();
    ini.resize(fsutil::path_trailing_backslashes(ini));
    ini += "\\wininit.ini";
    platform::file_ptr f;
    for (int attempt = 0; attempt <= 500 && !f; ++attempt) {
        if (attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        f = platform::files().open(ini, platform::access_read_write, platform::share_none, platform::open_always);
    }
    if (!f)
        return false;
    bool made_now = platform::last_error() != platform::error_already_exists;
    std::string text = made_now ? "[Rename]" : "";
    text += line;
    std::int64_t end = f->seek(0, platform::seek_end);
    if (end < 0)
        return false;
    if (!made_now && !replaced.empty() && end >= static_cast<std::int64_t>(replaced.size())) {
        std::int64_t at = end - static_cast<std::int64_t>(replaced.size());
        std::string tail(replaced.size(), '\0');
        std::uint32_t got = 0;
        if (f->seek(at, platform::seek_begin) == at &&
            f->read(tail.data(), static_cast<std::uint32_t>(tail.size()), got) && got == tail.size() &&
            platform::equal_nocase(tail, replaced))
            end = at;
        if (f->seek(end, platform::seek_begin) != end)
            return false;
    }
    std::uint32_t put = 0;
    return f->write(text.data(), static_cast<std::uint32_t>(text.size()), put) && put == text.size() && f->set_end();
}

struct outcome_t {
    bool registered = false;
    std::optional<std::string> scratch;
};

// Registers what a staged scratch file (or, without one, a deletion) does
// at the next start. A scratch file whose registration failed is deleted:
// nothing would ever take it away.
//
// A replacement is the one operation that replaces: a delayed move with
// replace-existing on the NT family, a rename line (which replaces what
// stands there) on the 9x family. The old file stays until the new one is
// in place; a deletion of the target registered just before (file removal
// makes one when it clears a target in use) is taken out again, for run
// first it would leave nothing there when the move fails.
bool register_at_restart(const std::string& target, const std::optional<std::string>& scratch)
{
    auto& files = platform::files();
    auto drop = [&] {
        if (scratch)
            files.delete_file(*scratch);
    };
    bool registered = false;
    if (fsutil::platform_id() == platform::platform_nt) {
        registered = scratch ? files.move_at_restart(*scratch, target, true) : files.move_at_restart(target, "", false);
        if (registered && scratch)
            platform::fold_deletion_into_replacement(target);
    } else if (!platform::directory_exists(target)) {
        std::string name = platform::files().get_attributes(target) != platform::invalid_attributes
                               ? short_or_same(target)
                               : target;
        std::string line = scratch ? "\r\n" + name + "=" + short_or_same(*scratch) : "\r\nNUL=" + name;
        registered = add_wininit_line(line, scratch ? "\r\nNUL=" + name : std::string());
    }
    if (!registered)
        drop();
    return registered;
}

outcome_t at_restart(kind_t kind, const char* source, const char* target_in, fsutil::copy_callback_t sender,
                     void* job, bool perform)
{
    outcome_t out;
    if (!target_in || !*target_in)
        return out;
    std::string target = target_in;
    std::optional<std::string> scratch;
    if (kind != kind_t::remove) {
        scratch = kind == kind_t::replace ? stage_for_restart(source, target, sender, job, perform)
                                          : make_scratch(target);
        if (!scratch)
            return out;
        if (!perform && kind == kind_t::substitute)
            platform::files().delete_file(*scratch);
    }
    if (!perform) {
        if (kind == kind_t::substitute)
            out.scratch = std::move(scratch);
        return out;
    }
    out.registered = register_at_restart(target, scratch);
    if (out.registered && kind == kind_t::substitute)
        out.scratch = std::move(scratch);
    return out;
}

// File removal hands files in use to the restart deletion; measuring asks
// whether the deletion could be registered.
bool delete_for_removal(void*, std::string_view target, bool perform)
{
    std::string t(target);
    if (perform)
        return delete_at_restart(t.c_str(), true);
    return restart_possible(t, nullptr);
}
std::optional<std::string> substitute_for_archive(void*, std::string_view target, bool perform)
{
    std::string t(target);
    return substitute_at_restart(t.c_str(), perform);
}

} // namespace

fsutil::restart_deleter_t restart_deleter() { return {delete_for_removal, nullptr}; }

archive::extract_links_t restart_links()
{
    archive::extract_links_t links;
    links.restart_substitute = substitute_for_archive;
    return links;
}

std::optional<std::string> stage_for_restart(const char* source, std::string_view target,
                                             fsutil::copy_callback_t sender, void* job, bool perform)
{
    if (!source || !*source || target.empty())
        return std::nullopt;
    std::optional<std::string> scratch = make_scratch(target);
    if (!scratch)
        return std::nullopt;
    auto& files = platform::files();
    if (!perform)
        files.delete_file(*scratch);
    // An exception from the sender must not leave the scratch file behind.
    struct drop_on_unwind {
        const std::string& name;
        bool armed;
        ~drop_on_unwind()
        {
            if (armed)
                platform::files().delete_file(name);
        }
    } guard{*scratch, perform};
    bool copied = fsutil::copy_file_threaded(source, *scratch, sender, job, perform) != 0;
    guard.armed = false;
    if (!copied && perform) {
        // A staging copy that failed must not replace the target at restart.
        files.delete_file(*scratch);
        return std::nullopt;
    }
    return scratch;
}

bool register_restart_move(const std::string& scratch, std::string_view target)
{
    return register_at_restart(std::string(target), scratch);
}

bool restart_possible(std::string_view target, std::string* detail)
{
    if (fsutil::platform_id() != platform::platform_nt)
        return !platform::directory_exists(target);
    // The NT family keeps the operations in the registry.
    std::uint32_t e = platform::registry().check_writable(platform::hkey_local_machine);
    if (e == platform::error_success)
        return true;
    if (detail) {
        *detail = "the replacement of " + std::string(target) + " at the next restart cannot be registered";
        std::string more = platform::registry().last_detail();
        if (!more.empty())
            *detail += ": " + more;
        if (e == platform::error_busy)
            *detail += "; close the Windows programs of that prefix, then try again";
    }
    return false;
}

bool replace_at_restart(const char* source, const char* target, fsutil::copy_callback_t sender, void* job,
                        bool perform)
{
    if (!source || !*source)
        return false;
    return at_restart(kind_t::replace, source, target, sender, job, perform).registered;
}

bool delete_at_restart(const char* target, bool perform)
{
    return at_restart(kind_t::remove, nullptr, target, nullptr, nullptr, perform).registered;
}

std::optional<std::string> substitute_at_restart(const char* target, bool perform)
{
    return at_restart(kind_t::substitute, "", target, nullptr, nullptr, perform).scratch;
}

} // namespace install
