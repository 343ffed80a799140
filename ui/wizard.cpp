#include "ui/wizard.h"

#include "log/upgrade_log.h"

int RunWizard() {
    LogLine("Entry: the wizard is not available in this build.", 0);
    return 1;
}
