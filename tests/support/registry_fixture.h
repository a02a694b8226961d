// Every registry test works below a key of its own. On Linux the store is a
// fresh, empty Wine prefix per test; on Windows (and under Wine) it is the
// real registry, below HKEY_CURRENT_USER\Software\PatcherTests.
#pragma once

#include "registry/registry.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace registry_testing {

#ifndef _WIN32
using testing_support::host_path;
#endif

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // base() + "\" + relative
    std::string key(const std::string& relative) const { return base_ + "\\" + relative; }
    const std::string& base() const { return base_; }
    const char* c(const std::string& relative)
    {
        held_ = key(relative);
        return held_.c_str();
    }
    // The prefix directory of this test (Linux only).
    const std::string& prefix() const { return prefix_; }

    static constexpr platform::hkey_t root = platform::hkey_current_user;

private:
    std::string base_, held_, prefix_;
    std::unique_ptr<testing_support::TempDir> dir_;
#ifndef _WIN32
    std::unique_ptr<testing_support::ScopedEnv> use_prefix_;
#endif
};

// Sets a value below root\path, creating the key.
void put(platform::hkey_t root, const std::string& path, const char* name, std::uint32_t type, const std::string& data);
void put_sz(platform::hkey_t root, const std::string& path, const char* name, const std::string& text);

// A whole key tree in a comparable form: "path|name|type|hexdata" lines, sorted.
std::string dump_tree(platform::hkey_t root, const std::string& path);

} // namespace registry_testing
