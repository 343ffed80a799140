#include "package/checksum.h"

#include <isa-l/crc.h>
#include <array>

std::uint32_t ChecksumBytes(const void* data, std::size_t size, std::uint32_t crc) {
    // crc32_gzip_refl takes and gives the complemented register, as zlib's
    // crc32 does, so calls chain.
    while (size > 0) {
        std::uint64_t n = size > 0x40000000u ? 0x40000000u : size;
        crc = crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), n);
        data = static_cast<const unsigned char*>(data) + n;
        size -= n;
    }
    return crc;
}

std::uint32_t FileChecksum(platform::File* file) {
    if (!file || !file->IsOpen())
        return 0;
    file->Rewind();
    // One block for the life of the process (single-threaded): nothing to
    // allocate, so nothing can fail but the reads.
    static std::array<std::uint8_t, kChecksumBlockSize> block;
    std::uint32_t crc = 0;
    for (;;) {
        std::size_t n = file->Read(block.data(), kChecksumBlockSize);
        if (n == 0)
            break;
        crc = ChecksumBytes(block.data(), n, crc);
    }
    file->Rewind();
    return crc;
}
