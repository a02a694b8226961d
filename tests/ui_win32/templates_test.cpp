// The dialog templates and the icon as patcher.exe carries them: read from
// the built executable's resources, each control where its table puts it.
#include "test_support.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

// Serves both for a control read from the template and for an expected one. The `style` of an
// expected control is compared with the low four bits of the one read, so it holds a control type
// and no window bits.
struct control_t {
    int id;
    short x, y, cx, cy;
    WORD atom; // 0x80 button, 0x82 static
    DWORD style;
};

// Without DS_SETFONT in `style`, `points` stays 0 and `font` stays empty.
struct dialog_t {
    DWORD style;
    short cx, cy;
    std::u16string font;
    WORD points = 0;
    std::vector<control_t> controls;
};

// Reads a DIALOG (not DIALOGEX) template.
bool parse(const BYTE* data, DWORD size, dialog_t& out)
{
    const BYTE* p = data;
    const BYTE* end = data + size;
    // Past the end this gives 0 but still moves `p`, so one check of `p` at the end of parse shows
    // whether any read ran over.
    auto word = [&]() -> WORD {
        WORD w = 0;
        if (p + 2 <= end)
            memcpy(&w, p, 2);
        p += 2;
        return w;
    };
    // Low word first. The two reads are separate statements because their order inside one
    // expression would not be fixed.
    auto dword = [&]() -> DWORD {
        DWORD d = word();
        return d | static_cast<DWORD>(word()) << 16;
    };
    // Consumes the terminating zero too, leaving `p` on the next field; a string without one stops
    // at the end of the data.
    auto text = [&]() {
        std::u16string s;
        for (WORD c; (c = word()) != 0 && p < end;)
            s += static_cast<char16_t>(c);
        return s;
    };
    // An ordinal, or a name; the two predefined classes by name count as
    // their atoms.
    auto name_or_atom = [&]() -> WORD {
        WORD first = word();
        if (first == 0xFFFF)
            return word();
        if (first == 0)
            return 0;
        // The word just read was already the first character of a name, so it is put back for
        // text() to read.
        p -= 2;
        std::u16string name = text();
        for (auto& c : name)
            c = (c >= u'a' && c <= u'z') ? c - 32 : c;
        return name == u"BUTTON" ? 0x80 : name == u"STATIC" ? 0x82 : 1;
    };
    // Rounds the offset from the start of the template, not the address, up to a multiple of four:
    // 18 becomes 20, 20 stays.
    auto align = [&] { p = data + ((p - data + 3) & ~3); };
    out.style = dword();
    // Reads whose result is dropped still count: each moves `p` over its field, and without it the
    // later fields would be read from the wrong place.
    dword(); // extended style
    WORD count = word();
    word(); // x
    word(); // y
    out.cx = static_cast<short>(word());
    out.cy = static_cast<short>(word());
    name_or_atom(); // menu
    name_or_atom(); // class
    text();         // title
    // The size and font are in the template only when this bit is set; read without it, they would
    // swallow the start of the first control.
    if (out.style & DS_SETFONT) {
        out.points = word();
        out.font = text();
    }
    for (WORD i = 0; i < count && p < end; ++i) {
        align();
        control_t c{};
        c.style = dword();
        dword();
        c.x = static_cast<short>(word());
        c.y = static_cast<short>(word());
        c.cx = static_cast<short>(word());
        c.cy = static_cast<short>(word());
        // The sign extension turns an identifier of 0xFFFF into the -1 that the RUNNING_DLG row
        // expects.
        c.id = static_cast<short>(word());
        c.atom = name_or_atom();
        name_or_atom(); // title
        WORD extra = word();
        // Skips the control's creation data, so that the next align() starts from its real end.
        p += extra;
        out.controls.push_back(c);
    }
    return p <= end;
}

struct want_t {
    const char* name;
    DWORD style; // bits that must be set
    DWORD absent;
    short cx, cy;
    std::vector<control_t> controls; // style: bits that must be set in the low word's type
};

TEST(Templates, PatcherCarriesTheThreeDialogsAndTheIcon)
{
    std::string exe = testing_support::built_program("patcher");
    HMODULE m = LoadLibraryExA(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(m, nullptr) << exe;
    EXPECT_NE(FindResourceA(m, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(14)), nullptr) << "the icon group";

    const DWORD centred = SS_CENTER, plain = SS_LEFT;
    const want_t wants[] = {
        {"STATUSDLG", DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_VISIBLE, 0, 271, 110,
         {{1013, 7, 7, 257, 8, 0x82, centred},
          {1014, 7, 20, 257, 8, 0x82, centred},
          {1015, 7, 38, 257, 8, 0x82, centred},
          {1016, 50, 60, 171, 11, 0x82, plain},
          {2, 110, 89, 50, 14, 0x80, BS_PUSHBUTTON}}},
        {"RESTARTDLG", DS_MODALFRAME | WS_POPUP, WS_CAPTION, 252, 68,
         {{1018, 52, 47, 50, 14, 0x80, BS_DEFPUSHBUTTON},
          {1019, 149, 47, 50, 14, 0x80, BS_PUSHBUTTON},
          {1020, 7, 14, 238, 31, 0x82, centred}}},
        {"RUNNING_DLG", DS_MODALFRAME | WS_POPUP, WS_CAPTION, 206, 33, {{-1, 0, 0, 0, 0, 0x82, plain}}},
    };
    for (const auto& w : wants) {
        SCOPED_TRACE(w.name);
        HRSRC r = FindResourceA(m, w.name, MAKEINTRESOURCEA(5));
        ASSERT_NE(r, nullptr);
        auto* data = static_cast<const BYTE*>(LockResource(LoadResource(m, r)));
        dialog_t d;
        ASSERT_TRUE(parse(data, SizeofResource(m, r), d));
        EXPECT_EQ(d.style & w.style, w.style);
        EXPECT_EQ(d.style & w.absent, 0u);
        EXPECT_EQ(d.cx, w.cx);
        EXPECT_EQ(d.cy, w.cy);
        EXPECT_EQ(d.points, 8);
        EXPECT_TRUE(d.font == u"MS Sans Serif");
        // An ASSERT, since the loop below indexes both lists with the same `i`. Controls must also
        // come in the order of the table.
        ASSERT_EQ(d.controls.size(), w.controls.size());
        for (size_t i = 0; i < d.controls.size(); ++i) {
            const control_t &got = d.controls[i], &want = w.controls[i];
            SCOPED_TRACE(want.id);
            EXPECT_EQ(got.id, want.id);
            EXPECT_EQ(got.x, want.x);
            EXPECT_EQ(got.y, want.y);
            EXPECT_EQ(got.cx, want.cx);
            EXPECT_EQ(got.cy, want.cy);
            EXPECT_EQ(got.atom, want.atom);
            // The type alone does not tell a button from a static: SS_CENTER and BS_DEFPUSHBUTTON
            // are both 1. The atom compared above makes the difference.
            EXPECT_EQ(got.style & 0xF, want.style);
            EXPECT_TRUE(got.style & WS_VISIBLE);
        }
    }
    FreeLibrary(m);
}

} // namespace
