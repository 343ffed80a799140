// The final rename: every non-empty temporary file goes in place at each
// target of its entry, keeping the mode, owner and group the file pass gave
// it; a temporary link (a link entry's) goes in place as the link. An installed file that another process holds is set
// aside as "<target>.hf"; one that can be neither deleted nor renamed is
// asked about (OK retries, Cancel fails the pass).
//
// Reads gState.packageKind, programDir, systemDir, gpVelorData,
// giPartitions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One entry of the package: its name relative to its directory kind.
struct RenameSlot {
    std::string name;
    std::uint32_t dirKind = 0;
};
// Slots 1..N by payload entry number; slot 0 stays empty.
using RenameList = std::vector<RenameSlot>;

// 1 when every slot was handled; 0 when the user cancelled the removal of
// an in-use file or an install failed. What it installed is on disk when it
// returns.
int RenameTempFiles(const RenameList& list, std::uint32_t entryCount);
