// Whole-run timing of the upgrade engine, in-process: a hotfix of 2,000
// replaced files (about 200 MB) taken from this machine's /usr/share and
// /usr/lib, applied by the upgrade driver to a sample installation and
// reverted, against `gcab -x` of the same tree packed with `gcab -c -z`, in
// the same run.
//
//   bench_upgrade_bench [--files N] [--megabytes M] [--rounds R] [--helpers P]
//                       [--work DIR]
//
// Prints per round: the time of the payload expansion alone (every
// payload through the same capped loader the file pass uses), the upgrade
// (file pass, final rename with its sync, release stamp, records), the
// revert, gcab -x, and gcab -x followed by a sync of the file system it
// wrote; then the medians and MB/s. With --helpers P the upgrade and revert
// run again with P other processes alive (sleeping), for the cost of the
// in-use checks, which grows with the number of processes.
// Needs gcab (apt-get install gcab). The build directory holding upvelor
// and UpdateVersion is the one this program lies in.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fileops/package_access.h"
#include "log/upgrade_log.h"
#include "package/records.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "startup/string_table.h"
#include "state/installer_state.h"
#include "tools/mkfix/mkfix.h"
#include "tools/mkfix/pe_writer.h"
#include "upgrade/file_pass.h"
#include "upgrade/rename_pass.h"
#include "upgrade/upgrade_driver.h"

namespace fs = std::filesystem;

namespace {

// The base label is stamped into vstrings.dll and the manifest's base, and is the installed
// release for an upgrade and the revert target; the new label is the manifest's target and the
// installed release when reverting.
constexpr const char* kBase = "Release 11.0.1FP9|June 03, 2024";
constexpr const char* kNew = "Release 11.0.1FP9 HF17|December 18, 2024";

// Defaults hold when a flag is absent; an empty work path means
// temp_directory_path()/upgrade-bench, chosen in main.
struct Options {
    std::size_t files = 2000;
    std::uint64_t megabytes = 200;
    int rounds = 3;
    int helpers = 300;
    fs::path work;
};

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy and returns the upper middle for an even count: four times give the third smallest;
// an empty list gives 0.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Only letters, digits, '/', '.', '_' and '-' pass, and fewer than 180 characters, since every
// name is later put between single quotes in a shell script and into JSON strings without further
// quoting.
bool SafeName(const std::string& rel) {
    for (char c : rel)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-'))
            return false;
    return rel.size() < 180;
}

// Files of the machine, picked evenly from the sorted list so that they
// come near the wanted total.
std::vector<fs::path> PickFiles(const Options& o) {
    // Candidates are regular files, not symlinks, of 4 KiB to 4 MiB; any iterator or size error
    // skips the entry instead of throwing.
    std::vector<std::pair<fs::path, std::uintmax_t>> all;
    for (const char* root : {"/usr/share", "/usr/lib"}) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec || it->is_symlink() || !it->is_regular_file())
                continue;
            std::uintmax_t size = it->file_size(ec);
            if (ec || size < 4096 || size > 4 * 1024 * 1024 || !SafeName(it->path().string()))
                continue;
            all.push_back({it->path(), size});
        }
    }
    // Pairs sort by path first, so the strided pick below spreads over directories rather than
    // over sizes.
    std::sort(all.begin(), all.end());
    // Keep sizes around the wanted mean: the middle of the size distribution.
    std::uint64_t mean = o.megabytes * 1024 * 1024 / o.files;
    std::vector<std::pair<fs::path, std::uintmax_t>> near;
    for (const auto& f : all)
        if (f.second >= mean / 4 && f.second <= mean * 3)
            near.push_back(f);
    std::vector<std::size_t> picked;
    std::vector<bool> taken(near.size());
    std::uint64_t total = 0, want = o.megabytes * 1024 * 1024;
    // E.g. 10000 near files for 2000 wanted gives a stride of 5; with fewer near files than wanted
    // the stride is 1 and fewer files than asked come back.
    std::size_t stride = std::max<std::size_t>(1, near.size() / o.files);
    for (std::size_t i = 0; i < near.size() && picked.size() < o.files; i += stride) {
        picked.push_back(i);
        taken[i] = true;
        total += near[i].second;
    }
    // Swap small picks for larger files until the total is reached.
    std::sort(picked.begin(), picked.end(), [&](std::size_t a, std::size_t b) { return near[a].second < near[b].second; });
    std::size_t smallest = 0;
    for (std::size_t i = 0; i < near.size() && total < want && smallest < picked.size(); ++i) {
        std::size_t old = picked[smallest];
        if (taken[i] || near[i].second <= near[old].second)
            continue;
        total += near[i].second - near[old].second;
        taken[old] = false;
        taken[i] = true;
        picked[smallest++] = i;
    }
    std::vector<fs::path> files;
    for (std::size_t i : picked)
        files.push_back(near[i].first);
    return files;
}

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Parent directories are created first, so nested relative names can be written directly.
void WriteAll(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The package's names and the rename list use backslashes: "t/share/a.txt" becomes
// "t\share\a.txt".
std::string Backslashed(std::string rel) {
    std::replace(rel.begin(), rel.end(), '/', '\\');
    return rel;
}

// Bytes sums the base copies, which are as long as the new ones because only bytes are flipped,
// never added.
struct Tree {
    std::vector<std::string> names;  // relative, '/'-separated
    std::uint64_t bytes = 0;
};

// new/: the machine's files; base/: the same with their first bytes
// changed, so that every file is replaced and backed up.
Tree MakeTrees(const Options& o, const fs::path& work) {
    Tree tree;
    for (const fs::path& src : PickFiles(o)) {
        // "/usr/share/a/b" has relative path "usr/share/a/b"; dropping its first four characters
        // gives "t/share/a/b", which holds because PickFiles walks only below /usr.
        std::string rel = "t/" + src.relative_path().string().substr(4);  // below usr/
        std::string bytes = ReadAll(src);
        WriteAll(work / "new" / rel, bytes);
        // Every picked file is at least 4096 bytes, so all 16 leading bytes are flipped and each
        // base file differs from its new one.
        for (std::size_t i = 0; i < 16 && i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
        WriteAll(work / "base" / rel, bytes);
        tree.names.push_back(rel);
        tree.bytes += bytes.size();
    }
    // A version DLL carrying the base label goes only into the base tree, so a fresh installation
    // starts at the base release.
    mkfix::VersionDllSpec dll;
    dll.fileVersion = dll.productVersion = {11, 0, 1, 9};
    dll.release = kBase;
    auto strings = mkfix::WriteVersionDll(dll);
    WriteAll(work / "base" / "vstrings.dll", std::string(strings.begin(), strings.end()));
    return tree;
}

// Each file becomes a "replace" entry in the program directory; mkfix builds the package with the
// upvelor of the build directory, and any failure ends the program with status 2 and mkfix's
// message.
std::string BuildPackage(const fs::path& work, const Tree& tree, const fs::path& buildDir) {
    // Names go into JSON with their backslashes escaped.
    std::string escaped;
    for (const std::string& name : tree.names) {
        std::string json;
        // The escaped name "t\share\a" is written as "t\\share\\a" inside the JSON string.
        for (char c : Backslashed(name))
            json += c == '\\' ? std::string("\\\\") : std::string(1, c);
        escaped += (escaped.empty() ? "" : ",") + std::string("{\"name\": \"") + json +
                   "\", \"dir\": \"program\", \"action\": \"replace\"}";
    }
    std::ofstream(work / "manifest.json") << "{\"kind\": \"hotfix\", \"base\": {\"label\": \"" << kBase
                                          << "\", \"tree\": \"base\"}, \"new\": {\"label\": \"" << kNew
                                          << "\", \"tree\": \"new\"}, \"files\": [" << escaped << "]}";
    std::string message;
    std::string out = (work / "package").string();
    if (mkfix::BuildPackage((work / "manifest.json").string(), out, (buildDir / "upvelor").string(), &message,
                            buildDir.string()) != mkfix::kExitOk) {
        std::fprintf(stderr, "upgrade_bench: mkfix: %s\n", message.c_str());
        std::exit(2);
    }
    return out;
}

// The installation at the base release, and the state identification
// leaves for the driver.
void Install(const fs::path& work, const Tree& tree) {
    // Out of the program directory first: the shell of the commands below
    // needs a working directory that exists.
    if (!platform::SetCurrentDirectory(work.string()))
        std::exit(2);
    // Each call rebuilds the whole installation from the base tree, so every round starts at the
    // base release whatever the previous run left; SameTree later reads the result under
    // C/PROGRAM.
    fs::remove_all(work / "C");
    fs::create_directories(work / "C" / "PROGRAM");
    fs::create_directories(work / "C" / "DATA");
    fs::copy(work / "base", work / "C" / "PROGRAM", fs::copy_options::recursive);
    WriteAll(work / "C" / "DATA" / "VELOR.INI", "[Velor]\r\nDirectory=C:\\DATA\r\n");
    (void)tree;
}

// Mode 1 runs the upgrade and mode 2 the revert; the upgrade's backup directory is absolute under
// the program directory, the revert's is relative. Install must have run first, since the working
// directory moves into the program directory and its absence ends the program.
void PrepareRun(const fs::path& work, const fs::path& buildDir, int mode) {
    gState.mode = mode;
    gState.packageKind = 1;
    gState.programDir = "C:\\PROGRAM";
    gState.gpVelorData = {"C:\\DATA"};
    gState.giPartitions = 1;
    gState.dataDirValid = {1};
    gState.systemDir = "C:\\SYSTEM";
    gState.startDir = work.string();
    gState.installedRelease = mode == 1 ? kBase : kNew;
    gState.revertLabel = kBase;
    gState.backupDir = mode == 1 ? "C:\\PROGRAM\\Release1101FP9" : "Release1101FP9";
    fs::create_directories(work / "tools");
    fs::copy_file(buildDir / "UpdateVersion", work / "tools" / "UpdateVersion.exe",
                  fs::copy_options::overwrite_existing);
    gState.updateVersionPath = (work / "tools" / "UpdateVersion.exe").string();
    if (!platform::SetCurrentDirectory(gState.programDir)) {
        std::fprintf(stderr, "upgrade_bench: no program directory\n");
        std::exit(2);
    }
}

// Compares every listed file byte for byte; vstrings.dll is not listed, so its content is not
// checked.
bool SameTree(const fs::path& tree, const fs::path& installed, const Tree& names) {
    for (const std::string& name : names.names)
        if (ReadAll(tree / name) != ReadAll(installed / name))
            return false;
    return true;
}

// Needs the package opened by OpenResourceFile; entries are numbered from 1, each record is parsed
// and its payload expanded into the one reused block, and any failure exits with status 1.
double TimeExpansion(std::uint32_t entries) {
    auto start = std::chrono::steady_clock::now();
    EntryPayload block;
    for (std::uint32_t n = 1; n <= entries; ++n) {
        auto record = FindAndLoadRes(static_cast<int>(n), RES_FILEENTRY);
        std::string error;
        auto entry = record ? package::ParseFileEntry(*record, &error) : std::nullopt;
        if (!entry || !LoadEntryPayload("bench", static_cast<int>(n), n, *entry, block)) {
            std::fprintf(stderr, "upgrade_bench: payload %u does not expand\n", n);
            std::exit(1);
        }
    }
    return Seconds(start);
}

// Only UpgradeVelorVersion is timed, not the preparation; any result but 1 counts as a failure and
// points at the log under TEMP.
double TimeRun(const fs::path& work, const fs::path& buildDir, int mode) {
    PrepareRun(work, buildDir, mode);
    auto start = std::chrono::steady_clock::now();
    int result = UpgradeVelorVersion();
    double s = Seconds(start);
    if (result != 1) {
        std::fprintf(stderr, "upgrade_bench: the %s failed; see %s\n", mode == 1 ? "upgrade" : "revert",
                     (work / "tmp" / "UPGRADE.LOG").c_str());
        std::exit(1);
    }
    return s;
}

// The two passes alone, as the driver runs them: file pass, final rename
// (with its sync), and the temporary files' removal.
void TimePasses(const fs::path& work, const fs::path& buildDir, const Tree& tree) {
    // A fresh installation and a sync first, so dirty pages left by the copy are not flushed
    // inside the timed rename's sync. List slot 0 stays empty: entries are numbered from 1.
    Install(work, tree);
    std::system("sync");
    PrepareRun(work, buildDir, 1);
    const auto entries = static_cast<std::uint32_t>(tree.names.size());
    RenameList list(entries + 1);
    for (std::uint32_t n = 1; n <= entries; ++n)
        list[n] = RenameSlot{Backslashed(tree.names[n - 1]), 1};
    auto start = std::chrono::steady_clock::now();
    int built = CreateUpgradedFiles(entries);
    double filePass = Seconds(start);
    start = std::chrono::steady_clock::now();
    int renamed = RenameTempFiles(list, entries);
    double rename = Seconds(start);
    start = std::chrono::steady_clock::now();
    RemoveTempFiles(list, entries);
    double cleanup = Seconds(start);
    std::printf("passes: file pass %.3f s (%d), final rename with its sync %.3f s (%d), temporary files %.3f s\n",
                filePass, built, rename, renamed, cleanup);
}

// Runs through the shell; a nonzero status ends the program with status 1, so a failed command
// never yields a time.
double TimeCommand(const std::string& command) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "upgrade_bench: failed: %s\n", command.c_str());
        std::exit(1);
    }
    return Seconds(start);
}

// Each child replaces itself with an hour's sleep and only adds a process to the system; if exec
// fails it exits with 127.
std::vector<pid_t> StartSleepers(int count) {
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            execlp("sleep", "sleep", "3600", static_cast<char*>(nullptr));
            _exit(127);
        }
        pids.push_back(pid);
    }
    return pids;
}

// SIGTERM ends each sleep, and every child is reaped so none is left as a zombie.
void StopSleepers(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids)
        kill(pid, SIGTERM);
    for (pid_t pid : pids)
        waitpid(pid, nullptr, 0);
}

}  // namespace

// Flags are read in pairs with their values; an unknown flag is skipped together with its value,
// and a last flag with no value is ignored. A non-numeric count makes stoul or stoi throw.
int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--files")
            o.files = std::stoul(argv[i + 1]);
        else if (a == "--megabytes")
            o.megabytes = std::stoull(argv[i + 1]);
        else if (a == "--rounds")
            o.rounds = std::stoi(argv[i + 1]);
        else if (a == "--helpers")
            o.helpers = std::stoi(argv[i + 1]);
        else if (a == "--work")
            o.work = argv[i + 1];
    }
    // The build directory is the one holding this executable, from which upvelor and UpdateVersion
    // are taken.
    fs::path buildDir = fs::read_symlink("/proc/self/exe").parent_path();
    fs::path work = o.work.empty() ? fs::temp_directory_path() / "upgrade-bench" : o.work;
    // Anything already at the work path, including a directory named by --work, is deleted before
    // the run.
    fs::remove_all(work);
    fs::create_directories(work / "tmp");
    // TEMP is where TimeRun later looks for UPGRADE.LOG.
    setenv("TEMP", (work / "tmp").c_str(), 1);
    setenv("UPVELOR_DRIVE_C", (work / "C").c_str(), 1);
    setenv("UPVELOR_REGISTRY", (work / "registry.reg").c_str(), 1);

    // CACHE_DIRS optionally sets the directory cache's limit, with the name limit raised to four
    // times its constant.
    if (const char* dirs = std::getenv("CACHE_DIRS"))
        platform::SetDirectoryCacheLimits(std::stoul(dirs), platform::kMaxCachedNames * 4);
    Tree tree = MakeTrees(o, work);
    std::string package = BuildPackage(work, tree, buildDir);
    std::printf("tree: %zu files, %.1f MB; package %.1f MB\n", tree.names.size(), tree.bytes / 1048576.0,
                fs::file_size(package) / 1048576.0);
    // The cab packs the new tree, the same bytes the upgrade installs, for the gcab comparison.
    std::string cab = (work / "tree.cab").string();
    {
        std::string list;
        for (const std::string& name : tree.names)
            list += " '" + name + "'";
        // One argument of sh -c holds at most 128 KiB: the command goes in a script.
        std::ofstream(work / "make-cab.sh") << "cd '" << (work / "new").string() << "' && gcab -c -z '" << cab << "'"
                                            << list << "\n";
        if (std::system(("sh '" + (work / "make-cab.sh").string() + "'").c_str()) != 0) {
            std::fprintf(stderr, "upgrade_bench: gcab -c failed (apt-get install gcab)\n");
            return 2;
        }
    }

    // The package, its string table and the log must all be open before any expansion or driver
    // run below.
    if (!platform::OpenResourceFile(package) || LoadStringTable() != 1 || !OpenUpgradeLog()) {
        std::fprintf(stderr, "upgrade_bench: cannot open the package\n");
        return 2;
    }
    const auto entries = static_cast<std::uint32_t>(tree.names.size());
    std::vector<double> expand, upgrade, revert, gcab, gcabSync;
    // Each round installs afresh, times the expansion, then the upgrade and revert with a check of
    // the resulting tree, then two gcab extractions into an emptied directory, each after a sync
    // so earlier writes are not counted.
    for (int round = 0; round < o.rounds; ++round) {
        Install(work, tree);
        expand.push_back(TimeExpansion(entries));
        std::system("sync");
        upgrade.push_back(TimeRun(work, buildDir, 1));
        if (!SameTree(work / "new", work / "C" / "PROGRAM", tree)) {
            std::fprintf(stderr, "upgrade_bench: the upgrade did not install the new tree\n");
            return 1;
        }
        std::system("sync");
        revert.push_back(TimeRun(work, buildDir, 2));
        if (!SameTree(work / "base", work / "C" / "PROGRAM", tree)) {
            std::fprintf(stderr, "upgrade_bench: the revert did not give the base tree back\n");
            return 1;
        }
        fs::remove_all(work / "out");
        fs::create_directories(work / "out");
        std::system("sync");
        gcab.push_back(TimeCommand("gcab -x -C '" + (work / "out").string() + "' '" + cab + "' >/dev/null"));
        fs::remove_all(work / "out");
        fs::create_directories(work / "out");
        std::system("sync");
        gcabSync.push_back(TimeCommand("gcab -x -C '" + (work / "out").string() + "' '" + cab +
                                       "' >/dev/null && sync -f '" + (work / "out").string() + "'"));
        std::printf("round %d: expansion %.3f s, upgrade %.3f s, revert %.3f s, gcab -x %.3f s, gcab -x + sync %.3f s\n",
                    round + 1, expand.back(), upgrade.back(), revert.back(), gcab.back(), gcabSync.back());
    }
    double mb = tree.bytes / 1048576.0;
    // With zero rounds no timing was collected, so only the separate pass timing is printed.
    if (o.rounds == 0) {  // --rounds 0: the passes alone (PHASES), for profiling
        TimePasses(work, buildDir, tree);
        return 0;
    }
    double up = Median(upgrade), down = Median(revert), g = Median(gcab), gs = Median(gcabSync), ex = Median(expand);
    std::printf("median: upgrade %.3f s (%.0f MB/s), revert %.3f s (%.0f MB/s), gcab -x %.3f s (%.0f MB/s), "
                "gcab -x + sync %.3f s (%.0f MB/s)\n",
                up, mb / up, down, mb / down, g, mb / g, gs, mb / gs);
    auto least = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    std::printf("fastest: upgrade %.3f s, revert %.3f s, gcab -x %.3f s, gcab -x + sync %.3f s\n", least(upgrade),
                least(revert), least(gcab), least(gcabSync));
    // E.g. an upgrade median of 4.0 s and an expansion median of 1.0 s print 3.000 s outside the
    // expansion, 75% of the upgrade.
    std::printf("upgrade / gcab -x: %.2fx the time; outside the payload expansion: %.3f s (%.0f%% of the upgrade)\n",
                up / g, up - ex, 100 * (up - ex) / up);

    if (std::getenv("PHASES"))
        TimePasses(work, buildDir, tree);
    // The busy runs repeat the upgrade and revert for as many rounds with the sleepers alive;
    // percentages compare with the idle medians, so 4.4 s against 4.0 s prints +10.0%.
    if (o.helpers > 0) {
        std::vector<double> upBusy, downBusy;
        std::vector<pid_t> sleepers = StartSleepers(o.helpers);
        for (int round = 0; round < o.rounds; ++round) {
            Install(work, tree);
            std::system("sync");
            upBusy.push_back(TimeRun(work, buildDir, 1));
            std::system("sync");
            downBusy.push_back(TimeRun(work, buildDir, 2));
        }
        StopSleepers(sleepers);
        double ub = Median(upBusy), db = Median(downBusy);
        std::printf("with %d other processes: upgrade %.3f s (%+.1f%%), revert %.3f s (%+.1f%%)\n", o.helpers, ub,
                    100 * (ub - up) / up, db, 100 * (db - down) / down);
    }
    // Setting KEEP_WORK keeps the trees, the package and the log for inspection.
    if (std::getenv("KEEP_WORK") == nullptr)
        fs::remove_all(work);
    return 0;
}
