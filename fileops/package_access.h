// The package as the installer reads it: resource lookups and payload
// expansion, each logged as the upgrade log shows them.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "package/records.h"
#include "package/resources.h"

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

// The payload of one FILEENTRY as UpgradeFile takes it.
struct EntryPayload {
    std::vector<std::uint8_t> expanded;  // a container's content
    // expanded, or a zstd frame (package/zstd_frame.h) where it lies in
    // the package: it is expanded as it is written, never held whole.
    std::span<const std::uint8_t> bytes;
    bool IsFrame() const { return expanded.empty() && !bytes.empty(); }
    void Clear() {
        expanded.clear();
        bytes = {};
    }
};

// The payload of one FILEENTRY (the UPDATE resource of the same id). A
// container is expanded no further than the entry allows
// (package::PayloadLimit); a whole file must then have exactly the entry's
// new size and, when the entry gives one, its new checksum. A zstd frame
// is only looked at: it must declare the entry's new size (its content is
// checked as it is written). 1 on success; 0 with the reason logged under
// `operation` (a missing resource as "Failed to load update resource %d."
// with `slot`), payload cleared.
[[nodiscard]] int LoadEntryPayload(const char* operation, int slot, std::uint32_t id,
                                   const package::FileEntry& entry, EntryPayload& payload);
