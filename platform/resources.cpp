#include "platform/resources.h"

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

// Reads the trailer and index of a mapped file. Any inconsistency means the
// file has no resources: a damaged package must never be half-read.
bool ParseIndex(const std::uint8_t* file, std::size_t size, Index& index) {
    if (size < kTrailerSize)
        return false;
    const std::uint8_t* t = file + size - kTrailerSize;
    if (std::memcmp(t, kResourceMagic, sizeof kResourceMagic) != 0)
        return false;
    ResourceTrailer tr;
    tr.dataOffset = Le64(t + 8);
    tr.indexOffset = Le64(t + 16);
    tr.indexSize = Le32(t + 24);
    tr.entryCount = Le32(t + 28);
    tr.crc32 = Le32(t + 32);
    if (Le32(t + 36) != 0)
        return false;
    std::uint64_t trailerPos = size - kTrailerSize;
    if (tr.dataOffset > tr.indexOffset || tr.indexOffset > trailerPos || tr.indexSize != trailerPos - tr.indexOffset)
        return false;
    if (crc32_gzip_refl(0, file + tr.dataOffset, trailerPos - tr.dataOffset) != tr.crc32)
        return false;

    const std::uint8_t* p = file + tr.indexOffset;
    const std::uint8_t* end = file + trailerPos;
    for (std::uint32_t i = 0; i < tr.entryCount; ++i) {
        if (end - p < 4)
            return false;
        std::uint32_t typeLength = Le32(p);
        p += 4;
        if (typeLength == 0 || typeLength > kMaxResourceTypeLength || std::size_t(end - p) < typeLength + 20u)
            return false;
        std::string type(reinterpret_cast<const char*>(p), typeLength);
        p += typeLength;
        std::uint32_t id = Le32(p);
        std::uint64_t offset = Le64(p + 4);
        std::uint64_t size = Le64(p + 12);
        p += 20;
        std::uint64_t dataSize = tr.indexOffset - tr.dataOffset;
        if (offset > dataSize || size > dataSize - offset)
            return false;
        if (!index.emplace(std::make_pair(std::move(type), id), Location{tr.dataOffset + offset, size}).second)
            return false;  // the same resource twice: which one would be meant?
    }
    return p == end;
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

std::optional<std::string> LoadString(std::uint32_t id) {
    auto bytes = FindResource(kStringResourceType, id);
    if (!bytes || bytes->empty())
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

}  // namespace platform
