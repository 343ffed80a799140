#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

using namespace testing_support;

namespace {

constexpr std::uint32_t kSentinel = 0xDEADBEEF;

// A child process that holds a file the way `hold` does until it is killed.
class Holder {
public:
    Holder(const std::string& path, bool (*hold)(const char*)) {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            char ok = hold(path.c_str()) ? 'y' : 'n';
            if (write(fds[1], &ok, 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        close(fds[1]);
        char ok = 'n';
        ready_ = read(fds[0], &ok, 1) == 1 && ok == 'y';
        close(fds[0]);
    }
    ~Holder() { Release(); }
    void Release() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

bool HoldOpenForReading(const char* path) { return open(path, O_RDONLY) >= 0; }

// Mapped and the descriptor closed: only /proc/<pid>/maps shows it, as with
// a loaded library.
bool HoldMapped(const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    void* p = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    return p != MAP_FAILED;
}

TEST(InUseTest, AFileHeldByAnotherProcessCanBeRenamedButNotWrittenOrDeleted) {
    struct Case {
        const char* name;
        bool (*hold)(const char*);
    };
    const Case cases[] = {{"open for reading", HoldOpenForReading}, {"mapped", HoldMapped}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = (dir / "vdgts.dll").string(), moved = (dir / "vdgts1.dll").string();
        WriteFile(dir / "vdgts.dll", "library");
        Holder holder(path, c.hold);
        ASSERT_TRUE(holder.ready());
        EXPECT_TRUE(platform::IsFileInUse(path));
        EXPECT_TRUE(platform::IsFileInUse((dir / "VDGTS.DLL").string()));  // found as any path is

        for (platform::OpenMode mode : {platform::OpenMode::ReadWrite, platform::OpenMode::CreateTruncate,
                                        platform::OpenMode::Append}) {
            SCOPED_TRACE(static_cast<int>(mode));
            platform::SetLastError(kSentinel);
            EXPECT_FALSE(platform::File::Open(path, mode));
            EXPECT_EQ(platform::GetLastError(), platform::ERR_SHARING_VIOLATION);
        }
        EXPECT_TRUE(platform::File::Open(path, platform::OpenMode::Read));
        platform::SetLastError(kSentinel);
        EXPECT_FALSE(platform::DeleteFile(path));
        EXPECT_EQ(platform::GetLastError(), platform::ERR_ACCESS_DENIED);
        EXPECT_EQ(ReadFile(path), "library") << "a refused open must not truncate";

        // Renaming works, and the file stays in use under its new name.
        ASSERT_TRUE(platform::MoveFile(path, moved));
        EXPECT_TRUE(platform::IsFileInUse(moved));
        EXPECT_FALSE(platform::IsFileInUse(path));
        ASSERT_TRUE(platform::MoveFile(moved, path));

        holder.Release();
        EXPECT_FALSE(platform::IsFileInUse(path));
        EXPECT_TRUE(platform::File::Open(path, platform::OpenMode::ReadWrite));
        EXPECT_TRUE(platform::DeleteFile(path));
    }
}

TEST(InUseTest, OurOwnOpensAndMissingFilesAreNotInUse) {
    TempDir dir;
    std::string path = (dir / "PATCH.INI").string();
    EXPECT_FALSE(platform::IsFileInUse(path));
    platform::File created = platform::File::Open(path, platform::OpenMode::CreateTruncate);
    ASSERT_TRUE(created);
    EXPECT_FALSE(platform::IsFileInUse(path));
    platform::File again = platform::File::Open(path, platform::OpenMode::Append);
    EXPECT_TRUE(again);
    created.Close();
    again.Close();
    EXPECT_TRUE(platform::DeleteFile(path));
}

}  // namespace
