#include "package/payload.h"

#include <gtest/gtest.h>

#include "startup/installer_state.h"
#include "tests/support/test_support.h"
#include "tools/mkfix/implode.h"

using namespace testing_support;

namespace {

std::vector<std::uint8_t> WithDeclaredSize(std::vector<std::uint8_t> container, std::uint32_t size) {
    for (int i = 0; i < 4; ++i)
        container[i] = static_cast<std::uint8_t>(size >> (8 * i));
    return container;
}

int Expand(const std::vector<std::uint8_t>& container, std::vector<std::uint8_t>& block, std::uint32_t* size) {
    return ExpandPayload(std::optional<ResourceBytes>(container), block, size);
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
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"stream holds more than declared", WithDeclaredSize(container, 19999)},
        {"declared far beyond any stream of this length", WithDeclaredSize(container, 0xFFFFFFF0u)},
        {"shorter than the size word", {1, 0, 0}},
        {"bad dictionary byte", {4, 0, 0, 0, 0, 7, 1, 2, 3, 4}},
        {"truncated stream", std::vector<std::uint8_t>(container.begin(), container.begin() + 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> block;
        EXPECT_EQ(Expand(c.bytes, block, nullptr), 0);
        EXPECT_LE(block.size(), data.size());
    }
    std::vector<std::uint8_t> block;
    EXPECT_EQ(ExpandPayload(std::nullopt, block), 0);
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
