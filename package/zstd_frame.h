// Payloads carried as one zstd frame instead of the container (payload.h).
//
// An UPDATE resource that starts with the zstd frame magic 28 B5 2F FD is
// one frame; anything else is the container. (A container starting so
// would declare 4247762216 bytes; the builder never writes one.) The frame
// holds, for a replace entry, the whole new file; for a patch entry, the
// new file compressed against the base file as a raw-content prefix
// (zstd's "patch-from": copies from anywhere in the base). Such a delta
// works forward only: a revert takes the base from the upgrade's backup.
//
// Expansion streams: the frame is read where it lies (the package's
// memory of what was read given back as it goes), the output goes through
// a fixed buffer to the file, so memory does not grow with the file beyond
// the decoder's window (none when the whole output fits the buffer). The window is capped: a whole file's at 2^kZstdWholeWindowLogMax
// bytes, whatever its size; a delta's at 2^kZstdWindowLogMax, as its
// copies must reach back into the base. A frame asking for more is refused
// before anything is written.
// A frame must declare its content size, that size must be the entry's new
// size, the output never grows past it, and nothing may follow the frame:
// a damaged, truncated or over-long frame stops with a problem text naming
// the operation, never a write beyond the declared size.
// Leaf code: returns a status, logs nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/progress.h"
#include "platform/files.h"

namespace package {

inline constexpr std::uint32_t kZstdMagic = 0xFD2FB528u;  // 28 B5 2F FD, little-endian
// 128 MiB: as far back as the builder lets a delta look (the base included).
inline constexpr int kZstdWindowLogMax = 27;
// The largest base a delta frame is applied to: the installer holds the
// base whole as the frame's prefix, and copies reach no further back than
// the window anyway. A larger patched file goes as a block list.
inline constexpr std::uint64_t kZstdDeltaBaseMax = std::uint64_t(1) << kZstdWindowLogMax;
// 8 MiB: the window of the builder's level for a whole file of any size.
inline constexpr int kZstdWholeWindowLogMax = 23;

// Whether the payload is a zstd frame rather than a container.
bool IsZstdFrame(std::span<const std::uint8_t> payload);

// The content size the frame's header declares; nullopt when the header is
// damaged or declares none.
std::optional<std::uint64_t> ZstdFrameSize(std::span<const std::uint8_t> frame);

// Decompresses frame into out, exactly size bytes, with prefix (the base
// file's content, or empty) as the frame's raw-content prefix. The gauge
// gets the range of size and moves as delta.h describes. *crc, when given,
// receives the CRC-32 of what was written. 1 when the whole frame gave
// exactly size bytes; 0 with the reason in *problem (starting with
// `operation`) when the frame is damaged, declares another size, needs a
// larger window, ends early, is followed by other bytes, or a write failed:
// what was written is then incomplete and must not be installed.
[[nodiscard]] int ExpandZstdFrame(const char* operation, std::span<const std::uint8_t> frame,
                                  std::span<const std::uint8_t> prefix, platform::File* out, std::uint32_t size,
                                  base::Progress& progress, std::uint32_t* crc = nullptr,
                                  std::string* problem = nullptr);

}  // namespace package
