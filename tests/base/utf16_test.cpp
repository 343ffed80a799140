/*
 * Checks the UTF-8 and UTF-16 conversions in base. It tests round trips of well-formed text,
 * including an embedded NUL and a surrogate pair. It also checks that unpaired surrogates become
 * U+FFFD on output and that malformed UTF-8 or odd-length little-endian input is refused.
 */
#include "base/utf16.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf16, WellFormedTextConvertsBothWays) {
    struct Case {
        std::string narrow;
        std::u16string wide;
    } cases[] = {
        {"", u""},
        {"Release 11|May 1", u"Release 11|May 1"},
        {"\xC3\x9Cn\xC3\xAF\xE2\x82\xAC", u"\u00DCn\u00EF\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},  // a surrogate pair
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.narrow);
        EXPECT_EQ(base::Utf16FromNarrow(c.narrow), c.wide);
        EXPECT_EQ(base::NarrowFromUtf16(c.wide), c.narrow);
        // Builds the little-endian byte form by hand, low byte first, so NarrowFromUtf16Le is
        // checked against the same expected text.
        std::string le;
        for (char16_t u : c.wide) {
            le += static_cast<char>(u & 0xFF);
            le += static_cast<char>(u >> 8);
        }
        EXPECT_EQ(base::NarrowFromUtf16Le(le), c.narrow);
    }
}

// An unpaired surrogate, high or low, at the end or inside, becomes U+FFFD;
// its UTF-8 form (ED A0 80) is refused on the way in.
TEST(Utf16, LoneSurrogatesBothWays) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::u16string wide;
        std::string narrow;
    } cases[] = {
        {"high then letter", {u'a', 0xD800, u'b'}, "a" + fffd + "b"},
        {"low alone", {u'a', 0xDC00}, "a" + fffd},
        {"high at the end", {0xDBFF}, fffd},
        {"two highs then a low", {0xD800, 0xD800, 0xDC00}, fffd + "\xF0\x90\x80\x80"},
        {"low before high", {0xDC00, 0xD800}, fffd + fffd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base::NarrowFromUtf16(c.wide), c.narrow);
        // The replacement output must itself read back as well-formed UTF-8.
        EXPECT_TRUE(base::Utf16FromNarrow(c.narrow));  // the output is valid UTF-8
    }
    for (const char* bad : {"\xED\xA0\x80", "\xED\xBF\xBF", "a\xED\xB0\x80z"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base::Utf16FromNarrow(bad));
    }
}

TEST(Utf16, MalformedInputIsRefused) {
    for (const char* bad : {"\xFF", "\xC3", "\xC0\x80", "\xE0\x80\x80", "\xF4\x90\x80\x80", "a\x80", "\xF8\x88\x80\x80\x80"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base::Utf16FromNarrow(bad));
    }
    // Three bytes is an odd length, leaving half a code unit, so the input is refused.
    EXPECT_FALSE(base::NarrowFromUtf16Le("abc"));
    // An even-length input holding an unpaired unit is not refused; it converts to U+FFFD, as
    // NarrowFromUtf16 does.
    EXPECT_EQ(base::NarrowFromUtf16Le(std::string("\x00\xD8", 2)), "\xEF\xBF\xBD");
}

}  // namespace
