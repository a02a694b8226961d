#include "macros/macros.h"

#include "fsutil/fsutil.h"
#include "platform/platform.h"
#include "platform/shell.h"
#include "registry/registry.h"

#include <chrono>
#include <thread>

namespace macros {
namespace {

enum macro_t {
    m_targetdir,
    m_srcdir,
    m_zipdir,
    m_windir,
    m_sysdir,
    m_program_files,
    m_start_menu_programs,
    m_start_menu,
    m_desktop,
    m_fonts,
    m_sendto,
    m_startup,
    m_temp,
    m_cddir,
    m_noinsert_cddir,
    m_count
};
// The index of a match in macro_names is used as a macro_t, so both lists must keep the same
// order; this checks only their lengths.
static_assert(std::size(macro_names) == m_count);

using platform::equal_nocase;

std::string special(int index)
{
    std::string path;
    platform::special_folder_path(index, path);
    return path;
}

// The directory a macro stands for.
std::string macro_directory(const macro_context_t& c, int m)
{
    switch (m) {
    case m_targetdir: return c.install_dir;
    case m_srcdir: return executable_directory(c.executable_path);
    case m_zipdir: return c.executable_path;
    case m_windir: return platform::sys().windows_directory();
    case m_sysdir: return platform::sys().system_directory();
    case m_program_files: return program_files_dir().value_or("");
    case m_start_menu_programs: return special(1);
    case m_start_menu: return special(2);
    case m_desktop: return special(6);
    case m_fonts: return special(5);
    case m_sendto: return special(3);
    case m_startup: return special(4);
    case m_temp: return platform::sys().temp_path();
    default: return {};
    }
}

int refuse_long(std::string& output)
{
    if (output.size() < platform::path_buffer_size)
        return 1;
    output.clear();
    return 0;
}

int cd_search(const macro_context_t& c, std::string_view rest, bool ask, std::string& output)
{
    output = "A:\\" + std::string(rest);
    if (output.size() >= platform::path_buffer_size) {
        output.clear();
        return 0;
    }
    for (;;) {
        for (char letter = 'A'; letter <= 'Z'; ++letter) {
            output[0] = letter;
            if (fsutil::drive_type(output) == platform::drive_cdrom &&
                platform::files().get_attributes(output) != platform::invalid_attributes)
                return 1;
        }
        if (!ask)
            return 0;
        const char* prompt = c.text ? c.text("szInsertCD") : nullptr;
        if (prompt) {
            const char* caption = c.text("szInformation");
            if (platform::ui().message_box(c.owner, prompt, caption, platform::mb_ok_cancel) == platform::id_cancel)
                return 0;
        } else {
            // Nobody is asked: look again after a pause rather than spin.
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
}

} // namespace

std::string executable_directory(std::string_view path)
{
    std::size_t last = path.rfind('\\');
    if (last == std::string_view::npos)
        return {};
    std::size_t root = fsutil::path_root_end(path);
    // A backslash that ends the root is kept, because "C:" alone means the current directory of
    // that drive, not its root.
    if (root != fsutil::npos && last + 1 == root)
        return std::string(path.substr(0, root));
    return std::string(path.substr(0, last));
}

int expand_path(const macro_context_t& context, std::string& input, std::string& output, const char* base)
{
    for (char& ch : input)
        if (ch == '/')
            ch = '\\';
    std::size_t root = fsutil::path_root_end(input);
    if (root == fsutil::npos) {
        if (!base) {
            output = input;
            return refuse_long(output);
        }
        std::string joined = base;
        for (char& ch : joined)
            if (ch == '/')
                ch = '\\';
        joined.resize(fsutil::path_trailing_backslashes(joined));
        joined += "\\" + input;
        return expand_path(context, joined, output, nullptr);
    }
    std::string_view head = std::string_view(input).substr(0, root);
    std::string_view rest = std::string_view(input).substr(root);
    output.clear();
    int matched = -1;
    for (int m = 0; m < m_count; ++m) {
        if (equal_nocase(head, macro_names[m])) {
            matched = m;
            output = macro_directory(context, m);
            break;
        }
    }
    if (matched == m_cddir || matched == m_noinsert_cddir)
        return cd_search(context, rest, matched == m_cddir, output);
    if (output.empty()) {
        output = input;
        return refuse_long(output);
    }
    output.resize(fsutil::path_trailing_backslashes(output));
    output += "\\";
    output += rest;
    if (!fsutil::path_is_root(output))
        output.resize(fsutil::path_trailing_backslashes(output));
    return refuse_long(output);
}

std::optional<std::string> program_files_dir()
{
    std::uint32_t type = 0, size = 0;
    registry::reg_data_t data = registry::reg_read_value(
        platform::hkey_local_machine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir", &type, &size);
    // Falls back to "Program Files" on the Windows directory's drive when the registry value is
    // absent or not a string, so a value is always returned.
    if (data && (type == platform::reg_sz || type == platform::reg_expand_sz))
        return std::string(reinterpret_cast<const char*>(data.get()));
    std::string windows = platform::sys().windows_directory();
    std::size_t root = fsutil::path_root_end(windows);
    return (root == fsutil::npos ? windows : windows.substr(0, root)) + "Program Files";
}

} // namespace macros
