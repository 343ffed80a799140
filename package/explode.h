// Decoder for the PKWARE Data Compression Library "implode" format.
//
// Result codes (the same for both entry points):
//   0  EXPLODE_OK             the end code was reached
//   1  EXPLODE_BAD_DICTSIZE   header byte 1 is not 4, 5 or 6 (checked before
//                             the mode, so a stream bad in both gives 1)
//   2  EXPLODE_BAD_MODE       header byte 0 is not 0 (binary) or 1 (ASCII)
//   3  EXPLODE_BAD_DATA       the first read delivered 4 bytes or fewer
//                             (checked before both header bytes)
//   4  EXPLODE_ABORT          the input ran out before the end code
// A back-reference that reaches before the first output byte copies zero
// bytes, as the format's 4096 zero bytes of history say.
// On a stream that is cut short, the output ends with the last token that
// has at least one more byte of input after it (the end code needs none),
// byte for byte as StormLib's explode does; code 4.
// Leaf code: no logging, no global state, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace package {

enum : int {
    EXPLODE_OK = 0,
    EXPLODE_BAD_DICTSIZE = 1,
    EXPLODE_BAD_MODE = 2,
    EXPLODE_BAD_DATA = 3,
    EXPLODE_ABORT = 4,
};

// Callbacks of the streaming interface. The read callback fills at most
// *size bytes and returns how many it gave (0 at the end of input); the
// write callback takes *size bytes.
using ExplodeRead = unsigned (*)(std::uint8_t* buf, unsigned* size, void* param);
using ExplodeWrite = void (*)(const std::uint8_t* buf, unsigned* size, void* param);

// Size of the work area the caller lends to Explode.
inline constexpr std::size_t kExplodeWorkSize = 12596;

// Streaming decoder: reads through `read` in chunks of up to 2048 bytes,
// writes through `write` in pieces of at most 4096 bytes. `work` must hold
// kExplodeWorkSize bytes; its contents on entry and its alignment do not
// matter. Once the header is accepted, output goes out in full 4096-byte
// pieces and, whatever the result, one last piece of what is left (possibly
// 0 bytes); on codes 1 to 3 nothing is written. A read that returns more than
// it was asked for counts as the amount asked for.
int Explode(ExplodeRead read, ExplodeWrite write, void* work, void* param);

struct ExplodeResult {
    int code = EXPLODE_OK;
    std::size_t written = 0;  // bytes stored in the output
    bool overflow = false;    // the stream held more than the output could take
};

// Whole-buffer decoder for a stream held in memory. Never writes more than
// out.size() bytes: when the stream would produce more, decoding stops with
// overflow set (code stays 0 unless the stream was also bad). For any
// stream that fits, code and bytes equal those of Explode.
ExplodeResult ExplodeBuffer(std::span<const std::uint8_t> stream, std::span<std::uint8_t> out);

}  // namespace package
