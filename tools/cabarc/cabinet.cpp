#include "tools/cabarc/cabinet.h"

#include <libgcab.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "package/archive_names.h"
#include "platform/errors.h"
#include "platform/extraction_root.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/tree_reader.h"
#include "tools/cabarc/gio_bridge.h"

namespace cabarc {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kAttributeArchive = 0x20;
constexpr std::uint64_t kMaxCabinetData = 0xFFFFFFFFu;  // 32-bit offsets in a folder

// --- Paths --------------------------------------------------------------------

bool IsRooted(std::string_view path) {
    const bool drive = path.size() >= 2 && path[1] == ':' &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    return drive || (!path.empty() && platform::IsSeparator(path[0]));
}

fs::path AbsoluteHostPath(std::string_view path) {
    return fs::absolute(platform::HostPath(path)).lexically_normal();
}

// A path given relative to the working directory (or rooted) as a host path.
fs::path HostPathIn(const fs::path& hostWorkingDir, const std::string& path) {
    if (IsRooted(path))
        return AbsoluteHostPath(path);
    return AbsoluteHostPath(hostWorkingDir.string() + "/" + path);
}

std::string Join(std::span<const std::string> components, char separator) {
    std::string joined;
    for (const std::string& c : components) {
        if (!joined.empty())
            joined += separator;
        joined += c;
    }
    return joined;
}

std::string ErrorText(const char* what) {
    return std::string(what) + " (error " + std::to_string(platform::GetLastError()) + ")";
}

// --- libgcab ownership -------------------------------------------------------

template <typename T>
struct GObjectUnref {
    void operator()(T* object) const {
        if (object)
            g_object_unref(object);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GBytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GDateTimeUnref {
    void operator()(GDateTime* dt) const { g_date_time_unref(dt); }
};
using GDateTimePtr = std::unique_ptr<GDateTime, GDateTimeUnref>;

std::string ErrorMessage(GError* error) { return error && error->message ? error->message : "unknown error"; }

// --- Times ---------------------------------------------------------------------

// The DOS date and time range is 1980-01-01 to 2107-12-31.
GDateTimePtr DosRangeTime(std::int64_t seconds) {
    constexpr std::int64_t kFirst = 315532800;   // 1980-01-01 00:00:00 UTC
    constexpr std::int64_t kLast = 4354819198;   // 2107-12-31 23:59:58 UTC
    return GDateTimePtr(g_date_time_new_from_unix_utc(std::clamp(seconds, kFirst, kLast)));
}

// --- The permission table --------------------------------------------------------

// The permission bits a file comes back with when the cabinet says nothing
// more: what its execute attribute gives.
unsigned DefaultPermissions(bool execute) { return execute ? 0755 : 0644; }

std::string EncodeModeTable(const std::vector<std::pair<std::uint16_t, unsigned>>& modes) {
    std::string table(kModeTableMagic);
    for (const auto& [index, mode] : modes)
        for (unsigned word : {static_cast<unsigned>(index), mode & 0777u}) {
            table += static_cast<char>(word & 0xFF);
            table += static_cast<char>(word >> 8);
        }
    return table;
}

// --- Packing ---------------------------------------------------------------------

// A file to pack, opened only when libgcab reads it, and then by
// descriptor below the pattern's directory, never through a link: what is
// stored is what was listed, or the pack fails.
class PackedFile : public FileHandler {
public:
    PackedFile(platform::TreeReader* tree, std::vector<std::string> components, std::string shown,
               std::uint64_t size, std::int64_t modified)
        : tree_(tree), components_(std::move(components)), shown_(std::move(shown)), size_(size),
          modified_(modified) {}

    std::uint64_t Size() const override { return size_; }
    std::int64_t ModifiedSeconds() const override { return modified_; }

    std::unique_ptr<Source> OpenSource(std::string* message) override {
        platform::File file = tree_->OpenFile(components_);
        if (!file) {
            *message = ErrorText(("cannot read " + shown_).c_str());
            return nullptr;
        }
        if (file.Size() != static_cast<std::int64_t>(size_)) {
            *message = shown_ + " changed while it was packed";
            return nullptr;
        }
        return std::make_unique<FileSource>(std::move(file), size_);
    }

private:
    class FileSource : public Source {
    public:
        FileSource(platform::File file, std::uint64_t size) : file_(std::move(file)), left_(size) {}
        std::int64_t Read(void* buffer, std::size_t size) override {
            std::size_t done = 0;
            const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
            while (done < wanted) {
                const std::size_t read = file_.Read(static_cast<char*>(buffer) + done, wanted - done);
                if (read == 0)
                    return -1;  // shorter than listed: it changed under us
                done += read;
            }
            left_ -= done;
            return static_cast<std::int64_t>(done);
        }

    private:
        platform::File file_;
        std::uint64_t left_;
    };

    platform::TreeReader* tree_;
    std::vector<std::string> components_;
    std::string shown_;
    std::uint64_t size_;
    std::int64_t modified_;
};

struct PackEntry {
    std::string name;  // as stored
    bool isDirectory = false;
    std::optional<std::string> linkTarget;  // a symbolic link's, stored as its data
    std::int64_t modified = 0;
    unsigned permissions = 0;
    std::unique_ptr<PackedFile> file;  // a regular file's content
};

struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const { return platform::CompareNoCase(a, b) < 0; }
};

// Writes into a file of ours, which the cabinet then replaces the archive with.
class FileSink : public Sink {
public:
    explicit FileSink(platform::File* file) : file_(file) {}
    bool Write(const void* data, std::size_t size) override { return file_->Write(data, size); }
    bool Close() override { return true; }
    bool Seek(std::int64_t offset) override { return file_->Seek(offset, platform::SeekFrom::Begin); }
    std::int64_t Tell() const override { return file_->Tell(); }

private:
    platform::File* file_;
};

class Packer {
public:
    Packer(fs::path hostWorkingDir, fs::path hostArchive, bool recurse)
        : workingDir_(std::move(hostWorkingDir)), archive_(std::move(hostArchive)), recurse_(recurse) {}
    ~Packer() {
        if (reserved_)
            g_byte_array_unref(reserved_);
    }
    Packer(const Packer&) = delete;
    Packer& operator=(const Packer&) = delete;

    bool AddPattern(const std::string& pattern);
    bool Write();
    const std::string& message() const { return message_; }

private:
    bool Fail(std::string text) {
        message_ = "cabarc: " + std::move(text);
        return false;
    }
    // Each entry of a pattern's directory is known by the reader of that
    // directory and its components below it.
    bool AddMatch(platform::TreeReader* tree, const fs::path& top, const std::vector<std::string>& components,
                  const platform::TreeReader::Entry& entry, const std::string& name);
    bool AddDirectory(platform::TreeReader* tree, const fs::path& top, const std::vector<std::string>& components,
                      const platform::TreeReader::Entry& entry, const std::string& name);
    bool Count(std::uint64_t size, const fs::path& host);
    bool AddToFolder(GCabFolder* folder, const PackEntry& entry);
    bool WriteTo(GCabCabinet* cabinet, const fs::path& temp);

    fs::path workingDir_, archive_;
    bool recurse_;
    std::vector<std::unique_ptr<platform::TreeReader>> trees_;
    std::vector<PackEntry> entries_;
    std::set<std::string, NoCaseLess> seen_;
    std::uint64_t totalSize_ = 0;
    GByteArray* reserved_ = nullptr;  // the permission table, while the cabinet has not taken it
    std::string message_;
};

bool HasWildcard(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

fs::path Below(fs::path top, const std::vector<std::string>& components) {
    for (const std::string& c : components)
        top /= c;
    return top;
}

bool Packer::AddPattern(const std::string& pattern) {
    package::EntryPath path;
    if (auto fault = package::SplitEntryName(pattern, &path); fault != package::EntryNameFault::None)
        return Fail("the pattern " + pattern + " is refused: " + package::DescribeEntryNameFault(fault));
    const std::string last = path.components.back();
    path.components.pop_back();
    for (const std::string& c : path.components)
        if (HasWildcard(c))
            return Fail("the pattern " + pattern + " is refused: wildcards only in its last component");
    const fs::path directory =
        path.components.empty() ? workingDir_ : HostPathIn(workingDir_, Join(path.components, '\\'));
    std::error_code ec;
    if (!fs::is_directory(directory, ec))
        return Fail("the directory of the pattern " + pattern + " is missing: " + directory.string());
    // The stored prefix is spelled as on disk, so that a restore into an
    // emptied place gives the directories their own names back.
    const fs::path relative = directory.lexically_relative(workingDir_);
    std::string prefix = relative == "." ? std::string() : relative.string();
    std::replace(prefix.begin(), prefix.end(), '/', '\\');
    // The pattern's own directory is reached as any file's directory is;
    // everything below it by descriptor, never through a link.
    auto tree = std::make_unique<platform::TreeReader>(platform::TreeReader::Open(directory.string()));
    std::vector<platform::TreeReader::Entry> matches;
    if (!*tree || !tree->List({}, last, &matches))
        return Fail(ErrorText(("cannot list " + directory.string()).c_str()));
    trees_.push_back(std::move(tree));
    for (const platform::TreeReader::Entry& match : matches)
        if (!AddMatch(trees_.back().get(), directory, {match.name}, match,
                      prefix.empty() ? match.name : prefix + "\\" + match.name))
            return false;
    return true;
}

// A link is stored as the link it is, never followed: so no loop can be
// walked, and a link that leads nowhere is kept all the same.
bool Packer::AddMatch(platform::TreeReader* tree, const fs::path& top, const std::vector<std::string>& components,
                      const platform::TreeReader::Entry& entry, const std::string& name) {
    using Kind = platform::TreeReader::Kind;
    const fs::path host = Below(top, components);
    std::error_code ec;
    if (entry.kind == Kind::File && fs::equivalent(host, archive_, ec))
        return true;  // the archive itself, when it lies in the tree
    if (!seen_.insert(name).second)
        return true;
    switch (entry.kind) {
    case Kind::Link: {
        std::string target;
        if (!tree->ReadLink(components, &target))
            return Fail(platform::GetLastError() == platform::ERR_INVALID_PARAMETER
                            ? "cannot store the link " + host.string() + ": its target is more than " +
                                  std::to_string(platform::kMaxLinkTarget) + " bytes long"
                            : ErrorText(("cannot read the link " + host.string()).c_str()));
        if (!Count(target.size(), host))
            return false;
        entries_.push_back({name, false, target, entry.modified, 0, nullptr});
        return true;
    }
    case Kind::Directory:
        return recurse_ ? AddDirectory(tree, top, components, entry, name) : true;
    case Kind::File:
        if (!Count(entry.size, host))
            return false;
        entries_.push_back({name, false, std::nullopt, entry.modified, entry.permissions,
                            std::make_unique<PackedFile>(tree, components, host.string(), entry.size,
                                                         entry.modified)});
        return true;
    case Kind::Other: break;
    }
    return Fail("cannot store " + host.string() + ": not a file, a directory or a symbolic link");
}

bool Packer::AddDirectory(platform::TreeReader* tree, const fs::path& top,
                          const std::vector<std::string>& components, const platform::TreeReader::Entry& entry,
                          const std::string& name) {
    std::vector<platform::TreeReader::Entry> children;
    if (!tree->List(components, "*", &children))
        return Fail(ErrorText(("cannot list " + Below(top, components).string()).c_str()));
    if (children.empty()) {
        entries_.push_back({name, true, std::nullopt, entry.modified, 0, nullptr});
        return true;
    }
    for (const platform::TreeReader::Entry& child : children) {
        std::vector<std::string> below = components;
        below.push_back(child.name);
        if (!AddMatch(tree, top, below, child, name + "\\" + child.name))
            return false;
    }
    return true;
}

bool Packer::Count(std::uint64_t size, const fs::path& host) {
    totalSize_ += size;
    if (size > kMaxCabinetData || totalSize_ > kMaxCabinetData)
        return Fail("cannot store " + host.string() + ": a cabinet holds at most 4 GiB");
    return true;
}

bool Packer::AddToFolder(GCabFolder* folder, const PackEntry& entry) {
    GObjectPtr<GCabFile> file;
    GObjectPtr<GFile> source;
    if (entry.file) {
        source.reset(NewBridgeFile(entry.file.get()));
        file.reset(gcab_file_new_with_file(entry.name.c_str(), source.get()));
    } else {
        const std::string data = entry.linkTarget.value_or(std::string());
        GBytesPtr bytes(g_bytes_new(data.data(), data.size()));
        file.reset(gcab_file_new_with_bytes(entry.name.c_str(), bytes.get()));
    }
    GError* raw = nullptr;
    if (!gcab_folder_add_file(folder, file.get(), FALSE, nullptr, &raw)) {
        GErrorPtr error(raw);
        return Fail("cannot store " + entry.name + ": " + ErrorMessage(raw));
    }
    std::uint32_t attributes = entry.isDirectory ? kAttributeDirectory
                               : entry.linkTarget ? kAttributeArchive | kAttributeLink
                                                  : kAttributeArchive;
    if (entry.file && (entry.permissions & 0100))
        attributes |= kAttributeExecute;
    gcab_file_set_attributes(file.get(), attributes);
    GDateTimePtr time = DosRangeTime(entry.modified);
    if (time)
        gcab_file_set_date_time(file.get(), time.get());
    return true;
}

// The cabinet goes into a new file of ours (never one at a name another
// user could have planted), readable by its owner only, since it holds
// whatever the packed files held.
bool Packer::WriteTo(GCabCabinet* cabinet, const fs::path& temp) {
    platform::File out = platform::File::Open(temp.string(), platform::OpenMode::CreateNew);
    if (!out)
        return false;
    if (!out.SetPermissions(0600))
        return Fail(ErrorText(("cannot write " + temp.string()).c_str()));
    GObjectPtr<GOutputStream> stream(NewSinkStream(std::make_unique<FileSink>(&out)));
    GError* raw = nullptr;
    bool written = gcab_cabinet_write_simple(cabinet, stream.get(), nullptr, nullptr, nullptr, &raw);
    // libgcab (1.5) hands the reserved bytes to the header it keeps, which
    // frees them with the cabinet, as the property's array does too: the
    // array lets go of them here (its data set to null), so they are freed
    // once. Its own wrapper goes with the cabinet's reference.
    if (reserved_)
        (void)g_byte_array_free(std::exchange(reserved_, nullptr), FALSE);
    written = written && g_output_stream_close(stream.get(), nullptr, &raw) && out.Flush();
    if (!written) {
        GErrorPtr error(raw);
        return Fail("cannot write " + archive_.string() + ": " + (raw ? ErrorMessage(raw) : ErrorText("flush")));
    }
    return true;
}

bool Packer::Write() {
    GObjectPtr<GCabCabinet> cabinet(gcab_cabinet_new());
    GObjectPtr<GCabFolder> folder(gcab_folder_new(GCAB_COMPRESSION_MSZIP));
    std::vector<std::pair<std::uint16_t, unsigned>> modes;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const PackEntry& entry = entries_[i];
        if (!AddToFolder(folder.get(), entry))
            return false;
        const unsigned permissions = entry.permissions & 0777;
        if (entry.file && permissions != DefaultPermissions(permissions & 0100)) {
            if (i > 0xFFFF || modes.size() >= kMaxModeRecords)
                return Fail("cannot keep the permissions of more than " + std::to_string(kMaxModeRecords) +
                            " files in one cabinet");
            modes.emplace_back(static_cast<std::uint16_t>(i), permissions);
        }
    }
    GError* raw = nullptr;
    if (!gcab_cabinet_add_folder(cabinet.get(), folder.get(), &raw)) {
        GErrorPtr error(raw);
        return Fail("cannot make the cabinet: " + ErrorMessage(raw));
    }
    if (!modes.empty()) {
        const std::string table = EncodeModeTable(modes);
        reserved_ = g_byte_array_new();
        g_byte_array_append(reserved_, reinterpret_cast<const guint8*>(table.data()), static_cast<guint>(table.size()));
        g_object_set(cabinet.get(), "reserved", reserved_, nullptr);
    }
    // A name of our own beside the archive, taken only when nothing is
    // there: a link planted at one is passed over, never written through.
    const fs::path directory = archive_.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "CAB%08X.TMP", static_cast<unsigned>(g_random_int()));
        const fs::path temp = directory / name;
        if (!WriteTo(cabinet.get(), temp)) {
            if (!message_.empty()) {
                (void)platform::DeleteOwnFile(temp.string());
                return false;
            }
            if (platform::GetLastError() == platform::ERR_FILE_EXISTS)
                continue;
            return Fail(ErrorText(("cannot write " + archive_.string()).c_str()));
        }
        // One rename puts the whole cabinet in place: the name holds the
        // old archive or the new one, and a link there is replaced itself.
        if (!platform::ReplaceFile(temp.string(), archive_.string())) {
            const std::string failed = ErrorText(("cannot write " + archive_.string()).c_str());
            (void)platform::DeleteOwnFile(temp.string());
            return Fail(failed);
        }
        return true;
    }
    return Fail("cannot write " + archive_.string() + ": no free temporary name beside it");
}

// --- Unpacking -------------------------------------------------------------------

bool IsUtf8(std::string_view text) { return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr); }

bool LeadsInto(const std::vector<std::string>& components, const std::vector<std::string>& prefix) {
    if (components.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (!platform::EqualsNoCase(components[i], prefix[i]))
            return false;
    return true;
}

// dest's components relative to the working directory when it lies inside.
std::optional<std::vector<std::string>> DestFromWorkingDir(const fs::path& workingDir, const fs::path& dest) {
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(workingDir, ec);
    const fs::path target = fs::weakly_canonical(dest, ec);
    const fs::path relative = target.lexically_relative(base);
    if (relative.empty())
        return std::nullopt;
    std::vector<std::string> components;
    for (const fs::path& part : relative) {
        if (part == "..")
            return std::nullopt;
        if (part != "." && !part.empty())
            components.push_back(part.string());
    }
    return components;
}

struct Planned {
    EntryPlan plan;
    std::string printable;
    std::uint32_t declaredSize = 0;
    unsigned permissions = 0644;
    std::optional<std::int64_t> seconds;
};

std::optional<std::int64_t> EntrySeconds(GCabFile* file) {
    GDateTimePtr time(gcab_file_get_date_time(file));  // null for an impossible date
    if (!time)
        return std::nullopt;
    return g_date_time_to_unix(time.get());
}

// The cabinet's permission table (kModeTableMagic) by file index: empty
// when its header holds none, or another writer's data; nullopt when it is
// ours but damaged.
std::optional<std::map<std::uint32_t, unsigned>> ReadModeTable(GCabCabinet* cabinet) {
    GByteArray* reserved = nullptr;
    g_object_get(cabinet, "reserved", &reserved, nullptr);
    std::map<std::uint32_t, unsigned> table;
    if (!reserved)
        return table;
    std::string_view bytes(reinterpret_cast<const char*>(reserved->data), reserved->len);
    bool damaged = false;
    if (bytes.substr(0, kModeTableMagic.size()) == kModeTableMagic) {
        bytes.remove_prefix(kModeTableMagic.size());
        damaged = bytes.size() % 4 != 0;
        for (std::size_t at = 0; !damaged && at < bytes.size(); at += 4) {
            const auto word = [&](std::size_t i) {
                return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) |
                       static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
            };
            const unsigned mode = word(at + 2);
            damaged = mode > 0777;
            table[word(at)] = mode;
        }
    }
    g_byte_array_unref(reserved);
    if (damaged)
        return std::nullopt;
    return table;
}

class Unpacker : public FileHandler {
public:
    Unpacker(std::string archiveName, platform::ExtractionRoot root, std::vector<std::string>* messages)
        : archiveName_(std::move(archiveName)), root_(std::move(root)), messages_(messages) {}

    bool Plan(GCabCabinet* cabinet, const std::optional<std::vector<std::string>>& destFromWorkingDir);
    bool FitsOnDisk(const fs::path& dest);
    bool Run(GCabCabinet* cabinet);

    // libgcab's writes for the entry OnFile let through.
    std::unique_ptr<Sink> OpenSink(std::string* message) override;

private:
    class EntrySink;

    void Report(std::string text) {
        messages_->push_back("cabarc: " + std::move(text));
        ok_ = false;
    }
    static gboolean OnFile(GCabFile* file, gpointer self);
    bool Wanted(GCabFile* file);
    void WriteLink(const Planned& entry, std::string_view target);
    void MakeDirectory(const Planned& entry);
    void SetDirectoryTimes();

    std::string archiveName_;
    platform::ExtractionRoot root_;
    std::vector<std::string>* messages_;
    std::map<GCabFile*, Planned> planned_;
    GCabFile* current_ = nullptr;  // the entry libgcab is writing
    bool currentWhole_ = false;    // all of its declared data arrived
    bool ok_ = true;
};

// One entry's data as libgcab decompresses it, block by block: a file's
// goes straight to disk, so memory does not grow with the file; a link's
// target (4,095 bytes at most) is collected and made at the end. An entry
// whose data ends short is taken away again: a file is whole or not there.
class Unpacker::EntrySink : public Sink {
public:
    EntrySink(Unpacker* unpacker, const Planned* entry, platform::File out)
        : unpacker_(unpacker), entry_(entry), out_(std::move(out)) {}

    bool Write(const void* data, std::size_t size) override {
        if (written_ + size > entry_->declaredSize)
            return false;
        written_ += size;
        if (entry_->plan.isLink) {
            target_.append(static_cast<const char*>(data), size);
        } else if (out_ && !out_.Write(data, size)) {
            unpacker_->Report(ErrorText((entry_->printable + ": cannot write").c_str()));
            out_.Close();  // the rest of its data is read and dropped, so that the entries after it are written
        }
        return true;
    }

    bool Close() override {
        if (written_ != entry_->declaredSize) {
            if (out_) {
                out_.Close();
                (void)unpacker_->root_.RemoveFile(entry_->plan.components);
            }
            return true;  // libgcab reports why the data ended
        }
        unpacker_->currentWhole_ = true;
        if (entry_->plan.isLink)
            unpacker_->WriteLink(*entry_, target_);
        else if (out_ && entry_->seconds && !out_.SetTimes(*entry_->seconds))
            unpacker_->Report(ErrorText((entry_->printable + ": cannot write").c_str()));
        return true;
    }

private:
    Unpacker* unpacker_;
    const Planned* entry_;
    platform::File out_;  // unopened for a link, or a file that could not be made
    std::string target_;
    std::uint64_t written_ = 0;
};

bool Unpacker::Plan(GCabCabinet* cabinet, const std::optional<std::vector<std::string>>& destFromWorkingDir) {
    const std::optional<std::map<std::uint32_t, unsigned>> modes = ReadModeTable(cabinet);
    if (!modes) {
        Report(archiveName_ + " is damaged: its permission table cannot be read");
        return false;
    }
    std::uint32_t index = 0;
    GPtrArray* folders = gcab_cabinet_get_folders(cabinet);
    for (guint i = 0; i < folders->len; ++i) {
        auto* folder = GCAB_FOLDER(g_ptr_array_index(folders, i));
        const int compression = gcab_folder_get_comptype(folder) & GCAB_COMPRESSION_MASK;
        if (compression != GCAB_COMPRESSION_NONE && compression != GCAB_COMPRESSION_MSZIP) {
            Report(archiveName_ + ": compression type " + std::to_string(compression) + " is not supported");
            return false;
        }
        GSList* files = gcab_folder_get_files(folder);
        for (GSList* node = files; node; node = node->next, ++index) {
            auto* file = GCAB_FILE(node->data);
            const std::string_view name = gcab_file_get_name(file) ? gcab_file_get_name(file) : "";
            const std::uint32_t attributes = gcab_file_get_attributes(file);
            const auto stored = modes->find(index);
            // Set-id bits never come out of a cabinet, whoever packed it.
            const unsigned permissions = stored != modes->end()
                                             ? stored->second & 0777
                                             : DefaultPermissions((attributes & kAttributeExecute) != 0);
            Planned entry{PlanEntry(name, attributes, destFromWorkingDir), PrintableName(name),
                          gcab_file_get_size(file), permissions, EntrySeconds(file)};
            if (entry.plan.fault.empty() && entry.plan.isDirectory && entry.declaredSize != 0)
                entry.plan.fault = "a directory entry with data";
            if (entry.plan.fault.empty() && entry.plan.isLink &&
                (entry.declaredSize == 0 || entry.declaredSize > platform::kMaxLinkTarget))
                entry.plan.fault = "a link whose target is " + std::to_string(entry.declaredSize) + " bytes long";
            if (!entry.plan.fault.empty())
                Report(entry.printable + ": refused: " + entry.plan.fault);
            planned_.emplace(file, std::move(entry));
        }
        g_slist_free(files);
    }
    return true;
}

// What the entries declare must fit in the destination's free space before
// anything is written: a small cabinet can declare gigabytes.
bool Unpacker::FitsOnDisk(const fs::path& dest) {
    std::uint64_t declared = 0;
    for (const auto& [file, entry] : planned_)
        if (entry.plan.fault.empty() && !entry.plan.isDirectory)
            declared += entry.declaredSize;
    std::uint64_t available = 0;
    if (!platform::GetDiskFreeSpaceEx(dest.string(), &available)) {
        Report(ErrorText(("cannot find the free space of " + dest.string()).c_str()));
        return false;
    }
    if (declared > available) {
        Report(archiveName_ + ": its files need " + std::to_string(declared) + " bytes, but " + dest.string() +
               " has " + std::to_string(available) + " free; nothing is unpacked");
        return false;
    }
    return true;
}

gboolean Unpacker::OnFile(GCabFile* file, gpointer self) {
    auto* unpacker = static_cast<Unpacker*>(self);
    if (!unpacker->Wanted(file))
        return FALSE;
    unpacker->current_ = file;
    unpacker->currentWhole_ = false;
    return TRUE;
}

// Only files with a place to go are decompressed; directories are made
// by the pass over the plan.
bool Unpacker::Wanted(GCabFile* file) {
    auto it = planned_.find(file);
    return it != planned_.end() && it->second.plan.fault.empty() && !it->second.plan.isDirectory;
}

std::unique_ptr<Sink> Unpacker::OpenSink(std::string*) {
    const Planned& entry = planned_.at(current_);
    platform::File out;
    if (!entry.plan.isLink) {
        // A file written over takes the entry's permissions too (CreateFile).
        out = root_.CreateFile(entry.plan.components, entry.permissions);
        // The data is still read, so that the entries after it are written.
        if (!out)
            Report(ErrorText((entry.printable + ": cannot write").c_str()));
    }
    return std::make_unique<EntrySink>(this, &entry, std::move(out));
}

// The target goes back verbatim, whatever it names; only its form is
// checked (its length, no NUL).
void Unpacker::WriteLink(const Planned& entry, std::string_view target) {
    if (target.find('\0') != std::string_view::npos) {
        Report(entry.printable + ": refused: a link target holding NUL");
        return;
    }
    if (!root_.CreateLink(entry.plan.components, target) ||
        (entry.seconds && !root_.SetTimes(entry.plan.components, *entry.seconds)))
        Report(ErrorText((entry.printable + ": cannot make the link").c_str()));
}

void Unpacker::MakeDirectory(const Planned& entry) {
    if (!entry.plan.components.empty() && !root_.MakeDirectories(entry.plan.components))
        Report(ErrorText((entry.printable + ": cannot make the directory").c_str()));
}

// After every file is in place, since writing into a directory moves its time.
void Unpacker::SetDirectoryTimes() {
    for (const auto& [file, entry] : planned_)
        if (entry.plan.fault.empty() && entry.plan.isDirectory && entry.seconds && !entry.plan.components.empty() &&
            !root_.SetTimes(entry.plan.components, *entry.seconds))
            Report(ErrorText((entry.printable + ": cannot set its time").c_str()));
}

bool Unpacker::Run(GCabCabinet* cabinet) {
    for (const auto& [file, entry] : planned_)
        if (entry.plan.fault.empty() && entry.plan.isDirectory)
            MakeDirectory(entry);
    // libgcab writes each file through this one, which sends it to OpenSink:
    // where it goes is our plan's, never a path libgcab makes.
    GObjectPtr<GFile> into(NewBridgeFile(this));
    GError* raw = nullptr;
    const bool extracted = gcab_cabinet_extract(cabinet, into.get(), &Unpacker::OnFile, nullptr, this, nullptr, &raw);
    GErrorPtr error(raw);
    if (!extracted)
        Report(archiveName_ + " is damaged" +
               (current_ && !currentWhole_ ? " at " + planned_.at(current_).printable : std::string()) + ": " +
               ErrorMessage(raw));
    SetDirectoryTimes();
    return ok_;
}

}  // namespace

// --- Entry names -----------------------------------------------------------------

EntryPlan PlanEntry(std::string_view storedName, std::uint32_t attributes,
                    const std::optional<std::vector<std::string>>& destFromWorkingDir) {
    EntryPlan plan;
    std::string decoded;
    if (attributes & kAttributeNameIsUtf8) {
        if (!IsUtf8(storedName)) {
            plan.fault = "a name that is not valid UTF-8";
            return plan;
        }
        decoded = storedName;
    } else {
        decoded = package::DecodeWindows1252(storedName);
    }
    package::EntryPath path;
    if (auto fault = package::SplitEntryName(decoded, &path); fault != package::EntryNameFault::None) {
        plan.fault = package::DescribeEntryNameFault(fault);
        return plan;
    }
    plan.isDirectory = path.isDirectory || (attributes & kAttributeDirectory) != 0;
    plan.isLink = (attributes & kAttributeLink) != 0;
    if (plan.isLink && plan.isDirectory) {
        plan.fault = "a link marked as a directory";
        return plan;
    }
    std::vector<std::string>& components = path.components;
    if (destFromWorkingDir && LeadsInto(components, *destFromWorkingDir))
        components.erase(components.begin(), components.begin() + static_cast<long>(destFromWorkingDir->size()));
    if (components.empty() && !plan.isDirectory) {
        plan.fault = "a file where the destination directory is";
        return plan;
    }
    plan.components = std::move(components);
    return plan;
}

std::string PrintableName(std::string_view storedName) {
    std::string out;
    for (char c : storedName) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

// --- The two forms ---------------------------------------------------------------

bool CreateCabinet(const std::string& workingDir, std::span<const std::string> patterns, const std::string& archive,
                   bool recurse, std::string* message) {
    const fs::path hostWorkingDir = AbsoluteHostPath(workingDir);
    Packer packer(hostWorkingDir, HostPathIn(hostWorkingDir, archive), recurse);
    for (const std::string& pattern : patterns)
        if (!packer.AddPattern(pattern)) {
            *message = packer.message();
            return false;
        }
    if (!packer.Write()) {
        *message = packer.message();
        return false;
    }
    return true;
}

bool ExtractCabinet(const std::string& archive, const std::string& workingDir, const std::optional<std::string>& dest,
                    std::vector<std::string>* messages) {
    const fs::path hostWorkingDir = AbsoluteHostPath(workingDir);
    const fs::path hostArchive = HostPathIn(hostWorkingDir, archive);
    const fs::path hostDest = dest ? HostPathIn(hostWorkingDir, *dest) : hostWorkingDir;

    GObjectPtr<GFile> source(g_file_new_for_path(hostArchive.c_str()));
    GError* raw = nullptr;
    GObjectPtr<GFileInputStream> in(g_file_read(source.get(), nullptr, &raw));
    GObjectPtr<GCabCabinet> cabinet(gcab_cabinet_new());
    if (!in || !gcab_cabinet_load(cabinet.get(), G_INPUT_STREAM(in.get()), nullptr, &raw)) {
        GErrorPtr error(raw);
        messages->push_back("cabarc: cannot read " + hostArchive.string() + ": " + ErrorMessage(raw));
        return false;
    }
    std::error_code ec;
    fs::create_directories(hostDest, ec);
    platform::ExtractionRoot root = platform::ExtractionRoot::Open(hostDest.string());
    if (!root) {
        messages->push_back("cabarc: " + ErrorText(("cannot open the destination " + hostDest.string()).c_str()));
        return false;
    }
    Unpacker unpacker(hostArchive.string(), std::move(root), messages);
    if (!unpacker.Plan(cabinet.get(), DestFromWorkingDir(hostWorkingDir, hostDest)) || !unpacker.FitsOnDisk(hostDest))
        return false;
    return unpacker.Run(cabinet.get());
}

}  // namespace cabarc
