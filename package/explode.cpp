#include "package/explode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>

namespace package {
namespace {

// ---------------------------------------------------------------------------
// The format's fixed codes. Each is given by the bit length of every symbol;
// the codes themselves are canonical (shorter codes first, equal lengths in
// symbol order) with every bit inverted, sent most significant bit first.

// Length symbols: symbol s stands for lengths kLenBase[s] up to
// kLenBase[s] + 2^kLenExtraBits[s] - 1, the extra bits following the code.
constexpr std::array<std::uint8_t, 16> kLenCodeBits = {3, 2, 3, 3, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 7, 7};
constexpr std::array<std::uint8_t, 16> kLenExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::array<std::uint16_t, 16> kLenBase = {2,  3,  4,  5,  6,  7,  8,   9,
                                                    10, 12, 16, 24, 40, 72, 136, 264};

// The high bits of a distance - 1; the low bits follow uncoded (2 of them
// for a match of length 2, otherwise as many as the dictionary size says).
constexpr std::array<std::uint8_t, 64> kDistCodeBits = {
    2, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6,  //
    6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,  //
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,  //
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
};

// Literal bytes in ASCII mode, indexed by byte value.
constexpr std::array<std::uint8_t, 256> kAsciiCodeBits = {
    11, 12, 12, 12, 12, 12, 12, 12, 12, 8,  7,  12, 12, 7,  12, 12,  // 0x00
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 13, 12, 12, 12, 12, 12,  // 0x10
    4,  10, 8,  12, 10, 12, 10, 8,  7,  7,  8,  9,  7,  6,  7,  8,   // 0x20
    7,  6,  7,  7,  7,  7,  8,  7,  7,  8,  8,  12, 11, 7,  9,  11,  // 0x30
    12, 6,  7,  6,  6,  5,  7,  8,  8,  6,  11, 9,  6,  7,  6,  6,   // 0x40
    7,  11, 6,  6,  6,  7,  9,  8,  9,  9,  11, 8,  11, 9,  12, 8,   // 0x50
    12, 5,  6,  6,  6,  5,  6,  6,  6,  5,  11, 7,  5,  6,  5,  5,   // 0x60
    6,  10, 5,  5,  5,  5,  8,  7,  8,  8,  10, 11, 11, 12, 12, 12,  // 0x70
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0x80
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0x90
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0xa0
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 0xb0
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 0xc0
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 0xd0
    13, 12, 13, 13, 13, 12, 13, 13, 13, 12, 13, 13, 13, 13, 12, 13,  // 0xe0
    13, 13, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0xf0
};

constexpr unsigned kEndLength = 519;  // the length value that ends the stream
constexpr unsigned kMaxLength = 518;  // longest match
// Longest token: flag, length code and extra bits, distance code, low bits.
constexpr unsigned kMaxTokenBits = 1 + 7 + 8 + 8 + 6;

// A code with a hole would leave bit patterns that decode to nothing; these
// are complete, so every pattern is some symbol and the decoder needs no
// "invalid code" case.
template <std::size_t N>
constexpr bool IsComplete(const std::array<std::uint8_t, N>& bits) {
    unsigned long long sum = 0;
    for (std::uint8_t b : bits)
        sum += 1ull << (16 - b);
    return sum == 1ull << 16;
}
static_assert(IsComplete(kLenCodeBits) && IsComplete(kDistCodeBits) && IsComplete(kAsciiCodeBits));
static_assert(kLenBase[15] + (1u << kLenExtraBits[15]) - 1 == kEndLength);

// Each symbol's code as it appears in the least-significant-bit-first stream.
template <std::size_t N>
constexpr std::array<std::uint16_t, N> StreamCodes(const std::array<std::uint8_t, N>& bits) {
    std::array<std::uint16_t, N> out{};
    unsigned next = 0;
    for (unsigned len = 1; len <= 16; ++len, next <<= 1) {
        for (std::size_t s = 0; s < N; ++s) {
            if (bits[s] != len)
                continue;
            const unsigned inverted = ~next++ & ((1u << len) - 1);
            unsigned reversed = 0;
            for (unsigned i = 0; i < len; ++i)
                reversed |= ((inverted >> i) & 1u) << (len - 1 - i);
            out[s] = static_cast<std::uint16_t>(reversed);
        }
    }
    return out;
}

struct Decoded {
    std::uint8_t symbol;
    std::uint8_t bits;
};

// Maps every IndexBits-bit window of the stream to the symbol whose code it
// starts with.
template <unsigned IndexBits, std::size_t N>
constexpr std::array<Decoded, (1u << IndexBits)> DecodeTable(const std::array<std::uint8_t, N>& bits) {
    const auto codes = StreamCodes(bits);
    std::array<Decoded, (1u << IndexBits)> table{};
    for (std::size_t s = 0; s < N; ++s)
        for (unsigned i = codes[s]; i < table.size(); i += 1u << bits[s])
            table[i] = {static_cast<std::uint8_t>(s), bits[s]};
    return table;
}

constexpr auto kDistDecode = DecodeTable<8>(kDistCodeBits);
constexpr auto kAsciiDecode = DecodeTable<13>(kAsciiCodeBits);

// A match's length in one step: indexed by the 7 bits after the flag, gives
// the base length, the bits of flag plus code, and the count of extra bits.
struct LenEntry {
    std::uint16_t base;
    std::uint8_t headBits;
    std::uint8_t extraBits;
};

constexpr std::array<LenEntry, 128> MakeLenDecode() {
    const auto symbols = DecodeTable<7>(kLenCodeBits);
    std::array<LenEntry, 128> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        const unsigned s = symbols[i].symbol;
        table[i] = {kLenBase[s], static_cast<std::uint8_t>(1 + kLenCodeBits[s]), kLenExtraBits[s]};
    }
    return table;
}
constexpr auto kLenDecode = MakeLenDecode();

// Spot checks of the generated codes: the shortest length code (length 3)
// is "11" and the shortest ASCII one (the blank) is "1111" in the stream.
static_assert(kLenDecode[0b11].base == 3 && kLenDecode[0b11].headBits == 3);
static_assert(kAsciiDecode[0b1111].symbol == ' ' && kAsciiDecode[0b1111].bits == 4);
static_assert(kDistDecode[0b11].symbol == 0 && kDistDecode[0xFF].bits == 2);

// ---------------------------------------------------------------------------
// Tokens.

struct Token {
    unsigned bits;    // stream bits it takes
    unsigned length;  // 0 for a literal, kEndLength for the end code
    unsigned value;   // the literal byte, or the match distance (1..4096)
};

// Decodes the token at the bottom of `b`. Its result depends only on the
// token's own bits, so past the end of the input `b` may hold anything: Fits
// rejects a token that reaches there.
template <bool Ascii>
inline Token DecodeToken(std::uint64_t b, unsigned dictBits) {
    if (!(b & 1)) {
        if constexpr (Ascii) {
            const Decoded lit = kAsciiDecode[(b >> 1) & 0x1FFF];
            return {1u + lit.bits, 0, lit.symbol};
        } else {
            return {9, 0, static_cast<unsigned>((b >> 1) & 0xFF)};
        }
    }
    const LenEntry len = kLenDecode[(b >> 1) & 0x7F];
    unsigned n = len.headBits;
    const unsigned length = len.base + static_cast<unsigned>((b >> n) & ((1u << len.extraBits) - 1));
    n += len.extraBits;
    if (length == kEndLength)
        return {n, length, 0};
    const Decoded dist = kDistDecode[(b >> n) & 0xFF];
    n += dist.bits;
    const unsigned low = length == 2 ? 2 : dictBits;
    const unsigned distance = ((unsigned{dist.symbol} << low) | static_cast<unsigned>((b >> n) & ((1u << low) - 1))) + 1;
    return {n + low, length, distance};
}

// The decoder stops on the first token the input cannot complete. StormLib's
// decoder, our reference, keeps a byte of look-ahead: an ordinary token must
// leave at least 8 bits of input after it; only the end code may take the
// input's last bits. We stop where it does, so both keep the same bytes.
inline bool Fits(const Token& t, unsigned availableBits) {
    return t.length == kEndLength ? t.bits <= availableBits : t.bits + 8 <= availableBits;
}

// 64-bit bit buffer, least significant bit first. Bits above `count` are
// zero or belong to the next byte not yet counted.
struct BitBuffer {
    std::uint64_t bits = 0;
    unsigned count = 0;

    // Tops the buffer up to at least 56 bits from eight readable bytes at p.
    void Refill(const std::uint8_t*& p) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if constexpr (std::endian::native == std::endian::big)
            word = __builtin_bswap64(word);
        bits |= word << count;
        p += (63 - count) >> 3;
        count |= 56;
    }
    // One byte; used only while count <= 48 so that the fast refill's shift stays in range.
    void Add(std::uint8_t byte) {
        bits |= std::uint64_t{byte} << count;
        count += 8;
    }
    void Drop(unsigned n) {
        bits >>= n;
        count -= n;
    }
};
constexpr unsigned kSlowFill = 48;
// After a slow top-up the buffer holds enough for Fits to pass on any token
// unless the input has ended.
static_assert(kSlowFill + 1 >= kMaxTokenBits + 8);

// CopyMatch writes up to this many bytes past the end of a match.
constexpr unsigned kCopySlack = 16;

// Copies a match of `length` bytes from `distance` back to `out`, which must
// have length + kCopySlack writable bytes; the bytes past the match are
// scratch.
inline void CopyMatch(std::uint8_t* out, unsigned distance, unsigned length) {
    const std::uint8_t* from = out - distance;
    std::uint8_t* const end = out + length;
    if (distance >= 16) {
        // Each load reads only bytes already in place.
        do {
            std::memcpy(out, from, 16);
            out += 16;
            from += 16;
        } while (out < end);
        return;
    }
    if (distance >= 8) {
        do {
            std::memcpy(out, from, 8);
            out += 8;
            from += 8;
        } while (out < end);
        return;
    }
    if (distance == 1) {
        std::memset(out, *from, length);
        return;
    }
    // Short period: lay down the first 8 bytes one by one, then copy 8 at a
    // time from the largest whole number of periods back that is <= 8.
    for (unsigned i = 0; i < 8; ++i)
        out[i] = from[i];
    const unsigned step = 8 - 8 % distance;
    for (std::uint8_t* p = out + step; p < end; p += step) {
        std::uint64_t word;
        std::memcpy(&word, p - step, 8);
        std::memcpy(p, &word, 8);
    }
}

// Copies `count` bytes of a match byte by byte; positions before `start`
// are the format's zero history.
inline void CopyMatchExact(std::uint8_t* start, std::uint8_t* out, unsigned distance, std::size_t count) {
    const std::size_t from = static_cast<std::size_t>(out - start);
    for (std::size_t at = from; at < from + count; ++at)
        start[at] = at >= distance ? start[at - distance] : 0;
}

// ---------------------------------------------------------------------------
// Whole buffer.

constexpr std::ptrdiff_t kFastRoom = kMaxLength + kCopySlack;

template <bool Ascii>
ExplodeResult ExpandBuffer(const std::uint8_t* in, const std::uint8_t* inEnd, unsigned dictBits,
                           std::uint8_t* const out, std::uint8_t* const outEnd) {
    BitBuffer bb;
    std::uint8_t* o = out;
    auto result = [&](int code) { return ExplodeResult{code, static_cast<std::size_t>(o - out), false}; };
    for (;;) {
        // Fast loop: eight input bytes for a refill, then tokens while the
        // buffer surely holds one; each ends at least a byte before the
        // input does, so none needs the end-of-input test. Room for the
        // longest match and the copy's overrun.
        while (inEnd - in >= 8 && outEnd - o >= kFastRoom) {
            bb.Refill(in);
            do {
                const Token t = DecodeToken<Ascii>(bb.bits, dictBits);
                bb.Drop(t.bits);
                if (t.length == 0) {
                    *o++ = static_cast<std::uint8_t>(t.value);
                } else if (t.length == kEndLength) {
                    return result(EXPLODE_OK);
                } else {
                    if (t.value <= static_cast<std::size_t>(o - out)) [[likely]]
                        CopyMatch(o, t.value, t.length);
                    else
                        CopyMatchExact(out, o, t.value, t.length);
                    o += t.length;
                }
            } while (bb.count >= kMaxTokenBits && outEnd - o >= kFastRoom);
        }

        // Near the end of the input or of the output: one token, every bound checked.
        while (bb.count <= kSlowFill && in < inEnd)
            bb.Add(*in++);
        const Token t = DecodeToken<Ascii>(bb.bits, dictBits);
        if (in == inEnd && !Fits(t, bb.count))
            return result(EXPLODE_ABORT);
        if (t.length == kEndLength)
            return result(EXPLODE_OK);
        bb.Drop(t.bits);
        const std::size_t room = static_cast<std::size_t>(outEnd - o);
        if (t.length == 0) {
            if (room == 0)
                return {EXPLODE_OK, static_cast<std::size_t>(o - out), true};
            *o++ = static_cast<std::uint8_t>(t.value);
            continue;
        }
        const std::size_t n = std::min<std::size_t>(t.length, room);
        CopyMatchExact(out, o, t.value, n);
        o += n;
        if (n < t.length)
            return {EXPLODE_OK, static_cast<std::size_t>(o - out), true};
    }
}

// ---------------------------------------------------------------------------
// Streaming.

constexpr unsigned kInputChunk = 2048;
constexpr unsigned kHistory = 4096;             // zero bytes before the first output byte
constexpr unsigned kWindowFlush = 2 * kHistory;  // window position that triggers a write

// The decoder's buffers: the input chunk and the output window (the bit
// buffer and positions stay in registers). The window has room past
// kWindowFlush for the longest match that starts just before it, plus the
// copy's overrun.
struct Work {
    std::uint8_t in[kInputChunk];
    std::uint8_t window[kWindowFlush + kMaxLength + kCopySlack];
};
// Byte arrays only, so any address the caller lends will do.
static_assert(alignof(Work) == 1 && sizeof(Work) <= kExplodeWorkSize);

// The callbacks are trusted to stay within the chunk they are given, but not
// to report a sane count.
unsigned ReadChunk(ExplodeRead read, std::uint8_t* buf, void* param) {
    unsigned size = kInputChunk;
    return std::min(read(buf, &size, param), kInputChunk);
}

void WritePiece(ExplodeWrite write, const std::uint8_t* buf, unsigned size, void* param) {
    write(buf, &size, param);
}

// Decodes into the window, writing each full upper half as it fills. Returns
// the result code and, in `end`, the window position; the caller writes what
// is left.
template <bool Ascii>
int ExpandStream(Work& w, std::uint8_t*& end, unsigned firstChunk, unsigned dictBits, ExplodeRead read,
                 ExplodeWrite write, void* param) {
    std::uint8_t* const window = w.window;
    // A local output pointer: byte stores could alias the caller's.
    std::uint8_t* o = window + kHistory;
    auto finish = [&](int code) {
        end = o;
        return code;
    };
    const std::uint8_t* in = w.in + 2;
    const std::uint8_t* inEnd = w.in + firstChunk;
    bool inputDone = false;
    BitBuffer bb;
    for (;;) {
        // Fast loop: as in ExpandBuffer, but the window always has room.
        while (inEnd - in >= 8 && o < window + kWindowFlush) {
            bb.Refill(in);
            do {
                const Token t = DecodeToken<Ascii>(bb.bits, dictBits);
                bb.Drop(t.bits);
                if (t.length == 0) {
                    *o++ = static_cast<std::uint8_t>(t.value);
                } else if (t.length == kEndLength) {
                    return finish(EXPLODE_OK);
                } else {
                    CopyMatch(o, t.value, t.length);
                    o += t.length;
                }
            } while (bb.count >= kMaxTokenBits && o < window + kWindowFlush);
        }

        if (o < window + kWindowFlush) {
            // Slow path: top up byte by byte, asking for more input as needed.
            while (bb.count <= kSlowFill) {
                if (in == inEnd) {
                    const unsigned got = inputDone ? 0 : ReadChunk(read, w.in, param);
                    if (got == 0) {
                        inputDone = true;
                        break;
                    }
                    in = w.in;
                    inEnd = w.in + got;
                }
                bb.Add(*in++);
            }
            const Token t = DecodeToken<Ascii>(bb.bits, dictBits);
            if (inputDone && !Fits(t, bb.count))
                return finish(EXPLODE_ABORT);
            if (t.length == kEndLength)
                return finish(EXPLODE_OK);
            bb.Drop(t.bits);
            if (t.length == 0) {
                *o++ = static_cast<std::uint8_t>(t.value);
            } else {
                CopyMatch(o, t.value, t.length);
                o += t.length;
            }
        }

        if (o >= window + kWindowFlush) {
            // Write the upper half and slide it down to serve as history.
            WritePiece(write, window + kHistory, kHistory, param);
            std::memmove(window, window + kHistory, static_cast<std::size_t>(o - (window + kHistory)));
            o -= kHistory;
        }
    }
}

// Header checks in a fixed order, so a header with several faults always
// gets the same code: too little data, dictionary, mode.
int CheckHeader(const std::uint8_t* first, std::size_t got) {
    if (got <= 4)
        return EXPLODE_BAD_DATA;
    if (first[1] < 4 || first[1] > 6)
        return EXPLODE_BAD_DICTSIZE;
    if (first[0] > 1)
        return EXPLODE_BAD_MODE;
    return EXPLODE_OK;
}

}  // namespace

int Explode(ExplodeRead read, ExplodeWrite write, void* work, void* param) {
    Work& w = *new (work) Work;

    const unsigned got = ReadChunk(read, w.in, param);
    if (const int code = CheckHeader(w.in, got); code != EXPLODE_OK)
        return code;
    const unsigned dictBits = w.in[1];
    std::memset(w.window, 0, kHistory);
    std::uint8_t* o = nullptr;
    const int code = w.in[0] ? ExpandStream<true>(w, o, got, dictBits, read, write, param)
                             : ExpandStream<false>(w, o, got, dictBits, read, write, param);
    // The rest, even when empty or when decoding failed part way.
    WritePiece(write, w.window + kHistory, static_cast<unsigned>(o - (w.window + kHistory)), param);
    return code;
}

ExplodeResult ExplodeBuffer(std::span<const std::uint8_t> stream, std::span<std::uint8_t> out) {
    if (const int code = CheckHeader(stream.data(), stream.size()); code != EXPLODE_OK)
        return {code, 0, false};
    const unsigned dictBits = stream[1];
    const std::uint8_t* in = stream.data() + 2;
    const std::uint8_t* inEnd = stream.data() + stream.size();
    return stream[0] ? ExpandBuffer<true>(in, inEnd, dictBits, out.data(), out.data() + out.size())
                     : ExpandBuffer<false>(in, inEnd, dictBits, out.data(), out.data() + out.size());
}

}  // namespace package
