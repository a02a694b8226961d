// patchkit delta: makes a delta entry's bytes from two files and applies
// one, so that the format can be made, measured and checked on its own.
#include "command.h"

#include "archive/delta.h"
#include "delta_make.h"
#include "platform/files.h"

#include <chrono>
#include <cstdio>
#include <iostream>

#if defined(PATCHKIT_LIBDEFLATE)
#include <libdeflate.h>
#elif defined(PATCHKIT_ZLIB)
#include <zlib.h>
#endif

namespace patchkit {
namespace {

// The size of `data` deflated as patchkit make ships it; 0 without a
// deflate library (it would be stored).
std::size_t shipped_size(const std::string& data)
{
#if defined(PATCHKIT_LIBDEFLATE)
    libdeflate_compressor* c = libdeflate_alloc_compressor(12);
    if (!c)
        return 0;
    std::string out(libdeflate_deflate_compress_bound(c, data.size()), '\0');
    std::size_t n = libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size());
    libdeflate_free_compressor(c);
    return n && n < data.size() ? n : data.size();
#elif defined(PATCHKIT_ZLIB)
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return 0;
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = ::deflate(&z, Z_FINISH);
    std::size_t n = z.total_out;
    deflateEnd(&z);
    return rc == Z_STREAM_END && n < data.size() ? n : data.size();
#else
    return data.size();
#endif
}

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
        return fail(2, "usage: patchkit delta make OLD NEW -o DELTA [--quiet]");
    if (!delta_make::have_matcher())
        return fail(2, "delta make: this patchkit was built without the delta matcher (libdivsufsort); "
                       "make deltas with the native build");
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
    std::string why;
    auto r = archive::delta::apply_files(platform::Files::real(), windows_path(files[0]), windows_path(files[1]),
                                         windows_path(out), &why);
    if (r.error != archive::delta::error_t::none)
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
                 "delta make OLD NEW -o DELTA | delta apply OLD DELTA -o NEW   make a delta of two files (its "
                 "size as shipped, deflated) and apply one, proving the old file and the result",
                 delta_command);

} // namespace patchkit
