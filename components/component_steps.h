// The component steps the file pass hands verified archives to: dojo,
// CKEditor and the OSGi plug-ins (cabinets), the HTTP server (zip) and the
// Java runtime (tree diff). Each takes the target path, the temporary
// file holding the archive and the backup path.
//
// This build carries none of them: each logs that the component is not
// available and returns 0, which the pass does not examine (ProcessJVM's
// result becomes gState.jvmOk). RestoreGoldJvm has nothing to restore and
// returns 1, so the pass goes on.
#pragma once

#include <string>

int ProcessDojo(const std::string& dataDir, const std::string& target, const std::string& temp,
                const std::string& backup);
int ProcessCkEditor(const std::string& target, const std::string& temp, const std::string& backup,
                    const std::string& dataDir);
int ProcessOsgi(const std::string& target, const std::string& temp, const std::string& backup);
int ProcessHTS(const std::string& target, const std::string& temp, const std::string& backup);
int RestoreGoldJvm(const std::string& target, const std::string& temp, const std::string& backup);
int ProcessJVM(const std::string& target, const std::string& temp, const std::string& backup);
