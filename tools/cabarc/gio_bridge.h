// GIO objects over our own code, so that libgcab reads and writes files
// through platform/ (descriptors, never a path walked again) and streams
// each one rather than holding it in memory. Internal to cabarc.
#pragma once

#include <libgcab.h>  // and with it GIO, whose objects libgcab reads and writes

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace cabarc {

// Where a written stream's bytes go.
class Sink {
public:
    virtual ~Sink() = default;
    [[nodiscard]] virtual bool Write(const void* data, std::size_t size) = 0;
    // Called once, also when libgcab gave up half-way (the stream is
    // closed when it goes).
    [[nodiscard]] virtual bool Close() = 0;
    // From the start; false when the sink cannot seek.
    [[nodiscard]] virtual bool Seek(std::int64_t) { return false; }
    virtual std::int64_t Tell() const { return -1; }
};

// Where a read stream's bytes come from: the bytes read, 0 at the end,
// -1 on an error.
class Source {
public:
    virtual ~Source() = default;
    virtual std::int64_t Read(void* buffer, std::size_t size) = 0;
};

// What a BridgeFile does when libgcab opens it.
class FileHandler {
public:
    virtual ~FileHandler() = default;
    // g_file_replace: a sink for the file's bytes, or null with *message.
    virtual std::unique_ptr<Sink> OpenSink(std::string* message);
    // g_file_read: the file's bytes, or null with *message.
    virtual std::unique_ptr<Source> OpenSource(std::string* message);
    // g_file_query_info: a regular file of this size and time.
    virtual std::uint64_t Size() const { return 0; }
    virtual std::int64_t ModifiedSeconds() const { return 0; }
};

// A GFile whose children and parent are itself, that cannot be anywhere
// else, and whose opening goes to `handler` (borrowed: it must outlive the
// file). Owned by the caller (g_object_unref).
GFile* NewBridgeFile(FileHandler* handler);

// A seekable GOutputStream into the sink (owned by the stream).
GOutputStream* NewSinkStream(std::unique_ptr<Sink> sink);

}  // namespace cabarc
