// The patcher's user interface: message boxes, the status window with its
// progress bar and Cancel, the backdrop, the restart and waiting dialogs, and
// the progress callback that the install engine calls for every event of the
// patch job. The engines reach it only through that callback.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "install/install.h"
#include "platform/ui.h"

namespace ui {

using platform::job_flags_t;
using platform::status_view_t;
using platform::window_t;

// A message box; caption null means the system's default caption.
int message(window_t owner, std::string_view text, const char* caption, std::uint32_t type);
// The same, in forced mode (`forced`) without a box that waits: an OK-only
// box is said through the interface's notice instead; OK is the answer.
int message(window_t owner, std::string_view text, const char* caption, std::uint32_t type, bool forced);

// What the progress callback needs of the run, filled by the driver.
struct progress_context_t {
    job_flags_t* flags = nullptr;
    window_t status_dialog = nullptr; // owner of the fatal messages, target of the bar's redraw
    std::string patch_obstructed;     // "szPatchObstructed", one %s: the target
    std::string patch_corrupt;        // "szPatchCorrupt", one %s: the entry's file name
    std::string patch_aborted;        // "szPatchAborted", their caption
    // The folder whose volume the sizing pass weighs (the install
    // directory); none: nothing is weighed.
    std::string weighed_directory;
    bool forced = false;              // forced mode: the fatal messages wait for nobody
    // "szOldFileChanged", one %s: a delta's old file that is not the one the
    // delta was made from; empty: "szPatchObstructed" says it.
    std::string old_file_changed;
};

// The sizing pass's account of the space the patch needs on the weighed
// volume: the items are written one after another, each beside what it
// replaces, which is freed only once the new one is in place; with the
// journal (docs/rollback.md) never during the run, since the replaced file
// keeps its blocks under its set-aside name until the run has succeeded.
struct space_account_t {
    bool keeps_replaced = false;  // the performing pass sets replaced files aside
    std::uint32_t last_bytes = 0; // the call's bytes at its last counted item
    std::int64_t placed = 0;      // growth once the items so far are in place
    std::uint64_t peak = 0;       // the most the volume holds beyond today at any moment
};

// The job's progress record, one per pass, zeroed at its start; the install
// context's user data, thrown by pointer to abort the pass.
struct patch_t {
    std::uint32_t done = 0;  // bytes of the engine calls finished in this pass
    std::uint32_t error = 0; // 10 or 16 after a fatal file error
    progress_context_t* run = nullptr;
    space_account_t space;   // the sizing pass's
};

// Takes a sizing-pass event into the account (progress_callback does).
void weigh_event(space_account_t& account, const install::install_event_t& event, std::string_view directory);

// value/total in 16.16 fixed point, 0 to 65536.
std::uint32_t progress_fraction(std::uint32_t value, std::uint32_t total);

// The install engine's callback for the patch job; user data is the pass's
// patch_t. Throws that patch_t* to abort the pass.
std::uint32_t progress_callback(install::install_event_t* event, void* user_data);

// The status window's Cancel question: holds the engine (paused) while it
// asks, and on any answer but No marks the job aborted. It is what a
// status_view_t's ask_cancel points to.
void cancel_question(window_t status_dialog, const status_view_t& view);

// The script's texts that the status window shows, each its own string; the
// optional ones are null when the script lacks them.
struct status_texts_t {
    const char* status_title = nullptr;             // "szStatusTitle"
    const char* cancel = nullptr;                   // "szCancel"; null: no Cancel button
    const char* copyright_1a = nullptr;             // "szCopyrightString1A", one %s
    const char* copyright_1b = nullptr;             // "szCopyrightString1B", two %s
    const char* copyright_2 = nullptr;              // "szCopyrightString2"
    const char* status_1a = nullptr;                // "szStatusString1A", one %s
    const char* status_1b = nullptr;                // "szStatusString1B", two %s
    const char* display_from_version = nullptr;     // "szDisplayFromVersion"; "0.0" picks the A forms
    const char* display_from_version_name = nullptr; // optional
    const char* display_patch_version = nullptr;    // "szDisplayPatchVersion"
    const char* display_patch_version_name = nullptr; // optional
    const char* from_version = nullptr;             // "szFromVersion", the internal version
    const char* patch_version = nullptr;            // "szPatchVersion", likewise
    const char* please_wait = nullptr;              // "szPleaseWait"
    const char* mishmash_warning = nullptr;         // "szMishmashWarning"
    const char* safe_warning = nullptr;             // "szSafeWarning"
};

// What the status window shows for these texts: the heading line in its A
// form (no from-version) or B form ("version name" joins), the status line
// with the internal versions, and cancel_question as its Cancel question.
status_view_t make_status_view(const status_texts_t& texts, job_flags_t* flags);

} // namespace ui
