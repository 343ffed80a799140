// libFuzzer target over the PE version-resource reader: headers, section
// table, resource directory and the VS_VERSIONINFO tree.
//
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DUPVELOR_FUZZ=ON -DUPVELOR_SANITIZE=ON \
//       -DUPVELOR_TESTS=OFF -DUPVELOR_BENCH=OFF
//   cmake --build build-fuzz --target fuzz_version_fuzz
//   build-fuzz/fuzz_version_fuzz -max_total_time=600
//
// A file written by mkfix pe (build-*/mkfix pe ... -o seed/v.dll) is a
// good seed. The input is the whole file.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> image(data, size);
    if (auto nodes = platform::ReadVersionNodes(image)) {
        // Every node's value lies inside the file, after the node's start.
        for (const platform::VersionNode& n : *nodes)
            if (n.valueOffset > size || n.valueSize > size - n.valueOffset || n.nodeOffset > n.valueOffset)
                __builtin_trap();
    }
    std::vector<std::uint8_t> block = platform::VersionInfoFromImage(image);
    if (block.empty())
        return 0;
    const void* value = nullptr;
    std::uint32_t length = 0;
    for (const char* query : {"\\", "\\VarFileInfo\\Translation", "\\StringFileInfo\\040904b0\\FileVersion"}) {
        if (platform::VerQueryValue(block.data(), query, &value, &length)) {
            const auto* v = static_cast<const std::uint8_t*>(value);
            if (v < block.data() || length > block.size() || v + length > block.data() + block.size())
                __builtin_trap();
        }
    }
    return 0;
}
