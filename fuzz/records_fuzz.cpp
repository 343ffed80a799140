// libFuzzer target over the package's outside input: the release record
// walk, the file-entry record, the payload container and the file meta
// record.
//
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DUPVELOR_FUZZ=ON -DUPVELOR_SANITIZE=ON \
//       -DUPVELOR_TESTS=OFF -DUPVELOR_BENCH=OFF
//   cmake --build build-fuzz --target fuzz_records_fuzz
//   build-fuzz/fuzz_records_fuzz -max_total_time=600
//
// The first input byte chooses the parser; the rest is the resource.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "package/payload.h"
#include "package/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::span<const std::uint8_t> resource(data + 1, size - 1);
    std::string error;
    switch (data[0] % 4) {
    case 0:
        if (auto v = package::ParseVersionRecord(resource, &error, 10000)) {
            // Every entry the walk accepts lies inside the record.
            if (v->endOffset > resource.size())
                __builtin_trap();
        }
        break;
    case 1:
        package::ParseFileEntry(resource, &error);
        break;
    case 2: {
        std::vector<std::uint8_t> block;
        std::uint32_t declared = 0;
        if (package::ExpandContainer(resource, block, &declared) == package::ExpandStatus::Ok &&
            block.size() != declared)
            __builtin_trap();
        break;
    }
    case 3:
        if (auto meta = package::ParseFileMeta(resource, "lib\\lib.so", &error)) {
            // A link it accepts never leads out of the entry's directory.
            if (meta->IsLink() && !package::LinkTargetStaysInside("lib\\lib.so", meta->linkTarget))
                __builtin_trap();
        }
        break;
    }
    return 0;
}
