/*
 * Runs the installer's component steps (ProcessHTS, ProcessOsgi, ProcessCkEditor, ProcessDojo,
 * ProcessJVM and RestoreGoldJvm) against a sample installation on disk and checks the trees they
 * leave. Each test writes an old component tree and puts the package payload into the program
 * directory's temporary file with StagePayload. It then runs a step and compares the result with
 * TreeDifferences, where an empty string means the trees match. A revert is the same call made
 * after gState.mode is set to 2 and StageBackup has copied the upgrade's backup over the temporary
 * file. The shared gState is reset in SetUp and TearDown, so every test starts from the same
 * installed, opened and prepared run.
 */
#include "components/component_steps.h"

#include <gtest/gtest.h>

#include <functional>

#include "fileops/utils.h"
#include "platform/files.h"
#include "platform/msgbox.h"
#include "platform/resources.h"
#include "state/installer_state.h"
#include "tests/support/hostile_user.h"
#include "tests/support/sample_installation.h"
#include "tests/support/tree_contents.h"
#include "tests/support/tree_snapshot.h"
#include "tools/cabarc/cabinet.h"
#include "tools/mkfix/component_payload.h"
#include "tools/mkfix/tree_diff.h"

using namespace testing_support;

namespace {

// Name of the temporary file in the program directory; every step takes it as its source, whether
// it holds a payload or a staged backup.
constexpr const char* kTemp = "UPTMP0001.TMP";

// Fixture for all component steps; its SetUp order matters because each call builds on the state
// the previous one left in gState and on disk.
class ComponentStepsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared before anything reads gState, so no value from an earlier test leaks into
        // Install or PrepareRun.
        ResetInstallerState();
        // Every message box is answered at once with 1, so no step can wait for a user during a
        // test.
        platform::SetMessageBoxRenderer([](std::string_view, std::string_view, unsigned) { return 1; });
        inst_.Install(BaseRelease());
        inst_.Open(inst_.Package(SampleHotfix()));
        inst_.PrepareRun(1, 2, kHotfixLabel, "1101FP9");
        // Backups are named "1101FP9\\name.IIB" relative to the program directory, so this
        // directory must exist before any step writes one.
        fs::create_directories(inst_.Program() / "1101FP9");
        fs::copy_file(CABARC_EXE, inst_.Root() / "tools" / "cabarc.exe");
        // The archiver is run from a copy under the test root; tests that need a backup to fail
        // point this path at a missing file instead.
        gState.cabarcPath = (inst_.Root() / "tools" / "cabarc.exe").string();
        // ProcessJVM later hands the runtime this path after -cp, as
        // TheRuntimeRunsTheCheckedJarWhereItWasWritten checks.
        gState.patchToolPath = TREEFILEPATCH_JAR;
    }
    void TearDown() override {
        // The renderer, the open resources and gState are all process-wide, so they are cleared
        // here for the next test.
        platform::SetMessageBoxRenderer(nullptr);
        platform::CloseResources();
        ResetInstallerState();
    }

    // Scratch trees live under the test root, outside the program directory, so building payloads
    // and unpacking backups never touch what a step examines.
    fs::path Work(const std::string& name) const { return inst_.Root() / "work" / name; }

    // The payload the package would carry for a tree, in the temporary file.
    void StagePayload(mkfix::ComponentKind kind, const TreeContents& tree, const TreeContents& base = {}) {
        // Both scratch trees are removed first; otherwise files from an earlier call would end up
        // in this payload. The base defaults to empty, so the payload then holds the whole new
        // tree.
        fs::remove_all(Work("new"));
        fs::remove_all(Work("base"));
        WriteContents(Work("new"), tree);
        WriteContents(Work("base"), base);
        std::vector<std::uint8_t> bytes;
        std::string message;
        // A fatal assertion inside a helper only returns from the helper; the calling test keeps
        // running, with the builder's message in the failure.
        ASSERT_TRUE(mkfix::BuildComponentPayload(kind, Work("new"), Work("base"), &bytes, &message)) << message;
        WriteBytes(inst_.Program() / kTemp, bytes);
    }
    // What the file pass does before a revert's step: the backup comes back
    // as the temporary file.
    void StageBackup(const std::string& backup) {
        // Backup names use backslashes; each one becomes '/' so the name forms a path below the
        // program directory. For example "1101FP9\\htswindows0001.IIB" is copied from
        // Program()/1101FP9/htswindows0001.IIB to Program()/UPTMP0001.TMP.
        std::string rel = backup;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        // The temporary file may still be there from the upgrade, so it is overwritten rather than
        // left in place.
        fs::copy_file(inst_.Program() / rel, inst_.Program() / kTemp, fs::copy_options::overwrite_existing);
    }
    void ExpectInProgramDir() const {
        // The steps change into the program directory; comparing as files rather than as strings
        // makes a different spelling of the same directory still count.
        EXPECT_TRUE(platform::IsSameFile(platform::GetCurrentDirectory(), inst_.Program().string()));
    }
    std::string Log() const { return inst_.LogText(); }

    // Declared before inst_, so it is destroyed after it: the old working directory comes back
    // only after the installation tree is gone.
    ScopedCwd cwd_{fs::temp_directory_path()};  // the steps leave the (removed) program directory current
    SampleInstallation inst_;
};

// Upgrade, then revert, of the HTTP server: the old tree has 12 files plus bin/htsd, and the new
// one 7 files, a changed bin/htsd and a config three directories deep that the old tree lacks.
TEST_F(ComponentStepsTest, HttpServerIsReplacedByTheZipAndRestoredFromItsBackup) {
    const fs::path hts = inst_.Program() / "hts";
    WriteContents(hts, ComponentFiles("old", 12));
    WriteContents(hts, {{"bin/htsd", "old server+x"}});
    const TreeContents before = ContentsOf(hts);
    TreeContents next = ComponentFiles("new", 7);
    next["bin/htsd"] = "new server+x";
    // No directory of this path exists in the old tree, so the unpack must create every level
    // itself.
    next["conf/deep/er/httpd.conf"] = "Listen 8080\n";
    StagePayload(mkfix::ComponentKind::Hts, next);
    const std::string backup = "1101FP9\\htswindows0001.IIB";

    // A result of 1 is success; the tree must then equal exactly what the payload was built from.
    EXPECT_EQ(ProcessHTS("hts\\htswindows.zip", kTemp, backup), 1) << Log();
    EXPECT_EQ(TreeDifferences(ContentsOf(hts), ContentsOf(Work("new"))), "") << Log();
    ExpectInProgramDir();

    // With mode 2 the same call restores from the staged backup instead of unpacking a payload.
    gState.mode = 2;
    StageBackup(backup);
    EXPECT_EQ(ProcessHTS("hts\\htswindows.zip", kTemp, backup), 1) << Log();
    EXPECT_EQ(TreeDifferences(ContentsOf(hts), before), "") << Log();
    ExpectInProgramDir();
}

// OSGi and CKEditor in one test; the CKEditor step runs once per data directory with the same
// payload and the same backup name.
TEST_F(ComponentStepsTest, OsgiAndCkEditorAreReplacedByTheirCabinetsAndRestored) {
    const fs::path plugins = inst_.Program() / "osgi" / "shared" / "eclipse" / "plugins";
    WriteContents(plugins, ComponentFiles("old plug-in", 9));
    const TreeContents oldPlugins = ContentsOf(plugins);
    StagePayload(mkfix::ComponentKind::Osgi, ComponentFiles("new plug-in", 5));
    const std::string osgiBackup = "1101FP9\\osgi_plugins0002.IIB";
    const std::string osgiTarget = "osgi\\shared\\eclipse\\plugins\\osgi_plugins.cab";
    EXPECT_EQ(ProcessOsgi(osgiTarget, kTemp, osgiBackup), 1) << Log();
    EXPECT_EQ(TreeDifferences(ContentsOf(plugins), ContentsOf(Work("new"))), "") << Log();
    ExpectInProgramDir();

    // CKEditor: one backup path for both data directories (their editors
    // are the same release), each replaced and each restored from it.
    std::vector<fs::path> editors;
    // Data(1) and Data(2) correspond to gpVelorData[0] and gpVelorData[1]; hence the d - 1 below.
    for (int d : {1, 2}) {
        editors.push_back(inst_.Data(d) / "corvan" / "html" / "ckeditor");
        WriteContents(editors.back(), ComponentFiles("old editor", 6));
    }
    const TreeContents oldEditor = ContentsOf(editors[0]);
    StagePayload(mkfix::ComponentKind::CkEditor, ComponentFiles("new editor", 4));
    const std::string ckBackup = "1101FP9\\ckeditor0003.IIB";
    // Both calls read the same kTemp, so the first call must leave the temporary file in place for
    // the second to succeed.
    for (int d : {1, 2}) {
        const std::string dataDir = gState.gpVelorData[d - 1];
        EXPECT_EQ(ProcessCkEditor(dataDir + "\\corvan\\html\\ckeditor\\ckeditor.cab", kTemp, ckBackup, dataDir), 1)
            << Log();
        ExpectInProgramDir();
    }
    for (const fs::path& editor : editors)
        EXPECT_EQ(TreeDifferences(ContentsOf(editor), ContentsOf(Work("new"))), "") << Log();

    // The revert stages each backup once; for CKEditor one staged backup serves both data
    // directories.
    gState.mode = 2;
    StageBackup(osgiBackup);
    EXPECT_EQ(ProcessOsgi(osgiTarget, kTemp, osgiBackup), 1) << Log();
    EXPECT_EQ(TreeDifferences(ContentsOf(plugins), oldPlugins), "") << Log();
    StageBackup(ckBackup);
    for (int d : {1, 2}) {
        const std::string dataDir = gState.gpVelorData[d - 1];
        EXPECT_EQ(ProcessCkEditor(dataDir + "\\corvan\\html\\ckeditor\\ckeditor.cab", kTemp, ckBackup, dataDir), 1)
            << Log();
    }
    for (const fs::path& editor : editors)
        EXPECT_EQ(TreeDifferences(ContentsOf(editor), oldEditor), "") << Log();
}

// Dojo: the target's directory name gives the new version, every existing dojo-* directory under
// js and template is replaced by it, and files of the product itself, such as js/app.js, stay.
TEST_F(ComponentStepsTest, DojoReplacesEveryPreviousVersionAndARevertBringsThemBack) {
    const fs::path corvan = inst_.Data(1) / "corvan";
    for (const char* version : {"dojo-1.10.0", "dojo-1.12.1"}) {
        WriteContents(corvan / "js" / version, ComponentFiles(version, 4));
        WriteContents(corvan / "template" / version, {{"page.html", std::string(version) + " page"}});
    }
    WriteContents(corvan / "js", {{"app.js", "the product's own script"}});
    const TreeContents before = ContentsOf(corvan);
    TreeContents next = ComponentFiles("dojo 1.16.4", 5);
    next["template/page.html"] = "1.16.4 page";
    StagePayload(mkfix::ComponentKind::Dojo, next);
    // The directory holding the cabinet, dojo-1.16.4, is where the version is read from, as the
    // log check below expects.
    const std::string target = gState.gpVelorData[0] + "\\corvan\\js\\dojo-1.16.4\\cvn-dojo.cab";
    const std::string backup = "1101FP9\\cvn-dojo0004.IIB";

    EXPECT_EQ(ProcessDojo(gState.gpVelorData[0], target, kTemp, backup), 1) << Log();
    TreeContents expected;
    // ContentsOf marks directories with "<dir>"; js and template remain, now holding only
    // dojo-1.16.4.
    expected["js"] = expected["template"] = expected["js/dojo-1.16.4"] = "<dir>";
    expected["js/app.js"] = "the product's own script";
    // Payload files under template go to template/dojo-1.16.4 and all others to js/dojo-1.16.4.
    // For example "template/page.html" loses its first 8 characters, leaving "/page.html", and
    // becomes "template/dojo-1.16.4/page.html".
    for (const auto& [key, content] : ContentsOf(Work("new"))) {
        if (key.rfind("template", 0) == 0)
            expected["template/dojo-1.16.4" + key.substr(8)] = content;
        else
            expected["js/dojo-1.16.4/" + key] = content;
    }
    EXPECT_EQ(TreeDifferences(ContentsOf(corvan), expected), "") << Log();
    EXPECT_NE(Log().find("Parsed dojo version 'dojo-1.16.4' from '" + target + "'"), std::string::npos);
    ExpectInProgramDir();

    gState.mode = 2;
    StageBackup(backup);
    EXPECT_EQ(ProcessDojo(gState.gpVelorData[0], target, kTemp, backup), 1) << Log();
    EXPECT_EQ(TreeDifferences(ContentsOf(corvan), before), "") << Log();
    ExpectInProgramDir();
}

// Four targets that each must stop before any change: one is valid but the list of previous
// versions is too long, and three have names from which no version can be read.
TEST_F(ComponentStepsTest, DojoChangesNothingWhenItCannotKeepABackupOfEveryVersion) {
    const fs::path corvan = inst_.Data(1) / "corvan";
    // Each directory name is long enough that 40 of them overflow the list, which makes the first
    // case fail only at backup time.
    for (int i = 0; i < 40; ++i)  // 40 items of about 35 characters: over the 1,000 the list may hold
        WriteContents(corvan / "js" / ("dojo-1.0." + std::to_string(i) + "-long-build-name"), {{"a.js", "x"}});
    const TreeContents before = ContentsOf(corvan);
    StagePayload(mkfix::ComponentKind::Dojo, {{"dojo.js", "new"}, {"template/p.html", "p"}});
    struct Case {
        const char* target;
        const char* logged;
        int result;
    };
    // The valid target returns kComponentNotBackedUp; the three malformed names return 0, each
    // logging its own error number.
    const Case cases[] = {
        {"corvan\\js\\dojo-1.16.4\\cvn-dojo.cab", "Too many previous dojo versions to be backed up.",
         kComponentNotBackedUp},
        {"corvan\\js\\cvn-dojo.cab",
         "Failed to parse dojo version from the dojo cab file name corvan\\js\\cvn-dojo.cab, error 1", 0},
        {"corvan\\js\\dojo-1.16.4-cvn-dojo.cab", "error 2", 0},
        {"corvan\\js\\dojo-1.16.4-with-a-long-name\\cvn-dojo.cab", "error 3", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // Every case reuses one backup name; the check below shows that none of the four failures
        // leaves a backup file behind.
        EXPECT_EQ(ProcessDojo(gState.gpVelorData[0], c.target, kTemp, "1101FP9\\cvn-dojo0004.IIB"), c.result);
        EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
        EXPECT_EQ(TreeDifferences(ContentsOf(corvan), before), "");
        EXPECT_FALSE(fs::exists(inst_.Program() / "1101FP9" / "cvn-dojo0004.IIB"));
    }
}

// Three failures: a payload that cannot be copied, a backup that cannot be made, and a revert
// whose archiver cannot start.
TEST_F(ComponentStepsTest, FailuresAreReportedAndNeverEmptyAComponentWithoutItsBackup) {
    const fs::path plugins = inst_.Program() / "osgi" / "shared" / "eclipse" / "plugins";
    const fs::path hts = inst_.Program() / "hts";
    WriteContents(plugins, ComponentFiles("old plug-in", 3));
    WriteContents(hts, ComponentFiles("old server", 3));
    const TreeContents oldHts = ContentsOf(hts);

    // The archive to unpack cannot be copied: the directory was emptied
    // after its backup was made, and is put back from it.
    const TreeContents oldPlugins = ContentsOf(plugins);
    // Without the temporary file the copy fails after the backup was written, so the backup exists
    // and the plug-ins come back from it.
    fs::remove(inst_.Program() / kTemp);
    EXPECT_EQ(ProcessOsgi("osgi\\shared\\eclipse\\plugins\\osgi_plugins.cab", kTemp, "1101FP9\\osgi0001.IIB"), 0);
    EXPECT_EQ(TreeDifferences(ContentsOf(plugins), oldPlugins), "") << Log();
    EXPECT_TRUE(fs::exists(inst_.Program() / "1101FP9" / "osgi0001.IIB"));
    EXPECT_NE(Log().find("(osgi): "), std::string::npos) << Log();

    // A backup that cannot be made leaves the component as it is.
    StagePayload(mkfix::ComponentKind::Hts, {{"new.txt", "new"}});
    // The archiver path now names a missing file, so the backup cannot be made; the rest of this
    // test keeps that broken path.
    gState.cabarcPath = (inst_.Root() / "tools" / "no-such-archiver.exe").string();
    // A failed backup returns kComponentNotBackedUp and leaves the old tree in place, even though
    // a payload is staged.
    EXPECT_EQ(ProcessHTS("hts\\htswindows.zip", kTemp, "1101FP9\\htswindows0002.IIB"), kComponentNotBackedUp);
    EXPECT_EQ(TreeDifferences(ContentsOf(hts), oldHts), "");
    EXPECT_NE(Log().find("Failed Backing up PROG_DIR\\hts\\* to 1101FP9\\htswindows0002.IIB"), std::string::npos);

    // A revert whose archiver cannot start leaves the directory empty.
    gState.mode = 2;
    WriteFile(inst_.Program() / kTemp, "a cabinet");
    EXPECT_EQ(ProcessHTS("hts\\htswindows.zip", kTemp, "1101FP9\\htswindows0002.IIB"), 0);
    EXPECT_TRUE(fs::is_empty(hts));
    EXPECT_NE(Log().find("Failed extracting from hts\\htswindows.zip to "), std::string::npos) << Log();
    ExpectInProgramDir();
}

// An archive that cannot be unpacked (damaged, or more than the disk
// holds) fails the step once the component was emptied: the upgrade puts
// the old content back from the backup it just made, never leaving the
// component empty or half unpacked.
TEST_F(ComponentStepsTest, AnUpgradeThatCannotUnpackPutsTheOldComponentBack) {
    // Data directory string for Data(1); the lambdas capture it by reference, and it outlives
    // every call in the loop.
    const std::string data = gState.gpVelorData[0];
    const fs::path corvan = inst_.Data(1) / "corvan";
    WriteContents(inst_.Program() / "osgi" / "shared" / "eclipse" / "plugins", ComponentFiles("old plug-in", 3));
    WriteContents(inst_.Program() / "hts", ComponentFiles("old server", 3));
    WriteContents(corvan / "html" / "ckeditor", ComponentFiles("old editor", 3));
    WriteContents(corvan / "js" / "dojo-1.10.0", ComponentFiles("old dojo", 3));
    WriteContents(corvan / "template" / "dojo-1.10.0", {{"page.html", "old page"}});
    struct Case {
        const char* name;
        std::function<int(const std::string& backup)> step;
        fs::path dir;
    };
    // Each case lists the directory that must stay unchanged; it is the component's parent (osgi,
    // html, corvan), so stray files next to the component would also be seen.
    const Case cases[] = {
        {"OSGi", [](const std::string& b) { return ProcessOsgi("osgi\\shared\\eclipse\\plugins\\o.cab", kTemp, b); },
         inst_.Program() / "osgi"},
        {"HTTP server", [](const std::string& b) { return ProcessHTS("hts\\htswindows.zip", kTemp, b); },
         inst_.Program() / "hts"},
        {"CKEditor",
         [&data](const std::string& b) {
             return ProcessCkEditor(data + "\\corvan\\html\\ckeditor\\ckeditor.cab", kTemp, b, data);
         },
         corvan / "html"},
        {"dojo",
         [&data](const std::string& b) {
             return ProcessDojo(data, data + "\\corvan\\js\\dojo-1.16.4\\cvn-dojo.cab", kTemp, b);
         },
         corvan},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TreeContents before = ContentsOf(c.dir);
        // The temporary file is rewritten for each case with bytes that no archiver can unpack, so
        // each step fails only after emptying and backing up.
        WriteFile(inst_.Program() / kTemp, "neither a cabinet nor a zip");
        // Backup names run from component0001.IIB to component0004.IIB, so each case has its own
        // backup and log line.
        const std::string backup = "1101FP9\\component000" + std::to_string(++n) + ".IIB";
        EXPECT_EQ(c.step(backup), 0) << Log();
        // Both orders are compared, so neither tree may hold an entry the other lacks, whichever
        // side TreeDifferences reports.
        EXPECT_EQ(TreeDifferences(ContentsOf(c.dir), before), "") << Log();
        EXPECT_EQ(TreeDifferences(before, ContentsOf(c.dir)), "") << Log();
        EXPECT_NE(Log().find("back as it was from its backup " + backup + "."), std::string::npos) << Log();
        ExpectInProgramDir();
    }
}

// Whether a regular file below root (links not followed) holds `text`.
bool AnyFileHolds(const fs::path& root, const std::string& text) {
    // Directory links are not followed by the iterator by default, and symlink_status judges each
    // entry itself, so a link to a file is never read; an empty tree gives false.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (fs::is_regular_file(fs::symlink_status(entry.path())) &&
            ReadFile(entry.path()).find(text) != std::string::npos)
            return true;
    return false;
}

// Another account owns the data directory and links root-only things into
// its editor and its dojo. Each backup is private to root and holds the
// links as links and none of what they lead to; a revert makes the links
// again and writes nothing root-only into the directory.
TEST_F(ComponentStepsTest, LinksToRootOnlyFilesInAnotherUsersComponentStayLinks) {
    // Changing owners and reading root-only files need root; other runs skip the test.
    SKIP_UNLESS_ROOT();
    const fs::path secret = inst_.Root() / "root-only";
    WriteFile(secret / "key", "ROOT-ONLY KEY\n");
    WriteFile(secret / "dir" / "inner", "ROOT-ONLY INNER\n");
    // The root-only tree is made unreadable to other accounts before its snapshot, so any later
    // change to it shows up in ChangesOutside.
    for (const auto& [path, mode] : {std::pair{secret, 0700}, {secret / "key", 0600}, {secret / "dir", 0700},
                                     {secret / "dir" / "inner", 0600}})
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    const TreeSnapshot secretBefore = SnapshotTree(secret);
    // ContentsOf writes a link as "<link>" followed by its target; one link points to a file and
    // one, one level down, to a directory.
    const TreeContents links = {{"keylink", "<link>" + (secret / "key").string()},
                                {"sub/dirlink", "<link>" + (secret / "dir").string()}};
    const std::string dataDir = gState.gpVelorData[0];
    const fs::path corvan = inst_.Data(1) / "corvan";
    const fs::path editor = corvan / "html" / "ckeditor";
    for (const fs::path& dir : {editor, corvan / "js" / "dojo-1.10.0"}) {
        WriteContents(dir, ComponentFiles("old", 3));
        WriteContents(dir, links);
    }
    WriteContents(corvan / "template" / "dojo-1.10.0", {{"page.html", "page"}});
    // The data directory and everything below it change owner, so the steps work on another
    // account's tree.
    ASSERT_TRUE(GiveToNobody(corvan.string()));
    for (const auto& entry : fs::recursive_directory_iterator(corvan))
        ASSERT_TRUE(GiveToNobody(entry.path().string()));
    const TreeContents before = ContentsOf(corvan);

    // What a backup holds, unpacked as the revert would unpack it.
    const auto expectPrivateWithLinks = [&](const std::string& backup, const fs::path& below) {
        std::string rel = backup;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        struct stat st;
        ASSERT_EQ(stat((inst_.Program() / rel).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << backup;
        const fs::path out = Work("unpacked");
        fs::remove_all(out);
        std::vector<std::string> messages;
        // Unpacked with the same library call a revert relies on, into a scratch directory emptied
        // first.
        EXPECT_TRUE(cabarc::ExtractCabinet((inst_.Program() / rel).string(), out.string(), std::nullopt, &messages));
        EXPECT_FALSE(AnyFileHolds(out, "ROOT-ONLY")) << backup;
        EXPECT_EQ(ContentsOf(out / below)["keylink"], links.at("keylink")) << backup;
        EXPECT_EQ(ContentsOf(out / below)["sub/dirlink"], links.at("sub/dirlink")) << backup;
    };

    const std::string ckTarget = dataDir + "\\corvan\\html\\ckeditor\\ckeditor.cab";
    const std::string ckBackup = "1101FP9\\ckeditor0003.IIB";
    StagePayload(mkfix::ComponentKind::CkEditor, ComponentFiles("new editor", 2));
    EXPECT_EQ(ProcessCkEditor(ckTarget, kTemp, ckBackup, dataDir), 1) << Log();
    expectPrivateWithLinks(ckBackup, "corvan/html/ckeditor");

    const std::string dojoTarget = dataDir + "\\corvan\\js\\dojo-1.16.4\\cvn-dojo.cab";
    const std::string dojoBackup = "1101FP9\\cvn-dojo0004.IIB";
    StagePayload(mkfix::ComponentKind::Dojo, {{"dojo.js", "new"}, {"template/p.html", "p"}});
    EXPECT_EQ(ProcessDojo(dataDir, dojoTarget, kTemp, dojoBackup), 1) << Log();
    expectPrivateWithLinks(dojoBackup, "corvan/js/dojo-1.10.0");

    // Reverted in the reverse order of the upgrades; afterwards the whole corvan tree, links
    // included, must equal its state before either step.
    gState.mode = 2;
    StageBackup(dojoBackup);
    EXPECT_EQ(ProcessDojo(dataDir, dojoTarget, kTemp, dojoBackup), 1) << Log();
    StageBackup(ckBackup);
    EXPECT_EQ(ProcessCkEditor(ckTarget, kTemp, ckBackup, dataDir), 1) << Log();
    EXPECT_EQ(TreeDifferences(ContentsOf(corvan), before), "") << Log();
    EXPECT_FALSE(AnyFileHolds(corvan, "ROOT-ONLY"));
    // An empty list of exceptions: nothing at all in the root-only tree may have changed.
    EXPECT_EQ(ChangesOutside(secretBefore, SnapshotTree(secret), {}), std::vector<std::string>{});
}

// --- the Java runtime -----------------------------------------------------

TreeContents PatchedRuntime() {
    TreeContents jvm = GoldRuntime();
    jvm["lib/modules/m1/c1.class"] += " patched";
    jvm.erase("lib/modules/m2/c2.class");
    jvm["lib/modules/m9/new.class"] = "a class of the fix";
    return jvm;
}

// Adds a gold runtime and a JVM diff payload to the fixture. gold_ is taken after the
// administrator's policy is written, so it includes it, while the diff is built from GoldRuntime
// alone.
class JvmStepTest : public ComponentStepsTest {
protected:
    void SetUp() override {
        ComponentStepsTest::SetUp();
        WriteContents(Runtime(), GoldRuntime());
        WriteFile(Runtime() / "lib" / "security" / "java.pol", "the administrator's policy\n");
        gold_ = ContentsOf(Runtime());
        // Base and new trees differ only by PatchedRuntime's three changes, so the payload is a
        // diff rather than a whole runtime.
        StagePayload(mkfix::ComponentKind::Jvm, PatchedRuntime(), GoldRuntime());
    }
    fs::path Runtime() const { return inst_.Program() / "jvm"; }
    // The patched runtime as installed: the administrator's policy kept.
    TreeContents Patched() const {
        TreeContents expected = ContentsOf(Work("new"));
        expected["lib/security/java.pol"] = "the administrator's policy\n";
        return expected;
    }
    // Patches the runtime, then stages the revert as the file pass would.
    std::string UpgradeAndStageTheRevert() {
        const std::string backup = "1101FP9\\jvm_patch0005.IIB";
        EXPECT_EQ(ProcessJVM("jvm_patch.diff", kTemp, backup), 1) << Log();
        gState.mode = 2;
        StageBackup(backup);
        return backup;
    }
    TreeContents gold_;
};

TEST_F(JvmStepTest, ARuntimePatchedByTheDiffIsRestoredByteForByte) {
    const std::string backup = "1101FP9\\jvm_patch0005.IIB";
    EXPECT_EQ(ProcessJVM("jvm_patch.diff", kTemp, backup), 1) << Log();
    EXPECT_EQ(TreeDifferences(ContentsOf(Runtime()), Patched()), "") << Log();
    // Scratch names the step uses are gone after an upgrade, but the tool's log stays.
    for (const char* gone : {"JVMTool.jar", "java.pol.tmp", "jvm_patched", "jvm_old"})
        EXPECT_FALSE(fs::exists(inst_.Program() / gone)) << gone;
    EXPECT_TRUE(fs::exists(inst_.Program() / "jvmpatcher.log"));
    ExpectInProgramDir();

    gState.mode = 2;
    StageBackup(backup);
    EXPECT_EQ(ProcessJVM("jvm_patch.diff", kTemp, backup), 1) << Log();
    EXPECT_EQ(TreeDifferences(ContentsOf(Runtime()), gold_), "") << Log();
    // After the revert the log and the temporary file are gone as well.
    for (const char* gone : {"JVMTool.jar", "java.pol.tmp", "jvm_patched", "jvmpatcher.log", kTemp})
        EXPECT_FALSE(fs::exists(inst_.Program() / gone)) << gone;
}

// A revert killed after it renamed jvm to jvm_patched leaves no jvm: the
// leftover is the runtime, and the next revert starts from it.
TEST_F(JvmStepTest, ARevertWithoutJvmTakesTheLeftoverPatchedRuntimeBack) {
    const std::string backup = UpgradeAndStageTheRevert();
    fs::rename(Runtime(), inst_.Program() / "jvm_patched");
    // The revert renames jvm_patched back to jvm first, then restores the gold runtime over it, as
    // the log line checked below records.
    EXPECT_EQ(ProcessJVM("jvm_patch.diff", kTemp, backup), 1) << Log();
    EXPECT_EQ(TreeDifferences(ContentsOf(Runtime()), gold_), "") << Log();
    EXPECT_FALSE(fs::exists(inst_.Program() / "jvm_patched"));
    const std::string program = gState.programDir;
    EXPECT_NE(Log().find(program + "\\jvm is missing: " + program + "\\jvm_patched left by an earlier run is " +
                         program + "\\jvm again.\n"),
              std::string::npos)
        << Log();
}

// With both there, the leftover may still be the only whole runtime: it is
// moved aside under a free name, never deleted nor put over another.
TEST_F(JvmStepTest, ALeftoverPatchedRuntimeBesideJvmIsMovedAsideNotDeleted) {
    const std::string backup = UpgradeAndStageTheRevert();
    WriteContents(inst_.Program() / "jvm_patched", {{"bin/java", "a whole runtime"}, {"lib/modules/m1/c1.class", "x"}});
    WriteContents(inst_.Program() / "jvm_patched.1", {{"note", "an earlier leftover"}});
    const TreeContents leftover = ContentsOf(inst_.Program() / "jvm_patched");
    const TreeContents earlier = ContentsOf(inst_.Program() / "jvm_patched.1");
    EXPECT_EQ(ProcessJVM("jvm_patch.diff", kTemp, backup), 1) << Log();
    EXPECT_EQ(TreeDifferences(ContentsOf(Runtime()), gold_), "") << Log();
    EXPECT_EQ(TreeDifferences(ContentsOf(inst_.Program() / "jvm_patched.2"), leftover), "");
    EXPECT_EQ(TreeDifferences(ContentsOf(inst_.Program() / "jvm_patched.1"), earlier), "");
    EXPECT_FALSE(fs::exists(inst_.Program() / "jvm_patched"));
    const std::string program = gState.programDir;
    EXPECT_NE(Log().find("Moved " + program + "\\jvm_patched left by an earlier run aside to " + program +
                         "\\jvm_patched.2.\n"),
              std::string::npos)
        << Log();
}

// A class that differs from the diff's base makes the patch tool fail; the step returns 0 and the
// runtime is left as it was.
TEST_F(JvmStepTest, ADiffForAnotherRuntimeIsRefusedAndTheRuntimeKept) {
    WriteFile(Runtime() / "lib" / "modules" / "m1" / "c1.class", "a runtime patched by someone else");
    const TreeContents before = ContentsOf(Runtime());
    EXPECT_EQ(ProcessJVM("jvm_patch.diff", kTemp, "1101FP9\\jvm_patch0005.IIB"), 0);
    EXPECT_EQ(TreeDifferences(ContentsOf(Runtime()), before), "");
    EXPECT_FALSE(fs::exists(inst_.Program() / "jvm_patched"));
    EXPECT_NE(Log().find("Jvm patch failed with error code "), std::string::npos) << Log();
}

// The backup comes first: a runtime that cannot be backed up is not
// patched, and the step leaves nothing of its own behind.
TEST_F(JvmStepTest, ARuntimeThatCannotBeBackedUpIsLeftAsItWasAndNothingIsLeftBehind) {
    EXPECT_EQ(ProcessJVM("jvm_patch.diff", kTemp, "NO-SUCH-DIR\\jvm_patch0005.IIB"), kComponentNotBackedUp) << Log();
    EXPECT_EQ(TreeDifferences(ContentsOf(Runtime()), gold_), "") << Log();
    // symlink_status is used so that even a dangling link at one of these names would count as
    // left behind.
    for (const char* gone : {"jvm_patched", "jvm_old", "JVMTool.jar", "java.pol.tmp", "NO-SUCH-DIR"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(inst_.Program() / gone))) << gone;
    EXPECT_NE(Log().find("jvm cab failed with error code 1"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("Applying patch..."), std::string::npos) << Log();
    ExpectInProgramDir();
}

// A policy that is a link stays the link it is, and the file it leads to
// is never written through it.
TEST_F(JvmStepTest, APolicyThatIsALinkStaysALinkAndIsNeverWrittenThrough) {
    WriteFile(Work("etc") / "java.policy", "the host's policy\n");
    fs::remove(Runtime() / "lib" / "security" / "java.pol");
    fs::create_symlink(Work("etc") / "java.policy", Runtime() / "lib" / "security" / "java.pol");
    const TreeContents before = ContentsOf(Runtime());
    const TreeSnapshot host = SnapshotTree(Work("etc"));

    const std::string backup = UpgradeAndStageTheRevert();
    // Checked right after the upgrade: the policy is still the same link.
    EXPECT_EQ(ContentsOf(Runtime())["lib/security/java.pol"], "<link>" + (Work("etc") / "java.policy").string());
    EXPECT_EQ(ProcessJVM("jvm_patch.diff", kTemp, backup), 1) << Log();
    EXPECT_EQ(TreeDifferences(ContentsOf(Runtime()), before), "") << Log();
    EXPECT_EQ(ChangesOutside(host, SnapshotTree(Work("etc")), {}), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(inst_.Program() / "java.pol.tmp"));
}

// An upgrade may find jvm_patched from an earlier run that was killed: it
// may be the only whole runtime, so it is moved aside before the patch
// writes its own jvm_patched, never deleted.
TEST_F(JvmStepTest, AnUpgradeMovesALeftoverPatchedRuntimeAsideFirst) {
    WriteContents(inst_.Program() / "jvm_patched", {{"bin/java", "a whole runtime"}});
    const TreeContents leftover = ContentsOf(inst_.Program() / "jvm_patched");
    EXPECT_EQ(ProcessJVM("jvm_patch.diff", kTemp, "1101FP9\\jvm_patch0005.IIB"), 1) << Log();
    EXPECT_EQ(TreeDifferences(ContentsOf(Runtime()), Patched()), "") << Log();
    EXPECT_EQ(TreeDifferences(ContentsOf(inst_.Program() / "jvm_patched.1"), leftover), "");
    EXPECT_FALSE(fs::exists(inst_.Program() / "jvm_patched"));
}

// Anyone who could write the program directory could swap a copy of the
// jar there between the copy and the start: the runtime is given the
// checked jar where it was written, and no copy is made.
TEST_F(JvmStepTest, TheRuntimeRunsTheCheckedJarWhereItWasWritten) {
    const fs::path seen = inst_.Root() / "seen";
    WriteFile(Runtime() / "bin" / "java", "#!/bin/sh\nls -a > '" + seen.string() +
                                              "'\nprintf 'arg %s\\n' \"$@\" >> '" + seen.string() +
                                              "'\nexec java \"$@\"\n");
    // Mode 0700 makes the script runnable and writable by its owner alone, which the runtime
    // permission check below requires.
    fs::permissions(Runtime() / "bin" / "java", fs::perms::owner_all);
    // A stale JVMTool.jar is present before the run; it must be removed, and never listed, when
    // the runtime starts.
    WriteFile(inst_.Program() / "JVMTool.jar", "left by an earlier build");
    EXPECT_EQ(ProcessJVM("jvm_patch.diff", kTemp, "1101FP9\\jvm_patch0005.IIB"), 1) << Log();
    const std::string text = ReadFile(seen);
    // The jar path after -cp is the one in gState.patchToolPath, not a copy in the program
    // directory.
    EXPECT_NE(text.find("arg -cp\narg " + std::string(TREEFILEPATCH_JAR) + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("JVMTool.jar"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(inst_.Program() / "JVMTool.jar"));
}

// The runtime runs as root: a link planted at its log's name must not lead
// the tool's writes to a file elsewhere.
TEST_F(JvmStepTest, TheToolsLogIsNeverWrittenThroughALink) {
    const fs::path outside = inst_.Root() / "root-only";
    WriteFile(outside, "mine");
    // jvmpatcher.log starts as a link to a file outside the program directory.
    fs::create_symlink(outside, inst_.Program() / "jvmpatcher.log");
    EXPECT_EQ(ProcessJVM("jvm_patch.diff", kTemp, "1101FP9\\jvm_patch0005.IIB"), 1) << Log();
    EXPECT_EQ(ReadFile(outside), "mine");
    // After the run the log is a regular file holding the tool's output, and the file the link led
    // to still reads "mine".
    EXPECT_EQ(fs::symlink_status(inst_.Program() / "jvmpatcher.log").type(), fs::file_type::regular);
    EXPECT_NE(ReadFile(inst_.Program() / "jvmpatcher.log").find("TreeFilePatch: patched"), std::string::npos);
}

// Root runs the runtime with every file of its tree: a library or a
// directory of it that another account could change stops the patch before
// anything is touched, and the log names it.
TEST_F(JvmStepTest, ARuntimeAnotherAccountCouldChangeIsNotRun) {
    struct Case {
        const char* path;
        fs::perms add;
        const char* mode;
    } cases[] = {
        {"lib/modules/m1/c1.class", fs::perms::group_write, "0664"},
        {"lib/modules", fs::perms::others_write, "0757"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const fs::path p = Runtime() / c.path;
        fs::permissions(p, c.add, fs::perm_options::add);
        // Only the log written by this run is examined, so the first case's lines cannot satisfy
        // the second case's checks.
        const std::size_t logged = Log().size();
        EXPECT_EQ(ProcessJVM("jvm_patch.diff", kTemp, "1101FP9\\jvm_patch0005.IIB"), 0);
        const std::string log = Log().substr(logged);
        std::string shown = c.path;
        std::replace(shown.begin(), shown.end(), '/', '\\');
        // The path is logged with backslashes after \jvm, with its mode and owner, e.g.
        // "\jvm\lib\modules (mode 0757, owner uid ".
        EXPECT_NE(log.find("\\jvm\\" + shown + " (mode " + c.mode + ", owner uid "), std::string::npos) << log;
        EXPECT_NE(log.find("so it is not run and is left as it is"), std::string::npos) << log;
        EXPECT_EQ(log.find("Calling CreateProcess"), std::string::npos) << log;
        // The added permission is taken away so the next case starts from the gold runtime.
        fs::permissions(p, c.add, fs::perm_options::remove);
        EXPECT_EQ(TreeDifferences(ContentsOf(Runtime()), gold_), "");
        for (const char* gone : {"1101FP9/jvm_patch0005.IIB", "java.pol.tmp", "jvm_patched"})
            EXPECT_FALSE(fs::exists(inst_.Program() / gone)) << gone;
    }
}

// A copy of the real jar registered with a value that does not match its bytes is refused before
// any copy to JVMTool.jar is made.
TEST_F(JvmStepTest, AJavaToolThatIsNotTheCarriedOneIsNotRun) {
    fs::copy_file(TREEFILEPATCH_JAR, inst_.Root() / "tools" / "PatchTool.jar");
    gState.patchToolPath = (inst_.Root() / "tools" / "PatchTool.jar").string();
    RegisterCarriedTool(gState.patchToolPath, 0x12345678);  // the package carried other bytes
    EXPECT_EQ(ProcessJVM("jvm_patch.diff", kTemp, "1101FP9\\jvm_patch0005.IIB"), 0);
    EXPECT_EQ(TreeDifferences(ContentsOf(Runtime()), gold_), "");
    EXPECT_FALSE(fs::exists(inst_.Program() / "JVMTool.jar"));
    EXPECT_NE(Log().find("is not the tool this package carries; not run."), std::string::npos) << Log();
}

TEST_F(JvmStepTest, TheGoldRuntimeComesBackFromThePreviousFixpacksArchive) {
    // The previous fixpack left the gold runtime's cabinet in the base
    // release's backup directory, then patched the runtime.
    const std::string backupName = "jvm_patch0005.IIB";
    // The base release's backup directory, where the gold runtime's cabinet is packed under the
    // same file name as this run's backup.
    const std::string goldDir = LabelToDirName(kBaseLabel);
    fs::create_directories(inst_.Program() / goldDir);
    ToolRun packed = RunTool({gState.cabarcPath, "-r", "-p", "n", goldDir + "\\" + backupName, "jvm\\*"}, nullptr);
    ASSERT_TRUE(packed.started && packed.exitCode == 0);
    // The installed runtime now differs from gold, so only a restore from that cabinet can make
    // the two equal.
    WriteContents(Runtime(), {{"lib/modules/m1/c1.class", "the previous fixpack's class"}});

    // The backup named under 1101FP9 is not there; the restore uses the same file name in the base
    // release's directory, as the log line below shows.
    EXPECT_EQ(RestoreGoldJvm("jvm_patch.diff", kTemp, "1101FP9\\" + backupName), 1) << Log();
    EXPECT_EQ(TreeDifferences(ContentsOf(Runtime()), gold_), "") << Log();
    // Mode is still 1 afterwards and GOLD_JVM.bak is gone, so the following upgrade call runs as a
    // plain upgrade.
    EXPECT_EQ(gState.mode, 1);
    EXPECT_FALSE(fs::exists(inst_.Program() / "GOLD_JVM.bak"));
    EXPECT_NE(Log().find("Restore gold JVM with backup file by previous FP: " + goldDir + "\\" + backupName + "."),
              std::string::npos);
    // The restored gold runtime matches the diff's base, so the upgrade now applies cleanly.
    EXPECT_EQ(ProcessJVM("jvm_patch.diff", kTemp, "1101FP9\\" + backupName), 1) << Log();
    EXPECT_EQ(TreeDifferences(ContentsOf(Runtime()), Patched()), "");
}

TEST_F(JvmStepTest, TheGoldRuntimeComesBackFromAStandaloneZip) {
    // A stand-alone patcher kept the gold runtime as a zip inside it (a
    // zip of ours holds no links).
    TreeContents gold = GoldRuntime();
    // Link entries are dropped because the zip holds no links, so the expected tree is the gold
    // runtime without them.
    std::erase_if(gold, [](const auto& item) { return item.second.starts_with("<link>"); });
    WriteContents(Work("gold"), gold);
    WriteFile(Work("gold") / "lib" / "security" / "java.pol", "the administrator's policy\n");
    std::string message;
    // The zip sits inside the runtime; the restored tree is compared with Work("gold"), so the zip
    // itself must not remain.
    ASSERT_TRUE(mkfix::WriteTreeZip(Work("gold"), Runtime() / "jvm_standalone_bck.zip", &message)) << message;
    WriteFile(Runtime() / "lib" / "modules" / "m3" / "c3.class", "patched by the stand-alone patcher");
    WriteFile(Runtime() / "lib" / "security" / "java.pol", "the administrator's newer policy\n");

    EXPECT_EQ(RestoreGoldJvm("jvm_patch.diff", kTemp, "1101FP9\\jvm_patch0005.IIB"), 1) << Log();
    TreeContents expected = ContentsOf(Work("gold"));
    // The policy written after the zip was made survives the restore; every other file comes from
    // the zip.
    expected["lib/security/java.pol"] = "the administrator's newer policy\n";
    EXPECT_EQ(TreeDifferences(ContentsOf(Runtime()), expected), "") << Log();
    for (const char* gone : {"jvm_old", "jvm_dst", "java.pol.tmp"})
        EXPECT_FALSE(fs::exists(inst_.Program() / gone)) << gone;

    // A damaged zip is no gold runtime: the installed one stays.
    WriteFile(Runtime() / "jvm_standalone_bck.zip", "PK\x03\x04 damaged");
    const TreeContents before = ContentsOf(Runtime());
    EXPECT_EQ(RestoreGoldJvm("jvm_patch.diff", kTemp, "1101FP9\\jvm_patch0005.IIB"), 0);
    EXPECT_EQ(TreeDifferences(ContentsOf(Runtime()), before), "");
    EXPECT_NE(Log().find("Unable to open JVM backup archive: "), std::string::npos) << Log();
}

}  // namespace
