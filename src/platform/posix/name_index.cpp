// The names of the directories the layer works in, folded, kept up to date
// by the kernel's change notices (inotify) rather than by listing the
// directory again for every new name. See docs/linux-files.md for the
// reasoning; in short:
//
// * A directory's names are listed once, after a watch on exactly that
//   directory (its inode) exists; the changes met while listing are replayed
//   over the listing. From then on each notice of a created, deleted or
//   renamed name updates the set.
// * The kernel queues a notice before the call that made the change
//   returns. A lookup first reads every queued notice, so its answer
//   reflects every change finished before it began, by any process.
// * A watch is only ever added to (IN_MASK_ADD), never replaced: replacing
//   it loses the changes made meanwhile.
// * Only one thread reads the queue at a time (so notices are applied in
//   order); no lock is held across a system call.
// * A lost notice (queue overflow), a watch the kernel ends, a name that is
//   found missing when checked: the kept names are dropped and the
//   directory is listed again. File systems whose changes may bypass the
//   notices (network, FUSE, overlay) are always listed.
#include "platform/posix/name_index.h"
#include "platform/posix/pathmap.h"

#include "platform/nocase.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::posix {
namespace {

// Bounds of what is kept: directories, and the memory of all their names
// (a directory of 100 000 names takes about 5 MiB).
constexpr std::size_t keep_directories = 256;
constexpr std::size_t keep_bytes = std::size_t(16) << 20;
// Changes remembered while a directory is being listed.
constexpr std::size_t max_pending = std::size_t(1) << 16;

// IN_MASK_ADD: the kernel hands out one watch per directory, and adding it
// again without that flag replaces its mask, which for a moment is empty: a
// change made by another thread in that moment is never reported. Threads
// add the same watch at once whenever they meet a new directory together.
constexpr std::uint32_t watch_mask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;

std::uint32_t folded_hash(std::string_view s)
{
    std::uint64_t h = 1469598103934665603ull;
    for (char c : s) {
        h ^= static_cast<unsigned char>(fold_case(c));
        h *= 1099511628211ull;
    }
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

std::string child_path(const std::string& dir, std::string_view name)
{
    std::string p = dir;
    if (p.empty() || p.back() != '/')
        p += '/';
    p += name;
    return p;
}

// The names of one directory: each stored once in an arena (length, live
// flag, bytes), found through an open-addressing table of folded hashes.
class name_table_t {
public:
    // False for a name this table cannot hold.
    bool add(std::string_view name)
    {
        if (name.empty() || name.size() > 255)
            return false;
        if ((used_ + 1) * 10 > slots_.size() * 7)
            rebuild(live_ + 1);
        const std::uint32_t h = folded_hash(name);
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = h & mask, free_at = SIZE_MAX;
        for (;; i = (i + 1) & mask) {
            const slot_t& s = slots_[i];
            if (s.at == empty_slot)
                break;
            if (s.at == removed_slot) {
                if (free_at == SIZE_MAX)
                    free_at = i;
                continue;
            }
            if (s.hash == h && name_at(s.at) == name)
                return true;
        }
        if (free_at == SIZE_MAX) {
            free_at = i;
            ++used_;
        }
        slots_[free_at] = {h, append(name)};
        ++live_;
        return true;
    }

    void remove(std::string_view name)
    {
        if (slots_.empty())
            return;
        const std::uint32_t h = folded_hash(name);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            slot_t& s = slots_[i];
            if (s.at == empty_slot)
                return;
            if (s.at != removed_slot && s.hash == h && name_at(s.at) == name) {
                arena_[s.at - 1] = 0;
                s.at = removed_slot;
                --live_;
                dead_ += 2 + name.size();
                if (dead_ > 4096 && dead_ * 2 > arena_.size())
                    rebuild(live_);
                return;
            }
        }
    }

    // The names equal to `name` ignoring case, in the order they came.
    void matches(std::string_view name, std::vector<std::string>& out) const
    {
        if (slots_.empty())
            return;
        const std::uint32_t h = folded_hash(name);
        const std::size_t mask = slots_.size() - 1;
        std::vector<std::uint32_t> at;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const slot_t& s = slots_[i];
            if (s.at == empty_slot)
                break;
            if (s.at != removed_slot && s.hash == h && equal_nocase(name_at(s.at), name))
                at.push_back(s.at);
        }
        std::sort(at.begin(), at.end());
        for (std::uint32_t a : at)
            out.emplace_back(name_at(a));
    }

    std::size_t size() const { return live_; }
    std::size_t bytes() const { return arena_.capacity() + slots_.capacity() * sizeof(slot_t); }

private:
    struct slot_t {
        std::uint32_t hash;
        std::uint32_t at; // where the name's bytes start in the arena; or one of the two below
    };
    static constexpr std::uint32_t empty_slot = 0;
    static constexpr std::uint32_t removed_slot = 1;

    std::string_view name_at(std::uint32_t at) const
    {
        return {arena_.data() + at, static_cast<unsigned char>(arena_[at - 2])};
    }

    std::uint32_t append(std::string_view name)
    {
        std::size_t at = arena_.size() + 2;
        arena_.push_back(static_cast<char>(name.size()));
        arena_.push_back(1);
        arena_.append(name);
        return static_cast<std::uint32_t>(at);
    }

    // A table for `want` names at most half full, the dead names left out.
    void rebuild(std::size_t want)
    {
        std::size_t cap = 16;
        while (cap < want * 2)
            cap <<= 1;
        if (dead_) {
            std::string kept;
            kept.reserve(arena_.size() - dead_);
            for (std::size_t off = 0; off < arena_.size();) {
                std::size_t len = static_cast<unsigned char>(arena_[off]);
                if (arena_[off + 1])
                    kept.append(arena_, off, len + 2);
                off += len + 2;
            }
            arena_ = std::move(kept);
            dead_ = 0;
        }
        slots_.assign(cap, slot_t{0, empty_slot});
        used_ = 0;
        const std::size_t mask = cap - 1;
        for (std::size_t off = 0; off < arena_.size();) {
            std::size_t len = static_cast<unsigned char>(arena_[off]);
            auto at = static_cast<std::uint32_t>(off + 2);
            std::uint32_t h = folded_hash(name_at(at));
            std::size_t i = h & mask;
            while (slots_[i].at != empty_slot)
                i = (i + 1) & mask;
            slots_[i] = {h, at};
            ++used_;
            off += len + 2;
        }
    }

    std::string arena_;
    std::vector<slot_t> slots_;
    std::size_t live_ = 0;
    std::size_t used_ = 0; // slots not empty, removed ones included
    std::size_t dead_ = 0; // arena bytes of removed names
};

// Whether every change to the file system's directories reaches its
// watchers: local file systems, where each change goes through this
// kernel. Not network file systems (other machines change them), FUSE or
// overlay (their lower layers change unseen) and the like.
bool reports_every_change(std::uint32_t type)
{
    switch (type) {
    case 0xEF53u:     // ext2, ext3, ext4
    case 0x01021994u: // tmpfs
    case 0x858458F6u: // ramfs
    case 0x58465342u: // xfs
    case 0x9123683Eu: // btrfs
    case 0xF2F52010u: // f2fs
    case 0x3153464Au: // jfs
    case 0x52654973u: // reiserfs
    case 0x2FC12FC1u: // zfs
    case 0xCA451A4Eu: // bcachefs
    case 0x4D44u:     // vfat, msdos
    case 0x2011BAB0u: // exfat
    case 0x7366746Eu: // ntfs3
    case 0x482Bu:     // hfsplus
    case 0x3434u:     // nilfs2
        return true;
    default:
        return false;
    }
}

struct dir_entry_t {
    dev_t dev = 0;
    ino_t ino = 0;
    bool ready = false;        // false while its first listing is made
    std::uint64_t serial = 0;  // tells this entry from a later one of the same watch
    name_table_t names;
    std::vector<std::pair<bool, std::string>> pending; // changes met while listing (true: added)
    bool spoiled = false;                              // more of them than pending keeps
    std::uint64_t last_use = 0;
    std::size_t counted = 0; // its bytes in the total
};

// One kernel watch, serving a directory's names, the drive-link chain, or both.
struct watch_t {
    std::unique_ptr<dir_entry_t> dir;
    bool chain = false;
    std::string chain_child; // the name whose changes matter there; empty: every name
};

// What the prefix's drive links are known to say, valid as long as no
// directory on the way to its dosdevices changes.
struct drives_t {
    enum state_t { unknown, building, valid, uncacheable };
    std::string prefix;
    state_t state = unknown;
    std::uint64_t generation = 0;
    std::vector<int> wds;
    bool known[26] = {};
    std::optional<std::string> link[26];
};

struct inode_key_t {
    dev_t dev;
    ino_t ino;
    bool operator==(const inode_key_t&) const = default;
};
struct inode_hash {
    std::size_t operator()(const inode_key_t& k) const
    {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.ino) * 0x9E3779B97F4A7C15ull ^
                                          static_cast<std::uint64_t>(k.dev));
    }
};

// A watch given up while another thread may be adding one: an add that
// began before the watch left the kernel may have been handed the same
// number, and must not count on it.
struct retired_t {
    int wd;
    bool removed; // the kernel no longer has it
};

struct index_t {
    std::mutex m;
    std::condition_variable drained;
    int fd = -1;
    bool draining = false;
    std::uint64_t drains_started = 0;
    std::uint64_t drains_done = 0;
    std::unordered_map<int, watch_t> watches;
    std::unordered_map<inode_key_t, int, inode_hash> by_inode;
    std::unordered_map<dev_t, bool> trusted; // per file system: reports_every_change
    std::size_t directories = 0;
    std::size_t bytes = 0;
    std::uint64_t clock = 0;
    std::uint64_t serials = 0;
    std::uint32_t adds_in_flight = 0;
    std::vector<retired_t> retired;
    drives_t drives;
    std::atomic<std::uint64_t> listings{0};
};

std::atomic<bool> g_enabled{true};
std::atomic<index_t*> g_index{nullptr};
// After a fork the child leaves its parent's index alone (its queue is the
// parent's too); kept here only so that it is not taken for a leak.
index_t* g_left_behind = nullptr;

void forget_after_fork()
{
    index_t* idx = g_index.load(std::memory_order_relaxed);
    if (idx && idx->fd >= 0)
        ::close(idx->fd);
    g_left_behind = idx;
    g_index.store(nullptr, std::memory_order_relaxed);
}

// Never destroyed: lookups may still come from exit handlers and from the
// destructors of thread-local objects.
index_t& the_index()
{
    if (index_t* idx = g_index.load(std::memory_order_acquire))
        return *idx;
    static const bool fork_handler = pthread_atfork(nullptr, nullptr, forget_after_fork) == 0;
    (void)fork_handler;
    auto fresh = std::make_unique<index_t>();
    fresh->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    index_t* expected = nullptr;
    if (g_index.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel))
        return *fresh.release();
    if (fresh->fd >= 0)
        ::close(fresh->fd);
    return *expected;
}

index_t* active_index()
{
    if (!g_enabled.load(std::memory_order_relaxed))
        return nullptr;
    index_t& idx = the_index();
    return idx.fd >= 0 ? &idx : nullptr;
}

// --- bookkeeping, all under the index's mutex ------------------------------------

bool retired_number(const index_t& idx, int wd)
{
    for (const retired_t& r : idx.retired)
        if (r.wd == wd)
            return true;
    return false;
}

void forget_retired(index_t& idx)
{
    if (idx.adds_in_flight == 0)
        std::erase_if(idx.retired, [](const retired_t& r) { return r.removed; });
}

void count_bytes(index_t& idx, dir_entry_t& d)
{
    std::size_t now = d.names.bytes() + d.pending.capacity() * sizeof(d.pending[0]);
    idx.bytes = idx.bytes - d.counted + now;
    d.counted = now;
}

void drop_dir(index_t& idx, int wd, watch_t& w)
{
    if (!w.dir)
        return;
    auto b = idx.by_inode.find({w.dir->dev, w.dir->ino});
    if (b != idx.by_inode.end() && b->second == wd)
        idx.by_inode.erase(b);
    idx.bytes -= w.dir->counted;
    --idx.directories;
    w.dir.reset();
}

void forget_drives(index_t& idx, std::vector<int>& gone);

// Ends a watch: `in_kernel` when it still has to be removed there (after
// the mutex is released, by remove_watches).
void drop_watch(index_t& idx, int wd, bool in_kernel, std::vector<int>& gone)
{
    auto it = idx.watches.find(wd);
    if (it == idx.watches.end())
        return;
    drop_dir(idx, wd, it->second);
    bool chain = it->second.chain;
    idx.watches.erase(it);
    idx.retired.push_back({wd, !in_kernel});
    if (in_kernel)
        gone.push_back(wd);
    if (chain)
        forget_drives(idx, gone);
    forget_retired(idx);
}

void forget_drives(index_t& idx, std::vector<int>& gone)
{
    drives_t& d = idx.drives;
    d.state = drives_t::unknown;
    ++d.generation;
    std::fill(std::begin(d.known), std::end(d.known), false);
    for (auto& l : d.link)
        l.reset();
    std::vector<int> wds = std::move(d.wds);
    d.wds.clear();
    for (int wd : wds) {
        auto it = idx.watches.find(wd);
        if (it == idx.watches.end())
            continue;
        it->second.chain = false;
        it->second.chain_child.clear();
        if (!it->second.dir)
            drop_watch(idx, wd, true, gone);
    }
}

void forget_everything(index_t& idx, std::vector<int>& gone)
{
    forget_drives(idx, gone);
    std::vector<int> all;
    for (const auto& [wd, w] : idx.watches)
        all.push_back(wd);
    for (int wd : all)
        drop_watch(idx, wd, true, gone);
}

// Drops the least recently used directories beyond the bounds, never `keep`.
void keep_within_bounds(index_t& idx, int keep, std::vector<int>& gone)
{
    while (idx.directories > keep_directories || idx.bytes > keep_bytes) {
        int oldest = -1;
        std::uint64_t when = UINT64_MAX;
        for (const auto& [wd, w] : idx.watches) {
            if (wd != keep && w.dir && w.dir->ready && w.dir->last_use < when) {
                when = w.dir->last_use;
                oldest = wd;
            }
        }
        if (oldest < 0)
            return;
        watch_t& w = idx.watches[oldest];
        drop_dir(idx, oldest, w);
        if (!w.chain)
            drop_watch(idx, oldest, true, gone);
    }
}

// A changed name in a directory that is kept.
void note_change(index_t& idx, int wd, watch_t& w, bool added, std::string_view name, std::vector<int>& gone)
{
    dir_entry_t& d = *w.dir;
    if (!d.ready) {
        if (d.pending.size() < max_pending)
            d.pending.emplace_back(added, std::string(name));
        else
            d.spoiled = true;
        count_bytes(idx, d);
        return;
    }
    if (added) {
        if (!d.names.add(name)) {
            drop_dir(idx, wd, w);
            if (!w.chain)
                drop_watch(idx, wd, true, gone);
            return;
        }
    } else {
        d.names.remove(name);
    }
    count_bytes(idx, d);
}

void apply_notices(index_t& idx, const char* buf, std::size_t n, std::vector<int>& gone)
{
    for (std::size_t off = 0; off + sizeof(inotify_event) <= n;) {
        inotify_event ev;
        std::memcpy(&ev, buf + off, sizeof ev);
        const char* name_bytes = buf + off + sizeof ev;
        off += sizeof ev + ev.len;
        if (ev.mask & IN_Q_OVERFLOW) {
            forget_everything(idx, gone);
            continue;
        }
        auto it = idx.watches.find(ev.wd);
        if (it == idx.watches.end())
            continue;
        if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) {
            // The kernel ends the watch itself.
            drop_watch(idx, ev.wd, false, gone);
            continue;
        }
        std::string_view name(name_bytes, ev.len ? strnlen(name_bytes, ev.len) : 0);
        if (it->second.chain && ((ev.mask & IN_MOVE_SELF) || it->second.chain_child.empty() ||
                                 name == it->second.chain_child)) {
            forget_drives(idx, gone);
            it = idx.watches.find(ev.wd);
            if (it == idx.watches.end())
                continue;
        }
        if (!it->second.dir || name.empty() || !(ev.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)))
            continue;
        note_change(idx, ev.wd, it->second, (ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0, name, gone);
    }
    keep_within_bounds(idx, -1, gone);
}

// --- system calls, never under the mutex ------------------------------------------------

void remove_watches(index_t& idx, const std::vector<int>& gone)
{
    if (gone.empty())
        return;
    for (int wd : gone)
        inotify_rm_watch(idx.fd, wd);
    std::lock_guard<std::mutex> lock(idx.m);
    for (retired_t& r : idx.retired)
        if (std::find(gone.begin(), gone.end(), r.wd) != gone.end())
            r.removed = true;
    forget_retired(idx);
}

// Reads and applies every queued notice. One thread at a time reads (so
// that notices are applied in their order); a thread that arrives while
// another reads waits for a read that began after it arrived.
void bring_up_to_date(index_t& idx)
{
    {
        std::unique_lock<std::mutex> lock(idx.m);
        const std::uint64_t arrived = idx.drains_started;
        for (;;) {
            if (idx.drains_done > arrived)
                return;
            if (!idx.draining)
                break;
            idx.drained.wait(lock);
        }
        idx.draining = true;
        ++idx.drains_started;
    }
    std::vector<int> gone;
    alignas(inotify_event) char buf[16384];
    // A read that leaves room for the largest notice has emptied the queue.
    constexpr std::size_t emptied = sizeof buf - (sizeof(inotify_event) + NAME_MAX + 1);
    for (;;) {
        ssize_t n = ::read(idx.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        {
            std::lock_guard<std::mutex> lock(idx.m);
            apply_notices(idx, buf, static_cast<std::size_t>(n), gone);
        }
        if (static_cast<std::size_t>(n) <= emptied)
            break;
    }
    {
        std::lock_guard<std::mutex> lock(idx.m);
        idx.draining = false;
        ++idx.drains_done;
    }
    idx.drained.notify_all();
    remove_watches(idx, gone);
}

// Reads the directory open as `fd`: every name goes into `table` (when
// given) while it stays within bounds, and the first that equals `name`
// ignoring case is returned.
std::optional<std::string> read_names(index_t* idx, int fd, std::string_view name, name_table_t* table, bool& complete)
{
    if (idx)
        idx->listings.fetch_add(1, std::memory_order_relaxed);
    alignas(dirent64) char buf[32768];
    std::optional<std::string> found;
    complete = true;
    for (;;) {
        ssize_t n = getdents64(fd, buf, sizeof buf);
        if (n < 0) {
            complete = false;
            break;
        }
        if (n == 0)
            break;
        for (ssize_t off = 0; off < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(buf + off);
            off += e->d_reclen;
            std::string_view entry = e->d_name;
            if (entry == "." || entry == "..")
                continue;
            if (!found && equal_nocase(entry, name))
                found = std::string(entry);
            if (table && complete) {
                if (!table->add(entry) || table->bytes() > keep_bytes)
                    complete = false;
            }
        }
        if (found && !table)
            break;
    }
    return found;
}

// The plain way: the directory listed, as far as the name.
std::optional<std::string> list_for(index_t* idx, const std::string& dir, std::string_view name)
{
    int fd = ::open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    bool complete = false;
    std::optional<std::string> found = read_names(idx, fd, name, nullptr, complete);
    ::close(fd);
    return found;
}

std::optional<stored_name_t> unverified(std::optional<std::string> name)
{
    if (!name)
        return std::nullopt;
    stored_name_t out;
    out.name = std::move(*name);
    return out;
}

// The first candidate that is there, with its lstat.
std::optional<stored_name_t> first_present(const std::string& dir, const std::vector<std::string>& candidates)
{
    for (const std::string& c : candidates) {
        stored_name_t out;
        if (::lstat(child_path(dir, c).c_str(), &out.lstat_data) == 0) {
            out.name = c;
            out.have_lstat = true;
            return out;
        }
    }
    return std::nullopt;
}

std::optional<bool> known_trust(index_t& idx, dev_t dev)
{
    std::lock_guard<std::mutex> lock(idx.m);
    auto t = idx.trusted.find(dev);
    if (t == idx.trusted.end())
        return std::nullopt;
    return t->second;
}

// Lists the directory under a new watch and keeps its names; answers the
// lookup from them.
std::optional<stored_name_t> index_directory(index_t& idx, const std::string& dir, std::string_view name)
{
    int fd = ::open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct fd_closer {
        int fd;
        ~fd_closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0)
        return std::nullopt;
    std::optional<bool> trust = known_trust(idx, st.st_dev);
    if (!trust) {
        struct statfs fs;
        trust = fstatfs(fd, &fs) == 0 && reports_every_change(static_cast<std::uint32_t>(fs.f_type));
        std::lock_guard<std::mutex> lock(idx.m);
        idx.trusted[st.st_dev] = *trust;
    }
    bool complete = false;
    if (!*trust)
        return unverified(read_names(&idx, fd, name, nullptr, complete));

    // The watch first, on exactly the directory open here; then the listing.
    {
        std::lock_guard<std::mutex> lock(idx.m);
        ++idx.adds_in_flight;
    }
    int wd = add_directory_watch(idx.fd, fd);
    std::uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> lock(idx.m);
        --idx.adds_in_flight;
        if (wd >= 0 && !retired_number(idx, wd)) {
            watch_t& w = idx.watches[wd];
            if (!w.dir) {
                w.dir = std::make_unique<dir_entry_t>();
                w.dir->dev = st.st_dev;
                w.dir->ino = st.st_ino;
                w.dir->serial = serial = ++idx.serials;
                idx.by_inode[{st.st_dev, st.st_ino}] = wd;
                ++idx.directories;
            }
        }
        forget_retired(idx);
    }
    if (serial == 0) // no watch, or another thread lists this directory now
        return unverified(read_names(&idx, fd, name, nullptr, complete));

    name_table_t table;
    std::optional<std::string> listed = read_names(&idx, fd, name, &table, complete);
    std::vector<std::string> candidates;
    std::vector<int> gone;
    bool kept = false;
    {
        std::lock_guard<std::mutex> lock(idx.m);
        auto it = idx.watches.find(wd);
        if (it != idx.watches.end() && it->second.dir && it->second.dir->serial == serial) {
            dir_entry_t& d = *it->second.dir;
            if (complete && !d.spoiled) {
                d.names = std::move(table);
                for (const auto& [added, n] : d.pending) {
                    if (added ? !d.names.add(n) : (d.names.remove(n), false)) {
                        complete = false;
                        break;
                    }
                }
            }
            if (complete && !d.spoiled) {
                d.pending.clear();
                d.pending.shrink_to_fit();
                d.ready = true;
                d.last_use = ++idx.clock;
                count_bytes(idx, d);
                d.names.matches(name, candidates);
                kept = true;
                keep_within_bounds(idx, wd, gone);
            } else {
                drop_dir(idx, wd, it->second);
                if (!it->second.chain)
                    drop_watch(idx, wd, true, gone);
            }
        }
    }
    remove_watches(idx, gone);
    if (!kept)
        return unverified(std::move(listed));
    return first_present(dir, candidates);
}

bool absolute_plain(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return false;
    for (std::size_t i = 0; i < path.size();) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        std::string_view c(path.data() + i, j - i);
        if (c == "." || c == "..")
            return false;
        i = j + 1;
    }
    return true;
}

std::optional<std::string> read_drive_link(const std::string& prefix, char letter)
{
    std::string link = prefix + "/dosdevices/" + letter + ":";
    char buf[PATH_MAX];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

struct chain_level_t {
    std::string path;
    std::string child; // the next level's name; empty for dosdevices itself
    dev_t dev = 0;
    ino_t ino = 0;
    int wd = -1;
};

// Watches every directory from / down to the prefix's dosdevices (or to the
// deepest of them that exists): a change to any name on that way, or to any
// link in dosdevices, is noticed. False where that cannot be done.
bool watch_drive_chain(index_t& idx, const std::string& prefix, std::vector<chain_level_t>& levels)
{
    std::string target = prefix;
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    target += "/dosdevices";
    if (!absolute_plain(target))
        return false;
    std::vector<std::string> names;
    for (std::size_t i = 1; i < target.size();) {
        std::size_t j = target.find('/', i);
        if (j == std::string::npos)
            j = target.size();
        if (j > i)
            names.emplace_back(target, i, j - i);
        i = j + 1;
    }
    std::string path = "/";
    for (std::size_t k = 0; k <= names.size(); ++k) {
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // Missing, or not a directory: the level above watches for it.
            // A symbolic link on the way: its target's changes would go unseen.
            int why = errno;
            struct stat st;
            bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
            return k > 0 && !link && (why == ENOENT || why == ENOTDIR || why == ELOOP);
        }
        struct stat st;
        struct statfs fs;
        bool ok = fstat(fd, &st) == 0 && fstatfs(fd, &fs) == 0 &&
                  reports_every_change(static_cast<std::uint32_t>(fs.f_type));
        chain_level_t level;
        if (ok) {
            level.wd = add_directory_watch(idx.fd, fd);
            ok = level.wd >= 0;
        }
        ::close(fd);
        if (!ok)
            return false;
        level.path = path;
        level.child = k < names.size() ? names[k] : std::string();
        level.dev = st.st_dev;
        level.ino = st.st_ino;
        levels.push_back(std::move(level));
        if (k < names.size()) {
            if (path.back() != '/')
                path += '/';
            path += names[k];
        }
    }
    return true;
}

// Whether every watched level is still the directory that was watched.
bool chain_unchanged(const std::vector<chain_level_t>& levels)
{
    for (const chain_level_t& l : levels) {
        struct stat st;
        if (::lstat(l.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != l.dev || st.st_ino != l.ino)
            return false;
    }
    return true;
}

// Makes the drive links of `prefix` cacheable: true when they are now.
bool set_up_drives(index_t& idx, const std::string& prefix, std::uint64_t generation)
{
    std::vector<chain_level_t> levels;
    bool watched = watch_drive_chain(idx, prefix, levels);
    std::vector<int> gone;
    bool registered = false;
    {
        std::lock_guard<std::mutex> lock(idx.m);
        --idx.adds_in_flight;
        drives_t& d = idx.drives;
        bool ours = d.generation == generation && d.prefix == prefix && d.state == drives_t::building;
        bool usable = watched && ours;
        for (const chain_level_t& l : levels)
            if (retired_number(idx, l.wd))
                usable = false;
        if (usable) {
            for (const chain_level_t& l : levels) {
                watch_t& w = idx.watches[l.wd];
                w.chain = true;
                w.chain_child = l.child;
                d.wds.push_back(l.wd);
            }
            registered = true;
        } else {
            // Watches that nothing else uses go again.
            for (const chain_level_t& l : levels) {
                auto it = idx.watches.find(l.wd);
                if ((it == idx.watches.end() || (!it->second.dir && !it->second.chain)) &&
                    !retired_number(idx, l.wd)) {
                    if (it != idx.watches.end())
                        idx.watches.erase(it);
                    idx.retired.push_back({l.wd, false});
                    gone.push_back(l.wd);
                }
            }
            if (ours)
                d.state = watched ? drives_t::unknown : drives_t::uncacheable;
        }
        forget_retired(idx);
    }
    remove_watches(idx, gone);
    if (!registered)
        return false;
    // What changed before the watches were noted is seen here: every level
    // must still be the directory watched.
    bool unchanged = chain_unchanged(levels);
    {
        std::lock_guard<std::mutex> lock(idx.m);
        drives_t& d = idx.drives;
        if (d.generation != generation || d.state != drives_t::building)
            return false;
        if (unchanged) {
            d.state = drives_t::valid;
            return true;
        }
        forget_drives(idx, gone);
    }
    remove_watches(idx, gone);
    return false;
}

} // namespace

name_lookup_t::name_lookup_t() : index_(active_index())
{
    if (index_)
        bring_up_to_date(*static_cast<index_t*>(index_));
}

namespace {

// The answer from the names kept of the directory `st` identifies: not_kept
// when they are not kept (or turned out stale, and were dropped).
kept_name_t from_kept(index_t& idx, const std::string& dir, const struct stat& st, std::string_view name,
                      bool& listed)
{
    std::vector<std::string> candidates;
    std::uint64_t serial = 0;
    int wd = -1;
    listed = false;
    {
        std::lock_guard<std::mutex> lock(idx.m);
        auto t = idx.trusted.find(st.st_dev);
        if (t != idx.trusted.end() && !t->second) {
            listed = true;
            return {};
        }
        auto b = idx.by_inode.find({st.st_dev, st.st_ino});
        if (b == idx.by_inode.end())
            return {};
        wd = b->second;
        auto w = idx.watches.find(wd);
        if (w == idx.watches.end() || !w->second.dir)
            return {};
        dir_entry_t& d = *w->second.dir;
        if (!d.ready) {
            listed = true; // another thread lists it now
            return {};
        }
        d.last_use = ++idx.clock;
        d.names.matches(name, candidates);
        serial = d.serial;
    }
    if (candidates.empty())
        return {kept_name_t::absent, {}};
    // The exact spelling first.
    auto exact = std::find(candidates.begin(), candidates.end(), name);
    if (exact != candidates.end())
        std::rotate(candidates.begin(), exact, exact + 1);
    if (auto found = first_present(dir, candidates))
        return {kept_name_t::present, std::move(*found)};
    // A name kept as there is gone without notice: keep nothing of this
    // directory; it is listed again.
    std::vector<int> gone;
    {
        std::lock_guard<std::mutex> lock(idx.m);
        auto it = idx.watches.find(wd);
        if (it != idx.watches.end() && it->second.dir && it->second.dir->serial == serial) {
            drop_dir(idx, wd, it->second);
            if (!it->second.chain)
                drop_watch(idx, wd, true, gone);
        }
    }
    remove_watches(idx, gone);
    return {};
}

} // namespace

std::optional<stored_name_t> name_lookup_t::find(const std::string& dir, const struct stat* dir_stat,
                                                 std::string_view name)
{
    auto* idx = static_cast<index_t*>(index_);
    if (!idx)
        return unverified(list_for(nullptr, dir, name));
    struct stat st;
    if (dir_stat && S_ISDIR(dir_stat->st_mode))
        st = *dir_stat;
    else if (::stat(dir.empty() ? "/" : dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    bool listed = false;
    kept_name_t kept = from_kept(*idx, dir, st, name, listed);
    if (kept.state == kept_name_t::present)
        return std::move(kept.stored);
    if (kept.state == kept_name_t::absent)
        return std::nullopt;
    if (listed)
        return unverified(list_for(idx, dir, name));
    return index_directory(*idx, dir, name);
}

kept_name_t name_lookup_t::find_kept(const std::string& dir, const struct stat& dir_stat, std::string_view name)
{
    auto* idx = static_cast<index_t*>(index_);
    if (!idx || !S_ISDIR(dir_stat.st_mode))
        return {};
    bool listed = false;
    return from_kept(*idx, dir, dir_stat, name, listed);
}

std::optional<std::string> name_lookup_t::drive_link(const std::string& prefix, char letter)
{
    auto* idx = static_cast<index_t*>(index_);
    if (letter < 'a' || letter > 'z')
        return std::nullopt;
    if (!idx)
        return read_drive_link(prefix, letter);
    const int i = letter - 'a';
    std::uint64_t generation = 0;
    bool set_up = false;
    bool cached = false;
    std::optional<std::string> target;
    std::vector<int> gone;
    {
        std::lock_guard<std::mutex> lock(idx->m);
        drives_t& d = idx->drives;
        if (d.prefix != prefix) {
            forget_drives(*idx, gone);
            d.prefix = prefix;
        }
        if (d.state == drives_t::valid && d.known[i]) {
            cached = true;
            target = d.link[i];
        } else if (d.state == drives_t::unknown) {
            d.state = drives_t::building;
            generation = ++d.generation;
            ++idx->adds_in_flight;
            set_up = true;
        } else if (d.state == drives_t::valid) {
            generation = d.generation;
        }
    }
    remove_watches(*idx, gone);
    if (cached)
        return target;
    if (set_up && !set_up_drives(*idx, prefix, generation))
        return read_drive_link(prefix, letter);
    target = read_drive_link(prefix, letter);
    if (generation) {
        std::lock_guard<std::mutex> lock(idx->m);
        drives_t& d = idx->drives;
        if (d.prefix == prefix && d.state == drives_t::valid && d.generation == generation) {
            d.known[i] = true;
            d.link[i] = target;
        }
    }
    return target;
}

bool name_lookup_t::lstat_directory(const std::string& path, struct stat& st)
{
    if (!seen_dir_.empty() && seen_dir_ == path) {
        st = seen_st_;
        return true;
    }
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    if (S_ISDIR(st.st_mode)) {
        seen_dir_ = path;
        seen_st_ = st;
    }
    return true;
}

name_index_stats_t name_index_stats()
{
    name_index_stats_t s;
    index_t& idx = the_index();
    std::lock_guard<std::mutex> lock(idx.m);
    s.active = idx.fd >= 0 && g_enabled.load();
    s.directories = idx.directories;
    s.bytes = idx.bytes;
    s.watches = idx.watches.size();
    s.listings = idx.listings.load();
    for (const auto& [wd, w] : idx.watches)
        if (w.dir)
            s.names += w.dir->names.size();
    return s;
}

int add_directory_watch(int inotify_fd, int dir_fd)
{
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", dir_fd);
    return inotify_add_watch(inotify_fd, proc, watch_mask);
}

name_index_limits_t name_index_limits() { return {keep_directories, keep_bytes}; }

void set_name_index_enabled(bool enabled) { g_enabled.store(enabled); }

} // namespace platform::posix
