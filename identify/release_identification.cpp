#include "identify/release_identification.h"

#include <algorithm>
#include <string>

#include "base/format.h"
#include "fileops/pump.h"
#include "fileops/utils.h"
#include "log/upgrade_log.h"
#include "package/checksum.h"
#include "platform/files.h"
#include "state/installer_state.h"

namespace {

constexpr const char* kStringsFile = "vstrings.dll";
constexpr const char* kAnswerFile = "currver.txt";

// The answer as the installed release text: at most kMaxPath bytes, up to
// its first NUL as a C string would be.
std::string ReadAnswer(platform::File& answer) {
    std::string text(kMaxPath, '\0');
    text.resize(answer.Read(text.data(), text.size()));
    if (std::size_t nul = text.find('\0'); nul != std::string::npos)
        text.erase(nul);
    return text;
}

void LogNotInstalled(const std::string& path) {
    LogLine(Format("The file %s is not installed. Intentionally skipping (This is OK) ", path.c_str()), 0);
}

void LogInUse(const std::string& path) {
    LogLine(Format("The file %s is missing or in use by another process. Skipping", path.c_str()), 0);
}

void LogChecksumFailed(const std::string& path, std::uint32_t found, std::uint32_t expected) {
    LogLine(Format("File %s failed checksum. (Found %#lx, Expected %#lx)", path.c_str(),
                   static_cast<unsigned long>(found), static_cast<unsigned long>(expected)),
            0);
}

enum class Installed { Absent, InUse, Matches, Differs };

// Whether the file at path is there, can be updated, and has the checksum
// expected of it; a difference is logged here, the other outcomes by the
// caller, whose handling differs.
Installed CheckInstalled(const std::string& path, std::uint32_t expected, std::uint32_t result) {
    if (!platform::File::Open(path, platform::OpenMode::Read))
        return Installed::Absent;
    platform::File file = platform::File::Open(path, platform::OpenMode::ReadWrite);
    if (!file)
        return Installed::InUse;
    const std::uint32_t found = FileChecksum(&file);
    if (found == expected)
        return Installed::Matches;
    if (found == result && result != 0) {
        LogLine(Format("File %s already is the version this run installs", path.c_str()), 0);
        return Installed::Matches;
    }
    LogChecksumFailed(path, found, expected);
    return Installed::Differs;
}

std::uint32_t ExpectedChecksum(const package::FileTableEntry& entry) {
    return gState.mode == 2 ? entry.newChecksum : entry.baseChecksum;
}

std::uint32_t ResultChecksum(const package::FileTableEntry& entry) {
    return gState.mode == 2 ? entry.baseChecksum : entry.newChecksum;
}

bool Forced() { return (gState.options & OPT_FORCE) != 0; }

// A file that differs from both versions is left as it is by the patch; only
// a forced run goes on with it so.
bool AcceptDifference(const std::string& path, std::vector<std::string>* differing) {
    if (Forced()) {
        LogLine(Format("VerifyInstalledFiles: force: %s differs from both versions and stays as it is", path.c_str()),
                0);
        return true;
    }
    if (differing)
        differing->push_back(path);
    return false;
}

bool DataDirValid(std::size_t i) { return i < gState.dataDirValid.size() && gState.dataDirValid[i] != 0; }

// A data file with several data directories: checked in each valid one.
// Adds the directories where it is in use to *inUse; a directory where it
// is in use is not looked at again in this run. False when it differs in
// one.
bool CheckInEveryDataDir(const package::FileTableEntry& entry, int* inUse, std::vector<std::string>* differing) {
    bool fine = true;
    const std::size_t dirs = std::min(gState.gpVelorData.size(), static_cast<std::size_t>(gState.giPartitions));
    for (std::size_t i = 0; i < dirs; ++i) {
        if (!DataDirValid(i))
            continue;
        const std::string path = Format("%s\\%s", gState.gpVelorData[i].c_str(), entry.name.c_str());
        switch (CheckInstalled(path, ExpectedChecksum(entry), ResultChecksum(entry))) {
        case Installed::Absent: LogNotInstalled(path); break;
        case Installed::InUse:
            LogInUse(path);
            gState.dataDirValid[i] = 0;
            ++*inUse;
            break;
        case Installed::Differs: fine = AcceptDifference(path, differing) && fine; break;
        case Installed::Matches: break;
        }
    }
    return fine;
}

enum class Verdict { Fine, Failed, Stop };

// A program file, or a data file with one data directory. A file in use
// stops the verification; a difference fails it, except in the
// release-strings library, which the release stamp rewrites.
Verdict CheckSingleFile(const package::FileTableEntry& entry, std::vector<std::string>* differing) {
    std::string path = entry.name;
    if (entry.dirKind == package::DIR_DATA) {
        if (gState.gpVelorData.empty()) {
            LogLine(Format("VerifyInstalledFiles: no data directory to look for %s in", entry.name.c_str()), 0);
            return Verdict::Failed;
        }
        path = Format("%s\\%s", gState.gpVelorData[0].c_str(), entry.name.c_str());
    }
    switch (CheckInstalled(path, ExpectedChecksum(entry), ResultChecksum(entry))) {
    case Installed::Absent: LogNotInstalled(path); return Verdict::Fine;
    case Installed::InUse: LogInUse(path); return Verdict::Stop;
    case Installed::Differs:
        return path == kStringsFile || AcceptDifference(path, differing) ? Verdict::Fine : Verdict::Failed;
    case Installed::Matches: return Verdict::Fine;
    }
    return Verdict::Fine;
}

bool Verified(const package::FileTableEntry& entry) {
    return entry.action == package::ACTION_PATCH && entry.dirKind != package::DIR_SYSTEM;
}

}  // namespace

bool LoadCurrentVelorVersion64(const char* command) {
    if (GetString(STRR_HOTFIX) == "VSD")
        return true;
    const std::string library = Format("%s\\%s", gState.programDir.c_str(), kStringsFile);
    const std::string answerPath = Format("%s\\%s", gState.programDir.c_str(), kAnswerFile);
    LogLine(library, 0);
    LogLine(answerPath, 0);

    ToolRun run = RunTool({gState.updateVersionPath, gState.programDir, "myversion", command},
                          "LoadCurrentVelorVersion64");
    if (!run.started) {
        LogLine(Format("Failed to read version from  vstrings.dll version: %d", static_cast<int>(run.error)), 0);
        return false;
    }
    platform::File answer = platform::File::Open(answerPath, platform::OpenMode::Read);
    if (!answer) {
        LogLine(Format("Can't open %s", answerPath.c_str()), 0);
        return false;
    }
    std::string text = ReadAnswer(answer);
    if (text.empty()) {
        LogLine(Format("Can't read from  %s", answerPath.c_str()), 0);
        return false;
    }
    gState.installedRelease = std::move(text);
    LogLine(gState.installedRelease, 0);
    return true;
}

int VerifyInstalledFiles(std::span<const package::FileTableEntry> files, std::vector<std::string>* differing) {
    platform::InUseScan scan;  // one walk of /proc answers every file of the call
    FileProgress().SetRange(static_cast<std::uint32_t>(files.size()));
    PumpMessages();
    bool failed = false;
    int dataDirsInUse = 0;  // over all entries of this call
    std::uint32_t j = 0;
    for (const package::FileTableEntry& entry : files) {
        ++j;
        if (Verified(entry)) {
            if (entry.dirKind == package::DIR_DATA && gState.giPartitions > 1) {
                if (!CheckInEveryDataDir(entry, &dataDirsInUse, differing))
                    failed = true;
                if (dataDirsInUse == gState.giPartitions) {
                    LogLine("No valid partitions found", 0);
                    return 0;
                }
            } else {
                switch (CheckSingleFile(entry, differing)) {
                case Verdict::Stop: return 0;
                case Verdict::Failed: failed = true; break;
                case Verdict::Fine: break;
                }
            }
        }
        FileProgress().SetPos(j);
        PumpMessages();
    }
    return failed ? 0 : 2;
}
