/*
 * Tests the expansion of a package container: a four-byte size word, low byte first, followed by
 * an implode stream built by mkfix::MakeContainer. ExpandContainer expands into a held buffer.
 * StreamContainer writes to a platform::File or only decodes, reports the declared size and a
 * CRC-32, and moves a base::Progress gauge. Both return an ExpandStatus, and the tests check that
 * each fault maps to its status and that no output grows past the declared size.
 */
#include "package/payload.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>

#include "tests/support/syscalls_restored.h"
#include "tests/support/test_support.h"
#include "tools/mkfix/implode.h"

using namespace testing_support;

namespace {

// Overwrites only the size word, low byte first. For 150010 (0x249FA) the first four bytes become
// FA 49 02 00, and the stream stays untouched.
std::vector<std::uint8_t> WithDeclaredSize(std::vector<std::uint8_t> container, std::uint32_t size) {
    for (int i = 0; i < 4; ++i)
        container[i] = static_cast<std::uint8_t>(size >> (8 * i));
    return container;
}

using package::ExpandStatus;

// Narrows ExpandContainer to 1 for Ok and 0 for any other status, with the entry limit left at its
// default.
int Expand(const std::vector<std::uint8_t>& container, std::vector<std::uint8_t>& block, std::uint32_t* size) {
    return package::ExpandContainer(container, block, size) == ExpandStatus::Ok ? 1 : 0;
}

TEST(ExpandPayload, GivesExactlyTheDeclaredSize) {
    std::vector<std::uint8_t> data = RandomBytes(100000, 3);
    // The stream then holds both content that does not compress and a long run that does.
    data.insert(data.end(), 50000, 'z');
    std::vector<std::uint8_t> container = mkfix::MakeContainer(data);
    std::vector<std::uint8_t> block;
    std::uint32_t size = 0;
    ASSERT_EQ(Expand(container, block, &size), 1);
    EXPECT_EQ(size, data.size());
    EXPECT_EQ(block, data);

    // Declared larger than the stream gives: the rest stays zero.
    ASSERT_EQ(Expand(WithDeclaredSize(container, static_cast<std::uint32_t>(data.size() + 10)), block, &size), 1);
    ASSERT_EQ(block.size(), data.size() + 10);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), block.begin()));
    // The 10 bytes past the real content must all be zero.
    EXPECT_EQ(std::count(block.end() - 10, block.end(), 0), 10);
}

TEST(ExpandPayload, RefusesWhatDoesNotFitOrCannotBe) {
    std::vector<std::uint8_t> data(20000, 'a');
    std::vector<std::uint8_t> container = mkfix::MakeContainer(data);
    std::vector<std::uint8_t> noise = mkfix::MakeContainer(RandomBytes(20000, 9));
    // A limit of 0xFFFFFFFF keeps the entry limit out of play. The 20-byte prefix fails as
    // DeclaredTooLarge rather than BadStream because its declared 20000 bytes cannot come from so
    // short a stream, and that check comes before decoding.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint32_t limit;
        ExpandStatus expected;
    } cases[] = {
        {"stream holds more than declared", WithDeclaredSize(container, 19999), 0xFFFFFFFFu, ExpandStatus::Overflow},
        {"declared far beyond any stream of this length", WithDeclaredSize(container, 0xFFFFFFF0u), 0xFFFFFFFFu,
         ExpandStatus::DeclaredTooLarge},
        {"declared more than the entry allows", container, 19999, ExpandStatus::OverLimit},
        {"shorter than the size word", {1, 0, 0}, 0xFFFFFFFFu, ExpandStatus::TooShort},
        {"bad dictionary byte", {4, 0, 0, 0, 0, 7, 1, 2, 3, 4}, 0xFFFFFFFFu, ExpandStatus::BadStream},
        {"truncated stream", std::vector<std::uint8_t>(noise.begin(), noise.begin() + noise.size() / 2), 0xFFFFFFFFu,
         ExpandStatus::BadStream},
        {"truncated far below its declared size", std::vector<std::uint8_t>(container.begin(), container.begin() + 20),
         0xFFFFFFFFu, ExpandStatus::DeclaredTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> block;
        EXPECT_EQ(package::ExpandContainer(c.bytes, block, nullptr, c.limit), c.expected);
        // Whatever the verdict, the held block never exceeds the 20000 content bytes.
        EXPECT_LE(block.size(), data.size());
    }
    std::vector<std::uint8_t> block;
    // The limit is inclusive: a declared 20000 against a limit of 20000 passes, where a limit of
    // 19999 gave OverLimit.
    EXPECT_EQ(package::ExpandContainer(container, block, nullptr, 20000), ExpandStatus::Ok);
}

TEST(ExpandPayload, EmptyContentNeedsAFullFirstRead) {
    std::vector<std::uint8_t> block;
    // size starts at 1 so the check below sees it set to 0.
    std::uint32_t size = 1;
    // Zero size with a stream of 5 bytes passes; of 4 bytes it does not.
    std::vector<std::uint8_t> empty = mkfix::MakeContainer({});
    // Whatever MakeContainer emits for no content is made up to 9 bytes with zeros, so the stream
    // after the size word is 5 bytes long.
    while (empty.size() < 9)
        empty.push_back(0);
    EXPECT_EQ(Expand(empty, block, &size), 1);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(block.empty());
    empty.resize(8);
    EXPECT_EQ(Expand(empty, block, &size), 0);
}

// Records the range and every position handed to the gauge, so the test can check the last
// position and that positions only rise.
struct Gauge final : base::Progress {
    void SetRange(std::uint32_t r) override { range = r; }
    void SetPos(std::uint32_t pos) override { positions.push_back(pos); }
    std::uint32_t range = 0;
    std::vector<std::uint32_t> positions;
};

// The streamed expansion against the held one: the same bytes and CRC-32
// (zlib's, as the independent reference), into a file or only tested, and
// every fault stops without writing past the declared size.
TEST(StreamContainer, GivesWhatTheHeldExpansionGivesAndStopsAtEveryFault) {
    // More than the decoder's window and the file buffer, so that both wrap.
    std::vector<std::uint8_t> data = RandomBytes(300000, 5);
    data.insert(data.end(), 700000, 'q');
    const std::vector<std::uint8_t> container = mkfix::MakeContainer(data);
    const std::uint32_t size = static_cast<std::uint32_t>(data.size());
    // The container without its last third, so the stream ends partway through.
    const std::vector<std::uint8_t> cut(container.begin(), container.end() - container.size() / 3);
    // For Overflow the file stops at the declared size, one byte short of the content. For Short
    // all content is written though more was declared. Rows that fail before expanding write
    // nothing.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint32_t limit;
        ExpandStatus expected;
        std::size_t written;  // bytes in the file afterwards; SIZE_MAX: not checked
    } cases[] = {
        {"a sound stream", container, size, ExpandStatus::Ok, data.size()},
        {"declares one byte less than it holds", WithDeclaredSize(container, size - 1), 0xFFFFFFFFu,
         ExpandStatus::Overflow, data.size() - 1},
        {"declares more than it holds", WithDeclaredSize(container, size + 10), 0xFFFFFFFFu, ExpandStatus::Short,
         data.size()},
        {"cut short", cut, 0xFFFFFFFFu, ExpandStatus::BadStream, SIZE_MAX},
        {"declared more than the entry allows", container, size - 1, ExpandStatus::OverLimit, 0},
        {"declared beyond any stream of this length", WithDeclaredSize(container, 0xFFFFFFF0u), 0xFFFFFFFFu,
         ExpandStatus::DeclaredTooLarge, 0},
        {"shorter than the size word", {1, 0, 0}, 0xFFFFFFFFu, ExpandStatus::TooShort, 0},
        {"bad dictionary byte", {4, 0, 0, 0, 0, 7, 1, 2, 3, 4}, 0xFFFFFFFFu, ExpandStatus::BadStream, 0},
    };
    TempDir dir;
    const std::string path = (dir.path() / "out").string();
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Reopened with truncation for every row, so each row's written count starts from an empty
        // file.
        platform::File out = platform::File::Open(path, platform::OpenMode::CreateTruncate);
        ASSERT_TRUE(out);
        Gauge gauge;
        // declared receives the size word StreamContainer reports, and the check below holds every
        // row's file to it.
        std::uint32_t declared = 0, crc = 0;
        EXPECT_EQ(package::StreamContainer(row.bytes, &out, gauge, &declared, &crc, row.limit), row.expected);
        if (row.expected == ExpandStatus::Ok) {
            // GaugeRange scales the content size to the gauge. A whole file ends exactly at that
            // range, and positions never go back.
            EXPECT_EQ(gauge.range, base::GaugeRange(size));
            EXPECT_EQ(gauge.positions.back(), gauge.range) << "the full gauge only for a whole file";
            EXPECT_TRUE(std::is_sorted(gauge.positions.begin(), gauge.positions.end()));
        } else if (!gauge.positions.empty()) {
            EXPECT_EQ(gauge.positions.back(), 0u) << "a failed file shows nothing done";
        }
        out.Close();
        const std::string written = ReadFile(dir.path() / "out");
        EXPECT_LE(written.size(), declared) << "never past the declared size";
        if (row.written != SIZE_MAX) {
            EXPECT_EQ(written.size(), row.written);
        }
        ASSERT_LE(written.size(), data.size());
        // Any bytes written, even on failure, must match the start of the content.
        EXPECT_TRUE(written == std::string(data.begin(), data.begin() + written.size())) << "a prefix of the content";
        if (row.expected == ExpandStatus::Ok || row.expected == ExpandStatus::Short ||
            row.expected == ExpandStatus::Overflow) {
            // zlib's crc32 over exactly the bytes written must equal the reported CRC for the
            // three statuses that produce output up to a known point.
            EXPECT_EQ(crc, crc32(0, reinterpret_cast<const Bytef*>(written.data()), static_cast<uInt>(written.size())));
        }

        // Only tested: the same verdict, nothing held.
        base::NoProgress none;
        std::uint32_t testedCrc = 0;
        // With no file and no declared-size pointer the stream is only decoded, and the CRC must
        // equal the one from the writing run.
        EXPECT_EQ(package::StreamContainer(row.bytes, nullptr, none, nullptr, &testedCrc, row.limit), row.expected);
        EXPECT_EQ(testedCrc, crc);

        // The held expansion agrees wherever it can tell: it fills a short
        // stream with zeros instead.
        std::vector<std::uint8_t> block;
        const ExpandStatus held = package::ExpandContainer(row.bytes, block, nullptr, row.limit);
        EXPECT_EQ(held, row.expected == ExpandStatus::Short ? ExpandStatus::Ok : row.expected);
    }
}

// With every write made to fail, StreamContainer must return WriteFailed rather than carry on
// expanding.
TEST(StreamContainer, AFailedWriteStopsTheExpansion) {
    const std::vector<std::uint8_t> data(600000, 'w');
    TempDir dir;
    platform::File out = platform::File::Open((dir.path() / "out").string(), platform::OpenMode::CreateTruncate);
    ASSERT_TRUE(out);
    SyscallsRestored restored;
    // Installed after the file is opened, so only the writes fail, each leaving ENOSPC in errno.
    platform::Sys().write = [](int, const void*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    base::NoProgress none;
    EXPECT_EQ(package::StreamContainer(mkfix::MakeContainer(data), &out, none), ExpandStatus::WriteFailed);
}

}  // namespace
