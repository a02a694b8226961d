#include "file_fakes.h"

#include <chrono>

namespace fsutil_test {

HeldOpen::HeldOpen(const testing_support::TempDir& dir, const std::string& file, bool share_read)
{
    static int counter = 0;
    std::string tag = std::to_string(++counter);
    std::string ready_flag = dir / ("held-ready-" + tag);
    release_flag_ = dir / ("held-release-" + tag);
    std::string helper = testing_support::built_program("tests\\fsutil\\fsutil_hold_open");
    std::string args = "\"" + file + "\" \"" + ready_flag + "\" \"" + release_flag_ + "\"" + (share_read ? " read" : "");
    runner_ = std::thread([this, helper, args] {
        exit_code_ = testing_support::run_program(helper, args);
        ended_ = true;
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        if (platform::file_exists(ready_flag)) {
            ready_ = true;
            return;
        }
        // A helper that ended without holding the file (not found where the
        // build put it, the file not there) will never be ready: say so now.
        if (ended_) {
            why_ = helper + " " + args + " ended with " + std::to_string(exit_code_.load()) +
                   " before it held the file (PATCHER_BIN_DIR names the build)";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    why_ = helper + " " + args + " did not hold the file within 20 s";
}

void HeldOpen::release()
{
    if (!runner_.joinable())
        return;
    platform::write_whole_file(release_flag_, "go");
    runner_.join();
}

} // namespace fsutil_test
