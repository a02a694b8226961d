// Destination check, in-use check, make-room and removal.
#include "fsutil/fsutil.h"
#include "fsutil/scan.h"

#include "platform/platform.h"

namespace fsutil {
namespace {

using detail::equal_nocase;

// Judges by the type of drive alone, not by whether the medium takes a write. A path without a
// root has drive type 1 and falls to the default.
bool writable_drive(std::string_view path)
{
    switch (drive_type(path)) {
    case platform::drive_removable:
    case platform::drive_fixed:
    case platform::drive_remote:
    case platform::drive_ramdisk: return true;
    default: return false;
    }
}

// The path without trailing backslashes, but never shorter than its root.
std::string trimmed(std::string_view path)
{
    std::string p(path);
    std::size_t root = path_root_end(p);
    std::size_t cut = path_trailing_backslashes(p);
    if (root != npos && cut < root)
        cut = root;
    p.resize(cut);
    return p;
}

// Opens the file for writing with no sharing, the read-only attribute
// cleared for the test and restored afterwards. `error`: why the open
// failed, as the open said.
bool opens_unshared(std::string_view path, std::uint32_t attributes, std::uint32_t& error)
{
    auto& files = platform::files();
    bool readonly = attributes != platform::invalid_attributes && (attributes & platform::attr_readonly);
    if (readonly)
        files.set_attributes(path, attributes & ~platform::attr_readonly);
    bool ok = files.open(path, platform::access_write, platform::share_none, platform::open_existing) != nullptr;
    error = ok ? platform::error_success : platform::last_error();
    if (readonly)
        files.set_attributes(path, attributes);
    return ok;
}

// Whether a write open that failed with `error` met a file in use, which
// a restart-time replacement can deal with, rather than a file the user may
// not write at all (its permissions, an immutable file), which a restart
// leaves as it is. The NT family tells the two apart in the open's answer;
// the 9x family keeps no permissions, so there every refusal is a file in
// use.
bool held_by_another(std::uint32_t error)
{
    if (platform_id() != platform::platform_nt)
        return true;
    return error == platform::error_sharing_violation || error == platform::error_lock_violation;
}

std::uint32_t check_file(std::string_view path, std::uint32_t attributes)
{
    std::uint32_t error = 0;
    if (opens_unshared(path, attributes, error))
        return dest_writable;
    if (drive_type(path) == platform::drive_remote || !held_by_another(error))
        return dest_blocked;
    std::uint32_t id = platform_id();
    if (id == platform::platform_nt)
        return dest_at_restart;
    // The 9x family names a restart-time replacement by its 8.3 name: only a
    // file whose name is its own short name can be named there.
    std::string short_form;
    if (id == platform::platform_win9x && platform::files().short_path(path, short_form) &&
        equal_nocase(path_last_component(short_form), path_last_component(path)))
        return dest_at_restart;
    return dest_blocked;
}

std::uint32_t check_directory_contents(const std::string& dir)
{
    std::uint32_t result = dest_creatable;
    platform::find_data_t d;
    auto finder = platform::files().find_first(dir + "\\*.*", d);
    if (!finder)
        return result;
    // Its entries go only where the directory lets names go: one that takes
    // no new name (immutable, or another user's) keeps them too. Asked, not
    // tried: a measuring pass changes nothing, not even a folder's time.
    if (!platform::files().takes_new_names(dir))
        return dest_blocked;
    do {
        if (d.name == "." || d.name == "..")
            continue;
        std::uint32_t answer = destination_check(dir + "\\" + d.name, false);
        if (answer == dest_writable && result < dest_writable)
            result = dest_writable;
        else if (answer == dest_at_restart)
            // A tree holding a file in use cannot be cleared now, and no
            // single operation at the restart replaces a directory.
            result = dest_blocked;
        else if (answer == dest_blocked)
            result = dest_blocked;
        if (result == dest_blocked)
            break;
    } while (finder->next(d));
    return result;
}

// `deleter`: where a file in use goes, none when it may not be deferred.
bool file_step(const std::string& file, const restart_deleter_t* deleter, std::uint32_t& removed,
               std::uint32_t& deferred, bool perform, std::uint32_t state)
{
    auto& files = platform::files();
    platform::find_data_t d;
    if (!files.find_first(file, d))
        return true;
    auto size = static_cast<std::uint32_t>(d.size);
    if (perform) {
        std::uint32_t a = files.get_attributes(file);
        if (a != platform::invalid_attributes && (a & platform::attr_readonly))
            files.set_attributes(file, a & ~platform::attr_readonly);
        if (files.delete_file(file)) {
            removed += size;
            return true;
        }
    } else if (state != dest_at_restart) {
        removed += size;
        return true;
    }
    if (!deleter || !deleter->remove)
        return false;
    // A deletion that is not registered leaves the file where it is: that is
    // a failure, not bytes deferred.
    if (!deleter->remove(deleter->context, file, perform))
        return false;
    deferred += size;
    return true;
}

// A link to a directory (a reparse point) is removed as a link: what it
// points to is never listed, let alone removed.
bool is_directory_link(std::uint32_t attributes)
{
    // Both bits are needed: a reparse point that is not a directory goes the way of a plain file.
    return (attributes & platform::attr_reparse_point) && (attributes & platform::attr_directory);
}

// Adds nothing to the counters, and measuring takes success for granted.
bool link_step(const std::string& link, bool perform) { return !perform || platform::files().remove_directory(link); }

// Nothing in a tree is deferred: the directory that still held a file
// waiting for the restart could not be removed, so the removal would fail
// with its files' deletions registered. The destination check before it
// refuses such a tree, so it fails with nothing touched.
bool tree_step(const std::string& dir, std::uint32_t& removed, std::uint32_t& deferred, bool perform)
{
    auto& files = platform::files();
    platform::find_data_t d;
    if (auto finder = files.find_first(dir + "\\*.*", d)) {
        do {
            if (d.name == "." || d.name == "..")
                continue;
            std::string child = dir + "\\" + d.name;
            bool ok = is_directory_link(d.attributes) ? link_step(child, perform)
                      : (d.attributes & platform::attr_directory)
                          ? tree_step(child, removed, deferred, perform)
                          : file_step(child, nullptr, removed, deferred, perform, destination_check(child, false));
            if (!ok)
                return false;
        } while (finder->next(d));
    }
    if (!perform)
        return true;
    return files.remove_directory(dir);
}

// What a file target that stands there with `a` allows.
std::uint32_t check_standing_file(const std::string& path, std::uint32_t a)
{
    if (a == platform::invalid_attributes)
        return dest_creatable;
    // A link can go as a link, whatever it points to and whoever holds that.
    if (a & platform::attr_reparse_point)
        return dest_writable;
    if (a & platform::attr_directory)
        return check_directory_contents(path);
    return check_file(path, a);
}

// Whether a component of `path` below its root is made of dots (and
// spaces) alone, and may step back out of the folder before it.
bool has_dots_component(const std::string& path, std::size_t start)
{
    bool dots = false;
    std::size_t name_begin = start;
    detail::for_each_component_end(path, start, [&](std::size_t end, bool) {
        while (name_begin < end && path[name_begin] == '\\')
            ++name_begin;
        if (path.find_first_not_of(". ", name_begin) >= end)
            dots = true;
        name_begin = end;
        return !dots;
    });
    return dots;
}

} // namespace

std::uint32_t destination_check(std::string_view path_in, std::uint32_t attributes)
{
    if (path_root_end(path_in) == npos || !writable_drive(path_in))
        return dest_blocked;
    std::string path = trimmed(path_in);
    // A target that was found stands in folders (its lookup went through
    // them), unless a component of dots may have stepped out of one.
    std::size_t start = path_root_end(path);
    if (attributes == platform::invalid_attributes || start >= path.size() || has_dots_component(path, start))
        return destination_check(path, false);
    return check_standing_file(path, attributes);
}

std::uint32_t destination_check(std::string_view path_in, bool directory)
{
    if (path_root_end(path_in) == npos || !writable_drive(path_in))
        return dest_blocked;
    std::string path = trimmed(path_in);
    auto& files = platform::files();

    // Where the parent is a directory, every folder above it is one as well
    // (its lookup went through them), so only the last component is left to
    // look at. A component of dots (and spaces) alone may step back out of
    // the parent, so such a path walks every folder from the root.
    std::size_t start = path_root_end(path);
    std::size_t parent_end = npos, last_end = npos;
    detail::for_each_component_end(path, start, [&](std::size_t end, bool) {
        parent_end = last_end;
        last_end = end;
        return true;
    });
    if (parent_end != npos && !has_dots_component(path, start)) {
        std::uint32_t a = files.get_kind(path.substr(0, parent_end));
        if (a != platform::invalid_attributes && (a & platform::attr_directory))
            start = parent_end;
    }

    std::uint32_t answer = dest_blocked;
    std::uint32_t last_attributes = platform::invalid_attributes;
    bool decided = false;
    detail::for_each_component_end(path, start, [&](std::size_t end, bool last) {
        std::string prefix = path.substr(0, end);
        // Only the target's own lookup needs more than its kind.
        std::uint32_t a = last && !directory ? files.get_attributes(prefix) : files.get_kind(prefix);
        if (last)
            last_attributes = a;
        if (a == platform::invalid_attributes) {
            if (!directory)
                answer = dest_creatable;
            else
                answer = files.create_directory(prefix) && files.remove_directory(prefix) ? dest_creatable
                                                                                          : dest_blocked;
            decided = true;
            return false;
        }
        if (!(a & platform::attr_directory) && (!last || directory)) {
            answer = destination_check(prefix, false);
            if (answer == dest_at_restart)
                answer = dest_blocked;
            decided = true;
            return false;
        }
        return true;
    });
    if (decided)
        return answer;

    if (directory) {
        auto scratch = scratch_file_copy(path.c_str(), "tmp");
        if (!scratch)
            return dest_blocked;
        return files.delete_file(*scratch) ? dest_creatable : dest_blocked;
    }
    // The walk's own lookup of the file: asking again would answer for a
    // later moment, no truer than this one.
    return check_standing_file(path, last_end == npos ? files.get_attributes(path) : last_attributes);
}

std::uint32_t in_use_check(std::string_view path, std::optional<std::uint32_t> attributes)
{
    if (path_root_end(path) == npos || !writable_drive(path))
        return dest_blocked;
    std::uint32_t a = attributes ? *attributes : platform::files().get_attributes(path);
    if (a == platform::invalid_attributes || (a & platform::attr_directory))
        return dest_creatable;
    std::uint32_t error = 0;
    if (opens_unshared(path, a, error))
        return dest_creatable;
    return drive_type(path) == platform::drive_remote || !held_by_another(error) ? dest_blocked : dest_at_restart;
}

bool remove_path(std::string_view path_in, bool allow_deferral, std::uint32_t* removed_out,
                 std::uint32_t* deferred_out, bool perform, const restart_deleter_t& deleter_in)
{
    const restart_deleter_t* deleter = allow_deferral ? &deleter_in : nullptr;
    std::uint32_t removed = 0, deferred = 0;
    if (removed_out)
        *removed_out = 0;
    if (deferred_out)
        *deferred_out = 0;
    std::string path = trimmed(path_in);
    std::uint32_t state = destination_check(path, false);
    if (state == dest_blocked)
        return false;
    std::uint32_t a = platform::files().get_attributes(path);
    bool ok = true;
    if (a == platform::invalid_attributes)
        ok = true;
    else if (is_directory_link(a))
        ok = link_step(path, perform);
    else if (a & platform::attr_directory)
        ok = tree_step(path, removed, deferred, perform);
    else
        ok = file_step(path, deleter, removed, deferred, perform, state);
    if (removed_out)
        *removed_out = removed;
    if (deferred_out)
        *deferred_out = deferred;
    return ok;
}

std::uint32_t make_room(std::string_view path_in, bool directory, make_room_fn callback, void* context, bool perform,
                        const restart_deleter_t& deleter)
{
    if (!perform && !callback)
        return dest_creatable;
    if (path_in.empty())
        return dest_blocked;
    std::string path = trimmed(detail::absolute(path_in));
    auto& files = platform::files();
    std::uint32_t a = files.get_attributes(path);
    if (a != platform::invalid_attributes) {
        if (directory && (a & platform::attr_directory))
            return dest_creatable;
        std::uint32_t go_on = 1;
        if (!perform)
            callback(path, go_on, 0, context);
        std::uint32_t removed = 0, deferred = 0;
        bool ok = true;
        if (perform || go_on)
            ok = remove_path(path, true, &removed, &deferred, perform, deleter);
        if (!perform)
            callback(path, go_on, removed, context);
        if (!ok)
            return dest_blocked;
        if (deferred)
            return dest_at_restart;
        return removed ? dest_writable : dest_creatable;
    }
    std::string ancestor = path;
    for (;;) {
        std::size_t cut = path_directory_cut(ancestor, false);
        if (cut == npos || cut >= ancestor.size())
            return dest_creatable;
        ancestor.resize(cut);
        ancestor = trimmed(ancestor);
        if (path_is_root(ancestor) || path_root_end(ancestor) == npos)
            return dest_creatable;
        std::uint32_t aa = files.get_attributes(ancestor);
        if (aa == platform::invalid_attributes)
            continue;
        if (aa & platform::attr_directory)
            return dest_creatable;
        // A file in use where a directory must go stays: deleting it at the
        // restart would not make the directory, so the path stays blocked.
        return remove_path(ancestor, false, nullptr, nullptr, perform) ? dest_creatable : dest_blocked;
    }
}

} // namespace fsutil
