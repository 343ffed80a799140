/*
 * Runs external tools and checks the ones the package carries. RegisterCarriedTool records a
 * checksum per path in gState.carriedTools, and CarriedToolIntact compares a file's current
 * checksum with it. RunTool builds the command line and runs that check just before starting the
 * process. It then waits for the process and logs and deletes the output file the process handle
 * names.
 */
#include "base/format.h"
#include "fileops/utils.h"
#include "log/upgrade_log.h"
#include "package/checksum.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "state/installer_state.h"

// A later registration for the same path replaces the earlier checksum.
void RegisterCarriedTool(const std::string& path, std::uint32_t checksum) { gState.carriedTools[path] = checksum; }

int CarriedToolIntact(const std::string& path, const char* operation) {
    const auto known = gState.carriedTools.find(path);
    // Paths never registered are not carried tools, so they pass unchecked.
    if (known == gState.carriedTools.end())
        return 1;
    const std::uint32_t* expected = &known->second;
    platform::File tool = platform::File::Open(path, platform::OpenMode::Read);
    // A tool that will not open counts as found 0 and fails even when the expected checksum is
    // also 0, because success needs an open file; e.g. a missing tool expected as 0x1a2b logs
    // Found 0, Expected 0x1a2b.
    const std::uint32_t found = tool ? FileChecksum(&tool) : 0;
    if (tool && found == *expected)
        return 1;
    LogLine(Format("%s: %s is not the tool this package carries; not run. (Found %#lx, Expected %#lx)",
                   operation ? operation : "RunTool", path.c_str(), static_cast<unsigned long>(found),
                   static_cast<unsigned long>(*expected)),
            0);
    return 0;
}

namespace {

constexpr std::size_t kMaxLoggedToolOutput = 4096;

// What a tool printed goes into the log (the start of it, when it said a
// lot), and its output file away, so that runs leave nothing in TEMP.
void LogAndRemoveToolOutput(const std::string& path, const char* operation) {
    if (path.empty())
        return;
    if (platform::File output = platform::File::Open(path, platform::OpenMode::Read)) {
        // Reads at most 4096 bytes and shrinks the string to the count actually read, so longer
        // output is logged only by its start.
        std::string text(kMaxLoggedToolOutput, '\0');
        text.resize(output.Read(text.data(), text.size()));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        if (!text.empty())
            LogLine(Format("%s: the tool printed: %s", operation ? operation : "RunTool", text.c_str()), 1);
    }
    (void)platform::DeleteOwnFile(path);
}

}  // namespace

ToolRun RunTool(const std::vector<std::string>& args, const char* operation) {
    ToolRun run;
    std::optional<std::string> commandLine = platform::ArgsToCommandLine(args);
    if (!commandLine) {
        run.error = platform::ERR_INVALID_PARAMETER;
        LogLine(Format("%s: no program to run, or a program path with a quote in it.",
                       operation ? operation : "RunTool"),
                0);
        return run;
    }
    if (operation)
        LogLine(Format("%s: Calling CreateProcess with %s", operation, commandLine->c_str()), 0);
    // Checked after the command line is logged, so the log shows what was refused, and just before
    // CreateProcess.
    if (!CarriedToolIntact(args[0], operation)) {
        run.error = platform::ERR_ACCESS_DENIED;
        return run;
    }
    platform::ProcessHandle process;
    if (!platform::CreateProcess(*commandLine, platform::CREATE_NO_WINDOW, &process)) {
        run.error = platform::GetLastError();
        LogLine(*commandLine, 0);
        return run;
    }
    run.started = true;
    platform::WaitForSingleObject(process, platform::INFINITE);
    // When the exit code cannot be read, exitCodeRead is false and exitCode keeps its 0.
    run.exitCodeRead = platform::GetExitCodeProcess(process, &run.exitCode);
    // Done after the wait, so the output file is read only once the process has exited.
    LogAndRemoveToolOutput(process.outputPath, operation);
    platform::CloseHandle(process);
    return run;
}
