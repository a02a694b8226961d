// patchkit make --delta: per changed file, the delta against OLD's file or
// the whole file, whichever ships smaller (docs/delta.md).
#include "make.h"

#include "delta_make.h"
#include "platform/files.h"

#include <algorithm>

#if defined(PATCHKIT_LIBDEFLATE)
#include <libdeflate.h>
#elif defined(PATCHKIT_ZLIB)
#include <zlib.h>
#endif

namespace patchkit::make {
namespace {

// The span only borrows the string's bytes, so the string must outlive it and stay unchanged while
// it is in use.
std::span<const unsigned char> bytes(const std::string& s)
{
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string extension_of(const std::string& rel)
{
    // A dot in a folder's name does not count: "maps.old\readme" gives an empty text,
    // "maps.old\a.TXT" the folded form of ".TXT". Two files without an extension therefore match
    // each other.
    std::size_t slash = rel.find_last_of('\\');
    std::size_t dot = rel.find_last_of('.');
    return dot == std::string::npos || (slash != std::string::npos && dot < slash) ? std::string() : folded(rel.substr(dot));
}

// The removed file of OLD that an added file may come from: the same
// extension, a size within a factor of 2, the nearest in size.
const tree_file_t* renamed_source(const plan_t& plan, const tree_t& old_tree, const plan_entry_t& e)
{
    const tree_file_t* best = nullptr;
    std::uint64_t best_gap = 0;
    std::string ext = extension_of(e.rel);
    for (const std::string& r : plan.removed) {
        auto it = old_tree.index.find(folded(r));
        if (it == old_tree.index.end())
            continue;
        const tree_file_t& f = old_tree.files[it->second];
        // Both bounds are inclusive: for a new file of 100 bytes, removed files of 50 to 200 bytes
        // qualify, and 49 or 201 do not.
        if (extension_of(f.rel) != ext || f.size * 2 < e.new_size || e.new_size * 2 < f.size)
            continue;
        std::uint64_t gap = f.size > e.new_size ? f.size - e.new_size : e.new_size - f.size;
        // On equal gaps the earlier name in plan.removed stays, so the choice is repeatable.
        // Nothing marks a source as used; several added files may share one.
        if (!best || gap < best_gap) {
            best = &f;
            best_gap = gap;
        }
    }
    return best;
}

} // namespace

std::size_t shipped_size(const std::string& data)
{
#if defined(PATCHKIT_LIBDEFLATE)
    libdeflate_compressor* c = libdeflate_alloc_compressor(12);
    if (!c)
        return data.size();
    // With the output sized to the bound, a result of 0 can only mean failure. Data that does not
    // shrink counts at its full size, as it would when stored.
    std::string out(libdeflate_deflate_compress_bound(c, data.size()), '\0');
    std::size_t n = libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size());
    libdeflate_free_compressor(c);
    return n && n < data.size() ? n : data.size();
#elif defined(PATCHKIT_ZLIB)
    z_stream z{};
    // The negative window size asks for raw deflate, the form ZIP entries hold, without zlib's
    // header and checksum.
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return data.size();
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // The buffer has deflateBound's size, so this one call can finish the stream. Any result but
    // Z_STREAM_END counts as no compression.
    int rc = ::deflate(&z, Z_FINISH);
    std::size_t n = z.total_out;
    deflateEnd(&z);
    return rc == Z_STREAM_END && n < data.size() ? n : data.size();
#else
    return data.size();
#endif
}

bool can_make_deltas() { return delta_make::have_matcher(); }

void choose_deltas(plan_t& plan, const tree_t& old_tree, const tree_t& new_tree, std::vector<std::string>& notes)
{
    std::size_t too_large = 0;
    for (plan_entry_t& e : plan.entries) {
        const tree_file_t* old_file = nullptr;
        if (!e.added) {
            auto it = old_tree.index.find(folded(e.rel));
            if (it != old_tree.index.end())
                old_file = &old_tree.files[it->second];
        } else {
            old_file = renamed_source(plan, old_tree, e);
        }
        if (!old_file || old_file->size == 0 || e.new_size == 0)
            continue;
        if (!delta_make::fits(old_file->size, e.new_size) || e.new_size > archive::delta::new_size_limit) {
            ++too_large;
            continue;
        }
        std::string old_bytes, new_bytes;
        // A file that cannot be read here is no error: its entry keeps an empty delta and ships
        // whole. The at() needs the same NEW tree that the plan was made from.
        if (!platform::read_whole_file(old_file->path, old_bytes) ||
            !platform::read_whole_file(new_tree.files[new_tree.index.at(folded(e.rel))].path, new_bytes))
            continue;
        std::string delta = delta_make::make_delta(bytes(old_bytes), bytes(new_bytes));
        e.delta_packed = shipped_size(delta);
        e.whole_packed = shipped_size(new_bytes);
        // Both sizes stay in the entry even when the whole file wins, which a tie also decides.
        if (e.delta_packed < e.whole_packed) {
            e.delta = std::move(delta);
            e.delta_from = old_file->rel;
        }
    }
    if (too_large)
        notes.push_back(std::to_string(too_large) + " file(s) too large for a delta within 1 GiB ship whole");
    // The deltas change make_plan's count: top_copies skips their entries, and each needs a
    // directive of its own. Three changed files below one folder, one of them a delta, make 1 + 1
    // = 2; if all three are deltas, the folder's copy goes and the count is 3.
    plan.directives = top_copies(plan).size() +
                      std::count_if(plan.entries.begin(), plan.entries.end(), [](const plan_entry_t& e) {
                          return !e.delta.empty();
                      });
}

} // namespace patchkit::make
