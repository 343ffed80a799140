#include "tools/mkfix/resource_writer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <isa-l/crc.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/resource_format.h"

namespace mkfix {
namespace {

void PutLE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void PutLE64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t GetLE32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint64_t GetLE64(const std::uint8_t* p) { return GetLE32(p) | std::uint64_t(GetLE32(p + 4)) << 32; }

std::string SystemError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string DirectoryOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::uint32_t Crc32(std::span<const std::uint8_t> bytes) { return crc32_gzip_refl(0, bytes.data(), bytes.size()); }

std::optional<std::vector<std::uint8_t>> BuildResourceBlock(std::span<const Resource> resources,
                                                            std::uint64_t stubSize, std::string* error) {
    std::vector<std::uint8_t> block;
    std::size_t dataSize = 0;
    for (const Resource& r : resources) {
        if (r.type.empty() || r.type.size() > platform::kMaxResourceTypeLength) {
            if (error)
                *error = "resource type name \"" + r.type + "\" must have 1 to " +
                         std::to_string(platform::kMaxResourceTypeLength) + " characters";
            return std::nullopt;
        }
        dataSize += r.bytes.size();
    }
    block.reserve(dataSize + resources.size() * (24 + 16) + platform::kTrailerSize);

    std::vector<std::uint64_t> offsets;
    offsets.reserve(resources.size());
    for (const Resource& r : resources) {
        offsets.push_back(block.size());
        block.insert(block.end(), r.bytes.begin(), r.bytes.end());
    }
    const std::uint64_t indexStart = block.size();
    for (std::size_t i = 0; i < resources.size(); ++i) {
        const Resource& r = resources[i];
        PutLE32(block, static_cast<std::uint32_t>(r.type.size()));
        block.insert(block.end(), r.type.begin(), r.type.end());
        PutLE32(block, r.id);
        PutLE64(block, offsets[i]);
        PutLE64(block, r.bytes.size());
    }
    const std::uint64_t indexSize = block.size() - indexStart;
    const std::uint32_t crc = Crc32(block);

    block.insert(block.end(), platform::kResourceMagic, platform::kResourceMagic + sizeof platform::kResourceMagic);
    PutLE64(block, stubSize);
    PutLE64(block, stubSize + indexStart);
    PutLE32(block, static_cast<std::uint32_t>(indexSize));
    PutLE32(block, static_cast<std::uint32_t>(resources.size()));
    PutLE32(block, crc);
    PutLE32(block, 0);
    return block;
}

bool WriteFileAtomically(const std::string& path, std::span<const std::span<const std::uint8_t>> pieces,
                         unsigned mode, std::string* error) {
    const std::string dir = DirectoryOf(path);
    std::string tmp = path + ".tmpXXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        if (error)
            *error = SystemError("cannot create a temporary file in", dir);
        return false;
    }
    auto fail = [&](const std::string& what) {
        if (error)
            *error = SystemError(what, tmp);
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    };
    for (std::span<const std::uint8_t> piece : pieces)
        if (!WriteAll(fd, piece))
            return fail("cannot write");
    // fchmod, unlike the mode of open, is not narrowed by the umask.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0)
        return fail("cannot set the mode of");
    if (::fsync(fd) != 0)
        return fail("cannot flush");
    if (::close(fd) != 0) {
        if (error)
            *error = SystemError("cannot close", tmp);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        if (error)
            *error = SystemError("cannot rename " + tmp + " to", path);
        ::unlink(tmp.c_str());
        return false;
    }
    // Make the rename itself durable; a failure here leaves a complete file.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool WritePackage(const std::string& path, std::span<const std::uint8_t> stub,
                  std::span<const Resource> resources, std::string* error) {
    auto block = BuildResourceBlock(resources, stub.size(), error);
    if (!block)
        return false;
    const std::span<const std::uint8_t> pieces[] = {stub, *block};
    return WriteFileAtomically(path, pieces, 0755, error);
}

std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path, std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = SystemError("cannot open", path);
        return std::nullopt;
    }
    struct stat st;
    const bool statted = ::fstat(fd, &st) == 0;
    if (!statted || !S_ISREG(st.st_mode)) {
        if (statted)
            errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        if (error)
            *error = SystemError("cannot read", path);
        ::close(fd);
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (error)
                *error = SystemError("cannot read", path);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    ::close(fd);
    return bytes;
}

std::optional<std::vector<Resource>> ParseResources(std::span<const std::uint8_t> file, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<std::vector<Resource>> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (file.size() < platform::kTrailerSize)
        return fail("file shorter than the trailer");
    const std::uint64_t trailerPos = file.size() - platform::kTrailerSize;
    const std::uint8_t* t = file.data() + trailerPos;
    if (std::memcmp(t, platform::kResourceMagic, sizeof platform::kResourceMagic) != 0)
        return fail("trailer magic missing");
    platform::ResourceTrailer tr;
    tr.dataOffset = GetLE64(t + 8);
    tr.indexOffset = GetLE64(t + 16);
    tr.indexSize = GetLE32(t + 24);
    tr.entryCount = GetLE32(t + 28);
    tr.crc32 = GetLE32(t + 32);
    if (tr.dataOffset > tr.indexOffset || tr.indexOffset > trailerPos)
        return fail("trailer offsets out of order");
    if (tr.indexSize != trailerPos - tr.indexOffset)
        return fail("trailer index size does not reach the trailer");
    if (GetLE32(t + 36) != 0)
        return fail("trailer reserved word not 0");
    if (Crc32(file.subspan(tr.dataOffset, trailerPos - tr.dataOffset)) != tr.crc32)
        return fail("trailer CRC-32 mismatch");

    std::vector<Resource> out;
    const std::uint64_t dataSize = tr.indexOffset - tr.dataOffset;
    std::uint64_t pos = tr.indexOffset;
    for (std::uint32_t i = 0; i < tr.entryCount; ++i) {
        const std::string where = "index entry " + std::to_string(i);
        if (trailerPos - pos < 4)
            return fail(where + " runs past the index");
        const std::uint32_t typeLength = GetLE32(file.data() + pos);
        pos += 4;
        if (typeLength == 0 || typeLength > platform::kMaxResourceTypeLength)
            return fail(where + " has a type length of " + std::to_string(typeLength));
        if (trailerPos - pos < typeLength + 20u)
            return fail(where + " runs past the index");
        Resource r;
        r.type.assign(reinterpret_cast<const char*>(file.data() + pos), typeLength);
        pos += typeLength;
        r.id = GetLE32(file.data() + pos);
        const std::uint64_t offset = GetLE64(file.data() + pos + 4);
        const std::uint64_t size = GetLE64(file.data() + pos + 12);
        pos += 20;
        if (offset > dataSize || size > dataSize - offset)
            return fail(where + " (" + r.type + " " + std::to_string(r.id) + ") lies outside the data");
        const std::uint8_t* data = file.data() + tr.dataOffset + offset;
        r.bytes.assign(data, data + size);
        out.push_back(std::move(r));
    }
    if (pos != trailerPos)
        return fail("index has bytes after its last entry");
    return out;
}

std::optional<std::vector<Resource>> ReadResources(const std::string& path, std::string* error) {
    auto file = ReadWholeFile(path, error);
    if (!file)
        return std::nullopt;
    return ParseResources(*file, error);
}

}  // namespace mkfix
