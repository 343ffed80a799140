/*
 * Builds and checks the patch for one file. FindDeltaBlocks matches the common head and tail, then
 * finds equal runs in the middle by sampling rolling hashes of the base (IndexBase), looking up
 * the new file's windows (FindAnchors) and keeping the heaviest chain of runs rising in both files
 * (HeaviestChain); the gaps between runs become blocks, which MergeBlocks joins where that is
 * cheaper. SerializeDelta writes each block as a header plus XORed and literal bytes. BuildDelta
 * and BuildZstdDelta write the base into a scratch directory, apply the payload with the package's
 * own UpgradeFile and RevertFile, and return it only when the result matches byte for byte.
 */
#include "tools/mkfix/delta_builder.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/bytes.h"
#include "package/checksum.h"
#include "package/delta.h"
#include "package/records.h"
#include "platform/files.h"
#include "tools/mkfix/resource_writer.h"
#include "tools/mkfix/zstd_compress.h"

namespace mkfix {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::size_t kWindow = 16;        // bytes a hash covers
constexpr unsigned kSampleShift = 61;      // keep positions whose mixed hash has its top 3 bits 0: 1 in 8
constexpr std::size_t kAllCandidates = 8;  // a bucket this small is tried whole
constexpr std::uint64_t kHashBase = 0x100000001B3ull;
// Bytes of header per block, counted by Cost and by SerializeDelta's size estimate.
constexpr std::uint64_t kHeader = kDeltaHeaderSize;

// Equal bytes from the start of a and b, at most max.
std::size_t MatchLength(const std::uint8_t* a, const std::uint8_t* b, std::size_t max) {
    std::size_t n = 0;
    // Compares 8 bytes per step; at the first unequal word, the trailing zero bits of the XOR
    // divided by 8 give how many leading bytes still agree, with the words read in little-endian
    // order.
    while (n + 8 <= max) {
        std::uint64_t x, y;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        if (x != y)
            return n + static_cast<std::size_t>(__builtin_ctzll(x ^ y) / 8);
        n += 8;
    }
    while (n < max && a[n] == b[n])
        ++n;
    return n;
}

// Polynomial hash of a window, rolled one byte at a time.
struct RollingHash {
    std::uint64_t value = 0;
    std::uint64_t outFactor = 1;  // kHashBase^(kWindow-1)

    // Computes that power once per object; like all the hash arithmetic, it wraps modulo 2^64.
    RollingHash() {
        for (std::size_t i = 1; i < kWindow; ++i)
            outFactor *= kHashBase;
    }
    void Start(const std::uint8_t* window) {
        value = 0;
        // Each byte counts as its value plus 1, so zero bytes still change the hash.
        for (std::size_t i = 0; i < kWindow; ++i)
            value = value * kHashBase + window[i] + 1;
    }
    // Subtracts the leaving byte's term, shifts the rest one place and adds the entering byte: the
    // value Start would give for the window one byte on.
    void Roll(std::uint8_t out, std::uint8_t in) { value = (value - (out + 1ull) * outFactor) * kHashBase + in + 1; }
    std::uint64_t Mixed() const { return (value ^ (value >> 32)) * 0x9E3779B97F4A7C15ull; }
    // Both files are sampled with this same test, so an equal window is kept on both sides or on
    // neither.
    static bool Sampled(std::uint64_t mixed) { return (mixed >> kSampleShift) == 0; }
};

// Sampled base windows by hash bucket: positions of bucket b are
// positions[start[b] .. start[b+1]), in increasing order.
struct BaseIndex {
    unsigned bits = 0;
    std::vector<std::uint32_t> start;
    std::vector<std::uint32_t> positions;

    // Takes bits from 24 upward; with at most 28 of them this stops at bit 51, clear of the top 3
    // bits the sampling test has already fixed at zero.
    std::uint32_t Bucket(std::uint64_t mixed) const {
        return static_cast<std::uint32_t>(mixed >> 24) & ((1u << bits) - 1);
    }
};

BaseIndex IndexBase(Bytes base, std::size_t from, std::size_t to) {
    BaseIndex index;
    std::vector<std::uint32_t> sampled;
    // A middle shorter than one window has no windows, leaving the index empty.
    if (to - from >= kWindow) {
        RollingHash h;
        h.Start(base.data() + from);
        std::uint64_t lastValue = 0;
        std::size_t lastPos = 0;
        bool any = false;
        for (std::size_t i = from;; ++i) {
            if (RollingHash::Sampled(h.Mixed())) {
                // A run of one repeated window (zeros, padding) is kept only
                // every window length, so it cannot swamp the index.
                if (!(any && h.value == lastValue && i < lastPos + kWindow)) {
                    sampled.push_back(static_cast<std::uint32_t>(i));
                    lastValue = h.value;
                    lastPos = i;
                    any = true;
                }
            }
            // Windows start at from through to - kWindow, so the last one ends exactly at to.
            if (i + kWindow >= to)
                break;
            h.Roll(base[i], base[i + kWindow]);
        }
    }
    // The smallest power of two from 2^10 to 2^28 not below the sample count: 5000 samples give 13
    // bits, 8192 buckets.
    index.bits = 10;
    while (index.bits < 28 && (std::size_t{1} << index.bits) < sampled.size())
        ++index.bits;
    // One slot more than buckets: after counting into start[b+1] and summing, bucket b spans
    // start[b] to start[b+1].
    index.start.assign((std::size_t{1} << index.bits) + 1, 0);
    std::vector<std::uint32_t> buckets(sampled.size());
    RollingHash h;
    for (std::size_t k = 0; k < sampled.size(); ++k) {
        h.Start(base.data() + sampled[k]);
        buckets[k] = index.Bucket(h.Mixed());
        ++index.start[buckets[k] + 1];
    }
    for (std::size_t b = 1; b < index.start.size(); ++b)
        index.start[b] += index.start[b - 1];
    index.positions.resize(sampled.size());
    // A write cursor per bucket; sampled rises, so each bucket's positions stay increasing, which
    // lower_bound in FindAnchors relies on.
    std::vector<std::uint32_t> fill(index.start.begin(), index.start.end() - 1);
    for (std::size_t k = 0; k < sampled.size(); ++k)
        index.positions[fill[buckets[k]]++] = sampled[k];
    return index;
}

// An equal run: base[base, base+length) == next[next, next+length).
struct Run {
    std::uint64_t base = 0, next = 0, length = 0;
};

// Candidate equal runs of the middle of the new file against the index,
// in increasing order of their new offset, each extended forward as far
// as the bytes agree.
std::vector<Run> FindAnchors(Bytes base, Bytes next, const BaseIndex& index, std::size_t from, std::size_t to) {
    std::vector<Run> anchors;
    if (index.positions.empty())
        return anchors;
    std::int64_t lastDiagonal = 0;  // base offset minus new offset of the last anchor
    RollingHash h;
    std::size_t p = from;
    // Cleared after each jump, because the rolling hash cannot skip ahead and must restart at the
    // new p.
    bool started = false;
    while (p + kWindow <= to) {
        if (!started) {
            h.Start(next.data() + p);
            started = true;
        }
        const std::uint64_t mixed = h.Mixed();
        if (RollingHash::Sampled(mixed)) {
            const std::uint32_t bucket = index.Bucket(mixed);
            const std::uint32_t* first = index.positions.data() + index.start[bucket];
            const std::uint32_t* last = index.positions.data() + index.start[bucket + 1];
            // A crowded bucket (repeated content) is tried only next to the
            // diagonal the alignment is on.
            if (static_cast<std::size_t>(last - first) > kAllCandidates) {
                // The base offset the current alignment predicts: at p 1000 after a run with
                // diagonal -200, expected is 800, and only the sampled position just below 800 and
                // the first at or above it are tried.
                const std::int64_t expected = std::max<std::int64_t>(0, static_cast<std::int64_t>(p) + lastDiagonal);
                const std::uint32_t* at = std::lower_bound(first, last, static_cast<std::uint64_t>(expected),
                                                           [](std::uint32_t a, std::uint64_t b) { return a < b; });
                first = at == first ? at : at - 1;
                last = std::min(last, at + 1);
            }
            std::uint64_t best = 0;
            for (const std::uint32_t* c = first; c < last; ++c) {
                const std::size_t q = *c;
                // Equal hashes do not prove equal bytes, so each candidate window is compared in
                // full.
                if (std::memcmp(base.data() + q, next.data() + p, kWindow) != 0)
                    continue;
                // Extends as far as both files last, past to and into the tail; FindDeltaBlocks
                // later cuts whatever overlaps.
                const std::size_t length =
                    kWindow + MatchLength(base.data() + q + kWindow, next.data() + p + kWindow,
                                          std::min(base.size() - q, next.size() - p) - kWindow);
                anchors.push_back({q, p, length});
                if (length > best) {
                    best = length;
                    lastDiagonal = static_cast<std::int64_t>(q) - static_cast<std::int64_t>(p);
                }
            }
            if (best > 0) {
                // Inside a run every later window is on it too.
                p += best;
                started = false;
                continue;
            }
        }
        // Stops before rolling in a byte at or past to.
        if (p + kWindow >= to)
            break;
        h.Roll(next[p], next[p + kWindow]);
        ++p;
    }
    return anchors;
}

// The heaviest chain of anchors increasing in both files (weighted longest
// increasing subsequence over a Fenwick tree of base offsets).
std::vector<Run> HeaviestChain(const std::vector<Run>& anchors) {
    if (anchors.empty())
        return {};
    // Base offsets are ranked, sorted with duplicates removed, so the Fenwick tree has one slot
    // per distinct offset.
    std::vector<std::uint64_t> keys;
    keys.reserve(anchors.size());
    for (const Run& a : anchors)
        keys.push_back(a.base);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    auto rank = [&](std::uint64_t b) {
        return static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), b) - keys.begin());
    };

    struct Best {
        std::uint64_t weight = 0;
        std::size_t anchor = SIZE_MAX;
    };
    // 1-based, slot 0 unused: each slot holds the heaviest chain ending in its range of ranks,
    // with that chain's last anchor.
    std::vector<Best> tree(keys.size() + 1);
    auto query = [&](std::size_t r) {  // best over ranks < r
        Best best;
        for (; r > 0; r &= r - 1)
            if (tree[r].weight > best.weight)
                best = tree[r];
        return best;
    };
    auto update = [&](std::size_t r, Best value) {
        for (++r; r < tree.size(); r += r & (~r + 1))
            if (value.weight > tree[r].weight)
                tree[r] = value;
    };

    std::vector<std::uint64_t> weight(anchors.size());
    std::vector<std::size_t> previous(anchors.size(), SIZE_MAX);
    Best top;
    // Anchors arrive by rising new offset; querying the ranks below an anchor's base rank gives
    // the heaviest chain with smaller base offsets, so each chain rises in both files.
    for (std::size_t i = 0; i < anchors.size();) {
        // Anchors at the same new offset cannot follow one another.
        std::size_t j = i;
        while (j < anchors.size() && anchors[j].next == anchors[i].next)
            ++j;
        // The whole group is queried before any of it is stored, so anchors sharing a new offset
        // never build on one another.
        for (std::size_t k = i; k < j; ++k) {
            Best before = query(rank(anchors[k].base));
            weight[k] = before.weight + anchors[k].length;
            previous[k] = before.anchor;
        }
        for (std::size_t k = i; k < j; ++k) {
            update(rank(anchors[k].base), {weight[k], k});
            if (weight[k] > top.weight)
                top = {weight[k], k};
        }
        i = j;
    }
    std::vector<Run> chain;
    // Follows previous links back from the heaviest end; SIZE_MAX marks a chain's first anchor.
    for (std::size_t k = top.anchor; k != SIZE_MAX; k = previous[k])
        chain.push_back(anchors[k]);
    std::reverse(chain.begin(), chain.end());
    return chain;
}

// The differing stretch base[b, b+lb) against next[n, n+ln) as blocks: the
// differing spans of an in-place stretch, else one block.
void AddStretch(Bytes base, Bytes next, std::uint64_t b, std::uint64_t n, std::uint64_t lb, std::uint64_t ln,
                std::vector<DeltaBlock>& blocks) {
    // Offsets and lengths narrow to 32 bits; BuildDelta refuses files over UINT32_MAX before
    // getting here.
    auto block = [&](std::uint64_t bo, std::uint64_t no, std::uint64_t bl, std::uint64_t nl) {
        blocks.push_back({static_cast<std::uint32_t>(bo), static_cast<std::uint32_t>(no), static_cast<std::uint32_t>(bl),
                          static_cast<std::uint32_t>(nl)});
    };
    if (lb == 0 && ln == 0)
        return;
    // Different lengths: one block covers both sides, whether an insertion, a deletion or a
    // replacement of another size.
    if (lb != ln) {
        block(b, n, lb, ln);
        return;
    }
    // Equal lengths keep the sides aligned, so only differing stretches become blocks: 10 bytes
    // differing only at 3 and 4 give one block of length 2 at offset 3 on both sides.
    for (std::uint64_t i = 0; i < lb;) {
        i += MatchLength(base.data() + b + i, next.data() + n + i, lb - i);
        if (i == lb)
            break;
        const std::uint64_t start = i;
        while (i < lb && base[b + i] != next[n + i])
            ++i;
        block(b + start, n + start, i - start, i - start);
    }
}

// A block costs its header plus its longer side, which is what SerializeDelta writes for it.
std::uint64_t Cost(std::uint64_t bl, std::uint64_t nl) { return kHeader + std::max(bl, nl); }

// Merges neighbours wherever one block costs no more than two.
std::vector<DeltaBlock> MergeBlocks(const std::vector<DeltaBlock>& blocks) {
    std::vector<DeltaBlock> out;
    for (const DeltaBlock& b : blocks) {
        if (!out.empty()) {
            DeltaBlock& c = out.back();
            const std::uint64_t gap = b.baseOffset - (std::uint64_t{c.baseOffset} + c.baseLength);
            const std::uint64_t bl = std::uint64_t{c.baseLength} + gap + b.baseLength;
            const std::uint64_t nl = std::uint64_t{c.newLength} + gap + b.newLength;
            // For equal-length blocks, merging adds the gap and saves one header, so it happens
            // exactly when the gap is at most kHeader bytes.
            if (Cost(bl, nl) <= Cost(c.baseLength, c.newLength) + Cost(b.baseLength, b.newLength)) {
                c.baseLength = static_cast<std::uint32_t>(bl);
                c.newLength = static_cast<std::uint32_t>(nl);
                continue;
            }
        }
        out.push_back(b);
    }
    return out;
}

// A scratch directory that removes itself.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mkfix-delta-XXXXXX").string();
        // mkdtemp fills in the XXXXXX and creates the directory; on failure path_ stays empty and
        // ok() is false.
        if (mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    // Copying is disabled so that only one object removes the directory.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    bool ok() const { return !path_.empty(); }
    std::string operator/(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Compares the file at path with expected piece by piece: a large file's
// result is never held beside both of its sides. *size receives the
// file's size. False (with *error) when it cannot be read.
bool SameAsExpected(const std::string& path, Bytes expected, std::uint64_t* size, bool* same, std::string* error) {
    platform::File file = platform::File::Open(path, platform::OpenMode::Read);
    if (!file) {
        *error = "delta check: cannot read " + path;
        return false;
    }
    std::vector<std::uint8_t> piece(1 << 20);
    *size = 0;
    *same = true;
    for (;;) {
        const std::size_t n = file.Read(piece.data(), piece.size());
        if (n == 0)
            break;
        // Bytes past expected's end, or unequal ones, clear same; reading goes on so that size
        // still counts the whole file.
        if (*size + n > expected.size() || !std::equal(piece.begin(), piece.begin() + n, expected.begin() + *size))
            *same = false;
        *size += n;
    }
    *same = *same && *size == expected.size();
    return true;
}

// Applies payload to the file at in (upgrade or revert) and checks that the
// result at out is expected.
bool Proves(bool upgrade, const std::string& in, const std::string& out, Bytes payload,
            const package::FileEntry& entry, Bytes expected, std::string* error) {
    const char* what = upgrade ? "upgrade" : "revert";
    platform::File source = platform::File::Open(in, platform::OpenMode::Read);
    platform::File target = platform::File::Open(out, platform::OpenMode::CreateTruncate);
    if (!source || !target) {
        *error = std::string("delta check: cannot open the scratch files for the ") + what;
        return false;
    }
    base::NoProgress none;
    const int result =
        upgrade ? UpgradeFile(&source, &target, payload, entry, none) : RevertFile(&source, &target, payload, entry, none);
    // Closed before SameAsExpected reopens the file by its path.
    target.Close();
    std::uint64_t size = 0;
    bool same = false;
    if (!SameAsExpected(out, expected, &size, &same, error))
        return false;
    // Only a result of 1 counts as success; the message gives the result and how many bytes came
    // out.
    if (result != 1 || !same) {
        *error = std::string("delta check: the ") + what + " does not reproduce the file (result " +
                 std::to_string(result) + ", " + std::to_string(size) + " of " + std::to_string(expected.size()) +
                 " bytes)";
        return false;
    }
    return true;
}

}  // namespace

std::vector<DeltaBlock> FindDeltaBlocks(Bytes base, Bytes next) {
    // For base "abcXdef" and new "abcYYdef": common is 7, head 3 and tail 3.
    const std::size_t common = std::min(base.size(), next.size());
    const std::size_t head = MatchLength(base.data(), next.data(), common);
    std::size_t tail = 0;
    // Bounding tail by common - head keeps head and tail from overlapping in the shorter file.
    while (tail < common - head && base[base.size() - 1 - tail] == next[next.size() - 1 - tail])
        ++tail;

    std::vector<Run> runs;
    if (head > 0)
        runs.push_back({0, 0, head});
    // The index and the anchor search cover only the middle left between head and tail.
    const BaseIndex index = IndexBase(base, head, base.size() - tail);
    for (const Run& r : HeaviestChain(FindAnchors(base, next, index, head, next.size() - tail)))
        runs.push_back(r);
    if (tail > 0)
        runs.push_back({base.size() - tail, next.size() - tail, tail});

    // Walk the runs, cutting each where an earlier one already reached and
    // extending it backwards; what lies between runs becomes blocks.
    std::vector<DeltaBlock> blocks;
    std::uint64_t b = 0, n = 0;
    for (Run r : runs) {
        // How far r starts inside what earlier runs covered, on either side: after b 100, n 120, a
        // run at base 95, new 118, length 20 loses 5 bytes and becomes base 100, new 123, length
        // 15.
        const std::uint64_t overlap = std::max({b > r.base ? b - r.base : 0, n > r.next ? n - r.next : 0});
        if (overlap >= r.length)
            continue;
        r.base += overlap;
        r.next += overlap;
        r.length -= overlap;
        // Grows the run backwards over equal bytes just before it, never past b or n.
        while (r.base > b && r.next > n && base[r.base - 1] == next[r.next - 1]) {
            --r.base;
            --r.next;
            ++r.length;
        }
        // The bytes between the previous run and this one; in the trace above, base[100,100)
        // against new[120,123), a 3-byte insertion.
        AddStretch(base, next, b, n, r.base - b, r.next - n, blocks);
        b = r.base + r.length;
        n = r.next + r.length;
    }
    AddStretch(base, next, b, n, base.size() - b, next.size() - n, blocks);
    blocks = MergeBlocks(blocks);

    if (blocks.empty()) {
        // Identical files: one header that ends both directions' lists.
        blocks.push_back({});
    } else if (blocks[0].baseOffset == 0 && blocks[0].baseLength == 0 && !base.empty()) {
        // The revert would take this header for the end of the list: take
        // the first base byte (equal to the byte after the insertion) along.
        blocks[0].baseLength = 1;
        blocks[0].newLength += 1;
        // A block starting at base offset 1 now touches the first one, so it is folded in.
        if (blocks.size() > 1 && blocks[1].baseOffset == 1) {
            blocks[0].baseLength += blocks[1].baseLength;
            blocks[0].newLength += blocks[1].newLength;
            blocks.erase(blocks.begin() + 1);
        }
    }
    return blocks;
}

std::vector<std::uint8_t> SerializeDelta(std::span<const DeltaBlock> blocks, Bytes base, Bytes next) {
    // Exactly the bytes written below: per block, the header plus its longer side.
    std::size_t total = 0;
    for (const DeltaBlock& k : blocks)
        total += kHeader + std::max(k.baseLength, k.newLength);
    std::vector<std::uint8_t> out;
    out.reserve(total);
    for (const DeltaBlock& k : blocks) {
        // The first of five little-endian 32-bit header words, written as 0.
        base::AppendLe32(out, 0);
        base::AppendLe32(out, k.baseOffset);
        base::AppendLe32(out, k.newOffset);
        base::AppendLe32(out, k.baseLength);
        base::AppendLe32(out, k.newLength);
        const std::uint32_t common = std::min(k.baseLength, k.newLength);
        // The shared part is stored as base XOR new, which either direction can undo with the side
        // it holds.
        for (std::uint32_t i = 0; i < common; ++i)
            out.push_back(base[k.baseOffset + i] ^ next[k.newOffset + i]);
        // The longer side's excess is stored as is: base length 3 and new length 5 give 3 XOR
        // bytes, then new bytes 3 and 4.
        if (k.newLength > common)
            out.insert(out.end(), next.begin() + k.newOffset + common, next.begin() + k.newOffset + k.newLength);
        else
            out.insert(out.end(), base.begin() + k.baseOffset + common, base.begin() + k.baseOffset + k.baseLength);
    }
    return out;
}

namespace {

// The entry UpgradeFile and RevertFile test a delta of base into next with.
package::FileEntry PatchEntryFor(Bytes base, Bytes next, std::uint32_t blockCount) {
    package::FileEntry entry;
    entry.action = package::ACTION_PATCH;
    entry.baseSize = static_cast<std::uint32_t>(base.size());
    entry.newSize = static_cast<std::uint32_t>(next.size());
    entry.baseChecksum = ChecksumBytes(base.data(), base.size());
    entry.newChecksum = ChecksumBytes(next.data(), next.size());
    entry.blockCount = blockCount;
    return entry;
}

bool WriteScratch(const std::string& path, Bytes bytes, std::string* error) {
    platform::File f = platform::File::Open(path, platform::OpenMode::CreateTruncate);
    if (!f || !f.Write(bytes.data(), bytes.size())) {
        *error = "delta check: cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> BuildZstdDelta(Bytes base, Bytes next, std::string* error) {
    std::string scratch;
    // A null error is pointed at a local string, so every failure path below can write *error.
    if (!error)
        error = &scratch;
    // Record sizes are 32-bit, so larger files cannot be described.
    if (base.size() > UINT32_MAX || next.size() > UINT32_MAX) {
        *error = "delta: a file is larger than the 4294967295 bytes a record can describe";
        return std::nullopt;
    }
    std::optional<std::vector<std::uint8_t>> frame = CompressZstd(next, base, error);
    if (!frame)
        return std::nullopt;
    ScratchDir dir;
    if (!dir.ok()) {
        *error = "delta check: cannot make a scratch directory";
        return std::nullopt;
    }
    const std::string basePath = dir / "base", newPath = dir / "new";
    // Only the upgrade is checked here, with a block count of 0 in the test entry.
    if (!WriteScratch(basePath, base, error) ||
        !Proves(true, basePath, newPath, *frame, PatchEntryFor(base, next, 0), next, error))
        return std::nullopt;
    return frame;
}

std::optional<Delta> BuildDelta(Bytes base, Bytes next, std::string* error) {
    std::string scratch;
    if (!error)
        error = &scratch;
    if (base.size() > UINT32_MAX || next.size() > UINT32_MAX) {
        *error = "delta: a file is larger than the 4294967295 bytes a record can describe";
        return std::nullopt;
    }
    const std::vector<DeltaBlock> blocks = FindDeltaBlocks(base, next);
    Delta delta;
    delta.payload = SerializeDelta(blocks, base, next);
    delta.blockCount = static_cast<std::uint32_t>(blocks.size());

    ScratchDir dir;
    if (!dir.ok()) {
        *error = "delta check: cannot make a scratch directory";
        return std::nullopt;
    }
    // back receives the revert of new, to be compared with base.
    const std::string basePath = dir / "base", newPath = dir / "new", backPath = dir / "back";
    if (!WriteScratch(basePath, base, error))
        return std::nullopt;
    const package::FileEntry entry = PatchEntryFor(base, next, delta.blockCount);
    // The revert starts from the file the upgrade has just written, so a payload passes only if
    // base to new to base reproduces both files.
    if (!Proves(true, basePath, newPath, delta.payload, entry, next, error) ||
        !Proves(false, newPath, backPath, delta.payload, entry, base, error))
        return std::nullopt;
    return delta;
}

}  // namespace mkfix
