/*
 * Copies text byte for byte, but writes each control character other than newline and tab as "\x"
 * and two uppercase hex digits: byte 0x07 becomes "\x07".
 */
#include "base/text.h"

namespace base {

std::string EscapeForTerminal(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (!IsControlCharacter(c) || c == '\n' || c == '\t') {
            out += c;
            continue;
        }
        const auto u = static_cast<unsigned char>(c);
        out += "\\x";
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
    }
    return out;
}

}  // namespace base
