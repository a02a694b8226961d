// patchkit list, extract, check and bind's payload check, as an author runs them.
#include "archive_fixture.h"

#include <gtest/gtest.h>

using namespace archive;
using namespace archive_test;
using testing_support::TempDir;

namespace {

// Each test drives the real program through one command line, so a path in args has to be wrapped
// by q() to stay a single argument. The tests tell 0 for success, 1 for an archive or extraction
// that failed, and 2 for a wrong call or a refused bind.
int patchkit(const std::string& args, std::string* output = nullptr)
{
    return testing_support::run_program(testing_support::built_program("patchkit"), args, output);
}

// Adds the quotes and escapes nothing, so the string must not hold a double quote itself.
std::string q(const std::string& s) { return "\"" + s + "\""; }

TEST(Patchkit, ListShowsWhatTheMeasuringWalkSees)
{
    TempDir dir;
    // 5000 bytes give the second entry a size that can be found in the listing as a distinct
    // number.
    std::string zip = dir.write("p.zip", build_zip({{"ldl/language.ldl", "lang"}, {"data/a.bin", std::string(5000, 'a')}}));
    std::string out;
    ASSERT_EQ(patchkit("list " + q(zip), &out), 0) << out;
    EXPECT_NE(out.find("ldl/language.ldl"), std::string::npos) << out;
    EXPECT_NE(out.find("data/a.bin"), std::string::npos) << out;
    EXPECT_NE(out.find("5000"), std::string::npos) << out;
    EXPECT_NE(out.find("2 entries"), std::string::npos) << out;
}

TEST(Patchkit, ExtractWritesTheTreeAndNamesAFailedStatus)
{
    TempDir dir;
    std::string zip = dir.write("p.zip", build_zip({{"ldl/language.ldl", "lang"}, {"top.txt", "top"}}));
    std::string out;
    EXPECT_EQ(patchkit("extract " + q(zip) + " " + q(dir / "all") + " --recurse", &out), 0) << out;
    EXPECT_EQ(dir.read("all/ldl/language.ldl"), "lang");
    EXPECT_EQ(dir.read("all/top.txt"), "top");
    EXPECT_NE(out.find("100%"), std::string::npos) << out;
    // The pattern's directory is stripped from the target, so language.ldl lands directly in DEST,
    // and top.txt is not selected.
    EXPECT_EQ(patchkit("extract " + q(zip) + " " + q(dir / "ldl") + " ldl", &out), 0) << out;
    EXPECT_EQ(list_tree(dir / "ldl"), std::vector<std::string>{"language.ldl"});
    // A single file lands in DEST too, also one without extension.
    std::string plain = dir.write("plain.zip", build_zip({{"readme", "text"}}));
    // For a pattern that names one file, map_target_name treats the destination as the file's new
    // name. DEST exists here and already holds a file, so the listing shows whether readme went
    // inside it.
    platform::files().create_directory(dir / "one");
    dir.write("one/keep.txt", "keep");
    EXPECT_EQ(patchkit("extract " + q(plain) + " " + q(dir / "one") + " readme", &out), 0) << out;
    EXPECT_EQ(list_tree(dir / "one"), (std::vector<std::string>{"keep.txt", "readme"}));
    // A directory of the archive with its own directory entry, as zip writes it.
    std::string with_dirs = dir.write("dirs.zip", build_zip({{"ldl/", ""}, {"ldl/a.ldl", "a"}, {"ldl/sub/", ""}}));
    EXPECT_EQ(patchkit("extract " + q(with_dirs) + " " + q(dir / "two") + " ldl --recurse", &out), 0) << out;
    // The entry "ldl/" maps to DEST itself and adds nothing to the list; "ldl/sub/" has no files,
    // yet its directory must appear, marked by the trailing backslash.
    EXPECT_EQ(list_tree(dir / "two"), (std::vector<std::string>{"a.ldl", "sub\\"}));

    // The last initializer is the CRC-32 stored for the entry, which does not belong to "abc"; the
    // data itself can be read in full.
    std::string bad = dir.write("bad.zip", build_zip({{"a.txt", "abc", 0, {}, 0, 0x1234u}}));
    EXPECT_NE(patchkit("extract " + q(bad) + " " + q(dir / "bad"), &out), 0);
    EXPECT_NE(out.find("crc_mismatch"), std::string::npos) << out;
    // DEST is left out, so this is a usage error with its own exit code, not a failed extraction.
    EXPECT_EQ(patchkit("extract " + q(zip), &out), 2);
}

// The levels of DEST that are missing are made, as unzip makes them; a file
// standing where one must go stops the extraction and stays as it was.
TEST(Patchkit, ExtractMakesTheMissingLevelsOfTheDestination)
{
    TempDir dir;
    std::string zip = dir.write("p.zip", build_zip({{"data/a.txt", "a"}}));
    std::string out;
    EXPECT_EQ(patchkit("extract " + q(zip) + " " + q(dir / "one/two/three") + " --recurse", &out), 0) << out;
    EXPECT_EQ(dir.read("one/two/three/data/a.txt"), "a");
    // Again into what is there now, spelled in another case.
    EXPECT_EQ(patchkit("extract " + q(zip) + " " + q(dir / "ONE/Two/four") + " --recurse", &out), 0) << out;
    // Reading through the lower-case path proves that ONE/Two was resolved to the existing one/two
    // and that just the level "four" was added.
    EXPECT_EQ(dir.read("one/two/four/data/a.txt"), "a");

    dir.write("file", "keep");
    // "file" is a regular file, so no directory can be made below it; the exit code is that of a
    // failed extraction, not of a wrong call.
    EXPECT_EQ(patchkit("extract " + q(zip) + " " + q(dir / "file/below") + " --recurse", &out), 1);
    EXPECT_NE(out.find("cannot create"), std::string::npos) << out;
    EXPECT_EQ(dir.read("file"), "keep");
}

TEST(Patchkit, CheckNamesEveryUnreadableEntryAndWhy)
{
    TempDir dir;
    // Three entries fail for different reasons, with a readable one before and after them. Method
    // 12 is given its packed bytes directly, since the content is irrelevant once the method is
    // rejected.
    std::string zip = dir.write(
        "p.zip", build_zip({{"good.txt", "fine"},
                            {"enc.txt", "secret", 0, {}, flag_encrypted},
                            {"method.txt", "xxxx", 12, std::string("xxxx")},
                            {"crc.txt", "abc", 0, {}, 0, 0x1234u},
                            {"last.txt", "still checked"}}));
    std::string out;
    EXPECT_EQ(patchkit("check " + q(zip), &out), 1);
    EXPECT_NE(out.find("enc.txt: encrypted"), std::string::npos) << out;
    EXPECT_NE(out.find("method.txt: compression method 12"), std::string::npos) << out;
    EXPECT_NE(out.find("crc.txt: damaged: CRC-32"), std::string::npos) << out;
    // Readable entries are not mentioned at all. For last.txt this also means that the check found
    // its way past the three failures and read it correctly.
    EXPECT_EQ(out.find("good.txt"), std::string::npos) << out;
    EXPECT_EQ(out.find("last.txt"), std::string::npos) << out;

    // The cut goes through the data of big.bin and takes away the central directory behind it, so
    // the entry has to be named from what is left at the front of the archive.
    std::string cut = dir.write("cut.zip", build_zip({{"big.bin", std::string(100000, 'b')}}).substr(0, 50000));
    EXPECT_EQ(patchkit("check " + q(cut), &out), 1);
    EXPECT_NE(out.find("big.bin: truncated"), std::string::npos) << out;

    std::string good = dir.write("good.zip", build_zip({{"a.txt", "a"}}));
    EXPECT_EQ(patchkit("check " + q(good), &out), 0) << out;
}

TEST(Patchkit, ExtractAndCheckSayWhatTheyFoundPerEntry)
{
    TempDir dir;
    // A skipped entry says why on its line.
    std::string zip = dir.write("p.zip", build_zip({{"a.txt", "new"}, {"b.txt", "b"}}));
    std::string target = dir.write("dest/a.txt", "old");
    {
        // The handle shares nothing, so it must be closed before patchkit runs; the enclosing
        // block sees to that. Otherwise the program could meet a sharing failure in place of the
        // time comparison under test.
        platform::file_ptr f = platform::files().open(target, platform::access_write, platform::share_none, platform::open_existing);
        // One hour is added to the converted DOS time, which is far more than the two-second steps
        // of such times, so rounding cannot make the file look older than the entry.
        platform::file_time_t t = dos_time_to_file_time(0x5A21, 0x5821) + 3600 * platform::file_time_ticks_per_second;
        ASSERT_TRUE(f && f->set_times(nullptr, nullptr, &t));
    }
    std::string out;
    EXPECT_EQ(patchkit("extract " + q(zip) + " " + q(dir / "dest") + " --update time", &out), 0) << out;
    EXPECT_NE(out.find("a.txt  [skipped: the existing file is not older than the entry]"), std::string::npos) << out;
    EXPECT_EQ(dir.read("dest/a.txt"), "old");
    // The skip applies to one entry: b.txt has no counterpart in DEST and is still written by the
    // same run.
    EXPECT_EQ(dir.read("dest/b.txt"), "b");

    // A damaged deflate stream: what the decoder found, from both commands.
    BitWriter w;
    // A final block with the fixed Huffman codes: the literal 'a', then a match of length 3 whose
    // distance symbol is invalid. The fixed code has 5-bit patterns for symbols 30 and 31, but
    // deflate gives them no distance, so the decoder gets as far as the match before it fails.
    w.bits(1, 1);
    w.bits(1, 2);
    fixed_symbol(w, 'a');
    fixed_symbol(w, 257);
    w.code(30, 5); // distance symbol 30
    fixed_symbol(w, 256);
    std::string bad = dir.write("bad.zip", build_zip({{"f.bin", "aaaa", 8, w.finish()}}));
    EXPECT_EQ(patchkit("check " + q(bad), &out), 1);
    EXPECT_NE(out.find("f.bin: damaged: invalid distance code"), std::string::npos) << out;
    EXPECT_EQ(patchkit("extract " + q(bad) + " " + q(dir / "bad"), &out), 1);
    EXPECT_NE(out.find("f.bin  [read_error: invalid distance code]"), std::string::npos) << out;
    // The summary repeats the status by name and number, followed by the entry and the decoder's
    // finding, so the cause can be read without searching the lines above.
    EXPECT_NE(out.find("extraction failed: read_error (4): f.bin: invalid distance code"), std::string::npos) << out;
}

// What extract refuses, check names and bind refuses, and DEST keeps what
// it held.
TEST(Patchkit, CheckAndBindRefuseWhatExtractRefuses)
{
    struct row {
        const char* what;
        std::string zip;
        const char* reason;
    } rows[] = {
        {"an entry named '.'", build_zip({{"ok.txt", "fine"}, {".", "boom"}}), ".: unsafe name"},
        {"an entry below '.'", build_zip({{"./x.txt", "x"}}), "./x.txt: unsafe name"},
        // Cut by the engine, the name with any archive path in front passes
        // the source text's limit.
        {"a name longer than the source text holds", build_zip({{"ok.txt", "fine"}, {"d/" + std::string(300, 'n'), "x"}}),
         ": a name of 302 characters (the engine keeps 253): the source text would be longer than 259 characters"},
        {"a name just past what the engine keeps", build_zip({{std::string(250, 'm') + ".txt", "x"}}),
         ": a name of 254 characters"},
    };
    std::string patcher = testing_support::built_program("patchkit"); // any executable will do
    for (const auto& r : rows) {
        TempDir dir;
        std::string zip = dir.write("p.zip", r.zip);
        dir.write("dest/keep.txt", "keep");
        std::string out;
        EXPECT_EQ(patchkit("extract " + q(zip) + " " + q(dir / "dest"), &out), 1) << r.what << ": " << out;
        EXPECT_EQ(dir.read("dest/keep.txt"), "keep") << r.what;
        EXPECT_EQ(patchkit("check " + q(zip), &out), 1) << r.what << ": " << out;
        EXPECT_NE(out.find(r.reason), std::string::npos) << r.what << ": " << out;
        EXPECT_EQ(patchkit("bind " + q(patcher) + " " + q(zip) + " -o " + q(dir / "out.exe"), &out), 2) << r.what;
        EXPECT_FALSE(platform::file_exists(dir / "out.exe")) << r.what;
    }
}

#ifndef _WIN32
// The stand-in copy of --update version replaces a link standing at the
// target, never what the link points to.
TEST(Patchkit, UpdateByVersionReplacesALinkNotWhatItPointsTo)
{
    TempDir outside, dir;
    std::string kept = outside.write("kept.txt", "outside");
    std::string zip = dir.write("p.zip", build_zip({{"f.txt", "new"}}));
    platform::files().create_directory(dir / "dest");
    ASSERT_TRUE(testing_support::make_link(dir / "dest\\f.txt", kept));
    std::string out;
    EXPECT_EQ(patchkit("extract " + q(zip) + " " + q(dir / "dest") + " --update version", &out), 0) << out;
    EXPECT_EQ(outside.read("kept.txt"), "outside");
    EXPECT_EQ(dir.read("dest/f.txt"), "new");
    EXPECT_EQ(platform::files().get_attributes(dir / "dest\\f.txt") & platform::attr_reparse_point, 0u);
    EXPECT_EQ(list_tree(dir / "dest"), std::vector<std::string>{"f.txt"});
}
#endif

TEST(Patchkit, BindRefusesAPayloadThatFailsTheCheck)
{
    TempDir dir;
    std::string patcher = testing_support::built_program("patchkit"); // any executable will do
    std::string bad = dir.write("bad.zip", build_zip({{"a.txt", "abc", 0, {}, 0, 0x1234u}}));
    std::string out;
    EXPECT_EQ(patchkit("bind " + q(patcher) + " " + q(bad) + " -o " + q(dir / "out.exe"), &out), 2);
    EXPECT_NE(out.find("cannot read"), std::string::npos) << out;
    // The same output name is used again below, so this has to be checked before the successful
    // bind creates it.
    EXPECT_FALSE(platform::file_exists(dir / "out.exe"));
    std::string good = dir.write("good.zip", build_zip({{"ldl/a.ldl", "a"}}));
    EXPECT_EQ(patchkit("bind " + q(patcher) + " " + q(good) + " -o " + q(dir / "out.exe"), &out), 0) << out;
    // check accepts the bound executable in place of a zip, so the payload is verified where it
    // now sits, behind the program's own bytes.
    EXPECT_EQ(patchkit("check " + q(dir / "out.exe"), &out), 0) << out;
}

} // namespace
