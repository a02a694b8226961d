// Processes on Linux: the program's Windows path mapped to its host file;
// a Windows program (an "MZ" file) started through Wine, any other
// executable directly. The command line is split as Windows' C runtime
// splits it and handed over as an argument vector: no shell reads it.
#include "platform/process.h"
#include "platform/files.h"
#include "platform/posix/pathmap.h"
#include "platform/posix/hive_store.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

// Handed to posix_spawn in start, so a started program sees this process's environment variables
// as they stand at that moment.
extern char** environ;

namespace platform {
namespace {

// Text behind the calling thread's last failed start. start clears it first, so after a success it
// is empty, and a failure on another thread cannot replace it before last_detail is read.
thread_local std::string t_detail;

constexpr std::uint32_t error_directory = 267; // ERROR_DIRECTORY: the working directory is no directory

// Records the error code and its text together and returns the null process, so that each failing
// check in start can leave with a single return.
process_ptr fail(std::uint32_t error, std::string detail)
{
    set_last_error(error);
    t_detail = std::move(detail);
    return nullptr;
}

// The first executable `name` on $PATH, or empty.
std::string find_on_path(const char* name)
{
    const char* path = std::getenv("PATH");
    // An unset PATH and an empty one both take the default list. Entries are cut off the front one
    // by one, and an empty entry is skipped rather than read as the current directory: "/a::/b"
    // tries /a and then /b.
    std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        std::size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            struct stat st;
            // stat follows symbolic links, so a link to an executable counts. The regular-file
            // test is needed because X_OK also succeeds on a directory that may be searched.
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos)
            return {};
        rest.remove_prefix(colon + 1);
    }
}

// Whether the file starts with the "MZ" of a DOS or Windows executable.
bool is_windows_program(const std::string& host)
{
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char head[2] = {};
    // A file shorter than two bytes fails the length test. One that cannot be opened counts as no
    // Windows program too, which leaves the decision in start to its execute permission.
    bool mz = ::read(fd, head, 2) == 2 && head[0] == 'M' && head[1] == 'Z';
    ::close(fd);
    return mz;
}

std::string signal_text(int sig)
{
    // sigabbrev_np gives the name without its SIG prefix, or null for a number it does not know.
    // Signal 9 reads "ended by signal 9 (SIGKILL)"; an unknown one shows the number alone.
    const char* name = sigabbrev_np(sig);
    return "ended by signal " + std::to_string(sig) + (name ? std::string(" (SIG") + name + ")" : std::string());
}

// A started child, followed by polling. A child can be reaped only once, so wait keeps its status
// in status_ and sets reaped_; exit_code and end_detail answer from those two from then on.
class PosixProcess final : public Process {
public:
    PosixProcess(pid_t pid, bool through_wine) : pid_(pid), through_wine_(through_wine) {}

    process_wait_t wait(std::uint32_t timeout_ms) override
    {
        using clock = std::chrono::steady_clock;
        auto start = clock::now();
        auto deadline = timeout_ms == process_wait_infinite ? clock::time_point::max()
                                                             : start + std::chrono::milliseconds(timeout_ms);
        auto pause = std::chrono::milliseconds(1);
        while (!reaped_) {
            int status = 0;
            // WNOHANG returns 0 while the child runs, which falls through to the deadline test.
            // The child is therefore asked at least once even with a timeout of 0, which is what
            // exit_code relies on.
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                status_ = status;
                break;
            }
            if (r < 0 && errno != EINTR)
                return process_wait_failed;
            if (clock::now() >= deadline)
                return process_timeout;
            // The pause doubles from 1 ms through 2, 4, 8 and 16 to a ceiling of 25 ms, so a short
            // program is noticed quickly and a long one costs little. It is cut to the time left;
            // if the deadline has just passed, the negative span makes sleep_for return at once.
            std::this_thread::sleep_for(std::min<clock::duration>(pause, deadline - clock::now()));
            pause = std::min(pause * 2, std::chrono::milliseconds(25));
        }
        // A Windows program's Wine server outlives it by a few seconds and
        // keeps the prefix's registry in memory meanwhile: the registry
        // changes that follow wait for it, within the same bound.
        if (through_wine_) {
            std::string prefix = posix::wine_prefix();
            while (posix::wine_server_running(prefix) && clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            through_wine_ = false;
        }
        return process_ended;
    }

    bool exit_code(std::uint32_t& code) override
    {
        if (!reaped_ && wait(0) != process_ended)
            return false;
        // Only a normal exit has a code, and Linux keeps its low 8 bits: a program that exits with
        // 259 reports 3. After a signal this returns false and end_detail gives the reason.
        if (WIFEXITED(status_)) {
            code = static_cast<std::uint32_t>(WEXITSTATUS(status_));
            return true;
        }
        return false;
    }

    std::string end_detail() override
    {
        // Does not poll by itself: the answer stays "still running" until wait or exit_code has
        // reaped the child.
        if (!reaped_)
            return "still running";
        if (WIFSIGNALED(status_))
            return signal_text(WTERMSIG(status_));
        return {};
    }

private:
    pid_t pid_;
    bool through_wine_;
    bool reaped_ = false;
    int status_ = 0;
};

class PosixProcesses final : public Processes {
public:
    process_ptr start(std::string_view program, const std::string* command_line,
                      std::string_view directory) override
    {
        t_detail.clear();
        std::string shown(program);
        auto host = posix::to_host(program);
        // A missing file in an existing directory is told apart from a missing directory, as Win32
        // callers expect two different codes.
        if (!host || !host->exists)
            return fail(host && host->parent_exists ? error_file_not_found : error_path_not_found,
                        shown + " does not exist");
        struct stat st;
        if (stat(host->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return fail(error_access_denied, shown + " is not a file");

        std::string dir_host;
        if (!directory.empty()) {
            auto d = posix::to_host(directory);
            struct stat ds;
            if (!d || !d->exists || stat(d->path.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode))
                return fail(error_directory, "the working directory " + std::string(directory) + " does not exist");
            dir_host = d->path;
        }

        std::vector<std::string> args = command_line ? split_command_line(*command_line) : std::vector<std::string>{};
        std::vector<std::string> argv;
        // Decided before any look at the execute bit: Wine reads the program as data, so a Windows
        // file without that bit still starts, while a native one needs it.
        bool through_wine = is_windows_program(host->path);
        std::string executable;
        if (through_wine) {
            executable = find_on_path("wine");
            if (executable.empty())
                return fail(error_bad_exe_format,
                            shown + " is a Windows program and Wine is not installed (no wine on PATH)");
            argv = {executable, host->path};
        } else {
            if (access(host->path.c_str(), X_OK) != 0)
                return fail(error_bad_exe_format, shown + " is neither a Windows program nor executable here");
            executable = host->path;
            argv = {host->path};
        }
        // The first argument is the program's name as the caller wrote it, and the host path
        // already stands in its place. For a Windows program, the line `a.exe /x "b c"` becomes
        // wine, the host path of a.exe, /x and b c. Without a command line nothing is added.
        for (std::size_t i = 1; i < args.size(); ++i)
            argv.push_back(args[i]);

        // These pointers lead into the strings of argv, so argv must not change or go away before
        // posix_spawn returns. The closing null marks the end of the vector.
        std::vector<char*> cargv;
        for (auto& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!dir_host.empty())
            posix_spawn_file_actions_addchdir_np(&actions, dir_host.c_str());
        // No handle of ours reaches the program: a file it inherited would
        // keep our share locks alive.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        pid_t pid = 0;
        // posix_spawn returns its error number instead of setting errno, hence strerror(rc) below.
        // Codes other than ENOENT and EACCES are reported as a bad executable format.
        int rc = posix_spawn(&pid, executable.c_str(), &actions, nullptr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            std::uint32_t e = error_bad_exe_format;
            if (rc == ENOENT)
                e = error_file_not_found;
            else if (rc == EACCES)
                e = error_access_denied;
            return fail(e, shown + " cannot be started: " + strerror(rc));
        }
        return std::make_unique<PosixProcess>(pid, through_wine);
    }

    std::string last_detail() override { return t_detail; }
};

} // namespace

Processes& Processes::real()
{
    static PosixProcesses instance;
    return instance;
}

} // namespace platform
