// A temporary installation for the engine's passes: program directory (the
// working directory), data directories and a system directory, with an
// in-process package whose entries the tests add.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "package/checksum.h"
#include "package/records.h"
#include "platform/msgbox.h"
#include "state/run_view.h"
#include "tests/support/package_fixture.h"
#include "tools/mkfix/delta_builder.h"
#include "tools/mkfix/implode.h"
#include "tools/mkfix/records_writer.h"

namespace testing_support {

// The file's content, or nullopt when there is no file.
inline std::optional<std::string> ReadIfFile(const fs::path& path) {
    if (!fs::is_regular_file(path))
        return std::nullopt;
    return ReadFile(path);
}

struct RecordedProgress final : base::Progress {
    void SetRange(std::uint32_t range) override { calls.push_back({'r', range}); }
    void SetPos(std::uint32_t pos) override { calls.push_back({'p', pos}); }
    std::vector<std::pair<char, std::uint32_t>> calls;
};

// What the engine showed, a line a call: "status TEXT", "hide status",
// "gauge file on", "label total off", "file TEXT". Questions go on to the
// message boxes (the fixture's renderer records and answers them).
struct RecordedView final : RunView {
    void ShowStatus(std::string_view text) override { shown.push_back("status " + std::string(text)); }
    void HideStatus() override { shown.push_back("hide status"); }
    void ShowGauge(Gauge gauge, bool show) override { shown.push_back("gauge " + Describe(gauge, show)); }
    void ShowGaugeLabel(Gauge gauge, bool show) override { shown.push_back("label " + Describe(gauge, show)); }
    void ShowCurrentFile(std::string_view text) override { shown.push_back("file " + std::string(text)); }
    int Ask(std::string_view text, std::string_view caption, unsigned type) override {
        return platform::MessageBox(nullptr, text, caption, type);
    }
    static std::string Describe(Gauge gauge, bool show) {
        return std::string(gauge == Gauge::File ? "file" : "total") + (show ? " on" : " off");
    }
    std::vector<std::string> shown;
};

class InstallationFixture : public PackageFixture {
protected:
    void TearDown() override {
        SetRunView(nullptr);
        PackageFixture::TearDown();
    }
    void SetUp() override {
        PackageFixture::SetUp();
        for (const char* d : {"prog", "data1", "data2", "data3", "sys"})
            fs::create_directories(dir_ / d);
        gState.programDir = (dir_ / "prog").string();
        gState.gpVelorData = {(dir_ / "data1").string(), (dir_ / "data2").string()};
        gState.giPartitions = 2;
        gState.dataDirValid = {1, 1};
        gState.systemDir = (dir_ / "sys").string();
        gState.backupDir = "Release2";
        gState.mode = 1;
        gState.packageKind = package::KIND_HOTFIX;
        gState.fileProgress = &fileProgress_;
        gState.totalProgress = &totalProgress_;
        view_.shown.clear();
        SetRunView(&view_);
    }

    // Writes the package (with the string table) and enters the program directory.
    void OpenPackage() {
        AddStrings();
        Open();
        cwd_ = std::make_unique<ScopedCwd>(dir_ / "prog");
    }

    // A fresh installation and package for the next row of a table.
    void ResetInstallation() {
        cwd_.reset();
        resources_.clear();
        boxes_.clear();
        for (const char* d : {"prog", "data1", "data2", "data3", "sys"})
            fs::remove_all(dir_ / d);
        TearDown();
        SetUp();
    }

    static package::FileEntry Entry(const std::string& name, std::uint32_t action,
                                    std::uint32_t dirKind = package::DIR_PROGRAM) {
        package::FileEntry e;
        e.name = name;
        e.action = action;
        e.dirKind = dirKind;
        return e;
    }

    // An entry with its payload as given (uncompressed).
    void AddEntry(std::uint32_t id, const package::FileEntry& e, const std::vector<std::uint8_t>& payload) {
        ASSERT_NO_FATAL_FAILURE(AddRecord(id, e));
        if (e.action != package::ACTION_NOPAYLOAD)
            resources_.push_back({"UPDATE", id, mkfix::MakeContainer(payload)});
    }

    // The FILEENTRY resource of an entry.
    void AddRecord(std::uint32_t id, const package::FileEntry& e) {
        std::string error;
        auto record = mkfix::WriteFileEntry(e, &error);
        ASSERT_TRUE(record) << error;
        resources_.push_back({"FILEENTRY", id, *record});
    }

    package::FileEntry Replace(const std::string& name, const std::string& content,
                               std::uint32_t dirKind = package::DIR_PROGRAM, std::uint32_t newTime = 1'000'000'000) {
        package::FileEntry e = Entry(name, package::ACTION_REPLACE, dirKind);
        e.newSize = static_cast<std::uint32_t>(content.size());
        e.newChecksum = ChecksumBytes(content.data(), content.size());
        e.newTime = newTime;
        return e;
    }

    // A patch entry from base to next; *payload receives the block list.
    package::FileEntry Patch(const std::string& name, const std::string& base, const std::string& next,
                             std::vector<std::uint8_t>* payload) {
        std::string error;
        auto delta = mkfix::BuildDelta(Bytes(base), Bytes(next), &error);
        EXPECT_TRUE(delta) << error;
        package::FileEntry e = Entry(name, package::ACTION_PATCH);
        e.baseSize = static_cast<std::uint32_t>(base.size());
        e.newSize = static_cast<std::uint32_t>(next.size());
        e.baseChecksum = ChecksumBytes(base.data(), base.size());
        e.newChecksum = ChecksumBytes(next.data(), next.size());
        e.baseTime = 900'000'000;
        e.newTime = 1'000'000'000;
        e.blockCount = delta ? delta->blockCount : 0;
        if (delta)
            *payload = delta->payload;
        return e;
    }

    // A patch entry from base to next carried as a zstd delta; *frame
    // receives the frame, which goes into the package as it is (AddFrame).
    package::FileEntry ZstdPatch(const std::string& name, const std::string& base, const std::string& next,
                                 std::vector<std::uint8_t>* frame) {
        std::string error;
        auto built = mkfix::BuildZstdDelta(Bytes(base), Bytes(next), &error);
        EXPECT_TRUE(built) << error;
        std::vector<std::uint8_t> ignored;
        package::FileEntry e = Patch(name, base, next, &ignored);
        e.blockCount = 0;
        if (built)
            *frame = *built;
        return e;
    }

    // An entry whose UPDATE resource is the bytes given, not a container.
    void AddFrame(std::uint32_t id, const package::FileEntry& e, const std::vector<std::uint8_t>& frame) {
        ASSERT_NO_FATAL_FAILURE(AddRecord(id, e));
        resources_.push_back({"UPDATE", id, frame});
    }

    fs::path Prog(const std::string& rel = "") const { return rel.empty() ? dir_ / "prog" : dir_ / "prog" / rel; }

    static std::optional<std::string> Content(const fs::path& path) { return ReadIfFile(path); }

    static long ModificationTime(const fs::path& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_mtime) : -1;
    }

    static unsigned Permissions(const fs::path& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    RecordedProgress fileProgress_, totalProgress_;
    RecordedView view_;
    std::unique_ptr<ScopedCwd> cwd_;
};

}  // namespace testing_support
