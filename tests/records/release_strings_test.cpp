/*
 * Checks UpdateVstrings64, which runs a carried version-stamping tool on the program directory's
 * vstrings.dll and then makes the program directory current. SetUp writes a version DLL carrying
 * the base release label, and ReadBack runs the real tool in read mode to report the label stored
 * in the DLL. The first test proves the tool runs only while its bytes match the checksum
 * registered for it, that a label with quotes reaches it escaped, and that a program planted at
 * the first word of a path with a blank never runs. The second covers a tool that cannot start.
 */
#include "records/release_strings.h"

#include "fileops/utils.h"
#include "package/checksum.h"
#include "tests/support/package_fixture.h"
#include "tools/mkfix/pe_writer.h"

using namespace testing_support;

namespace {

class ReleaseStringsTest : public PackageFixture {
protected:
    void SetUp() override {
        PackageFixture::SetUp();
        AddStrings();
        Open();
        mkfix::VersionDllSpec layout;
        layout.fileVersion = layout.productVersion = {11, 0, 1, 9};
        layout.release = "Release 11.0.1FP9|June 03, 2024";
        WriteBytes(dir_ / "Program Files" / "CORVAN" / "vstrings.dll", mkfix::WriteVersionDll(layout));
        fs::create_directories(dir_ / "start");
        gState.programDir = (dir_ / "Program Files" / "CORVAN").string();
        gState.startDir = (dir_ / "start").string();
    }
    std::string ReadBack() {
        // The tool's earlier output is deleted first, so a stale currver.txt cannot pass for a
        // fresh read.
        fs::remove(dir_ / "Program Files" / "CORVAN" / "currver.txt");
        ToolRun run = RunTool({UPDATEVERSION_EXE, gState.programDir, "myversion", "read"}, nullptr);
        EXPECT_TRUE(run.started);
        return ReadFile(dir_ / "Program Files" / "CORVAN" / "currver.txt");
    }
    ScopedCwd cwd_{dir_.path()};
};

TEST_F(ReleaseStringsTest, TheToolStampsTheLabelAndTheProgramDirectoryBecomesCurrent) {
    // A carried tool in a directory with a blank, and a program planted at
    // the path's first word: the path is one word, so the plant never runs.
    const fs::path tool = dir_ / "tmp dir" / "UpdateVersion.exe";
    fs::create_directories(tool.parent_path());
    fs::copy_file(UPDATEVERSION_EXE, tool);
    // A script named tmp beside the "tmp dir" directory: if the tool's path were split at the
    // blank, this would run and create tmp.ran.
    WriteFile(dir_ / "tmp", "#!/bin/sh\ntouch \"$0.ran\"\n");
    fs::permissions(dir_ / "tmp", fs::perms::owner_all);
    platform::File bytes = platform::File::Open(tool.string(), platform::OpenMode::Read);
    // The checksum is taken from the tool's current bytes; rewriting the file later makes it no
    // longer match.
    RegisterCarriedTool(tool.string(), FileChecksum(&bytes));
    gState.updateVersionPath = tool.string();

    const std::string label = "Release 11.0.1FP9 HF17 \"quoted\" write|December 18, 2024";
    EXPECT_EQ(ReadBack(), "Release 11.0.1FP9|June 03, 2024");
    // Stamping reports 1, and ReadBack afterwards shows the new label in the DLL.
    EXPECT_EQ(UpdateVstrings64(1, label, 0), 1);
    // The current directory is the program directory after the call.
    EXPECT_EQ(fs::current_path(), fs::canonical(dir_ / "Program Files" / "CORVAN"));
    EXPECT_EQ(ReadBack(), label);
    EXPECT_FALSE(fs::exists(dir_ / "tmp.ran"));
    std::string log = Log();
    // The logged command line quotes each argument and escapes the label's inner quotes with
    // backslashes.
    EXPECT_NE(log.find("UpdateVstrings64: Calling CreateProcess with \"" + tool.string() + "\" \"" +
                       gState.programDir + "\" \"Release 11.0.1FP9 HF17 \\\"quoted\\\" write|December 18, 2024\" write\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("UpdateVstrings64:  Upgraded version to " + label + "\n"), std::string::npos);

    // Changed after it was written: not run.
    WriteFile(tool, "#!/bin/sh\ntouch \"$0.ran\"\n");
    // The rewritten tool no longer matches its registered checksum, so the call reports 0, the
    // script never runs and the label stays as stamped before.
    EXPECT_EQ(UpdateVstrings64(1, "Release 3|Mar 03, 2024", 0), 0);
    EXPECT_FALSE(fs::exists(tool.string() + ".ran"));
    EXPECT_EQ(ReadBack(), label);
    EXPECT_NE(Log().find("UpdateVstrings64: " + tool.string() + " is not the tool this package carries; not run."),
              std::string::npos);
}

TEST_F(ReleaseStringsTest, AToolThatCannotStartIsLoggedAndTheProgramDirectoryStillBecomesCurrent) {
    // No file exists at this path and none was registered, so the tool cannot start.
    gState.updateVersionPath = (dir_ / "tmp dir" / "UpdateVersion.exe").string();
    EXPECT_EQ(UpdateVstrings64(1, "Release 2|Feb 02, 2024", 0), 0);
    // The program directory becomes current even when the tool failed.
    EXPECT_EQ(fs::current_path(), fs::canonical(dir_ / "Program Files" / "CORVAN"));
    EXPECT_NE(Log().find("UpdateVstrings64: Failed to upgrade vstrings.dll version: "), std::string::npos);
}

}  // namespace
