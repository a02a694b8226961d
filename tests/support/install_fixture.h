// What the install engine's tests share: a directory and a registry of the
// test's own, a recorder of events, and snapshots of a tree, a key and a file.
#pragma once

#include "install/internal.h"
#include "file_fakes.h"
#include "platform/pending_renames.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "registry/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>

namespace install_test {

using testing_support::TempDir;

struct recorded_t {
    std::uint32_t code = 0;
    std::uint32_t bytes = 0;
    std::uint32_t removed = 0;
    std::uint32_t deferred = 0;
    std::uint32_t item_done = 0;
    std::uint32_t closing = 0;
    std::string source, target, detail;
    std::string old_file;
};

// Records every event; `act` may answer (and store into the words).
struct recorder_t {
    std::vector<recorded_t> events;
    std::function<std::uint32_t(install::install_event_t&)> act;

    static std::uint32_t callback(install::install_event_t* e, void* user)
    {
        auto& r = *static_cast<recorder_t*>(user);
        r.events.push_back({e->code, e->bytes, e->removed, e->deferred, e->item_done, e->closing, e->source, e->target,
                            e->detail, e->old_file ? e->old_file : ""});
        return r.act ? r.act(*e) : 1;
    }
    // The codes of the item-done events, in order.
    std::vector<std::uint32_t> done_codes() const
    {
        std::vector<std::uint32_t> out;
        for (const auto& e : events)
            if (e.item_done)
                out.push_back(e.code);
        return out;
    }
    const recorded_t* done_for(const std::string& target) const
    {
        const recorded_t* last = nullptr;
        for (const auto& e : events)
            if (e.item_done && e.target == target)
                last = &e;
        return last;
    }
    std::size_t closings() const
    {
        std::size_t n = 0;
        for (const auto& e : events)
            n += e.closing;
        return n;
    }
};

using testing_support::snapshot_tree;

// A key's values and subkeys as text, for comparing before and after.
inline std::string snapshot_key(platform::hkey_t root, const char* path)
{
    std::string out;
    std::function<void(const registry::reg_snapshot_t&, const std::string&)> walk =
        [&](const registry::reg_snapshot_t& s, const std::string& where) {
            for (auto* v = s.values.get(); v; v = v->next.get())
                out += where + ":" + v->name.get() + "=" + std::to_string(v->type) + ":" +
                       std::string(reinterpret_cast<const char*>(v->data.get()), v->size) + "\n";
            for (auto* k = s.subkeys.get(); k; k = k->next.get())
                walk(*k->child, where + "\\" + k->name.get());
        };
    registry::reg_snapshot_ptr snap = registry::reg_snapshot_tree(root, path);
    if (snap)
        walk(*snap, "");
    return snap ? out : "(none)";
}

// The shared-file count of a path; none when it has no value.
inline std::optional<std::uint32_t> shared_count(const std::string& path)
{
    std::uint32_t type = 0, size = 0;
    registry::reg_data_t data =
        registry::reg_read_value(platform::hkey_local_machine, install::shared_dlls_key, path.c_str(), &type, &size);
    if (!data || type != platform::reg_dword || size != 4)
        return std::nullopt;
    std::uint32_t v = 0;
    std::memcpy(&v, data.get(), 4);
    return v;
}

// Removes the counts a test made (on Windows the registry is the machine's).
inline void drop_counts_below(const std::string& dir)
{
    platform::hkey_t key = registry::reg_open_key(platform::hkey_local_machine, install::shared_dlls_key);
    if (!key)
        return;
    std::vector<std::string> names;
    for (std::uint32_t i = 0;; ++i) {
        registry::reg_text_t name = registry::reg_enum_value(key, i);
        if (!name)
            break;
        if (std::string_view(name.get()).substr(0, dir.size()) == dir)
            names.emplace_back(name.get());
    }
    for (const auto& n : names)
        registry::reg_delete_value(key, n.c_str());
    registry::reg_close_key(key);
}

// The list of pending operations is the system's own on Windows: a test
// puts aside what was there and brings it back afterwards.
class SavedPendingList {
public:
    static constexpr std::string_view key = platform::session_manager_key;
    static constexpr std::string_view value = platform::pending_renames_value;
    SavedPendingList() : lock_("patcher-tests-pending-list")
    {
        auto& reg = platform::registry();
        if (reg.create_key(platform::hkey_local_machine, key, 0, platform::key_all_access, key_, nullptr) != 0)
            return;
        std::uint32_t size = 0;
        if (reg.query_value(key_, value, &type_, nullptr, &size) == 0) {
            data_.resize(size);
            had_ = reg.query_value(key_, value, &type_, data_.data(), &size) == 0;
        }
        reg.delete_value(key_, value);
    }
    ~SavedPendingList()
    {
        auto& reg = platform::registry();
        if (had_)
            reg.set_value(key_, value, type_, data_.data(), static_cast<std::uint32_t>(data_.size()));
        else
            reg.delete_value(key_, value);
        reg.close_key(key_);
    }

private:
    // Another test program's saved list must not be this one's.
    testing_support::MachineLock lock_;
    platform::hkey_t key_ = 0;
    std::uint32_t type_ = 0;
    std::string data_;
    bool had_ = false;
};

// The shell, with the Start menu's Programs folder where a test wants it.
struct ProgramsShell : platform::Shell {
    platform::Shell& inner = platform::shell();
    std::string programs;
    bool special_folder(std::uint32_t csidl, std::string& out) override
    {
        if (csidl != platform::csidl_programs)
            return inner.special_folder(csidl, out);
        out = programs;
        return true;
    }
    bool save_link(std::string_view f, const platform::shell_link_t& l) override { return inner.save_link(f, l); }
    bool load_link(std::string_view f, platform::shell_link_t& l) override { return inner.load_link(f, l); }
};

using context_ptr = install::install_context_ptr;

// A directory, and on Linux a registry (an empty Wine prefix) of the test's own.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fsutil::reset_caches();
#ifndef _WIN32
        use_prefix = std::make_unique<testing_support::ScopedEnv>("WINEPREFIX",
                                                                  testing_support::host_path(prefix.path()).c_str());
#endif
    }
    void TearDown() override
    {
        drop_counts_below(dir.path());
#ifndef _WIN32
        use_prefix.reset();
#endif
        fsutil::reset_caches();
    }
    // A context without a log (none) or on `log`, with the target directory
    // and the recorder set.
    context_ptr make(const char* log = nullptr, std::uint32_t perform = 1)
    {
        std::uint32_t error = 99;
        context_ptr c(install::install_create(log, &error));
        EXPECT_TRUE(c) << "error " << error;
        EXPECT_EQ(error, 0u);
        if (!c)
            return c;
        install::install_set_option(c.get(), install::option_target_directory, install::option_text(dir.path().c_str()));
        install::install_set_option(c.get(), install::option_source_directory, install::option_text(dir.path().c_str()));
        install::install_set_option(c.get(), install::option_perform, perform);
        install::install_set_option(c.get(), install::option_callback, install::option_function(recorder_t::callback));
        install::install_set_option(c.get(), install::option_user_data, install::option_pointer(&events));
        return c;
    }
    // The records of a log as the engine reads them back.
    std::vector<std::string> records_of(const std::string& log)
    {
        std::vector<std::string> out;
        platform::file_ptr f = platform::files().open(log, platform::access_read,
                                                      platform::share_read | platform::share_write,
                                                      platform::open_existing);
        if (!f)
            return out;
        std::uint32_t kind = install::log_identifier_kind(*f);
        install::read_log_records(*f, install::log_identifier_size, kind, out);
        return out;
    }

    TempDir prefix;
    TempDir dir;
#ifndef _WIN32
    std::unique_ptr<testing_support::ScopedEnv> use_prefix;
#endif
    recorder_t events;
};

// A file's bytes, read while others may hold it open for writing.
inline std::string read_shared(const std::string& path)
{
    std::string out;
    platform::file_ptr f = platform::files().open(path, platform::access_read,
                                                  platform::share_read | platform::share_write, platform::open_existing);
    if (!f)
        return "(cannot be opened)";
    char buf[65536];
    std::uint32_t got = 0;
    while (f->read(buf, sizeof buf, got) && got)
        out.append(buf, got);
    return out;
}

// The delete record's text after its time stamp.
inline std::string delete_of(const std::string& path) { return ":delete::\"" + install::escape_log_path(path) + "\""; }

// Records without their time stamps.
inline std::vector<std::string> unstamped(const std::vector<std::string>& records)
{
    std::vector<std::string> out;
    for (const auto& r : records)
        out.push_back(r.size() > 16 ? r.substr(16) : r);
    return out;
}

} // namespace install_test
