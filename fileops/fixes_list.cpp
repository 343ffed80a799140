#include "fileops/fixes_list.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/progress.h"
#include "base/text.h"
#include "fileops/package_access.h"
#include "log/stop_cause.h"
#include "log/upgrade_log.h"
#include "package/archive_names.h"
#include "package/records.h"
#include "package/resources.h"
#include "package/zstd_frame.h"
#include "platform/errors.h"
#include "platform/extraction_root.h"
#include "platform/files.h"
#include "platform/msgbox.h"
#include "state/installer_state.h"
#include "state/run_view.h"

int LoadFixesList(FixesList& list, bool* unusable, std::string* damage) {
    list.assign(1, FixSlot{});
    if (unusable)
        *unusable = true;
    auto record = FindAndLoadRes(1, RES_VERSION);
    if (!record) {
        View().Ask(GetString(STRR_NO_VERSION_RECORD), GetString(STRR_CAPTION),
                   platform::MB_OK | platform::MB_ICONERROR);
        return 0;
    }
    std::string error;
    auto version = package::ParseVersionRecord(*record, &error);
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

// A failure of one entry: logged, and told on standard error, where the
// user who asked for the extraction looks.
void ExtractFailed(const std::string& line, int indent) {
    LogLine(line, indent);
    platform::WriteStandardError("extract: " + base::EscapeForTerminal(line) + "\n");
}

// A patch entry's payload is the block list that turns the base file into
// the new one, not the file: it is written beside where the file would be,
// under a name that says so.
constexpr const char* kDeltaSuffix = ".delta";

// Where an entry's payload goes below the target directory: its own path
// (its directories kept), a patch entry's with kDeltaSuffix. Nothing when
// the name could lead outside the target directory.
std::optional<package::EntryPath> PlaceOf(const package::FileEntry& entry) {
    package::EntryPath path;
    if (package::SplitEntryName(entry.name, &path) != package::EntryNameFault::None || path.isDirectory)
        return std::nullopt;
    if (entry.action == package::ACTION_PATCH)
        path.components.back() += kDeltaSuffix;
    return path;
}

// Writes what extract gives of a payload: a whole file expanded (a zstd
// frame or a large container as it is decompressed, then checked against
// the entry's checksum), a delta as it is carried.
bool WritePayload(const package::FileEntry& entry, const EntryPayload& payload, platform::File& out,
                  std::string* problem) {
    base::NoProgress none;
    if (payload.IsStreamed())
        return WriteStreamedPayload("ExtractPayload", entry, payload, out, none, problem) == 1;
    if (!payload.IsFrame() || entry.action == package::ACTION_PATCH) {
        if (out.Write(payload.bytes.data(), payload.bytes.size()))
            return true;
        *problem = Format("%ld", static_cast<long>(platform::GetLastError()));
        return false;
    }
    std::uint32_t crc = 0;
    if (!package::ExpandZstdFrame("ExtractPayload", payload.bytes, {}, &out, entry.newSize, none, &crc, problem))
        return false;
    if (!IsNewChecksum(entry, crc)) {
        *problem = Format("checksum %#lx, not %#lx", static_cast<unsigned long>(crc),
                          static_cast<unsigned long>(entry.newChecksum));
        return false;
    }
    return true;
}

struct Extraction {
    platform::ExtractionRoot root;
    std::string dir;
    std::set<std::vector<std::string>> written;  // the places of this run's files
};

// One slot: true when its file was written or it has nothing to write.
bool ExtractEntry(Extraction& x, std::size_t slot, std::uint32_t id) {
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
    const std::optional<package::EntryPath> place = PlaceOf(*entry);
    if (!place) {
        ExtractFailed(Format("ExtractPayload: refusing to write the file name %s outside the target directory.",
                             entry->name.c_str()),
                      0);
        return false;
    }
    const std::string shown = package::JoinEntryPath(*place);
    // The same name in two directory kinds: the first one written stays.
    if (!x.written.insert(place->components).second) {
        ExtractFailed(Format("ExtractPayload: %s was not written: an entry for another directory has that name.",
                             shown.c_str()),
                      0);
        return false;
    }
    EntryPayload payload;
    if (!LoadEntryPayload("ExtractPayload", static_cast<int>(slot), id, *entry, payload)) {
        ExtractFailed(Format("ExtractPayload: %s was not written: its payload is missing or damaged.",
                             entry->name.c_str()),
                      0);
        return false;
    }
    platform::File out = x.root.CreateFile(place->components);
    if (!out) {
        ExtractFailed(Format("Failed to open the temp file %s.", shown.c_str()), 2);
        return false;
    }
    std::string problem;
    if (!WritePayload(*entry, payload, out, &problem)) {
        // What is left is not the file: do not leave it looking like one.
        (void)platform::DeleteFileIfSame(Format("%s\\%s", x.dir.c_str(), shown.c_str()), out);
        out.Close();
        ExtractFailed(Format("ExtractPayload: writing %s failed (%s).", shown.c_str(), problem.c_str()), 0);
        return false;
    }
    if (entry->action == package::ACTION_PATCH)
        LogLine(Format("ExtractPayload: %s is a patch: its %s is written as %s.", entry->name.c_str(),
                       payload.IsFrame() ? "zstd delta" : "block list", shown.c_str()),
                1);
    return true;
}

}  // namespace

void TellDamagedRecord(const char* mode, const std::string& damage) {
    platform::WriteStandardError(Format("%s: the release record of this package is damaged (%s); see %s.\n", mode,
                                        base::EscapeForTerminal(damage).c_str(),
                                        base::EscapeForTerminal(gState.tempLogPath).c_str()));
    NoteStopTold();
}

int ExtractPayload(const std::string& dir) {
    FixesList list;
    bool unusable = false;
    std::string damage;
    LoadFixesList(list, &unusable, &damage);
    if (unusable) {
        if (!damage.empty())
            TellDamagedRecord("extract", damage);
        return 1;
    }
    Extraction x{platform::ExtractionRoot::Open(dir), dir, {}};
    if (!x.root) {
        ExtractFailed(Format("ExtractPayload: the target directory %s cannot be opened (%ld).", dir.c_str(),
                             static_cast<long>(platform::GetLastError())),
                      0);
        return std::max(1, static_cast<int>(list.size() - 1));
    }
    int failed = 0;
    for (std::size_t slot = 1; slot < list.size(); ++slot)
        if (!ExtractEntry(x, slot, list[slot].resourceId))
            ++failed;
    if (failed > 0) {
        platform::WriteStandardError(Format("extract: %d of %zu files were not written; see %s.\n", failed,
                                            list.size() - 1, base::EscapeForTerminal(gState.tempLogPath).c_str()));
        NoteStopTold();
    }
    return failed;
}
