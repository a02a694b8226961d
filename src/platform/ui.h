// The user interface's lowest layer: message boxes, the backdrop, the status
// window and the two dialogs. On Windows these are the real windows from the
// dialog templates of resources/; on Linux the terminal.
//
// The records the windows show (status_view_t) and the words they share with
// the job's worker thread (job_flags_t) are declared here, below ui/ and the
// driver, so that both personalities and the progress callback see one shape;
// the driver fills them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "platform/service.h"

namespace platform {

// An opaque window handle (HWND on Windows); null for none.
using window_t = void*;

// MessageBoxA type bits and answers, as Windows numbers them.
enum : std::uint32_t {
    mb_ok = 0x00,
    mb_ok_cancel = 0x01,
    mb_yes_no = 0x04,
    mb_icon_error = 0x10,
    mb_icon_question = 0x20,
    mb_icon_warning = 0x30, // MB_ICONEXCLAMATION
    mb_icon_information = 0x40,
};
enum : int { id_ok = 1, id_cancel = 2, id_yes = 6, id_no = 7 };

// The restart dialog's buttons, which are also its answers.
enum : int { id_restart_now = 1018, id_restart_later = 1019 };

// The words the status window, the progress callback and the patch job
// share across threads: each written whole, read without locks.
struct job_flags_t {
    std::atomic<std::uint32_t> patching{0};       // the performing pass runs
    std::atomic<std::uint32_t> paused{0};         // a Cancel question is open
    std::atomic<std::uint32_t> aborted{0};        // the job stops at its next event
    std::atomic<std::uint32_t> restart_needed{0}; // a file waits for the next restart
    std::atomic<std::int32_t> last_percent{-1};   // drawn last; -1 at the start of a pass
    std::atomic<std::uint32_t> grand_total{0};    // bytes of the measuring pass
};

// What the status window shows, its texts already filled by the driver.
struct status_view_t {
    std::string title;            // "szStatusTitle"
    std::string heading_1;        // first heading line
    std::string heading_2;        // "szCopyrightString2"
    std::string status_line;      // the versions line
    std::string cancel;           // "szCancel"; with has_cancel false there is no Cancel button
    bool has_cancel = false;
    std::string please_wait;      // "szPleaseWait", the blink text
    // The Cancel question's two texts: while files are patched, with the
    // exclamation icon; otherwise with the question icon.
    std::string mishmash_warning; // "szMishmashWarning"
    std::string safe_warning;     // "szSafeWarning"
    job_flags_t* flags = nullptr; // the run's flags; the window reads and sets them
    // The Cancel question itself (ui::cancel_question), asked on the main
    // thread by the window's Cancel button and by the terminal's Ctrl-C, so
    // that both hold and abort the job by the same steps. Null: none is asked.
    void (*ask_cancel)(window_t status_dialog, const status_view_t& view) = nullptr;
};

class Ui {
public:
    virtual ~Ui() = default;
    static Ui& real();

    // caption null: the system's default caption.
    virtual int message_box(window_t owner, std::string_view text, const char* caption, std::uint32_t type) = 0;

    // A message that waits for no answer: what forced mode says where a box
    // would wait for a user that an unattended updater does not have; `type`
    // is the OK box's (its icon). This default shows that box (a fake
    // records it as one); the real interfaces write it where it is seen
    // without holding the run.
    virtual void notice(window_t owner, std::string_view text, const char* caption, std::uint32_t type)
    {
        message_box(owner, text, caption, type);
    }

    // The black full-screen backdrop of forced mode; null when it cannot be made.
    virtual window_t create_background_window() { return nullptr; }
    // The modeless status window, owned by `owner` (null: none), showing
    // `view`, which must outlive the window. Null when it cannot be made.
    virtual window_t create_status_dialog(window_t owner, const status_view_t& view)
    {
        (void)owner;
        (void)view;
        return nullptr;
    }
    virtual void destroy_window(window_t window) { (void)window; }
    // Draws the bar's changed part at the flags' last percent; called by the
    // progress callback on the worker thread and answered on the window's
    // thread before it returns (a sent message on Windows).
    virtual void redraw_progress(window_t status_dialog) { (void)status_dialog; }
    // Starts (on) or stops the status line's blink, which then is emptied.
    virtual void set_blink(window_t status_dialog, bool on)
    {
        (void)status_dialog;
        (void)on;
    }

    // The modal restart dialog: id_restart_now or id_restart_later.
    virtual int restart_dialog(window_t owner, std::string_view text, std::string_view now_button,
                               std::string_view later_button)
    {
        (void)owner;
        (void)text;
        (void)now_button;
        (void)later_button;
        return id_restart_later;
    }
    // The modal waiting dialog: blinks `text` and closes as soon as
    // `still_running(context)` answers false at a check, or after the 16th.
    virtual void waiting_dialog(window_t owner, std::string_view text, bool (*still_running)(void* context),
                                void* context)
    {
        (void)owner;
        (void)text;
        (void)still_running;
        (void)context;
    }

    // The main thread's part while the job runs: dispatches window messages
    // (on the terminal: answers Ctrl-C with the Cancel question of `view`)
    // until `ended(context)` answers true.
    virtual void pump_until(bool (*ended)(void* context), void* context, const status_view_t* view)
    {
        (void)view;
        while (!ended(context))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
};

inline Ui& ui() { return Service<Ui>::get(); }

} // namespace platform
