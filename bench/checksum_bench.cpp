// FileChecksum against plain read() of the same file, in the same run.
//
//   cmake --build build --target bench_checksum_bench
//   build/bench_checksum_bench [--size-mb=1024] [--dir=/var/tmp]
//
// Writes a file of the given size (1 GB by default) once, then measures,
// alternating, read() into a buffer of the same block size with nothing
// done to the bytes, and FileChecksum. Both read warm from the page cache,
// so the ratio is the cost of the arithmetic and our file layer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "package/checksum.h"

namespace {

std::string gPath;
std::size_t gSize = 1024ull << 20;

void MakeFile() {
    int fd = open(gPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::uint8_t> block(1 << 20);
    std::mt19937_64 rng(1);
    for (std::size_t done = 0; done < gSize; done += block.size()) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
            std::uint64_t v = rng();
            std::memcpy(&block[i], &v, 8);
        }
        if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
            std::abort();
    }
    close(fd);
}

void BM_RawRead(benchmark::State& state) {
    std::vector<std::uint8_t> buf(kChecksumBlockSize);
    for (auto _ : state) {
        int fd = open(gPath.c_str(), O_RDONLY);
        std::size_t total = 0;
        ssize_t n;
        while ((n = read(fd, buf.data(), buf.size())) > 0)
            total += static_cast<std::size_t>(n);
        close(fd);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * gSize));
}

void BM_FileChecksum(benchmark::State& state) {
    for (auto _ : state) {
        platform::File f = platform::File::Open(gPath, platform::OpenMode::Read);
        benchmark::DoNotOptimize(FileChecksum(&f));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * gSize));
}

}  // namespace

BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_FileChecksum)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_FileChecksum)->Unit(benchmark::kMillisecond)->MinTime(3);

int main(int argc, char** argv) {
    std::string dir = "/var/tmp";
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--size-mb=", 0) == 0)
            gSize = std::stoull(a.substr(10)) << 20;
        else if (a.rfind("--dir=", 0) == 0)
            dir = a.substr(6);
        else
            rest.push_back(argv[i]);
    }
    gPath = dir + "/upvelor-checksum-bench.bin";
    MakeFile();
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    std::remove(gPath.c_str());
    return 0;
}
