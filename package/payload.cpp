#include "package/payload.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/bytes.h"
#include "package/checksum.h"
#include "package/delta.h"
#include "package/explode.h"
#include "platform/resources.h"

namespace package {
namespace {

// The best a DCL stream can do is a 518-byte match in 22 bits; anything
// declaring more than that ratio allows is not a real stream, and must not
// make us allocate gigabytes.
std::uint64_t MostOutputFor(std::size_t streamBytes) { return (std::uint64_t(streamBytes) * 8 / 22 + 1) * 518; }

// The size word and the tests made before anything is expanded.
ExpandStatus TakeSize(ResourceBytes bytes, std::uint32_t* declared, std::uint32_t limit, std::uint32_t& size) {
    if (bytes.size() < 4)
        return ExpandStatus::TooShort;
    size = base::Le32(bytes.data());
    if (declared)
        *declared = size;
    if (size > MostOutputFor(bytes.size() - 4))
        return ExpandStatus::DeclaredTooLarge;
    if (size > limit)
        return ExpandStatus::OverLimit;
    return ExpandStatus::Ok;
}

// Pieces of output go to the file this large: few system calls, and a
// buffer that stays in cache.
constexpr std::size_t kStreamChunk = 256 * 1024;

// One streamed expansion, as the decoder's callbacks share it.
struct Stream {
    ResourceBytes in;
    platform::File* out;
    std::uint32_t size;
    base::Progress& progress;
    std::vector<std::uint8_t> buffer;
    std::size_t pos = 0, released = 0, used = 0;
    std::uint64_t produced = 0;
    std::uint32_t crc = 0;
    bool overflow = false, writeFailed = false;

    void Release() {
        platform::ReleaseResourceBytes(in.subspan(released, pos - released));
        released = pos;
    }
    void Flush() {
        if (used > 0 && !writeFailed && !out->Write(buffer.data(), used))
            writeFailed = true;
        used = 0;
    }
};

unsigned ReadStream(std::uint8_t* buf, unsigned* size, void* param) {
    Stream& s = *static_cast<Stream*>(param);
    // Nothing more is wanted: an empty read makes the decoder stop.
    if (s.overflow || s.writeFailed)
        return 0;
    const std::size_t n = std::min<std::size_t>(*size, s.in.size() - s.pos);
    std::memcpy(buf, s.in.data() + s.pos, n);
    s.pos += n;
    if (s.pos - s.released >= platform::kResourceReleaseStep)
        s.Release();
    return static_cast<unsigned>(n);
}

void WriteStream(const std::uint8_t* buf, unsigned* size, void* param) {
    Stream& s = *static_cast<Stream*>(param);
    if (s.overflow || s.writeFailed)
        return;
    std::size_t n = *size;
    if (n > s.size - s.produced) {
        n = static_cast<std::size_t>(s.size - s.produced);
        s.overflow = true;
    }
    s.crc = ChecksumBytes(buf, n, s.crc);
    s.produced += n;
    for (std::size_t done = 0; s.out && done < n;) {
        if (s.used == s.buffer.size())
            s.Flush();
        const std::size_t m = std::min(n - done, s.buffer.size() - s.used);
        std::memcpy(s.buffer.data() + s.used, buf + done, m);
        s.used += m;
        done += m;
    }
    s.progress.SetPos(base::GaugePos(s.produced, s.size));
}

}  // namespace

ExpandStatus StreamContainer(ResourceBytes bytes, platform::File* out, base::Progress& progress,
                             std::uint32_t* declared, std::uint32_t* crc, std::uint32_t limit) {
    std::uint32_t size = 0;
    if (const ExpandStatus status = TakeSize(bytes, declared, limit, size); status != ExpandStatus::Ok)
        return status;
    progress.SetRange(base::GaugeRange(size));
    progress.SetPos(0);
    Stream s{bytes.subspan(4), out, size, progress, {}};
    std::vector<std::uint8_t> work;
    try {
        if (out)
            s.buffer.resize(kStreamChunk);
        work.resize(kExplodeWorkSize);
    } catch (const std::bad_alloc&) {
        return ExpandStatus::NoMemory;
    }
    const int code = Explode(ReadStream, WriteStream, work.data(), &s);
    if (out)
        s.Flush();
    s.Release();
    if (crc)
        *crc = s.crc;
    // An overflow stops the decoder through its input, so it outranks the
    // code that stop gives.
    ExpandStatus status = ExpandStatus::Ok;
    if (s.writeFailed)
        status = ExpandStatus::WriteFailed;
    else if (s.overflow)
        status = ExpandStatus::Overflow;
    else if (code != EXPLODE_OK)
        status = ExpandStatus::BadStream;
    else if (s.produced != size)
        status = ExpandStatus::Short;
    // The full gauge only for a whole file: a failed one shows nothing done.
    progress.SetPos(status == ExpandStatus::Ok ? base::GaugeRange(size) : 0);
    return status;
}

ExpandStatus ExpandContainer(ResourceBytes bytes, std::vector<std::uint8_t>& block, std::uint32_t* declared,
                             std::uint32_t limit) {
    block.clear();
    std::uint32_t size = 0;
    if (const ExpandStatus status = TakeSize(bytes, declared, limit, size); status != ExpandStatus::Ok)
        return status;
    ResourceBytes stream = bytes.subspan(4);
    try {
        block.assign(size, 0);
    } catch (const std::bad_alloc&) {
        return ExpandStatus::NoMemory;
    }
    ExplodeResult result = ExplodeBuffer(stream, block);
    if (result.code != EXPLODE_OK)
        return ExpandStatus::BadStream;
    if (result.overflow)
        return ExpandStatus::Overflow;
    return ExpandStatus::Ok;
}

std::uint32_t PayloadLimit(const FileEntry& entry) {
    if (entry.action == ACTION_REPLACE)
        return entry.newSize;
    const std::uint64_t headers = (std::uint64_t(std::max<std::uint32_t>(entry.blockCount, 1)) + 1) * kDeltaHeaderSize;
    const std::uint64_t limit = headers + entry.baseSize + entry.newSize;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace package
