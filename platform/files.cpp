#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/syscalls.h"

namespace platform {
namespace {

constexpr std::size_t kLineBufferSize = 4096;

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && EqualsNoCase(s.substr(s.size() - suffix.size()), suffix);
}

// Programs of the original platform are known by their extension.
mode_t CreationMode(std::string_view path) {
    if (EndsWithNoCase(path, ".exe") || EndsWithNoCase(path, ".bat") || EndsWithNoCase(path, ".cmd"))
        return 0755;
    return 0644;
}

std::string ParentDirectory(const std::string& host) {
    std::size_t slash = host.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : host.substr(0, slash);
}

// A directory that others may write to is where a planted link could
// redirect a file we create.
bool OthersMayWrite(const std::string& dir) {
    struct stat st;
    return Sys().stat(dir.c_str(), &st) == 0 && (st.st_mode & (S_IWOTH | S_IWGRP)) != 0;
}

// The original platform says "path not found" when a directory on the way
// is missing, and "file not found" only for the last component.
void SetErrorForPath(int err, const std::string& host) {
    if (err == ENOENT) {
        struct stat st;
        if (Sys().stat(ParentDirectory(host).c_str(), &st) != 0) {
            SetLastError(ERR_PATH_NOT_FOUND);
            return;
        }
    }
    SetLastError(ErrorFromErrno(err));
}

// Whether /proc/<pid>/maps maps the file: by device and inode, or by path
// (a layered file system may show the lower file's device in maps). Lines
// are only parsed where the inode's digits or the path occur.
bool MapsFile(const std::string& procDir, const struct stat& file, const std::string& realPath) {
    File maps = File::Open(procDir + "/maps", OpenMode::Read);
    if (!maps)
        return false;
    std::string text, chunk(1 << 16, '\0');
    while (std::size_t n = maps.Read(chunk.data(), chunk.size()))
        text.append(chunk, 0, n);
    // Built by appending: GCC 12 misreads "literal" + std::string as an
    // overlapping copy at -O3 (-Wrestrict).
    std::string inodeText(1, ' ');
    inodeText += std::to_string(file.st_ino);
    inodeText += ' ';
    for (const std::string* needle : {static_cast<const std::string*>(&inodeText), &realPath}) {
        if (needle->empty())
            continue;
        for (std::size_t hit = text.find(*needle); hit != std::string::npos; hit = text.find(*needle, hit + 1)) {
            std::size_t begin = text.rfind('\n', hit);
            begin = begin == std::string::npos ? 0 : begin + 1;
            std::size_t end = text.find('\n', hit);
            std::string line = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
            // address perms offset major:minor inode path
            unsigned devMajor = 0, devMinor = 0;
            unsigned long long inode = 0;
            int pathStart = 0;
            if (std::sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu %n", &devMajor, &devMinor, &inode, &pathStart) < 3 ||
                inode == 0)
                continue;
            if (devMajor == major(file.st_dev) && devMinor == minor(file.st_dev) && inode == file.st_ino)
                return true;
            if (pathStart > 0 && std::string_view(line).substr(static_cast<std::size_t>(pathStart)) == realPath)
                return true;
        }
    }
    return false;
}

bool IsAllDigits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Another process that holds the file open or mapped. Processes that /proc
// does not show us (other users') cannot be seen and do not count.
bool OtherProcessHolds(const std::string& host) {
    struct stat file;
    if (Sys().stat(host.c_str(), &file) != 0 || !S_ISREG(file.st_mode))
        return false;
    char* real = realpath(host.c_str(), nullptr);
    std::string realPath = real ? real : "";
    std::free(real);
    std::string self = std::to_string(getpid());
    DIR* proc = Sys().opendir("/proc");
    if (!proc)
        return false;
    bool held = false;
    while (!held) {
        dirent* p = readdir(proc);
        if (!p)
            break;
        std::string_view pid = p->d_name;
        if (!IsAllDigits(pid) || pid == self)
            continue;
        std::string procDir = "/proc/" + std::string(pid);
        if (DIR* fds = Sys().opendir((procDir + "/fd").c_str())) {
            while (dirent* f = readdir(fds)) {
                struct stat st;
                std::string link = procDir + "/fd/" + f->d_name;
                if (IsAllDigits(f->d_name) && Sys().stat(link.c_str(), &st) == 0 && st.st_dev == file.st_dev &&
                    st.st_ino == file.st_ino) {
                    held = true;
                    break;
                }
            }
            closedir(fds);
        }
        held = held || MapsFile(procDir, file, realPath);
    }
    closedir(proc);
    return held;
}

}  // namespace

bool IsFileInUse(std::string_view path) { return OtherProcessHolds(HostPath(path)); }

File::~File() { Close(); }

File::File(File&& other) noexcept
    : fd_(other.fd_), append_(other.append_), buffer_(std::move(other.buffer_)), bufferPos_(other.bufferPos_) {
    other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        append_ = other.append_;
        buffer_ = std::move(other.buffer_);
        bufferPos_ = other.bufferPos_;
        other.fd_ = -1;
    }
    return *this;
}

File File::Open(std::string_view path, OpenMode mode) {
    std::string host = HostPath(path);
    int flags = O_CLOEXEC;
    switch (mode) {
    case OpenMode::Read: flags |= O_RDONLY; break;
    case OpenMode::ReadWrite: flags |= O_RDWR; break;
    case OpenMode::CreateTruncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case OpenMode::CreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    case OpenMode::Append: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
    }
    if ((flags & O_CREAT) && OthersMayWrite(ParentDirectory(host)))
        flags |= O_NOFOLLOW;
    if (mode != OpenMode::Read && mode != OpenMode::CreateNew && OtherProcessHolds(host)) {
        SetLastError(ERR_SHARING_VIOLATION);
        return File();
    }
    int fd = Sys().open(host.c_str(), flags, CreationMode(path));
    if (fd < 0) {
        SetErrorForPath(errno, host);
        return File();
    }
    struct stat st;
    if (Sys().fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        Sys().close(fd);
        SetLastError(ERR_ACCESS_DENIED);
        return File();
    }
    return File(fd, mode == OpenMode::Append);
}

void File::DropBuffer() {
    if (bufferPos_ < buffer_.size())
        Sys().lseek(fd_, -static_cast<off_t>(buffer_.size() - bufferPos_), SEEK_CUR);
    buffer_.clear();
    bufferPos_ = 0;
}

std::size_t File::Read(void* buf, std::size_t size) {
    if (fd_ < 0)
        return 0;
    DropBuffer();
    std::size_t done = 0;
    auto* out = static_cast<char*>(buf);
    while (done < size) {
        ssize_t n = Sys().read(fd_, out + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastError(ErrorFromErrno(errno));
            break;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool File::Write(const void* buf, std::size_t size) {
    if (fd_ < 0) {
        SetLastError(ERR_INVALID_PARAMETER);
        return false;
    }
    DropBuffer();
    const auto* in = static_cast<const char*>(buf);
    while (size > 0) {
        ssize_t n = Sys().write(fd_, in, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastError(ErrorFromErrno(errno));
            return false;
        }
        if (n == 0) {
            SetLastError(ERR_DISK_FULL);
            return false;
        }
        in += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool File::FillBuffer() {
    buffer_.resize(kLineBufferSize);
    bufferPos_ = 0;
    ssize_t n;
    do
        n = Sys().read(fd_, buffer_.data(), buffer_.size());
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        if (n < 0)
            SetLastError(ErrorFromErrno(errno));
        buffer_.clear();
        return false;
    }
    buffer_.resize(static_cast<std::size_t>(n));
    return true;
}

bool File::ReadLine(std::string& line, std::size_t maxChars) {
    line.clear();
    if (fd_ < 0 || maxChars < 2)
        return false;
    while (line.size() < maxChars - 1) {
        if (bufferPos_ >= buffer_.size() && !FillBuffer())
            break;
        char c = buffer_[bufferPos_++];
        line += c;
        if (c == '\n')
            break;
    }
    return !line.empty();
}

bool File::Seek(std::int64_t offset, SeekFrom from) {
    if (fd_ < 0)
        return false;
    DropBuffer();
    int whence = from == SeekFrom::Begin ? SEEK_SET : from == SeekFrom::Current ? SEEK_CUR : SEEK_END;
    if (Sys().lseek(fd_, offset, whence) < 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    return true;
}

std::int64_t File::Tell() {
    if (fd_ < 0)
        return -1;
    off_t pos = Sys().lseek(fd_, 0, SEEK_CUR);
    if (pos < 0)
        return -1;
    return pos - static_cast<off_t>(buffer_.size() - bufferPos_);
}

std::int64_t File::Size() {
    struct stat st;
    if (fd_ < 0 || Sys().fstat(fd_, &st) != 0)
        return -1;
    return st.st_size;
}

bool File::Truncate(std::int64_t size) {
    if (fd_ < 0 || size < 0) {
        SetLastError(ERR_INVALID_PARAMETER);
        return false;
    }
    DropBuffer();
    int rc;
    do
        rc = ::ftruncate(fd_, static_cast<off_t>(size));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    return true;
}

bool File::Flush() {
    if (fd_ < 0)
        return false;
    if (Sys().fsync(fd_) != 0 && errno != EINVAL) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    return true;
}

void File::Close() {
    if (fd_ >= 0)
        Sys().close(fd_);
    fd_ = -1;
    buffer_.clear();
    bufferPos_ = 0;
}

bool DeleteFile(std::string_view path) {
    std::string host = HostPath(path);
    struct stat st;
    if (Sys().lstat(host.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || OtherProcessHolds(host))) {
        SetLastError(ERR_ACCESS_DENIED);
        return false;
    }
    if (Sys().unlink(host.c_str()) != 0) {
        SetErrorForPath(errno, host);
        return false;
    }
    return true;
}

bool MoveFile(std::string_view from, std::string_view to) {
    std::string src = HostPath(from);
    std::string dst = HostPath(to);
    struct stat st;
    if (Sys().lstat(src.c_str(), &st) != 0) {
        SetErrorForPath(errno, src);
        return false;
    }
    if (Sys().lstat(dst.c_str(), &st) == 0) {
        SetLastError(ERR_ALREADY_EXISTS);
        return false;
    }
    if (Sys().rename(src.c_str(), dst.c_str()) != 0) {
        SetErrorForPath(errno, dst);
        return false;
    }
    return true;
}

bool CopyFile(std::string_view from, std::string_view to, bool failIfExists) {
    File in = File::Open(from, OpenMode::Read);
    if (!in)
        return false;
    File out = File::Open(to, failIfExists ? OpenMode::CreateNew : OpenMode::CreateTruncate);
    if (!out)
        return false;
    std::vector<char> buf(1 << 16);
    for (;;) {
        std::uint32_t before = GetLastError();
        SetLastError(ERR_SUCCESS);
        std::size_t n = in.Read(buf.data(), buf.size());
        if (n == 0) {
            if (GetLastError() != ERR_SUCCESS)
                return false;
            SetLastError(before);
            break;
        }
        if (!out.Write(buf.data(), n))
            return false;
    }
    out.Close();
    std::string src = HostPath(from);
    std::string dst = HostPath(to);
    struct stat st;
    if (Sys().stat(src.c_str(), &st) == 0) {
        chmod(dst.c_str(), st.st_mode & 07777);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        utimensat(AT_FDCWD, dst.c_str(), times, 0);
    }
    return true;
}

bool CreateDirectory(std::string_view path) {
    std::string host = HostPath(path);
    if (Sys().mkdir(host.c_str(), 0755) != 0) {
        if (errno == EEXIST)
            SetLastError(ERR_ALREADY_EXISTS);
        else
            SetErrorForPath(errno, host);
        return false;
    }
    return true;
}

bool RemoveDirectory(std::string_view path) {
    std::string host = HostPath(path);
    if (Sys().rmdir(host.c_str()) != 0) {
        SetErrorForPath(errno, host);
        return false;
    }
    return true;
}

bool SetCurrentDirectory(std::string_view path) {
    std::string host = HostPath(path);
    if (Sys().chdir(host.c_str()) != 0) {
        SetErrorForPath(errno, host);
        return false;
    }
    return true;
}

std::string GetCurrentDirectory() {
    std::vector<char> buf(4096);
    while (!getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE) {
            SetLastError(ErrorFromErrno(errno));
            return std::string();
        }
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

bool IsDirectory(std::string_view path) {
    struct stat st;
    return Sys().stat(HostPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace platform
