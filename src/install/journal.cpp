// The performing pass's journal and its rollback (docs/rollback.md): a line
// is written, and flushed, before the change it describes, so that whatever
// a kill or a power cut leaves, the journal names every change that may have
// been made; undoing each is safe to repeat, so a rollback cut short is
// simply run again.
#include "install/internal.h"

#include "fsutil/fsutil.h"
#include "platform/interrupts.h"
#include "platform/ini.h"
#include "platform/pending_renames.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "registry/registry.h"

#include <algorithm>

namespace install {
namespace {

constexpr std::string_view header_line = "patch journal 1";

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

std::string wininit_path()
{
    std::string ini = platform::sys().windows_directory();
    ini.resize(fsutil::path_trailing_backslashes(ini));
    return ini + "\\wininit.ini";
}

std::string to_hex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool is_hex(std::string_view s)
{
    return s.size() % 2 == 0 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::optional<std::string> from_hex(std::string_view hex)
{
    if (hex.size() % 2)
        return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

std::vector<std::string> ini_lines(std::string_view text)
{
    std::vector<std::string> lines;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!line.empty())
            lines.emplace_back(line);
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// The 9x family's restart-time operations, taken back: every "[Rename]"
// line the pass added (a line of the file now that the old file does not
// hold; registering may also have taken out a deletion that stood at the
// end) has its substitute deleted, then the old file is written back whole.
bool take_back_wininit(const std::string& path, const std::string& old)
{
    std::string before = old == "none" ? std::string() : from_hex(old).value_or(std::string());
    std::string now;
    if (platform::file_exists(path) && !platform::read_whole_file(path, now))
        return false;
    std::vector<std::string> kept = ini_lines(before);
    bool ok = true;
    for (const std::string& line : ini_lines(now)) {
        auto it = std::find_if(kept.begin(), kept.end(), [&](const std::string& k) { return platform::equal_nocase(k, line); });
        if (it != kept.end()) {
            kept.erase(it);
            continue;
        }
        std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq + 1 >= line.size() || platform::equal_nocase(line.substr(0, eq), "NUL"))
            continue;
        std::string substitute = line.substr(eq + 1);
        if (platform::file_exists(substitute)) {
            auto& files = platform::files();
            files.set_attributes(substitute, platform::attr_normal);
            ok = files.delete_file(substitute) && ok;
        }
    }
    if (old == "none")
        return (!platform::file_exists(path) || platform::files().delete_file(path)) && ok;
    return now == before || (platform::write_whole_file(path, before) && ok);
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
    // On disk before the journal that names it goes.
    if (e == platform::error_success)
        e = reg.flush_key(key);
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

// The name a set-aside copy is made under, then renamed to its own: a copy
// cut short is never taken for the old file.
// A shortcut: the shell's links and the profile functions (an internet
// shortcut) write it whole through a scratch copy beside it.
bool written_through_copy(std::string_view target)
{
    std::string_view end = target.substr(target.size() > 4 ? target.size() - 4 : 0);
    return platform::equal_nocase(end, ".url") || platform::equal_nocase(end, ".lnk");
}

std::string copy_name(const std::string& aside)
{
    return aside + ".new";
}

bool keep_copy(const std::string& target, const std::string& aside)
{
    auto& files = platform::files();
    std::string made = copy_name(aside);
    platform::interrupts_held_t held; // until the copy has its name or is gone
    return (remove_file(made) && files.copy_file(target, made, true) && files.move_file(made, aside, false)) ||
           (remove_file(made), false);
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


// A key tree as text, in its lists' order: for each key its values
// ("v" TYPE NAME DATA, hexadecimal) and then its subkeys ("k" NAME, the
// subkey's own lines, "e"), one a line.
void tree_text(const registry::reg_snapshot_t& node, std::string& out)
{
    for (const registry::reg_value_t* v = node.values.get(); v; v = v->next.get())
        out += "v\t" + std::to_string(v->type) + "\t" + to_hex(v->name ? v->name.get() : "") + "\t" +
               to_hex(std::string_view(reinterpret_cast<const char*>(v->data.get()), v->data ? v->size : 0)) + "\n";
    for (const registry::reg_subkey_t* k = node.subkeys.get(); k; k = k->next.get()) {
        out += "k\t" + to_hex(k->name ? k->name.get() : "") + "\n";
        if (k->child)
            tree_text(*k->child, out);
        out += "e\n";
    }
}

registry::reg_text_t text_of(const std::string& s)
{
    registry::reg_text_t t(new char[s.size() + 1]);
    std::copy(s.begin(), s.end(), t.get());
    t[s.size()] = 0;
    return t;
}

// The tree back from tree_text's lines; none when they do not read.
std::unique_ptr<registry::reg_snapshot_t> tree_of(std::string_view text)
{
    auto root = std::make_unique<registry::reg_snapshot_t>();
    struct level_t {
        registry::reg_snapshot_t* node;
        std::unique_ptr<registry::reg_value_t>* value_end;
        std::unique_ptr<registry::reg_subkey_t>* subkey_end;
    };
    std::vector<level_t> stack{{root.get(), &root->values, &root->subkeys}};
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos)
            return nullptr;
        std::vector<std::string> f = split_tabs(text.substr(0, nl));
        text.remove_prefix(nl + 1);
        level_t& top = stack.back();
        if (f[0] == "v" && f.size() == 4) {
            auto name = from_hex(f[2]);
            auto data = from_hex(f[3]);
            if (!name || !data || f[1].empty() || f[1].size() > 10)
                return nullptr;
            auto v = std::make_unique<registry::reg_value_t>();
            v->name = text_of(*name);
            v->type = static_cast<std::uint32_t>(std::stoul(f[1]));
            v->size = static_cast<std::uint32_t>(data->size());
            v->data.reset(new std::uint8_t[data->size() + 2]());
            std::copy(data->begin(), data->end(), v->data.get());
            *top.value_end = std::move(v);
            top.value_end = &(*top.value_end)->next;
        } else if (f[0] == "k" && f.size() == 2) {
            auto name = from_hex(f[1]);
            if (!name)
                return nullptr;
            auto k = std::make_unique<registry::reg_subkey_t>();
            k->name = text_of(*name);
            k->child = std::make_unique<registry::reg_snapshot_t>();
            registry::reg_snapshot_t* child = k->child.get();
            *top.subkey_end = std::move(k);
            top.subkey_end = &(*top.subkey_end)->next;
            stack.push_back({child, &child->values, &child->subkeys});
        } else if (f[0] == "e" && f.size() == 1 && stack.size() > 1) {
            stack.pop_back();
        } else {
            return nullptr;
        }
    }
    return stack.size() == 1 ? std::move(root) : nullptr;
}

// The version record's key as it was: its tree written back in place of
// what the run made of it, or the key gone where there was none.
bool put_back_record(const std::string& key_path, const std::string& saved)
{
    if (!registry::reg_delete_tree(platform::hkey_local_machine, key_path.c_str()))
        return false;
    if (saved == "none")
        return true;
    std::optional<std::string> text = from_hex(saved);
    std::unique_ptr<registry::reg_snapshot_t> tree = text ? tree_of(*text) : nullptr;
    return tree && registry::reg_write_snapshot(tree.get(), platform::hkey_local_machine, key_path.c_str()) == 1;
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
    if (verb == "aside" || verb == "rewritten")
        return f.size() == 4 && !f[1].empty() && !f[2].empty() && is_number(f[3]);
    if (verb == "created" || verb == "folder" || verb == "gone")
        return f.size() == 2 && !f[1].empty();
    if (verb == "log")
        return (f.size() == 3 && !f[1].empty() && f[2] == "none") ||
               (f.size() == 4 && !f[1].empty() && is_number(f[2]) && is_number(f[3]));
    if (verb == "count")
        return f.size() == 3 && !f[1].empty() && (f[2] == "none" || is_number(f[2]));
    if (verb == "pending")
        return f.size() == 2 && is_number(f[1]);
    if (verb == "folder-time")
        return f.size() == 3 && !f[1].empty() && is_number(f[2]);
    if (verb == "wininit")
        return f.size() == 3 && !f[1].empty() && (f[2] == "none" || is_hex(f[2]));
    if (verb == "record")
        return f.size() == 3 && !f[1].empty() && (f[2] == "none" || from_hex(f[2]).has_value());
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
    // The folder's time before the journal's own name changes it.
    std::string folder = parent_of(j->path_);
    platform::file_time_t folder_time = 0;
    bool folder_timed = files.get_directory_time(folder, folder_time);
    // The 9x family keeps its restart-time operations in a file, which is
    // small: kept whole in the journal.
    std::string wininit_line;
    if (fsutil::platform_id() != platform::platform_nt && !platform::sys().windows_directory().empty()) {
        std::string ini = wininit_path(), bytes;
        bool there = platform::file_exists(ini);
        if (there && !platform::read_whole_file(ini, bytes))
            return fail("the restart-time operations in " + ini + " cannot be read");
        wininit_line = "wininit\t" + ini + "\t" + (there ? to_hex(bytes) : std::string("none"));
    }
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
    if (folder_timed)
        j->timed_.insert(folder);
    bool ok = j->append(header_line) && j->append("state\tperforming") &&
              (!folder_timed || j->append("folder-time\t" + folder + "\t" + std::to_string(folder_time))) &&
              j->append("pending\t" + std::to_string(pending_count())) &&
              (wininit_line.empty() || j->append(wininit_line)) &&
              // The log's folder changes when a rewritten log takes its name.
              (log_path.empty() || j->note_folder_time(parent_of(log_path))) &&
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
    while (!dir.empty() && !known_.count(dir)) {
        if (platform::directory_exists(dir)) {
            // A folder that stands gets a name: its time goes back with it.
            if (!note_folder_time(dir))
                return false;
            known_.insert(dir);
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
        known_.insert(*it);
    }
    return true;
}

bool journal_t::note_folder_time(const std::string& folder)
{
    // As spelled: on Linux two folders may differ only in case. A second
    // spelling of one folder costs a line; its first, oldest, time wins.
    const std::string& key = folder;
    if (folder.empty() || timed_.count(key))
        return true;
    platform::file_time_t t = 0;
    // Where the system cannot read it (or the folder is not there yet),
    // there is nothing to put back.
    if (!platform::files().get_directory_time(folder, t))
        return true;
    if (!append("folder-time\t" + folder + "\t" + std::to_string(t)))
        return false;
    timed_.insert(key);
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
    // Only the first change of a target counts: undoing it brings back what
    // stood before the pass, whatever came in between. Keyed as spelled: on
    // Linux names that differ only in case are two files; on Windows a
    // second spelling of one file is set aside again, and undone first.
    std::string key = target;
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
    return set_aside(target, std::string(), a);
}

bool journal_t::before_remove(std::string_view target_in)
{
    std::string target(target_in.substr(0, fsutil::path_trailing_backslashes(target_in)));
    if (target.empty() || touched_.count(target))
        return before_place(target, false);
    std::uint32_t a = platform::files().get_attributes(target);
    if (a == platform::invalid_attributes || (a & platform::attr_directory))
        return true;
    // Not beside the file: a second name there would keep its folder from
    // going empty.
    std::string top = parent_of(path_);
    return set_aside(target, top + "\\" + std::string(fsutil::path_last_component(target)), a);
}

// NEAR: the set-aside name's stem, the target itself when empty.
bool journal_t::set_aside(const std::string& target_in, const std::string& near_in, std::uint32_t a)
{
    auto& files = platform::files();
    std::string key = target_in;
    std::string target = target_in;
    // The old file comes back under its own name, not the archive's
    // spelling of it (which may differ in case).
    platform::find_data_t found;
    if (files.find_first(target, found) && !found.name.empty() &&
        platform::equal_nocase(found.name, std::string_view(target).substr(target.size() - std::min(target.size(), found.name.size()))))
        target.replace(target.size() - found.name.size(), found.name.size(), found.name);
    std::string near = near_in.empty() ? target : near_in;
    // A second name keeps the target's bytes, times and attributes without
    // a copy: the place replaces the name, not the file.
    std::string aside = near + set_aside_suffix;
    for (int n = 1; files.get_kind(aside) != platform::invalid_attributes; ++n)
        aside = near + set_aside_suffix + std::to_string(n);
    if (!append("aside\t" + target + "\t" + aside + "\t" + std::to_string(a)))
        return false;
    if (!files.create_hard_link(aside, target)) {
        // A volume without hard links: a copy, which costs room.
        if (!keep_copy(target, aside))
            return false;
        ++copies_;
    }
    if (durable_)
        files.flush_directory(parent_of(aside));
    touched_.insert(std::move(key));
    return true;
}

bool journal_t::before_remove_folder(std::string_view path)
{
    std::string dir(path.substr(0, fsutil::path_trailing_backslashes(path)));
    if (dir.empty() || !append("gone\t" + dir))
        return false;
    known_.erase(dir);
    return true;
}

bool journal_t::before_rewrite(std::string_view target_in)
{
    std::string target(target_in.substr(0, fsutil::path_trailing_backslashes(target_in)));
    auto& files = platform::files();
    std::uint32_t a = files.get_attributes(target);
    std::string key = target;
    if (a == platform::invalid_attributes || (a & platform::attr_directory) || touched_.count(key))
        return before_place(target, false);
    // Written in place (as a settings file is), where a second name would
    // change with it: the old content is kept as a copy.
    std::string aside = target + set_aside_suffix;
    for (int n = 1; files.get_kind(aside) != platform::invalid_attributes; ++n)
        aside = target + set_aside_suffix + std::to_string(n);
    if (!append("rewritten\t" + target + "\t" + aside + "\t" + std::to_string(a)) || !keep_copy(target, aside))
        return false;
    if (durable_)
        files.flush_directory(parent_of(target));
    touched_.insert(std::move(key));
    return true;
}

bool journal_t::before_count_key()
{
    // The counts' key made by this pass goes with it.
    if (count_key_noted_)
        return true;
    registry::reg_key_ptr key{registry::reg_open_key(platform::hkey_local_machine, shared_dlls_key)};
    if (!key && !note_record(shared_dlls_key))
        return false;
    count_key_noted_ = true;
    return true;
}

bool journal_t::note_count(std::string_view path, std::optional<std::uint32_t> before)
{
    return append("count\t" + std::string(path) + "\t" + (before ? std::to_string(*before) : std::string("none")));
}

bool journal_t::note_record(std::string_view key_path)
{
    // A key that is missing is made with the missing keys above it: the
    // outermost of them is what a rollback takes away, unless it is one the
    // registry keeps (SOFTWARE holds the classes root), which stays.
    std::string path;
    for (const std::string& name : registry::reg_split_path(key_path)) {
        path += (path.empty() ? "" : "\\") + name;
        registry::reg_key_ptr key{registry::reg_open_key(platform::hkey_local_machine, path.c_str())};
        if (!key && !registry::reg_protected_tree(platform::hkey_local_machine, path.c_str()))
            break;
    }
    if (path.empty())
        return false;
    std::string saved = "none";
    if (registry::reg_key_ptr key{registry::reg_open_key(platform::hkey_local_machine, path.c_str())}) {
        registry::reg_snapshot_ptr tree = registry::reg_snapshot_tree(platform::hkey_local_machine, path.c_str());
        if (!tree)
            return false;
        std::string text;
        tree_text(*tree, text);
        saved = to_hex(text);
        registry::reg_free_snapshot(std::move(tree));
    }
    return append("record\t" + path + "\t" + saved);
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

// The journal read a block at a time. Its lines are kept as their place in
// the file, not as text: a journal of a large patch costs a few bytes a
// line in memory, and each line is read again when it is undone.
class journal_reader_t {
public:
    explicit journal_reader_t(platform::file_ptr file) : file_(std::move(file)) {}
    // The next line that has its end, and where it starts; false at the end
    // (a last line without its end is left out) or on a failed read.
    bool next(std::string& line, std::uint64_t& at)
    {
        for (;;) {
            std::size_t nl = block_.find('\n', used_);
            if (nl != std::string::npos) {
                line.assign(block_, used_, nl - used_);
                at = block_at_ + used_;
                used_ = nl + 1;
                return true;
            }
            if (ended_ || !file_)
                return false;
            block_.erase(0, used_);
            block_at_ += used_;
            used_ = 0;
            std::size_t have = block_.size();
            block_.resize(have + block_size);
            std::uint32_t got = 0;
            if (!file_->read(block_.data() + have, block_size, got)) {
                failed_ = true;
                return false;
            }
            block_.resize(have + got);
            ended_ = got == 0;
        }
    }
    bool read_at(std::uint64_t at, std::uint32_t size, std::string& line)
    {
        line.resize(size);
        std::uint32_t got = 0;
        return file_ && file_->seek(static_cast<std::int64_t>(at), platform::seek_begin) == static_cast<std::int64_t>(at) &&
               (size == 0 || (file_->read(line.data(), size, got) && got == size));
    }
    bool failed() const { return failed_; }
    void close() { file_.reset(); }

private:
    static constexpr std::uint32_t block_size = 64 * 1024;
    platform::file_ptr file_;
    std::string block_;
    std::size_t used_ = 0;
    std::uint64_t block_at_ = 0; // where block_ begins in the file
    bool ended_ = false, failed_ = false;
};

recover_t recover_journal_file(const std::string& path, recover_report_t* report, std::string* detail)
{
    auto& files = platform::files();
    if (platform::files().get_kind(path) == platform::invalid_attributes)
        return recover_none;
    auto unreadable = [&] {
        if (detail)
            *detail = "the journal " + path + " cannot be read";
        return recover_unreadable;
    };
    platform::file_ptr file =
        files.open(path, platform::access_read, platform::share_read | platform::share_write, platform::open_existing);
    if (!file)
        return unreadable();
    journal_reader_t in(std::move(file));
    struct line_ref_t {
        std::uint64_t at;
        std::uint32_t size;
    };
    std::vector<line_ref_t> lines;
    std::string dir = parent_of(path);
    std::string state = "performing";
    std::optional<platform::file_time_t> dir_time;
    std::size_t line_number = 0;
    std::string text;
    std::uint64_t at = 0;
    // Every line is read before anything is undone: a journal that does not
    // read is never half applied.
    while (in.next(text, at)) {
        std::string_view line(text);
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
        if (f[0] == "state")
            state = f[1];
        else if (f[0] == "folder-time" && !dir_time && platform::equal_nocase(f[1], dir))
            dir_time = std::stoull(f[2]);
        lines.push_back({at, static_cast<std::uint32_t>(line.size())});
    }
    if (in.failed())
        return unreadable();
    if (line_number == 0) {
        // Not even its first line was written: nothing was changed.
        in.close();
        files.delete_file(path);
        return recover_none;
    }
    // Each line once more, as its turn comes.
    std::vector<std::string> r;
    auto record = [&](const line_ref_t& ref) {
        if (!in.read_at(ref.at, ref.size, text))
            return false;
        r = split_tabs(text);
        return well_formed(r);
    };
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
        for (const line_ref_t& ref : lines) {
            if (!record(ref))
                return unreadable();
            if ((r[0] == "aside" || r[0] == "rewritten") && !drop_aside(r[2]))
                note_failure("the set-aside file " + r[2] + " cannot be removed");
        }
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
        // Set-aside files that can only go at the restart are registered
        // once the pending list has been taken back, which would drop them.
        std::vector<std::string> aside_at_restart;
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (!record(*it)) {
                // Read a moment ago: another program changed the journal.
                note_failure("the journal " + path + " changed while it was undone");
                break;
            }
            const std::string& verb = r[0];
            // A file being written when the pass was cut short may have left
            // its work file beside the target.
            if ((verb == "aside" || verb == "created") && !fsutil::remove_left_work_files(r[1]))
                note_failure("the work file of " + r[1] + " cannot be removed");
            // A settings file's or a shortcut's write cut short may have
            // left its copy.
            if ((verb == "rewritten" || ((verb == "aside" || verb == "created") && written_through_copy(r[1]))) &&
                !platform::profiles().remove_left_copies(r[1]))
                note_failure("the work file of " + r[1] + " cannot be removed");
            // A set-aside copy cut short, never the old file.
            if ((verb == "aside" || verb == "rewritten") && !remove_file(copy_name(r[2])))
                note_failure(copy_name(r[2]) + " cannot be removed");
            if (verb == "aside" || verb == "rewritten") {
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
                    if (platform::last_error() == platform::error_sharing_violation) {
                        if (!remove_file(aside))
                            aside_at_restart.push_back(aside);
                        continue;
                    }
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
            } else if (verb == "record") {
                if (!put_back_record(r[1], r[2]))
                    note_failure("the version record " + r[1] + " cannot be put back");
            } else if (verb == "pending") {
                if (!take_back_pending(static_cast<std::uint32_t>(std::stoul(r[1]))))
                    note_failure("the restart-time operations cannot be taken back");
            } else if (verb == "wininit") {
                if (!take_back_wininit(r[1], r[2]))
                    note_failure("the restart-time operations in " + r[1] + " cannot be taken back");
            } else if (verb == "gone") {
                // Made again before the files that stood in it come back.
                if (!platform::directory_exists(r[1]) && !files.create_directory(r[1]))
                    note_failure("the folder " + r[1] + " cannot be made again");
            } else if (verb == "folder-time") {
                // Last of what was done in the folder: the names are back.
                // Where the system cannot set it, the folder keeps its time.
                if (platform::directory_exists(r[1]))
                    files.set_directory_time(r[1], std::stoull(r[2]));
            }
        }
        for (const std::string& aside : aside_at_restart)
            if (!platform::files().move_at_restart(aside, "", false))
                note_failure("the set-aside file " + aside + " cannot be removed");
    }
    if (!ok) {
        if (detail)
            *detail = failed;
        return recover_failed;
    }
    // The journal last: until it goes, a second run can finish the work.
    in.close();
    if (!files.delete_file(path)) {
        if (detail)
            *detail = "the journal " + path + " cannot be removed";
        return recover_failed;
    }
    files.flush_directory(dir);
    // Taking the journal away changed its folder once more.
    if (result == recover_rolled_back && dir_time)
        files.set_directory_time(dir, *dir_time);
    return result;
}

recover_t recover_journal(std::string_view directory, recover_report_t* report, std::string* detail)
{
    return recover_journal_file(journal_path(directory), report, detail);
}

} // namespace install
