#include "package/delta.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "package/checksum.h"
#include "platform/errors.h"

namespace {

// Large enough that copying a file costs few system calls, small enough to
// stay in cache.
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::uint32_t kGaugeStep = 1024;

// The gauge range for a file of size bytes: bytes up to 1024, KiB above.
std::uint32_t GaugeRange(std::uint32_t size) { return size <= kGaugeStep ? size : size / kGaugeStep; }

// The input side, read strictly in sequence; no stream reads as zeros.
class Input {
public:
    explicit Input(platform::File* file) : file_(file && file->IsOpen() ? file : nullptr), buffer_(file_ ? kChunk : 0) {}

    // False when the stream ends before n bytes.
    bool Read(std::uint8_t* dst, std::size_t n) {
        if (!file_) {
            std::memset(dst, 0, n);
            return true;
        }
        while (n > 0) {
            if (pos_ == end_ && !Fill())
                return false;
            std::size_t m = std::min(n, end_ - pos_);
            std::memcpy(dst, buffer_.data() + pos_, m);
            pos_ += m;
            dst += m;
            n -= m;
        }
        return true;
    }

private:
    bool Fill() {
        pos_ = 0;
        end_ = file_->Read(buffer_.data(), buffer_.size());
        return end_ > 0;
    }

    platform::File* file_;
    std::vector<std::uint8_t> buffer_;
    std::size_t pos_ = 0, end_ = 0;
};

class Output {
public:
    explicit Output(platform::File* file) : file_(file) { buffer_.reserve(kChunk); }

    bool Write(const std::uint8_t* src, std::size_t n) {
        if (buffer_.size() + n > kChunk && !Flush())
            return false;
        if (n >= kChunk)
            return file_->Write(src, n);
        buffer_.insert(buffer_.end(), src, src + n);
        return true;
    }
    bool Flush() {
        bool ok = buffer_.empty() || file_->Write(buffer_.data(), buffer_.size());
        buffer_.clear();
        return ok;
    }

private:
    platform::File* file_;
    std::vector<std::uint8_t> buffer_;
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
// must have. Returns 1, or 0 with the reason in *problem.
class Applier {
public:
    Applier(const Direction& dir, platform::File* in, platform::File* out, std::span<const std::uint8_t> payload,
            std::uint32_t size, base::Progress& progress, std::string* problem)
        : dir_(dir), in_(in), out_(out), payload_(payload), size_(size), progress_(progress), problem_(problem),
          chunk_(kChunk) {}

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
        progress_.SetPos(GaugeRange(size_));
        return 1;
    }

private:
    static bool IsRevertEnd(const Header& h) { return h.baseOffset == 0 && h.baseLength == 0; }
    std::uint32_t OutOffset(const Header& h) const { return dir_.upgrade ? h.newOffset : h.baseOffset; }
    std::uint32_t OutLength(const Header& h) const { return dir_.upgrade ? h.newLength : h.baseLength; }
    std::uint32_t InLength(const Header& h) const { return dir_.upgrade ? h.baseLength : h.newLength; }

    int Stop(std::string line) {
        if (problem_)
            *problem_ = std::move(line);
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

    // Unchanged bytes, in chunks; the gauge moves at each 1024-byte boundary.
    bool Copy(std::uint64_t n) {
        while (n > 0) {
            const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(n, chunk_.size()));
            if (!input_.Read(chunk_.data(), m))
                return InputShort();
            if (!output_.Write(chunk_.data(), m))
                return WriteFailed();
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
            const std::size_t m = std::min(common - done, chunk_.size());
            if (!input_.Read(chunk_.data(), m))
                return InputShort();
            for (std::size_t i = 0; i < m; ++i)
                chunk_[i] ^= data[done + i];
            if (!output_.Write(chunk_.data(), m))
                return WriteFailed();
            done += m;
        }
        if (outLength > inLength) {
            // The output side's own bytes.
            if (!output_.Write(data + inLength, outLength - inLength))
                return WriteFailed();
        } else {
            // The input side's own bytes, skipped.
            for (std::size_t rest = inLength - outLength; rest > 0;) {
                const std::size_t m = std::min(rest, chunk_.size());
                if (!input_.Read(chunk_.data(), m))
                    return InputShort();
                rest -= m;
            }
        }
        cursor_ += dataLength;
        pos_ += outLength;
        return true;
    }

    const Direction& dir_;
    platform::File* in_;
    platform::File* out_;
    std::span<const std::uint8_t> payload_;
    std::uint32_t size_;
    base::Progress& progress_;
    std::string* problem_;
    std::vector<std::uint8_t> chunk_;
    Input input_{in_};
    Output output_{out_};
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

// The size and checksum test of action 1: true when the stream is the
// expected file. Leaves the stream at its start.
bool IsExpectedFile(platform::File* file, std::uint32_t size, std::uint32_t checksum) {
    return StreamLength(file) == size && FileChecksum(file) == checksum;
}

}  // namespace

int UpgradeFile(platform::File* base, platform::File* out, std::span<const std::uint8_t> payload,
                const package::FileEntry& entry, base::Progress& progress, std::string* problem) {
    if (entry.action == package::ACTION_PATCH && !IsExpectedFile(base, entry.baseSize, entry.baseChecksum))
        return 1;
    StartGauge(progress, entry.newSize);
    if (entry.action == package::ACTION_REPLACE) {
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
        return 1;
    }
    return Applier(kUpgrade, base, out, payload, entry.newSize, progress, problem).Run(entry.blockCount);
}

int RevertFile(platform::File* source, platform::File* out, std::span<const std::uint8_t> payload,
               const package::FileEntry& entry, base::Progress& progress, std::string* problem) {
    if (entry.action == package::ACTION_PATCH && !IsExpectedFile(source, entry.newSize, entry.newChecksum))
        return 1;
    if (entry.action == package::ACTION_REPLACE)
        return 1;
    StartGauge(progress, entry.baseSize);
    return Applier(kRevert, source, out, payload, entry.baseSize, progress, problem).Run(entry.blockCount);
}
