#include "platform/posix/pathmap.h"
#include "platform/posix/name_index.h"

#include "platform/nocase.h"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace platform::posix {

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string home_dir()
{
    if (const char* h = std::getenv("HOME"); h && *h)
        return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

std::string current_host_dir()
{
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf))
        return "/";
    return buf;
}

} // namespace

std::string wine_prefix()
{
    if (const char* p = std::getenv("WINEPREFIX"); p && *p)
        return p;
    return home_dir() + "/.wine";
}

namespace {

std::optional<std::string> drive_host_dir(name_lookup_t& lookup, char letter)
{
    if (!is_letter(letter))
        return std::nullopt;
    letter = lower_case(letter); // Wine names its drives in lower case
    std::string prefix = wine_prefix();
    if (std::optional<std::string> target = lookup.drive_link(prefix, letter); target && !target->empty()) {
        if ((*target)[0] != '/')
            return prefix + "/dosdevices/" + *target;
        return target;
    }
    if (letter == 'c')
        return prefix + "/drive_c";
    if (letter == 'z')
        return std::string("/");
    return std::nullopt;
}

} // namespace

std::optional<std::string> drive_host_dir(char letter)
{
    name_lookup_t lookup;
    return drive_host_dir(lookup, letter);
}

namespace {

// A drive, a backslash and components none of which is empty, "." or "..":
// already the absolute form, as most paths are that reach this layer.
bool plain_absolute(std::string_view p)
{
    if (p.size() < 3 || !is_letter(p[0]) || p[1] != ':' || p[2] != '\\')
        return false;
    for (std::size_t start = 3, i = 3; i <= p.size(); ++i) {
        if (i < p.size() && p[i] == '/')
            return false;
        if (i == p.size() || p[i] == '\\') {
            std::string_view c = p.substr(start, i - start);
            if (c.empty() ? i != p.size() : (c == "." || c == ".."))
                return false;
            start = i + 1;
        }
    }
    return true;
}

} // namespace

std::string absolute_windows_path(std::string_view path)
{
    if (plain_absolute(path)) {
        std::string out(path);
        out[0] = fold_case(out[0]);
        return out;
    }
    std::string p(path);
    for (char& c : p)
        if (c == '/')
            c = '\\';
    std::string root;
    std::string rest;
    if (p.size() >= 2 && is_letter(p[0]) && p[1] == ':') {
        root = p.substr(0, 2);
        root[0] = fold_case(root[0]);
        rest = p.substr(2);
        if (rest.empty() || rest[0] != '\\') {
            // Drive-relative: against the current directory when on that drive.
            std::string cwd = to_windows(current_host_dir());
            if (equal_nocase(cwd.substr(0, 2), root))
                rest = cwd.substr(2) + "\\" + rest;
            else
                rest = "\\" + rest;
        }
    } else if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
        // UNC: \\server\share stays the root.
        std::size_t s = p.find('\\', 2);
        std::size_t e = s == std::string::npos ? std::string::npos : p.find('\\', s + 1);
        root = p.substr(0, e);
        rest = e == std::string::npos ? "" : p.substr(e);
    } else {
        std::string cwd = to_windows(current_host_dir());
        root = cwd.substr(0, 2);
        rest = (!p.empty() && p[0] == '\\') ? p : cwd.substr(2) + "\\" + p;
    }
    // Resolve "." and ".." lexically, as GetFullPathNameA does.
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= rest.size()) {
        std::size_t j = rest.find('\\', i);
        if (j == std::string::npos)
            j = rest.size();
        std::string part = rest.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = root;
    for (const auto& part : parts)
        out += "\\" + part;
    bool trailing = !rest.empty() && rest.back() == '\\';
    if (parts.empty() || trailing)
        out += "\\";
    return out;
}

std::optional<host_path_t> to_host(std::string_view windows_path)
{
    // Every answer below reflects each change finished before this point.
    name_lookup_t lookup;
    return to_host(windows_path, lookup);
}

namespace {

// A Windows path spelled on the host as given: its drive's directory, its
// components (views into the absolute path, which outlives this), and where
// each component ends in the spelling.
struct spelled_path_t {
    std::string root;
    std::vector<std::string_view> comps;
    std::string text;
    std::vector<std::size_t> ends;

    spelled_path_t(std::string_view abs, std::string drive_dir) : root(std::move(drive_dir))
    {
        while (root.size() > 1 && root.back() == '/')
            root.pop_back();
        for (std::size_t i = 3; i < abs.size();) {
            std::size_t j = abs.find('\\', i);
            if (j == std::string::npos)
                j = abs.size();
            if (j > i)
                comps.emplace_back(abs.data() + i, j - i);
            i = j + 1;
        }
        text = root;
        ends.reserve(comps.size());
        for (std::string_view c : comps) {
            if (text != "/")
                text += '/';
            text += c;
            ends.push_back(text.size());
        }
    }
    // The end of the prefix of the first `k` components.
    std::size_t prefix_end(std::size_t k) const { return k == 0 ? root.size() : ends[k - 1]; }
    // lstat of that prefix, cut in place for the call.
    bool exists_at(std::size_t k, struct stat& s)
    {
        std::size_t len = prefix_end(k);
        char kept = text[len];
        text[len] = '\0';
        bool found = lstat(text.c_str(), &s) == 0;
        text[len] = kept;
        return found;
    }
};

// The deepest prefix of a path that exists as spelled, or the whole answer
// where the search has it already (kept names that say what is there, a
// path of which not even the drive's directory exists).
struct existing_prefix_t {
    std::optional<host_path_t> answer;
    std::size_t k = 0;  // the components of the prefix
    struct stat st {}; // its lstat
};

existing_prefix_t find_existing_prefix(spelled_path_t& p, name_lookup_t& lookup)
{
    existing_prefix_t at;
    host_path_t out;
    std::string& spelled = p.text;
    const auto& comps = p.comps;
    // Exact names come first, and most paths are spelled as they are
    // stored: the deepest prefix that exists as spelled is found first. Only
    // below it is a component looked up by case, as a walk from the root
    // would do at the same place. Existence only ever ends once along a
    // path, so two lstats that straddle the end prove where it is; the end
    // met by this thread's last lookup is the first guess (paths come in
    // runs below one directory), else the search goes up from the end.
    // A plain buffer: files may still be looked up from exit handlers and
    // from the destructors of thread-local objects, when a thread_local
    // string of this thread may already be gone.
    struct last_lookup_t {
        char path[4096];
        std::size_t length;
        bool short_of_path; // that lookup's own path went on below `path`, not there as spelled
        std::string_view view() const { return {path, length}; }
        void assign(std::string_view p, bool short_of)
        {
            length = p.size() <= sizeof path ? p.size() : 0; // a longer one is not remembered
            std::memcpy(path, p.data(), length);
            short_of_path = short_of;
        }
    };
    thread_local last_lookup_t last_lookup{};
    const std::string_view last_existing = last_lookup.view();
    const std::size_t n = comps.size();
    auto guess = [&]() -> std::size_t {
        for (std::size_t j = n; j-- > 1;) {
            std::size_t len = p.prefix_end(j);
            if (len <= last_existing.size() && last_existing.compare(0, len, spelled, 0, len) == 0 &&
                (last_existing.size() == len || last_existing[len] == '/'))
                return j;
        }
        return 0;
    };
    struct stat& st = at.st;
    struct stat probe;
    std::size_t& k = at.k;
    k = n;
    bool found = false;
    const std::size_t j = guess();
    // A name in the directory of the last lookup (an extraction's next
    // file, or its scratch file). After a name that was there as spelled the
    // next one mostly is as well (a measuring pass over an installed game):
    // one lstat of it answers, as the exact spelling comes first anyway.
    bool exact_first = j > 0 && j + 1 == n && !last_lookup.short_of_path && p.exists_at(n, st);
    if (exact_first) {
        found = true;
    } else if (j > 0 && j + 1 == n) {
        // Where that directory's names are kept they answer, also for a name
        // that is not there, without asking for it as spelled first.
        std::string dir = spelled.substr(0, p.prefix_end(j));
        if (lookup.lstat_directory(dir, st)) {
            kept_name_t kept = lookup.find_kept(dir, st, comps[j]);
            if (kept.state != kept_name_t::not_kept) {
                bool present = kept.state == kept_name_t::present;
                bool exact = present && kept.stored.name == comps[j];
                last_lookup.assign(exact ? std::string_view(spelled) : std::string_view(dir), !exact);
                out.path = std::move(dir);
                if (out.path != "/")
                    out.path += '/';
                out.path += present ? std::string_view(kept.stored.name) : comps[j];
                out.exists = present;
                out.parent_exists = true;
                if (present && kept.stored.have_lstat) {
                    out.have_lstat = true;
                    out.lstat_data = kept.stored.lstat_data;
                }
                at.answer = std::move(out);
                return at;
            }
            found = true;
            k = j;
            if (last_lookup.short_of_path && p.exists_at(n, probe)) {
                k = n;
                st = probe;
            }
        } else {
            for (k = j; k-- > 0;) {
                if (p.exists_at(k, st)) {
                    found = true;
                    break;
                }
            }
        }
    } else {
        // Where the kept names say that the level below the last lookup's
        // end is not there, nothing below it is. When that lookup found its
        // own path missing there (the targets of a measuring pass below a
        // directory that the run has yet to make), they are asked first: a
        // failing lstat of the whole path costs a walk that tmpfs does not
        // even remember.
        struct stat at_j;
        bool j_exists = false;
        auto missing_below_j = [&] {
            std::string dir = spelled.substr(0, p.prefix_end(j));
            if (lookup.find_kept(dir, at_j, comps[j]).state != kept_name_t::absent)
                return false;
            last_lookup.assign(dir, true);
            out.path = std::move(spelled);
            out.exists = false;
            out.parent_exists = false;
            at.answer = std::move(out);
            return true;
        };
        bool kept_first = j > 0 && last_lookup.short_of_path && p.prefix_end(j) == last_existing.size();
        if (kept_first && (j_exists = p.exists_at(j, at_j)) && missing_below_j())
            return at;
        if (!(found = p.exists_at(n, st))) {
            if (!kept_first && j > 0 && (j_exists = p.exists_at(j, at_j)) && missing_below_j())
                return at;
            if (j_exists) {
                st = at_j;
                found = true;
                k = j;
                while (k + 1 < n && p.exists_at(k + 1, probe)) {
                    ++k;
                    st = probe;
                }
            } else {
                for (k = j > 0 ? j : n; k-- > 0;) {
                    if (p.exists_at(k, st)) {
                        found = true;
                        break;
                    }
                }
            }
        }
    }
    if (!found) {
        // Not even the drive's directory.
        last_lookup.length = 0;
        out.path = std::move(spelled);
        out.exists = false;
        out.parent_exists = false;
        at.answer = std::move(out);
        return at;
    }
    last_lookup.assign(std::string_view(spelled).substr(0, p.prefix_end(k)), k < n);
    return at;
}

// The components below the deepest prefix that exists as spelled, each
// looked up exactly first and then by case, as long as the directory it is
// looked up in exists.
host_path_t resolve_below(const spelled_path_t& p, const existing_prefix_t& at, name_lookup_t& lookup)
{
    const auto& comps = p.comps;
    std::size_t k = at.k;
    struct stat st = at.st;
    host_path_t out;
    out.path = p.text.substr(0, p.prefix_end(k));
    if (k == comps.size()) {
        out.exists = true;
        out.parent_exists = true;
        out.have_lstat = true;
        out.lstat_data = st;
        return out;
    }
    bool exists = true;
    bool parent = true;
    bool by_lstat = false; // the last component's lstat is known
    // What is known of the directory the next component is looked up in.
    struct stat dir_st = st;
    bool have_dir_st = true;
    for (std::size_t i = k; i < comps.size(); ++i) {
        std::string dir = out.path;
        if (out.path != "/")
            out.path += '/';
        parent = exists;
        by_lstat = false;
        bool exact_missing = i == k; // known from the search for the prefix
        if (exists) {
            if (!exact_missing) {
                std::string exact = out.path + std::string(comps[i]);
                if (lstat(exact.c_str(), &st) == 0) {
                    out.path = std::move(exact);
                    by_lstat = true;
                    dir_st = st;
                    have_dir_st = true;
                    continue;
                }
            }
            if (auto stored = lookup.find(dir, have_dir_st ? &dir_st : nullptr, comps[i])) {
                out.path += stored->name;
                by_lstat = have_dir_st = stored->have_lstat;
                if (stored->have_lstat)
                    dir_st = st = stored->lstat_data;
                continue;
            }
            exists = false;
        }
        out.path += std::string(comps[i]);
    }
    out.exists = exists;
    out.parent_exists = parent;
    if (exists && by_lstat) {
        out.have_lstat = true;
        out.lstat_data = st;
    }
    return out;
}

} // namespace

std::optional<host_path_t> to_host(std::string_view windows_path, name_lookup_t& lookup)
{
    std::string abs = absolute_windows_path(windows_path);
    if (abs.size() < 3 || abs[1] != ':')
        return std::nullopt; // network shares have no host meaning here
    std::optional<std::string> base = drive_host_dir(lookup, abs[0]);
    if (!base)
        return std::nullopt;
    spelled_path_t spelled(abs, std::move(*base));
    existing_prefix_t at = find_existing_prefix(spelled, lookup);
    if (at.answer)
        return std::move(at.answer);
    return resolve_below(spelled, at, lookup);
}

std::string to_windows(std::string_view host_path)
{
    std::string host(host_path);
    if (auto c = drive_host_dir('c')) {
        char real[PATH_MAX];
        std::string croot = realpath(c->c_str(), real) ? std::string(real) : *c;
        if (host.size() >= croot.size() && host.compare(0, croot.size(), croot) == 0 &&
            (host.size() == croot.size() || host[croot.size()] == '/')) {
            std::string rest = host.substr(croot.size());
            for (char& ch : rest)
                if (ch == '/')
                    ch = '\\';
            return "C:" + (rest.empty() ? std::string("\\") : rest);
        }
    }
    std::string out = "Z:" + host;
    for (char& ch : out)
        if (ch == '/')
            ch = '\\';
    if (out.size() == 2)
        out += '\\';
    return out;
}

} // namespace platform::posix

namespace platform {

std::string path_from_command_line(std::string_view arg)
{
    std::string out(arg);
    if (!out.empty() && out[0] == '/')
        out = "Z:" + out;
    // A relative host path keeps its meaning with Windows separators.
    if (out.find('\\') == std::string::npos)
        for (char& c : out)
            if (c == '/')
                c = '\\';
    return out;
}

std::string path_for_display(std::string_view windows_path)
{
    if (windows_path.size() < 3 || (windows_path[0] != 'Z' && windows_path[0] != 'z') || windows_path[1] != ':' ||
        windows_path[2] != '\\')
        return std::string(windows_path);
    std::string out(windows_path.substr(2));
    for (char& c : out)
        if (c == '\\')
            c = '/';
    return out;
}

void use_binary_stdout() {}

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

} // namespace platform
