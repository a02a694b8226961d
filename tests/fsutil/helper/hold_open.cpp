// Test helper: opens FILE for writing, shared with nobody (with "read":
// shared for reading), creates READY and holds the file until RELEASE
// appears (at most 30 s).
#include "platform/platform.h"

#include <chrono>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "read"))
        return 2;
    std::uint32_t share = argc == 5 ? platform::share_read : platform::share_none;
    std::string file = platform::path_from_command_line(argv[1]);
    platform::file_ptr held = platform::files().open(file, platform::access_write, share,
                                                     platform::open_existing);
    if (!held)
        return 1;
    platform::write_whole_file(platform::path_from_command_line(argv[2]), "ready");
    std::string release = platform::path_from_command_line(argv[3]);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!platform::file_exists(release) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 0;
}
