// The package's resources by kind number.
#pragma once

#include <cstdint>
#include <span>

enum : int {
    RES_VERSION = 1,         // release record, id always 1
    RES_FILEENTRY = 2,       // file descriptor of payload file n
    RES_UPDATE = 3,          // content of payload file n (container)
    RES_LICENSEENTRY = 5,    // licence text (container)
    RES_UPDATE64ENTRY = 6,   // UpdateVersion.exe (container)
    RES_UPDATECABENTRY = 7,  // cabarc.exe (container)
    RES_TOOLENTRY = 8,       // PatchTool.jar (plain zip)
    RES_MSPATCHENTRY = 10,   // vcredist_x64.EXE (container), optional
    RES_FILEMETA = 11,       // mode or link target of payload file n (records.h), optional
};

using ResourceBytes = std::span<const std::uint8_t>;

// The type name of a kind number, or nullptr for a kind that finds nothing.
const char* ResourceTypeName(int kind);
