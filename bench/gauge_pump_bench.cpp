// Whole-run timing of a long file copy that drives the file gauge as the
// delta apply does: unchanged bytes copied in 256 KiB chunks, and at every
// 1024-byte boundary GAUGE_SET_POS with the KiB count followed by
// PumpMessages. The dialog has the wizard's two gauges over its
// placeholders. With a terminal on standard input and output the terminal
// renderer draws it; otherwise it runs headless. bench/gauge_tmux.sh runs
// it both ways.
//
//   bench_gauge_pump_bench SOURCE DEST REPORT
//
// Appends "<headless|terminal> <bytes> <wall seconds> <CPU seconds>" to
// REPORT: on a shared machine the processor time is the steadier figure.
// Exit 0, or 1 when a file cannot be read or written.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/terminal.h"
#include "platform/window.h"
#include "ui/gauge.h"
#include "fileops/pump.h"

using namespace platform;

namespace {

constexpr std::size_t kChunk = 256 * 1024;
constexpr std::uint32_t kGaugeStep = 1024;
enum : int { ID_STATUS = 1012, ID_FILE_GAUGE = 1013, ID_TOTAL_GAUGE = 1014, ID_CLOSE = 2 };

LRESULT QuietProc(WindowHandle, unsigned, WPARAM, LPARAM) { return 0; }

// The wizard's layout, as far as the gauges go.
WindowHandle MakeDialog(WindowHandle& fileGauge, WindowHandle& totalGauge) {
    DialogTemplate t{"Gauge benchmark",
                     {0, 0, 239, 231},
                     {
                         {ID_STATUS, ControlKind::Static, "Updating the file", {8, 130, 220, 8}, WS_VISIBLE},
                         {ID_FILE_GAUGE, ControlKind::Static, "Progress1", {8, 147, 149, 12}, WS_VISIBLE},
                         {ID_TOTAL_GAUGE, ControlKind::Static, "Progress2", {8, 177, 149, 12}, WS_VISIBLE},
                         {ID_CLOSE, ControlKind::PushButton, "&Close", {180, 210, 50, 14}, WS_VISIBLE},
                     }};
    WindowHandle dialog = CreateDialog(t, nullptr, QuietProc, 0);
    fileGauge = CreateGauge(dialog, ID_FILE_GAUGE);
    totalGauge = CreateGauge(dialog, ID_TOTAL_GAUGE);
    ShowWindow(fileGauge, SW_SHOW);
    ShowWindow(totalGauge, SW_SHOW);
    ShowWindow(dialog, SW_SHOWNORMAL);
    return dialog;
}

bool CopyWithGauge(const char* from, const char* to, WindowHandle gauge, std::uint64_t& copied) {
    File in = File::Open(from, OpenMode::Read);
    File out = File::Open(to, OpenMode::CreateTruncate);
    if (!in || !out)
        return false;
    std::int64_t size = in.Size();
    if (size < 0 || size > 0xFFFFFFFFll)
        return false;
    std::uint32_t range = size <= kGaugeStep ? static_cast<std::uint32_t>(size) : static_cast<std::uint32_t>(size / kGaugeStep);
    GaugeCommand(gauge, GAUGE_SET_RANGE, range);
    PumpMessages();
    GaugeCommand(gauge, GAUGE_SET_POS, 0);
    PumpMessages();
    std::vector<char> chunk(kChunk);
    copied = 0;
    while (std::size_t n = in.Read(chunk.data(), chunk.size())) {
        if (!out.Write(chunk.data(), n))
            return false;
        std::uint64_t from = copied;
        copied += n;
        for (std::uint64_t mark = (from / kGaugeStep + 1) * kGaugeStep; mark <= copied; mark += kGaugeStep) {
            GaugeCommand(gauge, GAUGE_SET_POS, static_cast<std::uint32_t>(mark / kGaugeStep));
            PumpMessages();
        }
    }
    GaugeCommand(gauge, GAUGE_SET_POS, range);
    PumpMessages();
    return copied == static_cast<std::uint64_t>(size);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SOURCE DEST REPORT\n", argv[0]);
        return 2;
    }
    bool terminal = StartTerminal();
    RegisterGaugeClass();
    WindowHandle fileGauge = nullptr, totalGauge = nullptr;
    MakeDialog(fileGauge, totalGauge);
    GaugeCommand(totalGauge, GAUGE_SET_RANGE, 1);
    PumpMessages();

    auto start = std::chrono::steady_clock::now();
    std::clock_t cpuStart = std::clock();
    std::uint64_t copied = 0;
    bool ok = CopyWithGauge(argv[1], argv[2], fileGauge, copied);
    GaugeCommand(totalGauge, GAUGE_SET_POS, 1);
    PumpMessages();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;

    StopTerminal();
    if (!ok) {
        std::fprintf(stderr, "gauge_pump_bench: copying %s to %s failed\n", argv[1], argv[2]);
        return 1;
    }
    if (std::FILE* report = std::fopen(argv[3], "a")) {
        std::fprintf(report, "%s %llu %.6f %.6f\n", terminal ? "terminal" : "headless",
                     static_cast<unsigned long long>(copied), seconds, cpuSeconds);
        std::fclose(report);
    }
    return 0;
}
