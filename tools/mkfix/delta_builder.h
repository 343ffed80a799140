// The builder's side of the block-XOR delta (format in upgrade/delta.h):
// from the base and new bytes of a file, a block list as small as the
// format allows.
//
// The format admits no moves: between two blocks the same bytes lie at the
// same distance in both files, so a list is an alignment of the two files
// into equal runs and blocks, and a block costs 20 bytes plus
// max(baseLength, newLength). How it is found:
// - the common head and tail are equal runs;
// - between them, windows of 16 bytes chosen by their content (a rolling
//   hash, about one position in 8) index the base; the same windows in the
//   new file give candidate equal runs, each extended as far as it goes;
//   the heaviest chain of runs increasing in both files is kept (so a
//   chance repeat far away cannot derail the alignment), and each run is
//   extended backwards up to its predecessor;
// - a stretch between runs with the same length in both files (an in-place
//   change) is split into its differing spans, so unchanged bytes cost
//   nothing; a stretch of different lengths (insertion, deletion) is one
//   block;
// - neighbouring blocks are merged wherever one header costs less than the
//   equal bytes between them;
// - the list obeys the end-header rules of both directions: an insertion at
//   the very start of a non-empty base takes one base byte along (a header
//   with baseOffset and baseLength 0 would end the revert's list), and
//   identical files get the one header 0, 0, 0, 0.
// Work and memory are linear in the file sizes (about 8 bytes of index per
// 8 base bytes, then the payload).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mkfix {

struct DeltaBlock {
    std::uint32_t baseOffset = 0, newOffset = 0, baseLength = 0, newLength = 0;
    bool operator==(const DeltaBlock&) const = default;
};

struct Delta {
    std::vector<std::uint8_t> payload;  // the block list, uncompressed
    std::uint32_t blockCount = 0;       // headers in payload, at least 1
};

// The blocks that turn base into next (no verification). Both at most
// 4294967295 bytes (the caller checks).
std::vector<DeltaBlock> FindDeltaBlocks(std::span<const std::uint8_t> base, std::span<const std::uint8_t> next);

// The block list for blocks: headers (first word 0) with their data bytes.
std::vector<std::uint8_t> SerializeDelta(std::span<const DeltaBlock> blocks, std::span<const std::uint8_t> base,
                                         std::span<const std::uint8_t> next);

// Finds and serializes the delta, then proves it: UpgradeFile must turn
// base into next and RevertFile next back into base, through files in a
// temporary directory. nullopt with *error set when a file is larger than a
// record can describe, a temporary file cannot be written, or the proof
// fails.
std::optional<Delta> BuildDelta(std::span<const std::uint8_t> base, std::span<const std::uint8_t> next,
                                std::string* error);

// The zstd delta of base into next (package/zstd_frame.h: next compressed
// with base as its prefix, tools/mkfix/zstd_compress.h), proven as
// BuildDelta proves a block list, in the upgrade's direction only: the
// installer reverts it from the backup, never from the delta.
std::optional<std::vector<std::uint8_t>> BuildZstdDelta(std::span<const std::uint8_t> base,
                                                        std::span<const std::uint8_t> next, std::string* error);

}  // namespace mkfix
