/*
 * Looks up package resources and turns a FILEENTRY's UPDATE resource into a payload the file pass
 * can write. LoadEntryPayload chooses among three forms. A zstd frame is checked by its header
 * alone and kept where it lies. A replace entry's large container is test-expanded with no output
 * and kept where it lies. Anything else is expanded into EntryPayload::expanded through
 * ExpandPayload. A Streamed payload must be written with WriteStreamedPayload, which expands it
 * again and repeats the size and CRC checks. ExpandFailed logs the reason for every failed
 * expansion.
 */
#include "fileops/package_access.h"

#include "base/bytes.h"
#include "base/format.h"
#include "log/upgrade_log.h"
#include "package/checksum.h"
#include "package/payload.h"
#include "package/zstd_frame.h"
#include "platform/errors.h"
#include "platform/resources.h"

std::optional<ResourceBytes> FindAndLoadRes(int id, int kind, std::uint32_t* size) {
    if (size)
        *size = 0;
    const char* type = ResourceTypeName(kind);
    if (!type)
        return std::nullopt;
    // A VERSION lookup always uses id 1, whatever id was passed.
    if (kind == RES_VERSION)
        id = 1;
    std::uint32_t handle = 0;
    auto bytes = platform::FindResource(type, static_cast<std::uint32_t>(id), &handle);
    LogLine(Format("FindAndLoadRes: Calling FindResource for %s at %d, returns 0x%x\n", type, id, handle), 0);
    if (kind == RES_LICENSEENTRY)
        LogLine(Format("FindAndLoadRes: Calling FindResourceA for %s at %d, returns 0x%x\n", type, id, handle), 0);
    if (!bytes)
        return std::nullopt;
    // The size is set only when the resource was found; otherwise it stays 0 from the start.
    if (size)
        *size = static_cast<std::uint32_t>(bytes->size());
    return bytes;
}

namespace {

// Logs why a container was not expanded; 0.
int ExpandFailed(package::ExpandStatus status, ResourceBytes container, std::uint32_t declared,
                 std::uint32_t limit) {
    // Each failure returns 0. DeclaredTooLarge, OverLimit, BadStream, Overflow and Short fall
    // through to the general "Failed to decompress buffer." line. TooShort, NoMemory and
    // WriteFailed return without it.
    switch (status) {
    case package::ExpandStatus::Ok:
        return 1;
    case package::ExpandStatus::TooShort:
        LogLine(Format("ExpandPayload: the payload holds %zu bytes, too few for its size word.", container.size()),
                0);
        return 0;
    case package::ExpandStatus::DeclaredTooLarge:
        // The stream's room is the container less its 4-byte size word.
        LogLine(Format("ExpandPayload: declared size %u is more than a stream of %zu bytes can hold.", declared,
                       container.size() - 4),
                0);
        break;
    case package::ExpandStatus::OverLimit:
        LogLine(Format("ExpandPayload: declared size %u is more than the %u bytes its entry allows.", declared,
                       limit),
                0);
        break;
    case package::ExpandStatus::NoMemory:
        LogLine(Format("Failed to alloc memory on line %d in %s", __LINE__, "utils"), 0);
        return 0;
    case package::ExpandStatus::BadStream:
        break;
    case package::ExpandStatus::Overflow:
        LogLine(Format("ExpandPayload: the stream holds more than the declared %u bytes.", declared), 0);
        break;
    case package::ExpandStatus::Short:
        LogLine(Format("ExpandPayload: the stream ends before the declared %u bytes.", declared), 0);
        break;
    case package::ExpandStatus::WriteFailed:
        LogLine(Format("ExpandPayload: failed to write the output (%ld).", static_cast<long>(platform::GetLastError())),
                0);
        return 0;
    }
    LogLine("Failed to decompress buffer.", 0);
    return 0;
}

}  // namespace

int ExpandPayload(const std::optional<ResourceBytes>& resource, std::vector<std::uint8_t>& block,
                  std::uint32_t* size, std::uint32_t limit) {
    // The block is cleared first, so it is empty on every failure path.
    block.clear();
    // A missing or empty resource gives 0 without a log line.
    if (!resource || resource->empty())
        return 0;
    std::uint32_t declared = 0;
    const package::ExpandStatus status = package::ExpandContainer(*resource, block, &declared, limit);
    // The declared size is passed out even when the expansion then fails.
    if (size)
        *size = declared;
    if (status == package::ExpandStatus::Ok)
        return 1;
    // This drops any partial output before the failure is logged.
    block.clear();
    return ExpandFailed(status, *resource, declared, limit);
}

bool IsNewChecksum(const package::FileEntry& entry, std::uint32_t crc) {
    // A checksum of 0 or 0xFFFFFFFF in the entry means none was recorded. Any other value must
    // match exactly.
    return entry.newChecksum == 0 || entry.newChecksum == 0xFFFFFFFFu || crc == entry.newChecksum;
}

namespace {

// A zstd frame stays where it lies; its header must at least declare the
// entry's size, so that a frame for another file is refused before any
// target is touched.
int TakeFrame(const char* operation, ResourceBytes frame, const package::FileEntry& entry, EntryPayload& payload) {
    const std::optional<std::uint64_t> declared = package::ZstdFrameSize(frame);
    // A frame whose header gives no content size is refused, just like one that declares another
    // size.
    if (!declared || *declared != entry.newSize) {
        LogLine(Format("%s: %s: its zstd frame does not declare the %u bytes of its entry.", operation,
                       entry.name.c_str(), entry.newSize),
                0);
        return 0;
    }
    if (entry.action == package::ACTION_PATCH && entry.baseSize > package::kZstdDeltaBaseMax) {
        LogLine(Format("%s: %s: its zstd delta is made against a base of %u bytes, more than the %llu bytes a "
                       "delta's base may have.",
                       operation, entry.name.c_str(), entry.baseSize,
                       static_cast<unsigned long long>(package::kZstdDeltaBaseMax)),
                0);
        return 0;
    }
    // Nothing is expanded yet. The payload spans the resource's own bytes, and the writer checks
    // the content as it expands the frame.
    payload.bytes = frame;
    payload.form = EntryPayload::Form::Frame;
    return 1;
}

// Whether a whole file of this size and CRC-32 is the entry's new file;
// logs why not.
bool IsEntryFile(const char* operation, const package::FileEntry& entry, std::uint64_t size, std::uint32_t crc) {
    // The comparison is made in 64 bits, so an expansion past 4 GiB cannot wrap around to match a
    // 32-bit entry size.
    if (size != entry.newSize) {
        LogLine(Format("%s: %s expands to %llu bytes, not the %u its entry gives.", operation, entry.name.c_str(),
                       static_cast<unsigned long long>(size), entry.newSize),
                0);
        return false;
    }
    if (!IsNewChecksum(entry, crc)) {
        LogLine(Format("File %s failed checksum. (Found %#lx, Expected %#lx)", entry.name.c_str(),
                       static_cast<unsigned long>(crc), static_cast<unsigned long>(entry.newChecksum)),
                0);
        return false;
    }
    return true;
}

// A replace entry's container that declares more than this is not held:
// it is tested by one expansion that keeps nothing and expanded again as
// its file is written. Smaller ones are held, so they decode once.
constexpr std::uint32_t kHeldContainerMax = 16u << 20;

// Only replace entries are ever streamed. A container under 4 bytes is held, so that ExpandPayload
// reports it as TooShort. Otherwise the leading little-endian word is the declared size: 16777216
// bytes is held, 16777217 is streamed.
bool HeldWhole(ResourceBytes container, const package::FileEntry& entry) {
    return entry.action != package::ACTION_REPLACE || container.size() < 4 ||
           base::Le32(container.data()) <= kHeldContainerMax;
}

// The streamed container's test: the same checks as a held one's, on an
// expansion that keeps nothing.
int TestStreamed(const char* operation, ResourceBytes container, const package::FileEntry& entry,
                 EntryPayload& payload) {
    std::uint32_t declared = 0, crc = 0;
    const std::uint32_t limit = package::PayloadLimit(entry);
    base::NoProgress none;
    // With a null output nothing is written. Only the declared size and the CRC-32 of the
    // expansion come back.
    const package::ExpandStatus status = package::StreamContainer(container, nullptr, none, &declared, &crc, limit);
    if (status != package::ExpandStatus::Ok) {
        (void)ExpandFailed(status, container, declared, limit);
        LogLine(Format("%s: %s could not be expanded.", operation, entry.name.c_str()), 0);
        return 0;
    }
    if (!IsEntryFile(operation, entry, declared, crc))
        return 0;
    // The payload spans the resource itself. Nothing from the test is kept.
    payload.bytes = container;
    payload.form = EntryPayload::Form::Streamed;
    return 1;
}

}  // namespace

int LoadEntryPayload(const char* operation, int slot, std::uint32_t id, const package::FileEntry& entry,
                     EntryPayload& payload) {
    // The payload is cleared first, so a failure in TakeFrame or TestStreamed also leaves it
    // empty.
    payload.Clear();
    auto update = FindAndLoadRes(static_cast<int>(id), RES_UPDATE);
    if (!update) {
        LogLine(Format("Failed to load update resource %d.", slot), 0);
        return 0;
    }
    // A frame is recognised before the entry's action is looked at, so a frame takes this path for
    // a patch as well.
    if (package::IsZstdFrame(*update))
        return TakeFrame(operation, *update, entry, payload);
    if (!HeldWhole(*update, entry))
        return TestStreamed(operation, *update, entry, payload);
    // The expansion goes straight into payload.expanded, and bytes is then set to span it.
    std::vector<std::uint8_t>& block = payload.expanded;
    if (!ExpandPayload(update, block, nullptr, package::PayloadLimit(entry))) {
        LogLine(Format("%s: %s could not be expanded.", operation, entry.name.c_str()), 0);
        return 0;
    }
    payload.bytes = block;
    // A non-replace payload, such as a patch's block list, is not the file itself. It therefore
    // gets no size or checksum check here.
    if (entry.action != package::ACTION_REPLACE)
        return 1;
    if (!IsEntryFile(operation, entry, block.size(), ChecksumBytes(block.data(), block.size()))) {
        payload.Clear();
        return 0;
    }
    return 1;
}

int WriteStreamedPayload(const char* operation, const package::FileEntry& entry, const EntryPayload& payload,
                         platform::File& out, base::Progress& progress, std::string* problem, std::uint32_t* written) {
    // Pointing an absent `written` at a local lets every path store into it.
    std::uint32_t none = 0;
    if (!written)
        written = &none;
    *written = 0;
    std::uint32_t declared = 0, crc = 0;
    const std::uint32_t limit = package::PayloadLimit(entry);
    const package::ExpandStatus status =
        package::StreamContainer(payload.bytes, &out, progress, &declared, &crc, limit);
    // A write failure is reported through *problem alone. It does not reach ExpandFailed, which
    // would log it as well.
    if (status == package::ExpandStatus::WriteFailed) {
        *problem = Format("%s: failed to write the output (%ld).", operation,
                          static_cast<long>(platform::GetLastError()));
        return 0;
    }
    if (status != package::ExpandStatus::Ok) {
        (void)ExpandFailed(status, payload.bytes, declared, limit);
        *problem = Format("%s: %s could not be expanded.", operation, entry.name.c_str());
        return 0;
    }
    // The same checks as TestStreamed, repeated on this second expansion, catch a payload that
    // differs from the one tested.
    if (!IsEntryFile(operation, entry, declared, crc)) {
        *problem = Format("%s: %s is no longer the file its payload was tested to be.", operation,
                          entry.name.c_str());
        return 0;
    }
    *written = crc;
    return 1;
}
