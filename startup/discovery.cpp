/*
 * Finds the product's program directory and its data directories and stores them in gState.
 * Registry keys are tried first, then PATH, a Vocari key or VELOR.INI. FindVelorProgram and
 * FindVelorData record whether they found anything, and WhyProgramNotFound and WhyDataNotFound
 * turn a failure into a message that names the registry file. FindVelorData's diagnostics-tool
 * branch uses the directory FindVelorProgram left in gState.programDir, and a failed data search
 * resets that directory. RegisterVelorStat runs the installation's velorreg.bat only after
 * checking that the command can be quoted and the script trusted.
 */
#include "startup/discovery.h"

#include <string>

#include "base/format.h"
#include "fileops/directory_trust.h"
#include "log/stop_cause.h"
#include "log/upgrade_log.h"
#include "platform/errors.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "platform/msgbox.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "state/installer_state.h"

namespace {

constexpr const char* kAmbrelKey = "Software\\Ambrel\\Corvan\\";
constexpr const char* kMiralKey = "Software\\Miral\\Corvan\\";
constexpr const char* kVocariKey = "Software\\Miral\\Vocari Mux\\";
constexpr const char* kStatServiceKey = "SYSTEM\\CurrentControlSet\\Services\\velorstat";
constexpr const char* kDefaultProgramDir = "C:\\MIRAL\\CORVAN";
// Starting capacity for registry string reads, and the cap on the length of the system directory.
constexpr std::uint32_t kPathBufferSize = 260;
constexpr std::uint32_t kMaxIniValue = 260;  // at most 259 characters

// Both start true, so the Why functions return "" until a search has failed. FindVelorProgram sets
// its flag on each search that gets past the platform check; FindVelorData sets its flag only on
// its registry and ini branches.
bool g_programFound = true;
bool g_dataFound = true;

// "" when the registry file reads; else why not, with the file's name.
std::string RegistryFileUnreadable() {
    const std::string file = platform::RegistryFileName();
    platform::FileStatus status;
    // A missing or unreadable file is reported with the system's error. Only a file that has a
    // status is checked further by RegistryFileProblem.
    if (!platform::GetFileStatus(file, &status))
        return Format("the registry file %s cannot be read: %s", file.c_str(),
                      ErrorDescription(platform::GetLastError()).c_str());
    if (std::string problem = platform::RegistryFileProblem(); !problem.empty())
        return Format("the registry file cannot be used: %s", problem.c_str());
    return "";
}

// Why a directory of the installation was not found: the registry file
// cannot be read, or it lacks what names the directory (`lacking`, after
// the file's name).
std::string WhyNotFound(const char* directory, const char* lacking) {
    std::string why = RegistryFileUnreadable();
    // When the file is readable, the message says what it lacks, e.g. "The product's installation
    // was not found: the registry file F has no value Path under ...".
    if (why.empty())
        why = Format("the registry file %s %s", platform::RegistryFileName().c_str(), lacking);
    return Format("The product's %s was not found: %s.", directory, why.c_str());
}

std::string Upper(std::string text) {
    // Changes ASCII letters only; every other byte, including non-ASCII path characters, is left
    // as it is.
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

void DropTrailingBackslash(std::string& dir) {
    // Removes at most one trailing backslash, so "C:\" becomes "C:".
    if (!dir.empty() && dir.back() == '\\')
        dir.pop_back();
}

// `size` carries over from one read to the next, so a later value only
// fits in the length of the one before; which installation is found
// depends on that, so it is kept.
bool ReadPath(const char* subKey, const char* valueName, std::uint32_t* size, std::string* value) {
    platform::RegKey key;
    if (platform::RegOpenKey(subKey, &key) != platform::ERR_SUCCESS)
        return false;
    return platform::RegQueryString(key, valueName, value, size) == platform::ERR_SUCCESS;
}

void LogRegistryFileProblem() {
    std::string problem = platform::RegistryFileProblem();
    if (!problem.empty())
        LogLine(Format("Registry file: %s", problem.c_str()), 0);
}

bool Is64BitPlatform() {
    // True only under WOW64. Otherwise the user is told, by a box or by the log under nouser, and
    // FindVelorProgram returns -1.
    if (platform::IsWow64Process()) {
        LogLine("The process is running under WOW64.\n", 0);
        return true;
    }
    const char* text = "This is an upgrade for Corvan 64bit. Exiting...\n";
    if (gState.options & OPT_NOUSER)
        LogLine(text, 0);
    else
        platform::MessageBox(nullptr, text, "Error", platform::MB_OK | platform::MB_ICONERROR);
    return false;
}

bool FindProgramInVocariKey(std::uint32_t* size, std::string* found) {
    platform::RegKey key;
    if (platform::RegOpenKey(kVocariKey, &key) != platform::ERR_SUCCESS) {
        LogLine("NOT found Vocari Key", 0);
        return false;
    }
    LogLine("Found Vocari Key", 0);
    // size comes from FindVelorProgram's earlier reads, so the length carried over by ReadPath
    // limits this read too.
    if (platform::RegQueryString(key, "Path", found, size) != platform::ERR_SUCCESS) {
        LogLine("NOT found string BasePath in Vocari Key", 0);
        return false;
    }
    LogLine("Found string Path in Vocari Key", 0);
    return true;
}

// The data directories of the partition subkeys, in enumeration order.
bool ReadPartitionDataPaths() {
    platform::RegKey product;
    // The Ambrel key is tried first; Miral is tried only when Ambrel does not open.
    if (platform::RegOpenKey(kAmbrelKey, &product) != platform::ERR_SUCCESS &&
        platform::RegOpenKey(kMiralKey, &product) != platform::ERR_SUCCESS) {
        LogLine("FindVelorData: ERROR: Unable to find either Ambrel or Miral in registry!", 0);
        return false;
    }
    std::uint32_t subKeys = 0, longestName = 0, longestValue = 0;
    platform::RegQueryInfoKey(product, &subKeys, &longestName, &longestValue);
    // Sized to every subkey, skipped ones included, so it can be longer than gpVelorData.
    gState.dataDirValid.assign(subKeys, 0);
    std::string name;
    for (std::uint32_t index = 0; platform::RegEnumKey(product, index, &name) == platform::ERR_SUCCESS; ++index) {
        if (name == "5.0")
            continue;
        platform::RegKey partition;
        if (platform::RegOpenSubKey(product, name, &partition) != platform::ERR_SUCCESS)
            continue;
        std::string dataPath;
        // Unlike ReadPath's carried size, each partition starts afresh at the larger of the key's
        // longest value and 260.
        std::uint32_t size = longestValue > kPathBufferSize ? longestValue : kPathBufferSize;
        if (platform::RegQueryString(partition, "DataPath", &dataPath, &size) == platform::ERR_SUCCESS)
            gState.gpVelorData.push_back(Upper(dataPath));
    }
    // False when no partition had a DataPath. FindVelorData cleared gpVelorData before this, so it
    // holds only this call's paths.
    return !gState.gpVelorData.empty();
}

// A product ini that is refused (too large, a line too long, no memory) or
// unreadable reads as its default; the log says why.
std::string ReadIniDirectory(const char* fallback, const std::string& ini) {
    std::string value = platform::GetProfileString("Velor", "Directory", fallback, ini, kMaxIniValue);
    if (std::string problem = platform::ProfileFileProblem(); !problem.empty())
        LogLine(Format("FindVelorData: %s", problem.c_str()), 0);
    return value;
}

std::string DataDirectoryFromIni() {
    std::string ini;
    // An ini found on the search path falls back to "DEFAULT"; the one in the Windows directory
    // falls back to "NULL". Only "NULL" later counts as not found, so "DEFAULT" is kept as a data
    // directory.
    if (platform::SearchPath("VELOR.INI", &ini))
        return ReadIniDirectory("DEFAULT", ini);
    ini = Format("%s\\%s", platform::GetWindowsDirectory().c_str(), "VELOR.INI");
    return ReadIniDirectory("NULL", ini);
}

// The script is the installation's own, run with our rights: one that
// another account could have planted or changed (or a link to anything) is
// not run. A missing one is left to the start, which says so.
std::string ScriptTrustProblem(const std::string& script) {
    platform::FileOwner owner;
    // An owner that cannot be read, as for a missing script, gives no problem here, and neither
    // does a directory at the name. After that the checks go from the program directory's trust to
    // the file's type, then to its owner and mode.
    if (!platform::GetFileOwner(script, &owner))
        return "";
    if (owner.isDirectory)
        return "";
    if (std::string problem = DirectoryTrustProblem(gState.programDir); !problem.empty())
        return Format("the directory %s", problem.c_str());
    platform::FileStatus status;
    if (!platform::GetFileStatus(script, &status) || !status.isRegularFile)
        return "it is not a regular file (a symbolic link?)";
    if (!owner.Trusted())
        return Format("it can be changed by another account (mode %04o, owner uid %u)",
                      static_cast<unsigned>(owner.mode), static_cast<unsigned>(owner.uid));
    return "";
}

}  // namespace

int FindVelorProgram() {
    // Returns -1 off a 64-bit platform, 0 when nothing names the directory, and 1 when it is
    // found.
    if (!Is64BitPlatform())
        return -1;
    LogRegistryFileProblem();
    std::uint32_t size = kPathBufferSize;
    std::string found;
    bool ok = false;
    if (ReadPath(kAmbrelKey, "Path", &size, &found)) {
        gState.programDir = Upper(found);
        ok = true;
    }
    // Both keys are read, and Miral's Path wins when both have one; the size from the first read
    // limits the second.
    if (ReadPath(kMiralKey, "Path", &size, &found)) {
        gState.programDir = Upper(found);
        ok = true;
    }
    if (!ok && platform::SearchPath("VSERVER.EXE", &found)) {
        // Takes the directory part of the found path: "C:\MIRAL\CORVAN\VSERVER.EXE" gives
        // "C:\MIRAL\CORVAN". A path with no separator gives an empty directory.
        std::size_t slash = found.find_last_of("\\/");
        gState.programDir = Upper(found.substr(0, slash == std::string::npos ? 0 : slash));
        ok = true;
    }
    g_programFound = true;
    if (!ok) {
        if (!FindProgramInVocariKey(&size, &found)) {
            // The default directory is set even on failure, and g_programFound false makes
            // WhyProgramNotFound explain why.
            gState.programDir = kDefaultProgramDir;
            g_programFound = false;
            return 0;
        }
        gState.programDir = Upper(found);
    }
    // Paths are later built as "%s\\name", so one trailing backslash is dropped to keep the
    // separator single.
    DropTrailingBackslash(gState.programDir);
    return 1;
}

int FindVelorData() {
    // Cleared first, so a second call does not append to the paths of the first.
    gState.gpVelorData.clear();
    gState.giPartitions = 0;
    gState.dataDirValid.clear();
    if (ReadPartitionDataPaths()) {
        gState.giPartitions = static_cast<int>(gState.gpVelorData.size());
    } else if (GetString(STRR_HOTFIX) == "VSD") {
        // The diagnostics tool keeps its data in its program directory.
        gState.gpVelorData.assign(1, gState.programDir);
        // Returns before trailing backslashes are dropped and before g_dataFound is set;
        // giPartitions stays 0.
        return 1;
    } else {
        LogLine(GetString(STRR_HOTFIX), 0);
        gState.gpVelorData.assign(1, Upper(DataDirectoryFromIni()));
        gState.giPartitions = 1;
    }
    for (std::string& dir : gState.gpVelorData)
        DropTrailingBackslash(dir);
    // front() exists here, because each branch that reaches this line left at least one path. The
    // ini fallback "NULL" is the only value tested, and Upper leaves it unchanged.
    g_dataFound = gState.gpVelorData.front() != "NULL";
    if (!g_dataFound) {
        // A failed data search also resets the program directory to its default and counts one
        // partition.
        gState.programDir = kDefaultProgramDir;
        gState.giPartitions = 1;
        return 0;
    }
    return 1;
}

std::string WhyProgramNotFound() {
    if (g_programFound)
        return "";
    return WhyNotFound("installation", "has no value Path under HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan "
                                       "(nor Ambrel\\Corvan, nor Miral\\Vocari Mux), and VSERVER.EXE is not on PATH");
}

std::string WhyDataNotFound() {
    if (g_dataFound)
        return "";
    return WhyNotFound("data directory", "has no value DataPath under a partition key of "
                                         "HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan, and no VELOR.INI names a "
                                         "Directory");
}

std::string FindInstallationNextStep() {
    return "Install the product, or set UPVELOR_REGISTRY to the registry file that names its directories, and "
           "run the installer again.";
}

int FindSystemDir() {
    // Truncated to 260 characters; returns 0 only when the system reports no directory.
    gState.systemDir = platform::GetSystemDirectory().substr(0, kPathBufferSize);
    return gState.systemDir.empty() ? 0 : 1;
}

int RegisterVelorStat() {
    // Built before the checks so every log line shows the command, e.g.
    // "C:\MIRAL\CORVAN\velorreg.bat" "C:\MIRAL\CORVAN" with its quotes.
    std::string command =
        Format("\"%s\\velorreg.bat\" \"%s\"", gState.programDir.c_str(), gState.programDir.c_str());
    // A quote in the directory, or a backslash before the closing quote,
    // would split the command into other words than these two.
    if (gState.programDir.find('"') != std::string::npos ||
        (!gState.programDir.empty() && gState.programDir.back() == '\\')) {
        LogLine(Format("Failed to execute %s: the program directory cannot be quoted", command.c_str()), 0);
        return 0;
    }
    const std::string script = Format("%s\\velorreg.bat", gState.programDir.c_str());
    if (std::string problem = ScriptTrustProblem(script); !problem.empty()) {
        LogLine(Format("%s is not run: %s. Make it and its directory owned by root (or the installing user) and "
                       "writable by their owner alone, then run %s manually.",
                       script.c_str(), problem.c_str(), command.c_str()),
                0);
        return 0;
    }
    platform::ProcessHandle process;
    // The script gets a new console, and the installer waits with no time limit, so a script that
    // never ends holds up the run.
    if (!platform::CreateProcess(command, platform::CREATE_NEW_CONSOLE, &process)) {
        long error = static_cast<long>(platform::GetLastError());
        LogLine(command, 0);
        LogLine(Format("Failed to execute %s: %ld", command.c_str(), error), 0);
        return 0;
    }
    platform::WaitForSingleObject(process, platform::INFINITE);
    std::uint32_t exitCode = 0;
    platform::GetExitCodeProcess(process, &exitCode);
    platform::CloseHandle(process);
    // The exit code is only logged; success is judged by whether the velorstat service key opens
    // afterwards.
    LogLine(Format(" %s: exited with %d", command.c_str(), static_cast<int>(exitCode)), 0);
    platform::RegKey key;
    if (platform::RegOpenKey(kStatServiceKey, &key) == platform::ERR_SUCCESS) {
        LogLine("Entries for velorstat were created", 0);
        return 1;
    }
    LogLine(Format("Entries for velorstat were not created, please run %s manually", command.c_str()), 0);
    return 0;
}
