// Directory-chain walker: every component of a path from the root down.
#include "fsutil/fsutil.h"
#include "fsutil/scan.h"

#include "platform/platform.h"

namespace fsutil {

std::uint32_t walk_directory_chain(std::string_view path_in, copy_callback_t callback, void* context, bool create)
{
    std::string raw = detail::absolute(path_in);
    std::size_t root = path_root_end(raw);
    if (root == npos)
        return 0;
    // Runs of backslashes count as one separator; trailing ones end nothing.
    std::string path = raw.substr(0, root);
    for (std::size_t i = root; i < raw.size();) {
        std::size_t w = detail::char_width(raw, i);
        if (!(raw[i] == '\\' && (path.back() == '\\')))
            path.append(raw, i, w);
        i += w;
    }
    while (path.size() > root && path.back() == '\\')
        path.pop_back();
    // The component buffer of the design holds 259 characters; a longer
    // path is refused rather than cut.
    if (path.size() >= max_path)
        return 0;
    if (root == path.size())
        return 1;

    copy_progress_t record;
    std::string component;
    record.source = "";
    record.event = nullptr;
    auto& files = platform::files();
    bool ok = true;
    detail::for_each_component_end(path, root, [&](std::size_t end, bool last) {
        component.assign(path, 0, end);
        record.destination = component.c_str();
        record.done = last ? 1 : 0;
        std::uint32_t a = files.get_attributes(component);
        if (a != platform::invalid_attributes && !(a & platform::attr_directory)) {
            if (!remove_path(component, false, &record.bytes, nullptr, create)) {
                ok = false;
                return false;
            }
            a = files.get_attributes(component);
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
