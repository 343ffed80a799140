#include "upgrade/upgrade_driver.h"

#include "store/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fileops/utils.h"
#include "package/checksum.h"
#include "platform/profile.h"
#include "platform/resources.h"
#include "platform/syscalls.h"
#include "revert/revert_drivers.h"
#include "upgrade/file_pass.h"
#include "tests/support/sample_installation.h"
#include "tests/support/syscalls_restored.h"

using namespace testing_support;

namespace {

// A run ends by removing the journal of a complete run, as the last thing
// the process does.
int UpgradeToTheEnd() {
    const int result = UpgradeVelorVersion();
    journal::Close();
    return result;
}

std::string Hex(std::uint32_t crc) {
    char text[16];
    std::snprintf(text, sizeof text, "%#lx", static_cast<unsigned long>(crc));
    return text;
}

std::uint32_t Crc(const std::string& s) { return ChecksumBytes(s.data(), s.size()); }

using Files = std::map<std::string, std::string>;

// The paths that differ between two installations, one line each (empty
// when they are byte for byte the same).
std::vector<std::string> Differences(const Files& now, const Files& expected) {
    std::vector<std::string> out;
    for (const auto& [path, content] : expected) {
        auto it = now.find(path);
        if (it == now.end())
            out.push_back("missing: " + path);
        else if (it->second != content)
            out.push_back("differs: " + path);
    }
    for (const auto& [path, content] : now)
        if (!expected.count(path))
            out.push_back("extra: " + path);
    return out;
}

// The files of `files` at the paths `of` has: what became of an
// installation's own files, backups and records left aside.
Files AtPathsOf(const Files& files, const Files& of) {
    Files out;
    for (const auto& [path, content] : files)
        if (of.count(path))
            out[path] = content;
    return out;
}

class UpgradeDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetInstallerState();
        platform::SetMessageBoxRenderer([this](std::string_view text, std::string_view caption, unsigned) {
            boxes_.push_back(std::string(caption) + ": " + std::string(text));
            return answer_;
        });
        inst_.Install(BaseRelease());
        start_ = inst_.Files();
    }
    void TearDown() override {
        platform::SetMessageBoxRenderer(nullptr);
        platform::CloseResources();
        ResetInstallerState();
    }

    // The release text of vstrings.dll as the carried tool reads it (the
    // answer file is removed again, so it is no part of the installation).
    std::string ReleaseText() {
        ToolRun run = RunTool({UPDATEVERSION_EXE, inst_.Program().string(), "myversion", "read"}, nullptr);
        EXPECT_TRUE(run.started);
        std::string text = ReadFile(inst_.Program() / "currver.txt");
        fs::remove(inst_.Program() / "currver.txt");
        return text;
    }

    std::string PatchIni() { return ReadFile(inst_.Program() / "PATCH.INI"); }
    std::string VelorIni(int data) { return ReadFile(inst_.Data(data) / "VELOR.INI"); }
    static std::string DataIni(int data) {
        return std::string("[Velor]\r\nDirectory=C:\\MIRAL\\") + (data == 1 ? "DATA1" : "DATA2") + "\r\n";
    }

    // Every file of the installation but the product ini files, which a
    // revert leaves with CFP_LP_PREV set.
    static std::map<std::string, std::string> WithoutVelorIni(std::map<std::string, std::string> files) {
        for (auto it = files.begin(); it != files.end();)
            it = it->first.ends_with("VELOR.INI") ? files.erase(it) : std::next(it);
        return files;
    }

    void RunHotfixUpgrade(const std::string& package) {
        inst_.Open(package);
        inst_.PrepareRun(1, 1, kBaseLabel, "C:\\MIRAL\\CORVAN\\Release1101FP9");
        ASSERT_EQ(UpgradeToTheEnd(), 1) << inst_.LogText();
    }
    void RunHotfixRevert() {
        inst_.PrepareRun(2, 1, kHotfixLabel, "Release1101FP9");
        gState.revertLabel = kBaseLabel;
        ASSERT_EQ(UpgradeToTheEnd(), 1) << inst_.LogText();
    }

    SampleInstallation inst_;
    std::map<std::string, std::string> start_;
    std::vector<std::string> boxes_;
    int answer_ = platform::IDOK;
};

TEST_F(UpgradeDriverTest, HotfixUpgradeThenRevertGivesTheStartBack) {
    PackageSpec pkg = SampleHotfix();
    std::string package = inst_.Package(pkg);
    RunHotfixUpgrade(package);

    // The new release is installed, stamped and recorded.
    EXPECT_EQ(ReadFile(inst_.Program() / "vvelor.dll"), pkg.next["program/vvelor.dll"]);
    EXPECT_EQ(ReadFile(inst_.Program() / "sub" / "readme.txt"), pkg.next["program/sub\\readme.txt"]);
    EXPECT_FALSE(fs::exists(inst_.Program() / "nvelor.sys"));
    for (int d : {1, 2})
        EXPECT_EQ(ReadFile(inst_.Data(d) / "forms" / "mail.ntf"), pkg.next["data/forms\\mail.ntf"]);
    EXPECT_EQ(ReadFile(inst_.System() / "vsys.dll"), pkg.next["system/vsys.dll"]);
    EXPECT_EQ(ReleaseText(), kHotfixLabel);
    const fs::path backups = inst_.Program() / "Release1101FP9";
    // The patched library is kept too: the record names its backup.
    EXPECT_EQ(ReadFile(backups / "vvelor0001.IIB"), pkg.base["program/vvelor.dll"]);
    EXPECT_EQ(ReadFile(backups / "readme0002.IIB"), pkg.base["program/sub\\readme.txt"]);
    EXPECT_EQ(ReadFile(backups / "nvelor0003.IIB"), pkg.base["program/nvelor.sys"]);
    EXPECT_EQ(ReadFile(backups / "mail0004.IIB"), pkg.base["data/forms\\mail.ntf"]);
    EXPECT_EQ(ReadFile(backups / "vsys0005.IIB"), pkg.base["system/vsys.dll"]);
    for (int n = 1; n <= 5; ++n)
        EXPECT_FALSE(fs::exists(inst_.Program() / TempFileName(static_cast<std::uint32_t>(n))));

    std::string newSection, baseSection;
    const char* names[] = {"vvelor.dll", "sub\\readme.txt", "nvelor.sys", "forms\\mail.ntf", "vsys.dll"};
    const char* keys[] = {"program/vvelor.dll", "program/sub\\readme.txt", "program/nvelor.sys",
                          "data/forms\\mail.ntf", "system/vsys.dll"};
    const char* stems[] = {"vvelor", "readme", "nvelor", "mail", "vsys"};
    for (int i = 0; i < 5; ++i) {
        char n[8];
        std::snprintf(n, sizeof n, "%03d", i + 1);
        char id[8];
        std::snprintf(id, sizeof id, "%04d", i + 1);
        std::string newCrc = pkg.next.count(keys[i]) ? Hex(Crc(pkg.next[keys[i]])) : "0";
        newSection += std::string("File") + n + "=" + names[i] + "\r\nChecksum" + n + "=" + newCrc +
                      "\r\nBackupName" + n + "=Release1101FP9HF17\\" + stems[i] + id + ".IIB\r\n";
        baseSection += std::string("File") + n + "=" + names[i] + "\r\nChecksum" + n + "=" +
                       Hex(Crc(pkg.base[keys[i]])) + "\r\nBackupName" + n + "=Release1101FP9\\" + stems[i] + id +
                       ".IIB\r\n";
    }
    EXPECT_EQ(PatchIni(), std::string("[HOTFIXES]\r\nLabel001=\"") + kHotfixLabel + "\"\r\n[\"" + kHotfixLabel +
                              "\"]\r\n" + newSection + "[\"" + kBaseLabel + "\"]\r\n" + baseSection);
    for (int d : {1, 2}) {
        EXPECT_EQ(VelorIni(d), DataIni(d) + "CFP_LP_PREV=" + kBaseLabel + "\r\nCFP_LP_BASE_VERSION=" + kBaseLabel +
                                   "\r\nCFP_LP_CURRENT=" + kHotfixLabel + "\r\n");
        EXPECT_EQ(ReadFile(inst_.Data(d) / "Release1101FP9" / "VELOR_INI.BCK"), DataIni(d));
    }

    RunHotfixRevert();
    EXPECT_EQ(ReleaseText(), kBaseLabel);
    EXPECT_EQ(Differences(WithoutVelorIni(inst_.Files()), WithoutVelorIni(start_)), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(inst_.Program() / "PATCH.INI"));
    for (int d : {1, 2}) {
        EXPECT_EQ(VelorIni(d), DataIni(d) + "CFP_LP_PREV=" + kHotfixLabel + "\r\n");
        EXPECT_FALSE(fs::exists(inst_.Data(d) / "Release1101FP9"));
    }
    EXPECT_TRUE(boxes_.empty());
}

// A revert's backup directory is known only once its label is chosen: one
// that another account could have changed stops the run before anything
// in the installation changes.
TEST_F(UpgradeDriverTest, ABackupDirectoryAnotherAccountCanChangeStopsTheRun) {
    RunHotfixUpgrade(inst_.Package(SampleHotfix()));
    const std::map<std::string, std::string> upgraded = inst_.Files();
    fs::permissions(inst_.Program() / "Release1101FP9", fs::perms::group_write, fs::perm_options::add);
    inst_.PrepareRun(2, 1, kHotfixLabel, "Release1101FP9");
    gState.revertLabel = kBaseLabel;
    EXPECT_EQ(UpgradeToTheEnd(), 0);
    EXPECT_EQ(Differences(inst_.Files(), upgraded), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(inst_.Program() / "UPVELOR.JNL"));
    ASSERT_EQ(boxes_.size(), 1u);
    // The run made it owner-only; the group bit is all that was added.
    EXPECT_NE(boxes_[0].find("Release1101FP9 (mode 0720, owner uid "), std::string::npos) << boxes_[0];
}

TEST_F(UpgradeDriverTest, PlainUpgradeThenRevertGivesTheStartBack) {
    PackageSpec pkg;
    pkg.kind = "plain";
    pkg.newLabel = kFixpackLabel;
    pkg.base = BaseRelease();
    pkg.next = pkg.base;
    pkg.next["program/vstrings.dll"] = StringsDll(kFixpackLabel, {11, 0, 1, 10});
    pkg.next["program/vweb.exe"] = RandomText(21000, 50);
    pkg.next["data/forms\\mail.ntf"] = "new form of release 10\n";
    pkg.files = {{"vstrings.dll", "program", "replace"},
                  {"vweb.exe", "program", "replace"},
                  {"forms\\mail.ntf", "data", "replace"}};
    inst_.Open(inst_.Package(pkg));

    inst_.PrepareRun(1, 0, kBaseLabel, "C:\\MIRAL\\CORVAN\\Release1101FP9");
    ASSERT_EQ(UpgradeToTheEnd(), 1) << inst_.LogText();
    EXPECT_EQ(ReleaseText(), kFixpackLabel);
    EXPECT_EQ(ReadFile(inst_.Program() / "vweb.exe"), pkg.next["program/vweb.exe"]);
    // A plain package keeps its backups beside the files.
    EXPECT_EQ(ReadFile(inst_.Program() / "vweb0002.IIB"), pkg.base["program/vweb.exe"]);
    EXPECT_EQ(ReadFile(inst_.Data(1) / "forms" / "mail0003.IIB"), pkg.base["data/forms\\mail.ntf"]);
    EXPECT_FALSE(fs::exists(inst_.Program() / "PATCH.INI"));
    // Only the first data directory's ini takes the base version.
    EXPECT_EQ(VelorIni(1), DataIni(1) + "CFP_LP_BASE_VERSION=" + kFixpackLabel + "\r\n");
    EXPECT_EQ(VelorIni(2), DataIni(2));

    inst_.PrepareRun(2, 0, kFixpackLabel, "Release1101FP9");
    ASSERT_EQ(UpgradeToTheEnd(), 1) << inst_.LogText();
    EXPECT_EQ(ReleaseText(), kBaseLabel);
    // Each data directory got its own backup back; once all are in place
    // the backups have served and go.
    Files end = WithoutVelorIni(inst_.Files());
    for (const char* backup : {"MIRAL/DATA1/forms/mail0003.IIB", "MIRAL/DATA2/forms/mail0003.IIB",
                               "MIRAL/CORVAN/vweb0002.IIB"})
        EXPECT_EQ(end.count(backup), 0u) << backup;
    EXPECT_EQ(Differences(end, WithoutVelorIni(start_)), std::vector<std::string>{});
}

TEST_F(UpgradeDriverTest, AFailedRenamePassIsCompletedByASecondRunAndRevertedToTheStart) {
    PackageSpec pkg = SampleHotfix();
    std::string package = inst_.Package(pkg);
    inst_.Open(package);
    inst_.PrepareRun(1, 1, kBaseLabel, "C:\\MIRAL\\CORVAN\\Release1101FP9");
    {
        // The form can be neither moved into its backup nor deleted nor
        // set aside, and the user cancels.
        SyscallsRestored restore;
        platform::Sys().unlinkat = [](int dir, const char* name, int flags) {
            if (std::string_view(name) == "mail.ntf") {
                errno = EACCES;
                return -1;
            }
            return ::unlinkat(dir, name, flags);
        };
        platform::Sys().renameat = [](int from, const char* a, int to, const char* b) {
            if (std::string_view(a) == "mail.ntf") {
                errno = EACCES;
                return -1;
            }
            return ::renameat(from, a, to, b);
        };
        answer_ = platform::IDCANCEL;
        EXPECT_EQ(UpgradeToTheEnd(), 0);
    }
    // A file that cannot be kept is not replaced: the pass stops there,
    // before the rename, and the form is still installed. The temporary
    // files are gone; neither the product ini nor the patch record file
    // claims the new release while the run's journal is not complete.
    EXPECT_EQ(ReadFile(inst_.Data(1) / "forms" / "mail.ntf"), pkg.base.at("data/forms\\mail.ntf"));
    EXPECT_FALSE(fs::exists(inst_.Program() / "PATCH.INI"));
    for (std::uint32_t n = 1; n <= 5; ++n)
        EXPECT_FALSE(fs::exists(inst_.Program() / TempFileName(n))) << n;
    EXPECT_FALSE(fs::exists(inst_.Program() / "sub" / "UPTMP0002.TMP"));
    EXPECT_EQ(VelorIni(1).find(std::string("CFP_LP_CURRENT=") + kHotfixLabel), std::string::npos);
    EXPECT_TRUE(boxes_.empty());
    EXPECT_NE(inst_.LogText().find("Failed Backing up C:\\MIRAL\\DATA1\\forms\\mail.ntf to "), std::string::npos);
    EXPECT_NE(inst_.LogText().find("Failed to CreateUpgradedFiles() "), std::string::npos);

    // The failed run left its journal; the next run takes it back first,
    // to the installation as it was, the product ini included.
    EXPECT_TRUE(fs::exists(inst_.Program() / "UPVELOR.JNL" / "PLAN"));
    EXPECT_EQ(journal::RecoverInterruptedRun(), journal::Recovery::TakenBack) << inst_.LogText();
    EXPECT_EQ(Differences(inst_.Files(), start_), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(inst_.Program() / "UPVELOR.JNL"));
    EXPECT_FALSE(fs::exists(inst_.Program() / "Release1101FP9"));

    answer_ = platform::IDOK;
    inst_.PrepareRun(1, 1, kBaseLabel, "C:\\MIRAL\\CORVAN\\Release1101FP9");
    ASSERT_EQ(UpgradeToTheEnd(), 1) << inst_.LogText();
    EXPECT_FALSE(fs::exists(inst_.Program() / "UPVELOR.JNL")) << "a complete run removes its journal";
    for (const auto& [key, content] : pkg.next)
        for (const fs::path& path : inst_.HostPaths(key))
            if (key != "program/vstrings.dll") {
                EXPECT_EQ(ReadFile(path), content) << path;
            }
    EXPECT_EQ(ReleaseText(), kHotfixLabel);

    RunHotfixRevert();
    EXPECT_EQ(ReleaseText(), kBaseLabel);
    EXPECT_EQ(Differences(WithoutVelorIni(inst_.Files()), WithoutVelorIni(start_)), std::vector<std::string>{});
}

TEST_F(UpgradeDriverTest, AFixpackOverAnInstalledHotfixTakesTheHotfixOutFirst) {
    RunHotfixUpgrade(inst_.Package(SampleHotfix(), "hotfix"));

    PackageSpec fixpack;
    fixpack.kind = "fixpack";
    fixpack.newLabel = kFixpackLabel;
    fixpack.base = BaseRelease();
    fixpack.next = fixpack.base;
    fixpack.next["program/vvelor.dll"] = RandomText(310000, 60);
    fixpack.next["program/vweb.exe"] = RandomText(22000, 61);
    fixpack.files = {{"vvelor.dll", "program", "replace"}, {"vweb.exe", "program", "replace"}};
    inst_.Open(inst_.Package(fixpack, "fixpack"));

    // What identification does for a fixpack over a fix of its base.
    inst_.PrepareRun(1, 2, kHotfixLabel, "C:\\MIRAL\\CORVAN\\Release1101FP9");
    ASSERT_EQ(RestoreBaseRelease(kBaseLabel, kFixpackLabel), 1) << inst_.LogText();
    EXPECT_EQ(ReleaseText(), kBaseLabel);
    EXPECT_EQ(Differences(AtPathsOf(WithoutVelorIni(inst_.Files()), start_), WithoutVelorIni(start_)),
              std::vector<std::string>{});
    // The fixpack's backups go with the release it leaves, the base.
    gState.installedRelease = kBaseLabel;
    gState.backupDir = "C:\\MIRAL\\CORVAN\\Release1101FP9";
    ASSERT_EQ(UpgradeToTheEnd(), 1) << inst_.LogText();
    EXPECT_EQ(ReleaseText(), kFixpackLabel);
    EXPECT_EQ(ReadFile(inst_.Program() / "vvelor.dll"), fixpack.next["program/vvelor.dll"]);
    EXPECT_EQ(ReadFile(inst_.Program() / "sub" / "readme.txt"), BaseRelease()["program/sub\\readme.txt"]);

    // The hotfix it took out is no release this fixpack can revert to: its
    // revert would bring back the base's files under the hotfix's label.
    const Files atFixpack = inst_.Files();
    inst_.PrepareRun(2, 2, kFixpackLabel, "Release1101FP9HF17");
    gState.revertLabel = kHotfixLabel;
    gState.installationChanged = false;
    EXPECT_EQ(UpgradeToTheEnd(), 0);
    EXPECT_FALSE(gState.installationChanged);
    EXPECT_EQ(inst_.Files(), atFixpack);
    EXPECT_NE(inst_.LogText().find("this package reverts to " + std::string(kBaseLabel)), std::string::npos);

    inst_.PrepareRun(2, 2, kFixpackLabel, "Release1101FP9");
    gState.revertLabel = kBaseLabel;
    ASSERT_EQ(UpgradeToTheEnd(), 1) << inst_.LogText();
    EXPECT_EQ(ReleaseText(), kBaseLabel);
    EXPECT_EQ(Differences(AtPathsOf(WithoutVelorIni(inst_.Files()), start_), WithoutVelorIni(start_)),
              std::vector<std::string>{});
}

// Packages that carry no release of their own (a diagnostics-tool fix): the
// files change, the release strings and the product ini do not.
TEST_F(UpgradeDriverTest, ADiagnosticsToolFixNeitherStampsNorMovesTheIniKeys) {
    PackageSpec pkg = SampleHotfix();
    pkg.strings = {{0, "VSD 11.0.1.20 for Release 11.0.1FP9"}, {42, "VSD"}};
    inst_.Open(inst_.Package(pkg));
    inst_.PrepareRun(1, 1, kBaseLabel, "C:\\MIRAL\\CORVAN\\Release1101FP9");
    ASSERT_EQ(UpgradeToTheEnd(), 1) << inst_.LogText();
    EXPECT_EQ(ReadFile(inst_.Program() / "sub" / "readme.txt"), pkg.next["program/sub\\readme.txt"]);
    EXPECT_EQ(ReleaseText(), kBaseLabel);
    for (int d : {1, 2})
        EXPECT_EQ(VelorIni(d), DataIni(d));
    EXPECT_NE(PatchIni().find(std::string("Label001=\"") + kHotfixLabel), std::string::npos);
}

// A fixpack revert to the old base release whose revert label is that base:
// the ini labels move and the patch record goes; no file is touched and the
// carried tools stay.
TEST_F(UpgradeDriverTest, TheOldFixpackBaseRevertOnlyShiftsTheLabels) {
    PackageSpec pkg = SampleHotfix();
    pkg.kind = "fixpack";
    pkg.newLabel = kFixpackLabel;
    pkg.next["program/vstrings.dll"] = StringsDll(kFixpackLabel, {11, 0, 1, 10});
    inst_.Open(inst_.Package(pkg));
    for (int d : {1, 2})
        WriteFile(inst_.Data(d) / "VELOR.INI", DataIni(d) + "CFP_LP_CURRENT=" + kFixpackLabel + "\r\n");
    WriteFile(inst_.Program() / "PATCH.INI", "[FIXPACKS]\r\nLabel001=\"x\"\r\n");
    inst_.PrepareRun(2, 2, kFixpackLabel, "Release802FP3");
    gState.revertLabel = kBaseLabel;
    // Already at the base: RestoreBaseRelease only checks the files.
    gState.installedRelease = kBaseLabel;
    const Files before = inst_.Files();
    ASSERT_EQ(UpgradeToTheEnd(), 1) << inst_.LogText();
    EXPECT_FALSE(fs::exists(inst_.Program() / "PATCH.INI"));
    for (int d : {1, 2})
        EXPECT_EQ(VelorIni(d), DataIni(d) + "CFP_LP_CURRENT=" + kBaseLabel + "\r\nCFP_LP_PREV=" + kFixpackLabel + "\r\n");
    Files after = inst_.Files();
    for (const auto& [path, content] : before)
        if (!path.ends_with("VELOR.INI") && !path.ends_with("PATCH.INI")) {
            EXPECT_EQ(after[path], content) << path;
        }
    EXPECT_TRUE(fs::exists(gState.updateVersionPath));
}

// The runtime redistributable runs only for an upgrade, only when the
// package carries it and only when its uninstall key is absent.
TEST_F(UpgradeDriverTest, TheRedistributableRunsOnlyWhenMissingOnUpgrade) {
    PackageSpec pkg = SampleHotfix();
    pkg.files.resize(1);
    inst_.Open(inst_.Package(pkg));
    const fs::path script = inst_.Root() / "tools" / "vcredist_x64.exe";
    const fs::path marker = inst_.Root() / "vcredist.ran";
    const std::string key = "\r\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                            "{1D8E6291-B0D5-35EC-8441-6616F567A0F7}]\r\n";
    const std::string registry = ReadFile(inst_.Root() / "registry.reg");
    struct Case {
        int mode;
        bool carried, installed, runs;
    } cases[] = {
        {1, true, false, true},
        {1, true, true, false},
        {1, false, false, false},
        {2, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " carried " << c.carried << " installed " << c.installed);
        fs::remove(marker);
        fs::remove(script);
        WriteFile(inst_.Root() / "registry.reg", registry + (c.installed ? key : ""));
        if (c.carried) {
            WriteFile(script, "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\n");
            fs::permissions(script, fs::perms::owner_all);
        }
        inst_.Install(BaseRelease());
        fs::remove(inst_.Program() / "PATCH.INI");
        inst_.PrepareRun(c.mode, 1, c.mode == 1 ? kBaseLabel : kHotfixLabel, "C:\\MIRAL\\CORVAN\\Release1101FP9");
        gState.revertLabel = kBaseLabel;
        gState.vcredistPath = script.string();
        UpgradeToTheEnd();
        EXPECT_EQ(fs::exists(marker), c.runs);
        if (c.runs) {
            EXPECT_EQ(ReadFile(marker), "/q\n");
        }
    }
}

TEST_F(UpgradeDriverTest, ShiftCfpLabelsMovesCurrentToPrevious) {
    struct Case {
        const char* ini;
        const char* expected;
    } cases[] = {
        {"[Velor]\r\nCFP_LP_CURRENT=A|1\r\n", "[Velor]\r\nCFP_LP_CURRENT=Installed|2\r\nCFP_LP_PREV=A|1\r\n"},
        {"[Velor]\r\nOther=1\r\n", "[Velor]\r\nOther=1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        for (int d : {1, 2})
            WriteFile(inst_.Data(d) / "VELOR.INI", c.ini);
        gState.gpVelorData = {(inst_.Data(1)).string(), (inst_.Data(2)).string()};
        gState.giPartitions = 2;
        gState.programDir = inst_.Program().string();
        gState.installedRelease = "Installed|2";
        ShiftCfpLabels();
        for (int d : {1, 2})
            EXPECT_EQ(VelorIni(d), c.expected);
    }
}

}  // namespace
