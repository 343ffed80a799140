// Little-endian reads and writes of the package's, the resources' and the
// PE file's fixed-size words. Callers check bounds before they read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace base {

// p[1] << 8 is computed in int, so the high byte is not lost: bytes {0x34, 0x12} give 0x1234.
inline std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

inline std::uint32_t Le32(const std::uint8_t* p) {
    // Each byte is widened to 32 bits before its shift, so a p[3] of 0x80 or more shifts as
    // unsigned rather than as a signed int.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The low word comes from p and the high word from p + 4, widened before the 32-bit shift.
inline std::uint64_t Le64(const std::uint8_t* p) { return Le32(p) | std::uint64_t(Le32(p + 4)) << 32; }

// The char overloads read the same bytes as unsigned, so a byte 0xFF counts as 255 and is not
// sign-extended.
inline std::uint32_t Le32(const char* p) { return Le32(reinterpret_cast<const std::uint8_t*>(p)); }
inline std::uint16_t Le16(const char* p) { return Le16(reinterpret_cast<const std::uint8_t*>(p)); }

// The casts keep only the low byte of each shifted value, so the least significant byte is written
// first.
inline void PutLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Appends two chars, low byte first, to match Le16.
inline void AppendLe16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

inline void AppendLe32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline void AppendLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void AppendLe64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace base
