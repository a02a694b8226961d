// Files and directories on the host, with Windows' answers: Win32 error
// numbers, the read-only attribute enforced even for root, and share modes
// enforced between processes through open-file-description locks.
#include "platform/files.h"
#include "platform/pending_renames.h"
#include "platform/posix/name_index.h"
#include "platform/time.h"
#include "platform/posix/pathmap.h"
#include "platform/posix/wildcard.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

namespace platform {
namespace {

using posix::host_path_t;

// Only ENOENT looks at `parent_exists`: a missing file and a missing directory are one errno but
// two Win32 errors. An errno without a case of its own ends as access denied, so a caller that
// needs a finer answer has to test errno before calling this, as create_directory() and
// create_unnamed() do.
std::uint32_t error_from_errno(int e, bool parent_exists = true)
{
    switch (e) {
    case ENOENT: return parent_exists ? error_file_not_found : error_path_not_found;
    case ENOTDIR: return error_path_not_found;
    case EACCES:
    case EPERM:
    case EISDIR: return error_access_denied;
    case EEXIST: return error_file_exists;
    case ENOSPC:
    case EDQUOT: return error_disk_full;
    case EROFS: return error_write_protect;
    case ENAMETOOLONG: return error_filename_exceed_range;
    case ENOTEMPTY: return error_dir_not_empty;
    case EBUSY:
    case ETXTBSY: return error_sharing_violation;
    case ENOMEM: return error_not_enough_memory;
    default: return error_access_denied;
    }
}

// Always returns false, so a method can end with `return fail(e)` or with `call == 0 || fail(e)`,
// where the error is set only when the call did not succeed.
bool fail(std::uint32_t error)
{
    set_last_error(error);
    return false;
}

// Resolves a Windows path, setting the Win32 error when it has no host meaning.
std::optional<host_path_t> resolve(std::string_view path, posix::name_lookup_t& lookup)
{
    // An empty path is refused before the lookup, with the same error as a path that has no host
    // form. Callers only pass the empty result on, since the last error is already set here.
    if (path.empty()) {
        set_last_error(error_path_not_found);
        return std::nullopt;
    }
    auto host = posix::to_host(path, lookup);
    if (!host)
        set_last_error(error_path_not_found);
    return host;
}

std::optional<host_path_t> resolve(std::string_view path)
{
    // A lookup for this one path. move_file() passes its own instead, so that both of its paths
    // are resolved with the same one.
    posix::name_lookup_t lookup;
    return resolve(path, lookup);
}

// The host path of a name about to be made: none, with the error set, where
// the path has no host meaning, the name is taken in any case (`taken`) or
// its directory is missing.
std::optional<host_path_t> resolve_new(std::string_view path, std::uint32_t taken)
{
    auto host = resolve(path);
    if (!host)
        return std::nullopt;
    // One test covers both refusals, and a taken name wins over a missing directory. `taken`
    // differs by caller: create_directory() wants error_already_exists, name_unnamed() wants
    // error_file_exists.
    if (host->exists || !host->parent_exists) {
        set_last_error(host->exists ? taken : error_path_not_found);
        return std::nullopt;
    }
    return host;
}

// The lookup's own lstat where it made one, else a new call.
bool lstat_of(const host_path_t& host, struct stat& st)
{
    // Data kept from the lookup saves a system call but is as old as the lookup. When this returns
    // false `st` may be untouched, so callers must not read it without having cleared it first.
    if (host.have_lstat) {
        st = host.lstat_data;
        return true;
    }
    return host.exists && lstat(host.path.c_str(), &st) == 0;
}

// The same, following a symbolic link as stat() does.
bool stat_of(const host_path_t& host, struct stat& st)
{
    // The lookup's data describes the name itself. For anything but a link that equals what stat()
    // would give; for a link the target has to be asked, and a link that leads nowhere gives
    // false.
    if (host.have_lstat && !S_ISLNK(host.lstat_data.st_mode)) {
        st = host.lstat_data;
        return true;
    }
    return host.exists && stat(host.path.c_str(), &st) == 0;
}

// The host path of what stands at `path`, with its lstat; none, with the
// error set, where nothing does.
std::optional<host_path_t> standing(std::string_view path, struct stat& st)
{
    auto host = resolve(path);
    if (!host)
        return std::nullopt;
    if (!lstat_of(*host, st)) {
        set_last_error(host->parent_exists ? error_file_not_found : error_path_not_found);
        return std::nullopt;
    }
    return host;
}

file_time_t to_file_time(const timespec& ts) { return file_time_from_unix(ts.tv_sec, ts.tv_nsec); }

// A file time counts in ticks of 100 ns, hence the factor: 1,234,567 ticks past the second become
// 123,456,700 ns. Whatever a host time holds below 100 ns cannot be expressed in a file time.
timespec from_file_time(file_time_t t)
{
    timespec ts;
    ts.tv_sec = static_cast<time_t>(unix_seconds(t));
    ts.tv_nsec = static_cast<long>(ticks_past_second(t) * 100);
    return ts;
}

// --- share modes -----------------------------------------------------------
// Every open holds shared locks on bytes far beyond any real data: one byte
// per access it has and one per access it denies to others. An open conflicts
// when another description holds a byte that forbids it.
constexpr off_t lock_base = LLONG_MAX - 16;
// Each value is both the offset of the lock byte from lock_base and the bit number in the masks
// below. Every process using these files must agree on them, and hold() loops over exactly five.
enum lock_byte : off_t { has_read = 0, has_write = 1, deny_read = 2, deny_write = 3, deny_delete = 4 };

// Asks whether a write lock could be placed on the byte. A write lock conflicts with the shared
// locks that hold() takes, so any holder shows up, while locks of this same open file description
// are not reported. The call only asks; it places nothing.
bool held_by_other(int fd, lock_byte b)
{
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = lock_base + b;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0)
        return false;
    return fl.l_type != F_UNLCK;
}

// Turns a lock byte into its place in a mask: deny_write is 3, so its bit is 8.
constexpr std::uint32_t bit(lock_byte b) { return 1u << b; }

// Holds every byte of `mask`, one call per run of neighbouring bytes.
void hold(int fd, std::uint32_t mask)
{
    // For a mask of 0x19 (bytes 0, 3 and 4) this makes two calls: one byte at offset 0, then two
    // bytes at offset 3. The inner loop leaves `b` just past the run, so the outer one goes on
    // from there.
    for (off_t b = 0; b < 5;) {
        if (!(mask & (1u << b))) {
            ++b;
            continue;
        }
        off_t first = b;
        while (b < 5 && (mask & (1u << b)))
            ++b;
        struct flock fl {};
        // Shared locks let any number of opens hold the same byte, so two readers do not collide
        // by merely existing. A shared lock needs a descriptor open for reading, which is why
        // open() goes to some length to have one.
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = lock_base + first;
        fl.l_len = b - first;
        fcntl(fd, F_OFD_SETLK, &fl);
    }
}

// Whether another description holds any byte of `mask`. One test over the
// span answers the common case (nothing held there at all); only when it
// finds something are the bytes asked one by one, since the lock it reports
// may lie on a byte between them.
bool any_held_by_other(int fd, std::uint32_t mask)
{
    // Must come first: the bit-counting builtins below are undefined for zero. The mask is empty
    // when an open neither reads nor writes and shares both reading and writing.
    if (!mask)
        return false;
    // The span runs from the lowest to the highest bit. A write-only open that shares nothing asks
    // for bytes 0, 1 and 3 (mask 11), so first is 0, last is 3 and four bytes are tested, among
    // them byte 2, which is not wanted. That is the case the loop below sorts out.
    off_t first = __builtin_ctz(mask);
    off_t last = 31 - __builtin_clz(mask);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = lock_base + first;
    fl.l_len = last - first + 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK)
        return false;
    for (off_t b = first; b <= last; ++b)
        if ((mask & (1u << b)) && held_by_other(fd, static_cast<lock_byte>(b)))
            return true;
    return false;
}

// Takes the locks of an open, then checks what others hold. Taking first
// means two racing opens may both fail, but never both succeed.
bool claim_share(int lock_fd, std::uint32_t access, std::uint32_t share)
{
    // A reader that shares only reading holds has_read, deny_write and deny_delete, and conflicts
    // with deny_read and has_write held elsewhere. A second open of the same kind therefore
    // passes, while a writer fails on both sides: it finds deny_write held, and its own has_write
    // is what a later reader of this kind would find.
    std::uint32_t held = 0;
    if (access & access_read)
        held |= bit(has_read);
    if (access & access_write)
        held |= bit(has_write);
    if (!(share & share_read))
        held |= bit(deny_read);
    if (!(share & share_write))
        held |= bit(deny_write);
    // deny_delete is held but never looked for in this function. Only delete_denied() asks about
    // it, on behalf of deleting and renaming.
    if (!(share & share_delete))
        held |= bit(deny_delete);
    hold(lock_fd, held);
    std::uint32_t conflicts = 0;
    if (access & access_read)
        conflicts |= bit(deny_read);
    if (access & access_write)
        conflicts |= bit(deny_write);
    if (!(share & share_read))
        conflicts |= bit(has_read);
    if (!(share & share_write))
        conflicts |= bit(has_write);
    // On a conflict the locks just taken are still held. The caller has to close the descriptor to
    // drop them, as open() does by resetting the file.
    return !any_held_by_other(lock_fd, conflicts);
}

// Whether an open elsewhere forbids deleting or renaming the file.
bool delete_denied(const std::string& host)
{
    // Without blocking: a FIFO without a writer would hold the open.
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    bool denied = held_by_other(fd, deny_delete);
    ::close(fd);
    return denied;
}

// Looks at the mode bit and not at what the kernel would allow, since root may write to a file of
// mode 0444. The read-only attribute is exactly the absence of this bit, and set_attributes()
// changes the same one.
bool writable_by_owner(const struct stat& st) { return (st.st_mode & S_IWUSR) != 0; }

// --- File --------------------------------------------------------------------

class PosixFile final : public File {
public:
    // Takes over both descriptors and closes them in the destructor. `lock_fd` may equal `fd`, or
    // be -1 when there are no locks to hold.
    PosixFile(int fd, int lock_fd, std::uint32_t access, bool unnamed = false)
        : fd_(fd), lock_fd_(lock_fd), access_(access), unnamed_(unnamed)
    {
    }
    int descriptor() const { return fd_; }
    bool unnamed() const { return unnamed_; }
    ~PosixFile() override
    {
        // When one descriptor serves both purposes it must be closed only once: a second close
        // could hit a number already given to another open. Closing also releases the share-mode
        // locks.
        if (lock_fd_ >= 0 && lock_fd_ != fd_)
            ::close(lock_fd_);
        ::close(fd_);
    }

    bool read(void* buffer, std::uint32_t n, std::uint32_t& got) override
    {
        got = 0;
        // The descriptor may be readable for the share-mode locks' sake only.
        if (!(access_ & access_read))
            return fail(error_access_denied);
        auto* p = static_cast<char*>(buffer);
        // A read may return less than was asked for, so it is repeated until `n` bytes are there
        // or the end is reached. Reaching the end is a success with a smaller `got`, and `got` is
        // 0 when nothing is left.
        while (got < n) {
            ssize_t r = ::read(fd_, p + got, n - got);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                // After a failure part of the data may have moved the pointer already, so the
                // count is given up. The next seek() then asks the kernel and starts the count
                // again.
                pos_ = -1;
                return fail(error_from_errno(errno));
            }
            if (r == 0)
                break;
            got += static_cast<std::uint32_t>(r);
        }
        if (pos_ >= 0)
            pos_ += got;
        return true;
    }

    bool write(const void* buffer, std::uint32_t n, std::uint32_t& put) override
    {
        put = 0;
        auto* p = static_cast<const char*>(buffer);
        // There is no access check as in read(): without write access the descriptor was opened
        // read-only, the kernel answers EBADF, and error_from_errno() turns that into access
        // denied.
        while (put < n) {
            ssize_t r = ::write(fd_, p + put, n - put);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                pos_ = -1;
                return fail(error_from_errno(errno));
            }
            put += static_cast<std::uint32_t>(r);
        }
        if (pos_ >= 0)
            pos_ += put;
        return true;
    }

    std::int64_t seek(std::int64_t offset, seek_t from) override
    {
        // Asking where the pointer is needs no call: reads and writes keep
        // count (the descriptor is this object's alone).
        if (from == seek_current && offset == 0 && pos_ >= 0)
            return pos_;
        // Every real seek goes to the kernel, and its answer becomes the new count. A failed one
        // leaves both the pointer and `pos_` as they were.
        int whence = from == seek_begin ? SEEK_SET : from == seek_current ? SEEK_CUR : SEEK_END;
        off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
        if (r < 0) {
            set_last_error(error_invalid_parameter);
            return -1;
        }
        pos_ = r;
        return r;
    }

    std::int64_t size() override
    {
        struct stat st;
        if (fstat(fd_, &st) != 0) {
            set_last_error(error_from_errno(errno));
            return -1;
        }
        return st.st_size;
    }

    bool set_end() override
    {
        // The end of the file is set at the current pointer, so callers seek first. The file is
        // cut there, or extended with zeros when the pointer lies past the end; the pointer itself
        // stays.
        off_t pos = ::lseek(fd_, 0, SEEK_CUR);
        if (pos < 0 || ftruncate(fd_, pos) != 0)
            return fail(error_from_errno(errno));
        return true;
    }

    bool flush() override { return fsync(fd_) == 0 || fail(error_from_errno(errno)); }

    bool get_times(file_time_t* creation, file_time_t* access, file_time_t* write) override
    {
        struct stat st;
        if (fstat(fd_, &st) != 0)
            return fail(error_from_errno(errno));
        // The modification time stands in for the creation time here and in fill_find_data(), so
        // the two always agree for a file. Any of the three pointers may be null.
        if (creation)
            *creation = to_file_time(st.st_mtim);
        if (access)
            *access = to_file_time(st.st_atim);
        if (write)
            *write = to_file_time(st.st_mtim);
        return true;
    }

    bool set_times(const file_time_t*, const file_time_t* access, const file_time_t* write) override
    {
        timespec ts[2];
        // UTIME_OMIT leaves a time as it is. It stays in place for a null pointer and also for a
        // time of zero, so neither can reset a stamp. The creation time is accepted and ignored.
        ts[0].tv_nsec = UTIME_OMIT;
        ts[1].tv_nsec = UTIME_OMIT;
        if (access && *access)
            ts[0] = from_file_time(*access);
        if (write && *write)
            ts[1] = from_file_time(*write);
        return futimens(fd_, ts) == 0 || fail(error_from_errno(errno));
    }

    bool identity(file_identity_t& out) override
    {
        struct stat st;
        if (fstat(fd_, &st) != 0)
            return fail(error_from_errno(errno));
        out.volume = static_cast<std::uint64_t>(st.st_dev);
        out.index = static_cast<std::uint64_t>(st.st_ino);
        return true;
    }

private:
    int fd_;
    // Carries the share-mode locks. Same as `fd_` in the usual case, a second descriptor for a
    // file that can only be opened for writing, and -1 for an unnamed one.
    int lock_fd_;
    // What the caller asked for, which can be less than the descriptor allows: a write-only open
    // is often made readable for its locks, and read() refuses by this field.
    std::uint32_t access_;
    bool unnamed_; // from create_unnamed: no name, no share-mode locks
    std::int64_t pos_ = 0; // the file pointer, -1 when unknown
};

// Gives the open file `fd` the name `host`. Linking a descriptor itself
// needs a privilege on kernels before 6.10; its /proc name serves everyone
// else. Which one works is remembered.
bool link_descriptor(int fd, const std::string& host)
{
    // Only a hint about which call to try first, shared by all threads. Nothing else depends on
    // its order, so relaxed access is enough; two threads that both learn the answer store the
    // same value.
    static std::atomic<bool> descriptor_links{true};
    if (descriptor_links.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", AT_FDCWD, host.c_str(), AT_EMPTY_PATH) == 0)
            return true;
        // Without the privilege the kernel answers ENOENT, the same as for a missing directory.
        // Both go on to the second way, which fails again if the directory is really missing.
        // Other errors, such as EEXIST for a name already taken, are final, and errno is left for
        // the caller.
        if (errno != ENOENT && errno != EPERM)
            return false;
    }
    char proc[40];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, proc, AT_FDCWD, host.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return false;
    // Reached only when the first way failed and this one worked for the same file, so a mere
    // missing directory never switches the first way off.
    descriptor_links.store(false, std::memory_order_relaxed);
    return true;
}

// --- attributes ----------------------------------------------------------------

// Hidden, system and archive bits live where Wine keeps them: the
// user.DOSATTRIB extended attribute, as "0x%x".
std::uint32_t stored_dos_bits(const std::string& host)
{
    char buf[64];
    // One byte is kept back for the terminator, as the attribute is stored without a promise of
    // one. A missing attribute, or one too long for the buffer, counts as no bits.
    ssize_t n = getxattr(host.c_str(), "user.DOSATTRIB", buf, sizeof buf - 1);
    if (n <= 0)
        return 0;
    buf[n] = 0;
    // Base 16 accepts the leading "0x". The mask keeps a stored value from adding directory or
    // read-only bits, which come from the host's own file type and mode.
    return static_cast<std::uint32_t>(std::strtoul(buf, nullptr, 16)) & (attr_hidden | attr_system | attr_archive);
}

std::uint32_t attributes_of(const std::string& host, const struct stat& st, std::string_view name)
{
    std::uint32_t a = 0;
    if (S_ISDIR(st.st_mode))
        a |= attr_directory;
    if (!writable_by_owner(st))
        a |= attr_readonly;
    std::uint32_t dos = stored_dos_bits(host);
    a |= dos;
    // A file with no stored bits shows as archive, as a newly written file does on Windows.
    // Directories do not get this default.
    if (!dos && !S_ISDIR(st.st_mode))
        a |= attr_archive;
    // A leading dot hides a name on the host, so it does here as well, whatever the stored bits
    // say. The entries "." and ".." are exempt.
    if (!name.empty() && name[0] == '.' && name != "." && name != "..")
        a |= attr_hidden;
    return a ? a : attr_normal;
}

std::string_view last_name(std::string_view host)
{
    std::size_t s = host.rfind('/');
    return s == std::string_view::npos ? host : host.substr(s + 1);
}

// --- Finder --------------------------------------------------------------------

class PosixFinder final : public Finder {
public:
    // Holds a finished list, so next() touches no disk, and files made or deleted after
    // find_first() do not change what is returned.
    explicit PosixFinder(std::vector<find_data_t> entries) : entries_(std::move(entries)) {}
    bool next(find_data_t& data) override
    {
        if (pos_ >= entries_.size())
            return fail(error_no_more_files);
        data = entries_[pos_++];
        return true;
    }

private:
    std::vector<find_data_t> entries_;
    std::size_t pos_ = 0;
};

// A symbolic link answers as a Windows link does: with its own data and
// the reparse-point bit, the directory bit when it points to a directory.
std::uint32_t link_attributes(const std::string& host, std::string_view name)
{
    struct stat target;
    std::uint32_t a = attr_reparse_point | attr_archive;
    // stat() follows the link, so one that leads nowhere, or to a file, has no directory bit.
    // remove_directory() relies on this bit to decide whether a link may go.
    if (stat(host.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
        a |= attr_directory;
    if (!name.empty() && name[0] == '.')
        a |= attr_hidden;
    return a;
}

bool fill_find_data(const std::string& host, std::string_view name, find_data_t& d)
{
    // lstat() keeps a link from being followed, so its times are its own. False means that the
    // name is gone, and callers then leave the entry out.
    struct stat st;
    if (lstat(host.c_str(), &st) != 0)
        return false;
    d.name = std::string(name);
    d.short_name.clear();
    if (S_ISLNK(st.st_mode)) {
        d.attributes = link_attributes(host, name);
        d.size = 0;
        d.creation_time = d.write_time = to_file_time(st.st_mtim);
        d.access_time = to_file_time(st.st_atim);
        return true;
    }
    d.attributes = attributes_of(host, st, name);
    d.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    d.creation_time = to_file_time(st.st_mtim);
    d.access_time = to_file_time(st.st_atim);
    d.write_time = to_file_time(st.st_mtim);
    return true;
}

// --- Files ---------------------------------------------------------------------

class PosixFiles final : public Files {
public:
    file_ptr open(std::string_view path, std::uint32_t access, std::uint32_t share, disposition_t disposition,
                  std::uint32_t attributes) override
    {
        auto host = resolve(path);
        if (!host)
            return nullptr;
        struct stat st;
        bool exists = stat_of(*host, st);
        // Only a file opens as one. A FIFO, a device or a socket would hang
        // the open or a read (a FIFO without a writer), or read for ever
        // (/dev/zero); Windows has no such thing at a file's path.
        if (exists && !S_ISREG(st.st_mode)) {
            set_last_error(error_access_denied);
            return nullptr;
        }
        if (!exists && !host->parent_exists) {
            set_last_error(error_path_not_found);
            return nullptr;
        }
        switch (disposition) {
        case create_new:
            if (exists) {
                set_last_error(error_file_exists);
                return nullptr;
            }
            break;
        case open_existing:
        case truncate_existing:
            if (!exists) {
                set_last_error(error_file_not_found);
                return nullptr;
            }
            break;
        case create_always:
        case open_always:
            break;
        default:
            set_last_error(error_invalid_parameter);
            return nullptr;
        }
        bool truncate = disposition == create_always || disposition == truncate_existing;
        if (exists && (access & access_write || truncate) && !writable_by_owner(st)) {
            set_last_error(error_access_denied);
            return nullptr;
        }
        int mode = (access & access_write) ? ((access & access_read) ? O_RDWR : O_WRONLY) : O_RDONLY;
        // Without blocking, and the kind checked again on what was opened:
        // another program may put a FIFO there after the look above.
        int flags = O_CLOEXEC | O_NONBLOCK;
        if (disposition == create_new)
            flags |= O_CREAT | O_EXCL;
        else if (disposition == create_always || disposition == open_always)
            flags |= O_CREAT;
        mode_t perms = (attributes & attr_readonly) ? 0444 : 0666;
        // A shared lock needs a readable description: a write-only open is
        // made readable too where the permissions allow (the file refuses
        // reads itself), else it takes a second descriptor for the locks.
        int fd = ::open(host->path.c_str(), (mode == O_WRONLY ? O_RDWR : mode) | flags, perms);
        bool lock_on_fd = fd >= 0 || mode != O_WRONLY;
        if (fd < 0 && mode == O_WRONLY && errno == EACCES)
            fd = ::open(host->path.c_str(), mode | flags, perms);
        if (fd < 0) {
            set_last_error(errno == ENXIO ? error_access_denied : error_from_errno(errno, host->parent_exists));
            return nullptr;
        }
        struct stat opened;
        if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
            ::close(fd);
            set_last_error(error_access_denied);
            return nullptr;
        }
        int lock_fd = fd;
        if (!lock_on_fd) {
            lock_fd = ::open(host->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            struct stat locked;
            if (lock_fd >= 0 && (fstat(lock_fd, &locked) != 0 || locked.st_ino != opened.st_ino ||
                                 locked.st_dev != opened.st_dev)) {
                ::close(lock_fd);
                lock_fd = -1;
            }
            if (lock_fd < 0)
                lock_fd = -1;
        }
        auto file = std::make_unique<PosixFile>(fd, lock_fd, access);
        if (lock_fd >= 0 && !claim_share(lock_fd, access, share)) {
            bool created = !exists;
            file.reset();
            if (created)
                ::unlink(host->path.c_str());
            set_last_error(error_sharing_violation);
            return nullptr;
        }
        // Truncate only once the share check has passed, as Windows does.
        if (truncate && exists && ftruncate(fd, 0) != 0) {
            set_last_error(error_from_errno(errno));
            return nullptr;
        }
        set_last_error(exists && (disposition == create_always || disposition == open_always) ? error_already_exists
                                                                                              : error_success);
        return file;
    }

    finder_ptr find_first(std::string_view pattern, find_data_t& first) override
    {
        std::string abs = posix::absolute_windows_path(pattern);
        // The pattern is split at its last backslash: "C:\dir\*.txt" gives the directory "C:\dir\"
        // and the mask "*.txt". Wildcards are honoured in the last part only, and a pattern ending
        // in a backslash finds nothing.
        std::size_t cut = abs.rfind('\\');
        if (abs.empty() || cut == std::string::npos || cut + 1 >= abs.size()) {
            set_last_error(error_file_not_found);
            return nullptr;
        }
        std::string dir = abs.substr(0, cut + 1);
        std::string mask = abs.substr(cut + 1);
        auto host_dir = resolve(dir);
        if (!host_dir)
            return nullptr;
        if (!host_dir->exists) {
            set_last_error(error_path_not_found);
            return nullptr;
        }
        std::vector<find_data_t> found;
        std::string base = host_dir->path == "/" ? "/" : host_dir->path + "/";
        if (!posix::has_wildcards(mask)) {
            // A plain name: one lookup, which reports the stored name.
            auto host = posix::to_host(abs);
            find_data_t d;
            if (host && host->exists && fill_find_data(host->path, last_name(host->path), d))
                found.push_back(std::move(d));
        } else {
            std::unique_ptr<DIR, int (*)(DIR*)> dh(opendir(host_dir->path.c_str()), closedir);
            if (!dh) {
                set_last_error(error_from_errno(errno));
                return nullptr;
            }
            // A drive root such as "C:\" has three characters. The host lists "." and ".." in
            // every directory, but a Windows drive root has neither.
            bool is_root = dir.size() == 3;
            while (const dirent* e = readdir(dh.get())) {
                std::string_view name = e->d_name;
                if (is_root && (name == "." || name == ".."))
                    continue;
                if (!posix::wildcard_match(mask, name))
                    continue;
                find_data_t d;
                if (fill_find_data(base + std::string(name), name, d))
                    found.push_back(std::move(d));
            }
            // A stable order, "." and ".." first, as NTFS lists them.
            std::sort(found.begin(), found.end(), [](const find_data_t& a, const find_data_t& b) {
                return posix::compare_nocase(a.name, b.name) < 0;
            });
        }
        if (found.empty()) {
            set_last_error(error_file_not_found);
            return nullptr;
        }
        auto finder = std::make_unique<PosixFinder>(std::move(found));
        // Takes the first entry out of the list, so the caller's first next() returns the second.
        // The list is known not to be empty here.
        finder->next(first);
        set_last_error(error_success);
        return finder;
    }

    std::uint32_t get_attributes(std::string_view path) override
    {
        struct stat st;
        auto host = standing(path, st);
        if (!host)
            return invalid_attributes;
        if (S_ISLNK(st.st_mode))
            return link_attributes(host->path, last_name(host->path));
        return attributes_of(host->path, st, last_name(host->path));
    }

    // No extended attribute is read: the kind is in the lstat.
    std::uint32_t get_kind(std::string_view path) override
    {
        struct stat st;
        auto host = standing(path, st);
        if (!host)
            return invalid_attributes;
        if (S_ISLNK(st.st_mode))
            return link_attributes(host->path, "") & (attr_directory | attr_reparse_point);
        return S_ISDIR(st.st_mode) ? attr_directory : attr_normal;
    }

    bool set_attributes(std::string_view path, std::uint32_t attributes) override
    {
        auto host = resolve(path);
        if (!host)
            return false;
        struct stat st;
        if (!host->exists || !lstat_of(*host, st))
            return fail(host->parent_exists ? error_file_not_found : error_path_not_found);
        // A link keeps no attributes of its own here, and what it points to
        // is not the caller's to change.
        if (S_ISLNK(st.st_mode))
            return true;
        // Setting read-only takes every write bit away; clearing it gives back the owner's alone.
        // Thus 0666 becomes 0444 and then 0644. The other permission bits stay as they are.
        mode_t mode = st.st_mode & 07777;
        mode = (attributes & attr_readonly) ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);
        if (chmod(host->path.c_str(), mode) != 0)
            return fail(error_from_errno(errno));
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%x", attributes & (attr_hidden | attr_system | attr_archive));
        setxattr(host->path.c_str(), "user.DOSATTRIB", buf, std::char_traits<char>::length(buf), 0);
        return true;
    }

    bool delete_file(std::string_view path) override
    {
        auto host = resolve(path);
        if (!host)
            return false;
        struct stat st;
        if (!lstat_of(*host, st))
            return fail(host->parent_exists ? error_file_not_found : error_path_not_found);
        // unlink() asks for rights on the directory, not on the file, so the read-only attribute
        // has to be checked by hand.
        if (S_ISDIR(st.st_mode) || !writable_by_owner(st))
            return fail(error_access_denied);
        if (delete_denied(host->path))
            return fail(error_sharing_violation);
        return ::unlink(host->path.c_str()) == 0 || fail(error_from_errno(errno));
    }

    // The kernel's judgement for the effective user and its groups (write
    // and search permission), and the immutable and append-only flags,
    // which refuse even root: asked, never tried.
    bool takes_new_names(std::string_view path) override
    {
        auto host = resolve(path);
        if (!host)
            return false;
        struct stat st;
        if (!host->exists || ::stat(host->path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail(host->exists ? error_directory_invalid() : error_path_not_found);
        if (::faccessat(AT_FDCWD, host->path.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
            return fail(errno == EROFS ? error_write_protect : error_access_denied);
        int fd = ::open(host->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            return true; // no flags to read: the permissions said yes
        int flags = 0;
        bool frozen = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL));
        ::close(fd);
        return !frozen || fail(error_access_denied);
    }

    bool create_directory(std::string_view path) override
    {
        auto host = resolve_new(path, error_already_exists);
        if (!host)
            return false;
        // The name may have been made since resolve_new() looked. EEXIST is then given the error
        // that function would have set, not the error_file_exists of the general table.
        if (::mkdir(host->path.c_str(), 0777) != 0)
            return fail(errno == EEXIST ? error_already_exists : error_from_errno(errno));
        return true;
    }

    bool remove_directory(std::string_view path) override
    {
        auto host = resolve(path);
        if (!host)
            return false;
        if (!host->exists)
            return fail(host->parent_exists ? error_file_not_found : error_path_not_found);
        // A link to a directory goes as the link, as a Windows one does.
        struct stat st;
        // rmdir() refuses a symbolic link, so a link to a directory is unlinked; the directory
        // behind it and its contents stay.
        if (lstat_of(*host, st) && S_ISLNK(st.st_mode)) {
            if (!(link_attributes(host->path, {}) & attr_directory))
                return fail(error_directory_invalid());
            return ::unlink(host->path.c_str()) == 0 || fail(error_from_errno(errno));
        }
        if (::rmdir(host->path.c_str()) != 0)
            return fail(errno == ENOTDIR ? error_directory_invalid() : error_from_errno(errno));
        return true;
    }

    bool create_hard_link(std::string_view link, std::string_view existing) override
    {
        posix::name_lookup_t lookup;
        auto src = resolve(existing, lookup);
        if (!src)
            return false;
        auto dst = resolve(link, lookup);
        if (!dst)
            return false;
        if (!src->exists)
            return fail(src->parent_exists ? error_file_not_found : error_path_not_found);
        if (dst->exists)
            return fail(error_already_exists);
        if (!dst->parent_exists)
            return fail(error_path_not_found);
        if (::link(src->path.c_str(), dst->path.c_str()) == 0)
            return true;
        if (errno == EXDEV)
            return fail(error_not_same_device());
        return fail(errno == EPERM || errno == EOPNOTSUPP ? error_not_supported : error_from_errno(errno));
    }

    bool get_directory_time(std::string_view path, file_time_t& write) override
    {
        auto host = resolve(path);
        if (!host)
            return false;
        struct stat st;
        if (!host->exists || ::stat(host->path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail(host->exists ? error_directory_invalid() : error_path_not_found);
        write = to_file_time(st.st_mtim);
        return true;
    }
    bool set_directory_time(std::string_view path, file_time_t write) override
    {
        auto host = resolve(path);
        if (!host)
            return false;
        struct stat st;
        if (!host->exists || ::stat(host->path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail(host->exists ? error_directory_invalid() : error_path_not_found);
        timespec ts[2];
        ts[0].tv_nsec = UTIME_OMIT;
        ts[1] = from_file_time(write);
        return ::utimensat(AT_FDCWD, host->path.c_str(), ts, 0) == 0 || fail(error_from_errno(errno));
    }
    bool flush_directory(std::string_view path) override
    {
        auto host = resolve(path);
        if (!host)
            return false;
        if (!host->exists)
            return fail(host->parent_exists ? error_file_not_found : error_path_not_found);
        int fd = ::open(host->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return fail(error_from_errno(errno));
        bool ok = ::fsync(fd) == 0 || errno == EINVAL; // some file systems do not sync directories
        int e = errno;
        ::close(fd);
        return ok || fail(error_from_errno(e));
    }

    bool move_file(std::string_view from, std::string_view to, bool replace) override
    {
        posix::name_lookup_t lookup;
        auto src = resolve(from, lookup);
        if (!src)
            return false;
        auto dst = resolve(to, lookup);
        if (!dst)
            return false;
        struct stat st;
        if (!lstat_of(*src, st))
            return fail(src->parent_exists ? error_file_not_found : error_path_not_found);
        if (!dst->parent_exists)
            return fail(error_path_not_found);
        // Directories are not asked: open() refuses them, so none carries share-mode locks.
        if (!S_ISDIR(st.st_mode) && delete_denied(src->path))
            return fail(error_sharing_violation);
        // Cleared so that the tests below read defined values if the target's data cannot be had.
        struct stat dt {};
        // Same inode on the same device means both paths name one file. It must not be refused as
        // already existing, nor be held to the rules for a file about to be replaced.
        bool same = lstat_of(*dst, dt) && dt.st_ino == st.st_ino && dt.st_dev == st.st_dev;
        if (dst->exists && !same) {
            // A directory is never replaced, with or without `replace`, and gets access denied; a
            // file in the way gets error_already_exists only if replacing was not asked for.
            if (!replace || S_ISDIR(dt.st_mode))
                return fail(S_ISDIR(dt.st_mode) ? error_access_denied : error_already_exists);
            if (!writable_by_owner(dt))
                return fail(error_access_denied);
            if (delete_denied(dst->path))
                return fail(error_sharing_violation);
        }
        if (::rename(src->path.c_str(), dst->path.c_str()) == 0)
            return true;
        // A rename cannot cross file systems. Nothing is copied here: the caller gets the Win32
        // error for it and the source is untouched.
        if (errno != EXDEV)
            return fail(error_from_errno(errno));
        return fail(error_not_same_device());
    }

    bool copy_file(std::string_view from, std::string_view to, bool fail_if_exists) override
    {
        auto src_host = resolve(from);
        if (!src_host)
            return false;
        file_ptr src = open(from, access_read, share_read, open_existing, attr_normal);
        if (!src)
            return false;
        struct stat st;
        if (stat(src_host->path.c_str(), &st) != 0)
            return fail(error_from_errno(errno));
        // Sharing nothing also guards against copying a file onto itself: the source open above
        // holds has_read, so this one fails with a sharing violation, and open() truncates only
        // after that check.
        file_ptr dst = open(to, access_write, share_none, fail_if_exists ? create_new : create_always, attr_normal);
        if (!dst)
            return false;
        if (!copy_stream(*src, *dst)) {
            // As CopyFileA: no half-written copy stays behind.
            std::uint32_t error = last_error();
            // Closed first, because this open denies deletion and delete_file() would meet its
            // lock. The error is saved before that, as the deletion may set another.
            dst.reset();
            delete_file(to);
            return fail(error);
        }
        // Set after the data, since each write would move the time again, and through the open
        // file, before the mode below can make the copy read-only.
        file_time_t write_time = to_file_time(st.st_mtim);
        dst->set_times(nullptr, nullptr, &write_time);
        dst.reset();
        // Looked up afresh now that the file exists. The source's whole mode is carried over, so a
        // read-only source gives a read-only copy.
        auto dst_host = posix::to_host(to);
        if (dst_host)
            chmod(dst_host->path.c_str(), st.st_mode & 07777);
        return true;
    }

    bool full_path(std::string_view path, std::string& out) override
    {
        if (path.empty())
            return fail(error_invalid_name);
        out = posix::absolute_windows_path(path);
        return !out.empty() || fail(error_invalid_name);
    }

    bool short_path(std::string_view path, std::string& out) override
    {
        auto host = resolve(path);
        if (!host)
            return false;
        if (!host->exists)
            return fail(host->parent_exists ? error_file_not_found : error_path_not_found);
        // No 8.3 aliases here: the path with its stored names.
        std::string abs = posix::absolute_windows_path(path);
        // Starts from the drive part, "Z:\", and adds the host path below the drive's directory.
        // With that directory at "/", the host path "/srv/a" gives "Z:\\srv\a" at first; the
        // doubled backslash is taken out after the loop.
        out = abs.substr(0, 3);
        std::string base = *posix::drive_host_dir(abs[0]);
        std::string stored = host->path.substr(std::min(host->path.size(), base == "/" ? std::size_t(0) : base.size()));
        for (char c : stored)
            out += c == '/' ? '\\' : c;
        if (out.size() > 3 && out[3] == '\\')
            out.erase(3, 1);
        return true;
    }

    bool move_at_restart(std::string_view from, std::string_view to, bool replace) override
    {
        return record_pending_rename(from, to, replace);
    }

    // An O_TMPFILE file. It takes no share-mode locks: no other open can
    // reach it while it has no name, and it is closed in the call that
    // names it.
    file_ptr create_unnamed(std::string_view path) override
    {
        auto host = resolve(path);
        if (!host)
            return nullptr;
        if (!host->parent_exists) {
            set_last_error(error_path_not_found);
            return nullptr;
        }
        std::size_t cut = host->path.rfind('/');
        // The file is made in the directory where its name will go, so that it lies on the right
        // file system: a link cannot cross to another. For "/srv/a/x" that is "/srv/a", and for
        // "/x" it is "/".
        std::string dir = cut == 0 || cut == std::string::npos ? std::string("/") : host->path.substr(0, cut);
        int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0) {
            // Kernels and file systems without unnamed files refuse in one
            // of these ways.
            if (errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL)
                set_last_error(error_not_supported);
            else
                set_last_error(error_from_errno(errno, errno != ENOENT));
            return nullptr;
        }
        set_last_error(error_success);
        // The descriptor can read, but the file is given write access only, so read() refuses. The
        // -1 stands for no lock descriptor.
        return std::make_unique<PosixFile>(fd, -1, access_write, true);
    }

    bool name_unnamed(file_ptr& file, std::string_view path) override
    {
        // The cast gives null for an empty pointer as well as for another kind of file, so both
        // end as an invalid parameter.
        auto* f = dynamic_cast<PosixFile*>(file.get());
        if (!f || !f->unnamed())
            return fail(error_invalid_parameter);
        auto host = resolve_new(path, error_file_exists);
        if (!host)
            return false;
        // Linking never replaces: a name taken since the check above fails with EEXIST. On any
        // failure the file stays open with its data, and the caller may try another name.
        if (!link_descriptor(f->descriptor(), host->path)) {
            if (errno == EXDEV)
                return fail(error_not_same_device());
            return fail(error_from_errno(errno, errno != ENOENT));
        }
        // The caller's pointer is empty after success. The file now has a name but no share-mode
        // locks, so it must not stay open here.
        file.reset();
        return true;
    }

private:
    // Answered by remove_directory() when the name is no directory, whether it is a link to
    // something else or rmdir() says so.
    static std::uint32_t error_directory_invalid() { return 267; }
    static std::uint32_t error_not_same_device() { return 17; }
};

} // namespace

Files& Files::real()
{
    // Made on first use, which the language keeps to one thread, and shared by all callers. The
    // class adds no data members, so calls have no object state in common.
    static PosixFiles instance;
    return instance;
}

} // namespace platform
