// A read-only file over bytes in memory, for the engines' readers: the
// tests', the fuzz targets' and the benchmarks' one. It needs nothing but
// the platform layer's File interface.
#pragma once

#include "platform/files.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace testing_support {

class MemoryFile : public platform::File {
public:
    // Over bytes the caller keeps alive; each read hands out at most
    // `max_read` bytes (a host file that serves short reads).
    explicit MemoryFile(std::string_view bytes, std::uint32_t max_read = 0xFFFFFFFFu) : bytes_(bytes), max_read_(max_read) {}
    MemoryFile(std::string&&, std::uint32_t = 0) = delete; // the bytes would be gone

    bool read(void* buffer, std::uint32_t n, std::uint32_t& got) override
    {
        std::size_t left = pos_ < bytes_.size() ? bytes_.size() - pos_ : 0;
        got = static_cast<std::uint32_t>(std::min<std::size_t>({left, std::size_t(n), std::size_t(max_read_)}));
        if (got)
            std::memcpy(buffer, bytes_.data() + pos_, got);
        pos_ += got;
        return true;
    }
    bool write(const void*, std::uint32_t, std::uint32_t& put) override
    {
        put = 0;
        return false;
    }
    // A position before the start is refused; one past the end reads nothing.
    std::int64_t seek(std::int64_t offset, platform::seek_t from) override
    {
        std::int64_t base = from == platform::seek_begin     ? 0
                            : from == platform::seek_current ? std::int64_t(pos_)
                                                             : std::int64_t(bytes_.size());
        if (offset < -base)
            return -1;
        pos_ = static_cast<std::size_t>(base + offset);
        return static_cast<std::int64_t>(pos_);
    }
    std::int64_t size() override { return static_cast<std::int64_t>(bytes_.size()); }
    bool set_end() override { return false; }
    bool flush() override { return true; }
    bool get_times(platform::file_time_t*, platform::file_time_t*, platform::file_time_t*) override { return false; }
    bool set_times(const platform::file_time_t*, const platform::file_time_t*, const platform::file_time_t*) override
    {
        return false;
    }

private:
    std::string_view bytes_;
    std::uint32_t max_read_;
    std::size_t pos_ = 0;
};

} // namespace testing_support
