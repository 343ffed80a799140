#include "package/resources.h"

#include "log/format.h"
#include "log/upgrade_log.h"
#include "platform/resources.h"

const char* ResourceTypeName(int kind) {
    switch (kind) {
    case RES_VERSION: return "VERSION";
    case RES_FILEENTRY: return "FILEENTRY";
    case RES_UPDATE: return "UPDATE";
    case RES_LICENSEENTRY: return "LICENSEENTRY";
    case RES_UPDATE64ENTRY: return "UPDATE64ENTRY";
    case RES_UPDATECABENTRY: return "UPDATECABENTRY";
    case RES_TOOLENTRY: return "TOOLENTRY";
    case RES_MSPATCHENTRY: return "MSPATCHENTRY";
    default: return nullptr;
    }
}

std::optional<ResourceBytes> FindAndLoadRes(int id, int kind, std::uint32_t* size) {
    if (size)
        *size = 0;
    const char* type = ResourceTypeName(kind);
    if (!type)
        return std::nullopt;
    if (kind == RES_VERSION)
        id = 1;
    std::uint32_t handle = 0;
    auto bytes = platform::FindResource(type, static_cast<std::uint32_t>(id), &handle);
    LogLine(Format("FindAndLoadRes: Calling FindResource for %s at %d, returns 0x%x\n", type, id, handle), 0);
    if (kind == RES_LICENSEENTRY)
        LogLine(Format("FindAndLoadRes: Calling FindResourceA for %s at %d, returns 0x%x\n", type, id, handle), 0);
    if (!bytes)
        return std::nullopt;
    if (size)
        *size = static_cast<std::uint32_t>(bytes->size());
    return bytes;
}
