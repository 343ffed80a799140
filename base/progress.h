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

// Ignores every report.
class NoProgress final : public Progress {
public:
    void SetRange(std::uint32_t) override {}
    void SetPos(std::uint32_t) override {}
};

}  // namespace base
