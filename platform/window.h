// A small message-based window system: window classes with a procedure and
// per-window storage, dialogs built from templates with their child
// controls, a message queue with send and post, the message loop and dialog
// keyboard handling, and painting through a tiny drawing surface.
//
// Coordinates are in cells of the screen (the terminal's character cells);
// dialog templates are in dialog units, 4 to a column and 8 to a row where
// the screen has room for that (see FitDialogsToScreen). What
// is drawn, and where keys come from, is the business of a Screen (below):
// with none installed the system is headless: nothing is drawn and no key
// can ever arrive.
//
// Handles are never reused, so a handle kept after its window was destroyed
// is merely invalid: every call given one fails (0, false, empty text) and
// sets the last error to ERR_INVALID_WINDOW_HANDLE.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/msgbox.h"

namespace platform {

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// Error numbers of the window calls (Win32's).
enum : std::uint32_t {
    ERR_INVALID_WINDOW_HANDLE = 1400,
    ERR_CANNOT_FIND_WND_CLASS = 1407,
    ERR_CLASS_ALREADY_EXISTS = 1410,
    ERR_INVALID_INDEX = 1413,
    ERR_CONTROL_ID_NOT_FOUND = 1421,
};

// Messages.
enum : unsigned {
    WM_NULL = 0x0000,
    WM_CREATE = 0x0001,    // lParam: const CreateParams*
    WM_DESTROY = 0x0002,
    WM_SIZE = 0x0005,      // lParam: MakeLong(width, height) of the client area
    WM_SETTEXT = 0x000C,   // lParam: const char* (NUL-terminated); returns 1
    WM_GETTEXT = 0x000D,   // wParam: buffer size; lParam: std::string* (see below)
    WM_GETTEXTLENGTH = 0x000E,
    WM_PAINT = 0x000F,
    WM_CLOSE = 0x0010,
    WM_QUIT = 0x0012,      // wParam: the value given to PostQuitMessage
    WM_KEYDOWN = 0x0100,   // wParam: a VK_ code; lParam: KEY_SHIFT when Shift is held
    WM_CHAR = 0x0102,      // wParam: the character
    WM_INITDIALOG = 0x0110,  // wParam: the control to get focus; lParam: the dialog's parameter
    WM_COMMAND = 0x0111,   // wParam: MakeWParam(id, notification); lParam: the control
    WM_USER = 0x0400,

    BM_GETCHECK = 0x00F0,  // returns BST_CHECKED or BST_UNCHECKED
    BM_SETCHECK = 0x00F1,  // wParam: BST_CHECKED or BST_UNCHECKED
    BM_CLICK = 0x00F5,     // as if the user clicked: checks an auto radio button, notifies

    // Combo box. Texts in through lParam as const char*, out through
    // lParam as std::string*. Indexes out of range give CB_ERR.
    CB_ADDSTRING = 0x0143,     // returns the new index
    CB_DELETESTRING = 0x0144,  // wParam: index; returns the number left
    CB_GETCOUNT = 0x0146,
    CB_GETCURSEL = 0x0147,     // CB_ERR when nothing is selected
    CB_GETLBTEXT = 0x0148,     // wParam: index; returns the length
    CB_GETLBTEXTLEN = 0x0149,
    CB_RESETCONTENT = 0x014B,  // empties the list and the edit text
    CB_SETCURSEL = 0x014E,     // wParam: index, or -1 for none; the edit text follows; CB_ERR for -1 or out of range
    CB_SHOWDROPDOWN = 0x014F,  // wParam: open (1) or close (0); opening notifies CBN_DROPDOWN
    CB_GETDROPPEDSTATE = 0x0157,
    CB_FINDSTRINGEXACT = 0x0158,  // wParam: index to search after (-1: all); case-insensitive; CB_ERR when absent

    // List box (sorted, case-insensitively; an equal text goes after).
    LB_ADDSTRING = 0x0180,     // returns the index it was given
    LB_RESETCONTENT = 0x0184,
    LB_SETCURSEL = 0x0186,     // wParam: index, or -1 for none; LB_ERR for -1 or out of range
    LB_GETCURSEL = 0x0188,     // LB_ERR when nothing is selected
    LB_GETTEXT = 0x0189,       // wParam: index; lParam: std::string*; returns the length
    LB_GETTEXTLEN = 0x018A,
    LB_GETCOUNT = 0x018B,
    LB_FINDSTRING = 0x018F,    // as CB_FINDSTRINGEXACT, for an entry that begins with the text
};

// Notifications, in the high word of WM_COMMAND's wParam.
enum : unsigned {
    BN_CLICKED = 0,
    LBN_SELCHANGE = 1,
    CBN_SELCHANGE = 1,
    CBN_EDITCHANGE = 5,
    CBN_DROPDOWN = 7,
    CBN_CLOSEUP = 8,
    CBN_SELENDOK = 9,
    CBN_SELENDCANCEL = 10,
};

inline constexpr int CB_ERR = -1;
inline constexpr int LB_ERR = -1;
enum : int { BST_UNCHECKED = 0, BST_CHECKED = 1 };
enum : int { IDCLOSE_COMMAND = 2 };  // the command Esc sends to a dialog

// Keys (WM_KEYDOWN's wParam).
enum : unsigned {
    VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D, VK_ESCAPE = 0x1B, VK_SPACE = 0x20,
    VK_PRIOR = 0x21, VK_NEXT = 0x22, VK_END = 0x23, VK_HOME = 0x24,
    VK_LEFT = 0x25, VK_UP = 0x26, VK_RIGHT = 0x27, VK_DOWN = 0x28, VK_DELETE = 0x2E,
};
inline constexpr LPARAM KEY_SHIFT = 1;

// Window styles (template and CreateWindow).
enum : unsigned {
    WS_VISIBLE = 0x10000000,
    WS_DISABLED = 0x08000000,
    WS_GROUP = 0x00020000,   // starts a group (of radio buttons)
    WS_BORDER = 0x00800000,  // no cells of its own in a terminal
};

// Class styles.
enum : unsigned { CS_VREDRAW = 0x0001, CS_HREDRAW = 0x0002 };

inline constexpr WPARAM MakeWParam(unsigned low, unsigned high) {
    return static_cast<WPARAM>((low & 0xFFFFu) | ((high & 0xFFFFu) << 16));
}
inline constexpr LPARAM MakeLong(int low, int high) {
    return static_cast<LPARAM>(static_cast<std::uint32_t>((low & 0xFFFF) | ((high & 0xFFFF) << 16)));
}
inline constexpr unsigned LowWord(std::uintptr_t v) { return static_cast<unsigned>(v & 0xFFFF); }
inline constexpr unsigned HighWord(std::uintptr_t v) { return static_cast<unsigned>((v >> 16) & 0xFFFF); }

// Texts through LPARAM.
inline LPARAM TextParam(const char* text) { return reinterpret_cast<LPARAM>(text); }
inline LPARAM OutParam(std::string* out) { return reinterpret_cast<LPARAM>(out); }

// A colour as red | green << 8 | blue << 16.
using Color = std::uint32_t;
inline constexpr Color Rgb(unsigned r, unsigned g, unsigned b) {
    return (r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16);
}

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};
struct Size {
    int width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

// Where painting goes: client coordinates of one window, clipped to it.
class Surface {
public:
    virtual ~Surface() = default;
    virtual void FillRect(const Rect& rect, Color color) = 0;
    // A filled rectangle outlined by a one-unit pen.
    virtual void DrawRectangle(const Rect& rect, Color pen, Color brush) = 0;
    // Text on a transparent background.
    virtual void DrawText(int x, int y, std::string_view text, Color color) = 0;
    virtual Size MeasureText(std::string_view text) = 0;
};

// A key from the user.
struct InputEvent {
    unsigned key = 0;   // VK_ code, or 0 for a character
    char ch = 0;        // the character typed, when key is 0
    bool shift = false;
};

// What draws the windows and where keys come from.
class Screen {
public:
    enum class Input { Key, None, Never };
    virtual ~Screen() = default;
    virtual Size ScreenSize() = 0;
    // The surface a window paints its client area on while it handles WM_PAINT.
    virtual Surface& SurfaceFor(WindowHandle window) = 0;
    // Something changed since the last call: bring the screen up to date.
    virtual void Refresh() = 0;
    // Only windows that paint themselves changed, and they have painted on
    // their surfaces: show what they drew. By default the whole screen is
    // brought up to date.
    virtual void ShowPainted() { Refresh(); }
    // Key when one came; None when none is waiting (wait false); Never when
    // no key can ever come (no input source, or it has ended).
    virtual Input ReadInput(InputEvent& event, bool wait) = 0;
};

// Installs the screen (nullptr: headless). The screen must outlive its use.
void SetScreen(Screen* screen);
Screen* GetScreen();

// --- Window classes and windows ---------------------------------------------

using WindowProc = LRESULT (*)(WindowHandle window, unsigned message, WPARAM wParam, LPARAM lParam);

struct WindowClass {
    std::string name;  // compared case-insensitively
    WindowProc proc = nullptr;
    int extraBytes = 0;  // per-window storage for Get/SetWindowLong
    unsigned style = 0;  // CS_ flags
    Color background = Rgb(255, 255, 255);
};

// False with ERR_CLASS_ALREADY_EXISTS for a name already registered, with
// ERR_INVALID_PARAMETER for no name, no procedure or negative extra bytes.
bool RegisterClass(const WindowClass& windowClass);
// For tests: forgets every class, window, queued message and the quit flag.
void ResetWindowSystem();

struct CreateParams {
    int x, y, width, height;
    WindowHandle parent;
    int id;
};

// A window of a registered class, as a child of `parent` (client
// coordinates) or top-level (screen coordinates, parent null). The class
// procedure gets WM_CREATE; returning -1 from it destroys the window and
// gives null. Null also for an unknown class (ERR_CANNOT_FIND_WND_CLASS)
// or an invalid parent.
WindowHandle CreateWindow(std::string_view className, std::string_view text, unsigned style, int x, int y,
                          int width, int height, WindowHandle parent, int id);

// Default handling of messages the procedure leaves alone: the text
// messages store the window's text; WM_CLOSE destroys the window.
LRESULT DefWindowProc(WindowHandle window, unsigned message, WPARAM wParam, LPARAM lParam);

// Sends WM_DESTROY to the window and then to its children, and forgets
// them. False for an invalid handle.
bool DestroyWindow(WindowHandle window);
bool IsWindow(WindowHandle window);
WindowHandle GetParent(WindowHandle window);
int GetDlgCtrlID(WindowHandle window);  // 0 for an invalid handle

// Per-window storage: 32-bit values at byte offsets 0 to extraBytes - 4.
// An offset outside gives 0 with ERR_INVALID_INDEX. Set returns the old value.
std::int32_t GetWindowLong(WindowHandle window, int offset);
std::int32_t SetWindowLong(WindowHandle window, int offset, std::int32_t value);

// --- Dialogs and controls ----------------------------------------------------

enum class ControlKind {
    Static,
    PushButton,
    DefPushButton,  // pressed by Enter anywhere in the dialog
    AutoRadioButton,  // clicking checks it and unchecks the others of its group
    GroupBox,
    Edit,
    ReadOnlyMultiLineEdit,  // with a vertical scroll bar
    DropDownCombo,  // editable drop-down combo box
    SortedListBox,  // sorted, notifies LBN_SELCHANGE
    Icon,
};

// A rectangle in dialog units.
struct DialogRect {
    int x = 0, y = 0, width = 0, height = 0;
};

struct ControlTemplate {
    int id = 0;
    ControlKind kind = ControlKind::Static;
    std::string text;
    DialogRect rect;
    unsigned style = 0;  // WS_VISIBLE, WS_DISABLED, WS_GROUP
};

struct DialogTemplate {
    std::string caption;
    DialogRect rect;  // x and y are ignored: a dialog starts at 0, 0
    std::vector<ControlTemplate> controls;
};

// A dialog procedure: nonzero when it handled the message and the default
// handling must not run. Default handling: WM_CLOSE posts the Close command
// (2); the text messages keep the caption. For WM_INITDIALOG, nonzero asks
// the system to focus the first control that takes focus.
using DialogProc = LRESULT (*)(WindowHandle dialog, unsigned message, WPARAM wParam, LPARAM lParam);

// A modeless dialog from the template, hidden until ShowWindow. Its
// procedure gets WM_INITDIALOG with `param` before this returns. Null for
// a null procedure or an invalid owner (ERR_INVALID_PARAMETER /
// ERR_INVALID_WINDOW_HANDLE).
WindowHandle CreateDialog(const DialogTemplate& dialogTemplate, WindowHandle owner, DialogProc proc,
                          LPARAM param);

// Dialog units to cells: x / 4 and y / 8, rounded half away from zero,
// each edge on its own.
Rect MapDialogRect(const DialogRect& rect);
// A dialog is laid out so: without a screen always; on a screen, as wide
// as its caption needs (a caption change lays it out again) and no wider
// or taller than the screen has room for inside its frame, its template
// then spread evenly over the cells there are. A change of its size
// reaches the dialog as WM_SIZE, so that it can place the windows it made
// itself over its controls.
//
// After the screen changed size: lays every dialog out again for it and
// centres the top-level ones.
void FitDialogsToScreen();

WindowHandle GetDlgItem(WindowHandle dialog, int id);  // null with ERR_CONTROL_ID_NOT_FOUND
bool SetDlgItemText(WindowHandle dialog, int id, std::string_view text);
// At most maxChars - 1 characters, as a buffer of maxChars holds; "" when
// the control does not exist.
std::string GetDlgItemText(WindowHandle dialog, int id, std::size_t maxChars);
bool SetWindowText(WindowHandle window, std::string_view text);
std::string GetWindowText(WindowHandle window);

// --- State -------------------------------------------------------------------

enum : int { SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_SHOW = 5 };
// True when the window was visible before.
bool ShowWindow(WindowHandle window, int command);
// True when the window was disabled before. A disabled window that has the
// focus loses it.
bool EnableWindow(WindowHandle window, bool enable);
// Visible: the window and every ancestor are shown.
bool IsWindowVisible(WindowHandle window);
bool IsWindowEnabled(WindowHandle window);
// The previous focus. Null removes the focus. A window that is disabled,
// or has a disabled ancestor, cannot take it: null, focus unchanged. A
// focused window that is hidden or disabled loses the focus; keys then go
// to the active dialog (the last visible top-level window).
WindowHandle SetFocus(WindowHandle window);
WindowHandle GetFocus();

enum class Cursor { Arrow, Wait };
// Nothing to show in a terminal; kept so that the caller's pairs are visible.
Cursor SetCursor(Cursor cursor);

Size GetScreenSize();  // the screen's, or 80 by 25 headless
// Screen coordinates of the whole window (a dialog's frame included).
bool GetWindowRect(WindowHandle window, Rect& rect);
// The client area: 0, 0, width, height.
bool GetClientRect(WindowHandle window, Rect& rect);
// Screen coordinates of the client area's top-left corner.
bool ClientOrigin(WindowHandle window, int& x, int& y);
bool ScreenToClient(WindowHandle window, int& x, int& y);
// Moves and sizes the window (client coordinates of its parent, or screen
// coordinates at the top); a size change sends WM_SIZE.
bool MoveWindow(WindowHandle window, int x, int y, int width, int height);

// --- Painting ----------------------------------------------------------------

// Marks the window for a WM_PAINT, which the loop delivers when no posted
// message is waiting.
bool InvalidateRect(WindowHandle window);
// Sends WM_PAINT now when the window is marked and visible.
bool UpdateWindow(WindowHandle window);
// Inside WM_PAINT: the surface to draw on; unmarks the window.
Surface& BeginPaint(WindowHandle window);
void EndPaint(WindowHandle window);

// The screen is brought up to date by the message calls: by GetMessage
// before it waits, and by PeekMessage (so by every pump of a long
// operation) at most once every kScreenPaceMilliseconds, because long
// operations pump thousands of times a second. FlushScreen brings it up to
// date at once, for a change that must show before a pause (a gauge that
// reached its end).
inline constexpr std::uint64_t kScreenPaceMilliseconds = 30;
void FlushScreen();
// For tests: the monotonic clock, in milliseconds, that keeps the pace
// (null: the system's).
void SetScreenClock(std::uint64_t (*now)());

// --- Messages ----------------------------------------------------------------

struct Message {
    WindowHandle window = nullptr;
    unsigned message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

// Calls the window's procedure now and returns its result; 0 for an
// invalid handle.
LRESULT SendMessage(WindowHandle window, unsigned message, WPARAM wParam, LPARAM lParam);
// Appends to the queue; a null window makes a thread message. False for an
// invalid handle.
bool PostMessage(WindowHandle window, unsigned message, WPARAM wParam, LPARAM lParam);
// WM_QUIT with `value` arrives once every posted message has been taken.
void PostQuitMessage(int value);

// GetMessage results.
enum : int {
    GM_QUIT = 0,       // the message is WM_QUIT; its wParam is the value
    GM_MESSAGE = 1,
    GM_NO_INPUT = -2,  // nothing is queued and no key can ever come: waiting would be forever
};
// Takes the next message, waiting for a key when nothing is queued: posted
// messages in order, then WM_QUIT, then WM_PAINT of a marked window.
int GetMessage(Message& message);

enum : unsigned { PM_NOREMOVE = 0, PM_REMOVE = 1 };
// As GetMessage without waiting: false when nothing is there. With
// PM_NOREMOVE the message (WM_QUIT included) stays.
bool PeekMessage(Message& message, unsigned flags);

// WM_KEYDOWN of a printable key (Space included) posts WM_CHAR with it.
// True when it posted one.
bool TranslateMessage(const Message& message);
LRESULT DispatchMessage(const Message& message);

// Dialog keyboard handling for messages to the dialog or its controls: Tab
// and Shift-Tab move the focus, Enter presses the focused push button or
// else the default button, Esc sends the Close command (2) unless control 2
// is disabled, Space presses the focused button, arrows move between the
// radio buttons of a group. Other messages for the dialog are translated
// and dispatched here. False (nothing done) for messages of other windows.
bool IsDialogMessage(WindowHandle dialog, const Message& message);

// --- For renderers -----------------------------------------------------------

// What a renderer needs to draw a window.
struct WindowView {
    WindowHandle handle = nullptr;
    bool isDialog = false;
    bool isCustom = false;  // of a registered class: it paints itself
    ControlKind kind = ControlKind::Static;
    int id = 0;
    std::string text;
    Rect screenRect;  // the whole window
    Rect clientRect;  // the client area, in screen coordinates
    bool visible = false, enabled = false, focused = false, checked = false;
    std::vector<std::string> items;  // list and combo entries
    int selection = -1;
    bool dropped = false;  // combo box list open
    int topLine = 0;       // first line shown of a multi-line edit or list
};
// The top-level windows in creation order.
std::vector<WindowHandle> TopLevelWindows();
// The children in creation (template) order.
std::vector<WindowHandle> ChildWindows(WindowHandle window);
bool DescribeWindow(WindowHandle window, WindowView& view);
// The lines a multi-line edit shows in `width` columns: broken at line
// ends (CR LF or LF) and wrapped at blanks where possible; tabs become
// blanks up to the next multiple of 8.
std::vector<std::string> WrapLines(std::string_view text, int width);
// Counts every change that may show on the screen.
std::uint64_t ChangeCount();

}  // namespace platform
