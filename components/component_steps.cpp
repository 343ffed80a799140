/*
 * Each component step in this build only logs that its component is not available and leaves the
 * target untouched. Every step returns 0 except RestoreGoldJvm, which returns 1, so the file pass
 * does not fail before a runtime patch.
 */
#include "components/component_steps.h"

#include "base/format.h"
#include "log/upgrade_log.h"

namespace {

// The log line names the step and the target path, and the result is always 0.
int NotAvailable(const char* step, const std::string& target) {
    LogLine(Format("%s: the component is not available in this build; %s is left as it is.", step, target.c_str()),
            1);
    return 0;
}

}  // namespace

int ProcessDojo(const std::string&, const std::string& target, const std::string&, const std::string&) {
    return NotAvailable("ProcessDojo", target);
}

int ProcessCkEditor(const std::string& target, const std::string&, const std::string&, const std::string&) {
    return NotAvailable("ProcessCkEditor", target);
}

int ProcessOsgi(const std::string& target, const std::string&, const std::string&) {
    return NotAvailable("ProcessOsgi", target);
}

int ProcessHTS(const std::string& target, const std::string&, const std::string&) {
    return NotAvailable("ProcessHTS", target);
}

int RestoreGoldJvm(const std::string& target, const std::string&, const std::string&) {
    // Returns 1 because the header reserves 0 for a runtime that could not be swapped, and nothing
    // was touched here.
    NotAvailable("RestoreGoldJvm", target);
    return 1;
}

int ProcessJVM(const std::string& target, const std::string&, const std::string&) {
    return NotAvailable("ProcessJVM", target);
}
