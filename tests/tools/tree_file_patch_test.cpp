// The carried Java tree-diff tool, run with the system's Java as the
// installer runs it (the program directory as working directory, the same
// arguments), over diffs made by the builder and hostile ones made by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "tests/mkfix/tree_diff_fixture.h"
#include "tests/support/run_process.h"
#include "tests/support/test_support.h"
#include "tools/mkfix/tree_diff.h"

using namespace testing_support;
using ::testing::HasSubstr;

namespace {

// The argument list the installer passes; the paths in it are relative, so they resolve against
// the working directory that Run is given, which is the program directory built by ProgramDir.
const std::vector<std::string> kInstallerArgs = {
    "-cp", TREEFILEPATCH_JAR, "com.vantor.rcp.diff.TreeFilePatch", "src=jvm", "dst=jvm_patched",
    "diff=UPTMP0007.TMP", "-show=patchlist", "-silent", "-v", "out=jvmpatcher.log", "-show=all"};

// Builds a text of `lines` lines whose keys depend on seed, so each file built with a different
// seed gets different keys; for seed 2 and two lines it gives "key2000=value 0\nkey2001=value
// 2\n".
std::string Text(std::uint32_t seed, std::size_t lines) {
    std::string s;
    for (std::size_t i = 0; i < lines; ++i)
        s += "key" + std::to_string(seed * 1000 + i) + "=value " + std::to_string(i * seed) + "\n";
    return s;
}

// A runtime of a few hundred files and the next release of it.
void OldRuntime(const fs::path& r) {
    WriteBytes(r / "bin/java", RandomBytes(20000, 1));
    SetMode(r / "bin/java", 0755);
    WriteBytes(r / "bin/keytool", RandomBytes(5000, 2));
    SetMode(r / "bin/keytool", 0755);
    WriteFile(r / "lib/security/java.pol", "grant {\n  permission java.security.AllPermission;\n};\n");
    WriteBytes(r / "lib/modules", RandomBytes(300000, 3));
    // Names run lib000.so to lib249.so through the %03d format. Each file gets its own size (500 +
    // 13 * i) and its own seed.
    for (int i = 0; i < 250; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "lib/lib%03d.so", i);
        WriteBytes(r / name, RandomBytes(500 + 13 * i, 100 + i));
    }
    for (int i = 0; i < 30; ++i)
        WriteFile(r / ("conf/c" + std::to_string(i) + ".properties"), Text(i, 20));
    for (int i = 0; i < 5; ++i)
        WriteFile(r / ("demo/d" + std::to_string(i) + "/readme"), Text(50 + i, 3));
    // An empty directory, so the tree holds a directory that has no files in it.
    fs::create_directories(r / "legal/empty");
    // A relative link that stays inside the tree; it is copied as a link, not as the file it
    // names.
    fs::create_symlink("lib000.so", r / "lib/libjava-link.so");
}

// Edits a copy of OldRuntime's tree in place and expects its files to be there, because it reads
// bin/java and lib/modules and works at offsets past 5000 and 250000.
void NewRuntime(const fs::path& r) {
    std::string java = ReadFile(r / "bin/java");
    // "patched launcher" is 16 characters, so this overwrites bytes without moving the rest; the
    // appended tail then grows the file.
    java.replace(5000, 16, "patched launcher");
    java += "and a tail";
    WriteFile(r / "bin/java", java);
    std::string modules = ReadFile(r / "lib/modules");
    // Inserts 40 lines at offset 100000 of the large file, then deletes 1000 bytes at 250000 in
    // the shifted content, so the changes sit in the middle of a 300000-byte file.
    modules.insert(100000, Text(7, 40));
    modules.erase(250000, 1000);
    WriteFile(r / "lib/modules", modules);
    // Removes lib010.so to lib019.so, including lib015.so, which the log check expects as removed.
    for (int i = 10; i < 20; ++i)
        fs::remove(r / ("lib/lib0" + std::to_string(i) + ".so"));
    for (int i = 0; i < 5; ++i)
        WriteBytes(r / ("lib/server/n" + std::to_string(i) + ".so"), RandomBytes(3000, 900 + i));
    fs::create_directories(r / "lib/new-empty");
    // Drops a whole directory together with the files in it.
    fs::remove_all(r / "demo");
    // Changes only the mode of this file, while c4 below gets new content.
    SetMode(r / "conf/c3.properties", 0600);
    WriteFile(r / "conf/c4.properties", Text(4, 20) + "added=1\n");
}

// The bytes of the regular files below root (links not followed).
std::uint64_t FileBytes(const fs::path& root) {
    // Sums the sizes of regular files. symlink_status keeps a link to a file from being counted,
    // and the iterator does not descend through directory links by default.
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (fs::is_regular_file(fs::symlink_status(entry.path())))
            total += fs::file_size(entry.path());
    return total;
}

// Every test gets a fresh pair of trees and a diff between them. EXPECT_TRUE is used because
// gtest's fatal ASSERT macros need a function returning void, so they cannot be used in a
// constructor.
class TreeFilePatch : public ::testing::Test {
protected:
    TreeFilePatch() {
        OldRuntime(old_);
        // copy_symlinks copies lib/libjava-link.so as a link, so both trees hold the same link.
        fs::copy(old_, new_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        NewRuntime(new_);
        std::vector<std::uint8_t> bytes;
        std::string message;
        EXPECT_TRUE(mkfix::MakeTreeDiff(old_.string(), new_.string(), &bytes, &message)) << message;
        diff_.assign(bytes.begin(), bytes.end());
    }
    // A program directory holding the old runtime and the diff.
    fs::path ProgramDir(const std::string& name, const std::string& diff) {
        // Each name gives a separate directory under root_, so the cases in one test do not share
        // state.
        const fs::path p = root_ / name;
        fs::create_directories(p);
        fs::copy(old_, p / "jvm", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        WriteFile(p / "UPTMP0007.TMP", diff);
        return p;
    }
    // The working directory is cwd, so the tool runs as the installer starts it.
    ProcessResult Run(const fs::path& cwd, const std::vector<std::string>& args = kInstallerArgs) {
        return RunProcess(JAVA_EXE, args, cwd, {}, {}, 120);
    }

    // dir_ must stay declared before old_ and new_. Members are initialised in declaration order,
    // and those two paths are built from dir_.
    TempDir dir_, root_;
    fs::path old_ = dir_ / "old", new_ = dir_ / "new";
    std::string diff_;
};

TEST_F(TreeFilePatch, PatchedTreeIsTheNewRuntimeExactly) {
    const fs::path p = ProgramDir("P", diff_);
    ProcessResult r = Run(p);
    ASSERT_EQ(r.status, 0) << r.err;
    // Empty because kInstallerArgs includes -silent.
    EXPECT_EQ(r.out, "");  // -silent
    // The patched tree must match the new runtime, and the source tree must be left exactly as it
    // was.
    EXPECT_EQ(TreeDifference(p / "jvm_patched", new_), "");
    EXPECT_EQ(TreeDifference(p / "jvm", old_), "");

    struct stat java, javaOld, pol, polOld;
    ASSERT_EQ(stat((p / "jvm_patched/bin/java").c_str(), &java), 0);
    ASSERT_EQ(stat((p / "jvm/bin/java").c_str(), &javaOld), 0);
    // The executable bit of the changed launcher must survive the patch.
    EXPECT_EQ(java.st_mode & 0777, 0755u);
    // Unchanged files keep their times (to the microsecond, as Java sets them).
    ASSERT_EQ(stat((p / "jvm_patched/lib/security/java.pol").c_str(), &pol), 0);
    ASSERT_EQ(stat((p / "jvm/lib/security/java.pol").c_str(), &polOld), 0);
    EXPECT_EQ(pol.st_mtim.tv_sec, polOld.st_mtim.tv_sec);
    EXPECT_EQ(pol.st_mtim.tv_nsec / 1000, polOld.st_mtim.tv_nsec / 1000);

    const std::string log = ReadFile(p / "jvmpatcher.log");
    // One line of each kind the log is expected to show: changed, removed, added, directory,
    // copied, verified, and the final summary.
    for (const char* line : {"changed: bin/java", "changed: conf/c3.properties", "removed: lib/lib015.so",
                             "added: lib/server/n4.so", "directory: lib/new-empty", "copied: lib/security/java.pol",
                             "verified: bin/java", "patched jvm to jvm_patched"}) {
        SCOPED_TRACE(line);
        EXPECT_THAT(log, HasSubstr(line));
    }
    // The diff is far smaller than what it changes.
    EXPECT_LT(diff_.size(), 40000u);
}

// Failures end non-zero with a line in the log, leave no patched tree and
// write nothing outside it.
TEST_F(TreeFilePatch, RefusalsLeaveNoTreeAndWriteNothingOutside) {
    // A directory outside the program directory holding one file. Every case checks afterwards
    // that it still holds only that file, with the same content.
    TempDir outside;
    WriteFile(outside / "keep", "mine");
    const std::string evilAbsolute = (outside / "evil").string();
    std::string damaged = diff_;
    // Flips one bit of the middle byte, so the diff keeps its length but its content no longer
    // matches; the expected status is 3, "checksum mismatch".
    damaged[damaged.size() / 2] ^= 0x10;
    using Prepare = std::function<void(const fs::path&)>;
    const Prepare nothing = [](const fs::path&) {};
    // status is the exit code expected for the case; logLine must appear in both the log and
    // stderr.
    struct Case {
        const char* name;
        std::string diff;
        Prepare prepare;
        int status;
        std::string logLine;
        std::vector<std::string> args = kInstallerArgs;
        bool otherDst = false;  // the left-over jvm_patched is not the run's
    } cases[] = {
        {"source is another runtime", diff_,
         [](const fs::path& p) { WriteFile(p / "jvm/bin/java", "someone else's launcher"); }, 4,
         "diff made for another source tree: bin/java differs"},
        {"damaged byte", damaged, nothing, 3, "checksum mismatch"},
        {"truncated", diff_.substr(0, diff_.size() / 3), nothing, 3, "checksum mismatch"},
        {"path leading out", RawDiff({{.kind = 2, .path = "../evil", .bytes = "x"}}), nothing, 3,
         "has a \"..\" component"},
        {"path leading out with backslashes", RawDiff({{.kind = 2, .path = "lib\\..\\..\\evil", .bytes = "x"}}),
         nothing, 3, "has a \"..\" component"},
        {"absolute path", RawDiff({{.kind = 2, .path = evilAbsolute, .bytes = "x"}}), nothing, 3, "absolute"},
        {"drive", RawDiff({{.kind = 2, .path = "C:\\evil", .bytes = "x"}}), nothing, 3, "drive"},
        {"payload longer than declared", RawDiff({{.kind = 2, .path = "evil", .bytes = "x"}}, Deflate("xx")),
         nothing, 3, "longer than declared"},
        {"added file through a link in the runtime",
         RawDiff({{.kind = 2, .path = "lib/outside/evil", .bytes = "x"}}),
         [&](const fs::path& p) { fs::create_symlink(outside.path(), p / "jvm/lib/outside"); }, 5,
         "through the symbolic link lib/outside"},
        {"patched tree is the runtime", diff_, nothing, 5, "may not be, hold or lie in the source tree",
         {"-cp", TREEFILEPATCH_JAR, "com.vantor.rcp.diff.TreeFilePatch", "src=jvm", "dst=.\\jvm", "diff=UPTMP0007.TMP",
          "out=jvmpatcher.log"},
         true},
        {"no diff file", diff_, [](const fs::path& p) { fs::remove(p / "UPTMP0007.TMP"); }, 3, "no such file"},
        {"more than the disk holds",
         RawDiff({{.kind = 2, .path = "huge", .bytes = "x", .targetSize = 1ull << 47, .rawSize = 1ull << 47}}),
         nothing, 5, "it needs " + std::to_string((1ull << 47) + FileBytes(old_)) + " bytes, but "},
    };
    // Gives each case its own program directory, P0, P1 and so on.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The diff passed in here is the damaged, truncated or hand-made one for the case.
        const fs::path p = ProgramDir("P" + std::to_string(n++), c.diff);
        // A tree left over from a failed run, with a link planted in it.
        fs::create_directories(p / "jvm_patched");
        // A link inside the left-over tree points at outside. Any removal or write that followed
        // this link would change outside, which the checks below would catch.
        fs::create_symlink(outside.path(), p / "jvm_patched/lib");
        c.prepare(p);
        ProcessResult r = Run(p, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_THAT(ReadFile(p / "jvmpatcher.log"), HasSubstr(c.logLine));
        EXPECT_THAT(r.err, HasSubstr(c.logLine));
        EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Exception")));
        // symlink_status reports a left-over link without following it. Only the case whose
        // destination is the source tree leaves jvm_patched in place, because that directory is
        // not the run's destination.
        EXPECT_EQ(fs::exists(fs::symlink_status(p / "jvm_patched")), c.otherDst);
        // A path such as ../evil must not have been written in the program directory or in its
        // parent.
        EXPECT_FALSE(fs::exists(p / "evil"));
        EXPECT_FALSE(fs::exists(root_ / "evil"));
        EXPECT_TRUE(fs::is_directory(p / "jvm"));
        EXPECT_EQ(TreeContent(outside.path()).size(), 1u);
        EXPECT_EQ(ReadFile(outside / "keep"), "mine");
    }
}

// A tree left over from a failed run is removed without following a link
// planted in it, and the run then patches as usual; the tool takes the
// installer's paths with backslashes.
TEST_F(TreeFilePatch, LeftOverTreeWithAPlantedLinkIsReplaced) {
    TempDir outside;
    WriteFile(outside / "keep", "mine");
    // An empty diff at the usual name. The real diff goes under tmp/ and is named with a backslash
    // path, so the run must use that one.
    const fs::path p = ProgramDir("P", "");
    WriteFile(p / "tmp/UPTMP0007.TMP", diff_);
    // lib is a link to the outside directory and bin/java is a link to its file. Removing the
    // left-over tree must delete the links, not their targets.
    fs::create_directories(p / "jvm_patched/bin");
    fs::create_symlink(outside.path(), p / "jvm_patched/lib");
    fs::create_symlink(outside / "keep", p / "jvm_patched/bin/java");
    ProcessResult r = Run(p, {"-cp", TREEFILEPATCH_JAR, "com.vantor.rcp.diff.TreeFilePatch", "src=.\\jvm",
                              "dst=jvm_patched", "diff=tmp\\UPTMP0007.TMP", "out=jvmpatcher.log"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Without -silent, the tool reports the patch on standard output.
    EXPECT_THAT(r.out, HasSubstr("patched"));  // no -silent
    EXPECT_EQ(TreeDifference(p / "jvm_patched", new_), "");
    EXPECT_EQ(TreeContent(outside.path()).size(), 1u);
    EXPECT_EQ(ReadFile(outside / "keep"), "mine");
}

// The runtime runs the tool as root: a link planted at the log's name, or
// a dangling one to a file not yet there, must not lead its writes
// elsewhere. The patch itself goes on without the log.
TEST_F(TreeFilePatch, LogIsNeverWrittenThroughAPlantedLink) {
    TempDir outside;
    WriteFile(outside / "root-only", "mine");
    struct Case {
        const char* name;
        fs::path target;
    } cases[] = {{"link to a file", outside / "root-only"}, {"dangling link", outside / "new-file"}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = ProgramDir("P" + std::to_string(n++), diff_);
        // Plants a link at the log's name before the run.
        fs::create_symlink(c.target, p / "jvmpatcher.log");
        ProcessResult r = Run(p, kInstallerArgs);
        // Status 0: the patch still succeeds when the log cannot be written, and the message goes
        // to standard output.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr("cannot write the log jvmpatcher.log"));
        EXPECT_EQ(TreeDifference(p / "jvm_patched", new_), "");
        EXPECT_EQ(ReadFile(outside / "root-only"), "mine");
        EXPECT_FALSE(fs::exists(outside / "new-file"));
        // The planted link itself stays in place; the tool neither replaces it nor writes through
        // it.
        EXPECT_TRUE(fs::is_symlink(p / "jvmpatcher.log"));
    }
}

// Each case lacks the installer's extra flags and differs in a single argument. Every case must
// end with status 2, print the usage text, and create no jvm_patched, even when src, dst and diff
// are all valid.
TEST_F(TreeFilePatch, BadUsageEndsWithStatusTwo) {
    const fs::path p = ProgramDir("P", diff_);
    const std::string cls = "com.vantor.rcp.diff.TreeFilePatch";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"no diff", {"src=jvm", "dst=jvm_patched"}, "required"},
        {"unknown argument", {"src=jvm", "dst=jvm_patched", "diff=UPTMP0007.TMP", "-fast"}, "unknown argument -fast"},
        {"unknown show", {"src=jvm", "dst=jvm_patched", "diff=UPTMP0007.TMP", "-show=some"}, "unknown -show"},
        {"src twice", {"src=jvm", "src=jvm", "dst=jvm_patched", "diff=UPTMP0007.TMP"}, "given twice"},
        {"empty dst", {"src=jvm", "dst=", "diff=UPTMP0007.TMP"}, "needs a path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-cp", TREEFILEPATCH_JAR, cls};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult r = Run(p, args);
        EXPECT_EQ(r.status, 2);
        EXPECT_THAT(r.err, HasSubstr(c.message));
        EXPECT_THAT(r.err, HasSubstr("usage: TreeFilePatch"));
        EXPECT_FALSE(fs::exists(p / "jvm_patched"));
    }
}

}  // namespace
