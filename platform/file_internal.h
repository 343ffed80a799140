// What files.cpp shares with the rest of platform/: the checked open of a
// regular file, a name's directory, and the in-use question. Not for the core.
#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace platform {

// Opens `name` inside the directory dirFd as a regular file only. It is
// opened non-blocking, so a FIFO or device at the name cannot hang us, and
// refused with ERR_ACCESS_DENIED unless fstat shows a regular file (for
// which non-blocking changes nothing). Fills *st. -1 with the last error set; a missing
// name is ERR_FILE_NOT_FOUND, a link refused by O_NOFOLLOW ERR_ACCESS_DENIED.
// The working directory the process changed to (a host path), kept so that
// relative names resolve without asking the kernel; SetCurrentDirectory
// notes each change. CurrentWorkingDirectory reads it (from the kernel the
// first time).
void NoteWorkingDirectory(std::string host);
std::string CurrentWorkingDirectory();

// The directory part of a host path: "." for a bare name, "/" at the root.
std::string ParentDirectory(const std::string& host);

// Someone other than root and us may change what a name in this directory
// points to: it is another user's, or group- or other-writable.
bool OthersMayWrite(const struct stat& dir);

// Opens the directory `dir` (a host path) with O_PATH one component at a
// time: a link on the way that sits in a directory another user may write
// is refused (ERR_ACCESS_DENIED). -1 with the last error set.
int OpenDirectoryChecked(const std::string& dir);

// A name and the directory that holds it, opened with OpenDirectoryChecked,
// for the operations on names (delete, rename, make and remove a
// directory, read or set a mode, make a link): a link that another user
// planted on the way is never followed to act on a name elsewhere.
class Parent {
public:
    explicit Parent(const std::string& host);
    ~Parent();
    Parent(const Parent&) = delete;
    Parent& operator=(const Parent&) = delete;

    // False, with the last error set, when the directory could not be had.
    bool IsOpen() const { return fd_ >= 0; }
    // The root, "." and ".." are no names of their own.
    bool IsName() const { return name_ != "." && name_ != ".." && name_ != "/"; }
    int fd() const { return fd_; }
    const char* name() const { return name_.c_str(); }

private:
    int fd_ = -1;
    std::string name_;
};

// Gives the open file fd the owner, group and permission bits (07777)
// given (kKeepOwner leaves one as it is): the owner first, since a change of owner clears the set-id bits.
// Where the process may not give the file away (EPERM), it stays ours and
// loses its set-id bits. False with the last error set.
bool ApplyOwnerAndPermissions(int fd, std::uint32_t uid, std::uint32_t gid, unsigned permissions);

int OpenRegularAt(int dirFd, const char* name, int flags, mode_t mode, struct stat* st);

// Puts a new, empty regular file (mode `mode`, less the umask) at `name`
// inside dirFd without opening what is there: it is created under a
// temporary name beside it (O_EXCL, never through a link) and renamed over
// the name, so that a hard link or another user's file at the name keeps
// its content and mode. Open for reading and writing; fills *st. -1 with
// the last error set, nothing left behind.
int ReplaceWithNewAt(int dirFd, const char* name, mode_t mode, struct stat* st);

// Whether a process other than ours holds the file (st from stat or fstat
// of it, host its host path) open or mapped: answered by the innermost
// InUseScan, else by one live walk of /proc.
bool OtherProcessHolds(const struct stat& file, const std::string& host);

}  // namespace platform
