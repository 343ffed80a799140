/*
 * Turns a component tree into the bytes of its payload: for Hts a zip written with minizip, for
 * Dojo, Osgi and CkEditor a cabinet made by cabarc::CreateCabinet, and for Jvm a tree diff from
 * MakeTreeDiff. The zip and the cabinet are first written into a ScratchFile, read back whole into
 * the output, and their directory removed when the ScratchFile goes. ListTree checks every tree
 * first and lists it in name order, refusing symbolic links and anything that is neither a
 * directory nor a regular file.
 */
#include "tools/mkfix/component_payload.h"

#include <minizip/zip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "tools/cabarc/cabinet.h"
#include "tools/mkfix/resource_writer.h"
#include "tools/mkfix/tree_diff.h"

namespace fs = std::filesystem;

namespace mkfix {
namespace {

struct TreeItem {
    std::string name;  // '/'-separated, relative to the tree
    // The path as the iterator gave it, used to read the file's bytes, time and mode.
    fs::path path;
    bool directory = false;
};

// The tree's entries in name order, so that packages are repeatable.
bool ListTree(const fs::path& tree, std::vector<TreeItem>* items, std::string* message) {
    // Every filesystem call reports through ec, so a failure ends the walk or the check with a
    // message instead of throwing.
    std::error_code ec;
    if (!fs::is_directory(tree, ec)) {
        *message = "component tree " + tree.string() + " is not a directory";
        return false;
    }
    for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path rel = it->path().lexically_relative(tree);
        // Tested before is_directory, which would follow the link; the iterator itself does not
        // descend through directory links by default.
        if (it->is_symlink(ec)) {
            *message = "component tree " + tree.string() + " holds a symbolic link: " + rel.generic_string();
            return false;
        }
        const bool directory = it->is_directory(ec);
        if (!directory && !it->is_regular_file(ec)) {
            *message = "component tree " + tree.string() + " holds something that is no file: " + rel.generic_string();
            return false;
        }
        // Directories are listed too, so the zip gets an entry for each, empty ones included.
        items->push_back({rel.generic_string(), it->path(), directory});
    }
    if (ec) {
        *message = "cannot read component tree " + tree.string() + ": " + ec.message();
        return false;
    }
    // Names compare bytewise in '/'-separated form, so "a/b" sorts before "a0", since '/' sorts
    // below '0'.
    std::sort(items->begin(), items->end(), [](const TreeItem& a, const TreeItem& b) { return a.name < b.name; });
    return true;
}

tm_zip ZipTime(const fs::path& path) {
    std::error_code ec;
    const auto written = fs::last_write_time(path, ec);
    // A time that cannot be read becomes 0, the epoch, which the year check below then replaces.
    std::time_t seconds = ec ? 0
                             : static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                            std::chrono::file_clock::to_sys(written).time_since_epoch())
                                                            .count());
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // tm_year counts from 1900, so below 80 means before 1980, the earliest year a zip date holds;
    // such times become midnight, 1 January 1980.
    if (utc.tm_year < 80)
        return {0, 0, 0, 1, 0, 1980};
    return {static_cast<uInt>(utc.tm_sec), static_cast<uInt>(utc.tm_min),  static_cast<uInt>(utc.tm_hour),
            static_cast<uInt>(utc.tm_mday), static_cast<uInt>(utc.tm_mon), static_cast<uInt>(utc.tm_year + 1900)};
}

bool ReadBytes(const fs::path& path, std::vector<std::uint8_t>* out, std::string* message) {
    auto bytes = ReadWholeFile(path.string(), message);
    if (!bytes)
        return false;
    *out = std::move(*bytes);
    return true;
}

// Where an archive is written before it is read back: a file in a private
// directory of its own (mode 0700), so that nothing another user planted
// in the shared temporary directory can receive it. Removed on destruction.
class ScratchFile {
public:
    explicit ScratchFile(const char* name) {
        std::string pattern = (fs::temp_directory_path() / "mkfix-payload-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place and creates the directory; on failure dir_ stays
        // empty and the object tests false.
        if (mkdtemp(pattern.data())) {
            dir_ = pattern;
            path_ = dir_ / name;
        }
    }
    ~ScratchFile() {
        std::error_code ec;
        // Errors are dropped: a destructor has nowhere to report them.
        if (!dir_.empty())
            fs::remove_all(dir_, ec);
    }
    // False when no private directory could be made.
    explicit operator bool() const { return !dir_.empty(); }
    const fs::path& path() const { return path_; }

private:
    fs::path dir_, path_;
};

bool AddZipItem(zipFile zip, const TreeItem& item, std::string* message) {
    zip_fileinfo info{};
    info.tmz_date = ZipTime(item.path);
    std::error_code ec;
    // status follows links, but ListTree has already refused them; only the permission bits are
    // kept.
    const auto perms = static_cast<unsigned long>(fs::status(item.path, ec).permissions()) & 0777;
    // The Unix file type and mode go in the upper 16 bits and 0x10 in the low bits for a
    // directory: a 0755 directory gives (0040755 << 16) | 0x10.
    info.external_fa = ((item.directory ? 0040000ul : 0100000ul) | perms) << 16 | (item.directory ? 0x10 : 0);
    // A zip directory entry is named with a trailing slash.
    const std::string name = item.directory ? item.name + "/" : item.name;
    constexpr uLong kMadeOnUnix = 3 << 8;
    // Directories are stored with method 0 and level 0; files are raw-deflated at level 9; the
    // final 1 asks minizip for zip64 records.
    if (zipOpenNewFileInZip4_64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                item.directory ? 0 : Z_DEFLATED, item.directory ? 0 : 9, 0, -MAX_WBITS, 8,
                                Z_DEFAULT_STRATEGY, nullptr, 0, kMadeOnUnix, 0, 1) != ZIP_OK) {
        *message = "cannot add " + name + " to the zip archive";
        return false;
    }
    if (!item.directory) {
        std::vector<std::uint8_t> bytes;
        if (!ReadBytes(item.path, &bytes, message))
            return false;
        // The whole file is read first, then written in 1 MiB pieces, since zipWriteInFileInZip
        // takes an unsigned count.
        constexpr std::size_t kChunk = 1 << 20;
        for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
            const auto n = static_cast<unsigned>(std::min(kChunk, bytes.size() - at));
            if (zipWriteInFileInZip(zip, bytes.data() + at, n) != ZIP_OK) {
                *message = "cannot write " + name + " into the zip archive";
                return false;
            }
        }
    }
    // Every entry opened above is closed here, directories included, so a failure is reported with
    // this entry's name.
    if (zipCloseFileInZip(zip) != ZIP_OK) {
        *message = "cannot finish " + name + " in the zip archive";
        return false;
    }
    return true;
}

bool BuildCabinet(const fs::path& tree, std::vector<std::uint8_t>* out, std::string* message) {
    std::vector<TreeItem> items;
    if (!ListTree(tree, &items, message))  // the same checks as for a zip
        return false;
    ScratchFile archive("payload.cab");
    if (!archive) {
        *message = "cannot make a temporary directory for the cabinet of " + tree.string();
        return false;
    }
    const std::string all[] = {"*"};
    // One pattern matching everything, with recursion on, packs the whole tree; on failure the
    // cabinet's own message is kept behind a prefix naming the tree.
    if (!cabarc::CreateCabinet(tree.string(), all, archive.path().string(), true, message)) {
        *message = "cannot pack " + tree.string() + " into a cabinet: " + *message;
        return false;
    }
    return ReadBytes(archive.path(), out, message);
}

}  // namespace

std::optional<ComponentKind> ComponentKindNamed(std::string_view name) {
    // Names are matched exactly and with case; anything else yields nullopt.
    if (name == "hts")
        return ComponentKind::Hts;
    if (name == "dojo")
        return ComponentKind::Dojo;
    if (name == "osgi")
        return ComponentKind::Osgi;
    if (name == "ckeditor")
        return ComponentKind::CkEditor;
    if (name == "jvm")
        return ComponentKind::Jvm;
    return std::nullopt;
}

const char* ComponentArchiveName(ComponentKind kind) {
    switch (kind) {
    case ComponentKind::Hts: return "htswindows.zip";
    case ComponentKind::Dojo: return "cvn-dojo.cab";
    case ComponentKind::Osgi: return "osgi_plugins.cab";
    case ComponentKind::CkEditor: return "ckeditor.cab";
    case ComponentKind::Jvm: return "jvm_patch.diff";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

bool WriteTreeZip(const fs::path& tree, const fs::path& archive, std::string* message) {
    std::vector<TreeItem> items;
    if (!ListTree(tree, &items, message))
        return false;
    // APPEND_STATUS_CREATE starts a new archive at that path.
    zipFile zip = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
    if (!zip) {
        *message = "cannot create the zip archive " + archive.string();
        return false;
    }
    bool ok = true;
    for (const TreeItem& item : items)
        if (!(ok = AddZipItem(zip, item, message)))
            break;
    // zipClose runs even after a failed item so the handle is released; its failure sets the
    // message only when nothing failed earlier, so the first cause is kept.
    if (zipClose(zip, nullptr) != ZIP_OK && ok) {
        *message = "cannot finish the zip archive " + archive.string();
        ok = false;
    }
    return ok;
}

bool BuildComponentPayload(ComponentKind kind, const fs::path& tree, const fs::path& base,
                           std::vector<std::uint8_t>* out, std::string* message) {
    switch (kind) {
    case ComponentKind::Hts: {
        ScratchFile archive("payload.zip");
        if (!archive) {
            *message = "cannot make a temporary directory for the zip archive of " + tree.string();
            return false;
        }
        // The && stops at a failed write, so nothing is read from an unfinished archive; the
        // scratch directory goes when archive leaves scope.
        return WriteTreeZip(tree, archive.path(), message) && ReadBytes(archive.path(), out, message);
    }
    case ComponentKind::Dojo:
    case ComponentKind::Osgi:
    case ComponentKind::CkEditor:
        return BuildCabinet(tree, out, message);
    case ComponentKind::Jvm:
        // Only this kind uses base; the others build from the tree alone.
        return MakeTreeDiff(base.string(), tree.string(), out, message);
    }
    // Reached only for a value outside the enumerators.
    return false;
}

}  // namespace mkfix
