// The process-wide installer state. The engine's operations read and
// write its fields directly under these names; leaf code (explode, CRC,
// records, platform) takes explicit arguments instead.
#pragma once

#include <cstdint>
#include <string>
#include <map>
#include <vector>

#include "base/progress.h"
#include "platform/files.h"
#include "platform/msgbox.h"

// Option bits.
enum : std::uint16_t {
    OPT_NOCHECKSUM = 0x01,
    OPT_NOUSER = 0x02,
    OPT_REVERT = 0x04,
    OPT_LISTFIX = 0x08,
    OPT_FIXDETAILS = 0x10,
    OPT_CONTENTS = 0x20,
    OPT_EXTRACT = 0x40,
    OPT_FORCE = 0x80,
};

// Ids of the string table.
enum : int {
    STRR_TITLE = 0,
    STRR_STRINGS_FILE = 1,
    STRR_RELEASE_TEXT = 2,
    STRR_CAPTION = 3,
    STRR_HELP = 4,
    STRR_STILL_RUNNING = 8,
    STRR_NO_LOG = 9,
    STRR_NO_PROGRAM_DIR = 10,
    STRR_NO_DATA_DIR = 11,
    STRR_NO_SYSTEM_DIR = 12,
    STRR_NO_DIALOG = 13,
    STRR_NO_VERSION_RECORD = 32,
    STRR_HOTFIX = 42,
    STRR_NEW_LABEL = 43,
    STRR_COUNT = 52,
};

// Length limits of the fields that paths and labels are kept in: longer
// ones are cut or refused as the records expect, by explicit checks,
// never by a buffer that could overflow.
inline constexpr std::size_t kMaxPath = 260;      // a path or label
inline constexpr std::size_t kMaxToolPath = 1040;  // a carried tool's path

struct InstallerState {
    std::uint16_t options = 0;
    int mode = 0;         // 1 upgrade, 2 revert, 3 refuse, 4 failed
    int packageKind = 0;  // 0 plain, 1 hotfix, 2 fixpack
    int jvmOk = 0;
    // The components whose step failed in this run ("HTTP server", "OSGi
    // plug-ins", ...), each once: the run then ends with a warning and
    // EXIT_FAILED_AFTER_CHANGE instead of reporting success.
    std::vector<std::string> failedComponents;
    // What a run that went on left undone ("C:\\...\\A.DLL not upgraded",
    // "PATCH.INI not written", ...), each said once: the run then ends with
    // a WARNING naming them and EXIT_FAILED_AFTER_CHANGE.
    std::vector<std::string> runWarnings;

    std::string programDir;  // upper-cased, no trailing backslash; may be "NULL"
    std::vector<std::string> gpVelorData;
    int giPartitions = 0;
    std::vector<std::uint8_t> dataDirValid;
    std::string systemDir;

    std::vector<std::string> gpStrings;
    int stringCount = 0;
    std::string patchRecordName;

    std::string exePath;
    std::string startDir;
    std::string tempDir;
    std::string updateVersionPath, cabarcPath, patchToolPath, vcredistPath;
    std::vector<std::uint8_t> licenceText;
    unsigned licenceSize = 0;

    std::string revertLabel;
    std::string installedRelease;
    std::string backupDir;
    std::vector<std::string> gpcanFixLabels;
    int labelCount = 0;
    int baseLabelIndex = 0;
    std::string cwaFixLabel;
    int fixEntryCount = 0;

    // From the release record: R, and the total number of payload files.
    std::uint32_t releaseEntryCount = 0;
    std::uint32_t totalFileCount = 0;

    platform::WindowHandle mainWindow = nullptr;
    platform::WindowHandle fileGauge = nullptr;
    platform::WindowHandle totalGauge = nullptr;
    // Where long operations report progress: the wizard's gauges while the
    // wizard is up (it sets these), nothing otherwise.
    base::Progress* fileProgress = nullptr;
    base::Progress* totalProgress = nullptr;
    int wizardState = 0;
    int comboSelection = -1;
    int closeWithoutAsking = 0;

    bool extractFailed = false;  // an extraction left a file out
    // A pass that changes the installation's files has begun: a run that
    // fails from here on ends with EXIT_FAILED_AFTER_CHANGE.
    bool installationChanged = false;
    // This run began by taking back an upgrade that was cut short.
    bool interruptedUpgradeTakenBack = false;
    // The run's private directory in tempDir for the licence's working copy
    // and the carried tools, and the checksum of each tool written there.
    std::string toolDir;
    std::map<std::string, std::uint32_t> carriedTools;

    platform::File logFile;
    std::string tempLogPath;
    // Where the log went when it was merged into the program directory's.
    std::string mergedLogPath;
    // Why the run stopped and what the administrator can do next, as the
    // step that stopped it said (the first one to say it); told on standard
    // error at the end of a run that does not end with 0.
    std::string stopCause, stopNextStep;
    bool stopTold = false;  // the cause and the log's place are on standard error already
};

extern InstallerState gState;

// Exit statuses of the installer.
enum : int {
    EXIT_DONE = 0,                 // the upgrade or revert is done; help, listings, extraction
    EXIT_STOPPED = 1,              // stopped before anything in the installation changed
    EXIT_FAILED_AFTER_CHANGE = 2,  // failed after the installation was changed: revert or run again
};

// The status of a run that cannot go on: EXIT_FAILED_AFTER_CHANGE once the
// installation was changed, else EXIT_STOPPED.
int FailureExitStatus();

// A string of the table, or "" when the table has no such id (a damaged
// package must not crash a caller that formats it).
const std::string& GetString(int id);

// The file-gauge and total-gauge progress (ignored when none is set).
base::Progress& FileProgress();
base::Progress& TotalProgress();

// The backup directory name of a release with this package's tag
// (gpStrings[STRR_HOTFIX]); see package/labels.h.
std::string LabelToDirName(std::string_view label);

// Puts the state back to its start (tests).
void ResetInstallerState();
