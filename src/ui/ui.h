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

// What the progress callback needs of the run, filled by the driver.
struct progress_context_t {
    job_flags_t* flags = nullptr;
    window_t status_dialog = nullptr; // owner of the fatal messages, target of the bar's redraw
    std::string patch_obstructed;     // "szPatchObstructed", one %s: the target
    std::string patch_corrupt;        // "szPatchCorrupt", one %s: the entry's file name
    std::string patch_aborted;        // "szPatchAborted", their caption
};

// The job's progress record, one per pass, zeroed at its start; the install
// context's user data, thrown by pointer to abort the pass.
struct patch_t {
    std::uint32_t done = 0;  // bytes of the engine calls finished in this pass
    std::uint32_t error = 0; // 10 or 16 after a fatal file error
    progress_context_t* run = nullptr;
};

// value/total in 16.16 fixed point, 0 to 65536.
std::uint32_t progress_fraction(std::uint32_t value, std::uint32_t total);

// The install engine's callback for the patch job; user data is the pass's
// patch_t. Throws that patch_t* to abort the pass.
std::uint32_t progress_callback(install::install_event_t* event, void* user_data);

// The status window's Cancel question: holds the engine (paused) while it
// asks, and on any answer but No marks the job aborted.
void cancel_question(window_t status_dialog, const status_view_t& view);

} // namespace ui
