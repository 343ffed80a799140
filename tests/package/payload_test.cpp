#include "package/payload.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "tools/mkfix/implode.h"

using namespace testing_support;

namespace {

std::vector<std::uint8_t> WithDeclaredSize(std::vector<std::uint8_t> container, std::uint32_t size) {
    for (int i = 0; i < 4; ++i)
        container[i] = static_cast<std::uint8_t>(size >> (8 * i));
    return container;
}

using package::ExpandStatus;

int Expand(const std::vector<std::uint8_t>& container, std::vector<std::uint8_t>& block, std::uint32_t* size) {
    return package::ExpandContainer(container, block, size) == ExpandStatus::Ok ? 1 : 0;
}

TEST(ExpandPayload, GivesExactlyTheDeclaredSize) {
    std::vector<std::uint8_t> data = RandomBytes(100000, 3);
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
    EXPECT_EQ(std::count(block.end() - 10, block.end(), 0), 10);
}

TEST(ExpandPayload, RefusesWhatDoesNotFitOrCannotBe) {
    std::vector<std::uint8_t> data(20000, 'a');
    std::vector<std::uint8_t> container = mkfix::MakeContainer(data);
    std::vector<std::uint8_t> noise = mkfix::MakeContainer(RandomBytes(20000, 9));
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
        EXPECT_LE(block.size(), data.size());
    }
    std::vector<std::uint8_t> block;
    EXPECT_EQ(package::ExpandContainer(container, block, nullptr, 20000), ExpandStatus::Ok);
}

TEST(ExpandPayload, EmptyContentNeedsAFullFirstRead) {
    std::vector<std::uint8_t> block;
    std::uint32_t size = 1;
    // Zero size with a stream of 5 bytes passes; of 4 bytes it does not.
    std::vector<std::uint8_t> empty = mkfix::MakeContainer({});
    while (empty.size() < 9)
        empty.push_back(0);
    EXPECT_EQ(Expand(empty, block, &size), 1);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(block.empty());
    empty.resize(8);
    EXPECT_EQ(Expand(empty, block, &size), 0);
}

}  // namespace
