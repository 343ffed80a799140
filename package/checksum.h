// The file checksum: CRC-32 as zlib computes it (reflected 0xEDB88320,
// register starting at all ones, result complemented), over the whole file.
// "123456789" gives 0xCBF43926; an empty file gives 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/files.h"

// Streams the file from its start in one fixed block and leaves it at its
// start. 0 for no file, which is also the checksum of an empty file:
// callers that must tell the two apart check existence and size themselves.
std::uint32_t FileChecksum(platform::File* file);

// The same arithmetic over bytes in memory, continuing from crc (0 to start).
std::uint32_t ChecksumBytes(const void* data, std::size_t size, std::uint32_t crc = 0);

// The size of the one block FileChecksum reads at a time.
inline constexpr std::size_t kChecksumBlockSize = 64 * 1024;
