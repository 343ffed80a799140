// The block-XOR delta: apply speed against a plain copy, and the size of
// what mkfix builds against xdelta3.
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPVELOR_BENCH=ON
//   cmake --build build-rel --target bench_delta_bench
//   build-rel/bench_delta_bench [--size-mb=30] [--dir=/var/tmp] [--benchmark_repetitions=10]
// On a shared machine compare the fastest of several repetitions: other
// load only ever adds time.
//
// Apply: a file of the given size with scattered in-place edits; UpgradeFile
// and RevertFile against reading and writing the same number of bytes
// through platform::File in the same chunk size. All files are warm in the
// page cache, so the ratio is the cost of the delta's own work.
//
// Size (printed before the timings): for the same file with 300 scattered
// in-place edits and with one insertion of 4 KiB, the block list (raw and
// in its payload container) and the build time, beside `xdelta3 -e -s`
// run on the same pair (skipped with a message when xdelta3 is absent).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "package/checksum.h"
#include "package/delta.h"
#include "package/records.h"
#include "platform/files.h"
#include "tools/mkfix/delta_builder.h"
#include "tools/mkfix/implode.h"

namespace {

using Buffer = std::vector<std::uint8_t>;

std::string gDir = "/var/tmp";
std::size_t gSize = 30ull << 20;
Buffer gBase, gNext;
mkfix::Delta gDelta;
package::FileEntry gEntry;

std::string PathOf(const char* name) { return gDir + "/upvelor-delta-bench-" + name; }

// Compressible like a program file: runs of a small vocabulary mixed with
// noise, so that neither side is trivially all-random.
Buffer MakeBase(std::size_t n) {
    Buffer out(n);
    std::mt19937_64 rng(1);
    std::vector<std::uint64_t> words(4096);
    for (auto& w : words)
        w = rng();
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t v = (rng() % 4 == 0) ? rng() : words[rng() % words.size()];
        std::memcpy(&out[i], &v, 8);
    }
    return out;
}

Buffer ScatteredEdits(const Buffer& base, int edits) {
    Buffer out = base;
    std::mt19937 rng(2);
    for (int k = 0; k < edits; ++k) {
        std::size_t at = rng() % (out.size() - 64), n = 1 + rng() % 48;
        for (std::size_t i = at; i < at + n; ++i)
            out[i] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    }
    return out;
}

Buffer OneInsertion(const Buffer& base) {
    Buffer out = base;
    Buffer insert(4096);
    std::mt19937 rng(3);
    for (auto& b : insert)
        b = static_cast<std::uint8_t>(rng());
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(base.size() / 3), insert.begin(), insert.end());
    return out;
}

void WriteAll(const std::string& path, const Buffer& bytes) {
    platform::File f = platform::File::Open(path, platform::OpenMode::CreateTruncate);
    if (!f || !f.Write(bytes.data(), bytes.size()))
        std::abort();
}

void CompareSizes(const char* name, const Buffer& base, const Buffer& next) {
    auto start = std::chrono::steady_clock::now();
    std::string error;
    auto delta = mkfix::BuildDelta(base, next, &error);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!delta) {
        std::printf("%s: build failed: %s\n", name, error.c_str());
        return;
    }
    const std::size_t container = mkfix::MakeContainer(delta->payload).size();
    std::printf("%-28s mkfix: %u blocks, %zu bytes raw, %zu in the container, built and proven in %.2f s\n", name,
                delta->blockCount, delta->payload.size(), container, seconds);

    if (std::system("command -v xdelta3 >/dev/null 2>&1") != 0) {
        std::printf("%-28s xdelta3: not installed, skipped\n", name);
        return;
    }
    const std::string b = PathOf("x-base"), n = PathOf("x-new"), d = PathOf("x-delta");
    WriteAll(b, base);
    WriteAll(n, next);
    start = std::chrono::steady_clock::now();
    const std::string command = "xdelta3 -e -f -s '" + b + "' '" + n + "' '" + d + "'";
    const int status = std::system(command.c_str());
    const double xs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::error_code ec;
    const auto size = std::filesystem::file_size(d, ec);
    if (status != 0 || ec)
        std::printf("%-28s xdelta3: failed (status %d)\n", name, status);
    else
        std::printf("%-28s xdelta3: %ju bytes in %.2f s\n", name, static_cast<std::uintmax_t>(size), xs);
    std::remove(b.c_str());
    std::remove(n.c_str());
    std::remove(d.c_str());
}

void BM_PlainCopy(benchmark::State& state) {
    Buffer chunk(256 * 1024);
    for (auto _ : state) {
        platform::File in = platform::File::Open(PathOf("base"), platform::OpenMode::Read);
        platform::File out = platform::File::Open(PathOf("out"), platform::OpenMode::CreateTruncate);
        std::size_t n;
        while ((n = in.Read(chunk.data(), chunk.size())) > 0)
            if (!out.Write(chunk.data(), n))
                state.SkipWithError("the copy could not be written");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * gBase.size()));
}

void BM_UpgradeFile(benchmark::State& state) {
    for (auto _ : state) {
        platform::File in = platform::File::Open(PathOf("base"), platform::OpenMode::Read);
        platform::File out = platform::File::Open(PathOf("out"), platform::OpenMode::CreateTruncate);
        base::NoProgress none;
        if (UpgradeFile(&in, &out, gDelta.payload, gEntry, none) != 1)
            state.SkipWithError("UpgradeFile failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * gNext.size()));
}

void BM_RevertFile(benchmark::State& state) {
    for (auto _ : state) {
        platform::File in = platform::File::Open(PathOf("new"), platform::OpenMode::Read);
        platform::File out = platform::File::Open(PathOf("out"), platform::OpenMode::CreateTruncate);
        base::NoProgress none;
        if (RevertFile(&in, &out, gDelta.payload, gEntry, none) != 1)
            state.SkipWithError("RevertFile failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * gBase.size()));
}

}  // namespace

BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_UpgradeFile)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RevertFile)->Unit(benchmark::kMillisecond)->MinTime(2);

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--size-mb=", 0) == 0)
            gSize = std::stoull(a.substr(10)) << 20;
        else if (a.rfind("--dir=", 0) == 0)
            gDir = a.substr(6);
        else
            rest.push_back(argv[i]);
    }
    gBase = MakeBase(gSize);
    gNext = ScatteredEdits(gBase, 300);
    CompareSizes("300 scattered in-place edits", gBase, gNext);
    CompareSizes("one 4 KiB insertion", gBase, OneInsertion(gBase));

    std::string error;
    auto delta = mkfix::BuildDelta(gBase, gNext, &error);
    if (!delta) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    gDelta = std::move(*delta);
    gEntry.action = package::ACTION_PATCH;
    gEntry.baseSize = static_cast<std::uint32_t>(gBase.size());
    gEntry.newSize = static_cast<std::uint32_t>(gNext.size());
    gEntry.baseChecksum = ChecksumBytes(gBase.data(), gBase.size());
    gEntry.newChecksum = ChecksumBytes(gNext.data(), gNext.size());
    gEntry.blockCount = gDelta.blockCount;
    WriteAll(PathOf("base"), gBase);
    WriteAll(PathOf("new"), gNext);

    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    for (const char* name : {"base", "new", "out"})
        std::remove(PathOf(name).c_str());
    return 0;
}
