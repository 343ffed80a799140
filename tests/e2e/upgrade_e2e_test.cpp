// Whole runs of real packages on the sample installation: upgrade and
// revert unattended for each kind of package, a fixpack over a hotfix, a
// failed upgrade, and the wizard walked on a terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <set>

#include "fileops/utils.h"
#include "tests/support/run_process.h"
#include "tests/support/sample_installation.h"
#include "tests/support/tmux_session.h"
#include "tests/support/tree_contents.h"
#include "tests/support/tree_snapshot.h"

using namespace testing_support;

namespace {

using Files = std::map<std::string, std::string>;

// The product ini records each revert in CFP_LP_PREV on purpose: compared
// without that line, it is back to the start.
std::string WithoutPrevLabel(std::string ini) {
    return std::regex_replace(ini, std::regex("CFP_LP_PREV=[^\r\n]*\r?\n"), "");
}

// What differs between the installation now and at the start, over the
// paths the start had (the runs' records and backups beside them are
// expected).
std::vector<std::string> Differences(const Files& now, const Files& start) {
    std::vector<std::string> out;
    for (const auto& [path, content] : start) {
        auto it = now.find(path);
        if (it == now.end())
            out.push_back("missing: " + path);
        else if (path.ends_with("VELOR.INI") ? WithoutPrevLabel(it->second) != content : it->second != content)
            out.push_back("differs: " + path + (path.ends_with(".INI") ? ", now:\n" + it->second : ""));
    }
    return out;
}

// Each path's type and mode bits, and a link's target: what the bytes of
// ContentsOf do not show.
std::map<std::string, std::string> TypesAndModes(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& [path, e] : SnapshotTree(root))
        out[path] = std::to_string(e.mode) + (e.target.empty() ? "" : " -> " + e.target);
    return out;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

mkfix::VersionDllSpec Versioned(std::array<std::uint16_t, 4> version) {
    mkfix::VersionDllSpec layout;
    layout.fileVersion = layout.productVersion = version;
    return layout;
}

std::string VersionedBinary(std::array<std::uint16_t, 4> version) {
    std::vector<std::uint8_t> bytes = mkfix::WriteVersionDll(Versioned(version));
    return std::string(bytes.begin(), bytes.end());
}

class WholeRun : public ::testing::Test {
protected:
    ProcessResult Run(const std::string& package, std::vector<std::string> args,
                      std::map<std::string, std::string> env = {}) {
        fs::create_directories(inst_->Root() / "work");
        // No run may wait: one that would is cut off and fails the test.
        return RunProcess(package, args, inst_->Root() / "work", env, {"UPVELOR_ANSWERS", "LOCKUNCHECK", "STX9"}, 120);
    }
    // A package a whole run can start: with a licence; mkfix adds the
    // build's carried tools.
    std::string Build(PackageSpec pkg, const std::string& name = "package") {
        pkg.licence = "Licence of the sample package.\n";
        return inst_->Package(pkg, name);
    }
    std::string ProgramLog() const { return ReadFile(inst_->Program() / "UPGRADE.LOG"); }
    std::string ReleaseText() {
        ProcessResult r = RunProcess(UPDATEVERSION_EXE, {inst_->Program().string(), "myversion", "read"},
                                     inst_->Root(), {}, {}, 30);
        EXPECT_EQ(r.status, 0);
        return ReadFile(inst_->Program() / "currver.txt");
    }
    // The last line of the log of the last run.
    std::string LastLogLine() const {
        std::string log = ProgramLog();
        while (!log.empty() && log.back() == '\n')
            log.pop_back();
        return log.substr(log.rfind('\n') + 1);
    }

    // A new drive C: (the old one's settings go first, so that the new one's
    // stay).
    void Fresh() {
        inst_.reset();
        inst_ = std::make_unique<SampleInstallation>();
    }

    std::unique_ptr<SampleInstallation> inst_ = std::make_unique<SampleInstallation>();
};

// ---- Each kind of package, upgraded then reverted unattended -----------------

struct KindCase {
    const char* name;
    std::function<PackageSpec()> make;
    std::vector<std::string> revertWords;
    const char* releaseAfterUpgrade;  // the release text after the upgrade
    const char* recordFile;           // the patch record file that lists the fix, or nullptr
    bool stampsIni;                   // CFP_LP_CURRENT names the new release
};

PackageSpec FixpackSpec() {
    PackageSpec pkg = SampleHotfix();
    pkg.kind = "fixpack";
    pkg.newLabel = kFixpackLabel;
    pkg.next["program/vweb.exe"] = RandomText(21000, 41);
    pkg.files.push_back({"vweb.exe", "program", "replace"});
    return pkg;
}

PackageSpec PlainSpec() {
    PackageSpec pkg = SampleHotfix();
    pkg.kind = "plain";
    pkg.next["program/vstrings.dll"] = StringsDll(kHotfixLabel);
    pkg.files.push_back({"vstrings.dll", "program", "replace"});
    return pkg;
}

// A fix of one versioned binary of the program directory.
PackageSpec OneBinaryFix(const std::string& name, std::array<std::uint16_t, 4> installed,
                         std::array<std::uint16_t, 4> next, std::map<int, std::string> strings) {
    PackageSpec pkg;
    pkg.base = BaseRelease();
    pkg.base["program/" + name] = VersionedBinary(installed);
    pkg.next = pkg.base;
    pkg.next["program/" + name] = VersionedBinary(next);
    pkg.files = {{name, "program", "replace"}};
    pkg.strings = std::move(strings);
    return pkg;
}

PackageSpec DiagnosticsToolSpec() {
    return OneBinaryFix("vsd.exe", {9, 0, 1, 11}, {9, 0, 1, 12},
                        {{STRR_HOTFIX, "VSD"}, {STRR_TITLE, "VSD fix:9.0.1.12"}});
}

PackageSpec CustomFixSpec() {
    return OneBinaryFix(
        "vcustom.dll", {11, 0, 1, 4}, {11, 0, 1, 5},
        {{STRR_HOTFIX, "Custom Fix"}, {STRR_TITLE, "Custom fix:11.0.1.5"}, {STRR_STRINGS_FILE, "vcustom.dll"}});
}

PackageSpec WebAccessSpec() {
    PackageSpec pkg;
    pkg.base = BaseRelease();
    pkg.base["data/cwa\\webmail.js"] = "web access 2.0\n";
    pkg.next = pkg.base;
    pkg.next["data/cwa\\webmail.js"] = "web access 2.1\n";
    pkg.newLabel = "Release 11.0.1FP9 CWA2.1|January 20, 2025";
    pkg.files = {{"cwa\\webmail.js", "data", "replace"}};
    pkg.strings = {{STRR_HOTFIX, "CWA"}, {STRR_NEW_LABEL, "Release 11.0.1FP9 CWA2.1|January 20, 2025"}};
    return pkg;
}

TEST_F(WholeRun, EachKindUpgradesAndRevertsUnattended) {
    const KindCase cases[] = {
        {"hotfix", SampleHotfix, {"nouser", "revert", "Release", "11.0.1FP9"}, kHotfixLabel, "PATCH.INI", true},
        {"fixpack", FixpackSpec, {"nouser", "revert", "Release", "11.0.1FP9"}, kFixpackLabel, "PATCH.INI", true},
        {"plain", PlainSpec, {"nouser"}, kHotfixLabel, nullptr, false},
        {"diagnostics tool", DiagnosticsToolSpec, {"nouser", "revert", "Release", "11.0.1FP9"}, kBaseLabel, nullptr,
         false},
        {"custom fix", CustomFixSpec, {"nouser", "revert", "Release", "11.0.1FP9"}, kBaseLabel, nullptr, false},
        {"web access", WebAccessSpec, {"nouser", "revert", "Release", "11.0.1FP9"}, kBaseLabel, "CWA.INI", false},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        PackageSpec pkg = c.make();
        inst_->Install(pkg.base);
        const std::string package = Build(pkg);
        const Files start = inst_->Files();

        ProcessResult up = Run(package, {"nouser"});
        ASSERT_EQ(up.status, EXIT_DONE) << up.err << ProgramLog();
        EXPECT_EQ(LastLogLine(), "Exit status 0: done.");
        EXPECT_NE(ProgramLog().find("Velor has been successfully upgraded."), std::string::npos) << ProgramLog();
        EXPECT_EQ(ReleaseText(), c.releaseAfterUpgrade);
        // The release-strings file is stamped with the new release instead.
        for (const auto& [key, content] : pkg.next) {
            for (const fs::path& path : inst_->HostPaths(key)) {
                if (key != "program/vstrings.dll" || c.recordFile == nullptr) {
                    EXPECT_TRUE(ReadFile(path) == content) << path;
                }
            }
        }
        if (c.recordFile) {
            EXPECT_NE(ReadFile(inst_->Program() / c.recordFile).find(LabelName(pkg.newLabel)), std::string::npos);
        }
        if (c.stampsIni) {
            EXPECT_NE(ReadFile(inst_->Data(1) / "VELOR.INI").find("CFP_LP_CURRENT=" + pkg.newLabel),
                      std::string::npos)
                << ReadFile(inst_->Data(1) / "VELOR.INI");
        }

        ProcessResult down = Run(package, c.revertWords);
        ASSERT_EQ(down.status, EXIT_DONE) << down.err << ProgramLog();
        EXPECT_NE(ProgramLog().find("Velor has been successfully reverted."), std::string::npos) << ProgramLog();
        EXPECT_EQ(ReleaseText(), kBaseLabel);
        fs::remove(inst_->Program() / "currver.txt");
        EXPECT_EQ(Joined(Differences(inst_->Files(), start)), "");
    }
}

// ---- Every component, from a manifest that names no tools --------------------

TEST_F(WholeRun, EveryComponentUpgradesAndRevertsByteForByte) {
    const fs::path program = inst_->Program();
    PackageSpec pkg = FixpackSpec();
    inst_->Install(pkg.base);
    WriteContents(program / "hts", ComponentFiles("old server", 30));
    WriteContents(program / "hts", {{"bin/htsd", "old server binary+x"}});
    WriteContents(program / "osgi" / "shared" / "eclipse" / "plugins", ComponentFiles("old plug-in", 25));
    for (int d : {1, 2}) {
        WriteContents(inst_->Data(d) / "corvan" / "html" / "ckeditor", ComponentFiles("old editor", 15));
        WriteContents(inst_->Data(d) / "corvan" / "js" / "dojo-1.10.0", ComponentFiles("old dojo", 12));
        WriteContents(inst_->Data(d) / "corvan" / "template" / "dojo-1.10.0", {{"page.html", "old page"}});
    }
    WriteContents(program / "jvm", GoldRuntime());
    WriteFile(program / "jvm" / "lib" / "security" / "java.pol", "the administrator's policy\n");
    const TreeContents start = ContentsOf(inst_->Root() / "C");
    const auto runtimeModes = TypesAndModes(program / "jvm");
    const Files startFiles = inst_->Files();

    TreeContents hts = ComponentFiles("new server", 20), dojo = ComponentFiles("new dojo", 10);
    hts["bin/htsd"] = "new server binary+x";
    dojo["template/page.html"] = "new page";
    TreeContents patched = GoldRuntime();
    patched["lib/modules/m1/c1.class"] += "patched";
    patched.erase("lib/modules/m2/c2.class");
    patched["lib/modules/m7/fix.class"] = "added by the fix";
    pkg.components = {
        {"hts\\htswindows.zip", "program", "hts", hts, {}},
        {"osgi\\shared\\eclipse\\plugins\\osgi_plugins.cab", "program", "osgi", ComponentFiles("new plug-in", 30), {}},
        {"corvan\\html\\ckeditor\\ckeditor.cab", "data", "ckeditor", ComponentFiles("new editor", 9), {}},
        {"corvan\\js\\dojo-1.16.4\\cvn-dojo.cab", "data", "dojo", dojo, {}},
        {"jvm_patch.diff", "program", "jvm", patched, GoldRuntime()},
    };
    const std::string package = Build(pkg);
    const fs::path trees = inst_->Root() / "src-package";

    ProcessResult up = Run(package, {"nouser"});
    ASSERT_EQ(up.status, EXIT_DONE) << up.err << ProgramLog();
    EXPECT_EQ(ProgramLog().find("JVM was not upgraded"), std::string::npos) << ProgramLog();
    EXPECT_EQ(ContentsOf(program / "hts"), ContentsOf(trees / "component0")) << ProgramLog();
    EXPECT_EQ(ContentsOf(program / "osgi" / "shared" / "eclipse" / "plugins"), ContentsOf(trees / "component1"));
    for (int d : {1, 2}) {
        EXPECT_EQ(ContentsOf(inst_->Data(d) / "corvan" / "html" / "ckeditor"), ContentsOf(trees / "component2"));
        TreeContents js = ContentsOf(trees / "component3"), templ = ContentsOf(trees / "component3" / "template");
        for (auto it = js.begin(); it != js.end();)
            it = it->first.starts_with("template") ? js.erase(it) : std::next(it);
        EXPECT_EQ(ContentsOf(inst_->Data(d) / "corvan" / "js" / "dojo-1.16.4"), js);
        EXPECT_EQ(ContentsOf(inst_->Data(d) / "corvan" / "template" / "dojo-1.16.4"), templ);
        EXPECT_FALSE(fs::exists(inst_->Data(d) / "corvan" / "js" / "dojo-1.10.0"));
    }
    TreeContents runtime = ContentsOf(trees / "component4");
    runtime["lib/security/java.pol"] = "the administrator's policy\n";
    EXPECT_EQ(ContentsOf(program / "jvm"), runtime);
    EXPECT_EQ(TypesAndModes(program / "jvm"), TypesAndModes(trees / "component4"));

    ProcessResult down = Run(package, {"nouser", "revert", "Release", "11.0.1FP9"});
    ASSERT_EQ(down.status, EXIT_DONE) << down.err << ProgramLog();
    fs::remove(program / "currver.txt");
    EXPECT_EQ(Joined(Differences(inst_->Files(), startFiles)), "");
    // Every directory and file the installation had, and nothing more in
    // the components' directories.
    const TreeContents now = ContentsOf(inst_->Root() / "C");
    for (const char* dir : {"MIRAL/CORVAN/hts", "MIRAL/CORVAN/osgi", "MIRAL/CORVAN/jvm", "MIRAL/DATA1/corvan",
                            "MIRAL/DATA2/corvan"}) {
        SCOPED_TRACE(dir);
        TreeContents was, is;
        for (const auto& [key, content] : start)
            if (key.starts_with(dir))
                was[key] = content;
        for (const auto& [key, content] : now)
            if (key.starts_with(dir))
                is[key] = content;
        EXPECT_EQ(is, was);
    }
    for (const char* litter : {"JVMTool.jar", "java.pol.tmp", "jvm_patched", "jvm_old", "GOLD_JVM.bak"})
        EXPECT_FALSE(fs::exists(program / litter)) << litter;
    EXPECT_EQ(TypesAndModes(program / "jvm"), runtimeModes);
}

TEST_F(WholeRun, AComponentLeftAsItWasEndsTheRunWithAWarningAndStatusTwo) {
    const fs::path program = inst_->Program();
    PackageSpec pkg = FixpackSpec();
    inst_->Install(pkg.base);
    // The runtime installed is not the one the diff was made for: it is
    // backed up, and left as it was.
    TreeContents installed = GoldRuntime();
    installed["lib/modules/m1/c1.class"] = "patched by someone else";
    WriteContents(program / "jvm", installed);
    const TreeContents runtimeBefore = ContentsOf(program / "jvm");
    TreeContents patched = GoldRuntime();
    patched["lib/modules/m1/c1.class"] += "patched";
    pkg.components = {{"jvm_patch.diff", "program", "jvm", patched, GoldRuntime()}};
    const std::string package = Build(pkg);

    ProcessResult up = Run(package, {"nouser"});
    EXPECT_EQ(up.status, EXIT_FAILED_AFTER_CHANGE) << up.err << ProgramLog();
    const std::string log = ProgramLog();
    EXPECT_NE(log.find("WARNING: JVM was not upgraded. Please, see UPGRADE.log and jvmpatcher.log for details."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Velor has been successfully upgraded."), std::string::npos);
    EXPECT_TRUE(LastLogLine().starts_with("Exit status 2: ")) << LastLogLine();
    EXPECT_EQ(TreeDifferences(ContentsOf(program / "jvm"), runtimeBefore), "");
    EXPECT_FALSE(fs::exists(program / "jvm_patched"));
    // The files of the fixpack are in place all the same.
    EXPECT_EQ(ReadFile(program / "vweb.exe"), pkg.next["program/vweb.exe"]);
}

// A component that cannot be backed up stops the run before it changes:
// the run fails with a warning naming it, leaves no patched runtime behind
// and claims no new release, so that the same package run again takes the
// failed run back and upgrades, rather than reverting.
TEST_F(WholeRun, AComponentThatCannotBeBackedUpStopsTheRunAndTheSamePackageRetries) {
    const fs::path program = inst_->Program();
    PackageSpec pkg = FixpackSpec();
    inst_->Install(pkg.base);
    WriteContents(program / "jvm", GoldRuntime());
    TreeContents patched = GoldRuntime();
    patched["lib/modules/m1/c1.class"] += "patched";
    pkg.components = {{"jvm_patch.diff", "program", "jvm", patched, GoldRuntime()}};
    // The carried archiver cannot pack the runtime while FAIL_JVM_BACKUP is set.
    pkg.tools["cabarc"] = "#!/bin/sh\ncase \"$*\" in *'jvm\\*'*) [ -n \"$FAIL_JVM_BACKUP\" ] && exit 1;; esac\nexec '" +
                          std::string(CABARC_EXE) + "' \"$@\"\n";
    const std::string package = Build(pkg);
    const std::string release = ReleaseText();

    ProcessResult up = Run(package, {"nouser"}, {{"FAIL_JVM_BACKUP", "1"}});
    EXPECT_EQ(up.status, EXIT_FAILED_AFTER_CHANGE) << up.err << ProgramLog();
    EXPECT_NE(up.err.find("WARNING: Java runtime not upgraded: its backup could not be made."), std::string::npos)
        << up.err;
    EXPECT_EQ(ProgramLog().find("Congratulations"), std::string::npos) << ProgramLog();
    EXPECT_EQ(ProgramLog().find("Applying patch..."), std::string::npos) << ProgramLog();
    EXPECT_FALSE(fs::exists(program / "jvm_patched"));
    EXPECT_EQ(TreeDifferences(ContentsOf(program / "jvm"), ContentsOf(inst_->Root() / "src-package" / "component0-base")),
              "");
    EXPECT_EQ(ReleaseText(), release);
    for (int d : {1, 2})
        EXPECT_EQ(ReadFile(inst_->Data(d) / "VELOR.INI").find("CFP_LP_CURRENT"), std::string::npos);

    ProcessResult again = Run(package, {"nouser"});
    ASSERT_EQ(again.status, EXIT_DONE) << again.err << ProgramLog();
    EXPECT_NE(again.err.find("taken back"), std::string::npos) << again.err;
    EXPECT_EQ(ContentsOf(program / "jvm"), ContentsOf(inst_->Root() / "src-package" / "component0"));
    EXPECT_EQ(ReadFile(program / "vweb.exe"), pkg.next["program/vweb.exe"]);
    EXPECT_NE(ReleaseText(), release);

    // And its revert gives the runtime and the files back as they were.
    ProcessResult down = Run(package, {"nouser", "revert", "Release", "11.0.1FP9"});
    ASSERT_EQ(down.status, EXIT_DONE) << down.err << ProgramLog();
    EXPECT_EQ(TreeDifferences(ContentsOf(program / "jvm"), ContentsOf(inst_->Root() / "src-package" / "component0-base")),
              "");
    EXPECT_EQ(ReadFile(program / "vweb.exe"), pkg.base["program/vweb.exe"]);
}

// ---- A fixpack over an installed hotfix, then back to each release -----------

TEST_F(WholeRun, AFixpackTakesAHotfixOutFirstAndRevertsToEachOfferedRelease) {
    PackageSpec hotfix = SampleHotfix();
    PackageSpec fixpack = FixpackSpec();
    fixpack.releases = {{kHotfixLabel, hotfix.next}};
    inst_->Install(hotfix.base);
    const Files start = inst_->Files();
    const std::string hotfixPackage = Build(hotfix, "hotfix");
    const std::string fixpackPackage = Build(fixpack, "fixpack");

    ProcessResult r = Run(hotfixPackage, {"nouser"});
    ASSERT_EQ(r.status, EXIT_DONE) << r.err << ProgramLog();

    // Asked to revert a fixpack that is not installed, an unattended run
    // stops and leaves the hotfix as it is.
    const Files atHotfix = inst_->Files();
    r = Run(fixpackPackage, {"nouser", "revert", "Release", "11.0.1FP9"});
    EXPECT_EQ(r.status, EXIT_STOPPED) << r.err << ProgramLog();
    EXPECT_NE(ProgramLog().find("is left installed, not taken back to"), std::string::npos) << ProgramLog();
    const Files now = inst_->Files();
    for (const auto& [path, content] : atHotfix) {
        if (!path.ends_with("UPGRADE.LOG") && !path.ends_with("currver.txt")) {
            EXPECT_TRUE(now.count(path) && now.at(path) == content) << path;
        }
    }

    r = Run(fixpackPackage, {"nouser"});
    ASSERT_EQ(r.status, EXIT_DONE) << r.err << ProgramLog();
    EXPECT_EQ(ReleaseText(), kFixpackLabel);
    EXPECT_NE(ProgramLog().find("Verified " + std::string(kBaseLabel) + "."), std::string::npos) << ProgramLog();

    // Back to the base release, the one release offered: the hotfix was
    // taken out before the fixpack went in, so nothing can put it back.
    r = Run(fixpackPackage, {"nouser", "revert", "Release", "11.0.1FP9|June"});
    const std::string log = ProgramLog();
    const std::string lastRun = log.substr(log.rfind("DetermineMode: destination version"));
    EXPECT_NE(lastRun.find("gpcanFixLabels[i] : " + std::string(kBaseLabel) + " \n"), std::string::npos) << lastRun;
    EXPECT_EQ(lastRun.find("gpcanFixLabels[i] : " + std::string(kHotfixLabel)), std::string::npos) << lastRun;
    ASSERT_EQ(r.status, EXIT_DONE) << r.err << ProgramLog();
    EXPECT_EQ(ReleaseText(), kBaseLabel);
    fs::remove(inst_->Program() / "currver.txt");
    EXPECT_EQ(Joined(Differences(inst_->Files(), start)), "");
}

// ---- What no unattended run may do: wait, or report a failure as success -----

TEST_F(WholeRun, AnUnattendedRunThatCannotGoOnEndsNonZeroWithoutWaiting) {
    PackageSpec pkg = SampleHotfix();
    inst_->Install(pkg.base);
    const std::string package = Build(pkg);
    const Files start = inst_->Files();

    // A revert of a hotfix that is not installed: nothing to do, and no one
    // to ask whether to upgrade instead.
    ProcessResult r = Run(package, {"nouser", "revert", "Release", "11.0.1FP9"});
    EXPECT_EQ(r.status, EXIT_STOPPED) << r.err << ProgramLog();
    EXPECT_NE(ProgramLog().find("You need to upgrade to Release 11.0.1FP9 HF17|December 18, 2024 before reverting."),
              std::string::npos)
        << ProgramLog();
    EXPECT_EQ(LastLogLine(), "Exit status 1: stopped before anything in the installation changed.");
    EXPECT_EQ(Joined(Differences(inst_->Files(), start)), "");

    // An installation at a release the package does not know.
    WriteFile(inst_->Program() / "vstrings.dll", StringsDll("Release 10.0.1|May 01, 2020"));
    r = Run(package, {"nouser"});
    EXPECT_EQ(r.status, EXIT_STOPPED) << r.err << ProgramLog();
    EXPECT_NE(ProgramLog().find("Unable to identify release."), std::string::npos) << ProgramLog();

    // A patched file that is not the base the delta was made for.
    inst_->Install(pkg.base);
    WriteFile(inst_->Program() / "vvelor.dll", "changed by hand");
    r = Run(package, {"nouser"});
    EXPECT_EQ(r.status, EXIT_STOPPED) << r.err << ProgramLog();
    EXPECT_NE(ProgramLog().find("Unable to verify release."), std::string::npos) << ProgramLog();
}

// A data directory's file that can be neither deleted nor renamed, with
// the retry box answered Cancel: the upgrade fails part-way, says so, and
// ends with the status that says the installation was changed.
TEST_F(WholeRun, AnUpgradeThatFailsPartWayEndsWithStatusTwo) {
    PackageSpec pkg = SampleHotfix();
    inst_->Install(pkg.base);
    const std::string package = Build(pkg);
    const fs::path stuck = inst_->Data(2) / "forms" / "mail.ntf";
    const bool immutable = std::system(("chattr +i '" + stuck.string() + "' 2>/dev/null").c_str()) == 0;
    if (!immutable) {
        if (geteuid() == 0)
            GTEST_SKIP() << "this file system does not keep the immutable flag";
        fs::permissions(stuck.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    }
    ProcessResult r = Run(package, {"nouser"}, {{"UPVELOR_ANSWERS", "cancel,cancel,cancel,cancel"}});
    if (immutable)
        std::system(("chattr -i '" + stuck.string() + "'").c_str());
    else
        fs::permissions(stuck.parent_path(), fs::perms::owner_all);
    EXPECT_EQ(r.status, EXIT_FAILED_AFTER_CHANGE) << r.err << ProgramLog();
    const std::string log = ProgramLog();
    EXPECT_NE(log.find("Failed to upgrade Velor.  See the file UPGRADE.LOG for more information."), std::string::npos)
        << log;
    EXPECT_NE(log.find("The backups of the replaced files are kept: run the installer again, or revert."),
              std::string::npos)
        << log;
    EXPECT_EQ(LastLogLine(),
              "Exit status 2: failed after the installation was changed; the backups are kept: revert, or run the "
              "installer again.");
}

// ---- Installations less tidy than the sample ----------------------------------

// Each row makes the installation untidy in one way, runs the hotfix up and
// back down, and checks that every target kept and got back its own file.
TEST_F(WholeRun, EveryTargetKeepsItsOwnBackupAndTheRevertGivesTheStartBack) {
    struct Case {
        const char* name;
        std::function<void(PackageSpec&)> package;             // what the hotfix holds
        std::function<void(SampleInstallation&)> installation;  // what differs on disk
        std::function<void(SampleInstallation&)> afterUpgrade;  // checks
    };
    const auto asIs = [](auto&) {};
    const Case cases[] = {
        {"two data directories whose replaced files differ", asIs,
         [](SampleInstallation& inst) {
             WriteFile(inst.Data(2) / "forms" / "mail.ntf", "the second data directory's own form\n");
         },
         [](SampleInstallation& inst) {
             EXPECT_EQ(ReadFile(inst.Data(2) / "Release1101FP9" / "mail0004.IIB"),
                       "the second data directory's own form\n");
         }},
        {"a file the hotfix removes from both data directories",
         [](PackageSpec& pkg) {
             pkg.base["data/forms\\old.ntf"] = "an old form\n";
             pkg.next = pkg.base;
             pkg.next["data/forms\\mail.ntf"] = "new form of hotfix 17\n";
             pkg.next.erase("data/forms\\old.ntf");
             pkg.files = {{"forms\\mail.ntf", "data", "replace"}, {"forms\\old.ntf", "data", "remove"}};
         },
         asIs,
         [](SampleInstallation& inst) {
             for (int d : {1, 2})
                 EXPECT_FALSE(fs::exists(inst.Data(d) / "forms" / "old.ntf")) << d;
         }},
        {"files and a directory the hotfix adds",
         [](PackageSpec& pkg) {
             pkg.next["program/added\\new.dll"] = "a library the hotfix adds\n";
             pkg.next["data/forms\\added.ntf"] = "a form the hotfix adds\n";
             pkg.next["program/locale\\zh_TW\\LC_MESSAGES\\new.mo"] = "messages the hotfix adds\n";
             pkg.next["data/help\\zh_TW\\index.html"] = "help the hotfix adds\n";
             pkg.files.push_back({"added\\new.dll", "program", "replace"});
             pkg.files.push_back({"forms\\added.ntf", "data", "replace"});
             pkg.files.push_back({"locale\\zh_TW\\LC_MESSAGES\\new.mo", "program", "replace"});
             pkg.files.push_back({"help\\zh_TW\\index.html", "data", "replace"});
         },
         asIs,
         [](SampleInstallation& inst) {
             EXPECT_EQ(ReadFile(inst.Program() / "added" / "new.dll"), "a library the hotfix adds\n");
             EXPECT_EQ(ReadFile(inst.Data(2) / "forms" / "added.ntf"), "a form the hotfix adds\n");
             EXPECT_EQ(ReadFile(inst.Program() / "locale" / "zh_TW" / "LC_MESSAGES" / "new.mo"),
                       "messages the hotfix adds\n");
             EXPECT_EQ(ReadFile(inst.Data(1) / "help" / "zh_TW" / "index.html"), "help the hotfix adds\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        PackageSpec pkg = SampleHotfix();
        c.package(pkg);
        inst_->Install(pkg.base);
        c.installation(*inst_);
        const std::string package = Build(pkg);
        const Files start = inst_->Files();

        ProcessResult up = Run(package, {"nouser"});
        ASSERT_EQ(up.status, EXIT_DONE) << up.err << ProgramLog();
        c.afterUpgrade(*inst_);

        ProcessResult down = Run(package, {"nouser", "revert", "Release", "11.0.1FP9"});
        ASSERT_EQ(down.status, EXIT_DONE) << down.err << ProgramLog();
        // A backup directory still holding backups is removed with them at
        // the end, not reported as a failure on the way.
        EXPECT_EQ(ProgramLog().find("could not be removed"), std::string::npos) << ProgramLog();
        fs::remove(inst_->Program() / "currver.txt");
        EXPECT_EQ(Joined(Differences(inst_->Files(), start)), "");
        // Nothing the hotfix added, nor a directory it made, stays.
        for (const auto& [path, content] : inst_->Files())
            if (!start.count(path) && !path.ends_with(".LOG") && !path.ends_with("PATCH.INI"))
                ADD_FAILURE() << "left after the revert: " << path;
        for (const fs::path& made : {inst_->Program() / "added", inst_->Program() / "locale",
                                     inst_->Data(1) / "help", inst_->Data(2) / "help"})
            EXPECT_FALSE(fs::exists(made)) << made;
    }
}

// Each kind of patch payload, in the program directory and in both data
// directories, up and back down byte for byte; `extract` shows which kind
// the package carries.
TEST_F(WholeRun, EachPatchPayloadUpgradesAndRevertsByteForByte) {
    for (const char* kind : {"blocks", "zstd-delta"}) {
        SCOPED_TRACE(kind);
        Fresh();
        PackageSpec pkg = SampleHotfix();
        // Halves swapped, as a recompressed archive moves its bytes.
        const std::string form = RandomText(50000, 60);
        pkg.base["data/forms\\big.ntf"] = form;
        pkg.next["data/forms\\big.ntf"] = form.substr(25000) + form.substr(0, 25000);
        pkg.files[0].payload = kind;
        pkg.files.push_back({"forms\\big.ntf", "data", "patch", kind});
        inst_->Install(pkg.base);
        const std::string package = Build(pkg);
        const Files start = inst_->Files();

        const fs::path out = inst_->Root() / "extracted";
        fs::create_directories(out);
        ASSERT_EQ(Run(package, {"extract", out.string()}).status, 0);
        const std::string delta = ReadFile(out / "vvelor.dll.delta");
        EXPECT_EQ(delta.starts_with("\x28\xB5\x2F\xFD"), std::string(kind) == "zstd-delta");
        fs::remove_all(out);

        ProcessResult up = Run(package, {"nouser"});
        ASSERT_EQ(up.status, EXIT_DONE) << up.err << ProgramLog();
        for (const auto& [key, content] : pkg.next)
            for (const fs::path& path : inst_->HostPaths(key))
                if (key != "program/vstrings.dll") {
                    EXPECT_TRUE(ReadFile(path) == content) << path;
                }
        ProcessResult down = Run(package, {"nouser", "revert", "Release", "11.0.1FP9"});
        ASSERT_EQ(down.status, EXIT_DONE) << down.err << ProgramLog();
        fs::remove(inst_->Program() / "currver.txt");
        EXPECT_EQ(Joined(Differences(inst_->Files(), start)), "");
    }
}

// A zstd delta is reverted from its backup alone: with that backup damaged
// or gone, a forced revert leaves the new file in place, says so and ends
// with status 2; it never installs what it cannot check.
TEST_F(WholeRun, AZstdDeltaWithoutItsBackupIsNotRevertedAndTheRunSaysSo) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        const char* log;
    };
    const Case cases[] = {
        {"a damaged backup",
         [](const fs::path& backup) {
             std::string bytes = ReadFile(backup);
             bytes[100] ^= 1;
             WriteFile(backup, bytes);
         },
         "RevertFile: the backup is not the base file of this entry"},
        {"no backup", [](const fs::path& backup) { fs::remove(backup); }, "cannot be reverted: its backup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        PackageSpec pkg = SampleHotfix();
        pkg.files[0].payload = "zstd-delta";
        inst_->Install(pkg.base);
        const std::string package = Build(pkg);
        ASSERT_EQ(Run(package, {"nouser"}).status, EXIT_DONE) << ProgramLog();
        const fs::path backup = inst_->Program() / "Release1101FP9" / "vvelor0001.IIB";
        ASSERT_TRUE(fs::exists(backup));
        c.spoil(backup);

        ProcessResult down = Run(package, {"nouser", "force", "revert", "Release", "11.0.1FP9"});
        EXPECT_EQ(down.status, EXIT_FAILED_AFTER_CHANGE) << down.err << ProgramLog();
        EXPECT_NE(down.err.find("vvelor.dll not reverted"), std::string::npos) << down.err;
        EXPECT_NE(ProgramLog().find(c.log), std::string::npos) << ProgramLog();
        EXPECT_TRUE(ReadFile(inst_->Program() / "vvelor.dll") == pkg.next["program/vvelor.dll"]);
    }
}

// Two hotfixes on one base whose files share a stem and an entry number in
// different directories: their base versions share a backup name, and
// neither may take the other's place.
TEST_F(WholeRun, TwoFixesOnOneBaseKeepTheirOwnBackupsOfFilesThatShareAName) {
    PackageSpec a = SampleHotfix();
    a.base["program/doc\\readme.txt"] = "the documentation's notes, base\n";
    a.next = a.base;
    a.next["program/sub\\readme.txt"] = "release notes, hotfix 17\n";
    a.files = {{"sub\\readme.txt", "program", "replace"}};
    PackageSpec b = a;
    b.newLabel = "Release 11.0.1FP9 HF18|January 15, 2025";
    b.next = b.base;
    b.next["program/doc\\readme.txt"] = "the documentation's notes, hotfix 18\n";
    b.files = {{"doc\\readme.txt", "program", "replace"}};
    inst_->Install(a.base);
    const std::string first = Build(a, "hf17"), second = Build(b, "hf18");
    const Files start = inst_->Files();

    ASSERT_EQ(Run(first, {"nouser"}).status, EXIT_DONE) << ProgramLog();
    // The second takes the first out, then installs itself.
    ProcessResult up = Run(second, {"nouser"});
    ASSERT_EQ(up.status, EXIT_DONE) << up.err << ProgramLog();
    EXPECT_EQ(ReadFile(inst_->Program() / "sub" / "readme.txt"), a.base["program/sub\\readme.txt"]);
    EXPECT_EQ(ReadFile(inst_->Program() / "doc" / "readme.txt"), b.next["program/doc\\readme.txt"]);

    ProcessResult down = Run(second, {"nouser", "revert", "Release", "11.0.1FP9"});
    ASSERT_EQ(down.status, EXIT_DONE) << down.err << ProgramLog();
    fs::remove(inst_->Program() / "currver.txt");
    EXPECT_EQ(Joined(Differences(inst_->Files(), start)), "") << ProgramLog();
}

// A fixpack installed over a hotfix first takes the hotfix out: a data
// file the hotfix removed goes back into each data directory, each from its
// own backup, not into the program directory.
TEST_F(WholeRun, AFixpackOverAHotfixThatRemovedADataFilePutsItBackWhereItLay) {
    PackageSpec hotfix = SampleHotfix();
    hotfix.base["data/forms\\old.ntf"] = "a form the hotfix removes\n";
    hotfix.next = hotfix.base;
    hotfix.next.erase("data/forms\\old.ntf");
    hotfix.files = {{"forms\\old.ntf", "data", "remove"}};
    PackageSpec fixpack = hotfix;
    fixpack.kind = "fixpack";
    fixpack.newLabel = kFixpackLabel;
    fixpack.next = fixpack.base;
    fixpack.next["program/vweb.exe"] = RandomText(21000, 41);
    fixpack.files = {{"vweb.exe", "program", "replace"}};
    inst_->Install(hotfix.base);
    WriteFile(inst_->Data(2) / "forms" / "old.ntf", "the second data directory's own old form\n");
    const std::string hf = Build(hotfix, "hf17"), fp = Build(fixpack, "fp10");
    const Files start = inst_->Files();

    ASSERT_EQ(Run(hf, {"nouser"}).status, EXIT_DONE) << ProgramLog();
    ProcessResult up = Run(fp, {"nouser"});
    ASSERT_EQ(up.status, EXIT_DONE) << up.err << ProgramLog();
    EXPECT_EQ(ReadFile(inst_->Data(1) / "forms" / "old.ntf"), hotfix.base["data/forms\\old.ntf"]);
    EXPECT_EQ(ReadFile(inst_->Data(2) / "forms" / "old.ntf"), "the second data directory's own old form\n");
    EXPECT_FALSE(fs::exists(inst_->Program() / "forms" / "old.ntf"));

    ProcessResult down = Run(fp, {"nouser", "revert", "Release", "11.0.1FP9"});
    ASSERT_EQ(down.status, EXIT_DONE) << down.err << ProgramLog();
    fs::remove(inst_->Program() / "currver.txt");
    EXPECT_EQ(Joined(Differences(inst_->Files(), start)), "");
}

TEST_F(WholeRun, APatchedFileThatIsNeitherVersionInOneDataDirectoryStopsBeforeAnyChange) {
    PackageSpec pkg = SampleHotfix();
    pkg.base["data/forms\\mail.ntf"] = RandomText(5000, 70);
    pkg.next = pkg.base;
    pkg.next["data/forms\\mail.ntf"].replace(100, 5, "HF17!");
    pkg.files = {{"forms\\mail.ntf", "data", "patch"}};
    inst_->Install(pkg.base);
    WriteFile(inst_->Data(2) / "forms" / "mail.ntf", "edited by the administrator\n");
    const std::string package = Build(pkg);
    const Files start = inst_->Files();

    ProcessResult up = Run(package, {"nouser"});
    EXPECT_EQ(up.status, EXIT_STOPPED) << up.err << ProgramLog();
    EXPECT_NE(ProgramLog().find("C:\\MIRAL\\DATA2\\forms\\mail.ntf is neither the version this package replaces "
                                "nor the one it installs."),
              std::string::npos)
        << ProgramLog();
    EXPECT_EQ(Joined(Differences(inst_->Files(), start)), "");

    // With force the administrator's file stays as it is, and the run says so.
    ProcessResult forced = Run(package, {"nouser", "force"});
    EXPECT_EQ(forced.status, EXIT_FAILED_AFTER_CHANGE) << forced.err << ProgramLog();
    EXPECT_NE(forced.err.find("WARNING: C:\\MIRAL\\DATA2\\forms\\mail.ntf not upgraded"), std::string::npos)
        << forced.err;
    EXPECT_EQ(ReadFile(inst_->Data(2) / "forms" / "mail.ntf"), "edited by the administrator\n");
    EXPECT_EQ(ReadFile(inst_->Data(1) / "forms" / "mail.ntf"), pkg.next["data/forms\\mail.ntf"]);
}

TEST_F(WholeRun, ARecordThatCannotBeWrittenIsNoSuccess) {
    PackageSpec pkg = SampleHotfix();
    inst_->Install(pkg.base);
    const std::string package = Build(pkg);
    fs::create_directories(inst_->Program() / "PATCH.INI");  // not a file: it cannot be written

    ProcessResult up = Run(package, {"nouser"});
    EXPECT_EQ(up.status, EXIT_FAILED_AFTER_CHANGE) << up.err << ProgramLog();
    EXPECT_NE(up.err.find("WARNING: PATCH.INI not written"), std::string::npos) << up.err;
    EXPECT_EQ(ProgramLog().find("Velor has been successfully upgraded."), std::string::npos);
    EXPECT_EQ(LastLogLine().rfind("Exit status 2:", 0), 0u) << LastLogLine();
}

// A patch record left by an earlier compromise names paths outside the
// installation: each such entry is refused and logged, and the revert,
// which knows its own files and backups from the package, gives the start
// back and touches nothing outside.
TEST_F(WholeRun, ARecordNamingPathsOutsideTheInstallationLeadsNoRevertOutside) {
    PackageSpec pkg = FixpackSpec();
    inst_->Install(pkg.base);
    const Files start = inst_->Files();
    const std::string package = Build(pkg, "fixpack");
    ASSERT_EQ(Run(package, {"nouser"}).status, EXIT_DONE) << ProgramLog();
    const fs::path drive = inst_->Root() / "C";
    WriteFile(drive / "victim.txt", "someone else's\n");
    WriteFile(drive / "secret.txt", "root only\n");
    std::string record = ReadFile(inst_->Program() / "PATCH.INI");
    const std::size_t at = record.find("[\"" + std::string(kBaseLabel) + "\"]");
    ASSERT_NE(at, std::string::npos) << record;
    for (auto [from, to] : {std::pair{"File002=sub\\readme.txt", "File002=..\\..\\victim.txt"},
                            {"BackupName001=Release1101FP9\\vvelor0001.IIB", "BackupName001=..\\..\\secret.txt"}}) {
        const std::size_t line = record.find(from, at);
        ASSERT_NE(line, std::string::npos) << from;
        record.replace(line, std::strlen(from), to);
    }
    WriteFile(inst_->Program() / "PATCH.INI", record);
    const TreeContents outside = ContentsOf(drive);

    ProcessResult down = Run(package, {"nouser", "revert", "Release", "11.0.1FP9|June"});
    ASSERT_EQ(down.status, EXIT_DONE) << down.err << ProgramLog();
    for (const char* refusal :
         {"File002=..\\..\\victim.txt names no file inside the installation; refused.",
          "BackupName001=..\\..\\secret.txt names no file in a recorded release's backup directory; refused."})
        EXPECT_NE(ProgramLog().find(refusal), std::string::npos) << refusal;
    EXPECT_EQ(ReadFile(drive / "victim.txt"), "someone else's\n");
    EXPECT_EQ(ReadFile(drive / "secret.txt"), "root only\n");
    fs::remove(inst_->Program() / "currver.txt");
    EXPECT_EQ(Joined(Differences(inst_->Files(), start)), "");
    const TreeContents after = ContentsOf(drive);
    for (const auto& [path, content] : outside)
        if (!path.starts_with("MIRAL") && !path.starts_with("WINDOWS/SYSTEM32/vsys.dll")) {
            EXPECT_TRUE(after.count(path) && after.at(path) == content) << path;
        }
}

// ---- Names that differ only in case ------------------------------------------

// Two headers whose names differ only in case are two files: replacing one
// leaves its twin as it was, both can be replaced, and the revert gives
// both back.
TEST_F(WholeRun, CaseTwinsUpgradeAndRevertAsTwoFiles) {
    struct Case {
        const char* name;
        std::vector<std::string> replaced;
    } cases[] = {
        {"one twin replaced, the other left", {"nf\\xt_mark.h"}},
        {"both twins replaced", {"nf\\xt_mark.h", "nf\\xt_MARK.h"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        PackageSpec pkg = SampleHotfix();
        pkg.base["program/nf\\xt_mark.h"] = "the mark match\n";
        pkg.base["program/nf\\xt_MARK.h"] = "the MARK target\n";
        pkg.next = pkg.base;
        pkg.files.clear();
        for (const std::string& name : c.replaced) {
            pkg.next["program/" + name] = name + ", hotfix 17\n";
            pkg.files.push_back({name, "program", "replace"});
        }
        inst_->Install(pkg.base);
        const std::string package = Build(pkg);
        const Files start = inst_->Files();

        ProcessResult up = Run(package, {"nouser"});
        ASSERT_EQ(up.status, EXIT_DONE) << up.err << ProgramLog();
        for (const char* name : {"xt_mark.h", "xt_MARK.h"})
            EXPECT_EQ(ReadFile(inst_->Program() / "nf" / name), pkg.next["program/nf\\" + std::string(name)]) << name;

        ProcessResult down = Run(package, {"nouser", "revert", "Release", "11.0.1FP9"});
        ASSERT_EQ(down.status, EXIT_DONE) << down.err << ProgramLog();
        fs::remove(inst_->Program() / "currver.txt");
        EXPECT_EQ(Joined(Differences(inst_->Files(), start)), "") << ProgramLog();
    }
}

// ---- The listing modes after an upgrade --------------------------------------

TEST_F(WholeRun, ListfixShowsTheNewLabelUnderItsHeading) {
    PackageSpec pkg = SampleHotfix();
    inst_->Install(pkg.base);
    const std::string package = Build(pkg);
    ASSERT_EQ(Run(package, {"nouser"}).status, EXIT_DONE) << ProgramLog();
    ProcessResult r = Run(package, {"listfix"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find(std::string("[Info] Installed Hotfixes:\n\n") + kHotfixLabel + "\n"), std::string::npos)
        << r.err;
}

// ---- The wizard walked on a terminal -----------------------------------------

// The percentages of the two gauges on a screen that shows both: the file
// gauge above the total gauge.
void GaugesShown(const std::string& screen, std::set<int>& file, std::set<int>& total) {
    static const std::regex percent("(\\d{1,3})%");
    std::vector<int> shown;
    for (auto it = std::sregex_iterator(screen.begin(), screen.end(), percent); it != std::sregex_iterator(); ++it)
        shown.push_back(std::stoi((*it)[1]));
    if (shown.size() != 2)
        return;
    file.insert(shown[0]);
    total.insert(shown[1]);
}

class TerminalRun : public WholeRun {
protected:
    void SetUp() override {
        if (!TmuxAvailable())
            GTEST_SKIP() << "tmux is not installed";
    }
    // Starts the package in a tmux window of the size given; its exit status
    // goes to a file. The run has a lock directory of its own, so that
    // another installer on the machine cannot stop it.
    void Start(TmuxSession& tmux, const std::string& package, const std::string& words, int width = 120,
               int height = 45) {
        fs::path script = inst_->Root() / "run.sh";
        std::string env;
        for (const char* name : {"UPVELOR_DRIVE_C", "UPVELOR_REGISTRY", "TEMP"})
            env += std::string(name) + "='" + std::getenv(name) + "' ";
        WriteFile(script, "#!/bin/sh\ncd '" + inst_->Root().string() + "'\nUPVELOR_LOCK_DIR='" +
                              inst_->Root().string() + "' " + env + "'" + package + "' " + words + "\necho $? > '" +
                              (inst_->Root() / "status").string() + "'\n");
        fs::permissions(script, fs::perms::owner_all);
        tmux.Tmux("new-session -d -s wizard -x " + std::to_string(width) + " -y " + std::to_string(height) +
                  " -e TERM=screen '" + script.string() + "'");
    }
    // The sample hotfix's base installed, and the package that upgrades it.
    std::string InstalledSampleHotfix() {
        PackageSpec pkg = SampleHotfix();
        inst_->Install(pkg.base);
        return Build(pkg);
    }
    // Each key is followed by a wait for what it shows, never by a pause.
    void Press(TmuxSession& tmux, const char* key) { tmux.Tmux(std::string("send-keys -t wizard ") + key); }
    std::string ExitStatus() {
        std::string status;
        const auto end = std::chrono::steady_clock::now() + TmuxSession::kPatience;
        while ((status = ReadFile(inst_->Root() / "status")).empty() && std::chrono::steady_clock::now() < end)
            usleep(100000);
        return status;
    }
    // "I accept" checked and Next pressed: the welcome page comes next.
    void AcceptLicenceTerms(TmuxSession& tmux) {
        std::string screen;
        ASSERT_TRUE(tmux.WaitFor("I accept", screen)) << screen;
        ASSERT_TRUE(tmux.FocusOn("( ) I accept")) << tmux.Screen();
        Press(tmux, "Space");
        ASSERT_TRUE(tmux.WaitFor("(*) I accept", screen)) << screen;
        Press(tmux, "Enter");
    }
    // The licence accepted and the directories found confirmed.
    void AcceptLicence(TmuxSession& tmux) {
        AcceptLicenceTerms(tmux);
        if (HasFatalFailure())
            return;
        std::string screen;
        ASSERT_TRUE(tmux.WaitFor("Welcome to the Miral Velor Incremental Installer.", screen)) << screen;
        Press(tmux, "Enter");  // Next: the directories are confirmed
    }
};

TEST_F(TerminalRun, AnInteractiveUpgradeWalksEveryPage) {
    PackageSpec pkg = SampleHotfix();
    // Enough work for the gauges to be seen moving: the file gauge moves
    // while a patched file is built, the total gauge from entry to entry.
    for (int i = 0; i < 6; ++i) {
        const std::string name = "many\\file" + std::to_string(i) + ".dat";
        std::string base = RandomText(8 << 20, 100 + i);
        std::string next = base;
        next.replace(1000, 7, "patched");
        pkg.base["program/" + name] = base;
        pkg.next["program/" + name] = next;
        pkg.files.push_back({name, "program", "patch"});
    }
    inst_->Install(pkg.base);
    const std::string package = Build(pkg);
    TmuxSession tmux("wizard");
    Start(tmux, package, "");
    AcceptLicence(tmux);
    std::string screen;
    ASSERT_TRUE(tmux.WaitUntilShown({"upgrading to Release 11.0.1FP9 HF17"}, screen)) << screen;
    Press(tmux, "Enter");  // Next: the upgrade runs
    // Both gauges are drawn while the upgrade runs, then the result page,
    // however long a loaded machine takes. How they move is the passes'
    // progress calls, recorded in-process (FilePassTest, RenamePassTest): a
    // screen capture cannot promise to fall between two values of a gauge
    // on a fast build or a busy machine.
    std::set<int> fileSeen, totalSeen;
    for (auto end = std::chrono::steady_clock::now() + TmuxSession::kPatience;
         std::chrono::steady_clock::now() < end;) {
        screen = tmux.Screen();
        if (screen.find("Congratulations") != std::string::npos)
            break;
        GaugesShown(screen, fileSeen, totalSeen);
    }
    ASSERT_TRUE(tmux.WaitFor("Congratulations, you have successfully upgraded this", screen)) << screen;
    EXPECT_FALSE(fileSeen.empty()) << "the file gauge was never drawn";
    EXPECT_FALSE(totalSeen.empty()) << "the total gauge was never drawn";
    for (const std::set<int>* seen : {&fileSeen, &totalSeen})
        for (int percent : *seen)
            EXPECT_TRUE(percent >= 0 && percent <= 100) << percent;
    Press(tmux, "Escape");  // Close, without the abort question
    EXPECT_EQ(ExitStatus(), "0\n");
    EXPECT_EQ(ReleaseText(), kHotfixLabel);
}

TEST_F(TerminalRun, AnInteractiveRevertOffersTheReleasesAndTakesTheChosenOne) {
    const std::string package = InstalledSampleHotfix();
    const Files start = inst_->Files();
    ASSERT_EQ(Run(package, {"nouser"}).status, EXIT_DONE) << ProgramLog();

    TmuxSession tmux("wizard");
    Start(tmux, package, "");
    AcceptLicence(tmux);
    std::string screen;
    ASSERT_TRUE(tmux.WaitForAll({"Please, select release version to", kBaseLabel}, screen)) << screen;
    // The list has the focus: Down selects its entry, which hides the list
    // and gives Next the focus.
    Press(tmux, "Down");
    ASSERT_TRUE(tmux.WaitForGone("Please, select release version to", screen)) << screen;
    Press(tmux, "Enter");
    ASSERT_TRUE(tmux.WaitFor("Congratulations, you have successfully reverted this", screen)) << screen;
    Press(tmux, "Escape");
    EXPECT_EQ(ExitStatus(), "0\n");
    EXPECT_EQ(ReleaseText(), kBaseLabel);
    fs::remove(inst_->Program() / "currver.txt");
    EXPECT_EQ(Joined(Differences(inst_->Files(), start)), "");
}

// ---- The wizard on terminals of two sizes ---------------------------------------

// The title the sample packages give the wizard, and its buttons.
constexpr const char* kWizardTitle = "Incremental Installer Release 11.0.1FP9 -> Release 11.0.1FP9 HF17";
constexpr const char* kWelcomeClosingLine = "Press Next to begin upgrading Velor, press Close to exit Installer.";

struct TerminalSize {
    int width, height;
};

void PrintTo(const TerminalSize& size, std::ostream* os) { *os << size.width << "x" << size.height; }

std::string SizeName(const ::testing::TestParamInfo<TerminalSize>& info) {
    return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
}

class TerminalPages : public TerminalRun, public ::testing::WithParamInterface<TerminalSize> {
protected:
    void StartSized(TmuxSession& tmux, const std::string& package) {
        Start(tmux, package, "", GetParam().width, GetParam().height);
    }
    // A page is readable when the title, the page's own text and the
    // buttons are all on the screen, whole; with `focused`, that text shows
    // in reverse video (the control with the focus, or the list's bar).
    void ExpectPage(TmuxSession& tmux, const std::string& text, const std::string& focused = "") {
        std::string screen;
        const bool all = tmux.WaitForAll({"[Back]", "<Next>", "[Close]"}, screen) &&
                         tmux.WaitUntilShown({kWizardTitle, text}, screen);
        EXPECT_TRUE(all) << "page of \"" << text << "\":\n" << screen;
        if (!focused.empty()) {
            EXPECT_TRUE(ShowsReversed(tmux.ScreenWithAttributes(), focused))
                << "no focus on \"" << focused << "\":\n"
                << screen;
        }
    }
};

TEST_P(TerminalPages, AnUpgradeShowsTitleTextAndButtonsOnEveryPage) {
    const std::string package = InstalledSampleHotfix();
    TmuxSession tmux("wizard");
    StartSized(tmux, package);

    ExpectPage(tmux, "Please, read the following license agreement carefully.", "");
    // The licence text has the focus: its scroll bar is in reverse video.
    EXPECT_NE(tmux.ScreenWithAttributes().find("\x1b[7m"), std::string::npos) << tmux.Screen();
    AcceptLicence(tmux);
    if (HasFatalFailure())
        return;
    ExpectPage(tmux, "Identified Release 11.0.1FP9. Press Next to begin upgrading to Release 11.0.1FP9 HF17",
               "<Next>");
    Press(tmux, "Enter");
    ExpectPage(tmux, "Congratulations, you have successfully upgraded this product.", "[Close]");
    Press(tmux, "Escape");
    EXPECT_EQ(ExitStatus(), "0\n");
    EXPECT_EQ(ReleaseText(), kHotfixLabel);
}

// Nothing on the welcome page is covered by the open list of data
// directories or cut short, the caption included.
TEST_P(TerminalPages, TheWelcomePageShowsEveryTextWhole) {
    const std::string package = InstalledSampleHotfix();
    TmuxSession tmux("wizard");
    StartSized(tmux, package);
    AcceptLicenceTerms(tmux);
    if (HasFatalFailure())
        return;
    std::string screen;
    ExpectPage(tmux, "Welcome to the Miral Velor Incremental Installer.", "<Next>");
    ASSERT_TRUE(tmux.WaitUntilShown({kWelcomeClosingLine, "Velor program files have been found in:",
                                     "C:\\MIRAL\\CORVAN", "and Velor data files have been found in:",
                                     "C:\\MIRAL\\DATA1", "C:\\MIRAL\\DATA2"},
                                    screen))
        << screen;
    Press(tmux, "Escape");
    ASSERT_TRUE(tmux.WaitFor("[ No ]", screen)) << screen;
    Press(tmux, "Enter");
    EXPECT_EQ(ExitStatus(), "0\n");
}

TEST_P(TerminalPages, ARevertNamesTheReleaseItRestoresAndShowsTheListBar) {
    const std::string package = InstalledSampleHotfix();
    ASSERT_EQ(Run(package, {"nouser"}).status, EXIT_DONE) << ProgramLog();
    TmuxSession tmux("wizard");
    StartSized(tmux, package);
    AcceptLicence(tmux);
    if (HasFatalFailure())
        return;
    // The focused list shows its bar on the release Enter would choose.
    ExpectPage(tmux, "Please, select release version to revert to:", kBaseLabel);
    Press(tmux, "Enter");
    ExpectPage(tmux, "Identified Release 11.0.1FP9 HF17. Press Next to begin reverting to Release 11.0.1FP9",
               "<Next>");
    Press(tmux, "Enter");
    ExpectPage(tmux, "Congratulations, you have successfully reverted this product.", "[Close]");
    Press(tmux, "Escape");
    EXPECT_EQ(ExitStatus(), "0\n");
    EXPECT_EQ(ReleaseText(), kBaseLabel);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TerminalPages, ::testing::Values(TerminalSize{80, 24}, TerminalSize{120, 40}),
                         SizeName);

// A terminal made smaller while the wizard shows: the dialog is laid out
// again, in the middle, its title, text and buttons on the screen.
TEST_F(TerminalRun, AResizeLaysTheWizardOutAgainInTheMiddle) {
    const std::string package = InstalledSampleHotfix();
    TmuxSession tmux("wizard");
    Start(tmux, package, "", 120, 40);
    std::string screen;
    ASSERT_TRUE(tmux.WaitForAll({kWizardTitle, "[Close]"}, screen)) << screen;
    tmux.Tmux("resize-window -t wizard -x 80 -y 24");
    ASSERT_TRUE(tmux.WaitUntilShown({kWizardTitle, "Please, read the following license agreement carefully.",
                                     "[Back]", "<Next>", "[Close]"},
                                    screen))
        << screen;
    // The frame's corners, as tmux shows line drawing without attributes:
    // "l" at the top left, "k" at the top right.
    std::istringstream lines(screen);
    std::string line;
    while (std::getline(lines, line) && line.find(kWizardTitle) == std::string::npos) {
    }
    const std::size_t left = line.find("lq"), right = line.rfind('k');
    ASSERT_NE(left, std::string::npos) << screen;
    ASSERT_NE(right, std::string::npos) << screen;
    const std::size_t width = right - left + 1;
    EXPECT_LE(width, 80u);
    EXPECT_EQ(left, (80 - width) / 2) << screen;
    Press(tmux, "Escape");
    ASSERT_TRUE(tmux.WaitFor("[ No ]", screen)) << screen;
    Press(tmux, "Enter");
    EXPECT_EQ(ExitStatus(), "0\n");
}

}  // namespace

// ---- What a file is besides its bytes ------------------------------------------

// The mode of a regular file, or its link's target: what a run must give
// back besides the bytes.
std::string ModeOrLink(const fs::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return "missing";
    if (S_ISLNK(st.st_mode))
        return "-> " + fs::read_symlink(path).string();
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

TEST_F(WholeRun, ModesAndLinksSurviveTheUpgradeAndItsRevert) {
    PackageSpec pkg = SampleHotfix();
    const std::string initdb = RandomText(40000, 77);
    pkg.base["program/bin\\initdb"] = initdb;
    pkg.next["program/bin\\initdb"] = initdb.substr(0, 20000) + "patched" + initdb.substr(20007);
    pkg.base["program/conf\\server.key"] = "old key\n";
    pkg.next["program/conf\\server.key"] = "new key\n";
    pkg.next["program/bin\\start.sh"] = "#!/bin/sh\nexec initdb\n";
    pkg.base["program/lib\\lib.so.0"] = "library 0\n";
    pkg.next["program/lib\\lib.so.1"] = "library 1\n";
    pkg.files.push_back({"bin\\initdb", "program", "patch"});
    pkg.files.push_back({"conf\\server.key", "program", "replace"});
    pkg.files.push_back({"bin\\start.sh", "program", "replace"});
    pkg.files.push_back({"lib\\lib.so.1", "program", "replace"});
    pkg.files.push_back({"lib\\lib.so", "program", "replace"});
    pkg.trees = [](const fs::path& base, const fs::path& next) {
        fs::permissions(next / "bin/initdb", static_cast<fs::perms>(0755));
        fs::permissions(next / "conf/server.key", static_cast<fs::perms>(0600));
        fs::permissions(next / "bin/start.sh", static_cast<fs::perms>(0755));
        fs::create_symlink("lib.so.0", base / "lib/lib.so");
        fs::create_symlink("lib.so.1", next / "lib/lib.so");
    };
    inst_->Install(pkg.base);
    const fs::path program = inst_->Program();
    fs::permissions(program / "bin/initdb", static_cast<fs::perms>(0755));
    fs::permissions(program / "conf/server.key", static_cast<fs::perms>(0600));
    fs::create_symlink("lib.so.0", program / "lib/lib.so");
    const std::string package = Build(pkg);
    const std::map<std::string, std::string> before = {{"bin/initdb", "0755"},
                                                       {"conf/server.key", "0600"},
                                                       {"bin/start.sh", "missing"},
                                                       {"lib/lib.so", "-> lib.so.0"}};

    ProcessResult up = Run(package, {"nouser"});
    ASSERT_EQ(up.status, EXIT_DONE) << up.err << ProgramLog();
    const std::map<std::string, std::string> upgraded = {{"bin/initdb", "0755"},
                                                         {"conf/server.key", "0600"},
                                                         {"bin/start.sh", "0755"},
                                                         {"lib/lib.so", "-> lib.so.1"}};
    for (const auto& [name, want] : upgraded)
        EXPECT_EQ(ModeOrLink(program / name), want) << "upgraded " << name;
    EXPECT_EQ(ReadFile(program / "lib/lib.so"), "library 1\n");

    ProcessResult down = Run(package, {"nouser", "revert", "Release", "11.0.1FP9"});
    ASSERT_EQ(down.status, EXIT_DONE) << down.err << ProgramLog();
    for (const auto& [name, want] : before)
        EXPECT_EQ(ModeOrLink(program / name), want) << "reverted " << name;
    EXPECT_EQ(ReadFile(program / "bin/initdb"), initdb);
}
