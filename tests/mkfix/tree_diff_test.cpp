// The tree diff: made from two trees, parsed, and applied in C++; hostile
// and damaged diffs refused with a message, before anything is written.
#include "tools/mkfix/tree_diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/mkfix/tree_diff_fixture.h"
#include "tests/support/run_process.h"
#include "tests/support/test_support.h"

using namespace testing_support;
using mkfix::ApplyTreeDiffResult;
using mkfix::TreeDiffKind;
using ::testing::HasSubstr;

namespace {

using Edit = std::function<void(const fs::path&)>;

// The tree every case starts from: a few files, one executable, an empty
// directory, a directory with content, a link.
void BaseTree(const fs::path& root) {
    WriteFile(root / "bin/java", "launcher v1");
    // The executable bit is set so the diff has a non-default mode to carry and TreeDifference can
    // check it.
    SetMode(root / "bin/java", 0755);
    WriteFile(root / "lib/security/java.pol", "grant { permission all; };\n");
    WriteBytes(root / "lib/big.so", RandomBytes(200000, 1));
    WriteFile(root / "lib/old/a.txt", "old a");
    WriteFile(root / "lib/old/deeper/b.txt", "old b");
    // An empty file, so that the change from zero bytes can be tested.
    WriteFile(root / "readme", "");
    // An empty directory, which has no file to bring it along in the diff.
    fs::create_directories(root / "lib/empty");
    // The link target is relative, so it resolves inside lib in every copy of the tree.
    fs::create_symlink("big.so", root / "lib/big-link.so");
}

struct Made {
    std::vector<std::uint8_t> diff;
    std::vector<mkfix::TreeDiffEntry> entries;
};

class TreeDiff : public ::testing::Test {
protected:
    // Each test gets a fresh TempDir, so old_ is built from nothing every time.
    void SetUp() override { BaseTree(old_); }
    // The new tree: the base with edit applied.
    void NewTree(const Edit& edit) {
        // Clearing the new tree first makes each case start from the base tree, not from the edits
        // of the case before.
        fs::remove_all(new_);
        // copy_symlinks copies the link itself. Without it lib/big-link.so would become a plain
        // file, and the check at 668 would fail.
        fs::copy(old_, new_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        edit(new_);
    }
    Made Make() {
        Made m;
        std::string message;
        // EXPECT rather than ASSERT, so a parse failure returns a Made with no entries and the
        // caller's own checks report it.
        EXPECT_TRUE(mkfix::MakeTreeDiff(old_.string(), new_.string(), &m.diff, &message)) << message;
        auto parsed = mkfix::ParseTreeDiff(m.diff, &message);
        EXPECT_TRUE(parsed) << message;
        if (parsed)
            m.entries = *parsed;
        return m;
    }
    ApplyTreeDiffResult Apply(const std::string& diff, std::string* message) {
        return mkfix::ApplyTreeDiff(old_.string(), out_.string(), Bytes(diff), message);
    }

    TempDir dir_;
    // out_ is never created here, and ApplyTreeDiff has to make it.
    fs::path old_ = dir_ / "old", new_ = dir_ / "new", out_ = dir_ / "out";
};

// The diff with its checksum made right again after an edit.
std::string Resealed(std::string diff) {
    // Drops the 4-byte CRC and recomputes it over everything before it, just as RawDiff seals a
    // diff.
    diff.resize(diff.size() - 4);
    PutLe(&diff, Crc32(diff), 4);
    return diff;
}

// A delta operation copying length bytes from offset, then the end.
std::string CopyDelta(std::uint64_t offset, std::uint32_t length) {
    // Operation byte 1, an 8-byte offset and a 4-byte length, then a zero byte to end the delta.
    // CopyDelta(0, 11) gives 14 bytes.
    std::string d = "\1";
    PutLe(&d, offset, 8);
    PutLe(&d, length, 4);
    return d + std::string(1, '\0');
}

std::string Kinds(const std::vector<mkfix::TreeDiffEntry>& entries) {
    std::string s;
    for (const auto& e : entries)
        s += std::to_string(static_cast<int>(e.kind)) + ":" + e.path + " ";
    return s;
}

// The kinds seen are 1 for a directory added, 2 for a file added, 3 for a file removed, 4 for a
// file changed and 5 for a directory removed. A removed directory comes before its own content
// because entries are sorted by path.
TEST_F(TreeDiff, RebuildsTheNewTreeWithOnlyTheEntriesItNeeds) {
    struct Case {
        const char* name;
        Edit edit;
        std::string kinds;  // kind:path of each entry, in path order
    } cases[] = {
        {"identical trees", [](const fs::path&) {}, ""},
        {"added file in a new directory",
         [](const fs::path& r) { WriteFile(r / "lib/new/c.txt", "new c"); },
         "1:lib/new 2:lib/new/c.txt "},
        {"removed file", [](const fs::path& r) { fs::remove(r / "readme"); }, "3:readme "},
        {"removed directory with its content", [](const fs::path& r) { fs::remove_all(r / "lib/old"); },
         "5:lib/old 3:lib/old/a.txt 5:lib/old/deeper 3:lib/old/deeper/b.txt "},
        {"changed file keeps the executable bit",
         [](const fs::path& r) {
             WriteFile(r / "bin/java", "launcher v2, longer");
             SetMode(r / "bin/java", 0755);
         },
         "4:bin/java "},
        {"only the mode changes", [](const fs::path& r) { SetMode(r / "lib/security/java.pol", 0600); },
         "4:lib/security/java.pol "},
        {"empty directory added, empty directory removed",
         [](const fs::path& r) {
             fs::create_directories(r / "conf/empty");
             fs::remove(r / "lib/empty");
         },
         "1:conf 1:conf/empty 5:lib/empty "},
        {"empty file becomes non-empty and an empty one is added",
         [](const fs::path& r) {
             WriteFile(r / "readme", "now something");
             WriteFile(r / "zero", "");
         },
         "4:readme 2:zero "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewTree(c.edit);
        Made m = Make();
        EXPECT_EQ(Kinds(m.entries), c.kinds);
        std::string message;
        // ASSERT inside the loop stops at the first case that fails to apply, since later checks
        // would compare against a missing tree.
        ASSERT_EQ(mkfix::ApplyTreeDiff(old_.string(), out_.string(), m.diff, &message), ApplyTreeDiffResult::kOk)
            << message;
        // TreeDifference also compares permission bits, so a mode-only change that was not carried
        // would show here.
        EXPECT_EQ(TreeDifference(out_, new_), "");
        EXPECT_TRUE(fs::is_symlink(out_ / "lib/big-link.so"));
    }
}

// A few bytes changed in a large file cost a few copies, not the file.
TEST_F(TreeDiff, ChangedFileIsCarriedAsCopiesAndInsertions) {
    NewTree([](const fs::path& r) {
        std::string bytes = ReadFile(r / "lib/big.so");
        // Three edits: one bit flipped, 8 bytes inserted and 300 bytes removed. The rest of the
        // 200000 random bytes can still be copied from the old file.
        bytes[1000] ^= 1;
        bytes.insert(50000, "inserted");
        bytes.erase(150000, 300);
        WriteFile(r / "lib/big.so", bytes);
    });
    Made m = Make();
    // The bytes are random and barely compress, so staying under 1000 bytes means the unchanged
    // stretches went in as copies.
    EXPECT_LT(m.diff.size(), 1000u);
    ASSERT_EQ(m.entries.size(), 1u);
    std::vector<std::uint8_t> delta, rebuilt;
    std::string message;
    ASSERT_TRUE(mkfix::ExpandTreeDiffPayload(m.entries[0], &delta, &message)) << message;
    const std::string oldBytes = ReadFile(old_ / "lib/big.so"), newBytes = ReadFile(new_ / "lib/big.so");
    // Expanding the payload gives the raw delta, and applying it to the old bytes must rebuild the
    // new file exactly.
    ASSERT_TRUE(mkfix::ApplyTreeDelta(Bytes(oldBytes), delta, newBytes.size(), &rebuilt, &message)) << message;
    EXPECT_EQ(std::string(rebuilt.begin(), rebuilt.end()), newBytes);
}

TEST_F(TreeDiff, TreesItCannotCarryAreRefused) {
    struct Case {
        const char* name;
        Edit edit;
        std::string message;
    } cases[] = {
        {"link retargeted",
         [](const fs::path& r) {
             fs::remove(r / "lib/big-link.so");
             fs::create_symlink("other.so", r / "lib/big-link.so");
         },
         "symbolic link lib/big-link.so differs"},
        {"file becomes a directory",
         [](const fs::path& r) {
             fs::remove(r / "readme");
             fs::create_directories(r / "readme");
         },
         "readme changes between a file and a directory"},
        {"name with a backslash", [](const fs::path& r) { WriteFile(r / "a\\b", "x"); }, "cannot be carried"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewTree(c.edit);
        std::vector<std::uint8_t> diff;
        std::string message;
        EXPECT_FALSE(mkfix::MakeTreeDiff(old_.string(), new_.string(), &diff, &message));
        EXPECT_THAT(message, HasSubstr(c.message));
    }
}

// Diffs that must not parse: each refused with a message saying why.
TEST(TreeDiffParse, HostileAndDamagedDiffsAreRefused) {
    // The layout is 8 magic bytes, a 2-byte version, the kind at 10, a 2-byte path length at 11
    // and the path at 13..19, so the target size starts at 20.
    const std::string good = RawDiff({{.kind = 2, .path = "a/b.txt", .bytes = "hello"}});
    auto withPath = [](std::string path) { return RawDiff({{.kind = 2, .path = std::move(path), .bytes = "x"}}); };
    std::string flipped = good;
    // The size's low byte goes from 5 to 0x45 without a reseal, so the checksum catches it.
    flipped[20] ^= 0x40;  // in the size of the file
    // One byte is put after the end marker and the checksum is recomputed, so only the stray byte
    // is wrong.
    std::string trailing = good.substr(0, good.size() - 4) + "x";
    PutLe(&trailing, Crc32(trailing), 4);
    struct Case {
        const char* name;
        std::string diff;
        std::string message;
    } cases[] = {
        {"absolute path", withPath("/etc/passwd"), "absolute"},
        {"absolute with a backslash", withPath("\\etc\\passwd"), "absolute"},
        {"drive", withPath("C:evil"), "drive"},
        {"parent component", withPath("../evil"), "\"..\""},
        {"parent further in", withPath("a/../../evil"), "\"..\""},
        {"parent through backslashes", withPath("a\\..\\..\\evil"), "\"..\""},
        {"mixed separators", withPath("a/b\\..\\../../evil"), "\"..\""},
        {"NUL", withPath(std::string("a\0b", 3)), "NUL"},
        {"empty path", withPath(""), "empty"},
        {"empty component", withPath("a//b"), "empty"},
        {"trailing separator", withPath("a/"), "empty"},
        {"dot component", withPath("./a"), "\".\""},
        {"same path twice, once with a backslash",
         RawDiff({{.kind = 2, .path = "a/b", .bytes = "1"}, {.kind = 2, .path = "a\\b", .bytes = "2"}}),
         "named twice"},
        {"unknown kind", RawDiff({{.kind = 9, .path = "a"}}), "unknown entry kind 9"},
        {"mode beyond permission bits", RawDiff({{.kind = 2, .path = "a", .bytes = "x", .mode = 04755}}),
         "mode out of range"},
        {"added file whose payload size lies", RawDiff({{.kind = 2, .path = "a", .bytes = "x", .rawSize = 2}}),
         "payload size does not fit"},
        {"delta larger than any delta of its file",
         RawDiff({{.kind = 4, .path = "a", .bytes = std::string(40, 'x'), .targetSize = 2}}),
         "payload size does not fit"},
        {"huge size", RawDiff({{.kind = 3, .path = "a", .sourceSize = ~0ull}}), "too large"},
        {"damaged byte", flipped, "checksum mismatch"},
        {"no magic", Resealed("NOTADIFF" + good.substr(8)), "no magic"},
        {"other version", Resealed(good.substr(0, 8) + std::string("\2\0", 2) + good.substr(10)), "version 2"},
        {"byte after the end marker", trailing, "between the end marker and the checksum"},
        {"byte after the checksum", good + "x", "checksum mismatch"},
        {"empty input", "", "too short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        EXPECT_FALSE(mkfix::ParseTreeDiff(Bytes(c.diff), &message));
        EXPECT_THAT(message, HasSubstr(c.message));
    }
    // Every cut of a good diff is refused.
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        std::string message;
        EXPECT_FALSE(mkfix::ParseTreeDiff(Bytes(good.substr(0, cut)), &message)) << cut;
        EXPECT_FALSE(message.empty());
    }
}

// Diffs that parse but do not fit the source or lie in their payloads:
// refused with the right result, and no patched tree is left.
TEST_F(TreeDiff, ApplyRefusesWhatDoesNotFitAndLeavesNoTree) {
    const std::string java = ReadFile(old_ / "bin/java");
    // "launcher v1" is 11 bytes, so this one copy rebuilds the whole file.
    const std::string copyAll = CopyDelta(0, static_cast<std::uint32_t>(java.size()));
    struct Case {
        const char* name;
        std::string diff;
        ApplyTreeDiffResult result;
        std::string message;
    } cases[] = {
        {"changed file differs from the recorded one",
         RawDiff({{.kind = 4, .path = "bin/java", .bytes = copyAll, .sourceSize = java.size(),
                   .sourceCrc = Crc32(java) ^ 1, .targetSize = java.size(), .targetCrc = Crc32(java)}}),
         ApplyTreeDiffResult::kWrongSource, "another source tree: bin/java differs"},
        {"removed file missing", RawDiff({{.kind = 3, .path = "bin/javac"}}), ApplyTreeDiffResult::kWrongSource,
         "bin/javac is not a file"},
        {"removed file is a link", RawDiff({{.kind = 3, .path = "lib/big-link.so"}}),
         ApplyTreeDiffResult::kWrongSource, "not a file"},
        {"added file exists", RawDiff({{.kind = 2, .path = "readme", .bytes = "x"}}),
         ApplyTreeDiffResult::kWrongSource, "readme exists already"},
        {"removed directory holds more than the diff removes", RawDiff({{.kind = 5, .path = "lib/old"}}),
         ApplyTreeDiffResult::kWrongSource, "lies in the removed directory lib/old"},
        {"payload longer than declared",
         RawDiff({{.kind = 2, .path = "new", .bytes = "abc"}}, Deflate("abcdef")), ApplyTreeDiffResult::kDamaged,
         "longer than declared"},
        {"payload shorter than declared",
         RawDiff({{.kind = 2, .path = "new", .bytes = "abc"}}, Deflate("ab")), ApplyTreeDiffResult::kDamaged,
         "shorter than declared"},
        {"payload truncated", RawDiff({{.kind = 2, .path = "new", .bytes = "abc"}}, Deflate("abc").substr(0, 4)),
         ApplyTreeDiffResult::kDamaged, "truncated"},
        {"delta copies beyond the source",
         RawDiff({{.kind = 4, .path = "bin/java",
                   .bytes = CopyDelta(0, static_cast<std::uint32_t>(java.size() + 1)),
                   .sourceSize = java.size(), .sourceCrc = Crc32(java), .targetSize = java.size() + 1}}),
         ApplyTreeDiffResult::kDamaged, "outside the source"},
        {"delta gives less than declared",
         RawDiff({{.kind = 4, .path = "bin/java", .bytes = copyAll, .sourceSize = java.size(),
                   .sourceCrc = Crc32(java), .targetSize = java.size() + 1}}),
         ApplyTreeDiffResult::kDamaged, "shorter than declared"},
        {"recorded target checksum wrong",
         RawDiff({{.kind = 2, .path = "new", .bytes = "abc", .targetCrc = 7}}), ApplyTreeDiffResult::kDoesNotVerify,
         "does not verify at new"},
        {"added file under a link to outside",
         RawDiff({{.kind = 2, .path = "lib/big-link.so/evil", .bytes = "x"}}), ApplyTreeDiffResult::kCannotWrite,
         "symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        EXPECT_EQ(Apply(c.diff, &message), c.result);
        EXPECT_THAT(message, HasSubstr(c.message));
        // After any refusal the output tree must not exist at all.
        EXPECT_FALSE(fs::exists(out_));
    }
}

// A left-over patched tree is removed without following its links, and the
// patched tree may not be the source tree or lie in it.
TEST_F(TreeDiff, LeftOverTreeIsRemovedWithoutFollowingLinks) {
    TempDir outside;
    WriteFile(outside / "keep", "mine");
    fs::create_directories(out_);
    // The left-over output tree holds a link into an outside directory. Removing it must not
    // follow the link and delete or write there.
    fs::create_symlink(outside.path(), out_ / "lib");
    // The new file lies under lib, so it would land in the outside directory if the link were
    // followed.
    NewTree([](const fs::path& r) { WriteFile(r / "lib/evil.txt", "x"); });
    Made m = Make();
    std::string message;
    ASSERT_EQ(mkfix::ApplyTreeDiff(old_.string(), out_.string(), m.diff, &message), ApplyTreeDiffResult::kOk)
        << message;
    EXPECT_EQ(TreeDifference(out_, new_), "");
    EXPECT_EQ(ReadFile(outside / "keep"), "mine");
    EXPECT_FALSE(fs::exists(outside / "evil.txt"));

    // The source tree itself, a directory inside it and a directory that holds it must all be
    // refused as destinations.
    for (const fs::path& dst : {old_, old_ / "lib", dir_.path()}) {
        SCOPED_TRACE(dst.string());
        EXPECT_EQ(mkfix::ApplyTreeDiff(old_.string(), dst.string(), m.diff, &message),
                  ApplyTreeDiffResult::kCannotWrite);
        // The refusal must leave the source tree in place.
        EXPECT_TRUE(fs::exists(old_ / "bin/java"));
    }
}

}  // namespace

namespace {

// Runs the built mkfix program. Usage errors exit with 2, a missing tree with 1 and success with
// 0.
TEST_F(TreeDiff, MkfixDiffCommandWritesAProvenDiff) {
    NewTree([](const fs::path& r) { WriteFile(r / "bin/java", "launcher v2"); });
    const fs::path out = dir_ / "jvm_patch.diff";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {"no output", {"diff", old_.string(), new_.string()}, 2, "no output"},
        {"one tree", {"diff", old_.string(), "-o", out.string()}, 2, "old tree and the new tree"},
        {"unknown option", {"diff", old_.string(), new_.string(), "-x", "-o", out.string()}, 2, "unknown option -x"},
        {"missing tree", {"diff", (dir_ / "none").string(), new_.string(), "-o", out.string()}, 1,
         "is not a directory"},
        {"written", {"diff", old_.string(), new_.string(), "-o", out.string()}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult r = RunProcess(MKFIX_EXE, c.args, dir_.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_THAT(r.err, HasSubstr(c.err));
        // The successful case runs last, so each earlier case also checks that no output file was
        // made.
        EXPECT_EQ(fs::exists(out), c.status == 0);
    }
    std::string message;
    // The written diff must parse and hold just the changed launcher.
    auto entries = mkfix::ParseTreeDiff(Bytes(ReadFile(out)), &message);
    ASSERT_TRUE(entries) << message;
    EXPECT_EQ(Kinds(*entries), "4:bin/java ");
}

}  // namespace
