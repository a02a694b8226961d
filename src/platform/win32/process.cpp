// Processes through the Win32 API.
#include "platform/process.h"
#include "platform/files.h"
#include "platform/nocase.h"

#include <windows.h>

#include <vector>

namespace platform {
namespace {

// Describes the last failed start() on this thread. Each start() clears it first, and
// last_detail() called on another thread does not see it.
thread_local std::string t_detail;

class Win32Process final : public Process {
public:
    explicit Win32Process(HANDLE process) : process_(process) {}
    // Closing the handle does not end the process, which runs on by itself.
    ~Win32Process() override { CloseHandle(process_); }

    process_wait_t wait(std::uint32_t timeout_ms) override
    {
        switch (WaitForSingleObject(process_, timeout_ms)) {
        case WAIT_OBJECT_0: return process_ended;
        case WAIT_TIMEOUT: return process_timeout;
        default: return process_wait_failed;
        }
    }

    bool exit_code(std::uint32_t& code) override
    {
        // STILL_ACTIVE is also an exit code a program may choose: ask the
        // handle whether it has ended.
        if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0)
            return false;
        DWORD c = 0;
        if (!GetExitCodeProcess(process_, &c))
            return false;
        code = c;
        return true;
    }

private:
    HANDLE process_;
};

class Win32Processes final : public Processes {
public:
    process_ptr start(std::string_view program, const std::string* command_line,
                      std::string_view directory) override
    {
        t_detail.clear();
        std::string app(program), dir(directory);
        // The system hands a batch file's command line to the command
        // interpreter, which would read these characters of an argument as
        // commands of its own.
        if (command_line && (ends_with_nocase(app, ".bat") || ends_with_nocase(app, ".cmd")) &&
            command_line->find_first_of("&|<>^%!\r\n") != std::string::npos) {
            set_last_error(error_invalid_parameter);
            t_detail = app + " is a batch file, and its arguments hold characters that the command interpreter "
                             "would read as commands";
            return nullptr;
        }
        // CreateProcessA takes the command line as a writable buffer, so the const string is
        // copied and given its NUL. With a null `command_line`, Windows uses the program path as
        // the command line.
        std::vector<char> line;
        if (command_line) {
            line.assign(command_line->begin(), command_line->end());
            line.push_back('\0');
        }
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // The child inherits no handles. An empty `directory` becomes null, which starts it in the
        // caller's current directory.
        if (!CreateProcessA(app.c_str(), command_line ? line.data() : nullptr, nullptr, nullptr, FALSE,
                            NORMAL_PRIORITY_CLASS, nullptr, dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
            // Fetched before the message is built, since the allocations there could change the
            // last error.
            DWORD e = GetLastError();
            set_last_error(e);
            t_detail = app + " cannot be started (error " + std::to_string(e) + ")";
            return nullptr;
        }
        // Only the process handle is needed for waiting and the exit code. The thread handle would
        // leak if left open, and closing it does not stop the thread.
        CloseHandle(pi.hThread);
        return std::make_unique<Win32Process>(pi.hProcess);
    }

    std::string last_detail() override { return t_detail; }
};

} // namespace

Processes& Processes::real()
{
    static Win32Processes instance;
    return instance;
}

} // namespace platform
