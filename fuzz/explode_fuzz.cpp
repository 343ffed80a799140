// The input is a DCL stream. Both decoders must survive it, and agree: the
// streaming one read in full chunks, the streaming one read in small pieces
// after the first chunk, and the whole-buffer one into a 1 MB output.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "package/explode.h"

namespace {

constexpr std::size_t kCapacity = 1 << 20;

struct Io {
    const std::uint8_t* in;
    std::size_t left;
    bool smallReads;
    unsigned reads = 0;
    std::vector<std::uint8_t> out;
};

unsigned Read(std::uint8_t* buf, unsigned* size, void* param) {
    auto* io = static_cast<Io*>(param);
    std::size_t n = std::min<std::size_t>(*size, io->left);
    // After the first read (whose length decides code 3), 1 to 7 bytes at a time.
    if (io->smallReads && io->reads > 0)
        n = std::min<std::size_t>(n, 1 + io->reads % 7);
    ++io->reads;
    if (n)
        std::memcpy(buf, io->in, n);
    io->in += n;
    io->left -= n;
    return static_cast<unsigned>(n);
}

void Write(const std::uint8_t* buf, unsigned* size, void* param) {
    auto* io = static_cast<Io*>(param);
    if (*size > 4096)
        std::abort();
    io->out.insert(io->out.end(), buf, buf + *size);
}

int RunStreaming(const std::uint8_t* data, std::size_t size, bool smallReads, std::vector<std::uint8_t>& out) {
    static std::uint8_t work[package::kExplodeWorkSize];
    Io io{data, size, smallReads, 0, {}};
    const int code = package::Explode(Read, Write, work, &io);
    out = std::move(io.out);
    return code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> streamed;
    const int code = RunStreaming(data, size, false, streamed);
    if (code < package::EXPLODE_OK || code > package::EXPLODE_ABORT)
        std::abort();

    // Both runs get the same first read; what comes after may arrive in any
    // pieces without changing the result.
    std::vector<std::uint8_t> pieces;
    if (RunStreaming(data, size, true, pieces) != code || pieces != streamed)
        std::abort();

    static std::vector<std::uint8_t> out(kCapacity);
    const package::ExplodeResult r = package::ExplodeBuffer({data, size}, out);
    if (r.written > out.size())
        std::abort();
    if (streamed.size() <= out.size()) {
        if (r.overflow || r.code != code || r.written != streamed.size() ||
            !std::equal(streamed.begin(), streamed.end(), out.begin()))
            std::abort();
    } else {
        // The buffer filled: the first megabyte matches, code stays 0.
        if (!r.overflow || r.code != package::EXPLODE_OK || r.written != out.size() ||
            !std::equal(out.begin(), out.end(), streamed.begin()))
            std::abort();
    }
    return 0;
}
