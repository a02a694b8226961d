// Helpers shared by the unit tests of every subsystem.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace testing_support {

// A fresh, empty directory for one test, removed with everything in it when
// the object goes. path() is its Windows form (on Linux a Z: path).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "\" + relative (forward slashes allowed in `relative`).
    std::string operator/(std::string_view relative) const;
    // Writes a file (making its directories); returns its Windows path.
    std::string write(std::string_view relative, std::string_view content) const;
    std::string read(std::string_view relative) const;

private:
    std::string path_;
};

// The names in a directory, without "." and "..", in the order listed.
std::vector<std::string> listing(const std::string& dir);
// Every file (with its bytes) and directory ("name\\", empty) below `dir`,
// by relative path: what a test compares before and after.
std::map<std::string, std::string> snapshot_tree(const std::string& dir);
// The same tree with what else a rollback must give back: each file's size,
// creation and last-write times and attributes beside its bytes, each
// folder's attributes. (Access times are left out: taking the snapshot
// reads every file.)
struct file_state_t {
    std::string bytes;
    std::uint64_t size = 0;
    std::uint64_t created = 0, written = 0;
    std::uint32_t attributes = 0;
    bool operator==(const file_state_t& o) const
    {
        return bytes == o.bytes && size == o.size && created == o.created && written == o.written &&
               attributes == o.attributes;
    }
};
using tree_state_t = std::map<std::string, file_state_t>;
tree_state_t snapshot_state(const std::string& dir);
// What differs between two states, a line per name; empty when they are equal.
std::string state_difference(const tree_state_t& before, const tree_state_t& now);

// Makes a directory current for the object's life, then the one before it
// again, also when a test ends early.
class InDirectory {
public:
    explicit InDirectory(const std::string& dir) : before_(platform::sys().current_directory())
    {
        platform::sys().set_current_directory(dir);
    }
    ~InDirectory() { platform::sys().set_current_directory(before_); }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;

private:
    std::string before_;
};

#ifndef _WIN32
// The host form of a Z: path ("Z:\tmp\x" is "/tmp/x").
std::string host_path(const std::string& windows_path);
// A host file's bytes, empty when it cannot be read.
std::string read_host_file(const std::string& host);
// Makes `link` (a Z: path) a symbolic link to `target` (a Z: path).
bool make_link(const std::string& link, const std::string& target);
// The permission bits of a host file (not following a last link); -1 when missing.
int host_mode(const std::string& windows_path);

// What links planted in a test's tree point to: a directory holding a file
// and a subdirectory with another, and a read-only file.
class OutsideTree {
public:
    OutsideTree();
    std::string directory() const { return dir_ / "d"; }
    std::string readonly_file() const { return dir_ / "ro.txt"; }
    // Empty while everything is as it was made (contents, names, the
    // read-only file's mode), else what changed.
    std::string changes() const;

private:
    TempDir dir_;
    int mode_ = 0;
};

// Sets an environment variable (nullptr: unsets it) for the object's life
// and then puts back what was there, also when a test ends early.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void set(const char* value);

private:
    std::string name_, saved_;
    bool had_ = false;
};

// A Wine prefix of a suite's own under the build directory, made afresh by
// wineboot (about ten seconds) and removed with the object: a prefix takes
// over half a gigabyte. ready() is false when Wine is missing or the prefix
// could not be made.
class WinePrefix {
public:
    explicit WinePrefix(std::string_view name, bool win64 = false);
    ~WinePrefix();
    WinePrefix(const WinePrefix&) = delete;
    WinePrefix& operator=(const WinePrefix&) = delete;
    bool ready() const { return ready_; }
    const std::string& path() const { return path_; }
    // Runs a shell command line ("wine reg query ...", "wineserver -w") in
    // the prefix and returns its exit code; its output, without CRs, goes to
    // `out` when given. The output goes through a file: Wine's server
    // outlives the command and would hold a pipe open.
    int run(const std::string& command, std::string* out = nullptr) const;

private:
    std::string path_;
    bool win64_;
    bool ready_ = false;
};

// Makes drive letter `letter` stand for a directory for the object's life,
// through a dosdevices link in a prefix of its own, so that a test can work
// in the root of a drive. (Wine ignores DefineDosDevice mappings for file
// access, so the Windows build uses its throwaway prefix's C:\ instead.)
class MappedDrive {
public:
    MappedDrive(char letter, const std::string& directory);
    ~MappedDrive();
    MappedDrive(const MappedDrive&) = delete;
    MappedDrive& operator=(const MappedDrive&) = delete;
    std::string root() const { return std::string(1, letter_) + ":\\"; }

private:
    char letter_;
    std::string prefix_dir_;
    std::unique_ptr<ScopedEnv> prefix_env_;
};
#endif

// Points the user's temporary folder (TMPDIR natively; TMP and TEMP, which
// GetTempPathA reads, on Windows) at `dir` for the object's life, for this
// process and the programs it starts.
class ScopedTempFolder {
public:
    explicit ScopedTempFolder(const std::string& dir);
    ~ScopedTempFolder();
    ScopedTempFolder(const ScopedTempFolder&) = delete;
    ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;

private:
    struct saved_t {
        const char* name;
        bool had = false;
        std::string value;
    };
    std::vector<saved_t> saved_;
};

// What a real machine's temporary folder holds: folders of other programs
// (one with a name that ends in ".tmp", one two deep) and a chain of nine
// folders whose last one lies more than 259 characters below `dir`'s
// parent; and a file or two. The names made, each a relative folder path.
std::vector<std::string> fill_temp_clutter(const TempDir& dir);

// Held by one process of the machine at a time, by its name, for as long
// as the object lives: on Windows the test programs that run at once share
// what the system keeps once (the restart-time operations list); elsewhere
// each test has a registry of its own and it holds nothing.
class MachineLock {
public:
    explicit MachineLock(const char* name);
    ~MachineLock();
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

private:
    void* handle_ = nullptr;
};

// Removes a directory tree through the platform layer.
void remove_tree(const std::string& path);

// Directory of the test fixtures and of the build's executables, from the
// environment that ctest sets, in Windows form.
std::string test_data_dir();
std::string bin_dir();
// The path of a built executable of this build ("patchkit", "patcher"),
// with ".exe" on Windows.
std::string built_program(std::string_view name);

// Runs a built program with arguments (Windows command-line quoting) and
// returns its exit code; its output goes to `output` when given.
int run_program(std::string_view program, std::string_view arguments, std::string* output = nullptr);

#ifdef _WIN32
// A visible dialog box (window class "#32770") of the process other than
// its status window, or null.
void* find_process_dialog(std::uint32_t process_id);
// The process's visible status window (the dialog with the progress bar), or null.
void* find_status_window(std::uint32_t process_id);
// The texts of a dialog's static controls, joined.
std::string dialog_text(void* dialog);
#endif

// A System whose answers a test sets; all else passes to the real one.
class FakeSystem : public platform::SystemForwarder {
public:
    std::uint32_t tick = 0x12345678;
    bool advance_tick = false;      // each tick_count() call adds 1
    platform::os_version_t version{6, 1, 7601, platform::platform_nt};
    bool version_ok = true;
    std::string module;             // empty: the real module path
    std::uint32_t lcid = 0;         // 0: the real one
    std::uint64_t now = 0;          // the system time as a FILETIME; 0: the real one

    std::uint32_t tick_count() override { return advance_tick ? tick++ : tick; }
    std::uint64_t system_time_as_file_time() override { return now ? now : inner_.system_time_as_file_time(); }
    bool os_version(platform::os_version_t& out) override
    {
        out = version;
        return version_ok;
    }
    std::uint32_t default_lcid() override { return lcid ? lcid : inner_.default_lcid(); }
    std::string module_path() override { return module.empty() ? inner_.module_path() : module; }
};

} // namespace testing_support
