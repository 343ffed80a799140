// The window system in-process: dialogs from templates, the queue and the
// loop, dialog keys, and the combo box, list box and radio buttons.
#include "platform/window.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/errors.h"
#include "tests/ui/recording_screen.h"

using namespace platform;
using testing_support::RecordingScreen;

namespace {

// Control IDs of the test template; Close has ID 2, the command that Esc and the default WM_CLOSE
// handling produce below.
enum : int {
    ID_NEXT = 1002, ID_BACK = 1001, ID_CLOSE = 2, ID_HEADING = 1003, ID_EDIT = 1005, ID_COMBO = 1008,
    ID_LIST = 1019, ID_LICENCE = 1020, ID_ACCEPT = 1021, ID_DECLINE = 1022, ID_FRAME = 1023,
    ID_OTHER_RADIO = 1030,
};

// Rectangles are in dialog units; Back starts disabled and the heading hidden, and WS_GROUP starts
// two radio groups, Accept with Decline, and Other alone.
DialogTemplate TestTemplate() {
    return {"Dialog",
            {0, 0, 239, 231},
            {
                {ID_NEXT, ControlKind::DefPushButton, "&Next", {116, 204, 50, 14}, WS_VISIBLE},
                {ID_BACK, ControlKind::PushButton, "&Back", {66, 204, 50, 14}, WS_VISIBLE | WS_DISABLED},
                {ID_CLOSE, ControlKind::PushButton, "&Close", {183, 204, 50, 14}, WS_VISIBLE},
                {ID_HEADING, ControlKind::Static, "Text1", {7, 7, 225, 19}, 0},
                {ID_EDIT, ControlKind::Edit, "", {8, 107, 149, 14}, WS_VISIBLE},
                {ID_COMBO, ControlKind::DropDownCombo, "", {8, 146, 149, 44}, WS_VISIBLE},
                {ID_LIST, ControlKind::SortedListBox, "", {11, 58, 149, 60}, WS_VISIBLE},
                {ID_LICENCE, ControlKind::ReadOnlyMultiLineEdit, "", {12, 21, 221, 159}, WS_VISIBLE},
                {ID_ACCEPT, ControlKind::AutoRadioButton, "I accept", {71, 187, 42, 10}, WS_VISIBLE | WS_GROUP},
                {ID_DECLINE, ControlKind::AutoRadioButton, "I don't accept", {154, 187, 59, 10}, WS_VISIBLE},
                {ID_FRAME, ControlKind::GroupBox, "", {66, 181, 167, 19}, WS_VISIBLE},
                {ID_OTHER_RADIO, ControlKind::AutoRadioButton, "Other", {8, 220, 40, 10}, WS_VISIBLE | WS_GROUP},
            }};
}

// What the dialog procedure received.
std::vector<Message> received;
// Set to make the Close command end the dialog as the wizard does.
bool closeEnds = false;

// Text queries and text changes are not recorded, so reading or setting a text adds no entries to
// received; with closeEnds set, the Close command posts a quit with code 3 and then destroys the
// dialog.
LRESULT RecordingProc(WindowHandle dialog, unsigned message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_GETTEXT && message != WM_GETTEXTLENGTH && message != WM_SETTEXT)
        received.push_back({dialog, message, wParam, lParam});
    if (message == WM_COMMAND && LowWord(wParam) == ID_CLOSE && closeEnds) {
        PostQuitMessage(3);
        DestroyWindow(dialog);
    }
    return 0;
}

// Reduces received to (control ID, notification code) pairs from the low and high words of each
// WM_COMMAND, in arrival order.
std::vector<std::pair<unsigned, unsigned>> Commands() {
    std::vector<std::pair<unsigned, unsigned>> out;
    for (const Message& m : received)
        if (m.message == WM_COMMAND)
            out.emplace_back(LowWord(m.wParam), HighWord(m.wParam));
    return out;
}

using Commands_t = std::vector<std::pair<unsigned, unsigned>>;

// Every test starts from a reset window system with the dialog created and shown, and received is
// cleared after both so only the test's own messages are seen.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetWindowSystem();
        received.clear();
        closeEnds = false;
        // 77 reaches the procedure as the lParam of WM_INITDIALOG.
        dialog_ = CreateDialog(TestTemplate(), nullptr, RecordingProc, 77);
        ASSERT_NE(dialog_, nullptr);
        ShowWindow(dialog_, SW_SHOW);
        received.clear();
    }
    void TearDown() override {
        // The screen is detached before the reset, since screen_ belongs to the fixture and goes
        // away with it.
        SetScreen(nullptr);
        ResetWindowSystem();
    }

    WindowHandle Item(int id) { return GetDlgItem(dialog_, id); }
    LRESULT Send(int id, unsigned message, WPARAM wParam = 0, LPARAM lParam = 0) {
        return SendMessage(Item(id), message, wParam, lParam);
    }
    // The entry's loop: dialog keys first, then translate and dispatch.
    int RunLoop() {
        Message m;
        int result;
        // Ends on any result other than a message: GM_QUIT after a quit, or GM_NO_INPUT once the
        // queue and the screen's input are exhausted.
        while ((result = GetMessage(m)) == GM_MESSAGE)
            if (!IsDialogMessage(dialog_, m)) {
                TranslateMessage(m);
                DispatchMessage(m);
            }
        return result;
    }
    // CB_GETLBTEXT writes through OutParam; for an invalid index the string is left untouched, so
    // the result stays empty.
    std::string ComboItem(int index) {
        std::string text;
        Send(ID_COMBO, CB_GETLBTEXT, static_cast<WPARAM>(index), OutParam(&text));
        return text;
    }

    WindowHandle dialog_ = nullptr;
    RecordingScreen screen_;
};

TEST_F(WindowTest, DialogFromTemplate) {
    EXPECT_EQ(GetWindowText(dialog_), "Dialog");
    // A second dialog is built from scratch because the fixture's own WM_INITDIALOG was cleared
    // from received.
    ResetWindowSystem();
    received.clear();
    WindowHandle d = CreateDialog(TestTemplate(), nullptr, RecordingProc, 77);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received[0].message, static_cast<unsigned>(WM_INITDIALOG));
    EXPECT_EQ(received[0].lParam, 77);
    EXPECT_EQ(received[0].wParam, reinterpret_cast<WPARAM>(GetDlgItem(d, ID_NEXT)));  // first that takes focus
    EXPECT_FALSE(IsWindowVisible(d));  // until shown
    ShowWindow(d, SW_SHOW);

    // Cells round to the nearest, halves up, then add one for the frame: Next's left 116 / 4 = 29
    // gives 30, its right (116 + 50) / 4 = 41.5 gives 42 + 1 = 43, and its top 204 / 8 = 25.5
    // gives 26 + 1 = 27.
    struct Case {
        int id;
        const char* text;
        bool visible, enabled;
        Rect cells;  // screen cells: a one-cell frame, then 4 units a column, 8 a row
    } cases[] = {
        {ID_NEXT, "&Next", true, true, {30, 27, 43, 28}},
        {ID_BACK, "&Back", true, false, {18, 27, 30, 28}},
        {ID_HEADING, "Text1", false, true, {3, 2, 59, 4}},
        {ID_EDIT, "", true, true, {3, 14, 40, 16}},  // 107 / 8 = 13.4 -> 13, 121 / 8 = 15.1 -> 15
        {ID_ACCEPT, "I accept", true, true, {19, 24, 29, 26}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        WindowHandle item = GetDlgItem(d, c.id);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(GetWindowText(item), c.text);
        EXPECT_EQ(IsWindowVisible(item), c.visible);
        EXPECT_EQ(IsWindowEnabled(item), c.enabled);
        EXPECT_EQ(GetDlgCtrlID(item), c.id);
        Rect r;
        ASSERT_TRUE(GetWindowRect(item, r));
        EXPECT_EQ(r, c.cells);
    }
    Rect client;
    GetClientRect(d, client);
    EXPECT_EQ(client, (Rect{0, 0, 60, 29}));  // 239 / 4 = 59.75, 231 / 8 = 28.9
    // An unknown control ID gives null and sets ERR_CONTROL_ID_NOT_FOUND.
    EXPECT_EQ(GetDlgItem(d, 4242), nullptr);
    EXPECT_EQ(GetLastError(), ERR_CONTROL_ID_NOT_FOUND);
}

TEST_F(WindowTest, TextsStateAndBuffers) {
    EXPECT_TRUE(SetDlgItemText(dialog_, ID_HEADING, "Welcome"));
    EXPECT_EQ(GetDlgItemText(dialog_, ID_HEADING, 260), "Welcome");
    // A buffer of n holds n - 1 characters.
    EXPECT_EQ(GetDlgItemText(dialog_, ID_HEADING, 4), "Wel");
    // A zero-sized buffer yields nothing, and an unknown ID yields an empty text.
    EXPECT_EQ(GetDlgItemText(dialog_, ID_HEADING, 0), "");
    EXPECT_EQ(GetDlgItemText(dialog_, 4242, 260), "");

    // False here because the heading was created without WS_VISIBLE; it is visible afterwards.
    EXPECT_FALSE(ShowWindow(Item(ID_HEADING), SW_SHOW));
    EXPECT_TRUE(IsWindowVisible(Item(ID_HEADING)));
    ShowWindow(dialog_, SW_HIDE);
    EXPECT_FALSE(IsWindowVisible(Item(ID_HEADING)));  // a hidden parent hides its children
    ShowWindow(dialog_, SW_SHOW);

    EXPECT_TRUE(EnableWindow(Item(ID_BACK), true));  // was disabled
    EXPECT_TRUE(IsWindowEnabled(Item(ID_BACK)));

    // Focus: a disabled window cannot take it; a focused window that is
    // disabled or hidden loses it.
    SetFocus(Item(ID_NEXT));
    EnableWindow(Item(ID_BACK), false);
    EXPECT_EQ(SetFocus(Item(ID_BACK)), nullptr);
    EXPECT_EQ(GetFocus(), Item(ID_NEXT));
    // Disabling the focused Next clears the focus rather than moving it to another control.
    EnableWindow(Item(ID_NEXT), false);
    EXPECT_EQ(GetFocus(), nullptr);
    SetFocus(Item(ID_CLOSE));
    ShowWindow(Item(ID_CLOSE), SW_HIDE);
    EXPECT_EQ(GetFocus(), nullptr);
}

// The quit is posted between two other posts, yet both posted messages are taken before it.
TEST_F(WindowTest, SendRunsNowPostWaitsInOrderQuitComesLast) {
    PostMessage(dialog_, WM_USER + 1, 1, 0);
    PostQuitMessage(5);
    PostMessage(dialog_, WM_USER + 2, 2, 0);
    SendMessage(dialog_, WM_USER + 3, 3, 0);
    // Only the sent message has arrived; the two posted ones are still queued.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].message, WM_USER + 3);

    Message m;
    ASSERT_EQ(GetMessage(m), GM_MESSAGE);
    DispatchMessage(m);
    ASSERT_EQ(GetMessage(m), GM_MESSAGE);
    DispatchMessage(m);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[1].message, WM_USER + 1);
    EXPECT_EQ(received[2].message, WM_USER + 2);

    // Peeking without removal leaves the quit message where it is.
    ASSERT_TRUE(PeekMessage(m, PM_NOREMOVE));
    EXPECT_EQ(m.message, static_cast<unsigned>(WM_QUIT));
    ASSERT_EQ(GetMessage(m), GM_QUIT);
    EXPECT_EQ(m.wParam, 5u);
    // Headless and empty: waiting would be forever.
    EXPECT_EQ(GetMessage(m), GM_NO_INPUT);
    EXPECT_FALSE(PeekMessage(m, PM_REMOVE));
}

TEST_F(WindowTest, CloseDefaultsAndDestroyFromTheProcedure) {
    closeEnds = true;
    SendMessage(dialog_, WM_CLOSE, 0, 0);  // default handling posts the Close command
    // Next's handle is kept so it can be checked after its parent is destroyed.
    WindowHandle next = Item(ID_NEXT);
    EXPECT_EQ(RunLoop(), GM_QUIT);
    EXPECT_FALSE(IsWindow(dialog_));
    EXPECT_FALSE(IsWindow(next));
    EXPECT_EQ(GetFocus(), nullptr);
    // Asking a destroyed dialog for a child fails with ERR_INVALID_WINDOW_HANDLE, and messages to
    // destroyed windows return 0 or are refused.
    EXPECT_EQ(GetDlgItem(dialog_, ID_NEXT), nullptr);
    EXPECT_EQ(GetLastError(), ERR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(SendMessage(next, BM_CLICK, 0, 0), 0);
    EXPECT_FALSE(PostMessage(dialog_, WM_USER, 0, 0));
    bool destroyed = false;
    for (const Message& m : received)
        destroyed |= m.message == WM_DESTROY;
    EXPECT_TRUE(destroyed);
}

TEST_F(WindowTest, DialogKeys) {
    struct Key {
        unsigned key;
        bool shift;
    };
    // The focus fields are control IDs, commands lists the WM_COMMAND pairs the procedure must
    // receive, and the two flags disable Close or Next before the keys. From Licence two Tabs
    // reach Other, so Accept and Decline together are one stop.
    struct Case {
        const char* name;
        int focusAtStart;
        std::vector<Key> keys;
        Commands_t commands;
        int focusAtEnd;
        bool closeDisabled = false, nextDisabled = false;
    } cases[] = {
        {"Tab skips the disabled Back", ID_NEXT, {{VK_TAB, false}}, {}, ID_CLOSE},
        {"Tab wraps to the first", ID_OTHER_RADIO, {{VK_TAB, false}}, {}, ID_NEXT},
        {"Shift-Tab wraps back", ID_NEXT, {{VK_TAB, true}}, {}, ID_OTHER_RADIO},
        {"radio group is one stop", ID_LICENCE, {{VK_TAB, false}, {VK_TAB, false}}, {}, ID_OTHER_RADIO},
        {"Enter in an edit presses the default", ID_EDIT, {{VK_RETURN, false}}, {{ID_NEXT, BN_CLICKED}}, ID_EDIT},
        {"Enter presses the focused button", ID_CLOSE, {{VK_RETURN, false}}, {{ID_CLOSE, BN_CLICKED}}, ID_CLOSE},
        {"Enter with the default disabled", ID_EDIT, {{VK_RETURN, false}}, {}, ID_EDIT, false, true},
        {"Esc is Close", ID_EDIT, {{VK_ESCAPE, false}}, {{ID_CLOSE, BN_CLICKED}}, ID_EDIT},
        {"Esc with Close disabled", ID_EDIT, {{VK_ESCAPE, false}}, {}, ID_EDIT, true},
        {"Space presses the focused button", ID_CLOSE, {{VK_SPACE, false}}, {{ID_CLOSE, BN_CLICKED}}, ID_CLOSE},
        {"Down in a radio group", ID_ACCEPT, {{VK_DOWN, false}}, {{ID_DECLINE, BN_CLICKED}}, ID_DECLINE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp is rerun for every case so each starts from a fresh dialog, and the TearDown at
        // the end detaches the screen; the fixture's own SetUp and TearDown still wrap the whole
        // loop.
        SetUp();
        // Keys come from the recording screen, so it is attached before they are queued.
        SetScreen(&screen_);
        EnableWindow(Item(ID_CLOSE), !c.closeDisabled);
        EnableWindow(Item(ID_NEXT), !c.nextDisabled);
        SetFocus(Item(c.focusAtStart));
        received.clear();
        for (const Key& k : c.keys)
            screen_.Key(k.key, k.shift);
        // The loop drains every queued key and ends with GM_NO_INPUT, not GM_QUIT, because
        // closeEnds is false.
        EXPECT_EQ(RunLoop(), GM_NO_INPUT);
        EXPECT_EQ(Commands(), c.commands);
        EXPECT_EQ(GetFocus(), Item(c.focusAtEnd));
        TearDown();
    }
}

TEST_F(WindowTest, TypingEditsAndScrolls) {
    SetScreen(&screen_);
    SetFocus(Item(ID_EDIT));
    screen_.Type("C:\\VEL");
    // Backspace removes the L and Space types a blank: C:\VEL becomes C:\VE and then C:\VE X.
    screen_.Key(VK_BACK);
    screen_.Key(VK_SPACE);
    screen_.Type("X");
    RunLoop();
    EXPECT_EQ(GetWindowText(Item(ID_EDIT)), "C:\\VE X");

    // The licence text scrolls within its lines; a new text starts at the top.
    std::string licence;
    // Thirty lines, and the final line break adds no empty line; Down and two Page Downs must
    // leave the top line at 30 minus the visible rows, so the last line ends at the bottom.
    for (int i = 0; i < 30; ++i)
        licence += "line " + std::to_string(i) + "\r\n";
    SetWindowText(Item(ID_LICENCE), licence);
    SetFocus(Item(ID_LICENCE));
    screen_.Key(VK_DOWN);
    screen_.Key(VK_NEXT);
    screen_.Key(VK_NEXT);
    RunLoop();
    WindowView view;
    DescribeWindow(Item(ID_LICENCE), view);
    int rows = view.clientRect.Height();
    EXPECT_EQ(view.topLine, 30 - rows);
    // A new text resets the scroll position to the top.
    SetWindowText(Item(ID_LICENCE), "short");
    DescribeWindow(Item(ID_LICENCE), view);
    EXPECT_EQ(view.topLine, 0);
}

TEST_F(WindowTest, ComboBoxMessages) {
    EXPECT_EQ(Send(ID_COMBO, CB_ADDSTRING, 0, TextParam("D:\\DATA")), 0);
    EXPECT_EQ(Send(ID_COMBO, CB_ADDSTRING, 0, TextParam("C:\\DATA")), 1);  // not sorted
    EXPECT_EQ(Send(ID_COMBO, CB_ADDSTRING, 0, TextParam("E:\\DATA")), 2);
    EXPECT_EQ(Send(ID_COMBO, CB_GETCOUNT), 3);
    EXPECT_EQ(Send(ID_COMBO, CB_GETCURSEL), CB_ERR);
    // The exact search ignores case but not length; a start of -1 searches from the first entry,
    // while a start of 1 begins after index 1 and wraps round to find index 1 itself.
    EXPECT_EQ(Send(ID_COMBO, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), TextParam("c:\\data")), 1);
    EXPECT_EQ(Send(ID_COMBO, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), TextParam("C:\\DAT")), CB_ERR);
    EXPECT_EQ(Send(ID_COMBO, CB_FINDSTRINGEXACT, 1, TextParam("c:\\data")), 1);  // wraps around

    EXPECT_EQ(Send(ID_COMBO, CB_SETCURSEL, 2), 2);
    EXPECT_EQ(GetWindowText(Item(ID_COMBO)), "E:\\DATA");  // the edit follows
    // CB_DELETESTRING returns the count left: deleting entry 0 of 3 leaves 2, and the selection at
    // index 2 shifts to 1.
    EXPECT_EQ(Send(ID_COMBO, CB_DELETESTRING, 0), 2);
    EXPECT_EQ(Send(ID_COMBO, CB_GETCURSEL), 1);  // the selection moves with its entry
    EXPECT_EQ(ComboItem(1), "E:\\DATA");
    // Deleting the selected entry leaves nothing selected.
    EXPECT_EQ(Send(ID_COMBO, CB_DELETESTRING, 1), 1);
    EXPECT_EQ(Send(ID_COMBO, CB_GETCURSEL), CB_ERR);

    // Each index is out of range for the single remaining entry; every message must return CB_ERR
    // and leave the output string as it was. The -1 and -7 arrive as large unsigned values.
    struct Bad {
        unsigned message;
        WPARAM index;
    } bad[] = {{CB_DELETESTRING, 5}, {CB_GETLBTEXT, 1}, {CB_GETLBTEXTLEN, static_cast<WPARAM>(-1)},
               {CB_SETCURSEL, 9}, {CB_DELETESTRING, static_cast<WPARAM>(-7)}};
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.message);
        std::string out = "untouched";
        EXPECT_EQ(Send(ID_COMBO, b.message, b.index, OutParam(&out)), CB_ERR);
        EXPECT_EQ(out, "untouched");
    }
    EXPECT_EQ(Send(ID_COMBO, CB_ADDSTRING, 0, 0), CB_ERR);  // no text

    // CB_RESETCONTENT clears typed edit text as well as the entries.
    SetWindowText(Item(ID_COMBO), "typed");
    Send(ID_COMBO, CB_RESETCONTENT);
    EXPECT_EQ(Send(ID_COMBO, CB_GETCOUNT), 0);
    EXPECT_EQ(GetWindowText(Item(ID_COMBO)), "");
    EXPECT_TRUE(Commands().empty());  // none of these notifies
}

TEST_F(WindowTest, ComboBoxNotifiesUserActions) {
    SetScreen(&screen_);
    Send(ID_COMBO, CB_ADDSTRING, 0, TextParam("C:\\DATA"));
    Send(ID_COMBO, CB_ADDSTRING, 0, TextParam("D:\\DATA"));
    Send(ID_COMBO, CB_SHOWDROPDOWN, 1);
    Send(ID_COMBO, CB_SHOWDROPDOWN, 1);  // already open: no second notification
    EXPECT_EQ(Send(ID_COMBO, CB_GETDROPPEDSTATE), 1);
    EXPECT_EQ(Commands(), (Commands_t{{ID_COMBO, CBN_DROPDOWN}}));

    // Down moves in the open list; Enter confirms (not the default button).
    received.clear();
    SetFocus(Item(ID_COMBO));
    screen_.Key(VK_DOWN);
    screen_.Key(VK_DOWN);
    screen_.Key(VK_RETURN);
    RunLoop();
    // Starting with nothing selected, the first Down selects 0 and the second 1, each with a
    // SELCHANGE; Enter confirms with SELENDOK and closes with CLOSEUP, and Next receives no click.
    EXPECT_EQ(Commands(), (Commands_t{{ID_COMBO, CBN_SELCHANGE},
                                      {ID_COMBO, CBN_SELCHANGE},
                                      {ID_COMBO, CBN_SELENDOK},
                                      {ID_COMBO, CBN_CLOSEUP}}));
    EXPECT_EQ(Send(ID_COMBO, CB_GETCURSEL), 1);
    EXPECT_EQ(GetWindowText(Item(ID_COMBO)), "D:\\DATA");
    EXPECT_EQ(Send(ID_COMBO, CB_GETDROPPEDSTATE), 0);

    // Typing notifies each change; the text equal to an entry selects it.
    received.clear();
    // Backspace and a typed a give two EDITCHANGE notifications; D:\DATa still equals an entry
    // without regard to case, so entry 1 stays selected until the extra x breaks the match.
    screen_.Key(VK_BACK);
    screen_.Type("a");
    RunLoop();
    EXPECT_EQ(Commands(), (Commands_t{{ID_COMBO, CBN_EDITCHANGE}, {ID_COMBO, CBN_EDITCHANGE}}));
    EXPECT_EQ(GetWindowText(Item(ID_COMBO)), "D:\\DATa");
    EXPECT_EQ(Send(ID_COMBO, CB_GETCURSEL), 1);
    screen_.Type("x");
    RunLoop();
    EXPECT_EQ(Send(ID_COMBO, CB_GETCURSEL), CB_ERR);
    // Down on the closed list opens it.
    received.clear();
    screen_.Key(VK_DOWN);
    RunLoop();
    EXPECT_EQ(Commands(), (Commands_t{{ID_COMBO, CBN_DROPDOWN}}));
}

TEST_F(WindowTest, SortedListBox) {
    // Ordering ignores case and compares text, not numbers: "release 10" goes before "Release 11"
    // and "Release 9", and the second "Release 9" goes after the first, at 4.
    const char* texts[] = {"Release 9", "release 10", "Release 11", "Alpha", "Release 9"};
    int expected[] = {0, 0, 1, 0, 4};  // an equal text goes after
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Send(ID_LIST, LB_ADDSTRING, 0, TextParam(texts[i])), expected[i]) << texts[i];
    std::vector<std::string> order;
    for (int i = 0; i < Send(ID_LIST, LB_GETCOUNT); ++i) {
        std::string text;
        LRESULT length = Send(ID_LIST, LB_GETTEXT, static_cast<WPARAM>(i), OutParam(&text));
        EXPECT_EQ(length, static_cast<LRESULT>(text.size()));
        order.push_back(text);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Alpha", "release 10", "Release 11", "Release 9", "Release 9"}));
    // An index past the last entry returns LB_ERR.
    EXPECT_EQ(Send(ID_LIST, LB_GETTEXT, 5, OutParam(nullptr)), LB_ERR);
    // The prefix search, without regard to case, from after an index.
    EXPECT_EQ(Send(ID_LIST, LB_FINDSTRING, static_cast<WPARAM>(-1), TextParam("RELEASE 1")), 1);
    // Searching after index 1, the next entry starting with the prefix is Release 11 at 2.
    EXPECT_EQ(Send(ID_LIST, LB_FINDSTRING, 1, TextParam("release 1")), 2);
    EXPECT_EQ(Send(ID_LIST, LB_FINDSTRING, static_cast<WPARAM>(-1), TextParam("Release 12")), LB_ERR);

    EXPECT_EQ(Send(ID_LIST, LB_SETCURSEL, 1), 1);
    Send(ID_LIST, LB_ADDSTRING, 0, TextParam("Aardvark"));
    EXPECT_EQ(Send(ID_LIST, LB_GETCURSEL), 2);  // follows its entry
    EXPECT_TRUE(Commands().empty());             // set by program: no notification

    SetScreen(&screen_);
    SetFocus(Item(ID_LIST));
    screen_.Key(VK_DOWN);
    screen_.Key(VK_HOME);
    screen_.Key(VK_UP);  // already at the top: nothing changes
    RunLoop();
    // Down moves from entry 2 to 3 and Home back to 0, each notifying once; Up at the top sends
    // nothing.
    EXPECT_EQ(Commands(), (Commands_t{{ID_LIST, LBN_SELCHANGE}, {ID_LIST, LBN_SELCHANGE}}));
    EXPECT_EQ(Send(ID_LIST, LB_GETCURSEL), 0);
    Send(ID_LIST, LB_RESETCONTENT);
    EXPECT_EQ(Send(ID_LIST, LB_GETCURSEL), LB_ERR);
    EXPECT_EQ(Send(ID_LIST, LB_GETCOUNT), 0);
}

// Enter and Space on a focused list where nothing is chosen yet choose the
// entry under its bar (the first shown) instead of pressing the default
// button; once one is chosen, Enter presses the default button again.
TEST_F(WindowTest, AListWithoutAChoiceTakesTheEntryUnderItsBar) {
    struct Case {
        const char* name;
        unsigned key;
    } cases[] = {{"Enter", VK_RETURN}, {"Space", VK_SPACE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        received.clear();
        // The list is refilled each round so both keys start with nothing chosen; after sorting,
        // FP8 is entry 0, the one under the bar.
        Send(ID_LIST, LB_RESETCONTENT);
        Send(ID_LIST, LB_ADDSTRING, 0, TextParam("Release 11.0.1FP9|June 03, 2024"));
        Send(ID_LIST, LB_ADDSTRING, 0, TextParam("Release 11.0.1FP8|March 01, 2024"));
        SetScreen(&screen_);
        SetFocus(Item(ID_LIST));
        screen_.Key(c.key);
        RunLoop();
        EXPECT_EQ(Send(ID_LIST, LB_GETCURSEL), 0);
        EXPECT_EQ(Commands(), (Commands_t{{ID_LIST, LBN_SELCHANGE}}));
    }
    // Entry 0 is now chosen, so Enter goes to the default Next button.
    received.clear();
    screen_.Key(VK_RETURN);
    RunLoop();
    EXPECT_EQ(Commands(), (Commands_t{{ID_NEXT, BN_CLICKED}}));
}

// A screen of a size the test sets, nothing else.
class SizedScreen final : public Screen, private Surface {
public:
    // Settable so a test can change the screen size between layouts.
    Size size;
    Size ScreenSize() override { return size; }
    // Every window draws on the same do-nothing surface.
    Surface& SurfaceFor(WindowHandle) override { return *this; }
    void Refresh() override {}
    Input ReadInput(InputEvent&, bool) override { return Input::Never; }

private:
    void FillRect(const Rect&, Color) override {}
    void DrawRectangle(const Rect&, Color, Color) override {}
    void DrawText(int, int, std::string_view, Color) override {}
    // Each character is one cell wide and one row tall, which fixes the room a caption needs.
    Size MeasureText(std::string_view text) override { return {static_cast<int>(text.size()), 1}; }
};

// Every control of the dialog lies inside its client area, and the buttons
// on a row of their own below the others (none of them taller than the
// screen allows).
void ExpectControlsInside(WindowHandle dialog) {
    Rect client, next;
    GetClientRect(dialog, client);
    int x = 0, y = 0;
    // Child rectangles are in screen cells, so the client area is shifted by its screen origin
    // before comparing.
    ClientOrigin(dialog, x, y);
    GetWindowRect(GetDlgItem(dialog, ID_NEXT), next);
    for (WindowHandle child : ChildWindows(dialog)) {
        Rect r;
        GetWindowRect(child, r);
        SCOPED_TRACE(GetDlgCtrlID(child));
        EXPECT_GE(r.left, x);
        EXPECT_GE(r.top, y);
        EXPECT_LE(r.right, x + client.right);
        EXPECT_LE(r.bottom, y + client.bottom);
        EXPECT_GE(r.Height(), 1);
        const int id = GetDlgCtrlID(child);
        // These four lie above the button row: their bottom is at most Next's top.
        if (id == ID_HEADING || id == ID_LICENCE || id == ID_LIST || id == ID_EDIT) {
            EXPECT_LE(r.bottom, next.top);
        }
    }
}

TEST(DialogLayout, FitsTheScreenAndTheCaption) {
    const std::string longCaption = "Incremental Installer Release 11.0.1FP9 -> Release 11.0.1FP9 HF17";
    // At the fixed rate the client is 60 by 29 cells, and one frame cell on each side gives 62 by
    // 31; an 80 by 24 screen cuts the height to 24, a long caption widens the window to its length
    // plus 5, and a 50 by 24 screen caps both.
    struct Case {
        const char* name;
        Size screen;
        std::string caption;
        Size dialog;  // the whole window, frame included
    } cases[] = {
        {"room for the fixed rate", {120, 40}, "Dialog", {62, 31}},
        {"rows squeezed to the screen", {80, 24}, "Dialog", {62, 24}},
        {"as wide as its caption", {120, 40}, longCaption, {static_cast<int>(longCaption.size()) + 5, 31}},
        {"a caption no wider than the screen", {50, 24}, longCaption, {50, 24}},
    };
    SizedScreen screen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetWindowSystem();
        screen.size = c.screen;
        SetScreen(&screen);
        WindowHandle d = CreateDialog(TestTemplate(), nullptr, RecordingProc, 0);
        ASSERT_NE(d, nullptr);
        SetWindowText(d, c.caption);
        Rect r;
        GetWindowRect(d, r);
        EXPECT_EQ((Size{r.Width(), r.Height()}), c.dialog);
        ExpectControlsInside(d);
    }
    SetScreen(nullptr);
    ResetWindowSystem();
}

TEST(DialogLayout, AResizedScreenLaysTheDialogOutAgainAndCentresIt) {
    SizedScreen screen;
    screen.size = {120, 40};
    ResetWindowSystem();
    SetScreen(&screen);
    received.clear();
    WindowHandle d = CreateDialog(TestTemplate(), nullptr, RecordingProc, 0);
    ASSERT_NE(d, nullptr);
    // Shrinking the screen and calling FitDialogsToScreen lays out the existing dialog again.
    screen.size = {80, 24};
    received.clear();
    FitDialogsToScreen();
    Rect r;
    GetWindowRect(d, r);
    // 62 wide on an 80-cell screen is centred at (80 - 62) / 2 = 9, and the height fills all 24
    // rows.
    EXPECT_EQ(r, (Rect{9, 0, 71, 24}));
    ExpectControlsInside(d);
    auto size = std::find_if(received.begin(), received.end(), [](const Message& m) { return m.message == WM_SIZE; });
    ASSERT_NE(size, received.end());
    // WM_SIZE carries the new client size: 60 wide and 24 - 2 = 22 rows inside the frame.
    EXPECT_EQ(size->lParam, MakeLong(60, 22));

    screen.size = {120, 40};  // back to the fixed rate, in the middle
    FitDialogsToScreen();
    GetWindowRect(d, r);
    // On 120 by 40 the 62 by 31 window is centred at (120 - 62) / 2 = 29 and (40 - 31) / 2 = 4,
    // rounded down.
    EXPECT_EQ(r, (Rect{29, 4, 91, 35}));
    SetScreen(nullptr);
    ResetWindowSystem();
}

TEST_F(WindowTest, RadioGroups) {
    // Setting Other's check directly notifies nothing; only the two clicks below are reported.
    Send(ID_OTHER_RADIO, BM_SETCHECK, BST_CHECKED);
    Send(ID_ACCEPT, BM_CLICK);
    Send(ID_DECLINE, BM_CLICK);
    EXPECT_EQ(Send(ID_ACCEPT, BM_GETCHECK), BST_UNCHECKED);
    EXPECT_EQ(Send(ID_DECLINE, BM_GETCHECK), BST_CHECKED);
    EXPECT_EQ(Send(ID_OTHER_RADIO, BM_GETCHECK), BST_CHECKED);  // another group
    EXPECT_EQ(Commands(), (Commands_t{{ID_ACCEPT, BN_CLICKED}, {ID_DECLINE, BN_CLICKED}}));

    received.clear();
    EnableWindow(Item(ID_ACCEPT), false);
    Send(ID_ACCEPT, BM_CLICK);  // a disabled button does nothing
    EXPECT_EQ(Send(ID_ACCEPT, BM_GETCHECK), BST_UNCHECKED);
    EXPECT_TRUE(Commands().empty());
}

TEST(WindowClasses, StorageSlotsAndCreation) {
    ResetWindowSystem();
    // Static so the lambda, which captures nothing, can count creations.
    static int created = 0;
    WindowProc proc = [](WindowHandle w, unsigned m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_CREATE)
            return ++created == 2 ? -1 : 0;  // the second refuses to be created
        return DefWindowProc(w, m, wp, lp);
    };
    // With 8 as the class's storage size, the cases below accept offsets 0 and 4 and reject 5 and
    // 8, where a 4-byte value would pass the end.
    ASSERT_TRUE(RegisterClass({"Slots", proc, 8}));
    // Class names match without regard to case, so SLOTS clashes with Slots; an empty name is
    // refused too.
    EXPECT_FALSE(RegisterClass({"SLOTS", proc, 8}));
    EXPECT_EQ(GetLastError(), ERR_CLASS_ALREADY_EXISTS);
    EXPECT_FALSE(RegisterClass({"", proc, 8}));
    EXPECT_EQ(CreateWindow("NoSuchClass", "", 0, 0, 0, 1, 1, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERR_CANNOT_FIND_WND_CLASS);

    // The lowercase name finds the Slots class; the following creation is the second WM_CREATE,
    // which returns -1, so it yields null.
    WindowHandle w = CreateWindow("slots", "title", 0, 0, 0, 10, 1, nullptr, 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(CreateWindow("slots", "", 0, 0, 0, 10, 1, nullptr, 0), nullptr);
    EXPECT_EQ(GetWindowText(w), "title");
    struct Case {
        int offset;
        bool valid;
    } cases[] = {{0, true}, {4, true}, {5, false}, {8, false}, {-1, false}, {1 << 30, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        SetLastError(0);
        // SetWindowLong returns the previous value, 0 each time here; an invalid offset stores
        // nothing, reads back 0 and sets ERR_INVALID_INDEX, while a valid one leaves the error at
        // 0.
        EXPECT_EQ(SetWindowLong(w, c.offset, 0x12345678), 0);
        EXPECT_EQ(GetWindowLong(w, c.offset), c.valid ? 0x12345678 : 0);
        EXPECT_EQ(GetLastError(), c.valid ? 0u : ERR_INVALID_INDEX);
    }
    EXPECT_EQ(SetWindowLong(w, 0, -1), 0x12345678);  // returns the old value
    ResetWindowSystem();
}

TEST(WrapLines, BreaksAtLineEndsAndBlanks) {
    struct Case {
        const char* text;
        int width;
        // Empty text gives one empty line and a trailing line break no extra one; a tab runs to
        // the next multiple of 8 columns, a word longer than the width is cut at it, and a width
        // of 0 leaves the text unbroken.
        std::vector<std::string> lines;
    } cases[] = {
        {"", 10, {""}},
        {"one\r\ntwo\n", 10, {"one", "two"}},
        {"the quick brown fox", 10, {"the quick", "brown fox"}},
        {"abcdefghijkl", 5, {"abcde", "fghij", "kl"}},
        {"a\tb", 20, {"a       b"}},
        {"x", 0, {"x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(WrapLines(c.text, c.width), c.lines);
    }
}

}  // namespace
