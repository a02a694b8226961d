// INI files on Linux: the profile functions' model (profile_text.h) over
// the files layer, so share modes and the read-only attribute are honoured
// as Windows honours them; a write replaces the file whole.
#include "platform/ini.h"

#include "platform/files.h"
#include "platform/posix/replace_file.h"
#include "platform/profile_text.h"
#include "platform/system.h"

namespace platform {
namespace {

// A bare file name lies in the Windows directory, as the profile functions
// place it; anything else is made absolute.
std::string profile_path(std::string_view file)
{
    if (file.find('\\') == std::string_view::npos && file.find('/') == std::string_view::npos &&
        !(file.size() >= 2 && file[1] == ':'))
        return sys().windows_directory() + "\\" + std::string(file);
    std::string full;
    if (!files().full_path(file, full))
        return std::string(file);
    return full;
}

bool read_all(File& f, std::string& out)
{
    out.clear();
    char buf[65536];
    for (;;) {
        std::uint32_t got = 0;
        if (!f.read(buf, sizeof buf, got))
            return false;
        if (got == 0)
            return true;
        out.append(buf, got);
    }
}

constexpr std::uint32_t share_all = share_read | share_write | share_delete;

class PosixProfiles final : public Profiles {
public:
    std::string get_string(std::string_view file, std::string_view section, std::string_view key,
                           std::string_view default_value, std::uint32_t size) override
    {
        std::string path = profile_path(file);
        std::string text;
        bool readable = true;
        if (file_ptr f = files().open(path, access_read, share_all, open_existing))
            readable = read_all(*f, text);
        else
            readable = last_error() == error_file_not_found;
        return profile_text::read(text, section, key, default_value, size, readable);
    }

    bool write_string(std::string_view file, std::string_view section, std::string_view key,
                      std::string_view value) override
    {
        std::string path = profile_path(file);
        std::string text;
        // Held open (as Windows' functions hold it) until the new file is in place.
        file_ptr f = files().open(path, access_read_write, share_all, open_existing);
        if (!f && last_error() != error_file_not_found)
            return false;
        if (f && !read_all(*f, text))
            return false;
        auto next = profile_text::write(text, section, key, value);
        if (!next)
            return true;
        return posix::replace_file(path, *next);
    }

    bool remove_left_copies(std::string_view file) override
    {
        return posix::remove_left_replacements(profile_path(file));
    }
};

} // namespace

Profiles& Profiles::real()
{
    static PosixProfiles instance;
    return instance;
}

} // namespace platform
