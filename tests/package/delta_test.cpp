/*
 * Tests UpgradeFile and RevertFile with hand-built payloads, comparing the bytes written and every
 * progress report. A patch payload is a list of 20-byte headers (an unread word, base offset, new
 * offset, base length, new length), each followed by data: the XOR of the overlapping part, then
 * the longer side's remaining bytes. Applying the list copies equal bytes up to each block's
 * offset and then rebuilds the block. Because XOR undoes itself, one payload serves both
 * directions. Cases cover worked pairs, all-zero headers, wrong installed files, gauge scaling,
 * random lists and malformed lists.
 */
#include "package/delta.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <random>
#include <utility>

#include "tests/package/apply_run.h"
#include "tests/support/test_support.h"

using namespace testing_support;

namespace {

using Buffer = std::vector<std::uint8_t>;

Buffer B(const std::string& s) { return {s.begin(), s.end()}; }
std::uint32_t Crc(const Buffer& b) { return crc32(0, b.data(), static_cast<uInt>(b.size())); }

// Appends v low byte first; every header word is written this way.
void Put32(Buffer& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One block: header and data bytes as given.
Buffer Block(std::uint32_t bo, std::uint32_t no, std::uint32_t bl, std::uint32_t nl, const Buffer& data = {}) {
    Buffer out;
    for (std::uint32_t w : {0xDEADBEEFu, bo, no, bl, nl})  // word 1 is never read
        Put32(out, w);
    // The data is appended as given, unchecked, so malformed cases can pass too few bytes.
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// A block's data computed from both sides: XOR part, then the longer side.
Buffer BlockData(const Buffer& base, const Buffer& next, std::uint32_t bo, std::uint32_t no, std::uint32_t bl,
                 std::uint32_t nl) {
    Buffer d;
    // Overlap: each byte is base XOR next, so applying it to either side gives the other.
    for (std::uint32_t i = 0; i < std::min(bl, nl); ++i)
        d.push_back(base[bo + i] ^ next[no + i]);
    // Past the shorter length, the longer side's bytes go in plain; e.g. bl 0, nl 2 over next "IJ"
    // gives data "IJ".
    for (std::uint32_t i = std::min(bl, nl); i < std::max(bl, nl); ++i)
        d.push_back(nl > bl ? next[no + i] : base[bo + i]);
    return d;
}

Buffer Join(std::initializer_list<Buffer> parts) {
    Buffer out;
    for (const Buffer& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Cuts to n bytes (resize would zero-pad a larger n); used to cut a header short.
Buffer Prefix(Buffer b, std::size_t n) {
    b.resize(n);
    return b;
}

package::FileEntry PatchEntry(const Buffer& base, const Buffer& next, std::uint32_t blockCount) {
    package::FileEntry e;
    // Sizes and checksums come from the buffers themselves, so the entry matches both sides
    // exactly; blockCount is passed on its own because tests set it below or above the list's real
    // length.
    e.action = package::ACTION_PATCH;
    e.baseSize = static_cast<std::uint32_t>(base.size());
    e.newSize = static_cast<std::uint32_t>(next.size());
    e.baseChecksum = Crc(base);
    e.newChecksum = Crc(next);
    e.blockCount = blockCount;
    return e;
}

enum : int { R = 1, P = 2 };  // which report: range or position

// Every progress report in order.
class RecordedProgress final : public base::Progress {
public:
    // Each report appends a tagged pair, so one vector comparison checks both the values and their
    // order.
    void SetRange(std::uint32_t range) override { calls.emplace_back(R, range); }
    void SetPos(std::uint32_t pos) override { calls.emplace_back(P, pos); }
    std::vector<std::pair<int, std::uint32_t>> calls;
};

using Outcome = ApplyOutcome;

class DeltaTest : public ::testing::Test {
protected:
    // Reports pile up across runs, so looping cases also clear the gauge before each run.
    void SetUp() override {
        gGauge.calls.clear();
    }

    Outcome Run(bool upgrade, const std::optional<Buffer>& input, const Buffer& payload,
                const package::FileEntry& entry) {
        // Each run truncates dir_/out and rewrites dir_/in when there is an input.
        return RunApply(dir_.path(), upgrade, input, payload, entry, gGauge);
    }
    TempDir dir_;
    RecordedProgress gGauge;
};

TEST_F(DeltaTest, AWorkedPairUpgradesAndRevertsAndBlockCountBoundsTheList) {
    const Buffer base = B("PQRSTUVW"), next = B("PQxyTUVWIJ");
    // Block 1 rebuilds bytes 2-3 (RS against xy). Block 2 has base length 0 at offset 8, so its
    // data is next's tail "IJ". The upgrade turns 8 bytes into 10, and the revert turns them back.
    const Buffer payload = Join({Block(2, 2, 2, 2, {'R' ^ 'x', 'S' ^ 'y'}), Block(8, 8, 0, 2, B("IJ"))});
    Outcome up = Run(true, base, payload, PatchEntry(base, next, 2));
    EXPECT_EQ(up.result, 1);
    EXPECT_EQ(up.output, next);
    Outcome down = Run(false, next, payload, PatchEntry(base, next, 2));
    EXPECT_EQ(down.result, 1);
    EXPECT_EQ(down.output, base);

    // Same size on both sides, so a list cut short still copies to the end.
    const Buffer two = Join({Block(2, 2, 2, 2, {'R' ^ 'x', 'S' ^ 'y'}), Block(6, 6, 2, 2, {'V' ^ 'a', 'W' ^ 'b'})});
    struct Case {
        std::uint32_t blockCount;
        std::string expected;
    } cases[] = {{0, "PQxyTUVW"}, {1, "PQxyTUVW"}, {2, "PQxyTUab"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blockCount);
        Outcome o = Run(true, base, two, PatchEntry(base, B(c.expected), c.blockCount));
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.output, B(c.expected));
    }
}

TEST_F(DeltaTest, FirstHeaderWithNewOffsetAndLengthZero) {
    const Buffer base = B("PQRSTUVW");
    const Buffer change = Block(2, 2, 2, 2, {'R' ^ 'x', 'S' ^ 'y'});
    // All zeros: the upgrade goes on to the next header; the revert ends
    // its list there and copies the source unchanged.
    const Buffer zeroFirst = Join({Block(0, 0, 0, 0), change});
    Outcome up = Run(true, base, zeroFirst, PatchEntry(base, B("PQxyTUVW"), 2));
    EXPECT_EQ(up.output, B("PQxyTUVW"));
    Outcome down = Run(false, B("PQxyTUVW"), zeroFirst, PatchEntry(base, B("PQxyTUVW"), 2));
    EXPECT_EQ(down.result, 1);
    EXPECT_EQ(down.output, B("PQxyTUVW"));

    // With a baseOffset the upgrade copies base bytes up to it before it
    // looks at the next header, whose own offset then follows on.
    const Buffer copyFirst = Join({Block(4, 0, 0, 0), Block(6, 6, 1, 1, {'V' ^ 'z'})});
    up = Run(true, base, copyFirst, PatchEntry(base, B("PQRSTUzW"), 2));
    EXPECT_EQ(up.result, 1);
    EXPECT_EQ(up.output, B("PQRSTUzW"));

    // A later all-zero header ends the upgrade's list.
    const Buffer zeroLater = Join({change, Block(0, 0, 0, 0), Block(6, 6, 1, 1, {'V' ^ 'z'})});
    // blockCount 3 would allow the third header, but the zero header stops the list first, so byte
    // 6 stays V.
    up = Run(true, base, zeroLater, PatchEntry(base, B("PQxyTUVW"), 3));
    EXPECT_EQ(up.output, B("PQxyTUVW"));
}

// The size is tested first and reports nothing; the checksum is taken while
// the file is read, so the gauge has moved by the time it fails, and its
// last report must go back to 0.
TEST_F(DeltaTest, WrongInstalledFileOrReplaceRevertLeavesTheOutputEmpty) {
    using G = std::vector<std::pair<int, std::uint32_t>>;
    const Buffer base = B("PQRSTUVW"), next = B("PQxyTUVWIJ");
    const Buffer payload = Join({Block(2, 2, 2, 2, {'R' ^ 'x', 'S' ^ 'y'}), Block(8, 8, 0, 2, B("IJ"))});
    package::FileEntry replace = PatchEntry(base, next, 0);
    // A replace entry given to the revert direction is expected to act like a wrong file: result
    // 1, nothing written.
    replace.action = package::ACTION_REPLACE;
    const Buffer big = RandomBytes(3000, 6);
    Buffer bigWrong = big;
    // Flipping the last byte keeps the size right, so the mismatch only shows once all 3000 bytes
    // have been read for the checksum.
    bigWrong[2999] ^= 1;
    struct Case {
        const char* name;
        bool upgrade;
        std::optional<Buffer> input;
        package::FileEntry entry;
        Buffer payload;
        G gauge;
    } cases[] = {
        {"base of the right size, other checksum", true, B("PQRSTUVX"), PatchEntry(base, next, 2), payload,
         {{R, 10}, {P, 0}, {P, 0}}},
        {"base of another size", true, B("PQRSTUV"), PatchEntry(base, next, 2), payload, {}},
        {"no base", true, std::nullopt, PatchEntry(base, next, 2), payload, {}},
        {"source of the right size, other checksum", false, B("PQxyTUVWIK"), PatchEntry(base, next, 2), payload,
         {{R, 8}, {P, 0}, {P, 0}}},
        {"source of another size", false, B("PQxyTUVWI"), PatchEntry(base, next, 2), payload, {}},
        {"replace in revert", false, next, replace, payload, {}},
        // Written whole, flushed, then taken back.
        {"3000 bytes copied, last byte wrong", true, bigWrong, PatchEntry(big, big, 1), Block(0, 0, 0, 0),
         {{R, 2}, {P, 0}, {P, 1}, {P, 2}, {P, 0}}},
        // The list copies 4 bytes; the wrong byte lies in the part it never needs.
        {"wrong byte the list leaves unread", true, B("PQRSTUVX"), PatchEntry(base, B("PQRS"), 1), Block(0, 0, 0, 0),
         {{R, 4}, {P, 0}, {P, 0}}},
        // A damaged list and a wrong file: the wrong file wins, as with a sound list.
        {"data cut short and a wrong base", true, B("PQRSTUVX"), PatchEntry(base, next, 1),
         Block(2, 2, 4, 4, {'R' ^ 'x', 'S' ^ 'y'}), {{R, 10}, {P, 0}, {P, 0}}},
        {"backwards list and a wrong source", false, B("PQxyTUVWIK"), PatchEntry(base, next, 2),
         Join({Block(5, 5, 1, 1, {1}), Block(1, 1, 1, 1, {1})}), {{R, 8}, {P, 0}, {P, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gGauge.calls.clear();
        Outcome o = Run(c.upgrade, c.input, c.payload, c.entry);
        // A wrong installed file is not an error: the result is 1 with no problem text, and the
        // output is left empty.
        EXPECT_EQ(o.result, 1);
        EXPECT_TRUE(o.output.empty()) << o.output.size() << " bytes left in the output";
        EXPECT_EQ(o.problem, "");
        // Wrong-size inputs report nothing. Right-size ones set the range to the output size (10
        // up, 8 down), start at 0, and end back at 0.
        EXPECT_EQ(gGauge.calls, c.gauge);
    }
}

// The checksum covers the whole installed file, also the part the list
// does not need (the new file is shorter).
TEST_F(DeltaTest, ListThatLeavesInputUnreadStillAppliesToTheRightFile) {
    const Buffer base = B("PQRSTUVW"), next = B("PQRS");
    // A zero header with blockCount 1 ends the list at once: the first 4 base bytes are copied,
    // and the last 4 are read only for the checksum.
    Outcome o = Run(true, base, Block(0, 0, 0, 0), PatchEntry(base, next, 1));
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.output, next);
    // Range 4 is the new size; the final position 4 means the copy reached the end of the output.
    EXPECT_EQ(gGauge.calls, (std::vector<std::pair<int, std::uint32_t>>{{R, 4}, {P, 0}, {P, 4}}));
}

TEST_F(DeltaTest, ReplaceWritesThePayloadWhole) {
    const Buffer content = RandomBytes(5000, 4);
    package::FileEntry e;
    e.action = package::ACTION_REPLACE;
    e.newSize = 4999;  // the payload may hold more; only newSize bytes count
    Outcome o = Run(true, std::nullopt, content, e);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.output, Buffer(content.begin(), content.begin() + 4999));

    e.newSize = 5001;
    o = Run(true, std::nullopt, content, e);
    // A payload too short for newSize is a hard failure (0), unlike a wrong installed file, and
    // leaves nothing written.
    EXPECT_EQ(o.result, 0);
    EXPECT_TRUE(o.output.empty());
    EXPECT_EQ(o.problem, "UpgradeFile: the payload holds 5000 bytes, fewer than the new size 5001.");
}

// For 3000 bytes the range is 3000/1024 = 2, with positions reported after 1024 and 2048 copied
// bytes and once more at the end; 1025 bytes gives range 1.
TEST_F(DeltaTest, GaugeRangeInBytesUpTo1024ThenKiBAndPositionsAtCopiedBoundaries) {
    using G = std::vector<std::pair<int, std::uint32_t>>;
    struct Case {
        const char* name;
        std::uint32_t size;
        bool blockOverFirstBoundary;
        G expected;
    } cases[] = {
        {"10 bytes", 10, false, {{R, 10}, {P, 0}, {P, 10}}},
        {"1024 bytes: range in bytes", 1024, false, {{R, 1024}, {P, 0}, {P, 1}, {P, 1024}}},
        {"1025 bytes: range in KiB", 1025, false, {{R, 1}, {P, 0}, {P, 1}, {P, 1}}},
        {"3000 bytes", 3000, false, {{R, 2}, {P, 0}, {P, 1}, {P, 2}, {P, 2}}},
        // Only copied bytes move the gauge, not a block's.
        {"block across 1024", 3000, true, {{R, 2}, {P, 0}, {P, 2}, {P, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Buffer base = RandomBytes(c.size, 5);
        Buffer next = base;
        Buffer payload = Block(0, 0, 0, 0);
        if (c.blockOverFirstBoundary) {
            for (std::size_t i = 1000; i < 1100; ++i)
                next[i] ^= 0x5A;
            // Bytes 1000-1099 differ, so one block covers them and the 1024 boundary falls inside
            // it.
            payload = Block(1000, 1000, 100, 100, BlockData(base, next, 1000, 1000, 100, 100));
        }
        gGauge.calls.clear();
        Outcome o = Run(true, base, payload, PatchEntry(base, next, 1));
        EXPECT_EQ(o.output, next);
        EXPECT_EQ(gGauge.calls, c.expected);
        gGauge.calls.clear();
        // Both sides are the same size, so the revert must give the identical gauge sequence.
        o = Run(false, next, payload, PatchEntry(base, next, 1));
        EXPECT_EQ(o.output, base);
        EXPECT_EQ(gGauge.calls, c.expected);
    }
}

// Random valid lists made independently of the builder: equal stretches
// and blocks of every shape, some larger than the copy buffer.
TEST_F(DeltaTest, RandomListsUpgradeAndRevertByteForByte) {
    std::mt19937 rng(11);
    // Uniform over 0..max inclusive; the fixed seed makes all 40 rounds the same on every run.
    auto pick = [&](std::uint32_t max) { return std::uniform_int_distribution<std::uint32_t>(0, max)(rng); };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // Every eighth round scales lengths up 100-fold, to as much as 300000 bytes.
        const std::uint32_t scale = round % 8 == 0 ? 300000 : 3000;
        Buffer base, next, payload;
        std::uint32_t blocks = 0;
        const int count = static_cast<int>(pick(12));
        for (int k = 0; k < count; ++k) {
            // The first block starts after at least one equal byte, so that
            // neither direction takes it for an end header.
            const std::uint32_t gap = pick(scale) + (k == 0 ? 1 : 0);
            const Buffer same = RandomBytes(gap, rng());
            base.insert(base.end(), same.begin(), same.end());
            next.insert(next.end(), same.begin(), same.end());
            // Each length is 0 one time in four, so there are blocks that only delete, only
            // insert, or do neither.
            const std::uint32_t bl = pick(3) == 0 ? 0 : pick(scale), nl = pick(3) == 0 ? 0 : pick(scale);
            const Buffer bb = RandomBytes(bl, rng()), nb = RandomBytes(nl, rng());
            // The offsets are taken before appending, so each block starts right after its equal
            // stretch on each side.
            const auto bo = static_cast<std::uint32_t>(base.size()), no = static_cast<std::uint32_t>(next.size());
            base.insert(base.end(), bb.begin(), bb.end());
            next.insert(next.end(), nb.begin(), nb.end());
            Buffer block = Block(bo, no, bl, nl, BlockData(base, next, bo, no, bl, nl));
            payload.insert(payload.end(), block.begin(), block.end());
            ++blocks;
        }
        // At least one equal byte always follows the last block.
        const Buffer tail = RandomBytes(pick(scale) + 1, rng());
        base.insert(base.end(), tail.begin(), tail.end());
        next.insert(next.end(), tail.begin(), tail.end());
        if (blocks == 0) {
            // With no blocks, a single all-zero header with blockCount 1 makes the whole file a
            // plain copy.
            payload = Block(0, 0, 0, 0);
            blocks = 1;
        }
        const package::FileEntry e = PatchEntry(base, next, blocks);
        Outcome up = Run(true, base, payload, e);
        ASSERT_EQ(up.result, 1);
        ASSERT_EQ(up.output, next);
        Outcome down = Run(false, next, payload, e);
        ASSERT_EQ(down.result, 1);
        ASSERT_EQ(down.output, base);
    }
}

TEST_F(DeltaTest, MalformedListsStopWithoutReadingOrWritingOutside) {
    const Buffer input = B("PQRSTUVW");
    const Buffer xy = {'R' ^ 'x', 'S' ^ 'y'};
    struct Case {
        const char* name;
        bool upgrade;
        // The other side's size (newSize when upgrading, baseSize when reverting); the output may
        // never exceed it.
        std::uint32_t outSize;
        Buffer payload;
        std::uint32_t blockCount;
        std::string logged;
    } cases[] = {
        {"no header", true, 8, {}, 1, "UpgradeFile: block 1 runs past the payload (0 bytes)."},
        {"header cut short", false, 8, Prefix(Block(2, 2, 2, 2), 19), 1,
         "RevertFile: block 1 runs past the payload (19 bytes)."},
        {"data cut short", true, 8, Block(2, 2, 4, 4, xy), 1, "UpgradeFile: block 1 runs past the payload (22 bytes)."},
        {"huge lengths", true, 8, Block(2, 2, 0xFFFFFFFF, 0xFFFFFFFF, xy), 1, "runs past the payload"},
        {"huge base length in revert", false, 8, Block(2, 2, 0xFFFFFFF0, 2, xy), 1, "runs past the payload"},
        {"second header missing", true, 8, Block(2, 2, 2, 2, xy), 2, "UpgradeFile: block 2 runs past the payload"},
        {"overlapping blocks", true, 8, Join({Block(2, 2, 2, 2, xy), Block(3, 3, 1, 1, {1})}), 2,
         "UpgradeFile: block 2 starts at 3, behind the 4 bytes already written."},
        {"backwards", false, 8, Join({Block(5, 5, 1, 1, {1}), Block(1, 1, 1, 1, {1})}), 2,
         "RevertFile: block 2 starts at 1, behind the 6 bytes already written."},
        {"later header at offset 0", true, 8, Join({Block(2, 2, 2, 2, xy), Block(0, 0, 1, 1, {1})}), 2,
         "block 2 starts at 0"},
        {"block past the output size", true, 8, Block(6, 6, 2, 4, {1, 2, 3, 4}), 1,
         "UpgradeFile: block 1 would make the file longer than 8 bytes."},
        {"offset past the output size", false, 8, Block(9, 9, 0, 0), 1,
         "RevertFile: block 1 would make the file longer than 8 bytes."},
        {"more base bytes than the base holds", true, 8, Block(2, 2, 7, 2, Buffer(7, 1)), 1,
         "UpgradeFile: block 1 needs more bytes than the base file holds."},
        {"copy past the end of the source", false, 12, Block(10, 10, 1, 1, {1}), 1,
         "RevertFile: block 1 needs more bytes than the source file holds."},
        {"endless empty headers", true, 8,
         Join({Block(1, 3, 0, 0), Block(1, 3, 0, 0), Block(1, 3, 0, 0), Block(1, 3, 0, 0)}), 0xFFFFFFFF,
         "UpgradeFile: block 5 runs past the payload (80 bytes)."},
    };
    // In the last case blockCount is the largest value, so only the payload's end stops the four
    // repeating headers: at block 5, after 4 × 20 = 80 bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each payload lives in its own exact-size allocation, so ASan sees
        // any read past it.
        const Buffer payload = c.payload;
        package::FileEntry e;
        // The input side's size and checksum match input, so each failure comes from the list, not
        // from the wrong-file check.
        e.action = package::ACTION_PATCH;
        e.blockCount = c.blockCount;
        (c.upgrade ? e.baseSize : e.newSize) = static_cast<std::uint32_t>(input.size());
        (c.upgrade ? e.baseChecksum : e.newChecksum) = Crc(input);
        (c.upgrade ? e.newSize : e.baseSize) = c.outSize;
        Outcome o = Run(c.upgrade, input, payload, e);
        // Malformed lists are hard failures (0); the output may keep a partial write, but never
        // more than outSize bytes.
        EXPECT_EQ(o.result, 0);
        EXPECT_LE(o.output.size(), c.outSize);
        // A substring match lets cases with huge lengths or varying numbers check only the fixed
        // part of the message.
        EXPECT_THAT(o.problem, ::testing::HasSubstr(c.logged));
    }
}

}  // namespace
