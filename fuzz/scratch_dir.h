// Where a fuzz target keeps the files it writes for each input: a RAM file
// system when the machine has one. On ext4 a file renamed over another, or
// truncated, has its data written out at once (auto_da_alloc), which held
// the ini target to a few hundred inputs a second even without fsync.
#pragma once

#include <filesystem>
#include <string>

inline std::string ScratchDir() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec))
        return "/dev/shm";
    return std::filesystem::temp_directory_path(ec).string();
}
