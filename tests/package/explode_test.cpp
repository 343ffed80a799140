// The DCL decoder against StormLib (its implode makes the streams, its
// explode is the second decoder), a published vector and hand-made streams.
#include "package/explode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tools/mkfix/implode.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using mkfix::LiteralMode;

// ---------------------------------------------------------------------------
// Running the streaming decoder with memory callbacks.

struct StreamRun {
    int code = -1;
    Bytes out;
    std::vector<unsigned> pieces;  // sizes handed to the write callback
    unsigned largestRequest = 0;   // largest *size the read callback saw
};

struct Reader {
    std::span<const std::uint8_t> data;
    std::size_t pos = 0;
    const std::vector<unsigned>* limits = nullptr;  // bytes per call, cycled; null: all asked for
    std::size_t calls = 0;
    StreamRun* run = nullptr;
};

unsigned ReadCallback(std::uint8_t* buf, unsigned* size, void* param) {
    auto* r = static_cast<Reader*>(param);
    r->run->largestRequest = std::max(r->run->largestRequest, *size);
    std::size_t n = std::min<std::size_t>(*size, r->data.size() - r->pos);
    if (r->limits)
        n = std::min<std::size_t>(n, (*r->limits)[r->calls % r->limits->size()]);
    ++r->calls;
    if (n)
        std::memcpy(buf, r->data.data() + r->pos, n);
    r->pos += n;
    return static_cast<unsigned>(n);
}

void WriteCallback(const std::uint8_t* buf, unsigned* size, void* param) {
    auto* r = static_cast<Reader*>(param);
    r->run->out.insert(r->run->out.end(), buf, buf + *size);
    r->run->pieces.push_back(*size);
}

StreamRun RunExplode(std::span<const std::uint8_t> stream, const std::vector<unsigned>* limits = nullptr) {
    StreamRun run;
    Reader reader{stream, 0, limits, 0, &run};
    // Exactly kExplodeWorkSize, and dirty: the decoder must not rely on
    // either more room or zeroed contents.
    Bytes work(package::kExplodeWorkSize, 0xAA);
    run.code = package::Explode(ReadCallback, WriteCallback, work.data(), &reader);
    return run;
}

// Output goes out as full 4096-byte pieces and one last piece, never left out.
void ExpectFullPieces(const StreamRun& run) {
    EXPECT_LE(run.largestRequest, 2048u);
    EXPECT_FALSE(run.pieces.empty());
    for (std::size_t i = 0; i + 1 < run.pieces.size(); ++i) {
        ASSERT_EQ(run.pieces[i], 4096u) << "piece " << i;
    }
    if (!run.pieces.empty()) {
        EXPECT_LE(run.pieces.back(), 4096u);
    }
}

struct BufferRun {
    package::ExplodeResult result;
    Bytes out;
};

BufferRun RunExplodeBuffer(std::span<const std::uint8_t> stream, std::size_t capacity) {
    BufferRun run{{}, Bytes(capacity)};
    run.result = package::ExplodeBuffer(stream, run.out);
    run.out.resize(run.result.written);
    return run;
}

// Streams cut or damaged are checked byte for byte against StormLib, which
// sees the same input through the same 2048-byte reads.
void ExpectSameAsReference(std::span<const std::uint8_t> stream, std::size_t capacity) {
    const Bytes exact(stream.begin(), stream.end());  // no slack past the end for ASan to miss
    Bytes reference;
    const unsigned refCode = mkfix::StormExplode(exact, reference, capacity);
    const StreamRun streamed = RunExplode(exact);
    const BufferRun buffered = RunExplodeBuffer(exact, capacity);
    ASSERT_LE(reference.size(), capacity - 1) << "capacity too small for this case";
    EXPECT_EQ(streamed.code, static_cast<int>(refCode));
    EXPECT_EQ(buffered.result.code, static_cast<int>(refCode));
    EXPECT_FALSE(buffered.result.overflow);
    EXPECT_TRUE(streamed.out == reference) << "streamed " << streamed.out.size() << " vs " << reference.size();
    EXPECT_TRUE(buffered.out == reference) << "buffered " << buffered.out.size() << " vs " << reference.size();
}

// ---------------------------------------------------------------------------
// Data.

Bytes RandomData(std::size_t n, std::uint32_t seed) { return testing_support::RandomBytes(n, seed); }

Bytes TextData(std::size_t n, std::uint32_t seed) {
    static const char* const kWords[] = {"the",    "server", "release", "upgrade", "file",  "of",
                                         "backup", "record", "Patch",   "1.2.3",   "to",    "and",
                                         "CONFIG", "path",   "=",       "value",   "\r\n",  "\t"};
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n) {
        const std::string w = kWords[rng() % std::size(kWords)];
        out.insert(out.end(), w.begin(), w.end());
        out.push_back(rng() % 9 ? ' ' : '\n');
    }
    out.resize(n);
    return out;
}

// Runs of one byte and short periods (1 to 9 bytes), between bits of noise:
// every kind of overlapping copy.
Bytes RunData(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n) {
        const unsigned period = 1 + rng() % 9;
        Bytes unit(period);
        for (auto& b : unit)
            b = static_cast<std::uint8_t>(rng());
        const std::size_t len = rng() % 3000;
        for (std::size_t i = 0; i < len; ++i)
            out.push_back(unit[i % period]);
        for (unsigned i = rng() % 20; i > 0; --i)
            out.push_back(static_cast<std::uint8_t>(rng()));
    }
    out.resize(n);
    return out;
}

// All three kinds in turns of about a twelfth of the whole.
Bytes MixedData(std::size_t n, std::uint32_t seed) {
    const std::size_t part = std::max<std::size_t>(n / 12, 64);
    Bytes out;
    for (std::uint32_t i = 0; out.size() < n; ++i) {
        const Bytes more = i % 3 == 0 ? TextData(part, seed + i)
                         : i % 3 == 1 ? RunData(part, seed + i)
                                      : RandomData(part / 2, seed + i);
        out.insert(out.end(), more.begin(), more.end());
    }
    out.resize(n);
    return out;
}

struct DataKind {
    const char* name;
    Bytes (*make)(std::size_t, std::uint32_t);
};
constexpr DataKind kKinds[] = {{"random", RandomData}, {"text", TextData}, {"runs", RunData}};
constexpr LiteralMode kModes[] = {LiteralMode::Binary, LiteralMode::Ascii};
constexpr unsigned kDicts[] = {4, 5, 6};

std::string Describe(LiteralMode mode, unsigned dict) {
    return std::string(mode == LiteralMode::Ascii ? "ascii" : "binary") + " dict " + std::to_string(dict);
}

// Both decoders restore `data` from its imploded stream, and so does StormLib.
void ExpectRoundTrip(const Bytes& data, LiteralMode mode, unsigned dict) {
    const Bytes imploded = mkfix::Implode(data, mode, dict);
    const Bytes stream(imploded.begin(), imploded.end());

    const StreamRun streamed = RunExplode(stream);
    EXPECT_EQ(streamed.code, package::EXPLODE_OK);
    EXPECT_TRUE(streamed.out == data) << "streamed " << streamed.out.size() << " of " << data.size();
    ExpectFullPieces(streamed);

    const BufferRun buffered = RunExplodeBuffer(stream, data.size());
    EXPECT_EQ(buffered.result.code, package::EXPLODE_OK);
    EXPECT_FALSE(buffered.result.overflow);
    EXPECT_TRUE(buffered.out == data) << "buffered " << buffered.out.size() << " of " << data.size();

    Bytes reference;
    EXPECT_EQ(mkfix::StormExplode(stream, reference, data.size() + 1), 0u);
    EXPECT_TRUE(reference == data);
}

// ---------------------------------------------------------------------------

// blast.c (Mark Adler, zlib contrib/blast) gives this stream, Ben
// Rudiak-Gould's worked example of the format with its distance corrected.
TEST(Explode, PublishedVectorDecodesToItsText) {
    const Bytes stream = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8f, 0x80, 0x7f};
    const std::string expected = "AIAIAIAIAIAIA";

    const StreamRun streamed = RunExplode(stream);
    EXPECT_EQ(streamed.code, package::EXPLODE_OK);
    EXPECT_EQ(std::string(streamed.out.begin(), streamed.out.end()), expected);

    const BufferRun buffered = RunExplodeBuffer(stream, 64);
    EXPECT_EQ(buffered.result.code, package::EXPLODE_OK);
    EXPECT_EQ(std::string(buffered.out.begin(), buffered.out.end()), expected);
}

TEST(Explode, RoundTripsEveryDictionaryAndModeAcrossWindowBoundaries) {
    constexpr std::size_t kSizes[] = {1, 2, 3, 4095, 4096, 4097, 8191, 8192, 8193, 65536 + 7};
    for (LiteralMode mode : kModes)
        for (unsigned dict : kDicts)
            for (const DataKind& kind : kKinds)
                for (std::size_t size : kSizes) {
                    SCOPED_TRACE(Describe(mode, dict) + ", " + kind.name + ", " + std::to_string(size) + " bytes");
                    ExpectRoundTrip(kind.make(size, static_cast<std::uint32_t>(size + dict)), mode, dict);
                }
}

TEST(Explode, RoundTripsSeveralMegabytes) {
    const Bytes data = MixedData(3 * 1024 * 1024 + 11, 7);
    for (LiteralMode mode : kModes) {
        SCOPED_TRACE(Describe(mode, 6));
        ExpectRoundTrip(data, mode, 6);
    }
    SCOPED_TRACE(Describe(LiteralMode::Binary, 4));
    ExpectRoundTrip(data, LiteralMode::Binary, 4);
}

// Every byte value, so every ASCII literal code is used; the two streams
// differ but expand to the same bytes.
TEST(Explode, AsciiAndBinaryStreamsOfSameContentExpandAlike) {
    Bytes data = TextData(20000, 3);
    for (int pass = 0; pass < 2; ++pass)
        for (int b = 0; b < 256; ++b)
            data.push_back(static_cast<std::uint8_t>(b * 7 + pass));
    const Bytes ascii = mkfix::Implode(data, LiteralMode::Ascii, 6);
    const Bytes binary = mkfix::Implode(data, LiteralMode::Binary, 6);
    ASSERT_NE(ascii, binary);

    const StreamRun a = RunExplode(ascii);
    const StreamRun b = RunExplode(binary);
    EXPECT_EQ(a.code, package::EXPLODE_OK);
    EXPECT_EQ(b.code, package::EXPLODE_OK);
    EXPECT_TRUE(a.out == b.out);
    EXPECT_TRUE(a.out == data);
    EXPECT_TRUE(RunExplodeBuffer(ascii, data.size()).out == RunExplodeBuffer(binary, data.size()).out);
}

// A little LSB-first bit writer for hand-made streams.
class BitWriter {
public:
    BitWriter(std::uint8_t mode, std::uint8_t dict) : bytes_{mode, dict} {}
    BitWriter& Put(unsigned value, unsigned bits) {
        for (unsigned i = 0; i < bits; ++i, ++used_) {
            if (used_ % 8 == 0)
                bytes_.push_back(0);
            bytes_.back() |= static_cast<std::uint8_t>(((value >> i) & 1u) << (used_ % 8));
        }
        return *this;
    }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
    unsigned used_ = 0;
};

// Back-references that reach before the first byte copy zeros, and a match
// of length 2 takes 2 low distance bits even with the 4096-byte window.
// Codes are written as they appear in the stream (format tables): length 2
// is 101, length 4 is 100, distance high bits 0 are 11, the end is 1 +
// seven 0s + eight 1s.
TEST(Explode, HandMadeStreamWithZeroHistoryAndShortMatch) {
    BitWriter w(0, 6);
    w.Put(0, 1).Put('A', 8);                       // literal A
    w.Put(1, 1).Put(0b001, 3).Put(0b11, 2).Put(2, 6);  // length 4, distance 3
    w.Put(0, 1).Put('B', 8);                       // literal B
    w.Put(1, 1).Put(0b101, 3).Put(0b11, 2).Put(1, 2);  // length 2, distance 2
    w.Put(1, 1).Put(0, 7).Put(0xFF, 8);            // end
    const Bytes expected = {'A', 0, 0, 'A', 0, 'B', 0, 'B'};

    const StreamRun streamed = RunExplode(w.bytes());
    EXPECT_EQ(streamed.code, package::EXPLODE_OK);
    EXPECT_EQ(streamed.out, expected);
    const BufferRun buffered = RunExplodeBuffer(w.bytes(), 64);
    EXPECT_EQ(buffered.result.code, package::EXPLODE_OK);
    EXPECT_EQ(buffered.out, expected);
    Bytes reference;
    EXPECT_EQ(mkfix::StormExplode(w.bytes(), reference, 64), 0u);
    EXPECT_EQ(reference, expected);
}

TEST(Explode, BadHeadersAndShortStreamsGiveTheirCodes) {
    struct Case {
        const char* name;
        Bytes stream;
        int code;
    };
    const Case cases[] = {
        {"no bytes", {}, package::EXPLODE_BAD_DATA},
        {"one byte", {0x00}, package::EXPLODE_BAD_DATA},
        {"header only", {0x00, 0x06}, package::EXPLODE_BAD_DATA},
        {"header and two bytes", {0x00, 0x06, 0xFF, 0xFF}, package::EXPLODE_BAD_DATA},
        {"imploded empty input", mkfix::Implode({}, LiteralMode::Binary, 6), package::EXPLODE_BAD_DATA},
        {"length is checked before the header", {0x09, 0x07, 0x00, 0x00}, package::EXPLODE_BAD_DATA},
        {"dict 7 and bad mode", {0x09, 0x07, 0x00, 0x00, 0x00}, package::EXPLODE_BAD_DICTSIZE},
        {"dict 3", {0x00, 0x03, 0x00, 0x00, 0x00}, package::EXPLODE_BAD_DICTSIZE},
        {"dict 0", {0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, package::EXPLODE_BAD_DICTSIZE},
        {"mode 2 with dict 6", {0x02, 0x06, 0x00, 0x00, 0x00}, package::EXPLODE_BAD_MODE},
        {"mode 0xFF with dict 4", {0xFF, 0x04, 0x01, 0xFF, 0x00}, package::EXPLODE_BAD_MODE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StreamRun streamed = RunExplode(c.stream);
        EXPECT_EQ(streamed.code, c.code);
        EXPECT_TRUE(streamed.pieces.empty());
        const BufferRun buffered = RunExplodeBuffer(c.stream, 16);
        EXPECT_EQ(buffered.result.code, c.code);
        EXPECT_EQ(buffered.result.written, 0u);
        Bytes reference;
        EXPECT_EQ(mkfix::StormExplode(c.stream, reference, 16), static_cast<unsigned>(c.code));
    }
}

// Only the first read counts for the length check; after it, reads of any
// size (here 1 to 13 bytes) must give the same result as full chunks.
TEST(Explode, ReadsShorterThanAskedForAreFine) {
    const Bytes data = MixedData(40000, 5);
    const std::vector<unsigned> firstFullThenSmall = {2048, 1, 2, 3, 5, 7, 8, 9, 13};
    const std::vector<unsigned> fourAtATime = {4};
    for (LiteralMode mode : kModes) {
        SCOPED_TRACE(Describe(mode, 5));
        const Bytes stream = mkfix::Implode(data, mode, 5);
        const StreamRun small = RunExplode(stream, &firstFullThenSmall);
        EXPECT_EQ(small.code, package::EXPLODE_OK);
        EXPECT_TRUE(small.out == data);
        ExpectFullPieces(small);
        EXPECT_EQ(RunExplode(stream, &fourAtATime).code, package::EXPLODE_BAD_DATA);
    }
}

// A stream cut anywhere fails with 3 (first read of 4 bytes or fewer) or 4,
// keeping exactly the bytes StormLib keeps, a prefix of the input.
TEST(Explode, TruncatedStreamsAbortLikeTheReference) {
    for (LiteralMode mode : kModes)
        for (unsigned dict : kDicts) {
            const Bytes data = MixedData(3000, dict);
            const Bytes stream = mkfix::Implode(data, mode, dict);
            for (std::size_t cut = 0; cut < stream.size(); ++cut) {
                SCOPED_TRACE(Describe(mode, dict) + ", cut to " + std::to_string(cut));
                const Bytes part(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
                const StreamRun streamed = RunExplode(part);
                ASSERT_EQ(streamed.code, cut <= 4 ? package::EXPLODE_BAD_DATA : package::EXPLODE_ABORT);
                ASSERT_TRUE(std::equal(streamed.out.begin(), streamed.out.end(), data.begin()));
                ExpectSameAsReference(part, data.size() + 1);
                if (HasFailure())
                    return;
            }
        }
}

// Damaged streams decode to whatever they decode to, but to the same code
// and bytes as StormLib's decoder, never outside the buffers (ASan).
TEST(Explode, DamagedStreamsMatchTheReference) {
    std::mt19937 rng(11);
    const Bytes data = MixedData(6000, 2);
    for (int i = 0; i < 300; ++i) {
        const auto mode = kModes[i % 2];
        const unsigned dict = kDicts[i % 3];
        Bytes stream;
        if (i % 3 == 0) {
            // Noise behind a valid header.
            stream = RandomData(5 + rng() % 1000, rng());
            stream[0] = static_cast<std::uint8_t>(mode);
            stream[1] = static_cast<std::uint8_t>(dict);
        } else {
            stream = mkfix::Implode(data, mode, dict);
            for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips) {
                const std::size_t bit = 16 + rng() % ((stream.size() - 2) * 8);
                stream[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            }
        }
        SCOPED_TRACE("case " + std::to_string(i) + ", " + Describe(mode, dict));
        ExpectSameAsReference(stream, 64 * stream.size());
        if (HasFailure())
            return;
    }
}

// The buffer entry point never writes past the output: it fills it, sets
// overflow, and leaves the code at 0.
TEST(Explode, BufferTooSmallStopsAtItsEnd) {
    Bytes endsInMatch = RandomData(10000, 4);
    endsInMatch.insert(endsInMatch.end(), 700, 0x5A);
    struct Case {
        const char* name;
        Bytes data;
        std::size_t capacity;
    };
    const Case cases[] = {
        {"exact size", RandomData(10000, 4), 10000},
        {"one short, last token a literal", RandomData(10000, 4), 9999},
        {"one short, last token a match", endsInMatch, endsInMatch.size() - 1},
        {"far too small, mid-stream", TextData(100000, 6), 5000},
        {"no room at all", TextData(100, 6), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = mkfix::Implode(c.data, LiteralMode::Binary, 6);
        Bytes out(c.capacity + 16, 0xCC);
        const package::ExplodeResult r = package::ExplodeBuffer(stream, std::span(out).first(c.capacity));
        EXPECT_EQ(r.code, package::EXPLODE_OK);
        EXPECT_EQ(r.overflow, c.capacity < c.data.size());
        EXPECT_EQ(r.written, std::min(c.capacity, c.data.size()));
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(r.written), c.data.begin()));
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(c.capacity), out.end(),
                                [](std::uint8_t b) { return b == 0xCC; }));
    }
}

}  // namespace
