/*
 * Exercises the context side of the install API: creating a context with or without a log, opening
 * or refusing a log that exists, setting and reading options, and merging two status values. A
 * test keeps its context in a context_ptr, drives it through the install_ functions, and then
 * checks the returned status together with the context's fields, the log on disk or the shared
 * counts. The fixture supplies the temporary directory dir and the recorder events. Several tests
 * read the log while a context still has it open, and go through read_shared or records_of for
 * that.
 */
#include "install_fixture.h"

#include "platform/nocase.h"
#include "platform/shell.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace install;
using namespace install_test;

namespace {

class Contexts : public InstallTest {};

// The getter returns numbers and pointers in one integer type, so a text option has to be cast
// back. Zero becomes "(none)" because building a std::string from a null pointer is undefined. Use
// it for text options only: a number such as 1 would be read as an address.
std::string text_option(install_context_t* c, std::uint32_t option)
{
    option_value_t v = install_get_option(c, option);
    return v ? reinterpret_cast<const char*>(v) : "(none)";
}

TEST_F(Contexts, WithoutALogEverythingRunsAndNothingIsLogged)
{
    // 99 is not an expected answer here, so finding 0 afterwards proves that install_create writes
    // the variable on success too.
    std::uint32_t error = 99;
    context_ptr c(install_create(nullptr, &error));
    ASSERT_TRUE(c);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(text_option(c.get(), option_target_directory), "C:\\Program Files\\Test");
    std::string cwd = platform::sys().current_directory();
    // The result serves as the new length of cwd, not as a number of characters to take off.
    cwd.resize(fsutil::path_trailing_backslashes(cwd));
    EXPECT_EQ(text_option(c.get(), option_source_directory), cwd);
    EXPECT_EQ(install_get_option(c.get(), option_perform), 1u);
    EXPECT_EQ(c->log_kind, 0u);

    // The target moves into the test directory so that the relative x.txt belongs there, and the
    // empty listing below can show that a null source creates no file.
    install_set_option(c.get(), option_target_directory, option_text(dir.path().c_str()));
    EXPECT_EQ(install_copy(c.get(), nullptr, "x.txt", 0), status_done);
    EXPECT_EQ(c->log.size(), 1u); // in memory only
    EXPECT_EQ(testing_support::listing(dir.path()), std::vector<std::string>{});
    EXPECT_TRUE(context_ptr(install_create("", nullptr)));
}

TEST_F(Contexts, ARelativeLogNameLiesInTheWorkingDirectory)
{
    std::uint32_t error = 99;
    context_ptr c;
    {
        // The working directory is changed for the creation alone. When log_path is compared the
        // block has ended, so the context must have stored the full path; a stored "patch.log"
        // would not match.
        testing_support::InDirectory here(dir.path());
        c.reset(install_create("patch.log", &error));
    }
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->log_path, dir / "patch.log");
    EXPECT_TRUE(platform::file_exists(dir / "patch.log"));
}

TEST_F(Contexts, ANewLogRegistersItsDirectoriesAsSharedThenItself)
{
    std::string log = dir / "new\\deeper\\setup.log";
    std::uint32_t error = 99;
    context_ptr c(install_create(log.c_str(), &error));
    ASSERT_TRUE(c) << error << " " << install_error_detail();
    EXPECT_EQ(c->log_kind, 2u);
    std::string bytes = read_shared(log);
    EXPECT_EQ(bytes.substr(0, 13), "qelmuninstall");

    // One record per component below the root, top down, then the log.
    std::vector<std::string> expected;
    std::vector<std::string> components;
    std::string path = log.substr(0, log.rfind('\\'));
    std::size_t root = fsutil::path_root_end(path);
    // The search starts behind the root, so the root itself is not listed. The last turn has at
    // equal to npos, for which substr returns the whole path. For C:\t\new\deeper the list is
    // C:\t, C:\t\new, C:\t\new\deeper.
    for (std::size_t at = path.find('\\', root); ; at = path.find('\\', at + 1)) {
        components.push_back(path.substr(0, at));
        if (at == std::string::npos)
            break;
    }
    // Folders every system has (the Windows build's temporary folder lies
    // below the user's profile) are the system's, not the log's.
    std::string profile;
    platform::special_folder_path(6, profile); // the desktop, below the profile
    for (const auto& comp : components)
        if (!platform::starts_with_nocase(profile, comp + "\\") && !platform::equal_nocase(profile, comp))
            expected.push_back(delete_of(comp));
    expected.push_back(delete_of(log));
    EXPECT_EQ(unstamped(records_of(log)), expected);
    // Every directory counted as shared (the ones that existed gain 2 or one more).
    EXPECT_EQ(shared_count(dir / "new"), 1u);
    EXPECT_EQ(shared_count(dir / "new\\deeper"), 1u);
    EXPECT_EQ(shared_count(dir.path()), 2u);
    EXPECT_FALSE(shared_count(log));
    // No scratch file is left beside it.
    EXPECT_EQ(testing_support::listing(dir / "new\\deeper"), std::vector<std::string>{"setup.log"});

    // Opened again: the same records, appended to at the end.
    c.reset();
    // The first context was released above, so these records can only come from the file.
    context_ptr again(install_create(log.c_str(), &error));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->log.size(), expected.size());
    EXPECT_EQ(read_shared(log), bytes);
    std::string added = dir / "new\\a.txt";
    ASSERT_EQ(register_path(*again, added, false, false, nullptr), status_done);
    EXPECT_EQ(unstamped(records_of(log)).back(), delete_of(added));
    // The file has grown by one record, so just its old length is compared: what stood there must
    // still stand unchanged in front.
    EXPECT_EQ(read_shared(log).substr(0, bytes.size()), bytes);
}

TEST_F(Contexts, LogsThatCannotBeUsedAreLeftAsTheyAre)
{
    struct case_t {
        const char* name;
        std::string content;
        std::uint32_t error;
    };
    // The exe case states its length of 8 because the literal contains zero bytes; without it the
    // string would end after three characters.
    const case_t cases[] = {
        {"other.log", "this is not an install log", status_unknown_log},
        {"short.log", "qelm", status_unknown_log},
        {"empty.log", "", status_unknown_log},
        {"exe.log", std::string("MZ\x90\0\x03\0\0\0", 8) + std::string(100, 'x'), status_unknown_log},
    };
    // An empty file is refused like a foreign one and not adopted as a new log, and the refused
    // content must survive byte for byte.
    for (const auto& k : cases) {
        std::string path = dir.write(k.name, k.content);
        std::uint32_t error = 99;
        EXPECT_EQ(install_create(path.c_str(), &error), nullptr) << k.name;
        EXPECT_EQ(error, k.error) << k.name;
        EXPECT_EQ(dir.read(k.name), k.content) << k.name;
    }
    // Upper-case identifiers are accepted.
    std::string upper = dir.write("upper.log", "QELMUNINSTALL");
    std::uint32_t error = 99;
    EXPECT_TRUE(context_ptr(install_create(upper.c_str(), &error)));
    EXPECT_EQ(error, 0u);

    // A log another program holds, shared with nobody: 1, untouched.
    std::string held_log = dir.write("held.log", "qelmuninstall\r\nx");
    {
        fsutil_test::HeldOpen held(dir, held_log);
        ASSERT_TRUE(held.ready());
        EXPECT_EQ(install_create(held_log.c_str(), &error), nullptr);
        EXPECT_EQ(error, status_log_locked);
    }
    EXPECT_EQ(dir.read("held.log"), "qelmuninstall\r\nx");

    // Where no log can be made: 10, and nothing left behind.
    EXPECT_EQ(install_create((dir / "held.log\\inside.log").c_str(), &error), nullptr);
    EXPECT_EQ(error, status_cannot_write);
    EXPECT_EQ(dir.read("held.log"), "qelmuninstall\r\nx");
    EXPECT_EQ(install_create("Q:\\no\\such\\drive.log", &error), nullptr);
    EXPECT_EQ(error, status_cannot_write);
}

#ifndef _WIN32
TEST_F(Contexts, AnUnreadableLogGivesFifteen)
{
    std::string path = dir.write("locked.log", "qelmuninstall");
    std::string host = testing_support::host_path(path);
    ASSERT_EQ(::chmod(host.c_str(), 0), 0);
    std::uint32_t error = 99;
    // Mode 0 does not stop root, so the file gives way to a directory of the same path: something
    // that exists and yet cannot be opened as a log.
    if (::geteuid() == 0) {
        // root reads everything; a directory in its place cannot be opened either.
        ::chmod(host.c_str(), 0644);
        platform::files().delete_file(path);
        platform::files().create_directory(path);
    }
    EXPECT_EQ(install_create(path.c_str(), &error), nullptr);
    EXPECT_EQ(error, status_log_unreadable);
    ::chmod(host.c_str(), 0644);
}
#endif

TEST_F(Contexts, Options)
{
    context_ptr c(install_create(nullptr, nullptr));
    ASSERT_TRUE(c);
    EXPECT_EQ(install_set_option(c.get(), option_source_directory, option_text("C:\\Src\\\\\\")), status_done);
    EXPECT_EQ(text_option(c.get(), option_source_directory), "C:\\Src");
    EXPECT_EQ(install_set_option(c.get(), option_target_directory, option_text("D:\\Games\\")), status_done);
    EXPECT_EQ(text_option(c.get(), option_target_directory), "D:\\Games");
    // 300 characters go in and 259 come out, which is Windows' MAX_PATH of 260 less the
    // terminating zero.
    std::string longer(300, 'a');
    install_set_option(c.get(), option_target_directory, option_text(longer.c_str()));
    EXPECT_EQ(text_option(c.get(), option_target_directory).size(), 259u);

    EXPECT_EQ(install_set_option(c.get(), option_perform, 0), status_done);
    EXPECT_EQ(install_get_option(c.get(), option_perform), 0u);
    EXPECT_EQ(install_set_option(c.get(), option_callback, option_function(recorder_t::callback)), status_done);
    EXPECT_EQ(install_get_option(c.get(), option_callback), option_function(recorder_t::callback));
    EXPECT_EQ(install_set_option(c.get(), option_user_data, option_pointer(&events)), status_done);
    EXPECT_EQ(install_get_option(c.get(), option_user_data), option_pointer(&events));
    EXPECT_EQ(install_get_option(c.get(), option_reserved), 0u);
    std::string reserved = "anything";
    install_set_option(c.get(), option_reserved, option_text(reserved.c_str()));
    EXPECT_NE(install_get_option(c.get(), option_reserved), option_text(reserved.c_str())); // a copy
    EXPECT_EQ(text_option(c.get(), option_reserved), "anything");
    install_set_option(c.get(), option_reserved, 0);
    EXPECT_EQ(install_get_option(c.get(), option_reserved), 0u);
    EXPECT_EQ(install_set_option(c.get(), option_size_log_read_only, 0), status_done);
    EXPECT_EQ(install_get_option(c.get(), option_size_log_read_only), 0u);
    EXPECT_EQ(c->size_log_read_only, 0u);
    EXPECT_EQ(install_set_option(c.get(), option_archive_offset, 123456), status_done);
    EXPECT_EQ(install_get_option(c.get(), option_archive_offset), 123456u);

    // A bad option number gets a status from the setter, but the getter answers 0, which is also a
    // valid value of option_perform.
    for (std::uint32_t bad : {0u, 11u, 0xFFFFFFFFu}) {
        EXPECT_EQ(install_set_option(c.get(), bad, 1), status_bad_option) << bad;
        EXPECT_EQ(install_get_option(c.get(), bad), 0u) << bad;
    }
    EXPECT_EQ(install_set_option(nullptr, option_perform, 1), status_no_context);
    // Without a context the getter returns a status in the place of the value, so a caller has to
    // check the context itself.
    EXPECT_EQ(install_get_option(nullptr, option_perform), status_no_context);
    EXPECT_EQ(install_close(nullptr), status_no_context);
    EXPECT_EQ(install_copy(nullptr, "a", "b", 0), status_no_context);
    EXPECT_EQ(install_copy(c.get(), "a", nullptr, 0), status_not_found);
}

TEST_F(Contexts, ASizeLogOnACdRomIsOnlyRead)
{
    fsutil_test::DriveSystem drives;
    platform::ScopedService<platform::System> use(drives);
    std::string sizes = dir.write("sizes.txt", "\"a\":1,");
    context_ptr c(install_create(nullptr, nullptr));
    install_set_option(c.get(), option_size_log_read_only, 0);
    fsutil::reset_caches();
    // Clearing bit 0x20 turns a small ASCII letter into its capital, 'c' (0x63) into 'C' (0x43),
    // and leaves capitals alone.
    drives.types[static_cast<char>(dir.path()[0] & ~0x20)] = platform::drive_cdrom;
    install_set_option(c.get(), option_size_log, option_text(sizes.c_str()));
    EXPECT_EQ(c->size_log_read_only, 1u);
    // Read-only was 0 before the size log was set and became 1 with it; asking for 0 again must
    // not undo that.
    install_set_option(c.get(), option_size_log_read_only, 0);
    EXPECT_EQ(c->size_log_read_only, 1u);
    fsutil::reset_caches();
}

// The order of the arguments matters for some pairs: 13 with 3 gives 3, and 3 with 13 gives 13, so
// the second one wins. For 7 and 6 the answer is 7 either way.
TEST(StatusMerge, ThePriorityList)
{
    struct case_t {
        std::uint32_t a, b, merged;
    } cases[] = {
        {0, 10, 10}, {10, 0, 10}, {7, 6, 7},  {6, 7, 7},  {2, 9, 2},  {9, 0, 9},
        {0, 0, 0},   {13, 0, 0},  {13, 3, 3}, {3, 13, 13}, {12, 7, 7}, {7, 10, 10},
    };
    for (const auto& c : cases)
        EXPECT_EQ(install_merge_status(c.a, c.b), c.merged) << c.a << " " << c.b;
}

} // namespace
