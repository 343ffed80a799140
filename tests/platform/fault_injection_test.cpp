// The crash and disk-full hooks on a few platform operations, in-process;
// a kill runs in a death test's child, so that only the child dies.
#include "platform/fault_injection.h"

#include <gmock/gmock.h>

#include <csignal>
#include <sys/stat.h>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/whole_file.h"
#include "tests/support/run_process.h"
#include "tests/support/syscalls_restored.h"
#include "tests/support/test_support.h"

using namespace testing_support;
using platform::FaultKind;
using platform::FaultPlan;
using ::testing::HasSubstr;

namespace {

// Arms a plan for one scope; the table is whole again after, whatever failed.
class ScopedFault {
public:
    explicit ScopedFault(const FaultPlan& plan) { platform::ArmFaultInjection(plan); }
    ~ScopedFault() { platform::DisarmFaultInjection(); }
    ScopedFault(const ScopedFault&) = delete;
    ScopedFault& operator=(const ScopedFault&) = delete;
};

class FaultInjectionTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    TempDir dir_;
    SyscallsRestored restored_;
};

TEST(FaultPlan, ParsesTheFourFormsAndNothingElse) {
    struct Case {
        const char* text;
        std::optional<FaultPlan> plan;
    } cases[] = {
        {"kill:1", FaultPlan{FaultKind::Kill, 1, {}}},
        {"stop:7", FaultPlan{FaultKind::Stop, 7, {}}},
        {"kill:18446744073709551615", FaultPlan{FaultKind::Kill, UINT64_MAX, {}}},
        {"enospc:42", FaultPlan{FaultKind::DiskFull, 42, {}}},
        {"count:/tmp/a b:c", FaultPlan{FaultKind::Count, 0, "/tmp/a b:c"}},
        {"kill:0", std::nullopt},
        {"kill:", std::nullopt},
        {"kill:-1", std::nullopt},
        {"kill:3x", std::nullopt},
        {"kill:18446744073709551616", std::nullopt},
        {"enospc: 2", std::nullopt},
        {"count:", std::nullopt},
        {"KILL:1", std::nullopt},
        {"kill", std::nullopt},
        {"crash:1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<FaultPlan> plan = platform::ParseFaultPlan(c.text);
        ASSERT_EQ(plan.has_value(), c.plan.has_value());
        if (plan) {
            EXPECT_EQ(plan->kind, c.plan->kind);
            EXPECT_EQ(plan->at, c.plan->at);
            EXPECT_EQ(plan->countPath, c.plan->countPath);
        }
    }
}

// What each operation counts: the harness's range of N comes from these.
TEST_F(FaultInjectionTest, CountsTheCallsThatChangeFilesAndTheWrites) {
    const std::string big(65536 + 1, 'b');  // two reads of a copy's buffer
    struct Case {
        const char* name;
        std::function<bool()> operation;
        std::uint64_t changes, writes;
    } cases[] = {
        // Create, one write, mode, times; the source is only read.
        {"copy a small file", [&] { return platform::CopyFile(Path("small"), Path("copy1"), true); }, 4, 1},
        {"copy a file of two buffers", [&] { return platform::CopyFile(Path("big"), Path("copy2"), true); }, 5, 2},
        {"rename on one file system", [&] { return platform::MoveFile(Path("small"), Path("moved")); }, 1, 0},
        {"reading changes nothing", [&] { return platform::ReadWholeFile(Path("big"), 1 << 20) == big; }, 0, 0},
        // Create, write, mode, fsync, rename, fsync of the directory.
        {"replace atomically",
         [&] { return platform::ReplaceFileAtomically(Path("ini"), std::string_view("[s]\n")); }, 6, 1},
        {"make and remove a directory",
         [&] { return platform::CreateDirectory(Path("d")) && platform::RemoveDirectory(Path("d")); }, 2, 0},
    };
    WriteFile(dir_ / "small", "small");
    WriteFile(dir_ / "big", big);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedFault counting(FaultPlan{FaultKind::Count, 0, {}});
        EXPECT_TRUE(c.operation());
        EXPECT_EQ(platform::GetFaultCounts().changes, c.changes);
        EXPECT_EQ(platform::GetFaultCounts().writes, c.writes);
    }
}

// Killed just before call N of a copy, the process leaves what calls 1 to
// N-1 did, and no more.
TEST_F(FaultInjectionTest, AKillLeavesWhatTheCallsBeforeItDid) {
    WriteFile(dir_ / "source", "content");
    fs::permissions(dir_ / "source", fs::perms(0640));
    struct stat source;
    ASSERT_EQ(stat(Path("source").c_str(), &source), 0);
    struct Case {
        std::uint64_t at;
        bool exists;
        std::string content;
        unsigned mode;  // of the copy
        bool timed;     // the source's modification time
    } cases[] = {
        {1, false, "", 0, false},
        // Readable by its owner only until it is whole and has its mode.
        {2, true, "", 0600, false},
        {3, true, "content", 0600, false},
        {4, true, "content", 0640, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        const std::string copy = Path("copy" + std::to_string(c.at));
        EXPECT_EXIT(
            {
                platform::ArmFaultInjection(FaultPlan{FaultKind::Kill, c.at, {}});
                (void)platform::CopyFile(Path("source"), copy, true);
                std::_Exit(0);
            },
            ::testing::KilledBySignal(SIGKILL), "");
        struct stat st;
        ASSERT_EQ(stat(copy.c_str(), &st) == 0, c.exists);
        if (!c.exists)
            continue;
        EXPECT_EQ(ReadFile(copy), c.content);
        EXPECT_EQ(st.st_mode & 0777, c.mode);
        EXPECT_EQ(st.st_mtim.tv_sec == source.st_mtim.tv_sec && st.st_mtim.tv_nsec == source.st_mtim.tv_nsec, c.timed);
    }
    // One past the last call: the copy runs to its end.
    EXPECT_EXIT(
        {
            platform::ArmFaultInjection(FaultPlan{FaultKind::Kill, 5, {}});
            std::_Exit(platform::CopyFile(Path("source"), Path("copy5"), true) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(ReadFile(dir_ / "copy5"), "content");
}

// The disk fills at write N and stays full: that write and every later one
// fail with ERR_DISK_FULL, what changes no size still works.
TEST_F(FaultInjectionTest, ADiskFullFromTheNthWriteOn) {
    const std::string big(3 * 65536, 'b');  // three writes of a copy
    WriteFile(dir_ / "big", big);
    struct Case {
        std::uint64_t at;
        bool copied;
    } cases[] = {{1, false}, {3, false}, {4, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        ScopedFault full(FaultPlan{FaultKind::DiskFull, c.at, {}});
        const std::string copy = Path("copy" + std::to_string(c.at));
        platform::SetLastError(0);
        EXPECT_EQ(platform::CopyFile(Path("big"), copy, true), c.copied);
        if (c.copied)
            continue;
        EXPECT_EQ(platform::GetLastError(), platform::ERR_DISK_FULL);
        EXPECT_EQ(fs::file_size(copy), (c.at - 1) * 65536);
        // Still full: another write, and a truncation that would grow a file.
        EXPECT_FALSE(platform::ReplaceFileAtomically(Path("ini"), std::string_view("x")));
        EXPECT_EQ(platform::GetLastError(), platform::ERR_DISK_FULL);
        platform::File file = platform::File::Open(copy, platform::OpenMode::ReadWrite);
        ASSERT_TRUE(file);
        EXPECT_FALSE(file.Truncate(1 << 20));
        // A shrinking truncation and a rename need no room.
        EXPECT_TRUE(file.Truncate(0));
        file.Close();
        EXPECT_TRUE(platform::MoveFile(copy, copy + ".moved"));
    }
}

// The installer arms itself from UPVELOR_FAULT and keeps it from its
// children: a count file for a run that ends normally, and a refusal of a
// value it does not know.
TEST_F(FaultInjectionTest, TheInstallerArmsItselfFromItsEnvironment) {
    const std::string countPath = Path("counts");
    ProcessResult counted = RunProcess(UPVELOR_STUB, {}, dir_.path(), {{"UPVELOR_FAULT", "count:" + countPath}});
    EXPECT_EQ(counted.status, 1);  // a stub without resources: "This file is corrupt"
    const std::string counts = ReadFile(countPath);
    EXPECT_THAT(counts, ::testing::MatchesRegex("[0-9]+\n[0-9]+\n")) << counts;

    ProcessResult refused = RunProcess(UPVELOR_STUB, {}, dir_.path(), {{"UPVELOR_FAULT", "kill:none"}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("UPVELOR_FAULT=kill:none"));

    ProcessResult killed = RunProcess(UPVELOR_STUB, {}, dir_.path(), {{"UPVELOR_FAULT", "kill:1"}});
    EXPECT_EQ(killed.signal, SIGKILL);

    // The variable is gone once read.
    ScopedEnv fault("UPVELOR_FAULT", "kill:1000000000");
    ASSERT_TRUE(platform::ArmFaultInjectionFromEnvironment());
    platform::DisarmFaultInjection();
    EXPECT_EQ(std::getenv("UPVELOR_FAULT"), nullptr);
}

}  // namespace
