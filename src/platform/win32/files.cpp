// Files and directories through the Win32 API itself.
#include "platform/files.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>

namespace platform {
namespace {

// The high half is widened before the shift, because shifting a 32-bit DWORD by 32 is undefined.
// High 1 and low 5 give 4294967301.
file_time_t from_ft(const FILETIME& ft) { return (static_cast<file_time_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }
FILETIME to_ft(file_time_t t)
{
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(t);
    ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
    return ft;
}

// Win32 wants NUL-terminated strings; string_views are not.
std::string z(std::string_view s) { return std::string(s); }

// Copies the calling thread's Win32 error into the platform layer's own last error. It has to come
// before any other API call, which could replace the value.
void sync_error() { set_last_error(GetLastError()); }

class Win32File final : public File {
public:
    explicit Win32File(HANDLE h) : h_(h) {}
    ~Win32File() override { CloseHandle(h_); }

    bool read(void* buffer, std::uint32_t n, std::uint32_t& got) override
    {
        DWORD r = 0;
        BOOL ok = ReadFile(h_, buffer, n, &r, nullptr);
        got = r;
        if (!ok)
            sync_error();
        return ok;
    }
    bool write(const void* buffer, std::uint32_t n, std::uint32_t& put) override
    {
        DWORD w = 0;
        BOOL ok = WriteFile(h_, buffer, n, &w, nullptr);
        put = w;
        if (!ok)
            sync_error();
        return ok;
    }
    std::int64_t seek(std::int64_t offset, seek_t from) override
    {
        LONG high = static_cast<LONG>(offset >> 32);
        SetLastError(0);
        DWORD low = SetFilePointer(h_, static_cast<LONG>(offset & 0xFFFFFFFF), &high, from);
        if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
            sync_error();
            return -1;
        }
        return (static_cast<std::int64_t>(high) << 32) | low;
    }
    std::int64_t size() override
    {
        DWORD high = 0;
        SetLastError(0);
        DWORD low = GetFileSize(h_, &high);
        if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
            sync_error();
            return -1;
        }
        return (static_cast<std::int64_t>(high) << 32) | low;
    }
    bool set_end() override { return SetEndOfFile(h_) || (sync_error(), false); }
    bool flush() override { return FlushFileBuffers(h_) || (sync_error(), false); }
    bool get_times(file_time_t* creation, file_time_t* access, file_time_t* write) override
    {
        FILETIME c, a, w;
        if (!GetFileTime(h_, &c, &a, &w)) {
            sync_error();
            return false;
        }
        if (creation)
            *creation = from_ft(c);
        if (access)
            *access = from_ft(a);
        if (write)
            *write = from_ft(w);
        return true;
    }
    bool set_times(const file_time_t* creation, const file_time_t* access, const file_time_t* write) override
    {
        FILETIME c, a, w;
        if (creation && *creation)
            c = to_ft(*creation);
        if (access && *access)
            a = to_ft(*access);
        if (write && *write)
            w = to_ft(*write);
        BOOL ok = SetFileTime(h_, creation && *creation ? &c : nullptr, access && *access ? &a : nullptr,
                              write && *write ? &w : nullptr);
        if (!ok)
            sync_error();
        return ok;
    }
    bool identity(file_identity_t& out) override
    {
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(h_, &info)) {
            sync_error();
            return false;
        }
        out.volume = info.dwVolumeSerialNumber;
        out.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        return true;
    }

private:
    HANDLE h_;
};

// Shared by find_first() and next(), so the first entry and the later ones are filled alike.
void fill(const WIN32_FIND_DATAA& w, find_data_t& d)
{
    d.attributes = w.dwFileAttributes;
    d.creation_time = from_ft(w.ftCreationTime);
    d.access_time = from_ft(w.ftLastAccessTime);
    d.write_time = from_ft(w.ftLastWriteTime);
    d.size = (static_cast<std::uint64_t>(w.nFileSizeHigh) << 32) | w.nFileSizeLow;
    d.name = w.cFileName;
    d.short_name = w.cAlternateFileName;
}

// Continues a search whose first entry find_first() has already delivered, so next() starts with
// the second. The end of the listing also returns false, with ERROR_NO_MORE_FILES as the last
// error.
class Win32Finder final : public Finder {
public:
    explicit Win32Finder(HANDLE h) : h_(h) {}
    ~Win32Finder() override { FindClose(h_); }
    bool next(find_data_t& data) override
    {
        WIN32_FIND_DATAA w;
        if (!FindNextFileA(h_, &w)) {
            sync_error();
            return false;
        }
        fill(w, data);
        return true;
    }

private:
    HANDLE h_;
};

class Win32Files final : public Files {
public:
    file_ptr open(std::string_view path, std::uint32_t access, std::uint32_t share, disposition_t disposition,
                  std::uint32_t attributes) override
    {
        DWORD acc = ((access & access_read) ? GENERIC_READ : 0) | ((access & access_write) ? GENERIC_WRITE : 0);
        DWORD sh = ((share & share_read) ? FILE_SHARE_READ : 0) | ((share & share_write) ? FILE_SHARE_WRITE : 0) |
                   ((share & share_delete) ? FILE_SHARE_DELETE : 0);
        HANDLE h = CreateFileA(z(path).c_str(), acc, sh, nullptr, disposition, attributes, nullptr);
        sync_error();
        if (h == INVALID_HANDLE_VALUE)
            return nullptr;
        return std::make_unique<Win32File>(h);
    }
    finder_ptr find_first(std::string_view pattern, find_data_t& first) override
    {
        WIN32_FIND_DATAA w;
        HANDLE h = FindFirstFileA(z(pattern).c_str(), &w);
        sync_error();
        if (h == INVALID_HANDLE_VALUE)
            return nullptr;
        fill(w, first);
        return std::make_unique<Win32Finder>(h);
    }
    std::uint32_t get_attributes(std::string_view path) override
    {
        DWORD a = GetFileAttributesA(z(path).c_str());
        sync_error();
        return a;
    }
    bool set_attributes(std::string_view path, std::uint32_t attributes) override
    {
        BOOL ok = SetFileAttributesA(z(path).c_str(), attributes);
        sync_error();
        return ok;
    }
    bool delete_file(std::string_view path) override
    {
        BOOL ok = DeleteFileA(z(path).c_str());
        sync_error();
        return ok;
    }
    bool create_directory(std::string_view path) override
    {
        BOOL ok = CreateDirectoryA(z(path).c_str(), nullptr);
        sync_error();
        return ok;
    }
    // The directory opened with the rights that adding and removing names
    // need: the open checks them against its security, and nothing changes.
    bool takes_new_names(std::string_view path) override
    {
        HANDLE h = CreateFileA(z(path).c_str(), FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        sync_error();
        if (h == INVALID_HANDLE_VALUE)
            return false;
        CloseHandle(h);
        return true;
    }
    // A folder opens as a handle only with backup semantics (the NT family;
    // the 9x family refuses, and its folders keep the time they get).
    bool get_directory_time(std::string_view path, file_time_t& write) override
    {
        HANDLE h = CreateFileA(z(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        sync_error();
        if (h == INVALID_HANDLE_VALUE)
            return false;
        FILETIME w;
        BOOL ok = GetFileTime(h, nullptr, nullptr, &w);
        if (!ok)
            sync_error();
        CloseHandle(h);
        if (ok)
            write = from_ft(w);
        return ok;
    }
    bool set_directory_time(std::string_view path, file_time_t write) override
    {
        HANDLE h = CreateFileA(z(path).c_str(), FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        sync_error();
        if (h == INVALID_HANDLE_VALUE)
            return false;
        FILETIME w = to_ft(write);
        BOOL ok = SetFileTime(h, nullptr, nullptr, &w);
        if (!ok)
            sync_error();
        CloseHandle(h);
        return ok;
    }
    bool remove_directory(std::string_view path) override
    {
        BOOL ok = RemoveDirectoryA(z(path).c_str());
        sync_error();
        return ok;
    }
    bool create_hard_link(std::string_view link, std::string_view existing) override
    {
        BOOL ok = CreateHardLinkA(z(link).c_str(), z(existing).c_str(), nullptr);
        sync_error();
        return ok;
    }
    bool move_file(std::string_view from, std::string_view to, bool replace) override
    {
        BOOL ok = MoveFileExA(z(from).c_str(), z(to).c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0);
        if (!ok && GetLastError() == ERROR_NOT_SAME_DEVICE)
            ok = MoveFileExA(z(from).c_str(), z(to).c_str(),
                             MOVEFILE_COPY_ALLOWED | (replace ? MOVEFILE_REPLACE_EXISTING : 0));
        sync_error();
        return ok;
    }
    bool copy_file(std::string_view from, std::string_view to, bool fail_if_exists) override
    {
        BOOL ok = CopyFileA(z(from).c_str(), z(to).c_str(), fail_if_exists);
        sync_error();
        return ok;
    }
    bool full_path(std::string_view path, std::string& out) override
    {
        char buf[MAX_PATH];
        char* part = nullptr;
        DWORD n = GetFullPathNameA(z(path).c_str(), sizeof buf, buf, &part);
        sync_error();
        if (n == 0 || n >= sizeof buf) {
            if (n >= sizeof buf)
                set_last_error(ERROR_FILENAME_EXCED_RANGE);
            return false;
        }
        out.assign(buf, n);
        return true;
    }
    bool short_path(std::string_view path, std::string& out) override
    {
        char buf[MAX_PATH];
        DWORD n = GetShortPathNameA(z(path).c_str(), buf, sizeof buf);
        sync_error();
        if (n == 0 || n >= sizeof buf)
            return false;
        out.assign(buf, n);
        return true;
    }
    bool move_at_restart(std::string_view from, std::string_view to, bool replace) override
    {
        std::string f = z(from), t = z(to);
        DWORD flags = MOVEFILE_DELAY_UNTIL_REBOOT | (replace && !t.empty() ? MOVEFILE_REPLACE_EXISTING : 0);
        if (MoveFileExA(f.c_str(), t.empty() ? nullptr : t.c_str(), flags))
            return true;
        sync_error();
        return false;
    }
};

} // namespace

Files& Files::real()
{
    static Win32Files instance;
    return instance;
}

// Paths are already in Windows form here, so both conversions return plain copies.
std::string path_from_command_line(std::string_view arg) { return std::string(arg); }
std::string path_for_display(std::string_view windows_path) { return std::string(windows_path); }

// In text mode the C runtime would write each line feed as CR LF and so change binary output.
void use_binary_stdout() { _setmode(_fileno(stdout), _O_BINARY); }

// _isatty answers nonzero for any character device, not just for a console.
bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

} // namespace platform
