// patchkit make: a checked patcher from an old and a new release tree.
// It plans the copies, writes the scripts around the author's texts,
// packs and binds the payload, then applies the result to a scratch copy
// of OLD with the patcher itself and writes PATCH only when that copy
// came out equal to NEW.
#include "command.h"
#include "make.h"

#include "archive/delta.h"
#include "driver/driver.h"
#include "ldl/ldl.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/nocase.h"
#include "platform/process.h"
#include "platform/system.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <thread>

namespace patchkit {
namespace {

using namespace make;

// The help's lines and the usage on a wrong command line: every option.
const char* const make_usage =
    "make OLD NEW -o PATCH [--patcher PATCHER] [--texts DIR] [--from V] [--to V] [--exe FILE]\n"
    "  [--game-key KEY] [--threads N] [--sign CERT KEY] [--dry-run] [--no-verify] [--force]\n"
    "  [--delta | --whole]   deltas by default\n"
    "  a checked patcher from two release trees\n"
    "make --init-texts DIR   starter texts for --texts";
// parse reports this text for a wrong number of trees, for a missing -o without --dry-run, and for
// trees named together with --init-texts.
const std::string usage_text = std::string("usage: patchkit ") + make_usage;

// Names of the scripts make writes beside the author's.
constexpr const char* generated_script = "make_patch.ldl";
// copy_scripts refuses an author's top-level name that begins with this, so a wrapper such as
// make_english.ldl, or make_patch.ldl itself, cannot overwrite a script of the author's.
constexpr const char* generated_prefix = "make_";

// The command line as parse leaves it. An empty string means the option was not given, while from
// and to are optional so that a version given as an empty text still differs from none given.
struct options_t {
    std::vector<std::string> positional;
    std::string out, patcher, texts, init_texts, exe, game_key, sign_cert, sign_key;
    std::optional<std::string> from, to;
    bool dry_run = false, verify = true, force = false, delta = true;
    // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 1 and
    // holds a large machine to 8. Going higher takes --threads, which parse limits to 64.
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
};

// Deletes a file, or a folder with what is below it, by recursion from the leaves up. A missing
// path is no error, and failures are not reported, so it can be called on names that may never
// have been made.
void remove_tree(const std::string& path)
{
    auto& files = platform::files();
    std::uint32_t a = files.get_attributes(path);
    if (a == platform::invalid_attributes)
        return;
    // A folder that is a reparse point goes to the other branch: it is not walked into, so what it
    // points at keeps its contents.
    if ((a & platform::attr_directory) && !(a & platform::attr_reparse_point)) {
        platform::find_data_t data;
        // The names are collected and the search is closed before anything is deleted. Otherwise
        // the listing would change while it is being read, and on Windows the open search could
        // keep the folder from being removed.
        std::vector<std::string> children;
        platform::finder_ptr f = files.find_first(path + "\\*", data);
        for (bool more = f != nullptr; more; more = f->next(data))
            if (data.name != "." && data.name != "..")
                children.push_back(path + "\\" + data.name);
        f.reset();
        for (const auto& c : children)
            remove_tree(c);
        files.remove_directory(path);
    } else {
        // Windows refuses to delete a read-only file, and files copied from a release tree may
        // carry that attribute, so it is cleared first.
        files.set_attributes(path, platform::attr_normal);
        files.delete_file(path);
    }
}

// Creates a folder with its missing parents, the topmost first. The path must use backslashes; a
// folder that exists already is a success.
bool make_dirs(const std::string& path)
{
    if (platform::directory_exists(path))
        return true;
    std::size_t cut = path.find_last_of('\\');
    // The recursion stops at a drive's root: in C:\game the last backslash is at index 2, so "C:"
    // is never passed on to be created. For C:\game\data it is at 7 and C:\game is made first.
    if (cut != std::string::npos && cut > 2 && !make_dirs(path.substr(0, cut)))
        return false;
    // The second check accepts a folder that something else created after the first check, when
    // creating it fails because it is already there.
    return platform::files().create_directory(path) || platform::directory_exists(path);
}

// A dash keeps a size that does not exist, such as the old size of an added file, apart from a
// file of 0 bytes.
std::string size_text(const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : "-"; }

// Writes the plan to standard output: the copies, then the delta sizes where deltas were tried,
// then what the patch leaves alone. The delta table depends on fields that choose_deltas fills, so
// make_command calls this after it.
void print_plan(const plan_t& plan, const versions_t& v)
{
    std::printf("versions: %s (shown %s) -> %s (shown %s)\n", v.from.c_str(), v.display_from.c_str(), v.to.c_str(),
                v.display_to.c_str());
    std::printf("%-7s %12s %12s %-16s %-16s %s\n", "rule", "old size", "new size", "old version", "new version", "file");
    for (const plan_entry_t& e : plan.entries) {
        std::printf("%-7s %12s %12s %-16s %-16s %s%s%s%s\n", e.rule == rule_version ? "version" : "copy",
                    size_text(e.old_size).c_str(), size_text(e.new_size).c_str(), e.old_version.value_or("-").c_str(),
                    e.new_version.value_or("-").c_str(), e.rel.c_str(), e.added ? "  [added]" : "",
                    e.note.empty() ? "" : "  [", e.note.empty() ? "" : (e.note + "]").c_str());
    }
    // delta_packed is non-zero for an entry whose delta was measured, even if the entry then ships
    // whole. With --whole nothing was measured and the table is left out.
    bool deltas = std::any_of(plan.entries.begin(), plan.entries.end(), [](const plan_entry_t& e) { return e.delta_packed; });
    if (deltas) {
        std::printf("%-8s %12s %12s %s\n", "ships", "whole", "delta", "file (deflated sizes)");
        std::uint64_t whole_total = 0, shipped_total = 0;
        for (const plan_entry_t& e : plan.entries) {
            if (!e.delta_packed)
                continue;
            whole_total += e.whole_packed;
            // An empty delta means the whole file ships although a delta was tried. Two files of
            // 900 bytes whole, one with a kept delta of 200 and one with a dropped delta of 950,
            // add 200 + 900 = 1100 to the shipped total and 1800 to the whole total.
            shipped_total += e.delta.empty() ? e.whole_packed : e.delta_packed;
            // The base is named only when the delta was made from a file of another name. Both
            // names are folded first, so a difference in case alone does not count as another
            // file.
            std::string from = !e.delta.empty() && folded(e.delta_from) != folded(e.rel) ? "  [from " + e.delta_from + "]" : "";
            std::printf("%-8s %12llu %12llu %s%s\n", e.delta.empty() ? "whole" : "delta",
                        static_cast<unsigned long long>(e.whole_packed), static_cast<unsigned long long>(e.delta_packed),
                        e.rel.c_str(), from.c_str());
        }
        std::printf("deltas: %llu bytes ship for %llu whole\n", static_cast<unsigned long long>(shipped_total),
                    static_cast<unsigned long long>(whole_total));
    }
    for (const std::string& r : plan.removed)
        std::printf("%-7s %12s %12s %-16s %-16s %s  [not in NEW: left in place, the patch only copies]\n", "none", "-",
                    "-", "-", "-", r.c_str());
    for (const std::string& r : plan.renamed)
        std::printf("same    %s  [the name differs in case only: Windows keeps OLD's]\n", r.c_str());
    std::printf("%zu files to copy in %zu directives, %zu identical left out, %zu not in NEW\n", plan.entries.size(),
                plan.directives, plan.identical, plan.removed.size());
}

// Warnings go to standard error, which leaves the plan on standard output free of them when it is
// redirected.
void warn(const std::string& message) { std::cerr << "patchkit: warning: " << message << '\n'; }

// --- the scripts ---------------------------------------------------------------------------

struct language_entry_t {
    // The name is that of the entry's block in the switch. It also names the wrapper script, so
    // "english" leads to make_english.ldl, while file stays as the author wrote it.
    std::string name, file;
    std::vector<std::string> languages;
};

// The author's switch, in the order its entries are written.
bool read_switch(const std::string& path, std::vector<language_entry_t>& out, std::string& error)
{
    // A file that does not open and a file without a switch block end in the same error, since
    // both leave sw null.
    ldl_ptr script(ldl_open(path.c_str()));
    const ldl_block_t* sw = script ? ldl_find_block(script.get(), "switch") : nullptr;
    if (!sw) {
        error = "language.ldl gives no switch block";
        return false;
    }
    // The children are gathered in the order the library hands them over, the last written first,
    // and are walked backwards below to restore the order of the file.
    std::vector<const ldl_block_t*> newest_first;
    ldl_for_each_child(
        sw,
        [](const ldl_block_t* c, void* v) -> std::uint32_t {
            static_cast<std::vector<const ldl_block_t*>*>(v)->push_back(c);
            return 1;
        },
        &newest_first);
    for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
        const char* file = ldl_get_attr(*it, "file");
        // An entry without a file is passed over quietly. It becomes an error only when no entry
        // is left at the end.
        if (!file)
            continue;
        // The strings are copied here because the pointers from the script must not be used once
        // ldl_ptr lets go of it at the end of this function.
        language_entry_t e{std::string((*it)->name), file, {}};
        // The numbering must start at 0 and have no gap: with language_0, language_1 and
        // language_3 the loop stops at the missing 2, and the last one is not read.
        for (int i = 0;; ++i) {
            const char* l = ldl_get_attr(*it, ("language_" + std::to_string(i)).c_str());
            if (!l)
                break;
            e.languages.push_back(l);
        }
        out.push_back(std::move(e));
    }
    if (out.empty()) {
        error = "language.ldl's switch names no file";
        return false;
    }
    return true;
}

// Copies the author's folder of scripts (its own language.ldl aside).
bool copy_scripts(const std::string& from, const std::string& to, bool top, std::string& error)
{
    auto& files = platform::files();
    platform::find_data_t data;
    platform::finder_ptr f = files.find_first(from + "\\*", data);
    for (bool more = f != nullptr; more; more = f->next(data)) {
        if (data.name == "." || data.name == "..")
            continue;
        // These two rules hold at the top of the folder only. The switch there is replaced by
        // make's own, and make's scripts are written there, so in a subfolder neither name can
        // clash with them.
        if (top && (platform::equal_nocase(data.name, "language.ldl") ||
                    platform::starts_with_nocase(data.name, generated_prefix))) {
            if (!platform::equal_nocase(data.name, "language.ldl")) {
                error = data.name + ": names starting with " + generated_prefix + " are make's own";
                return false;
            }
            continue;
        }
        std::string src = from + "\\" + data.name, dst = to + "\\" + data.name;
        if (data.attributes & platform::attr_directory) {
            // The recursive call passes top as false, which lifts the name rules for whatever lies
            // deeper.
            if (!make_dirs(dst) || !copy_scripts(src, dst, false, error))
                return false;
        } else if (!files.copy_file(src, dst, true)) {
            error = "cannot copy " + data.name;
            return false;
        }
    }
    return true;
}

// Keeps the name and languages of the author's entries but points each one at its wrapper,
// make_NAME.ldl, which imports the author's file and then make's. The entries keep the order of
// the vector.
std::string language_switch(const std::vector<language_entry_t>& entries)
{
    std::string s = "# Written by patchkit make: each language's texts, read with the patch's\n"
                    "# own script after them.\nswitch\n{\n}\n";
    for (const language_entry_t& e : entries) {
        s += "\nswitch." + e.name + "\n{\n";
        // The languages are numbered from 0 again, without gaps, as read_switch expects to find
        // them.
        for (std::size_t i = 0; i < e.languages.size(); ++i)
            s += "    string language_" + std::to_string(i) + " " + ldl_literal(e.languages[i]) + "\n";
        s += "    string file " + ldl_literal(generated_prefix + e.name + ".ldl") + "\n}\n";
    }
    return s;
}

// Where the texts say the product is found, and what make adds to them:
// the program a folder is recognised by and the registry record of the
// game. Every language must agree on them.
struct location_t {
    std::string exe, log;       // szExePath, szLogfilePath: below the game's folder
    std::string game_key;       // szRegGameKey: below HKEY_LOCAL_MACHINE\SOFTWARE
    bool uninstall_key = false; // szUninstallKey: then only the uninstall entry is tried
};

// A callback for ldl_for_each_child: the untyped argument must point to a std::size_t that the
// caller has set to 0.
std::uint32_t count_child(const ldl_block_t*, void* n)
{
    ++*static_cast<std::size_t*>(n);
    return 1;
}

// What an author's language file (with its imports) says of its own.
struct author_script_t {
    // Optional, because a key set to an empty text is still a key that the author wrote, and make
    // then does not supply a value of its own.
    std::optional<std::string> exe, log, game_key, uninstall_key;
    bool copies = false; // filecopy directives, which would run beside make's
    // Lets locate_game compare two languages in one step. The copies flag takes part too but
    // cannot differ there, since a file that has copies is refused before the comparison.
    bool operator==(const author_script_t&) const = default;
};

// Reads the four location keys and looks for filecopy entries. A file that does not open gives the
// same empty record as one that says nothing, and no error is raised here.
author_script_t read_author_script(const std::string& file)
{
    author_script_t a;
    ldl_ptr script(ldl_open(file.c_str()));
    if (!script)
        return a;
    if (const ldl_block_t* g = ldl_find_block(script.get(), "global_strings")) {
        // The table holds references to the members of a, so the loop below writes straight into
        // the result. A key missing from global_strings leaves its member without a value.
        struct {
            const char* key;
            std::optional<std::string>& into;
        } keys[] = {{"szExePath", a.exe}, {"szLogfilePath", a.log}, {"szRegGameKey", a.game_key},
                    {"szUninstallKey", a.uninstall_key}};
        for (auto& k : keys)
            if (const char* v = ldl_get_attr(g, k.key))
                k.into = v;
    }
    std::size_t n = 0;
    if (const ldl_block_t* fc = ldl_find_block(script.get(), "filecopy"))
        ldl_for_each_child(fc, count_child, &n);
    a.copies = n > 0;
    return a;
}

// The program a folder is recognised by: --exe, else OLD's one program at
// its top that NEW keeps.
bool choose_program(const options_t& o, const tree_t& old_tree, const tree_t& new_tree, std::string& exe, std::string& error)
{
    // An explicit --exe skips the search, and it may lie in a subfolder. It must be present in
    // both trees, because the patch has to recognise the folder before it runs as well as after.
    if (!o.exe.empty()) {
        exe = o.exe;
        // The tree's names use backslashes, so bin/game.exe is turned into bin\game.exe before the
        // lookup; folding the name then makes the case irrelevant.
        std::replace(exe.begin(), exe.end(), '/', '\\');
        if (!old_tree.index.count(folded(exe)) || !new_tree.index.count(folded(exe))) {
            error = "--exe " + o.exe + " is not a file of both trees";
            return false;
        }
        return true;
    }
    // Candidates are .exe files with no backslash in their relative name, found in NEW as well. If
    // OLD has game.exe and setup.exe and NEW keeps only game.exe, one is left and is chosen; if
    // NEW keeps both, the choice is the author's to make.
    std::vector<std::string> found;
    for (const tree_file_t& f : old_tree.files)
        if (f.rel.find('\\') == std::string::npos && platform::ends_with_nocase(f.rel, ".exe") &&
            new_tree.index.count(folded(f.rel)))
            found.push_back(f.rel);
    if (found.size() != 1) {
        error = std::string(found.empty() ? "no program" : "more than one program") +
                " at the top of both trees to recognise the game's folder by: name it with --exe";
        return false;
    }
    exe = found[0];
    return true;
}

// The author's language files as their switch names them (the starter
// texts without --texts), in `texts` (a Windows path; empty for the starter).
bool read_texts(const options_t& o, std::string& texts, std::vector<language_entry_t>& entries, std::string& error)
{
    // Leaving texts empty is the signal that locate_game and stage_scripts go by: there is then no
    // author's folder to read or copy. The entry's file name must match the English.ldl that
    // stage_scripts writes.
    if (o.texts.empty()) {
        entries.push_back({"english", "English.ldl", {"default", "English"}});
        return true;
    }
    texts = windows_path(o.texts);
    if (!platform::directory_exists(texts)) {
        error = o.texts + " is not a folder";
        return false;
    }
    return read_switch(texts + "\\language.ldl", entries, error);
}

// How the patch finds the game, from the author's texts and make's
// options; what the installed game must hold for it is checked against
// OLD, before anything is packed.
bool locate_game(const options_t& o, const std::string& texts, const std::vector<language_entry_t>& entries,
                 const tree_t& old_tree, const tree_t& new_tree, location_t& where, versions_t& v,
                 std::vector<std::string>& warnings, std::string& error)
{
    author_script_t said;
    // The starter texts are not read, so said stays empty for them and the program and key come
    // from the options or the trees.
    for (std::size_t i = 0; i < entries.size() && !texts.empty(); ++i) {
        std::string file = entries[i].file;
        std::replace(file.begin(), file.end(), '/', '\\');
        author_script_t a = read_author_script(texts + "\\" + file);
        // Directives from the author would copy files that the plan does not know of, so they are
        // refused rather than merged.
        if (a.copies) {
            error = entries[i].file + " has filecopy directives of its own; make writes them";
            return false;
        }
        // The first language has nothing to be compared with. After that each must equal the one
        // before it, so at the end said speaks for all of them.
        if (i > 0 && !(a == said)) {
            error = "the language files name different szExePath, szLogfilePath, szRegGameKey or szUninstallKey values";
            return false;
        }
        said = a;
    }
    auto backslashed = [](std::string s) {
        std::replace(s.begin(), s.end(), '/', '\\');
        return s;
    };
    // The texts come first: --exe and the search in choose_program are used only where no
    // szExePath is given. The program named by the texts must then be in both trees.
    if (said.exe) {
        where.exe = backslashed(*said.exe);
        for (const tree_t* t : {&old_tree, &new_tree})
            if (!t->index.count(folded(where.exe))) {
                error = std::string(t == &old_tree ? "OLD" : "NEW") + " has no " + where.exe +
                        ", the program the texts' szExePath names: a game's folder is recognised by it";
                return false;
            }
    } else {
        if (!choose_program(o, old_tree, new_tree, where.exe, error))
            return false;
        // Set only when the texts are silent, so that the generated script receives a path it has
        // to supply itself. When the texts have one, v.exe_path is left alone.
        v.exe_path = slashes(where.exe);
    }
    if (said.log)
        where.log = backslashed(*said.log);
    where.uninstall_key = said.uninstall_key.has_value();
    // A key given both ways must agree exactly, case included, or the record would be sought in
    // one place and described in another.
    if (!o.game_key.empty()) {
        if (said.game_key && *said.game_key != o.game_key) {
            error = "--game-key " + o.game_key + " is not the texts' szRegGameKey \"" + *said.game_key + "\"";
            return false;
        }
        if (platform::starts_with_nocase(o.game_key, "HKEY_") || platform::starts_with_nocase(o.game_key, "HKLM") ||
            platform::starts_with_nocase(o.game_key, "SOFTWARE\\") || o.game_key.front() == '\\' ||
            o.game_key.back() == '\\' || o.game_key.find("\\\\") != std::string::npos ||
            std::any_of(o.game_key.begin(), o.game_key.end(), [](unsigned char c) { return c < 32; })) {
            error = "--game-key " + o.game_key + ": name the key below HKEY_LOCAL_MACHINE\\SOFTWARE, such as "
                    "\"Maker\\Game\"";
            return false;
        }
        // As with the program's path, the option goes to the generated script only when the texts
        // do not name the key themselves.
        if (!said.game_key)
            v.game_key = o.game_key;
    }
    where.game_key = said.game_key.value_or(o.game_key);
    // These two cases are allowed, so they are warnings and not errors. found_by_record gives
    // false for both, and the proof then names the folder on the patcher's command line.
    if (where.uninstall_key && !where.game_key.empty())
        warnings.push_back("the texts name szUninstallKey: the patch looks for the game's uninstall entry only, and "
                           "szRegGameKey serves the version record alone");
    if (where.game_key.empty() && !where.uninstall_key)
        warnings.push_back("the texts name no registry record (szRegGameKey or szUninstallKey): the patch finds the "
                           "game only in a folder named on its command line (dropped on it, or -here in the game's "
                           "folder); name the game's key with --game-key KEY (docs/make.md, \"How the patch finds "
                           "the game\")");
    return true;
}

// ldl/ of the archive in `dir`: the author's scripts (or the starter
// texts), the switch over them and the patch's own script.
bool stage_scripts(const std::string& texts, const std::vector<language_entry_t>& entries, const plan_t& plan,
                   const versions_t& v, const std::string& dir, std::string& error)
{
    // The author's files go in first and make's are written over the folder afterwards, which is
    // why copy_scripts leaves out the author's language.ldl and refuses the make_ names.
    if (!texts.empty()) {
        if (!copy_scripts(texts, dir, true, error))
            return false;
    } else if (!platform::write_whole_file(dir + "\\English.ldl", starter_english_texts())) {
        error = "cannot write the starter texts";
        return false;
    }
    for (const language_entry_t& e : entries) {
        // The author's file is imported first and the patch's own script second, so the latter can
        // build on what the texts define. For "english" the result is make_english.ldl with two
        // import lines.
        std::string wrapper = "# Written by patchkit make.\nimport " + ldl_literal(e.file) + "\nimport " +
                              ldl_literal(generated_script) + "\n";
        if (!platform::write_whole_file(dir + "\\" + generated_prefix + e.name + ".ldl", wrapper)) {
            error = "cannot write the scripts";
            return false;
        }
    }
    // The copy directives are in one script, shared by the wrappers, so they are the same
    // whichever language is chosen.
    if (!platform::write_whole_file(dir + "\\language.ldl", language_switch(entries)) ||
        !platform::write_whole_file(dir + "\\" + generated_script, patch_script(plan, v))) {
        error = "cannot write the scripts";
        return false;
    }
    // The staged folder is checked as a whole, with the imports in place, before any time is spent
    // on packing. The check prints its findings itself, so the error only points at them.
    if (check_texts(dir, "the patch's scripts", false) != 0) {
        error = "the texts are not what setup takes (above)";
        return false;
    }
    return true;
}

// Adds an archive entry for every folder above a file, the outermost first, and leaves out those
// in seen. For ldl/sub/a.ldl these are ldl/ and ldl/sub/. The name must use forward slashes, and
// the same set must be passed for the whole archive to avoid duplicate folder entries.
void add_folders(std::vector<zip_item_t>& items, std::set<std::string>& seen, const std::string& name)
{
    for (std::size_t cut = name.find('/'); cut != std::string::npos; cut = name.find('/', cut + 1))
        if (seen.insert(name.substr(0, cut + 1)).second)
            items.push_back({name.substr(0, cut + 1), "", "", true, 0, 0, {}});
}

// Lists the staged scripts recursively. The prefix has to end in a slash since names are appended
// to it directly. A folder without files gets no entry, because folders are added on behalf of a
// file.
void add_script_items(const std::string& dir, const std::string& prefix, std::vector<zip_item_t>& items,
                      std::set<std::string>& seen)
{
    platform::find_data_t data;
    platform::finder_ptr f = platform::files().find_first(dir + "\\*", data);
    for (bool more = f != nullptr; more; more = f->next(data)) {
        if (data.name == "." || data.name == "..")
            continue;
        if (data.attributes & platform::attr_directory) {
            add_script_items(dir + "\\" + data.name, prefix + data.name + "/", items, seen);
            continue;
        }
        std::string name = prefix + data.name;
        add_folders(items, seen, name);
        // The size comes from the directory listing, and the time is 0: the scripts are made for
        // this run and have no release time to carry over, unlike NEW's files.
        items.push_back({name, dir + "\\" + data.name, "", false, data.size, 0, {}});
    }
}

// --- the proof ------------------------------------------------------------------------------

#ifndef _WIN32
std::string quoted(const std::string& arg)
{
    // Quotes an argument the way Windows command lines are split, where backslashes are plain
    // characters unless they stand before a quotation mark. An empty argument has to be quoted
    // too, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos)
        return arg;
    std::string out = "\"";
    std::size_t slashes_run = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes_run;
            continue;
        }
        // Before a quotation mark the backslashes held back are doubled and one more escapes the
        // mark: one backslash and a mark become three backslashes and a mark. Before any other
        // character they are written as they were.
        out.append(c == '"' ? slashes_run * 2 + 1 : slashes_run, '\\');
        slashes_run = 0;
        out += c;
    }
    out.append(slashes_run * 2, '\\');
    return out + "\"";
}

// Runs a host program through /usr/bin/env (ENV settings first, then the
// program and its arguments) with both of its output streams in LOG, so
// that a tool's own lines (Wine's start-up notes, osslsigncode's) stay out
// of make's; the caller shows LOG when the run failed. False when it could
// not be started or did not end in time, with `error` set.
bool run_logged(const std::vector<std::string>& env, const std::vector<std::string>& argv, const std::string& log,
                std::uint32_t timeout_ms, std::uint32_t& code, std::string& detail, std::string& error)
{
    std::string line = "env";
    for (const std::string& e : env)
        line += " " + quoted(e);
    // The shell receives the log as $0 and the program with its arguments as "$@", so neither has
    // to be quoted for the shell. The exec replaces the shell with the program, and the exit code
    // read below is then the program's own.
    line += " /bin/sh -c " + quoted("exec \"$@\" >\"$0\" 2>&1") + " " + quoted(platform::path_for_display(log));
    for (const std::string& a : argv)
        line += " " + quoted(a);
    platform::process_ptr p = platform::processes().start(windows_path("/usr/bin/env"), &line, "");
    if (!p) {
        error = "cannot start " + argv[0] + ": " + platform::processes().last_detail();
        return false;
    }
    if (p->wait(timeout_ms) != platform::process_ended) {
        error = argv[0] + " did not end in time";
        return false;
    }
    // When no exit code can be read, 0 is given and the detail says how the run ended. Callers
    // therefore cannot take 0 alone as proof of success.
    if (!p->exit_code(code))
        code = 0;
    detail = p->end_detail();
    return true;
}

// What a logged run wrote, a line each, for a message after its failure.
void show_log(const std::string& log, const std::string& who)
{
    // Splits the log at line feeds, drops a carriage return at the end of a line and skips empty
    // lines. A last line without a line feed is still shown; a log that cannot be read shows
    // nothing.
    std::string text;
    if (!platform::read_whole_file(log, text))
        return;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        std::string one = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
        if (!one.empty() && one.back() == '\r')
            one.pop_back();
        if (!one.empty())
            std::cerr << "patchkit: " << who << ": " << one << '\n';
        if (end == std::string::npos)
            break;
        from = end + 1;
    }
}

bool copy_tree(const tree_t& tree, const std::string& to)
{
    if (!make_dirs(to))
        return false;
    // Files bring their own folders with them in the loop below; a folder without files has to be
    // made by name or the copy would lack it.
    for (const std::string& d : tree.empty_dirs)
        if (!make_dirs(to + "\\" + d))
            return false;
    for (const tree_file_t& f : tree.files) {
        std::string dst = to + "\\" + f.rel;
        // The name always contains a backslash, since dst is built from the target folder and one,
        // so cutting at the last gives the file's folder.
        if (!make_dirs(dst.substr(0, dst.find_last_of('\\'))) || !platform::files().copy_file(f.path, dst, true))
            return false;
    }
    return true;
}

// Whether a program of that name is in one of PATH's folders.
bool on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "";
    // Entries that are empty or not absolute are skipped: in /usr/bin::tools only /usr/bin is
    // searched. The test is whether a file of that name exists, not whether it may be run.
    for (std::size_t from = 0; from <= rest.size();) {
        std::size_t end = rest.find(':', from);
        std::string dir = rest.substr(from, end == std::string::npos ? std::string::npos : end - from);
        if (!dir.empty() && dir[0] == '/' && platform::file_exists(windows_path(dir + "/" + name)))
            return true;
        if (end == std::string::npos)
            break;
        from = end + 1;
    }
    return false;
}

// A .reg text's quoted value.
std::string reg_string(const std::string& value)
{
    // In a .reg file backslashes and quotation marks inside a value are escaped with a backslash,
    // so C:\Game is written as "C:\\Game".
    std::string out = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The game's registry record as its installer leaves it (the game's key
// naming its App Paths entry, which holds the program and the folder),
// written into the scratch prefix by this patchkit's own registry code.
bool write_game_record(const std::string& work, const std::string& prefix, const std::string& home,
                       const std::string& game, const location_t& where, std::string& error)
{
    // App Paths is keyed by the bare file name: bin\game.exe gives game.exe. For a name without a
    // folder find_last_of returns npos, and adding 1 wraps it to 0, which keeps the whole name.
    std::string name = where.exe.substr(where.exe.find_last_of('\\') + 1);
    // The game's key holds the program's name under EXE, and that name leads to the App Paths
    // entry, whose default value is the full path of the program and whose Path is the game's
    // folder.
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\" + where.game_key +
                       "]\r\n\"EXE\"=" + reg_string(name) +
                       "\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + name +
                       "]\r\n@=" + reg_string(game + "\\" + where.exe) + "\r\n\"Path\"=" + reg_string(game) + "\r\n";
    std::string file = work + "\\record.reg";
    if (!platform::write_whole_file(file, text)) {
        error = "cannot write the game's registry record";
        return false;
    }
    // HOME and WINEPREFIX are set for the child alone, through env, so the import lands in the
    // scratch prefix and this process keeps its own surroundings.
    std::string line = "env " + quoted("HOME=" + platform::path_for_display(home)) + " " +
                       quoted("WINEPREFIX=" + platform::path_for_display(prefix)) + " " +
                       quoted(platform::path_for_display(platform::sys().module_path())) + " reg import " +
                       quoted(platform::path_for_display(file));
    platform::process_ptr p = platform::processes().start(windows_path("/usr/bin/env"), &line, "");
    std::uint32_t code = 1;
    // The import must have ended within 60 seconds, with a code that could be read and is 0.
    // Without the record the proof could not find the game, so failure here stops it early.
    if (!p || p->wait(60 * 1000) != platform::process_ended || !p->exit_code(code) || code != 0) {
        error = "cannot write the game's registry record into the scratch prefix";
        return false;
    }
    return true;
}

#endif

// Whether the proof finds the copy of OLD as a player's patch finds the
// game: by its registry record, with no folder on the command line.
bool found_by_record(const location_t& where) { return !where.game_key.empty() && !where.uninstall_key; }

#ifndef _WIN32
// Every folder of a tree, empty or not: folded name, and as the tree spells it.
std::map<std::string, std::string> folders_of(const tree_t& tree)
{
    std::map<std::string, std::string> out;
    // For a file only the folders above it count, so data\maps\a.map adds data and data\maps. For
    // an empty folder the path is a folder itself and is added as well.
    auto add_above = [&out](const std::string& rel, bool itself) {
        if (itself)
            out.emplace(folded(rel), rel);
        for (std::size_t cut = rel.find('\\'); cut != std::string::npos; cut = rel.find('\\', cut + 1))
            out.emplace(folded(rel.substr(0, cut)), rel.substr(0, cut));
    };
    for (const tree_file_t& f : tree.files)
        add_above(f.rel, false);
    for (const std::string& d : tree.empty_dirs)
        add_above(d, true);
    return out;
}
#endif

// Applies the bound patcher to a copy of OLD and compares the result
// with NEW; the differences, none when the patch does what it should.
std::vector<std::string> verify(const std::string& patcher, const std::string& work, const tree_t& old_tree,
                                const tree_t& new_tree, const location_t& where, std::string& error)
{
    // There are two ways to fail: error says that the proof could not be carried out, the list
    // says what came out wrong. The caller has to look at error first, because the list is also
    // empty when the proof never ran.
    std::vector<std::string> differences;
#ifdef _WIN32
    (void)patcher, (void)work, (void)old_tree, (void)new_tree, (void)where;
    error = "the proof runs in the native build only (it needs a scratch Wine prefix): use --no-verify";
    return differences;
#else
    // The three folders lie inside work, so the caller's cleanup removes them with it. The copy in
    // game is the one that gets patched; the tree given as OLD is only read.
    std::string game = work + "\\game", prefix = work + "\\prefix", home = work + "\\home";
    if (!copy_tree(old_tree, game) || !make_dirs(home)) {
        error = "cannot copy OLD for the proof";
        return differences;
    }
    bool windows_program = driver::executable_format(patcher) == driver::format_pe;
    // Wine sets up its prefix when it starts. The native patcher is given one made here, with the
    // drive_c folder in it.
    if (!windows_program && !make_dirs(prefix + "\\drive_c")) {
        error = "cannot make the scratch prefix";
        return differences;
    }
    if (found_by_record(where) && !write_game_record(work, prefix, home, game, where, error))
        return differences;
    // Through env, so that no real registry or prefix is touched.
    std::uint32_t code = 0;
    std::string end_detail;
    std::string wine_log = work + "\\wine.log";
    if (windows_program) {
        // Wine's own lines (the new prefix it makes, its helpers' notes) go
        // to a log, shown only when the proof fails: the Windows patcher
        // itself writes nothing to a terminal.
        std::vector<std::string> env = {"HOME=" + platform::path_for_display(home),
                                        "WINEPREFIX=" + platform::path_for_display(prefix), "WINEDEBUG=-all",
                                        "WINEDLLOVERRIDES=mscoree,mshtml="};
        // The folder is passed only when there is no usable record. Otherwise it is left out on
        // purpose, so that the run also tests whether the patch finds the game through the
        // registry.
        std::vector<std::string> args = {"wine", platform::path_for_display(patcher), "-forced"};
        if (!found_by_record(where))
            args.push_back(game);
        bool ran = run_logged(env, args, wine_log,
                              30 * 60 * 1000, code, end_detail, error);
        // The scratch prefix's Wine server would outlive the run and write
        // into the prefix while it is removed.
        std::uint32_t ignored_code = 0;
        std::string ignored, ignored_error;
        run_logged({"WINEPREFIX=" + platform::path_for_display(prefix)}, {"wineserver", "-k"}, work + "\\wineserver.log",
                   60 * 1000, ignored_code, ignored, ignored_error);
        // A failed run is acted on only here, so that the Wine server has been told to end in that
        // case too. What became of the wineserver call itself is ignored.
        if (!ran)
            return differences;
    } else {
        // The same choice as for Wine: the folder is named only when the record cannot serve. No
        // log is used here, so what the native patcher prints appears among make's own lines.
        std::string line = "env " + quoted("HOME=" + platform::path_for_display(home)) + " " +
                           quoted("WINEPREFIX=" + platform::path_for_display(prefix)) + " WINEDEBUG=-all " +
                           quoted(platform::path_for_display(patcher)) + " -forced" +
                           (found_by_record(where) ? "" : " " + quoted(game));
        platform::process_ptr p = platform::processes().start(windows_path("/usr/bin/env"), &line, "");
        if (!p) {
            error = "cannot start the patcher: " + platform::processes().last_detail();
            return differences;
        }
        if (p->wait(30 * 60 * 1000) != platform::process_ended) {
            error = "the patcher did not end within 30 minutes";
            return differences;
        }
        // 0 is not one of the two accepted codes, so a patcher that gave no exit code is reported
        // as a failure together with its end detail.
        if (!p->exit_code(code))
            code = 0;
        end_detail = p->end_detail();
    }
    // A wrong exit code does not end the proof. The trees are still compared, so the report also
    // shows which files the patcher did not get right.
    if (code != 1 && code != 2) {
        if (windows_program)
            show_log(wine_log, "wine");
        differences.push_back("the patcher ended with exit code " + std::to_string(code) + " " + end_detail +
                              " (1 or 2 is a patched game)");
    }
    tree_t result;
    if (!scan_tree(game, result, error))
        return differences;
    // The version file is left out of both byte comparisons, since the patcher may write it
    // differently from NEW's; its values are compared one by one at the end.
    const std::string version_key = folded(version_file_name);
    // First direction: whatever NEW has must be in the result with the same bytes, including files
    // that were identical from the start and are not in the plan.
    for (const tree_file_t& nf : new_tree.files) {
        std::string key = folded(nf.rel);
        if (key == version_key)
            continue;
        auto r = result.index.find(key);
        if (r == result.index.end())
            differences.push_back(nf.rel + ": missing");
        else if (!same_content(result.files[r->second].path, nf.path))
            differences.push_back(nf.rel + ": not NEW's bytes");
    }
    // Second direction: a file that NEW lacks may remain only if OLD had it and its bytes are
    // untouched. This lets files dropped from NEW stay, as the plan announces, and catches stray
    // ones the patcher made.
    for (const tree_file_t& rf : result.files) {
        std::string key = folded(rf.rel);
        // The product's install log is the patcher's to write.
        if (key == version_key || new_tree.index.count(key) || (!where.log.empty() && key == folded(where.log)))
            continue;
        auto o = old_tree.index.find(key);
        if (o == old_tree.index.end())
            differences.push_back(rf.rel + ": made, but in neither tree");
        else if (!same_content(rf.path, old_tree.files[o->second].path))
            differences.push_back(rf.rel + ": changed, but not in NEW");
    }
    // Folders too: a folder the patch made that neither tree has (the
    // temporary folder's, walked into the game) is as wrong as a file. The
    // install log's folders are the patcher's; NEW's empty folders are not
    // made, and the plan says so.
    std::map<std::string, std::string> known = folders_of(old_tree);
    // Together these are the folders that may exist afterwards. They are keyed by folded name, so
    // a folder that is spelled differently in the two trees counts once.
    known.merge(folders_of(new_tree));
    if (!where.log.empty())
        for (std::size_t cut = where.log.find('\\'); cut != std::string::npos; cut = where.log.find('\\', cut + 1))
            known.emplace(folded(where.log.substr(0, cut)), "");
    for (const auto& [key, rel] : folders_of(result))
        if (!known.count(key))
            differences.push_back(rel + "\\: a folder made, but in neither tree");
    version_file_t want = read_version_file(new_tree.root), got = read_version_file(game);
    // Keeps the text up to the first space: "1.2 beta" becomes "1.2". Without a space find returns
    // npos and the whole text stays. It is applied to NEW's display version alone, and the patched
    // value is compared as it is.
    auto cut = [](const std::string& s) { return s.substr(0, s.find(' ')); };
    struct key_t {
        const char* name;
        std::string want, got;
    } keys[] = {{"[Corvexa] Version", want.version, got.version},
                {"[Corvexa] Platform", want.platform, got.platform},
                {"[Corvexa] Language", want.language, got.language},
                {"[Version Info] Version", cut(want.display), got.display},
                {"[Version Info] VersionName", want.display_name, got.display_name},
                {"[Version Info] QA", want.qa, got.qa},
                {"[Version Info] Branch", want.branch, got.branch}};
    // Only what NEW states is demanded: without a version file in NEW nothing is compared, and a
    // value that is empty there is passed over.
    if (want.present)
        for (const key_t& k : keys)
            if (!k.want.empty() && k.want != k.got)
                differences.push_back(std::string(version_file_name) + " " + k.name + ": \"" + k.got + "\", NEW has \"" +
                                      k.want + "\"");
    return differences;
#endif
}

// --- the command ----------------------------------------------------------------------------

int init_texts(const std::string& arg)
{
    std::string dir = windows_path(arg);
    if (!make_dirs(dir))
        return fail(1, "cannot create " + arg);
    // Both names are checked before either file is written, so an author's file is not overwritten
    // and a refusal leaves no half of the pair behind.
    for (const char* name : {"language.ldl", "English.ldl"})
        if (platform::files().get_attributes(dir + "\\" + name) != platform::invalid_attributes)
            return fail(1, arg + " has a " + name + " already; it is left as it is");
    if (!platform::write_whole_file(dir + "\\language.ldl", starter_language_switch()) ||
        !platform::write_whole_file(dir + "\\English.ldl", starter_english_texts()))
        return fail(1, "cannot write the starter texts in " + arg);
    std::cout << "wrote " << arg << "/language.ldl and " << arg << "/English.ldl\n";
    return 0;
}

// Turns the arguments into options and checks how they go together, without looking at the file
// system. On false, error holds the text that make_command shows before it ends with code 2.
bool parse(args_t args, options_t& o, std::string& error)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument whatever it looks like and moves i past it, so a value that
        // begins with a dash is not read as an option of its own.
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            into = args[++i];
            return true;
        };
        std::string v;
        if (a == "-o") {
            if (!value(o.out))
                return false;
        } else if (a == "--patcher") {
            if (!value(o.patcher))
                return false;
        } else if (a == "--exe") {
            if (!value(o.exe))
                return false;
        } else if (a == "--sign") {
            // Two values follow one option; the second call reads the argument after the first, so
            // --sign cert.pem key.pem uses up three arguments.
            if (!value(o.sign_cert) || !value(o.sign_key))
                return false;
        } else if (a == "--game-key") {
            if (!value(o.game_key))
                return false;
        } else if (a == "--texts") {
            if (!value(o.texts))
                return false;
        } else if (a == "--init-texts") {
            if (!value(o.init_texts))
                return false;
        } else if (a == "--from" || a == "--to") {
            if (!value(v))
                return false;
            (a == "--from" ? o.from : o.to) = v;
        } else if (a == "--threads") {
            if (!value(v))
                return false;
            // atoi gives 0 for a text that is not a number, which the clamp raises to 1; a value
            // of 100 is lowered to 64.
            o.threads = static_cast<unsigned>(std::clamp(std::atoi(v.c_str()), 1, 64));
        } else if (a == "--delta" || a == "--whole") {
            // Of several --delta and --whole options the last one counts.
            o.delta = a == "--delta";
        } else if (a == "--dry-run") {
            o.dry_run = true;
        } else if (a == "--no-verify") {
            o.verify = false;
        } else if (a == "--force") {
            o.force = true;
        } else if (a.size() > 1 && a[0] == '-') {
            // A single dash is not treated as an option because of the length test, and is kept as
            // a positional argument.
            error = "unknown option " + a;
            return false;
        } else {
            o.positional.push_back(a);
        }
    }
    // --init-texts stands without trees. The comma expression stores the usage text and then
    // yields false as the result.
    if (!o.init_texts.empty())
        return o.positional.empty() ? true : (error = usage_text, false);
    // The output name may be missing only in a dry run, which ends before the name is used.
    if (o.positional.size() != 2 || (o.out.empty() && !o.dry_run)) {
        error = usage_text;
        return false;
    }
    return true;
}

// The patcher make binds when --patcher names none: a PATCH named .exe
// gets the Windows patcher, where one is at hand (beside patchkit, in this
// build tree, or in the Windows build beside it: build/win32 next to
// build/linux); any other name the patcher of this build. `why` says
// which and why, for make's output.
std::string default_patcher(const std::string& out, std::string& why)
{
    std::string self = platform::sys().module_path();
    std::string dir = self.substr(0, self.find_last_of('\\'));
#ifdef _WIN32
    bool windows = true;
#else
    bool windows = platform::ends_with_nocase(out, ".exe");
#endif
    const char* name = windows ? "patcher.exe" : "patcher";
    // The order is the order of preference: a patcher in patchkit's own folder comes before one in
    // the build tree.
    std::vector<std::string> candidates = {dir + "\\" + name, dir + "\\..\\..\\src\\driver\\" + name};
#ifndef _WIN32
    if (windows)
        candidates.push_back(dir + "\\..\\..\\..\\win32\\src\\driver\\" + name);
#endif
    // Taken by value because full_path writes its result back into candidate. It is handed a
    // separate copy as input, so that reading and writing do not share one string.
    for (std::string candidate : candidates) {
        // A file of the right name is not enough: it must also be recognised as an executable, or
        // the search goes on to the next place.
        if (!platform::file_exists(candidate) || driver::executable_format(candidate) == driver::format_none)
            continue;
        platform::files().full_path(std::string(candidate), candidate);
#ifdef _WIN32
        why = "the Windows patcher beside patchkit";
#else
        why = windows ? "the Windows patcher, since PATCH's name ends in .exe"
                      : "the native Linux patcher, since PATCH's name does not end in .exe";
#endif
        return candidate;
    }
    // An empty result tells make_command that no patcher was found, and it words the error to suit
    // the name of PATCH.
    return {};
}

// Goes from reading to writing: the trees, the plan and the options are checked first, then the
// scripts and the archive are made, bound, signed and proved, and the last step moves the result
// to its name. Code 2 stands for a command line, output name or patcher that cannot be used, 1 for
// work that failed.
int make_command(args_t args)
{
    options_t o;
    std::string error;
    if (!parse(args, o, error))
        return fail(2, error);
    if (!o.init_texts.empty())
        return init_texts(o.init_texts);

    tree_t old_tree, new_tree;
    if (!scan_tree(windows_path(o.positional[0]), old_tree, error))
        return fail(1, o.positional[0] + ": " + error);
    if (!scan_tree(windows_path(o.positional[1]), new_tree, error))
        return fail(1, o.positional[1] + ": " + error);
    plan_t plan;
    if (!make_plan(old_tree, new_tree, plan, error))
        return fail(1, error);
    versions_t versions;
    if (!choose_versions(read_version_file(old_tree.root), read_version_file(new_tree.root), o.from, o.to, versions,
                         plan.warnings, error))
        return fail(1, error);
    std::string texts;
    std::vector<language_entry_t> entries;
    location_t where;
    // The order matters: read_texts gives the entries that locate_game reads, and locate_game may
    // add the program's path and key to versions, which the generated script is written from
    // later.
    if (!read_texts(o, texts, entries, error) ||
        !locate_game(o, texts, entries, old_tree, new_tree, where, versions, plan.warnings, error))
        return fail(1, error);
    if (plan.removed.size() == 1)
        plan.warnings.push_back(plan.removed[0] + " is not in NEW; the patch cannot remove it and leaves it in place");
    else if (!plan.removed.empty())
        plan.warnings.push_back(std::to_string(plan.removed.size()) +
                                " files of OLD are not in NEW (the plan lists them); the patch cannot remove them and "
                                "leaves them in place");
    // Deltas are chosen before the warnings and the plan are printed, because this step adds to
    // both. If no matcher is built in, the patch is still made, with whole files.
    if (o.delta && !can_make_deltas())
        plan.warnings.push_back("this patchkit has no delta matcher (libdivsufsort, which the mingw build lacks): "
                                "every changed file ships whole; make the patch with the native patchkit for deltas");
    else if (o.delta)
        choose_deltas(plan, old_tree, new_tree, plan.warnings);
    for (const std::string& w : plan.warnings)
        warn(w);
    print_plan(plan, versions);
    std::string found_by = "its folder, holding " + where.exe;
    if (where.uninstall_key)
        found_by += ", or its uninstall entry (szUninstallKey)";
    else if (!where.game_key.empty())
        found_by += ", or HKEY_LOCAL_MACHINE\\SOFTWARE\\" + where.game_key;
    std::printf("the game is found by %s\n", found_by.c_str());
    // Tested after the plan has been printed, so that files missing from NEW are still shown to
    // someone who finds there is nothing to copy. This also ends a dry run with code 1.
    if (plan.entries.empty())
        return fail(1, "NEW has no file that differs from OLD: there is nothing to patch");
    // Up to here nothing has been written to disk, which is what a dry run promises.
    if (o.dry_run)
        return 0;

    std::string out;
    // Made absolute first, since the work folder and the part files are named by adding to this
    // path.
    if (!platform::files().full_path(windows_path(o.out), out))
        return fail(2, "cannot name " + o.out);
    if (!o.force && platform::files().get_attributes(out) != platform::invalid_attributes)
        return fail(2, o.out + " exists (use --force to replace it)");
    std::string why;
    // why stays empty when --patcher is used, and the line further down then fills it in from the
    // format that was found.
    std::string patcher = o.patcher.empty() ? default_patcher(out, why) : windows_path(o.patcher);
    if (patcher.empty() && platform::ends_with_nocase(out, ".exe"))
        return fail(2, o.out + " names a Windows program, but no patcher.exe is at hand (beside patchkit, or in the "
                           "Windows build beside this one): name it with --patcher, or drop the .exe for the native "
                           "patcher");
    // full_path writes into patcher, so its input is passed as a separate copy. The case of an
    // empty name is tested first and never reaches it.
    if (patcher.empty() || !platform::files().full_path(std::string(patcher), patcher))
        return fail(2, "no patcher beside patchkit: name one with --patcher");
    driver::executable_format_t format = driver::executable_format(patcher);
    if (format == driver::format_none)
        return fail(2, platform::path_for_display(patcher) + " is not a PE or ELF executable");
    if (why.empty())
        why = format == driver::format_pe ? "the Windows patcher named by --patcher" : "the native Linux patcher named by --patcher";
    std::printf("patcher: %s (%s)\n", platform::path_for_display(patcher).c_str(), why.c_str());
    // A mismatch between the name and the format is only a warning, as the patch itself is sound
    // and can be renamed.
    bool exe_name = platform::ends_with_nocase(out, ".exe");
    if (format == driver::format_elf && exe_name)
        warn(o.out + " ends in .exe, but the patcher is a Linux program: Windows will not start it");
    if (format == driver::format_pe && !exe_name)
        warn(o.out + " is a Windows program without .exe at the end of its name: Windows will not start it so");
    if (!o.sign_cert.empty()) {
#ifdef _WIN32
        return fail(2, "--sign runs osslsigncode from the Linux patchkit; here, sign PATCH after make (docs/signing.md)");
#else
        if (format != driver::format_pe)
            return fail(2, "--sign: the patcher is an ELF program, which carries no Authenticode signature; sign a "
                           "Windows patcher (docs/signing.md)");
        // The certificate, the key and the tool are looked for now, so that a mistyped name is
        // reported before the archive is packed.
        for (const std::string* f : {&o.sign_cert, &o.sign_key})
            if (!platform::file_exists(windows_path(*f)))
                return fail(2, "--sign: cannot open " + *f);
        if (!on_path("osslsigncode"))
            return fail(2, "--sign needs osslsigncode, which is not on PATH (Debian: apt-get install osslsigncode; "
                           "scripts/lib.sh: need_packages sign)");
#endif
    }

    // Everything is made beside PATCH under names of its own and removed
    // again, so a failure leaves no PATCH and no half-made one.
    std::string work = out + ".make-work", zip = out + ".make-part.zip", part = out + ".make-part";
    // Its destructor runs on every return below, success included. By then a finished part has
    // been moved to its final name, so there is nothing left under the old one to remove.
    struct cleanup_t {
        std::vector<std::string> paths;
        ~cleanup_t()
        {
            for (const auto& p : paths)
                remove_tree(p);
        }
    } cleanup{{work, zip, part}};
    // Clears what an interrupted earlier run may have left under the same names, so that old
    // scripts do not end up in the new archive.
    for (const auto& p : cleanup.paths)
        remove_tree(p);
    std::string scripts = work + "\\ldl";
    if (!make_dirs(scripts))
        return fail(1, "cannot create " + platform::path_for_display(scripts));
    if (!stage_scripts(texts, entries, plan, versions, scripts, error))
        return fail(1, error);

    std::vector<zip_item_t> items;
    std::set<std::string> seen;
    add_script_items(scripts, "ldl/", items, seen);
    // The scripts are already in the list, so they precede the payload. Files that are the same in
    // both trees are not in the plan and therefore not in the archive.
    for (const plan_entry_t& e : plan.entries) {
        // at is used because a planned entry must exist in NEW; a plan that does not belong to
        // this tree would throw here instead of packing the wrong file.
        const tree_file_t& f = new_tree.files[new_tree.index.at(folded(e.rel))];
        if (!e.delta.empty()) {
            // NEW's time on the delta's entry: the patcher gives it to the new file.
            std::string name = std::string(delta_folder) + "/" + slashes(e.rel);
            add_folders(items, seen, name);
            items.push_back({name, "", e.delta, false, e.delta.size(), f.time, archive::delta::header_extra(e.delta)});
            continue;
        }
        std::string name = archive_name(e);
        add_folders(items, seen, name);
        // The file is given by its path and its data field stays empty, while a delta above is
        // handed over as data without a path.
        items.push_back({name, f.path, "", false, e.new_size, f.time, {}});
    }
    pack_stats_t stats;
    if (!write_zip(zip, std::move(items), o.threads, stats, error))
        return fail(1, "the archive: " + error);
    std::printf("packed %llu bytes into %llu with %s (%zu deflated, %zu stored)\n",
                static_cast<unsigned long long>(stats.in), static_cast<unsigned long long>(stats.out), compressor_name(),
                stats.deflated, stats.stored);
    // Flushed so that the lines printed so far come before messages on standard error when the
    // output is redirected and buffered.
    std::fflush(stdout);
    // Any result other than 0 is an exit code already, and it is returned as it stands.
    if (int rc = bind_payload(patcher, zip, part, true, platform::path_for_display(patcher), "the packed archive", o.out))
        return rc;
#ifndef _WIN32
    // Signed after binding, so that the signature covers the archive; the
    // proof then runs the signed patcher. CERT and KEY go to osslsigncode
    // as typed: it runs in this directory.
    if (!o.sign_cert.empty()) {
        std::string signed_part = part + ".signed", log = work + "\\osslsigncode.log";
        // Registered before the file exists, so a run that fails half-way through signing is
        // cleaned up as well.
        cleanup.paths.push_back(signed_part);
        // This name was not among the paths cleared at the start. Removing an old file here means
        // that the existence test after the run can only see one made by this run.
        platform::files().delete_file(signed_part);
        std::uint32_t code = 0;
        std::string detail;
        if (!run_logged({}, {"osslsigncode", "sign", "-certs", o.sign_cert, "-key", o.sign_key, "-in",
                             platform::path_for_display(part), "-out", platform::path_for_display(signed_part)},
                        log, 10 * 60 * 1000, code, detail, error))
            return fail(1, "signing: " + error);
        // The exit code is not trusted alone: run_logged reports 0 when it cannot read one, so the
        // signed file must be there too.
        if (code != 0 || !platform::file_exists(signed_part)) {
            show_log(log, "osslsigncode");
            return fail(1, "osslsigncode could not sign the patcher (exit code " + std::to_string(code) + "); " + o.out +
                               " is not written");
        }
        // The signed file takes the place of the unsigned one under the same name, so the proof
        // and the final move both work on the signed patcher.
        if (!platform::files().move_file(signed_part, part, true))
            return fail(1, "cannot write " + o.out);
        // The result is read back and must cover the archive that was bound in; an exit code of 0
        // from the tool does not show that.
        signature_report_t signature = signature_report(part, driver::find_bound_archive(part, driver::bound_read));
        if (signature.kind != signature_report_t::covers)
            return fail(1, "after signing: " + signature.text + "; " + o.out + " is not written");
        std::printf("signature: %s\n", signature.text.c_str());
        std::fflush(stdout);
    }
#endif
    if (o.verify) {
        std::vector<std::string> differences = verify(part, work + "\\verify", old_tree, new_tree, where, error);
        // A proof that could not run counts as a failure and not as a pass, since its list of
        // differences is empty in that case.
        if (!error.empty())
            return fail(1, "the proof: " + error);
        if (!differences.empty()) {
            for (const std::string& d : differences)
                std::cerr << "patchkit: after the patch: " << d << '\n';
            return fail(1, "the patched copy of OLD is not NEW; " + o.out + " is not written");
        }
        if (found_by_record(where))
            std::printf("proof: the patch finds a copy of OLD by its registry record and turns it into NEW\n");
        else
            std::printf("proof: the patch turns a copy of OLD into NEW\n");
    }
    // The one step that creates PATCH under its own name. --force is passed on again because a
    // file of that name may have appeared since the check at the start.
    if (!platform::files().move_file(part, out, o.force))
        return fail(1, "cannot write " + o.out);
    std::printf("wrote %s\n", o.out.c_str());
    return 0;
}

} // namespace

PATCHKIT_COMMAND("make", make_usage, make_command);

} // namespace patchkit
