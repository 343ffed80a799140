// In-process packages: resources written with mkfix's writers and opened as
// the resource source, message boxes recorded instead of printed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/upgrade_log.h"
#include "package/checksum.h"
#include "package/records.h"
#include "platform/msgbox.h"
#include "platform/resources.h"
#include "startup/string_table.h"
#include "state/installer_state.h"
#include "tests/support/test_support.h"
#include "tools/mkfix/implode.h"
#include "tools/mkfix/records_writer.h"
#include "tools/mkfix/resource_writer.h"
#include "tools/mkfix/string_table.h"

namespace testing_support {

// A file just over the 16 MiB above which the installer no longer holds a
// replace entry's container but expands it as the file is written. A
// random stretch repeated within the stream's 4 KiB window, then a random
// tail, so that its container stays small. Made once.
struct LargeFile {
    std::vector<std::uint8_t> content, container;
    std::uint32_t Size() const { return static_cast<std::uint32_t>(content.size()); }
    std::uint32_t Checksum() const { return ChecksumBytes(content.data(), content.size()); }
    std::string Text() const { return {content.begin(), content.end()}; }
};

inline const LargeFile& LargeReplaceFile() {
    static const LargeFile file = [] {
        LargeFile f;
        const std::vector<std::uint8_t> stretch = RandomBytes(3000, 17), tail = RandomBytes(5000, 18);
        while (f.content.size() < (16u << 20))
            f.content.insert(f.content.end(), stretch.begin(), stretch.end());
        f.content.insert(f.content.end(), tail.begin(), tail.end());
        f.container = mkfix::MakeContainer(f.content);
        return f;
    }();
    return file;
}

// The container with another size word.
inline std::vector<std::uint8_t> Declaring(std::vector<std::uint8_t> container, std::uint32_t size) {
    for (int i = 0; i < 4; ++i)
        container[i] = static_cast<std::uint8_t>(size >> (8 * i));
    return container;
}

struct Box {
    std::string text, caption;
    unsigned type;
};

class PackageFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ResetInstallerState();
        platform::SetMessageBoxRenderer([this](std::string_view text, std::string_view caption, unsigned type) {
            boxes_.push_back({std::string(text), std::string(caption), type});
            return platform::IDOK;
        });
        fs::create_directories(dir_ / "tmp");
    }
    void TearDown() override {
        platform::SetMessageBoxRenderer(nullptr);
        platform::CloseResources();
        ResetInstallerState();
    }

    // The string table every package carries.
    void AddStrings() {
        for (int id = 0; id < STRR_COUNT; ++id)
            resources_.push_back({"STRING", static_cast<std::uint32_t>(id), Bytes("string " + std::to_string(id))});
    }

    void AddVersion(std::vector<package::FileTableEntry> files, std::uint32_t kind = package::KIND_HOTFIX) {
        package::VersionHeader h;
        h.baseLabel = "Release 1|Jan 01, 2024";
        h.newLabel = "Release 2|Feb 02, 2024";
        h.fileCount = h.fileCountKind = static_cast<std::uint32_t>(files.size());
        h.packageKind = kind;
        std::string error;
        auto record = mkfix::WriteVersionRecord(h, {}, files, &error);
        ASSERT_TRUE(record) << error;
        resources_.push_back({"VERSION", 1, *record});
    }

    void AddFile(std::uint32_t id, const std::string& name, const std::vector<std::uint8_t>& content) {
        package::FileEntry e;
        e.name = name;
        e.action = package::ACTION_REPLACE;
        e.dirKind = package::DIR_PROGRAM;
        e.newSize = static_cast<std::uint32_t>(content.size());
        e.newChecksum = ChecksumBytes(content.data(), content.size());
        std::string error;
        auto record = mkfix::WriteFileEntry(e, &error);
        ASSERT_TRUE(record) << error;
        resources_.push_back({"FILEENTRY", id, *record});
        resources_.push_back({"UPDATE", id, mkfix::MakeContainer(content)});
    }

    // Writes the package and makes it the resource source, with the log open.
    void Open() {
        std::string error;
        std::string stub = "stub";
        std::string path = (dir_ / "package").string();
        ASSERT_TRUE(mkfix::WritePackage(path, std::span(reinterpret_cast<const std::uint8_t*>(stub.data()), stub.size()),
                                        resources_, &error))
            << error;
        ASSERT_TRUE(platform::OpenResourceFile(path));
        LoadStringTable();
        OpenUpgradeLog();
    }

    std::string Log() const { return ReadFile(dir_ / "tmp" / "UPGRADE.LOG"); }

    static std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

    TempDir dir_;
    ScopedEnv temp_{"TEMP", (dir_ / "tmp").string()};
    std::vector<mkfix::Resource> resources_;
    std::vector<Box> boxes_;
};

}  // namespace testing_support
