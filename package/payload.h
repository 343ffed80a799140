// The payload container: a 4-byte little-endian uncompressed size, then a
// DCL implode stream (explode.h).
#pragma once

#include <cstdint>
#include <vector>

#include "package/resources.h"

// Expands a container into block, which receives exactly the declared size
// (zero-filled where the stream gives fewer bytes). *size, when asked,
// receives the declared size.
// 1 on success. 0 when there are no bytes (nothing logged), when the
// container is shorter than its size word, when the declared size is more
// than any stream of this length can expand to, when the block cannot be
// allocated, when the stream is bad ("Failed to decompress buffer.") and
// when it holds more than the declared size.
int ExpandPayload(const std::optional<ResourceBytes>& resource, std::vector<std::uint8_t>& block,
                  std::uint32_t* size = nullptr);
