// What a target is besides its bytes once a run has installed it: the mode,
// owner and group each new content gets, and which entries install a
// symbolic link.
//
// - An upgraded file keeps the mode, owner and group of the installed file
//   it replaces.
// - A file the fix adds gets the mode the new release's file has (the
//   package's FILEMETA record); from a package without one, the mode a new
//   file gets under its name (platform::NewFileMode), as before the record
//   existed. Its owner is the run's.
// - A reverted file gets exactly what its backup kept.
// The set-user-ID and set-group-ID bits stay only where the release had
// them (an upgrade needs the record to say so) and the target's directory
// belongs to root; nothing is ever given more than its source had.
//
// Reads nothing of gState.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "package/records.h"
#include "platform/file_mode.h"
#include "platform/files.h"

// The mode and owner to give a target's new content.
struct TargetMode {
    unsigned permissions = 0;          // 07777 bits
    std::uint32_t uid = platform::kKeepOwner;  // kKeepOwner: the file stays the run's
    std::uint32_t gid = platform::kKeepOwner;
};

// The FILEMETA record of entry n (named entryName). Nothing for a package
// without one; *damaged (and a log line under `operation`) for a record
// that does not read: the entry must not be installed then.
std::optional<package::FileMeta> LoadFileMeta(const char* operation, std::uint32_t n, const std::string& entryName,
                                              bool* damaged);

// The mode an upgrade gives the new content of `target`: `previous` is what
// was installed there before the run moved it (nothing when there was no
// regular file).
TargetMode UpgradedMode(const std::optional<platform::FileMode>& previous,
                        const std::optional<package::FileMeta>& meta, const std::string& target);

// The mode a revert gives `target` back from its kept version.
TargetMode RevertedMode(const platform::FileMode& kept, const std::string& target);

// Gives the open file the mode: without set-id bits while its content is
// being written (withSetIds false), with them once it is whole. False with
// the last error set.
[[nodiscard]] bool ApplyTargetMode(platform::File& file, const TargetMode& mode, bool withSetIds);
