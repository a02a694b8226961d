// What the reader and the queries share inside ldl/.
#pragma once

#include "ldl/ldl.h"
#include "platform/nocase.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

// A block as the reader stores it: the record callers see, and behind it
// what the reader keeps of it. Every block of a script is one of these.
struct ldl_block_rec_t : ldl_block_t {
    ldl_block_rec_t* index_next = nullptr; // the next in its chain of the index by full name
    ldl_block_rec_t* child_next = nullptr; // the next in its chain of the table of children
    std::uint32_t full_hash = 0;
    std::uint8_t full_size = 0; // the length of the full name
    std::uint8_t depth = 0;     // 1 at the top level
};

// An attribute as the reader stores it.
struct ldl_attr_rec_t : ldl_attr_t {
    const ldl_block_t* owner = nullptr;
    ldl_attr_rec_t* hash_next = nullptr; // the next in its chain of the table of attributes
    std::uint32_t name_hash = 0;
};

namespace ldl_detail {

// What the reader keeps of a block or an attribute of a script.
inline const ldl_block_rec_t* rec(const ldl_block_t* b) { return static_cast<const ldl_block_rec_t*>(b); }
inline const ldl_attr_rec_t* rec(const ldl_attr_t* a) { return static_cast<const ldl_attr_rec_t*>(a); }

inline bool iequal(std::string_view a, std::string_view b) { return platform::equal_nocase(a, b); }

// Whether `full` is a + b + c, ASCII letters folded.
inline bool iequal3(std::string_view full, std::string_view a, std::string_view b, std::string_view c)
{
    return full.size() == a.size() + b.size() + c.size() && iequal(full.substr(0, a.size()), a) &&
           iequal(full.substr(a.size(), b.size()), b) && iequal(full.substr(a.size() + b.size()), c);
}

// FNV-1a over the folded bytes; `h` continues a hash over earlier pieces
// (a script starts its hashes from a seed of its own).
inline std::uint32_t ihash(std::string_view s, std::uint32_t h)
{
    for (unsigned char c : s) {
        h ^= static_cast<unsigned char>(platform::fold_case(static_cast<char>(c)));
        h *= 16777619u;
    }
    return h;
}

// A record's address folded to 32 bits; the tables mix it further.
inline std::uint32_t ptr_hash(const void* p)
{
    std::uint64_t x = reinterpret_cast<std::uintptr_t>(p);
    return static_cast<std::uint32_t>(x ^ (x >> 32));
}

// The full name of `b`, composed in `out` (room for ldl_max_name bytes):
// the non-empty short names from the top level down, joined by ".".
inline std::string_view full_name(const ldl_block_t* b, char* out)
{
    std::size_t pos = rec(b)->full_size;
    for (const ldl_block_t* p = b; p && pos; p = p->parent) {
        if (p->name.empty())
            continue;
        pos -= p->name.size();
        std::memcpy(out + pos, p->name.data(), p->name.size());
        if (pos)
            out[--pos] = '.';
    }
    return {out, rec(b)->full_size};
}

// The script's memory: records and strings side by side in 64 KiB chunks,
// released all at once with the script. Nothing in it has a destructor.
class arena {
public:
    template <class T>
    T* make()
    {
        static_assert(std::is_trivially_destructible_v<T>);
        return new (allocate(sizeof(T), alignof(T))) T();
    }
    // Room for a string of up to `n` bytes and its NUL; `finish` says how
    // much of it was used and gives the rest back.
    char* begin_string(std::size_t n) { return static_cast<char*>(allocate(n + 1, 1)); }
    std::string_view finish(char* s, std::size_t room, std::size_t used)
    {
        s[used] = '\0';
        if (s + room + 1 == next_)
            next_ = s + used + 1;
        return {s, used};
    }
    // Gives a string back when nothing was taken after it.
    void give_back(std::string_view s)
    {
        if (!s.empty() && s.data() + s.size() + 1 == next_)
            next_ = const_cast<char*>(s.data());
    }
    std::string_view copy(std::string_view s)
    {
        if (s.empty())
            return {"", 0};
        char* p = begin_string(s.size());
        std::memcpy(p, s.data(), s.size());
        return finish(p, s.size(), s.size());
    }
    std::size_t reserved() const { return reserved_; }

private:
    static constexpr std::size_t chunk_size = 64 * 1024;
    void* allocate(std::size_t n, std::size_t align);
    std::vector<std::unique_ptr<char[]>> chunks_;
    char* next_ = nullptr;
    char* end_ = nullptr;
    std::size_t reserved_ = 0;
};

inline void* arena::allocate(std::size_t n, std::size_t align)
{
    std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(next_) + align - 1) & ~(std::uintptr_t(align) - 1);
    if (next_ && at + n <= reinterpret_cast<std::uintptr_t>(end_)) {
        next_ = reinterpret_cast<char*>(at + n);
        return reinterpret_cast<void*>(at);
    }
    if (n > chunk_size / 4) {
        // A large string gets a chunk of its own; the current one goes on.
        chunks_.emplace_back(new char[n]);
        reserved_ += n;
        return chunks_.back().get();
    }
    chunks_.emplace_back(new char[chunk_size]);
    reserved_ += chunk_size;
    next_ = chunks_.back().get() + n;
    end_ = chunks_.back().get() + chunk_size;
    return chunks_.back().get();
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

// A hash table of records chained through their `Next` member, each key in
// it once. It doubles before it holds twice as many records as chains;
// records move chain by chain, as the order within a chain means nothing.
template <class T, T* T::*Next>
class chained_table {
public:
    T* head(std::uint32_t h) const { return slots_.empty() ? nullptr : slots_[slot(h, shift_)]; }
    std::size_t count() const { return count_; }
    std::size_t bytes() const { return slots_.capacity() * sizeof(T*); }

    // Puts `r` at the head of its chain, in place of a record that `same`
    // takes for the same key. `hash` gives any record's hash.
    template <class Hash, class Same>
    void enter(T* r, std::uint32_t h, Hash hash, Same same, std::uint64_t& probes)
    {
        if (count_ + 1 > slots_.size() * 2) {
            std::vector<T*> grown(slots_.empty() ? 128 : slots_.size() * 2, nullptr);
            int shift = slots_.empty() ? 32 - 7 : shift_ - 1;
            for (T* chain : slots_)
                while (chain) {
                    T* e = chain;
                    chain = e->*Next;
                    T*& head = grown[slot(hash(e), shift)];
                    e->*Next = head;
                    head = e;
                }
            slots_.swap(grown);
            shift_ = shift;
        }
        T** link = &slots_[slot(h, shift_)];
        for (T* e = *link; e; link = &(e->*Next), e = e->*Next) {
            ++probes;
            if (same(e)) {
                r->*Next = e->*Next;
                e->*Next = nullptr;
                *link = r;
                return;
            }
        }
        T*& head = slots_[slot(h, shift_)];
        r->*Next = head;
        head = r;
        ++count_;
    }

private:
    // FNV-1a carries each byte only into the bits above it, so names that
    // differ in their last digits share low bits: a chain is chosen by the
    // high bits of the hash times the golden ratio, which all bits reach.
    static std::size_t slot(std::uint32_t h, int shift) { return (h * 0x9E3779B9u) >> shift; }

    std::vector<T*> slots_;
    int shift_ = 32; // 32 less the bits of the slot count
    std::size_t count_ = 0;
};

} // namespace ldl_detail

struct ldl_t::store_t {
    ldl_detail::arena memory;
    std::uint32_t seed = 2166136261u;
    // Block index by full name, holding the newest block of each name (the
    // only one a lookup by full name can return), so that blocks sharing a
    // name (nameless blocks take their parent's) make no chain longer.
    ldl_detail::chained_table<ldl_block_rec_t, &ldl_block_rec_t::index_next> index;
    // Children by parent and short name, the newest of each, for the parts
    // of dotted names.
    ldl_detail::chained_table<ldl_block_rec_t, &ldl_block_rec_t::child_next> children;
    // Attributes by block and name.
    ldl_detail::chained_table<ldl_attr_rec_t, &ldl_attr_rec_t::hash_next> attrs;
    std::size_t block_count = 0;
    std::size_t total_text = 0;
    std::array<bool, 256> lead{};
    // Table entries that reading looked at, for the tests that keep lookups
    // short. Queries count nothing: two threads may query one script.
    std::uint64_t probes = 0;

    std::uint32_t hash(std::string_view s) const { return ldl_detail::ihash(s, seed); }
    std::uint32_t child_hash(const ldl_block_t* parent, std::string_view name) const
    {
        return hash(name) ^ ldl_detail::ptr_hash(parent);
    }
    static std::uint32_t attr_hash(const ldl_block_t* block, std::uint32_t name_hash)
    {
        return name_hash ^ ldl_detail::ptr_hash(block);
    }

    // The newest block whose full name is `a`; `seen` counts the entries
    // looked at.
    ldl_block_rec_t* find(std::string_view a, std::uint64_t* seen = nullptr) const
    {
        return find_hashed(hash(a), a, {}, {}, seen);
    }
    // The newest block whose full name is the full name of `base`, ".", and
    // `name`.
    ldl_block_rec_t* find_below(const ldl_block_t* base, std::string_view name, std::uint64_t* seen = nullptr) const;
    // The newest child of `parent` (a top-level block for none) with that
    // short name; for the reader only.
    ldl_block_rec_t* find_child(const ldl_block_t* parent, std::string_view name)
    {
        for (ldl_block_rec_t* b = children.head(child_hash(parent, name)); b; b = b->child_next)
            if (++probes, b->parent == parent && ldl_detail::iequal(b->name, name))
                return b;
        return nullptr;
    }
    const ldl_attr_rec_t* find_attr(const ldl_block_t* block, std::string_view name, std::uint32_t name_hash,
                                    std::uint64_t* seen = nullptr) const
    {
        std::uint64_t n = 0;
        const ldl_attr_rec_t* a = attrs.head(attr_hash(block, name_hash));
        for (; a; a = a->hash_next)
            if (++n, a->owner == block && a->name_hash == name_hash && ldl_detail::iequal(a->name, name))
                break;
        if (seen)
            *seen += n;
        return a;
    }
    // Enters a new block in the index and the table of children.
    void add(ldl_block_rec_t* b);
    // Bytes held: the records and strings, and the tables.
    std::size_t bytes() const { return memory.reserved() + index.bytes() + children.bytes() + attrs.bytes(); }

private:
    ldl_block_rec_t* find_hashed(std::uint32_t h, std::string_view a, std::string_view b, std::string_view c,
                             std::uint64_t* seen) const;
};
