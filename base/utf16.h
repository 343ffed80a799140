// UTF-16 <-> UTF-8, the one conversion of the code base (registry files
// saved as UTF-16LE, version resources, release strings).
//
// Narrow text is UTF-8. An unpaired surrogate in UTF-16 input becomes
// U+FFFD (EF BF BD), as Win32's WideCharToMultiByte does
// for UTF-8 output: the result is always valid UTF-8, so that it can be
// logged, compared and converted back. The conversion is lossy only for
// such ill-formed input.
//
// Leaf code: no platform calls, no global state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// UTF-16 code units to UTF-8.
std::string NarrowFromUtf16(std::u16string_view text);

// UTF-16LE bytes (without a byte order mark) to UTF-8; nullopt for an odd
// number of bytes.
std::optional<std::string> NarrowFromUtf16Le(std::string_view bytes);

// UTF-8 to UTF-16; nullopt for text that is not well-formed UTF-8: a
// truncated or overlong sequence, a stray continuation byte, an encoded
// surrogate (U+D800..U+DFFF) or a code point above U+10FFFF.
std::optional<std::u16string> Utf16FromNarrow(std::string_view text);

}  // namespace base
