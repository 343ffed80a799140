// Zip archives written for tests with minizip: any names (hostile ones
// included), Unix modes, and the bytes afterwards for damaging them.
#pragma once

#include <minizip/zip.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace testing_support {

struct ZipItem {
    std::string name;     // as stored; a NUL byte is written as '\x01' and patched in afterwards
    std::string content;  // ignored for a name ending in '/'
    unsigned mode = 0644; // Unix mode bits
    bool stored = false;  // no compression
};

// Writes the archive; names holding '\x01' get that byte replaced by NUL in
// the local and central headers, which minizip itself cannot write.
inline void WriteZip(const fs::path& path, const std::vector<ZipItem>& items) {
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const ZipItem& item : items) {
        zip_fileinfo info{};
        info.tmz_date = {0, 0, 12, 1, 0, 2024};
        const bool directory = !item.name.empty() && item.name.back() == '/';
        info.external_fa = ((directory ? 040755ul : 0100000ul | item.mode) << 16) | (directory ? 0x10 : 0);
        ASSERT_EQ(zipOpenNewFileInZip4_64(zip, item.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                          item.stored ? 0 : Z_DEFLATED, item.stored ? 0 : Z_DEFAULT_COMPRESSION, 0,
                                          -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, 3 << 8, 0, 0),
                  ZIP_OK);
        if (!directory && !item.content.empty()) {
            ASSERT_EQ(zipWriteInFileInZip(zip, item.content.data(), static_cast<unsigned>(item.content.size())), ZIP_OK);
        }
        ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
    std::string bytes = ReadFile(path);
    for (const ZipItem& item : items) {
        if (item.name.find('\x01') == std::string::npos)
            continue;
        std::string withNul = item.name;
        std::replace(withNul.begin(), withNul.end(), '\x01', '\0');
        for (std::size_t at = bytes.find(item.name); at != std::string::npos; at = bytes.find(item.name, at + 1))
            bytes.replace(at, item.name.size(), withNul);
    }
    WriteFile(path, bytes);
}

}  // namespace testing_support
