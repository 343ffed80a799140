// The component steps the file pass hands verified archives to: dojo,
// CKEditor and the OSGi plug-ins (cabinets), the HTTP server (zip) and the
// Java runtime (tree diff). Each takes the target path, the temporary
// file holding the archive (a backup cabinet in a revert) and the backup
// path, all relative to the program directory unless absolute; each
// upgrades in mode 1 and 4 and reverts otherwise, returns 1 on success and
// 0 (logged) on failure, and leaves the program directory as the working
// directory. A component is emptied only once its backup cabinet exists,
// and an upgrade that then cannot put the new content in puts the old
// content back from that cabinet (the step still fails).
// An upgrade makes that backup before anything else; when it cannot, the
// step returns kComponentNotBackedUp having changed nothing but what its
// own failed attempt left (removed again).
#pragma once

#include <string>

// The upgrade could not back the component up, and left it as it was: the
// run must stop there, so that the next run takes it back and retries.
inline constexpr int kComponentNotBackedUp = -1;

int ProcessDojo(const std::string& dataDir, const std::string& target, const std::string& temp,
                const std::string& backup);
int ProcessCkEditor(const std::string& target, const std::string& temp, const std::string& backup,
                    const std::string& dataDir);
int ProcessOsgi(const std::string& target, const std::string& temp, const std::string& backup);
int ProcessHTS(const std::string& target, const std::string& temp, const std::string& backup);
// Before a runtime patch: brings back the runtime the diff was made for,
// from the previous fixpack's backup in the base release's backup
// directory and from a stand-alone patcher's zip. 0 only when the runtime
// could not be swapped (the pass then fails).
int RestoreGoldJvm(const std::string& target, const std::string& temp, const std::string& backup);
int ProcessJVM(const std::string& target, const std::string& temp, const std::string& backup);
