// The wizard's identification step: disk space, the package's release
// record, the mode, the verification of the installed files, and the
// choice of the release a revert goes back to.
//
// Writes gState.packageKind, mode, revertLabel, backupDir, baseLabelIndex
// and closeWithoutAsking.
#pragma once

#include <string>

#include "platform/window.h"

// Results of IdentifyInstallation.
enum : int {
    IDENTIFY_NO_RECORD = 0,
    IDENTIFY_UNKNOWN_RELEASE = 1,
    IDENTIFY_UPGRADE = 2,
    IDENTIFY_REVERT = 3,
    IDENTIFY_NO_SPACE = 5,
    IDENTIFY_STOP = 6,  // the installed release could not be read: the run ends
};

// Fills current and target with the package's base and new release labels
// (trimmed), or, when a file system lacks space, with the free and the
// needed kilobytes; *lackingDir then names the first of the program and
// data directories on it. Each file system the program directory and the
// data directories lie on is checked for the package's program and data
// figures of the directories on it; the program directory's also for what
// the run holds there at its peak (temporary files, a hotfix's backups).
int IdentifyInstallation(std::string& current, std::string& target, std::string* lackingDir);

// Verifies the installed files against the package's file table: 2 when
// verified.
int VerifyVelorVersion();

// WM_IDENTIFY: runs the identification and shows its outcome. In an
// unattended run it posts Next when the run can go on; when it cannot, it
// logs why and ends the wizard with a non-zero status.
void OnIdentify(platform::WindowHandle dialog);

// Offers gState.gpcanFixLabels in the revert-label list box (a CWA package
// leaves out the label of string 43 and offers its base release under the
// installed release's text; a label is offered once). Unattended, it takes
// the label given on the command line, or the only one there is, instead;
// when it can take none it logs why and ends the run: false then. current
// is the package's base label.
bool ChooseRevertLabel(platform::WindowHandle dialog, const std::string& current);

// The revert-label list box's selection changed.
void OnRevertLabelSelected(platform::WindowHandle dialog);

// The status Close ends the wizard with, by what the last identification
// or run found: EXIT_DONE unless one of them failed.
int CloseStatus();
void SetCloseStatus(int status);
