// The uninstall: collecting install logs along their dependencies, merging
// their records by time stamp, newest first, and undoing each: files and
// directories deleted (shared ones only with their last reference), keys
// and values deleted, programs run; what is in use goes at the next restart.
#include "install/internal.h"

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "registry/registry.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace install {
namespace {

// Read by do_run just before each wait, so a new limit set through set_run_wait_limit holds for
// the programs waited for from then on, even in a run already under way.
std::atomic<std::uint32_t> g_wait_ms{default_run_wait_ms};

// Stands in for the competitor's stamp in the merge when no other log has records. Sixteen zeros
// sort at or below every stamp of hexadecimal digits, so the current log is then worked off to its
// end.
constexpr const char* no_stamp = "0000000000000000";

std::string upper(std::string_view s) { return platform::folded(s); }

// A path field of a record, un-escaped already: forward slashes taken as
// separators, then normalised.
std::string record_path(std::string field)
{
    std::replace(field.begin(), field.end(), '/', '\\');
    fsutil::path_normalise(field);
    return field;
}

// The absolute long-name form under which a log is collected.
std::string log_name(std::string_view path)
{
    // When the full path cannot be had, the path as given is carried on, so a comparison by log
    // name still has something to work with.
    std::string full;
    if (!platform::files().full_path(path, full))
        full = std::string(path);
    fsutil::path_long_name(full);
    return full;
}

// A log opened exclusively for reading: nobody writes it while it is read.
// It is closed again before any record is acted on, so it can delete itself.
struct read_log_t {
    bool opened = false;
    std::string why;                  // when not opened
    std::uint32_t kind = log_kind_unknown;
    std::optional<platform::file_identity_t> identity;
    std::vector<std::string> records; // valid records not undone yet, oldest first, as they stand
    std::vector<std::string> undone;  // records an earlier run marked undone
    struct ignored_t {
        std::string text, reason;
        std::uint32_t directive;
    };
    std::vector<ignored_t> ignored;
};

read_log_t read_log(const std::string& path)
{
    read_log_t out;
    platform::file_ptr f =
        platform::files().open(path, platform::access_read, platform::share_none, platform::open_existing);
    if (!f) {
        std::uint32_t e = platform::last_error();
        out.why = e == platform::error_sharing_violation || e == platform::error_lock_violation
                      ? "held by another program"
                  : e == platform::error_file_not_found || e == platform::error_path_not_found ? "not found"
                                                                                               : "cannot be opened";
        return out;
    }
    std::uint32_t kind = log_identifier_kind(*f);
    if (kind == log_kind_unknown) {
        out.why = "not an install log (no known identifier)";
        return out;
    }
    std::vector<std::string> all;
    std::uint32_t status = read_log_records(*f, log_identifier_size, kind, all);
    if (status != status_done) {
        out.why = status == status_no_memory ? "out of memory while reading it" : "cannot be read";
        return out;
    }
    platform::file_identity_t id;
    if (f->identity(id))
        out.identity = id;
    f.reset();
    out.opened = true;
    out.kind = kind;
    all = records_not_undone(std::move(all), false, &out.undone);
    for (auto& r : all) {
        record_check_t c = check_record(r);
        if (c.state == record_check_t::valid) {
            out.records.push_back(std::move(r));
        } else {
            std::uint32_t d = record_directive(r);
            out.ignored.push_back(
                {std::move(r), (c.state == record_check_t::incomplete ? "cut short (" : "not readable (") + c.reason + ")",
                 d});
        }
    }
    return out;
}

// Stamps compare without case, over their 16 characters.
int compare_stamps(const std::string& a, const std::string& b)
{
    for (std::size_t i = 0; i < 16; ++i) {
        char x = i < a.size() ? platform::fold_case(a[i]) : '\0';
        char y = i < b.size() ? platform::fold_case(b[i]) : '\0';
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

// The name's last component, in upper case.
std::string last_component(std::string_view path)
{
    std::size_t cut = path.find_last_of("\\/");
    return upper(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// --- registry roots ---------------------------------------------------------------

struct root_entry_t {
    const char* name;
    platform::hkey_t root;
};
// The order decides which root an abbreviation gets, as key_root takes the first match: "hkey_c"
// gives hkey_classes_root, and "hkey_cu" gives hkey_current_user, not hkey_current_config.
constexpr root_entry_t roots[] = {
    {"hkey_classes_root", platform::hkey_classes_root},   {"hkey_current_user", platform::hkey_current_user},
    {"hkey_local_machine", platform::hkey_local_machine}, {"hkey_users", platform::hkey_users},
    {"hkey_current_config", platform::hkey_current_config}, {"hkey_dyn_data", platform::hkey_dyn_data},
};

// The root a key path names (its part before the first backslash, equal
// to the start of a root's name) and the rest; 0 for none. An empty root
// part names nothing: it is no abbreviation of every root.
platform::hkey_t key_root(std::string_view key_path, std::string& rest)
{
    // "HKEY_LOCAL\Software\X" splits into the root part "HKEY_LOCAL" and the rest "Software\X".
    // Without a backslash the whole text is the root part and the rest is empty.
    std::size_t slash = key_path.find('\\');
    std::string_view part = key_path.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string() : std::string(key_path.substr(slash + 1));
    if (part.empty())
        return 0;
    for (const auto& r : roots) {
        std::string_view name = r.name;
        // The part may be shorter than the root's name but not longer, so "hkey_users2" matches
        // nothing.
        if (part.size() <= name.size() && equal_nocase(part, name.substr(0, part.size())))
            return r.root;
    }
    return 0;
}

// Joins the caller's words with the registry's own last detail, as in "cannot be deleted: detail";
// without a detail the words stand alone.
std::string registry_why(const char* what)
{
    std::string detail = platform::registry().last_detail();
    return detail.empty() ? std::string(what) : std::string(what) + ": " + detail;
}

// --- the exit-code rule ----------------------------------------------------------------

// A decimal number with an optional sign at `i`; none when there are no digits.
std::optional<std::int64_t> rule_number(std::string_view rule, std::size_t& i)
{
    // Remembered so that a sign without digits can be given back: for "-x" the result is none and
    // `i` stands on the '-' again. For "-12.." the result is -12 and `i` stands on the first dot.
    std::size_t start = i;
    bool negative = false;
    if (i < rule.size() && (rule[i] == '-' || rule[i] == '+'))
        negative = rule[i++] == '-';
    std::int64_t v = 0;
    bool digits = false;
    while (i < rule.size() && rule[i] >= '0' && rule[i] <= '9') {
        // Digits beyond this bound are consumed but no longer added, so the value stays below ten
        // times 2^40 and cannot overflow. A number that long is already past every 32-bit exit
        // code, so it cannot equal one by wrapping round.
        if (v < (std::int64_t(1) << 40))
            v = v * 10 + (rule[i] - '0');
        digits = true;
        ++i;
    }
    if (!digits) {
        i = start;
        return std::nullopt;
    }
    return negative ? -v : v;
}

// --- the decision on a delete record ---------------------------------------------------

} // namespace

std::string removal_detail(const delete_facts_t& facts)
{
    std::string detail = facts.link ? "a link: removed as a link" : facts.directory ? "empty directory" : "";
    if (facts.count != 0)
        detail += std::string(detail.empty() ? "" : "; ") + "last reference";
    return detail;
}

delete_plan_t plan_delete(const delete_facts_t& facts)
{
    delete_plan_t plan;
    auto refuse = [&](std::string why) {
        plan.refused = true;
        plan.status = status_cannot_write;
        plan.action = action_fail;
        plan.detail = std::move(why);
        return plan;
    };
    if (!facts.full_path)
        return refuse("not a full path");
    if (facts.too_long)
        return refuse("longer than 259 characters");
    if (facts.root)
        return refuse("a drive's root is never removed");
    // Whoever else uses the file cannot be told: it stays, and so does the
    // value.
    if (facts.malformed_count)
        return refuse("its shared count under SharedDLLs is not a REG_DWORD; left as it is");
    bool shared = facts.count != 0;
    // A reference given back that its log does not record would be given
    // back again by the next run, taking the file from its users.
    if (shared && !facts.log_can_record)
        return refuse("shared, and its log cannot record that it is undone (" + facts.log_why + "); left as it is");

    std::uint32_t status = status_done;
    if (!facts.exists) {
        status = status_no_source;
    } else if (!shared || facts.count == 1) {
        if (!facts.link && facts.use == fsutil::dest_blocked) {
            status = status_cannot_write;
            plan.detail = "cannot be written (a CD-ROM, or locked on a network drive)";
        } else if (!facts.link && facts.use == fsutil::dest_at_restart) {
            status = status_restart;
            plan.detail = "in use: removed at the next restart";
        }
        if (status == status_done && facts.directory && !facts.directory_empty) {
            status = facts.nt ? status_restart : status_cannot_write;
            plan.detail = facts.nt ? "not empty: removed at the next restart if it is empty by then" : "not empty";
        }
    }
    plan.status = status;

    if (shared && facts.count > 1 && facts.exists) {
        plan.action = action_keep;
        plan.detail = "shared: count " + std::to_string(facts.count) + " -> " + std::to_string(facts.count - 1) +
                      ", stays for its other users";
    } else if (!facts.exists) {
        plan.action = action_nothing;
        if (shared)
            plan.detail = "missing; its shared count goes";
    } else if (status == status_cannot_write) {
        plan.action = action_fail;
    } else if (status == status_restart) {
        plan.action = action_defer;
    } else {
        plan.action = action_remove;
        plan.detail = removal_detail(facts);
    }
    return plan;
}

namespace {

// --- one run ----------------------------------------------------------------------------

struct log_t {
    std::string path;
    std::vector<std::string> records; // oldest first: the newest is taken from the back
    std::size_t state = 0;            // its entry in run_t::logs_
};

// A count of 0 that is not malformed means the path has no other users on record: do_delete then
// treats it as unshared and leaves SharedDLLs alone.
struct shared_count_t {
    std::uint32_t count = 0;
    bool malformed = false; // a value that is not a 4-byte REG_DWORD
};

class run_t {
public:
    run_t(uninstall_callback_t callback, void* user, bool perform)
        : callback_(callback), user_(user), perform_(perform)
    {
        // When the key does not open, the handle is set to 0; count_of then answers with a zero
        // count, and the destructor and close_counts have nothing to close.
        if (platform::registry().open_key(platform::hkey_local_machine, shared_dlls_key, platform::key_all_access,
                                          shared_key_) != platform::error_success)
            shared_key_ = 0;
    }
    ~run_t()
    {
        // close_counts sets the handle to 0 once it has closed it, so the key is closed here only
        // when the run did not get that far, for instance after an exception.
        if (shared_key_)
            platform::registry().close_key(shared_key_);
    }
    // A copy would hold the same registry handle and close it a second time.
    run_t(const run_t&) = delete;
    run_t& operator=(const run_t&) = delete;

    std::uint32_t run(const std::vector<std::string>& paths);

private:
    struct report_t {
        uninstall_report_t r;
        std::string path, detail, log, name, extra;
        bool counted = false; // performing: a shared count changed with this record
        // Called anew for each send, as assigning to a string can move its buffer. `extra` is not
        // bound here: do_run sets that pointer itself, and only for a program that is waited for.
        void bind()
        {
            r.path = path.c_str();
            r.detail = detail.c_str();
            r.log = log.c_str();
            r.name = name.c_str();
        }
    };

    void send(report_t& rep, bool after)
    {
        rep.bind();
        rep.r.after = after ? 1 : 0;
        if (callback_)
            callback_(&rep.r, perform_ ? 1 : 0, user_);
    }
    // Before the action: false when the callback asked to leave the record.
    bool ask(report_t& rep)
    {
        // Cleared first, so that only this call of the callback can stop the record. Without a
        // callback it stays 0 and the record is carried out.
        rep.r.stop = 0;
        send(rep, false);
        if (!rep.r.stop)
            return true;
        rep.r.action = action_left;
        rep.detail = "left undone at the caller's request";
        return false;
    }
    void finish(report_t& rep)
    {
        // The record's final action decides what goes into the run's status: a failure counts as
        // status_cannot_write, a record left as status_cancelled, a deferral or a program asking
        // for a restart as status_restart. Other actions leave it unchanged. Each record must come
        // through here exactly once, after its action is settled.
        if (rep.r.action == action_fail)
            status_ = install_merge_status(status_cannot_write, status_);
        else if (rep.r.action == action_defer || rep.r.action == action_left ||
                 (rep.r.action == action_run && rep.r.status == status_restart))
            status_ = install_merge_status(rep.r.action == action_left ? status_cancelled : status_restart, status_);
        // Measuring sends one call per record, performing two: one before the action and one with
        // its result.
        if (perform_)
            send(rep, true);
    }
    // A record reported once before (and once after, performing), with nothing done.
    void tell(report_t& rep)
    {
        // The callback may still set `stop` here, but it is not looked at: there is no action to
        // hold back.
        rep.r.stop = 0;
        send(rep, false);
        finish(rep);
    }

    void process(const log_t& log, const std::string& record);
    void do_delete(report_t& rep, const std::vector<std::string>& f);
    delete_facts_t look_at(const std::string& path);
    void carry_out_delete(report_t& rep, const delete_facts_t& facts, const delete_plan_t& plan);
    void do_delete_key(report_t& rep, const std::vector<std::string>& f);
    void do_delete_value(report_t& rep, const std::vector<std::string>& f);
    void do_run(report_t& rep, const std::vector<std::string>& f);

    shared_count_t count_of(const std::string& path);
    // Performing: a shared path's new count (0: its value goes), written
    // with the next commit, after the log has recorded the record undone.
    void change_count(report_t& rep, const std::string& path, std::uint32_t count);
    // Whether a record's count may change: only when its log can record it.
    bool log_can_record() const { return logs_[current_].writable; }
    bool log_of_run_named(const std::string& path) const { return log_names_.count(last_component(path)) != 0; }
    void commit();
    bool commit_due() const { return std::chrono::steady_clock::now() - last_commit_ >= std::chrono::milliseconds(250); }
    void close_counts();
    bool gone(const std::string& path) const { return !perform_ && would_remove_.count(upper(path)) != 0; }
    bool directory_empty(const std::string& dir) const;
    bool remove_now(const std::string& path, std::uint32_t attributes);

    uninstall_callback_t callback_;
    void* user_;
    bool perform_;
    std::uint32_t status_ = status_done;
    std::unordered_map<std::string, shared_count_t> counts_; // by the path in upper case
    std::unordered_set<std::string> would_remove_;          // measuring: what the run would have removed
    std::unordered_set<std::string> logs_of_run_;
    std::unordered_set<std::string> log_names_;              // the last components of the run's logs
    // The SharedDLLs key, open for the whole run when it exists.
    platform::hkey_t shared_key_ = 0;

    // What the run has undone and not committed yet. A log records it with
    // "undone:" records, in one append per log, before the counts change:
    // a run killed in between has then at worst left a count too high
    // (the file is kept longer); it never gives a reference back twice.
    struct log_state_t {
        std::string path;
        std::uint32_t kind = log_kind_unknown;
        std::optional<platform::file_identity_t> identity;
        bool writable = false;
        std::string why; // when it is not
        struct marker_t {
            std::string record;
            bool counted;
        };
        std::vector<marker_t> markers;
    };
    std::vector<log_state_t> logs_;
    std::size_t current_ = 0;
    struct count_change_t {
        std::string path;
        std::uint32_t count;
        std::size_t log;
    };
    std::vector<count_change_t> changes_;
    std::chrono::steady_clock::time_point last_commit_ = std::chrono::steady_clock::now();
};

// Asks the run's own memory first, then the registry. With a count of 2 and two records for the
// file, the first keeps it and stores 1; the second then finds 1 and removes it, in measuring just
// as in performing.
shared_count_t run_t::count_of(const std::string& path)
{
    std::string key = upper(path);
    auto it = counts_.find(key);
    if (it != counts_.end())
        return it->second;
    shared_count_t c;
    if (!shared_key_)
        return c;
    // The size goes in as the room available and comes back as the bytes stored. A value of
    // another type or size, or one too long for the buffer, is malformed; any other error, such as
    // no value at all, leaves the count at 0.
    std::uint32_t type = 0, value = 0, size = sizeof value;
    std::uint32_t e = platform::registry().query_value(shared_key_, path, &type, &value, &size);
    if (e == platform::error_success && type == platform::reg_dword && size == sizeof value)
        c.count = value;
    else if (e == platform::error_success || e == platform::error_more_data)
        c.malformed = true;
    if (c.count || c.malformed)
        counts_[key] = c;
    return c;
}

void run_t::change_count(report_t& rep, const std::string& path, std::uint32_t count)
{
    changes_.push_back({path, count, current_});
    rep.counted = true;
}

namespace {

enum class recorded_t { yes, log_gone, no };

// Appends the markers of a log in one write: to the same file that was
// read, never to a new one.
recorded_t record_undone(const std::string& path, std::uint32_t kind,
                         const std::optional<platform::file_identity_t>& identity, const std::string& text,
                         std::string& why)
{
    platform::file_ptr f = platform::files().open(path, platform::access_read_write,
                                                  platform::share_read | platform::share_write, platform::open_existing);
    if (!f) {
        std::uint32_t e = platform::last_error();
        if (e == platform::error_file_not_found || e == platform::error_path_not_found)
            return recorded_t::log_gone;
        why = e == platform::error_sharing_violation || e == platform::error_lock_violation ? "held by another program"
                                                                                            : "cannot be written";
        return recorded_t::no;
    }
    platform::file_identity_t now;
    if (log_identifier_kind(*f) != kind || (identity && (!f->identity(now) || !(now == *identity)))) {
        why = "another file stands under its name now";
        return recorded_t::no;
    }
    if (append_log_record(*f, kind, text) != status_done) {
        why = "cannot be written";
        return recorded_t::no;
    }
    return recorded_t::yes;
}

} // namespace

// Markers first, one append per log; then the counts of the records whose
// log recorded them (or is gone, so that no second run can reach them);
// then the counts to disk.
void run_t::commit()
{
    last_commit_ = std::chrono::steady_clock::now();
    if (!perform_)
        return;
    auto& reg = platform::registry();
    // A registry that cannot be changed now takes no count: the markers of
    // counted records stay unwritten, so a second run gives them back.
    bool registry_open = changes_.empty() || !shared_key_ ||
                         reg.check_writable(platform::hkey_local_machine) == platform::error_success;
    std::vector<bool> recorded(logs_.size(), true);
    std::uint64_t stamp = platform::sys().system_time_as_file_time();
    for (std::size_t i = 0; i < logs_.size(); ++i) {
        log_state_t& log = logs_[i];
        if (log.markers.empty())
            continue;
        std::string text;
        for (const auto& m : log.markers) {
            if (m.counted && !registry_open)
                continue;
            if (!text.empty())
                text += "\r\n";
            text += undone_record(m.record, stamp);
        }
        std::size_t counted = 0;
        for (const auto& m : log.markers)
            counted += m.counted;
        log.markers.clear();
        if (text.empty())
            continue;
        std::string why;
        if (record_undone(log.path, log.kind, log.identity, text, why) == recorded_t::no) {
            recorded[i] = false;
            log.writable = false;
            log.why = why;
            report_t rep;
            rep.log = log.path;
            rep.path = log.path;
            rep.r.action = action_fail;
            rep.r.status = status_cannot_write;
            rep.detail = "the log cannot record what this run undid (" + why + ")";
            if (counted && registry_open)
                rep.detail += "; " + std::to_string(counted) + " shared counts are left as they were";
            tell(rep);
        }
    }
    bool failed = false;
    if (!registry_open) {
        failed = true;
    } else if (shared_key_) {
        for (const auto& c : changes_) {
            if (!recorded[c.log])
                continue;
            std::uint32_t e = c.count ? reg.set_value(shared_key_, c.path, platform::reg_dword, &c.count, sizeof c.count)
                                      : reg.delete_value(shared_key_, c.path);
            if (e != platform::error_success && !(c.count == 0 && e == platform::error_file_not_found))
                failed = true;
        }
        if (!changes_.empty() && reg.flush_key(shared_key_) != platform::error_success)
            failed = true;
    }
    changes_.clear();
    if (failed) {
        report_t rep;
        rep.path = std::string("HKEY_LOCAL_MACHINE\\") + shared_dlls_key;
        rep.r.action = action_fail;
        rep.r.status = status_cannot_write;
        rep.detail = registry_why("the shared counts lowered in this run cannot be written");
        tell(rep);
    }
}

bool run_t::directory_empty(const std::string& dir) const
{
    platform::find_data_t d;
    // A listing that yields nothing to start with counts as empty.
    auto finder = platform::files().find_first(dir + "\\*.*", d);
    if (!finder)
        return true;
    do {
        if (d.name == "." || d.name == "..")
            continue;
        // One level is enough: a subdirectory blocks its parent unless it was itself removed by an
        // earlier record of this run.
        if (!gone(dir + "\\" + d.name))
            return false;
    } while (finder->next(d));
    return true;
}

// Deletes a file, or removes a directory only when it is empty; a link goes
// as the link, never what it points to.
bool run_t::remove_now(const std::string& path, std::uint32_t a)
{
    auto& files = platform::files();
    if (a & platform::attr_directory)
        return files.remove_directory(path);
    if (files.delete_file(path))
        return true;
    // A read-only file loses the attribute and is tried once more; a link
    // keeps it, as changing it would change what the link points to.
    std::uint32_t now = files.get_attributes(path);
    // Only a plain read-only file gets the second try. The attributes are read afresh here, since
    // the ones passed in were taken before the callback was asked.
    if (now == platform::invalid_attributes || !(now & platform::attr_readonly) ||
        (now & (platform::attr_reparse_point | platform::attr_directory)))
        return false;
    files.set_attributes(path, now & ~platform::attr_readonly);
    return files.delete_file(path);
}

// What a delete record's path was found to be: the facts plan_delete
// decides on, looked at only as far as the record needs them.
delete_facts_t run_t::look_at(const std::string& path)
{
    delete_facts_t facts;
    facts.full_path = fsutil::path_root_end(path) != fsutil::npos;
    facts.too_long = path.size() > platform::max_path_chars;
    facts.root = facts.full_path && fsutil::path_is_root(path);
    if (!facts.full_path || facts.too_long || facts.root)
        return facts;
    shared_count_t count = count_of(path);
    facts.count = count.count;
    facts.malformed_count = count.malformed;
    facts.log_can_record = log_can_record();
    if (!facts.log_can_record)
        facts.log_why = logs_[current_].why;
    facts.attributes = gone(path) ? platform::invalid_attributes : platform::files().get_attributes(path);
    facts.exists = facts.attributes != platform::invalid_attributes;
    facts.link = facts.exists && (facts.attributes & platform::attr_reparse_point);
    facts.directory = facts.exists && (facts.attributes & platform::attr_directory) && !facts.link;
    facts.nt = fsutil::platform_id() == platform::platform_nt;
    // Only a path that goes with this record is asked whether it can go.
    if (facts.exists && !facts.malformed_count && facts.count <= 1 && (facts.count == 0 || facts.log_can_record)) {
        if (!facts.link)
            facts.use = fsutil::in_use_check(path, facts.attributes);
        if (facts.directory && facts.use == fsutil::dest_creatable)
            facts.directory_empty = directory_empty(path);
    }
    return facts;
}

void run_t::do_delete(report_t& rep, const std::vector<std::string>& f)
{
    rep.path = record_path(f.size() > 3 ? f[3] : std::string());
    const std::string& path = rep.path;
    delete_facts_t facts = look_at(path);
    delete_plan_t plan = plan_delete(facts);
    rep.r.count = facts.count;
    rep.r.status = plan.status;
    rep.r.action = plan.action;
    rep.detail = plan.detail;
    if (plan.refused)
        return tell(rep);
    // Measuring: a deletion at the next restart must be possible then.
    std::string why;
    if (!perform_ && plan.action == action_defer && !restart_possible(path, &why)) {
        rep.r.action = action_fail;
        rep.detail = why.empty() ? "cannot be registered for the next restart" : why;
    }
    if (!ask(rep))
        return finish(rep);
    carry_out_delete(rep, facts, plan);
}

// The doing of a delete record that the caller did not leave: measuring
// notes what would go; performing removes the path (or registers it for
// the next restart) and gives a shared reference back.
void run_t::carry_out_delete(report_t& rep, const delete_facts_t& facts, const delete_plan_t& plan)
{
    const std::string& path = rep.path;
    bool shared = facts.count != 0;
    bool stays = plan.action == action_keep;
    std::uint32_t lowered = facts.exists && shared ? facts.count - 1 : 0;
    if (!perform_) {
        if (shared)
            counts_[upper(path)] = {lowered, false};
        if (rep.r.action == action_remove)
            would_remove_.insert(upper(path));
        return finish(rep);
    }
    // The reference is given back once the record is done with: a count
    // that stays is lowered; a last reference goes with its file, after it
    // (a run killed in between finds the file gone and the count still
    // there, which it then deletes).
    auto give_back = [&] {
        if (!shared)
            return;
        counts_[upper(path)] = {lowered, false};
        change_count(rep, path, lowered);
    };
    if (stays || !facts.exists) {
        give_back();
        return finish(rep);
    }

    // The log about to delete itself records first what is undone so far.
    if (log_of_run_named(path))
        commit();
    std::uint32_t status = plan.status;
    if (remove_now(path, facts.attributes)) {
        rep.r.status = status_done;
        rep.r.action = action_remove;
        rep.detail = removal_detail(facts);
        give_back();
    } else if (status != status_cannot_write && delete_at_restart(path.c_str(), true)) {
        rep.r.status = status_restart;
        rep.r.action = action_defer;
        rep.detail = facts.directory ? "not removed now: registered for the next restart (removed if empty by then)"
                                     : "in use: registered for deletion at the next restart";
        give_back();
    } else {
        // Nothing is given back: a second run tries again.
        rep.r.action = action_fail;
        if (status != status_cannot_write)
            rep.r.status = status_cannot_write;
        if (status != status_cannot_write)
            rep.detail = "cannot be removed, nor registered for the next restart";
    }
    finish(rep);
}

void run_t::do_delete_key(report_t& rep, const std::vector<std::string>& f)
{
    // Taken as written, without record_path: a key's name may contain a forward slash, which would
    // become a separator there and lead to another key.
    rep.path = f.size() > 3 ? f[3] : std::string();
    std::string rest;
    platform::hkey_t root = key_root(rep.path, rest);
    auto refuse = [&](std::string why) {
        rep.r.status = status_cannot_write;
        rep.r.action = action_fail;
        rep.detail = std::move(why);
        tell(rep);
    };
    if (!root)
        return refuse("the key path starts with no registry root");
    // Catches a path such as "HKEY_LOCAL_MACHINE" alone, whose rest has no parts; deleting
    // "everything below it" would then mean the whole root.
    if (registry::reg_split_path(rest).empty())
        return refuse("a registry root is never deleted");

    auto& reg = platform::registry();
    platform::hkey_t k = 0;
    // Opened only to see whether the key can be reached, and closed again before the deletion. A
    // key that does not open is reported as nothing to do, not as a failure.
    if (reg.open_key(root, rest, platform::key_all_access, k) != platform::error_success) {
        rep.r.status = status_no_source;
        rep.r.action = action_nothing;
        return tell(rep);
    }
    reg.close_key(k);
    rep.r.action = action_remove;
    rep.detail = "with everything below it";
    // Looks at where the key really leads, beyond the text check above. The callback still hears
    // of the refusal, but the deletion is not reached.
    if (registry::reg_protected_tree(root, rest.c_str())) {
        rep.r.status = status_cannot_write;
        rep.r.action = action_fail;
        rep.detail = "deleting it would take away a registry root";
    } else if (!perform_ && reg.check_writable(root) != platform::error_success) {
        rep.r.status = status_cannot_write;
        rep.r.action = action_fail;
        rep.detail = registry_why("the registry cannot be changed now");
    }
    // Three ways out without touching the registry: the caller left the record, the run only
    // measures, or the key was refused above.
    if (!ask(rep) || !perform_ || rep.r.action == action_fail)
        return finish(rep);
    // Written to disk at once: a change the store keeps only in memory has
    // not been made.
    if (!registry::reg_delete_tree(root, rest.c_str()) || reg.flush_key(root) != platform::error_success) {
        rep.r.status = status_cannot_write;
        rep.r.action = action_fail;
        rep.detail = registry_why("cannot be deleted");
    }
    finish(rep);
}

void run_t::do_delete_value(report_t& rep, const std::vector<std::string>& f)
{
    rep.path = f.size() > 3 ? f[3] : std::string();
    rep.name = f.size() > 4 ? f[4] : std::string();
    std::string rest;
    platform::hkey_t root = key_root(rep.path, rest);
    if (!root) {
        rep.r.status = status_cannot_write;
        rep.r.action = action_fail;
        rep.detail = "the key path starts with no registry root";
        return tell(rep);
    }
    auto& reg = platform::registry();
    platform::hkey_t k = 0;
    std::uint32_t size = 0;
    if (reg.open_key(root, rest, platform::key_all_access, k) != platform::error_success ||
        reg.query_value(k, rep.name, nullptr, nullptr, &size) != platform::error_success) {
        if (k)
            reg.close_key(k);
        rep.r.status = status_no_source;
        rep.r.action = action_nothing;
        return tell(rep);
    }
    registry::reg_key_ptr close_key{k};
    rep.r.action = action_remove;
    if (!perform_ && reg.check_writable(k) != platform::error_success) {
        rep.r.status = status_cannot_write;
        rep.r.action = action_fail;
        rep.detail = registry_why("the registry cannot be changed now");
    }
    if (!ask(rep) || !perform_ || rep.r.action == action_fail)
        return finish(rep);
    if (reg.delete_value(k, rep.name) != platform::error_success || reg.flush_key(k) != platform::error_success) {
        rep.r.status = status_cannot_write;
        rep.r.action = action_fail;
        rep.detail = registry_why("cannot be deleted");
    }
    finish(rep);
}

void run_t::do_run(report_t& rep, const std::vector<std::string>& f)
{
    rep.path = record_path(f.size() > 3 ? f[3] : std::string());
    rep.name = f.size() > 4 ? f[4] : std::string();
    std::uint32_t wait = 0;
    if (f.size() > 5)
        for (char c : f[5])
            if (c >= '0' && c <= '9' && wait < 100000000u)
                wait = wait * 10 + static_cast<std::uint32_t>(c - '0');
    std::string rule = f.size() > 6 ? f[6] : std::string();
    if (wait && perform_ && f.size() > 7) {
        rep.extra = f[7];
        rep.r.extra = rep.extra.c_str();
    }
    const std::string& program = rep.path;

    rep.r.action = action_run;
    if (program.empty() || program.size() > platform::path_buffer_size || program.find('\\') == std::string::npos ||
        fsutil::path_root_end(program) == fsutil::npos) {
        rep.r.status = status_cannot_write;
        rep.r.action = action_fail;
        rep.detail = "not a full program path";
    } else if (!platform::file_exists(program)) {
        rep.r.status = status_no_source;
        rep.r.action = action_fail;
        rep.detail = "the program is missing";
    } else {
        rep.detail = wait ? (rule.empty() ? "waited for" : "waited for; exit-code rule " + rule)
                          : "started, not waited for";
    }
    if (!ask(rep) || !perform_ || rep.r.action == action_fail)
        return finish(rep);

    // Without arguments the program is started alone; with them the line
    // names it in quotes (a normalised path holds none) and adds them.
    std::string line;
    bool with_arguments = !rep.name.empty();
    if (with_arguments)
        line = "\"" + program + "\" " + rep.name;
    std::size_t cut = program.rfind('\\');
    std::string directory = program.substr(0, cut == 2 && program[1] == ':' ? 3 : cut);

    // What is undone so far is recorded before the program runs: it may
    // take long, read the counts, or be killed with the uninstall.
    commit();
    platform::process_ptr p = platform::processes().start(program, with_arguments ? &line : nullptr, directory);
    if (!p) {
        std::uint32_t e = platform::last_error();
        rep.r.status = e == platform::error_file_not_found || e == platform::error_path_not_found ? status_no_source
                                                                                                  : status_cannot_write;
        rep.r.action = action_fail;
        std::string why = platform::processes().last_detail();
        rep.detail = why.empty() ? "cannot be started (error " + std::to_string(e) + ")" : why;
        return finish(rep);
    }
    if (!wait) {
        rep.detail = "started, not waited for";
        return finish(rep);
    }
    std::uint32_t limit = g_wait_ms.load();
    platform::process_wait_t w = p->wait(limit);
    if (w != platform::process_ended) {
        rep.r.status = status_cannot_write;
        rep.r.action = action_fail;
        rep.detail = w == platform::process_timeout
                         ? "did not end within " + std::to_string(limit / 1000) + " s; left running"
                         : "cannot be waited for";
        return finish(rep);
    }
    std::uint32_t code = 0;
    if (!p->exit_code(code)) {
        std::string how = p->end_detail();
        rep.r.status = status_cannot_write;
        rep.r.action = action_fail;
        rep.detail = how.empty() ? "ended without an exit code" : how;
        return finish(rep);
    }
    rep.r.status = rule.empty() ? status_done : exit_code_rule(rule, code);
    rep.detail = "exit code " + std::to_string(code);
    if (rep.r.status == status_cannot_write) {
        rep.r.action = action_fail;
        rep.detail += ": a failure by its rule " + rule;
    } else if (rep.r.status == status_restart) {
        rep.detail += ": asks for a restart by its rule " + rule;
    }
    finish(rep);
}

void run_t::process(const log_t& log, const std::string& record)
{
    report_t rep;
    rep.log = log.path;
    current_ = log.state;
    std::uint32_t directive = record_directive(record);
    rep.r.directive = directive;
    std::vector<std::string> f = record_fields(record);
    switch (directive) {
    case directive_delete: do_delete(rep, f); break;
    case directive_regdeletekey: do_delete_key(rep, f); break;
    case directive_regdeletevalue: do_delete_value(rep, f); break;
    case directive_run: do_run(rep, f); break;
    case directive_dependency: {
        rep.path = record_path(f.size() > 3 ? f[3] : std::string());
        rep.r.action = action_nothing;
        rep.detail = logs_of_run_.count(upper(log_name(rep.path))) ? "another install log, undone in this run"
                                                                    : "another install log, not in this run";
        return tell(rep);
    }
    default: return;
    }
    // Done with for good: what it names is gone, given back or has run. A
    // record left, failed, or waiting for the restart without a count is
    // tried again by a second run.
    std::uint32_t a = rep.r.action;
    if (perform_ && (rep.counted || a == action_remove || a == action_keep || a == action_nothing || a == action_run))
        logs_[current_].markers.push_back({record, rep.counted});
}

std::uint32_t run_t::run(const std::vector<std::string>& paths)
{
    std::vector<log_t> chain;
    std::unordered_set<std::string> seen;
    std::set<std::pair<std::uint64_t, std::uint64_t>> identities;
    for (const auto& p : paths)
        logs_of_run_.insert(upper(log_name(p)));
    for (const auto& p : paths) {
        if (!seen.insert(upper(log_name(p))).second)
            continue;
        read_log_t r = read_log(p);
        report_t rep;
        rep.log = p;
        if (!r.opened) {
            // Passed over, as it is: never created, cut or rewritten.
            rep.path = p;
            rep.r.action = action_fail;
            rep.r.status = status_cannot_write;
            rep.detail = "the log is passed over: " + r.why;
            tell(rep);
            continue;
        }
        // One file reached under two names (a short and a long name, a
        // link, on Linux a drive letter and Z:) is run once.
        if (r.identity) {
            if (!identities.insert({r.identity->volume, r.identity->index}).second)
                continue;
        }
        log_state_t state;
        state.path = p;
        state.kind = r.kind;
        state.identity = r.identity;
        {
            // Whether it can take the records of what is undone: a shared
            // count is only given back where it can.
            platform::file_ptr w = platform::files().open(
                p, platform::access_read_write, platform::share_read | platform::share_write, platform::open_existing);
            state.writable = w != nullptr;
            if (!w)
                state.why = platform::last_error() == platform::error_sharing_violation ? "held by another program"
                                                                                       : "cannot be written";
        }
        log_names_.insert(last_component(p));
        logs_.push_back(std::move(state));
        for (auto& ig : r.ignored) {
            report_t i;
            i.log = p;
            i.path = ig.text;
            i.r.directive = ig.directive;
            i.r.action = action_ignore;
            i.detail = "a record " + ig.reason + ", passed over";
            tell(i);
        }
        for (auto& u : r.undone) {
            report_t i;
            i.log = p;
            i.r.directive = record_directive(u);
            std::vector<std::string> f = record_fields(u);
            std::string what = f.size() > 3 ? f[3] : std::string();
            i.path = i.r.directive == directive_delete || i.r.directive == directive_run ? record_path(what) : what;
            if (i.r.directive == directive_regdeletevalue || i.r.directive == directive_run)
                i.name = f.size() > 4 ? f[4] : std::string();
            i.r.action = action_done;
            i.detail = "undone by an earlier run";
            tell(i);
        }
        if (!r.records.empty())
            chain.push_back({p, std::move(r.records), logs_.size() - 1});
    }

    // The merge: the current log goes on while its newest record is not
    // older than the competitor's newest; ties stay with the current log.
    std::size_t current = 0;
    while (!chain.empty()) {
        std::size_t competitor = chain.size();
        for (std::size_t i = 0; i < chain.size(); ++i)
            if (i != current && !chain[i].records.empty() &&
                (competitor == chain.size() ||
                 compare_stamps(chain[i].records.back(), chain[competitor].records.back()) > 0))
                competitor = i;
        std::string bar = competitor == chain.size() ? no_stamp : chain[competitor].records.back().substr(0, 16);
        log_t& log = chain[current];
        while (!log.records.empty() && compare_stamps(log.records.back(), bar) >= 0) {
            std::string record = std::move(log.records.back());
            log.records.pop_back();
            process(log, record);
            if (commit_due())
                commit();
        }
        if (competitor == chain.size())
            break;
        if (log.records.empty()) {
            chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(current));
            if (competitor > current)
                --competitor;
        }
        current = competitor;
    }
    commit();
    close_counts();
    return status_;
}

// The key closes; commit has written the counts.
void run_t::close_counts()
{
    if (!shared_key_)
        return;
    std::uint32_t e = platform::registry().close_key(shared_key_);
    shared_key_ = 0;
    if (e == platform::error_success || !perform_)
        return;
    report_t rep;
    rep.path = std::string("HKEY_LOCAL_MACHINE\\") + shared_dlls_key;
    rep.r.action = action_fail;
    rep.r.status = status_cannot_write;
    rep.detail = registry_why("the shared counts lowered in this run cannot be written");
    tell(rep);
}

} // namespace

// Lays the paths out one after the other, each with its terminator, and an extra zero at the end:
// "a" and "bc" take 6 characters, 2 + 3 + 1. No paths give a single zero. An empty path must not
// be among them, as log_list_paths would take it for the end.
log_list_t make_log_list(const std::vector<std::string>& paths)
{
    std::size_t size = 1;
    for (const auto& p : paths)
        size += p.size() + 1;
    log_list_t list(new char[size]);
    char* at = list.get();
    for (const auto& p : paths) {
        std::copy(p.begin(), p.end(), at);
        at += p.size();
        *at++ = '\0';
    }
    *at = '\0';
    return list;
}

// The reverse of make_log_list. A null list counts as empty; any other must end in the extra zero,
// since nothing else stops the loop.
std::vector<std::string> log_list_paths(const char* list)
{
    std::vector<std::string> out;
    if (!list)
        return out;
    while (*list) {
        std::string p = list;
        list += p.size() + 1;
        out.push_back(std::move(p));
    }
    return out;
}

// Returns the limit that was in force, so a caller can put it back.
std::uint32_t set_run_wait_limit(std::uint32_t ms) { return g_wait_ms.exchange(ms); }

// Goes through the clauses from left to right, and the first that matches decides. With
// "R=5;F=1..", code 5 gives status_restart although the second clause fits too, code 7 gives
// status_cannot_write, and code 0 matches nothing and is a success.
std::uint32_t exit_code_rule(std::string_view rule, std::uint32_t exit_code)
{
    // An exit code is matched in both readings: 0xFFFFFFFF fits a rule written with -1 as well as
    // one with 4294967295.
    std::int64_t as_signed = static_cast<std::int32_t>(exit_code);
    std::int64_t as_unsigned = exit_code;
    std::size_t i = 0;
    while (i < rule.size()) {
        char kind = rule[i++];
        // Any other letter means success, which allows exceptions ahead of a wider clause: with
        // "S=2;F=1..", code 2 is done and code 3 fails.
        std::uint32_t result = (kind == 'F' || kind == 'f')   ? status_cannot_write
                               : (kind == 'R' || kind == 'r') ? status_restart
                                                              : status_done;
        if (i < rule.size())
            ++i; // the separator after the letter
        std::optional<std::int64_t> lo = rule_number(rule, i);
        bool match = false;
        if (i < rule.size() && rule[i] == '.') {
            // Any run of dots makes a range. Either end may be absent: "F=..9" has no lower bound,
            // "F=1.." no upper one.
            while (i < rule.size() && rule[i] == '.')
                ++i;
            std::optional<std::int64_t> hi = rule_number(rule, i);
            auto within = [&](std::int64_t c) { return (!lo || c >= *lo) && (!hi || c <= *hi); };
            match = within(as_signed) || within(as_unsigned);
        } else if (lo) {
            // A clause with neither a number nor dots never matches.
            match = *lo == as_signed || *lo == as_unsigned;
        }
        // Whatever character stands here is skipped, so the next clause has to begin right behind
        // it; a space there would be taken for its letter.
        if (i < rule.size())
            ++i; // the character that ends the clause
        if (match)
            return result;
    }
    return status_done;
}

log_list_t uninstall_collect(const char* log, uninstall_callback_t callback, void* user_data)
{
    std::vector<std::string> collected;
    std::unordered_set<std::string> names;
    std::set<std::pair<std::uint64_t, std::uint64_t>> identities;
    // A log joins when it exists, is not collected yet and reads as an
    // install log; its dependencies are visited next, depth first.
    auto visit = [&](const std::string& path_in, std::vector<std::string>& dependencies) {
        if (path_in.empty() || !platform::file_exists(path_in))
            return false;
        std::string path = log_name(path_in);
        if (names.count(upper(path)))
            return false;
        read_log_t r = read_log(path);
        if (!r.opened)
            return false;
        // The same file under another name is the same log: collected once.
        if (r.identity) {
            if (!identities.insert({r.identity->volume, r.identity->index}).second)
                return false;
        }
        names.insert(upper(path));
        collected.push_back(path);
        dependencies.clear();
        for (auto it = r.records.rbegin(); it != r.records.rend(); ++it)
            if (record_directive(*it) == directive_dependency) {
                std::vector<std::string> f = record_fields(*it);
                std::string dep = record_path(f.size() > 3 ? f[3] : std::string());
                if (fsutil::path_root_end(dep) != fsutil::npos)
                    dependencies.push_back(std::move(dep));
            }
        return true;
    };
    struct frame_t {
        std::vector<std::string> dependencies;
        std::size_t next = 0;
    };
    std::vector<frame_t> stack(1);
    if (log && visit(log, stack.back().dependencies)) {
        while (!stack.empty()) {
            frame_t& top = stack.back();
            if (top.next == top.dependencies.size()) {
                stack.pop_back();
                continue;
            }
            std::string dep = top.dependencies[top.next++];
            frame_t next;
            if (visit(dep, next.dependencies))
                stack.push_back(std::move(next));
        }
    }
    std::reverse(collected.begin(), collected.end());
    log_list_t list = make_log_list(collected);
    if (callback)
        uninstall_run(list.get(), callback, user_data, false);
    return list;
}

std::uint32_t uninstall_run(const char* logs, uninstall_callback_t callback, void* user_data, bool perform)
{
    // Each call has its own state, so what a measuring run noted does not carry over to the
    // performing one.
    run_t run(callback, user_data, perform);
    return run.run(log_list_paths(logs));
}

std::uint32_t install_uninstall(const char* logs, log_list_t* collected)
{
    // Asked for the list, it only collects and undoes nothing; the result is status_done even when
    // the list comes back empty. Otherwise the given logs are undone at once, with no callback
    // that could leave a record out.
    if (collected) {
        *collected = uninstall_collect(logs, nullptr, nullptr);
        return status_done;
    }
    return uninstall_run(logs, nullptr, nullptr, true);
}

} // namespace install
