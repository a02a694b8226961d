// The running processes as the patcher asks about them: the executable path
// of each, in Windows form. win32/ loads the family's interface by name for
// each question (the process-status library on the NT family, ToolHelp on
// the 9x family) and releases it afterwards, so that the program starts on
// systems that lack either; posix/ reads /proc, where a Wine process is seen
// by its Windows image rather than by the Wine loader that runs it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/service.h"

namespace platform {

enum process_search_t : std::uint32_t {
    process_found = 0,       // `visit` accepted a process
    process_not_found = 1,   // the list was walked; no process was accepted
    process_list_unavailable = 2, // no list: a library, function or enumeration failed
};

class ProcessList {
public:
    virtual ~ProcessList() = default;
    static ProcessList& real();

    // Calls `visit` with the executable path of each running process whose
    // path can be read, in the system's order, until it returns true. The
    // list comes from the interface of the family that `platform_id` names
    // (platform_nt; any other value is the 9x family). Processes that cannot
    // be opened or read, or that end during the walk, are skipped.
    virtual process_search_t search(std::uint32_t platform_id,
                                    const std::function<bool(std::string_view path)>& visit) = 0;

    // The path by which search() shows a running `program` (a Windows
    // path): the path itself on Windows; on Linux the program file's path
    // with its links resolved, as /proc shows it, or the path itself when
    // there is no such file.
    virtual std::string listed_path(std::string_view program) { return std::string(program); }
};

inline ProcessList& process_list() { return Service<ProcessList>::get(); }

} // namespace platform
