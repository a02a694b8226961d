// The shell: special folders, shell links and internet shortcuts. On
// Windows the shell's own calls (SHGetSpecialFolderLocation, the link object
// through IShellLinkA and IPersistFile); on Linux the folders of the Wine
// prefix's user profile and links written in the published format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/service.h"
#include "platform/shell_link.h"

namespace platform {

// The shell's folder identifiers (CSIDL values) that the patcher uses.
enum : std::uint32_t {
    csidl_programs = 0x02,
    csidl_startup = 0x07,
    csidl_sendto = 0x09,
    csidl_startmenu = 0x0B,
    csidl_desktopdirectory = 0x10,
    csidl_fonts = 0x14,
};

class Shell {
public:
    virtual ~Shell() = default;
    static Shell& real();

    // The file-system path of a special folder (SHGetSpecialFolderLocation,
    // SHGetPathFromIDListA); false with an empty path when the shell cannot
    // name it. The folder is not made.
    virtual bool special_folder(std::uint32_t csidl, std::string& out) = 0;
    // Saves a link (replacing a file of that name): the fields that are
    // set, and nothing else. False when it cannot be saved.
    virtual bool save_link(std::string_view link_file, const shell_link_t& link) = 0;
    // Loads a link's fields; false when the file is no link that can be read.
    virtual bool load_link(std::string_view link_file, shell_link_t& out) = 0;
};

inline Shell& shell() { return Service<Shell>::get(); }

// --- what the shortcut code asks of the shell ----------------------------------

// The special folders by this program's index: 1 Programs, 2 Start menu,
// 3 Send To, 4 Start-up, 5 Fonts, 6 Desktop; any other index the Start menu.
std::uint32_t special_folder_csidl(int index);
bool special_folder_path(int index, std::string& out);

// A shortcut folder's full path: a name with a ":" anywhere (a drive, or a
// path macro left as it is) stands as it is; any other is placed below the
// Programs folder with one backslash between.
std::string shortcut_folder(std::string_view name);

// Writes a link to `program` with an empty description; the icon (and its
// index) only when an icon file is given; the working directory given, or
// else the program's directory (a program in a drive's root gets the root
// with its backslash); the arguments when given. True when it was saved.
bool write_shell_link(std::string_view program, std::string_view link_file, const char* arguments,
                      const char* working_directory, const char* icon_file, int icon_index);

// The program's directory as a link's default working directory: the path
// up to its last backslash, which is kept when it is the only one. Empty
// for a path without a backslash.
std::string default_working_directory(std::string_view program);

// Internet shortcuts (".url"): an INI file whose section "InternetShortcut"
// holds the address as "URL". Writing keeps the file's other keys.
bool write_internet_shortcut(std::string_view file, std::string_view url);
std::optional<std::string> read_internet_shortcut(std::string_view file);

} // namespace platform
