// Queries over a script, with template resolution.
#include "ldl/internal.h"

#include <atomic>
#include <climits>
#include <string_view>

using namespace ldl_detail;

namespace ldl_detail {

// The set keeps pointers to the names, not copies, so they must outlive it; the walks here pass
// names held in the script's memory.
bool name_set::insert(std::string_view name, std::uint32_t hash)
{
    // Growing before the table is more than half full leaves free slots, so the probe below ends
    // at a match or a gap. The 65th name makes (64 + 1) * 2 = 130 > 128 and doubles the table to
    // 256.
    if ((count_ + 1) * 2 > capacity_)
        grow();
    slot_t* table = slots();
    std::size_t mask = capacity_ - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        slot_t& s = table[i];
        if (!s.data) {
            // Null data marks a free slot, so an empty name without data is stored as "" to count
            // as present.
            s = {name.data() ? name.data() : "", static_cast<std::uint32_t>(name.size()), hash};
            ++count_;
            return true;
        }
        if (s.hash == hash && iequal(std::string_view(s.data, s.size), name))
            return false;
    }
}

void name_set::grow()
{
    std::vector<slot_t> next(capacity_ * 2);
    std::size_t mask = next.size() - 1;
    const slot_t* table = slots();
    // The stored hashes place the entries again under the wider mask. They are known to differ, so
    // finding a gap is enough and no names are compared.
    for (std::size_t k = 0; k < capacity_; ++k) {
        if (!table[k].data)
            continue;
        std::size_t i = table[k].hash & mask;
        while (next[i].data)
            i = (i + 1) & mask;
        next[i] = table[k];
    }
    heap_.swap(next);
    capacity_ = heap_.size();
}

} // namespace ldl_detail

namespace {

using components_t = small_vector<std::string_view, 32>;

struct frame_t {
    const ldl_block_t* block = nullptr;
    const ldl_template_t* position = nullptr;
    std::uint32_t remaining = 0; // index of the first remaining component
    bool child = false;          // a child frame, else a template frame
};

// A depth-first walk with its own stack. For "a.b", where a has no child b but its template t
// does, it starts at a with one component remaining, moves to t with that component still open,
// then finds t.b, which completes the path.
struct walker_t {
    const ldl_block_t* block;
    const ldl_template_t* position;
    std::uint32_t remaining;
    bool children_done = false;
    small_vector<frame_t, 32> stack;

    walker_t(const ldl_block_t* start) : block(start), position(start->templates), remaining(1) {}

    // One step; false when the walker is finished.
    bool step(const ldl_t::store_t& st, const components_t& path)
    {
        // Children come before templates, so a block's own child wins over an inherited one. After
        // a return to this block, children_done keeps the same child from being entered again.
        if (!children_done && remaining < path.size()) {
            if (const ldl_block_t* child = st.find_below(block, path[remaining])) {
                stack.push_back({block, position, remaining, true});
                block = child;
                ++remaining;
                position = child->templates;
                children_done = false;
                return true;
            }
        }
        children_done = true;
        // An empty template entry fails this test just as the end of the list does, so the entries
        // after it are not tried.
        if (position && position->block) {
            stack.push_back({block, position, remaining, false});
            block = position->block;
            position = block->templates;
            children_done = false;
            return true;
        }
        if (stack.empty())
            return false;
        frame_t f = stack.back();
        stack.pop_back();
        block = f.block;
        remaining = f.remaining;
        // A child frame returns to the template entry it had not tried yet; a template frame has
        // used its entry and moves to the next. Its position is non-null because it was pushed
        // from a live entry.
        position = f.child ? f.position : f.position->next;
        children_done = true;
        return true;
    }
};

// Hands every block that the dotted path names, directly or through
// templates, to `yield` in resolution order until it returns false. A
// second walker at half speed stops the walk where templates form a loop.
template <class Yield>
void resolve(const ldl_t* script, std::string_view path, Yield&& yield)
{
    if (!script)
        return;
    const ldl_t::store_t& st = *script->store;
    components_t comps;
    for (std::size_t i = 0;;) {
        std::size_t j = path.find('.', i);
        comps.push_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
        if (j == std::string_view::npos)
            break;
        i = j + 1;
    }
    // The first component is looked up as a full name and is used up by this, which is why a
    // walker starts with remaining at 1.
    const ldl_block_t* start = st.find(comps[0]);
    if (!start)
        return;
    walker_t lead(start), guard(start);
    for (std::uint32_t turn = 1; turn <= ldl_max_walk_turns; ++turn) {
        // Popping a frame can bring the walk back to a block already yielded: a block with one
        // template gives itself, the template, then itself again. Callers have to tolerate such
        // repeats.
        if (lead.remaining == comps.size() && !yield(lead.block))
            return;
        if (!lead.step(st, comps))
            return;
        // The stack is left out of the comparison, since it keeps growing in a loop. A block that
        // is its own template matches the guard after the first step and is yielded once.
        if (lead.block == guard.block && lead.children_done == guard.children_done && lead.position == guard.position)
            return;
        // The guard repeats steps the lead has already made, so it cannot finish first and its
        // result needs no check.
        if (turn % 2 == 0)
            guard.step(st, comps);
    }
}

// The hash must come from the same script's store, because its seed is part of it and find_attr
// compares hashes before names.
const ldl_attr_t* own_attr(const ldl_block_t* block, std::string_view name, std::uint32_t hash)
{
    return block->script->store->find_attr(block, name, hash);
}

// Resolves the full name of `block`, as the queries over a block do; the
// name of a top-level block is its full name already.
template <class Yield>
void resolve_block(const ldl_block_t* block, Yield&& yield)
{
    // The full name's length is kept in 8 bits, so it fits in 255 bytes without a NUL. The path
    // components point into this buffer, which therefore has to last for the whole walk.
    char buf[ldl_max_name];
    resolve(block->script, rec(block)->full_size == block->name.size() ? block->name : full_name(block, buf), yield);
}

std::atomic<const ldl_t*> g_patch_script{nullptr};

// Numbered names: prefix, "_", decimal number.
bool numbered_match(std::string_view name, std::string_view prefix)
{
    // The size test comes first so that reading the character after the prefix stays in range.
    // Prefix "file" takes "File_12" but not "file12"; what follows the "_" is not checked.
    return name.size() > prefix.size() && iequal(name.substr(0, prefix.size()), prefix) && name[prefix.size()] == '_';
}

// The number after the last "_", read as atoi reads it (saturated to 32 bits).
long long name_number(std::string_view name)
{
    // Without a "_", npos + 1 wraps to 0 and the whole name is read. "file_2_10" gives 10, and a
    // name with no digits there gives 0.
    std::size_t u = name.rfind('_');
    std::string_view s = name.substr(u + 1);
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    long long v = 0;
    // Digits stop adding up once v passes INT_MAX, so v stays far inside long long however long
    // the name is; "x_99999999999" stops at 9999999999 and is clamped to 2147483647.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
        if (v <= INT_MAX)
            v = v * 10 + (s[i] - '0');
    v = negative ? -v : v;
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : v;
}

// <0, 0, >0 by number; equal when either name is none or has no "_".
int name_compare(const std::string_view* a, const std::string_view* b)
{
    if (!a || !b || a->find('_') == std::string_view::npos || b->find('_') == std::string_view::npos)
        return 0;
    long long x = name_number(*a), y = name_number(*b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// Keeps the smallest number above the previous one in a single pass, so items may be offered in
// any order. With f_10 and f_2 offered and f_2 as previous, f_10 is the result.
template <class T>
struct numbered_search {
    std::string_view prefix;
    const std::string_view* previous;
    const T* best = nullptr;
    const std::string_view* best_name = nullptr;

    void offer(const T* item, const std::string_view& name)
    {
        if (!numbered_match(name, prefix))
            return;
        // A previous name without "_" compares equal to everything, so nothing is accepted and the
        // numbering ends.
        if (previous && name_compare(&name, previous) <= 0)
            return;
        // On a tie the item offered first stays, which is the earlier in resolution order. Of
        // "f_1" and "f_01" one is returned, and the next call passes over both.
        if (best && name_compare(&name, best_name) >= 0)
            return;
        best = item;
        // Keeps the address of the name, so callers must pass the name inside the record, not a
        // temporary.
        best_name = &name;
    }
};

} // namespace

const ldl_block_t* ldl_find_block(const ldl_t* script, const char* path)
{
    if (!script || !path)
        return nullptr;
    if (const ldl_block_t* b = script->store->find(path))
        return b;
    const ldl_block_t* found = nullptr;
    resolve(script, path, [&](const ldl_block_t* b) {
        found = b;
        return false;
    });
    return found;
}

const char* ldl_get_attr(const ldl_block_t* block, const char* name)
{
    if (!block || !name)
        return nullptr;
    std::string_view n(name);
    std::uint32_t h = block->script->store->hash(n);
    // The block itself is asked first because the walk starts from its name, and the index may
    // hold a newer block under that name, such as a nameless child.
    if (const ldl_attr_t* a = own_attr(block, n, h))
        return a->value.data();
    const ldl_attr_t* found = nullptr;
    resolve_block(block, [&](const ldl_block_t* b) {
        found = own_attr(b, n, h);
        return !found;
    });
    return found ? found->value.data() : nullptr;
}

const char* ldl_block_name(const ldl_block_t* block) { return block ? block->name.data() : nullptr; }

std::string ldl_full_name(const ldl_block_t* block)
{
    if (!block)
        return {};
    char buf[ldl_max_name];
    return std::string(full_name(block, buf));
}

void ldl_for_each_child(const ldl_block_t* block, ldl_block_visitor_t visitor, void* context)
{
    if (!block || !visitor)
        return;
    name_set seen;
    const ldl_t::store_t& st = *block->script->store;
    resolve_block(block, [&](const ldl_block_t* b) {
        // A name is recorded before the visitor runs, so a newer sibling or an earlier block in
        // the walk hides later ones of the same name, and repeated blocks show nothing twice.
        for (const ldl_block_t* c = b->children; c; c = c->next_sibling)
            if (seen.insert(c->name, st.hash(c->name)) && !visitor(c, context))
                return false;
        return true;
    });
}

void ldl_for_each_attr(const ldl_block_t* block, ldl_attr_visitor_t visitor, void* context)
{
    if (!block || !visitor)
        return;
    name_set seen;
    resolve_block(block, [&](const ldl_block_t* b) {
        for (const ldl_attr_t* a = b->attrs; a; a = a->next)
            if (seen.insert(a->name, rec(a)->name_hash) && !visitor(a, context))
                return false;
        return true;
    });
}

const ldl_block_t* ldl_next_numbered_block(const ldl_block_t* block, const ldl_block_t* previous, const char* prefix)
{
    if (!block || !prefix)
        return nullptr;
    numbered_search<ldl_block_t> search{prefix, previous ? &previous->name : nullptr};
    // The visitor returns 1 throughout, as the smallest number may come last; each call thus walks
    // all visible children anew.
    ldl_for_each_child(
        block,
        [](const ldl_block_t* c, void* ctx) -> std::uint32_t {
            static_cast<numbered_search<ldl_block_t>*>(ctx)->offer(c, c->name);
            return 1;
        },
        &search);
    return search.best;
}

const ldl_attr_t* ldl_next_numbered_attr(const ldl_block_t* block, const ldl_attr_t* previous, const char* prefix)
{
    if (!block || !prefix)
        return nullptr;
    numbered_search<ldl_attr_t> search{prefix, previous ? &previous->name : nullptr};
    ldl_for_each_attr(
        block,
        [](const ldl_attr_t* a, void* ctx) -> std::uint32_t {
            static_cast<numbered_search<ldl_attr_t>*>(ctx)->offer(a, a->name);
            return 1;
        },
        &search);
    return search.best;
}

void ldl_set_patch_script(const ldl_t* script) { g_patch_script.store(script); }
const ldl_t* ldl_patch_script() { return g_patch_script.load(); }

const char* global_string(const char* name)
{
    if (!name)
        return nullptr;
    // With no script installed, or no such block, null passes through both calls and the result is
    // null.
    return ldl_get_attr(ldl_find_block(g_patch_script.load(), "global_strings"), name);
}
