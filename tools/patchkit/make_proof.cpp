// The proof's comparison: a patched copy of OLD against NEW, file by file
// and folder by folder.
#include "make.h"

#include "platform/files.h"

#include <algorithm>
#include <map>
#include <vector>

namespace patchkit::make {

bool same_content(const std::string& a, const std::string& b)
{
    auto& files = platform::files();
    platform::file_ptr fa = files.open(a, platform::access_read, platform::share_read, platform::open_existing);
    platform::file_ptr fb = files.open(b, platform::access_read, platform::share_read, platform::open_existing);
    if (!fa || !fb)
        return false;
    std::vector<char> ba(1 << 16), bb(1 << 16);
    for (;;) {
        std::uint32_t ga = 0, gb = 0;
        if (!fa->read(ba.data(), static_cast<std::uint32_t>(ba.size()), ga) ||
            !fb->read(bb.data(), static_cast<std::uint32_t>(bb.size()), gb) || ga != gb)
            return false;
        if (ga == 0)
            return true;
        if (!std::equal(ba.begin(), ba.begin() + ga, bb.begin()))
            return false;
    }
}

namespace {

// Every folder of a tree, empty or not: folded name, and as the tree spells it.
std::map<std::string, std::string> folders_of(const tree_t& tree)
{
    std::map<std::string, std::string> out;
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

} // namespace

std::vector<std::string> tree_differences(const tree_t& old_tree, const tree_t& new_tree, const tree_t& result,
                                          bool removes, const std::string& log)
{
    std::vector<std::string> out;
    const std::string version_key = folded(version_file_name);
    for (const tree_file_t& nf : new_tree.files) {
        std::string key = folded(nf.rel);
        if (key == version_key)
            continue;
        auto r = result.index.find(key);
        if (r == result.index.end())
            out.push_back(nf.rel + ": missing");
        else if (!same_content(result.files[r->second].path, nf.path))
            out.push_back(nf.rel + ": not NEW's bytes");
    }
    for (const tree_file_t& rf : result.files) {
        std::string key = folded(rf.rel);
        // The product's install log is the patcher's to write.
        if (key == version_key || new_tree.index.count(key) || (!log.empty() && key == folded(log)))
            continue;
        auto o = old_tree.index.find(key);
        if (o == old_tree.index.end())
            out.push_back(rf.rel + ": made, but in neither tree");
        else if (removes)
            out.push_back(rf.rel + ": not in NEW, but still there");
        else if (!same_content(rf.path, old_tree.files[o->second].path))
            out.push_back(rf.rel + ": changed, but not in NEW");
    }
    // Folders too: a folder the patch made that neither tree has (the
    // temporary folder's, walked into the game) is as wrong as a file. The
    // install log's folders are the patcher's; NEW's empty folders are not
    // made, and the plan says so.
    // A patch that removes what NEW lacks leaves only NEW's folders, and
    // OLD's empty ones, which it does not touch.
    std::map<std::string, std::string> known = folders_of(new_tree);
    if (removes) {
        tree_t old_empty;
        old_empty.empty_dirs = old_tree.empty_dirs;
        known.merge(folders_of(old_empty));
    } else {
        known.merge(folders_of(old_tree));
    }
    if (!log.empty())
        for (std::size_t cut = log.find('\\'); cut != std::string::npos; cut = log.find('\\', cut + 1))
            known.emplace(folded(log.substr(0, cut)), "");
    std::map<std::string, std::string> old_folders = folders_of(old_tree);
    for (const auto& [key, rel] : folders_of(result))
        if (!known.count(key))
            out.push_back(rel + (old_folders.count(key) ? "\\: a folder of OLD that NEW lacks, still there"
                                                                : "\\: a folder made, but in neither tree"));
    return out;
}

} // namespace patchkit::make
