// The package as the installer reads it: resource lookups and payload
// expansion, each logged as the upgrade log shows them.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/progress.h"
#include "package/records.h"
#include "package/resources.h"
#include "platform/files.h"

// The bytes of the resource of that kind and id (id ignored for VERSION),
// or nullopt; size, when asked, receives the size (0 when absent). Every
// lookup is logged with the type name, id and result.
std::optional<ResourceBytes> FindAndLoadRes(int id, int kind, std::uint32_t* size = nullptr);

// Expands a container into block (package/payload.h), refusing one that
// declares more than `limit` bytes. *size, when asked, receives the declared
// size. 1 on success. 0 when there are no bytes (nothing logged); otherwise
// 0 with the reason logged, and "Failed to decompress buffer." for a stream
// that is bad, holds more than it declares or declares more than it can.
[[nodiscard]] int ExpandPayload(const std::optional<ResourceBytes>& resource, std::vector<std::uint8_t>& block,
                                std::uint32_t* size = nullptr,
                                std::uint32_t limit = std::numeric_limits<std::uint32_t>::max());

// Whether crc is the checksum of the entry's new file; a record's 0 or
// 0xFFFFFFFF accepts any content.
bool IsNewChecksum(const package::FileEntry& entry, std::uint32_t crc);

// The payload of one FILEENTRY as the file pass takes it.
struct EntryPayload {
    enum class Form {
        Held,      // expanded holds the container's content
        Frame,     // a zstd frame (package/zstd_frame.h)
        Streamed,  // a replace entry's container too large to hold
    };
    std::vector<std::uint8_t> expanded;  // a held container's content
    // expanded; or a frame or a streamed container where it lies in the
    // package: both are expanded as they are written, never held whole.
    std::span<const std::uint8_t> bytes;
    Form form = Form::Held;
    bool IsFrame() const { return form == Form::Frame; }
    bool IsStreamed() const { return form == Form::Streamed; }
    void Clear() {
        expanded.clear();
        bytes = {};
        form = Form::Held;
    }
};

// The payload of one FILEENTRY (the UPDATE resource of the same id). A
// container is expanded no further than the entry allows
// (package::PayloadLimit); a whole file must then have exactly the entry's
// new size and, when the entry gives one, its new checksum. A replace
// entry's container that declares more than 16 MiB is not held: it is
// tested so by one expansion through a fixed buffer that keeps nothing
// (its stream must also give no fewer bytes than it declares), and comes
// back Streamed, to be written with WriteStreamedPayload. A zstd frame is
// only looked at: it must declare the entry's new size (its content is
// checked as it is written). 1 on success; 0 with the reason logged under
// `operation` (a missing resource as "Failed to load update resource %d."
// with `slot`; a container as ExpandPayload logs it), payload cleared.
[[nodiscard]] int LoadEntryPayload(const char* operation, int slot, std::uint32_t id,
                                   const package::FileEntry& entry, EntryPayload& payload);

// Writes a Streamed payload's file into out: the container expanded again
// through the fixed buffer, never past the entry's new size, its CRC-32
// taken on the way, so that a payload that changed since it was tested is
// caught here as well. The gauge moves as package/delta.h describes. 1 when
// out received the entry's new file whole; 0 with the reason in *problem
// (starting with `operation`; a stream fault is first logged as
// ExpandPayload logs it): what was written is then incomplete and must not
// be installed.
// *written, when given, receives the CRC-32 of what was written (0 for
// nothing).
[[nodiscard]] int WriteStreamedPayload(const char* operation, const package::FileEntry& entry,
                                       const EntryPayload& payload, platform::File& out, base::Progress& progress,
                                       std::string* problem, std::uint32_t* written = nullptr);
