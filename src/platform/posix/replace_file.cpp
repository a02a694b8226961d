/*
 * Resolves a Windows path to its host path, fills a scratch file in the same directory, gives it
 * the old file's mode and DOS attribute, syncs it and renames it over the target. A failure once
 * the scratch file exists unlinks it and sets a Win32 error. The cleanup function finds leftovers
 * by name alone, so both functions must build that name alike.
 */
#include "platform/posix/replace_file.h"

#include "platform/files.h"
#include "platform/interrupts.h"
#include "platform/posix/pathmap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace platform::posix {
namespace {

// The process's file-creation mask, read without changing it.
mode_t current_umask()
{
    // umask() reports the mask only by setting a new one, which other threads creating files would
    // feel.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 022;
}

bool fail(std::uint32_t error)
{
    set_last_error(error);
    return false;
}

} // namespace

bool replace_file(std::string_view windows_path, std::string_view data)
{
    auto host = to_host(windows_path);
    if (!host || !host->parent_exists)
        return fail(error_path_not_found);
    const std::string& target = host->path;
    std::size_t slash = target.rfind('/');
    std::string dir = slash == 0 ? "/" : target.substr(0, slash);
    // Same directory, because rename cannot cross file systems: /a/b.txt gives /a/.b.txt.XXXXXX.
    std::string temp = dir + "/." + target.substr(slash + 1) + ".XXXXXX";
    // Ctrl-C meanwhile ends the program once the scratch copy is renamed or gone.
    interrupts_held_t held;
    int fd = mkstemp(temp.data());
    if (fd < 0)
        return fail(errno == ENOSPC ? error_disk_full : error_access_denied);

    bool ok = true;
    std::size_t done = 0;
    while (ok && done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure, so the loop cannot spin.
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    struct stat old {};
    bool had_file = lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    // mkstemp creates with 0600, so the mode is set explicitly; a new file under umask 022 gets
    // 0644.
    mode_t mode = had_file ? (old.st_mode & 07777) : (0666 & ~current_umask());
    ok = ok && fchmod(fd, mode) == 0;
    if (ok && had_file) {
        char attributes[32];
        ssize_t n = getxattr(target.c_str(), "user.DOSATTRIB", attributes, sizeof attributes);
        // Best effort: a missing attribute or a failed copy does not stop the replacement.
        if (n > 0)
            fsetxattr(fd, "user.DOSATTRIB", attributes, static_cast<std::size_t>(n), 0);
    }
    // The data must reach the disk before the rename makes it the target.
    ok = ok && fsync(fd) == 0;
    // Saved because close may overwrite errno.
    int write_errno = errno;
    ::close(fd);
    if (ok && ::rename(temp.c_str(), target.c_str()) == 0)
        return true;
    if (!ok)
        errno = write_errno;
    int e = errno;
    ::unlink(temp.c_str());
    return fail(e == ENOSPC || e == EDQUOT ? error_disk_full : e == EROFS ? error_write_protect : error_access_denied);
}

bool remove_left_replacements(std::string_view windows_path)
{
    auto host = to_host(windows_path);
    if (!host || !host->parent_exists)
        return true;
    const std::string& target = host->path;
    std::size_t slash = target.rfind('/');
    std::string dir = slash == 0 ? "/" : target.substr(0, slash);
    std::string stem = "." + target.substr(slash + 1) + ".";
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return true;
    // Names are gathered first, so the directory does not change while it is read.
    std::vector<std::string> left;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name.size() == stem.size() + 6 && name.substr(0, stem.size()) == stem)
            left.emplace_back(name);
    }
    ::closedir(d);
    bool ok = true;
    // The unlink stands before ok, so one failure does not spare the remaining names.
    for (const auto& name : left)
        ok = (::unlink((dir + "/" + name).c_str()) == 0 || errno == ENOENT) && ok;
    return ok;
}

} // namespace platform::posix
