// Whole runs killed at a chosen file-changing call (UPVELOR_FAULT=kill:N)
// or run out of disk (enospc:N), then recovered the ways an administrator
// would: run the same package again, or revert. After every point the
// installation must be exactly the one an uninterrupted run gives, or the
// one before it.
//
// The installation is less tidy than the sample: its two data directories
// differ, and the hotfix patches, replaces, removes and adds files in both.
// CI tries a spread of points; UPVELOR_CRASH_POINTS=all tries every one
// (bench/crash_sweep.sh prints the figures).
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/run_process.h"
#include "base/format.h"
#include "tests/support/sample_installation.h"
#include "tests/support/tree_contents.h"

using namespace testing_support;

namespace {

using Files = std::map<std::string, std::string>;

// The files that say what a run did rather than what is installed: the
// logs, the tool's answer and the listings' reports; and the revert's note
// of where it came from.
Files Installed(const Files& all) {
    Files out;
    for (const auto& [path, content] : all) {
        if (path.ends_with(".LOG") || path.ends_with("currver.txt") || path.ends_with("patch.txt") ||
            path.ends_with("patch_detail.txt"))
            continue;
        const bool ini = path.ends_with("VELOR.INI") || path.ends_with("VELOR_INI.BCK");
        out[path] = ini ? std::regex_replace(content, std::regex("CFP_LP_PREV=[^\r\n]*\r?\n"), "") : content;
    }
    return out;
}

// Every file and link under root: a file's content and mode, a link's
// target. A run must give back modes and links as exactly as bytes.
Files Shape(const fs::path& root) {
    Files out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).string();
        if (it->is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
            continue;
        }
        struct stat st {};
        if (!it->is_regular_file() || stat(it->path().c_str(), &st) != 0)
            continue;
        out[rel] = ReadFile(it->path()) + Format("\n(mode %04o)", static_cast<unsigned>(st.st_mode & 07777));
    }
    return out;
}

// The hotfix: a patch, replaces and a remove in the program directory, a
// replace in both data directories (which differ), a file removed from
// both, and files it adds in a new directory and in the data directories;
// a private tool it replaces and a link it points elsewhere.
PackageSpec UntidyHotfix() {
    PackageSpec pkg = SampleHotfix();
    pkg.base["data/forms\\old.ntf"] = "a form the hotfix removes\n";
    pkg.next = pkg.base;
    std::string& dll = pkg.next["program/vvelor.dll"];
    dll.replace(1000, 4, "HF17");
    pkg.next["program/sub\\readme.txt"] = "release notes, hotfix 17\n";
    pkg.next.erase("program/nvelor.sys");
    pkg.next["data/forms\\mail.ntf"] = "new form of hotfix 17\n";
    pkg.next.erase("data/forms\\old.ntf");
    pkg.next["program/added\\new.dll"] = "a library the hotfix adds\n";
    pkg.next["data/forms\\added.ntf"] = "a form the hotfix adds\n";
    pkg.base["program/bin\\vtool"] = "the tool\n";
    pkg.next["program/bin\\vtool"] = "the tool of hotfix 17\n";
    pkg.trees = [](const fs::path& base, const fs::path& next) {
        fs::permissions(next / "bin/vtool", static_cast<fs::perms>(0750));
        fs::create_symlink("vlib.so.0", base / "bin/vlib.so");
        fs::create_symlink("vlib.so.1", next / "bin/vlib.so");
    };
    pkg.files = {
        {"vvelor.dll", "program", "patch"},        {"sub\\readme.txt", "program", "replace"},
        {"nvelor.sys", "program", "remove"},       {"forms\\mail.ntf", "data", "replace"},
        {"forms\\old.ntf", "data", "remove"},      {"added\\new.dll", "program", "replace"},
        {"forms\\added.ntf", "data", "replace"}, {"bin\\vtool", "program", "replace"},
        {"bin\\vlib.so", "program", "replace"},
    };
    pkg.licence = "Licence of the sample package.\n";
    return pkg;
}

const std::vector<std::string> kUpgrade = {"nouser"};
const std::vector<std::string> kRevert = {"nouser", "revert", "Release", "11.0.1FP9"};

// The five components beside the files: each data directory's CKEditor
// differs, and the Java runtime carries the administrator's policy.
void AddComponents(PackageSpec& pkg, SampleInstallation& inst) {
    const fs::path program = inst.Program();
    WriteContents(program / "hts", ComponentFiles("old server", 12));
    WriteContents(program / "osgi" / "shared" / "eclipse" / "plugins", ComponentFiles("old plug-in", 10));
    for (int d : {1, 2}) {
        WriteContents(inst.Data(d) / "corvan" / "html" / "ckeditor",
                      ComponentFiles("old editor of data " + std::to_string(d), 8));
        WriteContents(inst.Data(d) / "corvan" / "js" / "dojo-1.10.0", ComponentFiles("old dojo", 6));
        WriteContents(inst.Data(d) / "corvan" / "template" / "dojo-1.10.0", {{"page.html", "old page"}});
    }
    WriteContents(program / "jvm", GoldRuntime());
    WriteFile(program / "jvm" / "lib" / "security" / "java.pol", "the administrator's policy\n");
    TreeContents dojo = ComponentFiles("new dojo", 5), patched = GoldRuntime();
    dojo["template/page.html"] = "new page";
    patched["lib/modules/m1/c1.class"] += "patched";
    patched["lib/modules/m7/fix.class"] = "added by the fix";
    pkg.components = {
        {"hts\\htswindows.zip", "program", "hts", ComponentFiles("new server", 10), {}},
        {"osgi\\shared\\eclipse\\plugins\\osgi_plugins.cab", "program", "osgi", ComponentFiles("new plug-in", 11), {}},
        {"corvan\\html\\ckeditor\\ckeditor.cab", "data", "ckeditor", ComponentFiles("new editor", 7), {}},
        {"corvan\\js\\dojo-1.16.4\\cvn-dojo.cab", "data", "dojo", dojo, {}},
        {"jvm_patch.diff", "program", "jvm", patched, GoldRuntime()},
    };
}

class CrashRun : public ::testing::Test {
protected:
    void SetUp() override {
        pkg_ = UntidyHotfix();
        inst_.Install(pkg_.base);
        fs::permissions(inst_.Program() / "bin" / "vtool", static_cast<fs::perms>(0750));
        fs::create_symlink("vlib.so.0", inst_.Program() / "bin" / "vlib.so");
        WriteFile(inst_.Data(2) / "forms" / "mail.ntf", "the second data directory's own form\n");
        if (withComponents_)
            AddComponents(pkg_, inst_);
        package_ = inst_.Package(pkg_);
        fs::create_directories(inst_.Root() / "work");
        Keep(before_);
        start_ = Now();
        ProcessResult up = Run(kUpgrade);
        ASSERT_EQ(up.status, 0) << up.err;
        upgraded_ = Now();
        Keep(after_);
        if (const char* keep = std::getenv("UPVELOR_CRASH_KEEP"))
            CopyTree(after_, std::string(keep) + ".upgraded");
    }

    ProcessResult Run(const std::vector<std::string>& args, const std::string& fault = "") {
        std::map<std::string, std::string> env;
        if (!fault.empty())
            env["UPVELOR_FAULT"] = fault;
        return RunProcess(package_, args, inst_.Root() / "work", env, {"UPVELOR_ANSWERS", "LOCKUNCHECK", "STX9"}, 120);
    }

    // Drive C: as it is now, or put back as it was kept, with its files'
    // times and modes (the component backups are cabinets that hold them).
    static void CopyTree(const fs::path& from, const fs::path& to) {
        fs::remove_all(to);
        ASSERT_EQ(std::system(("cp -a '" + from.string() + "' '" + to.string() + "'").c_str()), 0);
    }
    Files Now() const { return Installed(Shape(inst_.Root() / "C")); }
    void Keep(const fs::path& copy) { CopyTree(inst_.Root() / "C", copy); }
    void PutBack(const fs::path& copy) { CopyTree(copy, inst_.Root() / "C"); }

    // The file-changing calls (or, with writes, the write-like calls) a whole
    // run of args makes from the state kept in from.
    std::uint64_t CountCalls(const fs::path& from, const std::vector<std::string>& args, bool writes = false) {
        PutBack(from);
        const fs::path counts = inst_.Root() / "counts";
        ProcessResult r = Run(args, "count:" + counts.string());
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string text = ReadFile(counts);
        return std::stoull(writes ? text.substr(text.find('\n') + 1) : text);
    }

    // The points to try: every one, or a spread that always holds the first
    // and the last.
    // UPVELOR_CRASH_POINTS=all tries every one, every:K every Kth, a
    // number that one alone.
    static std::vector<std::uint64_t> Points(std::uint64_t total) {
        std::vector<std::uint64_t> points;
        const std::string chosen = std::getenv("UPVELOR_CRASH_POINTS") ? std::getenv("UPVELOR_CRASH_POINTS") : "";
        if (!chosen.empty() && std::isdigit(static_cast<unsigned char>(chosen[0])))
            return {std::min<std::uint64_t>(std::stoull(chosen), total)};
        std::uint64_t step = std::max<std::uint64_t>(1, total / 12);
        if (chosen == "all")
            step = 1;
        else if (chosen.starts_with("every:"))
            step = std::max<std::uint64_t>(1, std::stoull(chosen.substr(6)));
        for (std::uint64_t n = 1; n <= total; n += step)
            points.push_back(n);
        if (points.back() != total)
            points.push_back(total);
        return points;
    }

    // One recovery: the runs in order from the state kept in `from`, each
    // ending 0, the last leaving `expected`. "" when it did, else why not.
    // A revert asked for when the kill came before anything changed finds
    // nothing to revert, and says so with status 1: allowNothing.
    std::string Recover(const fs::path& from, const std::vector<std::vector<std::string>>& runs,
                        const std::vector<const Files*>& expected, bool allowNothing = false) {
        PutBack(from);
        for (std::size_t i = 0; i < runs.size(); ++i) {
            ProcessResult r = Run(runs[i]);
            if (r.status != 0 && !(allowNothing && r.status == 1))
                return Format("run %zu ended %d (signal %d): %s\n%s", i + 1, r.status, r.signal, r.err.c_str(),
                              ReadFile(inst_.Root() / "C" / "MIRAL" / "CORVAN" / "UPGRADE.LOG").substr(0).c_str());
            const std::string diff = TreeDifferences(Now(), *expected[i]);
            if (!diff.empty()) {
                // UPVELOR_CRASH_KEEP=DIR keeps the installation that differs, to look at.
                if (const char* keep = std::getenv("UPVELOR_CRASH_KEEP"))
                    CopyTree(inst_.Root() / "C", keep);
                return Format("after run %zu:\n%s", i + 1, diff.c_str());
            }
        }
        return "";
    }

    struct Tally {
        std::uint64_t points = 0, again = 0, revert = 0;
    };

    // Kills `args` from the state kept in `from` at each point and recovers:
    // the same run again (then the other one), and, when otherAtOnce, the
    // other one straight after the kill.
    // atOnceDone is what the other run straight after the kill leaves, when
    // it is not otherDone, until the killed run was complete.
    Tally Sweep(const fs::path& from, const std::vector<std::string>& args, const Files& done,
                const std::vector<std::string>& other, const Files& otherDone, bool otherAtOnce,
                const Files* atOnceDone = nullptr) {
        Tally tally;
        const fs::path killed = inst_.Root() / "killed";
        for (std::uint64_t n : Points(CountCalls(from, args))) {
            SCOPED_TRACE(Format("killed at file-changing call %llu", static_cast<unsigned long long>(n)));
            PutBack(from);
            ProcessResult r = Run(args, Format("kill:%llu", static_cast<unsigned long long>(n)));
            EXPECT_EQ(r.signal, SIGKILL) << r.status << r.err;
            Keep(killed);
            ++tally.points;
            const std::string again = Recover(killed, {args, other}, {&done, &otherDone});
            EXPECT_EQ(again, "") << "the same run again, then the other";
            tally.again += again.empty();
            if (!otherAtOnce)
                continue;
            // Once its complete mark is written the run is complete: the
            // other run then starts from what it left.
            const bool complete = fs::exists(killed / "MIRAL" / "CORVAN" / "UPVELOR.JNL.DONE");
            const Files* expected = atOnceDone && !complete ? atOnceDone : &otherDone;
            const std::string revert = Recover(killed, {other}, {expected}, true);
            EXPECT_EQ(revert, "") << "the other run straight after the kill";
            tally.revert += revert.empty();
        }
        return tally;
    }

    static void Report(const char* what, const Tally& t) {
        std::printf("crash sweep: %s: %llu points; recovered by the same run again: %llu; by the other at once: %llu\n",
                    what, static_cast<unsigned long long>(t.points), static_cast<unsigned long long>(t.again),
                    static_cast<unsigned long long>(t.revert));
    }

    bool withComponents_ = false;
    SampleInstallation inst_;
    PackageSpec pkg_;
    std::string package_;
    fs::path before_ = inst_.Root() / "before", after_ = inst_.Root() / "after";
    Files start_, upgraded_;
};

// The disk fills at the Nth write and stays full for the rest of the run.
// A run that ends 0 must have upgraded; any other must not say it
// succeeded, and once there is space again the same package completes the
// upgrade.
TEST_F(CrashRun, AnUpgradeOnAFullDiskSaysSoAndASecondRunCompletes) {
    std::uint64_t points = 0, truthful = 0, completed = 0;
    for (std::uint64_t n : Points(CountCalls(before_, kUpgrade, true))) {
        SCOPED_TRACE(Format("the disk full from write %llu", static_cast<unsigned long long>(n)));
        PutBack(before_);
        ++points;
        ProcessResult full = Run(kUpgrade, Format("enospc:%llu", static_cast<unsigned long long>(n)));
        EXPECT_EQ(full.signal, 0);
        // The program directory's log gets the run's log whole or not at all.
        const std::string programLog = ReadFile(inst_.Root() / "C" / "MIRAL" / "CORVAN" / "UPGRADE.LOG");
        EXPECT_TRUE(programLog.empty() || programLog.ends_with("\n\n"))
            << programLog.substr(programLog.size() > 200 ? programLog.size() - 200 : 0);
        if (full.status == 0) {
            // Only what came after the upgrade was complete (its log) met
            // the full disk: the installation is the upgraded one.
            const std::string diff = TreeDifferences(Now(), upgraded_);
            EXPECT_EQ(diff, "") << "a run that ends 0 upgraded";
            truthful += diff.empty();
            completed += diff.empty();
            continue;
        }
        const std::string log = ReadFile(inst_.Root() / "C" / "MIRAL" / "CORVAN" / "UPGRADE.LOG");
        const bool said = full.err.find("successfully") == std::string::npos &&
                          log.find("Velor has been successfully upgraded.") == std::string::npos;
        EXPECT_TRUE(said) << full.status << " " << full.err;
        truthful += said;
        ProcessResult again = Run(kUpgrade);
        const std::string diff = TreeDifferences(Now(), upgraded_);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(diff, "");
        completed += again.status == 0 && diff.empty();
    }
    std::printf("disk-full sweep: upgrade: %llu points; said it failed: %llu; completed by a second run: %llu\n",
                static_cast<unsigned long long>(points), static_cast<unsigned long long>(truthful),
                static_cast<unsigned long long>(completed));
}

TEST_F(CrashRun, AnUpgradeKilledAtAnyPointIsRecoveredBothWays) {
    // Killed during the upgrade: run it again (then revert), or revert at once.
    Report("upgrade", Sweep(before_, kUpgrade, upgraded_, kRevert, start_, true));
}

TEST_F(CrashRun, ARevertKilledAtAnyPointIsRecovered) {
    // Killed during the revert: revert again, then upgrade once more.
    Report("revert", Sweep(after_, kRevert, start_, kUpgrade, upgraded_, false));
}

// A run that waits, stopped, just before a file-changing call while its
// journal is open, then is sent a signal (as a closed terminal, kill or
// Ctrl-C would) and let go on. It ends by that signal, its private
// directory goes with it, and the journal it leaves lets the next run
// complete.
TEST_F(CrashRun, ARunEndedBySignalHalfWayLeavesNoRunDirectoryAndIsRecovered) {
    const fs::path temp = inst_.Root() / "tmp", lock = inst_.Root() / "lock";
    const fs::path journal = inst_.Root() / "C" / "MIRAL" / "CORVAN" / "UPVELOR.JNL";
    fs::create_directories(lock);
    fs::permissions(lock, fs::perms::owner_all);
    // The upgrade from the start, stopped before file-changing call n.
    auto startStoppedAt = [&](std::uint64_t n) -> pid_t {
        PutBack(before_);
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir((inst_.Root() / "work").c_str()) != 0)
                _exit(126);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            // As a run in the foreground gets them, whatever this test inherited.
            for (int ending : {SIGHUP, SIGTERM, SIGINT})
                signal(ending, SIG_DFL);
            unsetenv("UPVELOR_ANSWERS");
            setenv("UPVELOR_LOCK_DIR", lock.c_str(), 1);
            setenv("UPVELOR_FAULT", Format("stop:%llu", static_cast<unsigned long long>(n)).c_str(), 1);
            execl(package_.c_str(), package_.c_str(), "nouser", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) {
            ADD_FAILURE() << "the run did not stop at call " << n << ": status " << status;
            return -1;
        }
        return pid;
    };
    auto runDirectories = [&] {
        std::vector<std::string> names;
        for (const fs::path& dir : {temp, lock})
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().filename().string().starts_with("upvelor-"))
                    names.push_back(e.path().string());
        return names;
    };
    // The first point from half-way on where the journal is open.
    const std::uint64_t total = CountCalls(before_, kUpgrade);
    std::uint64_t halfWay = 0;
    for (std::uint64_t n = total / 2; n < total && halfWay == 0; n += std::max<std::uint64_t>(1, total / 20)) {
        pid_t pid = startStoppedAt(n);
        ASSERT_GT(pid, 0);
        if (fs::exists(journal))
            halfWay = n;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ASSERT_GT(halfWay, 0u) << "no point with the journal open";

    for (int sig : {SIGHUP, SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        pid_t pid = startStoppedAt(halfWay);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(runDirectories().size(), 1u) << "the run's private directory, while it runs";
        kill(pid, sig);
        kill(pid, SIGCONT);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "ended by " << status;
        EXPECT_TRUE(runDirectories().empty()) << runDirectories()[0];
        EXPECT_TRUE(fs::exists(journal)) << "cut short with its journal open";
        ProcessResult again = Run(kUpgrade);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(TreeDifferences(Now(), upgraded_), "");
    }
}

// A second hotfix on the same base over the first: the run takes the
// first out before it installs itself. Killed anywhere, running it again
// gives what an uninterrupted run gives, and reverting it at once leaves the
// first hotfix installed as it was.
class CrashRunFixOverFix : public CrashRun {
protected:
    void SetUp() override {
        CrashRun::SetUp();  // the first hotfix is installed: the state to start from
        Keep(before_);
        PackageSpec second = UntidyHotfix();
        second.newLabel = "Release 11.0.1FP9 HF18|January 15, 2025";
        second.next["program/sub\\readme.txt"] = "release notes, hotfix 18\n";
        second.next["data/forms\\mail.ntf"] = "new form of hotfix 18\n";
        second.next["program/added\\new.dll"] = "a library hotfix 18 adds\n";
        second.next["program/vweb.exe"] = RandomText(21000, 43);
        second.files.push_back({"vweb.exe", "program", "replace"});
        package_ = inst_.Package(second, "hf18");
        // Its revert, asked while the first is installed, is refused and
        // changes nothing; checking the backups it keeps a copy of the base
        // version of the file only it replaces, which the first left alone.
        ProcessResult refused = Run(kRevert);
        ASSERT_EQ(refused.status, 1) << refused.err;
        firstInstalled_ = Now();
        ProcessResult up = Run(kUpgrade);
        ASSERT_EQ(up.status, 0) << up.err;
        upgraded_ = Now();
        ProcessResult down = Run(kRevert);
        ASSERT_EQ(down.status, 0) << down.err;
        reverted_ = Now();
    }
    Files firstInstalled_, reverted_;
};

TEST_F(CrashRunFixOverFix, AFixOverAFixKilledAtAnyPointIsRecoveredBothWays) {
    Report("second hotfix over the first",
           Sweep(before_, kUpgrade, upgraded_, kRevert, reverted_, true, &firstInstalled_));
}

class CrashRunWithComponents : public CrashRun {
protected:
    void SetUp() override {
        withComponents_ = true;
        CrashRun::SetUp();
    }
};

TEST_F(CrashRunWithComponents, AnUpgradeKilledAtAnyPointIsRecoveredBothWays) {
    Report("upgrade with the five components", Sweep(before_, kUpgrade, upgraded_, kRevert, start_, true));
}

TEST_F(CrashRunWithComponents, ARevertKilledAtAnyPointIsRecovered) {
    Report("revert with the five components", Sweep(after_, kRevert, start_, kUpgrade, upgraded_, false));
}

}  // namespace
