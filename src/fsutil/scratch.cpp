#include "fsutil/fsutil.h"

#include "platform/platform.h"

#include <cstdio>

namespace fsutil {
namespace {

std::string format_name(const std::string& base, std::uint32_t number, const std::string& suffix)
{
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", number);
    return base + digits + suffix;
}

} // namespace

bool make_scratch_file(const char* dir, const char* extension, std::string& name, std::size_t buffer_size)
{
    std::string base = dir ? std::string(dir) : platform::sys().temp_path();
    if (base.size() >= platform::path_buffer_size)
        base.resize(platform::max_path_chars);
    base.resize(path_trailing_backslashes(base));
    if (!base.empty())
        base += '\\';

    std::string suffix;
    if (!extension)
        suffix = ".tmp";
    else if (*extension == '.')
        suffix = extension;
    else if (*extension)
        suffix = std::string(".") + extension;

    std::uint32_t tick = platform::sys().tick_count();
    std::uint32_t number = (tick << 16) | (tick >> 16);
    std::string candidate = format_name(base, number, suffix);
    if (candidate.size() >= platform::path_buffer_size)
        return false;

    // A name is only handed out once this call has made its file: a name
    // taken already (by another call of the same millisecond, in this
    // process or another) is passed over for the next number, so two
    // callers never share a scratch file.
    platform::file_ptr f;
    int vanished = 0;
    for (std::uint32_t attempt = 0; attempt < 65536; ++attempt) {
        f = platform::files().open(candidate, platform::access_write, platform::share_none, platform::create_new);
        if (f)
            break;
        std::uint32_t error = platform::last_error();
        if (platform::files().get_attributes(candidate) == platform::invalid_attributes) {
            // Gone again (its owner removed it meanwhile): the same name once
            // more; otherwise the directory cannot be written.
            if (error != platform::error_file_exists && error != platform::error_already_exists &&
                error != platform::error_sharing_violation)
                return false;
            if (++vanished > 16)
                return false;
            continue;
        }
        candidate = format_name(base, ++number, suffix);
        if (candidate.size() >= platform::path_buffer_size)
            return false;
    }
    if (!f)
        return false;
    f.reset();
    if (buffer_size == 0)
        return false;
    name = candidate.substr(0, buffer_size - 1);
    return true;
}

std::optional<std::string> scratch_file_copy(const char* dir, const char* extension)
{
    std::string name;
    if (!make_scratch_file(dir, extension, name, platform::path_buffer_size))
        return std::nullopt;
    return name;
}

std::optional<std::string> temp_scratch_file() { return scratch_file_copy(nullptr, nullptr); }

namespace {

// Tries the work names of `target` in turn (in its directory, numbered from
// a hash of its name folded as the file system compares it) with `claim`,
// which makes the name's file and says whether it could; the name claimed.
constexpr std::uint32_t work_name_attempts = 64;

// The work name of `target` for one attempt; none for a target without a
// folder, or a name too long.
std::optional<std::string> work_name(std::string_view target, std::uint32_t attempt)
{
    std::size_t cut = path_directory_cut(target, false);
    if (cut == npos || cut >= target.size())
        return std::nullopt;
    std::string base(target.substr(0, cut));
    if (cut != path_root_end(target)) // a root keeps its own backslash
        base += '\\';
    // FNV-1a over the target's name.
    std::uint32_t number = 2166136261u;
    for (char c : target.substr(cut)) {
        if (c == '\\')
            continue;
        number ^= static_cast<unsigned char>(platform::fold_case(c));
        number *= 16777619u;
    }
    std::string name = format_name(base, number + attempt, work_file_extension);
    if (name.size() >= platform::path_buffer_size)
        return std::nullopt;
    return name;
}

template <class Claim>
std::optional<std::string> claim_work_name(std::string_view target, Claim claim)
{
    auto& files = platform::files();
    for (std::uint32_t attempt = 0; attempt < work_name_attempts; ++attempt) {
        std::optional<std::string> work = work_name(target, attempt);
        if (!work)
            return std::nullopt;
        const std::string& name = *work;
        for (int tries = 0; tries < 2; ++tries) {
            if (claim(name))
                return name;
            std::uint32_t error = platform::last_error();
            if (error != platform::error_file_exists && error != platform::error_already_exists)
                return std::nullopt;
            // A work file of this name that nobody holds open was left by a
            // run that was cut short: it goes. One held open belongs to a
            // run still going, and the next number is tried.
            if (tries > 0 || !platform::file_exists(name) || !files.delete_file(name))
                break;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> create_work_file(std::string_view target, platform::file_ptr* file)
{
    return claim_work_name(target, [file](const std::string& name) {
        platform::file_ptr f =
            platform::files().open(name, platform::access_write, platform::share_none, platform::create_new);
        if (!f)
            return false;
        if (file)
            *file = std::move(f);
        return true;
    });
}

std::optional<std::string> name_work_file(std::string_view target, platform::file_ptr& file)
{
    return claim_work_name(target, [&file](const std::string& name) { return platform::files().name_unnamed(file, name); });
}

bool remove_left_work_files(std::string_view target)
{
    auto& files = platform::files();
    bool ok = true;
    for (std::uint32_t attempt = 0; attempt < work_name_attempts; ++attempt) {
        std::optional<std::string> name = work_name(target, attempt);
        if (!name || files.get_kind(*name) == platform::invalid_attributes)
            break;
        // One held open belongs to a run still going (never the case in a
        // recovery, which finds the run dead): the next name is looked at.
        if (!files.delete_file(*name) && platform::last_error() != platform::error_sharing_violation)
            ok = false;
    }
    return ok;
}

} // namespace fsutil
