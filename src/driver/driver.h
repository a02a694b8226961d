// The patch driver: the run of one patch and the bound-archive locator.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/texts.h"
#include "install/install.h"
#include "install/journal.h"
#include "ldl/ldl.h"
#include "macros/macros.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "ui/ui.h"

namespace driver {

// What the version file says of the installation; each at most 259 characters.
struct installed_t {
    std::string platform;   // "Corvexa"/"Platform"
    std::string build_code; // "Version Info"/"QA"
    std::string language;   // "Corvexa"/"Language"
    std::string version;    // "Corvexa"/"Version", "0.0" when missing
    std::string branch;     // "Version Info"/"Branch"
};

// The process-wide record of one run, in the order its steps fill it. The
// run state owns the patch script; every text pointer points into it, or
// into the two cut display versions kept here.
struct run_state_t {
    std::string start_directory;   // working directory at start
    std::string executable_path;   // the patcher's own file, also the bound archive
    std::uint32_t archive_offset = 0;
    bool forced = false;

    // Setup.
    ldl_ptr patch_script;
    texts_t texts;
    // "szDisplayFromVersion" and "szDisplayPatchVersion" cut at their first
    // blank; texts.szDisplay*Version point here, the script keeps its values.
    std::string display_from_version;
    std::string display_patch_version;

    // Product location.
    std::string install_directory;                 // what "TARGETDIR:\" stands for
    std::string product_log_path;                  // may be empty
    std::optional<std::string> product_executable; // none: the product was not found
    bool directory_given = false;                  // the directory came from the command line

    // Version file and checks.
    installed_t installed;
    std::optional<std::string> matched_build_code; // the "szQA_N" attribute that matched

    platform::window_t background_window = nullptr;
    platform::window_t status_dialog = nullptr;
    // What the status window shows; it outlives the window.
    platform::status_view_t status_view;

    // The words the job's worker thread shares with the windows. Held apart
    // so that the pointers to them (the status view's, the progress
    // context's) stay valid whatever happens to the record.
    std::unique_ptr<platform::job_flags_t> flags = std::make_unique<platform::job_flags_t>();
    // What the progress callback needs of the run: the flags, the owner of
    // its messages and their texts. Filled at the start of every pass.
    ui::progress_context_t progress;

    // The files of the script's "fileremove" block that the performing
    // pass kept (a player's edit, another product's file), each with why:
    // the final message names them.
    std::vector<std::string> kept_files;

    // The performing pass's journal: kept after a pass that succeeded until
    // the version record is written (finish_journal), undone after one that
    // did not.
    std::unique_ptr<install::journal_t> journal;

    // The path macros' view of this run: the install directory, the own
    // executable, the owner of the insert-CD prompt and the script's texts.
    macros::macro_context_t macro_context() const;
};

// The text shown when the executable carries no archive.
inline constexpr const char* no_archive_text = "No zip file bound to this executable";

// --- the journal --------------------------------------------------------------

// Finishes the journal an earlier run left in the install directory before
// anything else: an interrupted patch is rolled back, and said so. False
// (after a message naming the journal) when it cannot be read or undone:
// the run stops, and the game is left as the journal found it.
bool recover_interrupted_patch(run_state_t& state);
// The run succeeded: the set-aside files go, then the journal.
void finish_journal(run_state_t& state);

// --- setup --------------------------------------------------------------------

// Unpacks the bound archive's "ldl" folder into a fresh scratch directory,
// loads the language file as the patch script (kept in `state`, and made the
// script that global_string reads), takes both text tables, cuts the display
// versions, and removes every unpacked file again. The script, or none.
const ldl_t* setup_patch(run_state_t& state);

// Stores each row's text of `block` into `texts`; fails at the first key the
// block lacks. A missing block says so in a box captioned with its name. No
// block name: success.
bool load_required_texts(const ldl_t* script, const char* block, texts_t& texts, const text_row_t* table,
                         std::size_t rows);

// --- product location -----------------------------------------------------------

// Fills the run state's install directory, product log path, product
// executable and directory-given flag from the command line or the registry.
void locate_product(run_state_t& state, const char* command_line);

// Where `option` starts a blank-separated word of the command line
// (case-sensitive, over the option's own length), or none.
const char* find_option(const char* command_line, const char* option);

// --- forced mode ---------------------------------------------------------------

// Unattended mode: "-forced" on the command line, or started by the automatic
// updater, whose "launcher.exe" lies in the working directory and runs.
bool forced_mode(const char* command_line);

// Forced mode, product found: waits (the waiting dialog) while the product
// runs; false, after "szTerminateTrouble", when it runs on afterwards.
bool wait_for_product(const run_state_t& state);

// --- version file and checks -------------------------------------------------------

enum version_io_t : int { version_read = 0, version_write = 1 };

// Reads the version file into state.installed, or writes the patch's new
// version into it.
void version_file_io(run_state_t& state, int mode);

// The ordering of the version texts of the script, the version file and the
// registry's version subkeys: the leading number as a number, then the text
// from its first dot byte by byte; -1, 0 or 1. None and empty are below
// everything. Files' version resources use fsutil::compare_version_texts.
int version_compare(const char* a, const char* b);

// The five checks, their messages (owned by `owner`) and the exit-code rule:
// 1 when the patch applies, 0 when not.
int check_applicability(run_state_t& state, platform::window_t owner, int* exit_code);

// --- version record -----------------------------------------------------------------

// How the version record waits for a registry that takes no changes for a
// while: on Linux a Wine server outlives the prefix's last program by a few
// seconds, and its hives must not be written behind it. At most `polls`
// pauses of `pause_ms` (15 s); the waiting text is shown once, when the
// first look finds the registry busy. Windows never waits.
struct registry_wait_t {
    std::uint32_t polls = 150;
    std::uint32_t pause_ms = 100;
    std::function<void(std::uint32_t ms)> pause;    // none: sleep
    // The waiting text, once. None: the status window's blink while the
    // wait lasts, or a line on the terminal where there is no window.
    std::function<void(std::string_view text)> show;
};

// Waits until a change below `key` could be written: error_success, or
// error_busy when the registry still refuses after the last poll. Any other
// refusal ends the wait at once with its error (waiting would not help).
std::uint32_t wait_for_registry(platform::hkey_t key, const char* waiting_text, const registry_wait_t& wait);

// Carries the newest version subkey of the product key over to the patch's
// display version, after waiting (as above) for a registry that is busy; if
// it stays busy, says so, and offers to try again unless forced.
void update_version_record(run_state_t& state);
void update_version_record(run_state_t& state, const registry_wait_t& wait);

// --- patch job -------------------------------------------------------------------

enum job_result_t : int { job_failed = 0, job_done = 1, job_restart = 2 };

// The patch job: the sizing pass and then the patching pass on a worker
// thread while this thread keeps the windows alive. 0 failed, 1 done, 2 done
// and a restart is needed.
int run_patch_job(run_state_t& state);
// The worker's body: `state` is the run state. Its result is run_patch_job's.
std::uint32_t patch_job_thread(void* state);
// One pass: perform 0 sizes every operation without writing, 1 does the
// work. The pass's done value goes to `done` (may be null), also after a
// failure. 0 failed, 1 done, 2 done and a restart is needed. The sizing
// pass's weighing goes to `need` when given: the most the install
// directory's volume must hold beyond today at any moment of the patching
// pass.
int patch_pass(run_state_t& state, std::uint32_t perform, std::uint32_t* done, std::uint64_t* need = nullptr);
// Whether the install directory's volume has room for `need` bytes: true
// also when the volume does not say. Says "szNotEnoughSpace" otherwise.
bool room_for_patch(const run_state_t& state, std::uint64_t need);

// One patch run with a state the caller owns (tests look at it afterwards).
int patcher_run(const char* command_line, run_state_t& state);

enum bound_mode_t : int { bound_read = 0, bound_bind = 1 };

// Read mode: the offset of the archive bound to the executable at `path`, 0
// for none. Binding mode: stores the file's current size as that offset; 1
// when done, 0 when the file cannot be used. A PE executable keeps the offset
// in its file header's time-stamp field; an ELF executable in bytes 12 to 15
// of its identification (padding the loader ignores).
std::uint32_t find_bound_archive(std::string_view path, int mode);

enum executable_format_t { format_none, format_pe, format_elf };
// What kind of executable the file at `path` is, as the locator sees it.
executable_format_t executable_format(std::string_view path);

// A PE file's certificate table (the Authenticode signature), as its
// optional header's data directory places it: a file offset and a length.
// A signature covers every byte before the table but the header's checksum
// and this directory entry, so a patcher signed after binding carries a
// signature over its archive. `present` is false for an ELF file, a PE file
// without the table, or a file that is neither.
struct certificate_table_t {
    bool present = false;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};
certificate_table_t certificate_table(std::string_view path);

} // namespace driver

// The program's entry (platform/entry.h).
int patcher_main(const char* command_line);
