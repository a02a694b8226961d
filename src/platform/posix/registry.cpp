// The registry of a Wine prefix, kept in its hive files: system.reg for
// HKEY_LOCAL_MACHINE, user.reg for the user, userdef.reg for
// HKEY_USERS\.Default. The tree is held in memory and checked against the
// files before every call; changes are collected while this process holds
// keys open and written when the last one is closed (or flushed): under a
// lock on the prefix, merged with what another writer put on disk
// meanwhile, into a new file that is synced and renamed over the hive.
#include "platform/posix/registry_store.h"
#include "platform/registry.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/posix/hive.h"
#include "platform/posix/pathmap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace platform {
namespace {

using posix::hive_file_t;
using posix::hive_key_t;
using posix::hive_value_t;
using posix::wstring_t;
using posix::wstring_view_t;

constexpr std::uint32_t error_bad_pathname = 161;
constexpr std::uint32_t error_child_must_be_volatile = 1021;
constexpr std::size_t max_key_name = 255;
constexpr std::size_t max_value_name = 16383;
const wstring_t default_user_sid = u"S-1-5-21-0-0-0-1000";

// A plain buffer: the store writes its last changes while the process ends,
// when a thread_local string may already be gone.
thread_local char t_detail[1024];

void set_detail(std::string_view text)
{
    std::size_t n = std::min(text.size(), sizeof t_detail - 1);
    std::memcpy(t_detail, text.data(), n);
    t_detail[n] = 0;
}

// --- the ANSI code page (1252) ------------------------------------------------

wstring_t from_ansi(std::string_view s) { return utf16_from_ansi(s); }
std::string to_ansi(wstring_view_t s) { return ansi_from_utf16(s); }

bool is_string_type(std::uint32_t type) { return type == reg_sz || type == reg_expand_sz || type == reg_multi_sz; }

// Value data as the A calls see it: string types in the ANSI code page.
std::string ansi_data(const hive_value_t& v)
{
    if (!is_string_type(v.type))
        return v.data;
    return to_ansi(posix::utf16_from_bytes(v.data));
}

std::uint64_t now_filetime()
{
    using namespace std::chrono;
    auto t = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return static_cast<std::uint64_t>(t / 100) + 116444736000000000ULL;
}

std::uint32_t fail(std::uint32_t error, std::string detail = {})
{
    if (!detail.empty())
        set_detail(detail);
    set_last_error(error);
    return error;
}

std::uint32_t ok()
{
    set_last_error(error_success);
    return error_success;
}

// --- paths --------------------------------------------------------------------

using key_path_t = std::vector<wstring_t>;

// Splits a sub key path. A leading backslash is a bad path name; empty
// names inside and trailing backslashes are skipped, as Windows does.
std::uint32_t split_sub_key(std::string_view s, key_path_t& out)
{
    if (!s.empty() && s.front() == '\\')
        return error_bad_pathname;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '\\') {
            if (i - start > max_key_name)
                return error_invalid_parameter;
            if (i > start)
                out.push_back(from_ansi(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    return error_success;
}

struct file_stamp_t {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime_ns = 0;
    bool operator==(const file_stamp_t&) const = default;
};

file_stamp_t stamp_of(const struct stat& st)
{
    return {true, st.st_dev, st.st_ino, st.st_size,
            static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

file_stamp_t stamp_of_path(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return stamp_of(st);
}

// --- hives ----------------------------------------------------------------------

struct op_t {
    enum kind_t { create, set, remove_value, remove_key } kind;
    key_path_t path; // below the hive's root
    wstring_t name = {};
    std::uint32_t type = 0;
    std::string data = {};
};

struct hive_t {
    std::string file;   // host path; empty for a hive kept only in memory
    key_path_t mount;   // where its root sits below \REGISTRY
    hive_file_t content;
    bool loaded = false;
    bool corrupt = false;
    std::string corrupt_detail;
    file_stamp_t stamp;
    std::vector<op_t> journal;
    bool wow64 = false; // a 64-bit prefix's machine hive: the 32-bit view applies
};

struct handle_t {
    key_path_t path;                 // absolute, links resolved
    hive_t* hive = nullptr;          // null for a node above the hives (HKEY_USERS)
    std::shared_ptr<hive_key_t> node;
    std::uint64_t generation = 0;
};

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool read_fd(int fd, std::string& out)
{
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

class Store {
public:
    ~Store()
    {
        std::lock_guard lock(mutex_);
        flush_all();
    }

    std::mutex mutex_;

    // Points the store at the current prefix; a new prefix drops every
    // handle of the old one (after writing what it still held).
    void select_prefix()
    {
        std::string prefix = posix::wine_prefix();
        if (prefix == prefix_ && !hives_.empty())
            return;
        flush_all();
        handles_.clear();
        hives_.clear();
        prefix_ = prefix;
        wstring_t sid = default_user_sid;
        // The user hive names its SID in its header.
        {
            std::string head;
            int fd = ::open((prefix_ + "/user.reg").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                char buf[512];
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0)
                    head.assign(buf, static_cast<std::size_t>(n));
                ::close(fd);
            }
            wstring_t root = posix::hive_root_path(head);
            auto at = root.rfind(u'\\');
            if (at != wstring_t::npos && at + 1 < root.size())
                sid = root.substr(at + 1);
        }
        add_hive(prefix_ + "/system.reg", {u"Machine"});
        add_hive(prefix_ + "/user.reg", {u"User", sid});
        add_hive(prefix_ + "/userdef.reg", {u"User", u".Default"});
        add_hive({}, {u"DynData"});
        ++generation_;
    }

    const std::string& prefix() const { return prefix_; }
    const wstring_t& user_sid() const { return hives_[1]->mount[1]; }

    // --- handles ---

    std::uint32_t root_path(hkey_t key, key_path_t& path)
    {
        switch (key) {
        case hkey_local_machine: path = {u"Machine"}; return error_success;
        case hkey_current_user: path = {u"User", user_sid()}; return error_success;
        case hkey_classes_root: path = {u"Machine", u"Software", u"Classes"}; return error_success;
        case hkey_users: path = {u"User"}; return error_success;
        case hkey_current_config:
            path = {u"Machine", u"System", u"CurrentControlSet", u"Hardware Profiles", u"Current"};
            return error_success;
        case hkey_dyn_data: path = {u"DynData"}; return error_success;
        default: break;
        }
        auto it = handles_.find(key);
        if (it == handles_.end())
            return error_invalid_handle;
        path = it->second.path;
        return error_success;
    }

    // The hive that holds an absolute path, and how many names its mount takes.
    hive_t* hive_of(const key_path_t& path)
    {
        for (auto& h : hives_) {
            if (path.size() < h->mount.size())
                continue;
            bool match = true;
            for (std::size_t i = 0; i < h->mount.size() && match; ++i)
                match = posix::equal_fold(path[i], h->mount[i]);
            if (match)
                return h.get();
        }
        return nullptr;
    }

    // Loads or reloads a hive when its file changed; an unreadable hive is
    // refused until it is repaired.
    std::uint32_t refresh(hive_t& h)
    {
        if (h.file.empty()) {
            if (!h.loaded) {
                h.content.root->modified = now_filetime();
                h.loaded = true;
            }
            return error_success;
        }
        file_stamp_t now = stamp_of_path(h.file);
        if (h.loaded && now == h.stamp)
            return h.corrupt ? fail(error_registry_corrupt, h.corrupt_detail) : error_success;
        if (h.loaded && !h.journal.empty())
            return error_success; // merged when written
        auto fresh = load(h);
        if (!fresh)
            return fail(error_registry_corrupt, h.corrupt_detail);
        h.content = std::move(*fresh);
        h.loaded = true;
        ++generation_;
        return error_success;
    }

    // The node of an absolute path inside its hive; links followed unless
    // `keep_last_link`. With `create`, missing keys are made (and journaled).
    // Names from index `user_from` on are the caller's: in a 64-bit prefix
    // they see the 32-bit view, as this 32-bit program does under Wine.
    std::uint32_t resolve(key_path_t path, std::size_t user_from, bool create, bool is_volatile, handle_t& out,
                          bool* created = nullptr, bool keep_last_link = false)
    {
        for (int depth = 0; depth < 16; ++depth) {
            hive_t* h = hive_of(path);
            if (!h) {
                // Above the hives: \REGISTRY\User lists the user hives.
                if (path.size() == 1 && posix::equal_fold(path[0], u"User")) {
                    out = {{u"User"}, nullptr, nullptr, generation_};
                    return error_success;
                }
                return create ? error_access_denied : error_file_not_found;
            }
            if (std::uint32_t e = refresh(*h))
                return e;
            std::shared_ptr<hive_key_t> node = h->content.root, parent;
            const std::size_t mount = h->mount.size();
            // No key lies deeper than a hive file may hold.
            if (path.size() - mount > posix::max_key_depth)
                return create ? error_invalid_parameter : error_file_not_found;
            key_path_t done(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(mount));
            bool relinked = false;
            for (std::size_t i = mount; i < path.size(); ++i) {
                if (h->wow64 && i >= user_from) {
                    auto viewed = view_32(node, parent, done, path[i]);
                    if (viewed == parent)
                        parent = nullptr; // one level up: its own parent is not kept
                    else if (viewed != node)
                        parent = node;
                    node = viewed;
                }
                auto sub = node->find_subkey(path[i]);
                if (!sub) {
                    if (!create)
                        return error_file_not_found;
                    if (done.size() - mount >= posix::max_key_depth)
                        return error_invalid_parameter; // the 32-bit view added a name

                    if (node->is_volatile && !is_volatile)
                        return error_child_must_be_volatile;
                    if (!is_volatile)
                        if (std::uint32_t e = begin_write(*h))
                            return e;
                    std::uint64_t t = now_filetime();
                    node->modified = t;
                    sub = node->add_subkey(path[i], t);
                    sub->is_volatile = is_volatile;
                    if (created)
                        *created = true;
                    if (!is_volatile) {
                        key_path_t rel(done.begin() + static_cast<std::ptrdiff_t>(mount), done.end());
                        rel.push_back(sub->name);
                        h->journal.push_back({op_t::create, std::move(rel)});
                    }
                }
                done.push_back(sub->name); // the stored case
                parent = node;
                node = sub;
                if (node->link && !(keep_last_link && i + 1 == path.size())) {
                    key_path_t target;
                    if (!link_target(*node, target))
                        return error_file_not_found;
                    std::size_t caller_in_rest = user_from > i + 1 ? user_from - (i + 1) : 0;
                    user_from = target.size() + caller_in_rest;
                    target.insert(target.end(), path.begin() + static_cast<std::ptrdiff_t>(i) + 1, path.end());
                    path = std::move(target);
                    relinked = true;
                    break;
                }
            }
            if (relinked)
                continue;
            out = {std::move(done), h, node, generation_};
            return error_success;
        }
        return error_cantopen; // a loop of links
    }

    // The 32-bit view, as Wine gives it: below HKLM\\Software everything is
    // in its Wow6432Node (whose links lead on, the classes' to their own
    // Wow6432Node); that one is shared: what it does not hold is taken
    // from the key above it. `parent` is the node above `node`.
    static std::shared_ptr<hive_key_t> view_32(const std::shared_ptr<hive_key_t>& node,
                                               const std::shared_ptr<hive_key_t>& parent, key_path_t& done,
                                               const wstring_t& next)
    {
        static const wstring_t wow = u"Wow6432Node";
        if (posix::equal_fold(next, wow))
            return node;
        bool software = done.size() == 2 && posix::equal_fold(done[1], u"Software");
        if (auto w = node->find_subkey(wow)) {
            if (software || w->find_subkey(next)) {
                done.push_back(w->name);
                return w;
            }
            return node;
        }
        bool shared = parent && !done.empty() && posix::equal_fold(done.back(), wow) &&
                      !(done.size() == 3 && posix::equal_fold(done[1], u"Software"));
        if (shared && !node->find_subkey(next)) {
            done.pop_back();
            return parent;
        }
        return node;
    }

    // A link's SymbolicLinkValue: "\REGISTRY\Machine\..." in UTF-16.
    static bool link_target(hive_key_t& node, key_path_t& out)
    {
        hive_value_t* v = node.find_value(u"SymbolicLinkValue");
        if (!v || v->type != reg_link)
            return false;
        wstring_t s = posix::utf16_from_bytes(v->data);
        while (!s.empty() && s.back() == 0)
            s.pop_back();
        key_path_t parts;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= s.size(); ++i)
            if (i == s.size() || s[i] == u'\\') {
                if (i > start)
                    parts.push_back(s.substr(start, i - start));
                start = i + 1;
            }
        if (parts.empty() || !posix::equal_fold(parts[0], u"REGISTRY"))
            return false;
        out.assign(parts.begin() + 1, parts.end());
        return true;
    }

    // The handle of `key` with its node current: reloaded hives are looked
    // up again by path.
    std::uint32_t use(hkey_t key, handle_t& out)
    {
        if (is_predefined_key(key)) {
            key_path_t path;
            if (std::uint32_t e = root_path(key, path))
                return e;
            return resolve(path, path.size(), false, false, out);
        }
        auto it = handles_.find(key);
        if (it == handles_.end())
            return error_invalid_handle;
        handle_t& h = it->second;
        if (h.hive) {
            if (std::uint32_t e = refresh(*h.hive))
                return e;
            if (h.generation != generation_) {
                handle_t again;
                if (resolve(h.path, h.path.size(), false, false, again) == error_success)
                    h.node = again.node;
                else
                    h.node = nullptr;
                h.generation = generation_;
            }
            if (!h.node || h.node->deleted)
                return error_key_deleted;
        }
        out = h;
        return error_success;
    }

    hkey_t add_handle(handle_t h)
    {
        hkey_t key = next_handle_;
        next_handle_ += 4;
        handles_.emplace(key, std::move(h));
        return key;
    }

    std::uint32_t close(hkey_t key)
    {
        if (is_predefined_key(key))
            return error_success;
        if (!handles_.erase(key))
            return error_invalid_handle;
        return after_change();
    }

    // --- writing ---

    // Whether the hive may change now: not while it is unreadable, and not
    // while a Wine server holds this prefix's registry in memory.
    std::uint32_t begin_write(hive_t& h)
    {
        if (h.file.empty())
            return error_success;
        if (h.corrupt)
            return fail(error_registry_corrupt, h.corrupt_detail);
        if (h.journal.empty() && posix::wine_server_running(prefix_))
            return fail(error_busy, server_message());
        return error_success;
    }

    std::string server_message() const
    {
        return "the Wine server of the prefix " + prefix_ +
               " is running and keeps its registry in memory; end it first (wineserver -k), then change the "
               "registry";
    }

    void journal(hive_t& h, op_t op)
    {
        if (!h.file.empty())
            h.journal.push_back(std::move(op));
    }

    // Writes what changed once no key of this process is open any more.
    std::uint32_t after_change()
    {
        if (!handles_.empty())
            return error_success;
        return flush_all();
    }

    std::uint32_t flush_all()
    {
        std::vector<hive_t*> changed;
        for (auto& h : hives_)
            if (!h->file.empty() && !h->journal.empty())
                changed.push_back(h.get());
        return flush(changed);
    }

    std::uint32_t flush(hive_t& h) { return flush(std::vector<hive_t*>{&h}); }

    // Writes the hives' changes, all of them or none.
    std::uint32_t flush(const std::vector<hive_t*>& changed)
    {
        std::vector<hive_t*> hives;
        for (hive_t* h : changed)
            if (!h->file.empty() && !h->journal.empty())
                hives.push_back(h);
        if (hives.empty())
            return error_success;
        std::uint32_t e = write_out(hives);
        if (e) {
            // The changes are lost: show the hives as they are on disk again.
            for (hive_t* h : hives)
                if (!h->journal.empty()) {
                    h->journal.clear();
                    h->loaded = false;
                    h->stamp = {};
                }
            ++generation_;
        }
        return e;
    }

private:
    void add_hive(std::string file, key_path_t mount)
    {
        auto h = std::make_unique<hive_t>();
        h->file = std::move(file);
        h->mount = std::move(mount);
        hives_.push_back(std::move(h));
    }

    static wstring_t mount_text(const hive_t& h)
    {
        wstring_t s = u"REGISTRY";
        for (const auto& m : h.mount)
            s += u"\\" + m;
        return s;
    }

    // Reads the hive's file (an empty hive when there is none).
    std::optional<hive_file_t> load(hive_t& h)
    {
        h.corrupt = false;
        int fd = ::open(h.file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT) {
            // There is a hive, but not one to read: never replace it by an empty one.
            int saved = errno;
            h.corrupt = true;
            h.loaded = true;
            h.stamp = stamp_of_path(h.file);
            h.corrupt_detail = "cannot read the registry hive " + h.file + ": " + std::strerror(saved);
            return std::nullopt;
        }
        if (fd < 0) {
            hive_file_t empty;
            empty.header = posix::hive_header(mount_text(h));
            empty.root->modified = now_filetime();
            h.stamp = {};
            return empty;
        }
        struct stat st;
        std::string text;
        bool read_ok = ::fstat(fd, &st) == 0 && read_fd(fd, text);
        int saved = errno;
        ::close(fd);
        h.stamp = read_ok ? stamp_of(st) : file_stamp_t{};
        if (!read_ok) {
            h.corrupt = true;
            h.corrupt_detail = "cannot read the registry hive " + h.file + ": " + std::strerror(saved);
            h.loaded = true;
            return std::nullopt;
        }
        posix::hive_error_t err;
        auto parsed = posix::parse_hive(text, err);
        if (parsed)
            h.wow64 = h.mount.size() == 1 && parsed->header.find("\n#arch=win64") != std::string::npos;
        if (!parsed) {
            h.corrupt = true;
            h.loaded = true;
            h.corrupt_detail = "the registry hive " + h.file + " cannot be read (line " + std::to_string(err.line) +
                               ": " + err.message + "); it is left as it is and not written";
        }
        return parsed;
    }

    static void replay(hive_file_t& content, const op_t& op, std::uint64_t t)
    {
        hive_key_t* node = content.root.get();
        for (std::size_t i = 0; i < op.path.size(); ++i) {
            auto sub = node->find_subkey(op.path[i]);
            if (!sub) {
                if (op.kind == op_t::remove_value || op.kind == op_t::remove_key)
                    return;
                node->modified = t;
                sub = node->add_subkey(op.path[i], t);
            }
            if (op.kind == op_t::remove_key && i + 1 == op.path.size()) {
                // Never take away what another writer put below it.
                if (sub->subkeys.empty()) {
                    node->remove_subkey(sub.get());
                    node->modified = t;
                }
                return;
            }
            node = sub.get();
        }
        if (op.kind == op_t::set) {
            node->set_value(op.name, op.type, op.data);
            node->modified = t;
        } else if (op.kind == op_t::remove_value) {
            if (node->remove_value(op.name))
                node->modified = t;
        }
    }

    // Every hive's new file is written and synced before the first is
    // renamed over its hive, so that one that cannot be written (the disk
    // full) leaves all of them as they were.
    std::uint32_t write_out(const std::vector<hive_t*>& hives)
    {
        ::mkdir(prefix_.c_str(), 0777);
        int dir = ::open(prefix_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            return fail(error_cantwrite, "cannot open the prefix " + prefix_ + ": " + std::strerror(errno));
        // One writer at a time for the whole prefix.
        while (::flock(dir, LOCK_EX) != 0 && errno == EINTR) {
        }
        struct closer {
            int fd;
            ~closer() { ::close(fd); }
        } dir_guard{dir};

        if (posix::wine_server_running(prefix_))
            return fail(error_busy, server_message());
        struct ready_t {
            hive_t* hive;
            std::string temp;
        };
        std::vector<ready_t> ready;
        auto discard = [&](std::size_t from) {
            for (std::size_t i = from; i < ready.size(); ++i)
                ::unlink(ready[i].temp.c_str());
        };
        for (hive_t* hp : hives) {
            hive_t& h = *hp;
            // Someone else wrote since we read: take theirs and apply ours on top.
            if (stamp_of_path(h.file) != h.stamp) {
                auto fresh = load(h);
                if (!fresh) {
                    discard(0);
                    return fail(error_registry_corrupt, h.corrupt_detail);
                }
                std::uint64_t t = now_filetime();
                for (const auto& op : h.journal)
                    replay(*fresh, op, t);
                h.content = std::move(*fresh);
                ++generation_;
            }

            remove_stale_copies(h);
            std::string text = posix::write_hive(h.content);
            std::string temp = h.file + temp_infix + "XXXXXX";
            int fd = ::mkstemp(temp.data());
            if (fd < 0) {
                int saved = errno;
                discard(0);
                return fail(error_cantwrite, "cannot write beside " + h.file + ": " + std::strerror(saved));
            }
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            struct stat old;
            mode_t mode;
            if (::stat(h.file.c_str(), &old) == 0) {
                mode = old.st_mode & 07777;
            } else {
                mode_t mask = ::umask(0);
                ::umask(mask);
                mode = 0666 & ~mask;
            }
            bool written = ::fchmod(fd, mode) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
            int saved = errno;
            written = (::close(fd) == 0) && written;
            if (!written) {
                ::unlink(temp.c_str());
                discard(0);
                return fail(saved == ENOSPC ? std::uint32_t(error_disk_full) : std::uint32_t(error_cantwrite),
                            "cannot write the registry hive " + h.file + ": " + std::strerror(saved));
            }
            ready.push_back({&h, std::move(temp)});
        }
        std::uint32_t result = error_success;
        for (std::size_t i = 0; i < ready.size(); ++i) {
            hive_t& h = *ready[i].hive;
            if (::rename(ready[i].temp.c_str(), h.file.c_str()) != 0) {
                // Within one directory this does not fail in practice; the
                // hives renamed before stay written.
                int saved = errno;
                discard(i);
                result = fail(error_cantwrite, "cannot write the registry hive " + h.file + ": " + std::strerror(saved));
                ready.resize(i);
                break;
            }
        }
        ::fsync(dir);
        for (const auto& r : ready) {
            r.hive->stamp = stamp_of_path(r.hive->file);
            r.hive->journal.clear();
        }
        return result;
    }

    static constexpr const char* temp_infix = ".new-";

    // New copies that a writer killed midway left beside the hive; only a
    // lock holder writes them, so under the lock they are all stale.
    void remove_stale_copies(const hive_t& h)
    {
        std::string base = h.file.substr(h.file.rfind('/') + 1) + temp_infix;
        DIR* d = ::opendir(prefix_.c_str());
        if (!d)
            return;
        while (dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            if (n.size() == base.size() + 6 && n.substr(0, base.size()) == base)
                ::unlink((prefix_ + "/" + std::string(n)).c_str());
        }
        ::closedir(d);
    }

    std::string prefix_;
    std::vector<std::unique_ptr<hive_t>> hives_;
    std::map<hkey_t, handle_t> handles_;
    hkey_t next_handle_ = 0x1000;
    std::uint64_t generation_ = 1;
};

// --- the service -----------------------------------------------------------------

class PosixRegistry final : public Registry {
public:
    std::uint32_t open_key(hkey_t root, std::string_view sub_key, std::uint32_t access, hkey_t& result) override
    {
        result = 0;
        auto lock = enter();
        key_path_t path;
        if (std::uint32_t e = store_.root_path(root, path))
            return fail(e);
        const std::size_t base_size = path.size();
        if (std::uint32_t e = split_sub_key(sub_key, path))
            return fail(e);
        handle_t h;
        if (!is_predefined_key(root)) {
            handle_t base;
            if (std::uint32_t e = store_.use(root, base))
                return fail(e);
        }
        if (std::uint32_t e = store_.resolve(path, base_size, false, false, h))
            return fail(e);
        result = store_.add_handle(std::move(h));
        return ok();
    }

    std::uint32_t create_key(hkey_t root, std::string_view sub_key, std::uint32_t options, std::uint32_t access,
                             hkey_t& result, std::uint32_t* disposition) override
    {
        result = 0;
        auto lock = enter();
        key_path_t path;
        if (std::uint32_t e = store_.root_path(root, path))
            return fail(e);
        if (!is_predefined_key(root)) {
            handle_t base;
            if (std::uint32_t e = store_.use(root, base))
                return fail(e);
        }
        const std::size_t base_size = path.size();
        if (std::uint32_t e = split_sub_key(sub_key, path))
            return fail(e);
        handle_t h;
        bool created = false;
        std::uint32_t e = store_.resolve(path, base_size, true, (options & reg_option_volatile) != 0, h, &created);
        if (e) {
            store_.after_change();
            return fail(e);
        }
        if (disposition)
            *disposition = created ? reg_created_new_key : reg_opened_existing_key;
        result = store_.add_handle(std::move(h));
        return ok();
    }

    std::uint32_t close_key(hkey_t key) override
    {
        auto lock = enter();
        if (std::uint32_t e = store_.close(key))
            return fail(e);
        return ok();
    }

    std::uint32_t query_value(hkey_t key, std::string_view name, std::uint32_t* type, void* data,
                              std::uint32_t* size) override
    {
        auto lock = enter();
        if (data && !size)
            return fail(error_invalid_parameter);
        handle_t h;
        if (std::uint32_t e = store_.use(key, h))
            return fail(e);
        if (!h.node)
            return fail(error_file_not_found);
        hive_value_t* v = h.node->find_value(from_ansi(name));
        if (!v)
            return fail(error_file_not_found);
        return deliver(*v, type, data, size);
    }

    std::uint32_t set_value(hkey_t key, std::string_view name, std::uint32_t type, const void* data,
                            std::uint32_t size) override
    {
        auto lock = enter();
        if (!data && size)
            return fail(error_invalid_parameter);
        if (name.size() > max_value_name)
            return fail(error_invalid_parameter);
        handle_t h;
        if (std::uint32_t e = store_.use(key, h))
            return fail(e);
        if (!h.node)
            return fail(error_access_denied);
        if (std::uint32_t e = store_.begin_write(*h.hive))
            return fail(e);
        std::string bytes = data ? std::string(static_cast<const char*>(data), size) : std::string();
        if (is_string_type(type))
            bytes = posix::utf16le_bytes(from_ansi(bytes));
        wstring_t wname = from_ansi(name);
        h.node->set_value(wname, type, bytes);
        h.node->modified = now_filetime();
        if (!h.node->is_volatile)
            store_.journal(*h.hive, {op_t::set, relative(h), wname, type, std::move(bytes)});
        return finish();
    }

    std::uint32_t delete_value(hkey_t key, std::string_view name) override
    {
        auto lock = enter();
        handle_t h;
        if (std::uint32_t e = store_.use(key, h))
            return fail(e);
        if (!h.node)
            return fail(error_access_denied);
        wstring_t wname = from_ansi(name);
        if (!h.node->find_value(wname))
            return fail(error_file_not_found);
        if (std::uint32_t e = store_.begin_write(*h.hive))
            return fail(e);
        h.node->remove_value(wname);
        h.node->modified = now_filetime();
        if (!h.node->is_volatile)
            store_.journal(*h.hive, {op_t::remove_value, relative(h), wname});
        return finish();
    }

    std::uint32_t enum_key(hkey_t key, std::uint32_t index, char* name, std::uint32_t* name_size) override
    {
        auto lock = enter();
        if (!name || !name_size)
            return fail(error_invalid_parameter);
        handle_t h;
        if (std::uint32_t e = store_.use(key, h))
            return fail(e);
        wstring_t found;
        if (h.node) {
            if (index >= h.node->subkeys.size())
                return fail(error_no_more_items);
            found = h.node->subkeys[index]->name;
        } else {
            // HKEY_USERS: the user hives.
            const wstring_t names[2] = {u".Default", store_.user_sid()};
            if (index >= 2)
                return fail(error_no_more_items);
            found = names[index];
        }
        return deliver_name(to_ansi(found), name, name_size);
    }

    std::uint32_t enum_value(hkey_t key, std::uint32_t index, char* name, std::uint32_t* name_size,
                             std::uint32_t* type, void* data, std::uint32_t* size) override
    {
        auto lock = enter();
        if (!name || !name_size || (data && !size))
            return fail(error_invalid_parameter);
        handle_t h;
        if (std::uint32_t e = store_.use(key, h))
            return fail(e);
        if (!h.node || index >= h.node->values.size())
            return fail(error_no_more_items);
        const hive_value_t& v = h.node->values[index];
        std::string n = to_ansi(v.name);
        if (n.size() >= *name_size)
            return fail(error_more_data);
        std::uint32_t e = deliver(v, type, data, size);
        if (e && e != error_more_data)
            return e;
        std::memcpy(name, n.data(), n.size());
        name[n.size()] = 0;
        *name_size = static_cast<std::uint32_t>(n.size());
        return e ? fail(e) : ok();
    }

    std::uint32_t delete_key(hkey_t key, std::string_view sub_key) override
    {
        auto lock = enter();
        key_path_t path;
        if (std::uint32_t e = store_.root_path(key, path))
            return fail(e);
        if (!is_predefined_key(key)) {
            handle_t base;
            if (std::uint32_t e = store_.use(key, base))
                return fail(e);
        }
        const std::size_t base_size = path.size();
        if (std::uint32_t e = split_sub_key(sub_key, path))
            return fail(e);
        handle_t h;
        if (std::uint32_t e = store_.resolve(path, base_size, false, false, h, nullptr, true))
            return fail(e);
        // Hive roots and the nodes above them stay.
        if (!h.node || !h.hive || h.path.size() <= h.hive->mount.size())
            return fail(error_access_denied);
        if (!h.node->subkeys.empty())
            return fail(error_access_denied);
        handle_t parent;
        key_path_t parent_path(h.path.begin(), h.path.end() - 1);
        if (std::uint32_t e = store_.resolve(parent_path, parent_path.size(), false, false, parent))
            return fail(e);
        if (!h.node->is_volatile)
            if (std::uint32_t e = store_.begin_write(*h.hive))
                return fail(e);
        parent.node->remove_subkey(h.node.get());
        parent.node->modified = now_filetime();
        if (!h.node->is_volatile)
            store_.journal(*h.hive, {op_t::remove_key, relative(h)});
        return finish();
    }

    std::uint32_t flush_key(hkey_t key) override
    {
        auto lock = enter();
        handle_t h;
        if (std::uint32_t e = store_.use(key, h))
            return fail(e);
        if (h.hive)
            if (std::uint32_t e = store_.flush(*h.hive))
                return fail(e);
        return ok();
    }

    std::uint32_t key_name(hkey_t key, std::string& name) override
    {
        name.clear();
        auto lock = enter();
        if (is_predefined_key(key))
            return fail(error_invalid_handle);
        handle_t h;
        if (std::uint32_t e = store_.use(key, h))
            return fail(e);
        name = "\\REGISTRY";
        for (const auto& part : h.path)
            name += "\\" + to_ansi(part);
        return ok();
    }

    std::string last_detail() override { return t_detail; }

    std::uint32_t check_writable(hkey_t key) override
    {
        auto lock = enter();
        handle_t h;
        if (std::uint32_t e = store_.use(key, h))
            return fail(e);
        if (h.hive)
            if (std::uint32_t e = store_.begin_write(*h.hive))
                return fail(e);
        return ok();
    }

private:
    std::unique_lock<std::mutex> enter()
    {
        std::unique_lock lock(store_.mutex_);
        t_detail[0] = 0;
        store_.select_prefix();
        return lock;
    }

    static key_path_t relative(const handle_t& h)
    {
        return key_path_t(h.path.begin() + static_cast<std::ptrdiff_t>(h.hive->mount.size()), h.path.end());
    }

    std::uint32_t finish()
    {
        if (std::uint32_t e = store_.after_change())
            return fail(e);
        return ok();
    }

    static std::uint32_t deliver(const hive_value_t& v, std::uint32_t* type, void* data, std::uint32_t* size)
    {
        std::string bytes = ansi_data(v);
        if (type)
            *type = v.type;
        if (size) {
            auto needed = static_cast<std::uint32_t>(bytes.size());
            if (data && *size < needed) {
                *size = needed;
                return fail(error_more_data);
            }
            if (data)
                std::memcpy(data, bytes.data(), bytes.size());
            *size = needed;
        }
        return ok();
    }

    static std::uint32_t deliver_name(const std::string& n, char* name, std::uint32_t* name_size)
    {
        if (n.size() >= *name_size)
            return fail(error_more_data);
        std::memcpy(name, n.data(), n.size());
        name[n.size()] = 0;
        *name_size = static_cast<std::uint32_t>(n.size());
        return ok();
    }

    Store store_;
};

} // namespace

namespace posix {

bool wine_server_running(const std::string& prefix)
{
    struct stat st;
    if (::stat(prefix.c_str(), &st) != 0)
        return false;
    char leaf[64];
    std::snprintf(leaf, sizeof leaf, "server-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    // The server's directory lives in /tmp/.wine-UID or, with some builds, in
    // a private /tmp/wine-XXXXXX; the running server holds a lock on its
    // "lock" file there.
    std::vector<std::string> candidates;
    std::string uid_dir = "/.wine-" + std::to_string(::getuid());
    for (const char* base : {static_cast<const char*>(std::getenv("TMPDIR")), "/tmp"}) {
        if (!base || !*base)
            continue;
        candidates.push_back(std::string(base) + uid_dir + "/" + leaf);
        if (DIR* d = ::opendir(base)) {
            while (dirent* e = ::readdir(d))
                if (std::strncmp(e->d_name, "wine-", 5) == 0)
                    candidates.push_back(std::string(base) + "/" + e->d_name + "/" + leaf);
            ::closedir(d);
        }
    }
    for (const auto& dir : candidates) {
        int fd = ::open((dir + "/lock").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        bool held = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
        ::close(fd);
        if (held)
            return true;
    }
    return false;
}

} // namespace posix

Registry& Registry::real()
{
    static PosixRegistry instance;
    return instance;
}

} // namespace platform
