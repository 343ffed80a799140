// Whole runs of real packages built by mkfix: the start of the run, the
// extract and contents modes, and damaged packages.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "package/records.h"
#include "tests/support/run_process.h"
#include "tests/support/test_support.h"
#include "tests/support/tmux_session.h"
#include "tools/mkfix/mkfix.h"
#include "tools/mkfix/resource_writer.h"

using namespace testing_support;

namespace {

const char* const kCorrupt = "[Error] Unable to load resource strings. This file is corrupt and can not continue.\n";

class PackageRun : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "tmp");
        fs::create_directories(dir_ / "work");
        files_ = {
            {"vvelor.dll", "program", RandomBytes(300000, 1)},
            {"nvelor.exe", "program", RandomBytes(5000, 2)},
            {"sub\\deeper\\res.txt", "program", Text(40000)},
            {"forms\\mail.ntf", "data", Text(100)},
            {"empty.txt", "program", {}},
        };
        nlohmann::json files = nlohmann::json::array();
        for (const auto& f : files_) {
            std::string rel = f.name;
            std::replace(rel.begin(), rel.end(), '\\', '/');
            WriteBytes(dir_ / "pkg" / "new" / rel, f.content);
            WriteFile(dir_ / "pkg" / "base" / rel, "old " + f.name);
            files.push_back({{"name", f.name}, {"dir", f.dir}, {"action", "replace"}});
        }
        WriteFile(dir_ / "pkg" / "license.txt", "Licence of the test package.\n");
        nlohmann::json manifest = {
            {"kind", "hotfix"},
            {"base", {{"label", "Release 11.0.1FP9|June 03, 2024"}, {"tree", "base"}}},
            {"new", {{"label", "Release 11.0.1FP9 HF17|December 18, 2024"}, {"tree", "new"}}},
            {"files", files},
            {"license", "license.txt"},
        };
        WriteFile(dir_ / "pkg" / "manifest.json", manifest.dump(2));
        package_ = (dir_ / "package").string();
        std::string message;
        ASSERT_EQ(mkfix::BuildPackage((dir_ / "pkg" / "manifest.json").string(), package_, UPVELOR_STUB, &message),
                  0)
            << message;
    }

    static std::vector<std::uint8_t> Text(std::size_t n) {
        std::string words = "upgrade release backup revert checksum ";
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; out.size() < n; ++i)
            out.push_back(static_cast<std::uint8_t>(words[i % words.size()]));
        return out;
    }

    ProcessResult Run(const std::string& program, std::vector<std::string> args) {
        return RunProcess(program, args, dir_ / "work",
                          {{"TEMP", (dir_ / "tmp").string()}, {"UPVELOR_LOCK_DIR", (dir_ / "tmp").string()}},
                          {"UPVELOR_ANSWERS"});
    }

    struct PayloadFile {
        std::string name, dir;
        std::vector<std::uint8_t> content;
    };
    // Where extract writes an entry below its directory: at its own path.
    static fs::path Place(const std::string& name) {
        std::string rel = name;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        return rel;
    }

    TempDir dir_;
    std::vector<PayloadFile> files_;
    std::string package_;
};

TEST_F(PackageRun, TheStubAloneSaysItsFileIsCorrupt) {
    ProcessResult r = Run(UPVELOR_STUB, {});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kCorrupt);
}

TEST_F(PackageRun, CutOrFlippedPackagesAreCorrupt) {
    std::string bytes = ReadFile(package_);
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
    } cases[] = {
        {"last byte cut", [](std::string& b) { b.pop_back(); }},
        {"last 41 bytes cut", [](std::string& b) { b.resize(b.size() - 41); }},
        {"trailer magic flipped", [](std::string& b) { b[b.size() - 40] ^= 0x20; }},
        {"index size flipped", [](std::string& b) { b[b.size() - 16] ^= 0x01; }},
        {"payload byte flipped", [](std::string& b) { b[fs::file_size(UPVELOR_STUB) + 1000] ^= 0x01; }},
        {"last byte flipped", [](std::string& b) { b.back() ^= 0x80; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string damaged = bytes;
        c.damage(damaged);
        fs::path path = dir_ / "damaged";
        WriteFile(path, damaged);
        fs::permissions(path, fs::perms::owner_all);
        ProcessResult r = Run(path.string(), {"contents"});
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, kCorrupt);
    }
}

TEST_F(PackageRun, ExtractWritesEachFileAtItsPathIntoOneArgumentWithBlanks) {
    const fs::path out = dir_ / "fix out - 2";
    fs::create_directories(out);
    ProcessResult r = Run(package_, {"extract", out.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const auto& f : files_) {
        SCOPED_TRACE(f.name);
        fs::path written = out / Place(f.name);
        ASSERT_TRUE(fs::exists(written));
        EXPECT_EQ(ReadFile(written), std::string(f.content.begin(), f.content.end()));
    }
    std::size_t count = 0;
    for (const auto& f : fs::recursive_directory_iterator(out))
        count += f.is_regular_file() ? 1 : 0;
    EXPECT_EQ(count, 5u);
}

TEST_F(PackageRun, AnExtractThatLeavesAFileOutSaysSoAndEndsNonZero) {
    fs::create_directories(dir_ / "out" / "nvelor.exe");  // a directory where a file must go
    ProcessResult r = Run(package_, {"extract", (dir_ / "out").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("extract: Failed to open the temp file nvelor.exe."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("extract: 1 of 5 files were not written"), std::string::npos) << r.err;
    for (const auto& f : files_) {
        if (f.name != "nvelor.exe") {
            EXPECT_EQ(ReadFile(dir_ / "out" / Place(f.name)), std::string(f.content.begin(), f.content.end()))
                << f.name;
        }
    }
}

TEST_F(PackageRun, ExtractToAMissingDirectoryExtractsLocally) {
    ProcessResult r = Run(package_, {"EXTRACT", "nowhere"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "[Error] nowhere is not a valid path: extracting locally\n");
    for (const auto& f : files_)
        EXPECT_EQ(ReadFile(dir_ / "work" / Place(f.name)), std::string(f.content.begin(), f.content.end()));

    // "extract nouser": nouser is the target directory when it exists.
    fs::create_directories(dir_ / "work" / "nouser");
    r = Run(package_, {"-extract", "nouser"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::exists(dir_ / "work" / "nouser" / "vvelor.dll"));

    // A host path is one word, '/' and '-' included.
    fs::create_directories(dir_ / "fix-out");
    r = Run(package_, {"extract", (dir_ / "fix-out").string()});
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::exists(dir_ / "fix-out" / "vvelor.dll"));
}

TEST_F(PackageRun, ContentsListsTheNamesAndTheLogHasItsBanner) {
    ProcessResult r = Run(package_, {"contents"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "[Info] This fix contains:\n"
              "vvelor.dll, nvelor.exe, sub\\deeper\\res.txt, forms\\mail.ntf, empty.txt\n");
    std::string log = ReadFile(dir_ / "tmp" / "UPGRADE.LOG");
    EXPECT_EQ(log.rfind("Kelda Hotfix Installer FI1.01 for W32Intel\nExecutable created ", 0), 0u) << log;
    EXPECT_NE(log.find(" for Release 11.0.1FP9 -> Release 11.0.1FP9 HF17.\n"), std::string::npos);
    EXPECT_NE(log.find("FindAndLoadRes: Calling FindResource for VERSION at 1, returns 0x"), std::string::npos);
}

// A package whose release record claims more than it holds (its trailer
// still checks out): both modes say why on standard error, in one line.
TEST_F(PackageRun, ADamagedReleaseRecordIsToldOnStandardError) {
    std::string error;
    std::optional<std::vector<mkfix::Resource>> resources = mkfix::ReadResources(package_, &error);
    ASSERT_TRUE(resources) << error;
    auto version = std::find_if(resources->begin(), resources->end(), [](const auto& r) { return r.type == "VERSION"; });
    ASSERT_NE(version, resources->end());
    ASSERT_GT(version->bytes.size(), package::kVerReleaseCount + 1);
    version->bytes[package::kVerReleaseCount] = 0xFF;  // 0x7FFF release entries
    version->bytes[package::kVerReleaseCount + 1] = 0x7F;
    std::optional<std::vector<std::uint8_t>> stub = mkfix::ReadWholeFile(UPVELOR_STUB, &error);
    ASSERT_TRUE(stub) << error;
    const fs::path damaged = dir_ / "damaged";
    ASSERT_TRUE(mkfix::WritePackage(damaged.string(), *stub, *resources, &error)) << error;
    fs::create_directories(dir_ / "out");
    const std::string log = (dir_ / "tmp").string() + "\\UPGRADE.LOG";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"contents"}, std::vector<std::string>{"extract", (dir_ / "out").string()}}) {
        SCOPED_TRACE(args[0]);
        ProcessResult r = Run(damaged.string(), args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(args[0] + ": the release record of this package is damaged (", 0), 0u) << r.err;
        EXPECT_TRUE(r.err.ends_with("); see " + log + ".\n")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(ReadFile(dir_ / "tmp" / "UPGRADE.LOG").find("LoadFixesList: the release record is damaged: "),
                  std::string::npos);
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "out"));
}

TEST_F(PackageRun, AnUnknownWordShowsTheHelpAndEndsWithZero) {
    ProcessResult r = Run(package_, {"nouser", "frobnicate"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind("[Incremental Installer] Command Line Help.\n\tNOCHECKSUM - skip", 0), 0u) << r.err;
    EXPECT_NE(ReadFile(dir_ / "tmp" / "UPGRADE.LOG").find("\n\nNot recognised string: frobnicate\n"),
              std::string::npos);
}

TEST_F(PackageRun, ASecondInstanceEndsAtOnceNamingTheLockAndItsHolder) {
    const fs::path lock = dir_ / "tmp" / "UPVELOR.lock";
    const std::string self = std::to_string(getpid());
    struct Case {
        const char* written;  // what the holder wrote into the lock file
        std::string detail;
    } cases[] = {
        {"", "Its lock " + lock.string() + " is held by a process whose PID is unknown: wait for that run to end.\n"},
        {"self", "Process " + self + " holds its lock " + lock.string() +
                     ": wait for that run to end, or end it (kill " + self + ").\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        WriteFile(lock, c.written == std::string("self") ? self + "\n" : c.written);
        int fd = open(lock.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        ProcessResult r = Run(package_, {"contents"});
        close(fd);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "The installer is already running.\n" + c.detail);
        EXPECT_FALSE(fs::exists(dir_ / "tmp" / "UPGRADE.LOG"));
    }
}

TEST_F(PackageRun, ALogThatCannotBeCreatedEndsTheRun) {
    WriteFile(dir_ / "not-a-dir", "");
    ProcessResult r = RunProcess(package_, {"contents"}, dir_ / "work", {{"TEMP", (dir_ / "not-a-dir").string()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[Incremental Installer] Unable to open log file UPGRADE.LOG. Exiting.\n");
}

// A sample installation on drive C: the registry names it, the program
// directory holds the release-strings file and the diagnostics library.
class InstallationRun : public PackageRun {
protected:
    void SetUp() override {
        PackageRun::SetUp();
        fs::create_directories(dir_ / "C" / "Miral" / "Corvan" / "hotfix");
        fs::create_directories(dir_ / "D" / "data1");
        WriteFile(Program("vstrings.dll"), "strings");
        WriteFile(Program("vdgts.dll"), "diagnostics");
        WriteFile(dir_ / "registry.reg",
                  "Windows Registry Editor Version 5.00\r\n\r\n"
                  "[HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan]\r\n\"Path\"=\"C:\\\\Miral\\\\Corvan\"\r\n"
                  "[HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan\\1]\r\n\"DataPath\"=\"D:\\\\data1\"\r\n");
    }
    fs::path Program(const std::string& name) const { return dir_ / "C" / "Miral" / "Corvan" / name; }

    ProcessResult RunInstalled(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
        std::map<std::string, std::string> env = {
            {"TEMP", (dir_ / "tmp").string()},
            {"UPVELOR_REGISTRY", (dir_ / "registry.reg").string()},
            {"UPVELOR_DRIVE_C", (dir_ / "C").string()},
            {"UPVELOR_DRIVE_D", (dir_ / "D").string()},
        };
        env.insert(extra.begin(), extra.end());
        return RunProcess(package_, args, dir_ / "work", env, {"UPVELOR_ANSWERS", "LOCKUNCHECK"});
    }
    std::string TempLog() const { return ReadFile(dir_ / "tmp" / "UPGRADE.LOG"); }
    // A script that runs the package on a terminal and leaves its status in
    // dir_/status; the run's lock is its own, in dir_/tmp.
    fs::path WizardScript() const {
        fs::path script = dir_ / "run.sh";
        WriteFile(script, "#!/bin/sh\ncd '" + (dir_ / "work").string() + "'\nTEMP='" + (dir_ / "tmp").string() +
                              "' UPVELOR_LOCK_DIR='" + (dir_ / "tmp").string() + "' UPVELOR_REGISTRY='" +
                              (dir_ / "registry.reg").string() + "' UPVELOR_DRIVE_C='" + (dir_ / "C").string() +
                              "' UPVELOR_DRIVE_D='" + (dir_ / "D").string() + "' '" + package_ + "'\necho $? > '" +
                              (dir_ / "status").string() + "'\n");
        fs::permissions(script, fs::perms::owner_all);
        return script;
    }
    // Every name below a directory, with its size.
    static std::vector<std::string> Listing(const fs::path& root) {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(root))
            names.push_back(e.path().string() + (e.is_regular_file() ? " " + std::to_string(e.file_size()) : ""));
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(InstallationRun, StartUpWritesTheCarriedItemsAndFindsTheInstallation) {
    ProcessResult r = RunInstalled({"nouser"});
    EXPECT_EQ(r.signal, 0);
    // The run reached the common clean-up: its log went to the program directory.
    EXPECT_FALSE(fs::exists(dir_ / "tmp" / "UPGRADE.LOG"));
    std::string log = ReadFile(Program("UPGRADE.LOG"));
    EXPECT_NE(log.find("The process is running under WOW64.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Module checksum skipped by command line option.\n"), std::string::npos) << log;
    EXPECT_EQ(ReadFile(Program("hotfix") / "license" / "license.txt"), "Licence of the test package.\n");
    EXPECT_NE(log.find("MS Patch entry resource not present, skipping\n"), std::string::npos);
    // The tools went into a private directory of the run inside TEMP, which
    // the run took away at its end; the working directory was not touched.
    const std::string said = "\tThe licence and the carried tools are written to " + (dir_ / "tmp").string() + "/upvelor-";
    EXPECT_NE(log.find(said), std::string::npos) << log;
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << fs::directory_iterator(dir_ / "tmp")->path();
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "work"), fs::directory_iterator()), 0);
}

// Another process holds the file open, as a running server does; killed
// when the object goes.
class HeldOpen {
public:
    explicit HeldOpen(const fs::path& path) {
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_NAME, "velord");
            int fd = open(path.c_str(), O_RDONLY);
            (void)fd;
            pause();
            _exit(0);
        }
        for (int i = 0; i < 100 && !fs::exists("/proc/" + std::to_string(pid_) + "/fd/3"); ++i)
            usleep(10000);
    }
    ~HeldOpen() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

TEST_F(InstallationRun, AHeldProductFileStopsAnUnattendedRunUnlessUnchecked) {
    HeldOpen holder(Program("vdgts.dll"));
    ProcessResult held = RunInstalled({"nouser"});
    EXPECT_EQ(held.status, 1);
    std::string log = TempLog();  // a run that stops early keeps its log there
    std::string path = "C:\\MIRAL\\CORVAN\\vdgts.dll";
    const std::string pid = std::to_string(holder.pid());
    EXPECT_NE(log.find("\tCan't open file " + path + ".\n\tPlease find the processes using file " + path +
                       " by task manager or process explorer and close them.\n\t" + path +
                       " is held open by velord (PID " + pid + "): stop the product (kill " + pid +
                       "), then run the installer again.\n"
                       "Miral Corvan is still running. Please, shut it down before proceeding.\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Module checksum skipped"), std::string::npos);

    // Asked, the user reads the product's own text, then who holds the file.
    ProcessResult asked = RunInstalled({});
    EXPECT_NE(asked.err.find("Please close it before pressing OK to continue.\n On systems with UAC you need to Run "
                             "as administrator.\n" +
                             path + " is held open by velord (PID " + pid + "): stop the product"),
              std::string::npos)
        << asked.err;

    ProcessResult unchecked = RunInstalled({"nouser"}, {{"LOCKUNCHECK", "1"}});
    EXPECT_EQ(unchecked.signal, 0);
    log = ReadFile(Program("UPGRADE.LOG"));
    EXPECT_NE(log.find("Module checksum skipped by command line option.\n"), std::string::npos) << log;
    EXPECT_EQ(ReadFile(Program("vdgts.dll")), "diagnostics");
    EXPECT_FALSE(fs::exists(Program("vdgts1.dll")));
}

TEST_F(InstallationRun, TheWizardOnATerminal) {
    if (!TmuxAvailable())
        GTEST_SKIP() << "tmux is not installed";
    // Another installer holds the lock where the run would look by default
    // (tmux hands our environment on): the run takes a lock of its own.
    TempDir busy;
    ScopedEnv busyLockDir("UPVELOR_LOCK_DIR", busy.str());
    int busyLock = open((busy / "UPVELOR.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(flock(busyLock, LOCK_EX | LOCK_NB), 0);
    fs::path script = WizardScript();
    TmuxSession tmux("wizard");
    tmux.Tmux("new-session -d -s wizard -x 120 -y 40 -e TERM=screen '" + script.string() + "'");

    std::string screen;
    ASSERT_TRUE(tmux.WaitForAll({"Please, read the following license agreement carefully.",
                                 "Licence of the test package.", "( ) I accept", "[Close]"},
                                screen))
        << screen;
    // Tab until "I accept" has the focus (shown in reverse video), Space
    // checks it and enables Next, Enter presses Next.
    for (int i = 0; i < 8 && tmux.ScreenWithAttributes().find("\x1b[7m( ) I accept") == std::string::npos; ++i) {
        tmux.Tmux("send-keys -t wizard Tab");
        usleep(200000);
    }
    tmux.Tmux("send-keys -t wizard Space");
    ASSERT_TRUE(tmux.WaitFor("(*) I accept", screen)) << screen;
    tmux.Tmux("send-keys -t wizard Enter");
    ASSERT_TRUE(tmux.WaitForAll(
        {"Welcome to the Miral Velor Incremental Installer.", "C:\\MIRAL\\CORVAN", "D:\\DATA1"}, screen))
        << screen;

    tmux.Tmux("send-keys -t wizard Escape");  // Close
    ASSERT_TRUE(tmux.WaitForAll(
        {"If you abort now your Velor installation will be unchanged.", "sure you want to abort?", "[ No ]"}, screen))
        << screen;
    tmux.Tmux("send-keys -t wizard Enter");  // Yes
    std::string status;
    for (int i = 0; i < 100 && (status = ReadFile(dir_ / "status")).empty(); ++i)
        usleep(100000);
    EXPECT_EQ(status, "0\n");
    close(busyLock);
}

// A wizard ended by its terminal closing, by Ctrl-C or by kill takes its
// private directory with it.
TEST_F(InstallationRun, AWizardEndedBySignalLeavesNoRunDirectory) {
    if (!TmuxAvailable())
        GTEST_SKIP() << "tmux is not installed";
    const fs::path temp = dir_ / "tmp";
    auto runDirectories = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(temp))
            if (e.path().filename().string().starts_with("upvelor-"))
                names.push_back(e.path().string());
        return names;
    };
    struct Case {
        const char* name;
        std::string action;  // tmux arguments; "kill" sends SIGTERM to the run
    } cases[] = {
        {"the terminal closes (SIGHUP)", "kill-session -t wizard"},
        {"Ctrl-C (SIGINT)", "send-keys -t wizard C-c"},
        {"kill (SIGTERM)", "kill"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TmuxSession tmux("wizard");
        tmux.Tmux("new-session -d -s wizard -x 120 -y 40 -e TERM=screen '" + WizardScript().string() + "'");
        std::string screen;
        ASSERT_TRUE(tmux.WaitFor("Please, read the following license agreement carefully.", screen)) << screen;
        ASSERT_EQ(runDirectories().size(), 1u);
        const int pid = std::atoi(ReadFile(temp / "UPVELOR.lock").c_str());
        ASSERT_GT(pid, 0);
        if (c.action == "kill")
            kill(pid, SIGTERM);
        else
            tmux.Tmux(c.action);
        // Gone, or a zombie its shell has yet to reap.
        auto ended = [pid] {
            const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
            return stat.empty() || stat.find(") Z ") != std::string::npos;
        };
        for (int i = 0; i < 200 && !ended(); ++i)
            usleep(50000);
        EXPECT_TRUE(ended()) << "the run goes on";
        EXPECT_TRUE(runDirectories().empty()) << runDirectories()[0];
    }
}

// Root runs programs from the installation and keeps its backups there: a
// directory another account can change stops the run before anything is
// written into the installation, and the administrator is told which.
TEST_F(InstallationRun, ADirectoryAnotherAccountCanChangeStopsTheRunFirst) {
    struct Case {
        const char* dir;  // below the program directory, "" for itself
        const char* shown;
    } cases[] = {{"", ""}, {"jvm/bin", "\\jvm\\bin"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        fs::create_directories(Program("jvm/bin"));
        fs::permissions(Program(c.dir), fs::perms::group_write, fs::perm_options::add);
        const std::vector<std::string> before = Listing(Program(""));
        ProcessResult r = RunInstalled({"nouser"});
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string said = "The directory C:\\MIRAL\\CORVAN" + std::string(c.shown) +
                                 " (mode 0775, owner uid " + std::to_string(geteuid()) +
                                 ") can be changed by another account.";
        EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
        EXPECT_NE(TempLog().find(said), std::string::npos) << TempLog();
        EXPECT_NE(TempLog().find("Exit status 1: stopped before anything in the installation changed"),
                  std::string::npos);
        EXPECT_EQ(Listing(Program("")), before);
        fs::permissions(Program(c.dir), fs::perms::group_write, fs::perm_options::remove);
        fs::remove(dir_ / "tmp" / "UPGRADE.LOG");
    }
}

TEST_F(InstallationRun, AMissingInstallationStopsAnUnattendedRun) {
    WriteFile(dir_ / "registry.reg", "Windows Registry Editor Version 5.00\r\n");
    ProcessResult r = RunInstalled({"nouser"}, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(TempLog().find("NOT found Vocari Key\nMiral Corvan Directory is incorrect\n"), std::string::npos)
        << TempLog();
}

}  // namespace
