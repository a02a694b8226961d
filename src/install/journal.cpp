// The performing pass's journal and its rollback (docs/rollback.md): a line
// is written, and flushed, before the change it describes, so that whatever
// a kill or a power cut leaves, the journal names every change that may have
// been made; undoing each is safe to repeat, so a rollback cut short is
// simply run again.
#include "install/internal.h"

#include "fsutil/fsutil.h"
#include "platform/pending_renames.h"
#include "platform/registry.h"

#include <algorithm>

namespace install {
namespace {

constexpr std::string_view header_line = "patch journal 1";

std::string folded(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = platform::fold_case(c);
    return out;
}

std::string parent_of(std::string_view path)
{
    return std::string(path.substr(0, fsutil::path_directory_cut(path, false)));
}

std::vector<std::string> split_tabs(std::string_view line)
{
    std::vector<std::string> fields;
    for (;;) {
        std::size_t tab = line.find('\t');
        fields.emplace_back(line.substr(0, tab));
        if (tab == std::string_view::npos)
            return fields;
        line.remove_prefix(tab + 1);
    }
}

// The pending operations registered for the next start, as stored strings.
std::uint32_t pending_count()
{
    return static_cast<std::uint32_t>(platform::pending_renames().size());
}

// Takes back the operations registered after the first `keep`: the
// substitute a move would bring in goes with it; a deletion names an old
// file, which stays.
bool take_back_pending(std::uint32_t keep)
{
    auto& reg = platform::registry();
    platform::hkey_t key = 0;
    if (reg.open_key(platform::hkey_local_machine, "SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                     platform::key_all_access, key) != platform::error_success)
        return true; // no list: nothing was registered
    std::vector<std::string> strings = platform::read_pending_strings(key);
    std::vector<platform::pending_rename_t> ops = platform::pending_renames_of(strings);
    bool ok = true;
    if (ops.size() > keep) {
        std::vector<std::string> kept;
        for (std::size_t i = 0; i < ops.size(); ++i) {
            if (i < keep) {
                platform::store_pending_rename(ops[i], kept);
                continue;
            }
            std::string from = ops[i].from;
            if (from.rfind("\\??\\", 0) == 0)
                from.erase(0, 4);
            if (!ops[i].to.empty() && platform::file_exists(from)) {
                platform::files().set_attributes(from, platform::attr_normal);
                platform::files().delete_file(from);
            }
        }
        ok = platform::write_pending_strings(key, kept) == platform::error_success;
    }
    ok = reg.close_key(key) == platform::error_success && ok;
    return ok;
}

bool put_back_shared_count(const std::string& path, const std::string& before)
{
    auto& reg = platform::registry();
    platform::hkey_t key = 0;
    if (reg.open_key(platform::hkey_local_machine, shared_dlls_key, platform::key_all_access, key) !=
        platform::error_success)
        return before == "none";
    std::uint32_t e = platform::error_success;
    if (before == "none") {
        std::uint32_t d = reg.delete_value(key, path);
        if (d != platform::error_success && d != platform::error_file_not_found)
            e = d;
    } else {
        std::uint32_t value = static_cast<std::uint32_t>(std::stoul(before));
        e = reg.set_value(key, path, platform::reg_dword, &value, sizeof value);
    }
    std::uint32_t closed = reg.close_key(key);
    return e == platform::error_success && closed == platform::error_success;
}

// A file the pass made or replaced, taken away so that what stood before
// can stand again. A read-only new file is made writable first.
bool remove_file(const std::string& path)
{
    auto& files = platform::files();
    std::uint32_t a = files.get_attributes(path);
    if (a == platform::invalid_attributes)
        return true;
    if (a & platform::attr_directory)
        return false;
    if (a & platform::attr_readonly)
        files.set_attributes(path, platform::attr_normal);
    return files.delete_file(path);
}

// A set-aside file that cannot go now (the file it names is held open, and
// it is the same file) goes when Windows next starts.
bool drop_aside(const std::string& aside)
{
    return remove_file(aside) || platform::files().move_at_restart(aside, "", false);
}

// The log cut back to its length before the pass, with its time stamp then.
bool truncate_log(const std::string& path, const std::string& length, const std::string& written)
{
    if (length == "none") // the log goes, with the scratch copy a kill may have left of it
        return remove_file(path + ".new") && remove_file(path);
    auto& files = platform::files();
    if (!platform::file_exists(path))
        return true; // a log that went is not ours to make again
    platform::file_ptr f = files.open(path, platform::access_read_write, platform::share_read, platform::open_existing);
    if (!f)
        return false;
    std::int64_t n = static_cast<std::int64_t>(std::stoll(length));
    platform::file_time_t time = std::stoull(written);
    if (f->size() > n && !(f->seek(n, platform::seek_begin) == n && f->set_end() && f->flush()))
        return false;
    return f->set_times(nullptr, nullptr, &time);
}

bool is_number(std::string_view s)
{
    return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a record reads as one of the journal's: its verb and its fields.
bool well_formed(const std::vector<std::string>& f)
{
    if (f.empty())
        return false;
    const std::string& verb = f[0];
    if (verb == "aside")
        return f.size() == 4 && !f[1].empty() && !f[2].empty() && is_number(f[3]);
    if (verb == "created" || verb == "folder")
        return f.size() == 2 && !f[1].empty();
    if (verb == "log")
        return (f.size() == 3 && !f[1].empty() && f[2] == "none") ||
               (f.size() == 4 && !f[1].empty() && is_number(f[2]) && is_number(f[3]));
    if (verb == "count")
        return f.size() == 3 && !f[1].empty() && (f[2] == "none" || is_number(f[2]));
    if (verb == "pending")
        return f.size() == 2 && is_number(f[1]);
    if (verb == "state")
        return f.size() == 2 && (f[1] == "performing" || f[1] == "done" || f[1] == "rollback");
    return false;
}

} // namespace

std::string journal_path(std::string_view directory)
{
    std::string path(directory.substr(0, fsutil::path_trailing_backslashes(directory)));
    return path + "\\" + journal_file_name;
}

// --- writing ---------------------------------------------------------------------

journal_t::journal_t() = default;
journal_t::~journal_t() = default;

bool journal_t::append(std::string_view line)
{
    if (!file_)
        return false;
    std::string text(line);
    text += '\n';
    std::uint32_t put = 0;
    if (!file_->write(text.data(), static_cast<std::uint32_t>(text.size()), put) || put != text.size())
        return false;
    return !durable_ || file_->flush();
}

std::unique_ptr<journal_t> journal_t::begin(std::string_view directory, std::string_view log_path, std::string* detail)
{
    auto fail = [&](std::string why) -> std::unique_ptr<journal_t> {
        if (detail)
            *detail = std::move(why);
        return nullptr;
    };
    std::unique_ptr<journal_t> j(new journal_t);
    j->path_ = journal_path(directory);
    auto& files = platform::files();
    j->file_ = files.open(j->path_, platform::access_write, platform::share_read, platform::create_new);
    if (!j->file_)
        return fail("the journal " + j->path_ + " cannot be created");
    std::string log_line;
    if (!log_path.empty()) {
        std::string length = "none";
        if (platform::file_exists(log_path)) {
            platform::file_ptr log = files.open(log_path, platform::access_read, platform::share_read | platform::share_write,
                                                platform::open_existing);
            platform::file_time_t written = 0;
            if (log && log->get_times(nullptr, nullptr, &written))
                length = std::to_string(log->size()) + "\t" + std::to_string(written);
        }
        log_line = "log\t" + std::string(log_path) + "\t" + length;
    }
    bool ok = j->append(header_line) && j->append("state\tperforming") &&
              j->append("pending\t" + std::to_string(pending_count())) &&
              // The folders a new log is made in come before it, so that
              // undone newest first, the log goes before its folder.
              (log_line.empty() || platform::file_exists(std::string(log_path)) ||
               j->note_folders(parent_of(log_path))) &&
              (log_line.empty() || j->append(log_line)) &&
              files.flush_directory(parent_of(j->path_));
    if (!ok) {
        j->file_.reset();
        files.delete_file(j->path_);
        return fail("the journal " + j->path_ + " cannot be written");
    }
    return j;
}

bool journal_t::note_folders(std::string_view path)
{
    // The missing folders of the chain, outermost first.
    std::vector<std::string> missing;
    std::string dir(path.substr(0, fsutil::path_trailing_backslashes(path)));
    while (!dir.empty() && !known_.count(folded(dir))) {
        if (platform::directory_exists(dir)) {
            known_.insert(folded(dir));
            break;
        }
        missing.push_back(dir);
        std::size_t cut = fsutil::path_directory_cut(dir, false);
        if (cut == 0 || cut >= dir.size())
            break;
        std::string up = dir.substr(0, cut);
        up.resize(fsutil::path_trailing_backslashes(up));
        if (up.size() >= dir.size() || up.empty())
            break;
        dir = std::move(up);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!append("folder\t" + *it))
            return false;
        known_.insert(folded(*it));
    }
    return true;
}

bool journal_t::before_place(std::string_view target_in, bool directory)
{
    std::string target(target_in.substr(0, fsutil::path_trailing_backslashes(target_in)));
    if (target.empty())
        return true;
    if (directory)
        return note_folders(target);
    if (!note_folders(parent_of(target)))
        return false;
    std::string key = folded(target);
    // Only the first change of a target counts: undoing it brings back what
    // stood before the pass, whatever came in between.
    if (touched_.count(key))
        return true;
    auto& files = platform::files();
    std::uint32_t a = files.get_attributes(target);
    if (a == platform::invalid_attributes) {
        if (!append("created\t" + target))
            return false;
        touched_.insert(std::move(key));
        return true;
    }
    if (a & platform::attr_directory)
        return true; // a folder in the way is not replaced by a file
    // A second name beside the target keeps its bytes, times and
    // attributes without a copy: the place replaces the name, not the file.
    std::string aside = target + set_aside_suffix;
    for (int n = 1; files.get_kind(aside) != platform::invalid_attributes; ++n)
        aside = target + set_aside_suffix + std::to_string(n);
    if (!append("aside\t" + target + "\t" + aside + "\t" + std::to_string(a)))
        return false;
    if (!files.create_hard_link(aside, target)) {
        // A volume without hard links: a copy, which costs room.
        if (!files.copy_file(target, aside, true))
            return false;
        ++copies_;
    }
    if (durable_)
        files.flush_directory(parent_of(target));
    touched_.insert(std::move(key));
    return true;
}

bool journal_t::note_count(std::string_view path, std::optional<std::uint32_t> before)
{
    return append("count\t" + std::string(path) + "\t" + (before ? std::to_string(*before) : std::string("none")));
}

bool journal_t::finish()
{
    if (!file_)
        return false;
    if (!append("state\tdone"))
        return false;
    file_.reset();
    std::string detail;
    return recover_journal_file(path_, nullptr, &detail) != recover_unreadable;
}

bool journal_t::roll_back(std::string* detail)
{
    if (!file_)
        return false;
    file_.reset();
    return recover_journal_file(path_, nullptr, detail) == recover_rolled_back;
}

// --- reading and undoing ------------------------------------------------------------

recover_t recover_journal_file(const std::string& path, recover_report_t* report, std::string* detail)
{
    auto& files = platform::files();
    std::string text;
    if (platform::files().get_kind(path) == platform::invalid_attributes)
        return recover_none;
    if (!platform::read_whole_file(path, text)) {
        if (detail)
            *detail = "the journal " + path + " cannot be read";
        return recover_unreadable;
    }
    // A last line without its end is an append that a kill cut short: the
    // change it announced never began.
    std::size_t end = text.rfind('\n');
    text.resize(end == std::string::npos ? 0 : end + 1);
    std::vector<std::vector<std::string>> records;
    std::size_t line_number = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t nl = text.find('\n', at);
        std::string_view line(text.data() + at, nl - at);
        at = nl + 1;
        ++line_number;
        if (line_number == 1) {
            if (line != header_line) {
                if (detail)
                    *detail = "the journal " + path + " does not begin with \"" + std::string(header_line) + "\"";
                return recover_unreadable;
            }
            continue;
        }
        std::vector<std::string> f = split_tabs(line);
        if (!well_formed(f)) {
            if (detail)
                *detail = "line " + std::to_string(line_number) + " of the journal " + path + " cannot be read: " +
                          std::string(line);
            return recover_unreadable;
        }
        records.push_back(std::move(f));
    }
    if (line_number == 0) {
        // Not even its first line was written: nothing was changed.
        files.delete_file(path);
        return recover_none;
    }
    std::string state = "performing";
    for (const auto& r : records)
        if (r[0] == "state")
            state = r[1];
    bool ok = true;
    std::string failed;
    auto note_failure = [&](const std::string& what) {
        ok = false;
        if (failed.empty())
            failed = what;
    };
    recover_t result = recover_rolled_back;
    if (state == "done") {
        // The run succeeded: only the set-aside files are left to go.
        for (const auto& r : records)
            if (r[0] == "aside" && !drop_aside(r[2]))
                note_failure("the set-aside file " + r[2] + " cannot be removed");
        result = recover_completed;
    } else {
        if (state != "rollback") {
            platform::file_ptr f =
                files.open(path, platform::access_write, platform::share_read, platform::open_existing);
            std::string line = "state\trollback\n";
            std::uint32_t put = 0;
            if (!f || f->seek(0, platform::seek_end) < 0 || !f->write(line.data(), std::uint32_t(line.size()), put) ||
                !f->flush()) {
                if (detail)
                    *detail = "the journal " + path + " cannot be written";
                return recover_failed;
            }
        }
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            const auto& r = *it;
            const std::string& verb = r[0];
            if (verb == "aside") {
                const std::string& target = r[1];
                const std::string& aside = r[2];
                if (files.get_kind(aside) == platform::invalid_attributes)
                    continue; // never made, or already moved back
                // The new file goes first, then the old name comes back:
                // cut between the two, a second run finds the set-aside
                // file and no target, and moves it back then.
                if (!remove_file(target)) {
                    // A target held open was not replaced now (its
                    // replacement waits for the restart, taken back below):
                    // it is the old file still.
                    if (platform::last_error() == platform::error_sharing_violation && drop_aside(aside))
                        continue;
                    note_failure("the old " + target + " cannot be put back from " + aside);
                    continue;
                }
                if (!files.move_file(aside, target, true)) {
                    note_failure("the old " + target + " cannot be put back from " + aside);
                    continue;
                }
                // The old file keeps its own attributes; only a change the
                // pass made to the shared file (a read-only one cleared) is
                // undone, so that a file without stored attributes gets none.
                auto attributes = static_cast<std::uint32_t>(std::stoul(r[3]));
                if (files.get_attributes(target) != attributes)
                    files.set_attributes(target, attributes);
                if (report)
                    ++report->restored;
            } else if (verb == "created") {
                if (!remove_file(r[1]))
                    note_failure(r[1] + " cannot be removed");
                else if (report)
                    ++report->removed;
            } else if (verb == "folder") {
                if (platform::directory_exists(r[1]) && !files.remove_directory(r[1]))
                    note_failure("the folder " + r[1] + " cannot be removed");
            } else if (verb == "log") {
                if (!truncate_log(r[1], r[2], r.size() > 3 ? r[3] : std::string()))
                    note_failure("the install log " + r[1] + " cannot be cut back to its old length");
            } else if (verb == "count") {
                if (!put_back_shared_count(r[1], r[2]))
                    note_failure("the shared-file count of " + r[1] + " cannot be put back");
            } else if (verb == "pending") {
                if (!take_back_pending(static_cast<std::uint32_t>(std::stoul(r[1]))))
                    note_failure("the restart-time operations cannot be taken back");
            }
        }
    }
    if (!ok) {
        if (detail)
            *detail = failed;
        return recover_failed;
    }
    // The journal last: until it goes, a second run can finish the work.
    std::string dir = parent_of(path);
    if (!files.delete_file(path)) {
        if (detail)
            *detail = "the journal " + path + " cannot be removed";
        return recover_failed;
    }
    files.flush_directory(dir);
    return result;
}

recover_t recover_journal(std::string_view directory, recover_report_t* report, std::string* detail)
{
    return recover_journal_file(journal_path(directory), report, detail);
}

} // namespace install
