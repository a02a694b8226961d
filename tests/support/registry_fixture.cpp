#include "registry_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

using namespace registry;

namespace registry_testing {

void RegistryTest::SetUp()
{
    static unsigned counter = 0;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = std::string("Software\\PatcherTests\\") + info->name() + "-" + std::to_string(platform::sys().tick_count()) +
            "-" + std::to_string(++counter);
#ifndef _WIN32
    dir_ = std::make_unique<testing_support::TempDir>();
    prefix_ = host_path(dir_->path());
    use_prefix_ = std::make_unique<testing_support::ScopedEnv>("WINEPREFIX", prefix_.c_str());
#endif
}

void RegistryTest::TearDown()
{
    reg_delete_tree(root, base_.c_str());
#ifndef _WIN32
    use_prefix_.reset();
    dir_.reset();
#else
    // Leave no empty parent behind either.
    platform::registry().delete_key(root, "Software\\PatcherTests");
#endif
}

void put(platform::hkey_t root, const std::string& path, const char* name, std::uint32_t type, const std::string& data)
{
    hkey_t k = reg_create_key(root, path.c_str(), nullptr);
    ASSERT_NE(k, 0u) << path;
    EXPECT_EQ(reg_set_value(k, name, type, data.data(), static_cast<std::uint32_t>(data.size())), 1) << path;
    reg_close_key(k);
}

void put_sz(platform::hkey_t root, const std::string& path, const char* name, const std::string& text)
{
    put(root, path, name, platform::reg_sz, std::string(text.c_str(), text.size() + 1));
}

namespace {

std::string hex(const std::uint8_t* p, std::uint32_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (std::uint32_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

void dump(platform::hkey_t root, const std::string& path, const std::string& shown, std::vector<std::string>& out)
{
    hkey_t k = reg_open_key(root, path.c_str());
    if (!k) {
        out.push_back(shown + " <cannot open>");
        return;
    }
    out.push_back(shown + "\\");
    // Names as long as the registry allows, not only as the routines'
    // enumeration reads them.
    std::vector<char> name(16384);
    for (std::uint32_t i = 0;; ++i) {
        auto n = static_cast<std::uint32_t>(name.size());
        if (platform::registry().enum_value(k, i, name.data(), &n, nullptr, nullptr, nullptr) != 0)
            break;
        std::uint32_t type = 0, size = 0;
        reg_data_t data = reg_query_value(k, name.data(), &type, &size);
        out.push_back(shown + "|" + std::string(name.data(), n) + "|" + std::to_string(type) + "|" +
                      (data ? hex(data.get(), size) : "<none>"));
    }
    std::vector<std::string> subs;
    for (std::uint32_t i = 0;; ++i) {
        reg_text_t name = reg_enum_subkey(k, i);
        if (!name)
            break;
        subs.push_back(name.get());
    }
    reg_close_key(k);
    for (const auto& s : subs)
        dump(root, path + "\\" + s, shown + "\\" + s, out);
}

} // namespace

std::string dump_tree(platform::hkey_t root, const std::string& path)
{
    std::vector<std::string> lines;
    dump(root, path, "", lines);
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const auto& l : lines)
        all += l + "\n";
    return all;
}

} // namespace registry_testing
