// libFuzzer target over the two text formats read from the installation:
// the registry file and ini files (private profiles). The first input byte
// chooses the format; the rest is the file, written to a temporary file
// and read through the same calls the installer makes.
//
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DUPVELOR_FUZZ=ON -DUPVELOR_SANITIZE=ON \
//       -DUPVELOR_TESTS=OFF -DUPVELOR_BENCH=OFF
//   cmake --build build-fuzz --target fuzz_config_files_fuzz
//   build-fuzz/fuzz_config_files_fuzz -max_total_time=600 -max_len=4096
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/profile.h"
#include "platform/registry.h"

namespace {

std::string WriteInput(const std::uint8_t* data, std::size_t size) {
    static std::string path = "/tmp/upvelor-fuzz-" + std::to_string(getpid()) + ".txt";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    return path;
}

void WalkRegistry(const platform::RegKey& key, int depth) {
    std::uint32_t subKeys = 0, longestName = 0, longestValue = 0;
    if (platform::RegQueryInfoKey(key, &subKeys, &longestName, &longestValue) != 0 || depth > 8)
        return;
    std::string value;
    std::uint32_t capacity = 260;
    platform::RegQueryString(key, "Path", &value, &capacity);
    capacity = 3;
    platform::RegQueryString(key, "", &value, &capacity);
    std::string name;
    for (std::uint32_t i = 0; i < 64 && platform::RegEnumKey(key, i, &name) == 0; ++i) {
        platform::RegKey child;
        if (platform::RegOpenSubKey(key, name, &child) == 0)
            WalkRegistry(child, depth + 1);
    }
}

void ReadProfile(const std::string& path) {
    char buffer[300];
    for (std::uint32_t size : {0u, 1u, 2u, 17u, 300u}) {
        platform::GetPrivateProfileString(std::nullopt, std::nullopt, "def", buffer, size, path);
        platform::GetPrivateProfileString("Velor", std::nullopt, "def", buffer, size, path);
        platform::GetPrivateProfileString("Velor", "Directory", "def", buffer, size, path);
        platform::GetPrivateProfileSection("HOTFIXES", buffer, size, path);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::string path = WriteInput(data + 1, size - 1);
    if (data[0] & 1) {
        setenv("UPVELOR_REGISTRY", path.c_str(), 1);
        platform::RegKey root;
        if (platform::RegOpenKey("", &root) == 0)
            WalkRegistry(root, 0);
        platform::RegistryFileProblem();
    } else {
        ReadProfile(path);
    }
    return 0;
}
