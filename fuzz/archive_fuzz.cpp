// The record walk and the decoders over any bytes: every entry is decoded to
// nowhere and its CRC checked, as `patchkit check` does. Nothing may read or
// write outside the reader's and the writer's buffers.
// fuzz-libs: archive fsutil platform
#include "archive/internal.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

class MemoryFile : public platform::File {
public:
    MemoryFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool read(void* buffer, std::uint32_t n, std::uint32_t& got) override
    {
        std::size_t left = pos_ < size_ ? size_ - pos_ : 0;
        got = static_cast<std::uint32_t>(left < n ? left : n);
        if (got)
            std::memcpy(buffer, data_ + pos_, got);
        pos_ += got;
        return true;
    }
    bool write(const void*, std::uint32_t, std::uint32_t& put) override
    {
        put = 0;
        return false;
    }
    std::int64_t seek(std::int64_t offset, platform::seek_t from) override
    {
        std::int64_t base = from == platform::seek_begin ? 0 : from == platform::seek_current ? std::int64_t(pos_) : std::int64_t(size_);
        if (base + offset < 0)
            return -1;
        pos_ = static_cast<std::size_t>(base + offset);
        return static_cast<std::int64_t>(pos_);
    }
    std::int64_t size() override { return static_cast<std::int64_t>(size_); }
    bool set_end() override { return false; }
    bool flush() override { return true; }
    bool get_times(platform::file_time_t*, platform::file_time_t*, platform::file_time_t*) override { return false; }
    bool set_times(const platform::file_time_t*, const platform::file_time_t*, const platform::file_time_t*) override
    {
        return false;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    MemoryFile file(data, size);
    std::vector<archive::checked_entry_t> entries;
    archive::check_archive_file(file, static_cast<std::int64_t>(size), entries);
    return 0;
}
