// patchkit uninstall: what an uninstall of an install log (and the logs it
// depends on) would do, record by record, and doing it.
#include "command.h"

#include "install/install.h"
#include "install/uninstall.h"
#include "platform/platform.h"

#include <cstdio>
#include <iostream>

namespace patchkit {
namespace {

struct tally_t {
    bool dry_run = false;
    std::size_t records = 0, undone = 0, kept = 0, deferred = 0, missing = 0, failed = 0, ran = 0, ignored = 0,
                done_before = 0;
};

const char* verb(const install::uninstall_report_t& r, bool dry_run)
{
    switch (r.action) {
    case install::action_nothing:
        return r.directive == install::directive_dependency ? "log" : "missing";
    case install::action_remove: return dry_run ? "remove" : "removed";
    case install::action_keep: return dry_run ? "keep" : "kept";
    case install::action_defer: return dry_run ? "defer" : "deferred";
    case install::action_fail: return dry_run ? "cannot" : "FAILED";
    case install::action_run:
        if (r.status == install::status_restart)
            return dry_run ? "run" : "restart";
        return dry_run ? "run" : "ran";
    case install::action_ignore: return dry_run ? "ignore" : "ignored";
    case install::action_left: return "left";
    case install::action_done: return "done";
    default: return "?";
    }
}

// One line a record: what (would) happen, the record's directive, its
// path (key and value, program and arguments) and why.
void report(install::uninstall_report_t* r, std::uint32_t perform, void* user)
{
    auto& t = *static_cast<tally_t*>(user);
    // The measuring run speaks before each action, the real one after it.
    if (r->after != (perform ? 1u : 0u))
        return;
    const char* directive = r->action == install::action_ignore ? "record"
                            : r->directive                       ? install::directive_name(r->directive)
                                                                 : "log";
    std::string what = r->path;
    if (r->directive == install::directive_regdeletevalue)
        what += " \"" + std::string(r->name) + "\"";
    else if (r->directive == install::directive_run && *r->name)
        what += " " + std::string(r->name);
    std::string why = r->detail;
    if (r->count && r->action != install::action_keep)
        why = "shared, count " + std::to_string(r->count) + (why.empty() ? "" : "; " + why);
    char head[64];
    std::snprintf(head, sizeof head, "%-9s %-15s ", verb(*r, t.dry_run), directive);
    std::cout << head << what;
    if (!why.empty())
        std::cout << "  (" << why << ")";
    std::cout << '\n';

    if (r->action != install::action_ignore && r->action != install::action_done &&
        r->directive != install::directive_dependency)
        ++t.records;
    switch (r->action) {
    case install::action_remove: ++t.undone; break;
    case install::action_keep: ++t.kept; break;
    case install::action_defer: ++t.deferred; break;
    case install::action_nothing:
        if (r->directive != install::directive_dependency)
            ++t.missing;
        break;
    case install::action_run:
        ++t.ran;
        if (r->status == install::status_restart)
            ++t.deferred;
        break;
    case install::action_ignore: ++t.ignored; break;
    case install::action_done: ++t.done_before; break;
    default: ++t.failed; break;
    }
}

int uninstall(args_t args)
{
    tally_t t;
    std::string log_arg;
    std::uint32_t wait_seconds = install::default_run_wait_ms / 1000;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--dry-run")
            t.dry_run = true;
        else if (args[i] == "--wait" && i + 1 < args.size()) {
            const std::string& v = args[++i];
            if (v.empty() || v.size() > 7 || v.find_first_not_of("0123456789") != std::string::npos)
                return fail(2, "--wait takes a number of seconds");
            wait_seconds = static_cast<std::uint32_t>(std::stoul(v));
        } else if (log_arg.empty() && args[i].rfind("--", 0) != 0)
            log_arg = args[i];
        else
            return fail(2, "usage: patchkit uninstall LOG [--dry-run] [--wait SECONDS]");
    }
    if (log_arg.empty())
        return fail(2, "usage: patchkit uninstall LOG [--dry-run] [--wait SECONDS]");
    install::set_run_wait_limit(wait_seconds * 1000);

    std::string path;
    std::string given = windows_path(log_arg);
    if (!platform::files().full_path(given, path))
        path = given;
    install::log_list_t list = install::uninstall_collect(path.c_str(), nullptr, nullptr);
    std::vector<std::string> logs = install::log_list_paths(list.get());
    if (logs.empty()) {
        // Asked once more as a run, the log says why it is passed over.
        install::log_list_t one = install::make_log_list({path});
        tally_t quiet;
        quiet.dry_run = true;
        install::uninstall_run(one.get(), report, &quiet, false);
        return fail(1, log_arg + ": nothing to uninstall");
    }
    for (const auto& l : logs)
        std::cout << "log " << l << '\n';
    install::uninstall_run(list.get(), report, &t, !t.dry_run);

    std::cout << t.records << " records: " << t.undone << (t.dry_run ? " to remove, " : " removed, ") << t.kept
              << (t.dry_run ? " to keep (shared), " : " kept (shared), ") << t.deferred
              << (t.dry_run ? " for the next restart, " : " at the next restart, ") << t.missing << " missing, "
              << t.ran << (t.dry_run ? " programs to run, " : " programs run, ") << t.failed
              << (t.dry_run ? " cannot be undone" : " failed");
    if (t.ignored)
        std::cout << "; " << t.ignored << " records cut short or unreadable, passed over";
    if (t.done_before)
        std::cout << "; " << t.done_before << " records undone by an earlier run";
    std::cout << '\n';
    if (t.deferred && !t.dry_run)
        std::cout << "a restart completes the uninstall (patchkit pending list shows what waits for it)\n";
    return t.failed ? 1 : 0;
}

} // namespace

PATCHKIT_COMMAND("uninstall",
                 "uninstall LOG [--dry-run] [--wait SECONDS]   undo an install log and the logs it depends on; "
                 "--dry-run shows what would happen, record by record",
                 uninstall);

} // namespace patchkit
