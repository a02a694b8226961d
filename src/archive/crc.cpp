// CRC-32 as ZIP uses it, a word at a time: slicing by 8 everywhere, and a
// carry-less multiply fold on processors that have one. Both give the
// byte-wise definition's result for every length and alignment.
#include "archive/internal.h"

#include "platform/files.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <new>
#include <vector>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define ARCHIVE_HAVE_CLMUL 1
#include <immintrin.h>
#endif

// load32 must put the byte at p[0] into the low eight bits, because the reflected register uses up
// its low byte first. With the other byte order each table lookup would be paired with the wrong
// byte.
static_assert(std::endian::native == std::endian::little, "the word loads assume a little-endian machine");

namespace archive {
namespace {

// The flag guards no other data and both paths give the same CRC, so a relaxed load in update_crc
// is enough: a late view of a change alters speed, not results.
std::atomic<bool> portable_only{false};

// memcpy keeps the load defined for any alignment and any underlying type.
inline std::uint32_t load32(const std::uint8_t* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Takes the tail that slice16 leaves, at most 7 bytes. The register goes in and out raw, neither
// preset nor inverted.
std::uint32_t reflected_bytes(std::uint32_t r, const std::uint8_t* p, std::size_t n, const std::uint32_t* t)
{
    while (n--)
        r = (r >> 8) ^ t[(r ^ *p++) & 0xFF];
    return r;
}

// Sixteen bytes a step through sixteen tables: the lookups of one step are
// independent of each other, so they overlap in the processor.
std::uint32_t slice16(std::uint32_t r, const std::uint8_t* p, std::size_t n, const crc_table_t& t)
{
    // Single bytes until p is a multiple of 4 or the input runs out. Coming from braid5 the
    // pointer is already aligned and this loop does nothing.
    while (n && (reinterpret_cast<std::uintptr_t>(p) & 3)) {
        r = (r >> 8) ^ t.entries[(r ^ *p++) & 0xFF];
        --n;
    }
    const auto& s = t.slice;
    while (n >= 16) {
        // The register enters through the first four bytes only. slice[k] carries a byte over k
        // further bytes, so the first of the sixteen, with 15 behind it, uses slice[15] and the
        // last uses slice[0].
        std::uint32_t a = load32(p) ^ r;
        std::uint32_t b = load32(p + 4);
        std::uint32_t c = load32(p + 8);
        std::uint32_t d = load32(p + 12);
        r = s[15][a & 0xFF] ^ s[14][(a >> 8) & 0xFF] ^ s[13][(a >> 16) & 0xFF] ^ s[12][a >> 24] ^
            s[11][b & 0xFF] ^ s[10][(b >> 8) & 0xFF] ^ s[9][(b >> 16) & 0xFF] ^ s[8][b >> 24] ^
            s[7][c & 0xFF] ^ s[6][(c >> 8) & 0xFF] ^ s[5][(c >> 16) & 0xFF] ^ s[4][c >> 24] ^
            s[3][d & 0xFF] ^ s[2][(d >> 8) & 0xFF] ^ s[1][(d >> 16) & 0xFF] ^ s[0][d >> 24];
        p += 16;
        n -= 16;
    }
    // Fewer than 16 bytes are left, so this runs at most once.
    while (n >= 8) {
        std::uint32_t one = load32(p) ^ r;
        std::uint32_t two = load32(p + 4);
        r = s[7][one & 0xFF] ^ s[6][(one >> 8) & 0xFF] ^ s[5][(one >> 16) & 0xFF] ^ s[4][one >> 24] ^
            s[3][two & 0xFF] ^ s[2][(two >> 8) & 0xFF] ^ s[1][(two >> 16) & 0xFF] ^ s[0][two >> 24];
        p += 8;
        n -= 8;
    }
    return reflected_bytes(r, p, n, t.entries);
}

// Five interleaved lanes of 32-bit words: word i goes to lane i mod 5, and
// each lane steps over the other lanes' 16 bytes as if they were zeros
// (slice[19] to slice[16]), so the five table chains run side by side. The
// last round joins the lanes into one value in memory order.
std::uint32_t braid5(std::uint32_t r, const std::uint8_t* p, std::size_t n, const crc_table_t& t)
{
    while (n && (reinterpret_cast<std::uintptr_t>(p) & 3)) {
        r = (r >> 8) ^ t.entries[(r ^ *p++) & 0xFF];
        --n;
    }
    // The joining round below reads 20 bytes unconditionally, so at least one round must exist.
    // From 40 bytes up there are two or more, and the lane loop runs at least once.
    if (n < 40)
        return slice16(r, p, n, t);
    const auto& s = t.slice;
    // Moves a lane's word 20 bytes on: its own four and the 16 of the other lanes. The word's
    // first byte has 19 bytes behind it, hence slice[19].
    auto skip = [&s](std::uint32_t x) {
        return s[19][x & 0xFF] ^ s[18][(x >> 8) & 0xFF] ^ s[17][(x >> 16) & 0xFF] ^ s[16][x >> 24];
    };
    // Moves a word over its own four bytes only, for the joining round, where the words follow one
    // another in a single chain.
    auto step = [&s](std::uint32_t x) {
        return s[3][x & 0xFF] ^ s[2][(x >> 8) & 0xFF] ^ s[1][(x >> 16) & 0xFF] ^ s[0][x >> 24];
    };
    // With n = 67 there are 3 rounds: the loop takes two (40 bytes), the join takes the third (20
    // bytes), and slice16 gets the last 7.
    std::size_t rounds = n / 20;
    std::uint32_t c0 = r, c1 = 0, c2 = 0, c3 = 0, c4 = 0;
    for (std::size_t i = 1; i < rounds; ++i) {
        c0 = skip(c0 ^ load32(p));
        c1 = skip(c1 ^ load32(p + 4));
        c2 = skip(c2 ^ load32(p + 8));
        c3 = skip(c3 ^ load32(p + 12));
        c4 = skip(c4 ^ load32(p + 16));
        p += 20;
    }
    // Each lane's value belongs at its own word's position, so c1 is mixed in only when the chain
    // reaches p + 4, c2 at p + 8, and so on. Joining them earlier would give a different CRC.
    r = step(c0 ^ load32(p));
    r = step(r ^ c1 ^ load32(p + 4));
    r = step(r ^ c2 ^ load32(p + 8));
    r = step(r ^ c3 ^ load32(p + 12));
    r = step(r ^ c4 ^ load32(p + 16));
    p += 20;
    return slice16(r, p, n - rounds * 20, t);
}

#ifdef ARCHIVE_HAVE_CLMUL
// Folds 64 bytes at a time with carry-less multiplies by x^(k) mod P, then
// reduces to 32 bits (Barrett). `n` is at least 64 and a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t clmul_fold(std::uint32_t r, const std::uint8_t* p, std::size_t n)
{
    // _mm_load_si128 needs a 16-byte aligned address, hence the alignas here; the input has no
    // such guarantee and goes through the unaligned loads.
    alignas(16) static const std::uint64_t k1k2[2] = {0x0154442bd4ULL, 0x01c6e41596ULL};
    alignas(16) static const std::uint64_t k3k4[2] = {0x01751997d0ULL, 0x00ccaa009eULL};
    alignas(16) static const std::uint64_t k5k0[2] = {0x0163cd6124ULL, 0};
    alignas(16) static const std::uint64_t poly[2] = {0x01db710641ULL, 0x01f7011641ULL};

    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x00));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x10));
    __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x20));
    __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x30));
    // The incoming register is mixed into the first four bytes of the data, as in the table
    // versions.
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(r)));
    __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    p += 64;
    n -= 64;
    // Each of the four accumulators moves 64 bytes ahead per round: its low half is multiplied by
    // the low constant (0x00), its high half by the high one (0x11), and both products are mixed
    // with the block found there.
    while (n >= 64) {
        __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        __m128i x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
        __m128i x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
        __m128i x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
        x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
        x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x00)));
        x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x10)));
        x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x20)));
        x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x30)));
        p += 64;
        n -= 64;
    }
    // The four accumulators become one, earliest first: x1 is carried 16 bytes ahead into x2, that
    // result into x3, then into x4. The order is that of the data and cannot be changed.
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x2), x5);
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x3), x5);
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x4), x5);
    // Takes the blocks short of another 64. For 112 bytes, 64 were loaded at the start and three
    // rounds run here.
    while (n >= 16) {
        x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x2), x5);
        p += 16;
        n -= 16;
    }
    // 128 bits to 64, then Barrett reduction to 32.
    x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
    // Keeps the low 32 bits of each 64-bit half, so that the multiplies that follow see only
    // those.
    __m128i x3m = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_srli_si128(x1, 8);
    x1 = _mm_xor_si128(x1, x2);
    x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, x3m);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
    x2 = _mm_and_si128(x1, x3m);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
    x2 = _mm_and_si128(x2, x3m);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    // The remainder ends up in the second 32-bit word, not the lowest.
    return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

// Both features are tested because clmul_fold is compiled for both; running it on a processor
// lacking either would be an illegal instruction. The local static makes the test once, also when
// threads race to it.
bool clmul_available()
{
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    }();
    return available;
}
#endif

} // namespace

// Bit 0 goes to bit 31 and so on: 0x04C11DB7 becomes 0xEDB88320, the form a right-shifting CRC
// needs.
std::uint32_t reverse_bits32(std::uint32_t value)
{
    std::uint32_t out = 0;
    for (int i = 0; i < 32; ++i) {
        out = (out << 1) | (value & 1);
        value >>= 1;
    }
    return out;
}

// Returns a table the caller owns, or null when memory runs out. The byte order chosen here is
// stored in the table, and update_crc follows it.
crc_table_t* make_crc_table(std::uint32_t polynomial, std::uint32_t msb_first)
{
    std::unique_ptr<crc_table_t> t;
    try {
        t = std::make_unique<crc_table_t>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    t->msb_first = msb_first;
    if (msb_first) {
        // Entry 1 shows the steps: 0x01000000 is shifted seven times to 0x80000000, and the eighth
        // step leaves the polynomial itself. The slice tables are not filled on this path, as
        // update_crc does not use them for it.
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t v = i << 24;
            for (int k = 0; k < 8; ++k)
                v = (v & 0x80000000u) ? (v << 1) ^ polynomial : v << 1;
            t->entries[i] = v;
        }
        t->zip_polynomial = false;
        return t.release();
    }
    std::uint32_t rp = reverse_bits32(polynomial);
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t v = i;
        for (int k = 0; k < 8; ++k)
            v = (v & 1) ? (v >> 1) ^ rp : v >> 1;
        t->entries[i] = v;
    }
    std::memcpy(t->slice[0], t->entries, sizeof t->entries);
    // Each table is the one before it carried over one more zero byte, so they must be built in
    // rising order. Twenty are needed because braid5 reaches slice[19].
    for (int k = 1; k < 20; ++k)
        for (int i = 0; i < 256; ++i)
            t->slice[k][i] = (t->slice[k - 1][i] >> 8) ^ t->entries[t->slice[k - 1][i] & 0xFF];
    // Compared in the unreflected form the caller passes. It gates clmul_fold, whose constants
    // hold for this one polynomial.
    t->zip_polynomial = polynomial == 0x04C11DB7u;
    return t.release();
}

// Works on the raw register, so a long input can be fed in pieces by passing each result back in.
// For a ZIP CRC-32 the caller starts at 0xFFFFFFFF and inverts at the end. A null table or data,
// or a count of zero or less, returns the register unchanged.
std::uint32_t update_crc(std::uint32_t running, const void* data, std::int32_t count, const crc_table_t* table)
{
    if (!table || !data || count <= 0)
        return running;
    auto p = static_cast<const std::uint8_t*>(data);
    std::size_t n = static_cast<std::size_t>(count);
    if (table->msb_first) {
        // Nothing in the patcher uses this order; the plain step is enough.
        while (n--)
            running = (running << 8) ^ table->entries[((running >> 24) ^ *p++) & 0xFF];
        return running;
    }
#ifdef ARCHIVE_HAVE_CLMUL
    if (table->zip_polynomial && n >= 64 && !portable_only.load(std::memory_order_relaxed) && clmul_available()) {
        // Rounds down to a multiple of 16, as clmul_fold requires: 100 bytes give 96 folded and 4
        // left for braid5.
        std::size_t folded = n & ~std::size_t(15);
        running = clmul_fold(running, p, folded);
        p += folded;
        n -= folded;
    }
#endif
    return braid5(running, p, n, *table);
}

void free_crc_table(crc_table_t* table) { std::unique_ptr<crc_table_t> owned(table); }

// Names the path taken for a ZIP table and 64 bytes or more; shorter inputs go through the tables
// even when this says clmul.
const char* crc_implementation()
{
#ifdef ARCHIVE_HAVE_CLMUL
    if (!portable_only.load() && clmul_available())
        return "clmul";
#endif
    return "braid5";
}

void set_crc_portable_only(bool portable) { portable_only.store(portable); }

// crc is set only on success, while size grows as the file is read and may hold a partial count
// after a read error. An empty file gives size 0 and CRC 0.
bool file_crc32(std::string_view path, std::uint64_t& size, std::uint32_t& crc)
{
    platform::file_ptr f =
        platform::files().open(path, platform::access_read, platform::share_read | platform::share_write, platform::open_existing);
    crc_table_ptr table(make_crc_table(0x04C11DB7u, 0));
    if (!f || !table)
        return false;
    std::vector<unsigned char> buf(1 << 16);
    std::uint32_t running = 0xFFFFFFFFu;
    size = 0;
    for (;;) {
        std::uint32_t got = 0;
        if (!f->read(buf.data(), static_cast<std::uint32_t>(buf.size()), got))
            return false;
        if (got == 0)
            break;
        running = update_crc(running, buf.data(), static_cast<std::int32_t>(got), table.get());
        size += got;
    }
    crc = ~running;
    return true;
}

} // namespace archive
