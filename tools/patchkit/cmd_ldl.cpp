// patchkit ldl: what a patch script means, as the patcher reads it.
#include "command.h"

#include "driver/texts.h"
#include "ldl/ldl.h"
#include "macros/macros.h"
#include "platform/files.h"
#include "platform/nocase.h"
#include "platform/path_limit.h"
#include "platform/system.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace patchkit {

// A value written back as an LDL literal.
std::string ldl_literal(std::string_view value)
{
    // Only the quote, the backslash and seven control characters are escaped; other bytes pass
    // unchanged. A value of three characters, x, a quote and y, comes out as six: the outer
    // quotes, x, a backslash, the quote and y.
    std::string out = "\"";
    for (char c : value) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

namespace {

const char* const usage_text =
    "usage: patchkit ldl dump FILE | ldl get FILE PATH [ATTR] | ldl language DIR [--lcid 0xNNNN] | ldl texts DIR";

std::string literal(std::string_view value) { return ldl_literal(value); }

// "  # templates: a, -, b" in search order, "-" for an entry that ends the
// search; nothing when no entry names a block.
std::string template_comment(const ldl_block_t* b)
{
    // Entries without a block still take their place in the list, but any stays false if there is
    // nothing else. So a, null, b gives "a, -, b", while a lone null gives no comment at all.
    std::string list;
    bool any = false;
    for (const ldl_template_t* t = b->templates; t; t = t->next) {
        if (!list.empty())
            list += ", ";
        list += t->block ? ldl_full_name(t->block) : "-";
        any = any || t->block;
    }
    return any ? "    # templates: " + list : "";
}

// The script's lists are linked newest first, so the pointers are collected and then reversed: c,
// b, a comes back as a, b, c. The link is passed as a member pointer because attributes chain
// through next and blocks through next_sibling. A null head gives an empty vector; the nodes still
// belong to the script.
template <class T>
std::vector<const T*> oldest_first(const T* newest, const T* T::*next)
{
    std::vector<const T*> out;
    for (const T* p = newest; p; p = p->*next)
        out.push_back(p);
    return {out.rbegin(), out.rend()};
}

// Every block, each followed by its children, oldest first at each level.
// The walk keeps its own stack: a script may nest as deep as its limit.
void dump_blocks(std::ostream& out, const ldl_block_t* top_level)
{
    // levels and next run in parallel: next[i] is the index of the block to write next in
    // levels[i]. They must be pushed and popped together.
    std::vector<std::vector<const ldl_block_t*>> levels{oldest_first(top_level, &ldl_block_t::next_sibling)};
    std::vector<std::size_t> next{0};
    bool first = true;
    while (!levels.empty()) {
        // This level is used up, so the walk goes back to the siblings left one level higher. A
        // script without top-level blocks ends here at once and prints nothing.
        if (next.back() == levels.back().size()) {
            levels.pop_back();
            next.pop_back();
            continue;
        }
        // The index moves on before any children are pushed, so that the walk resumes with the
        // next sibling when it returns to this level.
        const ldl_block_t* b = levels.back()[next.back()++];
        if (!first)
            out << '\n';
        first = false;
        out << ldl_full_name(b) << template_comment(b) << "\n{\n";
        for (const ldl_attr_t* a : oldest_first(b->attrs, &ldl_attr_t::next))
            out << "    string " << a->name << ' ' << literal(a->value) << '\n';
        out << "}\n";
        // Children go on top of the stack and are therefore written before the remaining siblings:
        // a with child b, followed by c, prints a, b, c. The braces are already closed, so nesting
        // shows in the full names alone.
        if (b->children) {
            levels.push_back(oldest_first(b->children, &ldl_block_t::next_sibling));
            next.push_back(0);
        }
    }
}

// Which of the reasons kept the reader from giving a script at `path`.
std::string why_no_script(const std::string& path)
{
    std::string full;
    if (!platform::files().full_path(path, full) || full.empty() || full.size() > platform::max_path_chars)
        return "its full path is longer than 259 characters";
    std::uint32_t a = platform::files().get_attributes(full);
    if (a == platform::invalid_attributes)
        return "missing";
    if (a & platform::attr_directory)
        return "a folder, not a file";
    platform::file_ptr f = platform::files().open(full, platform::access_read, platform::share_read, platform::open_existing);
    if (!f || f->size() < 0)
        return "unreadable";
    if (static_cast<std::uint64_t>(f->size()) > ldl_max_file_size)
        return std::to_string(f->size()) + " bytes, larger than the " + std::to_string(ldl_max_file_size >> 20) +
               " MiB a script file may hold";
    return "without a block";
}

int no_script(const std::string& arg)
{
    return fail(1, arg + " gives no script (" + why_no_script(windows_path(arg)) + ")");
}

// The script at a Windows path, after telling where a limit stopped its reading.
ldl_ptr open_reporting(const std::string& path)
{
    ldl_ptr script(ldl_open(path.c_str()));
    if (script)
        for (const ldl_problem_t& p : script->problems)
            std::cerr << "patchkit: " << p.file << (p.line ? ", line " + std::to_string(p.line) : "") << ": "
                      << p.message << '\n';
    return script;
}

// For paths as the user typed them. check_texts and check_language_file call open_reporting
// directly, because their paths need no conversion.
ldl_ptr open_script(const std::string& arg) { return open_reporting(windows_path(arg)); }

// Writes the attributes a block holds itself and names its templates; the get command is the one
// that shows inherited attributes.
int dump(args_t args)
{
    if (args.size() != 1)
        return fail(2, usage_text);
    ldl_ptr script = open_script(args[0]);
    if (!script)
        return no_script(args[0]);
    dump_blocks(std::cout, script->top_level);
    return 0;
}

int get(args_t args)
{
    if (args.size() != 2 && args.size() != 3)
        return fail(2, usage_text);
    ldl_ptr script = open_script(args[0]);
    if (!script)
        return no_script(args[0]);
    const ldl_block_t* b = ldl_find_block(script.get(), args[1].c_str());
    if (!b)
        return fail(1, "no block " + args[1] + " in " + args[0]);
    if (args.size() == 3) {
        const char* value = ldl_get_attr(b, args[2].c_str());
        if (!value)
            return fail(1, "no attribute " + args[2] + " for " + args[1] + " in " + args[0]);
        // Written bare, without quotes, escapes or a line end, so that a calling program receives
        // exactly the value.
        std::cout << value;
        return 0;
    }
    // The block as queries see it: its attributes and children with the
    // inherited ones, in the order the visitors meet them.
    std::cout << ldl_full_name(b) << template_comment(b) << "\n{\n";
    ldl_for_each_attr(
        b,
        [](const ldl_attr_t* a, void*) -> std::uint32_t {
            std::cout << "    string " << a->name << ' ' << literal(a->value) << '\n';
            return 1;
        },
        nullptr);
    ldl_for_each_child(
        b,
        [](const ldl_block_t* c, void*) -> std::uint32_t {
            std::cout << "    # block " << ldl_full_name(c) << '\n';
            return 1;
        },
        nullptr);
    std::cout << "}\n";
    return 0;
}

// The system language as --lcid gives it.
class FixedLanguage : public platform::SystemForwarder {
public:
    // Just the language is replaced; the other system calls are left to SystemForwarder.
    explicit FixedLanguage(std::uint32_t lcid) : lcid_(lcid) {}
    std::uint32_t default_lcid() override { return lcid_; }

private:
    std::uint32_t lcid_;
};

int language(args_t args)
{
    std::string dir_arg;
    std::optional<std::uint32_t> lcid;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--lcid" && i + 1 < args.size()) {
            const std::string& v = args[++i];
            char* end = nullptr;
            // Base 16 takes the number with or without 0x, so 0407 and 0x0407 both give 1031. The
            // empty string needs its own test, because strtoul would leave end at its terminator
            // as after a full parse. The range test matters where unsigned long has 64 bits.
            unsigned long n = std::strtoul(v.c_str(), &end, 16);
            if (v.empty() || *end || n > 0xFFFFFFFFul)
                return fail(2, "--lcid wants a hexadecimal language identifier such as 0x0407, not " + v);
            lcid = static_cast<std::uint32_t>(n);
        } else if (dir_arg.empty()) {
            dir_arg = args[i];
        } else {
            return fail(2, usage_text);
        }
    }
    if (dir_arg.empty())
        return fail(2, usage_text);
    // The order of these two matters: use is destroyed before fixed, so the replacement service is
    // withdrawn while the object behind it still exists. Without --lcid both stay empty and the
    // real system language decides.
    std::optional<FixedLanguage> fixed;
    std::optional<platform::ScopedService<platform::System>> use;
    if (lcid) {
        fixed.emplace(*lcid);
        use.emplace(*fixed);
    }
    // ldl_select_language gets a bare name, so DIR has to be current while it runs. The old
    // directory is remembered first and restored before the result is tested, so that both
    // outcomes leave it as it was.
    std::string before = platform::sys().current_directory();
    if (!platform::sys().set_current_directory(windows_path(dir_arg)))
        return fail(1, "cannot enter " + dir_arg);
    std::optional<std::string> file = ldl_select_language("language");
    platform::sys().set_current_directory(before);
    if (!file)
        return fail(1, "no language file chosen from language.ldl in " + dir_arg);
    std::cout << *file << '\n';
    return 0;
}

// Makes a directory current for the object's life.
class InDirectory {
public:
    // The constructor just records the current directory; enter does the change and may fail. The
    // destructor goes back in either case, which also covers the early returns in check_texts.
    InDirectory() : before_(platform::sys().current_directory()) {}
    ~InDirectory() { platform::sys().set_current_directory(before_); }
    bool enter(const std::string& dir) { return platform::sys().set_current_directory(dir); }

private:
    std::string before_;
};

// The files that the entries of language.ldl's switch name, in the order
// the entries are written, each once.
std::vector<std::string> language_files(const ldl_block_t* sw)
{
    // The visitor meets the entries newest first, so they are gathered here and walked backwards
    // below to get the written order.
    std::vector<std::string> newest_first;
    ldl_for_each_child(
        sw,
        [](const ldl_block_t* child, void* out) -> std::uint32_t {
            // An entry without a file attribute is passed over, so a switch made of such entries
            // gives an empty list.
            if (const char* file = ldl_get_attr(child, "file"))
                static_cast<std::vector<std::string>*>(out)->push_back(file);
            return 1;
        },
        &newest_first);
    std::vector<std::string> files;
    for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
        // Names are compared without regard to case and the earliest spelling stays: English.ldl,
        // german.ldl, ENGLISH.LDL gives the first two. The same file is thus not checked twice.
        bool seen = false;
        for (const auto& f : files)
            seen = seen || platform::equal_nocase(f, *it);
        if (!seen)
            files.push_back(*it);
    }
    return files;
}

// Compares the number of %s in a text with the number its use fills; a text with two where one is
// filled is reported. This is a message only and does not change what check_language_file returns.
// Rows marked not_shown are exempt.
void check_placeholders(const std::string& file, const char* key, const char* text, int fills, const char* use)
{
    if (fills == driver::not_shown)
        return;
    std::size_t found = ldl_count_placeholders(text);
    if (found != static_cast<std::size_t>(fills))
        std::cout << file << ": " << key << ": " << found << " \"%s\" where its use fills " << fills << " (" << use
                  << ")\n";
}

// One language file as setup reads it: true when setup would take it.
bool check_language_file(const std::string& file, bool show_present)
{
    std::string name = file, path;
    macros::expand_path({}, name, path);
    ldl_ptr script = open_reporting(path);
    if (!script) {
        std::cout << file << ": gives no script (" << why_no_script(path) << "): setup fails silently\n";
        return false;
    }
    const ldl_block_t* block = ldl_find_block(script.get(), "global_strings");
    if (!block) {
        std::cout << file << ": no global_strings block: setup fails with \"Error: required block does not exist.\"\n";
        return false;
    }
    std::size_t missing = 0;
    for (const driver::text_row_t& row : driver::required_texts) {
        const char* text = ldl_get_attr(block, row.key);
        if (!text) {
            std::cout << file << ": " << row.key << ": required text missing (" << row.use << ")\n";
            ++missing;
            continue;
        }
        check_placeholders(file, row.key, text, row.fills, row.use);
    }
    for (const driver::text_row_t& row : driver::optional_texts) {
        if (const char* text = ldl_get_attr(block, row.key)) {
            if (show_present)
                std::cout << file << ": " << row.key << ": optional text present: " << literal(text) << '\n';
            check_placeholders(file, row.key, text, row.fills, row.use);
        }
    }
    for (const driver::looked_up_text_t& row : driver::looked_up_texts)
        if (const char* text = ldl_get_attr(block, row.key))
            check_placeholders(file, row.key, text, row.fills, row.use);
    if (missing)
        std::cout << file << ": " << missing << " of " << driver::required_text_count
                  << " required texts missing: setup fails silently\n";
    else if (show_present)
        std::cout << file << ": all " << driver::required_text_count << " required texts present\n";
    return missing == 0;
}

int texts(args_t args)
{
    if (args.size() != 1)
        return fail(2, usage_text);
    return check_texts(windows_path(args[0]), args[0], true);
}

int ldl(args_t args)
{
    if (args.empty())
        return fail(2, usage_text);
    // The subcommand's own name is cut off, so the handlers count just their own arguments. The
    // test for an empty list has to come first.
    args_t rest = args.subspan(1);
    if (args[0] == "dump")
        return dump(rest);
    if (args[0] == "get")
        return get(rest);
    if (args[0] == "language")
        return language(rest);
    if (args[0] == "texts")
        return texts(rest);
    return fail(2, usage_text);
}

} // namespace

// Returns 0 when every file named by the switch would be taken, otherwise 1. dir is the path to
// enter, while shown is the text for messages.
int check_texts(const std::string& dir, const std::string& shown, bool show_present)
{
    // Stays in scope to the end, because language.ldl and any relative names in its switch are
    // resolved against the current directory.
    InDirectory here;
    if (!here.enter(dir))
        return fail(1, "cannot enter " + shown);
    ldl_ptr languages = open_reporting("language.ldl");
    if (!languages)
        return fail(1, "no language.ldl in " + shown + " gives a script: setup fails silently");
    const ldl_block_t* sw = ldl_find_block(languages.get(), "switch");
    // A script without a switch block is treated like an empty switch, so both end in the same
    // message.
    std::vector<std::string> files = sw ? language_files(sw) : std::vector<std::string>{};
    if (files.empty())
        return fail(1, "language.ldl in " + shown + " has no switch entry that names a file");
    bool all_taken = true;
    // The call stands on the left of && so that it runs for each file, even after an earlier one
    // has failed.
    for (const std::string& file : files)
        all_taken = check_language_file(file, show_present) && all_taken;
    return all_taken ? 0 : 1;
}

PATCHKIT_COMMAND("ldl",
                 "ldl dump FILE | ldl get FILE PATH [ATTR] | ldl language DIR [--lcid 0xNNNN] | ldl texts DIR   "
                 "show what a patch script means; check its language files' texts",
                 ldl);

} // namespace patchkit
