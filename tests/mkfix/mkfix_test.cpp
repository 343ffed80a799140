/*
 * Exercises mkfix's package builder end to end. Each test uses the Mkfix fixture to write base and
 * new trees, plus optional older release trees and tools, into a temporary directory. It then
 * writes a manifest and calls BuildPackage, or runs the built executable, to write a package after
 * a stub. Passing builds are read back with the installer's own readers: ReadResources,
 * ParseVersionRecord, ParseFileEntry, ParseFileMeta, the string loader, and UpgradeFile and
 * RevertFile. Expand decodes every compressed resource through two decoders, or through zstd.
 * Refused builds are checked for the exit status, the words of the message, and the absence of any
 * output file.
 */
#include "tools/mkfix/mkfix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <nlohmann/json.hpp>

#include "components/zip_archive.h"
#include "package/delta.h"
#include "package/explode.h"
#include "package/labels.h"
#include "package/records.h"
#include "package/zstd_frame.h"
#include "platform/resources.h"
#include "tests/support/run_process.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_contents.h"
#include "tools/cabarc/cabinet.h"
#include "tools/mkfix/implode.h"
#include "tools/mkfix/resource_writer.h"
#include "tools/mkfix/tree_diff.h"

using namespace testing_support;
using json = nlohmann::json;

namespace {

// Both labels are in the name|date form the manifest check demands. With no strings given,
// LoadString(0) is expected to join the part of each label before the bar with " -> ".
const std::string kBaseLabel = "Release 11.0.1FP9|June 03, 2024";
const std::string kNewLabel = "Release 11.0.1FP9 HF17|December 18, 2024";
// The word the version record holds where a checksum is left unfilled. For a hotfix this happens
// even when the release-strings file exists. For other kinds it happens when the file is absent
// from that side's tree.
constexpr std::uint32_t kUnfilled = 0xCCCCCCCC;

// zlib CRC-32 seeded with 0, the checksum every record here is compared against. The size is
// narrowed to zlib's uInt, which the test buffers fit.
std::uint32_t Crc(const std::vector<std::uint8_t>& b) { return crc32(0, b.data(), static_cast<uInt>(b.size())); }
// Copies the characters with no terminating zero, so Bytes("lib.so.1") is 8 bytes long. That is
// the newSize a link's entry is expected to carry.
std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

using ResourceKey = std::pair<std::string, std::uint32_t>;
using ResourceMap = std::map<ResourceKey, std::vector<std::uint8_t>>;
// Used with operator[] on a ResourceMap, an absent key yields an empty vector instead of failing.
// Tests therefore use count() wherever absence itself is the point.
ResourceKey Key(const std::string& type, std::uint32_t id) { return {type, id}; }

// A package's resources by (type, id), read back with the test helper.
ResourceMap ReadBack(const fs::path& package) {
    std::string error;
    // A failed read returns an empty optional and fills error. The EXPECT records the failure but
    // the function carries on with an empty list, so a failed read also shows up later as absent
    // resources.
    auto list = mkfix::ReadResources(package.string(), &error);
    EXPECT_TRUE(list) << error;
    ResourceMap map;
    // Each (type, id) must appear once: emplace keeps the first copy and returns false for a
    // second, which the EXPECT reports with the type. The bytes are moved out of the list, which
    // is discarded afterwards.
    for (auto& r : list.value_or(std::vector<mkfix::Resource>{}))
        EXPECT_TRUE(map.emplace(std::make_pair(r.type, r.id), std::move(r.bytes)).second) << "duplicate " << r.type;
    return map;
}

// The content a container holds, expanded by StormLib and checked against
// the installer's own decoder and the container's size word; or what a zstd
// frame holds, expanded by the library in one call.
std::vector<std::uint8_t> Expand(const std::vector<std::uint8_t>& container) {
    // A zstd frame is recognised by its header and decoded in a single call to the content size
    // the frame declares.
    if (package::IsZstdFrame(container)) {
        // ZSTD_getFrameContentSize returns its unknown and error results as very large values. The
        // 1 GiB bound therefore rejects those too: the buffer stays empty and the decompress check
        // fails instead of allocating.
        const unsigned long long size = ZSTD_getFrameContentSize(container.data(), container.size());
        EXPECT_LT(size, 1ull << 30);
        std::vector<std::uint8_t> out(size < (1ull << 30) ? size : 0);
        // ZSTD_decompress returns the number of bytes written. Equality with out.size() shows the
        // frame held exactly its declared content.
        EXPECT_EQ(ZSTD_decompress(out.data(), out.size(), container.data(), container.size()), out.size());
        return out;
    }
    // The first four bytes are the container's size word, so 4 + 5 demands at least five stream
    // bytes after it.
    EXPECT_GE(container.size(), 4u + 5u) << "the installer's decoder refuses a stream of 4 bytes or fewer";
    // Shorter than the size word: nothing can be read, so an empty result is returned after the
    // failed expectation.
    if (container.size() < 4)
        return {};
    // The little-endian size word is the expanded length both decoders must reach.
    const std::uint32_t size = package::ReadLE32(container, 0);
    std::span<const std::uint8_t> stream(container.begin() + 4, container.end());
    std::vector<std::uint8_t> storm;
    // StormExplode is given room for one byte past the size word. A stream yielding more than the
    // word says therefore ends up longer than ours and fails the comparison below instead of being
    // cut to fit. A status of 0 is expected.
    EXPECT_EQ(mkfix::StormExplode(stream, storm, size + 1), 0u);
    // Sized exactly to the word. ExplodeBuffer must fill it completely, without reporting
    // overflow, and must agree with StormLib byte for byte.
    std::vector<std::uint8_t> ours(size);
    package::ExplodeResult r = package::ExplodeBuffer(stream, ours);
    EXPECT_EQ(r.code, package::EXPLODE_OK);
    EXPECT_FALSE(r.overflow);
    EXPECT_EQ(r.written, size);
    EXPECT_EQ(storm, ours);
    // StormLib's output is returned. If the decoders disagreed, an expectation above has already
    // failed.
    return storm;
}

// Converts a Unix time in seconds to the filesystem clock through file_clock::from_sys (C++20).
// FILEENTRY baseTime and newTime are later compared with these same seconds.
void SetMtime(const fs::path& p, std::int64_t seconds) {
    using namespace std::chrono;
    fs::last_write_time(p, file_clock::from_sys(sys_seconds(std::chrono::seconds(seconds))));
}

// Returns a copy of a label after TrimLabel. Labels read from the version record are compared with
// the manifest's text in this form.
std::string Trimmed(std::string label) {
    TrimLabel(label);
    return label;
}

// Fixture whose temporary directory serves as the manifest's directory. It holds the base/ and
// new/ trees, the stub, out/ for the package, and default tool files beside the stub. Tests write
// trees with Put, build with Build or a direct BuildPackage call, then read out_.
class Mkfix : public ::testing::Test {
protected:
    // Writes a file into a tree (relative to the manifest's directory).
    void Put(const std::string& tree, const std::string& rel, const std::vector<std::uint8_t>& content,
             std::int64_t mtime = 1700000000) {
        // Callers pass nested relative names such as lib/b.dll without creating directories, so
        // the directories on the way come from the write.
        WriteBytes(dir_ / tree / rel, content);
        // The time is set after the write, since writing would replace it. The default is used
        // where a test does not compare times.
        SetMtime(dir_ / tree / rel, mtime);
    }

    // Writes the manifest as JSON indented by two to manifest.json in the fixture directory. It
    // then builds out_ with the fixture's current stub_ and returns BuildPackage's exit status
    // unchanged.
    int Build(const json& manifest, std::string* message) {
        WriteFile(dir_ / "manifest.json", manifest.dump(2));
        return mkfix::BuildPackage((dir_ / "manifest.json").string(), out_.string(), stub_.string(), message);
    }

    // One files[] entry holding only the three keys every entry needs. Callers add payload or
    // component keys to the returned object.
    static json File(const std::string& name, const std::string& dir, const std::string& action) {
        return {{"name", name}, {"dir", dir}, {"action", action}};
    }

    // A vector, not a json: a braced list of one json is a copy of that
    // element with some compilers and an array with others.
    json Manifest(const std::string& kind, std::vector<json> files) {
        // The base and new trees are always the fixture's base/ and new/ directories, under
        // kBaseLabel and kNewLabel. Tests edit the returned object to add releases, strings, tools
        // or licence, or to break a key.
        return {{"kind", kind},
                {"base", {{"label", kBaseLabel}, {"tree", "base"}}},
                {"new", {{"label", kNewLabel}, {"tree", "new"}}},
                {"files", json(std::move(files))}};
    }

    // Both trees and the output's directory exist before any test runs, so a manifest naming a
    // tree finds it even when the tree is empty. out/ starts empty, which lets the refusal tests
    // prove that nothing was written.
    void SetUp() override {
        fs::create_directories(dir_ / "base");
        fs::create_directories(dir_ / "new");
        fs::create_directories(out_.parent_path());
        WriteBytes(stub_, stubBytes_);
        // Beside the stub, as the build places them.
        WriteBytes(dir_ / "UpdateVersion", defaultTool_);
        WriteBytes(dir_ / "cabarc", defaultCabarc_);
        // TOOLENTRY is carried without compression and compared byte for byte, while UpdateVersion
        // and cabarc are compressed and expanded before comparison.
        WriteBytes(dir_ / "TreeFilePatch.jar", defaultJar_);
    }

    // Declared first: members are initialised in declaration order, so out_ and stub_, built from
    // dir_, see a constructed directory.
    TempDir dir_;
    fs::path out_ = dir_ / "out" / "package";
    fs::path stub_ = dir_ / "stub";
    // The stub and the three default tools have different sizes, so a package carrying the wrong
    // one of them fails its comparison.
    std::vector<std::uint8_t> stubBytes_ = RandomBytes(777, 9);
    std::vector<std::uint8_t> defaultTool_ = RandomBytes(3000, 10);
    std::vector<std::uint8_t> defaultCabarc_ = RandomBytes(2000, 11);
    std::vector<std::uint8_t> defaultJar_ = RandomBytes(1000, 12);
};

// Builds a hotfix of seven files covering every action and directory kind. Among them are a nested
// path, a file present only in new, a file emptied in new, a removal, and oldfix with and without
// a new file. Every record is then checked through the installer's parsers.
TEST_F(Mkfix, HotfixPackageReadsBackThroughTheInstallersReaders) {
    // manifestName is the spelling given in the manifest, storedName the name the package must
    // store, with backslashes. dirKind and actionWord are the numbers the records must hold.
    struct Payload {
        std::string manifestName, storedName, dir, action;
        std::vector<std::uint8_t> base, next;  // empty optional: absent
        bool hasBase, hasNew;
        std::uint32_t dirKind, actionWord;
    };
    // sub/deeper/res.txt is given with slashes and forms\mail.ntf with a backslash, and both are
    // stored backslashed. empty.txt exists in both trees with empty new content. gone.dll is
    // removed and absent from new.
    const std::vector<Payload> payloads = {
        {"vvelor.dll", "vvelor.dll", "program", "replace", RandomBytes(9000, 1), RandomBytes(70000, 2), true, true,
         package::DIR_PROGRAM, package::ACTION_REPLACE},
        {"sub/deeper/res.txt", "sub\\deeper\\res.txt", "program", "replace", Bytes("old"), Bytes("new text"), true,
         true, package::DIR_PROGRAM, package::ACTION_REPLACE},
        {"forms\\mail.ntf", "forms\\mail.ntf", "data", "replace", {}, RandomBytes(3000, 3), false, true,
         package::DIR_DATA, package::ACTION_REPLACE},
        {"empty.txt", "empty.txt", "program", "replace", Bytes("was here"), {}, true, true, package::DIR_PROGRAM,
         package::ACTION_REPLACE},
        {"gone.dll", "gone.dll", "data", "remove", RandomBytes(2048, 4), {}, true, false, package::DIR_DATA,
         package::ACTION_NOPAYLOAD},
        {"kept.dll", "kept.dll", "system", "oldfix", RandomBytes(100, 5), RandomBytes(200, 6), true, true,
         package::DIR_SYSTEM, package::ACTION_OLDFIX},
        {"older.dll", "older.dll", "program", "oldfix", RandomBytes(10, 7), {}, true, false, package::DIR_PROGRAM,
         package::ACTION_OLDFIX},
    };
    json files = json::array();
    for (const Payload& p : payloads) {
        // Trees on disk use slashes, so the stored name is turned back into a path before writing.
        std::string rel = p.storedName;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        if (p.hasBase)
            Put("base", rel, p.base, 1600000000);
        if (p.hasNew)
            Put("new", rel, p.next, 1734480000);
        files.push_back(File(p.manifestName, p.dir, p.action));
    }
    // A hotfix leaves the release file's checksums unfilled even when it exists.
    Put("base", "vstrings.dll", Bytes("base strings"));
    // vstrings.dll is not listed among the files, yet release entry 0 names it as the
    // release-strings file.
    Put("new", "vstrings.dll", Bytes("new strings"));

    std::string message;
    // Everything below reads out_, so a failed build stops the test, with BuildPackage's reason as
    // the message.
    ASSERT_EQ(Build(Manifest("hotfix", files), &message), mkfix::kExitOk) << message;
    // The package text is cut to the stub's length and compared, so the stub must be its verbatim
    // prefix.
    ASSERT_EQ(ReadFile(out_).substr(0, stubBytes_.size()), std::string(stubBytes_.begin(), stubBytes_.end()));
    ResourceMap res = ReadBack(out_);

    // F is 7 here. The release table must hold 1 + 2F = 15 entries: the strings file, then F under
    // the new label, then F under the base label.
    const auto F = static_cast<std::uint32_t>(payloads.size());
    std::string error;
    auto v = package::ParseVersionRecord(res[Key("VERSION", 1)], &error);
    ASSERT_TRUE(v) << error;
    EXPECT_EQ(Trimmed(v->header.baseLabel), kBaseLabel);
    EXPECT_EQ(Trimmed(v->header.newLabel), kNewLabel);
    // The reserved word is read from the raw record bytes at kVerReserved and must be zero.
    EXPECT_EQ(package::ReadLE32(res[Key("VERSION", 1)], package::kVerReserved), 0u);
    EXPECT_EQ(v->header.packageKind, package::KIND_HOTFIX);
    EXPECT_EQ(v->header.fileCount, F);
    EXPECT_EQ(v->header.fileCountKind, F);
    EXPECT_EQ(v->header.stringsChecksum, kUnfilled);
    ASSERT_EQ(v->header.releaseCount, 1 + 2 * F);
    ASSERT_EQ(v->files.size(), F);
    // endOffset equal to the record's size means the parser consumed every byte, so nothing trails
    // the last file-table entry.
    EXPECT_EQ(v->endOffset, res[Key("VERSION", 1)].size());

    // Entry 0 is the release-strings file under the base label. For a hotfix its checksum stays
    // unfilled although base/vstrings.dll exists.
    EXPECT_EQ(v->releases[0].checksum, kUnfilled);
    EXPECT_EQ(Trimmed(v->releases[0].label), kBaseLabel);
    EXPECT_EQ(v->releases[0].name, "vstrings.dll");

    // Per directory kind, the sum of base size and new size. The header's disk figures must equal
    // these sums rounded up to whole KB.
    std::uint64_t bytesByDir[4] = {};
    for (std::uint32_t i = 0; i < F; ++i) {
        const Payload& p = payloads[i];
        SCOPED_TRACE(p.storedName);
        // A side absent from its tree checks as 0.
        const std::uint32_t baseCrc = p.hasBase ? Crc(p.base) : 0;
        // A removed file's new checksum and size are 0, and so are those of an oldfix entry absent
        // from new.
        const std::uint32_t newCrc = p.hasNew && p.action != "remove" ? Crc(p.next) : 0;
        const std::uint32_t newSize = p.hasNew && p.action != "remove" ? p.next.size() : 0;
        // An absent base is an empty vector, so it adds nothing. For example, vvelor.dll adds 9000
        // + 70000 bytes to the program slot.
        bytesByDir[p.dirKind] += p.base.size() + newSize;

        // Entries 1..F hold the new side in file order and entries F+1..2F the base side, so file
        // i is at 1+i and 1+F+i. With F = 7, file 0's base entry is at 8.
        const package::ReleaseEntry& inNew = v->releases[1 + i];
        const package::ReleaseEntry& inBase = v->releases[1 + F + i];
        EXPECT_EQ(inNew.name, p.storedName);
        EXPECT_EQ(inNew.checksum, newCrc);
        EXPECT_EQ(Trimmed(inNew.label), kNewLabel);
        EXPECT_EQ(inBase.name, p.storedName);
        EXPECT_EQ(inBase.checksum, baseCrc);
        EXPECT_EQ(Trimmed(inBase.label), kBaseLabel);

        const package::FileTableEntry& t = v->files[i];
        EXPECT_EQ(t.name, p.storedName);
        EXPECT_EQ(t.action, p.actionWord);
        EXPECT_EQ(t.dirKind, p.dirKind);
        EXPECT_EQ(t.baseChecksum, baseCrc);
        EXPECT_EQ(t.newChecksum, newCrc);
        // Resource ids are 1-based in file order, which is also how FILEENTRY and UPDATE are
        // looked up below.
        EXPECT_EQ(t.resourceId, i + 1);
        // Each backslash counts twice. For example, sub\deeper\res.txt has 18 characters and 2
        // backslashes, which gives 20.
        EXPECT_EQ(t.nameLength, p.storedName.size() + std::count(p.storedName.begin(), p.storedName.end(), '\\'));

        auto e = package::ParseFileEntry(res[Key("FILEENTRY", i + 1)], &error);
        ASSERT_TRUE(e) << error;
        // 36 bytes of fixed fields, plus the name, plus one terminating byte. For vvelor.dll (10
        // characters) that is 47.
        EXPECT_EQ(res[Key("FILEENTRY", i + 1)].size(), p.storedName.size() + 1 + 36);
        EXPECT_EQ(e->name, p.storedName);
        EXPECT_EQ(e->action, p.actionWord);
        EXPECT_EQ(e->dirKind, p.dirKind);
        EXPECT_EQ(e->baseSize, p.hasBase ? p.base.size() : 0);
        EXPECT_EQ(e->newSize, newSize);
        EXPECT_EQ(e->baseChecksum, baseCrc);
        EXPECT_EQ(e->newChecksum, newCrc);
        // Times are those Put gave each tree, or 0 for an absent side and for a removed file's new
        // side.
        EXPECT_EQ(e->baseTime, p.hasBase ? 1600000000u : 0u);
        EXPECT_EQ(e->newTime, p.hasNew && p.action != "remove" ? 1734480000u : 0u);
        // None of these entries is a patch, so none carries a block list.
        EXPECT_EQ(e->blockCount, 0u);

        // UPDATE must exist exactly for replace entries; remove and oldfix carry no payload.
        // empty.txt still gets one, and its payload expands to nothing.
        const bool hasUpdate = res.count(Key("UPDATE", i + 1)) != 0;
        EXPECT_EQ(hasUpdate, p.action == "replace");
        if (hasUpdate) {
            std::vector<std::uint8_t> content = Expand(res[Key("UPDATE", i + 1)]);
            EXPECT_EQ(content, p.next);
            EXPECT_EQ(Crc(content), e->newChecksum);
        }
    }
    // Rounded up as (bytes + 1023) / 1024, so 1 byte counts as 1 KB and 1024 bytes as exactly 1.
    EXPECT_EQ(v->header.programDiskKB, (bytesByDir[package::DIR_PROGRAM] + 1023) / 1024);
    EXPECT_EQ(v->header.dataDiskKB, (bytesByDir[package::DIR_DATA] + 1023) / 1024);

    // No carried files were named: the release-string tool, the archiver
    // and the Java tool come from beside the stub (the jar byte for byte).
    for (const char* type : {"LICENSEENTRY", "MSPATCHENTRY"})
        EXPECT_EQ(res.count(Key(type, 1)), 0u) << type;
    // These two tool resources are compressed containers, so they are expanded before comparison
    // with the files SetUp wrote.
    EXPECT_EQ(Expand(res[Key("UPDATE64ENTRY", 1)]), defaultTool_);
    EXPECT_EQ(Expand(res[Key("UPDATECABENTRY", 1)]), defaultCabarc_);
    EXPECT_EQ(res[Key("TOOLENTRY", 1)], defaultJar_);

    // The string table, through the installer's own loader.
    ASSERT_TRUE(platform::OpenResourceFile(out_.string()));
    // Ids 0 to 51 all have text, from the manifest or from defaults, and 52 has none. The manifest
    // check bounds string ids to the same range.
    for (std::uint32_t id = 0; id < 52; ++id)
        EXPECT_TRUE(platform::LoadString(id)) << "string " << id;
    EXPECT_FALSE(platform::LoadString(52));
    // With no strings in the manifest, string 0 joins the part of each label before the bar.
    EXPECT_EQ(platform::LoadString(0), "Release 11.0.1FP9 -> Release 11.0.1FP9 HF17");
    EXPECT_EQ(platform::LoadString(1), "vstrings.dll");
    EXPECT_EQ(platform::LoadString(2), kNewLabel);
    EXPECT_EQ(platform::LoadString(3), "Incremental Installer");
    // Strings 42 and 43 default to the whole new label, bar and date included.
    EXPECT_EQ(platform::LoadString(42), kNewLabel);
    EXPECT_EQ(platform::LoadString(43), kNewLabel);
    platform::CloseResources();
}

// Shows when the release-strings file's CRC is written. A hotfix leaves both sides unfilled, a
// fixpack fills both, and a plain package fills only the side whose tree holds the file.
TEST_F(Mkfix, ReleaseFileChecksumsDependOnKindAndPresence) {
    struct Case {
        const char* kind;
        bool inBase, inNew;
        bool expectBase, expectNew;  // real CRC expected, else unfilled
    } cases[] = {
        {"hotfix", true, true, false, false},
        {"fixpack", true, true, true, true},
        {"plain", true, false, true, false},
        {"plain", false, true, false, true},
    };
    // a.dll gives each build one valid file entry. Only vstrings.dll changes between cases.
    Put("base", "a.dll", Bytes("a0"));
    Put("new", "a.dll", Bytes("a1"));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.inBase ? " base" : "") + (c.inNew ? " new" : ""));
        // Each case starts with vstrings.dll in neither tree, so an earlier case's file cannot
        // leak in. Removing an absent file just returns false.
        fs::remove(dir_ / "base" / "vstrings.dll");
        fs::remove(dir_ / "new" / "vstrings.dll");
        if (c.inBase)
            Put("base", "vstrings.dll", Bytes("base release strings"));
        if (c.inNew)
            Put("new", "vstrings.dll", Bytes("new release strings"));
        std::string message;
        ASSERT_EQ(Build(Manifest(c.kind, {File("a.dll", "program", "replace")}), &message), mkfix::kExitOk)
            << message;
        ResourceMap res = ReadBack(out_);
        std::string error;
        auto v = package::ParseVersionRecord(res[Key("VERSION", 1)], &error);
        ASSERT_TRUE(v) << error;
        // The header's stringsChecksum belongs to the new side, and release entry 0 carries the
        // base side.
        EXPECT_EQ(v->header.stringsChecksum, c.expectNew ? Crc(Bytes("new release strings")) : kUnfilled);
        EXPECT_EQ(v->releases[0].checksum, c.expectBase ? Crc(Bytes("base release strings")) : kUnfilled);
        // Expected kind numbers: plain 0, hotfix 1, fixpack 2, with the latter two told apart by
        // the first letter once plain is ruled out.
        EXPECT_EQ(v->header.packageKind, std::string(c.kind) == "plain" ? 0u : c.kind[0] == 'h' ? 1u : 2u);
    }
}

// A fixpack with every optional key set: older release trees, a licence, all four tools, custom
// strings and explicit disk space. Each one is checked among the resources.
TEST_F(Mkfix, FixpackCarriesReleasesToolsStringsAndGivenDiskSpace) {
    Put("base", "a.dll", Bytes("a base"));
    Put("new", "a.dll", Bytes("a new"));
    Put("base", "lib/b.dll", Bytes("b base"));
    Put("new", "lib/b.dll", Bytes("b new"));
    Put("r1", "a.dll", Bytes("a in r1"));
    Put("r1", "lib/b.dll", Bytes("b in r1"));
    Put("r2", "lib/b.dll", Bytes("b in r2"));  // r2 lacks a.dll: no entry for it
    // rs.dll takes the place of vstrings.dll as the release-strings file through strings[1], and
    // it exists only in new.
    Put("new", "rs.dll", Bytes("release strings renamed"));
    const auto license = Bytes("Licence text\r\nline two\r\n");
    const auto updateVersion = RandomBytes(4000, 11), cabarc = RandomBytes(5000, 12), jar = RandomBytes(600, 13),
               vcredist = RandomBytes(7000, 14);
    WriteBytes(dir_ / "license.txt", license);
    WriteBytes(dir_ / "tools" / "UpdateVersion", updateVersion);
    WriteBytes(dir_ / "tools" / "cabarc", cabarc);
    WriteBytes(dir_ / "tools" / "PatchTool.jar", jar);
    WriteBytes(dir_ / "tools" / "vcredist", vcredist);

    json m = Manifest("fixpack", {File("a.dll", "program", "replace"), File("lib\\b.dll", "data", "replace")});
    // r1 is given relative to the manifest's directory and r2 as an absolute path inside it, and
    // both are accepted.
    m["releases"] = {{{"label", "Release 11.0.1FP8|March 01, 2024"}, {"tree", "r1"}},
                     {{"label", "Release 11.0.1FP7|January 01, 2024"}, {"tree", (dir_ / "r2").string()}}};
    m["license"] = "license.txt";
    m["tools"] = {{"UpdateVersion", "tools/UpdateVersion"},
                  {"cabarc", "tools/cabarc"},
                  {"PatchTool", "tools/PatchTool.jar"},
                  {"vcredist", "tools/vcredist"}};
    // Keys are decimal string ids. Id 1 names the release-strings file, which is looked up in the
    // new tree.
    m["strings"] = {{"0", "Custom title"}, {"1", "rs.dll"}, {"42", "CWA"}, {"43", "SKIP"}, {"3", "Installer"}};
    // Explicit figures replace the computed ones, and a 0 stays 0 although b.dll in the data
    // directory would otherwise count.
    m["diskSpaceKB"] = {{"program", 5000}, {"data", 0}};
    std::string message;
    ASSERT_EQ(Build(m, &message), mkfix::kExitOk) << message;
    ResourceMap res = ReadBack(out_);

    std::string error;
    auto v = package::ParseVersionRecord(res[Key("VERSION", 1)], &error);
    ASSERT_TRUE(v) << error;
    EXPECT_EQ(v->header.programDiskKB, 5000u);
    EXPECT_EQ(v->header.dataDiskKB, 0u);
    EXPECT_EQ(v->header.stringsChecksum, Crc(Bytes("release strings renamed")));
    EXPECT_EQ(v->releases[0].name, "rs.dll");
    EXPECT_EQ(v->releases[0].checksum, kUnfilled);  // not in the base tree
    EXPECT_EQ(v->endOffset, res[Key("VERSION", 1)].size());

    struct Expected {
        std::string label, name, content;
    };
    // Older releases follow the strings file and the 2×2 new and base entries. Each release, in
    // manifest order, contributes one entry per listed file present in its tree, in file order.
    const std::vector<Expected> tail = {
        {"Release 11.0.1FP8|March 01, 2024", "a.dll", "a in r1"},
        {"Release 11.0.1FP8|March 01, 2024", "lib\\b.dll", "b in r1"},
        {"Release 11.0.1FP7|January 01, 2024", "lib\\b.dll", "b in r2"},
    };
    // 1 + 2×2 + 3 = 8 entries in all.
    ASSERT_EQ(v->releases.size(), 1 + 2 * 2 + tail.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        // Index 5 is the first entry after the strings file and the four new and base entries.
        const package::ReleaseEntry& e = v->releases[5 + i];
        SCOPED_TRACE(i);
        EXPECT_EQ(Trimmed(e.label), tail[i].label);
        EXPECT_EQ(e.name, tail[i].name);
        EXPECT_EQ(e.checksum, Crc(Bytes(tail[i].content)));
    }

    EXPECT_EQ(Expand(res[Key("LICENSEENTRY", 1)]), license);
    EXPECT_EQ(Expand(res[Key("UPDATE64ENTRY", 1)]), updateVersion);
    EXPECT_EQ(Expand(res[Key("UPDATECABENTRY", 1)]), cabarc);
    EXPECT_EQ(Expand(res[Key("MSPATCHENTRY", 1)]), vcredist);
    EXPECT_EQ(res[Key("TOOLENTRY", 1)], jar);  // stored plain

    // STRING resources hold the text without a terminator. Strings 2 and 16 take defaults, and the
    // others come from the manifest.
    const std::map<std::uint32_t, std::string> strings = {
        {0, "Custom title"}, {1, "rs.dll"}, {2, kNewLabel}, {3, "Installer"}, {42, "CWA"}, {43, "SKIP"}, {16, "Close"}};
    for (const auto& [id, text] : strings)
        EXPECT_EQ(res[Key("STRING", id)], Bytes(text)) << "string " << id;
}

// shared.ini in program and SHARED.INI in data are not case twins, because they lie in different
// directory kinds. The result is two FILEENTRY records, with an UPDATE only for the replace.
TEST_F(Mkfix, SameNameInTwoDirectoryKindsIsTwoFiles) {
    Put("new", "shared.ini", Bytes("ini"));
    Put("base", "SHARED.INI", Bytes("old ini"));
    std::string message;
    ASSERT_EQ(Build(Manifest("hotfix", {File("shared.ini", "program", "replace"), File("SHARED.INI", "data", "remove")}),
                    &message),
              mkfix::kExitOk)
        << message;
    ResourceMap res = ReadBack(out_);
    EXPECT_TRUE(res.count(Key("FILEENTRY", 2)));
    EXPECT_TRUE(res.count(Key("UPDATE", 1)));
    EXPECT_FALSE(res.count(Key("UPDATE", 2)));
}

// Each case changes one thing in a manifest that builds. It then expects kExitBadManifest, every
// listed word in the message, and out/ still empty.
TEST_F(Mkfix, BadManifestsAreRefusedWithTheirKeyAndWriteNothing) {
    Put("base", "a.dll", Bytes("a0"));
    Put("new", "a.dll", Bytes("a1"));
    Put("base", "old.dll", Bytes("o"));
    WriteFile(dir_ / "license.txt", "licence");
    fs::create_directories(dir_ / "new" / "adir");
    // A replace at files[0] and a remove at files[1], so cases can break either kind of entry.
    const json good = Manifest("hotfix", {File("a.dll", "program", "replace"), File("old.dll", "program", "remove")});
    std::string message;
    // Proves the unchanged manifest builds, then removes the output so out/ is empty for the
    // checks below.
    ASSERT_EQ(Build(good, &message), mkfix::kExitOk) << message;
    fs::remove(out_);

    struct Case {
        const char* name;
        // Applied to a copy of good.
        std::function<void(json&)> change;
        // Substrings that must all appear in the message: mostly the key path and the offending
        // value.
        std::vector<std::string> words;
    } cases[] = {
        {"unknown top-level key", [](json& m) { m["extras"] = 1; }, {"unknown key", "extras"}},
        {"missing kind", [](json& m) { m.erase("kind"); }, {"missing key", "kind"}},
        {"unknown kind", [](json& m) { m["kind"] = "beta"; }, {"kind", "beta"}},
        {"kind not a string", [](json& m) { m["kind"] = 1; }, {"kind", "string"}},
        {"missing new", [](json& m) { m.erase("new"); }, {"missing key", "new"}},
        {"missing base tree", [](json& m) { m["base"]["tree"] = "nowhere"; }, {"base.tree", "nowhere", "does not exist"}},
        {"base without label", [](json& m) { m["base"].erase("label"); }, {"base", "label"}},
        {"label of 100 characters", [](json& m) { m["new"]["label"] = "R|" + std::string(98, 'd'); },
         {"new.label", "100 characters"}},
        {"label without a date", [](json& m) { m["new"]["label"] = "Release 12"; }, {"new.label", "name|date"}},
        {"label with two bars", [](json& m) { m["base"]["label"] = "a|b|c"; }, {"base.label", "name|date"}},
        {"label ending in a blank", [](json& m) { m["base"]["label"] = "a|b "; }, {"base.label", "blank"}},
        {"files not an array", [](json& m) { m["files"] = "a.dll"; }, {"files", "array"}},
        {"unknown dir", [](json& m) { m["files"][0]["dir"] = "programs"; }, {"files[0].dir", "programs"}},
        {"unknown action", [](json& m) { m["files"][1]["action"] = "delete"; }, {"files[1].action", "delete"}},
        {"patch without new file", [](json& m) { m["files"][1]["action"] = "patch"; },
         {"files[1]", "old.dll", "patch needs the file in both trees", "does not exist"}},
        {"unknown file key", [](json& m) { m["files"][0]["size"] = 3; }, {"files[0]", "unknown key", "size"}},
        {"file without name", [](json& m) { m["files"][0].erase("name"); }, {"files[0]", "missing key", "name"}},
        {"dot-dot component", [](json& m) { m["files"][0]["name"] = "sub/../../a.dll"; }, {"files[0].name", ".."}},
        {"dot-dot alone", [](json& m) { m["files"][0]["name"] = ".."; }, {"files[0].name", ".."}},
        {"empty component", [](json& m) { m["files"][0]["name"] = "sub\\\\a.dll"; }, {"files[0].name", "empty"}},
        {"absolute with slash", [](json& m) { m["files"][0]["name"] = "/etc/passwd"; }, {"files[0].name", "absolute"}},
        {"absolute with backslash", [](json& m) { m["files"][0]["name"] = "\\a.dll"; }, {"files[0].name", "absolute"}},
        {"drive", [](json& m) { m["files"][0]["name"] = "c:a.dll"; }, {"files[0].name", "absolute"}},
        {"empty name", [](json& m) { m["files"][0]["name"] = ""; }, {"files[0].name", "empty"}},
        {"duplicate name",
         [](json& m) { m["files"].push_back({{"name", "a.dll"}, {"dir", "program"}, {"action", "oldfix"}}); },
         {"files[2].name", "duplicate", "a.dll"}},
        {"a name the installer would take for another in its case",
         [](json& m) { m["files"].push_back({{"name", "A.DLL"}, {"dir", "program"}, {"action", "oldfix"}}); },
         {"files[2]", "A.DLL", "differs only in case from \"a.dll\""}},
        {"replace without new file", [](json& m) { m["files"][0]["name"] = "missing.dll"; },
         {"files[0]", "missing.dll", "new tree"}},
        {"remove without base file",
         [](json& m) { m["files"][1] = {{"name", "b.dll"}, {"dir", "data"}, {"action", "remove"}}; },
         {"files[1]", "b.dll", "base tree"}},
        {"oldfix in neither tree",
         [](json& m) { m["files"][1] = {{"name", "c.dll"}, {"dir", "system"}, {"action", "oldfix"}}; },
         {"files[1]", "c.dll", "neither"}},
        {"dot component", [](json& m) { m["files"][0]["name"] = "./a.dll"; }, {"files[0].name", "\".\""}},
        {"name is a directory", [](json& m) { m["files"][0]["name"] = "adir"; }, {"files[0]", "not a regular file"}},
        {"string id out of range", [](json& m) { m["strings"] = {{"52", "x"}}; }, {"strings.52", "0 to 51"}},
        {"string id not a number", [](json& m) { m["strings"] = {{"one", "x"}}; }, {"strings.one", "0 to 51"}},
        {"string id negative", [](json& m) { m["strings"] = {{"-1", "x"}}; }, {"strings.-1", "0 to 51"}},
        {"string id with a leading zero", [](json& m) { m["strings"] = {{"05", "x"}}; }, {"strings.05", "0 to 51"}},
        {"string text not a string", [](json& m) { m["strings"] = {{"3", 5}}; }, {"strings.3", "string"}},
        {"empty string text", [](json& m) { m["strings"] = {{"7", ""}}; }, {"strings.7", "empty"}},
        {"release file outside the tree", [](json& m) { m["strings"] = {{"1", "../vstrings.dll"}}; },
         {"strings.1", ".."}},
        {"release without tree", [](json& m) { m["releases"] = {{{"label", "a|b"}}}; },
         {"releases[0]", "missing key", "tree"}},
        {"release tree missing", [](json& m) { m["releases"] = {{{"label", "a|b"}, {"tree", "gone"}}}; },
         {"releases[0].tree", "gone"}},
        {"license file missing", [](json& m) { m["license"] = "nolicense.txt"; },
         {"license", "nolicense.txt", "does not exist"}},
        {"unknown tool", [](json& m) { m["tools"] = {{"UpdateVersion2", "license.txt"}}; },
         {"tools", "unknown key", "UpdateVersion2"}},
        {"tool file missing", [](json& m) { m["tools"] = {{"cabarc", "bin/cabarc"}}; },
         {"tools.cabarc", "bin/cabarc", "does not exist"}},
        {"unknown component kind",
         [](json& m) { m["files"][0]["component"] = {{"kind", "applet"}, {"tree", "new"}}; },
         {"files[0].component.kind", "applet"}},
        {"component that is no replace",
         [](json& m) {
             // The hts component is put on files[1], the remove entry, and a component entry must
             // be a replace.
             m["files"][1]["name"] = "hts\\htswindows.zip";
             m["files"][1]["component"] = {{"kind", "hts"}, {"tree", "new"}};
         },
         {"files[1].component", "replace"}},
        {"component name without its archive",
         [](json& m) { m["files"][0]["component"] = {{"kind", "osgi"}, {"tree", "new"}}; },
         {"files[0].component", "osgi_plugins.cab"}},
        {"dojo without its version directory",
         [](json& m) {
             // A dojo component needs a version directory starting dojo- between js and the
             // cabinet name, and this path has none.
             m["files"][0]["name"] = "corvan\\js\\cvn-dojo.cab";
             m["files"][0]["component"] = {{"kind", "dojo"}, {"tree", "new"}};
         },
         {"files[0].component", "dojo-"}},
        {"jvm without its base tree",
         [](json& m) {
             // A jvm component needs a base runtime tree, and only tree is given.
             m["files"][0]["name"] = "jvm_patch.diff";
             m["files"][0]["component"] = {{"kind", "jvm"}, {"tree", "new"}};
         },
         {"files[0].component", "missing key", "base"}},
        {"base for a cabinet",
         [](json& m) {
             // base is accepted only for jvm, so a cabinet component given one is refused with a
             // message naming jvm.
             m["files"][0]["name"] = "ckeditor.cab";
             m["files"][0]["component"] = {{"kind", "ckeditor"}, {"tree", "new"}, {"base", "base"}};
         },
         {"files[0].component.base", "jvm"}},
        {"negative disk space", [](json& m) { m["diskSpaceKB"] = {{"program", -1}}; }, {"diskSpaceKB.program", "-1"}},
        {"disk space over 32 bits", [](json& m) { m["diskSpaceKB"] = {{"data", 4294967296ull}}; },
         {"diskSpaceKB.data", "4294967296"}},
        {"unknown disk space key", [](json& m) { m["diskSpaceKB"] = {{"system", 1}}; },
         {"diskSpaceKB", "unknown key", "system"}},
        {"tree outside the manifest's directory", [](json& m) { m["new"]["tree"] = "/"; },
         {"new.tree", "\"/\" leads outside the manifest's directory"}},
        {"tree above it", [](json& m) { m["base"]["tree"] = "base/../.."; }, {"base.tree", "leads outside"}},
        {"release tree outside", [](json& m) { m["releases"] = {{{"label", "a|b"}, {"tree", "/usr"}}}; },
         {"releases[0].tree", "leads outside"}},
        {"licence outside", [](json& m) { m["license"] = "/etc/passwd"; }, {"license", "leads outside"}},
        {"tool outside", [](json& m) { m["tools"] = {{"cabarc", "../../bin/sh"}}; }, {"tools.cabarc", "leads outside"}},
        {"component tree outside",
         [](json& m) {
             // A component tree is held to the manifest's directory like every other manifest
             // path.
             m["files"][0]["name"] = "hts\\htswindows.zip";
             m["files"][0]["component"] = {{"kind", "hts"}, {"tree", "/"}};
         },
         {"files[0].component.tree", "leads outside"}},
        {"a container is described, not dumped", [](json& m) { m["kind"] = json::array({json::array({1, 2}), 3}); },
         {"kind: must be a string, not an array of 2 elements"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy, so only one thing is wrong at a time.
        json m = good;
        c.change(m);
        // Cleared so that a message left by an earlier case cannot satisfy the word checks.
        message.clear();
        EXPECT_EQ(Build(m, &message), mkfix::kExitBadManifest);
        for (const std::string& w : c.words)
            EXPECT_NE(message.find(w), std::string::npos) << "\"" << w << "\" missing from: " << message;
        // Nothing may be written, not even a partial package, when the manifest is refused.
        EXPECT_TRUE(fs::is_empty(out_.parent_path())) << "something was written";
    }

    // Text that is not JSON: one document cut short, and one with a number beyond double's range.
    // Both give the same status and wording.
    for (const char* text : {"{\"kind\": \"hotfix\",", "{\"kind\": 1e400}"}) {
        SCOPED_TRACE(text);
        WriteFile(dir_ / "manifest.json", text);
        EXPECT_EQ(mkfix::BuildPackage((dir_ / "manifest.json").string(), out_.string(), stub_.string(), &message),
                  mkfix::kExitBadManifest);
        EXPECT_NE(message.find("not valid JSON"), std::string::npos) << message;
    }
}

TEST_F(Mkfix, ComponentEntriesCarryPayloadsBuiltFromTheirTrees) {
    const TreeContents server = {{"bin/htsd", "server+x"}, {"conf/httpd.conf", "Listen 80"}, {"logs/", "<dir>"}};
    const TreeContents plugins = {{"a.jar", "plug-in a"}, {"sub/b.jar", "plug-in b"}, {"empty/", "<dir>"}};
    TreeContents runtime = {{"bin/java", "java+x"}, {"lib/a.class", std::string(5000, 'a')}};
    WriteContents(dir_ / "hts-tree", server);
    WriteContents(dir_ / "osgi-tree", plugins);
    WriteContents(dir_ / "jvm-old", runtime);
    // Five bytes of lib/a.class are replaced at offset 100 and lib/b.class is added. The jvm
    // payload is therefore a tree diff from jvm-old to jvm-new.
    runtime["lib/a.class"].replace(100, 5, "fixed");
    runtime["lib/b.class"] = "new class";
    WriteContents(dir_ / "jvm-new", runtime);
    // A program replace entry with a component object, whose base key is set only when one is
    // given.
    auto component = [](const std::string& name, const std::string& kind, const std::string& tree,
                        const std::string& base = "") {
        json entry = File(name, "program", "replace");
        entry["component"] = {{"kind", kind}, {"tree", tree}};
        if (!base.empty())
            entry["component"]["base"] = base;
        return entry;
    };
    std::string message;
    ASSERT_EQ(Build(Manifest("fixpack", {component("hts\\htswindows.zip", "hts", "hts-tree"),
                                         component("osgi\\shared\\eclipse\\plugins\\osgi_plugins.cab", "osgi",
                                                   "osgi-tree"),
                                         component("jvm_patch.diff", "jvm", "jvm-new", "jvm-old")}),
                    &message),
              mkfix::kExitOk)
        << message;
    auto res = ReadBack(out_);
    std::vector<std::vector<std::uint8_t>> payloads;
    // Ids 1 to 3 follow manifest order: the hts zip, the osgi cabinet, then the jvm diff.
    for (std::uint32_t id = 1; id <= 3; ++id) {
        std::string error;
        auto entry = package::ParseFileEntry(res[Key("FILEENTRY", id)], &error);
        ASSERT_TRUE(entry) << error;
        EXPECT_EQ(entry->action, package::ACTION_REPLACE);
        payloads.push_back(Expand(res[Key("UPDATE", id)]));
        EXPECT_EQ(Crc(payloads.back()), entry->newChecksum);
        EXPECT_EQ(payloads.back().size(), entry->newSize);
    }

    // The disk space counts each payload and the tree its step unpacks.
    std::string error;
    auto v = package::ParseVersionRecord(res[Key("VERSION", 1)], &error);
    ASSERT_TRUE(v) << error;
    // jvm-new counts whole, as the tree the diff step produces, while jvm-old adds nothing.
    std::uint64_t needed = 0;
    for (const auto& payload : payloads)
        needed += payload.size();
    for (const char* tree : {"hts-tree", "osgi-tree", "jvm-new"})
        for (const auto& entry : fs::recursive_directory_iterator(dir_ / tree))
            if (entry.is_regular_file())
                needed += entry.file_size();
    EXPECT_EQ(v->header.programDiskKB, (needed + 1023) / 1024);

    // Each payload unpacks to its tree.
    WriteBytes(dir_ / "check" / "hts.zip", payloads[0]);
    fs::create_directories(dir_ / "check" / "hts");
    {
        // ExtractZipArchive unpacks into the current directory, so the working directory is moved
        // into check/hts for this scope only.
        ScopedCwd cwd(dir_ / "check" / "hts");
        unzFile zip = OpenZipArchive((dir_ / "check" / "hts.zip").string());
        ASSERT_NE(zip, nullptr);
        // 0 is success.
        EXPECT_EQ(ExtractZipArchive(zip, 0, 1, nullptr), 0);
        unzClose(zip);
    }
    // An empty difference string means both trees hold the same paths with the same contents.
    EXPECT_EQ(TreeDifferences(ContentsOf(dir_ / "check" / "hts"), ContentsOf(dir_ / "hts-tree")), "");
    WriteBytes(dir_ / "check" / "osgi.cab", payloads[1]);
    std::vector<std::string> messages;
    EXPECT_TRUE(cabarc::ExtractCabinet((dir_ / "check" / "osgi.cab").string(), (dir_ / "check").string(),
                                       (dir_ / "check" / "osgi").string(), &messages));
    EXPECT_EQ(TreeDifferences(ContentsOf(dir_ / "check" / "osgi"), ContentsOf(dir_ / "osgi-tree")), "");
    // The jvm payload applied to jvm-old produces check/jvm, which must equal jvm-new.
    EXPECT_EQ(mkfix::ApplyTreeDiff((dir_ / "jvm-old").string(), (dir_ / "check" / "jvm").string(), payloads[2],
                                   &message),
              mkfix::ApplyTreeDiffResult::kOk)
        << message;
    EXPECT_EQ(TreeDifferences(ContentsOf(dir_ / "check" / "jvm"), ContentsOf(dir_ / "jvm-new")), "");

    // A tree the payload cannot be made from is an I/O error naming it.
    ASSERT_EQ(Build(Manifest("fixpack", {component("hts\\htswindows.zip", "hts", "no-tree")}), &message),
              mkfix::kExitIoError);
    // no-tree does not exist. The failure is an I/O error, not a bad manifest, and the message
    // names the tree.
    EXPECT_NE(message.find("no-tree"), std::string::npos) << message;
}

// Reading or writing failures give kExitIoError, and the message carries the path that failed.
TEST_F(Mkfix, IoErrorsGiveStatusOne) {
    Put("new", "a.dll", Bytes("a1"));
    const json m = Manifest("hotfix", {File("a.dll", "program", "replace")});
    std::string message;
    // Without the output's directory the package cannot be created.
    fs::remove(out_.parent_path());
    EXPECT_EQ(Build(m, &message), mkfix::kExitIoError);
    EXPECT_NE(message.find(out_.parent_path().string()), std::string::npos) << message;

    fs::create_directories(out_.parent_path());
    // stub_ is the member Build passes, so the next build uses the absent stub and must leave no
    // package.
    stub_ = dir_ / "no-stub";
    EXPECT_EQ(Build(m, &message), mkfix::kExitIoError);
    EXPECT_NE(message.find("no-stub"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(out_));

    // A manifest that cannot be opened counts as an I/O error, not as a bad manifest.
    EXPECT_EQ(mkfix::BuildPackage((dir_ / "no-manifest.json").string(), out_.string(), stub_.string(), &message),
              mkfix::kExitIoError);
    EXPECT_NE(message.find("no-manifest.json"), std::string::npos) << message;

    // The default release-string tool is missing from the tools directory.
    stub_ = dir_ / "stub";
    fs::create_directories(dir_ / "no-tools");
    // The fifth argument gives the tools directory that replaces the one beside the stub.
    EXPECT_EQ(mkfix::BuildPackage((dir_ / "manifest.json").string(), out_.string(), stub_.string(), &message,
                                  (dir_ / "no-tools").string()),
              mkfix::kExitIoError);
    // The message names the full path where UpdateVersion was looked for.
    EXPECT_NE(message.find((dir_ / "no-tools" / "UpdateVersion").string()), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(out_));
}

TEST_F(Mkfix, ReleaseStringToolComesFromTheToolsDirectoryUnlessNamed) {
    Put("new", "a.dll", Bytes("a1"));
    const auto other = RandomBytes(500, 15), named = RandomBytes(700, 16);
    // cabarc and the jar are copied there too, so only UpdateVersion differs from the defaults.
    WriteBytes(dir_ / "elsewhere" / "UpdateVersion", other);
    WriteBytes(dir_ / "elsewhere" / "cabarc", defaultCabarc_);
    WriteBytes(dir_ / "elsewhere" / "TreeFilePatch.jar", defaultJar_);
    WriteBytes(dir_ / "named-tool", named);
    json m = Manifest("hotfix", {File("a.dll", "program", "replace")});
    WriteFile(dir_ / "manifest.json", m.dump());
    std::string message;
    ASSERT_EQ(mkfix::BuildPackage((dir_ / "manifest.json").string(), out_.string(), stub_.string(), &message,
                                  (dir_ / "elsewhere").string()),
              mkfix::kExitOk)
        << message;
    // The tool came from elsewhere/, not from beside the stub.
    EXPECT_EQ(Expand(ReadBack(out_)[Key("UPDATE64ENTRY", 1)]), other);

    // A copy in stripped/ there is preferred.
    const auto stripped = RandomBytes(300, 17);
    // The same call as before, with only the stripped/ copy added.
    WriteBytes(dir_ / "elsewhere" / "stripped" / "UpdateVersion", stripped);
    ASSERT_EQ(mkfix::BuildPackage((dir_ / "manifest.json").string(), out_.string(), stub_.string(), &message,
                                  (dir_ / "elsewhere").string()),
              mkfix::kExitOk)
        << message;
    EXPECT_EQ(Expand(ReadBack(out_)[Key("UPDATE64ENTRY", 1)]), stripped);

    // Named in the manifest: the tools directory is not even looked at.
    m["tools"] = {{"UpdateVersion", "named-tool"}, {"cabarc", "named-tool"}, {"PatchTool", "named-tool"}};
    WriteFile(dir_ / "manifest.json", m.dump());
    // A tools directory that does not exist would fail if consulted. With all three tools named,
    // it must not be consulted.
    ASSERT_EQ(mkfix::BuildPackage((dir_ / "manifest.json").string(), out_.string(), stub_.string(), &message,
                                  (dir_ / "no-such-dir").string()),
              mkfix::kExitOk)
        << message;
    EXPECT_EQ(Expand(ReadBack(out_)[Key("UPDATE64ENTRY", 1)]), named);
}

TEST_F(Mkfix, CommandLine) {
    Put("new", "a.dll", Bytes("a1"));
    // bad.json differs from manifest.json only in files[0].dir.
    WriteFile(dir_ / "manifest.json", Manifest("hotfix", {File("a.dll", "program", "replace")}).dump());
    WriteFile(dir_ / "bad.json", Manifest("hotfix", {File("a.dll", "programs", "replace")}).dump());
    const std::string manifest = (dir_ / "manifest.json").string();

    // status is the process's exit status, and errStart is the text stderr must begin with.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string errStart;
    } cases[] = {
        {"no arguments", {}, 2, "mkfix: no manifest given\nusage: mkfix MANIFEST.json -o PACKAGE"},
        {"no output", {manifest}, 2, "mkfix: no output given"},
        {"-o without path", {manifest, "-o"}, 2, "mkfix: -o needs a path"},
        {"unknown option", {manifest, "-x", "-o", "p"}, 2, "mkfix: unknown option -x"},
        {"two manifests", {manifest, manifest, "-o", "p"}, 2, "mkfix: more than one manifest"},
        {"bad manifest", {(dir_ / "bad.json").string(), "-o", out_.string()}, 2, "mkfix: files[0].dir: unknown value"},
        {"missing stub", {manifest, "-o", out_.string(), "--stub", (dir_ / "none").string()}, 1, "mkfix: stub: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // MKFIX_EXE is the built executable. It runs in the fixture directory, so relative paths
        // in its arguments resolve there.
        ProcessResult r = RunProcess(MKFIX_EXE, c.args, dir_.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << r.err;
        // Whether or not a case names out_, none may create it.
        EXPECT_FALSE(fs::exists(out_));
    }

    // The default stub is the installer built beside mkfix, and the
    // release-string tool built there is carried: the copies without debug
    // information when the build makes them.
    ProcessResult r = RunProcess(MKFIX_EXE, {"manifest.json", "-o", out_.string()}, dir_.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // A successful run writes nothing to stderr.
    EXPECT_EQ(r.err, "");
#ifdef UPVELOR_STRIPPED_DIR
    // When stripped copies are built, the package must carry those copies, and each is expected to
    // be smaller than its unstripped build.
    const std::string installer = ReadFile(fs::path(UPVELOR_STRIPPED_DIR) / "upvelor");
    const std::string updateVersion = ReadFile(fs::path(UPVELOR_STRIPPED_DIR) / "UpdateVersion");
    EXPECT_LT(installer.size(), ReadFile(UPVELOR_STUB).size());
    EXPECT_LT(updateVersion.size(), ReadFile(UPDATEVERSION_EXE).size());
#else
    const std::string installer = ReadFile(UPVELOR_STUB), updateVersion = ReadFile(UPDATEVERSION_EXE);
#endif
    ASSERT_FALSE(installer.empty());
    // The package must begin with the installer stub, whichever copy was chosen.
    EXPECT_EQ(ReadFile(out_).substr(0, installer.size()), installer);
    const std::vector<std::uint8_t> tool = Expand(ReadBack(out_)[Key("UPDATE64ENTRY", 1)]);
    EXPECT_EQ(std::string(tool.begin(), tool.end()), updateVersion);
    struct stat st;
    // The package is made executable: rwx for the owner, r-x for group and others.
    ASSERT_EQ(stat(out_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // Another stub: the tools still come from beside mkfix.
    r = RunProcess(MKFIX_EXE, {"--stub", stub_.string(), "-o", out_.string(), manifest}, dir_.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // --stub swaps only the prefix; options may come before the manifest, and the tools still come
    // from beside mkfix.
    EXPECT_EQ(ReadFile(out_).substr(0, stubBytes_.size()), std::string(stubBytes_.begin(), stubBytes_.end()));
    EXPECT_EQ(ReadBack(out_).count(Key("UPDATE", 1)), 1u);
    EXPECT_EQ(ReadBack(out_).count(Key("UPDATE64ENTRY", 1)), 1u);
}

// A patch entry carries the block list, unless the list does not compress
// to fewer bytes than the whole file: then it is a replace entry.
TEST_F(Mkfix, PatchCarriesABlockListThatUpgradesAndRevertsOrTheWholeFileWhenSmaller) {
    // 50000 bytes. The changes below keep most of it in place.
    const std::vector<std::uint8_t> base = RandomBytes(50000, 40);
    std::vector<std::uint8_t> next = base;
    // Two small edits: one bit flipped at 100 and three bytes inserted at 30000. next is therefore
    // 50003 bytes, and its block count is expected to be 2.
    next[100] ^= 1;
    next.insert(next.begin() + 30000, {'n', 'e', 'w'});
    const std::vector<std::uint8_t> same = RandomBytes(5000, 43);
    // Nothing in common, and of another size: the list carries all of it.
    const std::vector<std::uint8_t> oldRandom = RandomBytes(20000, 41), newRandom = RandomBytes(23000, 42);
    Put("base", "lib/a.dll", base, 1600000000);
    Put("new", "lib/a.dll", next, 1734480000);
    Put("base", "same.dll", same);
    Put("new", "same.dll", same);
    Put("base", "random.dll", oldRandom);
    Put("new", "random.dll", newRandom);
    // only-base.dll is used only by the refusal checks at the end.
    Put("base", "only-base.dll", Bytes("x"));
    std::string message;
    std::vector<std::string> notes;
    // Both entries are forced to a block list. random.dll is left to the builder, which stores it
    // whole.
    json blocksA = File("lib/a.dll", "program", "patch"), blocksSame = File("same.dll", "data", "patch");
    blocksA["payload"] = blocksSame["payload"] = "blocks";
    WriteFile(dir_ / "manifest.json",
              Manifest("fixpack", {blocksA, blocksSame, File("random.dll", "program", "patch")}).dump());
    // The fifth argument, {}, keeps the default tools directory. The sixth collects the builder's
    // notes.
    ASSERT_EQ(mkfix::BuildPackage((dir_ / "manifest.json").string(), out_.string(), stub_.string(), &message, {},
                                  &notes),
              mkfix::kExitOk)
        << message;
    ResourceMap res = ReadBack(out_);
    std::string error;
    auto v = package::ParseVersionRecord(res[Key("VERSION", 1)], &error);
    ASSERT_TRUE(v) << error;

    struct Case {
        std::vector<std::uint8_t> base, next;
        std::uint32_t action, blockCount;
    } cases[] = {{base, next, package::ACTION_PATCH, 2},
                 {same, same, package::ACTION_PATCH, 1},
                 {oldRandom, newRandom, package::ACTION_REPLACE, 0}};
    // Ids follow manifest order, which is the order of cases.
    for (std::uint32_t id = 1; id <= 3; ++id) {
        SCOPED_TRACE(id);
        const Case& c = cases[id - 1];
        auto e = package::ParseFileEntry(res[Key("FILEENTRY", id)], &error);
        ASSERT_TRUE(e) << error;
        EXPECT_EQ(e->action, c.action);
        // The version record's file table must agree with FILEENTRY, so a patch turned into a
        // replace shows in both places.
        EXPECT_EQ(v->files[id - 1].action, c.action);
        // Sizes and checksums describe the two real files, even when a replace is carried in place
        // of a patch.
        EXPECT_EQ(e->baseSize, c.base.size());
        EXPECT_EQ(e->newSize, c.next.size());
        EXPECT_EQ(e->baseChecksum, Crc(c.base));
        EXPECT_EQ(e->newChecksum, Crc(c.next));
        EXPECT_EQ(e->blockCount, c.blockCount);
        // Expand accepts both the containers of the block lists and the zstd frame of random.dll.
        const std::vector<std::uint8_t> payload = Expand(res[Key("UPDATE", id)]);
        if (c.action == package::ACTION_PATCH)
            EXPECT_LT(payload.size(), 100u) << "a small edit must not carry the file";
        else
            EXPECT_EQ(payload, c.next);

        // A replace entry's revert comes from the backup, not the payload.
        for (bool upgrade : {true, false}) {
            if (!upgrade && c.action == package::ACTION_REPLACE)
                continue;
            SCOPED_TRACE(upgrade ? "upgrade" : "revert");
            // An upgrade starts from the base contents and a revert from the new contents.
            WriteBytes(dir_ / "installed", upgrade ? c.base : c.next);
            platform::File in = platform::File::Open((dir_ / "installed").string(), platform::OpenMode::Read);
            platform::File out =
                platform::File::Open((dir_ / "UPTMP0001.TMP").string(), platform::OpenMode::CreateTruncate);
            base::NoProgress none;
            // Both return 1 on success.
            EXPECT_EQ(upgrade ? UpgradeFile(&in, &out, payload, *e, none) : RevertFile(&in, &out, payload, *e, none), 1);
            out.Close();
            EXPECT_EQ(Bytes(ReadFile(dir_ / "UPTMP0001.TMP")), upgrade ? c.next : c.base);
        }
    }
    // One note per file, three in all, then the payload summary.
    ASSERT_EQ(notes.size(), 4u);
    // Names in notes are quoted with backslashes escaped, so lib\a.dll shows its backslash
    // doubled.
    EXPECT_EQ(notes[0].find("files[0] \"lib\\\\a.dll\": block list, "), 0u) << notes[0];
    EXPECT_EQ(notes[2].find("files[2] \"random.dll\": stored whole, the delta ("), 0u) << notes[2];
    EXPECT_NE(notes[2].find("bytes compressed) is not smaller than the file ("), std::string::npos) << notes[2];
    // The summary counts payloads by kind.
    EXPECT_EQ(notes[3], "payloads: block list 2, whole file (zstd) 1");

    // Removed so that fs::exists tells whether the refused builds below wrote anything.
    fs::remove(out_);
    Put("new", "only-new.dll", Bytes("y"));
    // A patch with the file on only one side is refused whichever side holds it.
    for (const char* name : {"only-base.dll", "only-new.dll"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Build(Manifest("hotfix", {File(name, "program", "patch")}), &message), mkfix::kExitBadManifest);
        EXPECT_NE(message.find("patch needs the file in both trees"), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(out_));
    }
}

// Each entry carries the smallest payload the builder can make of it, or
// the kind the manifest names; each kind upgrades the base to the new file.
TEST_F(Mkfix, EachEntryCarriesItsSmallestPayloadOrTheKindTheManifestNames) {
    const std::vector<std::uint8_t> base = RandomBytes(60000, 50);
    // Halves swapped: a move, which a block list cannot express.
    std::vector<std::uint8_t> rotated(base.begin() + 30000, base.end());
    // Second half first, then the first half: the same 60000 bytes.
    rotated.insert(rotated.end(), base.begin(), base.begin() + 30000);
    const std::vector<std::uint8_t> same = RandomBytes(5000, 51);
    std::string text;
    // Repetitive text past 40000 bytes. The builder is expected to choose zstd for it over the
    // container.
    for (int i = 0; text.size() < 40000; ++i)
        text += "entry " + std::to_string(i) + " = value " + std::to_string(i % 97) + "\n";
    Put("base", "rotated.bin", base);
    Put("new", "rotated.bin", rotated);
    Put("base", "same.dll", same);
    Put("new", "same.dll", same);
    Put("base", "random.dll", RandomBytes(20000, 52));
    Put("new", "random.dll", RandomBytes(20000, 53));
    Put("new", "tiny.txt", Bytes("y"));
    Put("new", "text.txt", Bytes(text));
    // Returns a copy of the entry with payload set, which forces that kind.
    auto with = [](json file, const char* payload) {
        file["payload"] = payload;
        return file;
    };
    struct Case {
        const char* name;
        json file;
        std::uint32_t action;
        const char* told;  // the kind the summary line names
        // base is empty for replace entries, so the upgrade runs against an empty installed file.
        std::vector<std::uint8_t> base, next;
    } cases[] = {
        {"a move: the zstd delta", File("rotated.bin", "program", "patch"), package::ACTION_PATCH, "zstd delta",
         base, rotated},
        {"an unchanged file: the block list", File("same.dll", "program", "patch"), package::ACTION_PATCH,
         "block list", same, same},
        {"nothing in common: the whole file", File("random.dll", "program", "patch"), package::ACTION_REPLACE,
         "whole file (zstd)", {}, RandomBytes(20000, 53)},
        {"a one-byte file: the container", File("tiny.txt", "program", "replace"), package::ACTION_REPLACE,
         "whole file (DCL)", {}, Bytes("y")},
        {"text: zstd", File("text.txt", "program", "replace"), package::ACTION_REPLACE, "whole file (zstd)", {},
         Bytes(text)},
        {"a move forced to a block list", with(File("rotated.bin", "program", "patch"), "blocks"),
         package::ACTION_PATCH, "block list", base, rotated},
        {"a patch forced whole", with(File("same.dll", "program", "patch"), "zstd"), package::ACTION_REPLACE,
         "whole file (zstd)", {}, same},
        {"text forced to the container", with(File("text.txt", "program", "replace"), "dcl"),
         package::ACTION_REPLACE, "whole file (DCL)", {}, Bytes(text)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds from scratch.
        fs::remove(out_);
        std::string message;
        std::vector<std::string> notes;
        WriteFile(dir_ / "manifest.json", Manifest("hotfix", {c.file}).dump());
        ASSERT_EQ(mkfix::BuildPackage((dir_ / "manifest.json").string(), out_.string(), stub_.string(), &message,
                                      {}, &notes),
                  mkfix::kExitOk)
            << message;
        // A package of containers alone builds without a word.
        const std::string summary = std::string(c.told) == "whole file (DCL)" ? "" : std::string("payloads: ") + c.told + " 1";
        // Only a last note starting with "payloads: " is compared. With no notes, or a different
        // last note, an empty string is compared.
        EXPECT_EQ(notes.empty() ? "" : notes.back().starts_with("payloads: ") ? notes.back() : "", summary);
        ResourceMap res = ReadBack(out_);
        std::string error;
        auto e = package::ParseFileEntry(res[Key("FILEENTRY", 1)], &error);
        ASSERT_TRUE(e) << error;
        EXPECT_EQ(e->action, c.action);
        const std::vector<std::uint8_t>& update = res[Key("UPDATE", 1)];
        // Payloads whose kind names zstd, whole or delta, are zstd frames. DCL and block lists are
        // not.
        EXPECT_EQ(package::IsZstdFrame(update), std::string(c.told).find("zstd") != std::string::npos);
        const bool delta = std::string(c.told) == "zstd delta";
        // A zstd delta goes to UpgradeFile as stored, while every other kind is expanded first.
        const std::vector<std::uint8_t> payload = delta ? update : Expand(update);
        WriteBytes(dir_ / "installed", c.base);
        platform::File in = platform::File::Open((dir_ / "installed").string(), platform::OpenMode::Read);
        platform::File out = platform::File::Open((dir_ / "UPTMP0001.TMP").string(), platform::OpenMode::CreateTruncate);
        base::NoProgress none;
        std::string problem;
        // On failure, problem receives UpgradeFile's reason.
        EXPECT_EQ(UpgradeFile(&in, &out, payload, *e, none, &problem), 1) << problem;
        out.Close();
        EXPECT_EQ(Bytes(ReadFile(dir_ / "UPTMP0001.TMP")), c.next);
        if (delta) {
            EXPECT_LT(update.size(), 1000u) << "a move costs a few bytes, not the file";
        }
    }

    struct Refused {
        const char* name;
        std::string kind;
        json file;
        std::string message;
    } refused[] = {
        {"a zstd delta in a plain package", "plain", with(File("same.dll", "program", "patch"), "zstd-delta"),
         "files[0].payload: a plain package keeps no backup of a patched file"},
        {"a delta for a replace entry", "hotfix", with(File("tiny.txt", "program", "replace"), "blocks"),
         "files[0].payload: \"blocks\" is no payload of a replace entry (dcl or zstd)"},
        {"a payload for a remove entry", "hotfix", with(File("same.dll", "program", "remove"), "zstd"),
         "files[0].payload: \"zstd\" is no payload of a remove or oldfix entry"},
        {"an unknown kind", "hotfix", with(File("same.dll", "program", "patch"), "xdelta"),
         "files[0].payload: unknown value \"xdelta\""},
        // The installer would hold the base whole to apply it.
        {"a zstd delta against a base over its cap", "hotfix", with(File("huge.bin", "program", "patch"), "zstd-delta"),
         "files[0] \"huge.bin\".payload: a zstd delta is made against a base of at most 134217728 bytes; 134217729 is more"},
    };
    // Sparse: nothing of it is written.
    for (const char* tree : {"base", "new"}) {
        Put(tree, "huge.bin", {});
        // kZstdDeltaBaseMax + 1 bytes is the 134217729 the expected message quotes.
        fs::resize_file(dir_ / tree / "huge.bin", package::kZstdDeltaBaseMax + 1);
    }
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        fs::remove(out_);
        std::string message;
        EXPECT_EQ(Build(Manifest(r.kind, {r.file}), &message), mkfix::kExitBadManifest);
        // The expected text must appear anywhere in the message.
        EXPECT_THAT(message, ::testing::HasSubstr(r.message));
        EXPECT_FALSE(fs::exists(out_));
    }
}

// Names that differ only in case are distinct files: an entry spelled as
// its tree spells it is built, and the builder is warned of the twins; an
// entry the installer would take for a twin in the installed tree is
// refused, naming that twin.
TEST_F(Mkfix, CaseTwinsAreDistinctFilesAndAnEntryIsNeverTakenForOne) {
    // Both trees hold xt_mark.h and xt_MARK.h in nf/, which are twins on a case-sensitive
    // filesystem.
    for (const char* tree : {"base", "new"}) {
        Put(tree, "nf/xt_mark.h", Bytes("mark match"));
        Put(tree, "nf/xt_MARK.h", Bytes("MARK target"));
    }
    // new also gets a changed xt_mark.h, a third spelling Xt_Mark.h, and a directory NF beside nf.
    Put("new", "nf/xt_mark.h", Bytes("mark match, fixed"));
    Put("new", "nf/Xt_Mark.h", Bytes("a third spelling, new"));
    Put("new", "NF/other.h", Bytes("a twin directory, new"));
    std::string message;
    std::vector<std::string> notes;
    // The entry spells its name as both trees do, so it builds despite the twins.
    WriteFile(dir_ / "manifest.json", Manifest("hotfix", {File("nf\\xt_mark.h", "program", "replace")}).dump());
    ASSERT_EQ(mkfix::BuildPackage((dir_ / "manifest.json").string(), out_.string(), stub_.string(), &message, {},
                                  &notes),
              mkfix::kExitOk)
        << message;
    // The warnings; what the notes say of the payloads is not asked here.
    std::erase_if(notes, [](const std::string& note) { return !note.starts_with("warning: "); });
    // One warning per tree that holds twins.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].find("warning: the base tree "), 0u) << notes[0];
    // Within a group the names are in byte order, so upper case comes first. In the new tree's
    // warning, groups are separated by a semicolon.
    EXPECT_NE(notes[0].find("\"nf\\xt_MARK.h\", \"nf\\xt_mark.h\""), std::string::npos) << notes[0];
    EXPECT_EQ(notes[1].find("warning: the new tree "), 0u) << notes[1];
    EXPECT_NE(notes[1].find("\"NF\", \"nf\"; \"nf\\Xt_Mark.h\", \"nf\\xt_MARK.h\", \"nf\\xt_mark.h\""),
              std::string::npos)
        << notes[1];
    fs::remove(out_);

    struct Case {
        const char* name;
        const char* entry;
        const char* twin;
    } cases[] = {
        {"neither twin's spelling", "nf\\XT_MARK.H", "nf\\xt_MARK.h"},
        {"a new file beside its twin", "nf\\Xt_Mark.h", "nf\\xt_MARK.h"},
        {"a directory in another case", "NF\\other.h", "nf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Xt_Mark.h is refused though the new tree spells it so, because xt_MARK.h and xt_mark.h
        // exist in the base tree.
        EXPECT_EQ(Build(Manifest("hotfix", {File(c.entry, "program", "replace")}), &message), mkfix::kExitBadManifest);
        // The names as the message quotes them, backslashes escaped.
        auto quoted = [](std::string name) { return std::regex_replace(name, std::regex(R"(\\)"), R"(\\)"); };
        EXPECT_NE(message.find("files[0] \"" + quoted(c.entry) + "\": the name differs only in case from \"" +
                               quoted(c.twin) + "\""),
                  std::string::npos)
            << message;
        EXPECT_FALSE(fs::exists(out_));
    }
}

// A component whose trees lack what its installer step needs is refused
// before anything is built, naming the component and the path.
TEST_F(Mkfix, AComponentTreeLackingWhatItsStepNeedsIsRefused) {
    // A dojo tree with both the dojo and template directories.
    const TreeContents dojo = {{"dojo/dojo.js", "dojo"}, {"template/page.html", "<html>"}};
    const TreeContents runtime = {{"bin/java", "java+x"}, {"lib/a.class", "class a"}};
    // tree is the component tree. base is the installed runtime and is used only for jvm.
    struct Case {
        const char* name;
        std::string entry, kind;
        TreeContents tree, base;
        std::vector<std::string> words;  // empty: built
    } cases[] = {
        {"dojo as the toolkit ships it", "corvan\\js\\dojo-1.16.4\\cvn-dojo.cab", "dojo", dojo, {}, {}},
        {"dojo without template",
         "corvan\\js\\dojo-1.16.4\\cvn-dojo.cab",
         "dojo",
         {{"dojo/dojo.js", "dojo"}},
         {},
         {"files[0]", "dojo component tree", "lacks the directory \"template\\\"", "template\\dojo-1.16.4"}},
        {"dojo version too long",
         "corvan\\js\\dojo-1.16.4-with-patches\\cvn-dojo.cab",
         "dojo",
         dojo,
         {},
         {"files[0]", "dojo component's name", "at most 20 characters"}},
        {"runtime", "jvm_patch.diff", "jvm", runtime, runtime, {}},
        {"installed runtime without java",
         "jvm_patch.diff",
         "jvm",
         runtime,
         {{"lib/a.class", "class a"}},
         {"files[0]", "jvm component's installed runtime", "lacks \"bin/java\""}},
        {"new runtime's java not executable",
         "jvm_patch.diff",
         "jvm",
         {{"bin/java", "java"}, {"lib/a.class", "class a"}},
         runtime,
         {"files[0]", "jvm component's new runtime", "bin/java", "not executable"}},
        {"a name the installer refuses to unpack",
         "hts\\htswindows.zip",
         "hts",
         {{"conf/a:b", "x"}},
         {},
         {"files[0]", "hts component tree", "\"conf/a:b\"", "a ':' in the name"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both trees are rebuilt for each case, so an earlier case's files cannot satisfy a later
        // check.
        fs::remove_all(dir_ / "tree");
        fs::remove_all(dir_ / "runtime");
        WriteContents(dir_ / "tree", c.tree);
        WriteContents(dir_ / "runtime", c.base);
        json entry = File(c.entry, "program", "replace");
        entry["component"] = {{"kind", c.kind}, {"tree", "tree"}};
        if (c.kind == "jvm")
            entry["component"]["base"] = "runtime";
        std::string message;
        const int status = Build(Manifest("fixpack", {entry}), &message);
        // Cases with no words must build. The rest must be refused and leave no output.
        if (c.words.empty()) {
            EXPECT_EQ(status, mkfix::kExitOk) << message;
        } else {
            EXPECT_EQ(status, mkfix::kExitBadManifest);
            EXPECT_FALSE(fs::exists(out_));
        }
        for (const std::string& w : c.words)
            EXPECT_NE(message.find(w), std::string::npos) << "\"" << w << "\" missing from: " << message;
        fs::remove(out_);
    }
}

}  // namespace

namespace {

// A file entry's FILEMETA record says what the new release's file is: its
// mode, or the link it is. A link the installer could not make as it is
// (leaving the tree, or patched) is refused by name.
// A manifest and its trees may come from someone else: the builder reads no
// file outside the places the command allows, and never through a link
// the package does not carry as one.
TEST_F(Mkfix, ReleaseTreesAreNotReadThroughLinksNorManifestPathsOutsideItsDirectory) {
    Put("new", "a.dll", Bytes("a1"));
    WriteFile(dir_ / "outside" / "a.dll", "someone else's");
    WriteFile(dir_ / "outside" / "rel.dll", "someone else's");
    // new/sub links to a directory outside the trees that holds its own a.dll, so following it
    // would read outside.
    fs::create_symlink(dir_ / "outside", dir_ / "new" / "sub");
    // new/rel.dll links to a file outside the trees.
    fs::create_symlink(dir_ / "outside" / "rel.dll", dir_ / "new" / "rel.dll");
    fs::create_directories(dir_ / "base" / "real");
    // A link one level deeper, in the base tree, under real/.
    fs::create_symlink(dir_ / "outside", dir_ / "base" / "real" / "sub");
    struct Case {
        const char* name;
        json manifest;
        std::string words;
    };
    json fixpack = Manifest("fixpack", {File("a.dll", "program", "replace")});
    // strings[1] makes rel.dll the release-strings file, so the link is met when that file is read
    // from the new tree.
    fixpack["strings"] = {{"1", "rel.dll"}};
    const Case cases[] = {
        {"a directory on the way in the new tree", Manifest("hotfix", {File("sub/a.dll", "program", "replace")}),
         (dir_ / "new" / "sub").string() + " is a symbolic link"},
        {"a deeper directory in the base tree", Manifest("hotfix", {File("real/sub/a.dll", "program", "remove")}),
         (dir_ / "base" / "real" / "sub").string() + " is a symbolic link"},
        {"the release file", fixpack, (dir_ / "new" / "rel.dll").string() + " is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        EXPECT_EQ(Build(c.manifest, &message), mkfix::kExitBadManifest);
        EXPECT_THAT(message, ::testing::HasSubstr(c.words));
        EXPECT_FALSE(fs::exists(out_));
    }

    // A tree outside the manifest's directory is taken when the command
    // allows its directory.
    fs::create_directories(dir_ / "elsewhere" / "new");
    WriteFile(dir_ / "elsewhere" / "new" / "a.dll", "a2");
    fs::create_directories(dir_ / "pkg");
    // The manifest sits in pkg/. Its base tree is ../base, outside pkg, and its new tree is an
    // absolute path under elsewhere/.
    json manifest = Manifest("hotfix", {File("a.dll", "program", "replace")});
    manifest["base"]["tree"] = "../base";
    manifest["new"]["tree"] = (dir_ / "elsewhere" / "new").string();
    WriteFile(dir_ / "pkg" / "manifest.json", manifest.dump());
    const std::string path = (dir_ / "pkg" / "manifest.json").string();
    std::string message;
    // The fifth argument is the tools directory here, not an allowed one, so ../base still leads
    // outside pkg.
    EXPECT_EQ(mkfix::BuildPackage(path, out_.string(), stub_.string(), &message, dir_.path().string(), nullptr),
              mkfix::kExitBadManifest);
    EXPECT_THAT(message, ::testing::HasSubstr("base.tree: path \"../base\" leads outside"));
    // A link inside the manifest's directory that leads out of it leads out.
    fs::create_symlink(dir_ / "elsewhere" / "new", dir_ / "pkg" / "new");
    // Both trees go through pkg/new, a link to elsewhere/new. Resolved, that path leaves pkg.
    manifest["base"]["tree"] = "new";
    manifest["new"]["tree"] = "new";
    WriteFile(dir_ / "pkg" / "manifest.json", manifest.dump());
    EXPECT_EQ(mkfix::BuildPackage(path, out_.string(), stub_.string(), &message, dir_.path().string(), nullptr),
              mkfix::kExitBadManifest);
    EXPECT_THAT(message, ::testing::HasSubstr("base.tree: path \"new\" leads outside"));
    // The link is removed before the build with directories allowed.
    fs::remove(dir_ / "pkg" / "new");
    manifest["base"]["tree"] = "../base";
    manifest["new"]["tree"] = (dir_ / "elsewhere" / "new").string();
    WriteFile(dir_ / "pkg" / "manifest.json", manifest.dump());
    // The seventh argument lists allowed directories. The fixture directory, with a trailing
    // slash, covers both ../base and elsewhere/new.
    EXPECT_EQ(mkfix::BuildPackage(path, out_.string(), stub_.string(), &message, dir_.path().string(), nullptr,
                                  {dir_.path().string() + "/"}),
              mkfix::kExitOk)
        << message;
    // --allow-dir as the last argument, with no directory after it.
    ProcessResult r = RunProcess(MKFIX_EXE, {path, "-o", out_.string(), "--allow-dir"}, dir_.path());
    EXPECT_EQ(r.status, mkfix::kExitBadManifest);
    EXPECT_THAT(r.err, ::testing::HasSubstr("mkfix: --allow-dir needs a directory"));
    // Run from pkg, .. allows the fixture directory and so covers ../base, while elsewhere is
    // given as an absolute path. --allow-dir may repeat.
    r = RunProcess(MKFIX_EXE, {path, "--allow-dir", (dir_ / "elsewhere").string(), "--allow-dir", "..", "-o",
                               out_.string(), "--stub", stub_.string()},
                   dir_ / "pkg");
    EXPECT_EQ(r.status, mkfix::kExitOk) << r.err;
}

// Nesting far beyond a manifest's own layout is refused before it is
// parsed: neither the parser nor the message may recurse that deep.
TEST_F(Mkfix, ADeeplyNestedManifestIsRefused) {
    // Far past the 64 levels the message names.
    constexpr std::size_t kDepth = 100000;
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"arrays", std::string(kDepth, '[') + std::string(kDepth, ']')},
        {"as a value", "{\"kind\": " + std::string(kDepth, '[') + std::string(kDepth, ']') + "}"},
        {"objects", [] {
             // Builds {"a":{"a":...1...}} with kDepth objects nested.
             std::string t;
             for (std::size_t i = 0; i < kDepth; ++i)
                 t += "{\"a\":";
             return t + "1" + std::string(kDepth, '}');
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir_ / "manifest.json", c.text);
        std::string message;
        EXPECT_EQ(mkfix::BuildPackage((dir_ / "manifest.json").string(), out_.string(), stub_.string(), &message),
                  mkfix::kExitBadManifest);
        EXPECT_THAT(message, ::testing::HasSubstr("nests arrays and objects deeper than 64 levels"));
    }
    // Brackets inside strings are text, not nesting.
    json m = Manifest("hotfix", {File("a.dll", "program", "replace")});
    // 1000 opening brackets of each kind with an escaped quote between them, all inside one
    // string. The depth check must skip strings and their escapes, so this builds.
    m["strings"] = {{"5", std::string(1000, '[') + "\\\"" + std::string(1000, '{')}};
    Put("new", "a.dll", Bytes("a1"));
    std::string message;
    EXPECT_EQ(Build(m, &message), mkfix::kExitOk) << message;
}

TEST_F(Mkfix, FileMetaRecordsModesAndLinksAndRefusesLinksItCannotCarry) {
    Put("new", "bin/tool", Bytes("tool v2"));
    // Mode 04750: set-user-ID plus rwxr-x---. FILEMETA must carry the special bit too.
    fs::permissions(dir_ / "new/bin/tool", static_cast<fs::perms>(04750));
    Put("base", "lib/lib.so.0", Bytes("old lib"));
    // lib/lib.so is a relative link to lib.so.0 in base and to lib.so.1 in new.
    fs::create_symlink("lib.so.0", dir_ / "base/lib/lib.so");
    Put("new", "lib/lib.so.1", Bytes("new lib"));
    fs::create_symlink("lib.so.1", dir_ / "new/lib/lib.so");
    Put("base", "gone.txt", Bytes("gone"));
    // lib/zh/TW does not exist in the base tree.
    Put("new", "lib/zh/TW/notes.txt", Bytes("notes"));
    std::string message;
    ASSERT_EQ(Build(Manifest("hotfix", {File("bin/tool", "program", "replace"), File("lib/lib.so", "program", "replace"),
                                        File("gone.txt", "program", "remove"),
                                        File("lib/zh/TW/notes.txt", "program", "replace")}),
                    &message),
              mkfix::kExitOk)
        << message;
    ResourceMap res = ReadBack(out_);
    std::string error;
    // The record is parsed together with its file's stored name, with backslashes.
    auto tool = package::ParseFileMeta(res[Key("FILEMETA", 1)], "bin\\tool", &error);
    ASSERT_TRUE(tool) << error;
    EXPECT_FALSE(tool->IsLink());
    EXPECT_EQ(tool->mode, 04750u);
    auto link = package::ParseFileMeta(res[Key("FILEMETA", 2)], "lib\\lib.so", &error);
    ASSERT_TRUE(link) << error;
    EXPECT_TRUE(link->IsLink());
    EXPECT_EQ(link->linkTarget, "lib.so.1");
    EXPECT_FALSE(res.count(Key("FILEMETA", 3))) << "a removed file has no new mode";
    // The directories a file the fix adds needs that the base lacks.
    EXPECT_EQ(tool->newDirs, 1u);
    EXPECT_EQ(link->newDirs, 0u);
    auto notes = package::ParseFileMeta(res[Key("FILEMETA", 4)], "lib\\zh\\TW\\notes.txt", &error);
    ASSERT_TRUE(notes) << error;
    // lib exists in base, while zh and TW do not: 2.
    EXPECT_EQ(notes->newDirs, 2u);
    // A link's content is its target text, on both sides.
    auto entry = package::ParseFileEntry(res[Key("FILEENTRY", 2)], &error);
    ASSERT_TRUE(entry) << error;
    // 8 is the length of "lib.so.1".
    EXPECT_EQ(entry->newSize, 8u);
    EXPECT_EQ(entry->newChecksum, Crc(Bytes("lib.so.1")));
    EXPECT_EQ(entry->baseChecksum, Crc(Bytes("lib.so.0")));
    EXPECT_EQ(Expand(res[Key("UPDATE", 2)]), Bytes("lib.so.1"));

    struct Case {
        const char* name;
        // Creates the case's tree state before the build.
        std::function<void()> make;
        json file;
        const char* error;
    } cases[] = {
        {"a link leaving the tree", [&] { fs::create_symlink("../../../etc/passwd", dir_ / "new/lib/out.so"); },
         File("lib/out.so", "program", "replace"), "leads outside the tree"},
        {"an absolute link", [&] { fs::create_symlink("/usr/lib/x.so", dir_ / "new/lib/abs.so"); },
         File("lib/abs.so", "program", "replace"), "leads outside the tree"},
        {"a patched link",
         [&] {
             Put("base", "lib/p.so", Bytes("plain"));
             fs::create_symlink("lib.so.1", dir_ / "new/lib/p.so");
         },
         File("lib/p.so", "program", "patch"), "cannot be patched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The links made here stay for later cases, which name other files.
        c.make();
        fs::remove(out_);
        EXPECT_EQ(Build(Manifest("hotfix", {c.file}), &message), mkfix::kExitBadManifest);
        EXPECT_NE(message.find(c.error), std::string::npos) << message;
        // The message must also name the offending file.
        EXPECT_NE(message.find(c.file["name"].get<std::string>()), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(out_));
    }
}

}  // namespace
