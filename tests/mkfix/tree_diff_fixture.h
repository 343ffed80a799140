// Trees and hand-made tree diffs for the tests of the diff builder and of
// the carried Java tool. RawDiff writes the format field by field, apart
// from the builder's own writer, so that a hostile or damaged diff can say
// anything.
#pragma once

#include <sys/stat.h>
#include <zlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace testing_support {

inline void SetMode(const fs::path& path, unsigned mode) { chmod(path.c_str(), mode); }

struct RawEntry {
    std::uint8_t kind = 2;
    std::string path = {};
    std::string bytes = {};  // of an added file, or the delta of a changed one
    std::uint64_t sourceSize = 0;
    std::uint32_t sourceCrc = 0;
    std::optional<std::uint64_t> targetSize = std::nullopt, rawSize = std::nullopt;  // default: from bytes
    std::optional<std::uint32_t> targetCrc = std::nullopt;
    std::uint32_t mode = 0644;
};

inline std::uint32_t Crc32(const std::string& s) {
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

inline void PutLe(std::string* out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out->push_back(static_cast<char>(v >> (8 * i)));
}

inline std::string Deflate(const std::string& raw) {
    uLongf size = compressBound(raw.size());
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
    packed.resize(size);
    return packed;
}

// A diff of these entries with a right checksum; `packed` overrides the
// deflated bytes of every payload (to lie about sizes).
inline std::string RawDiff(const std::vector<RawEntry>& entries, std::optional<std::string> packed = {}) {
    std::string out = "UPVTDIFF";
    PutLe(&out, 1, 2);
    for (const RawEntry& e : entries) {
        out.push_back(static_cast<char>(e.kind));
        PutLe(&out, e.path.size(), 2);
        out += e.path;
        if (e.kind == 3 || e.kind == 4) {
            PutLe(&out, e.sourceSize, 8);
            PutLe(&out, e.sourceCrc, 4);
        }
        if (e.kind == 2 || e.kind == 4) {
            PutLe(&out, e.targetSize.value_or(e.bytes.size()), 8);
            PutLe(&out, e.targetCrc.value_or(Crc32(e.bytes)), 4);
            PutLe(&out, e.mode, 4);
            PutLe(&out, e.rawSize.value_or(e.bytes.size()), 8);
            const std::string p = packed.value_or(Deflate(e.bytes));
            PutLe(&out, p.size(), 8);
            out += p;
        }
    }
    out.push_back('\0');
    PutLe(&out, Crc32(out), 4);
    return out;
}

inline std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Everything a tree holds, for comparing two: kind, permission bits, bytes
// or link target, by relative path.
inline std::map<std::string, std::string> TreeContent(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const fs::file_status st = entry.symlink_status();
        std::string& v = tree[entry.path().lexically_relative(root).generic_string()];
        v = std::to_string(static_cast<unsigned>(st.permissions()) & 0777) + " ";
        if (fs::is_symlink(st))
            v += "link " + fs::read_symlink(entry.path()).string();
        else if (fs::is_directory(st))
            v += "dir";
        else
            v += "file " + ReadFile(entry.path());
    }
    return tree;
}

// The first difference between two trees, or "" when they are equal.
inline std::string TreeDifference(const fs::path& a, const fs::path& b) {
    const auto ta = TreeContent(a), tb = TreeContent(b);
    for (const auto& [path, value] : ta) {
        auto it = tb.find(path);
        if (it == tb.end())
            return path + " only in " + a.string();
        if (it->second != value)
            return path + " differs: " + value.substr(0, 40) + " / " + it->second.substr(0, 40);
    }
    for (const auto& [path, value] : tb)
        if (!ta.count(path))
            return path + " only in " + b.string();
    return "";
}

}  // namespace testing_support
