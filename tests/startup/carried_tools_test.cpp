/*
 * Checks WriteCarriedItems, RemoveToolDirectory and RegisterVelorStat. The fixture packs a
 * licence, an update tool, a cab tool and a plain zip as resources, builds a drive C under dir_
 * with the program directory and a registry file, points UPVELOR_REGISTRY and UPVELOR_DRIVE_C at
 * them and moves the working directory to work. Each test opens the package, names the strings
 * file, then checks where files land, what gState records, the log and message boxes. Root-only
 * tests cover a temp directory and a statistics script another account could change.
 */
#include "startup/carried_tools.h"

#include <cstring>
#include <functional>

#include "package/resources.h"
#include "platform/syscalls.h"
#include "startup/discovery.h"
#include "tests/support/dead_run.h"
#include "tests/support/hostile_user.h"
#include "tests/support/package_fixture.h"
#include "tests/support/syscalls_restored.h"

using namespace testing_support;

namespace {

class CarriedToolsTest : public PackageFixture {
protected:
    void SetUp() override {
        PackageFixture::SetUp();
        AddStrings();
        // The first three resources are wrapped by MakeContainer; TOOLENTRY holds raw bytes.
        resources_.push_back({"LICENSEENTRY", 1, mkfix::MakeContainer(Bytes("licence text"))});
        resources_.push_back({"UPDATE64ENTRY", 1, mkfix::MakeContainer(Bytes("update tool"))});
        resources_.push_back({"UPDATECABENTRY", 1, mkfix::MakeContainer(Bytes("cab tool"))});
        resources_.push_back({"TOOLENTRY", 1, Bytes("PK plain zip")});
        fs::create_directories(dir_ / "work");
        fs::create_directories(dir_ / "C" / "MIRAL" / "CORVAN" / "hotfix");
        WriteFile(dir_ / "C" / "MIRAL" / "CORVAN" / "vstrings.dll", "x");
        // The registry file names the program directory, and UPVELOR_DRIVE_C puts drive C under
        // dir_/C, where vstrings.dll and hotfix were just created.
        WriteFile(dir_ / "registry.reg", "Windows Registry Editor Version 5.00\r\n"
                                         "[HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan]\r\n"
                                         "\"Path\"=\"C:\\\\Miral\\\\Corvan\"\r\n");
    }
    // Removes every resource of one type, so a test can check how a missing item is handled; it
    // must run before Open.
    void Drop(const std::string& type) {
        std::erase_if(resources_, [&](const mkfix::Resource& r) { return r.type == type; });
    }
    // Declared before cwd_, so the environment is set before the working directory moves and
    // restored after it moves back.
    ScopedEnv registry_{"UPVELOR_REGISTRY", (dir_ / "registry.reg").string()};
    ScopedEnv drive_{"UPVELOR_DRIVE_C", (dir_ / "C").string()};
    static fs::path Made(const fs::path& dir) {
        fs::create_directories(dir);
        return dir;
    }
    ScopedCwd cwd_{Made(dir_ / "work")};
};

// No vcredist resource is packed, so that step is skipped with a log line; the other items land in
// a private directory and are deleted with it.
TEST_F(CarriedToolsTest, EachItemGoesIntoThePrivateDirectoryAndTheWorkingDirectoryIsUntouched) {
    // A user's own files of the same names in the directory the run starts from.
    WriteFile(dir_ / "work" / "license.txt", "the user's own notes");
    WriteFile(dir_ / "work" / "UpdateVersion.exe", "the user's own tool");
    Open();
    gState.gpStrings[STRR_STRINGS_FILE] = "vstrings.dll";
    EXPECT_EQ(WriteCarriedItems(), StartupStep::Continue);
    const fs::path tools = gState.toolDir;
    EXPECT_EQ(tools.parent_path(), dir_ / "tmp");
    // The private directory sits under dir_/tmp with owner-only permissions.
    EXPECT_EQ(fs::status(tools).permissions(), fs::perms::owner_all);
    EXPECT_EQ(ReadFile(dir_ / "C" / "MIRAL" / "CORVAN" / "hotfix" / "license" / "license.txt"), "licence text");
    EXPECT_EQ(std::string(gState.licenceText.begin(), gState.licenceText.end()), "licence text");
    EXPECT_EQ(gState.updateVersionPath, gState.toolDir + "\\UpdateVersion.exe");
    EXPECT_EQ(ReadFile(tools / "UpdateVersion.exe"), "update tool");
    EXPECT_EQ(ReadFile(tools / "cabarc.exe"), "cab tool");
    EXPECT_EQ(ReadFile(tools / "PatchTool.jar"), "PK plain zip");
    EXPECT_EQ(ReadFile(tools / "license.txt"), "licence text");
    EXPECT_FALSE(fs::exists(tools / "vcredist_x64.exe"));
    EXPECT_EQ(gState.carriedTools.size(), 3u);
    EXPECT_EQ(ReadFile(dir_ / "work" / "license.txt"), "the user's own notes");
    EXPECT_EQ(ReadFile(dir_ / "work" / "UpdateVersion.exe"), "the user's own tool");
    // Only the two user files remain, so nothing was written into the working directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "work"), fs::directory_iterator()), 2);
    EXPECT_NE(Log().find("MS Patch entry resource not present, skipping\n"), std::string::npos);

    RemoveToolDirectory();
    EXPECT_FALSE(fs::exists(tools));
    EXPECT_TRUE(gState.carriedTools.empty());
}

// DeadRunDirectory yields a directory whose run has ended, CreateRunDirectory one this process
// still holds; only the first is removed and logged.
TEST_F(CarriedToolsTest, AKilledRunsDirectoryIsRemovedAndAnotherRunsKept) {
    const fs::path killed = DeadRunDirectory(dir_ / "tmp");
    ASSERT_FALSE(killed.empty());
    const std::string running = platform::CreateRunDirectory((dir_ / "tmp").string(), "upvelor-");
    Open();
    gState.gpStrings[STRR_STRINGS_FILE] = "vstrings.dll";
    EXPECT_EQ(WriteCarriedItems(), StartupStep::Continue);
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_TRUE(fs::exists(gState.toolDir));
    EXPECT_NE(Log().find("\tRemoved " + killed.string() + ", the private directory of a run that has ended.\n"),
              std::string::npos)
        << Log();
    EXPECT_EQ(Log().find(running), std::string::npos) << Log();
    // Lets go of the directory this test created.
    platform::ReleaseRunDirectory(running);
}

// Without the hotfix directory the licence stays only in the private directory, and a log line
// says so.
TEST_F(CarriedToolsTest, ALicenceWithoutItsParentDirectoryIsNotPlaced) {
    fs::remove_all(dir_ / "C" / "MIRAL" / "CORVAN" / "hotfix");
    Open();
    gState.gpStrings[STRR_STRINGS_FILE] = "vstrings.dll";
    EXPECT_EQ(WriteCarriedItems(), StartupStep::Continue);
    EXPECT_EQ(ReadFile(fs::path(gState.toolDir) / "license.txt"), "licence text");
    EXPECT_FALSE(fs::exists(dir_ / "work" / "license.txt"));
    EXPECT_NE(Log().find("the licence is not placed beside the installation."), std::string::npos) << Log();
}

TEST_F(CarriedToolsTest, ALicenceIsNotPlacedWhenTheProgramDirectoryIsUnknown) {
    // A 32-bit system: the 64-bit check fails and the program directory
    // stays unknown; nothing may be written at "\\hotfix\\license".
    SyscallsRestored restored;
    // Swaps uname in the syscall table; SyscallsRestored puts the original back when the test
    // ends.
    platform::Sys().uname = [](struct utsname* name) {
        std::memset(name, 0, sizeof *name);
        std::strcpy(name->machine, "i686");
        return 0;
    };
    Open();
    gState.options = OPT_NOUSER;
    gState.programDir.clear();
    gState.gpStrings[STRR_STRINGS_FILE] = "vstrings.dll";
    (void)WriteCarriedItems();
    EXPECT_EQ(std::string(gState.licenceText.begin(), gState.licenceText.end()), "licence text");
    EXPECT_FALSE(fs::exists("/hotfix/license/license.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "C" / "MIRAL" / "CORVAN" / "hotfix" / "license"));
    EXPECT_NE(Log().find("The program directory is unknown: license.txt is not placed beside the installation."),
              std::string::npos)
        << Log();
}

// With TEMP owned by nobody the tools go under UPVELOR_LOCK_DIR instead, and TEMP gains only
// UPGRADE.LOG.
TEST_F(CarriedToolsTest, ATempDirectoryAnotherUserCanChangeIsNotUsedForTheTools) {
    SKIP_UNLESS_ROOT();
    SharedTempDir shared;
    const fs::path userTemp = shared / "usertemp";
    fs::create_directories(userTemp);
    // Hands the user temp directory to another account, which is why the test needs root.
    ASSERT_EQ(chown(userTemp.c_str(), kNobody, kNobody), 0);
    TempDir safe;
    ScopedEnv temp("TEMP", userTemp.string());
    ScopedEnv runtime("UPVELOR_LOCK_DIR", safe.str());
    Open();
    gState.tempDir = userTemp.string();
    gState.gpStrings[STRR_STRINGS_FILE] = "vstrings.dll";
    EXPECT_EQ(WriteCarriedItems(), StartupStep::Continue);
    EXPECT_EQ(fs::path(gState.toolDir).parent_path(), safe.path());
    EXPECT_EQ(ReadFile(fs::path(gState.toolDir) / "UpdateVersion.exe"), "update tool");
    // Only the log, which is written through its descriptor, is there.
    EXPECT_EQ(std::distance(fs::directory_iterator(userTemp), fs::directory_iterator()), 1);
    const std::string log = ReadFile(userTemp / "UPGRADE.LOG");
    EXPECT_NE(log.find("The temporary directory " + userTemp.string() + " can be changed by another user"),
              std::string::npos)
        << log;
}

// A missing cabarc resource ends the run: unattended with status 1 and no box, attended with one
// Error box and cleanup.
TEST_F(CarriedToolsTest, AMissingToolEndsTheRun) {
    Drop("UPDATECABENTRY");
    Open();
    gState.gpStrings[STRR_STRINGS_FILE] = "vstrings.dll";
    gState.options = OPT_NOUSER;
    EXPECT_EQ(WriteCarriedItems(), StartupStep::EndWithStatus1);
    EXPECT_TRUE(boxes_.empty());
    EXPECT_NE(Log().find("Failed to load cabarc entry resource.\n"), std::string::npos);
    gState.options = 0;
    EXPECT_EQ(WriteCarriedItems(), StartupStep::EndThroughCleanup);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "Failed to load cabarc entry resource.");
    EXPECT_EQ(boxes_[0].caption, "Error");
}

// Without vstrings.dll in the program directory an attended run shows two boxes and continues; an
// unattended one ends with status 1 and logs the registry lookup.
TEST_F(CarriedToolsTest, AMissingReleaseStringsFileIsTwoBoxesOrTheEnd) {
    fs::remove(dir_ / "C" / "MIRAL" / "CORVAN" / "vstrings.dll");
    Open();
    gState.gpStrings[STRR_STRINGS_FILE] = "vstrings.dll";
    EXPECT_EQ(WriteCarriedItems(), StartupStep::Continue);
    ASSERT_EQ(boxes_.size(), 2u);
    // The cause first, then the banner.
    const std::string& first = boxes_[0].text;
    EXPECT_EQ(first.rfind("The program directory C:\\MIRAL\\CORVAN holds no vstrings.dll: the registry file ", 0), 0u)
        << first;
    EXPECT_TRUE(first.ends_with(
        "\nThis is a hotfix for 64 bit Corvan platform.\n Please, check that you are upgrading 64 bit Corvan."))
        << first;
    EXPECT_EQ(boxes_[1].text, "string 41");
    gState.options = OPT_NOUSER;
    EXPECT_EQ(WriteCarriedItems(), StartupStep::EndWithStatus1);
    EXPECT_NE(Log().find("Corvan key not found in the registry\n"), std::string::npos);
}

// RegisterVelorStat returns 1 only when the script runs and the velorstat key then appears in the
// registry file; its exit code is only logged, and a missing script gives 0.
TEST_F(CarriedToolsTest, TheStatisticsScriptMustCreateItsKey) {
    Open();
    gState.programDir = (dir_ / "C" / "MIRAL" / "CORVAN").string();
    EXPECT_EQ(RegisterVelorStat(), 0);
    EXPECT_NE(Log().find("Failed to execute \"" + gState.programDir + "\\velorreg.bat\""), std::string::npos);
    // Appends the velorstat key to the file UPVELOR_REGISTRY names, then exits 3.
    WriteFile(dir_ / "C" / "MIRAL" / "CORVAN" / "velorreg.bat",
              "printf '[HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Services\\\\velorstat]\\r\\n' >> \"$UPVELOR_REGISTRY\"\n"
              "exit 3\n");
    EXPECT_EQ(RegisterVelorStat(), 1);
    std::string log = Log();
    EXPECT_NE(log.find("velorreg.bat\" \"" + gState.programDir + "\": exited with 3\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Entries for velorstat were created\n"), std::string::npos);

    // A quote in the path can't sit inside the quoted argument, so it is refused before anything
    // runs.
    gState.programDir += "\" \"extra";
    EXPECT_EQ(RegisterVelorStat(), 0);
    EXPECT_NE(Log().find("the program directory cannot be quoted\n"), std::string::npos);
}

// The script runs as root: one that another account could have planted or
// changed is not run at all.
TEST_F(CarriedToolsTest, AStatisticsScriptAnotherAccountCouldChangeIsNotRun) {
    SKIP_UNLESS_ROOT();
    const fs::path program = dir_ / "C" / "MIRAL" / "CORVAN";
    const fs::path script = program / "velorreg.bat";
    const fs::path ran = dir_ / "ran";
    const std::string body = "touch '" + ran.string() + "'\n";
    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* why;  // "" when it runs
    } cases[] = {
        {"root's, 0644", [&] { WriteFile(script, body); }, ""},
        {"group-writable", [&] { WriteFile(script, body); fs::permissions(script, fs::perms::group_write,
                                                                         fs::perm_options::add); },
         "it can be changed by another account (mode 0664, owner uid 0)"},
        {"nobody's", [&] { WriteFile(script, body); ASSERT_TRUE(GiveToNobody(script.string())); },
         "it can be changed by another account (mode 0644, owner uid 65534)"},
        {"a link to root's script", [&] {
             WriteFile(dir_ / "elsewhere.bat", body);
             fs::create_symlink(dir_ / "elsewhere.bat", script);
         },
         "it is not a regular file (a symbolic link?)"},
        {"in a group-writable program directory", [&] {
             WriteFile(script, body);
             fs::permissions(program, fs::perms::group_write, fs::perm_options::add);
         },
         "(mode 0775, owner uid 0) can be changed by another account"},
    };
    Open();
    gState.programDir = program.string();
    // Each row starts with no script, no marker and no group write on the program directory, since
    // earlier rows change all three.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(script);
        fs::remove(ran);
        fs::permissions(program, fs::perms::group_write, fs::perm_options::remove);
        c.plant();
        const std::size_t logged = Log().size();
        EXPECT_EQ(RegisterVelorStat(), 0);
        const std::string log = Log().substr(logged);
        // The marker file exists only when the script ran, which should happen only for an empty
        // why.
        EXPECT_EQ(fs::exists(ran), std::string(c.why).empty()) << log;
        if (*c.why) {
            EXPECT_NE(log.find(gState.programDir + "\\velorreg.bat is not run: "),
                      std::string::npos)
                << log;
        }
        // Finding an empty why always succeeds, so this check matters only for refused rows.
        EXPECT_NE(log.find(c.why), std::string::npos) << log;
    }
}

}  // namespace
