// Directory-chain walker: every component of a path from the root down.
#include "fsutil/fsutil.h"
#include "fsutil/scan.h"

#include "platform/platform.h"

namespace fsutil {

namespace {

// The absolute path with runs of backslashes as one separator and no
// trailing ones; empty when it has no root.
std::string chain_path(std::string_view path_in, std::size_t& root)
{
    std::string raw = detail::absolute(path_in);
    root = path_root_end(raw);
    if (root == npos)
        return {};
    std::string path = raw.substr(0, root);
    for (std::size_t i = root; i < raw.size();) {
        std::size_t w = detail::char_width(raw, i);
        if (!(raw[i] == '\\' && (path.back() == '\\')))
            path.append(raw, i, w);
        i += w;
    }
    while (path.size() > root && path.back() == '\\')
        path.pop_back();
    return path;
}

// Where the walk of `path` can begin after `reported`: the end of that
// folder when it is one of the path's folders or the path itself (compared
// as spelled) and a folder still, else the root. One lookup instead of one
// per component.
std::size_t walk_start(const std::string& path, std::size_t root, std::string_view reported_in)
{
    if (reported_in.empty())
        return root;
    std::size_t reported_root = 0;
    std::string reported = chain_path(reported_in, reported_root);
    if (reported_root == npos || reported.size() > path.size() || path.compare(0, reported.size(), reported) != 0)
        return root;
    // Every component of a folder found is a folder (its lookup went
    // through them); a component of dots alone may not be, so none is
    // trusted in a path holding one.
    bool at_end = false, plain = true;
    std::size_t begin = root;
    detail::for_each_component_end(path, root, [&](std::size_t end, bool) {
        if (end > reported.size())
            return false;
        begin = path.find_first_not_of('\\', begin);
        if (path.find_first_not_of(". ", begin) >= end)
            plain = false;
        at_end = end == reported.size();
        begin = end;
        return !at_end;
    });
    if (!at_end || !plain)
        return root;
    std::uint32_t a = platform::files().get_kind(reported);
    return a != platform::invalid_attributes && (a & platform::attr_directory) ? reported.size() : root;
}

} // namespace

std::uint32_t walk_directory_chain(std::string_view path_in, copy_callback_t callback, void* context, bool create,
                                   std::string_view reported)
{
    std::size_t root = 0;
    std::string path = chain_path(path_in, root);
    if (root == npos)
        return 0;
    // The component buffer of the design holds 259 characters; a longer
    // path is refused rather than cut.
    if (path.size() >= platform::path_buffer_size)
        return 0;
    if (root == path.size())
        return 1;

    copy_progress_t record;
    std::string component;
    record.source = "";
    record.event = nullptr;
    auto& files = platform::files();
    bool ok = true;
    detail::for_each_component_end(path, walk_start(path, root, reported), [&](std::size_t end, bool last) {
        component.assign(path, 0, end);
        record.destination = component.c_str();
        record.done = last ? 1 : 0;
        std::uint32_t a = files.get_kind(component);
        if (a != platform::invalid_attributes && !(a & platform::attr_directory)) {
            if (!remove_path(component, false, &record.bytes, nullptr, create)) {
                ok = false;
                return false;
            }
            a = files.get_kind(component);
        }
        if (callback)
            callback(record, context);
        if (create && (a == platform::invalid_attributes || !(a & platform::attr_directory)) &&
            !files.create_directory(component)) {
            ok = false;
            return false;
        }
        return true;
    });
    return ok ? 1 : 0;
}

} // namespace fsutil
