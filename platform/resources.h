// Resources of the running executable: the package appended to the stub
// (layout in resource_format.h). The file is mapped, not copied; the bytes
// returned stay valid until CloseResources or the end of the process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Uses the given file as the resource source instead of the running
// executable (tests, and tools that read packages). False when the file
// cannot be opened; a file without a valid trailer is open but has no
// resources.
bool OpenResourceFile(std::string_view hostPath);
void CloseResources();

// The bytes of resource (type, id), or nullopt with the last error set to
// ERR_RESOURCE_TYPE_NOT_FOUND / ERR_RESOURCE_NAME_NOT_FOUND. The running
// executable is opened on first use. *handle, when asked, receives a
// non-zero number that names the resource for log lines (its offset in
// the file), or 0 when it is absent.
std::optional<std::span<const std::uint8_t>> FindResource(std::string_view type, std::uint32_t id,
                                                          std::uint32_t* handle = nullptr);

// A hint that bytes of a resource already read will not be needed soon:
// the memory of the whole pages they lie on (from the page holding their
// first byte) is given back. The bytes stay valid: touched again, they are
// read from the file. Bytes that are not the package's are left alone.
void ReleaseResourceBytes(std::span<const std::uint8_t> bytes);
// How much a reader that streams through a resource reads between two such
// hints: few system calls, little memory held.
inline constexpr std::size_t kResourceReleaseStep = 4 << 20;

// One entry of a package's resource index.
struct ResourceEntry {
    std::string type;
    std::uint32_t id = 0;
    std::uint64_t offset = 0;  // from the start of the file
    std::uint64_t size = 0;
};

// Reads the trailer and index of a package (layout in resource_format.h)
// in index order. Every offset, size and count is checked against the file,
// the trailer's CRC-32 is verified, and entries whose bytes overlap are
// refused; nullopt with *problem naming what is wrong. The same (type, id)
// twice is left to the caller.
std::optional<std::vector<ResourceEntry>> ParseResourceIndex(std::span<const std::uint8_t> file,
                                                             std::string* problem);

// A string of the string table; nullopt when it is missing or empty, as
// Win32's LoadString reports 0 characters for both.
std::optional<std::string> LoadString(std::uint32_t id);

}  // namespace platform
