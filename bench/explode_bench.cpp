// Output throughput of our DCL decoders against StormLib's explode, on the
// same ~50 MB streams: system binaries, C headers, random bytes.
//
//   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target bench_explode_bench
//   build-release/bench_explode_bench --benchmark_min_time=2
//
// bytes_per_second is decoded output. Building the streams (StormLib's
// implode over 200 MB) takes a while before the first figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "package/explode.h"
#include "tools/mkfix/implode.h"

// StormLib exports its decoder but ships no header for it.
extern "C" unsigned int explode(unsigned int (*read_buf)(char* buf, unsigned int* size, void* param),
                                void (*write_buf)(char* buf, unsigned int* size, void* param), char* work_buf,
                                void* param);

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Each corpus aims at 50 MiB. Get throws when one ends up with less than half of that.
constexpr std::size_t kCorpusSize = 50u << 20;

// Regular files under the roots, in path order, at most `perFile` bytes of
// each, until `total` bytes.
Bytes Concatenate(const std::vector<fs::path>& roots, bool (*wanted)(const fs::path&), std::size_t total,
                  std::size_t perFile) {
    std::vector<fs::path> files;
    for (const fs::path& root : roots) {
        std::error_code ec;
        // skip_permission_denied and the error_code overloads keep unreadable entries from
        // throwing. An entry with an error is not collected.
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
             it != end; it.increment(ec)) {
            if (!ec && it->is_regular_file(ec) && !it->is_symlink(ec) && wanted(it->path()))
                files.push_back(it->path());
        }
    }
    // Sorting fixes the order, so the same machine yields the same corpus from run to run.
    std::sort(files.begin(), files.end());
    Bytes out;
    out.reserve(total);
    for (const fs::path& f : files) {
        std::ifstream in(f, std::ios::binary);
        // Each part is capped both at perFile and at what remains of total, so out never grows
        // beyond total.
        Bytes part(std::min(perFile, total - out.size()));
        in.read(reinterpret_cast<char*>(part.data()), static_cast<std::streamsize>(part.size()));
        // gcount keeps only the bytes actually read. A file shorter than the part, or one that
        // cannot be opened, adds fewer bytes or none.
        out.insert(out.end(), part.begin(), part.begin() + in.gcount());
        if (out.size() >= total)
            break;
    }
    return out;
}

// Half executables, half shared libraries, up to 2 MB from any one file.
Bytes Binaries() {
    // Executables fill the first half, taking any regular file.
    Bytes out = Concatenate({"/usr/bin"}, [](const fs::path&) { return true; }, kCorpusSize / 2, 2u << 20);
    // Libraries fill whatever /usr/bin left, so a short first half leaves more room here. The
    // ".so" match anywhere in the path also takes versioned names such as libz.so.1.
    const Bytes libs = Concatenate(
        {"/usr/lib"}, [](const fs::path& p) { return p.string().find(".so") != std::string::npos; },
        kCorpusSize - out.size(), 2u << 20);
    out.insert(out.end(), libs.begin(), libs.end());
    return out;
}

Bytes Text() {
    return Concatenate({"/usr/include", "/usr/share"},
                       [](const fs::path& p) {
                           const auto ext = p.extension();
                           return ext == ".h" || ext == ".txt" || ext == ".html" || ext == ".py";
                       },
                       kCorpusSize, 1u << 20);
}

// The fixed seed makes the bytes identical on every run. The loop covers every byte because
// kCorpusSize is a multiple of 8.
Bytes Random() {
    std::mt19937_64 rng(1);
    Bytes out(kCorpusSize);
    for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

// data is the original input and stream is its imploded form, which each decoder must turn back
// into data.
struct Corpus {
    Bytes data;
    Bytes stream;
};

enum Input { kBinaries, kText, kTextAscii, kRandom };

// The corpus is built on first request and then reused. kTextAscii copies the text data, building
// kText first if needed, and implodes it in ASCII literal mode instead of binary.
const Corpus& Get(Input which) {
    // The function-local static outlives each benchmark, so the slow Implode runs at most once per
    // input per process.
    static std::unique_ptr<Corpus> cache[4];
    auto& slot = cache[which];
    if (!slot) {
        slot = std::make_unique<Corpus>();
        if (which == kTextAscii)
            slot->data = Get(kText).data;
        else
            slot->data = which == kBinaries ? Binaries() : which == kRandom ? Random() : Text();
        if (slot->data.size() < kCorpusSize / 2)
            throw std::runtime_error("not enough input files for the corpus");
        const auto mode = which == kTextAscii ? mkfix::LiteralMode::Ascii : mkfix::LiteralMode::Binary;
        slot->stream = mkfix::Implode(slot->data, mode, 6);
    }
    return *slot;
}

// Memory callbacks shared by both streaming decoders.
struct Io {
    const std::uint8_t* in;
    std::size_t inLeft;
    std::uint8_t* out;
    std::size_t outLeft;
};

// This hands over up to *size bytes and returns 0 once the input is used up.
unsigned ReadIo(std::uint8_t* buf, unsigned* size, void* param) {
    auto* io = static_cast<Io*>(param);
    const unsigned n = static_cast<unsigned>(std::min<std::size_t>(*size, io->inLeft));
    std::memcpy(buf, io->in, n);
    io->in += n;
    io->inLeft -= n;
    return n;
}

// At most outLeft bytes are stored; bytes past the end of out are discarded.
void WriteIo(const std::uint8_t* buf, unsigned* size, void* param) {
    auto* io = static_cast<Io*>(param);
    const std::size_t n = std::min<std::size_t>(*size, io->outLeft);
    std::memcpy(io->out, buf, n);
    io->out += n;
    io->outLeft -= n;
}

// These adapters convert StormLib's char buffers to the byte callbacks.
unsigned StormRead(char* buf, unsigned* size, void* param) {
    return ReadIo(reinterpret_cast<std::uint8_t*>(buf), size, param);
}
void StormWrite(char* buf, unsigned* size, void* param) {
    WriteIo(reinterpret_cast<const std::uint8_t*>(buf), size, param);
}

void Finish(benchmark::State& state, const Corpus& c, const Bytes& out, std::size_t written) {
    // Only the output of the last iteration is compared. Bytes per second counts decoded output,
    // the original size times iterations.
    if (written != c.data.size() || !std::equal(c.data.begin(), c.data.end(), out.begin()))
        state.SkipWithError("decoded bytes differ from the input");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.data.size()));
}

void BM_ExplodeBuffer(benchmark::State& state, Input which) {
    const Corpus& c = Get(which);
    Bytes out(c.data.size());
    package::ExplodeResult r;
    for (auto _ : state) {
        r = package::ExplodeBuffer(c.stream, out);
        benchmark::DoNotOptimize(out.data());
    }
    // The result is checked only after the timed loop, from the final call.
    if (r.code != package::EXPLODE_OK)
        state.SkipWithError("bad result code");
    Finish(state, c, out, r.written);
}

void BM_ExplodeStreaming(benchmark::State& state, Input which) {
    const Corpus& c = Get(which);
    Bytes out(c.data.size());
    std::vector<std::uint8_t> work(package::kExplodeWorkSize);
    Io io{};
    for (auto _ : state) {
        // io is reset on each iteration, so every decode reads the stream from its start into the
        // start of out.
        io = {c.stream.data(), c.stream.size(), out.data(), out.size()};
        if (package::Explode(ReadIo, WriteIo, work.data(), &io) != package::EXPLODE_OK)
            state.SkipWithError("bad result code");
        benchmark::DoNotOptimize(out.data());
    }
    Finish(state, c, out, out.size() - io.outLeft);
}

void BM_StormExplode(benchmark::State& state, Input which) {
    const Corpus& c = Get(which);
    Bytes out(c.data.size());
    std::vector<char> work(64 * 1024);  // larger than its work structure
    Io io{};
    for (auto _ : state) {
        // The work buffer is zeroed before every call, inside the timed loop, so each StormLib
        // decode starts from the same buffer contents.
        std::fill(work.begin(), work.end(), 0);
        io = {c.stream.data(), c.stream.size(), out.data(), out.size()};
        if (explode(StormRead, StormWrite, work.data(), &io) != 0)
            state.SkipWithError("bad result code");
        benchmark::DoNotOptimize(out.data());
    }
    Finish(state, c, out, out.size() - io.outLeft);
}

}  // namespace

int main(int argc, char** argv) {
    // Each input gets three benchmarks, named like "ExplodeBuffer/text". They are registered at
    // run time because the input is a runtime argument.
    const std::pair<const char*, Input> inputs[] = {
        {"binaries", kBinaries}, {"text", kText}, {"text_ascii", kTextAscii}, {"random", kRandom}};
    for (const auto& [name, input] : inputs) {
        const std::string suffix = std::string("/") + name;
        benchmark::RegisterBenchmark(("ExplodeBuffer" + suffix).c_str(), BM_ExplodeBuffer, input)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("ExplodeStreaming" + suffix).c_str(), BM_ExplodeStreaming, input)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("StormExplode" + suffix).c_str(), BM_StormExplode, input)
            ->Unit(benchmark::kMillisecond);
    }
    // Initialize runs after registration and takes the --benchmark_ flags from the command line.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
