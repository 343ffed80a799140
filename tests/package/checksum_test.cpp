/*
 * Checks that FileChecksum and ChecksumBytes both agree with zlib's crc32 for empty input, sizes
 * exactly at and just past a checksum block, and random data.
 */
#include "package/checksum.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "tests/support/test_support.h"

using namespace testing_support;

namespace {

TEST(FileChecksum, MatchesZlibAndThePublishedCheckValue) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;
    };
    std::vector<Case> cases = {
        {"empty", ""},
        {"check value", "123456789"},
        {"one block exactly", std::string(kChecksumBlockSize, 'a')},
        {"multiple of 1024", std::string(5 * 1024, 'b')},
        {"block and one", std::string(kChecksumBlockSize + 1, 'c')},
    };
    auto random = RandomBytes(3 * kChecksumBlockSize + 17, 7);
    cases.push_back({"random", std::string(random.begin(), random.end())});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / "f", c.content);
        platform::File f = platform::File::Open((dir / "f").string(), platform::OpenMode::Read);
        ASSERT_TRUE(f);
        // Seeking to the middle first shows FileChecksum covers the whole file regardless of the
        // current position and rewinds to 0 afterwards.
        ASSERT_TRUE(f.Seek(static_cast<std::int64_t>(c.content.size() / 2), platform::SeekFrom::Begin));
        std::uint32_t expected = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(c.content.data()), static_cast<uInt>(c.content.size())));
        EXPECT_EQ(FileChecksum(&f), expected);
        EXPECT_EQ(f.Tell(), 0);
        EXPECT_EQ(ChecksumBytes(c.content.data(), c.content.size()), expected);
    }
    // A default-constructed file and a null pointer both give 0 rather than failing.
    platform::File none;
    EXPECT_EQ(FileChecksum(&none), 0u);
    EXPECT_EQ(FileChecksum(nullptr), 0u);
    // A fixed constant, not zlib, pins the value for the nine-digit string.
    EXPECT_EQ(ChecksumBytes("123456789", 9), 0xCBF43926u);
}

}  // namespace
