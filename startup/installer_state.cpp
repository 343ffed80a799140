/*
 * Holds the installer's one shared state, a string lookup by id into its table, and a reset.
 */
#include "startup/installer_state.h"

InstallerState gState;

const std::string& GetString(int id) {
    static const std::string empty;
    // Negative or out-of-range ids, including any id before the table is loaded, return the static
    // empty string.
    if (id < 0 || static_cast<std::size_t>(id) >= gState.gpStrings.size())
        return empty;
    return gState.gpStrings[static_cast<std::size_t>(id)];
}

void ResetInstallerState() { gState = InstallerState(); }
