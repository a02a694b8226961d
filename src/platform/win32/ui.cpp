#include "platform/ui.h"

#include "platform/win32/windows_ui.h"

#include "dialog_ids.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

namespace platform {
namespace win32 {

// The percentages share out the space left over: 0 is left or top, 50 the centre, 100 right or
// bottom. A window 400 wide over a reference 1000 wide at x = 200 lands, at 50 percent, at 200 +
// 600 * 50 / 100 = 500. A client size of 0 keeps the window's present size.
void position_window(HWND window, HWND reference, int h_percent, int v_percent, int client_width,
                     int client_height)
{
    RECT ref{};
    if (reference) {
        GetClientRect(reference, &ref);
        // A client rectangle is relative to its own window, but the window is moved in screen
        // coordinates, so both corners are translated.
        POINT corners[2] = {{ref.left, ref.top}, {ref.right, ref.bottom}};
        ClientToScreen(reference, &corners[0]);
        ClientToScreen(reference, &corners[1]);
        ref = {corners[0].x, corners[0].y, corners[1].x, corners[1].y};
    } else {
        GetWindowRect(GetDesktopWindow(), &ref);
    }
    RECT outer{}, inner{};
    GetWindowRect(window, &outer);
    GetClientRect(window, &inner);
    int outer_w = outer.right - outer.left, outer_h = outer.bottom - outer.top;
    // A client rectangle starts at 0, so its right edge is its width, and the difference to the
    // outer width is the frame. With 406 outside and 400 inside, a wanted client width of 300
    // gives 306.
    int width = client_width ? client_width + (outer_w - inner.right) : outer_w;
    int height = client_height ? client_height + (outer_h - inner.bottom) : outer_h;
    int left = ref.left + (ref.right - ref.left - width) * h_percent / 100;
    int top = ref.top + (ref.bottom - ref.top - height) * v_percent / 100;
    // Only a window placed on the desktop is kept on the screen; one placed over a reference goes
    // where the reference puts it. On a desktop 1024 wide, a window of 1200 at 50 percent starts
    // at -88, moves to 0 and is cut to 1024.
    if (!reference) {
        RECT desk = ref;
        left = std::max(left, 0);
        top = std::max(top, 0);
        width = std::min<int>(width, desk.right);
        height = std::min<int>(height, desk.bottom);
        if (left + width > desk.right)
            left = desk.right - width;
        if (top + height > desk.bottom)
            top = desk.bottom - height;
    }
    MoveWindow(window, left, top, width, height, TRUE);
}

} // namespace win32

namespace {

using namespace win32;

// Null names the running program itself, so the dialog templates are looked up in the executable's
// resources.
HINSTANCE module() { return GetModuleHandleA(nullptr); }

constexpr char background_class[] = "Patch Background Window";

// What one status window holds: the record it shows and its drawing tools.
// Only the green brush is its own.
struct status_state_t {
    // Borrowed from the caller of create_status_dialog(); it must stay valid as long as the window
    // can get messages.
    const status_view_t* view = nullptr;
    HWND line = nullptr;
    HWND bar = nullptr;
    // In the bar's own client coordinates, so left and top are 0 and right is the width that the
    // percentage is taken of.
    RECT bar_rect{};
    HBRUSH gray = nullptr, white = nullptr, green = nullptr;
    HPEN black = nullptr, none = nullptr;
    // What the next timer tick does: 1 shows the waiting text, 0 clears the line.
    int blink = 1;
};

// The one status window of the run and its state, which lives until the
// next window replaces it (a window destroyed with its owner leaves it).
HWND the_status_window = nullptr;
std::unique_ptr<status_state_t> the_status_state;

// Null until WM_INITDIALOG has stored the record and again after WM_NCDESTROY.
status_state_t* state_of(HWND dialog)
{
    return reinterpret_cast<status_state_t*>(GetWindowLongPtrA(dialog, DWLP_USER));
}

// The last percent, clamped into 0..100 and stored back; 0 without flags.
// Stored only when clamped, so that a higher percentage the worker stores
// meanwhile is not overwritten with this older one.
int drawn_percent(const status_state_t& s)
{
    job_flags_t* flags = s.view->flags;
    if (!flags)
        return 0;
    const int last = flags->last_percent.load();
    const int p = std::clamp(last, 0, 100);
    if (p != last)
        flags->last_percent.store(p);
    return p;
}

// The whole bar (a white box with a black border, green up to the split)
// or only what changes as the percentage grows; then the percentage.
void draw_bar(HWND dialog, status_state_t& s, bool whole)
{
    const RECT r = s.bar_rect;
    const int p = drawn_percent(s);
    // The x where green ends and white begins: a bar 200 wide at 25 percent splits at 50.
    const int x = r.right * p / 100;
    HDC dc = GetDC(s.bar);
    if (!dc)
        return;
    HGDIOBJ old_pen, old_brush;
    if (whole) {
        // The pen and brush found in the DC are kept, to be put back before it is released; the
        // green brush must not be selected anywhere when it is deleted.
        old_pen = SelectObject(dc, s.black);
        old_brush = SelectObject(dc, s.white);
        Rectangle(dc, r.left, r.top, r.right, r.bottom);
        if (p != 0) {
            // With the null pen, Rectangle() fills one pixel less at the right and bottom.
            // Starting at 1, it stays inside the black border: in a bar 20 high it covers rows 1
            // to 18, and the border keeps row 19.
            SelectObject(dc, s.none);
            SelectObject(dc, s.green);
            Rectangle(dc, r.left + 1, r.top + 1, x, r.bottom);
        }
    } else {
        old_pen = SelectObject(dc, s.none);
        old_brush = SelectObject(dc, s.green);
        if (p != 0)
            Rectangle(dc, r.left + 1, r.top + 1, x, r.bottom);
        // The white part is repainted too, because the old percentage text may stand on it. At 0
        // percent it starts at 1 and not 0, to spare the left border.
        if (p != 100) {
            SelectObject(dc, s.white);
            Rectangle(dc, x == 0 ? 1 : x, r.top + 1, r.right, r.bottom);
        }
    }
    SelectObject(dc, old_pen);
    SelectObject(dc, old_brush);
    // Lets the green and white show behind the digits, which are centred on the whole bar and so
    // can lie across the split.
    SetBkMode(dc, TRANSPARENT);
    // The dialog's own font, not the control DC's system font.
    HGDIOBJ old_font = nullptr;
    if (HFONT font = reinterpret_cast<HFONT>(SendMessageA(dialog, WM_GETFONT, 0, 0)))
        old_font = SelectObject(dc, font);
    char text[16];
    std::snprintf(text, sizeof text, "%u%%", static_cast<unsigned>(p));
    RECT box = r;
    DrawTextA(dc, text, -1, &box, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    if (old_font)
        SelectObject(dc, old_font);
    ReleaseDC(s.bar, dc);
}

// The record's view must be set before the dialog is created. The record is stored first, because
// the calls below can send messages to status_dialog_proc(), which looks it up there.
void status_init(HWND dialog, status_state_t* s)
{
    SetWindowLongPtrA(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(s));
    const status_view_t& v = *s->view;
    SetWindowTextA(dialog, v.title.c_str());
    HWND cancel = GetDlgItem(dialog, IDCANCEL);
    if (v.has_cancel) {
        SetWindowTextA(cancel, v.cancel.c_str());
    } else {
        ShowWindow(cancel, SW_HIDE);
        EnableWindow(cancel, FALSE);
    }
    position_window(dialog, GetWindow(dialog, GW_OWNER), 50, 50, 0, 0);
    SetDlgItemTextA(dialog, IDC_STATUS_HEADING_1, v.heading_1.c_str());
    SetDlgItemTextA(dialog, IDC_STATUS_HEADING_2, v.heading_2.c_str());
    SetDlgItemTextA(dialog, IDC_STATUS_LINE, v.status_line.c_str());
    s->line = GetDlgItem(dialog, IDC_STATUS_LINE);
    s->bar = GetDlgItem(dialog, IDC_STATUS_BAR);
    GetClientRect(s->bar, &s->bar_rect);
    // A new window starts at 0 percent, whatever an earlier job left in the flags.
    if (v.flags)
        v.flags->last_percent.store(0);
    s->gray = static_cast<HBRUSH>(GetStockObject(LTGRAY_BRUSH));
    s->white = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    s->green = CreateSolidBrush(RGB(0, 255, 0));
    s->black = static_cast<HPEN>(GetStockObject(BLACK_PEN));
    s->none = static_cast<HPEN>(GetStockObject(NULL_PEN));
}

INT_PTR CALLBACK status_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_INITDIALOG) {
        status_init(dialog, reinterpret_cast<status_state_t*>(lparam));
        return FALSE; // no keyboard focus
    }
    // Some messages, such as WM_SETFONT, arrive before WM_INITDIALOG; without a record they are
    // left to the default handling.
    status_state_t* s = state_of(dialog);
    if (!s)
        return FALSE;
    switch (message) {
    // For the colour messages the return value is not a yes or no but the brush for the
    // background. It is a stock brush, so nobody has to delete it.
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
        SetBkMode(reinterpret_cast<HDC>(wparam), TRANSPARENT);
        return reinterpret_cast<INT_PTR>(s->gray);
    case WM_CTLCOLORDLG:
        return reinterpret_cast<INT_PTR>(s->gray);
    case WM_COMMAND:
        // The whole wparam is compared: a button click has 0 in the high word, so other
        // notifications from the same control do not match.
        if (wparam == IDCANCEL) {
            // The question is the view's, the same one the terminal asks.
            // Without a Cancel button nothing asks; a close request (which
            // the system turns into this command) comes here too.
            if (s->view->has_cancel && s->view->ask_cancel)
                s->view->ask_cancel(dialog, *s->view);
            return TRUE;
        }
        return FALSE;
    // Draws at once, and only the inside; the box and its border are there from the last WM_PAINT.
    case msg_redraw_progress:
        draw_bar(dialog, *s, false);
        return TRUE;
    case msg_set_blink:
        // The first tick comes 800 ms after switching on, and switching on again restarts that
        // wait. Switching off clears the line, whatever text it held.
        if (wparam) {
            SetTimer(dialog, blink_timer, 800, nullptr);
        } else {
            KillTimer(dialog, blink_timer);
            SetWindowTextA(s->line, "");
        }
        return TRUE;
    case WM_TIMER:
        if (wparam == blink_timer) {
            job_flags_t* flags = s->view->flags;
            // While the job is paused the timer runs on but the line stays as it is, and the
            // blinking resumes from there.
            if (!flags || !flags->paused.load()) {
                SetWindowTextA(s->line, s->blink == 1 ? s->view->please_wait.c_str() : "");
                s->blink ^= 1;
            }
            return TRUE;
        }
        return FALSE;
    case WM_PAINT: {
        // The bar's own painting (an empty static) goes first, so that it
        // cannot cover the bar afterwards; the dialog's default painting
        // follows.
        UpdateWindow(s->bar);
        GetClientRect(s->bar, &s->bar_rect);
        draw_bar(dialog, *s, true);
        // FALSE leaves the message to the default procedure, which validates the window; otherwise
        // WM_PAINT would keep coming.
        return FALSE;
    }
    case WM_DESTROY:
        KillTimer(dialog, blink_timer);
        // Done while the record is still attached; setting it to null keeps a later message from
        // using or deleting the brush again.
        if (s->green)
            DeleteObject(s->green);
        s->green = nullptr;
        return FALSE;
    // The last message a window gets. Detaching the record and clearing the handle let the next
    // create_status_dialog() build a new window; the record itself is not freed here.
    case WM_NCDESTROY:
        SetWindowLongPtrA(dialog, DWLP_USER, 0);
        if (the_status_window == dialog)
            the_status_window = nullptr;
        return FALSE;
    default:
        return FALSE;
    }
}

// The restart dialog: ends only by one of its two buttons.
struct restart_texts_t {
    // Read only during WM_INITDIALOG, where the controls take their own copies.
    std::string text, now, later;
};

INT_PTR CALLBACK restart_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_INITDIALOG: {
        auto* t = reinterpret_cast<const restart_texts_t*>(lparam);
        position_window(dialog, GetWindow(dialog, GW_OWNER), 50, 50, 0, 0);
        SetDlgItemTextA(dialog, IDC_RESTART_TEXT, t->text.c_str());
        SetDlgItemTextA(dialog, IDC_RESTART_NOW, t->now.c_str());
        SetDlgItemTextA(dialog, IDC_RESTART_LATER, t->later.c_str());
        SetFocus(GetDlgItem(dialog, IDC_RESTART_NOW));
        return FALSE; // the focus is set
    }
    case WM_COMMAND:
        if (LOWORD(wparam) == IDC_RESTART_NOW || LOWORD(wparam) == IDC_RESTART_LATER) {
            // The button's id becomes the result of DialogBoxParamA(), which restart_dialog()
            // translates.
            EndDialog(dialog, LOWORD(wparam));
            return TRUE;
        }
        return TRUE; // Escape and every other command do nothing
    default:
        return FALSE;
    }
}

// The waiting dialog's state. The show flag is the process's and is not
// reset when a dialog opens.
struct waiting_state_t {
    std::string text;
    bool (*still_running)(void*) = nullptr;
    void* context = nullptr;
    // Counts the calls of still_running for one dialog; at 16 the dialog gives up waiting.
    int checks = 0;
    RECT text_rect{};
    HFONT font = nullptr;
};
int waiting_show = 1;

// DT_CALCRECT draws nothing and shrinks or widens the rectangle to the text. The result depends on
// the font selected in the DC, so select it first.
RECT measure(HDC dc, const char* text, int length)
{
    RECT r{0, 0, 2000, 1000};
    DrawTextA(dc, text, length, &r, DT_CALCRECT);
    return r;
}

void waiting_init(HWND dialog, waiting_state_t* w)
{
    SetWindowLongPtrA(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(w));
    w->checks = 0;
    w->font = static_cast<HFONT>(GetStockObject(ANSI_VAR_FONT));
    HDC dc = GetDC(dialog);
    HGDIOBJ old = SelectObject(dc, w->font);
    RECT letter = measure(dc, "M", 1);
    RECT text = measure(dc, w->text.c_str(), static_cast<int>(w->text.size()));
    SelectObject(dc, old);
    ReleaseDC(dialog, dc);
    const int m = letter.right - letter.left, h = letter.bottom - letter.top;
    const int t = text.right - text.left, u = text.bottom - text.top;
    // The margins come from the size of an M. With an M of 10 by 14 and a text of 200 by 28, the
    // client area is 260 by 52 and the text rectangle runs from 30, 12 to 230, 40, which is
    // exactly the text's size.
    const int width = t + 5 * (m + 2), height = u + h + 10;
    w->text_rect = {5 * m / 2 + 5, h / 2 + 5, width - 5 * m / 2 - 5, height - h / 2 - 5};
    // These are client sizes; position_window() adds the frame.
    position_window(dialog, GetWindow(dialog, GW_OWNER), 50, 50, width, height);
    SetTimer(dialog, check_timer, 800, nullptr);
}

INT_PTR CALLBACK waiting_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_INITDIALOG) {
        waiting_init(dialog, reinterpret_cast<waiting_state_t*>(lparam));
        return TRUE;
    }
    auto* w = reinterpret_cast<waiting_state_t*>(GetWindowLongPtrA(dialog, DWLP_USER));
    if (!w)
        return FALSE;
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(dialog, &ps);
        RECT client;
        GetClientRect(dialog, &client);
        HBRUSH face = CreateSolidBrush(GetSysColor(COLOR_BTNFACE));
        // The whole client area is filled on each paint, which is also what wipes the text in the
        // hidden phase.
        FillRect(dc, &client, face);
        DeleteObject(face);
        if (waiting_show == 1) {
            HGDIOBJ old = SelectObject(dc, w->font);
            SetBkMode(dc, TRANSPARENT);
            RECT r = w->text_rect;
            DrawTextA(dc, w->text.c_str(), static_cast<int>(w->text.size()), &r, DT_CENTER);
            SelectObject(dc, old);
        }
        EndPaint(dialog, &ps);
        return TRUE;
    }
    case WM_TIMER:
        if (wparam != check_timer)
            return FALSE;
        // The text shows for 800 ms and hides for 400 ms, and the check is made each time it comes
        // back. Starting visible, the first check falls after 1.2 seconds and the sixteenth after
        // about 19.
        waiting_show ^= 1;
        if (waiting_show == 1) {
            ++w->checks;
            // Without a callback the wait counts as over at the first check.
            bool running = w->still_running && w->still_running(w->context);
            if (!running || w->checks >= 16) {
                KillTimer(dialog, check_timer);
                // Posted, so the dialog ends through the WM_CLOSE case after this handler has
                // returned.
                PostMessageA(dialog, WM_CLOSE, 0, 0);
                return TRUE;
            }
            SetTimer(dialog, check_timer, 800, nullptr);
        } else {
            SetTimer(dialog, check_timer, 400, nullptr);
        }
        // No erasing is asked for, since WM_PAINT fills the background itself; UpdateWindow() then
        // paints without waiting for the queue.
        InvalidateRect(dialog, nullptr, FALSE);
        UpdateWindow(dialog);
        return TRUE;
    case WM_CLOSE:
        KillTimer(dialog, check_timer);
        EndDialog(dialog, 0);
        return TRUE;
    default:
        return FALSE;
    }
}

class Win32Ui final : public Ui {
public:
    int message_box(window_t owner, std::string_view text, const char* caption, std::uint32_t type) override
    {
        // The text is copied to get its terminating null; the caption goes through as it is, and
        // for a null one Windows shows its default title.
        return MessageBoxA(static_cast<HWND>(owner), std::string(text).c_str(), caption, type);
    }

    // No box: the line goes to the standard error handle that the starting
    // program gave (an updater that reads it), and into the status window's
    // status line when the owner has one (a user who watches).
    void notice(window_t owner, std::string_view text, const char* caption, std::uint32_t) override
    {
        std::string title = caption ? caption : "Error"; // MessageBoxA's default caption
        std::string line = (title.empty() ? std::string() : title + ": ") + std::string(text) + "\r\n";
        HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
        if (err && err != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        }
        if (HWND status = owner ? GetDlgItem(static_cast<HWND>(owner), IDC_STATUS_LINE) : nullptr)
            SetWindowTextA(status, std::string(text).c_str());
    }

    window_t create_background_window() override
    {
        WNDCLASSA wc{};
        wc.style = CS_HREDRAW | CS_VREDRAW;
        // The backdrop has no behaviour of its own: the default procedure paints it with the
        // class's black brush.
        wc.lpfnWndProc = DefWindowProcA;
        wc.hInstance = module();
        wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
        wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
        wc.lpszClassName = background_class;
        // A class left registered by an earlier backdrop of this process
        // serves again.
        if (!RegisterClassA(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return nullptr;
        // A borderless-style popup without caption, at the corner of the primary screen and as
        // large as that screen.
        HWND window = CreateWindowExA(0, background_class, background_class, WS_POPUP | WS_BORDER | WS_SYSMENU, 0,
                                      0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), nullptr,
                                      nullptr, module(), nullptr);
        if (!window)
            return nullptr;
        // The backdrop is there to be seen behind the status window.
        ShowWindow(window, SW_SHOW);
        // Paints the backdrop now, before any message loop runs.
        UpdateWindow(window);
        return window;
    }

    window_t create_status_dialog(window_t owner, const status_view_t& view) override
    {
        // There is one status window at a time: while it exists, a second request gets the same
        // window and its owner and view are ignored.
        if (the_status_window && IsWindow(the_status_window))
            return the_status_window;
        auto state = std::make_unique<status_state_t>();
        state->view = &view;
        // WM_INITDIALOG is handled inside this call, so the window is filled in before the handle
        // is stored. If creation fails, the record is freed on return.
        HWND dialog = CreateDialogParamA(module(), "STATUSDLG", static_cast<HWND>(owner), status_dialog_proc,
                                         reinterpret_cast<LPARAM>(state.get()));
        if (!dialog)
            return nullptr;
        the_status_window = dialog;
        // Frees the record of the window before, which is gone by now, as checked at the top.
        the_status_state = std::move(state);
        return dialog;
    }

    void destroy_window(window_t window) override
    {
        HWND w = static_cast<HWND>(window);
        // The handle may be stale, since destroying an owner takes its dialogs along. Windows lets
        // only the thread that created a window destroy it.
        if (w && IsWindow(w))
            DestroyWindow(w);
    }

    void redraw_progress(window_t status_dialog) override
    {
        // Returns after the bar is drawn. Called from another thread, it waits until the window's
        // thread handles messages, so that thread must not be blocked waiting for the caller.
        if (status_dialog)
            SendMessageA(static_cast<HWND>(status_dialog), msg_redraw_progress, 0, 0);
    }

    void set_blink(window_t status_dialog, bool on) override
    {
        if (status_dialog)
            SendMessageA(static_cast<HWND>(status_dialog), msg_set_blink, on ? 1 : 0, 0);
    }

    int restart_dialog(window_t owner, std::string_view text, std::string_view now_button,
                       std::string_view later_button) override
    {
        // These copies stay on the stack for as long as the modal call below runs.
        restart_texts_t texts{std::string(text), std::string(now_button), std::string(later_button)};
        INT_PTR answer = DialogBoxParamA(module(), "RESTARTDLG", static_cast<HWND>(owner), restart_dialog_proc,
                                         reinterpret_cast<LPARAM>(&texts));
        // A dialog that could not be shown restarts nothing.
        return answer == IDC_RESTART_NOW ? id_restart_now : id_restart_later;
    }

    void waiting_dialog(window_t owner, std::string_view text, bool (*still_running)(void* context),
                        void* context) override
    {
        // Returning does not prove that the awaited work has ended: the dialog also closes after
        // the last check or when the user closes it. The record may live on the stack because the
        // call is modal.
        waiting_state_t state;
        state.text = std::string(text);
        state.still_running = still_running;
        state.context = context;
        DialogBoxParamA(module(), "RUNNING_DLG", static_cast<HWND>(owner), waiting_dialog_proc,
                        reinterpret_cast<LPARAM>(&state));
    }

    void pump_until(bool (*ended)(void* context), void* context, const status_view_t* view) override
    {
        (void)view;
        // The callback runs on this thread, often and between messages, so it should be quick and
        // must not block.
        while (!ended(context)) {
            MSG msg;
            // Empties the queue for all windows of this thread; the same call also delivers
            // messages sent from other threads.
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
            // Asked again because a handler just run may have ended the job. If not, the wait
            // below lasts at most 2 ms, so the end is noticed even when no message arrives.
            if (ended(context))
                break;
            // Wakes for any message, a sent one from the worker included.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 2, QS_ALLINPUT);
        }
    }
};

} // namespace

Ui& Ui::real()
{
    // One instance for the whole run, as the status window it manages is global too.
    static Win32Ui instance;
    return instance;
}

} // namespace platform
