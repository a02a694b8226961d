// There is no version API here: the resource section is read from the file.
#include "platform/files.h"
#include "platform/version.h"

namespace platform {
namespace {

// Gives the version parser reads at any offset of an open File. It only borrows the File, which
// must outlive it, and takes the size once, at construction; a negative size counts as an empty
// file.
class FileSource final : public ByteSource {
public:
    explicit FileSource(File& f) : f_(f), size_(f.size()) {}
    std::uint64_t size() const override { return size_ < 0 ? 0 : static_cast<std::uint64_t>(size_); }
    bool read_at(std::uint64_t offset, void* buffer, std::uint32_t n) override
    {
        // Subtracting avoids an overflow of offset + n: with size 100 and offset 90, n = 20
        // exceeds the 10 bytes left.
        if (offset > size() || n > size() - offset)
            return false;
        if (f_.seek(static_cast<std::int64_t>(offset), seek_begin) < 0)
            return false;
        std::uint32_t got = 0;
        return f_.read(buffer, n, got) && got == n;
    }

private:
    File& f_;
    std::int64_t size_;
};

} // namespace

bool file_version(std::string_view path, file_version_t& out)
{
    file_ptr f = files().open(path, access_read, share_read | share_write, open_existing);
    if (!f)
        return false;
    FileSource src(*f);
    return pe_file_version(src, out);
}

} // namespace platform
