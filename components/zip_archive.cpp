/*
 * Extracts a zip archive into the working directory through minizip, which reads the archive
 * through platform::File callbacks. OpenZipArchive hands minizip those stream callbacks.
 * ExtractZipArchive first checks the sizes the entries declare against free disk space, then walks
 * the entries in order, checking each name with SplitEntryName and creating its file or
 * directories through an ExtractionRoot opened on the working directory. An entry that is refused
 * or cannot be written marks the extraction incomplete without stopping the walk, while a minizip
 * error ends it. IsEmptyZipArchive separately recognises a file that is only an
 * end-of-central-directory record.
 */
#include "components/zip_archive.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/format.h"
#include "components/component_common.h"
#include "log/upgrade_log.h"
#include "package/archive_names.h"
#include "platform/extraction_root.h"
#include "platform/files.h"
#include "platform/process.h"

namespace {

constexpr std::size_t kCopyBufferSize = 16384;
// General purpose flag bit 11 of the zip format: the entry name is UTF-8; without it the name is
// decoded from code page 437.
constexpr unsigned kZipUtf8Flag = 0x800;
// Upper byte of the zip "version made by" field; only for this host value are the high 16 bits of
// the external attributes read as a Unix mode.
constexpr unsigned kMadeOnUnix = 3;

// minizip reads the archive through these, so that the archive is opened
// like every other file of the run (path forms, checks).
struct ZipStream {
    platform::File file;
    // Set by ReadStream on a short read that stops before the end of the file, and reported to
    // minizip through StreamError.
    bool failed = false;
};

// Any write mode is refused, since the archive is only read. The ZipStream is heap-allocated and
// belongs to minizip until CloseStream deletes it.
voidpf OpenStream(voidpf, const void* path, int mode) {
    if (!path || (mode & ZLIB_FILEFUNC_MODE_WRITE))
        return nullptr;
    platform::File file = platform::File::Open(static_cast<const char*>(path), platform::OpenMode::Read);
    if (!file)
        return nullptr;
    return new ZipStream{std::move(file)};
}

uLong ReadStream(voidpf, voidpf stream, void* buffer, uLong size) {
    auto* zip = static_cast<ZipStream*>(stream);
    const std::size_t read = zip->file.Read(buffer, size);
    // A short read at the end of the file is not a failure. For example, with a 1000-byte file
    // read from offset 990 with 20 bytes asked, 10 come back and Tell equals Size, so failed stays
    // false.
    if (read < size && zip->file.Tell() < zip->file.Size())
        zip->failed = true;
    return static_cast<uLong>(read);
}

uLong WriteStream(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T TellStream(voidpf, voidpf stream) {
    const std::int64_t at = static_cast<ZipStream*>(stream)->file.Tell();
    // A negative position from Tell is passed on as the largest ZPOS64_T rather than cast to a
    // small number.
    return at < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(at);
}

long SeekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* zip = static_cast<ZipStream*>(stream);
    // An offset above the int64 maximum would turn negative in the cast below, so it is refused.
    if (offset > static_cast<ZPOS64_T>(std::numeric_limits<std::int64_t>::max()))
        return -1;
    // Any origin other than current or end is taken as the beginning.
    platform::SeekFrom from = origin == ZLIB_FILEFUNC_SEEK_CUR   ? platform::SeekFrom::Current
                              : origin == ZLIB_FILEFUNC_SEEK_END ? platform::SeekFrom::End
                                                                 : platform::SeekFrom::Begin;
    return zip->file.Seek(static_cast<std::int64_t>(offset), from) ? 0 : -1;
}

int CloseStream(voidpf, voidpf stream) {
    delete static_cast<ZipStream*>(stream);
    return 0;
}

int StreamError(voidpf, voidpf stream) { return static_cast<ZipStream*>(stream)->failed ? 1 : 0; }

// A name as it may appear in a log line: control characters shown as '?'.
std::string Printable(std::string_view name) {
    // At most 300 bytes are kept, so a long name cannot flood the log.
    std::string shown(name.substr(0, 300));
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return shown;
}

struct Extraction {
    platform::ExtractionRoot root;
    bool withoutPath = false;
    bool overwrite = true;
    const char* password = nullptr;
    bool incomplete = false;  // an entry was refused or could not be written
};

// minizip is asked twice: first for the name's length, then with a buffer one byte longer. The
// string is built from size_filename, so the extra zero byte is not part of it.
std::string EntryName(unzFile zip, unz_file_info64* info, int* err) {
    *err = unzGetCurrentFileInfo64(zip, info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (*err != UNZ_OK)
        return {};
    std::vector<char> raw(info->size_filename + 1, '\0');
    *err = unzGetCurrentFileInfo64(zip, info, raw.data(), static_cast<uLong>(raw.size()), nullptr, 0, nullptr, 0);
    std::string name(raw.data(), info->size_filename);
    return (info->flag & kZipUtf8Flag) ? name : package::DecodeCp437(name);
}

unsigned ModeOf(const unz_file_info64& info) {
    const bool unixMode = (info.version >> 8) == kMadeOnUnix;
    // For example, an entry made on Unix with mode 0750 has execute bits, so it gets 0755. An
    // entry from any other host gets 0644, whatever its attributes say.
    return unixMode && ((info.external_fa >> 16) & 0111) ? 0755 : 0644;
}

// Copies the open entry into out; 0, or the error that ended the copy.
int CopyEntry(unzFile zip, const unz_file_info64& info, platform::File* out, const std::string& shown) {
    std::vector<char> buffer(kCopyBufferSize);
    std::uint64_t total = 0;
    for (;;) {
        const int read = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (read < 0) {
            LogLine(Format("error %d with zipfile in unzReadCurrentFile", read), 1);
            return read;
        }
        if (read == 0)
            break;
        total += static_cast<std::uint64_t>(read);
        // The check comes before the write, so an entry that lies about its size never gets more
        // than its declared bytes onto disk. For example, with 10000 declared and a first read of
        // 16384, nothing is written.
        if (total > info.uncompressed_size) {
            LogLine(Format("error: %s holds more than the %llu bytes its entry declares", shown.c_str(),
                           static_cast<unsigned long long>(info.uncompressed_size)),
                    1);
            return -1;
        }
        if (!out->Write(buffer.data(), static_cast<std::size_t>(read))) {
            LogLine("error in writing extracted file", 1);
            return -1;
        }
    }
    // A short entry fails as well, so the file must match its declared size exactly.
    if (total != info.uncompressed_size) {
        LogLine(Format("error: %s holds %llu bytes, its entry declares %llu", shown.c_str(),
                       static_cast<unsigned long long>(total), static_cast<unsigned long long>(info.uncompressed_size)),
                1);
        return -1;
    }
    return 0;
}

int ExtractFile(unzFile zip, const unz_file_info64& info, const package::EntryPath& path, Extraction& x,
                const std::string& shown) {
    // password may be null, for an archive without encryption.
    int err = unzOpenCurrentFilePassword(zip, x.password);
    if (err != UNZ_OK) {
        LogLine(Format("error %d with zipfile in unzOpenCurrentFilePassword", err), 1);
        return err;
    }
    const std::vector<std::string> components =
        x.withoutPath ? std::vector<std::string>{path.components.back()} : path.components;
    int result = 0;
    // When overwriting is off, an existing file is kept and only logged. This does not mark the
    // extraction incomplete.
    if (!x.overwrite && platform::File::Open(JoinEntryPath(package::EntryPath{components, false}),
                                             platform::OpenMode::Read)) {
        LogLine(Format("The file %s exists; it is not overwritten.", shown.c_str()), 1);
    } else if (platform::File out = x.root.CreateFile(components, ModeOf(info)); !out) {
        LogLine(Format("error opening %s", shown.c_str()), 1);
        x.incomplete = true;
    } else {
        result = CopyEntry(zip, info, &out, shown);
    }
    // The entry is closed on every path, including after a failed copy. A close error such as a
    // CRC mismatch becomes the result only when the copy itself succeeded.
    err = unzCloseCurrentFile(zip);
    if (err != UNZ_OK) {
        // UNZ_CRCERROR: the data read does not have the entry's checksum.
        LogLine(Format("error %d with zipfile in unzCloseCurrentFile", err), 1);
        if (result == 0)
            result = err;
    }
    return result;
}

int ExtractCurrentEntry(unzFile zip, Extraction& x) {
    unz_file_info64 info;
    int err = UNZ_OK;
    const std::string name = EntryName(zip, &info, &err);
    if (err != UNZ_OK) {
        LogLine(Format("error %d with zipfile in unzGetCurrentFileInfo", err), 1);
        return err;
    }
    const std::string shown = Printable(name);
    package::EntryPath path;
    if (package::EntryNameFault fault = package::SplitEntryName(name, &path); fault != package::EntryNameFault::None) {
        LogLine(Format("Refused zip entry \"%s\": %s; nothing is written for it.", shown.c_str(),
                       package::DescribeEntryNameFault(fault)),
                1);
        // A refused name marks the extraction incomplete but returns UNZ_OK, so the remaining
        // entries are still extracted.
        x.incomplete = true;
        return UNZ_OK;
    }
    if (path.isDirectory) {
        // Without paths, directory entries create nothing, because every file is written by its
        // last component alone.
        if (x.withoutPath)
            return UNZ_OK;
        LogLine(Format("creating directory: %s", shown.c_str()), 1);
        if (!x.root.MakeDirectories(path.components)) {
            LogLine(Format("error creating directory %s", shown.c_str()), 1);
            x.incomplete = true;
        }
        return UNZ_OK;
    }
    return ExtractFile(zip, info, path, x, shown);
}

// The sum of the sizes the entries declare, read from the central
// directory; UNZ_OK or the error that stopped the reading.
int DeclaredSize(unzFile zip, ZPOS64_T entries, std::uint64_t* declared) {
    *declared = 0;
    // This walk leaves minizip on the last entry, which is why ExtractZipArchive goes back to the
    // first before extracting.
    int err = unzGoToFirstFile(zip);
    for (ZPOS64_T i = 0; err == UNZ_OK && i < entries; ++i) {
        unz_file_info64 info;
        err = unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0);
        if (err != UNZ_OK)
            break;
        // Saturates: no sum of 64-bit sizes may wrap round to look small.
        *declared += std::min<std::uint64_t>(info.uncompressed_size, UINT64_MAX - *declared);
        // There is no step past the last entry, so the loop ends with UNZ_OK rather than the
        // end-of-list code.
        if (i + 1 < entries)
            err = unzGoToNextFile(zip);
    }
    return err;
}

}  // namespace

unzFile OpenZipArchive(std::string_view path) {
    zlib_filefunc64_def io{};
    io.zopen64_file = OpenStream;
    io.zread_file = ReadStream;
    io.zwrite_file = WriteStream;
    io.ztell64_file = TellStream;
    io.zseek64_file = SeekStream;
    io.zclose_file = CloseStream;
    io.zerror_file = StreamError;
    const std::string name(path);
    return unzOpen2_64(name.c_str(), &io);
}

bool IsEmptyZipArchive(std::string_view path) {
    constexpr std::size_t kEndRecord = 22;
    constexpr std::size_t kMaxComment = 0xFFFF;
    platform::File file = platform::File::Open(path, platform::OpenMode::Read);
    const std::int64_t size = file ? file.Size() : -1;
    // The record alone is 22 bytes and its comment at most 65535, so any size outside that range
    // cannot be a bare record that starts at offset 0.
    if (size < static_cast<std::int64_t>(kEndRecord) || size > static_cast<std::int64_t>(kEndRecord + kMaxComment))
        return false;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (file.Read(bytes.data(), bytes.size()) != bytes.size() || bytes.compare(0, 4, "PK\x05\x06") != 0)
        return false;
    auto word = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    };
    // No entries, no central directory, and the comment is the rest of the file.
    return word(8) == 0 && word(10) == 0 && word(12) == 0 && word(14) == 0 &&
           word(20) == bytes.size() - kEndRecord;
}

int ExtractZipArchive(unzFile zip, int withoutPath, int overwrite, const char* password) {
    unz_global_info64 global;
    int err = unzGetGlobalInfo64(zip, &global);
    if (err != UNZ_OK) {
        LogLine(Format("error %d with zipfile in unzGetGlobalInfo ", err), 1);
        return err;
    }
    // An archive without entries succeeds before the root is opened or disk space is checked.
    if (global.number_entry == 0)
        return 0;
    Extraction x;
    x.withoutPath = withoutPath != 0;
    x.overwrite = overwrite != 0;
    x.password = password;
    x.root = platform::ExtractionRoot::Open(".");
    if (!x.root) {
        LogLine(Format("The working directory %s cannot be extracted into (%ld).",
                       platform::GetCurrentDirectory().c_str(), components::LastError()),
                1);
        return -1;
    }
    // What the entries declare must fit before anything is written: a zip of
    // a megabyte can declare gigabytes. (No entry is written longer than it
    // declares: CopyEntry stops it.)
    std::uint64_t declared = 0, available = 0;
    if ((err = DeclaredSize(zip, global.number_entry, &declared)) != UNZ_OK) {
        LogLine(Format("error %d with zipfile in unzGetCurrentFileInfo", err), 1);
        return err;
    }
    // If free space cannot be read, that also stops the extraction before any file is written.
    if (!platform::GetDiskFreeSpaceEx(".", &available) || declared > available) {
        LogLine(Format("The archive's files need %llu bytes, but %s has %llu free (%ld); nothing is extracted.",
                       static_cast<unsigned long long>(declared), platform::GetCurrentDirectory().c_str(),
                       static_cast<unsigned long long>(available), components::LastError()),
                1);
        return -1;
    }
    int result = unzGoToFirstFile(zip);
    for (ZPOS64_T i = 0; result == UNZ_OK && i < global.number_entry; ++i) {
        result = ExtractCurrentEntry(zip, x);
        // The loop stops on the last entry without calling unzGoToNextFile, which would report the
        // end of the list as an error.
        if (result != UNZ_OK || i + 1 == global.number_entry)
            break;
        if ((err = unzGoToNextFile(zip)) != UNZ_OK) {
            LogLine(Format("error %d with zipfile in unzGoToNextFile", err), 1);
            result = err;
        }
    }
    // A minizip error code takes precedence. Otherwise the result is -1 if any entry was refused
    // or unwritten, else 0.
    return result != UNZ_OK ? result : (x.incomplete ? -1 : 0);
}
