/*
 * Tests mkfix's delta builder by building deltas between buffer pairs and applying each delta both
 * ways through the installer's UpgradeFile and RevertFile, which must give back exactly the new
 * and base bytes. Buffers come from seeded random bytes. Structured adds zero runs and repeated
 * records so chance matches exist, and Cut, Insert and Flip edit copies. Payload bounds check that
 * a delta costs roughly a header per block plus the changed bytes. FindDeltaBlocks is checked for
 * the first block it returns.
 */
#include "tools/mkfix/delta_builder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>

#include "package/delta.h"
#include "state/installer_state.h"
#include "tests/support/test_support.h"

using namespace testing_support;

namespace {

using Buffer = std::vector<std::uint8_t>;

// Applies a delta through the installer's own operations, apart from the
// builder's proof, so a test does not trust what it tests.
Buffer Apply(bool upgrade, const Buffer& input, const mkfix::Delta& d, const Buffer& base, const Buffer& next) {
    // Input and output go through real files in a fresh directory, because the installer's
    // operations take platform::File objects.
    TempDir dir;
    WriteBytes(dir / "in", input);
    platform::File in = platform::File::Open((dir / "in").string(), platform::OpenMode::Read);
    platform::File out = platform::File::Open((dir / "out").string(), platform::OpenMode::CreateTruncate);
    package::FileEntry e;
    e.action = package::ACTION_PATCH;
    e.baseSize = static_cast<std::uint32_t>(base.size());
    e.newSize = static_cast<std::uint32_t>(next.size());
    e.baseChecksum = crc32(0, base.data(), static_cast<uInt>(base.size()));
    e.newChecksum = crc32(0, next.data(), static_cast<uInt>(next.size()));
    e.blockCount = d.blockCount;
    base::NoProgress none;
    // Either call must return 1. The output is read back only after Close.
    EXPECT_EQ(upgrade ? UpgradeFile(&in, &out, d.payload, e, none) : RevertFile(&in, &out, d.payload, e, none), 1);
    out.Close();
    std::string text = ReadFile(dir / "out");
    return {text.begin(), text.end()};
}

// Cut, Insert and Flip return edited copies and leave their argument as it was.
Buffer Cut(const Buffer& b, std::size_t from, std::size_t n) {
    Buffer out = b;
    out.erase(out.begin() + from, out.begin() + from + n);
    return out;
}
Buffer Insert(const Buffer& b, std::size_t at, const Buffer& what) {
    Buffer out = b;
    out.insert(out.begin() + at, what.begin(), what.end());
    return out;
}
Buffer Flip(const Buffer& b, std::size_t at, std::size_t n) {
    Buffer out = b;
    std::for_each(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + n),
                  [](std::uint8_t& b) { b ^= 0xA5; });
    return out;
}

// Base bytes with structure (repeated records, zero runs) as well as noise,
// so that chance matches exist.
Buffer Structured(std::size_t n, std::uint32_t seed) {
    Buffer out = RandomBytes(n, seed);
    std::mt19937 rng(seed);
    // Every 4000 to 7999 bytes, while 600 bytes still fit, a 600-byte stretch becomes zeros or
    // takes a copy of the first 300 bytes.
    for (std::size_t at = 0; at + 600 < n; at += 4000 + rng() % 4000) {
        if (rng() % 2)
            std::fill(out.begin() + at, out.begin() + at + 600, 0);
        else
            std::copy(out.begin(), out.begin() + 300, out.begin() + at);
    }
    return out;
}

TEST(DeltaBuilder, EachEditCostsAboutItsBytesAndRoundTrips) {
    const Buffer base = Structured(200000, 1);
    // Worked bound: 7 flipped bytes cost at most one 20-byte allowance plus the 7 new bytes. An
    // insertion of 333 bytes gets 4 bytes of extra slack.
    struct Case {
        const char* name;
        Buffer base, next;
        std::size_t maxPayload;  // header(s) plus the changed bytes, with a little slack
    } cases[] = {
        {"identical", base, base, 20},
        {"both empty", {}, {}, 20},
        {"from empty", {}, RandomBytes(100, 2), 20 + 100},
        {"to empty", base, {}, 20 + base.size()},
        {"in place, 7 bytes", base, Flip(base, 5000, 7), 20 + 7},
        {"in place, first byte", base, Flip(base, 0, 1), 20 + 1},
        {"in place, last byte", base, Flip(base, base.size() - 1, 1), 20 + 1},
        {"insertion", base, Insert(base, 70000, RandomBytes(333, 3)), 20 + 333 + 4},
        {"insertion at the start", base, Insert(base, 0, RandomBytes(50, 4)), 20 + 51},
        {"deletion", base, Cut(base, 120000, 1000), 20 + 1000 + 4},
        {"deletion at the start", base, Cut(base, 0, 10), 20 + 10},
        {"appended tail", base, Insert(base, base.size(), RandomBytes(64, 5)), 20 + 64},
        {"truncated tail", base, Cut(base, 190000, 10000), 20 + 10000},
        {"edits close together merge", base, Flip(Flip(base, 1000, 2), 1010, 2), 20 + 12},
        {"edits far apart stay apart", base, Flip(Flip(base, 1000, 2), 1100, 2), 2 * (20 + 2)},
        {"insertion then in-place edit", base, Flip(Insert(base, 3000, RandomBytes(10, 6)), 90000, 5),
         2 * 20 + 10 + 5 + 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // A null result comes with its reason in error.
        auto d = mkfix::BuildDelta(c.base, c.next, &error);
        ASSERT_TRUE(d) << error;
        // Even identical or empty inputs give at least one block.
        EXPECT_GE(d->blockCount, 1u);
        EXPECT_LE(d->payload.size(), c.maxPayload);
        // The same payload and entry turn base into next, and next back into base.
        EXPECT_EQ(Apply(true, c.base, *d, c.base, c.next), c.next);
        EXPECT_EQ(Apply(false, c.next, *d, c.base, c.next), c.base);
    }
}

TEST(DeltaBuilder, EndHeaderRulesHoldForInsertionsAtTheStart) {
    // A block (0, 0, 0, n) would end the revert's list at once.
    const Buffer base = RandomBytes(1000, 7);
    const Buffer next = Insert(base, 0, RandomBytes(5, 8));
    auto blocks = mkfix::FindDeltaBlocks(base, next);
    ASSERT_FALSE(blocks.empty());
    // With 5 bytes inserted at the start, the first block is {0, 0, 1, 6}, not the form ruled out
    // above. Identical inputs give exactly one all-zero block.
    EXPECT_EQ(blocks[0], (mkfix::DeltaBlock{0, 0, 1, 6}));
    EXPECT_EQ(mkfix::FindDeltaBlocks(base, base), (std::vector<mkfix::DeltaBlock>{{0, 0, 0, 0}}));
}

// Random pairs from empty to several MB with every kind of edit, mixed.
TEST(DeltaBuilder, RandomEditsRoundTripByteForByte) {
    std::mt19937 rng(21);
    auto pick = [&](std::size_t max) { return std::uniform_int_distribution<std::size_t>(0, max)(rng); };
    // Sizes sit on both sides of 16 and reach 3 MiB. Each size has three variants, and round gives
    // each variant its own seed.
    const std::size_t sizes[] = {0, 1, 15, 16, 17, 100, 5000, 70000, 300000, 3u << 20};
    int round = 0;
    for (std::size_t size : sizes) {
        for (int variant = 0; variant < 3; ++variant, ++round) {
            SCOPED_TRACE(testing::Message() << "size " << size << " variant " << variant);
            const Buffer base = Structured(size, static_cast<std::uint32_t>(100 + round));
            Buffer next = base;
            std::size_t changed = 0;
            // Large buffers get up to 40 edits of up to 2000 bytes each; small ones get up to 6
            // edits of up to 20.
            const int edits = static_cast<int>(pick(size > 100000 ? 40 : 6));
            for (int k = 0; k < edits; ++k) {
                // at may equal next.size(), so Flip and Cut clamp n to what is left, and an
                // insertion there appends.
                const std::size_t at = pick(next.size());
                const std::size_t n = pick(size > 100000 ? 2000 : 20);
                switch (pick(4)) {
                case 0:
                    next = Flip(next, at, std::min(n, next.size() - at));
                    break;
                case 1:
                    next = Insert(next, at, RandomBytes(n, static_cast<std::uint32_t>(rng())));
                    break;
                case 2:
                    next = Cut(next, at, std::min(n, next.size() - at));
                    break;
                case 3:
                    // Grows the tail with 0x77 bytes or shrinks it, never below empty.
                    next.resize(pick(1) ? next.size() + n : next.size() - std::min(n, next.size()), 0x77);
                    break;
                // pick is inclusive, so pick(4) can return 4 and make no edit. Its n is still
                // added to changed, which only loosens the bound.
                default:
                    break;
                }
                changed += n;
            }
            std::string error;
            auto d = mkfix::BuildDelta(base, next, &error);
            ASSERT_TRUE(d) << error;
            EXPECT_EQ(Apply(true, base, *d, base, next), next);
            EXPECT_EQ(Apply(false, next, *d, base, next), base);
            // Far below the file: the edits, their headers, some slack.
            if (size >= 70000) {
                // The bound allows 60 bytes per edit, plus 60 more, on top of the changed count.
                // It is checked only from 70000 bytes up.
                EXPECT_LE(d->payload.size(), changed + 60 * (edits + 1)) << "edits " << edits;
            }
        }
    }
}

TEST(DeltaBuilder, UnrelatedFilesStillRoundTrip) {
    const Buffer base = RandomBytes(100000, 30), next = RandomBytes(90000, 31);
    std::string error;
    auto d = mkfix::BuildDelta(base, next, &error);
    ASSERT_TRUE(d) << error;
    EXPECT_EQ(Apply(true, base, *d, base, next), next);
    EXPECT_EQ(Apply(false, next, *d, base, next), base);
    // With no shared structure, the payload may hold up to two 20-byte headers plus base.size()
    // bytes.
    EXPECT_LE(d->payload.size(), 20 * 2 + base.size());
}

}  // namespace
