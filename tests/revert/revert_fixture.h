// A small installation for the revert tests: a program directory (the
// working directory) and two data directories, the patch record file
// written as text, backups placed by the test.
#pragma once

#include <gmock/gmock.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "base/format.h"
#include "package/checksum.h"
#include "tests/support/package_fixture.h"

namespace testing_support {

// kHotfix is the default installed release and kBase the usual target; both belong to fixpack FP9.
inline const std::string kHotfix = "Release 11.0.1FP9 HF17|December 18, 2024";  // Release1101FP9HF17
inline const std::string kBase = "Release 11.0.1FP9|June 03, 2024";            // Release1101FP9

// Formats a checksum the way record entries hold it: %#lx gives hex with a 0x prefix, e.g. 255
// becomes 0xff, and zero prints as plain 0.
inline std::string Crc(const std::string& content) {
    return Format("%#lx", static_cast<unsigned long>(ChecksumBytes(content.data(), content.size())));
}

// One entry of a release section; an empty backup leaves BackupName out.
struct RecordEntry {
    std::string file, checksum, backup;
};

// Builds one patch record section: the label quoted in brackets, then keys numbered from 001, so
// two entries give File001/Checksum001 and File002/Checksum002, with CRLF line ends.
inline std::string ReleaseSection(const std::string& label, std::initializer_list<RecordEntry> entries) {
    std::string text = "[\"" + label + "\"]\r\n";
    int k = 0;
    for (const RecordEntry& e : entries) {
        ++k;
        text += Format("File%03d=%s\r\nChecksum%03d=%s\r\n", k, e.file.c_str(), k, e.checksum.c_str());
        if (!e.backup.empty())
            text += Format("BackupName%03d=%s\r\n", k, e.backup.c_str());
    }
    return text;
}

// Builds a section of quoted labels keyed Label001, Label002 and on, numbered in the order given.
inline std::string LabelList(const std::string& section, std::initializer_list<std::string> labels) {
    std::string text = "[" + section + "]\r\n";
    int k = 0;
    for (const std::string& label : labels)
        text += Format("Label%03d=\"%s\"\r\n", ++k, label.c_str());
    return text;
}

// SetUp puts the strings and the three-entry file table into the package before Open, then points
// gState at prog_ and the two data directories.
class RevertFixture : public PackageFixture {
protected:
    // Base contents the fixes list knows, by file.
    static inline const std::string kVvelorBase = "vvelor base release";
    static inline const std::string kOtherBase = "other base release";

    void SetUp() override {
        PackageFixture::SetUp();
        AddStrings();
        package::FileTableEntry vvelor, other, sub;
        vvelor.name = "vvelor.dll";
        vvelor.baseChecksum = ChecksumBytes(kVvelorBase.data(), kVvelorBase.size());
        vvelor.resourceId = 10;
        other.name = "other.dll";
        other.baseChecksum = ChecksumBytes(kOtherBase.data(), kOtherBase.size());
        other.resourceId = 11;
        sub = vvelor;
        sub.name = "SUB\\vvelor.dll";
        AddVersion({vvelor, other, sub});
        Open();
        gState.gpStrings[STRR_STRINGS_FILE] = "vstrings.dll";
        gState.programDir = prog_.string();
        gState.gpVelorData = {data1_.string(), data2_.string()};
        gState.giPartitions = 2;
        gState.patchRecordName = "PATCH.INI";
        // Defaults a test may override: a hotfix package, mode 2 and kHotfix installed.
        gState.packageKind = 1;
        gState.mode = 2;
        gState.installedRelease = kHotfix;
        gState.startDir = dir_.str();
        platform::ResetHeadlessAnswers();
    }

    void WriteRecord(const std::string& text) { WriteFile(prog_ / "PATCH.INI", text); }

    // A carried release-string tool that records its arguments.
    void UseRecordingStringsTool() {
        // The tool is a shell script that overwrites stamped.txt with one argument per line, which
        // Stamped() reads back.
        const fs::path tool = dir_ / "tools" / "UpdateVersion.exe";
        WriteFile(tool, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir_ / "stamped.txt").string() + "\"\n");
        // owner_all is what makes the script executable.
        fs::permissions(tool, fs::perms::owner_all);
        gState.updateVersionPath = tool.string();
    }
    std::string Stamped() const { return ReadFile(dir_ / "stamped.txt"); }

    static fs::path Made(const fs::path& dir) {
        fs::create_directories(dir);
        return dir;
    }

    // Members initialise in declaration order, so all three directories exist before cwd_ makes
    // prog_ the working directory.
    fs::path prog_ = Made(dir_ / "PROG");
    fs::path data1_ = Made(dir_ / "DATA1");
    fs::path data2_ = Made(dir_ / "DATA2");
    ScopedCwd cwd_{prog_};
};

}  // namespace testing_support
