// What the in-use checks cost a pass over an installation, with and without
// an InUseScan, while many other processes run.
//
//   cmake --build build-release --target bench_in_use_bench
//   build-release/bench_in_use_bench [--helpers=300] [--files=2000]
//       [--live-files=50] [--mappings=20000] [--map-name-length=40] [--rounds=3] [--dir=/var/tmp]
//
// Starts `helpers` child processes that sleep; every tenth holds three files
// of the installation open, and one maps a file `mappings` times (its name
// `map-name-length` characters long, which sets how long its maps grow).
// Then times, alternating, three versions of the same pass over `files`
// files, each step as an upgrade does it: expand a 100 KB payload into a
// temporary file and check its checksum, delete the installed file and
// rename the temporary file in its place, open another installed file for
// update.
//   unchecked  no in-use question;
//   scan       the two questions of the step (IsFileInUse of the file
//              deleted and of the file opened for update, the questions
//              DeleteFile and a ReadWrite open ask) inside one InUseScan;
//   live       the same without a scan, over `live-files` files only (one
//              /proc walk per question), scaled to `files`.
// The check cost is the pass's time minus the unchecked pass's; being a
// difference of two noisy times, it is shown beside what a scan costs by
// itself (its /proc walk, taken at the first question, timed alone).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "package/checksum.h"
#include "package/payload.h"
#include "platform/files.h"
#include "tools/mkfix/implode.h"

namespace {

struct Options {
    int helpers = 300;
    int files = 2000;
    int liveFiles = 50;
    int mappings = 20000;
    int mapNameLength = 40;
    int rounds = 3;
    std::string dir = "/var/tmp";
};

bool ParseOption(const char* arg, const char* name, int* value) {
    std::size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=')
        return false;
    *value = std::atoi(arg + n + 1);
    return true;
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!ParseOption(a, "--helpers", &o.helpers) && !ParseOption(a, "--files", &o.files) &&
            !ParseOption(a, "--live-files", &o.liveFiles) && !ParseOption(a, "--mappings", &o.mappings) &&
            !ParseOption(a, "--map-name-length", &o.mapNameLength) && !ParseOption(a, "--rounds", &o.rounds)) {
            if (std::strncmp(a, "--dir=", 6) == 0) {
                o.dir = a + 6;
            } else {
                std::fprintf(stderr, "unknown option %s\n", a);
                std::exit(2);
            }
        }
    }
    return o;
}

void WriteSmallFile(const std::string& path, std::size_t size) {
    platform::File f = platform::File::Open(path, platform::OpenMode::CreateTruncate);
    std::string content(size, 'i');
    if (!f || !f.Write(content))
        std::abort();
}

// Children that sleep until killed, started once for the whole run.
class Helpers {
public:
    Helpers(const Options& o, const std::string& installation) {
        std::string filler = installation + "/" + std::string(static_cast<std::size_t>(o.mapNameLength), 'm');
        WriteSmallFile(filler, 4096);
        for (int i = 0; i < o.helpers; ++i) {
            std::vector<std::string> hold;
            if (i % 10 == 0)
                for (int k = 0; k < 3; ++k)
                    hold.push_back(installation + "/held-" + std::to_string(i) + "-" + std::to_string(k));
            for (const std::string& h : hold)
                WriteSmallFile(h, 4096);
            Start([&] {
                for (const std::string& h : hold)
                    if (open(h.c_str(), O_RDONLY) < 0)
                        return false;
                if (i == 0) {
                    int fd = open(filler.c_str(), O_RDONLY);
                    for (int m = 0; m < o.mappings; ++m)
                        if (mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED)
                            return false;
                }
                return true;
            });
        }
    }
    ~Helpers() {
        for (pid_t pid : pids_)
            kill(pid, SIGKILL);
        for (pid_t pid : pids_)
            waitpid(pid, nullptr, 0);
    }

private:
    template <typename Setup>
    void Start(Setup setup) {
        int fds[2];
        if (pipe(fds) != 0)
            std::abort();
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            char ok = setup() ? 'y' : 'n';
            if (write(fds[1], &ok, 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        close(fds[1]);
        char ok = 'n';
        if (read(fds[0], &ok, 1) != 1 || ok != 'y')
            std::abort();
        close(fds[0]);
        pids_.push_back(pid);
    }
    std::vector<pid_t> pids_;
};

enum class Variant { Unchecked, Scan, Live };

std::string Installed(const std::string& installation, const char* kind, int i) {
    return installation + "/" + kind + "-" + std::to_string(i) + ".dll";
}

void Prepare(const std::string& installation, const std::string& staging, int files) {
    for (int i = 0; i < files; ++i) {
        WriteSmallFile(Installed(installation, "old", i), 4096);
        (void)platform::DeleteOwnFile(staging + "/UPTMP" + std::to_string(i) + ".TMP");
    }
}

// The payload every step expands: 100 KB of text, as a package carries it.
const std::vector<std::uint8_t>& Payload() {
    static const std::vector<std::uint8_t> container = [] {
        const std::string words = "upgrade release backup revert checksum installation ";
        std::vector<std::uint8_t> text;
        for (std::size_t i = 0; text.size() < 100 * 1024; ++i)
            text.push_back(static_cast<std::uint8_t>(words[(i * 7) % words.size()]));
        return mkfix::MakeContainer(text);
    }();
    return container;
}

// Seconds for the pass. Each step does the file work of one entry of an
// upgrade: expand the payload, write it to a temporary file and check its
// checksum, delete the installed file and rename the temporary file in its
// place (the final rename), and open another installed file for update (the
// verification). The variants differ only in the in-use questions.
double Pass(Variant v, const std::string& installation, const std::string& staging, int files) {
    std::vector<std::uint8_t> block;
    if (package::ExpandContainer(Payload(), block) != package::ExpandStatus::Ok)
        std::abort();
    const std::uint32_t crc = ChecksumBytes(block.data(), block.size());
    auto start = std::chrono::steady_clock::now();
    {
        std::optional<platform::InUseScan> scan;
        if (v == Variant::Scan)
            scan.emplace();
        for (int i = 0; i < files; ++i) {
            if (package::ExpandContainer(Payload(), block) != package::ExpandStatus::Ok)
                std::abort();
            const std::string tempPath = staging + "/UPTMP" + std::to_string(i) + ".TMP";
            platform::File temp = platform::File::Open(tempPath, platform::OpenMode::CreateNew);
            if (!temp || !temp.Write(block.data(), block.size()) || FileChecksum(&temp) != crc)
                std::abort();
            temp.Close();
            std::string old = Installed(installation, "old", i);
            std::string update = Installed(installation, "update", i);
            // The questions DeleteFile and a ReadWrite open ask, asked
            // beside the same operations, so that only their cost differs.
            if (v != Variant::Unchecked && platform::IsFileInUse(old))
                std::abort();
            if (!platform::DeleteOwnFile(old) || !platform::MoveFile(tempPath, old))
                std::abort();
            if (v != Variant::Unchecked && platform::IsFileInUse(update))
                std::abort();
            platform::File f = platform::File::Open(update, platform::OpenMode::Read);
            if (!f)
                std::abort();
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds for one scan's walk of /proc and its first answer.
double SnapshotTime(const std::string& installation) {
    auto start = std::chrono::steady_clock::now();
    platform::InUseScan scan;
    if (platform::IsFileInUse(Installed(installation, "update", 0)))
        std::abort();  // nobody holds the first file
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    Options o = Parse(argc, argv);
    std::string root = o.dir + "/upvelor-in-use-bench-XXXXXX";
    if (!mkdtemp(root.data()))
        return 1;
    std::string installation = root + "/install", staging = root + "/staging";
    if (!platform::CreateDirectory(installation) || !platform::CreateDirectory(staging))
        return 1;
    for (int i = 0; i < o.files; ++i)
        WriteSmallFile(Installed(installation, "update", i), 4096);
    std::vector<double> unchecked, scan, live, snapshot;
    {
        Helpers helpers(o, installation);
        for (int round = 0; round < o.rounds; ++round) {
            snapshot.push_back(SnapshotTime(installation));
            Prepare(installation, staging, o.files);
            unchecked.push_back(Pass(Variant::Unchecked, installation, staging, o.files));
            Prepare(installation, staging, o.files);
            scan.push_back(Pass(Variant::Scan, installation, staging, o.files));
            Prepare(installation, staging, o.liveFiles);
            live.push_back(Pass(Variant::Live, installation, staging, o.liveFiles) * o.files / o.liveFiles);
        }
    }
    std::string cleanup = "rm -rf '" + root + "'";
    if (std::system(cleanup.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", root.c_str());

    double base = Median(unchecked), withScan = Median(scan), withoutScan = Median(live);
    std::printf("%d helper processes, %d files a pass (live: %d files, scaled), median of %d\n", o.helpers, o.files,
                o.liveFiles, o.rounds);
    std::printf("  unchecked pass        %8.3f s\n", base);
    std::printf("  checks in a scan      %8.3f s  checks %7.3f s = %5.1f %% of the pass\n", withScan,
                withScan - base, 100.0 * (withScan - base) / withScan);
    std::printf("  one scan's walk alone %8.3f s            = %5.1f %% of the pass\n", Median(snapshot),
                100.0 * Median(snapshot) / withScan);
    std::printf("  checks live           %8.3f s  checks %7.3f s = %5.1f %% of the pass\n", withoutScan,
                withoutScan - base, 100.0 * (withoutScan - base) / withoutScan);
    return 0;
}
