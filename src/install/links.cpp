// install_make_folder and install_make_shortcut: the shell's folders and
// links with the checks, the events and the install-log records of copies.
#include "install/internal.h"

#include "platform/platform.h"
#include "platform/shell.h"

namespace install {
namespace {

// A path as the engine takes it: below the target directory when it has no root.
std::string resolved(const char* path, const install_context_t& ctx)
{
    std::string p = path;
    if (fsutil::path_root_end(p) == fsutil::npos)
        p = ctx.target_directory + "\\" + p;
    return p;
}

} // namespace

std::optional<std::string> install_make_folder(install_context_t* ctx, const char* folder, std::uint32_t flags)
{
    if (!ctx)
        return std::nullopt;
    std::string full = platform::shortcut_folder(folder ? folder : "");
    std::string detail;
    make_directory_chain(*ctx, full, flags, false, &detail);
    send_event(*ctx, "", event_progress, false, true);
    return full;
}

std::uint32_t install_make_shortcut(install_context_t* ctx, const char* program, const char* link_file,
                                    const char* arguments, const char* working_directory, const char* icon_file,
                                    int icon_index, std::uint32_t flags)
{
    if (!ctx)
        return status_no_context;
    if (!program || !link_file || !*link_file)
        return status_done;
    std::string target = resolved(program, *ctx);
    std::optional<std::string> work, icon;
    if (working_directory)
        work = resolved(working_directory, *ctx);
    if (icon_file)
        icon = resolved(icon_file, *ctx);

    auto failed = [&](std::string_view why) {
        send_event(*ctx, link_file, event_cannot_write, true, false, why);
        send_event(*ctx, "", event_progress, false, true);
        return std::uint32_t{status_cannot_write};
    };
    if (std::string_view(link_file).size() >= platform::path_buffer_size)
        return failed("the link's path is too long");
    if (fsutil::destination_check(link_file, false) == fsutil::dest_blocked)
        return failed("the link cannot be written");
    // Told to the journal first: a link that stood is set aside, a new one
    // goes with a rollback.
    if (!journal_before_place(*ctx, link_file, false))
        return failed("the journal cannot take the link");
    if (ctx->perform &&
        !platform::write_shell_link(target, link_file, arguments, work ? work->c_str() : nullptr,
                                    icon ? icon->c_str() : nullptr, icon_index))
        return failed("the shell link cannot be saved");
    // Registered as a file of its own (the register-only copy), which sends
    // the link's event and the closing event.
    return install_copy(ctx, nullptr, link_file, flags);
}

std::uint32_t install_make_internet_shortcut(install_context_t* ctx, const char* link_file, const char* address,
                                             std::uint32_t flags)
{
    if (!ctx)
        return status_no_context;
    if (!link_file || !*link_file || !address || !*address)
        return status_done;
    if (!journal_before_place(*ctx, link_file, false)) {
        send_event(*ctx, link_file, event_cannot_write, true, false, "the journal cannot take the link");
        send_event(*ctx, "", event_progress, false, true);
        return status_cannot_write;
    }
    // Written in measuring mode too; a folder not made yet then makes it fail.
    platform::write_internet_shortcut(link_file, address);
    return install_copy(ctx, nullptr, link_file, flags);
}

} // namespace install
