#include "platform/files.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/errors.h"
#include "platform/syscalls.h"
#include "tests/support/test_support.h"

using namespace testing_support;

namespace {

constexpr std::uint32_t kSentinel = 0xDEADBEEF;

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override { platform::SetLastError(kSentinel); }
    void TearDown() override { platform::Sys() = platform::DefaultSyscalls(); }
    std::string P(const std::string& rel) const { return (dir_ / rel).string(); }
    TempDir dir_;
};

TEST_F(FilesTest, FailuresCarryTheOriginalErrorNumbers) {
    WriteFile(dir_ / "file.txt", "x");
    fs::create_directories(dir_ / "full");
    WriteFile(dir_ / "full" / "inside", "x");
    struct Case {
        const char* name;
        std::function<bool()> op;
        std::uint32_t error;
    };
    const Case cases[] = {
        {"open missing file", [&] { return bool(platform::File::Open(P("none.txt"), platform::OpenMode::Read)); },
         platform::ERR_FILE_NOT_FOUND},
        {"open in missing directory",
         [&] { return bool(platform::File::Open(P("nodir\\x.txt"), platform::OpenMode::Read)); },
         platform::ERR_PATH_NOT_FOUND},
        {"create existing new file",
         [&] { return bool(platform::File::Open(P("file.txt"), platform::OpenMode::CreateNew)); },
         platform::ERR_FILE_EXISTS},
        {"open a directory", [&] { return bool(platform::File::Open(P("full"), platform::OpenMode::Read)); },
         platform::ERR_ACCESS_DENIED},
        {"delete missing", [&] { return platform::DeleteFile(P("none.txt")); }, platform::ERR_FILE_NOT_FOUND},
        {"delete a directory", [&] { return platform::DeleteFile(P("full")); }, platform::ERR_ACCESS_DENIED},
        {"move onto existing", [&] { return platform::MoveFile(P("full\\inside"), P("file.txt")); },
         platform::ERR_ALREADY_EXISTS},
        {"create existing directory", [&] { return platform::CreateDirectory(P("full")); },
         platform::ERR_ALREADY_EXISTS},
        {"remove non-empty directory", [&] { return platform::RemoveDirectory(P("full")); },
         platform::ERR_DIR_NOT_EMPTY},
        {"copy to existing, fail if exists", [&] { return platform::CopyFile(P("file.txt"), P("full/inside"), true); },
         platform::ERR_FILE_EXISTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::SetLastError(kSentinel);
        EXPECT_FALSE(c.op());
        EXPECT_EQ(platform::GetLastError(), c.error);
    }
    EXPECT_EQ(ReadFile(dir_ / "file.txt"), "x");
    EXPECT_EQ(ReadFile(dir_ / "full" / "inside"), "x");
}

TEST_F(FilesTest, ReadLineBehavesAsFgets) {
    std::string longLine(600, 'a');
    WriteFile(dir_ / "lines.txt", "one\n" + longLine + "\nlast");
    platform::File f = platform::File::Open(P("lines.txt"), platform::OpenMode::Read);
    ASSERT_TRUE(f);
    std::string line;
    ASSERT_TRUE(f.ReadLine(line, 260));
    EXPECT_EQ(line, "one\n");
    std::string joined;
    int pieces = 0;
    while (f.ReadLine(line, 260) && line != "last") {
        EXPECT_LE(line.size(), 259u);
        joined += line;
        ++pieces;
    }
    EXPECT_EQ(pieces, 3);
    EXPECT_EQ(joined, longLine + "\n");
    EXPECT_EQ(line, "last");
    EXPECT_FALSE(f.ReadLine(line, 260));
    // Reading on after a seek sees the file, not the read-ahead.
    ASSERT_TRUE(f.Rewind());
    EXPECT_EQ(f.Tell(), 0);
    char c = 0;
    EXPECT_EQ(f.Read(&c, 1), 1u);
    EXPECT_EQ(c, 'o');
}

TEST_F(FilesTest, MoveCopyAndCaseInsensitiveOpen) {
    WriteFile(dir_ / "DIR" / "Data.BIN", "payload");
    ASSERT_TRUE(platform::CopyFile(P("dir\\data.bin"), P("dir\\copy.bin"), true));
    EXPECT_EQ(ReadFile(dir_ / "DIR" / "copy.bin"), "payload");
    ASSERT_TRUE(platform::MoveFile(P("DIR\\COPY.BIN"), P("dir\\moved.bin")));
    EXPECT_FALSE(fs::exists(dir_ / "DIR" / "copy.bin"));
    EXPECT_EQ(ReadFile(dir_ / "DIR" / "moved.bin"), "payload");
}

TEST_F(FilesTest, ProgramsAreCreatedExecutable) {
    for (const char* name : {"tool.exe", "run.BAT", "x.cmd", "data.dll"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(platform::File::Open(P(name), platform::OpenMode::CreateTruncate));
        bool executable = (fs::status(dir_ / name).permissions() & fs::perms::owner_exec) != fs::perms::none;
        EXPECT_EQ(executable, std::string(name) != "data.dll");
    }
}

TEST_F(FilesTest, NoFileIsCreatedThroughALinkInASharedDirectory) {
    fs::create_directories(dir_ / "shared");
    fs::permissions(dir_ / "shared", fs::perms::all);
    WriteFile(dir_ / "victim", "keep");
    fs::create_symlink(dir_ / "victim", dir_ / "shared" / "UPGRADE.LOG");
    EXPECT_FALSE(platform::File::Open(P("shared/UPGRADE.LOG"), platform::OpenMode::CreateTruncate));
    EXPECT_EQ(platform::GetLastError(), platform::ERR_ACCESS_DENIED);
    EXPECT_EQ(ReadFile(dir_ / "victim"), "keep");
}

TEST_F(FilesTest, InjectedWriteFailuresAreReported) {
    platform::File f = platform::File::Open(P("out.bin"), platform::OpenMode::CreateTruncate);
    ASSERT_TRUE(f);
    // A short write is retried; a full disk is ERR_DISK_FULL.
    static int calls;
    calls = 0;
    platform::Sys().write = [](int fd, const void* buf, size_t n) -> ssize_t {
        if (++calls == 1)
            return platform::DefaultSyscalls().write(fd, buf, n > 3 ? 3 : n);
        return platform::DefaultSyscalls().write(fd, buf, n);
    };
    ASSERT_TRUE(f.Write("abcdefgh", 8));
    EXPECT_GE(calls, 2);
    platform::Sys().write = [](int, const void*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    EXPECT_FALSE(f.Write("more", 4));
    EXPECT_EQ(platform::GetLastError(), platform::ERR_DISK_FULL);
    platform::Sys() = platform::DefaultSyscalls();
    f.Close();
    EXPECT_EQ(ReadFile(dir_ / "out.bin"), "abcdefgh");
}

}  // namespace
