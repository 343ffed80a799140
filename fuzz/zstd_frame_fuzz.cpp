// The input is a patch entry's zstd payload, applied to a fixed base: the
// upgrade must end in a result (never a crash, a hang or a read outside),
// and never write more than the entry's new size, whatever the frame
// declares.
#include <cstdint>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/progress.h"
#include "fuzz/scratch_dir.h"
#include "package/checksum.h"
#include "package/delta.h"
#include "package/zstd_frame.h"
#include "platform/files.h"

namespace {

// A base with repeats near and far, so that frames built against it (the
// seeds) copy from it.
std::vector<std::uint8_t> MakeBase() {
    std::vector<std::uint8_t> base(64 * 1024);
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < base.size(); ++i) {
        x = x * 1103515245u + 12345u;
        base[i] = i % 4096 < 2048 ? static_cast<std::uint8_t>(x >> 24) : base[i - 2048];
    }
    return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::uint8_t> base = MakeBase();
    static const std::string dir = ScratchDir();
    static const std::string basePath = dir + "/zstd-fuzz-base-" + std::to_string(getpid());
    static const std::string outPath = dir + "/zstd-fuzz-out-" + std::to_string(getpid());
    static const bool written = [] {
        platform::File f = platform::File::Open(basePath, platform::OpenMode::CreateTruncate);
        return f && f.Write(base.data(), base.size());
    }();
    if (!written)
        std::abort();

    const std::span<const std::uint8_t> frame(data, size);
    package::FileEntry entry;
    entry.action = package::ACTION_PATCH;
    entry.baseSize = static_cast<std::uint32_t>(base.size());
    entry.baseChecksum = ChecksumBytes(base.data(), base.size());
    // The size the frame declares when it is modest, so that sound frames
    // run to their end; otherwise a small one it must not pass.
    const std::optional<std::uint64_t> declared = package::ZstdFrameSize(frame);
    entry.newSize = declared && *declared <= (1u << 20) ? static_cast<std::uint32_t>(*declared) : 1000;

    platform::File in = platform::File::Open(basePath, platform::OpenMode::Read);
    platform::File out = platform::File::Open(outPath, platform::OpenMode::CreateTruncate);
    base::NoProgress none;
    std::string problem;
    const int result = UpgradeFile(&in, &out, frame, entry, none, &problem);
    if (result != 0 && result != 1)
        std::abort();
    if (out.Size() > static_cast<std::int64_t>(entry.newSize))
        std::abort();
    return 0;
}
