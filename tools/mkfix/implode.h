// PKWARE DCL implode through StormLib, and the payload container around it.
// The builder's compressor; tests and benchmarks use it (and StormLib's own
// explode) as the independent reference for the installer's decoder.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace mkfix {

enum class LiteralMode : unsigned { Binary = 0, Ascii = 1 };

// A DCL stream of data. dictBits is 4, 5 or 6 (1024, 2048, 4096 bytes).
std::vector<std::uint8_t> Implode(std::span<const std::uint8_t> data,
                                  LiteralMode mode = LiteralMode::Binary, unsigned dictBits = 6);

// The payload container: 4-byte little-endian size, then the DCL stream.
std::vector<std::uint8_t> MakeContainer(std::span<const std::uint8_t> data,
                                        LiteralMode mode = LiteralMode::Binary, unsigned dictBits = 6);

// StormLib's explode, for comparison. Returns its result code; out receives
// at most outCapacity bytes.
unsigned StormExplode(std::span<const std::uint8_t> stream, std::vector<std::uint8_t>& out,
                      std::size_t outCapacity);

}  // namespace mkfix
