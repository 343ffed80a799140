/*
 * Tests the journal kept in the UPVELOR.JNL directory beside the installation. Begin writes a plan
 * of targets, records and directories before any change. RecoverInterruptedRun reads it to take an
 * interrupted run back, to accept a run marked complete by UPVELOR.JNL.DONE, or to refuse a plan
 * it cannot trust. StartRun, ChangeAsTheRunDoes and ExpectAsBefore stage a run's plan, its changes
 * on disk, and the state that taking back must restore.
 */
#include "store/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/hostile_user.h"
#include "tests/upgrade/installation_fixture.h"

using namespace testing_support;
using ::testing::HasSubstr;
using std::nullopt;

namespace {

class JournalTest : public InstallationFixture {
protected:
    void SetUp() override {
        InstallationFixture::SetUp();
        OpenPackage();
    }

    // The journal is a directory; its plan is the PLAN file inside it.
    fs::path Journal() const { return dir_ / "prog" / "UPVELOR.JNL"; }

    // A run's changes as the passes make them, with the journal written
    // first: a replaced file moved to its backup and a new one in place, a
    // patched file's backup copied, a file added, a record rewritten.
    journal::Plan StartRun() {
        WriteFile(dir_ / "prog" / "A.DLL", "old A");
        WriteFile(dir_ / "prog" / "B.DLL", "old B");
        WriteFile(dir_ / "prog" / "PATCH.INI", "[HOTFIXES]\r\n");
        journal::Plan plan;
        plan.mode = 1;
        plan.package = "Release 2|x";
        // Each target gives how its old copy is kept, a flag, the file, its temporary name and its
        // kept copy; NEW.DLL carries false and is later removed as a file the run added.
        plan.targets = {
            {journal::How::MovedToBackup, true, "A.DLL", "UPTMP0001.TMP", "Release2\\A0001.IIB"},
            {journal::How::CopiedToBackup, true, "B.DLL", "UPTMP0002.TMP", "Release2\\B0002.IIB"},
            {journal::How::MovedToBackup, false, "sub\\NEW.DLL", "sub\\UPTMP0003.TMP", "Release2\\NEW0003.IIB"},
        };
        // VELOR.INI is listed though it does not exist yet, so taking back must delete the copy
        // the run creates.
        plan.records = {(dir_ / "prog" / "PATCH.INI").string(), (dir_ / "prog" / "VELOR.INI").string()};
        plan.dirs = {"Release2", "sub"};
        // Begin has to succeed before any file is touched, since recovery follows only what the
        // plan says.
        EXPECT_TRUE(journal::Begin(plan)) << Log();
        return plan;
    }

    void ChangeAsTheRunDoes() {
        fs::create_directories(dir_ / "prog" / "Release2");
        fs::create_directories(dir_ / "prog" / "sub");
        fs::rename(dir_ / "prog" / "A.DLL", dir_ / "prog" / "Release2" / "A0001.IIB");
        WriteFile(dir_ / "prog" / "A.DLL", "new A");
        WriteFile(dir_ / "prog" / "Release2" / "B0002.IIB", "old B");
        WriteFile(dir_ / "prog" / "B.DLL", "new B");
        WriteFile(dir_ / "prog" / "sub" / "NEW.DLL", "added");
        // A half-written temporary, as a run killed while copying the added file leaves it.
        WriteFile(dir_ / "prog" / "sub" / "UPTMP0003.TMP", "half");
        WriteFile(dir_ / "prog" / "PATCH.INI", "[HOTFIXES]\r\nLabel001=\"Release 2|x\"\r\n");
        WriteFile(dir_ / "prog" / "VELOR.INI", "created by the run");
        // A record writer's leftover temporary; ExpectAsBefore requires it gone as well.
        WriteFile(dir_ / "prog" / ".PATCH.INI.123.0.tmp", "a writer's leftover");
    }

    void ExpectAsBefore() {
        EXPECT_EQ(ReadIfFile(dir_ / "prog" / "A.DLL"), "old A");
        EXPECT_EQ(ReadIfFile(dir_ / "prog" / "B.DLL"), "old B");
        EXPECT_EQ(ReadIfFile(dir_ / "prog" / "PATCH.INI"), "[HOTFIXES]\r\n");
        // Directories the run made and both journal names must be gone, not just emptied.
        for (const char* gone : {"VELOR.INI", ".PATCH.INI.123.0.tmp", "sub", "Release2", "UPVELOR.JNL",
                                 "UPVELOR.JNL.DONE"})
            EXPECT_FALSE(fs::exists(dir_ / "prog" / gone)) << gone;
    }
};

TEST_F(JournalTest, AnInterruptedRunIsTakenBackAndTakingBackCanBeRepeated) {
    StartRun();
    ChangeAsTheRunDoes();
    // Taken back part-way (a kill during it) and then again: each step
    // looks at the disk first.
    {
        ScopedCwd cwd(dir_ / "prog");
        // A.DLL is moved back by hand, as a recovery killed after that step leaves it; the next
        // recovery must see this and not move it again.
        fs::rename(dir_ / "prog" / "Release2" / "A0001.IIB", dir_ / "prog" / "A.DLL");
    }
    EXPECT_EQ(journal::RecoverInterruptedRun(), journal::Recovery::TakenBack) << Log();
    ExpectAsBefore();
    EXPECT_THAT(Log(), HasSubstr("Journal: sub\\NEW.DLL, which the run added, is removed"));
    // The first recovery removed the journal, so a second has nothing to act on.
    EXPECT_EQ(journal::RecoverInterruptedRun(), journal::Recovery::None);
}

TEST_F(JournalTest, ACompleteRunIsKnownUntilItsMarkGoesLast) {
    StartRun();
    ChangeAsTheRunDoes();
    ASSERT_TRUE(journal::Commit());
    // Finish(true) leaves the UPVELOR.JNL.DONE mark; the test then acts as if the process were
    // killed.
    journal::Finish(true);
    ASSERT_TRUE(fs::exists(dir_ / "prog" / "UPVELOR.JNL.DONE"));
    // Killed before Close: the next run finds the run complete, and what
    // it did stays.
    journal::InterruptedRun done;
    // Completed hands back the run's mode and package from the plan and removes the journal and
    // the mark, while the new files stay.
    EXPECT_EQ(journal::RecoverInterruptedRun(&done), journal::Recovery::Completed);
    EXPECT_EQ(done.mode, 1);
    EXPECT_EQ(done.package, "Release 2|x");
    EXPECT_EQ(ReadIfFile(dir_ / "prog" / "A.DLL"), "new A");
    EXPECT_FALSE(fs::exists(Journal()));
    EXPECT_FALSE(fs::exists(dir_ / "prog" / "UPVELOR.JNL.DONE"));
}

// A journal is acted on only when it is the installer's own and names the
// installation: anything else is left as it is and stops the run.
TEST_F(JournalTest, AJournalThatIsNotTheInstallersOwnIsNotActedOn) {
    struct Case {
        const char* name;
        std::string line;  // appended to the plan
        bool giveToNobody;
    };
    const Case cases[] = {
        {"a target outside the installation", "target\tM\t1\t/etc/passwd\t-\tRelease2\\A0001.IIB\n", false},
        {"a kept copy outside the installation", "target\tM\t1\tA.DLL\t-\t..\\..\\etc\\shadow\n", false},
        {"an undo copy outside the journal", "target\tU\t1\tA.DLL\t-\tRelease2\\A.DLL\n", false},
        {"a line it never writes", "remove\t/\n", false},
        {"a plan another user owns", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving the plan to another owner needs root, so that case is skipped otherwise.
        if (c.giveToNobody && !IsRoot())
            continue;
        // Removed first because Begin refuses to start over a journal still present.
        fs::remove_all(Journal());
        StartRun();
        ChangeAsTheRunDoes();
        const fs::path plan = Journal() / "PLAN";
        // One bad tab-separated line after a valid plan is enough for the whole journal to be
        // refused.
        WriteFile(plan, ReadFile(plan) + c.line);
        if (c.giveToNobody) {
            ASSERT_TRUE(GiveToNobody(plan.string()));
        }
        EXPECT_EQ(journal::RecoverInterruptedRun(), journal::Recovery::Refused);
        EXPECT_EQ(ReadIfFile(dir_ / "prog" / "A.DLL"), "new A") << "nothing was taken back";
        EXPECT_TRUE(fs::exists(Journal()));
    }
}

TEST_F(JournalTest, AJournalCutShortBeforeItsPlanChangedNothing) {
    fs::create_directories(Journal());
    // Only a copy in progress and no PLAN: recovery treats the run as one that changed nothing and
    // removes the directory.
    WriteFile(Journal() / "R0001", "a copy being made");
    EXPECT_EQ(journal::RecoverInterruptedRun(), journal::Recovery::TakenBack);
    EXPECT_FALSE(fs::exists(Journal()));
    EXPECT_THAT(Log(), HasSubstr("holds no plan: the run it belongs to changed nothing"));
}

// An upgrade that first took another fix out: the take-out's journal is
// added to, the later steps are taken back first, and each record comes
// back as it was before the take-out.
TEST_F(JournalTest, AnUpgradeAfterATakeOutIsTakenBackWithIt) {
    WriteFile(dir_ / "prog" / "C.DLL", "the first fix's C");
    WriteFile(dir_ / "prog" / "PATCH.INI", "[HOTFIXES]\r\nLabel001=\"Release 2 HF1|x\"\r\n");
    journal::Plan takeOut;
    takeOut.package = "Release 2 HF2|x";
    // The first target's undo copy lies inside the journal at TakeOutUndoPath(1); the second,
    // flagged false, is the backup file the take-out itself writes below.
    takeOut.targets = {{journal::How::MovedToUndo, true, "C.DLL", "", journal::TakeOutUndoPath(1)},
                       {journal::How::MovedToUndo, false, "Release2HF1\\C0001.IIB", "", ""}};
    takeOut.records = {(dir_ / "prog" / "PATCH.INI").string()};
    takeOut.dirs = {"Release2HF1"};
    ASSERT_TRUE(journal::Begin(takeOut)) << Log();
    {
        ScopedCwd cwd(dir_ / "prog");
        // KeepBeforeChange gets a name relative to the installation, so the working directory is
        // set to it for the call.
        ASSERT_TRUE(journal::KeepBeforeChange("C.DLL")) << Log();
    }
    fs::create_directories(dir_ / "prog" / "Release2HF1");
    WriteFile(dir_ / "prog" / "Release2HF1" / "C0001.IIB", "the first fix's C");
    WriteFile(dir_ / "prog" / "C.DLL", "base C");
    WriteFile(dir_ / "prog" / "PATCH.INI", "[HOTFIXES]\r\nLabel001=\"Release 2 HF1|x\"\r\n; taken out\r\n");

    journal::Plan upgrade;
    upgrade.package = takeOut.package;
    upgrade.targets = {{journal::How::MovedToBackup, true, "C.DLL", "UPTMP0001.TMP", "Release2\\C0001.IIB"}};
    upgrade.records = takeOut.records;
    upgrade.dirs = {"Release2"};
    // This Begin comes while the take-out's journal, opened by this run, is still present, and it
    // adds the upgrade to that journal instead of being refused.
    ASSERT_TRUE(journal::Begin(upgrade)) << Log();
    EXPECT_EQ(journal::KeptOf("C.DLL"), "Release2\\C0001.IIB");
    fs::create_directories(dir_ / "prog" / "Release2");
    fs::rename(dir_ / "prog" / "C.DLL", dir_ / "prog" / "Release2" / "C0001.IIB");
    WriteFile(dir_ / "prog" / "C.DLL", "new C");
    WriteFile(dir_ / "prog" / "PATCH.INI", "[HOTFIXES]\r\nLabel001=\"Release 2 HF2|x\"\r\n");

    // The upgrade is taken back before the take-out, so C.DLL returns to the first fix's content
    // and PATCH.INI to its text from before the take-out.
    EXPECT_EQ(journal::RecoverInterruptedRun(), journal::Recovery::TakenBack) << Log();
    EXPECT_EQ(ReadIfFile(dir_ / "prog" / "C.DLL"), "the first fix's C");
    EXPECT_EQ(ReadIfFile(dir_ / "prog" / "PATCH.INI"), "[HOTFIXES]\r\nLabel001=\"Release 2 HF1|x\"\r\n");
    for (const char* gone : {"Release2", "Release2HF1", "UPVELOR.JNL"})
        EXPECT_FALSE(fs::exists(dir_ / "prog" / gone)) << gone;
}

// A journal some earlier run left (this run did not open it) is never
// added to or written over.
TEST_F(JournalTest, ARunDoesNotBeginOverAJournalNotTakenBack) {
    fs::create_directories(Journal());
    // A PLAN this run did not write; a header and a mode line are enough for Begin to refuse.
    WriteFile(Journal() / "PLAN", "UPVELOR JOURNAL 1\nmode\t1\n");
    journal::Plan plan;
    EXPECT_FALSE(journal::Begin(plan));
    EXPECT_THAT(Log(), HasSubstr("an earlier run was not taken back"));
}

}  // namespace
