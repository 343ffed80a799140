// The package's string table, loaded from the executable's string resources.
#pragma once

// Fills gState.gpStrings and gState.stringCount from id 0 up to the first
// id without a string. 1 when at least one string was loaded, else 0.
int LoadStringTable();

// Sets gState.patchRecordName from the package tag: "CWA.INI" when
// gpStrings[STRR_HOTFIX] is exactly "CWA", else "PATCH.INI".
void SetPatchRecordName();
