// Writing (and, for tests, reading back) the resources appended to the
// installer stub, in the layout of platform/resource_format.h.
//
// The writer is deliberately general: it writes any bytes under any type
// and id, duplicates included, so that tests can build malformed packages.
// mkfix itself never writes the same (type, id) twice.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mkfix {

struct Resource {
    std::string type;
    std::uint32_t id = 0;
    std::vector<std::uint8_t> bytes;
};

// The bytes that follow the stub: data, index and trailer, for a stub of
// stubSize bytes. Fails (nullopt, *error set) when a type name is empty or
// longer than platform::kMaxResourceTypeLength.
std::optional<std::vector<std::uint8_t>> BuildResourceBlock(std::span<const Resource> resources,
                                                            std::uint64_t stubSize, std::string* error);

// Writes path with the given pieces back to back, atomically: a temporary
// file in the same directory is written, given the mode, flushed to disk and
// renamed over path. On failure path is untouched, the temporary file is
// removed and *error names the step and the system's reason.
bool WriteFileAtomically(const std::string& path, std::span<const std::span<const std::uint8_t>> pieces,
                         unsigned mode, std::string* error);

// A package: stub bytes followed by BuildResourceBlock, written atomically
// with mode 0755.
bool WritePackage(const std::string& path, std::span<const std::uint8_t> stub,
                  std::span<const Resource> resources, std::string* error);

// CRC-32 as zlib's crc32 computes it (the package checksum).
std::uint32_t Crc32(std::span<const std::uint8_t> bytes);

// The whole content of a file. nullopt with *error set when it cannot be
// read.
std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path, std::string* error);

// Parses the resources of a package back, in index order. Every offset,
// size and count is checked against the file and the trailer's CRC-32 is
// verified; any inconsistency is a failure with *error naming the field.
std::optional<std::vector<Resource>> ReadResources(const std::string& path, std::string* error);

// The same, over bytes already in memory.
std::optional<std::vector<Resource>> ParseResources(std::span<const std::uint8_t> file, std::string* error);

}  // namespace mkfix
