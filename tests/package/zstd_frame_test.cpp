#include "package/zstd_frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <optional>

#include "package/delta.h"
#include "tests/package/apply_run.h"
#include "tests/support/test_support.h"
#include "tools/mkfix/delta_builder.h"
#include "tools/mkfix/zstd_compress.h"

using namespace testing_support;
using ::testing::HasSubstr;

namespace {

using Buffer = std::vector<std::uint8_t>;

std::uint32_t Crc(const Buffer& b) { return crc32(0, b.data(), static_cast<uInt>(b.size())); }

Buffer Join(std::initializer_list<Buffer> parts) {
    Buffer out;
    for (const Buffer& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Buffer Slice(const Buffer& b, std::size_t from, std::size_t n) { return Buffer(b.begin() + from, b.begin() + from + n); }

Buffer Frame(const Buffer& data, const Buffer& prefix = {}) {
    std::string error;
    auto frame = mkfix::CompressZstd(data, prefix, &error);
    EXPECT_TRUE(frame) << error;
    return frame.value_or(Buffer());
}

// A frame made by hand after RFC 8878: magic, a header that is not single
// segment (so it carries a window descriptor: window 2^(10 + exponent)),
// the content size in four bytes when given, and content in raw blocks of
// at most 128 KiB, the last one marked.
Buffer HandFrame(std::uint8_t windowExponent, std::optional<std::uint32_t> declared, const Buffer& content) {
    Buffer f = {0x28, 0xB5, 0x2F, 0xFD, static_cast<std::uint8_t>(declared ? 0x80 : 0x00),
                static_cast<std::uint8_t>(windowExponent << 3)};
    for (int i = 0; declared && i < 4; ++i)
        f.push_back(static_cast<std::uint8_t>(*declared >> (8 * i)));
    constexpr std::size_t kBlockMax = 128 * 1024;
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(kBlockMax, content.size() - at);
        const bool last = at + n == content.size();
        const std::uint32_t header = (last ? 1u : 0u) | static_cast<std::uint32_t>(n) << 3;  // raw
        for (int i = 0; i < 3; ++i)
            f.push_back(static_cast<std::uint8_t>(header >> (8 * i)));
        f.insert(f.end(), content.begin() + at, content.begin() + at + n);
        at += n;
    } while (at < content.size());
    return f;
}

package::FileEntry Entry(std::uint32_t action, const Buffer& base, const Buffer& next) {
    package::FileEntry e;
    e.action = action;
    e.baseSize = static_cast<std::uint32_t>(base.size());
    e.newSize = static_cast<std::uint32_t>(next.size());
    e.baseChecksum = Crc(base);
    e.newChecksum = Crc(next);
    return e;
}

using Outcome = ApplyOutcome;

class ZstdFrameTest : public ::testing::Test {
protected:
    Outcome Run(bool upgrade, const std::optional<Buffer>& input, const Buffer& payload,
                const package::FileEntry& entry) {
        base::NoProgress none;
        return RunApply(dir_.path(), upgrade, input, payload, entry, none);
    }
    TempDir dir_;
};

// The case the block list cannot serve: the new file is the base shifted
// and rearranged (as a recompressed archive is). Copies from anywhere in
// the base carry it in a few bytes where the block list carries it whole.
TEST_F(ZstdFrameTest, ADeltaCopiesFromAnywhereInTheBaseAndRevertsOnlyFromIt) {
    const Buffer base = RandomBytes(300'000, 7);
    const Buffer next = Join({RandomBytes(1000, 8), Slice(base, 200'000, 100'000), Slice(base, 0, 200'000)});
    const Buffer frame = Frame(next, base);
    std::string error;
    const auto blocks = mkfix::BuildDelta(base, next, &error);
    ASSERT_TRUE(blocks) << error;
    EXPECT_LT(frame.size(), 2000u);
    EXPECT_GT(blocks->payload.size(), next.size() / 2);

    const package::FileEntry e = Entry(package::ACTION_PATCH, base, next);
    Outcome up = Run(true, base, frame, e);
    EXPECT_EQ(up.result, 1) << up.problem;
    EXPECT_EQ(up.output, next);

    // Backwards, the source is the backup: the base itself, tested.
    Outcome back = Run(false, base, frame, e);
    EXPECT_EQ(back.result, 1) << back.problem;
    EXPECT_EQ(back.output, base);
    for (const auto& [name, source] : {std::pair<const char*, std::optional<Buffer>>{"the new file", next},
                                       {"no file", std::nullopt},
                                       {"a base cut short", Slice(base, 0, 299'999)}}) {
        SCOPED_TRACE(name);
        Outcome o = Run(false, source, frame, e);
        EXPECT_EQ(o.result, 0);
        EXPECT_TRUE(o.output.empty());
        EXPECT_THAT(o.problem, HasSubstr("RevertFile: the backup is not the base file of this entry"));
    }

    // The wrong base, of the right size: skipped with nothing written, as a
    // block list skips it; a frame never runs on bytes it was not made for.
    Buffer other = base;
    other[150'000] ^= 1;
    Outcome skipped = Run(true, other, frame, e);
    EXPECT_EQ(skipped.result, 1);
    EXPECT_TRUE(skipped.output.empty());
}

// Every damaged frame stops with a problem text, writing at most the
// entry's size; the good rows show the same fixtures work undamaged. (A
// byte changed inside a frame may decode to other bytes of the right
// size: the file pass's final checksum catches those.)
TEST_F(ZstdFrameTest, HostileFramesStopWithAProblemAndNeverWritePastTheEntry) {
    const Buffer content = RandomBytes(300, 3);
    const Buffer large = RandomBytes(300'000, 5);
    Buffer big;
    for (int i = 0; big.size() < 100'000; ++i) {
        const std::string line = "line " + std::to_string(i) + ": " + std::to_string(i * 7919 % 1000) + "\n";
        big.insert(big.end(), line.begin(), line.end());
    }
    const Buffer bigFrame = Frame(big);
    Buffer over = content;
    over.push_back('!');
    struct Case {
        const char* name;
        Buffer frame;
        Buffer next;  // what the entry says the new file is
        std::string problem;  // empty: the frame expands to next
    };
    const Case cases[] = {
        {"a frame by hand", HandFrame(0, 300, content), content, ""},
        {"a frame by the builder", bigFrame, big, ""},
        // More than the output buffer holds, so that the decoder needs its
        // window (a frame that fits is decoded straight into the buffer).
        {"a large frame with a 256 KiB window", HandFrame(8, 300'000, large), large, ""},
        {"a window above the cap", HandFrame(18, 300'000, large), large,
         "UpgradeFile: the zstd frame is damaged ("},
        {"a whole file's window above its cap", HandFrame(14, 300'000, large), large,
         "UpgradeFile: the zstd frame is damaged ("},
        {"a declared size above the entry's", HandFrame(0, 300, content), Slice(content, 0, 299),
         "UpgradeFile: the zstd frame declares 300 bytes, not the 299 of the entry."},
        {"a declared size below the entry's", Frame(content), over,
         "UpgradeFile: the zstd frame declares 300 bytes, not the 301 of the entry."},
        {"more content than declared", HandFrame(0, 300, over), content, "UpgradeFile: the zstd frame"},
        {"no declared size", HandFrame(0, std::nullopt, content), content,
         "UpgradeFile: the zstd frame does not declare its size."},
        {"a header cut short", Slice(bigFrame, 0, 5), big, "UpgradeFile: the zstd frame header is damaged."},
        {"a frame cut short", Slice(bigFrame, 0, bigFrame.size() - 7), big,
         "UpgradeFile: the zstd frame ends early, after "},
        {"bytes after the frame", Join({bigFrame, {0}}), big,
         "UpgradeFile: the zstd frame is followed by 1 more bytes."},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const package::FileEntry e = Entry(package::ACTION_REPLACE, {}, row.next);
        Outcome o = Run(true, std::nullopt, row.frame, e);
        if (row.problem.empty()) {
            EXPECT_EQ(o.result, 1) << o.problem;
            EXPECT_EQ(o.output, row.next);
            continue;
        }
        EXPECT_EQ(o.result, 0);
        EXPECT_THAT(o.problem, HasSubstr(row.problem));
        EXPECT_LE(o.output.size(), row.next.size());
    }
    // Only patch and replace entries carry frames.
    package::FileEntry e = Entry(package::ACTION_NOPAYLOAD, {}, content);
    Outcome o = Run(true, std::nullopt, HandFrame(0, 300, content), e);
    EXPECT_EQ(o.result, 0);
    EXPECT_THAT(o.problem, HasSubstr("not of action 3"));
}

// A container is never taken for a frame: its size word would have to be
// the magic, which the builder never writes.
TEST(ZstdFrame, IsToldByItsMagicAlone) {
    EXPECT_TRUE(package::IsZstdFrame(Buffer{0x28, 0xB5, 0x2F, 0xFD}));
    EXPECT_FALSE(package::IsZstdFrame(Buffer{0x28, 0xB5, 0x2F}));
    EXPECT_FALSE(package::IsZstdFrame(Buffer{0x28, 0xB5, 0x2F, 0xFE, 0, 0}));
    EXPECT_FALSE(package::IsZstdFrame(Buffer{0x50, 0x2A, 0x4D, 0x18}));  // a skippable frame
}

}  // namespace
