#include "tools/mkfix/zstd_compress.h"

#include <algorithm>
#include <bit>
#include <memory>

#include <zstd.h>

#include "package/zstd_frame.h"

namespace mkfix {
namespace {

// Level 19 costs about 1.5 s a MiB on one core; a file of hundreds of MiB
// would take an hour at it. Above these sizes the levels give up a few
// percent of size for minutes of build time.
constexpr std::size_t kMiB = std::size_t(1) << 20;
// The format's smallest window (ZSTD_WINDOWLOG_MIN, outside the stable API).
constexpr int kWindowLogMin = 10;

struct FreeCCtx {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// One more than the highest bit of the larger size, as the command-line
// tool's patch-from mode chooses it, within what both sides accept.
int WindowLogFor(std::size_t size) {
    const int bits = size == 0 ? 0 : static_cast<int>(std::bit_width(size)) + 1;
    return std::clamp(bits, kWindowLogMin, package::kZstdWindowLogMax);
}

}  // namespace

int LevelFor(std::size_t size) {
    if (size <= 16 * kMiB)
        return 19;
    if (size <= 128 * kMiB)
        return 12;
    return 9;
}

std::optional<std::vector<std::uint8_t>> CompressZstd(std::span<const std::uint8_t> data,
                                                      std::span<const std::uint8_t> prefix, std::string* error) {
    std::unique_ptr<ZSTD_CCtx, FreeCCtx> c(ZSTD_createCCtx());
    if (!c) {
        *error = "zstd: no memory for the compressor";
        return std::nullopt;
    }
    std::size_t r = ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel,
                                           LevelFor(std::max(prefix.size(), data.size())));
    // The installer checks the whole file's CRC-32; a frame checksum would
    // add four bytes and no safety.
    if (!ZSTD_isError(r))
        r = ZSTD_CCtx_setParameter(c.get(), ZSTD_c_checksumFlag, 0);
    if (!ZSTD_isError(r))
        r = ZSTD_CCtx_setParameter(c.get(), ZSTD_c_contentSizeFlag, 1);
    if (!prefix.empty()) {
        if (!ZSTD_isError(r))
            r = ZSTD_CCtx_setParameter(c.get(), ZSTD_c_windowLog,
                                       WindowLogFor(std::max(prefix.size(), data.size())));
        if (!ZSTD_isError(r))
            r = ZSTD_CCtx_setParameter(c.get(), ZSTD_c_enableLongDistanceMatching, 1);
        if (!ZSTD_isError(r))
            r = ZSTD_CCtx_refPrefix(c.get(), prefix.data(), prefix.size());
    } else if (!ZSTD_isError(r)) {
        // A whole file's window stays within the installer's cap, so that
        // expanding it takes the same memory whatever its size.
        r = ZSTD_CCtx_setParameter(c.get(), ZSTD_c_windowLog,
                                   std::min(WindowLogFor(data.size()), package::kZstdWholeWindowLogMax));
    }
    // Streamed into a growing buffer: a bound-sized one would take as much
    // memory again as the file.
    std::vector<std::uint8_t> frame;
    if (!ZSTD_isError(r))
        r = ZSTD_CCtx_setPledgedSrcSize(c.get(), data.size());
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    while (!ZSTD_isError(r)) {
        const std::size_t done = frame.size();
        frame.resize(done + ZSTD_CStreamOutSize());
        ZSTD_outBuffer out{frame.data() + done, frame.size() - done, 0};
        r = ZSTD_compressStream2(c.get(), &out, &in, ZSTD_e_end);
        frame.resize(done + out.pos);
        if (r == 0)
            break;
    }
    if (ZSTD_isError(r)) {
        *error = std::string("zstd: ") + ZSTD_getErrorName(r);
        return std::nullopt;
    }
    frame.shrink_to_fit();
    return frame;
}

}  // namespace mkfix
