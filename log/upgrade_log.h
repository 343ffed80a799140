// The upgrade log: UPGRADE.LOG in the temporary directory during the run,
// appended to the program directory's UPGRADE.LOG when the run ends.
//
// Reads and writes gState.logFile and gState.tempLogPath; reads
// gState.programDir and gState.gpStrings.
#pragma once

#include <string>
#include <string_view>

// Creates the temporary log as a new file and writes the banner. What an
// earlier run left under its name is replaced, except a log of ours that
// lacks the exit status line (its run was killed): that one is moved to
// UPGRADE-<yyyymmddThhmmssZ of its last change>.LOG beside it (-2, -3...
// when taken), and the new log names it right after the banner.
// 1, or 0 when the file cannot be created.
int OpenUpgradeLog();

// The log's last line, "Exit status N: <meaning>.", written by every run
// that reaches its end. A later run tells a finished run's log from a
// killed one's by it.
void LogExitStatusLine(int status, std::string_view meaning);

// One line: indent TABs, the text, a newline. An empty text writes nothing.
// Each line reaches the file before LogLine returns, so the log is complete
// up to its last line if the process dies.
void LogLine(std::string_view text, int indent);

// String id of the string table as one line, as LogLine.
void LogString(int id, int indent);

// Appends the temporary log to "<programDir>\UPGRADE.LOG", closes both and
// deletes the temporary log. Does nothing while programDir is empty or its
// log cannot be opened.
void MergeUpgradeLog();

// The temporary directory: TEMP, or "\TEMP" when it is not set.
std::string TempDirectoryName();

// Build time and date of the installer in the compiler's forms
// ("13:58:24", "Jun  2 2020"). The compiler takes them from
// SOURCE_DATE_EPOCH when that is set, so reproducible builds agree.
const char* BuildTime();
const char* BuildDate();
