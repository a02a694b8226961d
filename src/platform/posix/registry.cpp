// Placeholder until the hive store lands: every call fails cleanly.
#include "platform/registry.h"
#include "platform/files.h"

namespace platform {
namespace {

class NoRegistry final : public Registry {
public:
    std::uint32_t open_key(hkey_t, std::string_view, std::uint32_t, hkey_t& result) override { result = 0; return error_not_supported; }
    std::uint32_t create_key(hkey_t, std::string_view, std::uint32_t, std::uint32_t, hkey_t& result, std::uint32_t*) override { result = 0; return error_not_supported; }
    std::uint32_t close_key(hkey_t) override { return error_success; }
    std::uint32_t query_value(hkey_t, std::string_view, std::uint32_t*, void*, std::uint32_t*) override { return error_not_supported; }
    std::uint32_t set_value(hkey_t, std::string_view, std::uint32_t, const void*, std::uint32_t) override { return error_not_supported; }
    std::uint32_t delete_value(hkey_t, std::string_view) override { return error_not_supported; }
    std::uint32_t enum_key(hkey_t, std::uint32_t, char*, std::uint32_t*) override { return error_not_supported; }
    std::uint32_t enum_value(hkey_t, std::uint32_t, char*, std::uint32_t*, std::uint32_t*, void*, std::uint32_t*) override { return error_not_supported; }
    std::uint32_t delete_key(hkey_t, std::string_view) override { return error_not_supported; }
    std::uint32_t flush_key(hkey_t) override { return error_not_supported; }
};

} // namespace

Registry& Registry::real()
{
    static NoRegistry instance;
    return instance;
}

} // namespace platform
