// Fakes of the file services for any test: a Files that passes everything to
// the real one unless a test changes an answer, and a System with chosen
// drive types.
#pragma once

#include "test_support.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif
#include <string>
#include <thread>

namespace fsutil_test {

class FilesForwarder : public platform::Files {
public:
    FilesForwarder() : inner_(platform::files()) {}
    platform::file_ptr open(std::string_view path, std::uint32_t access, std::uint32_t share,
                            platform::disposition_t disposition, std::uint32_t attributes) override
    {
        return inner_.open(path, access, share, disposition, attributes);
    }
    platform::finder_ptr find_first(std::string_view pattern, platform::find_data_t& first) override
    {
        return inner_.find_first(pattern, first);
    }
    std::uint32_t get_attributes(std::string_view path) override { return inner_.get_attributes(path); }
    bool set_attributes(std::string_view path, std::uint32_t a) override { return inner_.set_attributes(path, a); }
    bool delete_file(std::string_view path) override { return inner_.delete_file(path); }
    bool create_directory(std::string_view path) override { return inner_.create_directory(path); }
    bool remove_directory(std::string_view path) override { return inner_.remove_directory(path); }
    bool takes_new_names(std::string_view path) override { return inner_.takes_new_names(path); }
    bool move_file(std::string_view from, std::string_view to, bool replace) override
    {
        return inner_.move_file(from, to, replace);
    }
    bool copy_file(std::string_view from, std::string_view to, bool fail_if_exists) override
    {
        return inner_.copy_file(from, to, fail_if_exists);
    }
    bool full_path(std::string_view path, std::string& out) override { return inner_.full_path(path, out); }
    bool short_path(std::string_view path, std::string& out) override { return inner_.short_path(path, out); }
    bool get_directory_time(std::string_view path, platform::file_time_t& write) override
    {
        return inner_.get_directory_time(path, write);
    }
    bool set_directory_time(std::string_view path, platform::file_time_t write) override
    {
        return inner_.set_directory_time(path, write);
    }

protected:
    platform::Files& inner_;
};

// Short names as a 9x file system keeps them: a test names the aliases.
class ShortNameFiles : public FilesForwarder {
public:
    std::map<std::string, std::string> aliases; // long last component -> 8.3 alias
    bool short_path(std::string_view path, std::string& out) override
    {
        if (!inner_.short_path(path, out))
            return false;
        std::size_t cut = out.rfind('\\');
        auto it = aliases.find(out.substr(cut + 1));
        if (it != aliases.end())
            out = out.substr(0, cut + 1) + it->second;
        return true;
    }
};

// Drive types by letter; the platform family of the FakeSystem.
class DriveSystem : public testing_support::FakeSystem {
public:
    std::map<char, std::uint32_t> types; // upper-case letter -> drive type
    std::uint32_t cluster = 0;            // bytes per cluster when not 0
    bool disk_free_space(std::string_view root, platform::disk_geometry_t& out) override
    {
        if (!cluster)
            return inner_.disk_free_space(root, out);
        out = {1, cluster, 1000, 2000};
        return true;
    }
    std::uint32_t drive_type(std::string_view root) override
    {
        if (!root.empty()) {
            char c = root[0];
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 32);
            auto it = types.find(c);
            if (it != types.end())
                return it->second;
        }
        return inner_.drive_type(root);
    }
};

// A File that passes everything to another one; fakes override write.
class FileForwarder : public platform::File {
public:
    explicit FileForwarder(platform::file_ptr inner) : inner_(std::move(inner)) {}
    bool read(void* b, std::uint32_t n, std::uint32_t& got) override { return inner_->read(b, n, got); }
    bool write(const void* b, std::uint32_t n, std::uint32_t& put) override { return inner_->write(b, n, put); }
    std::int64_t seek(std::int64_t o, platform::seek_t f) override { return inner_->seek(o, f); }
    std::int64_t size() override { return inner_->size(); }
    bool set_end() override { return inner_->set_end(); }
    bool flush() override { return inner_->flush(); }
    bool get_times(platform::file_time_t* c, platform::file_time_t* a, platform::file_time_t* w) override
    {
        return inner_->get_times(c, a, w);
    }
    bool set_times(const platform::file_time_t* c, const platform::file_time_t* a,
                   const platform::file_time_t* w) override
    {
        return inner_->set_times(c, a, w);
    }
    bool identity(platform::file_identity_t& out) override { return inner_->identity(out); }

protected:
    platform::file_ptr inner_;
};

// Files whose new files opened for writing (not a test open of an existing
// file) write through `wrap`.
class WrappingFiles : public FilesForwarder {
public:
    std::function<platform::file_ptr(platform::file_ptr)> wrap;
    platform::file_ptr open(std::string_view path, std::uint32_t access, std::uint32_t share,
                            platform::disposition_t disposition, std::uint32_t attributes) override
    {
        platform::file_ptr f = inner_.open(path, access, share, disposition, attributes);
        if (f && wrap && (access & platform::access_write) &&
            (disposition == platform::create_always || disposition == platform::create_new))
            return wrap(std::move(f));
        return f;
    }
};

// Files that refuse as a system's permissions do, where a real refusal
// cannot be had (the Windows build, which runs without Linux's tools): a
// file that may not be written, answering its open with `error`; folders
// that take no new names (creating, deleting or moving into or out of them
// is denied).
class RefusingFiles : public FilesForwarder {
public:
    std::map<std::string, std::uint32_t> refused_writes; // upper-case path -> the open's error
    std::vector<std::string> closed_folders;             // upper-case paths

    static std::string upper(std::string_view s)
    {
        std::string out(s);
        for (char& c : out)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 32);
        return out;
    }
    bool in_closed_folder(std::string_view path) const
    {
        std::string p = upper(path);
        std::size_t cut = p.rfind('\\');
        if (cut == std::string::npos)
            return false;
        p.resize(cut);
        return std::find(closed_folders.begin(), closed_folders.end(), p) != closed_folders.end();
    }
    bool refuse(std::uint32_t error) const
    {
        platform::set_last_error(error);
        return false;
    }
    platform::file_ptr open(std::string_view path, std::uint32_t access, std::uint32_t share,
                            platform::disposition_t disposition, std::uint32_t attributes) override
    {
        bool exists = inner_.get_kind(path) != platform::invalid_attributes;
        auto it = refused_writes.find(upper(path));
        if (exists && it != refused_writes.end() && (access & platform::access_write)) {
            platform::set_last_error(it->second);
            return nullptr;
        }
        if (!exists && disposition != platform::open_existing && disposition != platform::truncate_existing &&
            in_closed_folder(path)) {
            platform::set_last_error(platform::error_access_denied);
            return nullptr;
        }
        return inner_.open(path, access, share, disposition, attributes);
    }
    bool delete_file(std::string_view path) override
    {
        auto it = refused_writes.find(upper(path));
        if (it != refused_writes.end())
            return refuse(it->second);
        return in_closed_folder(path) ? refuse(platform::error_access_denied) : inner_.delete_file(path);
    }
    bool create_directory(std::string_view path) override
    {
        return in_closed_folder(path) ? refuse(platform::error_access_denied) : inner_.create_directory(path);
    }
    bool takes_new_names(std::string_view path) override
    {
        return in_closed_folder(std::string(path) + "\\x") ? refuse(platform::error_access_denied)
                                                            : inner_.takes_new_names(path);
    }
    bool move_file(std::string_view from, std::string_view to, bool replace) override
    {
        if (refused_writes.count(upper(from)) || refused_writes.count(upper(to)) || in_closed_folder(from) ||
            in_closed_folder(to))
            return refuse(platform::error_access_denied);
        return inner_.move_file(from, to, replace);
    }
};

#ifndef _WIN32
// Makes a file or folder immutable (chattr +i) for the object's life.
// That needs root and a file system that keeps the flag (ext4 does, tmpfs
// does not); why() says what stood in the way when it could not be done.
class Immutable {
public:
    // `path`: a Z: path, or a host path.
    explicit Immutable(const std::string& path)
        : host_(path.rfind('/', 0) == 0 ? path : testing_support::host_path(path))
    {
        int fd = ::open(host_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        int flags = 0;
        if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
            why_ = std::string("the file system keeps no file flags: ") + std::strerror(errno);
        } else {
            flags |= FS_IMMUTABLE_FL;
            if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
                why_ = std::string("the immutable flag cannot be set here (it needs root and a file system that "
                                   "keeps it, such as ext4): ") +
                       std::strerror(errno);
            else
                done_ = true;
        }
        if (fd >= 0)
            ::close(fd);
    }
    ~Immutable()
    {
        if (!done_)
            return;
        int fd = ::open(host_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0)
            ::close(fd);
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    bool done() const { return done_; }
    const std::string& why() const { return why_; }

private:
    std::string host_;
    std::string why_;
    bool done_ = false;
};
#endif

// A second process that holds a file open for writing, shared with nobody,
// until the test lets it go.
class HeldOpen {
public:
    // Held for writing, shared with nobody; with `share_read`, others may
    // still read it (as a running program's own files).
    HeldOpen(const testing_support::TempDir& dir, const std::string& file, bool share_read = false);
    ~HeldOpen() { release(); }
    bool ready() const { return ready_; }
    // Why it is not ready: the helper's command and how it ended.
    const std::string& why() const { return why_; }
    void release();

private:
    std::string release_flag_, why_;
    std::thread runner_;
    std::atomic<int> exit_code_{-1};
    std::atomic<bool> ended_{false};
    bool ready_ = false;
};

} // namespace fsutil_test
