// The install log: identifiers, the key stream of scrambled logs, records
// and their fields, time stamps, the record index, registration with the
// shared-file counts, and the size log.
#include "install/internal.h"

#include "platform/platform.h"
#include "platform/registry.h"

#include <cstdio>
#include <new>
#include <unordered_map>

namespace install {
namespace {

// Turns paths into log records and log bytes back into records, and keeps the two in step in
// memory and on disk. register_path builds a delete record, looks it up in the context's index by
// the text after its time stamp, hands new ones to append_record (memory first, then the file) and
// for shared paths raises the registry count. The parsing functions rest on split_raw, which finds
// the colons that separate. Scrambling depends on a byte's file offset, so readers and writers
// must pass the true offset. The size log is a separate plain file: size_log_note_source begins a
// line, and sizes and offsets are then added to its end.
constexpr const char* identifiers[] = {"qelm benstall", "qelmuninstall"};

// The key stream: the top bytes of a 32-bit xorshift generator (shifts 13,
// 17, 5) started from 0x9E3779B9. A fixed formula rather than a table typed
// in, so every build and every run reads and writes the same bytes.
constexpr std::array<std::uint8_t, log_key_size> make_key_stream()
{
    std::array<std::uint8_t, log_key_size> key{};
    // The start must not be zero: xorshift maps 0 to 0, and every key byte would be 0. Changing
    // the start, the shifts or the byte taken from x makes existing kind-2 logs unreadable.
    std::uint32_t x = 0x9E3779B9u;
    for (auto& k : key) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        k = static_cast<std::uint8_t>(x >> 24);
    }
    return key;
}
// Being constexpr, the table is complete before any dynamic initialiser runs, so logs can be
// handled at any point of the program's start.
constexpr std::array<std::uint8_t, log_key_size> key_stream = make_key_stream();

// Whether a two-byte character starts at i. A lead byte in the last position answers false, so
// callers can take two bytes without passing the end.
bool is_lead(std::string_view s, std::size_t i)
{
    return i + 1 < s.size() && platform::sys().is_lead_byte(static_cast<unsigned char>(s[i]));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Fields as they stand in the record, with the facts the checks need.
struct raw_field_t {
    // A view into the record handed to split_raw; that text must outlive the field.
    std::string_view text;
    bool open_quote = false;     // the record ended inside this field's quotes
    bool dangling_escape = false; // ... or right after an escaping backslash
};

// Splits at colons that are neither quoted nor escaped, leaving quotes and escapes in place. The
// record STAMP:delete::"C:\\a" gives four fields: STAMP, delete, an empty one and the quoted path,
// whose own colon does not split. The result has at least one field, even for an empty record, so
// callers may read the first without a check.
std::vector<raw_field_t> split_raw(std::string_view record)
{
    std::vector<raw_field_t> fields;
    std::size_t start = 0;
    bool quoted = false, escape_at_end = false;
    std::size_t i = 0;
    while (i < record.size()) {
        char c = record[i];
        // Two-byte characters are passed over whole, because in some code pages the second byte
        // has the value of a backslash and would be taken for an escape.
        if (is_lead(record, i)) {
            i += 2;
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= record.size()) {
                escape_at_end = true;
                ++i;
                continue;
            }
            // The escaped character goes with its backslash, so an escaped quote does not toggle
            // the quoting. It may itself be two bytes long, hence a step of 3.
            i += is_lead(record, i + 1) ? 3 : 2;
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        else if (c == ':' && !quoted) {
            fields.push_back({record.substr(start, i - start)});
            start = i + 1;
        }
        ++i;
    }
    raw_field_t last{record.substr(start)};
    last.open_quote = quoted;
    last.dangling_escape = escape_at_end;
    fields.push_back(last);
    return fields;
}

// A quoted field without its quotes and escaping backslashes; any other
// field as it stands.
std::string decode_field(std::string_view f)
{
    if (f.empty() || f.front() != '"')
        return std::string(f);
    std::string out;
    for (std::size_t i = 1; i < f.size(); ++i) {
        if (is_lead(f, i)) {
            out.append(f, i, 2);
            ++i;
            continue;
        }
        // A backslash with nothing after it fails this test and is kept as an ordinary character.
        if (f[i] == '\\' && i + 1 < f.size()) {
            ++i;
            if (is_lead(f, i)) {
                out.append(f, i, 2);
                ++i;
            } else {
                out += f[i];
            }
            continue;
        }
        if (f[i] == '"')
            break;
        out += f[i];
    }
    return out;
}

// Where a quoted field's closing quote is; npos when it has none.
std::size_t closing_quote(std::string_view f)
{
    // Starts at 1 because the caller has already checked that the field begins with a quote.
    // Escapes are skipped as in split_raw, so both agree on which quotes count.
    for (std::size_t i = 1; i < f.size(); ++i) {
        if (is_lead(f, i)) {
            ++i;
            continue;
        }
        if (f[i] == '\\') {
            ++i;
            if (i < f.size() && is_lead(f, i))
                ++i;
            continue;
        }
        if (f[i] == '"')
            return i;
    }
    return std::string_view::npos;
}

struct directive_entry_t {
    const char* name;
    std::uint32_t directive;
};
constexpr directive_entry_t directives[] = {
    {"delete", directive_delete},   {"regdeletekey", directive_regdeletekey},
    {"regdeletevalue", directive_regdeletevalue}, {"dependency", directive_dependency},
    {"run", directive_run}, {"undone", directive_undone},
};

// The argument fields of each directive: q quoted, d decimal.
const char* argument_kinds(std::uint32_t directive)
{
    switch (directive) {
    case directive_delete:
    case directive_regdeletekey:
    case directive_dependency:
    case directive_undone: return "q";
    case directive_regdeletevalue: return "qq";
    case directive_run: return "qqdqq";
    default: return "";
    }
}

// A failed write to a log is undone: the file ends where it did before.
void cut_back(platform::File& file, std::int64_t end)
{
    // The end is moved only if the seek arrived there; otherwise the file would be cut at an
    // unrelated position and lose whole records.
    if (file.seek(end, platform::seek_begin) == end)
        file.set_end();
}

} // namespace


// --- identifiers and scrambling ---------------------------------------------------

const char* log_identifier(std::uint32_t kind)
{
    // Both identifiers are log_identifier_size characters long, which lets log_identifier_kind
    // read one fixed block and compare it with each.
    return kind == log_kind_plain ? identifiers[0] : kind == log_kind_scrambled ? identifiers[1] : "";
}

const std::uint8_t* log_key_stream() { return key_stream.data(); }

void scramble_log_bytes(char* data, std::size_t size, std::uint64_t file_offset)
{
    // The key position follows from the file offset alone, so a piece of a log can be handled
    // without the bytes before it: offset 713 starts at entry 713 % 700 = 13.
    std::size_t k = static_cast<std::size_t>(file_offset % log_key_size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>(static_cast<std::uint8_t>(data[i]) ^ key_stream[k]);
        if (++k == log_key_size)
            k = 0;
    }
}

std::uint32_t log_identifier_kind(platform::File& file)
{
    char head[log_identifier_size];
    std::uint32_t got = 0, total = 0;
    if (file.seek(0, platform::seek_begin) != 0)
        return log_kind_unknown;
    // A read may deliver fewer bytes than asked for, so it is repeated until 13 are there. A file
    // that ends earlier has no known kind.
    while (total < log_identifier_size) {
        if (!file.read(head + total, static_cast<std::uint32_t>(log_identifier_size - total), got) || got == 0)
            return log_kind_unknown;
        total += got;
    }
    std::string_view text(head, log_identifier_size);
    for (std::uint32_t kind : {log_kind_plain, log_kind_scrambled})
        if (equal_nocase(text, log_identifier(kind)))
            return kind;
    return log_kind_unknown;
}

// --- reading and appending ----------------------------------------------------------

std::uint32_t read_log_records(platform::File& file, std::int64_t start, std::uint32_t kind,
                               std::vector<std::string>& records)
{
    std::int64_t size = file.size();
    if (size < 0 || file.seek(start, platform::seek_begin) != start)
        return status_log_unreadable;
    // Larger remainders are refused before the buffer is allocated; this also keeps the size
    // within the 32-bit count that a read takes.
    if (size - start > 0x7FFFFFFF)
        return status_no_memory;
    try {
        // A start at or past the end gives an empty buffer and so no records, with status 0.
        std::string buffer(static_cast<std::size_t>(size > start ? size - start : 0), '\0');
        std::size_t done = 0;
        while (done < buffer.size()) {
            std::uint32_t got = 0;
            if (!file.read(buffer.data() + done, static_cast<std::uint32_t>(buffer.size() - done), got))
                return status_log_unreadable;
            if (got == 0)
                break;
            done += got;
        }
        // If the file ended sooner than its size promised, the unread zero bytes are dropped so
        // that they are neither unscrambled nor taken for text.
        buffer.resize(done);
        if (kind == log_kind_scrambled)
            scramble_log_bytes(buffer.data(), buffer.size(), static_cast<std::uint64_t>(start));
        std::size_t i = 0;
        while (i < buffer.size()) {
            std::size_t end = buffer.find_first_of("\r\n", i);
            if (end == std::string::npos)
                end = buffer.size();
            std::string_view line(buffer.data() + i, end - i);
            // Appended records begin with CR LF, so the first line found is often empty; it is
            // dropped here along with lines of white space. Records already in the caller's vector
            // stay, as new ones are added behind them.
            if (line.find_first_not_of(" \t\v\f") != std::string_view::npos)
                records.emplace_back(line);
            i = end;
            while (i < buffer.size() && (buffer[i] == '\r' || buffer[i] == '\n'))
                ++i;
        }
    } catch (const std::bad_alloc&) {
        return status_no_memory;
    }
    return status_done;
}

std::uint32_t append_log_record(platform::File& file, std::uint32_t kind, std::string_view text)
{
    // The old end serves twice: as the offset that selects the key bytes, and as the place to cut
    // back to if the write fails.
    std::int64_t end = file.seek(0, platform::seek_end);
    if (end < 0)
        return status_cannot_write;
    std::string bytes;
    try {
        bytes.reserve(text.size() + 2);
        // The line break goes before the text, so a record left unfinished at the end of the file
        // does not run together with the next one appended.
        bytes = "\r\n";
        bytes += text;
    } catch (const std::bad_alloc&) {
        return status_no_memory;
    }
    if (kind == log_kind_scrambled)
        scramble_log_bytes(bytes.data(), bytes.size(), static_cast<std::uint64_t>(end));
    // One write call, so that a process killed between two records leaves
    // whole records; one killed inside the call leaves a record cut short,
    // which readers tell apart (check_record).
    std::uint32_t put = 0;
    if (!file.write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), put) || put != bytes.size()) {
        cut_back(file, end);
        return status_cannot_write;
    }
    return status_done;
}

std::string log_bytes(const std::vector<std::string>& records)
{
    std::string bytes = log_identifier(log_kind_scrambled);
    for (const std::string& r : records) {
        bytes += "\r\n";
        bytes += r;
    }
    scramble_log_bytes(bytes.data() + log_identifier_size, bytes.size() - log_identifier_size, log_identifier_size);
    return bytes;
}

std::uint32_t create_unshared_log(std::string_view path, const std::vector<std::string>& paths,
                                  std::uint64_t file_time)
{
    std::string bytes;
    try {
        std::vector<std::string> records;
        records.reserve(paths.size());
        for (const std::string& p : paths)
            records.push_back(delete_record(p, file_time));
        bytes = log_bytes(records);
    } catch (const std::bad_alloc&) {
        return status_cannot_write;
    }
    auto& files = platform::files();
    bool written = false;
    {
        platform::file_ptr f = files.open(path, platform::access_write, platform::share_none, platform::create_new);
        if (!f)
            return status_cannot_write;
        std::uint32_t put = 0;
        written = f->write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), put) && put == bytes.size();
    }
    // The file is this call's own (it was made new): only it goes.
    if (!written) {
        files.delete_file(path);
        return status_cannot_write;
    }
    return status_done;
}

// --- record texts ----------------------------------------------------------------------

std::string log_time_stamp(std::uint64_t file_time)
{
    char text[17];
    // Zero padding keeps the stamp at the 16 digits that parse_log_time_stamp and check_record
    // require: 0x1D0000012345678 becomes 01d0000012345678.
    std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(file_time >> 32),
                  static_cast<unsigned>(file_time & 0xFFFFFFFFu));
    return text;
}

bool parse_log_time_stamp(std::string_view text, std::uint64_t& file_time)
{
    if (text.size() != 16)
        return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (!is_hex(c))
            return false;
        // Each digit adds four bits, so 16 digits fill the 64-bit value exactly and cannot
        // overflow it. Both letter cases are accepted, and the caller's variable is not touched
        // unless all the digits pass.
        v = v * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : (platform::fold_case(c) - 'A' + 10));
    }
    file_time = v;
    return true;
}

std::string time_stamp_now() { return log_time_stamp(platform::sys().system_time_as_file_time()); }

// Normalising comes first so that the separators it leaves are the ones escaped: C:\a\b.txt is
// stored as C:\\a\\b.txt. decode_field takes the escapes off again. The reserve is an estimate;
// the string grows if more escapes are needed.
std::string escape_log_path(std::string_view path)
{
    std::string normal(path);
    fsutil::path_normalise(normal);
    std::string out;
    out.reserve(normal.size() + 8);
    for (std::size_t i = 0; i < normal.size(); ++i) {
        if (is_lead(normal, i)) {
            out.append(normal, i, 2);
            ++i;
            continue;
        }
        if (normal[i] == '"' || normal[i] == '\\')
            out += '\\';
        out += normal[i];
    }
    return out;
}

// The double colon leaves the third field empty, as check_record demands. Two records of one path
// differ in their stamp alone, which the index leaves out of its key; that is how register_path
// recognises a path it has already recorded.
std::string delete_record(std::string_view path, std::uint64_t file_time)
{
    return log_time_stamp(file_time) + ":delete::\"" + escape_log_path(path) + "\"";
}

std::string undone_record(std::string_view record, std::uint64_t file_time)
{
    std::string out = log_time_stamp(file_time) + ":undone::\"";
    out.reserve(out.size() + record.size() + 16);
    for (std::size_t i = 0; i < record.size(); ++i) {
        if (is_lead(record, i)) {
            out.append(record, i, 2);
            ++i;
            continue;
        }
        if (record[i] == '"' || record[i] == '\\')
            out += '\\';
        out += record[i];
    }
    return out + "\"";
}

std::vector<std::string> records_not_undone(std::vector<std::string> records, bool keep_markers,
                                            std::vector<std::string>* undone_ones)
{
    // The undone texts, byte for byte: a marker holds the text it marks.
    std::unordered_map<std::string, std::size_t> undone;
    for (const auto& r : records)
        if (record_directive(r) == directive_undone && check_record(r).state == record_check_t::valid) {
            std::vector<std::string> f = record_fields(r);
            if (f.size() > 3)
                ++undone[f[3]];
        }
    if (undone.empty())
        return records;
    std::vector<std::string> out;
    out.reserve(records.size());
    // The oldest records of a text are the ones undone: a marker is always
    // written after the record it names.
    for (auto& r : records) {
        if (record_directive(r) == directive_undone) {
            if (keep_markers)
                out.push_back(std::move(r));
            continue;
        }
        auto it = undone.find(r);
        if (it != undone.end() && it->second) {
            --it->second;
            if (undone_ones)
                undone_ones->push_back(std::move(r));
            continue;
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::uint32_t record_directive(std::string_view record)
{
    std::vector<raw_field_t> fields = split_raw(record);
    if (fields.size() < 2)
        return directive_none;
    // Skips the stamp and its colon; the two-field test above guarantees that the colon exists.
    std::string_view rest = record.substr(fields[0].text.size() + 1);
    if (starts_with_nocase(rest, ":"))
        return directive_none;
    // The name must be followed by its colon, so a record that stops right after "delete" has no
    // directive here, while check_record calls it incomplete.
    for (const auto& d : directives)
        if (starts_with_nocase(rest, std::string(d.name) + ":"))
            return d.directive;
    return directive_none;
}

const char* directive_name(std::uint32_t directive)
{
    for (const auto& d : directives)
        if (d.directive == directive)
            return d.name;
    return "";
}

// Keeps the positions of the raw fields: in a valid record the arguments start at index 3, after
// the stamp, the directive and the empty field.
std::vector<std::string> record_fields(std::string_view record)
{
    std::vector<std::string> out;
    for (const auto& f : split_raw(record))
        out.push_back(decode_field(f.text));
    return out;
}

// Checks the fields from left to right and stops at the first that does not fit. What could still
// grow into a valid record is incomplete, and this can be the case only in the last field present,
// since an append that breaks off loses the end of its text; the same gap further left is bad.
record_check_t check_record(std::string_view record)
{
    using state = record_check_t::state_t;
    auto bad = [](std::string reason) { return record_check_t{state::bad, std::move(reason)}; };
    auto cut = [](std::string reason) { return record_check_t{state::incomplete, std::move(reason)}; };
    std::vector<raw_field_t> f = split_raw(record);

    // The time stamp.
    std::string_view stamp = f[0].text;
    // An empty stamp passes this test too, so an empty record counts as cut short rather than bad.
    bool hex = stamp.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
    if (f.size() == 1)
        return hex && stamp.size() <= 16 ? cut("ends inside its time stamp") : bad("no time stamp");
    if (!hex || stamp.size() != 16)
        return bad("the time stamp is not 16 hexadecimal digits");

    // The directive.
    std::string_view name = f[1].text;
    std::uint32_t directive = directive_none;
    for (const auto& d : directives)
        if (equal_nocase(name, d.name))
            directive = d.directive;
    // With no colon after it the directive may be unfinished: "del" at the end of a record is
    // incomplete, but "del:" has a third field and is an unknown directive.
    if (f.size() == 2) {
        for (const auto& d : directives)
            if (starts_with_nocase(d.name, name))
                return cut("ends inside its directive");
        return bad(name.empty() ? "no directive" : "unknown directive \"" + std::string(name) + "\"");
    }
    if (directive == directive_none)
        return bad(name.empty() ? "no directive" : "unknown directive \"" + std::string(name) + "\"");
    if (!f[2].text.empty())
        return bad("the field after the directive is not empty");
    // "STAMP:delete:" ends here with three fields. With one more colon there is a fourth, empty
    // field, and the loop below reports that the record ends before argument 1.
    if (f.size() == 3)
        return cut("ends before its arguments");

    // The arguments.
    std::string_view kinds = argument_kinds(directive);
    std::size_t given = f.size() - 3;
    if (given > kinds.size())
        return bad("too many fields for " + std::string(directive_name(directive)));
    for (std::size_t i = 0; i < given; ++i) {
        const raw_field_t& a = f[3 + i];
        bool last_in_record = 3 + i + 1 == f.size();
        std::string which = "argument " + std::to_string(i + 1);
        if (kinds[i] == 'q') {
            if (a.text.empty())
                return last_in_record ? cut("ends before " + which) : bad(which + " is not quoted");
            if (a.text.front() != '"')
                return bad(which + " is not quoted");
            // Inside open quotes a colon does not split, so an unfinished quoted argument swallows
            // the rest of the record and is its last field.
            if (last_in_record && (a.open_quote || a.dangling_escape))
                return cut("ends inside " + which);
            std::size_t close = closing_quote(a.text);
            if (close == std::string_view::npos)
                return bad(which + " has no closing quote");
            if (close + 1 != a.text.size())
                return bad("text after the closing quote of " + which);
        } else {
            if (a.text.empty())
                return last_in_record ? cut("ends before " + which) : bad(which + " is not a number");
            if (a.text.find_first_not_of("0123456789") != std::string_view::npos)
                return bad(which + " is not a number");
        }
    }
    // All the arguments present are sound but some are missing: a regdeletevalue record with just
    // its key path is incomplete after argument 1.
    if (given < kinds.size())
        return cut("ends after argument " + std::to_string(given));
    return {};
}

// --- the record index --------------------------------------------------------------

std::uint32_t record_list_t::hash(std::string_view key)
{
    std::uint32_t running = 1;
    for (char c : key) {
        // Setting bit 5 gives both cases of an ASCII letter the same value, so keys that differ
        // only in such case share a bucket. For ":d", 58 is followed by 58 * 100 % 599 = 409, and
        // ":D" gives the same.
        std::uint32_t b = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c))) | 0x20u;
        running = running * b % bucket_count;
    }
    return running % bucket_count;
}

std::string_view record_list_t::key_of(std::string_view record)
{
    std::size_t colon = record.find(':');
    // The stamp before the first colon is left out, so the time of a record plays no part in its
    // identity. A text without a colon is its own key.
    return colon == std::string_view::npos ? record : record.substr(colon);
}

void record_list_t::add(std::string text)
{
    // Room first (growing geometrically), so that a failed allocation
    // leaves the list as it was.
    auto grow = [](auto& v) {
        // Capacities go 8, 16, 32 and so on. Reserving just one more place each time would copy
        // the whole list at every addition.
        if (v.size() == v.capacity())
            v.reserve(v.empty() ? 8 : 2 * v.size());
    };
    auto& bucket = buckets_[hash(key_of(text))];
    grow(bucket);
    grow(texts_);
    // The bucket stores the index the text is about to get, so this must come before the text is
    // added. Neither push can fail for want of memory now.
    bucket.push_back(static_cast<std::uint32_t>(texts_.size()));
    texts_.push_back(std::move(text));
}

// The bucket narrows the search and the full comparison decides, as different keys can share a
// bucket. The pointer leads into the list and is valid until the next add or clear.
const std::string* record_list_t::find(std::string_view record) const
{
    std::string_view key = key_of(record);
    for (std::uint32_t i : buckets_[hash(key)])
        if (equal_nocase(key_of(texts_[i]), key))
            return &texts_[i];
    return nullptr;
}

void record_list_t::clear()
{
    texts_.clear();
    for (auto& b : buckets_)
        b.clear();
}

// --- appending and registration -------------------------------------------------------

std::uint32_t append_record(install_context_t& ctx, std::string text)
{
    std::string copy;
    try {
        // The text is moved into the list below, so the file's copy is taken first; if that fails,
        // neither the list nor the file has changed.
        if (ctx.log_file)
            copy = text;
        ctx.log.add(std::move(text));
    } catch (const std::bad_alloc&) {
        return status_no_memory;
    }
    if (!ctx.log_file)
        return status_done;
    return append_log_record(*ctx.log_file, ctx.log_kind, copy);
}

namespace {

std::string registry_refusal(std::string_view path, std::uint32_t error)
{
    std::string detail = platform::registry().last_detail();
    std::string text = "the shared-file count of " + std::string(path) + " cannot be raised";
    if (!detail.empty())
        text += ": " + detail;
    if (error == platform::error_busy)
        text += "; close the Windows programs of that prefix, then try again";
    return text;
}

// Raises the count of a shared path under SharedDLLs: 1 for a new path;
// for one that existed, its count plus one, or 2 without a count yet.
using raised_count_t = install_context_t::raised_count_t;

std::uint32_t raise_count(install_context_t& ctx, std::string_view path, bool existed, std::string* detail,
                          raised_count_t& raised)
{
    auto& reg = platform::registry();
    if (ctx.journal && ctx.perform && !ctx.journal->before_count_key()) {
        if (detail)
            *detail = "the journal cannot record the shared-file count of " + std::string(path);
        return status_cannot_write;
    }
    platform::hkey_t key = 0;
    std::uint32_t e = reg.create_key(platform::hkey_local_machine, shared_dlls_key, platform::reg_option_non_volatile,
                                     platform::key_all_access, key, nullptr);
    if (e != platform::error_success) {
        if (detail)
            *detail = registry_refusal(path, e);
        return status_cannot_write;
    }
    std::optional<std::uint32_t> before;
    std::uint32_t type = 0, value = 0, size = sizeof value;
    if (reg.query_value(key, path, &type, &value, &size) == platform::error_success && type == platform::reg_dword &&
        size == sizeof value)
        before = value;
    std::uint32_t count = !existed ? 1u : before ? *before + 1 : 2u;
    if (ctx.journal && ctx.perform && !ctx.journal->note_count(path, before)) {
        reg.close_key(key);
        if (detail)
            *detail = "the journal cannot record the shared-file count of " + std::string(path);
        return status_cannot_write;
    }
    e = reg.set_value(key, path, platform::reg_dword, &count, sizeof count);
    // A journalled count is on disk before the change it goes with, so that
    // after a power cut the journal and the count agree. (The store may
    // otherwise write it only when the last key is closed.)
    if (e == platform::error_success && ctx.journal)
        e = reg.flush_key(key);
    std::uint32_t closed = reg.close_key(key);
    if (e == platform::error_success)
        e = closed;
    if (e != platform::error_success) {
        if (detail)
            *detail = registry_refusal(path, e);
        return status_cannot_write;
    }
    raised = {std::string(path), before};
    if (ctx.raised)
        ctx.raised->push_back(raised);
    return status_done;
}

// A count raised for a record that could not be written, put back.
void put_back_count(const raised_count_t& raised)
{
    auto& reg = platform::registry();
    platform::hkey_t key = 0;
    if (reg.open_key(platform::hkey_local_machine, shared_dlls_key, platform::key_all_access, key) !=
        platform::error_success)
        return;
    if (raised.before)
        reg.set_value(key, raised.path, platform::reg_dword, &*raised.before, sizeof *raised.before);
    else
        reg.delete_value(key, raised.path);
    reg.flush_key(key);
    reg.close_key(key);
}

// Measuring: whether a count could be raised now, without changing anything.
std::uint32_t probe_count(std::string_view path, std::string* detail)
{
    // Asks about the whole local-machine root, under which the shared-file key lies, and so need
    // not open or create that key.
    std::uint32_t e = platform::registry().check_writable(platform::hkey_local_machine);
    if (e == platform::error_success)
        return status_done;
    if (detail)
        *detail = registry_refusal(path, e);
    return status_cannot_write;
}

} // namespace

std::uint32_t register_path(install_context_t& ctx, std::string_view path, bool shared, bool existed,
                            std::string* detail)
{
    if (!ctx.perform)
        return shared ? probe_count(path, detail) : status_done;
    if (existed && !shared)
        return status_done;
    std::string text;
    try {
        text = delete_record(path, platform::sys().system_time_as_file_time());
    } catch (const std::bad_alloc&) {
        return status_no_memory;
    }
    if (ctx.log.find(text))
        return status_done;
    // A shared reference is counted before it is logged: a process killed
    // between the two then leaves one count too many, which keeps the file
    // longer, never a record that an uninstall would give back without its
    // count (taking the file from its other users).
    std::optional<raised_count_t> raised;
    if (shared) {
        std::string why;
        raised.emplace();
        if (raise_count(ctx, path, existed, &why, *raised) != status_done) {
            if (detail)
                *detail = why;
            return status_cannot_write;
        }
    }
    std::uint32_t status = append_record(ctx, std::move(text));
    if (status == status_done)
        return status;
    // Not logged: the count goes back to what it was, as no uninstall will
    // give it back.
    if (raised)
        put_back_count(*raised);
    if (status != status_no_memory && detail)
        *detail = "the install log " + ctx.log_path + " cannot be written";
    return status;
}

// --- the size log ------------------------------------------------------------------------

std::uint32_t open_size_log(install_context_t& ctx, const char* path_in)
{
    // Whatever was open is closed first, also when no path is given, which is how a size log is
    // switched off.
    close_size_log(ctx);
    if (!path_in)
        return status_done;
    std::string path = path_in;
    if (fsutil::path_root_end(path) == fsutil::npos) {
        // The source directory is taken as it stands at this moment; changing it later does not
        // move a size log already open.
        std::string base = ctx.source_directory;
        path = base + "\\" + path;
    }
    // A CD-ROM cannot be written to, so the read-only setting is forced on; it stays on for size
    // logs opened later until the option is set again.
    if (fsutil::drive_type(path) == platform::drive_cdrom)
        ctx.size_log_read_only = 1;
    auto& files = platform::files();
    ctx.size_log_file = ctx.size_log_read_only
                            ? files.open(path, platform::access_read, platform::share_read, platform::open_always)
                            : files.open(path, platform::access_read_write, platform::share_none, platform::open_always);
    // A size log that cannot be opened is not an error: the file stays empty in the context, and
    // the functions below then write nothing.
    if (!ctx.size_log_file)
        return status_done;
    ctx.size_log_path = path;
    std::vector<std::string> records;
    // Read from offset 0 because a size log has no identifier, and as the plain kind so that
    // nothing is unscrambled. If reading or memory fails, the log stays open with the entries
    // gathered so far.
    if (read_log_records(*ctx.size_log_file, 0, log_kind_plain, records) == status_done) {
        try {
            for (auto& r : records)
                ctx.size_log.add(std::move(r));
        } catch (const std::bad_alloc&) {
        }
    }
    ctx.size_log_file->seek(0, platform::seek_end);
    return status_done;
}

void close_size_log(install_context_t& ctx)
{
    ctx.size_log_file.reset();
    ctx.size_log_path.reset();
    ctx.size_log.clear();
}

namespace {

bool size_log_writable(const install_context_t& ctx)
{
    // Once a source is found listed, its sizes and offsets are dropped: they would otherwise land
    // at the end of the file, behind some other source's entry.
    return ctx.size_log_file && !ctx.size_log_read_only && !ctx.source_listed;
}

void size_log_write(install_context_t& ctx, const std::string& text)
{
    std::uint32_t put = 0;
    if (ctx.size_log_file->seek(0, platform::seek_end) >= 0)
        ctx.size_log_file->write(text.data(), static_cast<std::uint32_t>(text.size()), put);
}

// Where the value of an entry that lists `source` begins, or npos: the text
// from its second character holds the source, then the last double quote
// of the text, then a colon.
std::size_t listed_value(std::string_view entry, std::string_view source)
{
    // In the entry "C:\a.zip":120, the last quote is at index 9 and the 8 characters before it are
    // the source, so the value begins at 11. The size tests come first because the subtraction
    // below would wrap for a source longer than the entry's name.
    std::size_t quote = entry.rfind('"');
    if (quote == std::string_view::npos || quote + 1 >= entry.size() || entry[quote + 1] != ':' || quote < 1 ||
        quote - 1 < source.size())
        return std::string_view::npos;
    if (!equal_nocase(entry.substr(quote - source.size(), source.size()), source))
        return std::string_view::npos;
    return quote + 2;
}

} // namespace

std::optional<std::string> size_log_value(const install_context_t& ctx, std::string_view source)
{
    // Searched from the newest entry back, so the latest of several for one source wins. The list
    // holds what was read at opening, not lines written since. An entry with nothing after its
    // colon gives an empty text, which differs from none.
    for (auto it = ctx.size_log.oldest_first().rbegin(); it != ctx.size_log.oldest_first().rend(); ++it) {
        std::size_t at = listed_value(*it, source);
        if (at != std::string_view::npos)
            return it->substr(at);
    }
    return std::nullopt;
}

void size_log_note_source(install_context_t& ctx, const char* source)
{
    // A source with a double quote in it is not noted, since listed_value relies on the last quote
    // being the one that closes the name.
    if (!ctx.size_log_file || ctx.size_log_read_only || !source || !*source ||
        std::string_view(source).find('"') != std::string_view::npos)
        return;
    if (size_log_value(ctx, source)) {
        ctx.source_listed = 1;
        return;
    }
    // The line is left open after the colon; later calls complete it, for example to
    // "a.zip":120,offset:64, with a comma after each value.
    size_log_write(ctx, "\r\n\"" + std::string(source) + "\":");
}

void size_log_add_size(install_context_t& ctx, std::uint32_t size)
{
    if (size_log_writable(ctx))
        size_log_write(ctx, std::to_string(size) + ",");
}

void size_log_add_offset(install_context_t& ctx, std::int32_t offset)
{
    if (size_log_writable(ctx))
        size_log_write(ctx, "offset:" + std::to_string(offset) + ",");
}

} // namespace install
