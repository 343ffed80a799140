/*
 * Runs installation discovery against a fake machine. Each case writes a registry export, and
 * optionally a VSERVER.EXE and VELOR.INI files, then points environment variables at them. It then
 * checks what FindVelorProgram and then FindVelorData leave in gState. In the diagnostics-tool
 * case the data list is expected to be the program directory the first call found. The log
 * gathered over all cases is checked once at the end, so each expected line may come from any
 * case.
 */
#include "startup/discovery.h"

#include "tests/support/package_fixture.h"

using namespace testing_support;

namespace {

// Each case: a registry file, what else lies on the machine, and what
// discovery makes of it.
struct DiscoveryCase {
    const char* name;
    // Run puts the registry editor header and a blank line in front of this text, with CRLF line
    // ends as in the cases.
    std::string registry;                 // body after the header line
    bool vserverOnPath = false;
    std::string iniOnPath;                // VELOR.INI on PATH, when not empty
    std::string iniInWindows;             // C:\WINDOWS\VELOR.INI, when not empty
    // Written into the STRR_HOTFIX string before discovery; with the tag VSD the last case expects
    // the program directory as the only data path and zero partitions.
    std::string packageTag = "Release 2|Feb 02, 2024";
    // Expected return of FindVelorProgram; the cases that expect 0 still expect a default
    // directory in programDir.
    int programResult;
    std::string programDir;               // {path} is the directory holding VSERVER.EXE
    int dataResult;
    std::vector<std::string> data;
    // Expected giPartitions; the fallback entries DEFAULT and NULL still count as one.
    int partitions;
};

// AddStrings and Open run first so gState holds a string table whose STRR_HOTFIX slot Run can
// overwrite; C/WINDOWS stands for drive C and bin for a PATH entry.
class DiscoveryTest : public PackageFixture {
protected:
    void SetUp() override {
        PackageFixture::SetUp();
        AddStrings();
        Open();
        fs::create_directories(dir_ / "C" / "WINDOWS");
        fs::create_directories(dir_ / "bin");
    }

    void Run(const DiscoveryCase& c) {
        SCOPED_TRACE(c.name);
        WriteFile(dir_ / "registry.reg", "Windows Registry Editor Version 5.00\r\n\r\n" + c.registry);
        // Every case shares one directory, so the previous case's files go first; removing a file
        // that is absent is not an error for fs::remove.
        fs::remove(dir_ / "bin" / "VSERVER.EXE");
        fs::remove(dir_ / "bin" / "VELOR.INI");
        fs::remove(dir_ / "C" / "WINDOWS" / "VELOR.INI");
        if (c.vserverOnPath)
            WriteFile(dir_ / "bin" / "VSERVER.EXE", "x");
        if (!c.iniOnPath.empty())
            WriteFile(dir_ / "bin" / "VELOR.INI", c.iniOnPath);
        if (!c.iniInWindows.empty())
            WriteFile(dir_ / "C" / "WINDOWS" / "VELOR.INI", c.iniInWindows);
        // The registry export, the folder standing for drive C, and a PATH whose first entry does
        // not exist, so the search has to go past it to bin.
        ScopedEnv registry("UPVELOR_REGISTRY", (dir_ / "registry.reg").string());
        ScopedEnv drive("UPVELOR_DRIVE_C", (dir_ / "C").string());
        ScopedEnv path("PATH", "/nonexistent:" + (dir_ / "bin").string());
        gState.gpStrings[STRR_HOTFIX] = c.packageTag;
        // Cleared so a directory left by the previous case cannot pass for this case's result.
        gState.programDir.clear();

        EXPECT_EQ(FindVelorProgram(), c.programResult);
        std::string expectedProgram = c.programDir;
        if (auto at = expectedProgram.find("{path}"); at != std::string::npos)
            expectedProgram.replace(at, 6, Upper((dir_ / "bin").string()));
        EXPECT_EQ(gState.programDir, expectedProgram);
        EXPECT_EQ(FindVelorData(), c.dataResult);
        EXPECT_EQ(gState.gpVelorData, c.data);
        EXPECT_EQ(gState.giPartitions, c.partitions);
    }

    // The cast to unsigned char keeps std::toupper defined for bytes above 127.
    static std::string Upper(std::string s) {
        for (char& ch : s)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return s;
    }
};

const std::string kAmbrel =
    "[HKEY_LOCAL_MACHINE\\Software\\Ambrel\\Corvan]\r\n\"Path\"=\"c:\\\\ambrel\\\\corvan\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Ambrel\\Corvan\\Part1]\r\n\"DataPath\"=\"d:\\\\data1\\\\\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Ambrel\\Corvan\\5.0]\r\n\"DataPath\"=\"d:\\\\old\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Ambrel\\Corvan\\Part2]\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Ambrel\\Corvan\\Part3]\r\n\"DataPath\"=\"e:\\\\data3\"\r\n";
const std::string kMiral =
    "[HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan]\r\n\"Path\"=\"c:\\\\prog\\\\x\\\\\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan\\P]\r\n\"DataPath\"=\"f:\\\\miraldata\"\r\n";

TEST_F(DiscoveryTest, FindsTheInstallationFromKeysPathAndIni) {
    // In the first case the data list holds kAmbrel's Part1 and Part3 paths in that order, without
    // the trailing backslash, and leaves out the 5.0 subkey and Part2, which has no DataPath: two
    // partitions.
    const DiscoveryCase cases[] = {
        {"both keys: program from Miral, data from Ambrel", kAmbrel + kMiral, false, "", "", "Release 2|Feb 02, 2024",
         1, "C:\\PROG\\X", 1, {"D:\\DATA1", "E:\\DATA3"}, 2},
        {"Miral only", kMiral, false, "", "", "R", 1, "C:\\PROG\\X", 1, {"F:\\MIRALDATA"}, 1},
        {"a longer second Path does not fit the first one's length",
         "[HKEY_LOCAL_MACHINE\\Software\\Ambrel\\Corvan]\r\n\"Path\"=\"c:\\\\a\"\r\n"
         "[HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan]\r\n\"Path\"=\"c:\\\\longer\\\\path\"\r\n",
         false, "", "[Velor]\r\nDirectory=g:\\win\\\r\n", "R", 1, "C:\\A", 1, {"G:\\WIN"}, 1},
        {"no keys, VSERVER.EXE on the path, VELOR.INI on the path", "", true, "[Velor]\r\nDirectory=h:\\ini\r\n", "", "R",
         1, "{path}", 1, {"H:\\INI"}, 1},
        {"VELOR.INI on the path without Directory", "", true, "[Other]\r\nx=1\r\n", "", "R", 1, "{path}", 1,
         {"DEFAULT"}, 1},
        {"Vocari key", "[HKEY_LOCAL_MACHINE\\Software\\Miral\\Vocari Mux]\r\n\"Path\"=\"c:\\\\vocari\\\\\"\r\n", false,
         "", "[velor]\r\ndirectory = k:\\kdata\r\n", "R", 1, "C:\\VOCARI", 1, {"K:\\KDATA"}, 1},
        {"Vocari key without Path", "[HKEY_LOCAL_MACHINE\\Software\\Miral\\Vocari Mux]\r\n\"Other\"=\"x\"\r\n", false,
         "", "", "R", 0, "C:\\MIRAL\\CORVAN", 0, {"NULL"}, 1},
        {"nothing anywhere", "", false, "", "", "R", 0, "C:\\MIRAL\\CORVAN", 0, {"NULL"}, 1},
        {"a VELOR.INI with a line longer than any reads as absent", "", true,
         "[Velor]\r\nDirectory=h:\\ini\r\n" + std::string(70000, 'x') + "\r\n", "", "R", 1, "{path}", 1, {"DEFAULT"},
         1},
        {"a diagnostics-tool fix without data paths", kMiral.substr(0, kMiral.find("[HKEY", 10)), false, "", "",
         "VSD", 1, "C:\\PROG\\X", 1, {"C:\\PROG\\X"}, 0},
    };
    for (const DiscoveryCase& c : cases)
        Run(c);
    std::string log = Log();
    EXPECT_NE(log.find("The process is running under WOW64.\n\n"), std::string::npos);
    EXPECT_NE(log.find("Found Vocari Key\nFound string Path in Vocari Key\n"), std::string::npos);
    EXPECT_NE(log.find("Found Vocari Key\nNOT found string BasePath in Vocari Key\n"), std::string::npos);
    EXPECT_NE(log.find("NOT found Vocari Key\n"), std::string::npos);
    EXPECT_NE(log.find("FindVelorData: ERROR: Unable to find either Ambrel or Miral in registry!\n"),
              std::string::npos);
    EXPECT_NE(log.find("FindVelorData: " + (dir_ / "bin" / "VELOR.INI").string() + ": line 3 is longer than"),
              std::string::npos)
        << log;
}

TEST_F(DiscoveryTest, SystemDirectoryAndRegistryProblems) {
    // No environment variable is set here, and the system directory is still expected as the fixed
    // C:\WINDOWS\system32.
    EXPECT_EQ(FindSystemDir(), 1);
    EXPECT_EQ(gState.systemDir, "C:\\WINDOWS\\system32");
    // The key line lacks its closing bracket; only a log line beginning "Registry file: " is
    // required, not any return value.
    WriteFile(dir_ / "registry.reg", "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\Software\r\n");
    ScopedEnv registry("UPVELOR_REGISTRY", (dir_ / "registry.reg").string());
    FindVelorProgram();
    EXPECT_NE(Log().find("Registry file: "), std::string::npos) << Log();
}

}  // namespace
