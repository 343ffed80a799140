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

// Writes the item of resource kind `kind` (id 1) as `fileName` in the
// working directory, then copies it to finalPath and deletes the working
// copy (the copy staying where it is when the copy fails).
StartupStep ExtractCarriedTool(int kind, const char* fileName, const std::string& finalPath);

// Start-up step 11: the licence (placed beside the installation), the
// release-strings check, then the four tools into the temporary directory.
StartupStep WriteCarriedItems();
