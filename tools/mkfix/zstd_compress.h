// The builder's zstd compressor for payloads carried as one frame
// (package/zstd_frame.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mkfix {

// The level for a file (or a delta's larger side) of this size: 19 for
// small ones, lower as they grow so that building stays within minutes.
int LevelFor(std::size_t size);

// data as one frame that declares its size, at LevelFor (without a prefix,
// a window of at most 2^kZstdWholeWindowLogMax, whatever the file). With a prefix
// (the base file), the frame copies from it as `zstd --patch-from` does:
// long-distance matching on, the window as large as the larger file needs,
// capped at the installer's 2^kZstdWindowLogMax (beyond that, copies reach
// less far back, never a frame the installer refuses). nullopt with *error
// set when the library fails.
std::optional<std::vector<std::uint8_t>> CompressZstd(std::span<const std::uint8_t> data,
                                                      std::span<const std::uint8_t> prefix, std::string* error);

}  // namespace mkfix
