/*
 * Works out the mode and owner each installed target gets. LoadFileMeta reads an entry's FILEMETA
 * record, and UpgradedMode and RevertedMode build a TargetMode from the previous file, that record
 * or the kept backup. ApplyTargetMode then sets the result on an open file. Both builders pass
 * through WithoutUnsafeSetIds, so a set-id bit survives only when the source and the release both
 * have it and the target is held by a root directory.
 */
#include "store/target_modes.h"

#include "base/format.h"
#include "fileops/package_access.h"
#include "log/upgrade_log.h"
#include "platform/files.h"

namespace {

// Set-id bits only where the release had them and no other user could
// swap the file for one of their own.
unsigned WithoutUnsafeSetIds(unsigned permissions, unsigned releaseBits, const std::string& target) {
    // Only set-id bits present in both inputs stay candidates; a bit that permissions has but
    // releaseBits lacks is dropped here, before the directory is checked.
    const unsigned keep = permissions & releaseBits & platform::kSetIdBits;
    if (keep && platform::HeldByRootDirectory(target))
        return (permissions & ~platform::kSetIdBits) | keep;
    return permissions & ~platform::kSetIdBits;
}

}  // namespace

std::optional<package::FileMeta> LoadFileMeta(const char* operation, std::uint32_t n, const std::string& entryName,
                                              bool* damaged) {
    *damaged = false;
    // A package without the record yields nothing with *damaged still false; only a record that
    // fails to parse marks damage.
    const auto bytes = FindAndLoadRes(static_cast<int>(n), RES_FILEMETA);
    if (!bytes)
        return std::nullopt;
    std::string error;
    std::optional<package::FileMeta> meta = package::ParseFileMeta(*bytes, entryName, &error);
    if (!meta) {
        LogLine(Format("%s: file entry %u: %s", operation, n, error.c_str()), 0);
        *damaged = true;
    }
    return meta;
}

TargetMode UpgradedMode(const std::optional<platform::FileMode>& previous,
                        const std::optional<package::FileMeta>& meta, const std::string& target) {
    // A link entry counts as no release file, so neither its mode nor its set-id bits are used.
    const bool releaseFile = meta && !meta->IsLink();
    TargetMode mode;
    // A previous regular file wins over the record and passes on its owner; the other branches
    // leave uid and gid as kKeepOwner.
    if (previous && !previous->isLink) {
        mode.permissions = previous->permissions;
        mode.uid = previous->uid;
        mode.gid = previous->gid;
    } else if (releaseFile) {
        mode.permissions = meta->mode;
    } else {
        mode.permissions = platform::NewFileMode(target);
    }
    // Without a usable record releaseBits is 0, which strips every set-id bit, even ones the
    // previous file had.
    mode.permissions = WithoutUnsafeSetIds(mode.permissions, releaseFile ? meta->mode : 0, target);
    return mode;
}

TargetMode RevertedMode(const platform::FileMode& kept, const std::string& target) {
    TargetMode mode;
    // Passing the kept permissions as both arguments means only the root-held directory check can
    // strip bits on a revert.
    mode.permissions = WithoutUnsafeSetIds(kept.permissions, kept.permissions, target);
    mode.uid = kept.uid;
    mode.gid = kept.gid;
    return mode;
}

bool ApplyTargetMode(platform::File& file, const TargetMode& mode, bool withSetIds) {
    // Masking with 0777 keeps just the rwx bits, so set-id and sticky bits wait for the second
    // call.
    const unsigned permissions = withSetIds ? mode.permissions : mode.permissions & 0777;
    return file.SetOwnerAndPermissions(mode.uid, mode.gid, permissions);
}
