// patchkit delta: makes a delta entry's bytes from two files and applies
// one, so that the format can be made, measured and checked on its own.
#include "command.h"

#include "archive/archive.h"
#include "archive/delta.h"
#include "delta_make.h"
#include "make.h"
#include "platform/files.h"

#include <chrono>
#include <cstdio>
#include <iostream>


namespace patchkit {
namespace {

using make::shipped_size;

std::span<const unsigned char> bytes(const std::string& s)
{
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

int delta_make_command(args_t args)
{
    std::vector<std::string> files;
    std::string out;
    bool quiet = false, whole_size = true;
    delta_make::layout_t layout;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o" && i + 1 < args.size())
            out = args[++i];
        else if (args[i] == "--quiet")
            quiet = true;
        else if (args[i] == "--no-whole")
            whole_size = false;
        else if (args[i] == "--gap" && i + 1 < args.size())
            layout.literal_gap = static_cast<unsigned>(std::stoul(args[++i]));
        else if (!args[i].empty() && args[i][0] == '-')
            return fail(2, "delta make: unknown option " + args[i]);
        else
            files.push_back(args[i]);
    }
    if (files.size() != 2 || out.empty())
        return fail(2, "usage: patchkit delta make OLD NEW -o DELTA [--quiet] [--no-whole] [--gap N]");
    if (!delta_make::have_matcher())
        return fail(2, "delta make: this patchkit was built without the delta matcher (libdivsufsort); "
                       "make deltas with the native build");
    std::int64_t sizes[2];
    for (int i = 0; i < 2; ++i) {
        platform::file_ptr f = platform::Files::real().open(windows_path(files[i]), platform::access_read,
                                                            platform::share_read, platform::open_existing);
        if (!f || (sizes[i] = f->size()) < 0)
            return fail(1, "cannot read " + files[i]);
    }
    if (!delta_make::fits(static_cast<std::uint64_t>(sizes[0]), static_cast<std::uint64_t>(sizes[1])))
        return fail(3, "delta make: " + files[0] + " and " + files[1] +
                           " are too large for a delta within 1 GiB; the new file ships whole");
    std::string old_bytes, new_bytes;
    if (!platform::read_whole_file(windows_path(files[0]), old_bytes))
        return fail(1, "cannot read " + files[0]);
    if (!platform::read_whole_file(windows_path(files[1]), new_bytes))
        return fail(1, "cannot read " + files[1]);
    if (new_bytes.size() > archive::delta::new_size_limit)
        return fail(1, files[1] + ": 4 GiB or more, beyond an archive entry");
    auto start = std::chrono::steady_clock::now();
    std::string delta = delta_make::make_delta(bytes(old_bytes), bytes(new_bytes), layout);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!platform::write_whole_file(windows_path(out), delta))
        return fail(1, "cannot write " + out);
    if (!quiet) {
        std::cout << "old " << old_bytes.size() << " bytes, new " << new_bytes.size() << " bytes\n";
        std::cout << "delta " << delta.size() << " bytes, " << shipped_size(delta) << " deflated";
        if (whole_size)
            std::cout << "; whole file " << shipped_size(new_bytes) << " deflated";
        std::printf("\nmade in %.2f s\n", seconds);
    }
    return 0;
}

std::uint32_t quiet_callback(archive::entry_info_t*, void*) { return 1; }

bool is_zip(const std::string& path)
{
    platform::file_ptr f = platform::Files::real().open(path, platform::access_read, platform::share_read,
                                                        platform::open_existing);
    char head[4] = {};
    std::uint32_t got = 0;
    return f && f->read(head, 4, got) && got == 4 && std::string_view(head, 4) == std::string_view("PK\3\4", 4);
}

// A delta shipped as a ZIP entry: the archive engine inflates and checks
// it into a scratch folder beside NEW, as it would any entry; the path of
// the one file it holds, or empty.
std::string inflate_entry(const std::string& zip, const std::string& scratch, std::string& why)
{
    auto& files = platform::Files::real();
    if (!files.create_directory(scratch)) {
        why = "cannot create " + scratch;
        return {};
    }
    // The folder is new and ours alone: what a killed run left in another stays.
    archive::archive_status_t status = archive::extract_archive(zip.c_str(), (scratch + "\\*.*").c_str(),
                                                                archive::copy_from_archive, nullptr,
                                                                quiet_callback, nullptr, 1, 0, nullptr);
    platform::find_data_t found;
    platform::finder_ptr finder = files.find_first(scratch + "\\*", found);
    std::string path;
    int count = 0;
    for (bool more = finder != nullptr; more; more = finder->next(found)) {
        if (found.name == "." || found.name == "..")
            continue;
        ++count;
        path = scratch + "\\" + found.name;
    }
    if (status != archive::ok || count != 1 || (found.attributes & platform::attr_directory)) {
        why = status != archive::ok ? std::string("the archive could not be extracted: ") + archive::status_name(status)
                                    : "the archive does not hold exactly one file";
        return {};
    }
    return path;
}

void remove_scratch(const std::string& scratch, const std::string& file)
{
    auto& files = platform::Files::real();
    if (!file.empty())
        files.delete_file(file);
    files.remove_directory(scratch);
}

int delta_apply_command(args_t args)
{
    std::vector<std::string> files;
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o" && i + 1 < args.size())
            out = args[++i];
        else if (!args[i].empty() && args[i][0] == '-')
            return fail(2, "delta apply: unknown option " + args[i]);
        else
            files.push_back(args[i]);
    }
    if (files.size() != 2 || out.empty())
        return fail(2, "usage: patchkit delta apply OLD DELTA -o NEW");
    std::string why, delta = windows_path(files[1]), scratch, inflated;
    if (is_zip(delta)) {
        // A folder of a killed run may stand there: take the next name.
        auto& fs = platform::Files::real();
        for (int n = 0; n < 100; ++n) {
            scratch = windows_path(out) + ".delta-work" + (n ? "." + std::to_string(n) : "");
            if (fs.get_kind(scratch) == platform::invalid_attributes)
                break;
        }
        inflated = inflate_entry(delta, scratch, why);
        if (inflated.empty()) {
            remove_scratch(scratch, inflated);
            return fail(1, files[1] + ": " + why);
        }
        delta = inflated;
    }
    auto r = archive::delta::apply_files(platform::Files::real(), windows_path(files[0]), delta, windows_path(out),
                                         &why);
    if (!scratch.empty())
        remove_scratch(scratch, inflated);
    if (r.error != archive::delta::delta_error_t::none)
        return fail(1, why);
    return 0;
}

int delta_command(args_t args)
{
    if (!args.empty() && args[0] == "make")
        return delta_make_command(args.subspan(1));
    if (!args.empty() && args[0] == "apply")
        return delta_apply_command(args.subspan(1));
    return fail(2, "usage: patchkit delta make OLD NEW -o DELTA | delta apply OLD DELTA -o NEW");
}

} // namespace

PATCHKIT_COMMAND("delta",
                 "delta make OLD NEW -o DELTA [--quiet] [--no-whole] [--gap N] | delta apply OLD DELTA -o NEW\n"
                 "  make a delta of two files (its size as shipped, deflated; --quiet prints nothing, --no-whole "
                 "leaves out\n  the whole file's deflated size, --gap N carries runs of equal bytes shorter than N "
                 "as literals)\n  and apply one (or a ZIP holding one), proving the old file and the result",
                 delta_command);

} // namespace patchkit
