/*
 * Checks that the directories the installer runs programs from cannot be changed by another
 * account. DirectoryTrustProblem judges one path from its owner record.
 * InstallationDirectoriesProblem first checks the chain above gState.programDir, then the program
 * directory, its jvm, jvm\bin and hts directories and an optional backup directory, stopping at
 * the first problem. InstallationDirectoriesTrusted turns that problem into a log line and an
 * error box.
 */
#include "fileops/directory_trust.h"

#include <vector>

#include "base/format.h"
#include "log/upgrade_log.h"
#include "platform/files.h"
#include "platform/msgbox.h"
#include "state/installer_state.h"
#include "state/run_view.h"

std::string DirectoryTrustProblem(const std::string& dir) {
    platform::FileOwner owner;
    // When the owner record cannot be read, nothing is reported here.
    if (!platform::GetFileOwner(dir, &owner))
        return "";
    // Past this test, a record that is no directory means IsDirectory still accepted the path,
    // which is then reported as a link.
    if (!owner.isDirectory && !platform::IsDirectory(dir))
        return "";  // a file where a directory is expected: the step that needs it says so
    if (!owner.isDirectory)
        return Format("%s is a symbolic link, which another account may be able to re-point", dir.c_str());
    if (owner.Trusted())
        return "";
    // The mode is shown in octal with four digits, so a world-writable directory reads "mode
    // 0777".
    return Format("%s (mode %04o, owner uid %u) can be changed by another account", dir.c_str(),
                  static_cast<unsigned>(owner.mode), static_cast<unsigned>(owner.uid));
}

namespace {

// The parent is cut at the last slash of either kind: "C:\App\prog" gives "C:\App". No slash, or
// only a leading one ("/opt"), gives "", so no chain above is checked.
std::string ParentOf(const std::string& dir) {
    const std::size_t slash = dir.find_last_of("\\/");
    return slash == std::string::npos || slash == 0 ? std::string() : dir.substr(0, slash);
}

}  // namespace

std::string InstallationDirectoriesProblem(const std::string& backupDir) {
    const std::string& program = gState.programDir;
    // The literal "NULL" counts as an unknown program directory.
    if (program.empty() || program == "NULL" || !platform::IsDirectory(program))
        return "";
    if (const std::string parent = ParentOf(program);
        !parent.empty() && platform::IsDirectory(parent) && !platform::IsSecureDirectoryChain(parent))
        return Format("%s, or a directory above it, can be changed by another account", parent.c_str());
    // The directories below are joined with backslashes. Each problem text starts with its path,
    // so it reads on after "The directory" in the message.
    std::vector<std::string> dirs = {program, program + "\\jvm", program + "\\jvm\\bin", program + "\\hts"};
    if (!backupDir.empty())
        dirs.push_back(program + "\\" + backupDir);
    for (const std::string& dir : dirs)
        if (std::string problem = DirectoryTrustProblem(dir); !problem.empty())
            return problem;
    return "";
}

bool InstallationDirectoriesTrusted(const std::string& backupDir) {
    const std::string problem = InstallationDirectoriesProblem(backupDir);
    if (problem.empty())
        return true;
    const std::string text =
        Format("The directory %s. The installer runs programs from the installation and keeps its backups there "
               "with full rights, so nothing is changed. Make the directory owned by root (or the installing "
               "user) and writable by its owner alone (chown root; chmod go-w), then run the installer again.",
               problem.c_str());
    LogLine(text, 0);
    // The box has only an OK button, and its answer is not used.
    View().Ask(text, GetString(STRR_CAPTION), platform::MB_OK | platform::MB_ICONERROR);
    return false;
}
