// Why a run stopped, and what to do next. The step that stops a run notes
// its cause beside its log line; the end of the run tells it on standard
// error, with the place of the log, unless the run ended with 0.
//
// Reads and writes gState.stopCause, gState.stopNextStep, gState.stopTold;
// reads gState.tempLogPath, gState.mergedLogPath and gState.logFile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Keeps the first cause noted in a run (later ones follow from it). The
// cause names what failed (file, release, directory, error text); the next
// step says what the administrator can do.
void NoteStopCause(std::string_view cause, std::string_view nextStep);

// The step that stopped the run has told its cause and the log's place on
// standard error itself: nothing more is said at the end.
void NoteStopTold();

// The host path of the run's log as it is now: the program directory's
// log once the run's log was merged into it, else the temporary one; ""
// when no log was opened.
std::string LogLocation();

// The lines for standard error at the end of a run that ended with
// `status` (`meaning` says what the status means): the cause, then the
// next step with the log's place; without a noted cause, the status and
// the log's place. "" for status 0, for a cause already told, and for a
// run that neither noted a cause nor opened a log.
std::string StopSummary(int status, std::string_view meaning);

// A text from outside (a path, an error text) as it may be shown.
std::string Shown(std::string_view text);

// "no such file or directory (2)": a last-error value as an administrator
// reads it.
std::string ErrorDescription(std::uint32_t error);
