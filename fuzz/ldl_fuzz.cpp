// The script reader and the queries on any input. The input is cut at NUL
// bytes into up to four files (language.ldl, b.ldl, c.ldl, d.ldl) so that
// imports, merges and templates across files are reached too.
// fuzz-libs: ldl platform
#include "ldl/ldl.h"

#include "platform/files.h"
#include "platform/system.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

const char* const names[] = {"language.ldl", "b.ldl", "c.ldl", "d.ldl"};

const std::string& work_dir()
{
    static const std::string dir = [] {
        std::string base = platform::sys().temp_path();
        for (int i = 0;; ++i) {
            std::string d = base + "ldl-fuzz-" + std::to_string(platform::sys().tick_count()) + "-" +
                            std::to_string(std::rand()) + "-" + std::to_string(i);
            if (platform::files().create_directory(d))
                return d;
        }
    }();
    return dir;
}

void cleanup()
{
    for (const char* n : names)
        platform::files().delete_file(work_dir() + "\\" + n);
    platform::files().remove_directory(work_dir());
}

std::uint32_t count_child(const ldl_block_t*, void* ctx)
{
    return ++*static_cast<unsigned*>(ctx) < 1000;
}
std::uint32_t count_attr(const ldl_attr_t*, void* ctx) { return ++*static_cast<unsigned*>(ctx) < 1000; }

// The text before the first "_" of a name, as a numbered prefix.
std::string prefix_of(std::string_view name) { return std::string(name.substr(0, name.find('_'))); }

// Visits at most `budget` blocks in all, so the depth of the recursion is
// bounded too, however deep the script nests.
void exercise(const ldl_t* script, const ldl_block_t* b, unsigned& budget)
{
    for (; b && budget; b = b->next_sibling) {
        --budget;
        std::string full = ldl_full_name(b);
        (void)ldl_find_block(script, full.c_str());
        (void)ldl_get_attr(b, "file");
        (void)ldl_get_attr(b, "language_0");
        (void)ldl_block_name(b);
        for (const ldl_attr_t* a = b->attrs; a; a = a->next)
            (void)ldl_get_attr(b, std::string(a->name).c_str());
        unsigned n = 0;
        ldl_for_each_child(b, count_child, &n);
        ldl_for_each_attr(b, count_attr, &n);
        if (b->children) {
            std::string p = prefix_of(b->children->name);
            const ldl_block_t* c = nullptr;
            for (int i = 0; i < 64 && (c = ldl_next_numbered_block(b, c, p.c_str())); ++i) {
            }
            std::string path = full + "." + std::string(b->children->name);
            (void)ldl_find_block(script, path.c_str());
        }
        if (b->attrs) {
            std::string p = prefix_of(b->attrs->name);
            const ldl_attr_t* a = nullptr;
            for (int i = 0; i < 64 && (a = ldl_next_numbered_attr(b, a, p.c_str())); ++i) {
            }
        }
        exercise(script, b->children, budget);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    work_dir(); // made before cleanup is registered, so it outlives it
    std::atexit(cleanup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view in(reinterpret_cast<const char*>(data), size);
    for (std::size_t i = 0; i < 4; ++i) {
        std::size_t cut = in.find('\0');
        platform::write_whole_file(work_dir() + "\\" + names[i], in.substr(0, cut));
        in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
    }
    ldl_ptr script(ldl_open((work_dir() + "\\language.ldl").c_str()));
    if (script) {
        unsigned budget = 200;
        exercise(script.get(), script->top_level, budget);
        (void)ldl_find_block(script.get(), "switch.string_e.x");
        ldl_set_patch_script(script.get());
        (void)global_string("szCancel");
        ldl_set_patch_script(nullptr);
    }
    // The language switch reads language.ldl from the current directory.
    std::string before = platform::sys().current_directory();
    platform::sys().set_current_directory(work_dir());
    (void)ldl_select_language("language");
    platform::sys().set_current_directory(before);
    return 0;
}
