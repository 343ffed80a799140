// The installed-fix listings (listfix, fixdetails) through a real package
// on a sample installation whose patch record names two hotfixes, one of
// them with a file overwritten since.
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <nlohmann/json.hpp>

#include "base/format.h"
#include "package/checksum.h"
#include "tests/support/run_process.h"
#include "tests/support/sample_installation.h"

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A second installed hotfix in the record's label form, listed first in PATCH.INI; every listing
// must show it, and listfix must show only it, because HF17's recorded file no longer matches.
const std::string kHf16 = "Release 11.0.1FP9 HF16|November 05, 2024";

// Formats the checksum with the printf-style %#lx, giving the 0x-prefixed lower-case hex that the
// record's Checksum lines use; computed from the installed vvelor.dll, HF16's entry matches the
// file on disk, while HF17's fixed 0x1234 is not computed from vweb.exe.
std::string Hex(const std::string& content) {
    return Format("%#lx", static_cast<unsigned long>(ChecksumBytes(content.data(), content.size())));
}

class ListingsRun : public ::testing::Test {
protected:
    // Installs the base release and builds a package against it; the tests run it only in listing
    // modes, so it just has to be a real package.
    void SetUp() override {
        inst_.Install(BaseRelease());
        PackageSpec pkg;
        pkg.base = BaseRelease();
        // next starts as a copy of base, so program/vweb.exe is the only entry that differs.
        pkg.next = pkg.base;
        pkg.next["program/vweb.exe"] = RandomText(20000, 17);
        pkg.files = {{"vweb.exe", "program", "replace"}};
        pkg.licence = "Licence of the listing test.\n";
        package_ = inst_.Package(pkg);
    }

    // HF16 still installed as recorded; HF17's vweb.exe overwritten since.
    void WritePatchRecord() {
        // CRLF INI text: a [HOTFIXES] section naming both labels in order, then one quoted section
        // per label with each file's name, checksum and backup name.
        const Release base = BaseRelease();
        WriteFile(inst_.Program() / "PATCH.INI",
                  "[HOTFIXES]\r\nLabel001=\"" + kHf16 + "\"\r\nLabel002=\"" + kHotfixLabel + "\"\r\n"
                  "[\"" + kHf16 + "\"]\r\nFile001=vvelor.dll\r\nChecksum001=" + Hex(base.at("program/vvelor.dll")) +
                  "\r\nBackupName001=Release1101FP9HF16\\vvelor0001.IIB\r\n"
                  "[\"" + kHotfixLabel + "\"]\r\nFile001=vweb.exe\r\nChecksum001=0x1234\r\n"
                  "BackupName001=Release1101FP9HF17\\vweb0001.IIB\r\n");
    }

    // Started from the start directory below the root, so reports written there can be told from
    // those beside the record; 120 is the time limit in seconds.
    ProcessResult Run(const std::string& mode) {
        return RunProcess(package_, {mode}, inst_.Root() / "start", {}, {"UPVELOR_ANSWERS"}, 120);
    }

    SampleInstallation inst_;
    std::string package_;
};

TEST_F(ListingsRun, ListingsShowTheReportOfTheirMode) {
    // box must appear on standard error and absent must not: listfix leaves out the label whose
    // file changed, and fixdetails names each recorded file, marking vweb.exe overwritten rather
    // than saying it has no information.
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
        // currver.txt still names the base release: a listing changes nothing of the installed
        // release.
        EXPECT_EQ(ReadFile(inst_.Program() / "currver.txt"), kBaseLabel);
    }
}

TEST_F(ListingsRun, WithoutAPatchRecordThereIsNothingToList) {
    // Without PATCH.INI both modes still end with 0, say that nothing is installed and write no
    // patch.txt.
    for (const char* mode : {"listfix", "fixdetails"}) {
        SCOPED_TRACE(mode);
        ProcessResult r = Run(mode);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr("[Info] Can't find patch.ini\nNo fixes are installed in C:\\MIRAL\\CORVAN: it "
                                     "holds no PATCH.INI.\n"));
        EXPECT_FALSE(fs::exists(inst_.Program() / "patch.txt"));
    }
}

TEST_F(ListingsRun, AnUnreadableRecordIsSaidInsteadOfAReport) {
    // An empty Label001 value: the listing reports the profile-string error for that key, still
    // ends with 0, and does not fall back to the no-information text.
    WriteFile(inst_.Program() / "PATCH.INI", "[HOTFIXES]\r\nLabel001=\r\n");
    ProcessResult r = Run("listfix");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("[Info] Getting profile string for Label001, section HOTFIXES in "
                                 "C:\\MIRAL\\CORVAN\\PATCH.INI: error: "));
    EXPECT_THAT(r.err, Not(HasSubstr("No information")));
}

// A package of more than 10,000 entries, many of them sharing a last name in
// different directories, as release trees of real products do: `contents`
// names every entry, and `extract` writes every one at its own path.
TEST(LargePackageRun, ContentsAndExtractTakeEveryEntryOfTenThousandAndMore) {
    // One past ten thousand. Entry i is same(i/40).txt in directory d(i mod 40) and holds i in
    // decimal, so i=41 is d1\same1.txt, i=10000 is d0\same250.txt, and each last name recurs in up
    // to 40 directories.
    constexpr int kCount = 10001;
    TempDir dir;
    nlohmann::json files = nlohmann::json::array();
    std::string names;
    for (int i = 0; i < kCount; ++i) {
        const std::string name = "d" + std::to_string(i % 40) + "\\same" + std::to_string(i / 40) + ".txt";
        WriteFile(dir / "pkg" / "new" / ("d" + std::to_string(i % 40)) / ("same" + std::to_string(i / 40) + ".txt"),
                  std::to_string(i));
        files.push_back({{"name", name}, {"dir", "program"}, {"action", "replace"}});
        // Every name in manifest order, joined by ", ": the single line that contents must print.
        names += (i ? ", " : "") + name;
    }
    fs::create_directories(dir / "pkg" / "base");
    WriteFile(dir / "pkg" / "license.txt", "Licence.\n");
    const nlohmann::json manifest = {
        {"kind", "hotfix"},
        {"base", {{"label", "Release 11.0.1FP9|June 03, 2024"}, {"tree", "base"}}},
        {"new", {{"label", "Release 11.0.1FP9 HF17|December 18, 2024"}, {"tree", "new"}}},
        {"files", files},
        {"license", "license.txt"},
    };
    WriteFile(dir / "pkg" / "manifest.json", manifest.dump());
    const std::string package = (dir / "package").string();
    std::string message;
    ASSERT_EQ(mkfix::BuildPackage((dir / "pkg" / "manifest.json").string(), package, UPVELOR_STUB, &message), 0)
        << message;
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "out");
    // TEMP and the lock directory are one scratch directory inside the TempDir.
    const std::map<std::string, std::string> env = {{"TEMP", (dir / "tmp").string()},
                                                    {"UPVELOR_LOCK_DIR", (dir / "tmp").string()}};

    ProcessResult listed = RunProcess(package, {"contents"}, dir.path(), env, {"UPVELOR_ANSWERS"}, 300);
    EXPECT_EQ(listed.status, 0) << listed.err.substr(0, 500);
    // EXPECT_TRUE instead of EXPECT_EQ, so a mismatch prints only the first 500 characters, not
    // two strings of ten thousand names.
    EXPECT_TRUE(listed.err == "[Info] This fix contains:\n" + names + "\n") << listed.err.substr(0, 500);

    ProcessResult extracted =
        RunProcess(package, {"extract", (dir / "out").string()}, dir.path(), env, {"UPVELOR_ANSWERS"}, 300);
    EXPECT_EQ(extracted.status, 0) << extracted.err.substr(0, 500);
    int count = 0;
    for (const auto& f : fs::recursive_directory_iterator(dir / "out"))
        count += f.is_regular_file() ? 1 : 0;
    EXPECT_EQ(count, kCount);
    // Both ends: i=0 lands in d0/same0.txt holding "0", and the last entry, i=10000, lands in
    // d0/same250.txt holding "10000".
    EXPECT_EQ(ReadFile(dir / "out" / "d0" / "same0.txt"), "0");
    EXPECT_EQ(ReadFile(dir / "out" / "d0" / "same250.txt"), "10000");
}

}  // namespace
