// patchkit bind and patchkit offset: binding a payload to a patcher.
#include "command.h"

#include "driver/driver.h"
#include "platform/files.h"

#include <cstring>
#include <iostream>
#include <vector>

namespace patchkit {

namespace {

// Joins a patcher executable and a ZIP payload into one output file, and prints the offset at
// which a file's bound archive is found. The bind arguments are turned into Windows paths for file
// access, while the text as typed travels beside them for messages. The refusals come first,
// before anything is written. Then a scratch copy of the patcher is marked as bound, gets the
// payload appended and is moved to OUT, in that order.
bool starts_with_zip_record(const std::string& path)
{
    platform::file_ptr f = platform::files().open(path, platform::access_read, platform::share_read, platform::open_existing);
    if (!f)
        return false;
    unsigned char sig[4];
    std::uint32_t got = 0;
    if (!f->read(sig, 4, got) || got != 4)
        return false;
    // A local file header, or the end record of an empty archive.
    return sig[0] == 'P' && sig[1] == 'K' && ((sig[2] == 3 && sig[3] == 4) || (sig[2] == 5 && sig[3] == 6));
}

// Opens the target as an existing file and writes from its end, so the patcher's bytes stay in
// front of the payload. The flush counts towards success, so a write that fails late still reaches
// bind_payload as false.
bool append_file(const std::string& to, const std::string& from)
{
    platform::file_ptr src = platform::files().open(from, platform::access_read, platform::share_read, platform::open_existing);
    platform::file_ptr dst = platform::files().open(to, platform::access_write, platform::share_none, platform::open_existing);
    if (!src || !dst || dst->seek(0, platform::seek_end) < 0)
        return false;
    return platform::copy_stream(*src, *dst) && dst->flush();
}

// Sizes are 64-bit so that the sum in bind_payload can pass 4 GiB without wrapping before it is
// compared.
std::int64_t size_of(const std::string& path)
{
    platform::file_ptr f = platform::files().open(path, platform::access_read, platform::share_read, platform::open_existing);
    return f ? f->size() : -1;
}

int bind(args_t args)
{
    std::vector<std::string> positional;
    std::string out_arg;
    bool force = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A trailing -o without a value falls through to the positional list: "A B.zip -o" gives
        // three entries and so ends in the usage message.
        if (args[i] == "-o" && i + 1 < args.size())
            out_arg = args[++i];
        else if (args[i] == "--force")
            force = true;
        else
            positional.push_back(args[i]);
    }
    if (positional.size() != 2 || out_arg.empty())
        return fail(2, "usage: patchkit bind PATCHER PAYLOAD.zip -o OUT [--force]");
    return bind_payload(windows_path(positional[0]), windows_path(positional[1]), windows_path(out_arg), force,
                        positional[0], positional[1], out_arg);
}

} // namespace

int bind_payload(const std::string& patcher, const std::string& payload, const std::string& out, bool force,
                 const std::string& patcher_arg, const std::string& payload_arg, const std::string& out_arg)
{
    if (driver::executable_format(patcher) == driver::format_none)
        return fail(2, patcher_arg + " is not a PE or ELF executable");
    if (driver::find_bound_archive(patcher, driver::bound_read) != 0)
        return fail(2, patcher_arg + " is already bound to an archive");
    // The archive would follow the certificate table, outside what the
    // signature covers, and Windows would take the file for damaged.
    if (driver::certificate_table(patcher).present)
        return fail(2, patcher_arg + " is signed, and binding would put the archive outside its signature: bind the "
                                     "unsigned patcher, then sign the bound one (docs/signing.md)");
    if (!starts_with_zip_record(payload))
        return fail(2, payload_arg + " does not start with a ZIP record");
    if (!payload_passes_check(payload, payload_arg))
        return fail(2, payload_arg + " has entries the patcher cannot read");
    if (!force && platform::files().get_attributes(out) != platform::invalid_attributes)
        return fail(2, out_arg + " exists (use --force to replace it)");
    std::int64_t total = size_of(patcher) + size_of(payload);
    if (total > 0xFFFFFFFFLL)
        return fail(2, "the bound patcher would reach 4 GiB, beyond the offset field");

    // Built under a scratch name beside OUT, so a failure leaves no OUT.
    std::string part = out + ".bind-part";
    platform::files().delete_file(part);
    bool ok = platform::files().copy_file(patcher, part, false) &&
              platform::files().set_attributes(part, platform::attr_normal) &&
              driver::find_bound_archive(part, driver::bound_bind) == 1 && append_file(part, payload) &&
              platform::files().move_file(part, out, force);
    if (!ok) {
        platform::files().delete_file(part);
        return fail(2, "cannot write " + out_arg);
    }
    return 0;
}

namespace {

int offset(args_t args)
{
    if (args.size() != 1)
        return fail(2, "usage: patchkit offset FILE");
    std::string path = windows_path(args[0]);
    std::uint32_t at = driver::find_bound_archive(path, driver::bound_read);
    std::cout << at << '\n';
    // The number alone on standard output, for scripts; the signature beside it.
    std::cout.flush();
    signature_report_t signature = signature_report(path, at);
    if (!signature.text.empty())
        std::cerr << args[0] << ": " << signature.text << '\n';
    return 0;
}

} // namespace

PATCHKIT_COMMAND("bind", "bind PATCHER PAYLOAD.zip -o OUT [--force]   bind a payload archive to a patcher", bind);
PATCHKIT_COMMAND("offset",
                 "offset FILE   print the offset of the archive bound to FILE (0 for none); on standard error, "
                 "whether it is signed",
                 offset);

} // namespace patchkit
