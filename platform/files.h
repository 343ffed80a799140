// Files and directories. Paths are in either form (see paths.h). Every
// failing operation sets the last error (errors.h) and returns false, an
// unopened File or -1; none of them writes a log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class OpenMode {
    Read,            // existing file, reading ("rb")
    ReadWrite,       // existing file, reading and writing ("r+b")
    CreateTruncate,  // create or truncate, reading and writing ("w+b")
    CreateNew,       // create, failing with ERR_FILE_EXISTS if it exists
    Append,          // create if absent, every write at the end ("ab")
};
// What every open guarantees, wherever the file is:
// - Only regular files are opened. A directory, FIFO, device or socket at
//   the name fails with ERR_ACCESS_DENIED, and never blocks (a FIFO without
//   a writer is opened non-blocking, seen, and refused).
// - The creating modes (CreateTruncate, CreateNew, Append) never follow a
//   symbolic link at the last component: a link there fails with
//   ERR_ACCESS_DENIED and its target is untouched. CreateTruncate truncates
//   only after the file has been checked.
// - Read and ReadWrite refuse a link at the last component the same way when
//   the directory holding it is writable by a user other than root and us
//   (owned by another user, or group or other writable). Elsewhere links are
//   followed: the product's own links and host paths such as /proc/self/exe
//   still open.
// - On the way to the file, every mode refuses (ERR_ACCESS_DENIED) a link to
//   a directory that sits in a directory writable by a user other than root
//   and us, so another user's directory cannot redirect a file elsewhere.
// - In a sticky directory that others may write to (a shared TEMP), an
//   existing file owned by neither us nor the directory's owner is not opened
//   by the creating modes (ERR_ACCESS_DENIED), so a file planted there cannot
//   receive what we write.
// - Only ReadWrite asks whether the file is in use (IsFileInUse): an existing
//   file another process holds fails with ERR_SHARING_VIOLATION. The creating
//   modes do not ask: they make new files, or rewrite files of this run.
// - CreateTruncate never opens an existing file that another user may have
//   put there (in a directory writable by a user other than root and us) or
//   that has a second name (a hard link): a new file is made beside it and
//   renamed over the name, so the other name's file keeps its content and
//   mode. Append, for the same reason, adds only to a file with one name
//   and, in such a directory, only to one of ours (ERR_ACCESS_DENIED).

enum class SeekFrom { Begin, Current, End };

// An open file. Move-only; closes itself.
class [[nodiscard]] File {
public:
    friend bool DeleteFileIfSame(std::string_view path, const File& file);

    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    static File Open(std::string_view path, OpenMode mode);

    bool IsOpen() const { return fd_ >= 0; }
    explicit operator bool() const { return IsOpen(); }

    // The permission bits (07777) of the open file itself; nullopt with the
    // last error set.
    std::optional<unsigned> Permissions();
    // Bytes read, 0 at the end of the file or on error (last error set).
    std::size_t Read(void* buf, std::size_t size);
    // Writes all bytes or fails; a short write is retried.
    [[nodiscard]] bool Write(const void* buf, std::size_t size);
    [[nodiscard]] bool Write(std::string_view text) { return Write(text.data(), text.size()); }
    // One line as fgets reads it: up to maxChars - 1 characters, ending after
    // the first newline. False at the end of the file.
    bool ReadLine(std::string& line, std::size_t maxChars);
    [[nodiscard]] bool Seek(std::int64_t offset, SeekFrom from);
    bool Rewind() { return Seek(0, SeekFrom::Begin); }
    std::int64_t Tell();
    std::int64_t Size();
    // Cuts the file to size bytes (or extends it with zeros); the position
    // stays where it was.
    [[nodiscard]] bool Truncate(std::int64_t size);
    // Sets the permission bits (e.g. 0600) on the open file itself.
    [[nodiscard]] bool SetPermissions(unsigned mode);
    // Sets the owner, the group and the permission bits (07777, set-id bits
    // included) of the open file, as platform::SetFileMode does
    // (file_mode.h).
    [[nodiscard]] bool SetOwnerAndPermissions(std::uint32_t uid, std::uint32_t gid, unsigned permissions);
    // Sets the access and modification times to `seconds` since 1970-01-01
    // UTC, on the open file itself.
    [[nodiscard]] bool SetTimes(std::int64_t seconds);
    [[nodiscard]] bool Flush();  // to stable storage
    void Close();

private:
    friend bool CopyFileContent(std::string_view from, std::string_view to, bool failIfExists, bool exactly);
    friend class ExtractionRoot;
    friend class TreeReader;
    explicit File(int fd, bool append) : fd_(fd), append_(append) {}
    bool FillBuffer();
    void DropBuffer();

    int fd_ = -1;
    bool append_ = false;
    // Read-ahead for ReadLine only; dropped before any other access.
    std::string buffer_;
    std::size_t bufferPos_ = 0;
};

// True when another process holds the file open or mapped (found through
// /proc; our own process does not count, nor do processes /proc does not
// let us see). A missing file is not in use. Such a file cannot be opened
// for ReadWrite (ERR_SHARING_VIOLATION) nor deleted with DeleteFile
// (ERR_ACCESS_DENIED), but it can be renamed, as a loaded image can under
// Win32. Outside an InUseScan every question walks /proc anew.
bool IsFileInUse(std::string_view path);

// A process that holds a file open or mapped, as IsFileInUse finds it:
// its PID and its command name (the kernel's, at most 15 characters; a
// byte that is not printable ASCII shows as '?', since any process may
// name itself anything).
struct FileHolder {
    int pid = 0;
    std::string command;
};

// The other processes that hold the file now (a walk of /proc of its own,
// whatever InUseScan is alive), in PID order, at most `limit` of them.
// Empty for a missing file, or when /proc shows none to us.
std::vector<FileHolder> ProcessesHolding(std::string_view path, std::size_t limit = 5);

// For its life, in-use questions (IsFileInUse, File::Open ReadWrite,
// DeleteFile) are answered from one walk of /proc, taken at the first
// question: the files every other process holds open or maps. A file that
// walk shows held is checked again live before the answer is yes, since it
// may have been closed since. A file first opened after the walk is not
// seen: hold a scan for one pass over an installation, not for a whole run.
// The walk reads at most 4 MiB of one process's memory map. The rest of a
// longer one is read once, at the first question about a file that process
// could hold for the product: one run by root, by us or by the file's
// owner. Another user's process past that size is not counted in a scan
// (it could only slow every scan down; deleting a file it maps cannot harm
// the product). Scans nest; the innermost answers. Not thread-safe, like
// the last error.
class InUseScan {
public:
    InUseScan();
    ~InUseScan();
    InUseScan(const InUseScan&) = delete;
    InUseScan& operator=(const InUseScan&) = delete;

    struct Snapshot;

private:
    std::unique_ptr<Snapshot> snapshot_;
    Snapshot* outer_;
};

// The operations on names below (DeleteFile, DeleteOwnFile, MoveFile,
// CreateDirectory, RemoveDirectory) act inside the name's parent directory
// reached as File::Open reaches it: a link to a directory on the way that
// sits in a directory another user may write is refused (ERR_ACCESS_DENIED),
// so that nothing elsewhere is deleted, moved or made. A link at the name
// itself is what is deleted or moved, never its target.
//
// What is created or put in place (a file opened in a creating mode, the
// target of a move, copy or replace) takes the last name exactly as given
// (HostPathForNewName): a file whose name differs only in case is another
// file, never the one written over.

// ERR_ACCESS_DENIED for a directory or a file in use.
[[nodiscard]] bool DeleteFile(std::string_view path);
// DeleteFile without the in-use question, for files this run created
// (temporary files, its own copies): they cannot be the product's.
[[nodiscard]] bool DeleteOwnFile(std::string_view path);
// Fails with ERR_ALREADY_EXISTS when `to` exists, as the platform's
// MoveFile does. Succeeds for a file in use. A file moves to another file
// system as the platform moves one to another volume: copied (as CopyFile,
// flushed to disk), then deleted; a file that cannot be deleted (in use)
// stays where it was, without a copy, and the move fails.
[[nodiscard]] bool MoveFile(std::string_view from, std::string_view to);
// Copies content, permission bits (without set-user-ID and set-group-ID)
// and access and modification times, all set on the open destination before
// it is closed; a destination named .exe, .bat or .cmd also gets execute
// bits where it has read bits. The destination is opened as CreateNew (with
// failIfExists) or CreateTruncate, with their guarantees; a new one is
// made readable by its owner only until the copy is whole, so a private
// file is never readable by others on the way.
[[nodiscard]] bool CopyFile(std::string_view from, std::string_view to, bool failIfExists);
// CopyFile to a name that must not exist, keeping besides the owner, the
// group and the permission bits exactly (no execute bits added), the
// set-user-ID and set-group-ID bits only where the directory holding `to`
// belongs to root: a kept version that gives the file back as it was.
[[nodiscard]] bool CopyFileExactly(std::string_view from, std::string_view to);
// MoveFile for installing a file this run built: `from` first gets the
// permission bits a file newly created under the name `to` would get
// (execute bits for .exe, .bat and .cmd; less the umask), then is renamed;
// its content and times are kept. ERR_NOT_SAME_DEVICE when the two names
// lie on different file systems (nothing is moved: copy instead).
// ERR_ACCESS_DENIED, nothing changed, when `from` lies in a directory
// another user may write, has a second name (a hard link) or is not ours:
// its mode is never changed in place where it could be another file's.
[[nodiscard]] bool MoveFileAsNew(std::string_view from, std::string_view to);
// MoveFileAsNew onto a name that may exist: one rename replaces what is
// there, so the name holds either the old file or the whole new one at
// every moment. An existing `to` that is neither a regular file nor a
// symbolic link (replaced itself, never its target), or that another
// process holds, is refused with ERR_ACCESS_DENIED (as DeleteFile refuses
// it); ERR_NOT_SAME_DEVICE as MoveFileAsNew.
[[nodiscard]] bool ReplaceFileAsNew(std::string_view from, std::string_view to);
// ReplaceFileAsNew that keeps what `from` is: its own permission bits and
// owner, or, for a symbolic link, the link itself (a kept version going
// back under its name, a file or link built with its final mode).
[[nodiscard]] bool ReplaceFile(std::string_view from, std::string_view to);
// Gives `to` the access and modification times of `from`.
[[nodiscard]] bool CopyFileTimes(std::string_view from, std::string_view to);
// Writes everything of the file system holding `directory` that is not yet
// on stable storage (syncfs): one call makes every file written and every
// name changed there durable.
[[nodiscard]] bool SyncFileSystem(std::string_view directory);
// One level, with the permission bits `mode` less the umask (0700 for a
// directory only we may enter); ERR_ALREADY_EXISTS when it exists.
[[nodiscard]] bool CreateDirectory(std::string_view path, unsigned mode = 0755);
[[nodiscard]] bool RemoveDirectory(std::string_view path);
[[nodiscard]] bool SetCurrentDirectory(std::string_view path);
// The working directory as a host path.
std::string GetCurrentDirectory();
bool IsDirectory(std::string_view path);
// True when both names lead to one existing file (links followed), so that
// a copy of it onto itself, which would truncate it first, is not made.
bool IsSameFile(std::string_view a, std::string_view b);

// Creates a new directory `prefix` + six random characters inside `parent`,
// mode 0700, and checks that it is a directory we own that nobody else may
// enter; its host path, or empty with the last error set. The prefix is a
// plain name (ERR_INVALID_PARAMETER for an empty one, a separator, or more
// than 64 characters). Nobody else can plant anything in it, so files
// created inside are safe by construction.
std::string CreatePrivateDirectory(std::string_view parent, std::string_view prefix);

// Who owns a file or directory (the link itself, for a link).
struct FileOwner {
    std::uint32_t uid = 0;
    bool isRoot = false;
    bool isCurrentUser = false;   // the effective user of this process
    bool othersMayWrite = false;  // group- or other-writable
    bool isDirectory = false;     // a real directory, not a link to one
    std::uint32_t mode = 0;       // the permission bits (07777)
    // Root or we own it, and nobody else may write to it.
    bool Trusted() const { return (isRoot || isCurrentUser) && !othersMayWrite; }
};
// False with the last error set when the path cannot be examined.
[[nodiscard]] bool GetFileOwner(std::string_view path, FileOwner* owner);

// True when no user but root and us can replace the directory or any
// directory above it: each is a real directory owned by root or us, and
// writable by nobody else unless it is sticky (where others may add
// entries but not move ours). A private directory made inside such a
// directory stays where it was made.
bool IsSecureDirectoryChain(std::string_view path);

// Deletes the file at `path` only while that name still denotes the open
// `file`, so that a name another user has re-pointed in the meantime is not
// deleted in its place. No in-use check (the file is ours).
[[nodiscard]] bool DeleteFileIfSame(std::string_view path, const File& file);

}  // namespace platform
