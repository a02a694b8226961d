/*
 * Serves the program's shortcut needs on top of shell(), fetched anew at each call so that an
 * installed replacement takes effect, and of the INI profiles for internet shortcuts. A folder
 * index becomes a CSIDL value and then a path, which shortcut_folder builds on. write_shell_link
 * gathers all fields in memory before one save_link call writes them.
 */
#include "platform/ini.h"
#include "platform/shell.h"

namespace platform {

std::uint32_t special_folder_csidl(int index)
{
    switch (index) {
    case 1: return csidl_programs;
    case 2: return csidl_startmenu;
    case 3: return csidl_sendto;
    case 4: return csidl_startup;
    case 5: return csidl_fonts;
    case 6: return csidl_desktopdirectory;
    default: return csidl_startmenu;
    }
}

bool special_folder_path(int index, std::string& out)
{
    out.clear();
    if (shell().special_folder(special_folder_csidl(index), out))
        return true;
    // Cleared again, since the shell may have put something in `out` before it failed.
    out.clear();
    return false;
}

std::string shortcut_folder(std::string_view name)
{
    if (name.find(':') != std::string_view::npos)
        return std::string(name);
    std::string programs;
    special_folder_path(1, programs);
    // No name is the Programs folder itself.
    if (name.empty())
        return programs;
    return programs + "\\" + std::string(name);
}

std::string default_working_directory(std::string_view program)
{
    std::size_t last = program.rfind('\\');
    if (last == std::string_view::npos)
        return {};
    // One backslash means a drive's root: "C:\a.exe" gives "C:\", while "C:\Games\a.exe" gives
    // "C:\Games".
    bool only = program.find('\\') == last;
    return std::string(program.substr(0, only ? last + 1 : last));
}

bool write_shell_link(std::string_view program, std::string_view link_file, const char* arguments,
                      const char* working_directory, const char* icon_file, int icon_index)
{
    shell_link_t link;
    link.target = std::string(program);
    link.description = "";
    if (icon_file) {
        link.icon_file = icon_file;
        link.icon_index = icon_index;
    }
    // Only null brings in the default; an empty string given here is kept as an empty directory.
    link.working_directory = working_directory ? std::string(working_directory) : default_working_directory(program);
    if (arguments)
        link.arguments = arguments;
    return shell().save_link(link_file, link);
}

bool write_internet_shortcut(std::string_view file, std::string_view url)
{
    return profiles().write_string(file, "InternetShortcut", "URL", url);
}

std::optional<std::string> read_internet_shortcut(std::string_view file)
{
    // A marker default no address can equal tells a missing key from an empty one.
    const char* missing = "\x01";
    std::string url = profiles().get_string(file, "InternetShortcut", "URL", missing, 2084);
    if (url == missing)
        return std::nullopt;
    return url;
}

} // namespace platform
