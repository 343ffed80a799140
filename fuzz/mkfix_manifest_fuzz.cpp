// libFuzzer target over mkfix's manifest loader: the input is the manifest
// file, read from a directory holding two small release trees, a licence
// and the default tools, built against a small stub. Nothing may be read or
// written outside that directory but the package itself, and no manifest
// may crash or hang the builder.
//
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DUPVELOR_FUZZ=ON -DUPVELOR_SANITIZE=ON \
//       -DUPVELOR_TESTS=OFF -DUPVELOR_BENCH=OFF
//   cmake --build build-fuzz --target fuzz_mkfix_manifest_fuzz
//   build-fuzz/fuzz_mkfix_manifest_fuzz -max_total_time=180 -max_len=4096 CORPUS
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "fuzz/scratch_dir.h"
#include "tools/mkfix/mkfix.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Sandbox() {
    static const fs::path root = fs::path(ScratchDir()) / ("upvelor-fuzz-mkfix-" + std::to_string(getpid()));
    return root;
}
fs::path Dir() { return Sandbox() / "pkg"; }

void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Write(Dir() / "base" / "a.dll", "old a");
    Write(Dir() / "new" / "a.dll", "new a, a little longer");
    Write(Dir() / "new" / "sub" / "b.txt", "added");
    Write(Dir() / "base" / "vstrings.dll", "old release");
    Write(Dir() / "new" / "vstrings.dll", "new release");
    Write(Dir() / "license.txt", "licence");
    Write(Dir() / "stub", "stub");
    for (const char* tool : {"UpdateVersion", "cabarc", "TreeFilePatch.jar"})
        Write(Dir() / tool, tool);
    Write(Sandbox() / "outside.txt", "never read");
    std::error_code ec;
    fs::create_symlink(Sandbox() / "outside.txt", Dir() / "new" / "link.txt", ec);
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(Sandbox(), ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out(Dir() / "manifest.json", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const fs::path package = Sandbox() / "out" / "package";
    std::string message;
    const int status = mkfix::BuildPackage((Dir() / "manifest.json").string(), package.string(),
                                           (Dir() / "stub").string(), &message, Dir().string());
    if (status != mkfix::kExitOk && status != mkfix::kExitIoError && status != mkfix::kExitBadManifest)
        __builtin_trap();
    if (status != mkfix::kExitOk && message.empty())
        __builtin_trap();  // every refusal says why
    std::error_code ec;
    fs::remove(package, ec);
    return 0;
}
