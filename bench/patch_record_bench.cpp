// UpdatePatchLabels for a package of many files, into a fresh record and
// into one that already lists a fix of as many files over the same base.
//
//   cmake --build build-release --target bench_patch_record_bench
//   build-release/bench_patch_record_bench [--files=2000] [--dir=/var/tmp]
//
// BM_KeyByKeyWrites writes the same keys of the first 200 files one call
// each, as a record was written before the editor, for comparison.
//
// Each iteration puts the record back as it was (untimed), then times the
// whole update: reading the record, the label list, the base section's
// names, the three keys of each file in both sections, and the one atomic
// replacement of the file with its flush to disk.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "log/upgrade_log.h"
#include "package/records.h"
#include "platform/profile.h"
#include "records/patch_record.h"
#include "state/installer_state.h"

namespace {

namespace fs = std::filesystem;

int gFiles = 2000;
std::string gParent = "/var/tmp";
fs::path gDir;

const std::string kBase = "Release 11.0.1FP9|June 03, 2024";
const std::string kInstalled = "Release 11.0.1FP9 HF17|December 18, 2024";
const std::string kNew = "Release 11.0.1FP9 HF18|January 10, 2025";

std::vector<package::FileTableEntry> Table(int files) {
    std::vector<package::FileTableEntry> table(static_cast<std::size_t>(files));
    for (int i = 0; i < files; ++i) {
        auto& e = table[static_cast<std::size_t>(i)];
        e.name = Format("data\\dir%02d\\file%05d.dll", i % 37, i);
        e.resourceId = static_cast<std::uint32_t>(i + 1);
        e.baseChecksum = 0x9e3779b9u * static_cast<std::uint32_t>(i + 1);
        e.newChecksum = e.baseChecksum ^ 0xffffu;
    }
    return table;
}

fs::path Record() { return gDir / "PATCH.INI"; }

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteAll(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void SetUpInstallation() {
    std::string pattern = (fs::path(gParent) / "patch-record-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        std::abort();
    gDir = pattern;
    setenv("TEMP", gDir.c_str(), 1);
    ResetInstallerState();
    gState.programDir = gDir.string();
    gState.patchRecordName = "PATCH.INI";
    gState.gpStrings.assign(STRR_COUNT, "");
    gState.gpStrings[STRR_HOTFIX] = kNew;
    gState.mode = 1;
    gState.packageKind = 1;
    if (!OpenUpgradeLog())
        std::abort();
}

void Run(benchmark::State& state, const std::string& before) {
    const auto table = Table(gFiles);
    for (auto _ : state) {
        state.PauseTiming();
        if (before.empty())
            fs::remove(Record());
        else
            WriteAll(Record(), before);
        state.ResumeTiming();
        (void)UpdatePatchLabels(kBase, kNew, table);
    }
    state.counters["record_bytes"] = static_cast<double>(fs::file_size(Record()));
    state.counters["files"] = gFiles;
}

void BM_FreshRecord(benchmark::State& state) { Run(state, ""); }

void BM_ExistingRecord(benchmark::State& state) {
    fs::remove(Record());
    (void)UpdatePatchLabels(kBase, kInstalled, Table(gFiles));
    Run(state, ReadAll(Record()));
}

// For comparison: the same keys of a fresh record written one call each
// through WritePrivateProfileString (a read, a parse and an atomic
// replacement per key), for the first `range` files of the table only.
void BM_KeyByKeyWrites(benchmark::State& state) {
    const auto table = Table(static_cast<int>(state.range(0)));
    const std::string file = Record().string();
    const std::string newSection = "\"" + kNew + "\"", baseSection = "\"" + kBase + "\"";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(Record());
        state.ResumeTiming();
        bool ok = platform::WritePrivateProfileString("HOTFIXES", "Label001", newSection, file);
        int k = 0;
        for (const auto& e : table) {
            ++k;
            for (const std::string* section : {&newSection, &baseSection}) {
                ok &= platform::WritePrivateProfileString(*section, Format("File%03d", k), e.name, file);
                ok &= platform::WritePrivateProfileString(*section, Format("Checksum%03d", k),
                                                          Format("%#lx", static_cast<unsigned long>(e.newChecksum)), file);
                ok &= platform::WritePrivateProfileString(*section, Format("BackupName%03d", k), e.name, file);
            }
        }
        if (!ok)
            state.SkipWithError("a write failed");
    }
    state.counters["files"] = static_cast<double>(table.size());
}

BENCHMARK(BM_FreshRecord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExistingRecord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyByKeyWrites)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(1);

bool TakeOption(const char* arg) {
    if (std::strncmp(arg, "--files=", 8) == 0) {
        gFiles = std::atoi(arg + 8);
        return gFiles > 0;
    }
    if (std::strncmp(arg, "--dir=", 6) == 0) {
        gParent = arg + 6;
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i)
        if (!TakeOption(argv[i]))
            rest.push_back(argv[i]);
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    SetUpInstallation();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(gDir, ec);
    return 0;
}
