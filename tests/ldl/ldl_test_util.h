// Small helpers for the script tests: files in a temporary directory, and
// answers as optional strings.
#pragma once

#include "ldl/ldl.h"
#include "test_support.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ldl_test {

inline std::optional<std::string> opt(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

// A directory of script files and the script opened from one of them.
struct Scripts {
    testing_support::TempDir dir;
    ldl_ptr script;

    std::string write(const std::string& name, const std::string& text) { return dir.write(name, text); }
    const ldl_t* open(const std::string& name = "main.ldl")
    {
        script.reset(ldl_open((dir / name).c_str()));
        return script.get();
    }
    const ldl_t* open_text(const std::string& text)
    {
        write("main.ldl", text);
        return open();
    }
    const ldl_block_t* block(const char* path) const { return ldl_find_block(script.get(), path); }
    std::optional<std::string> get(const char* path, const char* attr) const
    {
        return opt(ldl_get_attr(block(path), attr));
    }
};

inline std::vector<std::string> child_names(const ldl_block_t* b)
{
    std::vector<std::string> out;
    ldl_for_each_child(
        b,
        [](const ldl_block_t* c, void* ctx) -> std::uint32_t {
            static_cast<std::vector<std::string>*>(ctx)->push_back(ldl_full_name(c));
            return 1;
        },
        &out);
    return out;
}

inline std::vector<std::string> attr_names(const ldl_block_t* b)
{
    std::vector<std::string> out;
    ldl_for_each_attr(
        b,
        [](const ldl_attr_t* a, void* ctx) -> std::uint32_t {
            static_cast<std::vector<std::string>*>(ctx)->push_back(std::string(a->name) + "=" + std::string(a->value));
            return 1;
        },
        &out);
    return out;
}

// The number of blocks and the depth of the deepest one (top-level blocks
// are at depth 1), walked without recursion.
struct shape_t {
    std::size_t blocks = 0;
    std::size_t depth = 0;
};

inline shape_t shape(const ldl_t* script)
{
    shape_t out;
    std::vector<std::pair<const ldl_block_t*, std::size_t>> todo;
    for (const ldl_block_t* b = script->top_level; b; b = b->next_sibling)
        todo.push_back({b, 1});
    while (!todo.empty()) {
        auto [b, depth] = todo.back();
        todo.pop_back();
        ++out.blocks;
        out.depth = std::max(out.depth, depth);
        for (const ldl_block_t* c = b->children; c; c = c->next_sibling)
            todo.push_back({c, depth + 1});
    }
    return out;
}

} // namespace ldl_test
