// The reader: script files and their imports into one tree of blocks.
#include "ldl/internal.h"

#include "platform/files.h"
#include "platform/path_limit.h"
#include "platform/system.h"

#include <string>
#include <string_view>
#include <vector>

using namespace ldl_detail;

ldl_t::ldl_t() : store(std::make_unique<store_t>()) {}
ldl_t::~ldl_t() = default;

ldl_block_rec_t* ldl_t::store_t::find_hashed(std::uint32_t h, std::string_view a, std::string_view b,
                                             std::string_view c, std::uint64_t* seen) const
{
    std::size_t size = a.size() + b.size() + c.size();
    if (size > ldl_max_name)
        return nullptr;
    char buf[ldl_max_name];
    std::uint64_t n = 0;
    ldl_block_rec_t* blk = index.head(h);
    for (; blk; blk = blk->index_next) {
        ++n;
        if (blk->full_hash != h || blk->full_size != size)
            continue;
        // A block whose full name is its own name (a top-level block, where
        // the walks of queries start) is compared without composing it.
        if (iequal3(blk->full_size == blk->name.size() ? blk->name : full_name(blk, buf), a, b, c))
            break;
    }
    if (seen)
        *seen += n;
    return blk;
}

ldl_block_rec_t* ldl_t::store_t::find_below(const ldl_block_t* base, std::string_view name, std::uint64_t* seen) const
{
    char buf[ldl_max_name];
    return find_hashed(ihash(name, ihash(".", rec(base)->full_hash)), full_name(base, buf), ".", name, seen);
}

void ldl_t::store_t::add(ldl_block_rec_t* b)
{
    index.enter(
        b, b->full_hash, [](const ldl_block_rec_t* e) { return e->full_hash; },
        [b](const ldl_block_rec_t* e) {
            char x[ldl_max_name], y[ldl_max_name];
            return e->full_hash == b->full_hash && e->full_size == b->full_size &&
                   iequal(full_name(e, x), full_name(b, y));
        },
        probes);
    children.enter(
        b, child_hash(b->parent, b->name), [this](const ldl_block_rec_t* e) { return child_hash(e->parent, e->name); },
        [b](const ldl_block_rec_t* e) { return e->parent == b->parent && iequal(e->name, b->name); }, probes);
    ++block_count;
}

namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The position just past the line end at or after `i`: LF, CR LF, or a CR
// alone (files saved with CR line ends); the end of the text when none.
std::size_t past_line_end(std::string_view s, std::size_t i)
{
    std::size_t e = s.find_first_of("\r\n", i);
    if (e == std::string_view::npos)
        return s.size();
    return s[e] == '\r' && e + 1 < s.size() && s[e + 1] == '\n' ? e + 2 : e + 1;
}

// A lead byte with a byte after it that can trail it: the pair is one
// character. Trail bytes are never below 0x40 in the double-byte code pages,
// so a quote or a line end after a stray lead byte keeps its meaning.
bool is_pair(const std::array<bool, 256>& lead, std::string_view s, std::size_t i)
{
    return lead[static_cast<unsigned char>(s[i])] && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x40;
}

struct token_t {
    std::string_view text;
    bool quoted = false;
    bool closed = false; // a quoted token that has its closing quote
};

class lexer {
public:
    lexer(std::string_view text, const std::array<bool, 256>& lead) : text_(text), lead_(lead) {}

    bool next(token_t& out)
    {
        const std::size_t n = text_.size();
        for (;;) {
            while (pos_ < n && is_space(static_cast<unsigned char>(text_[pos_])))
                ++pos_;
            if (pos_ >= n)
                return false;
            const std::size_t start = pos_;
            if (text_[pos_] == '"') {
                std::size_t i = pos_ + 1;
                bool closed = false;
                while (i < n) {
                    if (text_[i] == '\\' || is_pair(lead_, text_, i)) {
                        i += 2; // the byte after a backslash belongs to the token, whatever it is
                        continue;
                    }
                    if (text_[i++] == '"') {
                        closed = true;
                        break;
                    }
                }
                if (i > n)
                    i = n;
                pos_ = i;
                out = {text_.substr(start, i - start), true, closed};
                return true;
            }
            std::size_t i = pos_;
            while (i < n && !is_space(static_cast<unsigned char>(text_[i])) && text_[i] != '#')
                ++i;
            if (i < n && text_[i] == '#') {
                // A comment runs to the end of the line.
                pos_ = past_line_end(text_, i);
                if (i == start)
                    continue;
            } else {
                pos_ = i;
            }
            out = {text_.substr(start, i - start), false, false};
            return true;
        }
    }

private:
    std::string_view text_;
    const std::array<bool, 256>& lead_;
    std::size_t pos_ = 0;
};

// The text of a quoted token with its escapes undone, in the script's
// memory (it is never longer than the token).
std::string_view decode(const token_t& t, const std::array<bool, 256>& lead, arena& memory)
{
    std::string_view in = t.text.substr(1, t.closed ? t.text.size() - 2 : std::string_view::npos);
    char* out = memory.begin_string(in.size());
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < in.size()) {
        if (is_pair(lead, in, i)) {
            out[n++] = in[i];
            out[n++] = in[i + 1];
            i += 2;
            continue;
        }
        char c = in[i];
        if (c != '\\') {
            out[n++] = c;
            ++i;
            continue;
        }
        if (i + 1 >= in.size())
            break; // a backslash at the end of the text stands for nothing
        char e = in[i + 1];
        switch (e) {
        case '"': out[n++] = '"'; break;
        case '\\': out[n++] = '\\'; break;
        case 'a': out[n++] = '\a'; break;
        case 'b': out[n++] = '\b'; break;
        case 'f': out[n++] = '\f'; break;
        case 'n': out[n++] = '\n'; break;
        case 'r': out[n++] = '\r'; break;
        case 't': out[n++] = '\t'; break;
        case 'v': out[n++] = '\v'; break;
        case ' ':
        case '\t':
        case '\r':
        case '\n':
            // Line continuation: the rest of the line goes, its line end
            // included, but never past the closing quote.
            i = past_line_end(in, i + 1);
            continue;
        default: break; // unknown escapes vanish with their backslash
        }
        i += 2;
    }
    return memory.finish(out, in.size(), n);
}

// Position of the last backslash that is not the second byte of a pair.
std::size_t last_backslash(std::string_view path, const std::array<bool, 256>& lead)
{
    std::size_t last = std::string_view::npos;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (is_pair(lead, path, i))
            ++i;
        else if (path[i] == '\\')
            last = i;
    }
    return last;
}

// Line numbers of positions met in increasing order, counted as they come.
class line_counter {
public:
    explicit line_counter(std::string_view text) : text_(text) {}
    std::uint32_t at(std::size_t pos)
    {
        for (; done_ < pos && done_ < text_.size(); ++done_)
            if (text_[done_] == '\n' || (text_[done_] == '\r' && (done_ + 1 >= text_.size() || text_[done_ + 1] != '\n')))
                ++line_;
        return line_;
    }

private:
    std::string_view text_;
    std::size_t done_ = 0;
    std::uint32_t line_ = 1;
};

// A name as a message quotes it: short ones whole.
std::string quoted(std::string_view name)
{
    return "\"" + std::string(name.substr(0, 80)) + (name.size() > 80 ? "...\"" : "\"");
}

const std::string nests_too_deep = "blocks nest deeper than " + std::to_string(ldl_max_depth);
const std::string rest_not_read = "; the rest of the file is not read";

class reader {
public:
    explicit reader(ldl_t& script) : s_(script), st_(*script.store) {}

    // Reads a file and what it imports. Returns why a limit kept it from
    // being read, or nothing.
    std::string load(std::string name, const std::string* importing, int depth)
    {
        if (depth > ldl_max_import_depth)
            return "imports nest deeper than " + std::to_string(ldl_max_import_depth);
        for (char& c : name)
            if (c == '/')
                c = '\\';
        std::string path;
        std::size_t cut = importing ? last_backslash(*importing, st_.lead) : std::string::npos;
        if (cut != std::string::npos)
            path = importing->substr(0, cut + 1) + name;
        else
            path = std::move(name);
        if (path.size() > ldl_max_token)
            return "its path is longer than " + std::to_string(ldl_max_token) + " bytes";
        // "." and ".." folded, so that a file reached as ".\x.ldl" is still
        // the file already read.
        std::string full;
        if (platform::files().full_path(path, full) && !full.empty() && full.size() <= ldl_max_token)
            path = std::move(full);
        for (const std::string& done : s_.loaded_files)
            if (iequal(done, path))
                return {};
        if (s_.loaded_files.size() >= ldl_max_files)
            return "a script reads at most " + std::to_string(ldl_max_files) + " files";
        s_.loaded_files.push_back(path);

        std::string text;
        std::string refused = read_text(path, text);
        if (!refused.empty())
            return refused;
        std::size_t nul = text.find('\0');
        if (nul != std::string::npos)
            text.resize(nul);
        parse(text, s_.loaded_files.back(), depth);
        return {};
    }

private:
    // Why the file was not read because of a limit; nothing when it was read
    // or could not be (a missing file is no problem).
    std::string read_text(const std::string& path, std::string& text)
    {
        platform::file_ptr f =
            platform::files().open(path, platform::access_read, platform::share_read, platform::open_existing);
        if (!f)
            return {};
        std::int64_t size = f->size();
        if (size < 0)
            return {};
        if (static_cast<std::uint64_t>(size) > ldl_max_file_size)
            return "larger than " + std::to_string(ldl_max_file_size >> 20) + " MiB";
        if (st_.total_text + static_cast<std::size_t>(size) > ldl_max_total_size)
            return "the script's files would pass " + std::to_string(ldl_max_total_size >> 20) + " MiB together";
        st_.total_text += static_cast<std::size_t>(size);
        text.resize(static_cast<std::size_t>(size));
        std::size_t done = 0;
        while (done < text.size()) {
            std::uint32_t got = 0;
            if (!f->read(text.data() + done, static_cast<std::uint32_t>(text.size() - done), got)) {
                text.clear();
                return {};
            }
            if (got == 0)
                break;
            done += got;
        }
        if (done != text.size())
            text.clear();
        return {};
    }

    void problem(const std::string& file, std::uint32_t line, std::string message)
    {
        if (s_.problems.size() < ldl_max_problems)
            s_.problems.push_back({file, line, std::move(message)});
    }

    void parse(std::string_view text, std::string path, int depth)
    {
        lexer lx(text, st_.lead);
        line_counter lines(text);
        auto line_of = [&](const token_t& t) { return lines.at(static_cast<std::size_t>(t.text.data() - text.data())); };
        ldl_block_rec_t* current = nullptr;
        std::vector<ldl_block_rec_t*> stack;
        token_t t, a, b;
        while (lx.next(t)) {
            if (iequal(t.text, "import")) {
                if (!lx.next(a))
                    return;
                // Imports count only at the top level; an operand that is
                // not a quoted token names no file.
                if (!current && a.quoted) {
                    std::string_view decoded = decode(a, st_.lead, st_.memory);
                    std::string name(decoded);
                    st_.memory.give_back(decoded);
                    std::string refused = load(name, &path, depth + 1);
                    if (!refused.empty())
                        problem(path, line_of(t), "import " + quoted(name) + " not read: " + refused);
                }
            } else if (iequal(t.text, "template")) {
                continue;
            } else if (t.text == "$") {
                return;
            } else if (t.text == "}") {
                if (stack.empty())
                    return;
                current = stack.back();
                stack.pop_back();
            } else if (iequal(t.text, "string")) {
                if (!current || !lx.next(a) || !lx.next(b))
                    return;
                if (!b.quoted)
                    continue;
                if (a.text.size() > ldl_max_name)
                    problem(path, line_of(a),
                            "attribute name longer than " + std::to_string(ldl_max_name) + " characters ignored");
                else
                    set_attr(current, a.text, b);
            } else {
                if (!lx.next(a) || a.text != "{")
                    return;
                std::string refused;
                ldl_block_rec_t* opened = nullptr;
                if (t.text.size() > ldl_max_token)
                    refused = "a header longer than " + std::to_string(ldl_max_token) + " bytes";
                else if (stack.size() >= ldl_max_depth)
                    refused = nests_too_deep;
                else
                    opened = open_header(current, t.text, refused);
                if (!opened) {
                    problem(path, line_of(t), refused + rest_not_read);
                    return;
                }
                stack.push_back(current);
                current = opened;
            }
        }
    }

    // The block a header names, reopened or created; none, with the reason,
    // when a limit refuses it. A refused header creates nothing.
    ldl_block_rec_t* open_header(ldl_block_rec_t* current, std::string_view header, std::string& refused)
    {
        std::size_t colon = header.find(':');
        std::string_view name = header.substr(0, colon);
        std::string_view templates = colon == std::string_view::npos ? std::string_view() : header.substr(colon + 1);
        std::size_t base = current ? current->full_size + std::size_t(1) : 0;
        if (base + name.size() > ldl_max_name) {
            refused = "a full name longer than " + std::to_string(ldl_max_name) + " characters";
            return nullptr;
        }
        if (ldl_block_rec_t* b = current ? st_.find_below(current, name, &st_.probes) : st_.find(name, &st_.probes)) {
            receive_templates(b, templates);
            return b;
        }
        // Each part of a dotted name is one level; the parts that exist
        // already are reused, the others are new blocks.
        std::size_t parts = 1;
        for (char c : name)
            parts += c == '.';
        if ((current ? current->depth : 0) + parts > ldl_max_depth) {
            refused = nests_too_deep;
            return nullptr;
        }
        std::size_t last_dot = name.rfind('.');
        std::string_view path = last_dot == std::string_view::npos ? std::string_view() : name.substr(0, last_dot);
        std::string_view short_name = last_dot == std::string_view::npos ? name : name.substr(last_dot + 1);
        auto each_part = [&](auto visit) {
            if (last_dot == std::string_view::npos)
                return;
            for (std::size_t i = 0;;) {
                std::size_t j = path.find('.', i);
                if (!visit(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i)))
                    return;
                if (j == std::string_view::npos)
                    return;
                i = j + 1;
            }
        };
        std::size_t found = 0;
        const ldl_block_t* at = current;
        each_part([&](std::string_view part) {
            at = st_.find_child(at, part);
            found += at != nullptr;
            return at != nullptr;
        });
        if (st_.block_count + parts - found > ldl_free_blocks + st_.total_text / ldl_text_per_block) {
            refused = "more blocks than " + std::to_string(ldl_free_blocks) + " and one for every " +
                      std::to_string(ldl_text_per_block) + " bytes of the files";
            return nullptr;
        }
        ldl_block_rec_t* parent = current;
        each_part([&](std::string_view part) {
            ldl_block_rec_t* child = st_.find_child(parent, part);
            parent = child ? child : create(parent, part);
            return true;
        });
        // The block's templates are looked up before it joins the index, so
        // it cannot name itself.
        ldl_block_rec_t* b = create(parent, short_name, false);
        receive_templates(b, templates);
        st_.add(b);
        return b;
    }

    ldl_block_rec_t* create(ldl_block_rec_t* parent, std::string_view name, bool indexed = true)
    {
        ldl_block_rec_t& b = *st_.memory.make<ldl_block_rec_t>();
        b.name = st_.memory.copy(name);
        std::size_t parent_size = parent ? parent->full_size : 0;
        if (parent_size && !name.empty()) {
            b.full_size = static_cast<std::uint8_t>(parent_size + 1 + name.size());
            b.full_hash = ihash(name, ihash(".", parent->full_hash));
        } else if (parent_size) {
            b.full_size = parent->full_size;
            b.full_hash = parent->full_hash;
        } else {
            b.full_size = static_cast<std::uint8_t>(name.size());
            b.full_hash = st_.hash(name);
        }
        b.depth = static_cast<std::uint8_t>(parent ? parent->depth + 1 : 1);
        b.parent = parent;
        b.script = &s_;
        if (parent) {
            b.next_sibling = parent->children;
            parent->children = &b;
        } else {
            b.next_sibling = s_.top_level;
            s_.top_level = &b;
        }
        if (indexed)
            st_.add(&b);
        return &b;
    }

    void receive_templates(ldl_block_t* b, std::string_view text)
    {
        // One empty entry at the front ends the search as well as several.
        static const ldl_template_t end_of_search{};
        std::size_t i = 0;
        for (;;) {
            std::size_t j = text.find(':', i);
            std::string_view name = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
            if (name.empty()) {
                if (!b->templates) {
                    b->templates = &end_of_search;
                } else if (b->templates->block) {
                    ldl_template_t* e = st_.memory.make<ldl_template_t>();
                    e->next = b->templates;
                    b->templates = e;
                }
            } else if (const ldl_block_t* found = st_.find(name, &st_.probes)) {
                ldl_template_t* e = st_.memory.make<ldl_template_t>();
                e->block = found;
                e->next = b->templates;
                b->templates = e;
            }
            if (j == std::string_view::npos)
                break;
            i = j + 1;
        }
    }

    void set_attr(ldl_block_rec_t* b, std::string_view name, const token_t& value)
    {
        std::uint32_t h = st_.hash(name);
        if (const ldl_attr_rec_t* found = st_.find_attr(b, name, h, &st_.probes)) {
            ldl_attr_rec_t* a = const_cast<ldl_attr_rec_t*>(found);
            // The old value's room goes back when it was the last thing
            // taken, so a value set again and again does not pile up.
            st_.memory.give_back(a->value);
            a->value = decode(value, st_.lead, st_.memory);
            return;
        }
        ldl_attr_rec_t* a = st_.memory.make<ldl_attr_rec_t>();
        a->name = st_.memory.copy(name);
        a->value = decode(value, st_.lead, st_.memory);
        a->owner = b;
        a->name_hash = h;
        a->next = b->attrs;
        b->attrs = a;
        st_.attrs.enter(
            a, store_t::attr_hash(b, h),
            [](const ldl_attr_rec_t* e) { return store_t::attr_hash(e->owner, e->name_hash); },
            [](const ldl_attr_rec_t*) { return false; }, st_.probes);
    }

    ldl_t& s_;
    ldl_t::store_t& st_;
    using store_t = ldl_t::store_t;
};

} // namespace

ldl_t* ldl_open(const char* path)
{
    if (!path)
        return nullptr;
    std::string full;
    if (!platform::files().full_path(path, full) || full.empty() || full.size() > platform::max_path_chars)
        return nullptr;
    auto script = std::make_unique<ldl_t>();
    for (int c = 0x80; c < 0x100; ++c)
        script->store->lead[c] = platform::sys().is_lead_byte(static_cast<unsigned char>(c));
    // Hashes of names start from a seed of this script's own, so that no
    // script can be written to crowd the tables' chains.
    script->store->seed ^= ptr_hash(script.get()) ^ platform::sys().tick_count();
    reader(*script).load(full, nullptr, 0);
    if (!script->top_level)
        return nullptr;
    return script.release();
}

void ldl_close(ldl_t* script) { std::unique_ptr<ldl_t> owned(script); }
