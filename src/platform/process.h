// Processes: starting a program with a command line and a working directory,
// waiting for it with a bound, and reading its exit code. win32/ calls
// CreateProcessA; posix/ maps the program's Windows path to its host file and
// starts it directly, or through Wine for a Windows program. No shell stands
// in between, so a command line's text is only ever arguments.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service.h"

namespace platform {

// Win32 error numbers of process creation (the file errors are in files.h).
enum : std::uint32_t {
    error_bad_exe_format = 193, // not a program this system can start
};

enum process_wait_t : std::uint32_t {
    process_ended = 0,
    process_timeout = 1, // the bound passed; the program runs on
    process_wait_failed = 2,
};
inline constexpr std::uint32_t process_wait_infinite = 0xFFFFFFFFu;

// A started program. Destroying the object lets the program run on.
class Process {
public:
    virtual ~Process() = default;
    // WaitForSingleObject on the process: at most `timeout_ms` milliseconds.
    virtual process_wait_t wait(std::uint32_t timeout_ms) = 0;
    // GetExitCodeProcess once it has ended. False while it runs, and where
    // the system has no exit code to give (a Linux program ended by a
    // signal); end_detail() then says how it ended.
    virtual bool exit_code(std::uint32_t& code) = 0;
    virtual std::string end_detail() { return {}; }
};
using process_ptr = std::unique_ptr<Process>;

class Processes {
public:
    virtual ~Processes() = default;
    static Processes& real();

    // CreateProcessA with `program` as the application and `command_line`
    // (its first element names the program, as Windows expects; none: the
    // program alone), started in `directory` (empty: the caller's), shown
    // normally, at normal priority, inheriting no handles. Null on failure,
    // with last_error() set (error_file_not_found for a missing program,
    // error_bad_exe_format for one that cannot be started here) and
    // last_detail() saying more where there is more to say.
    virtual process_ptr start(std::string_view program, const std::string* command_line,
                              std::string_view directory) = 0;
    // A longer account of the calling thread's last failure to start a
    // program (Wine is not installed, say); empty otherwise.
    virtual std::string last_detail() { return {}; }
};

inline Processes& processes() { return Service<Processes>::get(); }

// A Processes that passes every call to the one installed before it: fakes
// derive from it and override only what they change.
class ProcessesForwarder : public Processes {
public:
    ProcessesForwarder() : inner_(processes()) {}
    explicit ProcessesForwarder(Processes& inner) : inner_(inner) {}
    process_ptr start(std::string_view program, const std::string* command_line, std::string_view directory) override
    {
        return inner_.start(program, command_line, directory);
    }
    std::string last_detail() override { return inner_.last_detail(); }

protected:
    Processes& inner_;
};

// A Windows command line split into its arguments the way the C runtime
// and CommandLineToArgvW do it: the first (the program) runs to the next
// blank, or between double quotes, without escapes; after it, blanks
// separate, double quotes group, 2n backslashes before a double quote
// stand for n (the quote groups), 2n+1 for n and a literal quote, a
// doubled quote inside a group for one quote, other backslashes for
// themselves.
std::vector<std::string> split_command_line(std::string_view line);

} // namespace platform
