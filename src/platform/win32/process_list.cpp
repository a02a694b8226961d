// The process list through the Win32 API: PSAPI on the NT family, ToolHelp
// on the 9x family, both loaded by name for each search.
#include "platform/win32/process_list.h"
#include "platform/system.h"

#include <windows.h>

#include <cstring>

namespace platform::win32 {
namespace {

class SystemLoader final : public Loader {
public:
    void* load(const char* library) override { return LoadLibraryA(library); }
    void* function(void* library, const char* name) override
    {
        return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
    }
    void release(void* library) override { FreeLibrary(static_cast<HMODULE>(library)); }
};

// The library for the length of one search, released on every path.
class Library {
public:
    Library(Loader& loader, const char* name) : loader_(loader), handle_(loader.load(name)) {}
    ~Library()
    {
        if (handle_)
            loader_.release(handle_);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    explicit operator bool() const { return handle_ != nullptr; }

    // Finds `name` as a function of type F; false (and `out` null) when missing.
    template <class F>
    bool get(const char* name, F& out)
    {
        void* p = handle_ ? loader_.function(handle_, name) : nullptr;
        out = reinterpret_cast<F>(p);
        return p != nullptr;
    }

private:
    Loader& loader_;
    void* handle_;
};

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle()
    {
        if (h_ && h_ != INVALID_HANDLE_VALUE)
            CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

// The process-status library's functions, declared here: the library is
// loaded at run time, never linked.
using enum_processes_t = BOOL(WINAPI*)(DWORD*, DWORD, DWORD*);
using enum_process_modules_t = BOOL(WINAPI*)(HANDLE, HMODULE*, DWORD, DWORD*);
using get_module_base_name_t = DWORD(WINAPI*)(HANDLE, HMODULE, LPSTR, DWORD);
using get_module_file_name_ex_t = DWORD(WINAPI*)(HANDLE, HMODULE, LPSTR, DWORD);

// ToolHelp's process entry as the 9x family lays it out: 296 bytes.
struct process_entry_t {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    char szExeFile[MAX_PATH];
};
static_assert(sizeof(void*) != 4 || sizeof(process_entry_t) == 296);

using create_snapshot_t = HANDLE(WINAPI*)(DWORD, DWORD);
using process_walk_t = BOOL(WINAPI*)(HANDLE, process_entry_t*);

constexpr DWORD max_processes = 1024;
constexpr DWORD query_and_read = 0x410; // PROCESS_QUERY_INFORMATION | PROCESS_VM_READ
constexpr DWORD snapshot_all = 0xF;     // heap list, processes, threads, modules

class Win32ProcessList final : public ProcessList {
public:
    explicit Win32ProcessList(Loader& loader) : loader_(loader) {}

    process_search_t search(std::uint32_t platform_id,
                            const std::function<bool(std::string_view)>& visit) override
    {
        return platform_id == platform_nt ? search_nt(visit) : search_9x(visit);
    }

private:
    process_search_t search_nt(const std::function<bool(std::string_view)>& visit)
    {
        Library psapi(loader_, "Psapi.dll");
        enum_processes_t enum_processes;
        enum_process_modules_t enum_modules;
        get_module_base_name_t base_name;
        get_module_file_name_ex_t file_name;
        if (!psapi || !psapi.get("EnumProcesses", enum_processes) ||
            !psapi.get("EnumProcessModules", enum_modules) || !psapi.get("GetModuleBaseNameA", base_name) ||
            !psapi.get("GetModuleFileNameExA", file_name))
            return process_list_unavailable;
        DWORD ids[max_processes];
        DWORD bytes = 0;
        if (!enum_processes(ids, sizeof ids, &bytes))
            return process_list_unavailable;
        DWORD count = bytes / sizeof(DWORD);
        if (count > max_processes)
            count = max_processes;
        for (DWORD i = 0; i < count; ++i) {
            Handle process(OpenProcess(query_and_read, FALSE, ids[i]));
            if (!process.get())
                continue;
            HMODULE module = nullptr;
            DWORD needed = 0;
            if (!enum_modules(process.get(), &module, sizeof module, &needed))
                continue;
            char path[MAX_PATH];
            SetLastError(ERROR_SUCCESS);
            DWORD n = file_name(process.get(), module, path, MAX_PATH);
            // A cut path is not the process's path: skip it rather than
            // compare what is left (newer systems cut with a NUL and say so
            // in the last error; older ones fill the buffer without a NUL).
            if (n == 0 || n >= MAX_PATH || GetLastError() == ERROR_INSUFFICIENT_BUFFER)
                continue;
            if (visit(std::string_view(path, n)))
                return process_found;
        }
        return process_not_found;
    }

    process_search_t search_9x(const std::function<bool(std::string_view)>& visit)
    {
        Library kernel(loader_, "kernel32.dll");
        create_snapshot_t create_snapshot;
        process_walk_t first, next;
        void* module_first;
        void* module_next;
        if (!kernel || !kernel.get("CreateToolhelp32Snapshot", create_snapshot) ||
            !kernel.get("Process32First", first) || !kernel.get("Process32Next", next) ||
            !kernel.get("Module32First", module_first) || !kernel.get("Module32Next", module_next))
            return process_list_unavailable;
        Handle snapshot(create_snapshot(snapshot_all, 0));
        if (snapshot.get() == INVALID_HANDLE_VALUE || !snapshot.get())
            return process_list_unavailable;
        process_entry_t entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = first(snapshot.get(), &entry); more; more = next(snapshot.get(), &entry)) {
            std::size_t n = strnlen(entry.szExeFile, sizeof entry.szExeFile);
            if (n < sizeof entry.szExeFile && visit(std::string_view(entry.szExeFile, n)))
                return process_found;
            entry.dwSize = sizeof entry;
        }
        return process_not_found;
    }

    Loader& loader_;
};

} // namespace

Loader& system_loader()
{
    static SystemLoader instance;
    return instance;
}

std::unique_ptr<ProcessList> make_process_list(Loader& loader) { return std::make_unique<Win32ProcessList>(loader); }

} // namespace platform::win32

namespace platform {

ProcessList& ProcessList::real()
{
    static std::unique_ptr<ProcessList> instance = win32::make_process_list(win32::system_loader());
    return *instance;
}

} // namespace platform
