#include "package/delta.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <memory>
#include <vector>

#include "base/format.h"
#include "package/checksum.h"
#include "package/zstd_frame.h"
#include "platform/errors.h"

namespace {

// Large enough that copying a file costs few system calls, small enough to
// stay in cache.
constexpr std::size_t kChunk = 256 * 1024;
// A read at least this long goes straight to where the bytes belong rather
// than through the input buffer.
constexpr std::size_t kDirectRead = 64 * 1024;
using base::GaugeRange;
using base::kGaugeStep;

// Two buffers of kChunk bytes, one for each side, kept from one file to
// the next: a run patches thousands of files, and a zeroed buffer for each
// cost more than a small file's own bytes. One thread.
std::span<std::uint8_t> KeptBuffer(int side) {
    static std::unique_ptr<std::uint8_t[]> kept[2];
    if (!kept[side])
        kept[side].reset(new std::uint8_t[kChunk]);
    return {kept[side].get(), kChunk};
}

// The input side, read strictly in sequence; no stream reads as zeros.
// Every byte taken from the file goes into a running checksum, so the
// test of the whole file costs no second pass.
class Input {
public:
    explicit Input(platform::File* file)
        : file_(file && file->IsOpen() ? file : nullptr), buffer_(file_ ? KeptBuffer(0) : std::span<std::uint8_t>()) {}

    // False when the stream ends before n bytes.
    bool Read(std::uint8_t* dst, std::size_t n) {
        if (!file_) {
            std::memset(dst, 0, n);
            return true;
        }
        while (n > 0) {
            if (pos_ == end_) {
                if (n >= kDirectRead)
                    return Take(dst, n) == n;
                if (!Fill())
                    return false;
            }
            const std::size_t m = std::min(n, end_ - pos_);
            std::memcpy(dst, buffer_.data() + pos_, m);
            pos_ += m;
            dst += m;
            n -= m;
        }
        return true;
    }

    // Passes over n bytes; false when the stream ends first.
    bool Skip(std::size_t n) {
        if (!file_)
            return true;
        while (n > 0) {
            if (pos_ == end_ && !Fill())
                return false;
            const std::size_t m = std::min(n, end_ - pos_);
            pos_ += m;
            n -= m;
        }
        return true;
    }

    // Reads what is left of the stream, so that the checksum and the count
    // cover the whole file.
    void ReadToEnd() {
        if (!file_)
            return;
        while (Fill())
            pos_ = end_;
    }

    std::uint32_t Checksum() const { return crc_; }
    std::uint64_t BytesTaken() const { return taken_; }

private:
    std::size_t Take(std::uint8_t* dst, std::size_t n) {
        const std::size_t got = file_->Read(dst, n);
        crc_ = ChecksumBytes(dst, got, crc_);
        taken_ += got;
        return got;
    }
    bool Fill() {
        pos_ = 0;
        end_ = Take(buffer_.data(), buffer_.size());
        return end_ > 0;
    }

    platform::File* file_;
    std::span<std::uint8_t> buffer_;
    std::size_t pos_ = 0, end_ = 0;
    std::uint32_t crc_ = 0;
    std::uint64_t taken_ = 0;
};

// The output side: bytes are produced in place at the end of one buffer,
// which goes to the file whole when it is full.
class Output {
public:
    explicit Output(platform::File* file) : file_(file), buffer_(KeptBuffer(1)) {}

    // Makes at least one byte of room; false when writing the full buffer
    // failed.
    bool MakeRoom() { return used_ < buffer_.size() || Flush(); }
    std::uint8_t* Tail() { return buffer_.data() + used_; }
    std::size_t Room() const { return buffer_.size() - used_; }
    void Commit(std::size_t n) { used_ += n; }

    bool Write(const std::uint8_t* src, std::size_t n) {
        if (used_ + n > buffer_.size() && !Flush())
            return false;
        if (n >= buffer_.size()) {
            if (!file_->Write(src, n))
                return false;
            crc_ = ChecksumBytes(src, n, crc_);
            return true;
        }
        std::memcpy(Tail(), src, n);
        used_ += n;
        return true;
    }
    bool Flush() {
        const bool ok = used_ == 0 || file_->Write(buffer_.data(), used_);
        if (ok)
            crc_ = ChecksumBytes(buffer_.data(), used_, crc_);
        used_ = 0;
        return ok;
    }
    // The CRC-32 of what was written so far.
    std::uint32_t Crc() const { return crc_; }

private:
    platform::File* file_;
    std::span<std::uint8_t> buffer_;
    std::size_t used_ = 0;
    std::uint32_t crc_ = 0;
};

struct Header {
    std::uint32_t baseOffset = 0, newOffset = 0, baseLength = 0, newLength = 0;
};

// The two directions differ only in which side of a header they write.
struct Direction {
    const char* name;       // operation name for the log
    const char* inputName;  // what the input stream is, for the log
    bool upgrade;
};

constexpr Direction kUpgrade{"UpgradeFile", "base", true};
constexpr Direction kRevert{"RevertFile", "source", false};

// Applies a block list from input to output; size is the length the output
// must have. Run returns 1, or 0 with the reason in Problem().
class Applier {
public:
    Applier(const Direction& dir, platform::File* in, platform::File* out, std::span<const std::uint8_t> payload,
            std::uint32_t size, base::Progress& progress)
        : dir_(dir), payload_(payload), size_(size), progress_(progress), input_(in), output_(out) {}

    int Run(std::uint32_t blockCount) {
        const std::uint32_t headers = std::max<std::uint32_t>(blockCount, 1);
        Header h;
        if (!NextHeader(h))
            return 0;
        bool ended = !dir_.upgrade && IsRevertEnd(h);
        // A first header with newOffset and newLength 0 sends the upgrade's
        // copy up to its baseOffset instead.
        bool firstSpecial = dir_.upgrade && h.newOffset == 0 && h.newLength == 0;
        while (pos_ < size_) {
            const std::uint64_t target = ended ? size_ : firstSpecial ? h.baseOffset : OutOffset(h);
            if (target < pos_)
                return Stop(Format("%s: block %u starts at %llu, behind the %llu bytes already written.", dir_.name,
                                   index_, static_cast<unsigned long long>(target),
                                   static_cast<unsigned long long>(pos_)));
            if (target > size_)
                return Stop(Format("%s: block %u would make the file longer than %u bytes.", dir_.name, index_, size_));
            if (!Copy(target - pos_))
                return 0;
            if (!ended && pos_ == OutOffset(h) && !ApplyBlock(h))
                return 0;
            firstSpecial = false;
            if (ended)
                continue;
            if (index_ < headers) {
                if (!NextHeader(h))
                    return 0;
                ended = dir_.upgrade ? (h.newOffset == 0 && h.newLength == 0) : IsRevertEnd(h);
            } else {
                ended = true;
            }
        }
        if (!output_.Flush())
            return WriteFailed();
        return 1;
    }

    const std::string& Problem() const { return problem_; }
    std::uint32_t WrittenCrc() const { return output_.Crc(); }

    // Whether the input stream, read to its end, is size bytes with this
    // checksum.
    bool InputIs(std::uint32_t size, std::uint32_t checksum) {
        input_.ReadToEnd();
        return input_.BytesTaken() == size && input_.Checksum() == checksum;
    }

private:
    static bool IsRevertEnd(const Header& h) { return h.baseOffset == 0 && h.baseLength == 0; }
    std::uint32_t OutOffset(const Header& h) const { return dir_.upgrade ? h.newOffset : h.baseOffset; }
    std::uint32_t OutLength(const Header& h) const { return dir_.upgrade ? h.newLength : h.baseLength; }
    std::uint32_t InLength(const Header& h) const { return dir_.upgrade ? h.baseLength : h.newLength; }

    int Stop(std::string line) {
        problem_ = std::move(line);
        return 0;
    }
    int WriteFailed() {
        return Stop(Format("%s: failed to write the output (%ld).", dir_.name,
                           static_cast<long>(platform::GetLastError())));
    }
    int InputShort() {
        return Stop(Format("%s: block %u needs more bytes than the %s file holds.", dir_.name, index_, dir_.inputName));
    }
    int PastPayload() {
        return Stop(Format("%s: block %u runs past the payload (%zu bytes).", dir_.name, index_, payload_.size()));
    }

    bool NextHeader(Header& h) {
        ++index_;
        if (payload_.size() - cursor_ < kDeltaHeaderSize)
            return PastPayload();
        // Word 1 is not read by either direction.
        h.baseOffset = package::ReadLE32(payload_, cursor_ + 4);
        h.newOffset = package::ReadLE32(payload_, cursor_ + 8);
        h.baseLength = package::ReadLE32(payload_, cursor_ + 12);
        h.newLength = package::ReadLE32(payload_, cursor_ + 16);
        cursor_ += kDeltaHeaderSize;
        return true;
    }

    // Reads up to n input bytes straight into the output buffer and XORs
    // them there with data when given. Returns the bytes produced, 0 on a
    // failure (n is never 0).
    std::size_t Produce(std::uint64_t n, const std::uint8_t* data) {
        if (!output_.MakeRoom()) {
            WriteFailed();
            return 0;
        }
        const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(n, output_.Room()));
        std::uint8_t* dst = output_.Tail();
        if (!input_.Read(dst, m)) {
            InputShort();
            return 0;
        }
        if (data)
            for (std::size_t i = 0; i < m; ++i)
                dst[i] ^= data[i];
        output_.Commit(m);
        return m;
    }

    // Unchanged bytes; the gauge moves at each 1024-byte boundary.
    bool Copy(std::uint64_t n) {
        while (n > 0) {
            const std::size_t m = Produce(n, nullptr);
            if (m == 0)
                return false;
            const std::uint64_t from = pos_;
            pos_ += m;
            n -= m;
            for (std::uint64_t mark = (from / kGaugeStep + 1) * kGaugeStep; mark <= pos_; mark += kGaugeStep)
                progress_.SetPos(static_cast<std::uint32_t>(mark / kGaugeStep));
        }
        return true;
    }

    bool ApplyBlock(const Header& h) {
        const std::uint32_t inLength = InLength(h), outLength = OutLength(h);
        const std::size_t dataLength = std::max(inLength, outLength);
        if (payload_.size() - cursor_ < dataLength)
            return PastPayload();
        if (pos_ + outLength > size_)
            return Stop(Format("%s: block %u would make the file longer than %u bytes.", dir_.name, index_, size_));
        const std::uint8_t* data = payload_.data() + cursor_;
        // The XOR part: input and data give the output.
        for (std::size_t done = 0, common = std::min(inLength, outLength); done < common;) {
            const std::size_t m = Produce(common - done, data + done);
            if (m == 0)
                return false;
            done += m;
        }
        if (outLength > inLength) {
            // The output side's own bytes.
            if (!output_.Write(data + inLength, outLength - inLength))
                return WriteFailed();
        } else if (!input_.Skip(inLength - outLength)) {
            // The input side's own bytes are not needed, but must be there.
            return InputShort();
        }
        cursor_ += dataLength;
        pos_ += outLength;
        return true;
    }

    const Direction& dir_;
    std::span<const std::uint8_t> payload_;
    std::uint32_t size_;
    base::Progress& progress_;
    std::string problem_;
    Input input_;
    Output output_;
    std::size_t cursor_ = 0;  // next payload byte
    std::uint64_t pos_ = 0;   // bytes written
    std::uint32_t index_ = 0; // headers read
};

void StartGauge(base::Progress& progress, std::uint32_t size) {
    progress.SetRange(GaugeRange(size));
    progress.SetPos(0);
}

std::uint64_t StreamLength(platform::File* file) {
    if (!file || !file->IsOpen())
        return 0;
    std::int64_t size = file->Size();
    file->Rewind();
    return size < 0 ? 0 : static_cast<std::uint64_t>(size);
}

// What the input of action 1 must be; other actions test nothing.
struct Expected {
    bool tested = false;
    std::uint32_t size = 0, checksum = 0;
};

// The input was not the expected file: the output goes back to where it
// started (nothing written) and the gauge to nothing done; 1, the file
// skipped, or 0 when the output could not be cut back.
int Skipped(const Direction& dir, platform::File* out, std::int64_t start, base::Progress& progress,
            std::string* problem) {
    progress.SetPos(0);
    if (out->Truncate(start) && out->Seek(start, platform::SeekFrom::Begin))
        return 1;
    if (problem)
        *problem = Format("%s: the %s file is not the expected one, and the output could not be emptied (%ld).",
                          dir.name, dir.inputName, static_cast<long>(platform::GetLastError()));
    return 0;
}

// Applies the list in one direction. With a test, the input's checksum is
// taken as it is read; when it is wrong, whatever was written goes again
// and the file counts as skipped, whether the list was applied or stopped.
int Apply(const Direction& dir, platform::File* in, platform::File* out, std::span<const std::uint8_t> payload,
          std::uint32_t size, std::uint32_t blockCount, const Expected& expected, base::Progress& progress,
          std::string* problem, std::uint32_t* written) {
    const std::int64_t start = std::max<std::int64_t>(out->Tell(), 0);
    StartGauge(progress, size);
    Applier applier(dir, in, out, payload, size, progress);
    const int result = applier.Run(blockCount);
    if (expected.tested && !applier.InputIs(expected.size, expected.checksum))
        return Skipped(dir, out, start, progress, problem);
    if (result == 0) {
        if (problem)
            *problem = applier.Problem();
        return 0;
    }
    progress.SetPos(GaugeRange(size));
    *written = applier.WrittenCrc();
    return 1;
}

// Reads the whole input once, taking its checksum on the way: the bytes
// that were tested are the bytes a zstd frame then copies from, so a file
// that changes under the run cannot slip past the test. False when it is
// not size bytes with that checksum (or cannot be held in memory).
bool ReadTested(platform::File* in, std::uint32_t size, std::uint32_t checksum, std::vector<std::uint8_t>& bytes) {
    if (!in || !in->IsOpen())
        return size == 0 && checksum == 0;
    if (StreamLength(in) != size)
        return false;
    try {
        bytes.resize(size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::size_t got = 0;
    while (got < size) {
        const std::size_t n = in->Read(bytes.data() + got, size - got);
        if (n == 0)
            return false;
        got += n;
    }
    std::uint8_t extra = 0;
    return in->Read(&extra, 1) == 0 && ChecksumBytes(bytes.data(), bytes.size()) == checksum;
}

// A patch entry's zstd delta: the tested base is the frame's prefix. A
// base of the wrong size or checksum is skipped as a block list skips it.
int UpgradeFromFrame(platform::File* base, platform::File* out, std::span<const std::uint8_t> frame,
                     const package::FileEntry& entry, base::Progress& progress, std::string* problem,
                     std::uint32_t* written) {
    const char* name = kUpgrade.name;
    if (entry.action == package::ACTION_REPLACE)
        return package::ExpandZstdFrame(name, frame, {}, out, entry.newSize, progress, written, problem);
    if (entry.action != package::ACTION_PATCH) {
        if (problem)
            *problem = Format("%s: a zstd frame is the payload of a patch or replace entry only, not of action %u.",
                              name, entry.action);
        return 0;
    }
    const std::int64_t start = std::max<std::int64_t>(out->Tell(), 0);
    std::vector<std::uint8_t> prefix;
    if (!ReadTested(base, entry.baseSize, entry.baseChecksum, prefix))
        return Skipped(kUpgrade, out, start, progress, problem);
    return package::ExpandZstdFrame(name, frame, prefix, out, entry.newSize, progress, written, problem);
}

// A zstd delta cannot be applied backwards: the source of its revert is
// the upgrade's backup, which must be the base the entry names. It is
// copied through one buffer, its checksum taken on the way; a copy that
// turns out to be of another file is cut back to nothing.
int RevertFromBackup(platform::File* source, platform::File* out, const package::FileEntry& entry,
                     base::Progress& progress, std::string* problem, std::uint32_t* written) {
    const char* name = kRevert.name;
    if (entry.action != package::ACTION_PATCH) {
        if (entry.action == package::ACTION_REPLACE)
            return 1;  // the backup carries the file
        if (problem)
            *problem = Format("%s: a zstd frame is the payload of a patch or replace entry only, not of action %u.",
                              name, entry.action);
        return 0;
    }
    StartGauge(progress, entry.baseSize);
    const std::int64_t start = std::max<std::int64_t>(out->Tell(), 0);
    const bool open = source && source->IsOpen();
    std::uint64_t copied = 0;
    std::uint32_t crc = 0;
    if (open && StreamLength(source) == entry.baseSize) {
        const std::span<std::uint8_t> buffer = KeptBuffer(0);
        // One byte more than the entry's size shows a file that grew.
        while (copied <= entry.baseSize) {
            const std::size_t n = source->Read(buffer.data(), buffer.size());
            if (n == 0)
                break;
            if (copied + n <= entry.baseSize && !out->Write(buffer.data(), n)) {
                if (problem)
                    *problem = Format("%s: failed to write the output (%ld).", name,
                                      static_cast<long>(platform::GetLastError()));
                return 0;
            }
            crc = ChecksumBytes(buffer.data(), n, crc);
            copied += n;
        }
    }
    if (open && copied == entry.baseSize && crc == entry.baseChecksum) {
        progress.SetPos(GaugeRange(entry.baseSize));
        *written = crc;
        return 1;
    }
    progress.SetPos(0);
    (void)(out->Truncate(start) && out->Seek(start, platform::SeekFrom::Begin));
    if (problem)
        *problem = Format("%s: the backup is not the base file of this entry (%u bytes, checksum %#lx); "
                          "a zstd delta cannot be reverted without it.",
                          name, entry.baseSize, static_cast<unsigned long>(entry.baseChecksum));
    return 0;
}

}  // namespace

int UpgradeFile(platform::File* base, platform::File* out, std::span<const std::uint8_t> payload,
                const package::FileEntry& entry, base::Progress& progress, std::string* problem,
                std::uint32_t* written) {
    std::uint32_t none = 0;
    if (!written)
        written = &none;
    *written = 0;
    const bool tested = entry.action == package::ACTION_PATCH;
    if (tested && StreamLength(base) != entry.baseSize)
        return 1;
    if (package::IsZstdFrame(payload))
        return UpgradeFromFrame(base, out, payload, entry, progress, problem, written);
    if (entry.action == package::ACTION_REPLACE) {
        StartGauge(progress, entry.newSize);
        if (payload.size() < entry.newSize) {
            if (problem)
                *problem = Format("UpgradeFile: the payload holds %zu bytes, fewer than the new size %u.",
                                  payload.size(), entry.newSize);
            return 0;
        }
        if (!out->Write(payload.data(), entry.newSize)) {
            if (problem)
                *problem = Format("UpgradeFile: failed to write the output (%ld).",
                                  static_cast<long>(platform::GetLastError()));
            return 0;
        }
        *written = ChecksumBytes(payload.data(), entry.newSize);
        return 1;
    }
    return Apply(kUpgrade, base, out, payload, entry.newSize, entry.blockCount,
                 {tested, entry.baseSize, entry.baseChecksum}, progress, problem, written);
}

int RevertFile(platform::File* source, platform::File* out, std::span<const std::uint8_t> payload,
               const package::FileEntry& entry, base::Progress& progress, std::string* problem,
               std::uint32_t* written) {
    std::uint32_t none = 0;
    if (!written)
        written = &none;
    *written = 0;
    if (package::IsZstdFrame(payload))
        return RevertFromBackup(source, out, entry, progress, problem, written);
    const bool tested = entry.action == package::ACTION_PATCH;
    if (tested && StreamLength(source) != entry.newSize)
        return 1;
    if (entry.action == package::ACTION_REPLACE)
        return 1;
    return Apply(kRevert, source, out, payload, entry.baseSize, entry.blockCount,
                 {tested, entry.newSize, entry.newChecksum}, progress, problem, written);
}
