// The script's "filecopy" block: one archive copy per numbered "copy" block.
#include "install/internal.h"

#include "ldl/ldl.h"
#include "macros/macros.h"

namespace install {
namespace {

std::uint32_t flags_of(const ldl_block_t* block)
{
    std::uint32_t flags = 0;
    if (ldl_get_attr(block, "recurse"))
        flags |= copy_recurse;
    if (const char* update = ldl_get_attr(block, "update")) {
        if (equal_nocase(update, "version"))
            flags |= copy_update_by_version;
        else if (equal_nocase(update, "time"))
            flags |= copy_update_by_time;
    }
    if (ldl_get_attr(block, "shared"))
        flags |= copy_shared;
    return flags | copy_from_archive;
}

// Expands a path of the block; false when the macros refuse it (a result
// of 260 characters or more, or a disc that no drive holds), with `why`.
bool expanded(const macros::macro_context_t& macros, const char* path, const char* base, std::string& out,
              std::string& why)
{
    std::string in = path;
    if (macros::expand_path(macros, in, out, base))
        return true;
    if (starts_with_nocase(in, "CDDIR:\\") || starts_with_nocase(in, "NOINSERT_CDDIR:\\"))
        why = std::string("no drive holds the disc with ") + path;
    else
        why = std::string("the full path of ") + path + " would be 260 characters or longer";
    return false;
}

// A path of the block as the copy resolves it: relative ones below the
// game's folder.
std::string below_target(const install_context_t& context, const std::string& path)
{
    if (path.size() >= 2 && (path[1] == ':' || (path[0] == '\\' && path[1] == '\\')))
        return path;
    std::string out = context.target_directory;
    while (!out.empty() && out.back() == '\\')
        out.pop_back();
    return out + "\\" + path;
}

} // namespace

void run_filecopy_directives(const ldl_t* script, install_context_t* context, const macros::macro_context_t& macros)
{
    const ldl_block_t* filecopy = ldl_find_block(script, "filecopy");
    if (!filecopy || !context)
        return;
    for (const ldl_block_t* block = ldl_next_numbered_block(filecopy, nullptr, "copy"); block;
         block = ldl_next_numbered_block(filecopy, block, "copy")) {
        const char* src = ldl_get_attr(block, "src");
        const char* dest = ldl_get_attr(block, "dest");
        // Without a source the archive copy would find no archive and do
        // nothing; the other reading, registering the destination for
        // removal at uninstall, could hand a file the patch never made (a
        // system DLL, a save game) to the uninstall. So such a block does
        // nothing, like one without a destination.
        if (!dest || !src)
            continue;
        std::string to, from, why;
        // A path cut to fit would name another file: the block is not
        // copied, and the event tells the driver that the patch cannot do
        // what it says, before anything is touched in the measuring pass.
        if (!expanded(macros, dest, nullptr, to, why) || !expanded(macros, src, "ZIPDIR:/", from, why)) {
            send_event(*context, dest, event_cannot_write, true, false, why);
            send_event(*context, "", event_progress, false, true);
            continue;
        }
        // An empty dest is the target directory itself, as a relative one
        // lies below it; the copy would take an empty text for none.
        if (to.empty())
            to = context->target_directory;
        if (const char* delta = ldl_get_attr(block, "delta")) {
            std::string delta_path, old_path;
            const char* delta_from = ldl_get_attr(block, "delta_from");
            if (!expanded(macros, delta, "ZIPDIR:/", delta_path, why) ||
                (delta_from && !expanded(macros, delta_from, nullptr, old_path, why))) {
                send_event(*context, dest, event_cannot_write, true, false, why);
                send_event(*context, "", event_progress, false, true);
                continue;
            }
            std::string target = below_target(*context, to);
            copy_delta_for_directive(context, from, delta_path, delta_from ? below_target(*context, old_path) : target,
                                     target, flags_of(block), std::string(block->name) + " (delta " + delta + ")");
            continue;
        }
        copy_for_directive(context, from.c_str(), to.c_str(), flags_of(block),
                           std::string(block->name) + " (src " + src + ")");
    }
}

} // namespace install
