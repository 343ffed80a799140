// The licence text and the carried tools, written out of the package at
// start-up, and the release-strings check between them.
//
// Writes gState.licenceText/licenceSize, tempDir and the tool paths.
#pragma once

#include <string>

// How start-up goes on after writing the carried items.
enum class StartupStep {
    Continue,
    EndWithStatus1,    // unattended failure, or a file that cannot be written
    EndThroughCleanup, // interactive failure after its box was shown
};

// Writes the item of resource kind `kind` (id 1) at finalPath, a name in
// the run's private directory (gState.toolDir), and remembers its checksum
// so that it is checked again right before each run (RunTool).
StartupStep ExtractCarriedTool(int kind, const char* fileName, const std::string& finalPath);

// Start-up step 11: the run's private directory inside tempDir (or, when
// another user could change tempDir, inside platform::PrivateRuntimeDirectory),
// after removing (logged) the private directories there of runs that were
// killed (platform::RemoveDeadRunDirectories),
// the licence (its working copy there, placed beside the installation),
// the release-strings check, then the four tools there. The working
// directory is neither written nor read.
StartupStep WriteCarriedItems();

// Removes the run's private directory and what is in it (common clean-up).
void RemoveToolDirectory();
