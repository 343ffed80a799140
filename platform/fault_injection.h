// Faults for whole runs, for the crash and disk-full harness: the process
// killed just before its Nth file-changing call, or the disk full from its
// Nth write on. The hooks sit in front of the system-call table (Sys()) and
// exist only in builds with the CMake option UPVELOR_FAULT_INJECTION; in
// any other build ArmFaultInjectionFromEnvironment does nothing and the
// rest of this header has no definition.
//
// File-changing calls: an open that may create, truncate or write (open,
// openat, openat2 with O_CREAT, O_TRUNC, O_WRONLY, O_RDWR or O_APPEND, and
// not O_PATH), write, ftruncate, fchmod, fchown, futimens, utimensat, rename,
// renameat, unlink, unlinkat, mkdir, mkdirat, mkdtemp, linkat, symlinkat,
// rmdir, fsync, syncfs.
// Write-like calls, a subset of them: write, and an ftruncate that makes the
// file longer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Reads UPVELOR_FAULT and removes it from the environment, so that the
// programs the run starts do not inherit it:
//   kill:N      SIGKILL just before the Nth file-changing call (N >= 1)
//   stop:N      SIGSTOP there instead: the run waits half-way, for a
//               harness to send it a signal of its choice, then SIGCONT
//   enospc:N    the Nth write-like call fails with ENOSPC, and every later
//               one too: the disk stays full
//   count:PATH  at a normal exit, PATH is written with two lines: the
//               file-changing calls made, then the write-like calls made
// Unset or empty: nothing is armed. Any other value is refused with a line
// on standard error and false, so that a harness's typo cannot pass for a
// run that was never reached: the caller ends the process with status 1.
[[nodiscard]] bool ArmFaultInjectionFromEnvironment();

enum class FaultKind { Count, Kill, DiskFull, Stop };

struct FaultPlan {
    FaultKind kind = FaultKind::Count;
    std::uint64_t at = 0;   // Kill, Stop and DiskFull: the call that fails, from 1
    std::string countPath;  // Count: where the counts go at exit
};

// The plan UPVELOR_FAULT's value stands for; nullopt for any other text.
std::optional<FaultPlan> ParseFaultPlan(std::string_view text);

// Counts from zero, and puts the stand-ins in front of the table as it is
// now (a Count plan only counts: its file is written by the environment's
// arming alone). Arming again replaces the plan.
void ArmFaultInjection(const FaultPlan& plan);

// Gives the table back as it was when armed; the counts stay readable.
void DisarmFaultInjection();

struct FaultCounts {
    std::uint64_t changes = 0;  // file-changing calls
    std::uint64_t writes = 0;   // write-like calls
};
FaultCounts GetFaultCounts();

}  // namespace platform
