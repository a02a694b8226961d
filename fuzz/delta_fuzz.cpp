// The delta decoder over any bytes: the input's first two bytes give the
// old file's length (at most what follows), then the old file, then the
// delta. The old file is read only inside it, the new file never grows
// past the size its header declared, and nothing crashes.
// fuzz-libs: archive platform
#include "archive/delta.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using namespace archive::delta;

class old_t : public old_source_t {
public:
    old_t(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
    bool read_at(std::uint64_t pos, void* buf, std::uint32_t n) override
    {
        if (pos > n_ || n > n_ - pos)
            std::abort(); // the decoder checks before it reads
        std::memcpy(buf, p_ + pos, n);
        return true;
    }

private:
    const std::uint8_t* p_;
    std::size_t n_;
};

class delta_t : public delta_source_t {
public:
    delta_t(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
    bool read(void* buf, std::uint32_t n, std::uint32_t& got) override
    {
        // Short reads, as from a pipe.
        got = static_cast<std::uint32_t>(n_ - at_ < n ? n_ - at_ : n);
        if (got > 4099)
            got = 4099;
        std::memcpy(buf, p_ + at_, got);
        at_ += got;
        return true;
    }

private:
    const std::uint8_t* p_;
    std::size_t n_, at_ = 0;
};

class sink_t : public new_sink_t {
public:
    explicit sink_t(std::uint64_t limit) : limit_(limit) {}
    bool write(const void*, std::uint32_t n) override
    {
        done_ += n;
        if (done_ > limit_)
            std::abort();
        return true;
    }

private:
    std::uint64_t limit_, done_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    std::size_t old_n = data[0] | data[1] << 8;
    if (old_n > size - 2)
        old_n = size - 2;
    const std::uint8_t* old = data + 2;
    const std::uint8_t* delta = old + old_n;
    std::size_t delta_n = size - 2 - old_n;
    header_t h;
    std::uint64_t limit = parse_header(delta, delta_n, h) == delta_error_t::none ? h.new_size : 0;
    old_t o(old, old_n);
    delta_t d(delta, delta_n);
    sink_t s(limit);
    apply_result_t r = apply(o, old_n, d, s);
    if (r.error == delta_error_t::none && r.written != h.new_size)
        std::abort();
    return 0;
}
