/*
 * Wraps StormLib's DCL implode and explode coders, which pull input and push output through
 * callbacks. A Streams record goes to the coder as the callback parameter. It carries the input
 * span with its read position, and the output vector with a byte cap. ImplodeInto reads data
 * through ReadFromSpan and appends the coder's output to out through WriteToVector. Implode and
 * MakeContainer both build on it, and MakeContainer writes the size word first. StormExplode runs
 * the same callbacks the other way, with the output capped at outCapacity.
 */
#include "tools/mkfix/implode.h"

#include <algorithm>
#include <cstring>
#include <memory>

// StormLib exports the DCL coder but ships no header for it.
extern "C" {
unsigned int implode(unsigned int (*read_buf)(char* buf, unsigned int* size, void* param),
                     void (*write_buf)(char* buf, unsigned int* size, void* param), char* work_buf,
                     void* param, unsigned int* type, unsigned int* dsize);
unsigned int explode(unsigned int (*read_buf)(char* buf, unsigned int* size, void* param),
                     void (*write_buf)(char* buf, unsigned int* size, void* param), char* work_buf,
                     void* param);
}

namespace mkfix {
namespace {

// Larger than either coder's work structure on 32- and 64-bit builds.
constexpr std::size_t kWorkSize = 64 * 1024;

struct Streams {
    std::span<const std::uint8_t> in;
    std::size_t inPos = 0;
    std::vector<std::uint8_t>* out = nullptr;
    std::size_t outCapacity = SIZE_MAX;
};

unsigned int ReadFromSpan(char* buf, unsigned int* size, void* param) {
    auto* s = static_cast<Streams*>(param);
    // Gives the coder at most what remains of the span, so at the end of the input it returns 0.
    std::size_t n = std::min<std::size_t>(*size, s->in.size() - s->inPos);
    if (n)
        std::memcpy(buf, s->in.data() + s->inPos, n);
    s->inPos += n;
    return static_cast<unsigned int>(n);
}

void WriteToVector(char* buf, unsigned int* size, void* param) {
    auto* s = static_cast<Streams*>(param);
    // Room is the capacity minus the current size, clamped to 0. For example, with capacity 10 and
    // size 8, offering 5 bytes appends 2 and drops the other 3. Implode keeps the default
    // SIZE_MAX, so it keeps everything.
    std::size_t room = s->outCapacity - std::min(s->outCapacity, s->out->size());
    std::size_t n = std::min<std::size_t>(*size, room);
    s->out->insert(s->out->end(), buf, buf + n);
}

}  // namespace

namespace {

// The stream appended to out as the coder writes it.
void ImplodeInto(std::span<const std::uint8_t> data, LiteralMode mode, unsigned dictBits,
                 std::vector<std::uint8_t>& out) {
    // This reservation is only a guess of half the input plus 64 bytes, and insert grows the
    // vector past it when needed.
    out.reserve(out.size() + data.size() / 2 + 64);
    Streams s{data, 0, &out};
    auto work = std::make_unique<char[]>(kWorkSize);
    unsigned int type = static_cast<unsigned int>(mode);
    // Turns dictBits into the coder's dictionary size: 4 gives 1024, 5 gives 2048 and 6 gives
    // 4096.
    unsigned int dsize = 64u << dictBits;
    implode(ReadFromSpan, WriteToVector, work.get(), &s, &type, &dsize);
}

}  // namespace

std::vector<std::uint8_t> Implode(std::span<const std::uint8_t> data, LiteralMode mode, unsigned dictBits) {
    std::vector<std::uint8_t> out;
    ImplodeInto(data, mode, dictBits, out);
    return out;
}

// The size word, then the stream written straight after it: a copy of the
// stream would hold a large file's compressed bytes twice.
std::vector<std::uint8_t> MakeContainer(std::span<const std::uint8_t> data, LiteralMode mode, unsigned dictBits) {
    // Starts with four bytes that the loop fills little-endian. For example, a size of 0x01020304
    // becomes 04 03 02 01.
    std::vector<std::uint8_t> out(4);
    std::uint32_t size = static_cast<std::uint32_t>(data.size());
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(size >> (8 * i));
    ImplodeInto(data, mode, dictBits, out);
    // Drops the slack left by the reserve in ImplodeInto.
    out.shrink_to_fit();
    return out;
}

unsigned StormExplode(std::span<const std::uint8_t> stream, std::vector<std::uint8_t>& out,
                      std::size_t outCapacity) {
    // Cleared so that out holds only this stream's output.
    out.clear();
    // The up-front allocation is capped at 1 << 26 bytes, so a huge outCapacity does not reserve
    // it all at once.
    out.reserve(std::min<std::size_t>(outCapacity, 1u << 26));
    Streams s{stream, 0, &out, outCapacity};
    auto work = std::make_unique<char[]>(kWorkSize);
    return explode(ReadFromSpan, WriteToVector, work.get(), &s);
}

}  // namespace mkfix
