/*
 * Checks the headless MessageBox. It prints the caption in brackets, the text as given and a
 * newline to stderr. It takes its answers in order from the comma-separated UPVELOR_ANSWERS list.
 */
#include "platform/msgbox.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

using namespace testing_support;

namespace {

TEST(HeadlessMessageBox, PrintsOneLineAndAnswersInOrder) {
    using namespace platform;
    ScopedEnv answers("UPVELOR_ANSWERS", "yes, OK ,cancel,no,bogus");
    // Called after the variable is set so that the new list is read; called again at the end so
    // that no answers carry over.
    ResetHeadlessAnswers();
    struct Case {
        unsigned type;
        int answer;
    } cases[] = {
        {MB_YESNO | MB_ICONQUESTION, IDYES},
        {MB_OKCANCEL, IDOK},
        {MB_OKCANCEL, IDCANCEL},
        {MB_OK, IDOK},  // "no" does not fit an OK box
        {MB_YESNO, IDNO},  // "bogus"
        // Nothing left: the answer that changes nothing.
        {MB_OKCANCEL, IDCANCEL},
        {MB_YESNO, IDNO},
        {MB_OK | MB_ICONERROR, IDOK},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(row++);
        ::testing::internal::CaptureStderr();
        // Entries are matched with surrounding spaces trimmed and without regard to case; an entry
        // that does not fit the box type is used up and gives that box's default.
        EXPECT_EQ(MessageBox(nullptr, "line one\n\tline two", "Incremental Installer", c.type), c.answer);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Incremental Installer] line one\n\tline two\n");
    }
    ResetHeadlessAnswers();
}

TEST(HeadlessMessageBox, TextFromAPackageCannotDriveTheTerminal) {
    ::testing::internal::CaptureStderr();
    // Non-printing bytes become upper-case \x escapes, while newline and tab pass through
    // unchanged.
    platform::MessageBox(nullptr, "This fix contains:\nclear\x1b[2J.dll, bell\a, cr\r, del\x7f", "Info\x1b]0;x",
                         platform::MB_OK);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[Info\\x1B]0;x] This fix contains:\nclear\\x1B[2J.dll, bell\\x07, cr\\x0D, del\\x7F\n");
}

}  // namespace
