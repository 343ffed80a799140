#include "startup/entry.h"

#include <cstdio>
#include <optional>

#include "base/format.h"
#include "fileops/directory_trust.h"
#include "fileops/utils.h"
#include "identify/release_identification.h"
#include "identify/report_files.h"
#include "log/upgrade_log.h"
#include "platform/errors.h"
#include "platform/msgbox.h"
#include "platform/system.h"
#include "startup/carried_tools.h"
#include "startup/command_line.h"
#include "startup/discovery.h"
#include "startup/startup_checks.h"
#include "startup/string_table.h"
#include "state/installer_state.h"
#include "store/journal.h"
#include "ui/listings.h"
#include "ui/wizard.h"

namespace {

constexpr const char* kWindowClass = "UPVELOR";
constexpr const char* kNullDir = "NULL";

// What a start-up step decides: go on (nullopt) or end with a status.
using Outcome = std::optional<int>;

bool Unattended() { return (gState.options & OPT_NOUSER) != 0; }

void ErrorBox(const std::string& text, const std::string& caption) {
    platform::MessageBox(nullptr, text, caption, platform::MB_OK | platform::MB_ICONERROR);
}

bool g_exitStatusLogged = false;

// The log's last line says how the run ended, in the exit status's terms.
void LogExitStatus(int status) {
    if (g_exitStatusLogged || !gState.logFile)
        return;
    g_exitStatusLogged = true;
    const char* meaning = status == EXIT_DONE      ? "done"
                          : status == EXIT_STOPPED ? "stopped before anything in the installation changed"
                                                   : "failed after the installation was changed; the backups are "
                                                     "kept: revert, or run the installer again";
    LogExitStatusLine(status, meaning);
}

void CommonCleanup(int status) {
    if (gState.packageKind == 2 && gState.mode == 1)
        RegisterVelorStat();
    RemoveToolDirectory();
    LogExitStatus(status);
    if (gState.logFile)
        MergeUpgradeLog();
    // The very last change of a complete run: until it, the next run knows
    // the run was complete even if it was killed on the way out.
    journal::Close();
    gState.programDir.clear();
    gState.gpVelorData.clear();
    gState.giPartitions = 0;
    gState.dataDirValid.clear();
    gState.gpStrings.clear();
    gState.stringCount = 0;
}

int EndThroughCleanup(int status) {
    CommonCleanup(status);
    return status;
}

Outcome WriteCarried() {
    gState.tempDir = TempDirectoryName();
    (void)platform::CreateDirectory(gState.tempDir);  // one level; an existing one is fine
    switch (WriteCarriedItems()) {
    case StartupStep::Continue: return std::nullopt;
    case StartupStep::EndWithStatus1: return 1;
    case StartupStep::EndThroughCleanup: return EndThroughCleanup(kStatusStartupFailed);
    }
    return std::nullopt;
}

// The installed-fix reports and the box that shows one of them. The
// reports are made and read in the program directory, the working directory
// of the engine's passes, so that they sit beside the patch record they
// describe instead of wherever the installer was started; the working
// directory the user started in is restored afterwards.
int ShowInstalledFixes() {
    const std::string startedIn = platform::GetCurrentDirectory();
    if (!platform::SetCurrentDirectory(gState.programDir)) {
        LogLine(Format("ListInstalledFixes: Can't change to %s (%ld)", gState.programDir.c_str(),
                       static_cast<long>(platform::GetLastError())),
                0);
        return kStatusListingFailed;
    }
    std::optional<std::string> text = ReportInstalledFixes();
    if (!text)
        text = ReadReportFile(gState.options & OPT_LISTFIX ? "patch.txt" : "patch_detail.txt");
    if (!platform::SetCurrentDirectory(startedIn))
        LogLine(Format("ListInstalledFixes: Can't change back to %s (%ld)", startedIn.c_str(),
                       static_cast<long>(platform::GetLastError())),
                0);
    platform::MessageBox(nullptr, text ? *text : "No information about current patches is available", "Info",
                         platform::MB_OK);
    return 0;
}

Outcome ListInstalledFixes() {
    if (!(gState.options & (OPT_LISTFIX | OPT_FIXDETAILS)))
        return std::nullopt;
    if (!FileExists(Format("%s\\%s", gState.programDir.c_str(), "PATCH.INI"))) {
        platform::MessageBox(nullptr, "Can't find patch.ini", "Info", platform::MB_OK);
        return 0;
    }
    if (!LoadCurrentVelorVersion64("read"))
        return 1;
    return ShowInstalledFixes();
}

Outcome WaitForProductToStop() {
    for (;;) {
        int text = CheckProductRunning();
        if (text == 0)
            return std::nullopt;
        if (Unattended()) {
            LogLine("Miral Corvan is still running. Please, shut it down before proceeding.", 0);
            return 1;
        }
        const std::string& advice = ProductRunningAdvice();
        if (platform::MessageBox(nullptr, advice.empty() ? GetString(text) : GetString(text) + "\n" + advice,
                                 GetString(STRR_CAPTION), platform::MB_OKCANCEL) !=
            platform::IDOK)
            return 0;
    }
}

// A directory that was not found: unattended, the run ends; otherwise the
// user is told and the wizard shows what was put in its place.
Outcome ReportNotFound(const char* logText, int stringId, bool programDirToNull) {
    if (Unattended()) {
        LogLine(logText, 0);
        return 1;
    }
    ErrorBox(GetString(stringId), GetString(STRR_CAPTION));
    if (programDirToNull)
        gState.programDir = kNullDir;
    return std::nullopt;
}

Outcome FindInstallation() {
    int program = FindVelorProgram();
    if (program < 0)
        return 1;
    if (program == 0)
        if (Outcome end = ReportNotFound("Miral Corvan Directory is incorrect", STRR_NO_PROGRAM_DIR, true))
            return end;
    if (!FindVelorData())
        if (Outcome end = ReportNotFound("Miral Corvan Data Directory is incorrect", STRR_NO_DATA_DIR, true))
            return end;
    if (!FindSystemDir())
        if (Outcome end = ReportNotFound("System directory was not found", STRR_NO_SYSTEM_DIR, false))
            return end;
    return std::nullopt;
}

// The run that was cut short had completed what this run is asked to do
// (the same package, upgrading or reverting as asked): running it again
// must not take that back. Any other run goes on.
Outcome EndIfAlreadyDone(const journal::InterruptedRun& completed) {
    const bool revertAsked = (gState.options & OPT_REVERT) != 0;
    if (completed.package.empty() || completed.package != journal::ThisPackage() ||
        (completed.mode == 2) != revertAsked)
        return std::nullopt;
    const std::string text = Format("The %s by this package that was cut short had completed; there is nothing "
                                    "more to do.",
                                    completed.mode == 2 ? "revert" : "upgrade");
    LogLine(text, 0);
    platform::WriteStandardError(text + "\n");
    return EndThroughCleanup(EXIT_DONE);
}

// A run cut short (killed, a power cut) left its journal: the installation
// goes back to what it was before that run before anything else is done.
Outcome RecoverInterruptedRun() {
    if (gState.programDir.empty() || gState.programDir == kNullDir)
        return std::nullopt;
    journal::InterruptedRun completed;
    switch (journal::RecoverInterruptedRun(&completed)) {
    case journal::Recovery::None: return std::nullopt;
    case journal::Recovery::Completed: return EndIfAlreadyDone(completed);
    case journal::Recovery::TakenBack:
        gState.interruptedUpgradeTakenBack = completed.mode == 1;
        platform::WriteStandardError(
            "An interrupted run was taken back: the installation is as it was before it (see UPGRADE.LOG).\n");
        return std::nullopt;
    case journal::Recovery::Refused:
    case journal::Recovery::Failed: break;
    }
    platform::WriteStandardError(Format("The interrupted run's journal %s could not be acted on; nothing else is "
                                        "done (see UPGRADE.LOG).\n",
                                        journal::JournalDirectory().c_str()));
    return EndThroughCleanup(EXIT_FAILED_AFTER_CHANGE);
}

// Who holds the lock, so that the user can wait for that run or end it.
std::string AlreadyRunningDetail(const platform::InstanceLockHolder& holder) {
    if (holder.pid > 0)
        return Format("Process %d holds its lock %s: wait for that run to end, or end it (kill %d).", holder.pid,
                      holder.lockPath.c_str(), holder.pid);
    return Format("Its lock %s is held by a process whose PID is unknown: wait for that run to end.",
                  holder.lockPath.c_str());
}

Outcome StartUp(const std::vector<std::string>& arguments) {
    gState.exePath = platform::GetModuleFileName();
    if (gState.exePath.empty())
        ErrorBox(Format("GetModuleFileName() failed : %ld", static_cast<long>(platform::GetLastError())), "Error");
    if (gState.startDir.empty())
        gState.startDir = platform::GetCurrentDirectory();

    if (platform::InstanceLockHolder holder; !platform::AcquireInstanceLock(kWindowClass, &holder)) {
        std::fprintf(stderr, "The installer is already running.\n%s\n", AlreadyRunningDetail(holder).c_str());
        return EndThroughCleanup(kStatusStartupFailed);
    }
    if (!LoadStringTable()) {
        ErrorBox("Unable to load resource strings. This file is corrupt and can not continue.", "Error");
        return EndThroughCleanup(kStatusStartupFailed);
    }
    if (!OpenUpgradeLog()) {
        ErrorBox(GetString(STRR_NO_LOG), GetString(STRR_CAPTION));
        return EndThroughCleanup(kStatusStartupFailed);
    }
    SetPatchRecordName();

    if (!ParseCommandLine(arguments)) {
        ErrorBox(GetString(STRR_HELP), GetString(STRR_CAPTION));
        return 0;
    }
    if (gState.options & OPT_EXTRACT)
        return gState.extractFailed ? kStatusListingFailed : 0;
    if (gState.options & OPT_CONTENTS)
        return ListContents() ? 0 : kStatusListingFailed;
    if (Outcome end = WriteCarried())
        return end;
    // The program directory is known from here on (the licence step found
    // it), and nothing has been written into it yet. The log stays in TEMP.
    if (!InstallationDirectoriesTrusted())
        return EXIT_STOPPED;
    if (Outcome end = ListInstalledFixes())
        return end;
    if (Outcome end = WaitForProductToStop())
        return end;
    gState.options |= OPT_NOCHECKSUM;
    LogLine("Module checksum skipped by command line option.", 0);
    if (Outcome end = FindInstallation())
        return end;
    if (Outcome end = RecoverInterruptedRun())
        return end;
    return std::nullopt;
}



int RunToTheEnd(const std::vector<std::string>& arguments) {
    if (Outcome end = StartUp(arguments))
        return *end;
    int status = RunWizard();
    return EndThroughCleanup(status);
}

}  // namespace

int Entry(const std::vector<std::string>& arguments) {
    int status = RunToTheEnd(arguments);
    // Every end, early ones too, takes the run's private directory away.
    RemoveToolDirectory();
    LogExitStatus(status);
    return status;
}
