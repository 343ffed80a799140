// How a long operation reports its progress without knowing who shows it:
// the wizard answers with its gauges and keeps its window serviced; tests
// record the calls; a run without a window ignores them.
#pragma once

#include <cstdint>

namespace base {

class Progress {
public:
    // The number of steps that makes the whole; the position goes to 0.
    virtual void SetRange(std::uint32_t range) = 0;
    virtual void SetPos(std::uint32_t pos) = 0;

protected:
    ~Progress() = default;
};

// The file gauge of an operation that writes size bytes: its range is the
// size in bytes up to 1024, in KiB above; the position after `done` bytes
// is in the same unit.
inline constexpr std::uint32_t kGaugeStep = 1024;
constexpr std::uint32_t GaugeRange(std::uint32_t size) { return size <= kGaugeStep ? size : size / kGaugeStep; }
constexpr std::uint32_t GaugePos(std::uint64_t done, std::uint32_t size) {
    return static_cast<std::uint32_t>(size <= kGaugeStep ? done : done / kGaugeStep);
}

// Ignores every report.
class NoProgress final : public Progress {
public:
    void SetRange(std::uint32_t) override {}
    void SetPos(std::uint32_t) override {}
};

}  // namespace base
