// The parts of files.h that both builds share: the thread's last error and
// the whole-file helpers over the Files service.
#include "platform/platform.h"

#include <vector>

namespace platform {

namespace {
thread_local std::uint32_t g_last_error = 0;
}

std::uint32_t last_error() { return g_last_error; }
void set_last_error(std::uint32_t error) { g_last_error = error; }

bool read_whole_file(std::string_view path, std::string& out)
{
    file_ptr f = files().open(path, access_read, share_read, open_existing);
    if (!f)
        return false;
    std::int64_t size = f->size();
    if (size < 0 || size > 0x7FFFFFFF)
        return false;
    out.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < out.size()) {
        std::uint32_t got = 0;
        if (!f->read(out.data() + done, static_cast<std::uint32_t>(out.size() - done), got))
            return false;
        if (got == 0)
            break;
        done += got;
    }
    out.resize(done);
    return true;
}

bool write_whole_file(std::string_view path, std::string_view data)
{
    file_ptr f = files().open(path, access_write, share_none, create_always);
    if (!f)
        return false;
    std::uint32_t put = 0;
    return f->write(data.data(), static_cast<std::uint32_t>(data.size()), put) && put == data.size();
}

bool copy_stream(File& from, File& to)
{
    std::vector<char> buf(65536);
    for (;;) {
        std::uint32_t got = 0, put = 0;
        if (!from.read(buf.data(), static_cast<std::uint32_t>(buf.size()), got))
            return false;
        if (got == 0)
            return true;
        if (!to.write(buf.data(), got, put) || put != got)
            return false;
    }
}

} // namespace platform
