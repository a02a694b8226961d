// patchkit make's archive: the form the patcher's walk reads front to back
// (sizes and CRC in each local header, no data descriptors, no Zip64),
// sorted and dated alike so that the same trees give the same bytes.
// Files are compressed on several threads, written in order.
#include "make.h"

#include "platform/files.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#if defined(PATCHKIT_LIBDEFLATE)
#include <libdeflate.h>
#elif defined(PATCHKIT_ZLIB)
#include <zlib.h>
#endif

namespace patchkit::make {
namespace {

// 1980-01-01 00:00:00, the first moment the DOS format holds.
constexpr std::uint16_t fixed_time = 0, fixed_date = (1 << 5) | 1;
// Files read and compressed at once, at most.
constexpr std::uint64_t batch_bytes = 256u << 20;
// Items of size zero add nothing to the byte total, so a second limit on their number is needed to
// end a batch.
constexpr std::size_t batch_files = 4096;

// All three branches compute the CRC-32 that zip uses, so the choice of library does not alter the
// checksum fields.
std::uint32_t crc_of(const unsigned char* p, std::size_t n)
{
#if defined(PATCHKIT_LIBDEFLATE)
    return libdeflate_crc32(0, p, n);
#elif defined(PATCHKIT_ZLIB)
    return static_cast<std::uint32_t>(crc32_z(0, p, n));
#else
    // Built on first use. Several threads may arrive here together, and the language guarantees
    // that a static local is initialised once while the others wait.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Starting with all ones and inverting at the end is part of CRC-32. Empty input therefore
    // gives 0, the same value a folder entry carries.
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i)
        c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
#endif
}

// One thread's compressor; an empty result means "store".
class Deflater {
public:
#if defined(PATCHKIT_LIBDEFLATE)
    Deflater() : c_(libdeflate_alloc_compressor(12)) {}
    ~Deflater() { libdeflate_free_compressor(c_); }
    // False tells the caller to store the input, which is left unchanged; out may then hold
    // leftovers and must be replaced.
    bool deflate(const std::string& in, std::string& out)
    {
        if (!c_ || in.empty())
            return false;
        // Only a result smaller than the input is worth keeping.
        out.resize(in.size() - 1);
        // The call returns 0 when the result does not fit, and out is one byte short of the input,
        // so data that does not shrink fails here. A one-byte input leaves no room at all and is
        // stored.
        std::size_t n = libdeflate_deflate_compress(c_, in.data(), in.size(), out.data(), out.size());
        out.resize(n);
        return n != 0;
    }

private:
    // Owned by this object and freed once. The vector in write_zip is sized once and never grows,
    // so no element is copied and no two objects hold the same pointer.
    libdeflate_compressor* c_;
#elif defined(PATCHKIT_ZLIB)
    bool deflate(const std::string& in, std::string& out)
    {
        if (in.empty())
            return false;
        z_stream z{};
        // Negative window bits ask for raw deflate data without zlib's header and trailer, which
        // is what a zip entry holds.
        if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
            return false;
        // With room for the worst case, the single Z_FINISH call below can complete; no loop is
        // needed.
        out.resize(deflateBound(&z, static_cast<uLong>(in.size())));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        // The leading :: is required, since the member function of the same name hides zlib's.
        int rc = ::deflate(&z, Z_FINISH);
        out.resize(z.total_out);
        deflateEnd(&z);
        return rc == Z_STREAM_END && out.size() < in.size();
    }
#else
    bool deflate(const std::string&, std::string&) { return false; }
#endif
};

// The result travels from a worker thread to the writing loop in this form. size is the length
// before compression; the length in the archive is bytes.size(). A non-empty error means the other
// fields must not be used.
struct packed_t {
    std::string bytes; // what follows the local header
    std::uint16_t method = 0;
    std::uint32_t crc = 0, size = 0;
    std::string error;
};

// Writes the low byte first, as zip demands, whatever the machine's own byte order: 0x4B50 becomes
// 50 4B.
void put16(std::string& s, std::uint32_t v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// Runs on several threads at once, so it touches only its own slot and compressor and reports
// failure through out.error.
void pack(const zip_item_t& item, Deflater& deflater, packed_t& out)
{
    std::string data;
    if (item.folder) {
        out = {};
        return;
    }
    if (!item.host_path.empty()) {
        if (!platform::read_whole_file(item.host_path, data)) {
            out.error = item.name + ": cannot be read";
            return;
        }
    } else {
        data = item.data;
    }
    // 0xFFFFFFFF itself is refused too, because zip reserves that value as the sign that the real
    // size is in a Zip64 field.
    if (data.size() >= 0xFFFFFFFFull) {
        out.error = item.name + ": 4 GiB or more, beyond an archive without Zip64";
        return;
    }
    out.size = static_cast<std::uint32_t>(data.size());
    out.crc = crc_of(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    if (deflater.deflate(data, out.bytes)) {
        out.method = 8;
    } else {
        out.method = 0;
        // Assigning also discards whatever a failed attempt left in out.bytes.
        out.bytes = std::move(data);
    }
}

// Collects small writes into blocks of about 1 MiB. The last block reaches the file only through
// flush(), which the caller must call.
class Output {
public:
    explicit Output(platform::file_ptr f) : f_(std::move(f)) {}
    bool write(const std::string& s)
    {
        // Counts bytes still in the buffer as well, so offset() is the archive position of the
        // next write.
        offset_ += s.size();
        buffer_ += s;
        return buffer_.size() < (1u << 20) || flush();
    }
    bool flush()
    {
        std::uint32_t put = 0;
        // A short write counts as failure. The cast to 32 bits holds because write_zip keeps the
        // whole archive under 4 GiB.
        bool ok = buffer_.empty() || (f_->write(buffer_.data(), static_cast<std::uint32_t>(buffer_.size()), put) &&
                                      put == buffer_.size());
        buffer_.clear();
        return ok;
    }
    std::uint64_t offset() const { return offset_; }
    platform::File& file() { return *f_; }

private:
    platform::file_ptr f_;
    std::string buffer_;
    std::uint64_t offset_ = 0;
};

} // namespace

// Keep the levels named here in step with those Deflater passes to its library.
const char* compressor_name()
{
#if defined(PATCHKIT_LIBDEFLATE)
    return "libdeflate level 12";
#elif defined(PATCHKIT_ZLIB)
    return "zlib level 9";
#else
    return "none (stored)";
#endif
}

// Takes items by value because it sorts them. Totals are added to stats without resetting it, and
// error is set whenever the result is false.
bool write_zip(const std::string& path, std::vector<zip_item_t> items, unsigned threads, pack_stats_t& stats,
               std::string& error)
{
    // Compares bytes, independent of locale. A name sorts ahead of longer names that begin with
    // it, so a folder precedes its contents.
    std::sort(items.begin(), items.end(), [](const zip_item_t& a, const zip_item_t& b) { return a.name < b.name; });
    // Checked before the open, so that too many entries do not cost an existing file at path its
    // contents.
    if (items.size() > 65535) {
        error = "more than 65535 entries, beyond an archive without Zip64";
        return false;
    }
    platform::file_ptr f = platform::files().open(path, platform::access_write, platform::share_none, platform::create_always);
    if (!f) {
        error = "cannot be created";
        return false;
    }
    Output out(std::move(f));
    std::string central;
    threads = std::max(1u, threads);
    std::vector<Deflater> deflaters(threads);
    for (std::size_t begin = 0; begin < items.size();) {
        // A batch bounded in bytes, so memory stays bounded on large trees.
        std::size_t end = begin;
        std::uint64_t bytes = 0;
        // The first item is admitted whatever its size; otherwise a 300 MiB file would never fit
        // and the outer loop would not advance. After a 200 MiB file, a 100 MiB one waits for the
        // next batch, since 300 exceeds 256.
        while (end < items.size() && end - begin < batch_files && (end == begin || bytes + items[end].size <= batch_bytes))
            bytes += items[end++].size;
        // Sized up front and never resized, so threads can fill different slots without a lock.
        std::vector<packed_t> packed(end - begin);
        // Each fetch_add hands out one index to one thread, so a thread stuck on a large file does
        // not hold up the rest.
        std::atomic<std::size_t> next{begin};
        auto work = [&](Deflater& d) {
            for (std::size_t i; (i = next.fetch_add(1)) < end;)
                pack(items[i], d, packed[i - begin]);
        };
        std::vector<std::thread> pool;
        unsigned n = static_cast<unsigned>(std::min<std::size_t>(threads, end - begin));
        // Starts at 1 because the calling thread does a share of the work itself, with
        // deflaters[0].
        for (unsigned t = 1; t < n; ++t)
            pool.emplace_back(work, std::ref(deflaters[t]));
        work(deflaters[0]);
        // Joining must come before the results are read, and before packed and next go out of
        // scope.
        for (auto& t : pool)
            t.join();
        for (std::size_t i = begin; i < end; ++i) {
            const zip_item_t& item = items[i];
            packed_t& p = packed[i - begin];
            if (!p.error.empty()) {
                error = p.error;
                return false;
            }
            // 30 is the fixed part of a local header. Checking before the write keeps every
            // recorded offset within 32 bits.
            if (out.offset() + 30 + item.name.size() + p.bytes.size() >= 0xFFFFFFFFull) {
                error = "the archive would reach 4 GiB, beyond an archive without Zip64";
                return false;
            }
            std::uint32_t local = static_cast<std::uint32_t>(out.offset());
            // Version 2.0 is needed to unpack deflate, 1.0 for stored data.
            std::uint16_t needed = p.method == 8 ? 20 : 10;
            // The fields a local header and its central record share, from
            // "version needed" to the extra field's length.
            auto shared_fields = [&](std::string& s) {
                put16(s, needed);
                put16(s, 0); // no data descriptor, not encrypted
                put16(s, p.method);
                put16(s, fixed_time);
                put16(s, fixed_date);
                put32(s, p.crc);
                put32(s, static_cast<std::uint32_t>(p.bytes.size()));
                put32(s, p.size);
                put16(s, static_cast<std::uint32_t>(item.name.size()));
                put16(s, 0);
            };
            std::string h;
            put32(h, 0x04034B50);
            shared_fields(h);
            h += item.name;
            if (!out.write(h) || !out.write(p.bytes)) {
                error = "cannot be written";
                return false;
            }
            put32(central, 0x02014B50);
            put16(central, 20); // made by: MS-DOS attributes, 2.0
            shared_fields(central);
            // These three are the comment length, the disk number and the internal attributes.
            put16(central, 0);
            put16(central, 0);
            put16(central, 0);
            // DOS attribute bits: 0x10 marks a directory, 0x20 an ordinary file with the archive
            // bit.
            put32(central, item.folder ? 0x10 : 0x20);
            put32(central, local);
            central += item.name;
            stats.in += p.size;
            stats.out += p.bytes.size();
            if (!item.folder)
                ++(p.method == 8 ? stats.deflated : stats.stored);
        }
        begin = end;
    }
    // Taken before the directory is written, since the end record must point to its start.
    std::uint64_t central_at = out.offset();
    if (central_at + central.size() + 22 >= 0xFFFFFFFFull) {
        error = "the archive would reach 4 GiB, beyond an archive without Zip64";
        return false;
    }
    std::string end;
    put32(end, 0x06054B50);
    put16(end, 0);
    put16(end, 0);
    // The count appears twice, for this disk and for the whole archive; they agree because there
    // is one disk.
    put16(end, static_cast<std::uint32_t>(items.size()));
    put16(end, static_cast<std::uint32_t>(items.size()));
    put32(end, static_cast<std::uint32_t>(central.size()));
    put32(end, static_cast<std::uint32_t>(central_at));
    put16(end, 0);
    // The order matters: the directory, the end record, then our buffer, then the file's own
    // flush. The first failure stops the chain.
    if (!out.write(central) || !out.write(end) || !out.flush() || !out.file().flush()) {
        error = "cannot be written";
        return false;
    }
    return true;
}

} // namespace patchkit::make
