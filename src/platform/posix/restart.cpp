#include "platform/posix/restart.h"

#include "platform/files.h"
#include "platform/registry.h"

#include <string>
#include <vector>

namespace platform::posix {

bool record_restart_move(std::string_view from, std::string_view to)
{
    std::string src, dst;
    if (!files().full_path(from, src) || (!to.empty() && !files().full_path(to, dst)))
        return false;
    Registry& reg = registry();
    hkey_t key = 0;
    std::uint32_t rc = reg.create_key(hkey_local_machine, "System\\CurrentControlSet\\Control\\Session Manager",
                                      reg_option_non_volatile, key_all_access, key, nullptr);
    if (rc != error_success) {
        set_last_error(rc);
        return false;
    }
    // The strings so far: pairs of source and target (empty for a deletion),
    // then one closing terminator, which an odd count shows.
    std::vector<std::string> strings;
    std::uint32_t type = 0, size = 0;
    if (reg.query_value(key, "PendingFileRenameOperations", &type, nullptr, &size) == error_success &&
        type == reg_multi_sz && size > 0) {
        std::vector<char> data(size);
        if (reg.query_value(key, "PendingFileRenameOperations", &type, data.data(), &size) == error_success) {
            data.resize(size);
            for (std::size_t pos = 0; pos < data.size();) {
                std::size_t end = pos;
                while (end < data.size() && data[end] != 0)
                    ++end;
                strings.emplace_back(data.data() + pos, end - pos);
                pos = end + 1;
            }
            if (strings.size() % 2 == 1 && strings.back().empty())
                strings.pop_back();
        }
    }
    strings.push_back("\\??\\" + src);
    strings.push_back(dst.empty() ? std::string() : "\\??\\" + dst);
    std::vector<char> data;
    for (const std::string& s : strings) {
        data.insert(data.end(), s.begin(), s.end());
        data.push_back(0);
    }
    data.push_back(0);
    rc = reg.set_value(key, "PendingFileRenameOperations", reg_multi_sz, data.data(),
                       static_cast<std::uint32_t>(data.size()));
    reg.flush_key(key);
    reg.close_key(key);
    if (rc != error_success) {
        set_last_error(rc);
        return false;
    }
    return true;
}

} // namespace platform::posix
