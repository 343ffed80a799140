#include "startup/carried_tools.h"

#include "package/resources.h"
#include "startup/discovery.h"
#include "tests/support/package_fixture.h"

using namespace testing_support;

namespace {

class CarriedToolsTest : public PackageFixture {
protected:
    void SetUp() override {
        PackageFixture::SetUp();
        AddStrings();
        resources_.push_back({"LICENSEENTRY", 1, mkfix::MakeContainer(Bytes("licence text"))});
        resources_.push_back({"UPDATE64ENTRY", 1, mkfix::MakeContainer(Bytes("update tool"))});
        resources_.push_back({"UPDATECABENTRY", 1, mkfix::MakeContainer(Bytes("cab tool"))});
        resources_.push_back({"TOOLENTRY", 1, Bytes("PK plain zip")});
        fs::create_directories(dir_ / "work");
        fs::create_directories(dir_ / "C" / "MIRAL" / "CORVAN" / "hotfix");
        WriteFile(dir_ / "C" / "MIRAL" / "CORVAN" / "vstrings.dll", "x");
        WriteFile(dir_ / "registry.reg", "Windows Registry Editor Version 5.00\r\n"
                                         "[HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan]\r\n"
                                         "\"Path\"=\"C:\\\\Miral\\\\Corvan\"\r\n");
    }
    void Drop(const std::string& type) {
        std::erase_if(resources_, [&](const mkfix::Resource& r) { return r.type == type; });
    }
    ScopedEnv registry_{"UPVELOR_REGISTRY", (dir_ / "registry.reg").string()};
    ScopedEnv drive_{"UPVELOR_DRIVE_C", (dir_ / "C").string()};
    static fs::path Made(const fs::path& dir) {
        fs::create_directories(dir);
        return dir;
    }
    ScopedCwd cwd_{Made(dir_ / "work")};
};

TEST_F(CarriedToolsTest, EachItemGoesToItsPlaceAndTheWorkingCopyGoes) {
    Open();
    gState.gpStrings[STRR_STRINGS_FILE] = "vstrings.dll";
    EXPECT_EQ(WriteCarriedItems(), StartupStep::Continue);
    EXPECT_EQ(ReadFile(dir_ / "C" / "MIRAL" / "CORVAN" / "hotfix" / "license" / "license.txt"), "licence text");
    EXPECT_EQ(std::string(gState.licenceText.begin(), gState.licenceText.end()), "licence text");
    EXPECT_EQ(ReadFile(dir_ / "tmp" / "UpdateVersion.exe"), "update tool");
    EXPECT_EQ(ReadFile(dir_ / "tmp" / "cabarc.exe"), "cab tool");
    EXPECT_EQ(ReadFile(dir_ / "tmp" / "PatchTool.jar"), "PK plain zip");
    EXPECT_FALSE(fs::exists(dir_ / "tmp" / "vcredist_x64.exe"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "work"), fs::directory_iterator()), 0);
    EXPECT_NE(Log().find("MS Patch entry resource not present, skipping\n"), std::string::npos);
}

TEST_F(CarriedToolsTest, ALicenceWithoutItsParentDirectoryStaysInTheWorkingDirectory) {
    fs::remove_all(dir_ / "C" / "MIRAL" / "CORVAN" / "hotfix");
    Open();
    gState.gpStrings[STRR_STRINGS_FILE] = "vstrings.dll";
    EXPECT_EQ(WriteCarriedItems(), StartupStep::Continue);
    EXPECT_EQ(ReadFile(dir_ / "work" / "license.txt"), "licence text");
}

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

TEST_F(CarriedToolsTest, AMissingReleaseStringsFileIsTwoBoxesOrTheEnd) {
    fs::remove(dir_ / "C" / "MIRAL" / "CORVAN" / "vstrings.dll");
    Open();
    gState.gpStrings[STRR_STRINGS_FILE] = "vstrings.dll";
    EXPECT_EQ(WriteCarriedItems(), StartupStep::Continue);
    ASSERT_EQ(boxes_.size(), 2u);
    EXPECT_EQ(boxes_[0].text, "This is a hotfix for 64 bit Corvan platform.\n Please, check that you are upgrading 64 bit Corvan.");
    EXPECT_EQ(boxes_[1].text, "string 41");
    gState.options = OPT_NOUSER;
    EXPECT_EQ(WriteCarriedItems(), StartupStep::EndWithStatus1);
    EXPECT_NE(Log().find("Corvan key not found in the registry\n"), std::string::npos);
}

TEST_F(CarriedToolsTest, TheStatisticsScriptMustCreateItsKey) {
    Open();
    gState.programDir = (dir_ / "C" / "MIRAL" / "CORVAN").string();
    EXPECT_EQ(RegisterVelorStat(), 0);
    EXPECT_NE(Log().find("Failed to execute \"" + gState.programDir + "\\velorreg.bat\""), std::string::npos);
    WriteFile(dir_ / "C" / "MIRAL" / "CORVAN" / "velorreg.bat",
              "printf '[HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Services\\\\velorstat]\\r\\n' >> \"$UPVELOR_REGISTRY\"\n"
              "exit 3\n");
    EXPECT_EQ(RegisterVelorStat(), 1);
    std::string log = Log();
    EXPECT_NE(log.find("velorreg.bat\" \"" + gState.programDir + "\": exited with 3\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Entries for velorstat were created\n"), std::string::npos);
}

}  // namespace
