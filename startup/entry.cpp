#include "startup/entry.h"

#include <cstdio>
#include <optional>

#include "base/format.h"
#include "fileops/directory_trust.h"
#include "fileops/utils.h"
#include "identify/release_identification.h"
#include "identify/report_files.h"
#include "log/stop_cause.h"
#include "log/upgrade_log.h"
#include "platform/errors.h"
#include "platform/file_status.h"
#include "platform/msgbox.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/terminal.h"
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
constexpr const char* kProductStillRunning = "Miral Corvan is still running. Please, shut it down before proceeding.";
constexpr const char* kStopTheProduct = "Stop the product's server and its tasks, then run the installer again.";

// No installation was found where the registry points: the wizard still
// lets the user type the directories, but a run that ends without having
// tried anything did not do its job.
bool g_installationMissing = false;
// The cause of a missing installation has been shown in a box already.
bool g_missingCauseShown = false;

// What a start-up step decides: go on (nullopt) or end with a status.
using Outcome = std::optional<int>;

bool Unattended() { return (gState.options & OPT_NOUSER) != 0; }

void ErrorBox(const std::string& text, const std::string& caption) {
    platform::MessageBox(nullptr, text, caption, platform::MB_OK | platform::MB_ICONERROR);
}

// Said where the user looks: a box on the terminal while it is drawn on,
// else a line on standard error.
void Tell(const std::string& text) {
    if (platform::TerminalActive())
        platform::MessageBox(nullptr, text, "Info", platform::MB_OK | platform::MB_ICONINFORMATION);
    else
        platform::WriteStandardError(text + "\n");
}

bool g_exitStatusLogged = false;

const char* ExitMeaning(int status) {
    return status == EXIT_DONE      ? "done"
           : status == EXIT_STOPPED ? "stopped before anything in the installation changed"
                                    : "failed after the installation was changed; the backups are "
                                      "kept: revert, or run the installer again";
}

// The log's last line says how the run ended, in the exit status's terms.
void LogExitStatus(int status) {
    if (g_exitStatusLogged || !gState.logFile)
        return;
    g_exitStatusLogged = true;
    LogExitStatusLine(status, ExitMeaning(status));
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
        platform::MessageBox(nullptr,
                             Format("Can't find patch.ini\nNo fixes are installed in %s: it holds no PATCH.INI.",
                                    gState.programDir.c_str()),
                             "Info", platform::MB_OK);
        return 0;
    }
    if (!LoadCurrentVelorVersion64("read")) {
        NoteStopCause(Format("The installed release could not be read from %s\\%s.", gState.programDir.c_str(),
                             GetString(STRR_STRINGS_FILE).c_str()),
                      "Check that the program directory holds the product's installation.");
        return 1;
    }
    return ShowInstalledFixes();
}

Outcome WaitForProductToStop() {
    for (;;) {
        int text = CheckProductRunning();
        if (text == 0)
            return std::nullopt;
        if (Unattended()) {
            LogLine(kProductStillRunning, 0);
            NoteStopCause(kProductStillRunning, kStopTheProduct);
            return EXIT_STOPPED;
        }
        const std::string& advice = ProductRunningAdvice();
        if (platform::MessageBox(nullptr, advice.empty() ? GetString(text) : GetString(text) + "\n" + advice,
                                 GetString(STRR_CAPTION), platform::MB_OKCANCEL) != platform::IDOK) {
            LogLine("The product is still running; the user cancelled.", 0);
            NoteStopCause(kProductStillRunning, kStopTheProduct);
            return EXIT_STOPPED;
        }
    }
}

// A directory that was not found: unattended, the run ends; otherwise the
// user is told why and the wizard offers empty fields to type the
// directories into (a made-up directory would read as found).
Outcome ReportNotFound(const char* logText, int stringId, const std::string& why) {
    if (Unattended()) {
        LogLine(logText, 0);
        NoteStopCause(why.empty() ? std::string(logText) : why, FindInstallationNextStep());
        return 1;
    }
    // The cause comes first: it is what the administrator must act on.
    std::string text = GetString(stringId);
    if (!why.empty() && !g_missingCauseShown) {
        LogLine(why, 0);
        text = why + "\n" + text + "\n" + FindInstallationNextStep();
        g_missingCauseShown = true;
    }
    ErrorBox(text, GetString(STRR_CAPTION));
    if (stringId != STRR_NO_SYSTEM_DIR) {
        g_installationMissing = true;
        gState.programDir.clear();
        std::erase(gState.gpVelorData, std::string(kNullDir));
    }
    return std::nullopt;
}

Outcome FindInstallation() {
    int program = FindVelorProgram();
    if (program < 0)
        return 1;
    if (program == 0)
        if (Outcome end =
                ReportNotFound("Miral Corvan Directory is incorrect", STRR_NO_PROGRAM_DIR, WhyProgramNotFound()))
            return end;
    if (!FindVelorData())
        if (Outcome end =
                ReportNotFound("Miral Corvan Data Directory is incorrect", STRR_NO_DATA_DIR, WhyDataNotFound()))
            return end;
    if (!FindSystemDir())
        if (Outcome end = ReportNotFound("System directory was not found", STRR_NO_SYSTEM_DIR, ""))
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
    Tell(text);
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
        Tell("An interrupted run was taken back: the installation is as it was before it (see UPGRADE.LOG).");
        return std::nullopt;
    case journal::Recovery::Refused:
    case journal::Recovery::Failed: break;
    }
    NoteStopCause(Format("The interrupted run's journal %s could not be acted on; nothing else is done.",
                         journal::JournalDirectory().c_str()),
                  "Read the log for the reason; when the journal was written by another account, remove it only "
                  "once you know where it came from.");
    return EndThroughCleanup(EXIT_FAILED_AFTER_CHANGE);
}

void NoteLogNotCreated(std::uint32_t error) {
    const std::optional<std::string> temp = platform::GetEnvironmentVariable("TEMP");
    NoteStopCause(Format("The log %s cannot be created: %s.", platform::HostPath(gState.tempLogPath).c_str(),
                         ErrorDescription(error).c_str()),
                  temp ? "Set TEMP to a directory that exists and that root can write, and run the installer again."
                       : "TEMP is not set: set it to a directory that exists and that root can write, and run the "
                         "installer again.");
}

// The name the installer was run by, for the usage.
std::string ProgramName() {
    const std::string& path = gState.exePath;
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? (path.empty() ? "upvelor" : path) : path.substr(slash + 1);
}

// Asked for: the usage on standard output, status 0. An unknown word: the
// help in a box, the word named, and status 1 (nothing was done).
int ShowUsage() {
    const std::string usage = GetString(STRR_HELP) + UsageText(ProgramName());
    if (HelpAsked()) {
        platform::WriteStandardOutput(usage);
        return EXIT_DONE;
    }
    ErrorBox(usage, GetString(STRR_CAPTION));
    std::string words;
    for (const std::string& word : UnknownWords())
        words += (words.empty() ? "" : ", ") + word;
    NoteStopCause(Format("unknown word%s: %s", UnknownWords().size() > 1 ? "s" : "", words.c_str()),
                  "Run the installer with the words of the usage above.");
    return EXIT_STOPPED;
}

// The run replaces files in the program directory and writes its records
// there: a user who may not write it is told so before anything fails
// half-way with a less telling error.
Outcome RequireWritableProgramDirectory() {
    const std::string& dir = gState.programDir;
    if (dir.empty() || dir == kNullDir || !DirExists(dir) || platform::MayWriteInDirectory(dir))
        return std::nullopt;
    const std::string cause = Format("The installer must write the program directory %s, and user %u may not: %s.",
                                     dir.c_str(), platform::EffectiveUserId(),
                                     ErrorDescription(platform::GetLastError()).c_str());
    const char* next = "Run it as root (or as the owner of the installation).";
    LogLine(cause + " " + next, 0);
    NoteStopCause(cause, next);
    if (!Unattended())
        ErrorBox(cause + "\n" + next, GetString(STRR_CAPTION));
    return EXIT_STOPPED;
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
        NoteLogNotCreated(platform::GetLastError());
        ErrorBox(GetString(STRR_NO_LOG), GetString(STRR_CAPTION));
        return EndThroughCleanup(kStatusStartupFailed);
    }
    SetPatchRecordName();

    if (!ParseCommandLine(arguments))
        return ShowUsage();
    if (gState.options & OPT_EXTRACT)
        return gState.extractFailed ? kStatusListingFailed : 0;
    if (gState.options & OPT_CONTENTS)
        return ListContents() ? 0 : kStatusListingFailed;
    // From here on a run without nouser may ask: its boxes are drawn on the
    // terminal when there is one, where the user looks.
    if (!Unattended())
        (void)platform::StartTerminal();
    if (Outcome end = WriteCarried())
        return end;
    // The program directory is known from here on (the licence step found
    // it), and nothing has been written into it yet. The log stays in TEMP.
    if (!InstallationDirectoriesTrusted())
        return EXIT_STOPPED;
    if (Outcome end = RequireWritableProgramDirectory())
        return end;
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
    if (g_installationMissing && gState.mode == 0 && status != EXIT_FAILED_AFTER_CHANGE) {
        std::string why = WhyProgramNotFound();
        NoteStopCause(why.empty() ? WhyDataNotFound() : why, FindInstallationNextStep());
        status = EXIT_STOPPED;
    }
    return EndThroughCleanup(status);
}

}  // namespace

int Entry(const std::vector<std::string>& arguments) {
    int status = RunToTheEnd(arguments);
    platform::StopTerminal();
    // Every end, early ones too, takes the run's private directory away.
    RemoveToolDirectory();
    LogExitStatus(status);
    platform::WriteStandardError(StopSummary(status, ExitMeaning(status)));
    return status;
}
