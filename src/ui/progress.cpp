// The progress callback of the patch job and the status window's Cancel
// question: the two sides of the job flags. The callback runs on the job's
// worker thread, the question on the main thread; they meet only in single
// words (paused, aborted, restart needed, last percent).
#include "ui/ui.h"

#include "fsutil/fsutil.h"
#include "ldl/ldl.h"
#include "platform/nocase.h"

#include <chrono>
#include <thread>

namespace ui {
namespace {

bool is_fatal_read(std::uint32_t code)
{
    return code == install::event_bad_source || code == install::event_read_error ||
           code == install::event_crc_mismatch;
}

// The abort at an event: a closing event ends the pass by throwing its
// record; any other event stops the transfer at hand, so that the engine
// ends its call and that call's closing event throws.
std::uint32_t abort_at(install::install_event_t* event, patch_t* data)
{
    if (event->closing)
        throw data;
    if (event->cancel_flag)
        event->cancel_flag->store(1);
    return 0;
}

// `path` lies in `directory` (ASCII letters in either case).
bool lies_in(std::string_view path, std::string_view directory)
{
    while (!directory.empty() && directory.back() == '\\')
        directory.remove_suffix(1);
    if (directory.empty() || path.size() <= directory.size() || path[directory.size()] != '\\')
        return false;
    for (std::size_t i = 0; i < directory.size(); ++i)
        if (platform::fold_case(path[i]) != platform::fold_case(directory[i]))
            return false;
    return true;
}

// The disk space of what stands at `path` today: a file's, a folder's entry.
std::uint64_t standing_usage(std::string path)
{
    path.resize(fsutil::path_trailing_backslashes(path));
    std::uint32_t a = platform::files().get_attributes(path);
    if (a == platform::invalid_attributes)
        return 0;
    std::uint32_t unit = fsutil::drive_cluster_size(path);
    return fsutil::disk_usage((a & platform::attr_directory) ? 0 : fsutil::file_size(path), unit);
}

// Whether `word` stands in `text` as a whole blank-separated word.
bool holds_word(std::string_view text, std::string_view word)
{
    if (word.empty())
        return false;
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        std::size_t end = at + word.size();
        if ((at == 0 || text[at - 1] == ' ') && (end == text.size() || text[end] == ' '))
            return true;
    }
    return false;
}

} // namespace

void weigh_event(space_account_t& account, const install::install_event_t& event, std::string_view directory)
{
    // A call's bytes grow with each item; its closing event carries its total
    // and ends it. The closing event after an archive copy's directory chains
    // (whose events name no source) carries less and ends nothing.
    if (event.closing) {
        if (event.bytes >= account.last_bytes)
            account.last_bytes = 0;
        return;
    }
    if (!event.item_done || !event.source || !*event.source)
        return;
    std::uint32_t bytes = event.bytes;
    std::uint64_t item = bytes >= account.last_bytes ? bytes - account.last_bytes : bytes;
    account.last_bytes = bytes;
    if (event.code == install::event_skipped || !event.target || !lies_in(event.target, directory))
        return;
    // A file in use keeps its space until the restart; a set-aside one
    // until the run has succeeded.
    std::uint64_t freed =
        event.code == install::event_at_restart || account.keeps_replaced ? 0 : standing_usage(event.target);
    std::int64_t with_item = account.placed + static_cast<std::int64_t>(item);
    if (with_item > 0 && static_cast<std::uint64_t>(with_item) > account.peak)
        account.peak = static_cast<std::uint64_t>(with_item);
    account.placed = with_item - static_cast<std::int64_t>(freed);
}

std::uint32_t progress_fraction(std::uint32_t value, std::uint32_t total)
{
    if (total == 0 || value >= total)
        return 65536;
    while (total > 65536) {
        value >>= 1;
        total >>= 1;
    }
    return value * 65536u / total;
}

std::uint32_t progress_callback(install::install_event_t* event, void* user_data)
{
    auto* data = static_cast<patch_t*>(user_data);
    progress_context_t& run = *data->run;
    job_flags_t& flags = *run.flags;
    bool performing = install::install_get_option(event->context, install::option_perform) == 1;

    // A fatal error is told once per pass: the call that met it ends with a
    // closing event of the same code and no name, which would otherwise be
    // a second box naming nothing.
    bool first_fatal = data->error == 0;
    switch (event->code) {
    case install::event_at_restart:
        if (performing)
            flags.restart_needed.store(1);
        break;
    case install::event_cannot_write:
        flags.aborted.store(1);
        // A modified old file is the player's to mend, not a file in use.
        if (first_fatal)
            message(run.status_dialog,
                    event->old_file && *event->old_file && !run.old_file_changed.empty()
                        ? ldl_fill_text(run.old_file_changed, {event->old_file})
                        : ldl_fill_text(run.patch_obstructed, {event->target}),
                    run.patch_aborted.c_str(), platform::mb_ok, run.forced);
        data->error = install::event_cannot_write;
        break;
    default:
        if (is_fatal_read(event->code)) {
            flags.aborted.store(1);
            if (first_fatal)
                // An event without an entry (a source that names nothing)
                // names what it is about in its detail.
                message(run.status_dialog,
                        ldl_fill_text(run.patch_corrupt, {*event->source || !event->detail
                                                              ? fsutil::path_last_component(event->source)
                                                              : std::string_view(event->detail)}),
                        run.patch_aborted.c_str(), platform::mb_ok, run.forced);
            data->error = install::event_read_error;
        }
        break;
    }

    if (flags.aborted.load())
        return abort_at(event, data);
    if (!performing && !run.weighed_directory.empty())
        weigh_event(data->space, *event, run.weighed_directory);

    // A Cancel question is open: the engine's transfer waits on the pause
    // flag until it is answered. The question sets aborted before it clears
    // paused, so a confirmed Cancel is seen here, at this very event.
    while (flags.paused.load()) {
        if (event->pause_flag)
            event->pause_flag->store(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (flags.aborted.load())
            return abort_at(event, data);
    }
    if (event->pause_flag)
        event->pause_flag->store(0);

    if (performing) {
        std::int32_t percent =
            static_cast<std::int32_t>(progress_fraction(event->bytes + data->done, flags.grand_total.load()) * 100) >> 16;
        if (percent > flags.last_percent.load()) {
            flags.last_percent.store(percent);
            platform::ui().redraw_progress(run.status_dialog);
        }
    }
    if (event->closing)
        data->done += event->bytes;
    return 1;
}

void cancel_question(window_t status_dialog, const status_view_t& view)
{
    job_flags_t& flags = *view.flags;
    flags.paused.store(1);
    // A cancelled performing pass is rolled back (docs/rollback.md): the
    // game is left as it was in either pass, so the safe question is asked.
    int answer = message(status_dialog, view.safe_warning, "", platform::mb_yes_no | platform::mb_icon_question);
    // Aborted first: a callback that sees paused cleared must already see
    // the abort.
    if (answer != platform::id_no)
        flags.aborted.store(1);
    flags.paused.store(0);
}

status_view_t make_status_view(const status_texts_t& t, job_flags_t* flags)
{
    auto text = [](const char* s) { return std::string_view(s ? s : ""); };
    // A version's name that already holds the version ("Game 1.10") is
    // shown alone, not after the version again.
    auto with_name = [&](const char* version, const char* name) {
        if (!name)
            return std::string(text(version));
        if (holds_word(name, text(version)))
            return std::string(name);
        return ldl_fill_text("%s %s", {text(version), name});
    };

    status_view_t view;
    view.title = text(t.status_title);
    view.has_cancel = t.cancel != nullptr;
    view.cancel = text(t.cancel);
    if (text(t.display_from_version) != "0.0") {
        view.heading_1 = ldl_fill_text(text(t.copyright_1b),
                                       {with_name(t.display_from_version, t.display_from_version_name),
                                        with_name(t.display_patch_version, t.display_patch_version_name)});
        view.status_line = ldl_fill_text(text(t.status_1b), {text(t.from_version), text(t.patch_version)});
    } else {
        view.heading_1 = ldl_fill_text(text(t.copyright_1a), {text(t.display_patch_version)});
        view.status_line = ldl_fill_text(text(t.status_1a), {text(t.patch_version)});
    }
    view.heading_2 = text(t.copyright_2);
    view.please_wait = text(t.please_wait);
    view.mishmash_warning = text(t.mishmash_warning);
    view.safe_warning = text(t.safe_warning);
    view.flags = flags;
    view.ask_cancel = cancel_question;
    return view;
}

} // namespace ui
