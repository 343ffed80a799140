// libFuzzer target over the tree diff carried for the Java runtime: the
// parser, then every payload inflated and every delta run over a small
// source, as an applier would.
//
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DUPVELOR_FUZZ=ON -DUPVELOR_SANITIZE=ON -DUPVELOR_TESTS=OFF -DUPVELOR_BENCH=OFF
//   cmake --build build-fuzz --target fuzz_tree_diff_fuzz
//   build-fuzz/fuzz_tree_diff_fuzz -max_total_time=600
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "package/checksum.h"
#include "tools/mkfix/tree_diff.h"

// With the first byte odd the rest gets a right checksum, so that mutations
// reach the fields behind it; with it even the rest is taken as it is.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::vector<std::uint8_t> diff(data + 1, data + size);
    if ((data[0] & 1) && diff.size() >= 4) {
        const std::uint32_t crc = ChecksumBytes(diff.data(), diff.size() - 4);
        for (int i = 0; i < 4; ++i)
            diff[diff.size() - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
    std::string message;
    auto entries = mkfix::ParseTreeDiff(diff, &message);
    if (!entries)
        return 0;
    static const std::vector<std::uint8_t> source(100, 0x5a);
    for (const mkfix::TreeDiffEntry& e : *entries) {
        // Every accepted path is relative and free of "..".
        std::string normal;
        if (mkfix::TreeDiffPathProblem(e.path, &normal) || normal != e.path)
            __builtin_trap();
        std::vector<std::uint8_t> raw, out;
        if (e.kind != mkfix::TreeDiffKind::kAdded && e.kind != mkfix::TreeDiffKind::kChanged)
            continue;
        if (!mkfix::ExpandTreeDiffPayload(e, &raw, &message))
            continue;
        if (raw.size() != e.rawSize)
            __builtin_trap();
        if (e.kind == mkfix::TreeDiffKind::kChanged && mkfix::ApplyTreeDelta(source, raw, e.targetSize, &out, &message) &&
            out.size() != e.targetSize)
            __builtin_trap();
    }
    return 0;
}
