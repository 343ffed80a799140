/*
 * Tests the package writer: the stub bytes, then the resource data, an index and a 40-byte
 * trailer. The index and trailer are decoded by hand here and read back through both
 * mkfix::ReadResources and the platform reader. Other tests check that released resource bytes
 * stay readable, that an empty package still has a trailer and that bad type names are refused.
 * Replacement must leave no temporary file, and ParseResources must reject a list of damaged
 * copies, each with its own message.
 */
#include "tools/mkfix/resource_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <functional>

#include "platform/resource_format.h"
#include "platform/resources.h"
#include "tests/support/test_support.h"

using namespace testing_support;

namespace {

// Builds the value from the highest byte down, so the bytes 04 03 at `at` give 0x0304.
std::uint64_t LE(const std::string& b, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | static_cast<std::uint8_t>(b[at + i]);
    return v;
}

// Stores the low byte first and drops any bits above `bytes` bytes.
void PutLE(std::string& b, std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        b[at + i] = static_cast<char>(v >> (8 * i));
}

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Covers an empty resource, a 5000-byte random one, the longest legal type name, the largest id
// and bytes with an embedded NUL.
std::vector<mkfix::Resource> SampleResources() {
    return {
        {"VERSION", 1, Bytes("release record")},
        {"STRING", 0, Bytes("title")},
        {"STRING", 51, {}},  // empty resources are legal in the format
        {"UPDATE", 7, RandomBytes(5000, 3)},
        {std::string(platform::kMaxResourceTypeLength, 'T'), 0xFFFFFFFFu, Bytes(std::string("a\0b", 3))},
    };
}

class ResourceWriter : public ::testing::Test {
protected:
    TempDir dir_;
    std::vector<std::uint8_t> stub_ = RandomBytes(3001, 1);
};

TEST_F(ResourceWriter, PackageIsStubThenDataIndexAndTrailer) {
    const std::string path = (dir_ / "pkg").string();
    const auto resources = SampleResources();
    // The umask is put back before any assertion can end the test, so a failure cannot leave it
    // changed for later tests.
    mode_t old = umask(077);  // the mode must not depend on the umask
    std::string error;
    bool ok = mkfix::WritePackage(path, stub_, resources, &error);
    umask(old);
    ASSERT_TRUE(ok) << error;

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // Decode the trailer and index by hand, from platform/resource_format.h.
    const std::string file = ReadFile(path);
    ASSERT_EQ(file.substr(0, stub_.size()), std::string(stub_.begin(), stub_.end()));
    // The trailer holds the 8-byte magic, the data and index offsets (8 bytes each), then index
    // size, entry count, CRC and a zero word (4 bytes each).
    const std::size_t trailer = file.size() - 40;
    EXPECT_EQ(file.substr(trailer, 8), "UPVRSRC1");
    const std::uint64_t dataOffset = LE(file, trailer + 8, 8), indexOffset = LE(file, trailer + 16, 8);
    EXPECT_EQ(dataOffset, stub_.size());
    // The index must run right up to the trailer.
    EXPECT_EQ(LE(file, trailer + 24, 4), trailer - indexOffset);
    EXPECT_EQ(LE(file, trailer + 28, 4), resources.size());
    const auto* region = reinterpret_cast<const Bytef*>(file.data() + dataOffset);
    // The CRC covers the data and the index, from dataOffset up to the trailer, and not the stub.
    EXPECT_EQ(LE(file, trailer + 32, 4), crc32(0, region, static_cast<uInt>(trailer - dataOffset)));
    EXPECT_EQ(LE(file, trailer + 36, 4), 0u);

    std::size_t p = indexOffset;
    for (const auto& r : resources) {
        SCOPED_TRACE(r.type + " " + std::to_string(r.id));
        // Each index entry is a 4-byte type length, the type, a 4-byte id and then an 8-byte
        // offset and an 8-byte size. That is 4 + length + 20 bytes in all.
        ASSERT_EQ(LE(file, p, 4), r.type.size());
        EXPECT_EQ(file.substr(p + 4, r.type.size()), r.type);
        p += 4 + r.type.size();
        EXPECT_EQ(LE(file, p, 4), r.id);
        const std::uint64_t offset = LE(file, p + 4, 8), size = LE(file, p + 12, 8);
        // The offset is relative to the start of the data, not of the file.
        EXPECT_EQ(file.substr(dataOffset + offset, size), std::string(r.bytes.begin(), r.bytes.end()));
        p += 20;
    }
    EXPECT_EQ(p, trailer);

    // Our parser and the installer's reader both find every resource.
    auto back = mkfix::ReadResources(path, &error);
    ASSERT_TRUE(back) << error;
    ASSERT_EQ(back->size(), resources.size());
    // The platform reader keeps the open file as global state until CloseResources at the end.
    ASSERT_TRUE(platform::OpenResourceFile(path));
    for (std::size_t i = 0; i < resources.size(); ++i) {
        SCOPED_TRACE(resources[i].type + " " + std::to_string(resources[i].id));
        EXPECT_EQ((*back)[i].type, resources[i].type);
        EXPECT_EQ((*back)[i].id, resources[i].id);
        EXPECT_EQ((*back)[i].bytes, resources[i].bytes);
        auto found = platform::FindResource(resources[i].type, resources[i].id);
        ASSERT_TRUE(found);
        EXPECT_EQ(std::vector<std::uint8_t>(found->begin(), found->end()), resources[i].bytes);
    }
    platform::CloseResources();
}

// The reader's checksum reads the data in stretches, giving each back as it
// goes; what it and the installer give back stays readable, and memory
// that is not the package's is never touched.
TEST_F(ResourceWriter, BytesGivenBackStayReadable) {
    const std::string path = (dir_ / "pkg").string();
    // At 9 MiB + 4097 bytes the resource is large enough that the checksum has to read it in more
    // than one stretch.
    const std::vector<mkfix::Resource> resources = {{"UPDATE", 1, RandomBytes((9 << 20) + 4097, 5)},
                                                    {"STRING", 2, Bytes("after the large one")}};
    std::string error;
    ASSERT_TRUE(mkfix::WritePackage(path, stub_, resources, &error)) << error;
    ASSERT_TRUE(platform::OpenResourceFile(path));
    for (const mkfix::Resource& r : resources) {
        SCOPED_TRACE(r.type);
        auto found = platform::FindResource(r.type, r.id);
        ASSERT_TRUE(found);
        EXPECT_TRUE(std::equal(found->begin(), found->end(), r.bytes.begin(), r.bytes.end()));
        platform::ReleaseResourceBytes(*found);
        // A middle third is released after the whole span, and the bytes must still compare equal
        // afterwards.
        platform::ReleaseResourceBytes(found->subspan(found->size() / 3, found->size() / 3));
        EXPECT_TRUE(std::equal(found->begin(), found->end(), r.bytes.begin(), r.bytes.end()));
    }
    const std::vector<std::uint8_t> own = RandomBytes(1 << 20, 6), copy = own;
    // Bytes that do not belong to the package must come back unchanged.
    platform::ReleaseResourceBytes(own);
    EXPECT_TRUE(own == copy);
    platform::CloseResources();
}

TEST_F(ResourceWriter, NoResourcesStillGivesAValidTrailer) {
    const std::string path = (dir_ / "pkg").string();
    std::string error;
    ASSERT_TRUE(mkfix::WritePackage(path, stub_, {}, &error)) << error;
    // With no resources the file is just the stub and the trailer.
    EXPECT_EQ(fs::file_size(path), stub_.size() + platform::kTrailerSize);
    auto back = mkfix::ReadResources(path, &error);
    ASSERT_TRUE(back) << error;
    EXPECT_TRUE(back->empty());
}

TEST_F(ResourceWriter, RefusesTypeNamesTheReaderWouldReject) {
    // Both an empty name and one a character over kMaxResourceTypeLength must fail before any file
    // is made.
    for (std::string type : {std::string(), std::string(platform::kMaxResourceTypeLength + 1, 'T')}) {
        SCOPED_TRACE(type.size());
        std::vector<mkfix::Resource> r = {{type, 1, Bytes("x")}};
        std::string error;
        EXPECT_FALSE(mkfix::WritePackage((dir_ / "pkg").string(), stub_, r, &error));
        EXPECT_NE(error.find("type name"), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(dir_ / "pkg"));
    }
}

TEST_F(ResourceWriter, ReplacesAtomicallyAndLeavesNoTemporaryFile) {
    const fs::path path = dir_ / "pkg";
    WriteFile(path, "old package");
    const auto resources = SampleResources();
    std::string error;
    ASSERT_TRUE(mkfix::WritePackage(path.string(), stub_, resources, &error)) << error;
    auto back = mkfix::ReadResources(path.string(), &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->size(), resources.size());

    // A target that cannot be replaced: the temporary file is removed again.
    fs::create_directories(dir_ / "isdir" / "child");
    // The target is a non-empty directory, so it cannot be replaced. Its content must survive.
    EXPECT_FALSE(mkfix::WritePackage((dir_ / "isdir").string(), stub_, resources, &error));
    EXPECT_NE(error.find("cannot write " + (dir_ / "isdir").string() + " (error 5)"), std::string::npos) << error;
    EXPECT_TRUE(fs::exists(dir_ / "isdir" / "child"));

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // Only the two targets are left, so no temporary file stayed behind after either write.
    EXPECT_EQ(names, (std::vector<std::string>{"isdir", "pkg"}));

    // The parent directory does not exist, and the message must name it.
    EXPECT_FALSE(mkfix::WritePackage((dir_ / "missing" / "pkg").string(), stub_, resources, &error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

// Rewrites the trailer's CRC so that a damage behind it is what is found.
void FixCrc(std::string& b) {
    const std::size_t trailer = b.size() - 40;
    const std::uint64_t dataOffset = LE(b, trailer + 8, 8);
    PutLE(b, trailer + 32,
          crc32(0, reinterpret_cast<const Bytef*>(b.data() + dataOffset), static_cast<uInt>(trailer - dataOffset)), 4);
}

TEST_F(ResourceWriter, ParseRejectsDamagedPackages) {
    const std::string path = (dir_ / "pkg").string();
    std::string error;
    ASSERT_TRUE(mkfix::WritePackage(path, stub_, SampleResources(), &error)) << error;
    const std::string good = ReadFile(path);
    const std::size_t trailer = good.size() - 40;
    const std::size_t index = LE(good, trailer + 16, 8);
    // The first entry is "VERSION": its size word is at index + 4 + 7 + 12.
    const std::size_t firstSize = index + 4 + 7 + 12;

    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        const char* expected;
    } cases[] = {
        {"too short", [](std::string& b) { b.resize(39); }, "shorter than the trailer"},
        {"last byte cut", [](std::string& b) { b.pop_back(); }, "magic"},
        {"data byte flipped", [&](std::string& b) { b[stub_.size() + 3] ^= 1; }, "CRC-32"},
        {"index offset past the trailer",
         [&](std::string& b) { PutLE(b, trailer + 16, trailer + 1, 8); }, "out of order"},
        {"index size off by one", [&](std::string& b) { PutLE(b, trailer + 24, trailer - index - 1, 4); },
         "index size"},
        {"resource larger than the data",
         [&](std::string& b) {
             // The data spans index - stub_.size() bytes, so this size ends one byte past it. The
             // CRC is recomputed because the index lies inside the checksummed region.
             PutLE(b, firstSize, index - stub_.size() + 1, 8);
             FixCrc(b);
         },
         "outside the data"},
        {"one entry more than the index holds",
         [&](std::string& b) {
             PutLE(b, trailer + 28, LE(b, trailer + 28, 4) + 1, 4);
             FixCrc(b);
         },
         "runs past the index"},
        {"one entry fewer", [&](std::string& b) { PutLE(b, trailer + 28, LE(b, trailer + 28, 4) - 1, 4); },
         "bytes after its last entry"},
        {"zero type length",
         [&](std::string& b) {
             // Without the reseal, the CRC check would report this damage before the type length
             // is read.
             PutLE(b, index, 0, 4);
             FixCrc(b);
         },
         "type length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string damaged = good;
        c.damage(damaged);
        std::vector<std::uint8_t> bytes(damaged.begin(), damaged.end());
        // The error is cleared so that a message left from an earlier case cannot satisfy the
        // check.
        error.clear();
        EXPECT_FALSE(mkfix::ParseResources(bytes, &error));
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}

}  // namespace
