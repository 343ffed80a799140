#include "platform/resources.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <fcntl.h>
#include <isa-l/crc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/bytes.h"
#include "platform/errors.h"
#include "platform/resource_format.h"
#include "platform/syscalls.h"
#include "platform/system.h"

namespace platform {
namespace {

struct Location {
    std::uint64_t offset;  // from the start of the file
    std::uint64_t size;
};

using Index = std::map<std::pair<std::string, std::uint32_t>, Location, std::less<>>;

struct Mapping {
    bool opened = false;
    const std::uint8_t* base = nullptr;
    std::size_t size = 0;
    Index index;
};

Mapping mapping;

using base::Le32;
using base::Le64;

std::optional<std::vector<ResourceEntry>> Fail(std::string* problem, std::string why) {
    if (problem)
        *problem = std::move(why);
    return std::nullopt;
}

// Gives back the memory of the mapped bytes [p, p + n): the whole pages
// from the one holding p up to the one holding p + n (not included), so
// that consecutive stretches leave no page behind. The mapping is private
// and never written: a page given back is read from the file again when
// touched. Bytes outside the mapping are left alone.
void ReleasePages(const std::uint8_t* p, std::size_t n) {
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const auto base = reinterpret_cast<std::uintptr_t>(mapping.base);
    if (!mapping.base || start < base || n > mapping.size || start - base > mapping.size - n)
        return;
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t from = start / page * page, to = (start + n) / page * page;
    if (to > from)
        (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

// The CRC-32 of the package's data, which the whole package passes through
// once: each stretch goes back out of memory once it is read, so opening a
// large package costs no more memory than a stretch.
std::uint32_t DataChecksum(const std::uint8_t* p, std::size_t n) {
    constexpr std::size_t kStretch = 8 << 20;
    std::uint32_t crc = 0;
    for (std::size_t done = 0; done < n;) {
        const std::size_t m = std::min(kStretch, n - done);
        crc = crc32_gzip_refl(crc, p + done, m);
        ReleasePages(p + done, m);
        done += m;
    }
    return crc;
}

std::string Describe(std::uint32_t i, const ResourceEntry& e) {
    return "index entry " + std::to_string(i) + " (" + e.type + " " + std::to_string(e.id) + ")";
}

// The first entry, in index order, whose bytes share a byte with another's.
std::optional<std::size_t> FirstOverlap(const std::vector<ResourceEntry>& entries) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].size > 0)
            order.push_back(i);
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return entries[a].offset < entries[b].offset; });
    for (std::size_t k = 1; k < order.size(); ++k) {
        const ResourceEntry& before = entries[order[k - 1]];
        if (entries[order[k]].offset < before.offset + before.size)
            return std::max(order[k - 1], order[k]);
    }
    return std::nullopt;
}

// Reads the trailer and index of a mapped file. Any inconsistency means the
// file has no resources: a damaged package must never be half-read.
bool ParseIndex(const std::uint8_t* file, std::size_t size, Index& index) {
    auto entries = ParseResourceIndex(std::span(file, size), nullptr);
    if (!entries)
        return false;
    for (ResourceEntry& e : *entries)
        if (!index.emplace(std::make_pair(std::move(e.type), e.id), Location{e.offset, e.size}).second)
            return false;  // the same resource twice: which one would be meant?
    return true;
}

bool MapFile(const std::string& path) {
    int fd = Sys().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    struct stat st;
    if (Sys().fstat(fd, &st) != 0 || st.st_size <= 0) {
        Sys().close(fd);
        mapping.opened = true;
        return true;
    }
    void* p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    Sys().close(fd);
    mapping.opened = true;
    if (p == MAP_FAILED)
        return true;
    // Set before the index is read, so that its checksum gives back what it read.
    mapping.base = static_cast<const std::uint8_t*>(p);
    mapping.size = static_cast<std::size_t>(st.st_size);
    if (!ParseIndex(mapping.base, mapping.size, mapping.index))
        mapping.index.clear();
    return true;
}

void EnsureOpen() {
    if (!mapping.opened)
        MapFile("/proc/self/exe");
}

}  // namespace

std::optional<std::vector<ResourceEntry>> ParseResourceIndex(std::span<const std::uint8_t> file,
                                                             std::string* problem) {
    if (file.size() < kTrailerSize)
        return Fail(problem, "file shorter than the trailer");
    const std::uint64_t trailerPos = file.size() - kTrailerSize;
    const std::uint8_t* t = file.data() + trailerPos;
    if (std::memcmp(t, kResourceMagic, sizeof kResourceMagic) != 0)
        return Fail(problem, "trailer magic missing");
    ResourceTrailer tr;
    tr.dataOffset = Le64(t + 8);
    tr.indexOffset = Le64(t + 16);
    tr.indexSize = Le32(t + 24);
    tr.entryCount = Le32(t + 28);
    tr.crc32 = Le32(t + 32);
    if (tr.dataOffset > tr.indexOffset || tr.indexOffset > trailerPos)
        return Fail(problem, "trailer offsets out of order");
    if (tr.indexSize != trailerPos - tr.indexOffset)
        return Fail(problem, "trailer index size does not reach the trailer");
    if (Le32(t + 36) != 0)
        return Fail(problem, "trailer reserved word not 0");
    if (DataChecksum(file.data() + tr.dataOffset, trailerPos - tr.dataOffset) != tr.crc32)
        return Fail(problem, "trailer CRC-32 mismatch");

    std::vector<ResourceEntry> entries;
    const std::uint64_t dataSize = tr.indexOffset - tr.dataOffset;
    std::uint64_t pos = tr.indexOffset;
    for (std::uint32_t i = 0; i < tr.entryCount; ++i) {
        const std::string where = "index entry " + std::to_string(i);
        if (trailerPos - pos < 4)
            return Fail(problem, where + " runs past the index");
        const std::uint32_t typeLength = Le32(file.data() + pos);
        pos += 4;
        if (typeLength == 0 || typeLength > kMaxResourceTypeLength)
            return Fail(problem, where + " has a type length of " + std::to_string(typeLength));
        if (trailerPos - pos < typeLength + 20u)
            return Fail(problem, where + " runs past the index");
        ResourceEntry e;
        e.type.assign(reinterpret_cast<const char*>(file.data() + pos), typeLength);
        pos += typeLength;
        e.id = Le32(file.data() + pos);
        const std::uint64_t offset = Le64(file.data() + pos + 4);
        e.size = Le64(file.data() + pos + 12);
        pos += 20;
        if (offset > dataSize || e.size > dataSize - offset)
            return Fail(problem, Describe(i, e) + " lies outside the data");
        e.offset = tr.dataOffset + offset;
        entries.push_back(std::move(e));
    }
    if (pos != trailerPos)
        return Fail(problem, "index has bytes after its last entry");
    // Two entries over the same bytes would let one resource's checks be
    // passed by another's content.
    if (auto i = FirstOverlap(entries))
        return Fail(problem, Describe(static_cast<std::uint32_t>(*i), entries[*i]) + " overlaps another resource");
    return entries;
}

bool OpenResourceFile(std::string_view hostPath) {
    CloseResources();
    return MapFile(std::string(hostPath));
}

void CloseResources() {
    if (mapping.base)
        munmap(const_cast<std::uint8_t*>(mapping.base), mapping.size);
    mapping = Mapping();
}

std::optional<std::span<const std::uint8_t>> FindResource(std::string_view type, std::uint32_t id,
                                                          std::uint32_t* handle) {
    EnsureOpen();
    if (handle)
        *handle = 0;
    std::string key(type);
    auto it = mapping.index.lower_bound(std::make_pair(key, std::uint32_t{0}));
    if (it != mapping.index.end() && it->first.first == key) {
        auto found = mapping.index.find(std::make_pair(key, id));
        if (found != mapping.index.end()) {
            if (handle)
                *handle = static_cast<std::uint32_t>(found->second.offset) | 1u;
            return std::span<const std::uint8_t>(mapping.base + found->second.offset, found->second.size);
        }
        SetLastError(ERR_RESOURCE_NAME_NOT_FOUND);
    } else {
        SetLastError(ERR_RESOURCE_TYPE_NOT_FOUND);
    }
    return std::nullopt;
}

void ReleaseResourceBytes(std::span<const std::uint8_t> bytes) { ReleasePages(bytes.data(), bytes.size()); }

std::optional<std::string> LoadString(std::uint32_t id) {
    auto bytes = FindResource(kStringResourceType, id);
    if (!bytes || bytes->empty())
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

}  // namespace platform
