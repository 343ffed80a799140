// The README's commands for running the demo's package by hand, run as
// written on a sample installation laid out as the demo leaves its own.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "tests/support/run_process.h"
#include "tests/support/sample_installation.h"

using namespace testing_support;

namespace {

// The indented lines of the README's section `heading`, up to the next
// section: its commands, without their trailing comments.
std::vector<std::string> SectionCommands(const std::string& heading) {
    std::istringstream readme(ReadFile(fs::path(UPVELOR_SOURCE_DIR) / "README.md"));
    std::vector<std::string> commands;
    bool inside = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.starts_with("## "))
            inside = line == "## " + heading;
        else if (inside && line.starts_with("    "))
            commands.push_back(std::regex_replace(line.substr(4), std::regex("\\s+#\\s.*$"), ""));
    }
    return commands;
}

TEST(HandRun, TheReadmeCommandsRunTheDemosPackage) {
    const std::vector<std::string> commands = SectionCommands("Run the demo's package by hand");
    ASSERT_GE(commands.size(), 4u) << "the section or its commands are gone";
    // What the demo leaves: the installation at the base release, the
    // package, a working and an extraction directory, all in demo/.
    SampleInstallation inst;
    PackageSpec pkg = SampleHotfix();
    pkg.licence = "Licence of the sample package.\n";
    inst.Install(pkg.base);
    inst.Package(pkg, "HF17");
    fs::create_directories(inst.Root() / "work");
    fs::create_directories(inst.Root() / "extracted");
    const std::map<std::string, std::string> start = inst.Files();
    TempDir top;
    fs::create_directory_symlink(inst.Root(), top / "demo");

    // Each command's status after it; nothing of the test's own settings
    // reaches the commands but a lock directory of their own.
    std::string script = "exec 2>&1\n";
    for (std::size_t i = 0; i < commands.size(); ++i)
        script += commands[i] + "\necho \"== command " + std::to_string(i) + " ended $?\"\n";
    WriteFile(top / "hand.sh", script);
    ProcessResult r = RunProcess("/bin/bash", {(top / "hand.sh").string()}, top.path(), {},
                                 {"TEMP", "UPVELOR_DRIVE_C", "UPVELOR_REGISTRY", "UPVELOR_ANSWERS", "LOCKUNCHECK"},
                                 300);
    for (std::size_t i = 0; i < commands.size(); ++i)
        EXPECT_NE(r.out.find("== command " + std::to_string(i) + " ended 0\n"), std::string::npos)
            << commands[i] << "\n" << r.out;

    // The upgrade was listed, the revert took it back out, the contents
    // and the payload are the package's.
    EXPECT_NE(r.out.find("HF17"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("vvelor.dll"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(inst.Root() / "extracted" / "sub" / "readme.txt"), "release notes, hotfix 17\n");
    EXPECT_TRUE(fs::exists(inst.Root() / "extracted" / "vvelor.dll.delta"));
    std::map<std::string, std::string> now = inst.Files();
    for (const auto& [path, content] : start) {
        if (path.ends_with("VELOR.INI"))
            continue;  // it records the revert's origin
        EXPECT_EQ(now[path], content) << path << " is not as before the upgrade";
    }
    const std::string log = ReadFile(inst.Root() / "C" / "MIRAL" / "CORVAN" / "UPGRADE.LOG");
    EXPECT_NE(log.find("successfully upgraded"), std::string::npos) << log.substr(0, 2000);
}

}  // namespace
