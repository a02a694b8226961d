// The hive store: loading, resolving paths through links and the 32-bit
// view, journaling, merging and writing hives, and the Wine-server probe.
#include "platform/posix/hive_store.h"

#include "platform/files.h"
#include "platform/interrupts.h"
#include "platform/posix/pathmap.h"
#include "platform/time.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform::posix {
namespace {

constexpr std::uint32_t error_child_must_be_volatile = 1021;
// Stands in when user.reg is missing or its header names no usable path; select_prefix then mounts
// the user hive under this SID.
const wstring_t default_user_sid = u"S-1-5-21-0-0-0-1000";

// A plain buffer: the store writes its last changes while the process ends,
// when a thread_local string may already be gone.
thread_local char t_detail[1024];

// Cuts the text to 1023 bytes so that the terminating zero always fits.
void set_detail(std::string_view text)
{
    std::size_t n = std::min(text.size(), sizeof t_detail - 1);
    std::memcpy(t_detail, text.data(), n);
    t_detail[n] = 0;
}

// Joins seconds and nanoseconds into one number, so 2 s and 5 ns become 2000000005, and two writes
// within the same second can still be told apart.
file_stamp_t stamp_of(const struct stat& st)
{
    return {true, st.st_dev, st.st_ino, st.st_size,
            static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

// A path that cannot be examined gives the default stamp with `exists` false. load() stores the
// same stamp for a missing file, so a hive that stays absent compares equal and is not loaded
// again.
file_stamp_t stamp_of_path(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return stamp_of(st);
}

// write() may take only part of the data, so the rest is offered again until nothing is left. On
// false, errno still holds the reason for the caller's message.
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

} // namespace

// An empty detail leaves the thread's earlier text standing, so a caller that must not show an old
// one calls clear_failure_detail() first.
std::uint32_t fail(std::uint32_t error, std::string detail)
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

const char* failure_detail() { return t_detail; }
void clear_failure_detail() { t_detail[0] = 0; }

// A FILETIME counts units of 100 ns, hence the division; one second after the start of 1970 is
// file_time_of_1970 + 10000000.
std::uint64_t now_filetime()
{
    using namespace std::chrono;
    auto t = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return static_cast<std::uint64_t>(t / 100) + file_time_of_1970;
}

// Last chance to write journaled changes, even with keys still open. There is no caller to tell
// about a failure, so the result is dropped.
HiveStore::~HiveStore()
{
    std::lock_guard lock(mutex_);
    flush_all();
}

void HiveStore::select_prefix()
{
    std::string prefix = posix::wine_prefix();
    if (prefix == prefix_ && !hives_.empty())
        return;
    // This must come before anything is replaced: flush_all() writes under the old `prefix_`, and
    // the handles point into the hives that are about to be destroyed.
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
        // The SID is the last part of the root path: "REGISTRY\User\S-1-5-21-1-2-3-1000" gives
        // "S-1-5-21-1-2-3-1000". A path ending in a backslash keeps the default.
        auto at = root.rfind(u'\\');
        if (at != wstring_t::npos && at + 1 < root.size())
            sid = root.substr(at + 1);
    }
    // The order matters: user_sid() reads the second hive's mount, so user.reg must stay at index
    // 1. The last hive has no file and lives only in memory.
    add_hive(prefix_ + "/system.reg", {u"Machine"});
    add_hive(prefix_ + "/user.reg", {u"User", sid});
    add_hive(prefix_ + "/userdef.reg", {u"User", u".Default"});
    add_hive({}, {u"DynData"});
    ++generation_;
}

// Gives paths below \REGISTRY and returns the bare error number without setting the last error.
// For an open key it is the path stored at opening, in which links are already replaced.
std::uint32_t HiveStore::root_path(hkey_t key, key_path_t& path)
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

// A hive matches when its whole mount is a prefix of the path, ignoring case. {User} alone matches
// none, since the user hives' mounts have two names; resolve() handles that case itself.
hive_t* HiveStore::hive_of(const key_path_t& path)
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

// Called before a tree is used. `content` is replaced only after a successful load, and a reload
// replaces every node, which is why it moves the generation on.
std::uint32_t HiveStore::refresh(hive_t& h)
{
    if (h.file.empty()) {
        if (!h.loaded) {
            h.content.root->modified = now_filetime();
            h.loaded = true;
        }
        return error_success;
    }
    file_stamp_t now = stamp_of_path(h.file);
    // While the file is unchanged, a hive known to be unreadable is refused from memory with its
    // stored detail. A changed stamp leads to a new attempt.
    if (h.loaded && now == h.stamp)
        return h.corrupt ? fail(error_registry_corrupt, h.corrupt_detail) : error_success;
    // Reloading here would throw away changes that exist only in the tree and the journal.
    // write_out() notices the different stamp and replays the journal on the newer file.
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

// Walks the path one name at a time from the hive's root. Meeting a link, it puts the target in
// front of the names still to come and starts again, perhaps in another hive; after 16 such passes
// it gives up.
std::uint32_t HiveStore::resolve(key_path_t path, std::size_t user_from, bool create, bool is_volatile, handle_t& out,
                      bool* created, bool keep_last_link)
{
    for (int depth = 0; depth < 16; ++depth) {
        hive_t* h = hive_of(path);
        if (!h) {
            // Above the hives: \REGISTRY\User lists the user hives.
            if (path.size() == 1 && posix::equal_fold(path[0], u"User")) {
                // This node has neither a hive nor a tree node, so callers must test `hive` before
                // they touch either.
                out = {{u"User"}, nullptr, nullptr, generation_};
                return error_success;
            }
            return create ? error_access_denied : error_file_not_found;
        }
        // Must precede taking the root below, because a reload replaces the whole tree.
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
            // Names before `user_from` come from a predefined root or an already resolved path;
            // applying the view to them would redirect them a second time.
            if (h->wow64 && i >= user_from) {
                // view_32() returns the same node, its Wow6432Node child or the parent, and
                // adjusts `done` to match, so that `done` keeps naming the node the search goes on
                // from.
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
                // `done` without the mount is the depth of `node`, and the new key lies one
                // deeper. With 512 names below the mount already, the key would be the 513th and
                // is refused.
                if (done.size() - mount >= posix::max_key_depth)
                    return error_invalid_parameter; // the 32-bit view added a name

                // Volatile keys are not written to the file, so a lasting key below one would have
                // no parent there.
                if (node->is_volatile && !is_volatile)
                    return error_child_must_be_volatile;
                // Asked before the tree is touched, so a refusal leaves no half-made key. A
                // volatile key never reaches the file and needs no permission.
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
                    // The journal holds paths below the hive's root, with the view's extra names
                    // included: creating Foo in {Machine, Software, Wow6432Node} records
                    // {Software, Wow6432Node, Foo}. Each missing level gets its own entry.
                    key_path_t rel(done.begin() + static_cast<std::ptrdiff_t>(mount), done.end());
                    rel.push_back(sub->name);
                    h->journal.push_back({journal_op_t::create, std::move(rel)});
                }
            }
            done.push_back(sub->name); // the stored case
            parent = node;
            node = sub;
            // `keep_last_link` spares only the final name, so that a link key itself can be
            // opened; links on the way are followed regardless.
            if (node->link && !(keep_last_link && i + 1 == path.size())) {
                key_path_t target;
                if (!link_target(*node, target))
                    return error_file_not_found;
                // Moves `user_from` to the same name in the new path. With five names, a link at
                // index 2 and `user_from` 4, one name of the rest comes before the caller's; a
                // target of four names makes it 4 + 1 = 5. If the caller's names began at or
                // before the link, the whole rest is theirs.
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

// Chooses the node in which `next` is to be looked up, or created if it is missing. It is called
// only for a hive with a mount of one name, so done[1] is the first name below the root.
std::shared_ptr<hive_key_t> HiveStore::view_32(const std::shared_ptr<hive_key_t>& node,
                                           const std::shared_ptr<hive_key_t>& parent, key_path_t& done,
                                           const wstring_t& next)
{
    static const wstring_t wow = u"Wow6432Node";
    // A caller that names Wow6432Node itself already says where to go, so nothing is redirected.
    if (posix::equal_fold(next, wow))
        return node;
    bool software = done.size() == 2 && posix::equal_fold(done[1], u"Software");
    if (auto w = node->find_subkey(wow)) {
        // Directly below Software the redirect holds even when `next` is missing, so new keys are
        // made in Wow6432Node. Elsewhere it is taken only if `next` is found there.
        if (software || w->find_subkey(next)) {
            done.push_back(w->name);
            return w;
        }
        return node;
    }
    // Covers a Wow6432Node other than the one directly below Software. In {Machine, Software,
    // Classes, Wow6432Node}, a missing CLSID is looked for in Classes instead, and is also created
    // there.
    bool shared = parent && !done.empty() && posix::equal_fold(done.back(), wow) &&
                  !(done.size() == 3 && posix::equal_fold(done[1], u"Software"));
    if (shared && !node->find_subkey(next)) {
        done.pop_back();
        return parent;
    }
    return node;
}

// False when the value is missing, has another type or does not start with REGISTRY; `out` is then
// unchanged.
bool HiveStore::link_target(hive_key_t& node, key_path_t& out)
{
    hive_value_t* v = node.find_value(u"SymbolicLinkValue");
    if (!v || v->type != reg_link)
        return false;
    wstring_t s = posix::utf16_from_bytes(v->data);
    while (!s.empty() && s.back() == 0)
        s.pop_back();
    key_path_t parts;
    std::size_t start = 0;
    // Runs one step past the end so that the last part is taken too, and skips empty parts:
    // "\REGISTRY\Machine\Software" splits into three names, of which the first is dropped from the
    // result.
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

// Predefined roots are resolved afresh on each call. For an open key the node is kept in the table
// and looked up again only after the generation has moved.
std::uint32_t HiveStore::use(hkey_t key, handle_t& out)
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
        // The old node may belong to a tree that has been replaced. The stored path already
        // includes the view's names, so passing its full length as `user_from` keeps the view from
        // applying twice. A key that is gone gets a null node and reports error_key_deleted.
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

hkey_t HiveStore::add_handle(handle_t h)
{
    hkey_t key = next_handle_;
    next_handle_ += 4;
    handles_.emplace(key, std::move(h));
    return key;
}

// Closing the last open key writes the journals, so an error here can mean a failed write although
// the handle itself is gone.
std::uint32_t HiveStore::close(hkey_t key)
{
    if (is_predefined_key(key))
        return error_success;
    if (!handles_.erase(key))
        return error_invalid_handle;
    return after_change();
}

// To be called before changing a hive's tree. The server is probed only for the first change,
// while the journal is empty; write_out() asks again under the lock before any file is replaced.
std::uint32_t HiveStore::begin_write(hive_t& h)
{
    if (h.file.empty())
        return error_success;
    if (h.corrupt)
        return fail(error_registry_corrupt, h.corrupt_detail);
    if (h.journal.empty() && posix::wine_server_running(prefix_))
        return fail(error_busy, server_message());
    return error_success;
}

std::string HiveStore::server_message() const
{
    return "the Wine server of the prefix " + prefix_ +
           " is running and keeps its registry in memory; end it first (wineserver -k), then change the "
           "registry";
}

void HiveStore::journal(hive_t& h, journal_op_t op)
{
    if (!h.file.empty())
        h.journal.push_back(std::move(op));
}

std::uint32_t HiveStore::after_change()
{
    if (!handles_.empty())
        return error_success;
    return flush_all();
}

std::uint32_t HiveStore::flush_all()
{
    std::vector<hive_t*> changed;
    for (auto& h : hives_)
        if (!h->file.empty() && !h->journal.empty())
            changed.push_back(h.get());
    return flush(changed);
}

// Hives without a file or without journaled changes are dropped from the list first, so calling
// this with nothing to do succeeds without touching the disk.
std::uint32_t HiveStore::flush(const std::vector<hive_t*>& changed)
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
                // write_out() empties the journal of each hive it did rename, so only hives with
                // unwritten changes get here. Clearing `loaded` makes the next refresh() read the
                // file, and the new generation sends open handles to look up their nodes again.
                h->journal.clear();
                h->loaded = false;
                h->stamp = {};
            }
        ++generation_;
    }
    return e;
}

void HiveStore::add_hive(std::string file, key_path_t mount)
{
    auto h = std::make_unique<hive_t>();
    h->file = std::move(file);
    h->mount = std::move(mount);
    hives_.push_back(std::move(h));
}

wstring_t HiveStore::mount_text(const hive_t& h)
{
    wstring_t s = u"REGISTRY";
    for (const auto& m : h.mount)
        s += u"\\" + m;
    return s;
}

// Returns the new tree and leaves `content` and the journal alone, so a caller can replay the
// journal on the result before installing it. The stamp and the corrupt state are updated here.
std::optional<hive_file_t> HiveStore::load(hive_t& h)
{
    h.corrupt = false;
    // A writer killed half way left its new copy: taken away where no
    // writer holds the prefix now (one that does may be writing it).
    int dir = ::open(prefix_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        // Must not wait: write_out() calls load() while holding this lock through another
        // descriptor, and flock treats the two as rivals. A blocking request would hang the
        // process on itself. Closing `dir` releases the lock.
        if (::flock(dir, LOCK_EX | LOCK_NB) == 0)
            remove_stale_copies(h);
        ::close(dir);
    }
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
    // The stamp is taken from the open descriptor and before reading. It thus describes the very
    // file that is read, even if another is renamed over it, and a write during the read shows up
    // as a difference later.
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
    // The leading newline ties the match to the start of a header line. Of the hives with a file,
    // only system.reg has a mount of one name, so the view is limited to it.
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

// Applies one journaled change to a tree read anew. Creating a key or setting a value makes
// missing keys along the path again, even if another writer removed them; a removal that finds its
// path gone has nothing to do.
void HiveStore::replay(hive_file_t& content, const journal_op_t& op, std::uint64_t t)
{
    hive_key_t* node = content.root.get();
    for (std::size_t i = 0; i < op.path.size(); ++i) {
        auto sub = node->find_subkey(op.path[i]);
        if (!sub) {
            if (op.kind == journal_op_t::remove_value || op.kind == journal_op_t::remove_key)
                return;
            node->modified = t;
            sub = node->add_subkey(op.path[i], t);
        }
        if (op.kind == journal_op_t::remove_key && i + 1 == op.path.size()) {
            // Never take away what another writer put below it.
            if (sub->subkeys.empty()) {
                node->remove_subkey(sub.get());
                node->modified = t;
            }
            return;
        }
        node = sub.get();
    }
    if (op.kind == journal_op_t::set) {
        node->set_value(op.name, op.type, op.data);
        node->modified = t;
    } else if (op.kind == journal_op_t::remove_value) {
        if (node->remove_value(op.name))
            node->modified = t;
    }
}

// Works in two phases under the prefix lock: first a finished temporary file for each hive, then
// the renames. On an error flush() discards the changes that were not written.
std::uint32_t HiveStore::write_out(const std::vector<hive_t*>& hives)
{
    ::mkdir(prefix_.c_str(), 0777);
    int dir = ::open(prefix_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return fail(error_cantwrite, "cannot open the prefix " + prefix_ + ": " + std::strerror(errno));
    // One writer at a time for the whole prefix.
    while (::flock(dir, LOCK_EX) != 0 && errno == EINTR) {
    }
    // Closing the descriptor also gives up the lock, so each return below releases it.
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } dir_guard{dir};

    // Asked under the lock because a server may have started since begin_write() allowed the
    // change.
    if (posix::wine_server_running(prefix_))
        return fail(error_busy, server_message());
    struct ready_t {
        hive_t* hive;
        std::string temp;
    };
    std::vector<ready_t> ready;
    // Ctrl-C meanwhile ends the program once the new copies are renamed or gone.
    interrupts_held_t held;
    // Deletes the temporary files from index `from` on; those before it have already been renamed
    // into place.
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
            // The tree is swapped before its file is written. If writing fails later, flush()
            // marks the hive as not loaded, so this state does not last.
            h.content = std::move(*fresh);
            ++generation_;
        }

        // Has to run before this hive's own copy is made, which would match the same pattern.
        // Copies already made for the other hives carry other base names and stay.
        remove_stale_copies(h);
        std::string text = posix::write_hive(h.content);
        // Lies in the same directory as the hive, so that rename() can replace the hive in one
        // step; mkstemp() fills in the six X.
        std::string temp = h.file + temp_infix + "XXXXXX";
        int fd = ::mkstemp(temp.data());
        if (fd < 0) {
            int saved = errno;
            discard(0);
            return fail(error_cantwrite, "cannot write beside " + h.file + ": " + std::strerror(saved));
        }
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        struct stat old;
        // mkstemp() creates the file for its owner only, so the old hive's permissions are carried
        // over. A new hive gets what an ordinary creation would give: a mask of 022 makes 0666
        // into 0644.
        mode_t mode;
        if (::stat(h.file.c_str(), &old) == 0) {
            mode = old.st_mode & 07777;
        } else {
            // The mask can only be read by setting another one, so it is put back at once.
            mode_t mask = ::umask(0);
            ::umask(mask);
            mode = 0666 & ~mask;
        }
        // The data must be on disk before the rename; otherwise a crash could leave the hive's
        // name on an incomplete file.
        bool written = ::fchmod(fd, mode) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
        int saved = errno;
        // close() stands first so that it runs even when writing has failed.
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
            // Leaves only the renamed hives in the list, so the loop below clears no journal whose
            // changes did not reach their file.
            ready.resize(i);
            break;
        }
    }
    ::fsync(dir);
    for (const auto& r : ready) {
        // Taken while the lock is still held, so that the next refresh() recognises this process's
        // own file and does not reload it.
        r.hive->stamp = stamp_of_path(r.hive->file);
        r.hive->journal.clear();
    }
    return result;
}

void HiveStore::remove_stale_copies(const hive_t& h)
{
    std::string base = h.file.substr(h.file.rfind('/') + 1) + temp_infix;
    DIR* d = ::opendir(prefix_.c_str());
    if (!d)
        return;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        // Exactly six characters must follow the infix: "system.reg.new-a1B2c3" has 15 + 6 = 21
        // and is removed, while a longer or shorter name is left alone.
        if (n.size() == base.size() + 6 && n.substr(0, base.size()) == base)
            ::unlink((prefix_ + "/" + std::string(n)).c_str());
    }
    ::closedir(d);
}

bool wine_server_running(const std::string& prefix)
{
    struct stat st;
    if (::stat(prefix.c_str(), &st) != 0)
        return false;
    char leaf[64];
    // The server's directory is named after the prefix's device and inode in hexadecimal: device
    // 0x801 and inode 0x1234 give "server-801-1234". A prefix reached by another path therefore
    // leads to the same name.
    std::snprintf(leaf, sizeof leaf, "server-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    // The server's directory lives in /tmp/.wine-UID or, with some builds, in
    // a private /tmp/wine-XXXXXX; the running server holds a lock on its
    // "lock" file there.
    std::vector<std::string> candidates;
    std::string uid_dir = "/.wine-" + std::to_string(::getuid());
    // TMPDIR may be unset or empty and is then skipped. If it is /tmp itself, the same candidates
    // are merely tried twice.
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
        // F_GETLK takes no lock; it reports one that would block a write lock on the whole file,
        // or F_UNLCK if there is none. A lock file left by a server that has ended therefore does
        // not count as running.
        bool held = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
        ::close(fd);
        if (held)
            return true;
    }
    return false;
}

} // namespace platform::posix
