// What a bound patcher's signature covers, for check, offset and make.
// Only the layout is judged here: whether the archive lies wholly inside
// the bytes an Authenticode signature covers. Whether the signature itself
// holds (the digest, the certificate chain) is for `osslsigncode verify`
// and Windows to say (docs/signing.md).
#include "command.h"

#include "archive/archive.h"
#include "driver/driver.h"
#include "platform/files.h"

#include <vector>

namespace patchkit {

signature_report_t signature_report(const std::string& path, std::uint32_t offset)
{
    signature_report_t r;
    driver::executable_format_t format = driver::executable_format(path);
    if (format == driver::format_none)
        return r;
    if (format == driver::format_elf) {
        r.kind = signature_report_t::not_applicable;
        r.text = "not signed: an ELF program carries no Authenticode signature, so signing does not apply "
                 "(docs/signing.md)";
        return r;
    }
    driver::certificate_table_t table = driver::certificate_table(path);
    if (!table.present) {
        r.kind = signature_report_t::unsigned_pe;
        r.text = offset ? "not signed (sign the bound patcher: docs/signing.md)" : "not signed";
        return r;
    }
    r.kind = signature_report_t::not_covered;
    platform::file_ptr f = platform::files().open(path, platform::access_read, platform::share_read, platform::open_existing);
    std::int64_t size = f ? f->size() : -1;
    f.reset();
    std::string where = "its certificate table at " + std::to_string(table.offset) + ", " + std::to_string(table.size) +
                        " bytes";
    std::uint64_t table_end = std::uint64_t(table.offset) + table.size;
    if (size < 0 || table_end > static_cast<std::uint64_t>(size)) {
        r.text = "signed, but " + where + " runs past the file's end: damaged";
        return r;
    }
    if (offset == 0) {
        r.kind = signature_report_t::covers;
        r.text = "signed (" + where + "); no archive is bound";
        return r;
    }
    if (offset >= table.offset) {
        r.text = "signed, but the archive (at " + std::to_string(offset) + ") lies after " + where +
                 ": the signature covers none of it (bind first, then sign)";
        return r;
    }
    // The archive as the patcher reads it must end before the table: the
    // walk stops at the end record, so what it reads in the covered bytes
    // alone is all it ever reads.
    std::vector<archive::checked_entry_t> entries;
    std::int64_t covered = std::int64_t(table.offset) - offset, end = -1;
    if (archive::check_archive(path, offset, entries, covered, &end) != archive::ok || end < 0 || end > covered) {
        r.text = "signed, but the archive does not end before " + where + ": the signature does not cover all of it";
        return r;
    }
    if (table_end < static_cast<std::uint64_t>(size)) {
        r.text = "signed, but " + std::to_string(static_cast<std::uint64_t>(size) - table_end) +
                 " bytes after " + where + " are covered by no signature (Windows may refuse the file)";
        return r;
    }
    r.kind = signature_report_t::covers;
    r.text = "signed; the signature covers the whole archive (bytes " + std::to_string(offset) + " to " +
             std::to_string(table.offset) + "; " + where + ", at the file's end)";
    return r;
}

} // namespace patchkit
