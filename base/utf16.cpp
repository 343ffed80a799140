/*
 * Converts between UTF-16 and UTF-8 one code point at a time. NextCodePoint reads units through an
 * accessor, so the same pairing logic serves char16_t text and raw little-endian byte pairs. A
 * surrogate pair becomes one supplementary code point, and any unpaired surrogate becomes U+FFFD
 * before AppendUtf8 encodes it. Every value AppendUtf8 receives is therefore a scalar value of at
 * most 0x10FFFF. The reverse direction validates each UTF-8 sequence strictly and rejects the
 * whole text on the first bad one.
 */
#include "base/utf16.h"

#include <cstdint>

namespace base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The byte count depends on the value's range: below 0x80 one byte, below 0x800 two, below 0x10000
// three, otherwise four.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The code point starting at units[i]; i moves past it.
template <typename UnitAt>
char32_t NextCodePoint(UnitAt unitAt, std::size_t count, std::size_t& i) {
    char32_t c = unitAt(i++);
    // A high surrogate followed by a low one combines. D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600.
    if (IsHighSurrogate(c) && i < count && IsLowSurrogate(unitAt(i)))
        return 0x10000 + ((c - 0xD800) << 10) + (unitAt(i++) - 0xDC00);
    // A high surrogate at the end or before a non-low unit, and a lone low surrogate, both become
    // U+FFFD. The following unit is not consumed.
    return IsHighSurrogate(c) || IsLowSurrogate(c) ? kReplacement : c;
}

}  // namespace

std::string NarrowFromUtf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    auto unitAt = [text](std::size_t i) { return char32_t(text[i]); };
    for (std::size_t i = 0; i < text.size();)
        AppendUtf8(out, NextCodePoint(unitAt, text.size(), i));
    return out;
}

std::optional<std::string> NarrowFromUtf16Le(std::string_view bytes) {
    // An odd byte count cannot be split into 16-bit units.
    if (bytes.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(bytes.size() / 2);
    auto unitAt = [bytes](std::size_t i) {
        // The first byte of each pair is the low half of the unit.
        return char32_t(static_cast<std::uint8_t>(bytes[2 * i]) | static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8);
    };
    const std::size_t count = bytes.size() / 2;
    for (std::size_t i = 0; i < count;)
        AppendUtf8(out, NextCodePoint(unitAt, count, i));
    return out;
}

std::optional<std::u16string> Utf16FromNarrow(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the number of continuation bytes. A stray continuation byte
        // (0x80..0xBF) or a byte of 0xF8 and above maps to 4, which is rejected.
        const std::size_t extra = lead < 0x80            ? 0
                                  : (lead & 0xE0) == 0xC0 ? 1
                                  : (lead & 0xF0) == 0xE0 ? 2
                                  : (lead & 0xF8) == 0xF0 ? 3
                                                          : 4;
        // The check fails when the sequence would run past the end. Since i < text.size(), the
        // subtraction cannot wrap.
        if (extra == 4 || extra > text.size() - i - 1)
            return std::nullopt;
        // The mask keeps the lead byte's payload bits: 0x1F for two-byte sequences, 0x0F for three
        // and 0x07 for four.
        char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cont = static_cast<unsigned char>(text[i + k]);
            if ((cont & 0xC0) != 0x80)
                return std::nullopt;
            c = c << 6 | (cont & 0x3F);
        }
        static constexpr char32_t kMinOf[] = {0, 0x80, 0x800, 0x10000};
        // This rejects overlong forms, such as C0 80 decoding to 0, which is below kMinOf[1] =
        // 0x80. It also rejects encoded surrogates and values above U+10FFFF.
        if (c < kMinOf[extra] || c > 0x10FFFF || IsHighSurrogate(c) || IsLowSurrogate(c))
            return std::nullopt;
        if (c >= 0x10000) {
            // The value is split into a pair: 0x1F600 - 0x10000 = 0xF600 gives high D800 + 0x3D =
            // D83D and low DC00 + 0x200 = DE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        i += extra + 1;
    }
    return out;
}

}  // namespace base
