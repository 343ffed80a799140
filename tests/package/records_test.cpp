/*
 * Tests the parsers for a package's version record, file entries and file metadata against records
 * built by the mkfix writers, so each round trip checks reader against writer. A version record
 * holds a header, a run of release entries and a file table whose count the package kind picks
 * from one of two header words. The parser must walk every entry to the record's end, fail with a
 * message on any truncation or impossible count, and may keep fewer entries than it checks. Link
 * metadata must keep its target inside the entry's directory.
 */
#include "package/records.h"

#include <gtest/gtest.h>

#include "tools/mkfix/records_writer.h"

namespace {

using namespace package;

// Builds a record with r release entries, alternating between the two labels, and max(f,
// fileCountKind) file entries. Each name carries a doubled backslash, so nameLength from
// CountedNameLength differs from the name's size. The sixth field, i + 1, comes back from the
// parser as resourceId. If the writer fails, the expectation fails and an empty record comes back.
std::vector<std::uint8_t> MakeRecord(std::uint32_t kind, std::uint32_t r, std::uint32_t f,
                                     std::uint32_t fileCountKind) {
    VersionHeader h;
    h.baseLabel = "Release 11.0.1FP9|June 03, 2024";
    h.newLabel = "Release 11.0.1FP9 HF17|December 18, 2024";
    h.releaseCount = r;
    h.fileCount = f;
    h.fileCountKind = fileCountKind;
    h.packageKind = kind;
    h.stringsChecksum = 0x12345678;
    h.dataDiskKB = 7;
    h.programDiskKB = 9;
    std::vector<ReleaseEntry> releases;
    for (std::uint32_t i = 0; i < r; ++i)
        releases.push_back({0x1000 + i, i % 2 ? h.newLabel : h.baseLabel, "dir\\file" + std::to_string(i) + ".dll"});
    std::vector<FileTableEntry> files;
    // Writing the larger of the two counts lets either header word be the one the kind selects
    // without running out of entries.
    for (std::uint32_t i = 0; i < std::max(f, fileCountKind); ++i) {
        std::string name = "sub\\\\doubled\\name" + std::to_string(i) + ".dll";
        files.push_back({0, ACTION_REPLACE, DIR_PROGRAM, 0xA0 + i, 0xB0 + i, i + 1, name});
        files.back().nameLength = mkfix::CountedNameLength(name);
    }
    std::string error;
    auto record = mkfix::WriteVersionRecord(h, releases, files, &error);
    EXPECT_TRUE(record) << error;
    return record.value_or(std::vector<std::uint8_t>{});
}

TEST(ParseVersionRecord, WalksTheFixedStridesToTheEnd) {
    std::vector<std::uint8_t> record = MakeRecord(KIND_HOTFIX, 21, 10, 10);
    std::string error;
    auto v = ParseVersionRecord(record, &error);
    ASSERT_TRUE(v) << error;
    EXPECT_EQ(v->header.releaseCount, 21u);
    EXPECT_EQ(v->header.stringsChecksum, 0x12345678u);
    EXPECT_EQ(v->header.dataDiskKB, 7u);
    EXPECT_EQ(v->header.programDiskKB, 9u);
    ASSERT_EQ(v->releases.size(), 21u);
    ASSERT_EQ(v->files.size(), 10u);
    // endOffset equal to the record size shows that the parse consumed every byte and no more.
    EXPECT_EQ(v->endOffset, record.size());
    EXPECT_EQ(v->releases[20].name, "dir\\file20.dll");
    EXPECT_EQ(v->releases[20].checksum, 0x1000u + 20);
    // The length word counts doubled backslashes twice; the name is read by its NUL.
    EXPECT_EQ(v->files[9].name, "sub\\\\doubled\\name9.dll");
    EXPECT_NE(v->files[9].nameLength, v->files[9].name.size());
    EXPECT_EQ(v->files[9].resourceId, 10u);
    // Only the label's 31 characters are compared, so whatever the header field holds after them
    // does not affect the check.
    std::string baseLabel = v->header.baseLabel;
    EXPECT_EQ(baseLabel.substr(0, 31), "Release 11.0.1FP9|June 03, 2024");
}

TEST(ParseVersionRecord, KindSelectsTheEntryCount) {
    std::string error;
    // Same record shape, with f = 3 and fileCountKind = 5: KIND_PLAIN takes the first count and
    // KIND_FIXPACK the second.
    auto plain = ParseVersionRecord(MakeRecord(KIND_PLAIN, 1, 3, 5), &error);
    ASSERT_TRUE(plain) << error;
    EXPECT_EQ(plain->files.size(), 3u);
    auto fixpack = ParseVersionRecord(MakeRecord(KIND_FIXPACK, 1, 3, 5), &error);
    ASSERT_TRUE(fixpack) << error;
    EXPECT_EQ(fixpack->files.size(), 5u);
}

TEST(ParseVersionRecord, EveryTruncationIsAnErrorNotARead) {
    std::vector<std::uint8_t> record = MakeRecord(KIND_FIXPACK, 3, 4, 4);
    for (std::size_t n = 0; n < record.size(); ++n) {
        // A copy of exactly n bytes, so that ASan sees any read past it.
        std::vector<std::uint8_t> cut(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(n));
        std::string error;
        EXPECT_FALSE(ParseVersionRecord(cut, &error)) << n;
        EXPECT_FALSE(error.empty()) << n;
    }
}

// Each count word is set to 0xFFFFFFFF on a record with two real entries of each kind. The error
// names entry 3, so the parser read the two present entries one at a time and stopped at the first
// missing one. The file case patches kVerFileCountKind, the word a KIND_HOTFIX record counts its
// table by.
TEST(ParseVersionRecord, HugeCountsFailWithoutReadingOrReserving) {
    std::vector<std::uint8_t> record = MakeRecord(KIND_HOTFIX, 2, 2, 2);
    struct Case {
        const char* name;
        std::size_t offset;
        const char* expect;
    } cases[] = {
        {"release count", kVerReleaseCount, "release entry 3 of 4294967295"},
        {"file count", kVerFileCountKind, "file table entry 3 of 4294967295"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bad = record;
        for (int i = 0; i < 4; ++i)
            bad[c.offset + i] = 0xFF;
        std::string error;
        EXPECT_FALSE(ParseVersionRecord(bad, &error));
        EXPECT_NE(error.find(c.expect), std::string::npos) << error;
    }
}

TEST(ParseVersionRecord, KeepsAtMostTheTableButChecksEveryEntry) {
    std::vector<std::uint8_t> record = MakeRecord(KIND_HOTFIX, 1, 50, 50);
    std::string error;
    // A keep limit of 20 trims the table to 20 entries while endOffset still reaches the end, so
    // all 50 entries were walked and checked.
    auto v = ParseVersionRecord(record, &error, 20);
    ASSERT_TRUE(v) << error;
    EXPECT_EQ(v->files.size(), 20u);
    EXPECT_EQ(v->endOffset, record.size());
}

TEST(ParseFileEntry, ReadsNameAndNineWords) {
    FileEntry in{"sub\\vvelor.dll", ACTION_PATCH, DIR_DATA, 100, 200, 0x11, 0x22, 1000, 2000, 7};
    std::string error;
    auto bytes = mkfix::WriteFileEntry(in, &error);
    ASSERT_TRUE(bytes) << error;
    // An entry is its name, a NUL and nine 4-byte words: 14 + 1 + 36 = 51 bytes here.
    ASSERT_EQ(bytes->size(), in.name.size() + 1 + 36);
    auto out = ParseFileEntry(*bytes, &error);
    ASSERT_TRUE(out) << error;
    EXPECT_EQ(out->name, in.name);
    EXPECT_EQ(out->action, in.action);
    EXPECT_EQ(out->dirKind, in.dirKind);
    EXPECT_EQ(out->baseSize, in.baseSize);
    EXPECT_EQ(out->newSize, in.newSize);
    EXPECT_EQ(out->baseChecksum, in.baseChecksum);
    EXPECT_EQ(out->newChecksum, in.newChecksum);
    EXPECT_EQ(out->baseTime, in.baseTime);
    EXPECT_EQ(out->newTime, in.newTime);
    EXPECT_EQ(out->blockCount, in.blockCount);
    // Every strict prefix, down to empty, must be refused.
    for (std::size_t n = 0; n < bytes->size(); ++n) {
        std::vector<std::uint8_t> cut(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(ParseFileEntry(cut, &error)) << n;
    }
}

// A link entry's target must lead to a name inside the entry's directory,
// told from the text alone: the installer makes it as it is.
TEST(LinkTargetStaysInside, ClimbsNoHigherThanTheDirectoryRoot) {
    // The entry's backslashes set how far a target may climb. From "lib\\lib.so" (depth 1),
    // "x/../../../y" goes to 2, 1, 0 and then -1, and is refused even though it ends as a single
    // name. Absolute, empty, backslashed and NUL-holding targets are refused, and kMaxLinkTarget
    // is the longest length allowed.
    struct Case {
        const char* entry;
        std::string target;
        bool inside;
    } cases[] = {
        {"lib.so", "lib.so.1", true},
        {"lib\\lib.so", "../bin/tool", true},
        {"a\\b\\lib.so", "../../c/./x", true},
        {"lib.so", "../lib.so.1", false},
        {"lib\\lib.so", "../../etc/passwd", false},
        {"lib\\lib.so", "x/../../../y", false},
        {"lib.so", "/etc/passwd", false},
        {"lib.so", "", false},
        {"lib.so", "sub\\x", false},
        {"lib.so", std::string("a\0b", 3), false},
        {"lib.so", std::string(kMaxLinkTarget, 'a'), true},
        {"lib.so", std::string(kMaxLinkTarget + 1, 'a'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " -> " + c.target.substr(0, 40));
        EXPECT_EQ(LinkTargetStaysInside(c.entry, c.target), c.inside);
    }
}

TEST(ParseFileMeta, ReadsWhatTheWriterWritesAndRefusesEveryDamage) {
    // A plain file with mode 04755 and a link with mode 0 and target "lib.so.1" are the sound
    // records that the damage cases below cut or extend.
    const auto file = mkfix::WriteFileMeta({META_FILE, 04755, ""});
    const auto link = mkfix::WriteFileMeta({META_LINK, 0, "lib.so.1"});
    std::string error;
    auto meta = ParseFileMeta(file, "bin\\ping", &error);
    ASSERT_TRUE(meta) << error;
    EXPECT_FALSE(meta->IsLink());
    EXPECT_EQ(meta->mode, 04755u);
    meta = ParseFileMeta(link, "lib\\lib.so", &error);
    ASSERT_TRUE(meta) << error;
    EXPECT_TRUE(meta->IsLink());
    EXPECT_EQ(meta->linkTarget, "lib.so.1");
    // newDirs of 2 is accepted for a name two directories deep. The same record against the
    // one-deep "lib\\lib.so" is refused below.
    meta = ParseFileMeta(mkfix::WriteFileMeta({META_FILE, 0644, "", 2}), "locale\\zh\\new.mo", &error);
    ASSERT_TRUE(meta) << error;
    EXPECT_EQ(meta->newDirs, 2u);

    // Each row must fail with a message containing its fragment. The rows cover a record under 16
    // bytes, mode bits above 07777, any mode on a link and a target on a file. They also cover a
    // length word that does not match the bytes after it (8 for "lib.so.1", whether a byte is
    // missing or added), and link targets that break the inside rule against "lib\\lib.so".
    struct Case {
        const char* name;
        std::vector<std::uint8_t> record;
        const char* error;
    } cases[] = {
        {"short", std::vector<std::uint8_t>(file.begin(), file.begin() + 15), "fewer than 16"},
        {"more new directories than the name has", mkfix::WriteFileMeta({META_FILE, 0644, "", 2}),
         "makes 2 directories for a name 1 deep"},
        {"unknown kind", mkfix::WriteFileMeta({3, 0644, ""}), "has kind 3"},
        {"bits beyond the permissions", mkfix::WriteFileMeta({META_FILE, 010644, ""}), "mode word"},
        {"a link with a mode", mkfix::WriteFileMeta({META_LINK, 0777, "x"}), "mode word"},
        {"a file with a target", mkfix::WriteFileMeta({META_FILE, 0644, "x"}), "target of 1 bytes"},
        {"a length past the end", std::vector<std::uint8_t>(link.begin(), link.end() - 1), "target of 8 bytes"},
        {"bytes after the target", [&] { auto r = link; r.push_back('x'); return r; }(), "target of 8 bytes"},
        {"a link leaving its directory", mkfix::WriteFileMeta({META_LINK, 0, "../../x"}), "leads outside"},
        {"an empty link", mkfix::WriteFileMeta({META_LINK, 0, ""}), "leads outside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared each row so the search below cannot match a message left by an earlier row.
        error.clear();
        EXPECT_FALSE(ParseFileMeta(c.record, "lib\\lib.so", &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

}  // namespace
