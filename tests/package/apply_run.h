// Runs UpgradeFile or RevertFile between two scratch files, for the tests
// of the block-list and zstd-frame payloads.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/progress.h"
#include "package/checksum.h"
#include "package/delta.h"
#include "package/records.h"
#include "tests/support/test_support.h"

namespace testing_support {

struct ApplyOutcome {
    int result = -1;
    std::vector<std::uint8_t> output;
    std::string problem;
};

// One direction with input as the installed file (none: no stream), the
// output in dir/out. The checksum the call gives of what it wrote is the
// one the file pass checks instead of reading the file back: it must be
// the output file's own, also where the output was taken back.
inline ApplyOutcome RunApply(const fs::path& dir, bool upgrade, const std::optional<std::vector<std::uint8_t>>& input,
                             const std::vector<std::uint8_t>& payload, const package::FileEntry& entry,
                             base::Progress& progress) {
    platform::File in;
    if (input) {
        WriteBytes(dir / "in", *input);
        in = platform::File::Open((dir / "in").string(), platform::OpenMode::Read);
    }
    platform::File out = platform::File::Open((dir / "out").string(), platform::OpenMode::CreateTruncate);
    ApplyOutcome o;
    std::uint32_t written = 0xDEADBEEF;
    o.result = upgrade ? UpgradeFile(input ? &in : nullptr, &out, payload, entry, progress, &o.problem, &written)
                       : RevertFile(input ? &in : nullptr, &out, payload, entry, progress, &o.problem, &written);
    out.Close();
    const std::string text = ReadFile(dir / "out");
    o.output.assign(text.begin(), text.end());
    if (o.result == 1) {
        EXPECT_EQ(written, ChecksumBytes(o.output.data(), o.output.size()));
    }
    return o;
}

}  // namespace testing_support
