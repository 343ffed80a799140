#include "fileops/fixes_list.h"

#include "base/format.h"
#include "fileops/package_access.h"
#include "log/upgrade_log.h"
#include "package/records.h"
#include "package/resources.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/msgbox.h"
#include "state/installer_state.h"

int LoadFixesList(FixesList& list) {
    list.assign(1, FixSlot{});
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
        return 0;
    }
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

}  // namespace

void ExtractPayload(const std::string& dir) {
    FixesList list;
    int count = LoadFixesList(list);
    if (count >= static_cast<int>(kFixesListCapacity) || count < 0) {
        platform::MessageBox(gState.mainWindow, "Too many entries in the fixes list!", "Info", platform::MB_OK);
        return;
    }
    std::string target = dir;
    if (target.empty() || target.back() != '\\')
        target += '\\';

    for (std::size_t slot = 1; slot < list.size(); ++slot) {
        std::uint32_t id = list[slot].resourceId;
        auto fileEntry = FindAndLoadRes(static_cast<int>(id), RES_FILEENTRY);
        std::optional<package::FileEntry> entry;
        std::string error;
        if (fileEntry)
            entry = package::ParseFileEntry(*fileEntry, &error);
        if (!entry) {
            LogLine("Failed to load file entry resource.", 0);
            if (!error.empty())
                LogLine(Format("ExtractPayload: %s.", error.c_str()), 1);
            continue;
        }
        auto update = FindAndLoadRes(static_cast<int>(id), RES_UPDATE);
        if (!update) {
            LogLine(Format("Failed to load update resource %d.", static_cast<int>(slot)), 0);
            return;
        }
        std::vector<std::uint8_t> block;
        if (!ExpandPayload(update, block)) {
            LogLine(Format("ExtractPayload: %s could not be expanded; extraction stopped.", entry->name.c_str()), 0);
            return;
        }
        std::string base = BaseName(entry->name);
        if (!IsSafeBaseName(base)) {
            LogLine(Format("ExtractPayload: refusing to write the file name %s outside the target directory.",
                           entry->name.c_str()),
                    0);
            continue;
        }
        platform::File out = platform::File::Open(target + base, platform::OpenMode::CreateTruncate);
        if (!out) {
            LogLine(Format("Failed to open the temp file %s.", base.c_str()), 2);
            return;
        }
        if (!out.Write(block.data(), block.size()))
            LogLine(Format("ExtractPayload: writing %s failed (%ld).", base.c_str(),
                           static_cast<long>(platform::GetLastError())),
                    0);
    }
}
