// The restart-time operations as the NT family keeps them: listing them and
// carrying them out as the next start would.
#include "install/install.h"

#include "platform/pending_renames.h"
#include "platform/platform.h"

namespace install {
namespace {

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
    if (platform::registry().open_key(platform::hkey_local_machine, platform::session_manager_key,
                                      platform::key_all_access, key) != platform::error_success)
        return {};
    std::vector<pending_op_t> ops = platform::pending_renames_of(platform::read_pending_strings(key));
    platform::registry().close_key(key);
    return ops;
}

std::vector<pending_op_t> apply_pending_operations()
{
    auto& reg = platform::registry();
    platform::hkey_t key = 0;
    if (reg.open_key(platform::hkey_local_machine, platform::session_manager_key, platform::key_all_access, key) !=
        platform::error_success)
        return {};
    std::vector<pending_op_t> failed;
    std::vector<std::string> kept;
    for (const auto& op : platform::pending_renames_of(platform::read_pending_strings(key)))
        if (!carry_out(op)) {
            failed.push_back(op);
            platform::store_pending_rename(op, kept);
        }
    platform::write_pending_strings(key, kept);
    reg.flush_key(key);
    reg.close_key(key);
    return failed;
}

} // namespace install
