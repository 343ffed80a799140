// What the final rename costs per installed file: the last target taken by a
// rename of the verified temporary file, against the copy that a target on
// another file system gets (forced here by failing the rename with EXDEV).
// Each pass installs `files` temporary files of 64 KiB over installed files,
// then syncs once.
//
//   cmake --build build-release --target bench_rename_pass_bench
//   build-release/bench_rename_pass_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.h"
#include "platform/syscalls.h"
#include "state/installer_state.h"
#include "upgrade/file_pass.h"
#include "upgrade/rename_pass.h"

namespace {

namespace fs = std::filesystem;

int NoCrossDeviceRename(int, const char*, int, const char*) {
    errno = EXDEV;
    return -1;
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void BM_RenameTempFiles(benchmark::State& state) {
    const bool copy = state.range(0) != 0;
    const auto files = static_cast<std::uint32_t>(state.range(1));
    std::string pattern = (fs::temp_directory_path() / "upvelor-bench-XXXXXX").string();
    const fs::path dir = mkdtemp(pattern.data());
    const fs::path old = fs::current_path();
    if (!platform::SetCurrentDirectory(dir.string()))
        std::abort();
    ResetInstallerState();
    gState.packageKind = 1;
    gState.giPartitions = 1;
    gState.programDir = dir.string();
    RenameList list(files + 1);
    for (std::uint32_t i = 1; i <= files; ++i)
        list[i] = {std::string("F").append(std::to_string(i)).append(".DLL"), 1};
    const std::string content(64 * 1024, 'x');
    if (copy)
        platform::Sys().renameat = NoCrossDeviceRename;
    for (auto _ : state) {
        state.PauseTiming();
        for (std::uint32_t i = 1; i <= files; ++i) {
            WriteBytes(dir / TempFileName(i), content);
            WriteBytes(dir / list[i].name, "old");
        }
        state.ResumeTiming();
        if (RenameTempFiles(list, files) != 1)
            state.SkipWithError("RenameTempFiles failed");
    }
    platform::Sys() = platform::DefaultSyscalls();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * files);
    (void)platform::SetCurrentDirectory(old.string());
    fs::remove_all(dir);
}
BENCHMARK(BM_RenameTempFiles)
    ->ArgNames({"copy", "files"})
    ->Args({0, 2000})
    ->Args({1, 2000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
