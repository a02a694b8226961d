// The script's "fileremove" block: the files the new release no longer has,
// each removed only where it is still the old release's file.
#include "install/internal.h"

#include "archive/archive.h"
#include "fsutil/fsutil.h"
#include "ldl/ldl.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

namespace install {
namespace {

// A listed name as a path below the game's folder, or none: only a plain
// relative name of ordinary components reaches a file, so "..", a drive, a
// leading separator or a device name never leads outside the game.
std::optional<std::string> relative_name(std::string name)
{
    std::replace(name.begin(), name.end(), '/', '\\');
    if (name.empty() || name.back() == '\\' || archive::unsafe_entry_name(name))
        return std::nullopt;
    return name;
}

std::optional<std::uint64_t> decimal(const char* text)
{
    if (!text || !*text || std::string_view(text).size() > 19 ||
        !std::all_of(text, text + std::string_view(text).size(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::strtoull(text, nullptr, 10);
}

std::optional<std::uint32_t> hex32(const char* text)
{
    if (!text || std::string_view(text).size() != 8 ||
        !std::all_of(text, text + 8, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
        return std::nullopt;
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 16));
}

// Whether every folder on the way from the game's folder to `rel`'s file
// is a real folder: a link planted in its place would lead elsewhere.
bool way_is_plain(const std::string& top, const std::string& rel)
{
    auto& files = platform::files();
    for (std::size_t cut = rel.find('\\'); cut != std::string::npos; cut = rel.find('\\', cut + 1)) {
        std::uint32_t a = files.get_attributes(top + "\\" + rel.substr(0, cut));
        if (a == platform::invalid_attributes || !(a & platform::attr_directory) || (a & platform::attr_reparse_point))
            return false;
    }
    return true;
}

bool folder_is_empty(const std::string& dir)
{
    platform::find_data_t data;
    platform::finder_ptr f = platform::files().find_first(dir + "\\*", data);
    for (bool more = f != nullptr; more; more = f->next(data))
        if (data.name != "." && data.name != "..")
            return false;
    return true;
}

// The folders above the removed files, innermost first up to the game's
// folder (not included), each removed while the patch has left it empty.
// Once for the whole block: looking into a folder after each of its files
// went would read it again for every file.
void remove_emptied_folders(install_context_t& ctx, const std::string& top, const std::vector<std::string>& removed)
{
    auto& files = platform::files();
    std::set<std::string> seen;
    std::vector<std::pair<std::size_t, std::string>> folders; // depth, name below the game
    for (const std::string& rel : removed)
        for (std::size_t cut = rel.rfind('\\'); cut != std::string::npos && cut > 0; cut = rel.rfind('\\', cut - 1)) {
            std::string dir = rel.substr(0, cut);
            if (!seen.insert(platform::folded(dir)).second)
                break; // and every folder above it with it
            folders.emplace_back(std::count(dir.begin(), dir.end(), '\\'), dir);
        }
    std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [depth, rel] : folders) {
        std::string dir = top + "\\" + rel;
        std::uint32_t a = files.get_attributes(dir);
        if (a == platform::invalid_attributes || !(a & platform::attr_directory) || (a & platform::attr_reparse_point) ||
            !folder_is_empty(dir))
            continue;
        // A folder that something fills in the meantime is not removed:
        // removing a folder takes only an empty one.
        if (ctx.journal && !ctx.journal->before_remove_folder(dir))
            return;
        files.remove_directory(dir);
    }
}

// An event of one listed file, its path as both source and target so that
// the measuring pass's account weighs what the removal frees; false when
// the callback asked to stop.
bool tell(install_context_t& ctx, const std::string& path, std::uint32_t code, bool closing, const std::string& detail = {})
{
    if (!ctx.callback)
        return true;
    std::atomic<std::uint32_t> cancel{0}, pause{0};
    install_event_t ev;
    ev.context = &ctx;
    ev.source = path.c_str();
    ev.target = path.c_str();
    ev.code = code;
    ev.cancel_flag = &cancel;
    ev.pause_flag = &pause;
    ev.item_done = closing ? 0 : 1;
    ev.closing = closing ? 1 : 0;
    ev.detail = detail.c_str();
    ctx.callback(&ev, ctx.user_data);
    return cancel.load() == 0;
}

enum class outcome_t { absent, removed, at_restart, kept, failed };

// One listed file: removed when it is the old release's (its size and
// CRC-32 as listed), kept otherwise; `why` says why it was kept.
outcome_t remove_one(install_context_t& ctx, const std::string& top, const std::string& rel, std::uint64_t size,
                     std::uint32_t crc, std::string& why)
{
    auto& files = platform::files();
    std::string path = top + "\\" + rel;
    if (!way_is_plain(top, rel))
        return outcome_t::absent;
    std::uint32_t a = files.get_attributes(path);
    if (a == platform::invalid_attributes)
        return outcome_t::absent;
    if (a & platform::attr_directory) {
        why = "a folder stands there";
        return outcome_t::kept;
    }
    if (a & platform::attr_reparse_point) {
        why = "a link stands there";
        return outcome_t::kept;
    }
    std::uint64_t got_size = 0;
    std::uint32_t got_crc = 0;
    if (!archive::file_crc32(path, got_size, got_crc)) {
        why = "it cannot be read";
        return outcome_t::kept;
    }
    if (got_size != size || got_crc != crc) {
        why = "it is not the old release's file";
        return outcome_t::kept;
    }
    if (!ctx.perform) {
        std::uint32_t use = fsutil::in_use_check(path, a);
        return use == fsutil::dest_blocked     ? outcome_t::failed
               : use == fsutil::dest_at_restart ? outcome_t::at_restart
                                                : outcome_t::removed;
    }
    // Set aside first, as a replaced file is: a rollback puts it back.
    if (ctx.journal && !ctx.journal->before_remove(path))
        return outcome_t::failed;
    if (a & platform::attr_readonly)
        files.set_attributes(path, a & ~platform::attr_readonly);
    if (files.delete_file(path))
        return outcome_t::removed;
    std::uint32_t e = platform::last_error();
    if (a & platform::attr_readonly)
        files.set_attributes(path, a);
    if ((e == platform::error_sharing_violation || e == platform::error_access_denied) &&
        delete_at_restart(path.c_str(), true))
        return outcome_t::at_restart;
    return outcome_t::failed;
}

} // namespace

void run_fileremove_directives(const ldl_t* script, install_context_t* context, std::vector<std::string>* kept)
{
    const ldl_block_t* block_of_all = script ? ldl_find_block(script, "fileremove") : nullptr;
    if (!block_of_all || !context || context->target_directory.empty())
        return;
    install_context_t& ctx = *context;
    std::string top = ctx.target_directory.substr(0, fsutil::path_trailing_backslashes(ctx.target_directory));
    std::vector<std::string> removed;
    for (const ldl_block_t* block = ldl_next_numbered_block(block_of_all, nullptr, "remove"); block;
         block = ldl_next_numbered_block(block_of_all, block, "remove")) {
        const char* dest = ldl_get_attr(block, "dest");
        std::optional<std::string> rel = dest ? relative_name(dest) : std::nullopt;
        std::optional<std::uint64_t> size = decimal(ldl_get_attr(block, "size"));
        std::optional<std::uint32_t> crc = hex32(ldl_get_attr(block, "crc"));
        // Without a name below the game and the old file's size and CRC
        // there is nothing to tell the old release's file by.
        if (!rel || !size || !crc)
            continue;
        std::string path = top + "\\" + *rel, why;
        outcome_t outcome = remove_one(ctx, top, *rel, *size, *crc, why);
        bool go_on = true;
        switch (outcome) {
        case outcome_t::absent: break;
        case outcome_t::removed:
            go_on = tell(ctx, path, event_replaced, false);
            if (ctx.perform)
                removed.push_back(*rel);
            break;
        case outcome_t::at_restart: go_on = tell(ctx, path, event_at_restart, false); break;
        case outcome_t::kept:
            if (kept && ctx.perform)
                kept->push_back(*rel + " (" + why + ")");
            go_on = tell(ctx, path, event_skipped, false, why);
            break;
        case outcome_t::failed: go_on = tell(ctx, path, event_cannot_write, false, "it cannot be removed"); break;
        }
        if (!go_on)
            break;
    }
    if (ctx.perform)
        remove_emptied_folders(ctx, top, removed);
    tell(ctx, "", event_progress, true);
}

} // namespace install
