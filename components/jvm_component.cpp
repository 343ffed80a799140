// The product's Java runtime (PROG_DIR\jvm): patched in place with the
// carried tree-diff tool, run by the runtime itself, with a cabinet of the
// old runtime as the entry's backup. Before a fixpack's patch the runtime
// is first brought back to the one the diff was made for.
#include <optional>

#include "base/format.h"
#include "components/component_common.h"
#include "components/component_steps.h"
#include "components/zip_archive.h"
#include "fileops/package_access.h"
#include "log/upgrade_log.h"
#include "package/labels.h"
#include "package/records.h"
#include "platform/dirlist.h"
#include "platform/errors.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "platform/msgbox.h"
#include "platform/paths.h"
#include "state/installer_state.h"
#include "state/run_view.h"

using namespace components;

namespace {

constexpr const char* kPolicy = "jvm\\lib\\security\\java.pol";
constexpr const char* kSavedPolicy = "java.pol.tmp";
// The name earlier builds copied the tool to in the program directory;
// one left there is removed, never run.
constexpr const char* kToolCopy = "JVMTool.jar";
constexpr const char* kToolLog = "jvmpatcher.log";
constexpr const char* kGoldCopy = "GOLD_JVM.bak";

// The paths below are relative to the program directory, the working
// directory of every step here.
std::string Runtime() { return InProgramDir("jvm"); }
std::string PatchedRuntime() { return InProgramDir("jvm_patched"); }
std::string OldRuntime() { return InProgramDir("jvm_old"); }

// A policy that is a link is carried as the link it is by the backup and
// the diff, and is never copied through.
bool PolicyIsAFile() {
    platform::FileStatus status;
    return platform::GetFileStatus(InProgramDir(kPolicy), &status) && status.isRegularFile;
}

// Copied with its mode and times: the policy is the administrator's file,
// and goes back exactly as it was.
void SavePolicy() {
    if (PolicyIsAFile() &&
        !platform::CopyFile(InProgramDir(kPolicy), InProgramDir(kSavedPolicy), false))
        LogLine(Format("ProcessJVM: Couldn't keep %s (%ld)", kPolicy, static_cast<long>(platform::GetLastError())),
                0);
}

// The administrator's security policy is the one the runtime keeps,
// whatever the patch or the backup held.
void RestorePolicy() {
    if (!FileExists(InProgramDir(kSavedPolicy)))
        return;
    if (platform::CopyFile(InProgramDir(kSavedPolicy), InProgramDir(kPolicy), false))
        (void)platform::DeleteOwnFile(InProgramDir(kSavedPolicy));
    else
        LogLine(Format("ProcessJVM: Couldn't put %s back (%ld)", kPolicy, static_cast<long>(platform::GetLastError())),
                0);
}

// A step that ends where it began: the saved policy is a copy of the one in
// place.
void ForgetSavedPolicy() {
    if (PolicyIsAFile())
        (void)platform::DeleteOwnFile(InProgramDir(kSavedPolicy));
}

void DeleteToolCopy() { (void)platform::DeleteOwnFile(InProgramDir(kToolCopy)); }

// The runtime runs the carried jar where it was written and checked, in the
// run's private directory: a copy in the program directory could be
// swapped between the copy and the start by anyone who can write there.
std::vector<std::string> PatchCommand(const std::string& diff) {
    return {Format("%s\\bin\\java", Runtime().c_str()),
            "-cp",
            platform::HostPath(gState.patchToolPath),
            "com.vantor.rcp.diff.TreeFilePatch",
            "src=jvm",
            "dst=jvm_patched",
            Format("diff=%s", diff.c_str()),
            "-show=patchlist",
            "-silent",
            "-v",
            Format("out=%s", kToolLog),
            "-show=all"};
}

// What the runtime's three tool runs log when they do not succeed.
struct RunTexts {
    std::string notStarted;  // with the start error appended as " (%ld)"
    const char* noExitCode;
    const char* failed;  // with the exit code
};

// 1 when the tool ran and exited 0, or ran and its exit code could not be
// read (taken at its word); else 0, logged.
int RanWell(const ToolRun& run, const RunTexts& texts) {
    if (!run.started) {
        LogLine(Format("%s (%ld)", texts.notStarted.c_str(), FailureCode(run)), 0);
        return 0;
    }
    if (!run.exitCodeRead) {
        LogLine(texts.noExitCode, 0);
    } else if (run.exitCode != 0) {
        LogLine(Format(texts.failed, FailureCode(run)), 0);
        return 0;
    }
    return 1;
}

int PatchRuntime(const std::string& diff) {
    LogLine("Applying patch...", 0);
    // The tool writes its log only as a new file: an earlier run's goes first.
    (void)platform::DeleteOwnFile(InProgramDir(kToolLog));
    if (!CarriedToolIntact(gState.patchToolPath, "ProcessJVM"))
        return 0;
    const ToolRun run = RunTool(PatchCommand(diff), "ProcessJVM");
    if (!RanWell(run, {Format("Failed patching %s to %s", Runtime().c_str(), PatchedRuntime().c_str()),
                       "Executed jvm patch command but could not get the exit code",
                       "Jvm patch failed with error code %ld"}))
        return 0;
    LogLine("Jvm patch successful...", 0);
    return 1;
}

int CabOldRuntime(const std::string& backup) {
    LogLine("Cabbing old jvm...", 0);
    const ToolRun run = RunTool(CabCreateCommand(InProgramDir(backup), {"jvm\\*"}), "ProcessJVM");
    if (!RanWell(run, {Format("Failed cabing %s to %s", Runtime().c_str(), backup.c_str()),
                       "Executed jvm cab command but could not get the exit code", "jvm cab failed with error code %ld"}))
        return 0;
    LogLine("Cabing successful!", 0);
    return 1;
}

int SwapInPatchedRuntime() {
    LogLine("Renaming old jvm...", 0);
    if (!platform::MoveFile(Runtime(), OldRuntime())) {
        LogLine(Format("Failed renaming %s  to %s (%ld)", Runtime().c_str(), OldRuntime().c_str(), LastError()), 0);
        return 0;
    }
    LogLine("Deleting old jvm directory ...", 0);
    if (RemoveTree(OldRuntime()))
        LogLine("Removed old jvm successfully", 0);
    else
        LogLine(Format("Failed deleting %s (%ld)", OldRuntime().c_str(), LastError()), 0);
    LogLine("Renaming new jvm...", 0);
    if (!platform::MoveFile(PatchedRuntime(), Runtime())) {
        LogLine(Format("Failed renaming %s (%ld)", PatchedRuntime().c_str(), LastError()), 0);
        return 0;
    }
    LogLine("Renamed new jvm successfully", 0);
    return 1;
}

// After a failed unpack the runtime set aside goes back in place.
void PutRuntimeBack() {
    (void)RemoveTree(Runtime());
    if (!platform::MoveFile(PatchedRuntime(), Runtime()))
        LogLine(Format("Failed renaming %s (%ld)", PatchedRuntime().c_str(), LastError()), 0);
}

// A free name beside jvm_patched for a leftover moved aside.
std::string AsideName(int n) { return InProgramDir(Format("jvm_patched.%d", n)); }
constexpr int kMaxAsideNames = 1000;

// jvm_patched left by an earlier run that was killed part-way through a
// revert can be the only complete runtime there is, so it is never
// deleted: without jvm it becomes jvm again; beside jvm it is moved aside
// to jvm_patched.N, a name not yet taken. False (logged) when it cannot be
// moved, so that the revert does not go on over it.
bool SettleLeftoverPatchedRuntime() {
    if (!platform::IsDirectory(PatchedRuntime()))
        return true;
    if (!platform::IsDirectory(Runtime())) {
        if (!platform::MoveFile(PatchedRuntime(), Runtime())) {
            LogLine(Format("Failed renaming %s (%ld)", PatchedRuntime().c_str(), LastError()), 0);
            return false;
        }
        LogLine(Format("%s is missing: %s left by an earlier run is %s again.", Runtime().c_str(),
                       PatchedRuntime().c_str(), Runtime().c_str()),
                0);
        return true;
    }
    for (int n = 1; n <= kMaxAsideNames; ++n) {
        if (platform::MoveFile(PatchedRuntime(), AsideName(n))) {
            LogLine(Format("Moved %s left by an earlier run aside to %s.", PatchedRuntime().c_str(),
                           AsideName(n).c_str()),
                    0);
            return true;
        }
        if (platform::GetLastError() != platform::ERR_ALREADY_EXISTS)
            break;
    }
    LogLine(Format("Failed renaming %s (%ld)", PatchedRuntime().c_str(), LastError()), 0);
    return false;
}

// jvm_patched, once this run has made it, while jvm is still there: a
// patched runtime that is not swapped in is no copy worth 184 MB.
void DiscardPatchedRuntime() {
    if (!platform::IsDirectory(Runtime()) || !platform::IsDirectory(PatchedRuntime()))
        return;
    if (RemoveTree(PatchedRuntime()))
        LogLine(Format("Removed %s", PatchedRuntime().c_str()), 0);
    else
        LogLine(Format("Failed deleting %s (%ld)", PatchedRuntime().c_str(), LastError()), 0);
}

constexpr int kMaxRuntimeDepth = 64;

// The runtime runs as root with the files of its tree (its launcher, its
// libraries and modules): one that another account could change, or a
// directory where it could swap one, would have root run its code. The
// first such path with its mode and owner, or "". Links are judged by the
// directory that holds them and never followed.
std::string RuntimeTrustProblem(const std::string& path, int depth = 0) {
    platform::FileOwner owner;
    platform::FileStatus status;
    if (!platform::GetFileOwner(path, &owner) || !platform::GetFileStatus(path, &status))
        return "";
    if (!owner.isDirectory && !status.isRegularFile)
        return "";
    if (!owner.Trusted())
        return Format("%s (mode %04o, owner uid %u) can be changed by another account", path.c_str(),
                      static_cast<unsigned>(owner.mode), static_cast<unsigned>(owner.uid));
    std::vector<platform::DirEntry> entries;
    if (!owner.isDirectory || depth >= kMaxRuntimeDepth || !platform::ListDirectory(path, "*", &entries))
        return "";
    for (const platform::DirEntry& entry : entries)
        if (std::string problem = RuntimeTrustProblem(Format("%s\\%s", path.c_str(), entry.name.c_str()), depth + 1);
            !problem.empty())
            return problem;
    return "";
}

// The old runtime goes into its backup before anything else, so that a
// runtime that cannot be backed up is left exactly as it was. A
// jvm_patched already there is an earlier run's and may be the only
// complete runtime: it is settled first, so that any found later is this
// run's own.
int UpgradeJvm(const std::string& diff, const std::string& backup) {
    if (std::string problem = RuntimeTrustProblem(Runtime()); !problem.empty()) {
        LogLine(Format("ProcessJVM: %s. The runtime runs as root with the files of its tree, so it is not run and "
                       "is left as it is: make the tree owned by root and writable by its owner alone, then run "
                       "the installer again.",
                       problem.c_str()),
                0);
        ForgetSavedPolicy();
        return 0;
    }
    if (!SettleLeftoverPatchedRuntime())
        return 0;
    if (!CabOldRuntime(backup)) {
        ForgetSavedPolicy();
        return kComponentNotBackedUp;
    }
    if (!PatchRuntime(diff)) {
        DiscardPatchedRuntime();
        return 0;
    }
    if (!SwapInPatchedRuntime()) {
        DiscardPatchedRuntime();
        return 0;
    }
    RestorePolicy();
    return 1;
}

int RevertJvm(const std::string& archive) {
    if (!SettleLeftoverPatchedRuntime())
        return 0;
    LogLine("Renaming patched jvm directory...", 0);
    if (!platform::MoveFile(Runtime(), PatchedRuntime())) {
        LogLine(Format("Failed renaming %s (%ld)", Runtime().c_str(), LastError()), 0);
        return 0;
    }
    if (!platform::CreateDirectory(Runtime())) {
        LogLine(Format("Failed create directory  %s (%ld)", Runtime().c_str(), LastError()), 0);
        PutRuntimeBack();
        return 0;
    }
    LogLine("Created jvm directory successful!", 0);
    LogLine("Uncabing backup jvm...", 0);
    const std::vector<std::string> command = CabExtractCommand(archive);
    const ToolRun run = RunTool(command, "ProcessJVM");
    if (!RanWell(run, {Format("Failed extracting from %s to %s", archive.c_str(), Runtime().c_str()),
                       "Executed uncab command but could not get the exit code",
                       "Uncabbing of jvm backup failed with error code %ld"})) {
        PutRuntimeBack();
        return 0;
    }
    LogLine("Patched jvm restored successfully.", 0);
    (void)platform::DeleteOwnFile(InProgramDir(archive));
    (void)platform::DeleteOwnFile(InProgramDir(kToolLog));
    if (!RemoveTree(PatchedRuntime())) {
        LogLine(CommandText(command), 0);
        LogLine(Format("Failed deleting %s (%ld)", PatchedRuntime().c_str(), LastError()), 0);
        return 0;
    }
    LogLine("Backup jvm succesful!", 0);
    RestorePolicy();
    return 1;
}

// --- the gold runtime ------------------------------------------------------

std::optional<std::string> TrimmedBaseLabel() {
    auto resource = FindAndLoadRes(1, RES_VERSION);
    if (!resource) {
        View().Ask(GetString(STRR_NO_VERSION_RECORD), GetString(STRR_CAPTION),
                   platform::MB_OK | platform::MB_ICONERROR);
        LogLine(GetString(STRR_NO_VERSION_RECORD), 0);
        return std::nullopt;
    }
    std::string error;
    auto header = package::ParseVersionHeader(*resource, &error);
    if (!header) {
        LogLine(Format("RestoreGoldJvm: the release record is damaged: %s.", error.c_str()), 0);
        return std::nullopt;
    }
    std::string label = header->baseLabel;
    TrimLabel(label);
    return label;
}

// The name of the entry's backup file, without its directory.
std::string BackupFileName(const std::string& backup) {
    const std::size_t slash = backup.rfind('\\');
    return slash == std::string::npos ? backup : backup.substr(slash + 1);
}

void RestoreFromPreviousFixpack(const std::string& target, const std::string& gold) {
    LogLine(Format("Restore gold JVM with backup file by previous FP: %s.", gold.c_str()), 1);
    if (CopyFiles(gold, kGoldCopy))
        LogLine(Format("copied %s to %s", gold.c_str(), kGoldCopy), 1);
    else
        LogLine(Format("Failed copy %s to %s (%ld)", gold.c_str(), kGoldCopy, LastError()), 1);
    const int savedMode = gState.mode;
    gState.mode = 2;
    (void)ProcessJVM(target, kGoldCopy, gold);
    gState.mode = savedMode;
    (void)platform::DeleteOwnFile(InProgramDir(kGoldCopy));
}

bool RemoveLeftOver(const std::string& dir) {
    if (!platform::IsDirectory(dir) || RemoveTree(dir))
        return true;
    LogLine(Format("Failed deleting %s (%ld)", dir.c_str(), LastError()), 0);
    return false;
}

// Unpacks the stand-alone patcher's zip into jvm_dst; false (logged, the
// unpacked part removed) when it cannot be read whole.
bool UnpackStandaloneBackup(const std::string& zipPath, const std::string& unpackDir) {
    if (!platform::CreateDirectory(unpackDir) || !EnterDirectory(unpackDir)) {
        LogLine(Format("Failed create directory  %s (%ld)", unpackDir.c_str(), LastError()), 0);
        return false;
    }
    unzFile zip = OpenZipArchive(zipPath);
    if (!zip) {
        LogLine(Format("Unable to open JVM backup archive: %d", static_cast<int>(LastError())), 0);
        ReturnToProgramDir();
        (void)RemoveTree(unpackDir);
        return false;
    }
    const int result = ExtractZipArchive(zip, 0, 1, nullptr);
    unzClose(zip);
    ReturnToProgramDir();
    if (result != 0) {
        // A runtime unpacked in part must not replace the one installed.
        LogLine(Format("Failed extracting %s(%ld)", zipPath.c_str(), static_cast<long>(result)), 0);
        (void)RemoveTree(unpackDir);
        return false;
    }
    return true;
}

int RestoreFromStandaloneBackup(const std::string& zipPath) {
    LogLine(Format("Restore gold JVM with backup file by JVM patcher: %s. ", zipPath.c_str()), 1);
    const std::string unpackDir = InProgramDir("jvm_dst");
    if (!RemoveLeftOver(OldRuntime()) || !RemoveLeftOver(unpackDir))
        return 0;
    SavePolicy();
    if (!UnpackStandaloneBackup(zipPath, unpackDir))
        return 0;
    if (!platform::MoveFile(Runtime(), OldRuntime())) {
        LogLine(Format("Failed renaming %s (%ld)", Runtime().c_str(), LastError()), 0);
        return 0;
    }
    if (!platform::MoveFile(unpackDir, Runtime())) {
        LogLine(Format("Failed renaming %s (%ld)", unpackDir.c_str(), LastError()), 0);
        return 0;
    }
    if (!RemoveTree(OldRuntime())) {
        LogLine(Format("Failed deleting %s (%ld)", OldRuntime().c_str(), LastError()), 0);
        return 0;
    }
    LogLine("Restore new JVM by JVM Patcher to gold JVM successfully. ", 0);
    RestorePolicy();
    return 1;
}

}  // namespace

int ProcessJVM(const std::string&, const std::string& dataFile, const std::string& backup) {
    if (!EnterDirectory(gState.programDir))
        return 0;
    DeleteToolCopy();
    SavePolicy();
    int result = 0;
    // The runtime runs the carried jar, which RunTool does not check (it
    // checks only the program it starts): it is checked here, and again
    // right before the patch.
    if (!CarriedToolIntact(gState.patchToolPath, "ProcessJVM"))
        LogLine(Format("ProcessJVM: %s cannot be used; the Java runtime is left as it is.",
                       gState.patchToolPath.c_str()),
                1);
    else
        result = Upgrading() ? UpgradeJvm(dataFile, backup) : RevertJvm(dataFile);
    ReturnToProgramDir();
    return result;
}

int RestoreGoldJvm(const std::string& target, const std::string&, const std::string& backup) {
    const std::optional<std::string> baseLabel = TrimmedBaseLabel();
    if (!baseLabel)
        return 0;
    if (!EnterDirectory(gState.programDir))
        return 0;
    const std::string gold = Format("%s\\%s", LabelToDirName(*baseLabel).c_str(), BackupFileName(backup).c_str());
    LogLine("First restore gold JVM $s before update JVM in fixpack", 1);
    if (FileExists(gold))
        RestoreFromPreviousFixpack(target, gold);
    const std::string standalone = Format("%s\\%s\\%s", gState.programDir.c_str(), "jvm", "jvm_standalone_bck.zip");
    int result = 1;
    if (FileExists(standalone))
        result = RestoreFromStandaloneBackup(standalone);
    ReturnToProgramDir();
    return result;
}
