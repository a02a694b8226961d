// patchkit make's archive: the form the patcher's walk reads front to back
// (sizes and CRC in each local header, no data descriptors, no Zip64),
// sorted, each file dated by NEW's file and everything else by one fixed
// date, so that the same trees give the same bytes.
// Small files are read whole and compressed several at a time; a large
// file is streamed through the compressor in pieces, so memory stays
// bounded whatever the sizes. Entries are written in order.
#include "make.h"

#include "platform/files.h"
#include "platform/time.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#if defined(PATCHKIT_LIBDEFLATE)
#include <libdeflate.h>
#endif
#if defined(PATCHKIT_ZLIB)
#include <zlib.h>
#endif

namespace patchkit::make {
namespace {

// 1980-01-01 00:00:00, the first moment the DOS format holds; and its last.
constexpr dos_stamp_t first_stamp{}, last_stamp{static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31),
                                              static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29)};
// Files up to this size are read whole, several at a time, in batches of
// at most batch_bytes; a larger file is streamed in pieces of piece_bytes,
// one piece per thread at a time.
constexpr std::uint64_t whole_file_bytes = 16u << 20;
constexpr std::uint64_t batch_bytes = 64u << 20;
constexpr std::size_t batch_files = 4096;
constexpr std::uint32_t piece_bytes = 4u << 20;
// The deflate window: each piece is compressed with the bytes before it as
// its dictionary, so cutting the stream costs next to nothing.
constexpr std::uint32_t window_bytes = 32u << 10;
// An offset or size field of 0xFFFFFFFF stands for a Zip64 value, which the
// patcher's walk refuses.
constexpr std::uint64_t field_limit = 0xFFFFFFFFull;

std::uint32_t crc_of(std::uint32_t crc, const unsigned char* p, std::size_t n)
{
#if defined(PATCHKIT_LIBDEFLATE)
    return libdeflate_crc32(crc, p, n);
#elif defined(PATCHKIT_ZLIB)
    return static_cast<std::uint32_t>(crc32_z(crc, p, n));
#else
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
    std::uint32_t c = ~crc;
    for (std::size_t i = 0; i < n; ++i)
        c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
#endif
}

// One thread's compressor for whole files; an empty result means "store".
class Deflater {
public:
#if defined(PATCHKIT_LIBDEFLATE)
    Deflater() : c_(libdeflate_alloc_compressor(12)) {}
    ~Deflater() { libdeflate_free_compressor(c_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    bool deflate(const std::string& in, std::string& out)
    {
        if (!c_ || in.empty())
            return false;
        // Only a result smaller than the input is worth keeping.
        out.resize(in.size() - 1);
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

// One thread's compressor for the pieces of a streamed file. A piece ends
// with a sync flush (on a byte boundary, the stream not finished), so the
// pieces one after the other, then an empty final block, are one deflate
// stream.
class PieceDeflater {
public:
#if defined(PATCHKIT_ZLIB)
    PieceDeflater() { ready_ = deflateInit2(&z_, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~PieceDeflater()
    {
        if (ready_)
            deflateEnd(&z_);
    }
    PieceDeflater(const PieceDeflater&) = delete;
    PieceDeflater& operator=(const PieceDeflater&) = delete;
    static constexpr bool available = true;
    bool deflate(const unsigned char* dictionary, std::uint32_t dictionary_size, const unsigned char* in,
                 std::uint32_t size, std::string& out)
    {
        if (!ready_ || deflateReset(&z_) != Z_OK ||
            (dictionary_size && deflateSetDictionary(&z_, dictionary, dictionary_size) != Z_OK))
            return false;
        out.resize(deflateBound(&z_, size) + 64);
        z_.next_in = const_cast<Bytef*>(in);
        z_.avail_in = size;
        z_.next_out = reinterpret_cast<Bytef*>(out.data());
        z_.avail_out = static_cast<uInt>(out.size());
        int rc = ::deflate(&z_, Z_SYNC_FLUSH);
        if (rc != Z_OK || z_.avail_in != 0 || z_.avail_out == 0)
            return false;
        out.resize(out.size() - z_.avail_out);
        return true;
    }

private:
    z_stream z_{};
    bool ready_ = false;
#else
    static constexpr bool available = false;
    bool deflate(const unsigned char*, std::uint32_t, const unsigned char*, std::uint32_t, std::string&) { return false; }
#endif
};

// The final block that ends a stream of sync-flushed pieces: fixed
// Huffman codes, the end-of-block code alone.
constexpr char final_empty_block[] = {0x03, 0x00};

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

bool streamed(const zip_item_t& item) { return !item.folder && !item.host_path.empty() && item.size > whole_file_bytes; }

std::string changed(const zip_item_t& item)
{
    return item.name + ": changed while it was packed (the plan saw " + std::to_string(item.size) + " bytes)";
}

// Reads up to `n` bytes; fewer only at the end of the file.
bool read_full(platform::File& f, unsigned char* to, std::uint32_t n, std::uint32_t& got)
{
    got = 0;
    while (got < n) {
        std::uint32_t part = 0;
        if (!f.read(to + got, n - got, part))
            return false;
        if (part == 0)
            break;
        got += part;
    }
    return true;
}

// A small file read whole: no more than the plan saw, so a file grown in
// the meantime cannot take the memory a batch is bounded by.
void pack(const zip_item_t& item, Deflater& deflater, packed_t& out)
{
    std::string data;
    if (item.folder) {
        out = {};
        return;
    }
    if (!item.host_path.empty()) {
        platform::file_ptr f =
            platform::files().open(item.host_path, platform::access_read, platform::share_read, platform::open_existing);
        std::uint32_t got = 0;
        data.resize(static_cast<std::size_t>(item.size) + 1);
        if (!f || !read_full(*f, reinterpret_cast<unsigned char*>(data.data()), static_cast<std::uint32_t>(data.size()), got)) {
            out.error = item.name + ": cannot be read";
            return;
        }
        if (got != item.size) {
            out.error = changed(item);
            return;
        }
        data.resize(got);
    } else {
        data = item.data;
    }
    out.size = static_cast<std::uint32_t>(data.size());
    out.crc = crc_of(0, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    if (deflater.deflate(data, out.bytes)) {
        out.method = 8;
    } else {
        out.method = 0;
        out.bytes = std::move(data);
    }
}

class Output {
public:
    explicit Output(platform::file_ptr f) : f_(std::move(f)) {}
    bool write(const char* p, std::size_t n)
    {
        offset_ += n;
        buffer_.append(p, n);
        return buffer_.size() < (1u << 20) || flush();
    }
    bool write(const std::string& s) { return write(s.data(), s.size()); }
    bool flush()
    {
        std::uint32_t put = 0;
        bool ok = buffer_.empty() || (f_->write(buffer_.data(), static_cast<std::uint32_t>(buffer_.size()), put) &&
                                      put == buffer_.size());
        buffer_.clear();
        return ok;
    }
    // Writes `s` over what lies at `at`, then goes on at `resume`, which
    // becomes the end of the archive.
    bool overwrite(std::uint64_t at, const std::string& s, std::uint64_t resume)
    {
        std::uint32_t put = 0;
        if (!flush() || f_->seek(static_cast<std::int64_t>(at), platform::seek_begin) < 0 ||
            !f_->write(s.data(), static_cast<std::uint32_t>(s.size()), put) || put != s.size() ||
            f_->seek(static_cast<std::int64_t>(resume), platform::seek_begin) < 0)
            return false;
        offset_ = resume;
        return true;
    }
    std::uint64_t offset() const { return offset_; }
    platform::File& file() { return *f_; }

private:
    platform::file_ptr f_;
    std::string buffer_;
    std::uint64_t offset_ = 0;
};

const char* const too_large_archive = "the archive would reach 4 GiB, beyond an archive without Zip64";

// An entry's local header, and its central record with the fields the two share.
struct entry_record_t {
    const zip_item_t& item;
    std::uint16_t method = 0;
    std::uint32_t crc = 0, packed = 0, size = 0, local = 0;
    dos_stamp_t stamp = dos_stamp(item.time);

    void shared_fields(std::string& s) const
    {
        put16(s, method == 8 ? 20 : 10); // version needed
        put16(s, 0);                     // no data descriptor, not encrypted
        put16(s, method);
        put16(s, stamp.time);
        put16(s, stamp.date);
        put32(s, crc);
        put32(s, packed);
        put32(s, size);
        put16(s, static_cast<std::uint32_t>(item.name.size()));
        put16(s, static_cast<std::uint32_t>(item.extra.size()));
    }
    std::string local_header() const
    {
        std::string h;
        put32(h, 0x04034B50);
        shared_fields(h);
        return h + item.name + item.extra;
    }
    void central_record(std::string& central) const
    {
        put32(central, 0x02014B50);
        put16(central, 20); // made by: MS-DOS attributes, 2.0
        shared_fields(central);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, item.folder ? 0x10 : 0x20);
        put32(central, local);
        central += item.name;
        central += item.extra;
    }
};

// A large file through the compressor in pieces: a stand-in local header,
// the compressed pieces in order, then the header with the real sizes and
// CRC. A file that deflate does not shrink is written again, stored, and
// must read the same the second time.
bool stream_entry(Output& out, const zip_item_t& item, std::vector<PieceDeflater>& deflaters, entry_record_t& record,
                  std::string& error)
{
    platform::file_ptr f =
        platform::files().open(item.host_path, platform::access_read, platform::share_read, platform::open_existing);
    if (!f) {
        error = item.name + ": cannot be read";
        return false;
    }
    std::uint64_t data_at = out.offset() + 30 + item.name.size() + item.extra.size();
    if (data_at >= field_limit) {
        error = too_large_archive;
        return false;
    }
    record.local = static_cast<std::uint32_t>(out.offset());
    if (!out.write(record.local_header())) {
        error = "cannot be written";
        return false;
    }
    const std::size_t threads = deflaters.size();
    std::vector<std::vector<unsigned char>> pieces(threads);
    std::vector<std::uint32_t> lengths(threads);
    std::vector<std::string> packed(threads);
    std::vector<char> ok(threads);
    std::vector<unsigned char> window; // the last bytes before this round
    std::uint64_t total = 0, written = 0;
    std::uint32_t crc = 0;
    bool deflating = PieceDeflater::available, end = false;
    for (auto& p : pieces)
        p.resize(piece_bytes);
    while (!end) {
        std::size_t n = 0;
        for (; n < threads && !end; ++n) {
            if (!read_full(*f, pieces[n].data(), piece_bytes, lengths[n])) {
                error = item.name + ": cannot be read";
                return false;
            }
            end = lengths[n] < piece_bytes;
            crc = crc_of(crc, pieces[n].data(), lengths[n]);
            total += lengths[n];
            if (total > item.size) {
                error = changed(item);
                return false;
            }
        }
        if (deflating) {
            // Each piece's dictionary is the end of the piece before it.
            auto work = [&](std::size_t i) {
                const unsigned char* dictionary = nullptr;
                std::uint32_t dictionary_size = 0;
                if (i > 0) {
                    dictionary_size = std::min(window_bytes, lengths[i - 1]);
                    dictionary = pieces[i - 1].data() + lengths[i - 1] - dictionary_size;
                } else if (!window.empty()) {
                    dictionary = window.data();
                    dictionary_size = static_cast<std::uint32_t>(window.size());
                }
                ok[i] = deflaters[i].deflate(dictionary, dictionary_size, pieces[i].data(), lengths[i], packed[i]);
            };
            std::vector<std::thread> pool;
            for (std::size_t i = 1; i < n; ++i)
                pool.emplace_back(work, i);
            work(0);
            for (auto& t : pool)
                t.join();
            for (std::size_t i = 0; i < n; ++i) {
                if (!ok[i]) {
                    error = item.name + ": the compressor failed";
                    return false;
                }
                written += packed[i].size();
                // Past the file's own size it is stored anyway: stop here.
                if (written >= item.size) {
                    deflating = false;
                    break;
                }
                if (!out.write(packed[i])) {
                    error = "cannot be written";
                    return false;
                }
            }
            std::uint32_t last = lengths[n - 1];
            std::uint32_t keep = std::min(window_bytes, last);
            if (keep < window_bytes && n > 1) {
                // A short last piece: the window reaches into the one before.
                window.assign(pieces[n - 2].data() + lengths[n - 2] - (window_bytes - keep), pieces[n - 2].data() + lengths[n - 2]);
                window.insert(window.end(), pieces[n - 1].data(), pieces[n - 1].data() + last);
            } else {
                window.assign(pieces[n - 1].data() + last - keep, pieces[n - 1].data() + last);
            }
            if (window.size() > window_bytes)
                window.erase(window.begin(), window.end() - window_bytes);
            if (!deflating)
                break;
        } else {
            for (std::size_t i = 0; i < n; ++i)
                if (!out.write(reinterpret_cast<const char*>(pieces[i].data()), lengths[i])) {
                    error = "cannot be written";
                    return false;
                }
            written = total;
        }
        if (data_at + written >= field_limit) {
            error = too_large_archive;
            return false;
        }
    }
    if (deflating || !PieceDeflater::available) {
        if (total != item.size) {
            error = changed(item);
            return false;
        }
        if (deflating) {
            if (!out.write(final_empty_block, sizeof final_empty_block)) {
                error = "cannot be written";
                return false;
            }
            written += sizeof final_empty_block;
        }
        if (!deflating || written < total) {
            record.method = deflating ? 8 : 0;
            record.crc = crc;
            record.packed = static_cast<std::uint32_t>(written);
            record.size = static_cast<std::uint32_t>(total);
            if (!out.overwrite(record.local, record.local_header(), data_at + written)) {
                error = "cannot be written";
                return false;
            }
            return true;
        }
    }
    // Deflate did not shrink it: the file again, stored over what was written.
    if (!out.overwrite(record.local, record.local_header(), data_at) || f->seek(0, platform::seek_begin) != 0) {
        error = "cannot be written";
        return false;
    }
    if (data_at + item.size >= field_limit) {
        error = too_large_archive;
        return false;
    }
    std::uint32_t again = 0;
    std::uint64_t copied = 0;
    for (;;) {
        std::uint32_t got = 0;
        if (!read_full(*f, pieces[0].data(), piece_bytes, got)) {
            error = item.name + ": cannot be read";
            return false;
        }
        copied += got;
        if (copied > item.size) {
            error = changed(item);
            return false;
        }
        again = crc_of(again, pieces[0].data(), got);
        if (!out.write(reinterpret_cast<const char*>(pieces[0].data()), got)) {
            error = "cannot be written";
            return false;
        }
        if (got < piece_bytes)
            break;
    }
    if (copied != item.size || (total == item.size && again != crc)) {
        error = changed(item);
        return false;
    }
    record.method = 0;
    record.crc = again;
    record.packed = record.size = static_cast<std::uint32_t>(copied);
    // The stored bytes are at least as long as what deflate wrote before
    // them, so nothing of that is left behind the entry.
    if (!out.overwrite(record.local, record.local_header(), data_at + copied)) {
        error = "cannot be written";
        return false;
    }
    return true;
}

} // namespace

dos_stamp_t dos_stamp(std::uint64_t utc)
{
    using namespace std::chrono;
    if (utc == 0)
        return first_stamp;
    constexpr std::int64_t seconds_per_day = 86400;
    auto secs = static_cast<std::int64_t>(platform::utc_file_time_to_local(utc) / platform::file_time_ticks_per_second);
    std::int64_t rest = secs % seconds_per_day;
    year_month_day day{sys_days{days{secs / seconds_per_day - platform::days_1601_to_1970}}};
    int y = static_cast<int>(day.year());
    if (y < 1980)
        return first_stamp;
    if (y > 1980 + 127)
        return last_stamp;
    return {static_cast<std::uint16_t>(((y - 1980) << 9) | (static_cast<unsigned>(day.month()) << 5) |
                                       static_cast<unsigned>(day.day())),
            static_cast<std::uint16_t>(((rest / 3600) << 11) | (((rest / 60) % 60) << 5) | ((rest % 60) / 2))};
}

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

bool write_zip(const std::string& path, std::vector<zip_item_t> items, unsigned threads, pack_stats_t& stats,
               std::string& error)
{
    std::sort(items.begin(), items.end(), [](const zip_item_t& a, const zip_item_t& b) { return a.name < b.name; });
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
    std::vector<PieceDeflater> piece_deflaters(threads);
    for (std::size_t begin = 0; begin < items.size();) {
        if (streamed(items[begin])) {
            entry_record_t record{items[begin]};
            if (!stream_entry(out, items[begin], piece_deflaters, record, error))
                return false;
            record.central_record(central);
            stats.in += record.size;
            stats.out += record.packed;
            ++(record.method == 8 ? stats.deflated : stats.stored);
            ++begin;
            continue;
        }
        // A batch of small files bounded in bytes, so memory stays bounded
        // on large trees; a file to stream ends it.
        std::size_t end = begin;
        std::uint64_t bytes = 0;
        while (end < items.size() && end - begin < batch_files && !streamed(items[end]) &&
               (end == begin || bytes + items[end].size <= batch_bytes))
            bytes += items[end++].size;
        std::vector<packed_t> packed(end - begin);
        std::atomic<std::size_t> next{begin};
        auto work = [&](Deflater& d) {
            for (std::size_t i; (i = next.fetch_add(1)) < end;)
                pack(items[i], d, packed[i - begin]);
        };
        std::vector<std::thread> pool;
        unsigned n = static_cast<unsigned>(std::min<std::size_t>(threads, end - begin));
        for (unsigned t = 1; t < n; ++t)
            pool.emplace_back(work, std::ref(deflaters[t]));
        work(deflaters[0]);
        for (auto& t : pool)
            t.join();
        for (std::size_t i = begin; i < end; ++i) {
            const zip_item_t& item = items[i];
            packed_t& p = packed[i - begin];
            if (!p.error.empty()) {
                error = p.error;
                return false;
            }
            if (out.offset() + 30 + item.name.size() + item.extra.size() + p.bytes.size() >= field_limit) {
                error = too_large_archive;
                return false;
            }
            entry_record_t record{item, p.method, p.crc, static_cast<std::uint32_t>(p.bytes.size()), p.size,
                                  static_cast<std::uint32_t>(out.offset())};
            if (!out.write(record.local_header()) || !out.write(p.bytes)) {
                error = "cannot be written";
                return false;
            }
            record.central_record(central);
            stats.in += p.size;
            stats.out += p.bytes.size();
            if (!item.folder)
                ++(p.method == 8 ? stats.deflated : stats.stored);
            // Freed as written: the batch's memory is its input once.
            std::string().swap(p.bytes);
        }
        begin = end;
    }
    std::uint64_t central_at = out.offset();
    if (central_at + central.size() + 22 >= field_limit) {
        error = too_large_archive;
        return false;
    }
    std::string end;
    put32(end, 0x06054B50);
    put16(end, 0);
    put16(end, 0);
    put16(end, static_cast<std::uint32_t>(items.size()));
    put16(end, static_cast<std::uint32_t>(items.size()));
    put32(end, static_cast<std::uint32_t>(central.size()));
    put32(end, static_cast<std::uint32_t>(central_at));
    put16(end, 0);
    if (!out.write(central) || !out.write(end) || !out.flush() || !out.file().flush()) {
        error = "cannot be written";
        return false;
    }
    return true;
}

} // namespace patchkit::make
