// The shell on Linux: the special folders of the Wine prefix's user, as its
// registry records them (with Wine's own layout where a value is missing),
// and links in the published shell-link format.
#include "platform/files.h"
#include "platform/posix/replace_file.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/system.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {
namespace {

struct folder_t {
    std::uint32_t csidl;
    const char* value;    // under the user's Shell Folders key
    const char* fallback; // Wine's layout; %u is the user's profile folder
};

// special_folder searches this table by csidl, so an id without a row here makes it return false.
// A fallback that does not begin with %u, as for Fonts, is used as it stands.
constexpr folder_t folders[] = {
    {csidl_programs, "Programs", "%u\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"},
    {csidl_startmenu, "Start Menu", "%u\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu"},
    {csidl_sendto, "SendTo", "%u\\AppData\\Roaming\\Microsoft\\Windows\\SendTo"},
    {csidl_startup, "StartUp", "%u\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\StartUp"},
    {csidl_fonts, "Fonts", "C:\\windows\\Fonts"},
    {csidl_desktopdirectory, "Desktop", "%u\\Desktop"},
};

constexpr const char* shell_folders_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// The name Wine gives the user's profile folder: the login name.
std::string user_name()
{
    // An unset or empty USER falls through to the account entry of the real user id, then to a
    // fixed name, so that a fallback path can still be built.
    if (const char* u = std::getenv("USER"); u && *u)
        return u;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name)
        return pw->pw_name;
    return "user";
}

// Reads one string value of the user's Shell Folders key. A missing key, a failed query, a type
// that is not a string and an empty string all give nullopt, which sends special_folder to its
// fallback layout.
std::optional<std::string> registered_folder(const char* value)
{
    hkey_t key = 0;
    if (registry().open_key(hkey_current_user, shell_folders_key, key_read, key) != error_success)
        return std::nullopt;
    char data[1024];
    // One byte is held back from the query, so that the terminator written at data[size] stays
    // inside the buffer even when the value fills all 1023 bytes.
    std::uint32_t type = 0, size = sizeof data - 1;
    std::uint32_t rc = registry().query_value(key, value, &type, data, &size);
    registry().close_key(key);
    if (rc != error_success || (type != reg_sz && type != reg_expand_sz) || size == 0)
        return std::nullopt;
    // A registry string may be stored without its terminating zero. Where it was stored with one,
    // the string built below simply stops at the earlier zero.
    data[size] = 0;
    std::string path(data);
    if (path.empty())
        return std::nullopt;
    return path;
}

constexpr std::uint32_t share_all = share_read | share_write | share_delete;

class PosixShell final : public Shell {
public:
    bool special_folder(std::uint32_t csidl, std::string& out) override
    {
        out.clear();
        for (const auto& f : folders) {
            if (f.csidl != csidl)
                continue;
            if (auto registered = registered_folder(f.value)) {
                out = *registered;
                return true;
            }
            std::string path = f.fallback;
            if (path.rfind("%u", 0) == 0)
                path = "C:\\users\\" + user_name() + path.substr(2);
            out = path;
            return true;
        }
        return false;
    }

    bool save_link(std::string_view link_file, const shell_link_t& link) override
    {
        std::uint32_t type = drive_fixed;
        const std::string& t = link.target;
        // Only a target with a drive letter and a root is looked up: "D:\Games\a.exe" asks for the
        // type of "D:\". Any other target, or an answer below drive_removable (unknown or no such
        // root), is recorded as a fixed disk.
        if (t.size() >= 3 && t[1] == ':' && t[2] == '\\') {
            std::uint32_t found = sys().drive_type(t.substr(0, 3));
            if (found >= drive_removable)
                type = found;
        }
        auto bytes = encode_shell_link(link, type);
        if (!bytes) {
            set_last_error(error_invalid_parameter);
            return false;
        }
        // A file held without sharing by another program is not replaced.
        file_ptr held = files().open(link_file, access_read_write, share_all, open_existing);
        // A link that does not exist yet is the normal case for a new one and goes on. Any other
        // failure to open ends here, before the old file is touched.
        if (!held && last_error() != error_file_not_found)
            return false;
        return posix::replace_file(link_file, *bytes);
    }

    bool load_link(std::string_view link_file, shell_link_t& out) override
    {
        std::string bytes;
        if (!read_whole_file(link_file, bytes))
            return false;
        return decode_shell_link(bytes, out);
    }
};

} // namespace

Shell& Shell::real()
{
    static PosixShell instance;
    return instance;
}

} // namespace platform
