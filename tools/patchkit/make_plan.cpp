// patchkit make's plan: what differs between two release trees, and the
// script that copies it.
#include "make.h"

#include "archive/archive.h"
#include "command.h"
#include "driver/driver.h"
#include "fsutil/fsutil.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/nocase.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#ifndef _WIN32
#include <filesystem>
#endif

namespace patchkit::make {

namespace {

// Why Windows cannot hold a name, which would be lost or land elsewhere on
// the user's disk; none when it can. A name the patcher's archive engine
// refuses (a device name such as CON.txt) is refused here too, while
// planning, rather than by the check of the packed archive.
const char* windows_cannot_hold(std::string_view name)
{
    // Windows drops trailing dots and blanks, so "a." would land as "a". An empty name gets the
    // same answer, and the test comes first because back() needs a character.
    if (name.empty() || name.back() == ' ' || name.back() == '.')
        return "a trailing dot or blank";
    // The unsigned type matters: as signed chars, the bytes of non-ASCII names could be negative
    // and would pass for control characters.
    for (unsigned char c : name)
        if (c < 32 || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos)
            return "a character that Windows does not allow in file names";
    return archive::unsafe_entry_name(name);
}

// Names in one folder that Windows would take for one. The platform
// layer shows such a folder as Windows would, with one of them, so the
// host's own listing is asked.
std::optional<std::string> names_folding_alike(const std::string& dir)
{
#ifdef _WIN32
    (void)dir;
#else
    // With the error code, a folder that cannot be opened gives an empty listing instead of an
    // exception; scan_tree's own search of the folder follows and reports read errors.
    std::error_code ec;
    std::map<std::string, std::string> seen;
    for (const auto& entry : std::filesystem::directory_iterator(platform::path_for_display(dir), ec)) {
        std::string name = entry.path().filename().string();
        // emplace leaves an existing entry alone, so on a clash it->second is still the first
        // spelling and the message can name both.
        auto [it, fresh] = seen.emplace(folded(name), name);
        if (!fresh)
            return it->second + " and " + name;
    }
#endif
    return std::nullopt;
}

// Reads the number at the front and ignores what follows: "9 abc" gives 9, and a text without a
// leading number gives 0.
long leading_number(const std::string& s) { return std::strtol(s.c_str(), nullptr, 10); }

} // namespace

// patch_script writes one copy block per element and the directive counts use the same list, so
// both stay in step. Plain copies come first, then the version rule's, each in the plan's order.
std::vector<top_copy_t> top_copies(const plan_t& plan)
{
    std::vector<top_copy_t> out;
    std::set<std::pair<int, std::string>> seen;
    for (rule_t rule : {rule_copy, rule_version})
        for (const plan_entry_t& e : plan.entries) {
            // A file that ships as a delta is not in its rule's archive folder. Were it counted
            // here, a folder whose files all ship as deltas would get a copy with nothing to
            // install.
            if (e.rule != rule || !e.delta.empty())
                continue;
            std::size_t cut = e.rel.find('\\');
            std::string top = e.rel.substr(0, cut);
            // The rule is part of the key, so a folder with files under both rules appears twice.
            // For data\a.pak and data\b.pak as plain copies and data\x.dll by version, the result
            // is data (copy) and data (version), both folders.
            if (seen.insert({rule, folded(top)}).second)
                out.push_back({top, cut != std::string::npos, rule});
        }
    return out;
}

// For the plain file data\a.pak this gives "copy/data/a.pak". The packed names and the script's
// src values must agree on this form.
std::string archive_name(const plan_entry_t& e)
{
    return std::string(e.rule == rule_version ? version_folder : plain_folder) + "/" + slashes(e.rel);
}

std::string slashes(std::string s)
{
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// Walks the folders with a list of pending ones instead of recursion, then sorts the files and
// builds the index. After a false return the tree may be half filled and must not be used.
bool scan_tree(const std::string& root, tree_t& tree, std::string& error)
{
    tree = {};
    tree.root = root;
    if (!platform::directory_exists(root)) {
        error = "not a folder";
        return false;
    }
    // The empty text stands for the root itself; every other entry is a path below it.
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        std::string rel = pending.back();
        pending.pop_back();
        std::string dir = rel.empty() ? root : root + "\\" + rel;
        if (auto pair = names_folding_alike(dir)) {
            error = (rel.empty() ? "" : rel + ": ") + *pair + " differ only in case: Windows holds one of them";
            return false;
        }
        platform::find_data_t data;
        platform::finder_ptr finder = platform::files().find_first(dir + "\\*", data);
        // Subfolders count as content too, so of a chain of empty folders only the innermost is
        // listed in empty_dirs.
        bool any = false;
        for (bool more = finder != nullptr; more; more = finder->next(data)) {
            if (data.name == "." || data.name == "..")
                continue;
            any = true;
            std::string child = rel.empty() ? data.name : rel + "\\" + data.name;
            if (const char* why = windows_cannot_hold(data.name)) {
                error = child + ": a name Windows cannot hold (" + why + ")";
                return false;
            }
            if (data.attributes & platform::attr_directory) {
                // A folder link could lead out of the tree or back to a folder above it, and the
                // walk might then not end.
                if (data.attributes & platform::attr_reparse_point) {
                    error = child + ": a link to a folder; make reads real folders only";
                    return false;
                }
                pending.push_back(child);
                continue;
            }
            std::uint64_t size = data.size, time = data.write_time;
            // A link to a file is taken for the file it names, which is what
            // packing reads.
            if (data.attributes & platform::attr_reparse_point) {
                platform::file_ptr f = platform::files().open(root + "\\" + child, platform::access_read, platform::share_read,
                                                              platform::open_existing);
                // Stays 0, the value for an unknown time, when the file gives no times.
                platform::file_time_t written = 0;
                if (!f || f->size() < 0) {
                    error = child + ": a link to no readable file";
                    return false;
                }
                size = static_cast<std::uint64_t>(f->size());
                time = f->get_times(nullptr, nullptr, &written) ? written : 0;
            }
            tree.files.push_back({child, root + "\\" + child, size, time});
        }
        // A search that finds nothing also returns no finder, so only the error code tells an
        // empty folder from an unreadable one. It has to be read before another platform call can
        // change it.
        if (!finder && platform::last_error() != platform::error_file_not_found &&
            platform::last_error() != platform::error_no_more_files) {
            error = (rel.empty() ? std::string(".") : rel) + ": cannot be read";
            return false;
        }
        if (!any && !rel.empty())
            tree.empty_dirs.push_back(rel);
    }
    // Sorting has to come before indexing, since the index holds positions in this vector;
    // reordering files later would make each lookup point at the wrong file.
    std::sort(tree.files.begin(), tree.files.end(),
              [](const tree_file_t& a, const tree_file_t& b) { return folded(a.rel) < folded(b.rel); });
    for (std::size_t i = 0; i < tree.files.size(); ++i) {
        auto [it, fresh] = tree.index.emplace(folded(tree.files[i].rel), i);
        if (!fresh) {
            error = tree.files[it->second].rel + " and " + tree.files[i].rel + " differ only in case: Windows holds one of them";
            return false;
        }
    }
    // A folder and a file whose names fold alike cannot both exist either.
    for (const auto& f : tree.files) {
        std::string key = folded(f.rel);
        // Tries each folder above the file: for data\maps\a.bin the keys "data" and "data\maps"
        // must not be files.
        for (std::size_t cut = key.find('\\'); cut != std::string::npos; cut = key.find('\\', cut + 1))
            if (tree.index.count(key.substr(0, cut))) {
                error = f.rel + " lies below a file of the same name in other case";
                return false;
            }
    }
    std::sort(tree.empty_dirs.begin(), tree.empty_dirs.end());
    return true;
}

// A missing file, section or key gives empty texts, and choose_versions treats empty as not given.
// `present` only tells a missing file from one without the values, which the error messages need.
version_file_t read_version_file(const std::string& root)
{
    version_file_t v;
    std::string file = root + "\\" + version_file_name;
    if (!platform::file_exists(file))
        return v;
    v.present = true;
    auto get = [&](const char* section, const char* key) { return platform::profiles().get_string(file, section, key, ""); };
    v.version = get("Corvexa", "Version");
    v.platform = get("Corvexa", "Platform");
    v.language = get("Corvexa", "Language");
    v.qa = get("Version Info", "QA");
    v.branch = get("Version Info", "Branch");
    // The name Version occurs in two sections: the one above is compared, this one is only for
    // display.
    v.display = get("Version Info", "Version");
    v.display_name = get("Version Info", "VersionName");
    return v;
}

// One pass over NEW decides what to copy and by which rule, and a second over OLD collects what
// NEW no longer has. Both trees must come from scan_tree, because the lookups rely on the folded
// index.
bool make_plan(const tree_t& old_tree, const tree_t& new_tree, plan_t& plan, std::string& error)
{
    plan = {};
    const std::string version_key = folded(version_file_name);
    for (const tree_file_t& nf : new_tree.files) {
        std::string key = folded(nf.rel);
        // The whole relative path is compared, so only the version file at the top is left out;
        // one of the same name in a subfolder is planned like any other file.
        if (key == version_key)
            continue;
        // The patch only copies: it can neither clear a file where NEW has
        // a folder nor a folder where NEW has a file.
        for (std::size_t cut = key.find('\\'); cut != std::string::npos; cut = key.find('\\', cut + 1))
            if (old_tree.index.count(key.substr(0, cut))) {
                error = nf.rel + ": OLD has a file where NEW has the folder " + nf.rel.substr(0, cut) +
                        ", and a patch cannot remove it";
                return false;
            }
        // The index is ordered, so the first key at or after "data\" shows whether OLD has files
        // below data: "data\a.pak" has the prefix, while a neighbour such as "data.bin" does not.
        if (auto below = old_tree.index.lower_bound(key + "\\");
            below != old_tree.index.end() && below->first.rfind(key + "\\", 0) == 0) {
            error = nf.rel + ": OLD has a folder where NEW has this file, and a patch cannot remove it";
            return false;
        }
        // The patcher's paths hold 259 characters: the archive's path and
        // the install folder come in front of this one. The engine keeps
        // entry names of 253 characters, the rule's folder in front.
        if (nf.rel.size() + 1 + std::string_view(version_folder).size() > 253) {
            // The rule is not chosen yet, so the longer folder name "version" is taken for both.
            // With its slash it needs 8 characters: a path of 245 just fits, 246 is refused.
            error = nf.rel + ": a path too long for any install folder";
            return false;
        }
        // Paths of 161 to 245 characters are planned all the same; whether they fit depends on
        // where the game is installed.
        if (nf.rel.size() > 160)
            plan.warnings.push_back(nf.rel + ": a long path; it fits only below install folders and patcher paths of " +
                                    std::to_string(platform::max_path_chars - nf.rel.size()) + " characters together");
        // Sizes are 32-bit fields, and 0xFFFFFFFF stands for a Zip64 value,
        // which the patcher's walk does not read.
        if (nf.size > max_entry_size) {
            error = nf.rel + ": " + std::to_string(nf.size) + " bytes; an archive without Zip64 holds files of at most " +
                    std::to_string(max_entry_size) + " bytes (4 GiB less 2), and the patcher reads no Zip64";
            return false;
        }
        plan_entry_t e;
        e.rel = nf.rel;
        e.new_size = nf.size;
        e.new_version = fsutil::file_version_copy(nf.path);
        auto found = old_tree.index.find(key);
        if (found == old_tree.index.end()) {
            // Without an old file there is no version to compare, so an added file keeps the plain
            // copy rule even when it has a version of its own.
            e.added = true;
            plan.entries.push_back(std::move(e));
            continue;
        }
        const tree_file_t& of = old_tree.files[found->second];
        // The sizes are compared first, so the contents are read only where they could be equal.
        if (of.size == nf.size && same_content(of.path, nf.path)) {
            ++plan.identical;
            if (of.rel != nf.rel)
                plan.renamed.push_back(of.rel + " -> " + nf.rel);
            continue;
        }
        e.old_size = of.size;
        e.old_version = fsutil::file_version_copy(of.path);
        if (e.old_version && e.new_version) {
            // Only a rising version gets the version rule. With an equal or falling one that rule
            // would leave OLD's file in place, so the plain copy is used and the note says why. A
            // file that lacks a version on either side is also copied plainly, without a note.
            int order = fsutil::compare_version_texts(e.new_version->c_str(), e.old_version->c_str());
            if (order > 0)
                e.rule = rule_version;
            else
                e.note = order < 0 ? "version falls: the version rule would keep OLD's" : "same version, other bytes";
        }
        if (of.rel != nf.rel)
            e.note += std::string(e.note.empty() ? "" : "; ") + "OLD names it " + of.rel + " (Windows keeps that name)";
        plan.entries.push_back(std::move(e));
    }
    for (const tree_file_t& of : old_tree.files) {
        std::string key = folded(of.rel);
        // The version file is skipped here as well; otherwise a NEW without it would make the
        // patch list it as a removed file.
        if (key != version_key && !new_tree.index.count(key)) {
            plan.removed.push_back(of.rel);
            removal_t r{of.rel, 0, 0};
            // Size and CRC are taken from OLD now because the script identifies the file by them.
            // A file that cannot be read fails the plan, since its removal could not be described.
            if (!archive::file_crc32(of.path, r.size, r.crc)) {
                error = of.rel + ": cannot be read";
                return false;
            }
            plan.removals.push_back(std::move(r));
        }
    }
    for (const std::string& d : new_tree.empty_dirs)
        plan.warnings.push_back("empty folder " + d + " of NEW is not created (the patch copies files)");

    // No entry has a delta yet, so the folder and file copies are all there is to count;
    // choose_deltas sets the number again.
    plan.directives = top_copies(plan).size();
    // The entry count of a ZIP without Zip64 is a 16-bit field. The limit lets 65470 planned files
    // through (65470 + 1 = 65535 - 64) and refuses 65471.
    if (plan.entries.size() + 1 > 65535 - 64) {
        error = "NEW has more files to copy than one archive without Zip64 can hold";
        return false;
    }
    return true;
}

// Settles the version range first and refuses a patch that would not apply to OLD, then derives
// the values for the other checks so that they accept both OLD and NEW. On false, `v` may be
// partly filled.
bool choose_versions(const version_file_t& old_file, const version_file_t& new_file, const std::optional<std::string>& from,
                     const std::optional<std::string>& to, versions_t& v, std::vector<std::string>& warnings,
                     std::string& error)
{
    v = {};
    // A missing file or key reads as "0.0" in the patcher.
    std::string installed = old_file.version.empty() ? "0.0" : old_file.version;
    v.from = from ? *from : installed;
    if (to) {
        v.to = *to;
    } else if (!new_file.version.empty()) {
        v.to = new_file.version;
    } else {
        error = "NEW has no omra.inf with a [Corvexa] Version: give the new version with --to";
        return false;
    }
    // Equal versions are refused too, because the upper end of the range is not included. An empty
    // text, which --from or --to can also give, is caught here.
    if (v.from.empty() || v.to.empty() || driver::version_compare(v.from.c_str(), v.to.c_str()) >= 0) {
        error = "the from-version \"" + v.from + "\" is not below the new version \"" + v.to + "\": the patch would apply to nothing";
        return false;
    }
    // The patch must take OLD to NEW: a patch that refuses OLD is said so
    // here, before anything is packed, with what the installed game holds.
    if (driver::version_compare(v.from.c_str(), installed.c_str()) > 0 ||
        driver::version_compare(installed.c_str(), v.to.c_str()) >= 0) {
        // OLD's version must lie in the half-open range: for a patch from 1.2 to 1.4, an OLD of
        // 1.2 or 1.3 passes, and 1.1 or 1.4 ends here. This can happen only through --from, or
        // when OLD's version is not below the new one.
        std::string range = "from " + v.from + " up to " + v.to + ", " + v.to + " not included";
        std::string holds = " (docs/make.md, \"What the installed game holds\")";
        if (!old_file.present || old_file.version.empty())
            error = std::string(old_file.present ? "OLD's omra.inf has no [Corvexa] Version" : "OLD has no omra.inf") +
                    ", so the patcher reads OLD's version as 0.0 and refuses it: the patch applies " + range +
                    ". The installed game keeps its version in omra.inf at the top of its folder" + holds +
                    "; put omra.inf in OLD as the installed game has it" +
                    (v.from == "0.0" ? std::string() : ", or give --from 0.0");
        else
            error = "OLD's omra.inf gives [Corvexa] Version " + installed + ", which the patch refuses: it applies " +
                    range + holds + "; give --from " + installed + " or OLD's real omra.inf";
        return false;
    }
    // The display text in the file belongs to the version in the file. Once --from or --to
    // replaces that version, the text could name another one, so the given version is shown
    // instead.
    v.display_from = !from && !old_file.display.empty() ? old_file.display : v.from;
    v.display_to = !to && !new_file.display.empty() ? new_file.display : v.to;
    for (const std::string* d : {&v.display_from, &v.display_to})
        if (d->find(' ') != std::string::npos)
            warnings.push_back("display version \"" + *d + "\" is shown and written up to its first blank");
    v.display_from_name = old_file.display_name;
    v.display_to_name = new_file.display_name;

    // The checks accept NEW's values, and OLD's where they differ: the
    // patch must take OLD to NEW.
    auto accepted = [](const std::string& n, const std::string& o) {
        // NEW's value comes first and OLD's is added only when it differs by more than case: "PC"
        // and "pc" give one value, "PC" and "Mac" two. Without a value in NEW the list is empty,
        // whatever OLD holds, and the script gets no values for that check.
        std::vector<std::string> out;
        if (!n.empty()) {
            out.push_back(n);
            if (!o.empty() && !platform::equal_nocase(o, n))
                out.push_back(o);
        }
        return out;
    };
    v.platforms = accepted(new_file.platform, old_file.platform);
    v.platform_out = new_file.platform;
    v.codes = accepted(new_file.qa, old_file.qa);
    v.qa_out = new_file.qa;
    if (!new_file.language.empty()) {
        // An OLD without a language takes NEW's number, so it can cause no conflict below.
        long n = leading_number(new_file.language), o = old_file.language.empty() ? n : leading_number(old_file.language);
        // Numbers below 128 are combined as bits: 1 in NEW and 2 in OLD give 3, which covers both.
        // From 128 on, on either side, they are not combined and must be equal.
        if (n < 128 && o < 128)
            v.language = std::to_string(n | o);
        else {
            v.language = std::to_string(n);
            if (o != n) {
                error = "OLD's omra.inf gives [Corvexa] Language " + old_file.language + ", NEW's " + new_file.language +
                        ": a language number of 128 or more must match, so the patch would refuse OLD itself";
                return false;
            }
        }
    }
    if (!new_file.branch.empty()) {
        v.branch_out = new_file.branch;
        // The range starts as NEW's branch alone and is stretched to take in OLD's: NEW 5 with OLD
        // 3 gives 3 to 5, with OLD 7 it gives 5 to 7. The branch written stays NEW's.
        v.branch_low = v.branch_high = new_file.branch;
        if (!old_file.branch.empty()) {
            if (driver::version_compare(old_file.branch.c_str(), v.branch_low.c_str()) < 0)
                v.branch_low = old_file.branch;
            if (driver::version_compare(old_file.branch.c_str(), v.branch_high.c_str()) > 0)
                v.branch_high = old_file.branch;
        }
    }
    return true;
}

// Turns the plan and the chosen versions into the script text. Deltas must be chosen before this
// call, because an entry's delta decides whether a folder copy covers it or it gets a block of its
// own.
std::string patch_script(const plan_t& plan, const versions_t& v)
{
    std::string s = "# Written by patchkit make: the version checks, the version-file values\n"
                    "# and the files of this patch. Read after each language's texts, so its\n"
                    "# values are the ones that count.\n"
                    "global_strings\n{\n";
    // Values go through ldl_literal so that quotes and other special characters in them cannot
    // break the script; keys are written as they are.
    auto put = [&](const std::string& key, const std::string& value) {
        s += "    string " + key + " " + ldl_literal(value) + "\n";
    };
    if (!v.exe_path.empty())
        put("szExePath", v.exe_path);
    if (!v.game_key.empty())
        put("szRegGameKey", v.game_key);
    put("szFromVersion", v.from);
    put("szPatchVersion", v.to);
    put("szDisplayFromVersion", v.display_from);
    put("szDisplayPatchVersion", v.display_to);
    if (!v.display_from_name.empty())
        put("szDisplayFromVersionName", v.display_from_name);
    if (!v.display_to_name.empty())
        put("szDisplayPatchVersionName", v.display_to_name);
    for (std::size_t i = 0; i < v.platforms.size(); ++i)
        put("szValidPlatform_" + std::to_string(i), v.platforms[i]);
    if (!v.platform_out.empty())
        put("szPlatform", v.platform_out);
    for (std::size_t i = 0; i < v.codes.size(); ++i) {
        // Each accepted code is paired with the same output value, so NEW's code is written
        // whichever of them the installed game had.
        put("szQA_" + std::to_string(i), v.codes[i]);
        put("szQAout_" + std::to_string(i), v.qa_out);
    }
    if (!v.language.empty())
        put("szValidLanguage", v.language);
    // choose_versions sets the three branch values together, so testing one is enough.
    if (!v.branch_out.empty()) {
        put("szValidBranchLow", v.branch_low);
        put("szValidBranchHigh", v.branch_high);
        put("szBranch", v.branch_out);
    }
    s += "}\n\n# Each rule's files lie below the archive folder of that rule: one copy\n"
         "# per name at the top of the game's folder, a folder with all below it.\nfilecopy\n{\n";
    // The number runs on through the delta blocks below, which keeps block names unique within
    // filecopy.
    int n = 0;
    for (const top_copy_t& c : top_copies(plan)) {
        s += "    copy_" + std::to_string(n++) + "\n    {\n";
        // The rule's folder appears only in src. The destination is the bare name, so the folder
        // never reaches the game's directory.
        s += "        string src " + ldl_literal(std::string(c.rule == rule_version ? version_folder : plain_folder) + "/" + c.name) + "\n";
        s += "        string dest " + ldl_literal(c.name) + "\n";
        if (c.folder)
            s += "        string recurse \"\"\n";
        if (c.rule == rule_version)
            s += "        string update \"version\"\n";
        s += "    }\n";
    }
    for (const plan_entry_t& e : plan.entries) {
        if (e.delta.empty())
            continue;
        // The delta's own copy: the file, proven against OLD's, named whole.
        s += "    copy_" + std::to_string(n++) + "\n    {\n";
        s += "        string src " + ldl_literal(archive_name(e)) + "\n";
        s += "        string dest " + ldl_literal(slashes(e.rel)) + "\n";
        s += "        string delta " + ldl_literal(std::string(delta_folder) + "/" + slashes(e.rel)) + "\n";
        // Written only for a delta made from a file of another name. A difference in case alone is
        // left out, since Windows finds the same file under either spelling.
        if (!e.delta_from.empty() && folded(e.delta_from) != folded(e.rel))
            s += "        string delta_from " + ldl_literal(slashes(e.delta_from)) + "\n";
        if (e.rule == rule_version)
            s += "        string update \"version\"\n";
        s += "    }\n";
    }
    s += "}\n";
    if (plan.removals.empty())
        return s;
    s += "\n# The files NEW no longer has: each goes only where it is still OLD's file\n"
         "# (its size and CRC-32), so a player's own edit stays.\nfileremove\n{\n";
    // The remove blocks are in a section of their own, so their numbers start at 0 again.
    n = 0;
    for (const removal_t& r : plan.removals) {
        // Eight hex digits and the closing zero; %08x keeps leading zeros, so a CRC of 0x1a2b is
        // written as 00001a2b.
        char crc[9];
        std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(r.crc));
        s += "    remove_" + std::to_string(n++) + "\n    {\n";
        s += "        string dest " + ldl_literal(slashes(r.rel)) + "\n";
        s += "        string size \"" + std::to_string(r.size) + "\"\n";
        s += "        string crc \"" + std::string(crc) + "\"\n    }\n";
    }
    s += "}\n";
    return s;
}

} // namespace patchkit::make
