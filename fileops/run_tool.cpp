#include "fileops/utils.h"

#include "base/format.h"
#include "log/upgrade_log.h"
#include "platform/errors.h"
#include "platform/process.h"

ToolRun RunTool(const std::string& commandLine, const char* operation) {
    ToolRun run;
    if (operation)
        LogLine(Format("%s: Calling CreateProcess with %s", operation, commandLine.c_str()), 0);
    platform::ProcessHandle process;
    if (!platform::CreateProcess(commandLine, platform::CREATE_NO_WINDOW, &process)) {
        run.error = platform::GetLastError();
        LogLine(commandLine, 0);
        return run;
    }
    run.started = true;
    platform::WaitForSingleObject(process, platform::INFINITE);
    run.exitCodeRead = platform::GetExitCodeProcess(process, &run.exitCode);
    platform::CloseHandle(process);
    return run;
}
