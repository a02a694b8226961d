/*
 * Turns the script's tree of menu folders into links through the install engine. create_shortcuts
 * starts a recursive descent in walk_block, which settles a block's folder, hands that folder to
 * the child blocks, and then makes the block's own links. Each entry is first gathered as a
 * request pointing into the script, then goes to the internet writer or, with a quoted command
 * line, to the launcher link. Folder and label checks come before the engine is asked for
 * anything, so a refused folder drops its whole subtree while a refused entry drops just itself.
 */
#include "shortcuts/shortcuts.h"

#include "fsutil/fsutil.h"
#include "platform/platform.h"
#include "platform/shell.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace shortcuts {
namespace {


// Borrowed texts from the script, the install log or literals, so a request must not outlive them.
// Null means absent, which differs from empty in launcher_command_line.
struct request_t {
    const char* label = nullptr;
    const char* file = nullptr;
    const char* options = nullptr;
    const char* working_directory = nullptr;
    const char* icon = nullptr;
    int icon_index = 0;
    const char* insert_cd = nullptr;
};

// What stays the same through the whole recursion; the folder changes from block to block and is
// passed separately.
struct walk_t {
    const ldl_t* script;
    install::install_context_t* context;
    const char* install_log;
    const macros::macro_context_t* macros;
};

// Extensions and blanks before the first dot don't hide a device: "con .txt" is cut to "con " and
// then "con", which matches. COM and LPT count only with exactly one digit after them, so "COM10"
// is an ordinary name.
bool is_device_name(std::string_view name)
{
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
    for (const char* d : devices)
        if (platform::equal_nocase(base, d))
            return true;
    if (base.size() == 4 && (platform::equal_nocase(base.substr(0, 3), "COM") || platform::equal_nocase(base.substr(0, 3), "LPT")))
        return base[3] >= '0' && base[3] <= '9';
    return false;
}

// One component of a name: something a file name can be, that the system
// keeps as it is (a trailing dot or blank would be cut away, which can
// turn ". ." into "..").
bool safe_component(std::string_view c)
{
    if (c.empty() || c == "." || c == ".." || c.back() == '.' || c.back() == ' ' || is_device_name(c))
        return false;
    for (char ch : c) {
        // Unsigned, so that bytes above 0x7F in accented names aren't taken for control characters
        // where char is signed.
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || std::strchr("<>:\"/\\|?*", ch))
            return false;
    }
    return true;
}

bool safe_components(std::string_view rest)
{
    while (!rest.empty()) {
        std::size_t bs = rest.find('\\');
        std::string_view c = rest.substr(0, bs);
        // Runs of backslashes and a trailing one name nothing more.
        if (!c.empty() && !safe_component(c))
            return false;
        // The last component has no backslash after it. Without this break, npos + 1 would wrap to
        // 0, nothing would be removed and the loop would not end.
        if (bs == std::string_view::npos)
            break;
        rest.remove_prefix(bs + 1);
    }
    return true;
}

// Reads a leading number and ignores what follows: " -12abc" gives -12, null or no digits give 0.
// Capping at every digit keeps the sum from overflowing, so "99999999999" gives 2147483647.
int decimal(const char* s)
{
    if (!s)
        return 0;
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        ++s;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+')
        ++s;
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s)
        v = std::min<long long>(v * 10 + (*s - '0'), 0x7FFFFFFF);
    return static_cast<int>(negative ? -v : v);
}

const char* global_text(const ldl_t* script, const char* key)
{
    return key ? ldl_get_attr(ldl_find_block(script, "global_strings"), key) : nullptr;
}

bool starts_with_http(const char* file)
{
    return std::strlen(file) >= 7 && platform::equal_nocase(std::string_view(file, 7), "http://");
}

// An empty result means the macro could not be expanded; callers treat it as a missing path.
std::string expanded(const walk_t& w, const char* path)
{
    std::string in = path, out;
    if (!macros::expand_path(*w.macros, in, out, nullptr))
        return {};
    return out;
}

void launcher_shortcut(const walk_t& w, const std::string& folder, const request_t& r)
{
    if (folder.empty() || !r.label || !*r.label || !r.file || !*r.file)
        return;
    std::optional<std::string> full = install::install_make_folder(w.context, folder.c_str(), 0);
    if (!full)
        return;
    auto command = launcher_command_line(r.file, r.options, r.insert_cd, r.working_directory);
    if (!command)
        return;
    std::string icon;
    int index = 0;
    // The link itself points to the launcher, so the icon comes from the file the entry names, at
    // index 0; icon_index counts only beside an icon of its own.
    if (!r.icon || !*r.icon) {
        icon = expanded(w, r.file);
    } else {
        // An icon written with a path macro names the file the macro stands for.
        icon = expanded(w, r.icon);
        index = r.icon_index;
    }
    std::string link = *full + "\\" + r.label + ".lnk";
    std::string launcher = expanded(w, "TARGETDIR:/uninstall/slaunch.exe");
    if (link.size() > platform::max_path_chars || launcher.empty())
        return;
    // The command line carries the file as the script wrote it, macro included; just the launcher
    // and icon paths are expanded here. An icon that didn't expand is passed as null and doesn't
    // stop the link.
    install::install_make_shortcut(w.context, launcher.c_str(), link.c_str(), command->c_str(), nullptr,
                                   icon.empty() ? nullptr : icon.c_str(), index, 0);
}

void walk_block(const walk_t& w, const ldl_block_t* block, const std::string& parent);

// Carries two values through the single context pointer of ldl_for_each_child. Both point at the
// caller's variables, which live until that call returns.
struct child_walk_t {
    const walk_t* w;
    const std::string* folder;
};

std::uint32_t visit_child(const ldl_block_t* child, void* context)
{
    auto* c = static_cast<child_walk_t*>(context);
    walk_block(*c->w, child, *c->folder);
    return 1;
}

// A block without "dir" is skipped with its children; an empty "dir" adds no level and uses the
// parent's folder.
void walk_block(const walk_t& w, const ldl_block_t* block, const std::string& parent)
{
    const char* dir = block ? ldl_get_attr(block, "dir") : nullptr;
    if (!dir)
        return;
    std::string folder = parent;
    if (*dir) {
        // A folder that would leave where it belongs, or outgrow a path,
        // is refused with everything below it.
        std::string d = dir;
        // The component check refuses '/', so "Games/Extra" has to become "Games\Extra" before it
        // is tested or joined.
        std::replace(d.begin(), d.end(), '/', '\\');
        if (!safe_folder(d))
            return;
        // A plain name goes below the parent: "Game" in "C:\Menu" gives "C:\Menu\Game". A path
        // with a colon has passed safe_folder as a macro path and replaces the parent, as does any
        // path at the top level.
        if (!parent.empty() && d.find(':') == std::string::npos) {
            folder = parent.substr(0, fsutil::path_trailing_backslashes(parent)) + "\\" + d;
        } else {
            folder = expanded(w, dir);
            if (folder.empty())
                return;
        }
        if (folder.size() > platform::max_path_chars)
            return;
    }

    child_walk_t children{&w, &folder};
    ldl_for_each_child(block, visit_child, &children);

    std::vector<request_t> requests;
    const ldl_block_t* strings = ldl_find_block(w.script, "shortcut_strings");
    for (const ldl_attr_t* a = ldl_next_numbered_attr(block, nullptr, "shortcut"); a;
         a = ldl_next_numbered_attr(block, a, "shortcut")) {
        // The attribute's value picks the block: 7 leads to "shortcut.7".
        std::string path = "shortcut." + std::string(a->value);
        const ldl_block_t* entry = ldl_find_block(w.script, path.c_str());
        if (!entry)
            continue;
        const char* name = ldl_get_attr(entry, "name");
        const char* label = name && strings ? ldl_get_attr(strings, name) : nullptr;
        if (!label)
            continue;
        request_t r;
        r.label = label;
        r.file = ldl_get_attr(entry, "file");
        r.options = ldl_get_attr(entry, "options");
        r.working_directory = ldl_get_attr(entry, "workingDir");
        r.icon = ldl_get_attr(entry, "icon");
        r.icon_index = decimal(ldl_get_attr(entry, "icon_number"));
        // The entry holds a key into "global_strings", not the text itself; an unknown key leaves
        // the item out.
        r.insert_cd = global_text(w.script, ldl_get_attr(entry, "insertCD"));
        // The log takes the place of the entry's options, and clearing the icon makes the link
        // show that of Uninstall.exe.
        if (r.file && platform::equal_nocase(r.file, "UNINSTALL")) {
            r.file = "TARGETDIR:/uninstall/Uninstall.exe";
            r.options = w.install_log;
            r.icon = nullptr;
            r.icon_index = 0;
        }
        requests.push_back(r);
    }
    // The highest-numbered first.
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
        const request_t& r = *it;
        // Must come before starts_with_http, which measures the text.
        if (!r.file)
            continue;
        // A label that is no plain file name would put its file elsewhere.
        if (!safe_label(r.label))
            continue;
        if (starts_with_http(r.file))
            write_internet_shortcut(w.context, folder.c_str(), r.label, r.file);
        else
            launcher_shortcut(w, folder, r);
    }
}

} // namespace

bool safe_label(std::string_view label) { return safe_component(label); }

bool safe_folder(std::string_view dir)
{
    if (!dir.empty() && dir.front() == '\\')
        return false;
    std::size_t colon = dir.find(':');
    // Without a colon the path is relative, and an empty one passes.
    if (colon == std::string_view::npos)
        return safe_components(dir);
    // Below a path macro only: a drive or a network path of its own is refused.
    std::size_t root = fsutil::path_root_end(dir);
    if (root == fsutil::npos)
        return false;
    bool macro = false;
    for (const char* m : macros::macro_names)
        macro = macro || platform::equal_nocase(dir.substr(0, root), m);
    // A second colon further on is refused here, as no component may hold one.
    return macro && safe_components(dir.substr(root));
}

std::optional<std::string> launcher_command_line(const char* file, const char* options, const char* insert_cd,
                                                 const char* working_directory)
{
    std::string out;
    // Null leaves the item out, while an empty value still writes one, such as /o:"". The value
    // C:\a becomes /e:"C:\\a" for the letter e.
    auto item = [&](char letter, const char* value) {
        if (!value)
            return;
        if (!out.empty())
            out += ' ';
        out += '/';
        out += letter;
        out += ":\"";
        for (const char* p = value; *p; ++p) {
            if (*p == '"' || *p == '\\')
                out += '\\';
            out += *p;
        }
        out += '"';
    };
    item('e', file);
    item('o', options);
    item('n', insert_cd);
    item('w', working_directory);
    // Measured after quoting, so each quote or backslash in a value counts twice.
    if (out.size() > max_command_line)
        return std::nullopt;
    return out;
}

void write_internet_shortcut(install::install_context_t* context, const char* folder, const char* label,
                             const char* address)
{
    if (!context || !label || !*label || !address || !*address)
        return;
    std::optional<std::string> full = install::install_make_folder(context, folder ? folder : "", 0);
    if (!full)
        return;
    // The engine's full folder path is used, so the length check covers the finished name with its
    // extension.
    std::string path = *full + "\\" + label + ".url";
    if (path.size() > platform::max_path_chars)
        return;
    install::install_make_internet_shortcut(context, path.c_str(), address, 0);
}

void create_shortcuts(const ldl_t* script, install::install_context_t* context, const char* install_log,
                      const macros::macro_context_t& macros)
{
    if (!script)
        return;
    // A null log becomes an empty text, so an uninstall link still carries its /o: item.
    walk_t w{script, context, install_log ? install_log : "", &macros};
    walk_block(w, ldl_find_block(script, "start_menu"), std::string());
}

} // namespace shortcuts
