// The restart-time operations as the NT family keeps them: pairs of strings
// in PendingFileRenameOperations, "\??\" before each path, an empty target
// for a deletion.
#include "install/install.h"

#include "platform/platform.h"
#include "platform/registry.h"

namespace install {
namespace {

constexpr const char* session_manager = "System\\CurrentControlSet\\Control\\Session Manager";
constexpr const char* value_name = "PendingFileRenameOperations";

std::string strip_prefix(std::string s)
{
    if (s.rfind("\\??\\", 0) == 0)
        s.erase(0, 4);
    return s;
}

std::vector<std::string> read_strings(platform::hkey_t key)
{
    std::vector<std::string> strings;
    auto& reg = platform::registry();
    std::uint32_t type = 0, size = 0;
    if (reg.query_value(key, value_name, &type, nullptr, &size) != platform::error_success ||
        type != platform::reg_multi_sz || size == 0)
        return strings;
    std::string data(size, '\0');
    if (reg.query_value(key, value_name, &type, data.data(), &size) != platform::error_success)
        return strings;
    data.resize(size);
    for (std::size_t pos = 0; pos < data.size();) {
        std::size_t end = data.find('\0', pos);
        if (end == std::string::npos)
            end = data.size();
        strings.push_back(data.substr(pos, end - pos));
        pos = end + 1;
    }
    // One closing terminator follows the pairs.
    if (strings.size() % 2 == 1 && strings.back().empty())
        strings.pop_back();
    return strings;
}

std::vector<pending_op_t> read_ops(platform::hkey_t key)
{
    std::vector<std::string> s = read_strings(key);
    std::vector<pending_op_t> ops;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        std::string to = s[i + 1];
        // A "!" in front asks for an existing target to be replaced.
        bool replace = !to.empty() && to[0] == '!';
        if (replace)
            to.erase(0, 1);
        ops.push_back({strip_prefix(s[i]), strip_prefix(to), replace});
    }
    return ops;
}

bool write_ops(platform::hkey_t key, const std::vector<pending_op_t>& ops)
{
    auto& reg = platform::registry();
    if (ops.empty()) {
        std::uint32_t rc = reg.delete_value(key, value_name);
        return rc == platform::error_success || rc == platform::error_file_not_found;
    }
    std::string data;
    for (const auto& op : ops) {
        data += "\\??\\" + op.from;
        data += '\0';
        if (!op.to.empty())
            data += (op.replace ? "!\\??\\" : "\\??\\") + op.to;
        data += '\0';
    }
    data += '\0';
    return reg.set_value(key, value_name, platform::reg_multi_sz, data.data(), static_cast<std::uint32_t>(data.size())) ==
           platform::error_success;
}

bool carry_out(const pending_op_t& op)
{
    auto& files = platform::files();
    if (op.to.empty()) {
        std::uint32_t a = files.get_attributes(op.from);
        if (a == platform::invalid_attributes)
            return true; // nothing left to delete
        if (a & platform::attr_directory)
            return files.remove_directory(op.from);
        if (a & platform::attr_readonly)
            files.set_attributes(op.from, a & ~platform::attr_readonly);
        return files.delete_file(op.from);
    }
    return files.move_file(op.from, op.to, op.replace);
}

} // namespace

std::vector<pending_op_t> pending_operations()
{
    platform::hkey_t key = 0;
    if (platform::registry().open_key(platform::hkey_local_machine, session_manager, platform::key_all_access, key) !=
        platform::error_success)
        return {};
    std::vector<pending_op_t> ops = read_ops(key);
    platform::registry().close_key(key);
    return ops;
}

std::vector<pending_op_t> apply_pending_operations()
{
    auto& reg = platform::registry();
    platform::hkey_t key = 0;
    if (reg.open_key(platform::hkey_local_machine, session_manager, platform::key_all_access, key) !=
        platform::error_success)
        return {};
    std::vector<pending_op_t> failed;
    for (const auto& op : read_ops(key))
        if (!carry_out(op))
            failed.push_back(op);
    write_ops(key, failed);
    reg.flush_key(key);
    reg.close_key(key);
    return failed;
}

} // namespace install
