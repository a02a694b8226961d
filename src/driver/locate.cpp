// Finding the installed product: from the command line ("-here" or a dropped
// folder), from the product's own key with its App Paths entry, or from its
// Uninstall entry. Nothing here shows a message; every failure is "not
// found" for the attempt at hand.
#include "driver/locate.h"

#include "driver/driver.h"
#include "fsutil/fsutil.h"
#include "ldl/ldl.h"
#include "platform/nocase.h"
#include "platform/platform.h"
#include "registry/registry.h"

#include <cstring>

namespace driver {
namespace {

constexpr const char* uninstall_root = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* app_paths_root = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char* find_blank(const char* p)
{
    while (*p && !is_blank(*p))
        ++p;
    return *p ? p : nullptr;
}

bool is_absolute(std::string_view path) { return fsutil::path_root_end(path) != fsutil::npos; }

// The product's executable must be a file; a directory of that name is not one.
bool is_file(std::string_view path) { return !path.empty() && platform::file_exists(path); }

// `directory` with its trailing backslashes replaced by one, then `name`.
std::string join(std::string_view directory, std::string_view name)
{
    std::string joined(directory.substr(0, fsutil::path_trailing_backslashes(directory)));
    joined += '\\';
    joined += name;
    return joined;
}

// One folder, however it is written: made absolute (".." and "." resolved),
// with long names, and compared without case and trailing backslashes.
bool same_directory(const std::string& a, const std::string& b)
{
    auto canonical = [](const std::string& path) {
        std::string full;
        if (!platform::files().full_path(path, full))
            full = path;
        fsutil::path_long_name(full);
        full.resize(fsutil::path_trailing_backslashes(full));
        return full;
    };
    return platform::equal_nocase(canonical(a), canonical(b));
}

// Whether `directory` is the product's own folder: it holds the product's
// executable, or its version file.
bool holds_product(const std::string& directory, const std::string& executable)
{
    return same_directory(directory, std::string(fsutil::path_directory(executable))) || is_file(join(directory, "omra.inf"));
}

std::string with_backslashes(const char* text)
{
    std::string s(text);
    for (char& c : s)
        if (c == '/')
            c = '\\';
    return s;
}

// A string value of an open key; none when missing, empty or not a string.
std::optional<std::string> read_text(registry::hkey_t key, const char* name)
{
    std::uint32_t type = 0;
    registry::reg_data_t data = registry::reg_query_value(key, name, &type, nullptr);
    if (!data || (type != platform::reg_sz && type != platform::reg_expand_sz))
        return std::nullopt;
    std::string text(reinterpret_cast<const char*>(data.get()));
    if (text.empty())
        return std::nullopt;
    return text;
}

// The text of a quoted word: from after `p`'s opening quote up to the
// closing one (or the end); `rest` receives where the word ends.
std::string quoted_word(const char* p, const char** rest)
{
    const char* close = std::strchr(p + 1, '"');
    const char* end = close ? close : p + std::strlen(p);
    *rest = close ? close + 1 : end;
    return std::string(p + 1, end);
}

// The first word of the command line that names an existing directory.
// A word that starts with a double quote runs to its closing quote, as the
// shell passes a dropped folder whose path holds blanks; any other word is
// cut at its first blank.
std::optional<std::string> dropped_directory(const char* command_line)
{
    const char* p = command_line;
    for (;;) {
        std::string word;
        const char* rest = nullptr;
        if (*p == '"') {
            word = quoted_word(p, &rest);
        } else {
            rest = find_blank(p);
            word = rest ? std::string(p, rest) : std::string(p);
            if (!rest)
                rest = p + word.size();
        }
        // A word too long for the directory buffer is refused rather than
        // cut, which could name another, existing directory.
        if (!word.empty() && word.size() <= platform::max_path_chars && platform::directory_exists(word))
            return word;
        const char* blank = find_blank(rest);
        if (!blank)
            return std::nullopt;
        p = blank + 1;
    }
}

// The uninstaller's command line cut into its program and its argument,
// the install log. A quoted program runs to its closing quote. An unquoted
// one ends at the first blank after which the text before names an
// existing file, so a program below "Program Files" is not cut inside its
// own path; when no prefix names a file, at the first blank.
std::string uninstall_argument(const std::string& command)
{
    const char* p = command.c_str();
    const char* rest = nullptr;
    if (*p == '"') {
        quoted_word(p, &rest);
    } else {
        rest = find_blank(p);
        for (const char* b = rest; b; b = find_blank(b + 1)) {
            if (is_file(std::string_view(p, static_cast<std::size_t>(b - p)))) {
                rest = b;
                break;
            }
        }
        if (!rest)
            return {};
    }
    while (is_blank(*rest))
        ++rest;
    std::string argument(rest);
    while (!argument.empty() && is_blank(argument.back()))
        argument.pop_back();
    if (!argument.empty() && argument[0] == '"') {
        const char* ignored = nullptr;
        argument = quoted_word(argument.c_str(), &ignored);
    }
    return argument;
}

} // namespace

const char* find_option(const char* command_line, const char* option)
{
    if (!command_line || !option)
        return nullptr;
    const std::size_t n = std::strlen(option);
    for (const char* p = command_line;;) {
        if (std::strncmp(p, option, n) == 0)
            return p;
        const char* blank = find_blank(p);
        if (!blank)
            return nullptr;
        p = blank + 1;
    }
}

std::optional<std::string> locate_from_command_line(const char* command_line, const std::string& start_directory,
                                                    std::string& directory, const char* exe_name,
                                                    const char* log_name, std::string& log)
{
    if (!exe_name)
        return std::nullopt;
    if (!command_line)
        command_line = "";
    std::optional<std::string> candidate;
    if (find_option(command_line, "-here")) {
        if (!start_directory.empty() && start_directory.size() <= platform::max_path_chars)
            candidate = start_directory;
    } else {
        candidate = dropped_directory(command_line);
        // A relative word names a directory below the current one; the
        // install directory must not change its meaning with it.
        std::string full;
        if (candidate && !is_absolute(*candidate)) {
            if (platform::files().full_path(*candidate, full) && is_absolute(full) && full.size() <= platform::max_path_chars)
                candidate = std::move(full);
            else
                candidate.reset();
        }
    }
    if (!candidate)
        return std::nullopt;
    directory = *candidate;

    std::string executable = join(directory, exe_name);
    if (executable.size() > max_joined_chars || !is_file(executable))
        return std::nullopt;
    std::string log_path = log_name ? join(directory, log_name) : std::string();
    // A log path the buffer cannot hold would name another file.
    if (log_path.size() > platform::max_path_chars)
        return std::nullopt;
    log = std::move(log_path);
    return executable;
}

std::optional<std::string> locate_from_game_key(const char* game_key, std::string& directory)
{
    if (!game_key || !*game_key)
        return std::nullopt;
    registry::reg_key_ptr product{registry::reg_open_key(platform::hkey_local_machine, ("SOFTWARE\\" + std::string(game_key)).c_str())};
    if (!product)
        return std::nullopt;

    std::optional<std::string> app_name = read_text(product.get(), "EXE");
    if (!app_name) {
        const char* fallback = global_string("szRegProductKey");
        if (!fallback || !*fallback)
            return std::nullopt;
        app_name = fallback;
    }
    registry::reg_key_ptr app{registry::reg_open_key(platform::hkey_local_machine,
                                          (std::string(app_paths_root) + "\\" + *app_name).c_str())};
    if (!app)
        return std::nullopt;
    std::optional<std::string> executable = read_text(app.get(), nullptr);
    if (!executable || !is_absolute(*executable) || !is_file(*executable))
        return std::nullopt;

    // A relative "Path" says nothing about where the product is.
    std::optional<std::string> path = read_text(app.get(), "Path");
    std::string install = path && is_absolute(*path) ? *path : std::string(fsutil::path_directory(*executable));
    if (install.size() > platform::max_path_chars)
        return std::nullopt;
    directory = std::move(install);
    return executable;
}

std::optional<std::string> locate_from_uninstall_key(const char* uninstall_key, std::string& directory,
                                                     std::string& log)
{
    directory.clear();
    if (!uninstall_key || !*uninstall_key)
        return std::nullopt;
    registry::reg_key_ptr entry{registry::reg_open_key(platform::hkey_local_machine,
                                            (std::string(uninstall_root) + "\\" + uninstall_key).c_str())};
    if (!entry)
        return std::nullopt;
    std::optional<std::string> executable = read_text(entry.get(), "EXE");
    if (!executable || !is_absolute(*executable) || !is_file(*executable))
        return std::nullopt;

    std::optional<std::string> uninstaller = read_text(entry.get(), "UninstallString");
    std::string log_path = uninstaller ? uninstall_argument(*uninstaller) : std::string();
    std::string install;
    if (is_absolute(log_path)) {
        // The log lies in a folder of the product's own directory, as a
        // rule. A log elsewhere (beside the program, deeper down, in the
        // root) would make some other folder the install directory, and
        // the patch would write into another program's files: then the
        // product is where its executable is.
        install = fsutil::path_directory(fsutil::path_directory(log_path));
        if (!holds_product(install, *executable))
            install = fsutil::path_directory(*executable);
    } else {
        // No uninstaller, or one without a usable log: the product is where
        // its executable is, and the job has no install log to extend.
        log_path.clear();
        install = fsutil::path_directory(*executable);
    }
    if (log_path.size() > platform::max_path_chars || install.size() > platform::max_path_chars)
        return std::nullopt;
    directory = std::move(install);
    log = std::move(log_path);
    return executable;
}

void locate_product(run_state_t& state, const char* command_line)
{
    state.product_executable.reset();
    state.directory_given = false;

    const char* exe_path = global_string("szExePath");
    const char* log_path = global_string("szLogfilePath");
    if (exe_path) {
        std::string exe_name = with_backslashes(exe_path);
        std::optional<std::string> log_name;
        if (log_path)
            log_name = with_backslashes(log_path);
        std::optional<std::string> found =
            locate_from_command_line(command_line, state.start_directory, state.install_directory, exe_name.c_str(),
                                     log_name ? log_name->c_str() : nullptr, state.product_log_path);
        if (found) {
            state.product_executable = std::move(found);
            state.directory_given = true;
            return;
        }
    }

    const char* game_key = global_string("szRegGameKey");
    const char* uninstall_key = global_string("szUninstallKey");
    std::optional<std::string> found;
    if (!uninstall_key) {
        state.product_log_path.clear();
        found = locate_from_game_key(game_key, state.install_directory);
    } else {
        found = locate_from_uninstall_key(uninstall_key, state.install_directory, state.product_log_path);
    }
    if (!found) {
        // Nothing is left of a failed attempt: no step may take the
        // candidate of one for the product's directory.
        state.install_directory.clear();
        state.product_log_path.clear();
    }
    state.product_executable = std::move(found);
}

} // namespace driver
