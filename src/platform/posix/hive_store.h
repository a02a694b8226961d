// The hive store of the posix registry: a Wine prefix's hive files
// (system.reg for HKEY_LOCAL_MACHINE, user.reg for the user, userdef.reg for
// HKEY_USERS\.Default) as key trees in memory, checked against the files
// before every use. Changes are journaled while this process holds keys
// open and written when the last one is closed (or flushed): under a lock
// on the prefix, merged with what another writer put on disk meanwhile,
// into new files that are synced and renamed over the hives. No change is
// written behind a running Wine server, which keeps the registry in memory.
#pragma once

#include "platform/posix/hive.h"
#include "platform/registry.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::posix {

// A key's path by its names, below \REGISTRY or below a hive's root.
using key_path_t = std::vector<wstring_t>;

// A failed call's Win32 error number, also set as the last error, with a
// detail for last_detail() where there is one; and a call that succeeded.
std::uint32_t fail(std::uint32_t error, std::string detail = {});
std::uint32_t ok();
// This thread's detail of its last failure; cleared when a call starts.
const char* failure_detail();
void clear_failure_detail();

// The current time as a FILETIME, for keys' modification stamps.
std::uint64_t now_filetime();

// What a hive file was when it was read: whether another writer changed it since.
struct file_stamp_t {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime_ns = 0;
    bool operator==(const file_stamp_t&) const = default;
};

// A change of a hive, kept to be replayed on a newer file.
struct journal_op_t {
    enum kind_t { create, set, remove_value, remove_key } kind;
    key_path_t path; // below the hive's root
    wstring_t name = {};
    std::uint32_t type = 0;
    std::string data = {};
};

// One hive file and its tree.
struct hive_t {
    std::string file;   // host path; empty for a hive kept only in memory
    key_path_t mount;   // where its root sits below \REGISTRY
    hive_file_t content;
    bool loaded = false;
    bool corrupt = false;
    std::string corrupt_detail;
    file_stamp_t stamp;
    std::vector<journal_op_t> journal;
    bool wow64 = false; // a 64-bit prefix's machine hive: the 32-bit view applies
};

// An open key.
struct handle_t {
    key_path_t path;                 // absolute, links resolved
    hive_t* hive = nullptr;          // null for a node above the hives (HKEY_USERS)
    std::shared_ptr<hive_key_t> node;
    std::uint64_t generation = 0;
};

// The hive files of the prefix named by WINEPREFIX, and the keys this
// process holds open in them. The caller holds `mutex_` around every use.
class HiveStore {
public:
    ~HiveStore();

    std::mutex mutex_;

    // Points the store at the current prefix; a new prefix drops every
    // handle of the old one (after writing what it still held).
    void select_prefix();

    const std::string& prefix() const { return prefix_; }
    const wstring_t& user_sid() const { return hives_[1]->mount[1]; }

    // --- handles ---

    // The path of a predefined root or an open key.
    std::uint32_t root_path(hkey_t key, key_path_t& path);

    // The node of an absolute path inside its hive; links followed unless
    // `keep_last_link`. With `create`, missing keys are made (and journaled).
    // Names from index `user_from` on are the caller's: in a 64-bit prefix
    // they see the 32-bit view, as this 32-bit program does under Wine.
    std::uint32_t resolve(key_path_t path, std::size_t user_from, bool create, bool is_volatile, handle_t& out,
                          bool* created = nullptr, bool keep_last_link = false);

    // The handle of `key` with its node current: reloaded hives are looked
    // up again by path.
    std::uint32_t use(hkey_t key, handle_t& out);

    hkey_t add_handle(handle_t h);

    std::uint32_t close(hkey_t key);

    // --- writing ---

    // Whether the hive may change now: not while it is unreadable, and not
    // while a Wine server holds this prefix's registry in memory.
    std::uint32_t begin_write(hive_t& h);

    void journal(hive_t& h, journal_op_t op);

    // Writes what changed once no key of this process is open any more.
    std::uint32_t after_change();

    // Writes the hive's changes now.
    std::uint32_t flush(hive_t& h) { return flush(std::vector<hive_t*>{&h}); }

private:
    // The hive that holds an absolute path, and how many names its mount takes.
    hive_t* hive_of(const key_path_t& path);
    // Loads or reloads a hive when its file changed; an unreadable hive is
    // refused until it is repaired.
    std::uint32_t refresh(hive_t& h);
    // The 32-bit view, as Wine gives it: below HKLM\\Software everything is
    // in its Wow6432Node (whose links lead on, the classes' to their own
    // Wow6432Node); that one is shared: what it does not hold is taken
    // from the key above it. `parent` is the node above `node`.
    static std::shared_ptr<hive_key_t> view_32(const std::shared_ptr<hive_key_t>& node,
                                               const std::shared_ptr<hive_key_t>& parent, key_path_t& done,
                                               const wstring_t& next);
    // A link's SymbolicLinkValue: "\REGISTRY\Machine\..." in UTF-16.
    static bool link_target(hive_key_t& node, key_path_t& out);
    std::string server_message() const;
    std::uint32_t flush_all();
    // Writes the hives' changes, all of them or none.
    std::uint32_t flush(const std::vector<hive_t*>& changed);

    void add_hive(std::string file, key_path_t mount);

    static wstring_t mount_text(const hive_t& h);

    // Reads the hive's file (an empty hive when there is none).
    std::optional<hive_file_t> load(hive_t& h);

    static void replay(hive_file_t& content, const journal_op_t& op, std::uint64_t t);

    // Every hive's new file is written and synced before the first is
    // renamed over its hive, so that one that cannot be written (the disk
    // full) leaves all of them as they were.
    std::uint32_t write_out(const std::vector<hive_t*>& hives);

    static constexpr const char* temp_infix = ".new-";

    // New copies that a writer killed midway left beside the hive; only a
    // lock holder writes them, so under the lock they are all stale.
    void remove_stale_copies(const hive_t& h);

    std::string prefix_;
    std::vector<std::unique_ptr<hive_t>> hives_;
    std::map<hkey_t, handle_t> handles_;
    hkey_t next_handle_ = 0x1000;
    std::uint64_t generation_ = 1;
};

// Whether a Wine server runs for `prefix` (a host directory): it then holds
// that prefix's registry in memory and writes it back on its own schedule,
// so the hive files must not be changed underneath it.
bool wine_server_running(const std::string& prefix);

} // namespace platform::posix
