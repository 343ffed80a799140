#include "fileops/fixes_list.h"

#include "base/format.h"
#include "base/text.h"
#include "fileops/package_access.h"
#include "log/upgrade_log.h"
#include "package/records.h"
#include "package/resources.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/msgbox.h"
#include "state/installer_state.h"

int LoadFixesList(FixesList& list, bool* unusable, std::string* damage) {
    list.assign(1, FixSlot{});
    if (unusable)
        *unusable = true;
    auto record = FindAndLoadRes(1, RES_VERSION);
    if (!record) {
        platform::MessageBox(gState.mainWindow, GetString(STRR_NO_VERSION_RECORD), GetString(STRR_CAPTION),
                             platform::MB_OK | platform::MB_ICONERROR);
        return 0;
    }
    std::string error;
    auto version = package::ParseVersionRecord(*record, &error, kFixesListCapacity - 1);
    if (!version) {
        LogLine(Format("LoadFixesList: the release record is damaged: %s.", error.c_str()), 0);
        if (damage)
            *damage = error;
        return 0;
    }
    if (unusable)
        *unusable = false;
    gState.releaseEntryCount = version->header.releaseCount;
    if (version->header.packageKind != package::KIND_PLAIN)
        gState.totalFileCount = version->header.fileCount;
    for (package::FileTableEntry& e : version->files)
        list.push_back(FixSlot{std::move(e.name), e.dirKind, e.baseChecksum, e.resourceId});
    return static_cast<int>(version->header.EntriesToProcess());
}

namespace {

std::string BaseName(const std::string& name) {
    std::size_t slash = name.find_last_of('\\');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// A name that would leave the target directory is not written.
bool IsSafeBaseName(const std::string& base) {
    return !base.empty() && base != "." && base != ".." && base.find('/') == std::string::npos &&
           !(base.size() >= 2 && base[1] == ':');
}

// A failure of one entry: logged, and told on standard error, where the
// user who asked for the extraction looks.
void ExtractFailed(const std::string& line, int indent) {
    LogLine(line, indent);
    platform::WriteStandardError("extract: " + base::EscapeForTerminal(line) + "\n");
}

// One slot: true when its file was written or it has nothing to write.
bool ExtractEntry(const std::string& target, std::size_t slot, std::uint32_t id) {
    auto fileEntry = FindAndLoadRes(static_cast<int>(id), RES_FILEENTRY);
    std::optional<package::FileEntry> entry;
    std::string error;
    if (fileEntry)
        entry = package::ParseFileEntry(*fileEntry, &error);
    if (!entry) {
        ExtractFailed("Failed to load file entry resource.", 0);
        if (!error.empty())
            LogLine(Format("ExtractPayload: %s.", error.c_str()), 1);
        return false;
    }
    if (entry->action == package::ACTION_NOPAYLOAD || entry->action == package::ACTION_OLDFIX) {
        LogLine(Format("ExtractPayload: %s carries no payload; passed over.", entry->name.c_str()), 1);
        return true;
    }
    const std::string base = BaseName(entry->name);
    if (!IsSafeBaseName(base)) {
        ExtractFailed(Format("ExtractPayload: refusing to write the file name %s outside the target directory.",
                             entry->name.c_str()),
                      0);
        return false;
    }
    std::vector<std::uint8_t> block;
    if (!LoadEntryPayload("ExtractPayload", static_cast<int>(slot), id, *entry, block)) {
        ExtractFailed(Format("ExtractPayload: %s was not written: its payload is missing or damaged.",
                             entry->name.c_str()),
                      0);
        return false;
    }
    const std::string path = target + base;
    platform::File out = platform::File::Open(path, platform::OpenMode::CreateTruncate);
    if (!out) {
        ExtractFailed(Format("Failed to open the temp file %s.", base.c_str()), 2);
        return false;
    }
    if (!out.Write(block.data(), block.size())) {
        const long error = static_cast<long>(platform::GetLastError());
        out.Close();
        // What is left is not the file: do not leave it looking like one.
        (void)platform::DeleteFile(path);
        ExtractFailed(Format("ExtractPayload: writing %s failed (%ld).", base.c_str(), error), 0);
        return false;
    }
    return true;
}

}  // namespace

void TellDamagedRecord(const char* mode, const std::string& damage) {
    platform::WriteStandardError(Format("%s: the release record of this package is damaged (%s); see %s.\n", mode,
                                        base::EscapeForTerminal(damage).c_str(),
                                        base::EscapeForTerminal(gState.tempLogPath).c_str()));
}

int ExtractPayload(const std::string& dir) {
    FixesList list;
    bool unusable = false;
    std::string damage;
    int count = LoadFixesList(list, &unusable, &damage);
    if (unusable) {
        if (!damage.empty())
            TellDamagedRecord("extract", damage);
        return 1;
    }
    if (count >= static_cast<int>(kFixesListCapacity) || count < 0) {
        platform::MessageBox(gState.mainWindow, "Too many entries in the fixes list!", "Info", platform::MB_OK);
        return 1;
    }
    std::string target = dir;
    if (target.empty() || target.back() != '\\')
        target += '\\';
    int failed = 0;
    for (std::size_t slot = 1; slot < list.size(); ++slot)
        if (!ExtractEntry(target, slot, list[slot].resourceId))
            ++failed;
    if (failed > 0)
        platform::WriteStandardError(Format("extract: %d of %zu files were not written; see %s.\n", failed,
                                            list.size() - 1, base::EscapeForTerminal(gState.tempLogPath).c_str()));
    return failed;
}
