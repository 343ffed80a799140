// The block-XOR delta of patch payloads: one block list turns the installed
// (base) file into the new file and the new file back into the base file.
//
// Block list: blocks back to back, each a header of five little-endian
// 32-bit words (unused, baseOffset, newOffset, baseLength, newLength) and
// max(baseLength, newLength) data bytes. The first min(baseLength,
// newLength) data bytes are base XOR new; the rest are the longer side's own
// bytes. Bytes outside the blocks are equal in both files and not stored;
// between two blocks the same number of bytes lies in both files.
// The list has entry.blockCount headers (0 and 1 both mean one), or ends
// earlier at an end header: for the upgrade a header after the first whose
// newOffset and newLength are both 0; for the revert any header whose
// baseOffset and baseLength are both 0. A first header with newOffset and
// newLength 0 makes the upgrade copy base bytes up to its baseOffset before
// it looks at the next header.
//
// Both files are read and written strictly in sequence, in one pass: input
// bytes are read straight into the output buffer, a block's XOR is done
// there in place, and the buffer goes out whole. For action 1 the checksum
// of the input is taken on the same bytes as they are read (its size is
// tested before anything is written); what the list leaves unread is read
// at the end so that the checksum covers the whole file.
//
// Progress (the file gauge in the wizard):
// range = the size written when it is at most 1024, else that size / 1024;
// position 0 at the start; position/1024 each time a copied byte (not a
// block's byte) makes the position a multiple of 1024; the full range at
// the end. An input of the wrong size reports nothing. An input of the
// right size whose checksum turns out wrong has had its range and positions
// reported while it was read; the last report then sets the position back
// to 0 (nothing was written), never the full range.
//
// A damaged list must neither loop nor read or write outside, so these stop
// the operation at once with a problem text naming the operation and the
// block ("UpgradeFile: block 3 runs past the payload (57 bytes)."): a block that
// starts behind the position already reached (an overlapping or backward
// list), a header or data bytes beyond the payload's end, a block or copy
// that would make the output longer than the size it must have, and a copy
// or block that needs bytes beyond the end of the input stream. Without an
// input stream the input reads as zeros. The output is then left
// incomplete: callers must not install it when the result is 0.
// For action 1, after such a stop the rest of the input is still read for
// its checksum: when the input is the wrong file, that result wins (1, the
// output emptied, no problem text), the same result a wrong file gets with
// a sound list, so a wrong installed file never turns into an error.
//
// A payload that is a zstd frame (package/zstd_frame.h) takes another way:
//   UpgradeFile, action 1: the base is read whole once and tested (size
//     and checksum) before anything is written; the wrong file is skipped
//     as above (1, output emptied); then the frame is expanded with the
//     tested bytes as its prefix. action 2: the frame is the new file.
//   RevertFile, action 1: the delta works forward only, so the source must
//     be the upgrade's backup of the base: it is copied through one buffer
//     and tested against entry.baseSize and entry.baseChecksum on the way;
//     any other file (or none) returns 0 with a problem text and the
//     output cut back to nothing. action 2: 1.
//   Other actions: 0 with a problem text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/progress.h"
#include "package/records.h"
#include "platform/files.h"

// The size of a block header in bytes.
inline constexpr std::size_t kDeltaHeaderSize = 20;

// Writes the new content into out.
// base: the installed file, or nullptr; payload: the decompressed UPDATE
// bytes; entry: the FILEENTRY.
//   action 1: when base's size is not entry.baseSize or its checksum not
//     entry.baseChecksum, returns 1 with nothing written (the entry is
//     skipped for this target; the output is cut back to where it started,
//     empty for a new file). Otherwise applies the block list to base.
//   action 2: writes the first entry.newSize payload bytes unchanged.
//   any other action: applies the block list without size or checksum test.
// Returns 1 when done (including the skipped case above); 0 when it stopped
// on a bad block list, a payload shorter than entry.newSize for action 2,
// or a failed write, or (action 1) when the output could not be cut back,
// with the reason in *problem (when given). Reads base from its start;
// with action 1 it is left at its end.
//
// *written, when given, receives the CRC-32 of the bytes the call left in
// out (0 for none), taken as they were written, so that the caller need
// not read the file back to check it.
[[nodiscard]] int UpgradeFile(platform::File* base, platform::File* out, std::span<const std::uint8_t> payload,
                              const package::FileEntry& entry, base::Progress& progress,
                              std::string* problem = nullptr, std::uint32_t* written = nullptr);

// Writes the base content into out from source, the installed new file.
//   action 1: when source's size is not entry.newSize or its checksum not
//     entry.newChecksum, returns 1 with nothing written, as UpgradeFile.
//     Otherwise applies the block list backwards.
//   action 2: writes nothing and returns 1 (the backup carries the file).
//   any other action: applies the block list backwards without the test.
// Results as UpgradeFile.
[[nodiscard]] int RevertFile(platform::File* source, platform::File* out, std::span<const std::uint8_t> payload,
                             const package::FileEntry& entry, base::Progress& progress,
                             std::string* problem = nullptr, std::uint32_t* written = nullptr);
