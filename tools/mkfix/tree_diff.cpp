/*
 * Builds, parses and applies a binary diff between two directory trees, and proves each diff it
 * makes by applying it. MakeTreeDiff scans both trees into path-ordered maps and classifies each
 * path. DiffWriter then emits, per entry, a little-endian record with checksums and a zlib
 * payload: either the whole new file or a delta of copy and insert operations. ApplyTreeDiff
 * parses the stream with Reader, checks the source tree against each entry, and writes a fresh
 * tree by copying the source and applying the entries. It then re-reads the result to verify it,
 * and on any failure it removes the partial output tree.
 */
#include "tools/mkfix/tree_diff.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include "package/archive_names.h"
#include "package/checksum.h"

namespace mkfix {

namespace fs = std::filesystem;

namespace {

// Sizes beyond this are refused, so that 13 * size + 1 cannot overflow and
// no declared size asks for more than a file system holds.
constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 48;
// Delta matching works in blocks of this size. Source blocks are indexed at multiples of it, and
// the target is scanned with a window this wide.
constexpr std::size_t kBlock = 32;

// ---- reading ------------------------------------------------------------

class Reader {
public:
    // Reads fixed-width integers and byte runs from a span. A read fails without moving when too
    // few bytes remain, so pos_ never exceeds the span's size.
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::size_t offset() const { return pos_; }
    std::size_t left() const { return bytes_.size() - pos_; }

    template <typename T>
    bool Read(T* value) {
        if (left() < sizeof(T))
            return false;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            v |= std::uint64_t{bytes_[pos_ + i]} << (8 * i);
        pos_ += sizeof(T);
        *value = static_cast<T>(v);
        return true;
    }
    // n is compared as 64-bit before narrowing, so a declared length too large for size_t is
    // refused rather than truncated.
    bool Take(std::uint64_t n, std::span<const std::uint8_t>* out) {
        if (n > left())
            return false;
        *out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return true;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// The cast to TreeDiffKind in ParseTreeDiff relies on this range check having passed.
bool IsKnownKind(std::uint8_t kind) { return kind <= 5; }
// Removed and changed entries record the old file's size and checksum. Added and changed entries
// carry the new file. Directory entries carry only a path.
bool HasSource(TreeDiffKind k) { return k == TreeDiffKind::kRemoved || k == TreeDiffKind::kChanged; }
bool HasTarget(TreeDiffKind k) { return k == TreeDiffKind::kAdded || k == TreeDiffKind::kChanged; }

std::string At(const Reader& r) { return " at offset " + std::to_string(r.offset()); }

// One entry after its kind byte; false with *message.
bool ReadEntryBody(Reader& r, TreeDiffEntry* e, std::string* message) {
    std::uint16_t length = 0;
    std::span<const std::uint8_t> raw;
    if (!r.Read(&length) || !r.Take(length, &raw)) {
        *message = "truncated path" + At(r);
        return false;
    }
    const std::string_view path(reinterpret_cast<const char*>(raw.data()), raw.size());
    if (auto problem = TreeDiffPathProblem(path, &e->path)) {
        *message = "refused path \"" + std::string(path.substr(0, path.find('\0'))) + "\": " + *problem + At(r);
        return false;
    }
    if (HasSource(e->kind)) {
        if (!r.Read(&e->sourceSize) || !r.Read(&e->sourceCrc)) {
            *message = "truncated entry " + e->path + At(r);
            return false;
        }
        if (e->sourceSize > kMaxFileSize) {
            *message = "source size too large for " + e->path;
            return false;
        }
    }
    if (HasTarget(e->kind)) {
        std::uint64_t packedSize = 0;
        if (!r.Read(&e->targetSize) || !r.Read(&e->targetCrc) || !r.Read(&e->mode) || !r.Read(&e->rawSize) ||
            !r.Read(&packedSize)) {
            *message = "truncated entry " + e->path + At(r);
            return false;
        }
        if (e->targetSize > kMaxFileSize || e->mode > 0777) {
            *message = "size or mode out of range for " + e->path;
            return false;
        }
        // For an added file the payload is the file itself, so its raw size must equal the target
        // size. A changed file's payload is a delta, where each output byte costs at most 13 bytes
        // (a copy op is 1+8+4 bytes for at least one byte, an insert 1+4 plus its bytes), plus 1
        // for the end op. Example: target size 0 allows a raw size of 1, the lone end op.
        const std::uint64_t rawLimit = e->kind == TreeDiffKind::kAdded ? e->targetSize : 13 * e->targetSize + 1;
        if ((e->kind == TreeDiffKind::kAdded && e->rawSize != e->targetSize) || e->rawSize > rawLimit) {
            *message = "payload size does not fit the file size for " + e->path;
            return false;
        }
        // e->packed is a view into the parsed bytes, so the entry is only usable while the
        // caller's buffer lives.
        if (!r.Take(packedSize, &e->packed)) {
            *message = "truncated payload of " + e->path + At(r);
            return false;
        }
    }
    return true;
}

// ---- delta making -------------------------------------------------------

constexpr std::uint32_t kHashMul = 0x01000193;

// Polynomial hash, wrapping mod 2^32: the sum of p[i] times kHashMul raised to (31 - i).
std::uint32_t BlockHash(const std::uint8_t* p) {
    std::uint32_t h = 0;
    for (std::size_t i = 0; i < kBlock; ++i)
        h = h * kHashMul + p[i];
    return h;
}

// kHashMul raised to kBlock - 1 is the weight of a window's first byte. The rolling update in
// MakeTreeDelta subtracts it before shifting in the next byte.
std::uint32_t PowerOfMul() {
    std::uint32_t p = 1;
    for (std::size_t i = 1; i < kBlock; ++i)
        p *= kHashMul;
    return p;
}

// Writes the low `bytes` bytes of v, least significant first. Higher bits are dropped.
void Put(std::vector<std::uint8_t>* out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Writes op 2, a 4-byte length and the literal bytes, in runs of at most 2^30 so each length fits.
// An empty span writes nothing, which matters because ApplyTreeDelta rejects zero lengths.
void EmitInsert(std::vector<std::uint8_t>* out, std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kChunk = 1u << 30;
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, bytes.size() - at);
        out->push_back(2);
        Put(out, n, 4);
        out->insert(out->end(), bytes.begin() + at, bytes.begin() + at + n);
    }
}

// Writes op 1, an 8-byte source offset and a 4-byte length, split the same way with the offset
// advanced per piece. A zero length writes nothing.
void EmitCopy(std::vector<std::uint8_t>* out, std::uint64_t offset, std::uint64_t length) {
    constexpr std::uint64_t kChunk = 1u << 30;
    for (std::uint64_t at = 0; at < length; at += kChunk) {
        out->push_back(1);
        Put(out, offset + at, 8);
        Put(out, std::min(kChunk, length - at), 4);
    }
}

// ---- trees --------------------------------------------------------------

enum class NodeType { kFile, kDirectory, kLink, kOther };

// mode keeps only the permission bits, masked to 0777. linkTarget is set only for links. kOther
// marks anything that is neither a file, a directory nor a link.
struct Node {
    NodeType type = NodeType::kOther;
    unsigned mode = 0;
    std::string linkTarget;
};

using Tree = std::map<std::string, Node>;  // by '/'-separated relative path

// The root must be a real directory, not a link to one. Links inside are recorded as links and
// never descended into, since the iterator has no follow option. In map order a directory precedes
// everything below it, which the copy and write steps rely on.
bool ScanTree(const fs::path& root, Tree* tree, std::string* message) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root, ec))) {
        *message = root.string() + " is not a directory";
        return false;
    }
    fs::recursive_directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        if (ec)
            break;
        Node node;
        node.mode = static_cast<unsigned>(st.permissions()) & 0777;
        if (fs::is_symlink(st)) {
            node.type = NodeType::kLink;
            node.linkTarget = fs::read_symlink(it->path(), ec).string();
        } else if (fs::is_directory(st)) {
            node.type = NodeType::kDirectory;
        } else if (fs::is_regular_file(st)) {
            node.type = NodeType::kFile;
        }
        (*tree)[it->path().lexically_relative(root).generic_string()] = node;
    }
    if (ec) {
        *message = "cannot read the tree " + root.string() + ": " + ec.message();
        return false;
    }
    return true;
}

// Returns nullopt when the open fails or the read hits a stream error. An empty file gives an
// empty vector.
std::optional<std::vector<std::uint8_t>> ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return bytes;
}

std::uint32_t Crc(std::span<const std::uint8_t> bytes) { return ChecksumBytes(bytes.data(), bytes.size()); }

// ---- diff writing -------------------------------------------------------

class DiffWriter {
public:
    // Writes what ParseTreeDiff reads. Magic and version are written at construction. Per entry,
    // Entry comes first, then Source and then Target when the kind has them. Finish is called once
    // at the end.
    DiffWriter() : out_(kTreeDiffMagic, kTreeDiffMagic + sizeof kTreeDiffMagic) { Put(&out_, kTreeDiffVersion, 2); }
    void Entry(TreeDiffKind kind, const std::string& path) {
        out_.push_back(static_cast<std::uint8_t>(kind));
        Put(&out_, path.size(), 2);
        out_.insert(out_.end(), path.begin(), path.end());
    }
    void Source(std::span<const std::uint8_t> bytes) {
        Put(&out_, bytes.size(), 8);
        Put(&out_, Crc(bytes), 4);
    }
    bool Target(std::span<const std::uint8_t> bytes, unsigned mode, std::span<const std::uint8_t> raw) {
        Put(&out_, bytes.size(), 8);
        Put(&out_, Crc(bytes), 4);
        Put(&out_, mode, 4);
        // compressBound is zlib's worst-case size. compress2 replaces packedSize with the real
        // length, and only that many bytes are appended.
        uLongf packedSize = compressBound(raw.size());
        std::vector<std::uint8_t> packed(packedSize);
        if (compress2(packed.data(), &packedSize, raw.data(), raw.size(), Z_BEST_COMPRESSION) != Z_OK)
            return false;
        Put(&out_, raw.size(), 8);
        Put(&out_, packedSize, 8);
        out_.insert(out_.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packedSize));
        return true;
    }
    // Appends the end kind and a checksum over every earlier byte, magic included. The buffer is
    // moved out, so the writer is spent.
    std::vector<std::uint8_t> Finish() {
        out_.push_back(static_cast<std::uint8_t>(TreeDiffKind::kEnd));
        Put(&out_, Crc(out_), 4);
        return std::move(out_);
    }

private:
    std::vector<std::uint8_t> out_;
};

// The diff carries no links, so each link must appear in the other tree as a link with the same
// target. The check runs from both sides, so a link present in only one tree fails.
bool LinksAgree(const Tree& src, const Tree& dst, std::string* message) {
    for (const auto* tree : {&src, &dst})
        for (const auto& [path, node] : *tree) {
            if (node.type == NodeType::kOther) {
                *message = path + " is neither a file, a directory nor a symbolic link";
                return false;
            }
            if (node.type != NodeType::kLink)
                continue;
            const Tree& other = tree == &src ? dst : src;
            auto it = other.find(path);
            if (it == other.end() || it->second.type != NodeType::kLink || it->second.linkTarget != node.linkTarget) {
                *message = "symbolic link " + path + " differs between the trees (the diff carries no links)";
                return false;
            }
        }
    return true;
}

// A path must contain no backslash and pass TreeDiffPathProblem, so the parser reads back exactly
// the path written. A changed file's delta is made against the whole old file.
bool AddEntry(DiffWriter& w, TreeDiffKind kind, const std::string& path, const fs::path& srcRoot,
              const fs::path& dstRoot, unsigned mode, std::string* message) {
    std::string normal;
    if (path.find('\\') != std::string::npos || TreeDiffPathProblem(path, &normal)) {
        *message = "the name " + path + " cannot be carried by a diff";
        return false;
    }
    w.Entry(kind, path);
    std::vector<std::uint8_t> source, target;
    if (HasSource(kind)) {
        auto bytes = ReadWhole(srcRoot / path);
        if (!bytes) {
            *message = "cannot read " + (srcRoot / path).string();
            return false;
        }
        source = std::move(*bytes);
        w.Source(source);
    }
    if (HasTarget(kind)) {
        auto bytes = ReadWhole(dstRoot / path);
        if (!bytes) {
            *message = "cannot read " + (dstRoot / path).string();
            return false;
        }
        target = std::move(*bytes);
        const std::vector<std::uint8_t> raw = kind == TreeDiffKind::kAdded ? target : MakeTreeDelta(source, target);
        if (!w.Target(target, mode, raw)) {
            *message = "cannot compress " + path;
            return false;
        }
    }
    return true;
}

// Files match only with equal mode bits, then equal size, then equal bytes. The size test spares
// reading files that cannot match.
bool SameFile(const fs::path& a, const fs::path& b, unsigned modeA, unsigned modeB) {
    std::error_code ec;
    if (modeA != modeB || fs::file_size(a, ec) != fs::file_size(b, ec))
        return false;
    return ReadWhole(a) == ReadWhole(b);
}

// ---- applying -----------------------------------------------------------

using Index = std::map<std::string, const TreeDiffEntry*>;

// Example: "a/b/c" is inside "a/b", but "a/bc" and "a/b" itself are not.
bool IsInside(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// The removed directory that holds path, if any.
const TreeDiffEntry* RemovedDirectoryHolding(const Index& index, const std::string& path) {
    // Tries each proper prefix that ends at a '/', shallowest first. Example: "x/y/z" tries "x",
    // then "x/y".
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        auto it = index.find(path.substr(0, slash));
        if (it != index.end() && it->second->kind == TreeDiffKind::kRemovedDirectory)
            return it->second;
    }
    return nullptr;
}

// A path below root none of whose existing components is a link.
bool NoLinkOnTheWay(const fs::path& root, const std::string& path, bool lastToo) {
    fs::path at = root;
    const fs::path rel(path);
    for (auto it = rel.begin(); it != rel.end(); ++it) {
        at /= *it;
        // With lastToo false, the final component is not tested.
        if (!lastToo && std::next(it) == rel.end())
            break;
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(at, ec)))
            return false;
    }
    return true;
}

ApplyTreeDiffResult WrongSource(std::string* message, const std::string& why) {
    *message = "diff made for another source tree: " + why;
    return ApplyTreeDiffResult::kWrongSource;
}

// Every entry must match the source. Removed and changed files must be regular files with the
// recorded size and checksum. Removed directories must be directories. Added files must be absent,
// and new directories absent or already directories. The second loop requires every path below a
// removed directory to be named in the diff, as MakeTreeDiff names each, so nothing is dropped
// that the diff does not list.
ApplyTreeDiffResult CheckSource(const fs::path& src, const Tree& tree, const Index& index, std::string* message) {
    for (const auto& [path, entry] : index) {
        auto node = tree.find(path);
        const bool present = node != tree.end();
        switch (entry->kind) {
        case TreeDiffKind::kRemoved:
        case TreeDiffKind::kChanged: {
            if (!present || node->second.type != NodeType::kFile)
                return WrongSource(message, path + " is not a file there");
            auto bytes = ReadWhole(src / path);
            if (!bytes || bytes->size() != entry->sourceSize || Crc(*bytes) != entry->sourceCrc)
                return WrongSource(message, path + " differs");
            break;
        }
        case TreeDiffKind::kRemovedDirectory:
            if (!present || node->second.type != NodeType::kDirectory)
                return WrongSource(message, path + " is not a directory there");
            break;
        case TreeDiffKind::kAdded:
            if (present)
                return WrongSource(message, path + " exists already");
            break;
        case TreeDiffKind::kDirectory:
            if (present && node->second.type != NodeType::kDirectory)
                return WrongSource(message, path + " exists and is no directory");
            break;
        // kEnd never becomes an entry, because parsing stops at it.
        case TreeDiffKind::kEnd:
            break;
        }
    }
    for (const auto& [path, node] : tree) {
        const TreeDiffEntry* holder = RemovedDirectoryHolding(index, path);
        if (holder && !index.count(path))
            return WrongSource(message, path + " lies in the removed directory " + holder->path);
    }
    return ApplyTreeDiffResult::kOk;
}

// The link test covers the target too, and an existing target is refused. A write therefore never
// passes through or replaces anything already present.
bool WriteInside(const fs::path& root, const std::string& path, std::span<const std::uint8_t> bytes, unsigned mode,
                 std::string* message) {
    const fs::path target = root / path;
    std::error_code ec;
    if (!NoLinkOnTheWay(root, path, true)) {
        *message = "refused to write " + path + " through a symbolic link";
        return false;
    }
    fs::create_directories(target.parent_path(), ec);
    if (fs::exists(fs::symlink_status(target, ec))) {
        *message = "cannot write " + path + ": it exists";
        return false;
    }
    {
        std::ofstream out(target, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) {
            *message = "cannot write " + target.string();
            return false;
        }
    }
    // The mode is set after the stream closes at the end of the block above.
    fs::permissions(target, static_cast<fs::perms>(mode), ec);
    if (ec) {
        *message = "cannot set the mode of " + target.string();
        return false;
    }
    return true;
}

ApplyTreeDiffResult CannotWrite(std::string* message, const std::string& why) {
    *message = why;
    return ApplyTreeDiffResult::kCannotWrite;
}

// A changed file is rebuilt from the source's current bytes and its inflated delta, which must
// yield exactly targetSize bytes. An added file's payload is the file itself. Payload or delta
// damage gives kDamaged, and a failed write gives kCannotWrite.
ApplyTreeDiffResult PatchedFile(const fs::path& src, const fs::path& dst, const TreeDiffEntry& e,
                                std::string* message) {
    std::vector<std::uint8_t> raw, bytes;
    if (!ExpandTreeDiffPayload(e, &raw, message))
        return ApplyTreeDiffResult::kDamaged;
    if (e.kind == TreeDiffKind::kChanged) {
        auto source = ReadWhole(src / e.path);
        if (!source)
            return WrongSource(message, "cannot read " + e.path);
        if (!ApplyTreeDelta(*source, raw, e.targetSize, &bytes, message))
            return ApplyTreeDiffResult::kDamaged;
    } else {
        bytes = std::move(raw);
    }
    return WriteInside(dst, e.path, bytes, e.mode, message) ? ApplyTreeDiffResult::kOk
                                                             : ApplyTreeDiffResult::kCannotWrite;
}

ApplyTreeDiffResult CopySourceTree(const fs::path& src, const fs::path& dst, const Tree& tree, const Index& index,
                                   std::string* message) {
    std::error_code ec;
    // create_directory returns false for an existing directory, so dst must not exist yet.
    // ApplyTreeDiff clears it beforehand.
    if (!fs::create_directory(dst, ec) || ec)
        return CannotWrite(message, "cannot create " + dst.string());
    for (const auto& [path, node] : tree) {
        auto entry = index.find(path);
        // A path named by a new-directory entry that already exists in the source is copied like
        // any other. Other named paths are rebuilt here (changed) or left out (removed).
        if (entry != index.end() && entry->second->kind != TreeDiffKind::kDirectory) {
            if (entry->second->kind == TreeDiffKind::kChanged)
                if (auto r = PatchedFile(src, dst, *entry->second, message); r != ApplyTreeDiffResult::kOk)
                    return r;
            continue;  // removed, or written from its delta
        }
        // Everything below a removed directory is left out, since map order already created each
        // kept parent before its children.
        if (RemovedDirectoryHolding(index, path))
            continue;
        const fs::path from = src / path, to = dst / path;
        if (node.type == NodeType::kDirectory) {
            fs::create_directory(to, ec);
            if (!ec)
                fs::permissions(to, static_cast<fs::perms>(node.mode), ec);
        } else if (node.type == NodeType::kLink) {
            fs::copy_symlink(from, to, ec);
        } else if (node.type == NodeType::kFile) {
            // Files keep their modification time. Nodes of kind kOther are passed over.
            fs::copy_file(from, to, ec);
            if (!ec)
                fs::last_write_time(to, fs::last_write_time(from, ec), ec);
        }
        if (ec)
            return CannotWrite(message, "cannot copy " + path + ": " + ec.message());
    }
    return ApplyTreeDiffResult::kOk;
}

// Runs after the copy, in path order, so a new directory's entry comes before anything inside it.
// create_directories also succeeds on directories already copied.
ApplyTreeDiffResult WriteAdditions(const fs::path& src, const fs::path& dst, const Index& index,
                                   std::string* message) {
    for (const auto& [path, entry] : index) {
        if (entry->kind == TreeDiffKind::kDirectory) {
            std::error_code ec;
            if (!NoLinkOnTheWay(dst, path, true))
                return CannotWrite(message, "refused to make " + path + " through a symbolic link");
            fs::create_directories(dst / path, ec);
            if (ec)
                return CannotWrite(message, "cannot create " + path + ": " + ec.message());
        } else if (entry->kind == TreeDiffKind::kAdded) {
            if (auto r = PatchedFile(src, dst, *entry, message); r != ApplyTreeDiffResult::kOk)
                return r;
        }
    }
    return ApplyTreeDiffResult::kOk;
}

// Re-reads the written tree. New and changed files must be regular files with the recorded size,
// checksum and permission bits. Removed paths must be absent, and a dangling link counts as
// present. New directories must exist.
ApplyTreeDiffResult Verify(const fs::path& dst, const Index& index, std::string* message) {
    for (const auto& [path, entry] : index) {
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(dst / path, ec);
        bool good = true;
        switch (entry->kind) {
        case TreeDiffKind::kAdded:
        case TreeDiffKind::kChanged: {
            auto bytes = fs::is_regular_file(st) ? ReadWhole(dst / path) : std::nullopt;
            good = bytes && bytes->size() == entry->targetSize && Crc(*bytes) == entry->targetCrc &&
                   (static_cast<unsigned>(st.permissions()) & 0777) == entry->mode;
            break;
        }
        case TreeDiffKind::kRemoved:
        case TreeDiffKind::kRemovedDirectory:
            good = !fs::exists(st);
            break;
        case TreeDiffKind::kDirectory:
            good = fs::is_directory(st);
            break;
        case TreeDiffKind::kEnd:
            break;
        }
        if (!good) {
            *message = "the patched tree does not verify at " + path;
            return ApplyTreeDiffResult::kDoesNotVerify;
        }
    }
    return ApplyTreeDiffResult::kOk;
}

ApplyTreeDiffResult ApplyChecked(const fs::path& src, const fs::path& dst, std::span<const std::uint8_t> bytes,
                                 std::string* message) {
    // The index points into *entries, which lives until this call returns. The source is fully
    // checked before anything is written.
    auto entries = ParseTreeDiff(bytes, message);
    if (!entries)
        return ApplyTreeDiffResult::kDamaged;
    Index index;
    for (const TreeDiffEntry& e : *entries)
        index[e.path] = &e;
    Tree tree;
    if (!ScanTree(src, &tree, message))
        return WrongSource(message, *message);
    if (auto r = CheckSource(src, tree, index, message); r != ApplyTreeDiffResult::kOk)
        return r;
    if (auto r = CopySourceTree(src, dst, tree, index, message); r != ApplyTreeDiffResult::kOk)
        return r;
    if (auto r = WriteAdditions(src, dst, index, message); r != ApplyTreeDiffResult::kOk)
        return r;
    return Verify(dst, index, message);
}

// Each path of b must be in a with the same type and link target, and files must also have the
// same mode and bytes. Since every path of b was found in a, equal sizes mean a holds nothing
// more. Directory modes are not compared.
bool TreesEqual(const fs::path& a, const fs::path& b, std::string* message) {
    Tree ta, tb;
    if (!ScanTree(a, &ta, message) || !ScanTree(b, &tb, message))
        return false;
    for (const auto& [path, node] : tb) {
        auto it = ta.find(path);
        if (it == ta.end() || it->second.type != node.type || it->second.linkTarget != node.linkTarget ||
            (node.type == NodeType::kFile && !SameFile(a / path, b / path, it->second.mode, node.mode))) {
            *message = "the diff does not rebuild " + path;
            return false;
        }
    }
    if (ta.size() != tb.size()) {
        *message = "the diff leaves entries the new tree does not have";
        return false;
    }
    return true;
}

}  // namespace

// On success *normal holds the components joined by '/'. On failure it is left untouched.
std::optional<std::string> TreeDiffPathProblem(std::string_view path, std::string* normal) {
    if (path.size() > kTreeDiffMaxPath)
        return "too long";
    package::EntryPath split;
    switch (const package::EntryNameFault fault = package::SplitEntryName(path, &split)) {
    case package::EntryNameFault::None: break;
    case package::EntryNameFault::Empty: return "empty";
    case package::EntryNameFault::DotDot: return "has a \"..\" component";
    default: return package::DescribeEntryNameFault(fault);
    }
    // A diff spells each path one way only: the empty and "." components
    // that the split drops are refused.
    std::string joined;
    for (const std::string& component : split.components)
        joined += (joined.empty() ? "" : "/") + component;
    // Example: "a//b" rejoins as "a/b", 3 characters against 4, and is refused.
    if (joined.size() != path.size())
        return "has an empty or \".\" component";
    *normal = std::move(joined);
    return std::nullopt;
}

std::optional<std::vector<TreeDiffEntry>> ParseTreeDiff(std::span<const std::uint8_t> bytes, std::string* message) {
    // The checksum is the last four bytes: checked first, so that any
    // damaged byte is reported as damage before a field it garbles is read.
    if (bytes.size() < sizeof kTreeDiffMagic + 2 + 1 + 4) {
        *message = "not a tree diff (too short)";
        return std::nullopt;
    }
    const std::size_t covered = bytes.size() - 4;
    Reader tail(bytes.subspan(covered));
    std::uint32_t crc = 0;
    if (!tail.Read(&crc) || crc != ChecksumBytes(bytes.data(), covered)) {
        *message = "checksum mismatch: the diff is damaged or truncated";
        return std::nullopt;
    }
    // Entries are read from the covered bytes only, so no field can run into the checksum.
    Reader r(bytes.first(covered));
    std::span<const std::uint8_t> magic;
    std::uint16_t version = 0;
    if (!r.Take(sizeof kTreeDiffMagic, &magic) || std::memcmp(magic.data(), kTreeDiffMagic, magic.size()) != 0) {
        *message = "not a tree diff (no magic)";
        return std::nullopt;
    }
    if (!r.Read(&version) || version != kTreeDiffVersion) {
        *message = "unknown tree diff version " + std::to_string(version);
        return std::nullopt;
    }
    std::vector<TreeDiffEntry> entries;
    // A second entry for a path would otherwise silently replace the first in ApplyChecked's
    // index.
    std::set<std::string> seen;
    while (true) {
        std::uint8_t kind = 0;
        if (!r.Read(&kind)) {
            *message = "truncated: no end marker" + At(r);
            return std::nullopt;
        }
        if (!IsKnownKind(kind)) {
            *message = "unknown entry kind " + std::to_string(kind) + At(r);
            return std::nullopt;
        }
        if (kind == static_cast<std::uint8_t>(TreeDiffKind::kEnd))
            break;
        TreeDiffEntry e;
        e.kind = static_cast<TreeDiffKind>(kind);
        if (!ReadEntryBody(r, &e, message))
            return std::nullopt;
        if (!seen.insert(e.path).second) {
            *message = "path named twice: " + e.path;
            return std::nullopt;
        }
        entries.push_back(std::move(e));
    }
    // Nothing may remain between the end marker and the checksum.
    if (r.left() != 0) {
        *message = std::to_string(r.left()) + " bytes between the end marker and the checksum";
        return std::nullopt;
    }
    return entries;
}

// Inflates a zlib stream, the format compress2 writes, in 64 KiB steps. out->size() never exceeds
// rawSize, so the subtraction cannot wrap and a payload cannot grow past its declared size.
bool ExpandTreeDiffPayload(const TreeDiffEntry& entry, std::vector<std::uint8_t>* out, std::string* message) {
    out->clear();
    // avail_in is a uInt, so a longer payload could not be handed to inflate in one piece.
    if (entry.packed.size() > std::numeric_limits<uInt>::max()) {
        *message = "payload of " + entry.path + " too large";
        return false;
    }
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        *message = "cannot start inflating";
        return false;
    }
    z.next_in = const_cast<Bytef*>(entry.packed.data());
    z.avail_in = static_cast<uInt>(entry.packed.size());
    std::uint8_t chunk[64 * 1024];
    int ret = Z_OK;
    const char* problem = nullptr;
    while (!problem) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        ret = inflate(&z, Z_NO_FLUSH);
        const std::size_t got = sizeof chunk - z.avail_out;
        if (got > entry.rawSize - out->size()) {
            problem = "longer than declared";
            break;
        }
        out->insert(out->end(), chunk, chunk + got);
        if (ret == Z_STREAM_END)
            break;
        // Z_BUF_ERROR, or Z_OK with no output and no input left, means the stream stopped before
        // its end.
        if (ret == Z_BUF_ERROR || (ret == Z_OK && got == 0 && z.avail_in == 0))
            problem = "truncated";
        else if (ret != Z_OK)
            problem = "damaged";
    }
    if (!problem && z.avail_in != 0)
        problem = "followed by stray bytes";
    if (!problem && out->size() != entry.rawSize)
        problem = "shorter than declared";
    // inflateEnd runs on every path after inflateInit succeeded, and *out is cleared on failure.
    inflateEnd(&z);
    if (problem) {
        *message = std::string("payload of ") + entry.path + " " + problem;
        out->clear();
        return false;
    }
    return true;
}

// Op 0 ends the delta. Op 1 copies length bytes from the source at offset, and op 2 inserts length
// literal bytes. Any other op, or a zero length, is damage.
bool ApplyTreeDelta(std::span<const std::uint8_t> source, std::span<const std::uint8_t> delta,
                    std::uint64_t targetSize, std::vector<std::uint8_t>* out, std::string* message) {
    out->clear();
    Reader r(delta);
    while (true) {
        std::uint8_t op = 0;
        std::uint64_t offset = 0;
        std::uint32_t length = 0;
        std::span<const std::uint8_t> bytes;
        if (!r.Read(&op)) {
            *message = "delta truncated";
            return false;
        }
        if (op == 0)
            break;
        if (op == 1) {
            // Testing offset against the size, then length against size minus offset, keeps the
            // bounds check free of overflow.
            if (!r.Read(&offset) || !r.Read(&length) || length == 0 || offset > source.size() ||
                length > source.size() - offset) {
                *message = "delta copies outside the source";
                return false;
            }
            bytes = source.subspan(static_cast<std::size_t>(offset), length);
        } else if (op != 2 || !r.Read(&length) || length == 0 || !r.Take(length, &bytes)) {
            *message = "delta damaged at offset " + std::to_string(r.offset());
            return false;
        }
        // out never exceeds targetSize, so the subtraction cannot wrap and output is bounded
        // before each append.
        if (bytes.size() > targetSize - out->size()) {
            *message = "delta output longer than declared";
            return false;
        }
        out->insert(out->end(), bytes.begin(), bytes.end());
    }
    if (r.left() != 0 || out->size() != targetSize) {
        *message = r.left() != 0 ? "bytes after the delta's end" : "delta output shorter than declared";
        return false;
    }
    return true;
}

// Indexes source blocks at offsets 0, 32, 64 and so on by hash, keeping the first offset for a
// repeated hash. It then slides a 32-byte window over every target offset. A hit is confirmed
// bytewise, then grown backward (not past the pending literal start or the source start) and
// forward while bytes agree. Inputs shorter than one block become a single insert.
std::vector<std::uint8_t> MakeTreeDelta(std::span<const std::uint8_t> source, std::span<const std::uint8_t> target) {
    std::vector<std::uint8_t> out;
    std::size_t pending = 0, i = 0;
    if (source.size() >= kBlock && target.size() >= kBlock) {
        std::unordered_map<std::uint32_t, std::size_t> index;
        index.reserve(source.size() / kBlock);
        for (std::size_t at = 0; at + kBlock <= source.size(); at += kBlock)
            index.try_emplace(BlockHash(source.data() + at), at);
        const std::uint32_t top = PowerOfMul();
        std::uint32_t h = BlockHash(target.data());
        while (i + kBlock <= target.size()) {
            auto hit = index.find(h);
            if (hit != index.end() && std::memcmp(source.data() + hit->second, target.data() + i, kBlock) == 0) {
                std::size_t s = hit->second, t = i;
                while (t > pending && s > 0 && source[s - 1] == target[t - 1])
                    --s, --t;
                std::size_t length = i - t + kBlock;
                while (s + length < source.size() && t + length < target.size() &&
                       source[s + length] == target[t + length])
                    ++length;
                // Example: a 64-byte source and a target of 5 new bytes followed by the source.
                // The match is found at i = 5 and grown forward to 64, giving insert(5), copy(0,
                // 64) and op 0: 24 delta bytes.
                EmitInsert(&out, target.subspan(pending, t - pending));
                EmitCopy(&out, s, length);
                i = pending = t + length;
                // The window jumped past the match, so the hash is recomputed rather than rolled.
                if (i + kBlock <= target.size())
                    h = BlockHash(target.data() + i);
                continue;
            }
            // Rolls one byte: drop target[i]'s weight, shift, and add the byte entering the
            // window. At the last window there is no next byte, and the increment ends the loop.
            if (i + kBlock < target.size())
                h = (h - target[i] * top) * kHashMul + target[i + kBlock];
            ++i;
        }
    }
    EmitInsert(&out, target.subspan(pending));
    out.push_back(0);
    return out;
}

bool MakeTreeDiff(const std::string& srcDir, const std::string& dstDir, std::vector<std::uint8_t>* out,
                  std::string* message) {
    Tree src, dst;
    if (!ScanTree(srcDir, &src, message) || !ScanTree(dstDir, &dst, message) || !LinksAgree(src, dst, message))
        return false;
    // A path that changes from a file to a directory or back would need a
    // removal and an addition: the diff names each path once.
    for (const auto& [path, node] : src) {
        auto there = dst.find(path);
        if (there != dst.end() && there->second.type != node.type) {
            *message = path + " changes between a file and a directory (the diff cannot carry that)";
            return false;
        }
    }
    // File/directory swaps were refused above, so "not the same type" here means absent. Each file
    // and directory below a removed directory is listed too, as CheckSource requires. A changed
    // file differs in bytes or mode.
    std::map<std::string, TreeDiffKind> kinds;
    for (const auto& [path, node] : src) {
        auto there = dst.find(path);
        const NodeType now = there == dst.end() ? NodeType::kOther : there->second.type;
        if (node.type == NodeType::kFile && now != NodeType::kFile)
            kinds[path] = TreeDiffKind::kRemoved;
        else if (node.type == NodeType::kDirectory && now != NodeType::kDirectory)
            kinds[path] = TreeDiffKind::kRemovedDirectory;
        else if (node.type == NodeType::kFile &&
                 !SameFile(fs::path(srcDir) / path, fs::path(dstDir) / path, node.mode, there->second.mode))
            kinds[path] = TreeDiffKind::kChanged;
    }
    for (const auto& [path, node] : dst) {
        auto there = src.find(path);
        const NodeType was = there == src.end() ? NodeType::kOther : there->second.type;
        if (node.type == NodeType::kFile && was != NodeType::kFile)
            kinds[path] = TreeDiffKind::kAdded;
        else if (node.type == NodeType::kDirectory && was != NodeType::kDirectory)
            kinds[path] = TreeDiffKind::kDirectory;
    }
    DiffWriter w;
    for (const auto& [path, kind] : kinds) {
        // Removed entries carry no target, so their mode is 0.
        const unsigned mode = dst.count(path) ? dst.at(path).mode : 0;
        if (!AddEntry(w, kind, path, srcDir, dstDir, mode, message))
            return false;
    }
    *out = w.Finish();

    // Proves the diff by applying it to the source in a fresh temporary directory, whose X's
    // mkdtemp replaces, and comparing the result with the new tree. The directory is removed
    // either way, and a diff that fails is cleared.
    std::string pattern = (fs::temp_directory_path() / "mkfix-tree-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        *message = "cannot make a temporary directory to prove the diff";
        return false;
    }
    const fs::path proof = fs::path(pattern) / "tree";
    std::string why;
    bool proven = ApplyTreeDiff(srcDir, proof.string(), *out, &why) == ApplyTreeDiffResult::kOk &&
                  TreesEqual(proof, dstDir, &why);
    std::error_code ec;
    fs::remove_all(pattern, ec);
    if (!proven) {
        *message = "the diff does not prove: " + why;
        out->clear();
    }
    return proven;
}

ApplyTreeDiffResult ApplyTreeDiff(const std::string& srcDir, const std::string& dstDir,
                                  std::span<const std::uint8_t> bytes, std::string* message) {
    std::error_code ec;
    // Canonical paths keep links and ".." from hiding that the output is, holds or lies in the
    // source. dstGiven keeps the given spelling, absolute and normalized, and it is the path
    // removed and written.
    const fs::path src = fs::weakly_canonical(fs::absolute(srcDir), ec);
    const fs::path dstGiven = fs::absolute(dstDir, ec).lexically_normal();
    const fs::path dst = fs::weakly_canonical(dstGiven, ec);
    const std::string s = src.generic_string(), d = dst.generic_string();
    if (ec || s == d || IsInside(s, d) || IsInside(d, s)) {
        *message = "the patched tree " + dstDir + " may not be, hold or lie in the source tree " + srcDir;
        return ApplyTreeDiffResult::kCannotWrite;
    }
    // A left-over output is removed first, and the output is removed again on any failure, so dst
    // is never left half written.
    fs::remove_all(dstGiven, ec);  // a link is removed, never followed
    if (ec) {
        *message = "cannot remove the left-over " + dstDir + ": " + ec.message();
        return ApplyTreeDiffResult::kCannotWrite;
    }
    const ApplyTreeDiffResult result = ApplyChecked(src, dstGiven, bytes, message);
    if (result != ApplyTreeDiffResult::kOk)
        fs::remove_all(dstGiven, ec);
    return result;
}

}  // namespace mkfix
