// The process list from /proc. A native process is its executable's host
// path in Windows form. A Wine process's executable is the Wine loader, so
// it is seen by its Windows image instead: the program file that the
// process maps (a host path, as Wine maps it), or the absolute Windows path
// that Wine put as its first argument for a program of Wine's own, whose
// file lies outside every drive but Z:.
#include "platform/process_list.h"
#include "platform/nocase.h"
#include "platform/posix/pathmap.h"
#include "platform/posix/process_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <optional>
#include <string>

namespace platform {
namespace {

constexpr std::string_view deleted_mark = " (deleted)";

void drop_deleted_mark(std::string& path)
{
    if (path.size() > deleted_mark.size() && path.ends_with(deleted_mark))
        path.resize(path.size() - deleted_mark.size());
}

std::string_view base_name(std::string_view path, char separator)
{
    std::size_t cut = path.rfind(separator);
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool is_absolute_windows_path(std::string_view p)
{
    return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '\\';
}

// Wine's loader and preloader, whatever the build calls them: wine,
// wine64, wine-preloader, wine64-preloader.
bool is_wine_loader(std::string_view exe)
{
    std::string_view name = base_name(exe, '/');
    return name == "wine" || name == "wine64" || (name.starts_with("wine") && name.ends_with("-preloader"));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The start of a small file of the process, at most `cap` bytes.
std::optional<std::string> read_start(int dir, const char* name, std::size_t cap)
{
    Fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::nullopt;
    std::string text(cap, '\0');
    std::size_t have = 0;
    while (have < cap) {
        ssize_t n = ::read(fd.get(), text.data() + have, cap - have);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    text.resize(have);
    return text;
}

// The Windows path of the program a process runs; nullopt when it cannot
// be told (the process ended, denies access, is a kernel thread, or is a
// Wine process whose program is not mapped yet).
std::optional<std::string> program_path(int proc, const char* pid)
{
    Fd dir(::openat(proc, pid, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return std::nullopt;
    char target[PATH_MAX];
    ssize_t n = ::readlinkat(dir.get(), "exe", target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target)
        return std::nullopt;
    std::string exe(target, static_cast<std::size_t>(n));
    drop_deleted_mark(exe);
    if (!is_wine_loader(exe))
        return posix::to_windows(exe);

    std::string name = read_start(dir.get(), "comm", 64).value_or("");
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    Fd maps(::openat(dir.get(), "maps", O_RDONLY | O_CLOEXEC));
    std::string image = maps.get() < 0 ? std::string() : posix::mapped_program(maps.get(), name);
    std::string argv0;
    if (auto line = read_start(dir.get(), "cmdline", 1024)) {
        std::size_t nul = line->find('\0');
        if (nul != std::string::npos && is_absolute_windows_path(std::string_view(*line).substr(0, nul)))
            argv0 = line->substr(0, nul);
    }
    if (image.empty())
        return argv0.empty() ? std::nullopt : std::optional<std::string>(argv0);
    std::string windows = posix::to_windows(image);
    // A program of Wine's own lies in Wine's library directory, which only
    // Z: reaches; Windows knows it by the path that Wine gave it.
    if (!argv0.empty() && starts_with_nocase(windows, "Z:") &&
        equal_nocase(base_name(argv0, '\\'), base_name(image, '/')))
        return argv0;
    return windows;
}

bool is_pid(const char* name)
{
    if (!*name)
        return false;
    for (const char* c = name; *c; ++c)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

class ProcProcessList final : public ProcessList {
public:
    process_search_t search(std::uint32_t, const std::function<bool(std::string_view)>& visit) override
    {
        DIR* proc = ::opendir("/proc");
        if (!proc)
            return process_list_unavailable;
        process_search_t result = process_not_found;
        while (dirent* entry = ::readdir(proc)) {
            if (!is_pid(entry->d_name))
                continue;
            std::optional<std::string> path = program_path(::dirfd(proc), entry->d_name);
            if (path && visit(*path)) {
                result = process_found;
                break;
            }
        }
        ::closedir(proc);
        return result;
    }

    std::string listed_path(std::string_view program) override
    {
        std::optional<posix::host_path_t> host = posix::to_host(program);
        char resolved[PATH_MAX];
        if (!host || !host->exists || !::realpath(host->path.c_str(), resolved))
            return std::string(program);
        return posix::to_windows(resolved);
    }
};

} // namespace

namespace posix {

std::string mapped_program(int maps_fd, std::string_view process_name)
{
    // Read through a small buffer: a Wine process maps some hundreds of files.
    std::string first;
    char buffer[8192];
    std::size_t kept = 0;
    bool overlong = false; // the current line did not fit: skip to its end
    while (true) {
        ssize_t n = ::read(maps_fd, buffer + kept, sizeof buffer - kept);
        if (n <= 0)
            return first;
        std::size_t end = kept + static_cast<std::size_t>(n);
        std::size_t start = 0;
        for (std::size_t nl; (nl = std::string_view(buffer, end).find('\n', start)) != std::string_view::npos;
             start = nl + 1) {
            if (overlong) {
                overlong = false;
                continue;
            }
            // "start-end perms offset dev inode   path": the path follows
            // the fifth field and its padding.
            std::string_view line(buffer + start, nl - start);
            std::size_t pos = 0;
            for (int field = 0; field < 5 && pos != std::string_view::npos; ++field)
                pos = line.find(' ', line.find_first_not_of(' ', pos));
            if (pos != std::string_view::npos)
                pos = line.find_first_not_of(' ', pos);
            if (pos == std::string_view::npos || line[pos] != '/')
                continue;
            std::string path(line.substr(pos));
            drop_deleted_mark(path);
            if (!ends_with_nocase(path, ".exe"))
                continue;
            if (!process_name.empty() && base_name(path, '/').starts_with(process_name))
                return path;
            if (first.empty())
                first = std::move(path);
        }
        kept = end - start;
        if (kept == sizeof buffer) {
            overlong = true;
            kept = 0;
        } else {
            std::memmove(buffer, buffer + start, kept);
        }
    }
}

} // namespace posix

ProcessList& ProcessList::real()
{
    static ProcProcessList instance;
    return instance;
}

} // namespace platform
