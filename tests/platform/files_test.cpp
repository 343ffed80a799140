/*
 * Tests for the platform file layer, which carries out Windows-style file calls on POSIX. Each
 * test lays out files, links, FIFOs or directories under a temporary directory and calls one
 * platform:: operation. It then checks the boolean result and the Win32 error number that
 * platform::GetLastError reports, and reads files back to show that nothing else changed.
 * FilesTest seeds the last error before each test and puts the default syscall table back after
 * each one, so tests that swap platform::Sys() entries to inject write or fchmod failures do not
 * reach later tests. Paths often use backslashes and other letter cases to exercise name lookup.
 * Cases that need a second user run only as root, through helpers that act as nobody.
 */
#include "platform/files.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/file_mode.h"
#include "platform/paths.h"
#include "platform/syscalls.h"
#include "tests/support/hostile_user.h"
#include "tests/support/test_support.h"

using namespace testing_support;

namespace {

// Stored as the last error before a call, so a failing call that never sets an error of its own
// shows up as a mismatch in the error checks.
constexpr std::uint32_t kSentinel = 0xDEADBEEF;

// Fixture for tests that work inside one private temporary directory.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override { platform::SetLastError(kSentinel); }
    // Restores every syscall entry, so a test that swapped write or fchmod and then stopped at a
    // failed ASSERT still leaves the real calls in place.
    void TearDown() override { platform::Sys() = platform::DefaultSyscalls(); }
    // Joins a relative name onto the temporary directory. Backslashes in rel stay in the string,
    // so the platform layer has to interpret them itself.
    std::string P(const std::string& rel) const { return (dir_ / rel).string(); }
    TempDir dir_;
};

TEST_F(FilesTest, FailuresCarryWin32ErrorNumbers) {
    WriteFile(dir_ / "file.txt", "x");
    fs::create_directories(dir_ / "full");
    WriteFile(dir_ / "full" / "inside", "x");
    struct Case {
        const char* name;
        std::function<bool()> op;
        std::uint32_t error;
    };
    // A missing file gives ERR_FILE_NOT_FOUND, and a missing parent ("nodir") gives
    // ERR_PATH_NOT_FOUND. Opening or deleting a directory gives ERR_ACCESS_DENIED.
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
        // Reseeded for each case, so an error left by an earlier case cannot satisfy a later one.
        platform::SetLastError(kSentinel);
        EXPECT_FALSE(c.op());
        EXPECT_EQ(platform::GetLastError(), c.error);
    }
    // The refused move and copies onto file.txt and full/inside must leave both files' contents as
    // they were.
    EXPECT_EQ(ReadFile(dir_ / "file.txt"), "x");
    EXPECT_EQ(ReadFile(dir_ / "full" / "inside"), "x");
}

// With a limit of 260, each call returns at most 259 characters and keeps the newline. The
// 601-character line of 600 'a' and '\n' therefore comes back as 259, 259 and 83 characters, which
// is three pieces.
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
    // The last line has no newline and comes back as "last" on its own, which ends the loop.
    while (f.ReadLine(line, 260) && line != "last") {
        EXPECT_LE(line.size(), 259u);
        joined += line;
        ++pieces;
    }
    EXPECT_EQ(pieces, 3);
    EXPECT_EQ(joined, longLine + "\n");
    EXPECT_EQ(line, "last");
    // At end of file ReadLine returns false.
    EXPECT_FALSE(f.ReadLine(line, 260));
    // Reading on after a seek sees the file, not the read-ahead.
    ASSERT_TRUE(f.Rewind());
    EXPECT_EQ(f.Tell(), 0);
    char c = 0;
    // After the rewind the first byte read is the 'o' of "one", so bytes buffered by ReadLine are
    // not handed out.
    EXPECT_EQ(f.Read(&c, 1), 1u);
    EXPECT_EQ(c, 'o');
}

TEST_F(FilesTest, MoveCopyAndCaseInsensitiveOpen) {
    // The file is made with the spellings "DIR" and "Data.BIN", then reached through lower-case,
    // backslash-separated names.
    WriteFile(dir_ / "DIR" / "Data.BIN", "payload");
    ASSERT_TRUE(platform::CopyFile(P("dir\\data.bin"), P("dir\\copy.bin"), true));
    // The copy lands in the existing "DIR" directory rather than in a new "dir".
    EXPECT_EQ(ReadFile(dir_ / "DIR" / "copy.bin"), "payload");
    // "COPY.BIN" finds copy.bin, and the moved file also stays in "DIR".
    ASSERT_TRUE(platform::MoveFile(P("DIR\\COPY.BIN"), P("dir\\moved.bin")));
    EXPECT_FALSE(fs::exists(dir_ / "DIR" / "copy.bin"));
    EXPECT_EQ(ReadFile(dir_ / "DIR" / "moved.bin"), "payload");
}

// Names that differ only in case are two files. Once one twin has moved
// away, putting a file in place under its name, by any of the operations
// that create one, makes that name again and leaves the other twin as it
// was; a name with no exact match and only one other spelling still finds
// that one.
TEST_F(FilesTest, ATwinIsNeverTakenForANameThatIsCreated) {
    struct Case {
        const char* name;
        std::function<bool(const std::string& to)> create;
    };
    // Each case puts a file at the name in a different way. The link case points at the relative
    // target new.txt inside NF, so reading through the link yields "new".
    const Case cases[] = {
        {"replace", [&](const std::string& to) { WriteFile(dir_ / "tmp", "new"); return platform::ReplaceFileAsNew(P("tmp"), to); }},
        {"move", [&](const std::string& to) { WriteFile(dir_ / "tmp", "new"); return platform::MoveFileAsNew(P("tmp"), to); }},
        {"copy", [&](const std::string& to) { WriteFile(dir_ / "tmp", "new"); return platform::CopyFile(P("tmp"), to, true); }},
        {"create", [&](const std::string& to) {
             platform::File f = platform::File::Open(to, platform::OpenMode::CreateTruncate);
             return f && f.Write("new");
         }},
        {"link", [&](const std::string& to) {
             WriteFile(dir_ / "NF" / "new.txt", "new");
             return platform::CreateSymbolicLink(to, "new.txt");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // NF is rebuilt for each case so that no file from the previous case is left in it.
        fs::remove_all(dir_ / "NF");
        WriteFile(dir_ / "NF" / "xt_mark.h", "mark");
        WriteFile(dir_ / "NF" / "xt_MARK.h", "MARK");
        // With two spellings present, a third spelling matches neither, and the read is expected
        // to give empty content.
        EXPECT_EQ(ReadFile(platform::HostPath(P("nf\\XT_mark.H"))), "") << "two twins: neither is the name";
        // Moving xt_mark.h away leaves xt_MARK.h as the only spelling.
        ASSERT_TRUE(platform::MoveFile(P("nf\\xt_mark.h"), P("kept.IIB")));
        // A lookup with no exact match now resolves to that single remaining spelling.
        EXPECT_EQ(ReadFile(platform::HostPath(P("nf\\xt_mark.h"))), "MARK") << "the only other spelling is found";
        // Creating at the exact name must make a new xt_mark.h rather than write through to
        // xt_MARK.h.
        ASSERT_TRUE(c.create(P("nf\\xt_mark.h")));
        EXPECT_EQ(ReadFile(dir_ / "NF" / "xt_mark.h"), "new");
        EXPECT_EQ(ReadFile(dir_ / "NF" / "xt_MARK.h"), "MARK");
        // Removes the moved twin so the next case's move does not meet an existing kept.IIB.
        fs::remove(dir_ / "kept.IIB");
    }
}

// A file moves to another file system as Win32's MoveFile moves one to
// another volume: copied, then deleted. One another process holds stays
// where it is, and no copy is left behind. (/dev/shm is the other file
// system here.)
TEST_F(FilesTest, MoveFileToAnotherFileSystemCopiesThenDeletes) {
    struct stat a, b;
    // Equal st_dev values mean both paths are on one file system, where the move would be a plain
    // rename.
    if (stat("/dev/shm", &b) != 0 || stat(dir_.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    // mkdtemp fills in the XXXXXX in place, which is why the pattern is a writable array.
    char pattern[] = "/dev/shm/upvelor-move-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path other = pattern;
    WriteFile(dir_ / "a.dll", "installed");
    // The target is on another device, so the move cannot be done as a single rename.
    ASSERT_TRUE(platform::MoveFile(P("a.dll"), (other / "a0001.IIB").string()));
    EXPECT_FALSE(fs::exists(dir_ / "a.dll"));
    EXPECT_EQ(ReadFile(other / "a0001.IIB"), "installed");

    WriteFile(dir_ / "held.dll", "held");
    // Used as a handshake: the child writes one byte only after its open, so the parent tries the
    // move only while the file is held.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open((dir_ / "held.dll").c_str(), O_RDONLY);
        char ok = fd >= 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1)
            _exit(1);
        // Keeps the child's descriptor open until the parent kills it.
        pause();
        _exit(0);
    }
    char ok = 'n';
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    // While another process has the file open, the cross-device move is refused with
    // ERR_ACCESS_DENIED.
    EXPECT_FALSE(platform::MoveFile(P("held.dll"), (other / "held0002.IIB").string()));
    EXPECT_EQ(platform::GetLastError(), platform::ERR_ACCESS_DENIED);
    // The child is killed and then reaped with waitpid, so it does not linger as a zombie.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    // After the refusal the source still holds its content and no partial copy exists on the other
    // file system.
    EXPECT_EQ(ReadFile(dir_ / "held.dll"), "held");
    EXPECT_FALSE(fs::exists(other / "held0002.IIB"));
    // The directory is outside dir_, so it has to be removed here.
    fs::remove_all(other);
}

TEST_F(FilesTest, ProgramsAreCreatedExecutable) {
    // .exe, .BAT (in upper case) and .cmd are expected to get owner-execute; .dll is not.
    for (const char* name : {"tool.exe", "run.BAT", "x.cmd", "data.dll"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(platform::File::Open(P(name), platform::OpenMode::CreateTruncate));
        bool executable = (fs::status(dir_ / name).permissions() & fs::perms::owner_exec) != fs::perms::none;
        EXPECT_EQ(executable, std::string(name) != "data.dll");
    }
}

TEST_F(FilesTest, NoFileIsCreatedThroughALinkInASharedDirectory) {
    fs::create_directories(dir_ / "shared");
    // The directory is made writable by everyone.
    fs::permissions(dir_ / "shared", fs::perms::all);
    WriteFile(dir_ / "victim", "keep");
    fs::create_symlink(dir_ / "victim", dir_ / "shared" / "UPGRADE.LOG");
    // A link at the name inside a directory that everyone may write is refused for CreateTruncate,
    // and the file it points to is left unchanged.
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
    // A write that fails with ENOSPC must surface as ERR_DISK_FULL.
    platform::Sys().write = [](int, const void*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    EXPECT_FALSE(f.Write("more", 4));
    EXPECT_EQ(platform::GetLastError(), platform::ERR_DISK_FULL);
    // The real write is restored before Close and the read-back.
    platform::Sys() = platform::DefaultSyscalls();
    f.Close();
    // The failed "more" wrote nothing, so the file holds exactly the 8 bytes.
    EXPECT_EQ(ReadFile(dir_ / "out.bin"), "abcdefgh");
}

// Where a link is planted at the name: a directory only we may write, one
// everyone may write, a sticky TEMP, and a product directory of another user.
enum class DirKind { Private, Shared, StickyTemp, OtherUsers };

// One row of the link table: where the link sits, how it is opened, and what the open must do.
struct LinkCase {
    const char* name;
    DirKind dir;
    platform::OpenMode mode;
    bool followed;           // the open reaches the link's target
    std::uint32_t error;     // otherwise
};

TEST(SafeOpenTest, LinksAtTheNameAreFollowedOnlyToReadWhereNobodyElseWrites) {
    using M = platform::OpenMode;
    const std::uint32_t denied = platform::ERR_ACCESS_DENIED;
    // Only a link in a directory that we alone may write is followed, and only by Read or
    // ReadWrite. Opens that create, truncate or append never follow it. CreateNew reports the name
    // as existing.
    const LinkCase cases[] = {
        {"private, read", DirKind::Private, M::Read, true, 0},
        {"private, update", DirKind::Private, M::ReadWrite, true, 0},
        {"private, create truncate", DirKind::Private, M::CreateTruncate, false, denied},
        {"private, append", DirKind::Private, M::Append, false, denied},
        {"private, create new", DirKind::Private, M::CreateNew, false, platform::ERR_FILE_EXISTS},
        {"shared, read", DirKind::Shared, M::Read, false, denied},
        {"shared, update", DirKind::Shared, M::ReadWrite, false, denied},
        {"shared, create truncate", DirKind::Shared, M::CreateTruncate, false, denied},
        {"sticky temp, read", DirKind::StickyTemp, M::Read, false, denied},
        {"sticky temp, append", DirKind::StickyTemp, M::Append, false, denied},
        {"sticky temp, create truncate", DirKind::StickyTemp, M::CreateTruncate, false, denied},
        {"another user's directory, read", DirKind::OtherUsers, M::Read, false, denied},
        {"another user's directory, update", DirKind::OtherUsers, M::ReadWrite, false, denied},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Planting a link as another user needs root, so without root these rows are skipped.
        bool hostile = c.dir == DirKind::StickyTemp || c.dir == DirKind::OtherUsers;
        if (hostile && !IsRoot())
            continue;
        SharedTempDir top;
        fs::path dir = top / "dir", victim = top / "victim";
        WriteFile(victim, "keep");
        chmod(victim.c_str(), 0644);
        fs::create_directory(dir);
        std::string link = (dir / "UPGRADE.LOG").string();
        switch (c.dir) {
        case DirKind::Private: fs::create_symlink(victim, link); break;
        case DirKind::Shared:
            chmod(dir.c_str(), 0777);
            fs::create_symlink(victim, link);
            break;
        case DirKind::StickyTemp:
            chmod(dir.c_str(), 01777);
            // In a sticky directory the link is made by nobody, so it belongs to another user.
            ASSERT_TRUE(RunAsNobody("ln -s " + victim.string() + " " + link));
            break;
        case DirKind::OtherUsers:
            // The directory itself belongs to nobody, and nobody also plants the link.
            ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
            ASSERT_TRUE(RunAsNobody("ln -s " + victim.string() + " " + link));
            break;
        }
        platform::SetLastError(kSentinel);
        platform::File f = platform::File::Open(link, c.mode);
        EXPECT_EQ(bool(f), c.followed);
        // Four bytes is the length of "keep", which is what a followed open must read.
        std::string content(4, '\0');
        if (c.followed)
            EXPECT_EQ(f.Read(content.data(), content.size()), 4u);
        else
            EXPECT_EQ(platform::GetLastError(), c.error);
        // Whatever the outcome, the target keeps its content and the link is not replaced.
        EXPECT_EQ(ReadFile(victim), "keep");
        EXPECT_TRUE(fs::is_symlink(link));
    }
}

TEST_F(FilesTest, OnlyRegularFilesAreOpenedAndAFifoNeverHangs) {
    using M = platform::OpenMode;
    // A FIFO, a link to a character device and a directory are all refused below, each with the
    // error in its row.
    ASSERT_EQ(mkfifo(P("pipe").c_str(), 0666), 0);
    fs::create_symlink("/dev/null", dir_ / "device");
    fs::create_directory(dir_ / "directory");
    struct Case {
        const char* name;
        M mode;
        std::uint32_t error;
    };
    const Case cases[] = {
        {"pipe", M::Read, platform::ERR_ACCESS_DENIED},
        {"pipe", M::ReadWrite, platform::ERR_ACCESS_DENIED},
        {"pipe", M::CreateTruncate, platform::ERR_ACCESS_DENIED},
        {"pipe", M::Append, platform::ERR_ACCESS_DENIED},  // no reader: ENXIO
        {"pipe", M::CreateNew, platform::ERR_FILE_EXISTS},
        {"device", M::Read, platform::ERR_ACCESS_DENIED},
        {"device", M::ReadWrite, platform::ERR_ACCESS_DENIED},
        {"directory", M::Read, platform::ERR_ACCESS_DENIED},
        {"directory/", M::Read, platform::ERR_ACCESS_DENIED},
    };
    alarm(20);  // a blocking open would hang here: end the test instead
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(static_cast<int>(c.mode)));
        platform::SetLastError(kSentinel);
        EXPECT_FALSE(platform::File::Open(P(c.name), c.mode));
        EXPECT_EQ(platform::GetLastError(), c.error);
    }
    // Cancels the pending alarm once every open has returned.
    alarm(0);
    // The FIFO is still there: no failed open removed or replaced it.
    EXPECT_TRUE(fs::is_fifo(dir_ / "pipe"));
}

TEST(SafeOpenTest, AFilePlantedInASharedTempIsNotWrittenButAProductFileOfItsOwnerIs) {
    SKIP_UNLESS_ROOT();
    SharedTempDir top;
    fs::path temp = top / "temp", product = top / "product";
    fs::create_directory(temp);
    // A sticky directory that everyone may write.
    chmod(temp.c_str(), 01777);
    fs::create_directory(product);
    // The product directory belongs to nobody, like its file.
    ASSERT_EQ(chown(product.c_str(), kNobody, kNobody), 0);
    for (const fs::path& dir : {temp, product})
        ASSERT_TRUE(RunAsNobody("printf theirs > " + (dir / "UPGRADE.LOG").string()));
    struct Case {
        const char* name;
        fs::path file;
        platform::OpenMode mode;
        bool opens;
    };
    // In the sticky directory, nobody's file may be read but neither truncated nor appended to. In
    // nobody's own directory, truncating the file nobody owns is allowed.
    const Case cases[] = {
        {"temp, create truncate", temp / "UPGRADE.LOG", platform::OpenMode::CreateTruncate, false},
        {"temp, append", temp / "UPGRADE.LOG", platform::OpenMode::Append, false},
        {"temp, read", temp / "UPGRADE.LOG", platform::OpenMode::Read, true},
        {"product, create truncate", product / "UPGRADE.LOG", platform::OpenMode::CreateTruncate, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The content is captured first, so a refused open can be shown not to have truncated the
        // file.
        std::string before = ReadFile(c.file);
        platform::SetLastError(kSentinel);
        EXPECT_EQ(bool(platform::File::Open(c.file.string(), c.mode)), c.opens);
        if (!c.opens) {
            EXPECT_EQ(platform::GetLastError(), platform::ERR_ACCESS_DENIED);
            EXPECT_EQ(ReadFile(c.file), before);
        }
    }
    // Our own file in the same TEMP is ours to rewrite.
    WriteFile(temp / "OURS.LOG", "old");
    platform::File ours = platform::File::Open((temp / "OURS.LOG").string(), platform::OpenMode::CreateTruncate);
    ASSERT_TRUE(ours);
    // Size 0 shows that CreateTruncate emptied our own file in the sticky directory.
    EXPECT_EQ(ours.Size(), 0);
}

// Uses lstat, so it reads a link's own time. If lstat fails, the result is the zeroed field.
struct timespec Mtime(const fs::path& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    return st.st_mtim;
}

// Masks with 07777 so that the set-user-ID, set-group-ID and sticky bits are compared along with
// the permission bits.
mode_t Mode(const fs::path& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST_F(FilesTest, CopyFileCopiesModeWithoutSetIdAndTimes) {
    struct Case {
        const char* name;
        mode_t source;
        const char* to;
        mode_t copied;
    };
    // Execute bits are added where the matching read bits are set. For example, 0640 gives owner
    // and group execute and nothing for others, which makes 0750.
    const Case cases[] = {
        {"plain", 0640, "copy.dat", 0640},
        {"set-user-ID and set-group-ID dropped", 06755, "copy.bin", 0755},
        {"program gets execute bits where it reads", 0640, "copy.exe", 0750},
        {"script", 0600, "COPY.CMD", 0700},
    };
    // times[0] is the access time and times[1] is the modification time in utimensat's order. The
    // copy must carry the latter down to the nanosecond.
    const struct timespec times[2] = {{1000000000, 0}, {1000000123, 456000000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir_ / "source", "content");
        ASSERT_EQ(chmod(P("source").c_str(), c.source), 0);
        ASSERT_EQ(utimensat(AT_FDCWD, P("source").c_str(), times, 0), 0);
        ASSERT_TRUE(platform::CopyFile(P("source"), P(c.to), false));
        EXPECT_EQ(ReadFile(dir_ / c.to), "content");
        EXPECT_EQ(Mode(dir_ / c.to), c.copied);
        EXPECT_EQ(Mtime(dir_ / c.to).tv_sec, times[1].tv_sec);
        EXPECT_EQ(Mtime(dir_ / c.to).tv_nsec, times[1].tv_nsec);
    }
}

// A kept version gives the file back as it was: owner, group and mode,
// set-id bits only where the directory is root's.
TEST_F(FilesTest, CopyFileExactlyKeepsOwnerAndSetIdBitsOnlyInRootsDirectory) {
    // This test fails rather than skips without root, since chown to another owner needs it.
    ASSERT_EQ(geteuid(), 0u) << "owners need root";
    constexpr uid_t kNobody = 65534;
    fs::create_directories(dir_ / "nobodys");
    // The directory belongs to nobody, which is the case where set-id bits must be dropped.
    ASSERT_EQ(chown(P("nobodys").c_str(), kNobody, kNobody), 0);
    struct Case {
        const char* name;
        mode_t source;
        const char* to;
        mode_t copied;
    } cases[] = {
        {"private file", 0600, "key.copy", 0600},
        {"no execute bits added", 0640, "copy.exe", 0640},
        {"set-id kept in root's directory", 06755, "suid.copy", 06755},
        {"set-id dropped in another user's directory", 06755, "nobodys/suid.copy", 0755},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir_ / "source", "content");
        // The source owner and group (nobody, 100) must reappear on the copy.
        ASSERT_EQ(chown(P("source").c_str(), kNobody, 100), 0);
        ASSERT_EQ(chmod(P("source").c_str(), c.source), 0);
        ASSERT_TRUE(platform::CopyFileExactly(P("source"), P(c.to)));
        struct stat st {};
        ASSERT_EQ(stat(P(c.to).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.copied);
        EXPECT_EQ(st.st_uid, kNobody);
        EXPECT_EQ(st.st_gid, 100u);
        EXPECT_EQ(ReadFile(dir_ / c.to), "content");
        // A second copy to a name that now exists must fail.
        EXPECT_FALSE(platform::CopyFileExactly(P("source"), P(c.to))) << "never over an existing name";
    }
}

// Links are read, made and replaced as links, never followed.
TEST_F(FilesTest, LinksAreExaminedMadeAndReplacedAsThemselves) {
    WriteFile(dir_ / "lib.so.1", "library");
    ASSERT_EQ(chmod(P("lib.so.1").c_str(), 0755), 0);
    ASSERT_TRUE(platform::CreateSymbolicLink(P("lib.so"), "lib.so.1"));
    EXPECT_EQ(fs::read_symlink(dir_ / "lib.so"), "lib.so.1");
    // Making a link at an existing name gives ERR_ALREADY_EXISTS.
    EXPECT_FALSE(platform::CreateSymbolicLink(P("lib.so"), "other"));
    EXPECT_EQ(platform::GetLastError(), platform::ERR_ALREADY_EXISTS);
    // An empty target is rejected as ERR_INVALID_PARAMETER.
    EXPECT_FALSE(platform::CreateSymbolicLink(P("empty"), ""));
    EXPECT_EQ(platform::GetLastError(), platform::ERR_INVALID_PARAMETER);

    platform::FileMode mode;
    // GetFileMode reports the link itself and its target text rather than the file it names.
    ASSERT_TRUE(platform::GetFileMode(P("lib.so"), &mode));
    EXPECT_TRUE(mode.isLink);
    EXPECT_EQ(mode.linkTarget, "lib.so.1");
    ASSERT_TRUE(platform::GetFileMode(P("lib.so.1"), &mode));
    EXPECT_FALSE(mode.isLink);
    EXPECT_EQ(mode.permissions, 0755u);
    EXPECT_FALSE(platform::GetFileMode(P("missing"), &mode));
    EXPECT_EQ(platform::GetLastError(), platform::ERR_FILE_NOT_FOUND);

    // Setting a mode through a link is refused; the file it names is untouched.
    mode.permissions = 0600;
    // The permissions are 0600 here, while lib.so.1 has 0755, so any change to it would show.
    EXPECT_FALSE(platform::SetFileMode(P("lib.so"), mode));
    EXPECT_EQ(Mode(dir_ / "lib.so.1"), 0755u);

    // A link replaces a link, and a file replaces a link: the name changes,
    // never what the old link named.
    ASSERT_TRUE(platform::CreateSymbolicLink(P("new.tmp"), "lib.so.2"));
    // The link new.tmp is renamed over lib.so. Its target lib.so.2 does not exist, and that does
    // not stop the replace.
    ASSERT_TRUE(platform::ReplaceFile(P("new.tmp"), P("lib.so")));
    EXPECT_EQ(fs::read_symlink(dir_ / "lib.so"), "lib.so.2");
    WriteFile(dir_ / "file.tmp", "file");
    ASSERT_TRUE(platform::ReplaceFile(P("file.tmp"), P("lib.so")));
    EXPECT_FALSE(fs::is_symlink(dir_ / "lib.so"));
    EXPECT_EQ(ReadFile(dir_ / "lib.so"), "file");
    // Neither replace wrote to lib.so.1, which the old link named.
    EXPECT_EQ(ReadFile(dir_ / "lib.so.1"), "library");
}

// Swapped for a link at the destination's name just before the mode is
// set: what a rename race would do to a chmod by name after close.
std::string gDestination, gVictim;
// Stands in for fchmod. The destination is renamed away and a link to the victim is put at its
// name, then the real fchmod runs on the descriptor. A mode set by name would land on the victim.
int SwapThenFchmod(int fd, mode_t mode) {
    fs::rename(gDestination, gDestination + ".moved");
    fs::create_symlink(gVictim, gDestination);
    return platform::DefaultSyscalls().fchmod(fd, mode);
}

// A hard link to a file of root's, at a name the run writes (root may
// always make one; another user could where fs.protected_hardlinks is
// off), gets nothing of the run: neither the bytes written nor a mode.
// Where the name is ours alone and the file has a second name, the same.
TEST(HardLinkTest, NothingIsWrittenOrChmodedThroughAHardLink) {
    struct Op {
        const char* name;
        std::function<bool(const fs::path& at, const fs::path& dir)> act;
        // Whether the operation succeeds and leaves "ours" at the name.
        bool installs;  // "ours" ends at the name
    };
    // Truncating create and copy must install a fresh file. Moving as new and appending are
    // refused with ERR_ACCESS_DENIED.
    const Op ops[] = {
        {"create truncate",
         [](const fs::path& at, const fs::path&) {
             platform::File f = platform::File::Open(at.string(), platform::OpenMode::CreateTruncate);
             return f && f.Write("ours");
         },
         true},
        {"copy over it",
         [](const fs::path& at, const fs::path& dir) {
             WriteFile(dir / "source", "ours");
             // The source gets every permission bit, so a mode applied to the victim instead of a
             // new file would show as a change from 0640.
             fs::permissions(dir / "source", fs::perms::all);
             return platform::CopyFile((dir / "source").string(), at.string(), false);
         },
         true},
        {"move as new",
         [](const fs::path& at, const fs::path& dir) {
             return platform::MoveFileAsNew(at.string(), (dir / "moved.exe").string());
         },
         false},
        {"append",
         [](const fs::path& at, const fs::path&) {
             platform::File f = platform::File::Open(at.string(), platform::OpenMode::Append);
             return f && f.Write("ours");
         },
         false},
    };
    // Each operation runs once in our own directory and, as root only, once in nobody's.
    for (const bool nobodys : {false, true}) {
        if (nobodys && !IsRoot())
            continue;
        for (const Op& op : ops) {
            SCOPED_TRACE(std::string(op.name) + (nobodys ? ", in nobody's directory" : ", in our own directory"));
            SharedTempDir top;
            const fs::path victim = top / "victims" / "shadow", dir = top / "data", at = dir / "f";
            WriteFile(victim, "victim");
            ASSERT_EQ(chmod(victim.c_str(), 0640), 0);
            fs::create_directories(dir);
            if (nobodys) {
                ASSERT_TRUE(GiveToNobody(dir.string()));
            }
            // Gives the victim's inode a second name at the place the operation works on.
            fs::create_hard_link(victim, at);

            platform::SetLastError(kSentinel);
            const bool done = op.act(at, dir);
            EXPECT_EQ(done, op.installs) << platform::GetLastError();
            if (!op.installs) {
                EXPECT_EQ(platform::GetLastError(), platform::ERR_ACCESS_DENIED);
            }
            EXPECT_EQ(ReadFile(victim), "victim");
            struct stat st;
            ASSERT_EQ(stat(victim.c_str(), &st), 0);
            // The victim keeps both its content and its 0640 mode.
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            if (op.installs) {
                EXPECT_EQ(ReadFile(at), "ours");
                // A link count of 1 shows the name now has its own inode, separate from the
                // victim's.
                EXPECT_EQ(fs::hard_link_count(at), 1u);
            }
        }
    }
}

TEST_F(FilesTest, CopyFileSetsTheModeOnWhatItWroteNotOnTheName) {
    WriteFile(dir_ / "source", "content");
    chmod(P("source").c_str(), 0600);
    WriteFile(dir_ / "victim", "keep");
    chmod(P("victim").c_str(), 0644);
    gDestination = P("copy");
    gVictim = P("victim");
    platform::Sys().fchmod = SwapThenFchmod;
    // The copy succeeds, and the mode is set through the descriptor on the file that was written.
    ASSERT_TRUE(platform::CopyFile(P("source"), P("copy"), true));
    platform::Sys() = platform::DefaultSyscalls();
    // The victim keeps 0644, while the copied file, renamed to copy.moved, has the source's 0600.
    EXPECT_EQ(Mode(dir_ / "victim"), 0644u);
    EXPECT_EQ(Mode(dir_ / "copy.moved"), 0600u);
    EXPECT_EQ(ReadFile(dir_ / "copy.moved"), "content");

    // A link planted at the destination is refused, its target untouched.
    platform::SetLastError(kSentinel);
    // "copy" is now the link to the victim that SwapThenFchmod left there.
    EXPECT_FALSE(platform::CopyFile(P("source"), P("copy"), false));
    EXPECT_EQ(platform::GetLastError(), platform::ERR_ACCESS_DENIED);
    EXPECT_EQ(ReadFile(dir_ / "victim"), "keep");

    // A mode that cannot be set fails the copy.
    platform::Sys().fchmod = [](int, mode_t) {
        errno = EPERM;
        return -1;
    };
    platform::SetLastError(kSentinel);
    EXPECT_FALSE(platform::CopyFile(P("source"), P("other"), false));
    // EPERM from fchmod is reported as ERR_ACCESS_DENIED, and the copy fails.
    EXPECT_EQ(platform::GetLastError(), platform::ERR_ACCESS_DENIED);
}

TEST_F(FilesTest, CreatePrivateDirectoryMakesADirectoryOnlyWeMayEnter) {
    std::string a = platform::CreatePrivateDirectory(dir_.str(), "upvelor-");
    std::string b = platform::CreatePrivateDirectory(dir_.str(), "upvelor-");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);
    EXPECT_EQ(fs::path(a).parent_path(), dir_.path());
    // The name is the prefix followed by six generated characters.
    EXPECT_EQ(fs::path(a).filename().string().size(), std::string("upvelor-XXXXXX").size());
    struct stat st;
    ASSERT_EQ(lstat(a.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    if (IsRoot()) {
        // As root, the parent is made sticky and writable by all, and nobody still cannot create a
        // file inside the 0700 directory.
        chmod(dir_.str().c_str(), 01777);
        EXPECT_FALSE(RunAsNobody("touch " + a + "/planted 2>/dev/null"));
        EXPECT_FALSE(fs::exists(fs::path(a) / "planted"));
    }

    struct Case {
        const char* name;
        std::string parent, prefix;
        std::uint32_t error;
    };
    // Prefixes that are empty, contain a separator or "..", or are longer than 64 characters are
    // rejected.
    const Case cases[] = {
        {"empty prefix", dir_.str(), "", platform::ERR_INVALID_PARAMETER},
        {"slash in prefix", dir_.str(), "a/b", platform::ERR_INVALID_PARAMETER},
        {"backslash in prefix", dir_.str(), "a\\b", platform::ERR_INVALID_PARAMETER},
        {"dot dot", dir_.str(), "..", platform::ERR_INVALID_PARAMETER},
        {"prefix too long", dir_.str(), std::string(65, 'p'), platform::ERR_INVALID_PARAMETER},
        {"missing parent", P("none"), "x", platform::ERR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::SetLastError(kSentinel);
        EXPECT_EQ(platform::CreatePrivateDirectory(c.parent, c.prefix), "");
        EXPECT_EQ(platform::GetLastError(), c.error);
    }
    // 64 characters is the longest prefix accepted, one less than the 65 refused above.
    EXPECT_FALSE(platform::CreatePrivateDirectory(dir_.str(), std::string(64, 'p')).empty());
}

TEST_F(FilesTest, GetFileOwnerSaysWhetherADirectoryCanBeTrusted) {
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        bool isRoot, isCurrentUser, othersMayWrite, trusted;
    };
    const uid_t me = geteuid();
    // Only our own 0755 directory is trusted. Group write counts as othersMayWrite, and a sticky
    // 01777 directory is not trusted here either.
    const Case cases[] = {
        {"ours", 0755, me, me == 0, true, false, true},
        {"ours, group-writable", 0775, me, me == 0, true, true, false},
        {"ours, sticky and shared", 01777, me, me == 0, true, true, false},
        {"another user's", 0755, kNobody, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a directory to another owner needs root.
        if (c.owner != me && !IsRoot())
            continue;
        fs::path d = dir_ / c.name;
        fs::create_directory(d);
        ASSERT_EQ(chmod(d.c_str(), c.mode), 0);
        // A group of -1 leaves the group as it is.
        ASSERT_EQ(chown(d.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        platform::FileOwner owner;
        ASSERT_TRUE(platform::GetFileOwner(d.string(), &owner));
        EXPECT_EQ(owner.uid, c.owner);
        EXPECT_EQ(owner.isRoot, c.isRoot);
        EXPECT_EQ(owner.isCurrentUser, c.isCurrentUser);
        EXPECT_EQ(owner.othersMayWrite, c.othersMayWrite);
        EXPECT_EQ(owner.Trusted(), c.trusted);
    }
    platform::FileOwner owner;
    platform::SetLastError(kSentinel);
    // A missing path gives ERR_FILE_NOT_FOUND.
    EXPECT_FALSE(platform::GetFileOwner(P("none"), &owner));
    EXPECT_EQ(platform::GetLastError(), platform::ERR_FILE_NOT_FOUND);
}

}  // namespace

namespace {

TEST(OwnFilesTest, ADeleteByNameTakesOnlyTheFileStillOpen) {
    TempDir dir;
    const std::string path = (dir / "UPGRADE.LOG").string();
    WriteFile(path, "ours");
    platform::File ours = platform::File::Open(path, platform::OpenMode::Read);
    ASSERT_TRUE(ours);
    // The name now denotes another file: it stays.
    fs::rename(path, (dir / "moved").string());
    WriteFile(path, "someone else's");
    // The name now refers to another file, so the delete is refused and that file stays.
    EXPECT_FALSE(platform::DeleteFileIfSame(path, ours));
    EXPECT_EQ(platform::GetLastError(), platform::ERR_ACCESS_DENIED);
    EXPECT_EQ(ReadFile(path), "someone else's");
    // The name denotes the open file again: it goes.
    fs::remove(path);
    fs::rename((dir / "moved").string(), path);
    // With the open file back at its name, the delete goes through.
    EXPECT_TRUE(platform::DeleteFileIfSame(path, ours));
    EXPECT_FALSE(fs::exists(path));
}

TEST(OwnFilesTest, ASecureChainIsOneNobodyElseCanChange) {
    SKIP_UNLESS_ROOT();
    SharedTempDir shared;  // 0755, owned by root, below /tmp (sticky)
    struct Case {
        const char* name;
        const char* dir;
        mode_t mode;
        bool ownedByNobody;
        bool secure;
    } cases[] = {
        {"root's own directory", "a", 0755, false, true},
        {"sticky and writable by all", "b", 01777, false, true},
        {"writable by all, not sticky", "c", 0777, false, false},
        {"owned by another user", "d", 0755, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = shared / c.dir;
        // "below" is made before the mode and owner change, so its creation is not affected by
        // them.
        fs::create_directories(dir / "below");
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        if (c.ownedByNobody) {
            ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
        }
        EXPECT_EQ(platform::IsSecureDirectoryChain(dir.string()), c.secure);
        // A directory below one that is not secure is not secure either.
        EXPECT_EQ(platform::IsSecureDirectoryChain((dir / "below").string()), c.secure);
    }
}

}  // namespace
