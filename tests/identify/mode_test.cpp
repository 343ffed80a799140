/*
 * Checks that DetermineMode picks the expected run mode (upgrade, revert, refuse or stop) for a
 * package against an installed release. Each test builds releases and a package with
 * SampleInstallation, installs one release, then calls Decide. Decide opens the package, prepares
 * a run, parses the version record, trims both labels and calls DetermineMode. The table test
 * tears down and sets up the fixture itself between cases, so global installer state never carries
 * from one case to the next. Failures print the upgrade log; some cases also check a logged line
 * or the rewritten new label.
 */
#include "identify/mode.h"

#include <optional>

#include "fileops/package_access.h"
#include "tests/support/sample_installation.h"

using namespace testing_support;

namespace {

// A fix for one binary of the installation: the diagnostics tool vsd.exe
// or a custom-fixed library, with the versions the case gives.
struct VersionCase {
    // Passed to SCOPED_TRACE, so a failing expectation names its case.
    const char* name;
    const char* tag;           // "VSD" or "Custom Fix"
    const char* title;         // string 0, which carries the new version
    const char* releaseText;   // string 2 (a custom fix's targeted range)
    std::optional<std::array<std::uint16_t, 4>> installed;  // nullopt: no version resource
    std::array<std::uint16_t, 4> product;                   // vstrings.dll's product version
    // When true the STX9 environment variable is set to "1" for the case; otherwise it is unset.
    bool stx9;
    // The MODE_ constant Decide must return for this case.
    int expected;
    const char* newLabelAfter;  // what the custom fix makes of the label, or nullptr
    const char* logged;         // a line the decision logs, or nullptr
};

// Each test runs against fresh global installer state and a message-box renderer that never
// blocks.
class ModeTest : public ::testing::Test {
protected:
    // The renderer answers every box with IDOK, so a decision that shows a box returns without
    // waiting for input.
    void SetUp() override {
        ResetInstallerState();
        platform::SetMessageBoxRenderer([](std::string_view, std::string_view, unsigned) { return platform::IDOK; });
    }
    // Undoes SetUp in reverse: the default renderer comes back and resources close before the
    // state is reset, so the next SetUp starts clean.
    void TearDown() override {
        platform::SetMessageBoxRenderer(nullptr);
        platform::CloseResources();
        ResetInstallerState();
    }

    // Opens the package and runs the decision as identification does.
    int Decide(const std::string& package, int kind, std::string* newLabelOut = nullptr) {
        // The package must be open before PrepareRun and the resource lookup, which read from it.
        inst_.Open(package);
        inst_.PrepareRun(0, kind, "", "");
        // The version record sits in resource 1 of type RES_VERSION; its header carries both the
        // base and the new label.
        auto resource = FindAndLoadRes(1, RES_VERSION);
        EXPECT_TRUE(resource);
        std::string error;
        auto record = package::ParseVersionRecord(*resource, &error);
        EXPECT_TRUE(record) << error;
        // Both labels are copied out and trimmed before DetermineMode compares them with the
        // installed release.
        std::string base = record->header.baseLabel, next = record->header.newLabel;
        TrimLabel(base);
        TrimLabel(next);
        // `next` is read back after the call because a custom fix can rewrite the new label (see
        // newLabelAfter).
        int mode = DetermineMode(*record, base, next);
        if (newLabelOut)
            *newLabelOut = next;
        return mode;
    }

    // Declared before inst_, so it is constructed first and destroyed last, restoring the working
    // directory only after the installation object is gone.
    ScopedCwd cwd_{fs::temp_directory_path()};  // the runs move into the program directory
    SampleInstallation inst_;
};

// With no version, plain text is returned, so the file carries no version resource. Otherwise a
// library is built whose file and product versions are both the four given parts.
std::string VersionedBinary(std::optional<std::array<std::uint16_t, 4>> version) {
    if (!version)
        return "no version resource in this file";
    mkfix::VersionDllSpec layout;
    layout.fileVersion = layout.productVersion = *version;
    std::vector<std::uint8_t> bytes = mkfix::WriteVersionDll(layout);
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(ModeTest, VersionsOfOneBinaryCompareAsTexts) {
    const VersionCase cases[] = {
        {"9.0.1.10 sorts before 9.0.1.9", "VSD", "Diagnostics:9.0.1.10", "", std::array<std::uint16_t, 4>{9, 0, 1, 9},
         {9, 0, 1, 0}, false, MODE_REVERT, nullptr, nullptr},
        {"same version reverts", "VSD", "Diagnostics:9.0.1.12", "", std::array<std::uint16_t, 4>{9, 0, 1, 12},
         {9, 0, 1, 0}, false, MODE_REVERT, nullptr,
         "current VSD version:9.0.1.12 is the same as the new one 9.0.1.12: REVERT"},
        {"newer upgrades", "VSD", "Diagnostics:9.0.1.12", "", std::array<std::uint16_t, 4>{9, 0, 1, 11}, {9, 0, 1, 0},
         false, MODE_UPGRADE, nullptr, nullptr},
        {"other release only warns", "VSD", "Diagnostics:9.0.3.1", "", std::array<std::uint16_t, 4>{9, 0, 1, 1},
         {8, 5, 1, 0}, false, MODE_UPGRADE, nullptr,
         "new VSD version:9.0.3.1 was built for a different release. Your current release is : 8.5.1"},
        {"comma form of the new version", "VSD", "9, 0, 1, 12", "", std::array<std::uint16_t, 4>{9, 0, 1, 11},
         {9, 0, 1, 0}, false, MODE_UPGRADE, nullptr, nullptr},
        {"unparsable new version refused", "VSD", "Diagnostics:9.0.1", "", std::array<std::uint16_t, 4>{9, 0, 1, 11},
         {9, 0, 1, 0}, false, MODE_REFUSE, nullptr, nullptr},
        {"unreadable installed version refused", "VSD", "Diagnostics:9.0.1.12", "", std::nullopt, {9, 0, 1, 0}, false,
         MODE_REFUSE, nullptr, "the version of C:\\MIRAL\\CORVAN\\vsd.exe cannot be read"},

        {"custom fix: same version reverts", "Custom Fix", "Fix:8.0.1.4", "", std::array<std::uint16_t, 4>{8, 0, 1, 4},
         {8, 0, 1, 0}, false, MODE_REVERT, "Custom Fix: 8.0.1.4", nullptr},
        {"custom fix on release 8: newer upgrades", "Custom Fix", "Fix:8.0.1.5", "",
         std::array<std::uint16_t, 4>{8, 0, 1, 4}, {8, 0, 1, 0}, false, MODE_UPGRADE, "Custom fix 8.0.1.5", nullptr},
        {"custom fix on release 8: older refused", "Custom Fix", "Fix:8.0.1.3", "",
         std::array<std::uint16_t, 4>{8, 0, 1, 4}, {8, 0, 1, 0}, false, MODE_REFUSE, nullptr, nullptr},
        {"custom fix on release 8: older with STX9 upgrades", "Custom Fix", "Fix:8.0.1.3", "",
         std::array<std::uint16_t, 4>{8, 0, 1, 4}, {8, 0, 1, 0}, true, MODE_UPGRADE, nullptr, nullptr},
        {"custom fix for another major release refused", "Custom Fix", "Fix:9.0.1.5", "",
         std::array<std::uint16_t, 4>{8, 0, 1, 4}, {8, 0, 1, 0}, false, MODE_REFUSE, nullptr,
         "new Custom version:9.0.1.5 was built for a different release. Your current release is : 8.0.1"},
        {"maximum 7.0.05 on 7.0.4 upgrades", "Custom Fix", "Fix:7.0.1.1", "Fix for Maximum:7.0.05",
         std::array<std::uint16_t, 4>{7, 0, 1, 2}, {7, 0, 4, 0}, false, MODE_UPGRADE, nullptr,
         "Maximum targeted Corvan version 7.0.05 is the same or more than the current one 7.0.04"},
        {"maximum 7.0.03 on 7.0.4 refused", "Custom Fix", "Fix:7.0.1.3", "Fix for Maximum:7.0.03",
         std::array<std::uint16_t, 4>{7, 0, 1, 2}, {7, 0, 4, 0}, false, MODE_REFUSE, nullptr,
         "Maximum targeted Corvan version 7.0.03 less than 7.0.04: this custom fix doesn't apply"},
        {"minimum 7.0.05 on 7.0.4 refused", "Custom Fix", "Fix:7.0.1.3", "Fix for Minimum:7.0.05",
         std::array<std::uint16_t, 4>{7, 0, 1, 2}, {7, 0, 4, 0}, false, MODE_REFUSE, nullptr,
         "Minimum targeted version 7.0.05 more than the current one 7.0.04: this custom fix doesn't apply"},
        {"unreadable custom binary refused", "Custom Fix", "Fix:8.0.1.5", "", std::nullopt, {8, 0, 1, 0}, false,
         MODE_REFUSE, nullptr, "the version of C:\\MIRAL\\CORVAN\\vcustom.dll cannot be read"},
    };
    // Numbers the package names, case1, case2 and so on, so each case writes its own package file.
    int n = 0;
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset by hand because the fixture's SetUp and TearDown run only once around the whole
        // test, not once per case.
        TearDown();
        SetUp();
        // The variable is scoped to this iteration, so a case with stx9 true does not leak into
        // the next one.
        ScopedEnv stx9("STX9", c.stx9 ? std::optional<std::string>("1") : std::nullopt);
        // The tag decides which binary is versioned: vsd.exe for "VSD", vcustom.dll for any other
        // tag.
        const bool vsd = std::string(c.tag) == "VSD";
        const std::string binary = vsd ? "program/vsd.exe" : "program/vcustom.dll";
        PackageSpec pkg;
        pkg.base = BaseRelease();
        pkg.base["program/vstrings.dll"] = StringsDll(kBaseLabel, c.product);
        pkg.base[binary] = VersionedBinary(c.installed);
        pkg.next = pkg.base;
        pkg.next[binary] = VersionedBinary(std::array<std::uint16_t, 4>{1, 2, 3, 4});
        // substr(8) drops "program/" (8 characters), leaving vsd.exe or vcustom.dll as the file
        // name.
        pkg.files = {{binary.substr(8), "program", "replace"}};
        pkg.strings = {{STRR_HOTFIX, c.tag}, {STRR_TITLE, c.title}};
        // Tests the first character, so an empty release text leaves STRR_RELEASE_TEXT unset and
        // no targeted range applies.
        if (*c.releaseText)
            pkg.strings[STRR_RELEASE_TEXT] = c.releaseText;
        // Custom fixes name vcustom.dll as their strings file; VSD fixes leave it unset.
        if (!vsd)
            pkg.strings[STRR_STRINGS_FILE] = "vcustom.dll";
        inst_.Install(pkg.base);
        std::string newLabel;
        // Kind 1 is passed to PrepareRun for every case.
        EXPECT_EQ(Decide(inst_.Package(pkg, "case" + std::to_string(++n)), 1, &newLabel), c.expected)
            << inst_.LogText();
        // Checked only where the case expects the custom fix to rewrite the label.
        if (c.newLabelAfter) {
            EXPECT_EQ(newLabel, c.newLabelAfter);
        }
        // The whole log is searched, so the line may appear anywhere in the decision's output.
        if (c.logged) {
            EXPECT_NE(inst_.LogText().find(c.logged), std::string::npos) << inst_.LogText();
        }
    }
}

// A hotfix whose installed release text begins with the package's new
// label is there already: the run reverts it, whatever follows the label.
TEST_F(ModeTest, AnInstalledReleaseThatBeginsWithTheNewLabelReverts) {
    PackageSpec pkg;
    pkg.base = BaseRelease();
    pkg.next = pkg.base;
    pkg.next["program/sub\\readme.txt"] = "release notes, hotfix 17\n";
    pkg.files = {{"sub\\readme.txt", "program", "replace"}};
    Release installed = pkg.next;
    // The installed label has extra text after kHotfixLabel; only the beginning has to match the
    // package's new label.
    installed["program/vstrings.dll"] = StringsDll(std::string(kHotfixLabel) + " and more");
    inst_.Install(installed);
    EXPECT_EQ(Decide(inst_.Package(pkg), 1), MODE_REVERT) << inst_.LogText();
    // The installed release is kept in full, including the text after the label.
    EXPECT_EQ(gState.installedRelease, std::string(kHotfixLabel) + " and more");
}

// A plain package knows its base release by the release-strings file's
// checksum, and its own new release by the record's checksum word.
TEST_F(ModeTest, APlainPackageTellsTheReleaseByTheStringsFile) {
    // One package is decided twice, once against each release it knows.
    PackageSpec pkg;
    pkg.kind = "plain";
    pkg.base = BaseRelease();
    pkg.next = pkg.base;
    // Giving the new release its own strings file makes that file's checksum differ between base
    // and new, which is how the plain package tells them apart.
    pkg.next["program/vstrings.dll"] = StringsDll(kHotfixLabel);
    pkg.next["program/sub\\readme.txt"] = "release notes, plain fix\n";
    pkg.files = {{"sub\\readme.txt", "program", "replace"}};
    // Built once before either install, so both decisions read the same package.
    const std::string package = inst_.Package(pkg);

    inst_.Install(pkg.base);
    EXPECT_EQ(Decide(package, 0), MODE_UPGRADE) << inst_.LogText();
    // Only the installer state is reset, not the fixture, so the renderer from SetUp stays in
    // place for the second decision.
    ResetInstallerState();
    inst_.Install(pkg.next);
    // With the new release installed, the same package now reverts.
    EXPECT_EQ(Decide(package, 0), MODE_REVERT) << inst_.LogText();
}

// Without the release-strings file the run upgrades, keeping its backups in
// the runtime's backup directory; a diagnostics-tool fix reads no release
// text first, every other package cannot go on without it.
TEST_F(ModeTest, WithoutTheStringsFile) {
    // The first character of the tag separates the two cases: 'V' for the VSD fix, anything else
    // for the ordinary hotfix.
    for (const char* tag : {"VSD", "Release 11.0.1FP9 HF17"}) {
        SCOPED_TRACE(tag);
        TearDown();
        SetUp();
        PackageSpec pkg;
        pkg.base = BaseRelease();
        pkg.next = pkg.base;
        pkg.next["program/sub\\readme.txt"] = "release notes, hotfix 17\n";
        pkg.files = {{"sub\\readme.txt", "program", "replace"}};
        pkg.strings = {{STRR_HOTFIX, tag}};
        inst_.Install(pkg.base);
        const std::string package = inst_.Package(pkg, tag[0] == 'V' ? "vsd" : "hotfix");
        // Removed after installing and packaging, so only the decision sees the strings file
        // missing.
        fs::remove(inst_.Program() / "vstrings.dll");
        if (tag[0] == 'V') {
            // A VSD fix goes on without the strings file, logs that it cannot open it, and keeps
            // backups under jvm_backup in the program directory.
            EXPECT_EQ(Decide(package, 1), MODE_UPGRADE) << inst_.LogText();
            EXPECT_EQ(gState.backupDir, "C:\\MIRAL\\CORVAN\\jvm_backup");
            EXPECT_NE(inst_.LogText().find("Can't open vstrings.dll"), std::string::npos);
        } else {
            // Any other package stops, because it cannot learn the installed release.
            EXPECT_EQ(Decide(package, 1), MODE_STOP) << inst_.LogText();
        }
    }
}

}  // namespace
