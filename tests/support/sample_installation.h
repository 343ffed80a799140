// A sample installation of the product and packages for it, built with
// mkfix from release trees, for the engine's tests and whole runs.
//
// Drive C: is a temporary directory (UPVELOR_DRIVE_C) holding
//   C:\MIRAL\CORVAN            program directory (vstrings.dll at the base release)
//   C:\MIRAL\DATA1, DATA2      two data directories, each with VELOR.INI
//   C:\WINDOWS\SYSTEM32        system directory
// and the registry file (UPVELOR_REGISTRY) names them. A release is a map
// from "program/<name>", "data/<name>" or "system/<name>" to the file's
// content; Install() writes one into the directories (data files into
// every data directory), and Package() builds a package from two releases.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "log/upgrade_log.h"
#include "package/labels.h"
#include "platform/files.h"
#include "platform/msgbox.h"
#include "platform/resources.h"
#include "startup/string_table.h"
#include "state/installer_state.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_contents.h"
#include "tools/mkfix/mkfix.h"
#include "tools/mkfix/pe_writer.h"

namespace testing_support {

using Release = std::map<std::string, std::string>;  // "program/NAME" -> content

inline constexpr const char* kBaseLabel = "Release 11.0.1FP9|June 03, 2024";
inline constexpr const char* kHotfixLabel = "Release 11.0.1FP9 HF17|December 18, 2024";
inline constexpr const char* kFixpackLabel = "Release 11.0.1FP10|March 10, 2025";

// The release-strings library stamped with a label.
inline std::string StringsDll(const std::string& label, std::array<std::uint16_t, 4> version = {11, 0, 1, 9}) {
    mkfix::VersionDllSpec layout;
    layout.fileVersion = layout.productVersion = version;
    layout.release = label;
    std::vector<std::uint8_t> bytes = mkfix::WriteVersionDll(layout);
    return std::string(bytes.begin(), bytes.end());
}

inline std::string RandomText(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes = RandomBytes(n, seed);
    return std::string(bytes.begin(), bytes.end());
}

// The base release of the sample installation.
inline Release BaseRelease() {
    return {
        {"program/vstrings.dll", StringsDll(kBaseLabel)},
        {"program/vvelor.dll", RandomText(300000, 1)},
        {"program/vweb.exe", RandomText(20000, 2)},
        {"program/nvelor.sys", RandomText(4000, 3)},
        {"program/sub\\readme.txt", "release notes, base\n"},
        {"program/license\\notices.txt", "notices of the base release\n"},
        {"data/forms\\mail.ntf", "old form\n"},
        {"system/vsys.dll", RandomText(8000, 4)},
    };
}

// One file of a package: its name, directory kind and action as the
// manifest spells them.
struct PackageFile {
    std::string name, dir, action;
    std::string payload = {};  // the manifest's "payload" kind; empty: the builder's choice
};

// An entry whose payload mkfix builds from trees (a zip, a cabinet or a
// tree diff); trees as tree_contents.h writes them.
struct PackageComponent {
    std::string name, dir, kind;  // kind: hts, dojo, osgi, ckeditor or jvm
    TreeContents tree, base;      // base: the installed runtime, for jvm
};

struct PackageSpec {
    std::string kind = "hotfix";  // plain, hotfix or fixpack
    std::string baseLabel = kBaseLabel, newLabel = kHotfixLabel;
    Release base, next;
    std::vector<PackageFile> files;
    std::map<int, std::string> strings;  // string-table overrides
    // A licence text and carried tools ("cabarc", "PatchTool", ... -> bytes),
    // which a whole run of the package writes out at start-up.
    std::string licence;
    std::map<std::string, std::string> tools;
    std::vector<std::pair<std::string, Release>> releases;  // further releases: label, tree
    std::vector<PackageComponent> components;               // entries after `files`
    // Run on the base and new trees once their files are written: what a
    // tree holds besides bytes (modes, links).
    std::function<void(const fs::path& base, const fs::path& next)> trees;
};

// The hotfix of the sample: a patched library, a replaced text, a removed
// driver, a replaced form in both data directories and a replaced system
// library.
inline PackageSpec SampleHotfix() {
    PackageSpec pkg;
    pkg.base = BaseRelease();
    pkg.next = pkg.base;
    std::string& dll = pkg.next["program/vvelor.dll"];
    dll.replace(1000, 4, "HF17");
    dll.insert(150000, std::string(1100, 'i'));
    pkg.next["program/sub\\readme.txt"] = "release notes, hotfix 17\n";
    pkg.next.erase("program/nvelor.sys");
    pkg.next["data/forms\\mail.ntf"] = "new form of hotfix 17\n";
    pkg.next["system/vsys.dll"] = RandomText(9000, 40);
    pkg.files = {
        {"vvelor.dll", "program", "patch"},     {"sub\\readme.txt", "program", "replace"},
        {"nvelor.sys", "program", "remove"},    {"forms\\mail.ntf", "data", "replace"},
        {"vsys.dll", "system", "replace"},
    };
    return pkg;
}

class SampleInstallation {
public:
    SampleInstallation() {
        fs::create_directories(root_ / "C" / "MIRAL" / "CORVAN");
        for (const char* d : {"DATA1", "DATA2"})
            fs::create_directories(root_ / "C" / "MIRAL" / d);
        fs::create_directories(root_ / "C" / "WINDOWS" / "SYSTEM32");
        fs::create_directories(root_ / "tmp");
        fs::create_directories(root_ / "start");
        fs::create_directories(root_ / "tools");
        WriteFile(root_ / "registry.reg",
                  "Windows Registry Editor Version 5.00\r\n\r\n"
                  "[HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan]\r\n\"Path\"=\"C:\\\\Miral\\\\Corvan\"\r\n\r\n"
                  "[HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan\\Partition1]\r\n\"DataPath\"=\"C:\\\\Miral\\\\Data1\"\r\n\r\n"
                  "[HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan\\Partition2]\r\n\"DataPath\"=\"C:\\\\Miral\\\\Data2\"\r\n");
    }

    // Writes a release into the directories, and VELOR.INI into each data
    // directory.
    void Install(const Release& release) {
        for (const auto& [key, content] : release)
            for (const fs::path& path : HostPaths(key))
                WriteFile(path, content);
        for (const char* d : {"DATA1", "DATA2"})
            WriteFile(root_ / "C" / "MIRAL" / d / "VELOR.INI",
                      std::string("[Velor]\r\nDirectory=C:\\MIRAL\\") + d + "\r\n");
    }

    // Every file under drive C: by path relative to it, with its content.
    std::map<std::string, std::string> Files() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(root_ / "C"))
            if (entry.is_regular_file())
                files[entry.path().lexically_relative(root_ / "C").string()] = ReadFile(entry.path());
        return files;
    }

    // Builds a package with mkfix; its host path.
    std::string Package(const PackageSpec& pkg, const std::string& name = "package") {
        fs::path dir = root_ / ("src-" + name);
        WriteTree(dir / "base", pkg.base);
        WriteTree(dir / "new", pkg.next);
        if (pkg.trees)
            pkg.trees(dir / "base", dir / "new");
        std::string files, strings;
        for (const PackageFile& f : pkg.files)
            files += (files.empty() ? "" : ",") + std::string("{\"name\": \"") + JsonEscape(f.name) +
                     "\", \"dir\": \"" + f.dir + "\", \"action\": \"" + f.action + "\"" +
                     (f.payload.empty() ? std::string() : ", \"payload\": \"" + f.payload + "\"") + "}";
        for (const auto& [id, text] : pkg.strings)
            strings += (strings.empty() ? "" : ",") + std::string("\"") + std::to_string(id) + "\": \"" +
                       JsonEscape(text) + "\"";
        for (std::size_t c = 0; c < pkg.components.size(); ++c) {
            const PackageComponent& comp = pkg.components[c];
            const std::string tree = "component" + std::to_string(c), base = tree + "-base";
            WriteContents(dir / tree, comp.tree);
            WriteContents(dir / base, comp.base);
            files += (files.empty() ? "" : ",") + std::string("{\"name\": \"") + JsonEscape(comp.name) +
                     "\", \"dir\": \"" + comp.dir + "\", \"action\": \"replace\", \"component\": {\"kind\": \"" +
                     comp.kind + "\", \"tree\": \"" + tree + "\"" +
                     (comp.kind == "jvm" ? ", \"base\": \"" + base + "\"" : std::string()) + "}}";
        }
        std::string releases;
        for (std::size_t r = 0; r < pkg.releases.size(); ++r) {
            const std::string tree = "release" + std::to_string(r);
            WriteTree(dir / tree, pkg.releases[r].second);
            releases += (releases.empty() ? "" : ",") + std::string("{\"label\": \"") +
                        JsonEscape(pkg.releases[r].first) + "\", \"tree\": \"" + tree + "\"}";
        }
        WriteFile(dir / "manifest.json", "{\"kind\": \"" + pkg.kind + "\", \"base\": {\"label\": \"" +
                                             JsonEscape(pkg.baseLabel) + "\", \"tree\": \"base\"}, \"new\": {\"label\": \"" +
                                             JsonEscape(pkg.newLabel) + "\", \"tree\": \"new\"}, \"files\": [" + files +
                                             "], \"strings\": {" + strings + "}, \"releases\": [" + releases + "]" +
                                             CarriedItems(dir, pkg) + "}");
        std::string out = (root_ / (name + ".bin")).string();
        std::string message;
        int status = mkfix::BuildPackage((dir / "manifest.json").string(), out, UPVELOR_STUB, &message);
        EXPECT_EQ(status, mkfix::kExitOk) << message;
        return out;
    }

    // Makes the package the resource source of this process, with its
    // string table, and opens the log in the temporary directory.
    void Open(const std::string& package) {
        platform::CloseResources();
        ASSERT_TRUE(platform::OpenResourceFile(package));
        ASSERT_EQ(LoadStringTable(), 1);
        gState.patchRecordName = GetString(STRR_HOTFIX) == "CWA" ? "CWA.INI" : "PATCH.INI";
        if (!gState.logFile) {
            ASSERT_EQ(OpenUpgradeLog(), 1);
        }
    }

    // The state identification leaves for the engine, and the program
    // directory as the working directory. The carried release-string tool
    // is a copy of the build's (the driver deletes the carried tools).
    void PrepareRun(int mode, int packageKind, const std::string& installedRelease, const std::string& backupDir) {
        gState.mode = mode;
        gState.packageKind = packageKind;
        gState.programDir = "C:\\MIRAL\\CORVAN";
        gState.gpVelorData = {"C:\\MIRAL\\DATA1", "C:\\MIRAL\\DATA2"};
        gState.giPartitions = 2;
        gState.dataDirValid = {1, 1};
        gState.systemDir = "C:\\WINDOWS\\SYSTEM32";
        gState.startDir = (root_ / "start").string();
        gState.tempDir = (root_ / "tmp").string();
        gState.installedRelease = installedRelease;
        gState.backupDir = backupDir;
        fs::copy_file(UPDATEVERSION_EXE, root_ / "tools" / "UpdateVersion.exe", fs::copy_options::overwrite_existing);
        gState.updateVersionPath = (root_ / "tools" / "UpdateVersion.exe").string();
        ASSERT_TRUE(platform::SetCurrentDirectory(gState.programDir));
    }

    // The release text the carried tool reads from vstrings.dll.
    std::string InstalledReleaseText() const {
        return ReadFile(root_ / "C" / "MIRAL" / "CORVAN" / "currver.txt");
    }

    fs::path Program() const { return root_ / "C" / "MIRAL" / "CORVAN"; }
    fs::path Data(int i) const { return root_ / "C" / "MIRAL" / (i == 1 ? "DATA1" : "DATA2"); }
    fs::path System() const { return root_ / "C" / "WINDOWS" / "SYSTEM32"; }
    const fs::path& Root() const { return root_.path(); }
    std::string LogText() const { return ReadFile(root_ / "tmp" / "UPGRADE.LOG"); }

    // Host paths of a release key: a data file lies in both data directories.
    std::vector<fs::path> HostPaths(const std::string& key) const {
        std::size_t slash = key.find('/');
        std::string kind = key.substr(0, slash);
        std::string name = key.substr(slash + 1);
        std::replace(name.begin(), name.end(), '\\', '/');
        if (kind == "data")
            return {Data(1) / name, Data(2) / name};
        if (kind == "system")
            return {System() / name};
        return {Program() / name};
    }

private:
    // The manifest's "license" and "tools" members, their files written
    // beside it.
    static std::string CarriedItems(const fs::path& dir, const PackageSpec& pkg) {
        std::string out;
        if (!pkg.licence.empty()) {
            WriteFile(dir / "license.txt", pkg.licence);
            out += ", \"license\": \"license.txt\"";
        }
        std::string tools;
        for (const auto& [key, content] : pkg.tools) {
            WriteFile(dir / ("tool-" + key), content);
            tools += (tools.empty() ? "" : ",") + std::string("\"") + key + "\": \"tool-" + key + "\"";
        }
        if (!tools.empty())
            out += ", \"tools\": {" + tools + "}";
        return out;
    }
    // mkfix trees hold every directory kind's files at their names.
    static void WriteTree(const fs::path& dir, const Release& release) {
        fs::create_directories(dir);
        for (const auto& [key, content] : release) {
            std::string name = key.substr(key.find('/') + 1);
            std::replace(name.begin(), name.end(), '\\', '/');
            WriteFile(dir / name, content);
        }
    }
    static std::string JsonEscape(const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        return out;
    }

    TempDir root_;
    ScopedEnv drive_{"UPVELOR_DRIVE_C", (root_ / "C").string()};
    ScopedEnv registry_{"UPVELOR_REGISTRY", (root_ / "registry.reg").string()};
    ScopedEnv temp_{"TEMP", (root_ / "tmp").string()};
};

}  // namespace testing_support
