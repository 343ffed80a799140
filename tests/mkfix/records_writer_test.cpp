/*
 * Checks the mkfix record writers byte by byte against the layouts the installer reads. Labels go
 * into fixed 100-byte fields that TrimLabel must turn back into the same text. The version record
 * is checked word by word at fixed offsets. A file entry is checked by a round trip through
 * ParseFileEntry. Texts that are too long or hold a NUL are refused with a message.
 */
#include "tools/mkfix/records_writer.h"

#include <gtest/gtest.h>

#include "package/labels.h"
#include "package/records.h"

namespace {

using namespace package;

// A name|date label of exactly n (>= 3) characters.
std::string LabelOfLength(std::size_t n) { return "R|" + std::string(n - 2, 'd'); }

// The lengths 96 to 99 probe the edge of the 99 usable bytes. At 99 the padding is empty. At 98
// one byte is left, and it must be a '|'. The first sample has 31 characters and leaves 68 bytes
// of blanks then bars.
TEST(MakeLabelField, PadsWithBlanksThenBarsSoThatTrimmingGivesTheLabelBack) {
    for (const std::string& label : {std::string("Release 11.0.1FP9|June 03, 2024"),
                                     std::string("Release 11.0.1FP9 HF17|December 18, 2024"), LabelOfLength(3),
                                     LabelOfLength(96), LabelOfLength(97), LabelOfLength(98), LabelOfLength(99)}) {
        const std::size_t n = label.size();
        SCOPED_TRACE(label);
        std::string error;
        auto field = mkfix::MakeLabelField(label, &error);
        ASSERT_TRUE(field) << error;
        // The field is read as text of its full size, so text[99] is the last byte, and it must be
        // the terminating NUL.
        const std::string text(reinterpret_cast<const char*>(field->data()), field->size());
        EXPECT_EQ(text[99], '\0');
        EXPECT_EQ(text.substr(0, n), label);
        const std::string pad = text.substr(n, 99 - n);
        const std::size_t firstBar = pad.find('|');
        if (!pad.empty()) {
            ASSERT_NE(firstBar, std::string::npos) << "padding needs a '|' to end the trimmed text";
            // The first byte that is not a blank must be the first bar, so the padding opens with
            // blanks only.
            EXPECT_EQ(pad.find_first_not_of(' '), firstBar);
            // From the first bar on, nothing but bars may follow up to byte 99.
            EXPECT_EQ(pad.find_first_not_of('|', firstBar), std::string::npos);
        }
        // Byte 99 is left out so that TrimLabel sees only the label and its padding.
        std::string trimmed = text.substr(0, 99);
        TrimLabel(trimmed);
        EXPECT_EQ(trimmed, label);
    }
}

TEST(MakeLabelField, RefusesTextsThatDoNotFit) {
    std::string error;
    // A 100-character label leaves no room for the NUL at index 99, so it is refused and the
    // message names the limit.
    EXPECT_FALSE(mkfix::MakeLabelField(LabelOfLength(100), &error));
    EXPECT_NE(error.find("100 characters"), std::string::npos) << error;
    // The length 5 keeps the NUL inside the string. A plain literal would end at it and the check
    // would see "a|b".
    EXPECT_FALSE(mkfix::MakeLabelField(std::string("a|b\0c", 5), &error));
    EXPECT_NE(error.find("NUL"), std::string::npos) << error;
}

// "sub\\deeper\\res.txt" holds 18 characters, two of them backslashes, so the counted length is 18
// + 2 = 20. The empty name counts 0.
TEST(CountedNameLength, CountsEachBackslashTwice) {
    EXPECT_EQ(mkfix::CountedNameLength("vvelor.dll"), 10u);
    EXPECT_EQ(mkfix::CountedNameLength("sub\\deeper\\res.txt"), 18u + 2);
    EXPECT_EQ(mkfix::CountedNameLength(""), 0u);
}

// The header ends at 232, and its eight words sit at 200..228 after the 100-byte new label at 100.
// The release entry follows as a checksum word, a 100-byte label at 236, and the NUL-ended name at
// 336. The file entry then starts at 232 + 117 = 349.
TEST(WriteVersionRecord, PutsEveryWordAtItsFixedOffset) {
    VersionHeader h;
    h.baseLabel = "Release 11.0.1FP9|June 03, 2024";
    h.newLabel = "Release 11.0.1FP9 HF17|December 18, 2024";
    h.releaseCount = 1;
    h.stringsChecksum = 0xCCCCCCCC;
    h.fileCount = 1;
    h.fileCountKind = 1;
    h.dataDiskKB = 0x220;
    h.programDiskKB = 0x224;
    h.packageKind = KIND_FIXPACK;
    const std::vector<ReleaseEntry> releases = {{0xA1B2C3D4, h.newLabel, "vstrings.dll"}};
    const std::vector<FileTableEntry> files = {{99, ACTION_OLDFIX, DIR_SYSTEM, 0x12, 0x34, 7, "a\\b.dll"}};
    std::string error;
    auto record = mkfix::WriteVersionRecord(h, releases, files, &error);
    ASSERT_TRUE(record) << error;
    const Bytes r(*record);
    // 232 header, 104 for the release word and label, 13 for "vstrings.dll" and its NUL, 24 for
    // the six file-entry words, and 8 for "a\\b.dll" and its NUL: 381 bytes.
    ASSERT_EQ(r.size(), 232u + 104 + 13 + 24 + 8);
    const std::pair<std::size_t, std::uint32_t> words[] = {
        {200, 0},   {204, 1},   {208, 0xCCCCCCCC}, {212, 1},           {216, 1},
        {220, 0x220}, {224, 0x224}, {228, 2},      {232, 0xA1B2C3D4},
        // file table entry: length word as given, action, dir, checksums, id
        {232 + 117, 99}, {232 + 121, 4}, {232 + 125, 3}, {232 + 129, 0x12}, {232 + 133, 0x34}, {232 + 137, 7},
    };
    for (auto [offset, value] : words)
        EXPECT_EQ(ReadLE32(r, offset), value) << "offset " << offset;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 100), h.newLabel.size()), h.newLabel);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 236), h.newLabel.size()), h.newLabel);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 336)), "vstrings.dll");
    // Reading at +24 as a C string also checks that the name is NUL-ended.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 232 + 117 + 24)), "a\\b.dll");
}

TEST(WriteFileEntry, RoundTripsThroughTheInstallersReader) {
    FileEntry in;
    in.name = "sub\\deeper\\res.txt";
    in.action = ACTION_REPLACE;
    in.dirKind = DIR_DATA;
    in.baseSize = 0x01020304;
    in.newSize = 0x05060708;
    in.baseChecksum = 0x99AABBCC;
    in.newChecksum = 0xDDEEFF00;
    in.baseTime = 1700000000;
    in.newTime = 1734480000;
    in.blockCount = 3;
    std::string error;
    auto bytes = mkfix::WriteFileEntry(in, &error);
    ASSERT_TRUE(bytes) << error;
    // The name is stored with one byte per character plus a NUL, followed by 36 fixed bytes. For
    // this 18-character name that is 55 bytes.
    EXPECT_EQ(bytes->size(), in.name.size() + 1 + 36);
    auto out = ParseFileEntry(*bytes, &error);
    ASSERT_TRUE(out) << error;
    EXPECT_EQ(out->name, in.name);
    // The tie compares all nine fixed fields at once, and a mismatch prints both tuples.
    EXPECT_EQ(std::tie(out->action, out->dirKind, out->baseSize, out->newSize, out->baseChecksum, out->newChecksum,
                       out->baseTime, out->newTime, out->blockCount),
              std::tie(in.action, in.dirKind, in.baseSize, in.newSize, in.baseChecksum, in.newChecksum, in.baseTime,
                       in.newTime, in.blockCount));

    // A name with an embedded NUL could not survive the NUL-ended layout, so the writer must
    // refuse it.
    in.name = std::string("a\0b", 3);
    EXPECT_FALSE(mkfix::WriteFileEntry(in, &error));
    EXPECT_NE(error.find("NUL"), std::string::npos) << error;
}

}  // namespace
