#include "package/zstd_frame.h"

#include <memory>
#include <new>
#include <vector>

#include <zstd.h>

#include "base/bytes.h"
#include "base/format.h"
#include "package/checksum.h"
#include "platform/errors.h"
#include "platform/resources.h"

namespace package {
namespace {

// As the block-XOR delta's output buffer: few system calls, stays in cache.
constexpr std::size_t kChunk = 256 * 1024;

struct FreeDCtx {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

int Stop(std::string* problem, std::string text) {
    if (problem)
        *problem = std::move(text);
    return 0;
}

// The decoder and its output buffer, kept from one frame to the next (a
// run expands thousands): reset for each frame, refusing any whose window
// is above the cap (a whole file's when there is no prefix), with the
// prefix referenced where it lies (not copied). One thread.
struct Decoder {
    std::unique_ptr<ZSTD_DCtx, FreeDCtx> context;
    std::unique_ptr<std::uint8_t[]> buffer;
};

ZSTD_DCtx* StartDecoder(Decoder& kept, std::span<const std::uint8_t> prefix, std::string* error) {
    if (!kept.context)
        kept.context.reset(ZSTD_createDCtx());
    if (!kept.buffer)
        kept.buffer.reset(new (std::nothrow) std::uint8_t[kChunk]);
    if (!kept.context || !kept.buffer) {
        *error = "no memory for the decoder";
        return nullptr;
    }
    ZSTD_DCtx* d = kept.context.get();
    const int windowLogMax = prefix.empty() ? kZstdWholeWindowLogMax : kZstdWindowLogMax;
    std::size_t r = ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters);
    if (!ZSTD_isError(r))
        r = ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, windowLogMax);
    if (!ZSTD_isError(r) && !prefix.empty())
        r = ZSTD_DCtx_refPrefix(d, prefix.data(), prefix.size());
    if (ZSTD_isError(r)) {
        *error = ZSTD_getErrorName(r);
        return nullptr;
    }
    return d;
}

}  // namespace

bool IsZstdFrame(std::span<const std::uint8_t> payload) {
    return payload.size() >= 4 && base::Le32(payload.data()) == kZstdMagic;
}

std::optional<std::uint64_t> ZstdFrameSize(std::span<const std::uint8_t> frame) {
    const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (declared == ZSTD_CONTENTSIZE_ERROR || declared == ZSTD_CONTENTSIZE_UNKNOWN)
        return std::nullopt;
    return declared;
}

int ExpandZstdFrame(const char* operation, std::span<const std::uint8_t> frame, std::span<const std::uint8_t> prefix,
                    platform::File* out, std::uint32_t size, base::Progress& progress, std::uint32_t* crc,
                    std::string* problem) {
    progress.SetRange(base::GaugeRange(size));
    progress.SetPos(0);
    // The declared size is tested before anything is decoded: a frame that
    // would make another file stops here.
    const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (declared == ZSTD_CONTENTSIZE_ERROR)
        return Stop(problem, Format("%s: the zstd frame header is damaged.", operation));
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN)
        return Stop(problem, Format("%s: the zstd frame does not declare its size.", operation));
    if (declared != size)
        return Stop(problem, Format("%s: the zstd frame declares %llu bytes, not the %u of the entry.", operation,
                                    declared, size));
    std::string error;
    static Decoder kept;
    ZSTD_DCtx* const decoder = StartDecoder(kept, prefix, &error);
    if (!decoder)
        return Stop(problem, Format("%s: the zstd decoder cannot start (%s).", operation, error.c_str()));

    const std::span<std::uint8_t> buffer(kept.buffer.get(), kChunk);
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    std::uint64_t written = 0;
    std::uint32_t sum = 0;
    std::size_t released = 0;
    std::size_t left = 1;  // what the decoder still expects; 0 once the frame is complete
    while (left != 0) {
        ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
        const std::size_t before = in.pos;
        left = ZSTD_decompressStream(decoder, &o, &in);
        if (ZSTD_isError(left))
            return Stop(problem, Format("%s: the zstd frame is damaged (%s).", operation, ZSTD_getErrorName(left)));
        if (written + o.pos > size)
            return Stop(problem, Format("%s: the zstd frame gives more than the %u bytes of the entry.", operation,
                                        size));
        if (o.pos > 0 && !out->Write(buffer.data(), o.pos))
            return Stop(problem, Format("%s: failed to write the output (%ld).", operation,
                                        static_cast<long>(platform::GetLastError())));
        // The frame is read once: what the decoder has taken need not
        // stay in memory.
        if (in.pos - released >= platform::kResourceReleaseStep) {
            platform::ReleaseResourceBytes(frame.subspan(released, in.pos - released));
            released = in.pos;
        }
        sum = ChecksumBytes(buffer.data(), o.pos, sum);
        written += o.pos;
        progress.SetPos(base::GaugePos(written, size));
        // Without input left the decoder can only give what it holds; a
        // round that gives nothing then means the frame was cut short.
        if (left != 0 && in.pos == in.size && in.pos == before && o.pos < o.size)
            return Stop(problem, Format("%s: the zstd frame ends early, after %llu of %u bytes.", operation,
                                        static_cast<unsigned long long>(written), size));
    }
    if (in.pos != in.size)
        return Stop(problem, Format("%s: the zstd frame is followed by %zu more bytes.", operation, in.size - in.pos));
    if (written != size)
        return Stop(problem, Format("%s: the zstd frame gives %llu bytes, not the %u of the entry.", operation,
                                    static_cast<unsigned long long>(written), size));
    if (crc)
        *crc = sum;
    progress.SetPos(base::GaugeRange(size));
    return 1;
}

}  // namespace package
