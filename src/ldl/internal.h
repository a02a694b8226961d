// What the reader and the queries share inside ldl/.
#pragma once

#include "ldl/ldl.h"

#include <array>
#include <cstddef>
#include <deque>
#include <string_view>
#include <vector>

namespace ldl_detail {

inline unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

inline bool iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// FNV-1a over the folded bytes; `h` continues a hash over earlier pieces.
inline std::uint32_t ihash(std::string_view s, std::uint32_t h = 2166136261u)
{
    for (unsigned char c : s) {
        h ^= fold(c);
        h *= 16777619u;
    }
    return h;
}

// A vector whose first N elements live inside it, so the short walks of
// ordinary scripts allocate nothing.
template <class T, std::size_t N>
class small_vector {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* data() { return heap_.empty() ? inline_.data() : heap_.data(); }
    const T* data() const { return heap_.empty() ? inline_.data() : heap_.data(); }
    T& operator[](std::size_t i) { return data()[i]; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    T& back() { return data()[size_ - 1]; }
    void push_back(const T& v)
    {
        if (heap_.empty() && size_ < N) {
            inline_[size_++] = v;
            return;
        }
        if (heap_.empty()) {
            heap_.reserve(N * 4);
            heap_.assign(inline_.begin(), inline_.begin() + size_);
        }
        if (heap_.size() > size_)
            heap_[size_] = v;
        else
            heap_.push_back(v);
        ++size_;
    }
    void pop_back() { --size_; }
    void clear() { size_ = 0; }

private:
    std::array<T, N> inline_{};
    std::vector<T> heap_;
    std::size_t size_ = 0;
};

// A set of names (ASCII letters folded) for one walk; open addressing over
// a table that doubles, so visiting a name costs no allocation of its own.
class name_set {
public:
    // True when the name was not in the set and has been added.
    bool insert(std::string_view name, std::uint32_t hash);

private:
    struct slot_t {
        const char* data = nullptr;
        std::uint32_t size = 0;
        std::uint32_t hash = 0;
    };
    static constexpr std::size_t inline_slots = 128;
    slot_t* slots() { return heap_.empty() ? inline_.data() : heap_.data(); }
    void grow();
    std::array<slot_t, inline_slots> inline_{};
    std::vector<slot_t> heap_;
    std::size_t count_ = 0;
    std::size_t capacity_ = inline_slots;
};

} // namespace ldl_detail

struct ldl_t::store_t {
    std::deque<ldl_block_t> blocks;
    std::deque<ldl_attr_t> attrs;
    std::deque<ldl_template_t> templates;
    // Block index by full name, holding the newest block of each name (the
    // only one a lookup by full name can return), so that blocks sharing a
    // name (nameless blocks take their parent's) make no chain longer. It
    // grows with the script so a lookup stays short whatever the names are.
    std::vector<ldl_block_t*> index;
    std::size_t index_count = 0;
    // Children by parent and short name, the newest of each, for the parts
    // of dotted names.
    std::vector<ldl_block_t*> child_index;
    std::size_t child_count = 0;
    // Attribute table by (block, name).
    std::vector<ldl_attr_t*> attr_index;
    std::size_t attr_count = 0;
    std::size_t total_text = 0;
    std::array<bool, 256> lead{};
    // Index entries looked at, for the tests that keep lookups short.
    mutable std::uint64_t probes = 0;

    // The newest block whose full name is `a` + `b` + `c`.
    ldl_block_t* find(std::string_view a, std::string_view b = {}, std::string_view c = {}) const;
    // The newest child of `parent` (a top-level block for none) with that
    // short name.
    ldl_block_t* find_child(const ldl_block_t* parent, std::string_view name) const;
    // Enters a new block in both tables.
    void add(ldl_block_t* b);
    const ldl_attr_t* find_attr(const ldl_block_t* block, std::string_view name, std::uint32_t hash) const;
};

namespace ldl_detail {
// Whether `full` is a + b + c, ASCII letters folded.
inline bool iequal3(std::string_view full, std::string_view a, std::string_view b, std::string_view c)
{
    return full.size() == a.size() + b.size() + c.size() && iequal(full.substr(0, a.size()), a) &&
           iequal(full.substr(a.size(), b.size()), b) && iequal(full.substr(a.size() + b.size()), c);
}

inline std::uint32_t child_hash(const ldl_block_t* parent, std::uint32_t name_hash)
{
    return name_hash ^ (parent ? (parent->order + 1) * 2654435761u : 0);
}
} // namespace ldl_detail

inline ldl_block_t* ldl_t::store_t::find(std::string_view a, std::string_view b, std::string_view c) const
{
    if (index.empty())
        return nullptr;
    std::uint32_t h = ldl_detail::ihash(c, ldl_detail::ihash(b, ldl_detail::ihash(a)));
    for (ldl_block_t* blk = index[h & (index.size() - 1)]; blk; blk = blk->index_next)
        if (++probes, blk->full_hash == h && ldl_detail::iequal3(blk->full_name, a, b, c))
            return blk;
    return nullptr;
}

namespace ldl_detail {
inline std::uint32_t attr_slot_hash(const ldl_block_t* block, std::uint32_t name_hash)
{
    return name_hash ^ (block->order * 2654435761u);
}
} // namespace ldl_detail
