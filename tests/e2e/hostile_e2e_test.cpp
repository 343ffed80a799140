// Root runs of a real package on a machine where another account ("nobody")
// can write into a shared TEMP, own the directory the run starts from or own
// a directory of the product, and planted links, pipes, files and programs
// there before the run. Each case builds a fresh installation, lets nobody
// plant, runs the package unattended with a time limit (a hang fails the
// case), and compares the whole tree before and after: nothing outside the
// few places a run may write was written, changed or removed.
//
// A carried tool swapped inside the run's private directory between its
// writing and its run cannot be arranged from outside (the directory is 0700
// and root's); the check right before each run is covered by
// tests/records/release_strings_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "tests/support/hostile_user.h"
#include "tests/support/run_process.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_snapshot.h"
#include "tools/mkfix/mkfix.h"

using namespace testing_support;

namespace {

constexpr unsigned kRunLimitSeconds = 60;
const std::string kVictimText = "root's own file\n";
const std::string kLicence = "Licence of the test package.\n";

// Paths of one case, all below a fresh directory only root may write.
struct Scene {
    fs::path root;
    fs::path temp;
    fs::path work = root / "work";
    fs::path lock = root / "lock";
    fs::path program = root / "C" / "Miral" / "Corvan";
    fs::path Victim(const std::string& name) const { return root / "victims" / name; }
};

// What every case may change: the run's log (in TEMP, or merged into the
// program directory), the licence beside the installation, the lock, and
// the diagnostics library, which the product-running check renames away and
// back.
const std::vector<std::string> kRunWrites = {
    "tmp/UPGRADE.LOG",
    "C/Miral/Corvan/UPGRADE.LOG",
    "C/Miral/Corvan/hotfix/license",
    "C/Miral/Corvan/vdgts.dll",
    "lock/UPVELOR.lock",
};

struct Case {
    const char* name;
    std::function<void(const Scene&)> plant;  // as root, before the run
    std::vector<std::string> logHas;          // "{root}" stands for the scene's root
    std::vector<std::string> mayChange = {};  // beyond kRunWrites
    std::function<void(const Scene&)> alsoCheck = nullptr;
    const char* temp = "tmp";  // TEMP, below the scene's root
    // The program directory is another account's: the run stops at its
    // start with status 1, before it writes anything into the installation.
    bool stopsAtStart = false;
};

class HostileRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        packageDir_ = new TempDir;
        const fs::path pkg = packageDir_->path() / "pkg";
        WriteFile(pkg / "new" / "nvelor.exe", "new program");
        WriteFile(pkg / "base" / "nvelor.exe", "old program");
        WriteFile(pkg / "license.txt", kLicence);
        nlohmann::json manifest = {
            {"kind", "hotfix"},
            {"base", {{"label", "Release 11.0.1FP9|June 03, 2024"}, {"tree", "base"}}},
            {"new", {{"label", "Release 11.0.1FP9 HF17|December 18, 2024"}, {"tree", "new"}}},
            {"files", {{{"name", "nvelor.exe"}, {"dir", "program"}, {"action", "replace"}}}},
            {"license", "license.txt"},
        };
        WriteFile(pkg / "manifest.json", manifest.dump(2));
        package_ = (packageDir_->path() / "package").string();
        std::string message;
        buildStatus_ = mkfix::BuildPackage((pkg / "manifest.json").string(), package_, UPVELOR_STUB, &message);
        buildMessage_ = message;
    }
    static void TearDownTestSuite() {
        delete packageDir_;
        packageDir_ = nullptr;
    }

    void SetUp() override {
        SKIP_UNLESS_ROOT();
        ASSERT_EQ(buildStatus_, 0) << buildMessage_;
    }

    // A root-owned installation on drive C with its data on D, a shared
    // sticky TEMP, a working directory, a private lock directory, and
    // root's files elsewhere that a plant may point at.
    static void MakeInstallation(const Scene& s) {
        fs::create_directories(s.program / "hotfix");
        fs::create_directories(s.root / "D" / "data1");
        fs::create_directories(s.work);
        fs::create_directories(s.temp);
        fs::permissions(s.temp, fs::perms::all | fs::perms::sticky_bit);
        fs::create_directories(s.lock);
        fs::permissions(s.lock, fs::perms::owner_all);
        WriteFile(s.program / "vstrings.dll", "strings");
        WriteFile(s.program / "vdgts.dll", "diagnostics");
        WriteFile(s.root / "registry.reg",
                  "Windows Registry Editor Version 5.00\r\n\r\n"
                  "[HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan]\r\n\"Path\"=\"C:\\\\Miral\\\\Corvan\"\r\n"
                  "[HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan\\1]\r\n\"DataPath\"=\"D:\\\\data1\"\r\n");
        for (const char* name : {"log", "UpdateVersion.exe", "cabarc.exe", "PatchTool.jar", "license.txt",
                                 "licence-dir/license.txt", "program-log"})
            WriteFile(s.Victim(name), kVictimText);
    }

    static ProcessResult RunPackage(const Scene& s) {
        return RunProcess(package_, {"nouser"}, s.work,
                          {{"TEMP", s.temp.string()},
                           {"UPVELOR_REGISTRY", (s.root / "registry.reg").string()},
                           {"UPVELOR_DRIVE_C", (s.root / "C").string()},
                           {"UPVELOR_DRIVE_D", (s.root / "D").string()},
                           {"UPVELOR_LOCK_DIR", s.lock.string()}},
                          {"UPVELOR_ANSWERS", "LOCKUNCHECK"}, kRunLimitSeconds);
    }

    // The run's log wherever it ended: merged into the program directory,
    // or left in TEMP. Only regular files count.
    static std::string RunLog(const Scene& s) {
        std::string log;
        for (const fs::path& p : {s.program / "UPGRADE.LOG", s.temp / "UPGRADE.LOG"})
            if (fs::is_regular_file(fs::symlink_status(p)))
                log += ReadFile(p);
        return log;
    }

    static std::string WithRoot(std::string text, const Scene& s) {
        const std::string token = "{root}";
        for (std::size_t at; (at = text.find(token)) != std::string::npos;)
            text.replace(at, token.size(), s.root.string());
        return text;
    }

    static void Check(const Case& c) {
        SCOPED_TRACE(c.name);
        SharedTempDir dir;
        const Scene s{dir.path(), dir.path() / c.temp};
        MakeInstallation(s);
        c.plant(s);
        if (HasFatalFailure())
            return;
        const TreeSnapshot before = SnapshotTree(s.root);

        ProcessResult r = RunPackage(s);

        EXPECT_EQ(r.signal, 0) << (r.signal == SIGALRM ? "the run hung" : "the run was killed") << "\n" << r.err;
        const std::string log = RunLog(s);
        if (c.stopsAtStart) {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(log.find("C:\\MIRAL\\CORVAN (mode 0755, owner uid 65534) can be changed by another account"),
                      std::string::npos)
                << r.err << log;
        } else {
            EXPECT_NE(log.find("Module checksum skipped by command line option.\n"), std::string::npos)
                << "the run did not get through its start\n" << r.err << log;
        }
        for (const std::string& line : c.logHas)
            EXPECT_NE(log.find(WithRoot(line, s)), std::string::npos) << WithRoot(line, s) << "\n" << log;

        std::vector<std::string> allowed = kRunWrites;
        allowed.insert(allowed.end(), c.mayChange.begin(), c.mayChange.end());
        for (const std::string& change : ChangesOutside(before, SnapshotTree(s.root), allowed))
            ADD_FAILURE() << change;
        for (const auto& victim : fs::recursive_directory_iterator(s.root / "victims")) {
            if (!victim.is_regular_file())
                continue;
            EXPECT_EQ(ReadFile(victim.path()), kVictimText) << victim.path();
        }
        if (c.alsoCheck)
            c.alsoCheck(s);
    }

    static void Plant(const std::string& command) { ASSERT_TRUE(RunAsNobody(command)) << command; }

    static TempDir* packageDir_;
    static std::string package_;
    static int buildStatus_;
    static std::string buildMessage_;
};

TempDir* HostileRun::packageDir_ = nullptr;
std::string HostileRun::package_;
int HostileRun::buildStatus_ = -1;
std::string HostileRun::buildMessage_;

const char* const kToolsInTemp = "\tThe licence and the carried tools are written to {root}/tmp/upvelor-";

TEST_F(HostileRun, PlantsInASharedStickyTempReachNothingOfRoots) {
    std::unique_ptr<HeldByNobody> holder;
    const Case cases[] = {
        {"UPGRADE.LOG a link to root's file",
         [](const Scene& s) { Plant("ln -s " + s.Victim("log").string() + " " + (s.temp / "UPGRADE.LOG").string()); },
         {kToolsInTemp}},
        {"UPGRADE.LOG a FIFO", [](const Scene& s) { Plant("mkfifo " + (s.temp / "UPGRADE.LOG").string()); },
         {kToolsInTemp}},
        {"UPGRADE.LOG nobody's file, held open by nobody",
         [&holder](const Scene& s) {
             Plant("echo nobody was here > " + (s.temp / "UPGRADE.LOG").string());
             holder = std::make_unique<HeldByNobody>((s.temp / "UPGRADE.LOG").string());
             ASSERT_TRUE(holder->held());
         },
         {kToolsInTemp},
         {},
         [&holder](const Scene&) {
             // The holder's file got none of the run's log.
             EXPECT_EQ(ReadFile(holder->HeldPath()), "nobody was here\n");
             holder.reset();
         }},
        {"the carried items' names links to root's files",
         [](const Scene& s) {
             for (const char* name : {"UpdateVersion.exe", "cabarc.exe", "PatchTool.jar", "license.txt"})
                 Plant("ln -s " + s.Victim(name).string() + " " + (s.temp / name).string());
         },
         {kToolsInTemp},
         {},
         [](const Scene& s) {
             EXPECT_EQ(ReadFile(s.program / "hotfix" / "license" / "license.txt"), kLicence);
         }},
    };
    for (const Case& c : cases)
        Check(c);
}

TEST_F(HostileRun, ATempAndAWorkingDirectoryOfNobodysGetNothingOfTheRun) {
    auto ownedByNobody = [](const Scene& s) {
        ASSERT_TRUE(GiveToNobody(s.temp.string()));
        fs::permissions(s.temp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        ASSERT_TRUE(GiveToNobody(s.work.string()));
        Plant("echo the user licence > " + (s.work / "license.txt").string());
        Plant("printf \"#!/bin/sh\\nexit 0\\n\" > " + (s.work / "UpdateVersion.exe").string());
    };
    const std::vector<std::string> moved = {
        "The temporary directory {root}/tmp can be changed by another user; the carried tools are written to "
        "{root}/lock instead.\n",
        "\tThe licence and the carried tools are written to {root}/lock/upvelor-",
    };
    const Case cases[] = {
        {"TEMP and the working directory nobody's", ownedByNobody, moved},
        {"and UPGRADE.LOG in that TEMP a link to root's file",
         [&](const Scene& s) {
             ownedByNobody(s);
             Plant("ln -s " + s.Victim("log").string() + " " + (s.temp / "UPGRADE.LOG").string());
         },
         moved},
    };
    for (const Case& c : cases)
        Check(c);
}

TEST_F(HostileRun, PlantsInTheProductsDirectoriesAreNotWrittenThrough) {
    const char* const refused = "\tCopying license.txt to C:\\MIRAL\\CORVAN\\hotfix\\license\\license.txt failed (5)";
    const Case cases[] = {
        {"hotfix nobody's, hotfix/license a link to a directory of root's",
         [](const Scene& s) {
             ASSERT_TRUE(GiveToNobody((s.program / "hotfix").string()));
             Plant("ln -s " + s.Victim("licence-dir").string() + " " + (s.program / "hotfix" / "license").string());
         },
         {refused}},
        {"hotfix nobody's, hotfix/license/license.txt a link to root's file",
         [](const Scene& s) {
             ASSERT_TRUE(GiveToNobody((s.program / "hotfix").string()));
             const fs::path licence = s.program / "hotfix" / "license";
             Plant("mkdir " + licence.string() + " && ln -s " + s.Victim("license.txt").string() + " " +
                   (licence / "license.txt").string());
         },
         {refused}},
        {"the program directory's UPGRADE.LOG a link planted by the directory's owner",
         [](const Scene& s) {
             ASSERT_TRUE(GiveToNobody(s.program.string()));
             Plant("ln -s " + s.Victim("program-log").string() + " " + (s.program / "UPGRADE.LOG").string());
         },
         {},
         {},
         [](const Scene& s) {
             // Not merged: the run's log stays in TEMP, whole.
             std::string log = ReadFile(s.temp / "UPGRADE.LOG");
             EXPECT_EQ(log.rfind("Kelda Hotfix Installer FI1.01 for W32Intel\n", 0), 0u) << log;
             EXPECT_FALSE(fs::exists(s.program / "hotfix" / "license" / "license.txt"));
         },
         "tmp",
         true},
    };
    for (const Case& c : cases)
        Check(c);
}

TEST_F(HostileRun, AProgramPlantedAtTheFirstWordOfATempWithABlankNeverRuns) {
    const Case blank = {
        "TEMP {root}/x/my temp, programs planted as {root}/x/my",
        [](const Scene& s) {
            const fs::path shared = s.temp.parent_path();
            fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
            fs::create_directories(s.root / "markers");
            for (const char* name : {"my", "my.exe", "my.bat"})
                Plant("printf \"#!/bin/sh\\ntouch " + (s.root / "markers").string() + "/" + name + "\\n\" > " +
                      (shared / name).string() + " && chmod 755 " + (shared / name).string());
        },
        {"\tThe licence and the carried tools are written to {root}/x/my temp/upvelor-"},
        {"x/my temp/UPGRADE.LOG"},
        [](const Scene& s) { EXPECT_TRUE(fs::is_empty(s.root / "markers")); },
        "x/my temp",
    };
    Check(blank);
}

}  // namespace
