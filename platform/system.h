// Environment, the running executable, the clock, single instance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::optional<std::string> GetEnvironmentVariable(std::string_view name);

// Full host path of the running executable; empty with the last error set
// when it cannot be read.
std::string GetModuleFileName();

// The local time in the C library's fixed 24-character form,
// "Www Mmm dd hh:mm:ss yyyy".
std::string LocalTimeText();

// A moment (seconds since 1970-01-01 UTC) as UTC in the compact ISO 8601
// form "yyyymmddThhmmssZ", fit for a file name on any platform.
std::string UtcTimeText(std::int64_t seconds);

// Suspends the process for the given time.
void Sleep(unsigned milliseconds);

// Holds, for the life of the process, the lock that stands in for the
// top-level window of the given class: the file "<windowClass>.lock", locked
// with flock. False only when another process holds it.
//
// Where the lock lives, so that no other user can pre-create, hold or
// redirect it:
// - UPVELOR_LOCK_DIR when set (for tests); it must be an existing directory
//   with the checks below;
// - as root, /run/upvelor: one lock per machine, created 0700;
// - as another user, XDG_RUNTIME_DIR when it passes the checks, else
//   /tmp/upvelor-<uid>, created 0700.
// The directory must be a real directory (not a link) owned by the
// effective user that neither group nor others may write; the lock file is
// opened without following a link and must be a regular file. When no such
// place can be had (ERR_ACCESS_DENIED for one that fails the checks), or the
// class is not a plain file name (ERR_INVALID_PARAMETER), the lock is not
// taken and the result is true: a planted directory must not stop the run.
//
// The holder writes its PID into the lock file (a line of decimal digits),
// so that a refused run can say who holds it: holder, when given, gets the
// lock file's host path and that PID, or 0 when the file names no live
// process (nothing written yet, not a number, a process that has ended).
struct InstanceLockHolder {
    std::string lockPath;
    int pid = 0;
};
bool AcquireInstanceLock(std::string_view windowClass, InstanceLockHolder* holder = nullptr);

// A directory that only this user can write, for what a run must keep out
// of other users' reach (the instance lock, and the carried tools when
// TEMP is not safe for them): UPVELOR_LOCK_DIR when set; for root
// /run/upvelor; for another user the session's runtime directory when it is
// private, else /tmp/upvelor-<uid>. Created 0700 when missing; its host
// path, or empty with the last error set when no such place can be had.
std::string PrivateRuntimeDirectory();

}  // namespace platform
