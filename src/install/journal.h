// The performing pass's journal and its rollback (rollback.md): each change
// the pass makes is written down before it is made, so that a pass that
// stops, or is killed, is undone and the next start finds the game as it
// was. The driver begins and finishes it; patchkit recovers it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "install/install.h"
#include "platform/files.h"

namespace install {

// Beside the game, in its install directory, while a patch is performed.
inline constexpr const char* journal_file_name = "patch-rollback-journal.txt";
// What a replaced file's old content is kept under, beside it.
inline constexpr const char* set_aside_suffix = ".patch-old";
std::string journal_path(std::string_view directory);

// The journal of one performing pass. Each line is written (and, durable,
// flushed) before the change it describes; the pass's context carries it
// (option_journal) to the one place where the engine is about to place a
// target, before_place.
class journal_t {
public:
    // A new journal in `directory`, with the install log's length (none for
    // a log that does not exist yet) and the pending list's; none (and
    // `detail` says why) when it cannot be made or one is there already.
    static std::unique_ptr<journal_t> begin(std::string_view directory, std::string_view log_path,
                                            std::string* detail);
    ~journal_t();
    // Before a file (or, `directory`, a folder) is placed at `target`: the
    // missing folders of its chain, and the target as created or as set
    // aside beside it (a hard link, a copy where the volume has none).
    // False: the journal cannot describe the change, which must not be made.
    bool before_place(std::string_view target, bool directory);
    // Before the file at `target` is removed: set aside as before_place
    // does, but at the top of the journal's folder, so that the folder the
    // file leaves may go empty (before_remove_folder).
    bool before_remove(std::string_view target);
    // Before an empty folder is removed (a patch's removal left it empty):
    // the rollback makes it again, before what stood in it comes back.
    bool before_remove_folder(std::string_view path);
    // Before a file that stands is written in place (the version file): as
    // before_place, with its old content kept as a copy.
    bool before_rewrite(std::string_view target);
    // Before the shared counts' key is opened to raise one: the key, where
    // it is missing, as a record that a rollback takes away.
    bool before_count_key();
    // Before a shared count is raised: its value before (none: no value).
    bool note_count(std::string_view path, std::optional<std::uint32_t> before);
    // Before the version record below HKEY_LOCAL_MACHINE\`key_path` is
    // written: the key with everything below it (none: no key), which a
    // rollback writes back in its place.
    bool note_record(std::string_view key_path);
    // The run succeeded (its version record written): the set-aside files
    // go, then the journal.
    bool finish();
    // Undoes every change the journal names and removes it.
    bool roll_back(std::string* detail);
    // Flush every line (the default); off only to measure what it costs.
    void set_durable(bool durable) { durable_ = durable; }
    const std::string& path() const { return path_; }
    // Set-aside files that had to be copies (no hard links on the volume).
    std::uint32_t copies() const { return copies_; }

private:
    journal_t();
    bool append(std::string_view line);
    bool note_folders(std::string_view path);
    bool note_folder_time(const std::string& folder);
    bool set_aside(const std::string& target, const std::string& near, std::uint32_t attributes);
    std::string path_;
    platform::file_ptr file_;
    bool durable_ = true;
    std::uint32_t copies_ = 0;
    bool count_key_noted_ = false; // whether the shared counts' key stood
    std::unordered_set<std::string> touched_; // targets, as spelled
    std::unordered_set<std::string> known_;   // folders that stand, as spelled
    std::unordered_set<std::string> timed_;   // folders whose old write time is written down, as spelled
};

enum recover_t : std::uint32_t {
    recover_none = 0,        // no journal
    recover_rolled_back = 1, // an interrupted pass was undone
    recover_completed = 2,   // a successful run's set-aside files were removed
    recover_unreadable = 3,  // the journal cannot be read: nothing was done
    recover_failed = 4,      // something could not be undone; the journal stays
};
struct recover_report_t {
    std::uint32_t restored = 0; // replaced files that got their old content back
    std::uint32_t removed = 0;  // created files that went
};
// Finds the journal in `directory` and finishes it: a pass interrupted is
// rolled back, a run that succeeded has its set-aside files removed.
// `detail` says what could not be read or undone.
recover_t recover_journal(std::string_view directory, recover_report_t* report, std::string* detail);

} // namespace install
