/*
 * Emulates a Win32-style window manager over an optional Screen. Windows live in a handle-keyed
 * map; dialogs and their template controls get built-in behaviour (combo and list boxes, buttons,
 * edits, tab and radio navigation), while other windows go to their registered class procedure.
 * SendMessage calls straight in, while posted messages, keys read from the screen, a posted quit
 * and pending paints feed GetMessage and PeekMessage in that order. Each state change bumps a
 * change counter and each paint a paint counter, and UpdateScreen compares both with what was last
 * shown to choose a full refresh or painted output only. Destroyed windows wait in a graveyard
 * until the outermost CallDepth unwinds, so procedures return through live memory.
 */
#include "platform/window.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <time.h>

#include "platform/errors.h"
#include "platform/paths.h"

namespace platform {
namespace {

using Handle = std::uintptr_t;

// One record serves every kind of window. isDialog and isControl choose the path in SendMessage
// (both false means a class window with a procedure), and only the fields for that kind are used:
// items, selection and dropped for combo and list boxes, checked for buttons, topLine for lists
// and multi-line edits.
struct Window {
    Handle handle = 0;
    bool isDialog = false;
    bool isControl = false;
    // Set only for class windows; dialogs use dialogProc, and controls are handled in this file
    // without any procedure.
    WindowProc proc = nullptr;
    DialogProc dialogProc = nullptr;
    ControlKind kind = ControlKind::Static;
    std::string text;
    unsigned style = 0;
    // Control identifier that WM_COMMAND notifications carry and GetDlgItem searches for.
    int id = 0;
    // 0 for a top-level window. children holds the child handles in creation order, which is also
    // the tab order and the radio group order.
    Handle parent = 0;
    std::vector<Handle> children;
    Rect rect;      // parent's client coordinates, or the screen's at the top
    int frame = 0;  // cells of frame around the client area (dialogs)
    // Made from a dialog template: the rectangle in dialog units (for a
    // dialog, its size), laid out again whenever the screen changes.
    bool fromTemplate = false;
    // Template rectangle in dialog units, 4 to a column and 8 to a row at the fixed rate (see
    // Axis).
    DialogRect units;
    // The window's own flags only; the effective state also depends on the ancestors
    // (ShownWithAncestors, EnabledWithAncestors).
    bool visible = false, enabled = true;
    // A pending paint: TakeNext offers WM_PAINT for the first shown window with this set.
    bool invalid = false;
    // Set at the start of DestroyWindow, so that a nested destroy of the same window during
    // WM_DESTROY returns false instead of recursing.
    bool destroying = false;
    // The class's extra bytes, zero-filled, read and written four at a time by GetWindowLong and
    // SetWindowLong.
    std::vector<std::uint8_t> extra;
    // Controls.
    int checked = BST_UNCHECKED;
    std::vector<std::string> items;
    // -1 when nothing is selected.
    int selection = -1;
    // True while a combo box's list is open.
    bool dropped = false;
    // First shown line of a list box or multi-line edit.
    int topLine = 0;
};

// Painting nowhere (headless): text is one cell a character, one row high.
class NullSurface final : public Surface {
public:
    void FillRect(const Rect&, Color) override {}
    void DrawRectangle(const Rect&, Color, Color) override {}
    void DrawText(int, int, std::string_view, Color) override {}
    // E.g. "Close" measures 5 by 1.
    Size MeasureText(std::string_view text) override { return {static_cast<int>(text.size()), 1}; }
};

// Ordered by handle, and handles only grow, so iteration follows creation order. ActiveDialog
// relies on this to take the newest visible top-level window, and FirstToPaint to take the oldest
// invalid one.
std::map<Handle, std::unique_ptr<Window>> windows;
// Destroyed windows stay allocated until no procedure is running, so that a
// procedure that destroys its own window returns through valid memory.
std::vector<std::unique_ptr<Window>> graveyard;
// Registered classes, matched by name without regard to case; RegisterClass refuses duplicates.
std::vector<WindowClass> classes;
// Posted messages and keys in arrival order; TranslateMessage may push a character to the front.
std::deque<Message> queue;
// The quit request is kept apart from the queue, so it is delivered only once the queue is empty.
bool quitPosted = false;
int quitValue = 0;
// Handle of the focused window, or 0; readers still check it with Lookup before use.
Handle focus = 0;
// Handles start at 0x10000 and are not reused, not even by ResetWindowSystem, so a stale handle
// does not reach a newer window.
Handle nextHandle = 0x10000;
// Null when headless: painting then goes to nullSurface, and GetMessage returns GM_NO_INPUT
// instead of waiting.
Screen* screen = nullptr;
std::uint64_t changes = 0;
// The value of changes at the last full refresh; all-ones makes the next update a full refresh.
std::uint64_t refreshedAt = ~std::uint64_t{0};
// Paints on the screen's surfaces, and how many of them the screen shows.
std::uint64_t paints = 0;
std::uint64_t shownPaints = 0;
bool screenShown = false;  // since the screen was installed
// Clock reading at the last showing, used for pacing.
std::uint64_t screenShownAt = 0;
// Nesting of live CallDepth guards; the graveyard is emptied when it falls back to zero.
int callDepth = 0;
// Only stored and handed back by SetCursor.
Cursor cursor = Cursor::Arrow;
NullSurface nullSurface;

// A guard held by each call that may run a procedure or destroy a window. Only the outermost
// guard's destructor frees the graveyard, so a procedure deep in the stack that destroyed its own
// window still holds a valid Window& until the whole chain of calls has returned.
struct CallDepth {
    CallDepth() { ++callDepth; }
    ~CallDepth() {
        if (--callDepth == 0)
            graveyard.clear();
    }
    CallDepth(const CallDepth&) = delete;
    CallDepth& operator=(const CallDepth&) = delete;
};

// Handles are plain integers cast to and from the opaque WindowHandle; nullptr maps to handle 0,
// which no window has.
Handle H(WindowHandle w) { return reinterpret_cast<Handle>(w); }
WindowHandle W(Handle h) { return reinterpret_cast<WindowHandle>(h); }

// Silent lookup for internal use, returning null for an unknown handle.
Window* Lookup(Handle h) {
    auto it = windows.find(h);
    return it == windows.end() ? nullptr : it->second.get();
}

// Same as Lookup, but sets ERR_INVALID_WINDOW_HANDLE for the public calls.
Window* Find(WindowHandle w) {
    Window* win = Lookup(H(w));
    if (!win)
        SetLastError(ERR_INVALID_WINDOW_HANDLE);
    return win;
}

// Records a change in window state that needs a full refresh of the screen; paints are counted
// separately in paints.
void Changed() { ++changes; }

// Declared early for DialogMessage, which lays a dialog out again when its caption changes.
void LayOutDialog(Handle h, bool notify = true);

// Linear search without regard to case; e.g. "Edit" finds a class registered as "EDIT".
const WindowClass* FindClass(std::string_view name) {
    for (const WindowClass& c : classes)
        if (EqualsNoCase(c.name, name))
            return &c;
    return nullptr;
}

// Walks the parent links starting from h's parent, so a window is not its own ancestor. Ancestor 0
// matches any top-level h, whose parent is 0, and h = 0 never matches.
bool IsAncestor(Handle ancestor, Handle h) {
    for (Window* w = Lookup(h); w; w = Lookup(w->parent))
        if (w->parent == ancestor)
            return true;
    return false;
}

// The walk stops above the top-level window, whose parent 0 is found by no lookup.
bool ShownWithAncestors(const Window& w) {
    for (const Window* p = &w; p; p = Lookup(p->parent))
        if (!p->visible)
            return false;
    return true;
}

bool EnabledWithAncestors(const Window& w) {
    for (const Window* p = &w; p; p = Lookup(p->parent))
        if (!p->enabled)
            return false;
    return true;
}

// lParam carries a NUL-terminated C string; a zero lParam reads as empty text.
std::string TextFrom(LPARAM lParam) {
    const char* p = reinterpret_cast<const char*>(lParam);
    return p ? std::string(p) : std::string();
}

// As a buffer of `size` bytes receives it: at most size - 1 characters.
LRESULT CopyOut(const std::string& text, WPARAM size, LPARAM lParam) {
    // lParam carries a std::string* to fill, not a raw buffer, and size only caps the length; a
    // zero lParam gives 0.
    auto* out = reinterpret_cast<std::string*>(lParam);
    if (!out)
        return 0;
    // E.g. text "Cancel" with size 4 gives "Can" and returns 3; size 0 gives nothing.
    std::size_t n = size == 0 ? 0 : std::min<std::size_t>(text.size(), size - 1);
    out->assign(text, 0, n);
    return static_cast<LRESULT>(n);
}

// Index from a WPARAM that callers fill with an int (-1 included).
int IndexFrom(WPARAM wParam) {
    // Read as signed so that -1 survives. Anything below -1 or above INT_MAX becomes -2, which
    // ValidIndex rejects and FindItem treats as searching from the start.
    auto v = static_cast<std::intptr_t>(wParam);
    return v < -1 || v > 0x7FFFFFFF ? -2 : static_cast<int>(v);
}

bool ValidIndex(const std::vector<std::string>& items, int index) {
    return index >= 0 && static_cast<std::size_t>(index) < items.size();
}

// Text handling shared by every kind of window. WM_SETTEXT replaces the text and counts as a
// change, WM_GETTEXT copies it out through CopyOut, and WM_GETTEXTLENGTH gives its byte length;
// any other message returns 0.
LRESULT DefaultText(Window& w, unsigned message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_SETTEXT:
        w.text = TextFrom(lParam);
        Changed();
        return 1;
    case WM_GETTEXT:
        return CopyOut(w.text, wParam, lParam);
    case WM_GETTEXTLENGTH:
        return static_cast<LRESULT>(w.text.size());
    default:
        return 0;
    }
}

// Tells the parent through a synchronous WM_COMMAND, with the control id and the code packed by
// MakeWParam and the control handle in lParam. A top-level or vanished control sends nothing.
void Notify(Handle control, unsigned code) {
    Window* w = Lookup(control);
    if (!w || !w->parent)
        return;
    SendMessage(W(w->parent), WM_COMMAND, MakeWParam(static_cast<unsigned>(w->id), code), static_cast<LPARAM>(control));
}

// --- Controls -----------------------------------------------------------------

bool IsButton(ControlKind k) {
    // AutoRadioButton counts as a button for BM_* messages and clicks; PressDefault excludes it on
    // its own.
    return k == ControlKind::PushButton || k == ControlKind::DefPushButton || k == ControlKind::AutoRadioButton;
}

// The siblings of a radio button's group: from the nearest WS_GROUP at or
// before it up to the next WS_GROUP.
std::vector<Handle> GroupOf(const Window& control) {
    std::vector<Handle> group;
    Window* parent = Lookup(control.parent);
    // A window without a parent, or one absent from its parent's list, is a group by itself.
    if (!parent)
        return {control.handle};
    const auto& sibs = parent->children;
    auto at = std::find(sibs.begin(), sibs.end(), control.handle);
    if (at == sibs.end())
        return {control.handle};
    auto first = at;
    // Walks back to a sibling with WS_GROUP, or to the first child. E.g. with children A(WS_GROUP)
    // B C D(WS_GROUP) E, the group for C is A, B, C and the group for E is D, E.
    while (first != sibs.begin() && !(Lookup(*first)->style & WS_GROUP))
        --first;
    for (auto it = first; it != sibs.end(); ++it) {
        // The starting sibling's own WS_GROUP opens the group rather than ending it. Non-radio
        // siblings are included; callers filter them out by kind.
        if (it != first && (Lookup(*it)->style & WS_GROUP))
            break;
        group.push_back(*it);
    }
    return group;
}

// Checks this radio button and unchecks the other auto radio buttons of its group, leaving other
// kinds alone; Click sends the notification.
void CheckRadioInGroup(Window& radio) {
    for (Handle h : GroupOf(radio)) {
        Window* w = Lookup(h);
        if (w->isControl && w->kind == ControlKind::AutoRadioButton)
            w->checked = h == radio.handle ? BST_CHECKED : BST_UNCHECKED;
    }
    Changed();
}

// A click on a control that is disabled, or under a disabled ancestor, does nothing. Otherwise the
// radio state changes before BN_CLICKED reaches the parent, so the parent already sees the new
// check.
LRESULT Click(Window& w) {
    if (!EnabledWithAncestors(w))
        return 0;
    if (w.kind == ControlKind::AutoRadioButton)
        CheckRadioInGroup(w);
    Notify(w.handle, BN_CLICKED);
    return 0;
}

// Rows inside the frame, at least 1, so paging always moves. E.g. a dialog 10 rows high with frame
// 1 gives 8; controls have frame 0 and use their full height.
int ClientRows(const Window& w) { return std::max(1, w.rect.Height() - 2 * w.frame); }

// Keeps the last page full: topLine stays in 0..lineCount-rows, and at 0 when everything fits.
// E.g. 30 lines in 8 rows allow 0 to 22.
void ClampTopLine(Window& w, int lineCount, int rows) {
    w.topLine = std::clamp(w.topLine, 0, std::max(0, lineCount - rows));
}

// A multi-line edit keeps a column for its scroll bar.
int EditLineCount(const Window& w) {
    // Wraps at the width less one column, with at least one column.
    return static_cast<int>(WrapLines(w.text, std::max(1, w.rect.Width() - 1)).size());
}

void ScrollEdit(Window& w, unsigned key) {
    int rows = ClientRows(w), lines = EditLineCount(w);
    switch (key) {
    case VK_UP: --w.topLine; break;
    case VK_DOWN: ++w.topLine; break;
    case VK_PRIOR: w.topLine -= rows; break;
    case VK_NEXT: w.topLine += rows; break;
    case VK_HOME: w.topLine = 0; break;
    // Set past the end; the clamp below brings it back to the last full page.
    case VK_END: w.topLine = lines; break;
    // Keys other than these six change nothing and count no change.
    default: return;
    }
    ClampTopLine(w, lines, rows);
    Changed();
}

// Scrolls by the least amount needed. E.g. with 5 rows, topLine 0 and selection 7, topLine becomes
// 3, showing items 3 to 7.
void KeepSelectionShown(Window& w, int rows) {
    if (w.selection < 0)
        return;
    if (w.selection < w.topLine)
        w.topLine = w.selection;
    else if (w.selection >= w.topLine + rows)
        w.topLine = w.selection - rows + 1;
}

// Moves a list selection by a key; true when it changed.
bool MoveSelection(Window& w, unsigned key, int rows) {
    int count = static_cast<int>(w.items.size());
    // An empty list ignores every key and reports no change.
    if (count == 0)
        return false;
    int old = w.selection, sel = w.selection;
    switch (key) {
    // With nothing selected, Up and Down both give item 0, and PageDown gives the last item of the
    // first page.
    case VK_UP: sel = sel < 0 ? 0 : sel - 1; break;
    case VK_DOWN: sel = sel + 1; break;
    case VK_PRIOR: sel -= rows; break;
    case VK_NEXT: sel = sel < 0 ? rows - 1 : sel + rows; break;
    case VK_HOME: sel = 0; break;
    case VK_END: sel = count - 1; break;
    default: return false;
    }
    // The clamp turns overshoots into the ends. E.g. 10 items, selection 8, PageDown with 5 rows
    // gives 13, clamped to 9. A change is counted even when the selection stays put.
    w.selection = std::clamp(sel, 0, count - 1);
    KeepSelectionShown(w, rows);
    Changed();
    return w.selection != old;
}

// The first item after `after` (wrapping round) that equals text, or with
// `prefix` that begins with it, without regard to case; CB_ERR (= LB_ERR)
// when none does.
int FindItem(const std::vector<std::string>& items, int after, std::string_view text, bool prefix) {
    int count = static_cast<int>(items.size());
    // An out-of-range start searches from the beginning. An empty list gets CB_ERR at once, since
    // the loop runs no rounds and no modulo by zero is done.
    if (after < -1 || after >= count)
        after = -1;
    for (int i = 1; i <= count; ++i) {
        // E.g. 4 items searched after 2 visit 3, 0, 1, 2, so the starting item is checked last.
        int index = (after + i) % count;
        std::string_view item = items[static_cast<std::size_t>(index)];
        // With prefix, the item is cut to the text's length first, so an empty text matches the
        // first item visited.
        if (EqualsNoCase(prefix ? item.substr(0, text.size()) : item, text))
            return index;
    }
    return CB_ERR;
}

int FindExact(const std::vector<std::string>& items, int after, std::string_view text) {
    return FindItem(items, after, text, false);
}

void OpenDropDown(Handle h) {
    Window* w = Lookup(h);
    if (!w || w->dropped)
        return;
    // CBN_DROPDOWN reaches the parent before the list opens. The handle is looked up again
    // afterwards, because the parent's handler may have destroyed the combo.
    Notify(h, CBN_DROPDOWN);
    if ((w = Lookup(h))) {
        w->dropped = true;
        Changed();
    }
}

void CloseDropDown(Handle h, unsigned endCode) {
    Window* w = Lookup(h);
    if (!w || !w->dropped)
        return;
    // The list is already closed when the parent hears of it. The order is the end code
    // (CBN_SELENDOK or CBN_SELENDCANCEL, none for a CB_SHOWDROPDOWN close) and then CBN_CLOSEUP.
    w->dropped = false;
    Changed();
    if (endCode)
        Notify(h, endCode);
    Notify(h, CBN_CLOSEUP);
}

// Typing changes the text; the entry equal to it, if any, becomes the selection.
void ComboEdited(Window& w) {
    // Case is ignored. Text with no equal entry leaves selection at FindExact's CB_ERR result.
    w.selection = FindExact(w.items, -1, w.text);
    Changed();
    Notify(w.handle, CBN_EDITCHANGE);
}

LRESULT ComboKey(Window& w, unsigned key) {
    // Rows of the open list: the control's height less one row, at least 1.
    int rows = std::max(1, w.rect.Height() - 1);
    if (key == VK_BACK) {
        if (!w.text.empty()) {
            w.text.pop_back();
            ComboEdited(w);
        }
    } else if (!w.dropped && key == VK_DOWN) {
        OpenDropDown(w.handle);
    } else if (w.dropped && key == VK_RETURN) {
        // Enter ends with CBN_SELENDOK only when an entry is selected.
        CloseDropDown(w.handle, w.selection >= 0 ? CBN_SELENDOK : CBN_SELENDCANCEL);
    } else if (w.dropped && key == VK_ESCAPE) {
        CloseDropDown(w.handle, CBN_SELENDCANCEL);
    } else if (w.dropped && MoveSelection(w, key, rows)) {
        w.text = w.items[static_cast<std::size_t>(w.selection)];
        Notify(w.handle, CBN_SELCHANGE);
    }
    return 0;
}

LRESULT ComboMessage(Window& w, unsigned message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case CB_ADDSTRING:
        // A zero lParam is refused rather than added as an empty entry; entries are appended
        // unsorted, and the new index is returned.
        if (!lParam)
            return CB_ERR;
        w.items.push_back(TextFrom(lParam));
        Changed();
        return static_cast<LRESULT>(w.items.size() - 1);
    case CB_DELETESTRING: {
        int index = IndexFrom(wParam);
        if (!ValidIndex(w.items, index))
            return CB_ERR;
        // Keeps the selection on the same entry: deleting the selected entry clears it, and
        // deleting an earlier one shifts it down by one. The count of remaining entries is
        // returned.
        w.items.erase(w.items.begin() + index);
        if (w.selection == index)
            w.selection = -1;
        else if (w.selection > index)
            --w.selection;
        Changed();
        return static_cast<LRESULT>(w.items.size());
    }
    case CB_GETCOUNT: return static_cast<LRESULT>(w.items.size());
    case CB_GETCURSEL: return w.selection >= 0 ? w.selection : CB_ERR;
    case CB_GETLBTEXT: {
        int index = IndexFrom(wParam);
        if (!ValidIndex(w.items, index))
            return CB_ERR;
        // SIZE_MAX copies the whole entry, since the caller's string grows to fit.
        return CopyOut(w.items[static_cast<std::size_t>(index)], SIZE_MAX, lParam);
    }
    case CB_GETLBTEXTLEN: {
        int index = IndexFrom(wParam);
        return ValidIndex(w.items, index) ? static_cast<LRESULT>(w.items[static_cast<std::size_t>(index)].size())
                                          : CB_ERR;
    }
    case CB_RESETCONTENT:
        w.items.clear();
        w.selection = -1;
        w.topLine = 0;
        w.text.clear();
        Changed();
        return 0;
    case CB_SETCURSEL: {
        int index = IndexFrom(wParam);
        Changed();
        // An invalid index, -1 included, clears both selection and edit text and returns CB_ERR; a
        // valid one also copies the entry into the text.
        if (!ValidIndex(w.items, index)) {
            w.selection = -1;
            w.text.clear();
            return CB_ERR;
        }
        w.selection = index;
        w.text = w.items[static_cast<std::size_t>(index)];
        return index;
    }
    case CB_SHOWDROPDOWN:
        if (wParam)
            OpenDropDown(w.handle);
        else
            CloseDropDown(w.handle, 0);
        // Reports success even when the list was already in that state.
        return 1;
    case CB_GETDROPPEDSTATE: return w.dropped ? 1 : 0;
    case CB_FINDSTRINGEXACT:
        // wParam is the index to search after, as in FindItem.
        return lParam ? FindExact(w.items, IndexFrom(wParam), TextFrom(lParam)) : CB_ERR;
    case WM_CHAR:
        // Only printable single bytes are taken: controls below space and DEL are ignored, while
        // bytes 0x80 and up pass.
        if (static_cast<unsigned char>(wParam) >= 0x20 && wParam != 0x7F) {
            w.text += static_cast<char>(wParam);
            ComboEdited(w);
        }
        return 0;
    case WM_KEYDOWN: return ComboKey(w, static_cast<unsigned>(wParam));
    default: return DefaultText(w, message, wParam, lParam);
    }
}

// Space and Enter choose the entry under the bar (the first one shown)
// when none is chosen yet; true when they did.
bool ChooseUnderBar(Window& w, unsigned key) {
    if ((key != VK_SPACE && key != VK_RETURN) || w.selection >= 0 || !ValidIndex(w.items, w.topLine))
        return false;
    // E.g. no selection, with the list scrolled to topLine 4: Space selects item 4, and the caller
    // sends LBN_SELCHANGE.
    w.selection = w.topLine;
    Changed();
    return true;
}

LRESULT ListMessage(Window& w, unsigned message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case LB_ADDSTRING: {
        if (!lParam)
            return LB_ERR;
        std::string text = TextFrom(lParam);
        // upper_bound keeps the list sorted without regard to case and places a new item after its
        // equals, so equal strings keep insertion order. E.g. items "a" and "c" plus a new "B" put
        // it at index 1.
        auto at = std::upper_bound(w.items.begin(), w.items.end(), text, [](const std::string& a, const std::string& b) {
            return CompareNoCase(a, b) < 0;
        });
        int index = static_cast<int>(at - w.items.begin());
        w.items.insert(at, std::move(text));
        // A selection at or after the insertion point moves down with its item; no selection (-1)
        // stays as it is.
        if (w.selection >= index)
            ++w.selection;
        Changed();
        return index;
    }
    case LB_RESETCONTENT:
        w.items.clear();
        w.selection = -1;
        w.topLine = 0;
        Changed();
        return 0;
    case LB_SETCURSEL: {
        int index = IndexFrom(wParam);
        Changed();
        if (!ValidIndex(w.items, index)) {
            w.selection = -1;
            return LB_ERR;
        }
        w.selection = index;
        // Scrolls so the new selection is shown.
        KeepSelectionShown(w, ClientRows(w));
        return index;
    }
    case LB_GETCURSEL: return w.selection >= 0 ? w.selection : LB_ERR;
    case LB_GETTEXT: {
        int index = IndexFrom(wParam);
        if (!ValidIndex(w.items, index))
            return LB_ERR;
        return CopyOut(w.items[static_cast<std::size_t>(index)], SIZE_MAX, lParam);
    }
    case LB_GETTEXTLEN: {
        int index = IndexFrom(wParam);
        return ValidIndex(w.items, index) ? static_cast<LRESULT>(w.items[static_cast<std::size_t>(index)].size())
                                          : LB_ERR;
    }
    case LB_GETCOUNT: return static_cast<LRESULT>(w.items.size());
    case LB_FINDSTRING: return lParam ? FindItem(w.items, IndexFrom(wParam), TextFrom(lParam), true) : LB_ERR;
    case WM_KEYDOWN:
        // Space or Enter first picks the entry under the bar when none is chosen; otherwise the
        // navigation keys move the selection. LBN_SELCHANGE goes out only when the selection
        // actually changed.
        if (ChooseUnderBar(w, static_cast<unsigned>(wParam)) ||
            MoveSelection(w, static_cast<unsigned>(wParam), ClientRows(w)))
            Notify(w.handle, LBN_SELCHANGE);
        return 0;
    default: return DefaultText(w, message, wParam, lParam);
    }
}

LRESULT ControlMessage(Window& w, unsigned message, WPARAM wParam, LPARAM lParam) {
    // Combo and list boxes take every message; for the other kinds, each unhandled message falls
    // through to DefaultText.
    switch (w.kind) {
    case ControlKind::DropDownCombo: return ComboMessage(w, message, wParam, lParam);
    case ControlKind::SortedListBox: return ListMessage(w, message, wParam, lParam);
    default: break;
    }
    if (IsButton(w.kind)) {
        switch (message) {
        case BM_GETCHECK: return w.checked;
        case BM_SETCHECK:
            // Any value other than BST_CHECKED unchecks. No notification is sent, and radio
            // siblings are left untouched.
            w.checked = wParam == BST_CHECKED ? BST_CHECKED : BST_UNCHECKED;
            Changed();
            return 0;
        case BM_CLICK: return Click(w);
        // Space clicks the button; other keys return 0.
        case WM_KEYDOWN: return wParam == VK_SPACE ? Click(w) : 0;
        default: break;
        }
    }
    if (w.kind == ControlKind::Edit) {
        // A single-line edit appends printable characters and drops the last byte on Backspace.
        if (message == WM_CHAR && static_cast<unsigned char>(wParam) >= 0x20 && wParam != 0x7F) {
            w.text += static_cast<char>(wParam);
            Changed();
            return 0;
        }
        if (message == WM_KEYDOWN && wParam == VK_BACK && !w.text.empty()) {
            w.text.pop_back();
            Changed();
            return 0;
        }
    }
    if (w.kind == ControlKind::ReadOnlyMultiLineEdit && message == WM_KEYDOWN) {
        // Every key goes to scrolling; ScrollEdit ignores the ones it does not use.
        ScrollEdit(w, static_cast<unsigned>(wParam));
        return 0;
    }
    // New text starts scrolled to the top.
    if (message == WM_SETTEXT && w.kind == ControlKind::ReadOnlyMultiLineEdit)
        w.topLine = 0;
    return DefaultText(w, message, wParam, lParam);
}

LRESULT DialogMessage(Window& w, unsigned message, WPARAM wParam, LPARAM lParam) {
    Handle h = w.handle;
    // The dialog procedure sees each message first, and a nonzero result means it was handled.
    LRESULT result = w.dialogProc(W(h), message, wParam, lParam);
    // WM_INITDIALOG's result is passed back as is, since CreateDialog reads it as a request to
    // focus the first control.
    if (message == WM_INITDIALOG || result != 0)
        return result;
    // The procedure may have destroyed the dialog.
    Window* self = Lookup(h);
    if (!self)
        return 0;
    if (message == WM_SETTEXT) {
        LRESULT set = DefaultText(*self, message, wParam, lParam);
        LayOutDialog(h);  // the caption may want more columns
        return set;
    }
    // An unhandled WM_CLOSE becomes a posted click of the IDCLOSE_COMMAND control (the last such
    // child), or that command with a null control when there is none. The dialog is not destroyed
    // here.
    if (message == WM_CLOSE) {
        WindowHandle close = nullptr;
        for (Handle c : self->children)
            if (Lookup(c)->id == IDCLOSE_COMMAND)
                close = W(c);
        PostMessage(W(h), WM_COMMAND, MakeWParam(IDCLOSE_COMMAND, BN_CLICKED), reinterpret_cast<LPARAM>(close));
        return 0;
    }
    return DefaultText(*self, message, wParam, lParam);
}

// --- Focus and the dialog keys ----------------------------------------------------

// The dialog's own visibility does not count: WM_INITDIALOG names the first
// control to focus while the dialog is still hidden.
bool TakesFocus(const Window& w) {
    if (!w.isControl || !w.visible || !EnabledWithAncestors(w))
        return false;
    switch (w.kind) {
    case ControlKind::Static:
    case ControlKind::GroupBox:
    // Static text, group boxes and icons never take focus.
    case ControlKind::Icon: return false;
    default: return true;
    }
}

// A radio group is one tab stop: its checked button, or its first.
bool IsTabStop(const Window& w) {
    if (!TakesFocus(w))
        return false;
    if (w.kind != ControlKind::AutoRadioButton)
        return true;
    Handle first = 0, checked = 0;
    for (Handle h : GroupOf(w)) {
        Window* r = Lookup(h);
        if (r->kind != ControlKind::AutoRadioButton || !TakesFocus(*r))
            continue;
        if (!first)
            first = h;
        if (r->checked == BST_CHECKED && !checked)
            checked = h;
    }
    // E.g. radio buttons R1, R2, R3 with R2 checked: only R2 is a tab stop; with none checked,
    // only R1. Unfocusable buttons are skipped for both roles.
    return w.handle == (checked ? checked : first);
}

Handle NextTabStop(const Window& dialog, Handle from, bool backwards) {
    const auto& kids = dialog.children;
    int count = static_cast<int>(kids.size());
    if (count == 0)
        return 0;
    int at = static_cast<int>(std::find(kids.begin(), kids.end(), from) - kids.begin());
    // A handle not among the children, such as focus 0, starts just before the first child or
    // after the last, so Tab reaches the first tab stop and Shift+Tab the last.
    if (at == count)
        at = backwards ? 0 : count - 1;
    for (int step = 1; step <= count; ++step) {
        // Adding twice the count keeps the left side of % non-negative for each step up to count.
        // The start itself comes last, so a lone tab stop returns itself.
        int i = backwards ? (at - step + count * 2) % count : (at + step) % count;
        Window* c = Lookup(kids[static_cast<std::size_t>(i)]);
        if (c && IsTabStop(*c))
            return c->handle;
    }
    return 0;
}

Handle FirstTabStop(const Window& dialog) {
    for (Handle h : dialog.children)
        if (Window* c = Lookup(h); c && IsTabStop(*c))
            return h;
    return 0;
}

void PressDefault(Window& dialog) {
    Handle target = 0;
    // A focused push button takes Enter ahead of the default button; radio buttons do not.
    if (Window* f = Lookup(focus); f && f->isControl && IsButton(f->kind) && f->kind != ControlKind::AutoRadioButton)
        target = focus;
    // Otherwise the last DefPushButton child is pressed. Nothing happens when there is no target
    // or the target is disabled.
    if (!target)
        for (Handle h : dialog.children)
            if (Window* c = Lookup(h); c->kind == ControlKind::DefPushButton && c->isControl)
                target = h;
    if (Window* t = Lookup(target); t && EnabledWithAncestors(*t))
        SendMessage(W(target), BM_CLICK, 0, 0);
}

void PressClose(Window& dialog) {
    WindowHandle close = nullptr;
    for (Handle h : dialog.children)
        if (Lookup(h)->id == IDCLOSE_COMMAND)
            close = W(h);
    // A disabled close control blocks Escape; an absent one does not. The command is then sent at
    // once, not posted, with the close control if there is one.
    if (Window* c = Lookup(H(close)); c && !EnabledWithAncestors(*c))
        return;
    SendMessage(W(dialog.handle), WM_COMMAND, MakeWParam(IDCLOSE_COMMAND, BN_CLICKED), reinterpret_cast<LPARAM>(close));
}

// Arrows cycle through the focusable radio buttons of the group with wrap-around, focusing and
// clicking the next, so the check follows the focus. E.g. at index 0 of three, Up goes to index 2.
// A group of fewer than two returns false and leaves the key to the control.
bool MoveInRadioGroup(Window& radio, bool backwards) {
    std::vector<Handle> group;
    for (Handle h : GroupOf(radio))
        if (Window* r = Lookup(h); r->kind == ControlKind::AutoRadioButton && TakesFocus(*r))
            group.push_back(h);
    auto at = std::find(group.begin(), group.end(), radio.handle);
    if (group.size() < 2 || at == group.end())
        return false;
    std::size_t i = static_cast<std::size_t>(at - group.begin());
    std::size_t next = backwards ? (i + group.size() - 1) % group.size() : (i + 1) % group.size();
    SetFocus(W(group[next]));
    SendMessage(W(group[next]), BM_CLICK, 0, 0);
    return true;
}

// True when the key was one of the dialog's own.
bool DialogKey(Window& dialog, unsigned key, bool shift) {
    Window* f = Lookup(focus);
    bool comboOpen = f && f->isControl && f->kind == ControlKind::DropDownCombo && f->dropped;
    switch (key) {
    case VK_TAB:
        // Tab is consumed even when there is no tab stop to go to.
        if (Handle next = NextTabStop(dialog, focus, shift))
            SetFocus(W(next));
        return true;
    case VK_RETURN:
        // Enter is left to an open combo list and to a list box that has items but no selection,
        // so that ChooseUnderBar can pick one, instead of pressing the default button.
        if (comboOpen || (f && f->isControl && f->kind == ControlKind::SortedListBox && f->selection < 0 &&
                          !f->items.empty()))
            return false;
        PressDefault(dialog);
        return true;
    case VK_ESCAPE:
        // Escape closes an open combo list instead of the dialog.
        if (comboOpen)
            return false;
        PressClose(dialog);
        return true;
    case VK_LEFT:
    case VK_UP:
    case VK_RIGHT:
    case VK_DOWN:
        if (f && f->isControl && f->kind == ControlKind::AutoRadioButton)
            return MoveInRadioGroup(*f, key == VK_LEFT || key == VK_UP);
        return false;
    default: return false;
    }
}

// --- The queue ---------------------------------------------------------------

Handle ActiveDialog() {
    // The last match in handle order, so the newest visible top-level window; 0 when there is
    // none.
    Handle active = 0;
    for (const auto& [h, w] : windows)
        if (!w->parent && w->visible)
            active = h;
    return active;
}

void QueueKey(const InputEvent& event) {
    // Keys go to the focused window, otherwise to the active top-level window, and are dropped
    // when neither exists.
    Handle target = Lookup(focus) ? focus : ActiveDialog();
    if (!target)
        return;
    // A key becomes WM_KEYDOWN with KEY_SHIFT in lParam; a character becomes WM_CHAR with its byte
    // in wParam.
    if (event.key)
        queue.push_back({W(target), WM_KEYDOWN, event.key, event.shift ? KEY_SHIFT : 0});
    else
        queue.push_back({W(target), WM_CHAR, static_cast<unsigned char>(event.ch), 0});
}

Handle FirstToPaint() {
    // The oldest (lowest handle) invalid window that is shown; a hidden invalid window waits until
    // it is shown.
    for (const auto& [h, w] : windows)
        if (w->invalid && ShownWithAncestors(*w))
            return h;
    return 0;
}

bool TakeNext(Message& message, bool remove) {
    // Delivery order: one key polled without waiting when the queue is empty, then the queue, then
    // a posted quit, then a paint. With remove false nothing is consumed, though a polled key
    // still joins the queue.
    if (queue.empty() && screen) {
        InputEvent event;
        if (screen->ReadInput(event, false) == Screen::Input::Key)
            QueueKey(event);
    }
    if (!queue.empty()) {
        message = queue.front();
        if (remove)
            queue.pop_front();
        return true;
    }
    if (quitPosted) {
        // The quit value is sign-extended through intptr_t, so a negative value survives in
        // wParam.
        message = {nullptr, WM_QUIT, static_cast<WPARAM>(static_cast<std::intptr_t>(quitValue)), 0};
        if (remove)
            quitPosted = false;
        return true;
    }
    // A paint is never removed here; BeginPaint, UpdateWindow or DispatchMessage clear the invalid
    // flag.
    if (Handle h = FirstToPaint()) {
        message = {W(h), WM_PAINT, 0, 0};
        return true;
    }
    return false;
}

// The coarse clock is read in user space in a few nanoseconds; its ticks of
// a few milliseconds are fine enough for the pace.
std::uint64_t SystemMilliseconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    // E.g. 2 s and 345678901 ns give 2345 ms.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}
// Replaceable through SetScreenClock, so pacing can follow another clock.
std::uint64_t (*screenClock)() = SystemMilliseconds;

// Brings the screen up to date: in whole when windows changed, else only
// what windows painted; when paced, not again within the pace.
void UpdateScreen(bool paced) {
    if (!screen)
        return;
    // A change since the last full refresh needs another one; with no change and no new paints
    // there is nothing to show.
    bool structural = refreshedAt != changes;
    if (!structural && shownPaints == paints)
        return;
    std::uint64_t now = screenClock();
    // Pacing applies only after a first showing. A skipped update stays pending because the
    // counters are untouched, and GetMessage's unpaced call shows it before waiting.
    if (paced && screenShown && now - screenShownAt < kScreenPaceMilliseconds)
        return;
    screenShown = true;
    screenShownAt = now;
    refreshedAt = changes;
    if (structural)
        screen->Refresh();
    else
        screen->ShowPainted();
    shownPaints = paints;
}

// Removes the window from the focus, its parent's child list and the map, and parks the record in
// the graveyard instead of freeing it. DestroyWindow unlinks the children before their parent.
void Unlink(Window& w) {
    if (focus == w.handle)
        focus = 0;
    if (Window* parent = Lookup(w.parent))
        std::erase(parent->children, w.handle);
    auto it = windows.find(w.handle);
    graveyard.push_back(std::move(it->second));
    windows.erase(it);
    Changed();
}

Handle NewWindow(std::unique_ptr<Window> w) {
    // Takes the next handle and appends it to the parent's children, so creation order becomes tab
    // order.
    Handle h = nextHandle++;
    w->handle = h;
    if (Window* parent = Lookup(w->parent))
        parent->children.push_back(h);
    windows.emplace(h, std::move(w));
    Changed();
    return h;
}

long RoundDiv(long value, long divisor) {
    // Rounds half away from zero for a positive divisor. E.g. RoundDiv(6, 4) = 2, RoundDiv(5, 4) =
    // 1, RoundDiv(-6, 4) = -2.
    return value >= 0 ? (value + divisor / 2) / divisor : -((-value + divisor / 2) / divisor);
}

int ScaledUnit(int value, int unitsPerCell) { return static_cast<int>(RoundDiv(value, unitsPerCell)); }

// One direction of a dialog's layout: dialog units to cells at the fixed
// rate, or, where the screen is too small (or a caption needs more
// columns), spread evenly over the cells it has.
struct Axis {
    // Dialog units across the whole dialog on this axis; it is the divisor when spreading.
    int units = 0;
    int unitsPerCell = 4;
    int cells = 0;  // 0: the fixed rate
    // At the fixed rate of 4, 10 units give 3 (2.5 rounds up). Spreading gives value * cells /
    // units, rounded: 200 units over 40 cells map 100 to 20, and 0 units divide by 1.
    int Map(int value) const {
        return cells == 0 ? ScaledUnit(value, unitsPerCell)
                          : static_cast<int>(RoundDiv(static_cast<long>(value) * cells, std::max(1, units)));
    }
};

// The caption sits on the top edge of the frame after a corner and a blank,
// with a blank and a corner after it.
constexpr int kCaptionMargin = 3;

// Cells of the client area a dialog would like: the fixed rate, wide enough
// for its caption; on a screen, no more than the screen has inside the frame.
void FitDialogAxes(const Window& dialog, Axis& x, Axis& y) {
    x = {dialog.units.width, 4, 0};
    y = {dialog.units.height, 8, 0};
    // Sizes at the fixed rate: 4 units to a column, 8 to a row.
    const int natural = ScaledUnit(dialog.units.width, 4), naturalRows = ScaledUnit(dialog.units.height, 8);
    if (!screen)
        return;
    const Size size = screen->ScreenSize();
    // Screen cells left inside the frame on each axis, at least 1.
    const int room = std::max(1, size.width - 2 * dialog.frame), roomRows = std::max(1, size.height - 2 * dialog.frame);
    // E.g. a dialog 160 units wide (40 columns) with a 45-character caption wants 48 columns; on a
    // 44-column screen with frame 1 the room is 42, so it gets 42.
    const int wanted = std::min(std::max(natural, static_cast<int>(dialog.text.size()) + kCaptionMargin), room);
    // Only a differing width switches x to spreading. Rows spread only when there are too many for
    // the screen, never because of the caption.
    if (wanted != natural)
        x.cells = wanted;
    if (naturalRows > roomRows)
        y.cells = roomRows;
}

Rect MapWithAxes(const DialogRect& r, const Axis& x, const Axis& y) {
    // Maps both corners rather than the size, so controls whose edges meet in units also meet in
    // cells.
    return {x.Map(r.x), y.Map(r.y), x.Map(r.x + r.width), y.Map(r.y + r.height)};
}

// Maps the dialog's template controls for the screen it is on. Its
// position stays; a changed size reaches the dialog as WM_SIZE.
void LayOutDialog(Handle h, bool notify) {
    Window* d = Lookup(h);
    // Dialogs not made from a template, and windows added later by CreateWindow, keep their
    // rectangles.
    if (!d || !d->fromTemplate)
        return;
    Axis x, y;
    FitDialogAxes(*d, x, y);
    for (Handle c : d->children)
        if (Window* control = Lookup(c); control && control->fromTemplate)
            control->rect = MapWithAxes(control->units, x, y);
    // The client size maps the dialog's own units the same way, then the frame is added on both
    // sides. E.g. 40 by 12 cells with frame 1 give a rectangle 42 by 14.
    const int cols = x.Map(d->units.width), rows = y.Map(d->units.height);
    const Rect before = d->rect;
    d->rect.right = d->rect.left + std::max(0, cols) + 2 * d->frame;
    d->rect.bottom = d->rect.top + std::max(0, rows) + 2 * d->frame;
    Changed();
    // WM_SIZE carries the client columns and rows. CreateDialog passes notify false for its first
    // layout, before WM_INITDIALOG.
    if (notify && (d->rect.Width() != before.Width() || d->rect.Height() != before.Height()))
        SendMessage(W(h), WM_SIZE, 0, MakeLong(cols, rows));
}

void MarkForPaint(Window& w) {
    // Only class windows are marked, since dialogs and controls are drawn without a procedure; the
    // walk still descends through them to reach class windows nested inside.
    if (!w.isControl && !w.isDialog)
        w.invalid = true;
    for (Handle c : w.children)
        if (Window* child = Lookup(c))
            MarkForPaint(*child);
}

}  // namespace

// --- Public calls --------------------------------------------------------------

void SetScreen(Screen* s) {
    screen = s;
    // A new screen gets a full refresh at once: refreshedAt no longer matches changes, and
    // clearing screenShown lifts pacing.
    refreshedAt = ~std::uint64_t{0};
    screenShown = false;
    Changed();
}

// Shows all pending output now, ignoring the pace.
void FlushScreen() { UpdateScreen(false); }

// Lays out every top-level template dialog again and centres each dialog, clamped to the top-left
// when it does not fit; e.g. 42 columns wide on 80 goes to column 19.
void FitDialogsToScreen() {
    CallDepth depth;
    const Size size = GetScreenSize();
    for (WindowHandle top : TopLevelWindows()) {
        LayOutDialog(H(top));
        if (Window* w = Lookup(H(top)); w && w->isDialog) {
            const int width = w->rect.Width(), height = w->rect.Height();
            MoveWindow(top, std::max(0, (size.width - width) / 2), std::max(0, (size.height - height) / 2), width,
                       height);
        }
    }
}

void SetScreenClock(std::uint64_t (*now)()) {
    // A null clock restores the system clock. screenShown is cleared, so a reading from the old
    // clock does not hold back the next paced update.
    screenClock = now ? now : SystemMilliseconds;
    screenShown = false;
}
Screen* GetScreen() { return screen; }

bool RegisterClass(const WindowClass& windowClass) {
    // Refuses an empty name, a missing procedure or negative extra bytes with
    // ERR_INVALID_PARAMETER, and a name matching a registered class without regard to case with
    // ERR_CLASS_ALREADY_EXISTS.
    if (windowClass.name.empty() || !windowClass.proc || windowClass.extraBytes < 0) {
        SetLastError(ERR_INVALID_PARAMETER);
        return false;
    }
    if (FindClass(windowClass.name)) {
        SetLastError(ERR_CLASS_ALREADY_EXISTS);
        return false;
    }
    classes.push_back(windowClass);
    return true;
}

void ResetWindowSystem() {
    // No WM_DESTROY is sent. Records pass through the graveyard, so a reset from inside a
    // procedure keeps the running window's memory until the outermost call returns; the screen
    // stays installed.
    for (auto& [h, w] : windows)
        graveyard.push_back(std::move(w));
    windows.clear();
    if (callDepth == 0)
        graveyard.clear();
    classes.clear();
    queue.clear();
    quitPosted = false;
    quitValue = 0;
    focus = 0;
    cursor = Cursor::Arrow;
    Changed();
}

WindowHandle CreateWindow(std::string_view className, std::string_view text, unsigned style, int x, int y,
                          int width, int height, WindowHandle parent, int id) {
    const WindowClass* cls = FindClass(className);
    if (!cls) {
        SetLastError(ERR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    if (parent && !Find(parent))
        return nullptr;
    CallDepth depth;
    auto w = std::make_unique<Window>();
    w->proc = cls->proc;
    w->text = text;
    w->style = style;
    w->id = id;
    w->parent = H(parent);
    // Negative sizes become 0.
    w->rect = {x, y, x + std::max(0, width), y + std::max(0, height)};
    w->visible = style & WS_VISIBLE;
    w->enabled = !(style & WS_DISABLED);
    w->extra.assign(static_cast<std::size_t>(cls->extraBytes), 0);
    // New windows start invalid, so they get a first WM_PAINT.
    w->invalid = true;
    Handle h = NewWindow(std::move(w));
    CreateParams params{x, y, std::max(0, width), std::max(0, height), parent, id};
    // WM_CREATE returning -1 cancels creation; the window is destroyed, WM_DESTROY included.
    if (SendMessage(W(h), WM_CREATE, 0, reinterpret_cast<LPARAM>(&params)) == -1) {
        DestroyWindow(W(h));
        return nullptr;
    }
    // The procedure may have destroyed the window during WM_CREATE, and then the result is
    // nullptr.
    return Lookup(h) ? W(h) : nullptr;
}

LRESULT DefWindowProc(WindowHandle window, unsigned message, WPARAM wParam, LPARAM lParam) {
    Window* w = Find(window);
    if (!w)
        return 0;
    switch (message) {
    // WM_CLOSE destroys the window. WM_PAINT only begins and ends a paint, which clears the
    // invalid flag and counts a paint when there is a screen.
    case WM_CLOSE: DestroyWindow(window); return 0;
    case WM_PAINT:
        BeginPaint(window);
        EndPaint(window);
        return 0;
    default: return DefaultText(*w, message, wParam, lParam);
    }
}

bool DestroyWindow(WindowHandle window) {
    Window* w = Find(window);
    // destroying stops re-entry from a WM_DESTROY handler.
    if (!w || w->destroying)
        return false;
    CallDepth depth;
    Handle h = w->handle;
    w->destroying = true;
    // WM_DESTROY reaches the window before its children are destroyed. The children go next,
    // depth-first, from a copy of the list because each destroy unlinks itself, and the window is
    // unlinked last. Each step looks the handle up again, since procedures may destroy windows.
    SendMessage(window, WM_DESTROY, 0, 0);
    if ((w = Lookup(h))) {
        std::vector<Handle> kids = w->children;
        for (Handle c : kids)
            DestroyWindow(W(c));
    }
    if ((w = Lookup(h)))
        Unlink(*w);
    return true;
}

bool IsWindow(WindowHandle window) { return Lookup(H(window)) != nullptr; }

WindowHandle GetParent(WindowHandle window) {
    Window* w = Find(window);
    return w ? W(w->parent) : nullptr;
}

int GetDlgCtrlID(WindowHandle window) {
    Window* w = Find(window);
    return w ? w->id : 0;
}

std::int32_t GetWindowLong(WindowHandle window, int offset) {
    Window* w = Find(window);
    if (!w)
        return 0;
    // Reads 4 bytes at any byte offset, without alignment, through memcpy. E.g. with 8 extra
    // bytes, offsets 0 to 4 are valid and 5 fails with ERR_INVALID_INDEX.
    if (offset < 0 || static_cast<std::size_t>(offset) + 4 > w->extra.size()) {
        SetLastError(ERR_INVALID_INDEX);
        return 0;
    }
    std::int32_t value;
    std::memcpy(&value, w->extra.data() + offset, 4);
    return value;
}

std::int32_t SetWindowLong(WindowHandle window, int offset, std::int32_t value) {
    // Returns the old value, or 0 with GetWindowLong's last error when the handle or offset is
    // bad; a stored old value of 0 looks the same.
    std::int32_t old = GetWindowLong(window, offset);
    Window* w = Lookup(H(window));
    if (!w || offset < 0 || static_cast<std::size_t>(offset) + 4 > w->extra.size())
        return 0;
    std::memcpy(w->extra.data() + offset, &value, 4);
    return old;
}

Rect MapDialogRect(const DialogRect& r) {
    // Fixed rate only, with no fitting to the screen. E.g. {8, 16, 40, 12} maps to left 2, top 2,
    // right 12, bottom 4.
    return {ScaledUnit(r.x, 4), ScaledUnit(r.y, 8), ScaledUnit(r.x + r.width, 4), ScaledUnit(r.y + r.height, 8)};
}

WindowHandle CreateDialog(const DialogTemplate& dialogTemplate, WindowHandle owner, DialogProc proc, LPARAM param) {
    if (!proc) {
        SetLastError(ERR_INVALID_PARAMETER);
        return nullptr;
    }
    // owner is checked but not kept: the dialog is top-level, hidden until shown.
    if (owner && !Find(owner))
        return nullptr;
    CallDepth depth;
    auto dialog = std::make_unique<Window>();
    dialog->isDialog = true;
    dialog->dialogProc = proc;
    dialog->text = dialogTemplate.caption;
    dialog->frame = 1;
    dialog->fromTemplate = true;
    // Only the template's size is kept; the dialog's position is not taken from it.
    dialog->units = {0, 0, dialogTemplate.rect.width, dialogTemplate.rect.height};
    Handle h = NewWindow(std::move(dialog));
    // Each template control becomes a child in template order, which sets the tab order and radio
    // grouping.
    for (const ControlTemplate& t : dialogTemplate.controls) {
        auto c = std::make_unique<Window>();
        c->isControl = true;
        c->kind = t.kind;
        c->id = t.id;
        c->text = t.text;
        c->style = t.style;
        c->parent = h;
        c->fromTemplate = true;
        c->units = t.rect;
        c->visible = t.style & WS_VISIBLE;
        c->enabled = !(t.style & WS_DISABLED);
        NewWindow(std::move(c));
    }
    LayOutDialog(h, false);  // before WM_INITDIALOG, which may make windows over the controls
    Window* self = Lookup(h);
    Handle first = FirstTabStop(*self);
    // wParam names the first tab stop. Lookup(first) also covers first = 0 (no tab stop) and a
    // control destroyed during WM_INITDIALOG.
    if (SendMessage(W(h), WM_INITDIALOG, first, param) != 0 && Lookup(first))
        SetFocus(W(first));
    // A dialog its procedure destroyed while starting is no dialog.
    return Lookup(h) ? W(h) : nullptr;
}

WindowHandle GetDlgItem(WindowHandle dialog, int id) {
    Window* d = Find(dialog);
    if (!d)
        return nullptr;
    // The first child with the id, in creation order.
    for (Handle c : d->children)
        if (Lookup(c)->id == id)
            return W(c);
    SetLastError(ERR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

bool SetDlgItemText(WindowHandle dialog, int id, std::string_view text) {
    WindowHandle item = GetDlgItem(dialog, id);
    return item && SetWindowText(item, text);
}

std::string GetDlgItemText(WindowHandle dialog, int id, std::size_t maxChars) {
    std::string text;
    if (WindowHandle item = GetDlgItem(dialog, id))
        SendMessage(item, WM_GETTEXT, maxChars, OutParam(&text));
    return text;
}

bool SetWindowText(WindowHandle window, std::string_view text) {
    if (!Find(window))
        return false;
    // Copied so the text reaches the window NUL-terminated, which a string_view need not be.
    std::string copy(text);
    return SendMessage(window, WM_SETTEXT, 0, TextParam(copy.c_str())) != 0;
}

std::string GetWindowText(WindowHandle window) {
    std::string text;
    if (Find(window))
        SendMessage(window, WM_GETTEXT, SIZE_MAX, OutParam(&text));
    return text;
}

bool ShowWindow(WindowHandle window, int command) {
    Window* w = Find(window);
    if (!w)
        return false;
    bool was = w->visible;
    // Any command but SW_HIDE shows; the return says whether the window was visible before.
    w->visible = command != SW_HIDE;
    if (w->visible != was)
        Changed();
    if (w->visible && !was)
        MarkForPaint(*w);
    // Hiding clears focus when it is on the window or inside it, leaving nothing focused.
    if (!w->visible && (focus == w->handle || IsAncestor(w->handle, focus)))
        focus = 0;
    return was;
}

bool EnableWindow(WindowHandle window, bool enable) {
    Window* w = Find(window);
    if (!w)
        return false;
    // Returns true when the window was disabled before. Disabling clears focus on the window or
    // inside it, and a change is counted even when the state stays.
    bool wasDisabled = !w->enabled;
    w->enabled = enable;
    if (!enable && (focus == w->handle || IsAncestor(w->handle, focus)))
        focus = 0;
    Changed();
    return wasDisabled;
}

bool IsWindowVisible(WindowHandle window) {
    Window* w = Find(window);
    return w && ShownWithAncestors(*w);
}

bool IsWindowEnabled(WindowHandle window) {
    Window* w = Find(window);
    // The window's own flag only, unlike IsWindowVisible, which includes the ancestors.
    return w && w->enabled;
}

WindowHandle SetFocus(WindowHandle window) {
    Handle old = Lookup(focus) ? focus : 0;
    // Null clears focus and returns the previous holder.
    if (!window) {
        focus = 0;
        Changed();
        return W(old);
    }
    Window* w = Find(window);
    // A window disabled by itself or by an ancestor is refused with nullptr, and focus stays;
    // hidden windows are not refused here.
    if (!w || !EnabledWithAncestors(*w))
        return nullptr;
    if (old != w->handle) {
        // Moving focus off an open combo closes its list, without any notification.
        if (Window* previous = Lookup(old); previous && previous->dropped) {
            previous->dropped = false;
        }
        focus = w->handle;
        Changed();
    }
    return W(old);
}

WindowHandle GetFocus() { return Lookup(focus) ? W(focus) : nullptr; }

Cursor SetCursor(Cursor c) {
    Cursor old = cursor;
    cursor = c;
    return old;
}

// 80 by 25 when headless.
Size GetScreenSize() { return screen ? screen->ScreenSize() : Size{80, 25}; }

bool ClientOrigin(WindowHandle window, int& x, int& y) {
    Window* w = Find(window);
    if (!w)
        return false;
    // Rects are relative to the parent's client area, so the client origin adds the window's and
    // each ancestor's position plus frame. E.g. a control at 2,1 in a dialog at 10,5 with frame 1
    // has its client at 13,7.
    x = w->rect.left + w->frame;
    y = w->rect.top + w->frame;
    for (Window* p = Lookup(w->parent); p; p = Lookup(p->parent)) {
        x += p->rect.left + p->frame;
        y += p->rect.top + p->frame;
    }
    return true;
}

bool GetWindowRect(WindowHandle window, Rect& rect) {
    Window* w = Find(window);
    int x = 0, y = 0;
    if (!w)
        return false;
    // A top-level rect is already in screen coordinates; a child's is offset by its parent's
    // client origin.
    if (w->parent)
        ClientOrigin(W(w->parent), x, y);
    rect = {x + w->rect.left, y + w->rect.top, x + w->rect.right, y + w->rect.bottom};
    return true;
}

bool GetClientRect(WindowHandle window, Rect& rect) {
    Window* w = Find(window);
    if (!w)
        return false;
    // Origin 0,0, with the frame removed from both sides.
    rect = {0, 0, std::max(0, w->rect.Width() - 2 * w->frame), std::max(0, w->rect.Height() - 2 * w->frame)};
    return true;
}

bool ScreenToClient(WindowHandle window, int& x, int& y) {
    int ox, oy;
    if (!ClientOrigin(window, ox, oy))
        return false;
    x -= ox;
    y -= oy;
    return true;
}

bool MoveWindow(WindowHandle window, int x, int y, int width, int height) {
    Window* w = Find(window);
    if (!w)
        return false;
    CallDepth depth;
    Handle h = w->handle;
    Rect old;
    GetClientRect(window, old);
    // Marks class windows inside for painting and counts a change. WM_SIZE with the client size
    // goes out only when the client size changed, not on a pure move.
    w->rect = {x, y, x + std::max(0, width), y + std::max(0, height)};
    MarkForPaint(*w);
    Changed();
    Rect now;
    GetClientRect(window, now);
    if (now.Width() != old.Width() || now.Height() != old.Height())
        SendMessage(W(h), WM_SIZE, 0, MakeLong(now.Width(), now.Height()));
    return true;
}

// Only windows that paint themselves are marked; what they paint reaches
// the screen as paints, not as a change of the windows.
bool InvalidateRect(WindowHandle window) {
    Window* w = Find(window);
    if (!w)
        return false;
    MarkForPaint(*w);
    return true;
}

bool UpdateWindow(WindowHandle window) {
    Window* w = Find(window);
    if (!w)
        return false;
    // Paints at once, bypassing the queue, only when invalid and shown. The flag is cleared
    // afterwards even if the procedure never called BeginPaint.
    if (w->invalid && ShownWithAncestors(*w)) {
        CallDepth depth;
        Handle h = w->handle;
        SendMessage(window, WM_PAINT, 0, 0);
        if ((w = Lookup(h)))
            w->invalid = false;
    }
    return true;
}

Surface& BeginPaint(WindowHandle window) {
    Window* w = Find(window);
    if (!w)
        return nullSurface;
    // Cleared even headless. A paint is counted only with a screen, and that count is what makes
    // UpdateScreen show painted output; a bad handle also gets the null surface.
    w->invalid = false;
    if (!screen)
        return nullSurface;
    ++paints;
    return screen->SurfaceFor(window);
}

void EndPaint(WindowHandle) {}

LRESULT SendMessage(WindowHandle window, unsigned message, WPARAM wParam, LPARAM lParam) {
    Window* w = Find(window);
    if (!w)
        return 0;
    // Synchronous: dialogs go through DialogMessage, controls through ControlMessage, class
    // windows to their procedure. The guard keeps a window destroyed during the call allocated
    // until the outermost call returns.
    CallDepth depth;
    if (w->isDialog)
        return DialogMessage(*w, message, wParam, lParam);
    if (w->isControl)
        return ControlMessage(*w, message, wParam, lParam);
    return w->proc(window, message, wParam, lParam);
}

bool PostMessage(WindowHandle window, unsigned message, WPARAM wParam, LPARAM lParam) {
    // A null window is accepted; DispatchMessage later drops it, as it drops messages for windows
    // destroyed in the meantime.
    if (window && !Find(window))
        return false;
    queue.push_back({window, message, wParam, lParam});
    return true;
}

void PostQuitMessage(int value) {
    // Repeated calls keep only the last value; the quit is delivered once, after the queue is
    // empty.
    quitPosted = true;
    quitValue = value;
}

int GetMessage(Message& message) {
    // Loops until a message arrives. Headless, or when the screen reports no input will ever come,
    // it returns GM_NO_INPUT. Before waiting it shows all pending output unpaced; input that is
    // not a key just loops.
    for (;;) {
        if (TakeNext(message, true))
            return message.message == WM_QUIT ? GM_QUIT : GM_MESSAGE;
        if (!screen)
            return GM_NO_INPUT;
        UpdateScreen(false);
        InputEvent event;
        Screen::Input got = screen->ReadInput(event, true);
        if (got == Screen::Input::Never)
            return GM_NO_INPUT;
        if (got == Screen::Input::Key)
            QueueKey(event);
    }
}

bool PeekMessage(Message& message, unsigned flags) {
    // Never waits. When nothing is pending it shows output paced, so a busy peek loop does not
    // redraw the screen on every call.
    if (TakeNext(message, flags & PM_REMOVE))
        return true;
    UpdateScreen(true);
    return false;
}

bool TranslateMessage(const Message& message) {
    // Only Space gets a WM_CHAR made from its key; other characters already arrive from input as
    // WM_CHAR.
    if (message.message != WM_KEYDOWN || message.wParam != VK_SPACE)
        return false;
    // Before anything queued later, as the character follows its key.
    queue.push_front({message.window, WM_CHAR, ' ', 0});
    return true;
}

LRESULT DispatchMessage(const Message& message) {
    // Messages for a null or destroyed window are dropped with 0.
    if (!message.window || !Lookup(H(message.window)))
        return 0;
    if (message.message != WM_PAINT)
        return SendMessage(message.window, message.message, message.wParam, message.lParam);
    CallDepth depth;
    LRESULT result = SendMessage(message.window, WM_PAINT, message.wParam, message.lParam);
    // A procedure that does not paint must not be asked again and again.
    if (Window* w = Lookup(H(message.window)))
        w->invalid = false;
    return result;
}

bool IsDialogMessage(WindowHandle dialog, const Message& message) {
    Window* d = Lookup(H(dialog));
    Handle target = H(message.window);
    // Takes any message for the dialog or one of its descendants and returns true for it; messages
    // for other windows return false for the caller to dispatch.
    if (!d || !target || (target != d->handle && !IsAncestor(d->handle, target)))
        return false;
    CallDepth depth;
    // Keys that DialogKey declines are translated and dispatched to the target like any other
    // message.
    if (message.message == WM_KEYDOWN &&
        DialogKey(*d, static_cast<unsigned>(message.wParam), message.lParam & KEY_SHIFT))
        return true;
    TranslateMessage(message);
    DispatchMessage(message);
    return true;
}

std::vector<WindowHandle> TopLevelWindows() {
    std::vector<WindowHandle> out;
    // Handle order, so oldest first.
    for (const auto& [h, w] : windows)
        if (!w->parent)
            out.push_back(W(h));
    return out;
}

std::vector<WindowHandle> ChildWindows(WindowHandle window) {
    std::vector<WindowHandle> out;
    if (Window* w = Lookup(H(window)))
        for (Handle c : w->children)
            out.push_back(W(c));
    return out;
}

bool DescribeWindow(WindowHandle window, WindowView& view) {
    Window* w = Lookup(H(window));
    if (!w)
        return false;
    // Visibility and enablement are the effective ones, ancestors included; the rects are in
    // screen coordinates. Control fields are copied whatever the kind.
    view.handle = window;
    view.isDialog = w->isDialog;
    view.isCustom = !w->isDialog && !w->isControl;
    view.kind = w->kind;
    view.id = w->id;
    view.text = w->text;
    GetWindowRect(window, view.screenRect);
    int x = 0, y = 0;
    ClientOrigin(window, x, y);
    Rect client;
    GetClientRect(window, client);
    view.clientRect = {x, y, x + client.right, y + client.bottom};
    view.visible = ShownWithAncestors(*w);
    view.enabled = EnabledWithAncestors(*w);
    view.focused = focus == w->handle;
    view.checked = w->checked == BST_CHECKED;
    view.items = w->items;
    view.selection = w->selection;
    view.dropped = w->dropped;
    view.topLine = w->topLine;
    return true;
}

// Grows with each change and each paint, so comparing two readings tells whether anything
// happened.
std::uint64_t ChangeCount() { return changes + paints; }

std::vector<std::string> WrapLines(std::string_view text, int width) {
    std::vector<std::string> lines;
    // Splits at newlines, drops carriage returns and expands tabs, then wraps each line at the
    // width, which is at least 1.
    std::size_t limit = static_cast<std::size_t>(std::max(1, width));
    std::string line;
    auto wrapAndPush = [&](std::string whole) {
        while (whole.size() > limit) {
            // Searching back from the limit lets a space exactly at the limit be the cut; a space
            // at 0 gives no text, so that case cuts hard. E.g. "ab cd ef" at width 5 cuts at 5,
            // giving "ab cd" and then "ef".
            std::size_t cut = whole.rfind(' ', limit);
            if (cut == std::string::npos || cut == 0)
                cut = limit;
            lines.push_back(whole.substr(0, cut));
            std::size_t rest = cut;
            // Spaces at the cut are dropped, so the next line does not start with a blank.
            while (rest < whole.size() && whole[rest] == ' ')
                ++rest;
            whole.erase(0, rest);
        }
        lines.push_back(std::move(whole));
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n') {
            wrapAndPush(std::move(line));
            line.clear();
        } else if (c == '\r') {
            continue;
        } else if (c == '\t') {
            // Tab stops every 8 columns of the unwrapped line; e.g. "ab" followed by a tab adds 6
            // spaces.
            line.append(8 - line.size() % 8, ' ');
        } else {
            line += c;
        }
    }
    // A trailing newline adds no empty last line, while empty text still gives one empty line.
    if (!line.empty() || lines.empty())
        wrapAndPush(std::move(line));
    return lines;
}

}  // namespace platform
