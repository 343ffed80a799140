// Whole runs of real packages built by mkfix: the start of the run, the
// extract and contents modes, and damaged packages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "package/records.h"
#include "tests/support/file_holder.h"
#include "tests/support/run_process.h"
#include "tests/support/sample_installation.h"
#include "tests/support/test_support.h"
#include "tests/support/tmux_session.h"
#include "tools/mkfix/mkfix.h"
#include "tools/mkfix/resource_writer.h"

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The whole of standard error expected when a run finds no valid package behind its program: the
// bare stub and every damaged copy below end with status 1 and only this line.
const char* const kCorrupt = "[Error] Unable to load resource strings. This file is corrupt and can not continue.\n";

// Each test gets a fresh TempDir holding tmp and work directories, the package's source tree under
// pkg, and the package mkfix builds from it.
class PackageRun : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "tmp");
        fs::create_directories(dir_ / "work");
        // Five entries covering large binary content, a name nested two directories deep with
        // backslashes, an entry for the data directory and a zero-length file.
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
            // Manifest names keep their backslashes; the host trees need slashes, so
            // sub\deeper\res.txt is written at sub/deeper/res.txt.
            std::replace(rel.begin(), rel.end(), '\\', '/');
            WriteBytes(dir_ / "pkg" / "new" / rel, f.content);
            // The base tree holds different content under each name, so every entry differs
            // between the two releases.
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
        // BuildPackage returns 0 on success and otherwise fills message; a failed ASSERT here ends
        // SetUp, and gtest then skips the test body.
        ASSERT_EQ(mkfix::BuildPackage((dir_ / "pkg" / "manifest.json").string(), package_, UPVELOR_STUB, &message),
                  0)
            << message;
    }

    // Cycles through the 39-character word string until n bytes are out: Text(100) is the string
    // twice (78 bytes), then its first 22, "upgrade release backup". Text(0) is empty.
    static std::vector<std::uint8_t> Text(std::size_t n) {
        std::string words = "upgrade release backup revert checksum ";
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; out.size() < n; ++i)
            out.push_back(static_cast<std::uint8_t>(words[i % words.size()]));
        return out;
    }

    // TEMP and UPVELOR_LOCK_DIR both name dir_/tmp; the tests below read UPGRADE.LOG there and
    // place UPVELOR.lock there.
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
        // Only the name decides the place: backslashes become slashes and the entry's dir is
        // ignored, so program and data entries sit side by side below one target, forms\mail.ntf
        // at forms/mail.ntf.
        std::string rel = name;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        return rel;
    }

    TempDir dir_;
    std::vector<PayloadFile> files_;
    std::string package_;
};

// No package follows the stub, so the run ends at once with status 1 and the corrupt message as
// all of its standard error, not by a signal.
TEST_F(PackageRun, TheStubAloneSaysItsFileIsCorrupt) {
    ProcessResult r = Run(UPVELOR_STUB, {});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kCorrupt);
}

TEST_F(PackageRun, CutOrFlippedPackagesAreCorrupt) {
    // Each case damages a fresh copy of the intact bytes. Offsets count from the end, where the
    // case names put the trailer's magic and index size; only the payload case counts from the
    // start, 1000 bytes past the stub.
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
        // owner_all makes the copy executable for its owner, so it can be started as a program.
        fs::permissions(path, fs::perms::owner_all);
        ProcessResult r = Run(path.string(), {"contents"});
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, kCorrupt);
    }
}

// The target's name has blanks and a dash between blanks, and it must still arrive as one
// argument.
TEST_F(PackageRun, ExtractWritesEachFileAtItsPathIntoOneArgumentWithBlanks) {
    const fs::path out = dir_ / "fix out - 2";
    fs::create_directories(out);
    ProcessResult r = Run(package_, {"extract", out.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const auto& f : files_) {
        SCOPED_TRACE(f.name);
        // Each entry is checked at its own path for its exact bytes, the empty file included.
        fs::path written = out / Place(f.name);
        ASSERT_TRUE(fs::exists(written));
        EXPECT_EQ(ReadFile(written), std::string(f.content.begin(), f.content.end()));
    }
    std::size_t count = 0;
    for (const auto& f : fs::recursive_directory_iterator(out))
        count += f.is_regular_file() ? 1 : 0;
    // Exactly the five payload entries were written, nothing besides.
    EXPECT_EQ(count, 5u);
}

TEST_F(PackageRun, AnExtractThatLeavesAFileOutSaysSoAndEndsNonZero) {
    // The run goes on with the other four entries, reports 1 of 5 and ends with 1; the other four
    // must still hold their exact bytes.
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

TEST_F(PackageRun, ExtractToAMissingDirectoryIsRefused) {
    WriteFile(dir_ / "work" / "a-file", "");
    // Relative targets are taken from the work directory: nowhere does not exist and a-file is a
    // file. EXTRACT in capitals is accepted, the run ends with 1 without an [Error] line, and work
    // still holds only a-file.
    for (const char* target : {"nowhere", "a-file"}) {
        SCOPED_TRACE(target);
        ProcessResult r = Run(package_, {"EXTRACT", target});
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr(std::string("extract: the directory ") + target + " cannot be used: "));
        EXPECT_THAT(r.err, HasSubstr("; nothing was written.\nMake the directory, or name an existing one"));
        EXPECT_THAT(r.err, Not(HasSubstr("[Error]")));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "work"), fs::directory_iterator()), 1);
    }

    // "extract nouser": nouser is the target directory when it exists.
    fs::create_directories(dir_ / "work" / "nouser");
    // A dashed -extract is accepted too, and nouser, a word of its own elsewhere, is taken as the
    // target because a directory of that name exists.
    ProcessResult r = Run(package_, {"-extract", "nouser"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::exists(dir_ / "work" / "nouser" / "vvelor.dll"));

    // A host path is one word, '/' and '-' included.
    fs::create_directories(dir_ / "fix-out");
    // An absolute path containing '-' is one target word, not an option.
    r = Run(package_, {"extract", (dir_ / "fix-out").string()});
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::exists(dir_ / "fix-out" / "vvelor.dll"));
}

TEST_F(PackageRun, ContentsListsTheNamesAndTheLogHasItsBanner) {
    // contents names the entries on standard error in manifest order, backslashes kept; the log in
    // TEMP opens with the installer's banner and the two releases.
    ProcessResult r = Run(package_, {"contents"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "[Info] This fix contains:\n"
              "vvelor.dll, nvelor.exe, sub\\deeper\\res.txt, forms\\mail.ntf, empty.txt\n");
    std::string log = ReadFile(dir_ / "tmp" / "UPGRADE.LOG");
    // rfind from position 0 can only match at the start: this checks for a prefix.
    EXPECT_EQ(log.rfind("Kelda Hotfix Installer FI1.01 for W32Intel\nExecutable created ", 0), 0u) << log;
    EXPECT_NE(log.find(" for Release 11.0.1FP9 -> Release 11.0.1FP9 HF17.\n"), std::string::npos);
    EXPECT_NE(log.find("FindAndLoadRes: Calling FindResource for VERSION at 1, returns 0x"), std::string::npos);
}

// A package whose release record claims more than it holds (its trailer
// still checks out): both modes say why on standard error, in one line.
TEST_F(PackageRun, ADamagedReleaseRecordIsToldOnStandardError) {
    std::string error;
    // Reads the built package's resources back, damages the VERSION resource, then rebuilds with
    // WritePackage, so everything but the release record stays consistent.
    std::optional<std::vector<mkfix::Resource>> resources = mkfix::ReadResources(package_, &error);
    ASSERT_TRUE(resources) << error;
    auto version = std::find_if(resources->begin(), resources->end(), [](const auto& r) { return r.type == "VERSION"; });
    ASSERT_NE(version, resources->end());
    // Both bytes at kVerReleaseCount must exist before they are overwritten; FF then 7F gives the
    // little-endian 0x7FFF.
    ASSERT_GT(version->bytes.size(), package::kVerReleaseCount + 1);
    version->bytes[package::kVerReleaseCount] = 0xFF;  // 0x7FFF release entries
    version->bytes[package::kVerReleaseCount + 1] = 0x7F;
    std::optional<std::vector<std::uint8_t>> stub = mkfix::ReadWholeFile(UPVELOR_STUB, &error);
    ASSERT_TRUE(stub) << error;
    const fs::path damaged = dir_ / "damaged";
    ASSERT_TRUE(mkfix::WritePackage(damaged.string(), *stub, *resources, &error)) << error;
    fs::create_directories(dir_ / "out");
    // The message names the log as TEMP joined to UPGRADE.LOG with a backslash.
    const std::string log = (dir_ / "tmp").string() + "\\UPGRADE.LOG";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"contents"}, std::vector<std::string>{"extract", (dir_ / "out").string()}}) {
        SCOPED_TRACE(args[0]);
        ProcessResult r = Run(damaged.string(), args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(args[0] + ": the release record of this package is damaged (", 0), 0u) << r.err;
        EXPECT_TRUE(r.err.ends_with("); see " + log + ".\n")) << r.err;
        // Exactly one newline: the reason, the damage and the log's place fit on a single line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(ReadFile(dir_ / "tmp" / "UPGRADE.LOG").find("LoadFixesList: the release record is damaged: "),
                  std::string::npos);
    }
    // The extract run stopped before writing anything.
    EXPECT_TRUE(fs::is_empty(dir_ / "out"));
}

// Asked for, the usage goes to standard output and the run ends with 0; an
// unknown word is named and ends the run with 1 (nothing was done).
TEST_F(PackageRun, TheUsageNamesEveryWordAndAnUnknownWordEndsNonZero) {
    // --help and -h put the usage on standard output, leave standard error empty and end with 0;
    // an unknown word after nouser puts the usage on standard error, names the word and ends with
    // 1.
    struct Case {
        std::vector<std::string> args;
        int status;
        bool onStandardOutput;
    } cases[] = {
        {{"--help"}, 0, true},
        {{"-h"}, 0, true},
        {{"nouser", "frobnicate"}, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        ProcessResult r = Run(package_, c.args);
        EXPECT_EQ(r.status, c.status);
        const std::string& usage = c.onStandardOutput ? r.out : r.err;
        EXPECT_THAT(usage, HasSubstr("Command Line Help.\n\tNOCHECKSUM - skip"));
        EXPECT_THAT(usage, HasSubstr("Usage: package [nouser] [nochecksum] [force] [revert LABEL...]\n"));
        // Each word of the usage starts its own indented line and is followed by a blank.
        for (const char* word : {"nouser ", "nochecksum ", "force ", "revert LABEL ", "contents ", "listfix ",
                                 "fixdetails ", "extract [DIR] ", "--help, -h "})
            EXPECT_THAT(usage, HasSubstr(std::string("\n  ") + word)) << word;
        if (c.onStandardOutput) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_THAT(r.err, HasSubstr("\nunknown word: frobnicate\nRun the installer with the words of the "
                                         "usage above. The log is " +
                                         (dir_ / "tmp" / "UPGRADE.LOG").string() + ".\n"));
            // The log records the unknown word too, after a blank line.
            EXPECT_THAT(ReadFile(dir_ / "tmp" / "UPGRADE.LOG"), HasSubstr("\n\nNot recognised string: frobnicate\n"));
        }
    }
}

TEST_F(PackageRun, ASecondInstanceEndsAtOnceNamingTheLockAndItsHolder) {
    // The lock is in dir_/tmp because Run points UPVELOR_LOCK_DIR there.
    const fs::path lock = dir_ / "tmp" / "UPVELOR.lock";
    const std::string self = std::to_string(getpid());
    // An empty lock file leaves the holder's PID unknown; "self" stands for this test's own PID
    // plus a newline, which the run must name together with the kill command.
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
        // This process takes the exclusive flock without waiting; closing fd after the run
        // releases it before the next case.
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        ProcessResult r = Run(package_, {"contents"});
        close(fd);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "The installer is already running.\n" + c.detail);
        // A second instance ends before it creates its log.
        EXPECT_FALSE(fs::exists(dir_ / "tmp" / "UPGRADE.LOG"));
    }
}

// TEMP is a regular file, or a path whose parents are missing; either way the log cannot be
// created, and the run ends with 1, naming the full log path and error 3 and telling how to set
// TEMP.
TEST_F(PackageRun, ALogThatCannotBeCreatedEndsTheRun) {
    WriteFile(dir_ / "not-a-dir", "");
    struct Case {
        fs::path temp;
        const char* why;
    } cases[] = {
        {dir_ / "not-a-dir", "a directory on the path is missing or is not a directory (3)"},
        {dir_ / "missing" / "deeper", "a directory on the path is missing or is not a directory (3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.temp);
        ProcessResult r = RunProcess(package_, {"contents"}, dir_ / "work", {{"TEMP", c.temp.string()}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "[Incremental Installer] Unable to open log file UPGRADE.LOG. Exiting.\n"
                         "The log " + (c.temp / "UPGRADE.LOG").string() + " cannot be created: " + c.why + ".\n"
                         "Set TEMP to a directory that exists and that root can write, and run the installer again.\n");
    }
}

// A sample installation on drive C: the registry names it, the program
// directory holds the release-strings file and the diagnostics library.
class InstallationRun : public PackageRun {
protected:
    // On top of the package: an installation on drive C with its data directory on D, a registry
    // file naming both, and the two libraries the run looks for in the program directory.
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
    // Program("") is the program directory itself.
    fs::path Program(const std::string& name) const { return dir_ / "C" / "Miral" / "Corvan" / name; }

    // map::insert keeps keys already present, so extra can only add variables such as LOCKUNCHECK
    // or PATH, never replace TEMP, the registry or the drives.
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
    // A script that runs the package on a terminal with the installation's
    // variables and leaves its exit status in dir_/status.
    fs::path TerminalRunScript(const fs::path& registry) const {
        const fs::path script = dir_ / "run.sh";
        const std::string tmp = (dir_ / "tmp").string();
        // Each value is single-quoted for the shell. The script unsets LOCKUNCHECK so the
        // product-running check is not skipped, and writes the exit status only after the package
        // ends.
        const std::string env = "TEMP='" + tmp + "' UPVELOR_LOCK_DIR='" + tmp + "' UPVELOR_REGISTRY='" +
                                registry.string() + "' UPVELOR_DRIVE_C='" + (dir_ / "C").string() +
                                "' UPVELOR_DRIVE_D='" + (dir_ / "D").string() + "'";
        WriteFile(script, "#!/bin/sh\nunset LOCKUNCHECK\ncd '" + (dir_ / "work").string() + "'\n" + env + " '" +
                              package_ + "'\necho $? > '" + (dir_ / "status").string() + "'\n");
        fs::permissions(script, fs::perms::owner_all);
        return script;
    }
    // The status the script left, once it is there.
    std::string WaitForStatus() const {
        // Polls every 100 ms until the status file has content or TmuxSession::kPatience runs out;
        // an empty result means the run did not end within that time.
        std::string status;
        const auto end = std::chrono::steady_clock::now() + TmuxSession::kPatience;
        while ((status = ReadFile(dir_ / "status")).empty() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return status;
    }
    // The wizard on the installation's own registry file.
    fs::path WizardScript() const { return TerminalRunScript(dir_ / "registry.reg"); }
    // Every name below a directory, with its size.
    static std::vector<std::string> Listing(const fs::path& root) {
        // Sorted full paths, with sizes for regular files, so two listings are equal only if no
        // name, kind or size changed.
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(root))
            names.push_back(e.path().string() + (e.is_regular_file() ? " " + std::to_string(e.file_size()) : ""));
        std::sort(names.begin(), names.end());
        return names;
    }
};

// An unattended run through its start: the log ends up in the program directory and the package's
// licence in hotfix/license.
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
    // TEMP is empty afterwards: the log was moved and the run's directory removed; on failure the
    // message names the first leftover.
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << fs::directory_iterator(dir_ / "tmp")->path();
    // Nothing was written into the working directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "work"), fs::directory_iterator()), 0);
}

TEST_F(InstallationRun, AHeldProductFileStopsAnUnattendedRunUnlessUnchecked) {
    Holder holder(Program("vdgts.dll"), "velord");  // the product's server holds it
    ASSERT_TRUE(holder.holding());
    // Unattended, a held vdgts.dll stops the run with 1 before the checksum step; the log, still
    // in TEMP, names the holding process, its PID and the kill that stops it.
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
    // Without nouser, the question goes to standard error: the product's own text first, then who
    // holds the file.
    EXPECT_NE(asked.err.find("Please close it before pressing OK to continue.\n On systems with UAC you need to Run "
                             "as administrator.\n" +
                             path + " is held open by velord (PID " + pid + "): stop the product"),
              std::string::npos)
        << asked.err;

    // LOCKUNCHECK=1 skips the check: the run gets through its start, and vdgts.dll keeps its
    // content with no renamed vdgts1.dll left behind.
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
    // The busy lock is in a directory named by this process's UPVELOR_LOCK_DIR, which tmux passes
    // on; the script sets UPVELOR_LOCK_DIR to tmp itself, so the run must not wait on the busy
    // lock.
    ScopedEnv busyLockDir("UPVELOR_LOCK_DIR", busy.str());
    int busyLock = open((busy / "UPVELOR.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(flock(busyLock, LOCK_EX | LOCK_NB), 0);
    fs::path script = WizardScript();
    TmuxSession tmux("wizard");
    // A detached 120x40 session with TERM=screen runs the script; the test then reads its screen
    // and sends it keys.
    tmux.Tmux("new-session -d -s wizard -x 120 -y 40 -e TERM=screen '" + script.string() + "'");

    std::string screen;
    ASSERT_TRUE(tmux.WaitForAll({"Please, read the following license agreement carefully.",
                                 "Licence of the test package.", "( ) I accept", "[Close]"},
                                screen))
        << screen;
    // Tab until "I accept" has the focus (shown in reverse video), Space
    // checks it and enables Next, Enter presses Next.
    ASSERT_TRUE(tmux.FocusOn("( ) I accept")) << tmux.Screen();
    tmux.Tmux("send-keys -t wizard Space");
    ASSERT_TRUE(tmux.WaitFor("(*) I accept", screen)) << screen;
    tmux.Tmux("send-keys -t wizard Enter");
    ASSERT_TRUE(tmux.WaitForAll(
        {"Welcome to the Miral Velor Incremental Installer.", "C:\\MIRAL\\CORVAN", "D:\\DATA1"}, screen))
        << screen;

    // Escape is the wizard's Close and asks for confirmation; Enter answers Yes, and aborting this
    // way ends with 0.
    tmux.Tmux("send-keys -t wizard Escape");  // Close
    ASSERT_TRUE(tmux.WaitForAll(
        {"If you abort now your Velor installation will be unchanged.", "sure you want to abort?", "[ No ]"}, screen))
        << screen;
    tmux.Tmux("send-keys -t wizard Enter");  // Yes
    EXPECT_EQ(WaitForStatus(), "0\n");
    // Releases the busy lock only after the run has ended.
    close(busyLock);
}

// A wizard ended by its terminal closing, by Ctrl-C or by kill takes its
// private directory with it.
TEST_F(InstallationRun, AWizardEndedBySignalLeavesNoRunDirectory) {
    if (!TmuxAvailable())
        GTEST_SKIP() << "tmux is not installed";
    const fs::path temp = dir_ / "tmp";
    // The per-run directories: entries directly in TEMP whose names start with upvelor-.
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
        // Exactly one run directory exists while the licence page is shown.
        ASSERT_EQ(runDirectories().size(), 1u);
        // The lock file in TEMP holds the run's PID as text; atoi gives 0 for anything else, which
        // the next check rejects.
        const int pid = std::atoi(ReadFile(temp / "UPVELOR.lock").c_str());
        ASSERT_GT(pid, 0);
        // kill is not a tmux command: SIGTERM goes straight to the PID read from the lock, and the
        // other actions go through tmux.
        if (c.action == "kill")
            kill(pid, SIGTERM);
        else
            tmux.Tmux(c.action);
        // Gone, or a zombie its shell has yet to reap.
        auto ended = [pid] {
            // A missing /proc entry reads as empty; a state of Z after the closing parenthesis of
            // the command name marks a zombie.
            const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
            return stat.empty() || stat.find(") Z ") != std::string::npos;
        };
        // Up to 2400 checks 50 ms apart: 120 seconds in all.
        for (int i = 0; i < 2400 && !ended(); ++i)
            usleep(50000);
        EXPECT_TRUE(ended()) << "the run goes on";
        // Each way of ending removes the private directory.
        EXPECT_TRUE(runDirectories().empty()) << runDirectories()[0];
    }
}

// Root runs programs from the installation and keeps its backups there: a
// directory another account can change stops the run before anything is
// written into the installation, and the administrator is told which.
TEST_F(InstallationRun, ADirectoryAnotherAccountCanChangeStopsTheRunFirst) {
    // The program directory itself and a nested jvm/bin; the message shows the nested one with
    // backslashes.
    struct Case {
        const char* dir;  // below the program directory, "" for itself
        const char* shown;
    } cases[] = {{"", ""}, {"jvm/bin", "\\jvm\\bin"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        fs::create_directories(Program("jvm/bin"));
        // Added group write makes the directory changeable by another account; the message expects
        // mode 0775 and this process's effective uid as owner, since the test created the
        // directories.
        fs::permissions(Program(c.dir), fs::perms::group_write, fs::perm_options::add);
        // The whole program tree before the run, to show afterwards that nothing in it changed.
        const std::vector<std::string> before = Listing(Program(""));
        ProcessResult r = RunInstalled({"nouser"});
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string said = "The directory C:\\MIRAL\\CORVAN" + std::string(c.shown) +
                                 " (mode 0775, owner uid " + std::to_string(geteuid()) +
                                 ") can be changed by another account.";
        EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
        // The same sentence goes to standard error and to the log, which stays in TEMP.
        EXPECT_NE(TempLog().find(said), std::string::npos) << TempLog();
        EXPECT_NE(TempLog().find("Exit status 1: stopped before anything in the installation changed"),
                  std::string::npos);
        EXPECT_EQ(Listing(Program("")), before);
        // Restores the mode and removes the log, so the next case starts with no log in TEMP and
        // reads only its own.
        fs::permissions(Program(c.dir), fs::perms::group_write, fs::perm_options::remove);
        fs::remove(dir_ / "tmp" / "UPGRADE.LOG");
    }
}

TEST_F(InstallationRun, AMissingInstallationStopsAnUnattendedRun) {
    // A registry file with only its header names no installation.
    WriteFile(dir_ / "registry.reg", "Windows Registry Editor Version 5.00\r\n");
    ProcessResult r = RunInstalled({"nouser"}, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(TempLog().find("NOT found Vocari Key\nMiral Corvan Directory is incorrect\n"), std::string::npos)
        << TempLog();
}

// On a terminal, a box that comes before the wizard (here: the product is
// running) is drawn there and answered there; once the product is gone, OK
// goes on to the wizard.
TEST_F(InstallationRun, ABoxBeforeTheWizardIsDrawnAndAnsweredOnTheTerminal) {
    if (!TmuxAvailable())
        GTEST_SKIP() << "tmux is not installed";
    const fs::path script = TerminalRunScript(dir_ / "registry.reg");
    // The file is held before the run starts, so the first thing drawn is the product-running box
    // with OK and Cancel.
    auto holder = std::make_unique<Holder>(Program("vdgts.dll"), "velord");
    TmuxSession tmux("running");
    tmux.Tmux("new-session -d -s running -x 120 -y 40 -e TERM=screen '" + script.string() + "'");

    std::string screen;
    ASSERT_TRUE(tmux.WaitForAll({"related process is still running", "OK", "Cancel"}, screen)) << screen;
    // The file is released before OK, so the check made again finds nothing and the wizard's
    // licence page follows.
    holder.reset();
    tmux.Tmux("send-keys -t running Enter");  // OK: look again
    ASSERT_TRUE(tmux.WaitForAll({"Please, read the following license agreement carefully.", "[Close]"}, screen))
        << screen;
    tmux.Tmux("send-keys -t running Escape");
    ASSERT_TRUE(tmux.WaitFor("sure you want to abort?", screen)) << screen;
    tmux.Tmux("send-keys -t running Enter");  // Yes
    EXPECT_EQ(WaitForStatus(), "0\n");
}

// No installation: the first box on the terminal is the cause, the
// welcome page offers empty fields rather than a made-up directory, and
// closing the wizard ends with status 1.
TEST_F(InstallationRun, NoInstallationIsToldFirstAndClosingEndsNonZero) {
    if (!TmuxAvailable())
        GTEST_SKIP() << "tmux is not installed";
    // none.reg does not exist, so the run finds no installation.
    const fs::path script = TerminalRunScript(dir_ / "none.reg");
    TmuxSession tmux("missing");
    tmux.Tmux("new-session -d -s missing -x 120 -y 40 -e TERM=screen '" + script.string() + "'");
    std::string screen;
    ASSERT_TRUE(tmux.WaitForAll({"The product's installation was not found: the registry file", "none.reg",
                                 "cannot be read"},
                                screen))
        << screen;
    EXPECT_EQ(screen.find("64 bit"), std::string::npos) << screen;
    // The first Enter dismisses the cause box, the second the box about the missing data files.
    tmux.Tmux("send-keys -t missing Enter");
    ASSERT_TRUE(tmux.WaitFor("Unable to find the Miral Velor data files.", screen)) << screen;
    tmux.Tmux("send-keys -t missing Enter");
    ASSERT_TRUE(tmux.WaitForAll({"( ) I accept", "[Close]"}, screen)) << screen;
    ASSERT_TRUE(tmux.FocusOn("( ) I accept")) << tmux.Screen();
    tmux.Tmux("send-keys -t missing Space");
    ASSERT_TRUE(tmux.WaitFor("(*) I accept", screen)) << screen;
    tmux.Tmux("send-keys -t missing Enter");
    ASSERT_TRUE(tmux.WaitFor("Velor program files have been found in:", screen)) << screen;
    // The welcome page's fields are empty, not the text NULL.
    EXPECT_EQ(screen.find("NULL"), std::string::npos) << screen;
    tmux.Tmux("send-keys -t missing Escape");
    ASSERT_TRUE(tmux.WaitFor("sure you want to abort?", screen)) << screen;
    tmux.Tmux("send-keys -t missing Enter");  // Yes
    // Aborting with no installation ends with 1, unlike the 0 of the same abort with one.
    EXPECT_EQ(WaitForStatus(), "1\n");
}

// A run that stops says, on standard error, what stopped it, what to do
// next and where its log is.
class StoppedRun : public ::testing::Test {
protected:
    // A base-release installation with vdgts.dll for the Holder cases, a sample hotfix package
    // built for it, and a work directory to start runs from.
    void SetUp() override {
        inst_.Install(BaseRelease());
        WriteFile(inst_.Program() / "vdgts.dll", "diagnostics");
        PackageSpec pkg = SampleHotfix();
        pkg.licence = "Licence of the stopped runs.\n";
        package_ = inst_.Package(pkg);
        fs::create_directories(inst_.Root() / "work");
    }

    // The two places a stopped run names as its log; which one depends on how far the run got.
    std::string TempLog() const { return (inst_.Root() / "tmp" / "UPGRADE.LOG").string(); }
    std::string ProgramLog() const { return (inst_.Program() / "UPGRADE.LOG").string(); }

    SampleInstallation inst_;
    std::string package_;
};

// Each text is found after the one before it.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& parts) {
    // Each part is searched from the end of the previous match, so {"a","b"} fails on "ba": a is
    // found at 1, and b is then searched from 2. A missing part leaves the position where it was,
    // so later parts are still checked.
    std::size_t at = 0;
    for (const std::string& part : parts) {
        std::size_t found = text.find(part, at);
        EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << part << "\nin:\n" << text;
        if (found != std::string::npos)
            at = found + part.size();
    }
}

TEST_F(StoppedRun, EveryStopSaysWhyWhatNextAndWhereTheLogIs) {
    using Guard = std::shared_ptr<void>;
    const fs::path root = inst_.Root();
    const std::string noRegistry = (root / "none.reg").string();
    // arrange returns a Guard whose deleter undoes the setup; it lives until the end of its loop
    // iteration, after every check, and a Holder from make_shared releases its file the same way.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::function<Guard()> arrange;
        int status;
        std::vector<std::string> said;  // on standard error, in this order
        std::vector<std::string> notSaid;
        bool asNobody = false;
    } cases[] = {
        {"the product is running, unattended",
         {"nouser"},
         {},
         [&] { return std::make_shared<Holder>(inst_.Program() / "vdgts.dll", "velord"); },
         1,
         {"Miral Corvan is still running. Please, shut it down before proceeding.\n",
          "Stop the product's server and its tasks, then run the installer again. The log is " + TempLog() + ".\n"},
         {}},
        {"the product is running, the box is cancelled",
         {},
         {},
         [&] { return std::make_shared<Holder>(inst_.Program() / "vdgts.dll", "velord"); },
         1,
         {"[Incremental Installer] Miral Velor/Corvan or a Velor/Corvan related process is still running.",
          "\nMiral Corvan is still running. Please, shut it down before proceeding.\n",
          "The log is " + TempLog() + ".\n"},
         {}},
        {"no registry file, unattended",
         {"nouser"},
         {{"UPVELOR_REGISTRY", noRegistry}},
         nullptr,
         1,
         {"The product's installation was not found: the registry file " + noRegistry +
              " cannot be read: no such file or directory (2).\n",
          "Install the product, or set UPVELOR_REGISTRY to the registry file that names its directories, and run "
          "the installer again. The log is " +
              TempLog() + ".\n"},
         {}},
        {"no registry file, interactive",
         {},
         {{"UPVELOR_REGISTRY", noRegistry}},
         nullptr,
         1,
         {"[Incremental Installer] The product's installation was not found: the registry file " + noRegistry +
              " cannot be read: no such file or directory (2).\nUnable to find the Miral Velor program files.",
          "The log is " + TempLog() + ".\n"},
         {"NULL", "64 bit"}},
        {"no product where the registry points, unattended",
         {"nouser"},
         {},
         [&] {
             // vstrings.dll is moved out, so the registry points at a directory without the
             // product; the guard moves it back.
             fs::rename(inst_.Program() / "vstrings.dll", root / "vstrings.dll");
             return Guard(nullptr, [&](void*) { fs::rename(root / "vstrings.dll", inst_.Program() / "vstrings.dll"); });
         },
         1,
         {"The program directory C:\\MIRAL\\CORVAN holds no vstrings.dll: the registry file " +
              (root / "registry.reg").string() + " names a directory without the product's installation.\n",
          "The log is " + TempLog() + ".\n"},
         {}},
        {"a package for another release",
         {"nouser"},
         {},
         [&] {
             // A strings file of another release; the guard writes the base release's back for the
             // cases that follow.
             WriteFile(inst_.Program() / "vstrings.dll", StringsDll("Release 10.0.3|May 01, 2020", {10, 0, 3, 0}));
             return Guard(nullptr, [&](void*) { WriteFile(inst_.Program() / "vstrings.dll", StringsDll(kBaseLabel)); });
         },
         1,
         {"Installer found the incorrect version",
          "This package needs release Release 11.0.1FP9 (it upgrades it to Release 11.0.1FP9 HF17); "
          "C:\\MIRAL\\CORVAN holds release Release 10.0.3",
          "The log is " + ProgramLog() + ".\n"},
         {}},
        {"a user who may not write the program directory",
         {"nouser"},
         {{"UPVELOR_LOCK_DIR", (root / "tmp").string()}},
         [&] {
             // The root gets mode 0755, and others get read and execute on the package, so uid
             // 65534 can reach and start it; tmp goes to 65534 so that account can write the log
             // there, and the guard gives it back to root.
             fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
             fs::permissions(package_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
                             fs::perm_options::add);
             EXPECT_EQ(chown((root / "tmp").c_str(), 65534, 65534), 0);
             return Guard(nullptr, [&](void*) { (void)chown((root / "tmp").c_str(), 0, 0); });
         },
         1,
         {"The installer must write the program directory C:\\MIRAL\\CORVAN, and user 65534 may not: permission "
          "denied (5).\n",
          "Run it as root (or as the owner of the installation). The log is " + TempLog() + ".\n"},
         {"rev_detail.txt", "incorrect version"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The guard is built before the run and destroyed at the end of the iteration.
        Guard guard = c.arrange ? c.arrange() : nullptr;
        ProcessResult r;
        if (c.asNobody) {
            // setpriv runs the package as uid and gid 65534 with no supplementary groups.
            std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups", package_};
            args.insert(args.end(), c.args.begin(), c.args.end());
            r = RunProcess("/usr/bin/setpriv", args, root / "work", c.env, {"UPVELOR_ANSWERS", "LOCKUNCHECK"}, 120);
        } else {
            r = RunProcess(package_, c.args, root / "work", c.env, {"UPVELOR_ANSWERS", "LOCKUNCHECK"}, 120);
        }
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, c.status) << r.err;
        ExpectInOrder(r.err, c.said);
        // A first message that starts with a bracketed title must open standard error, with
        // nothing printed before it.
        if (!c.said.empty() && c.said[0].starts_with("[")) {
            EXPECT_EQ(r.err.rfind(c.said[0], 0), 0u) << "not the first message:\n" << r.err;
        }
        for (const std::string& absent : c.notSaid)
            EXPECT_THAT(r.err, Not(HasSubstr(absent)));
    }
}

}  // namespace
