// The patch job: every file of the patch, the version file's record and the
// shortcuts, twice over. The sizing pass measures and finds obstacles before
// anything is touched; the patching pass does the work against its total.
#include "driver/driver.h"

#include "fsutil/fsutil.h"
#include "install/install.h"
#include "install/journal.h"
#include "platform/files.h"
#include "shortcuts/shortcuts.h"

namespace driver {
namespace {

const char* or_empty(const char* text) { return text ? text : ""; }

// A delta's old file that is not the delta's, in a script that has no text
// for it: the player's file to mend, said in words the player can act on.
const char* const default_old_file_changed =
    "%s is not the file this update was made for: it was changed or replaced since it was installed. Restore "
    "it (reinstall the game), then run the update again.";

// The progress callback's view of the run, taken afresh for each pass.
void fill_progress_context(run_state_t& state)
{
    ui::progress_context_t& p = state.progress;
    p.flags = state.flags.get();
    p.status_dialog = state.status_dialog;
    p.patch_obstructed = or_empty(state.texts.szPatchObstructed);
    p.patch_corrupt = or_empty(state.texts.szPatchCorrupt);
    p.patch_aborted = or_empty(state.texts.szPatchAborted);
    p.weighed_directory = state.install_directory;
    const char* changed = global_string("szOldFileChanged");
    p.old_file_changed = changed ? changed : default_old_file_changed;
    p.forced = state.forced;
}

// The context of one pass: the product's log in the patching pass when it
// has one and it opens; else one without a log, so that a product whose log
// is missing or held still gets its files.
install::install_context_t* create_context(const run_state_t& state, std::uint32_t perform)
{
    install::install_context_t* context = nullptr;
    if (perform && !state.product_log_path.empty())
        context = install::install_create(state.product_log_path.c_str(), nullptr, state.journal.get());
    if (!context)
        context = install::install_create(nullptr, nullptr);
    return context;
}

bool worker_ended(void* worker) { return static_cast<platform::Worker*>(worker)->ended(); }

// A pass that did not succeed: the game as it was before it. A rollback that
// cannot finish leaves the journal for the next start.
void roll_back(run_state_t& state)
{
    if (!state.journal)
        return;
    std::string detail;
    state.journal->roll_back(&detail);
    state.journal.reset();
}

// Whether the performing pass keeps a journal (every patch of a located
// game does).
bool journal_kept(const run_state_t& state) { return !state.install_directory.empty(); }

} // namespace

int patch_pass(run_state_t& state, std::uint32_t perform, std::uint32_t* done, std::uint64_t* need)
{
    int result = job_done;
    state.flags->last_percent.store(-1);
    fill_progress_context(state);
    ui::patch_t patch;
    patch.run = &state.progress;
    // The performing pass keeps every file it replaces until the run ends.
    patch.space.keeps_replaced = journal_kept(state);

    install::install_context_t* context = create_context(state, perform);
    if (!context) {
        result = job_failed;
    } else {
        install::install_context_ptr close_context(context);
        macros::macro_context_t macros = state.macro_context();
        std::string source_directory;
        std::string own = "SRCDIR:/";
        macros::expand_path(macros, own, source_directory, nullptr);

        using namespace install;
        install_set_option(context, option_target_directory, option_text(state.install_directory.c_str()));
        install_set_option(context, option_archive_offset, state.archive_offset);
        install_set_option(context, option_perform, perform);
        install_set_option(context, option_source_directory, option_text(source_directory.c_str()));
        install_set_option(context, option_callback, option_function(ui::progress_callback));
        install_set_option(context, option_user_data, option_pointer(&patch));
        if (perform && state.journal)
            install_set_option(context, option_journal, option_pointer(state.journal.get()));

        // The callback aborts a pass by throwing its patch_t; whatever else
        // escapes the engines (no memory, say) ends the pass the same way
        // rather than the program.
        bool ran_through = false;
        try {
            const ldl_t* script = state.patch_script.get();
            run_filecopy_directives(script, context, macros);
            install_copy(context, nullptr, "omra.inf", 0);
            shortcuts::create_shortcuts(script, context, state.product_log_path.c_str(), macros);
            ran_through = true;
        } catch (...) {
            result = job_failed;
        }
        if (ran_through && state.flags->restart_needed.load())
            result = job_restart;
    }
    if (done)
        *done = patch.done;
    if (need)
        *need = patch.space.peak;
    return result;
}

bool room_for_patch(const run_state_t& state, std::uint64_t need)
{
    std::uint64_t free = 0;
    if (need == 0 || state.install_directory.empty() || !fsutil::volume_free_bytes(state.install_directory, free) ||
        need <= free)
        return true;
    ui::message(state.status_dialog, or_empty(state.texts.szNotEnoughSpace), or_empty(state.texts.szPatchAborted),
                platform::mb_ok, state.forced);
    return false;
}

std::uint32_t patch_job_thread(void* arg)
{
    auto& state = *static_cast<run_state_t*>(arg);
    platform::job_flags_t& flags = *state.flags;
    try {
        std::uint32_t total = 0;
        std::uint64_t need = 0;
        int sized = patch_pass(state, 0, &total, &need);
        flags.grand_total.store(total);
        // Nothing has been touched yet: a patch that cannot fit ends here,
        // not with a file that cannot be written half way through.
        if (sized == job_failed || !room_for_patch(state, need))
            return job_failed;
        // Every change of the performing pass is told to the journal first,
        // so that a pass that does not succeed is undone whole.
        if (journal_kept(state)) {
            state.journal = install::journal_t::begin(state.install_directory, state.product_log_path, nullptr);
            if (!state.journal)
                return job_failed;
        }
        flags.patching.store(1);
        int result = patch_pass(state, 1, nullptr);
        flags.patching.store(0);
        if (result == job_failed)
            roll_back(state);
        return static_cast<std::uint32_t>(result);
    } catch (...) {
        // Only the passes' own bookkeeping is left outside their guard.
        flags.patching.store(0);
        roll_back(state);
        return job_failed;
    }
}

int run_patch_job(run_state_t& state)
{
    platform::worker_ptr worker = platform::start_worker(patch_job_thread, &state);
    if (!worker)
        return job_failed;
    platform::ui().pump_until(worker_ended, worker.get(), &state.status_view);
    std::uint32_t code = 0;
    if (!worker->exit_code(code))
        return job_done;
    // The question may be answered after the job's last event (the worker
    // ended while it was open), where no callback sees the abort: a
    // confirmed Cancel undoes the patch all the same, before the version
    // record is written or the journal finished.
    if (code != job_failed && state.flags->aborted.load()) {
        roll_back(state);
        return job_failed;
    }
    return static_cast<int>(code);
}

} // namespace driver

namespace driver {

bool recover_interrupted_patch(run_state_t& state)
{
    if (state.install_directory.empty())
        return true;
    install::recover_report_t report;
    std::string detail;
    std::string shown = platform::path_for_display(state.install_directory);
    switch (install::recover_journal(state.install_directory, &report, &detail)) {
    case install::recover_none:
    case install::recover_completed: return true;
    case install::recover_rolled_back:
        ui::message(nullptr,
                    "An interrupted patch of " + shown + " was rolled back: " + std::to_string(report.restored) +
                        " files were put back and " + std::to_string(report.removed) + " new files removed.",
                    "", platform::mb_ok | platform::mb_icon_information, state.forced);
        return true;
    case install::recover_unreadable:
        ui::message(nullptr, "An interrupted patch cannot be rolled back: " + detail + ". Nothing was changed.", "",
                    platform::mb_ok | platform::mb_icon_error, state.forced);
        return false;
    default:
        ui::message(nullptr, "An interrupted patch cannot be rolled back: " + detail + ".", "",
                    platform::mb_ok | platform::mb_icon_error, state.forced);
        return false;
    }
}

void finish_journal(run_state_t& state)
{
    if (state.journal)
        state.journal->finish();
    state.journal.reset();
}

} // namespace driver
