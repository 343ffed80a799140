/*
 * Works out, from gState, the installed paths a payload entry maps to and the temporary, backup
 * and record-file names tied to each, and checks that names taken from the package stay inside
 * their base directory. EntryTargets yields the targets that TargetTempPath, TargetBackupPath and
 * TargetRoot turn into per-target names. RecordFiles lists the fixed files around them, and
 * SyncRoots flushes the roots those targets lie on.
 */
#include "store/entry_targets.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "fileops/package_access.h"
#include "fileops/utils.h"
#include "log/upgrade_log.h"
#include "package/labels.h"
#include "package/records.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "state/installer_state.h"

std::vector<EntryTarget> EntryTargets(std::string_view name, std::uint32_t dirKind) {
    const std::string entry(name);
    std::vector<EntryTarget> targets;
    if (dirKind == package::DIR_DATA) {
        for (std::size_t i = 0; i < gState.gpVelorData.size(); ++i) {
            const std::string& dir = gState.gpVelorData[i];
            // A data directory past the end of dataDirValid counts as invalid instead of being
            // read out of range.
            const bool valid = i < gState.dataDirValid.size() && gState.dataDirValid[i] != 0;
            targets.push_back({Format("%s\\%s", dir.c_str(), entry.c_str()), dir, valid, false, i});
        }
    } else if (dirKind == package::DIR_SYSTEM) {
        targets.push_back({Format("%s\\%s", gState.systemDir.c_str(), entry.c_str()), "", true, false, 0});
    } else {
        targets.push_back({entry, "", true, false, 0});
    }
    // Only the final target is marked last; an empty data-directory list gives no targets and
    // nothing to mark.
    if (!targets.empty())
        targets.back().last = true;
    return targets;
}

std::string LastPathComponent(std::string_view path) {
    const std::size_t slash = path.find_last_of("\\/");
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string TargetTempPath(const EntryTarget& target, std::uint32_t n) {
    // A target with no directory part gets a bare "UPTMP%04u.TMP", which lies in the working
    // directory.
    return DirectoryPart(target.path).value_or("") + Format("UPTMP%04u.TMP", n);
}

std::string TargetBackupPath(std::string_view entryName, const EntryTarget& target, std::uint32_t n) {
    // A package of any kind other than 1 or 2 keeps its backup beside the target: for example
    // "DATA1\A.DLL" with n 3 gives "DATA1\A0003.IIB".
    if (gState.packageKind != 1 && gState.packageKind != 2)
        return Format("%s%04u.IIB", StripExtension(target.path).c_str(), n);
    const std::string file = Format("%s%04u.IIB", StripExtension(LastPathComponent(entryName)).c_str(), n);
    // The first target, and any target without a data directory (program or system directory),
    // keeps its backup in backupDir itself.
    if (target.index == 0 || target.dataDir.empty())
        return Format("%s\\%s", gState.backupDir.c_str(), file.c_str());
    // A further data directory reuses only backupDir's last component: dataDir "D:\DATA2",
    // backupDir "C:\PROG\FIX1", entry "BIN\A.DLL" and n 5 give "D:\DATA2\FIX1\A0005.IIB".
    return Format("%s\\%s\\%s", target.dataDir.c_str(), LastPathComponent(gState.backupDir).c_str(), file.c_str());
}

std::string MakeBackupName(std::string_view label, std::string_view fileName, std::uint32_t id) {
    const std::string stem = StripExtension(LastPathComponent(fileName));
    // The cast matches %04u; id 12 yields a stem followed by "0012.IIB".
    return Format("%s\\%s%04u.IIB", LabelToDirName(label).c_str(), stem.c_str(), static_cast<unsigned>(id));
}

std::string DataDirBackupPath(std::string_view dataDir, std::string_view recordedBackupName) {
    // The %.*s precision takes int lengths, because string_views need not end in a NUL.
    return Format("%.*s\\%.*s", static_cast<int>(dataDir.size()), dataDir.data(),
                  static_cast<int>(recordedBackupName.size()), recordedBackupName.data());
}

bool IsNameInsideInstallation(std::string_view name) {
    if (name.empty() || name.front() == '\\' || name.front() == '/' || base::HasControlCharacters(name))
        return false;
    if (name.find(':') != std::string_view::npos)
        return false;  // a drive, or a stream name on the original platform
    std::size_t start = 0;
    // The <= lets the loop visit the part after a trailing separator, so "A\" ends with an empty
    // part and is refused; doubled separators are refused the same way.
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
    // Program-directory targets are named relative to the working directory, so their root is ".".
    return ".";
}

bool SyncRoots(const std::set<std::string>& roots, const char* operation) {
    bool ok = true;
    for (const std::string& root : roots) {
        // Every root is tried even after a failure, so one failing root does not leave the others
        // unflushed.
        if (!platform::SyncFileSystem(root)) {
            LogLine(Format("%s: Failed to sync %s (%ld)", operation, root.c_str(),
                           static_cast<long>(platform::GetLastError())),
                    1);
            ok = false;
        }
    }
    return ok;
}

std::vector<std::string> RecordFiles(const std::string& dirName) {
    const std::string& program = gState.programDir;
    const std::string& strings = GetString(STRR_STRINGS_FILE);
    // The patch record always comes first. After it, add skips exact (case-sensitive) duplicates,
    // such as PATCH.INI when patchRecordName already is "PATCH.INI".
    std::vector<std::string> files = {Format("%s\\%s", program.c_str(), gState.patchRecordName.c_str())};
    auto add = [&files](std::string path) {
        if (std::find(files.begin(), files.end(), path) == files.end())
            files.push_back(std::move(path));
    };
    add(Format("%s\\PATCH.INI", program.c_str()));
    add(Format("%s\\VELOR.INI", program.c_str()));
    add(Format("%s\\%s\\PATCH_INI.BCK", program.c_str(), dirName.c_str()));
    add(Format("%s\\%s\\VELOR_INI.BCK", program.c_str(), dirName.c_str()));
    for (const std::string& data : gState.gpVelorData) {
        add(Format("%s\\VELOR.INI", data.c_str()));
        add(Format("%s\\%s\\VELOR_INI.BCK", data.c_str(), dirName.c_str()));
    }
    // The release-strings name comes from the package, so it is joined to the program and backup
    // directories only when it stays inside them.
    if (!strings.empty() && IsNameInsideInstallation(strings)) {
        add(Format("%s\\%s", program.c_str(), strings.c_str()));
        add(Format("%s\\%s\\%s", program.c_str(), dirName.c_str(), strings.c_str()));
    }
    return files;
}
