// Files and directories. Paths are in either form (see paths.h). Every
// failing operation sets the last error (errors.h) and returns false, an
// unopened File or -1; none of them writes a log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

enum class OpenMode {
    Read,            // existing file, reading ("rb")
    ReadWrite,       // existing file, reading and writing ("r+b")
    CreateTruncate,  // create or truncate, reading and writing ("w+b")
    CreateNew,       // create, failing with ERR_FILE_EXISTS if it exists
    Append,          // create if absent, every write at the end ("ab")
};
// Opening an existing file in use (IsFileInUse) for ReadWrite,
// CreateTruncate or Append fails with ERR_SHARING_VIOLATION.

enum class SeekFrom { Begin, Current, End };

// An open file. Move-only; closes itself.
class File {
public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    static File Open(std::string_view path, OpenMode mode);

    bool IsOpen() const { return fd_ >= 0; }
    explicit operator bool() const { return IsOpen(); }

    // Bytes read, 0 at the end of the file or on error (last error set).
    std::size_t Read(void* buf, std::size_t size);
    // Writes all bytes or fails; a short write is retried.
    bool Write(const void* buf, std::size_t size);
    bool Write(std::string_view text) { return Write(text.data(), text.size()); }
    // One line as fgets reads it: up to maxChars - 1 characters, ending after
    // the first newline. False at the end of the file.
    bool ReadLine(std::string& line, std::size_t maxChars);
    bool Seek(std::int64_t offset, SeekFrom from);
    bool Rewind() { return Seek(0, SeekFrom::Begin); }
    std::int64_t Tell();
    std::int64_t Size();
    // Cuts the file to size bytes (or extends it with zeros); the position
    // stays where it was.
    bool Truncate(std::int64_t size);
    bool Flush();  // to stable storage
    void Close();

private:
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
// for writing (ReadWrite, CreateTruncate, Append fail with
// ERR_SHARING_VIOLATION) nor deleted (ERR_ACCESS_DENIED), but it can be
// renamed, as a loaded image can on the original platform.
bool IsFileInUse(std::string_view path);

// ERR_ACCESS_DENIED for a directory or a file in use.
bool DeleteFile(std::string_view path);
// Fails with ERR_ALREADY_EXISTS when `to` exists, as the original does.
// Succeeds for a file in use.
bool MoveFile(std::string_view from, std::string_view to);
// Copies content, permissions and modification time.
bool CopyFile(std::string_view from, std::string_view to, bool failIfExists);
// One level; ERR_ALREADY_EXISTS when it exists.
bool CreateDirectory(std::string_view path);
bool RemoveDirectory(std::string_view path);
bool SetCurrentDirectory(std::string_view path);
// The working directory as a host path.
std::string GetCurrentDirectory();
bool IsDirectory(std::string_view path);

}  // namespace platform
