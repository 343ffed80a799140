// Text from a package or a file, made safe to show and to use as a name.
#pragma once

#include <string>
#include <string_view>

namespace base {

// A byte that moves a terminal's cursor or starts an escape sequence: the
// C0 controls and DEL.
inline bool IsControlCharacter(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

inline bool HasControlCharacters(std::string_view text) {
    for (char c : text)
        if (IsControlCharacter(c))
            return true;
    return false;
}

// The text with every control character but newline and tab written as
// "\xNN", so that nothing a package carries can drive the terminal it is
// shown on.
std::string EscapeForTerminal(std::string_view text);

}  // namespace base
