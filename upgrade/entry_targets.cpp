/*
 * Maps a package entry name to the places it is written. EntryTargets builds one path per data
 * directory, or one under the system directory, or the bare name. TargetRoot gives the matching
 * root, and SyncRoots flushes a set of roots. IsNameInsideInstallation accepts only relative names
 * made of non-empty, non-dot parts.
 */
#include "upgrade/entry_targets.h"

#include "base/format.h"
#include "base/text.h"
#include "log/upgrade_log.h"
#include "package/records.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "state/installer_state.h"

std::vector<EntryTarget> EntryTargets(std::string_view name, std::uint32_t dirKind) {
    const std::string entry(name);
    std::vector<EntryTarget> targets;
    if (dirKind == package::DIR_DATA) {
        // One target is made per data directory, whether found or not. With D1, D2 and name x, the
        // paths are D1\x and D2\x, and only D2\x is marked last. A directory without a
        // dataDirValid flag counts as invalid.
        for (std::size_t i = 0; i < gState.gpVelorData.size(); ++i) {
            const std::string& dir = gState.gpVelorData[i];
            const bool valid = i < gState.dataDirValid.size() && gState.dataDirValid[i] != 0;
            targets.push_back({Format("%s\\%s", dir.c_str(), entry.c_str()), dir, valid, false});
        }
    } else if (dirKind == package::DIR_SYSTEM) {
        targets.push_back({Format("%s\\%s", gState.systemDir.c_str(), entry.c_str()), "", true, false});
    } else {
        targets.push_back({entry, "", true, false});
    }
    if (!targets.empty())
        targets.back().last = true;
    return targets;
}

bool IsNameInsideInstallation(std::string_view name) {
    if (name.empty() || name.front() == '\\' || name.front() == '/' || base::HasControlCharacters(name))
        return false;
    if (name.find(':') != std::string_view::npos)
        return false;  // a drive, or a stream name on the original platform
    std::size_t start = 0;
    // The test is <= so that a trailing separator still yields a final empty part. As a result,
    // "a/", "a//b", "a/./b" and "../a" all fail.
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("\\/", start);
        if (end == std::string_view::npos)
            end = name.size();
        const std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

std::string TargetRoot(const EntryTarget& target, std::uint32_t dirKind) {
    if (dirKind == package::DIR_DATA)
        return target.dataDir;
    if (dirKind == package::DIR_SYSTEM)
        return gState.systemDir;
    return ".";
}

bool SyncRoots(const std::set<std::string>& roots, const char* operation) {
    bool ok = true;
    for (const std::string& root : roots) {
        // A failed sync is logged and the loop goes on, so every root is tried; the result is
        // false if any sync failed.
        if (!platform::SyncFileSystem(root)) {
            LogLine(Format("%s: Failed to sync %s (%ld)", operation, root.c_str(),
                           static_cast<long>(platform::GetLastError())),
                    1);
            ok = false;
        }
    }
    return ok;
}
