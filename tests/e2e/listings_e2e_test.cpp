// The installed-fix listings (listfix, fixdetails) through a real package
// on a sample installation whose patch record names two hotfixes, one of
// them with a file overwritten since.
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "base/format.h"
#include "package/checksum.h"
#include "tests/support/run_process.h"
#include "tests/support/sample_installation.h"

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kHf16 = "Release 11.0.1FP9 HF16|November 05, 2024";

std::string Hex(const std::string& content) {
    return Format("%#lx", static_cast<unsigned long>(ChecksumBytes(content.data(), content.size())));
}

class ListingsRun : public ::testing::Test {
protected:
    void SetUp() override {
        inst_.Install(BaseRelease());
        PackageSpec pkg;
        pkg.base = BaseRelease();
        pkg.next = pkg.base;
        pkg.next["program/vweb.exe"] = RandomText(20000, 17);
        pkg.files = {{"vweb.exe", "program", "replace"}};
        pkg.licence = "Licence of the listing test.\n";
        package_ = inst_.Package(pkg);
    }

    // HF16 still installed as recorded; HF17's vweb.exe overwritten since.
    void WritePatchRecord() {
        const Release base = BaseRelease();
        WriteFile(inst_.Program() / "PATCH.INI",
                  "[HOTFIXES]\r\nLabel001=\"" + kHf16 + "\"\r\nLabel002=\"" + kHotfixLabel + "\"\r\n"
                  "[\"" + kHf16 + "\"]\r\nFile001=vvelor.dll\r\nChecksum001=" + Hex(base.at("program/vvelor.dll")) +
                  "\r\nBackupName001=Release1101FP9HF16\\vvelor0001.IIB\r\n"
                  "[\"" + kHotfixLabel + "\"]\r\nFile001=vweb.exe\r\nChecksum001=0x1234\r\n"
                  "BackupName001=Release1101FP9HF17\\vweb0001.IIB\r\n");
    }

    ProcessResult Run(const std::string& mode) {
        return RunProcess(package_, {mode}, inst_.Root() / "start", {}, {"UPVELOR_ANSWERS"}, 120);
    }

    SampleInstallation inst_;
    std::string package_;
};

TEST_F(ListingsRun, ListingsShowTheReportOfTheirMode) {
    struct Case {
        const char* mode;
        std::string box;
        std::string absent;
    } cases[] = {
        {"listfix", "[Info] Installed Hotfixes:\n\n" + kHf16 + "\n", kHotfixLabel},
        {"fixdetails",
         "[Info] Installed Hotfixes:\n\n" + kHf16 + "\n\tC:\\MIRAL\\CORVAN\\vvelor.dll\n" + kHotfixLabel +
             "\n\tC:\\MIRAL\\CORVAN\\vweb.exe overwritten.\n",
         "No information"},
    };
    WritePatchRecord();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ProcessResult r = Run(c.mode);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.box));
        EXPECT_THAT(r.err, Not(HasSubstr(c.absent)));
        // The reports sit beside the patch record, not where the run started.
        EXPECT_TRUE(fs::exists(inst_.Program() / "patch.txt"));
        EXPECT_TRUE(fs::exists(inst_.Program() / "patch_detail.txt"));
        EXPECT_FALSE(fs::exists(inst_.Root() / "start" / "patch.txt"));
        EXPECT_EQ(ReadFile(inst_.Program() / "currver.txt"), kBaseLabel);
    }
}

TEST_F(ListingsRun, WithoutAPatchRecordThereIsNothingToList) {
    for (const char* mode : {"listfix", "fixdetails"}) {
        SCOPED_TRACE(mode);
        ProcessResult r = Run(mode);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr("[Info] Can't find patch.ini\n"));
        EXPECT_FALSE(fs::exists(inst_.Program() / "patch.txt"));
    }
}

TEST_F(ListingsRun, AnUnreadableRecordIsSaidInsteadOfAReport) {
    WriteFile(inst_.Program() / "PATCH.INI", "[HOTFIXES]\r\nLabel001=\r\n");
    ProcessResult r = Run("listfix");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("[Info] Getting profile string for Label001, section HOTFIXES in "
                                 "C:\\MIRAL\\CORVAN\\PATCH.INI: error: "));
    EXPECT_THAT(r.err, Not(HasSubstr("No information")));
}

}  // namespace
