#include "platform/fault_injection.h"

#ifdef UPVELOR_FAULT_INJECTION

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>

#include "platform/syscalls.h"

namespace platform {
namespace {

// Counts are reset at each arming, so call numbers run from 1 after it.
FaultPlan plan;
FaultCounts counts;
bool armed = false;
// The table the stand-ins call through: the one in use when armed.
Syscalls next;

// Every file-changing call passes here first; the kill falls here.
void Change() {
    ++counts.changes;
    // Compared for equality, so only the at-th change is hit: with at 3, the third call raises
    // before it is forwarded; SIGKILL means it never runs, and after SIGSTOP it goes on once the
    // process is continued.
    if (plan.kind == FaultKind::Kill && counts.changes == plan.at)
        std::raise(SIGKILL);
    if (plan.kind == FaultKind::Stop && counts.changes == plan.at)
        std::raise(SIGSTOP);
}

// Every write-like call passes here (after Change); true when the disk is
// full for it.
bool DiskFull() {
    ++counts.writes;
    // Unlike the kill, the full disk lasts: with at 2 the first write passes, and the second and
    // every later one return -1 with ENOSPC without reaching the real call.
    if (plan.kind != FaultKind::DiskFull || counts.writes < plan.at)
        return false;
    errno = ENOSPC;
    return true;
}

// An open counts as a change only when it may alter a file: not an O_PATH handle, and either
// opened for writing or with O_CREAT, O_TRUNC or O_APPEND.
bool OpenChanges(int flags) {
    return (flags & O_PATH) == 0 &&
           ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC | O_APPEND)) != 0);
}

int Open(const char* path, int flags, mode_t mode) {
    if (OpenChanges(flags))
        Change();
    return next.open(path, flags, mode);
}
int Openat(int dirFd, const char* name, int flags, mode_t mode) {
    if (OpenChanges(flags))
        Change();
    return next.openat(dirFd, name, flags, mode);
}
int Openat2(int dirFd, const char* path, int flags, unsigned long long resolve) {
    if (OpenChanges(flags))
        Change();
    return next.openat2(dirFd, path, flags, resolve);
}
ssize_t Write(int fd, const void* buf, size_t count) {
    Change();
    return DiskFull() ? -1 : next.write(fd, buf, count);
}
int Ftruncate(int fd, off_t length) {
    Change();
    struct stat st;
    // Only growing a file can run out of space, so shrinking or keeping the length counts as a
    // change but never as a write.
    const bool grows = next.fstat(fd, &st) == 0 && length > st.st_size;
    return grows && DiskFull() ? -1 : next.ftruncate(fd, length);
}
int Fchmod(int fd, mode_t mode) {
    Change();
    return next.fchmod(fd, mode);
}
int Fchown(int fd, uid_t owner, gid_t group) {
    Change();
    return next.fchown(fd, owner, group);
}
int Futimens(int fd, const struct timespec times[2]) {
    Change();
    return next.futimens(fd, times);
}
int Utimensat(int dirFd, const char* name, const struct timespec times[2], int flags) {
    Change();
    return next.utimensat(dirFd, name, times, flags);
}
int Rename(const char* from, const char* to) {
    Change();
    return next.rename(from, to);
}
int Renameat(int fromDirFd, const char* from, int toDirFd, const char* to) {
    Change();
    return next.renameat(fromDirFd, from, toDirFd, to);
}
int Unlink(const char* path) {
    Change();
    return next.unlink(path);
}
int Unlinkat(int dirFd, const char* name, int flags) {
    Change();
    return next.unlinkat(dirFd, name, flags);
}
int Mkdir(const char* path, mode_t mode) {
    Change();
    return next.mkdir(path, mode);
}
int Mkdirat(int dirFd, const char* name, mode_t mode) {
    Change();
    return next.mkdirat(dirFd, name, mode);
}
int Linkat(int fromDirFd, const char* from, int toDirFd, const char* to, int flags) {
    Change();
    return next.linkat(fromDirFd, from, toDirFd, to, flags);
}
int Symlinkat(const char* target, int dirFd, const char* name) {
    Change();
    return next.symlinkat(target, dirFd, name);
}
char* Mkdtemp(char* pattern) {
    Change();
    return next.mkdtemp(pattern);
}
int Rmdir(const char* path) {
    Change();
    return next.rmdir(path);
}
int Fsync(int fd) {
    Change();
    return next.fsync(fd);
}
int Syncfs(int fd) {
    Change();
    return next.syncfs(fd);
}

// Written through the table as it was, so that writing the counts is not
// counted, nor killed.
void WriteCountFile() {
    // Two lines: the change count, then the write count.
    const std::string text = std::to_string(counts.changes) + "\n" + std::to_string(counts.writes) + "\n";
    const int fd = next.open(plan.countPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    (void)next.write(fd, text.data(), text.size());
    next.close(fd);
}

std::optional<std::uint64_t> CallNumber(std::string_view text) {
    std::uint64_t n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Trailing text, a number too large for 64 bits, or zero gives no plan, so kill:0 and kill:3x
    // are refused.
    if (error != std::errc() || end != text.data() + text.size() || n == 0)
        return std::nullopt;
    return n;
}

}  // namespace

std::optional<FaultPlan> ParseFaultPlan(std::string_view text) {
    // The first colon splits form from argument, so count:/a:b keeps the path /a:b.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const std::string_view form = text.substr(0, colon), argument = text.substr(colon + 1);
    if (form == "count") {
        if (argument.empty())
            return std::nullopt;
        return FaultPlan{FaultKind::Count, 0, std::string(argument)};
    }
    const std::optional<std::uint64_t> at = CallNumber(argument);
    if (!at)
        return std::nullopt;
    if (form == "kill")
        return FaultPlan{FaultKind::Kill, *at, {}};
    if (form == "stop")
        return FaultPlan{FaultKind::Stop, *at, {}};
    if (form == "enospc")
        return FaultPlan{FaultKind::DiskFull, *at, {}};
    return std::nullopt;
}

void ArmFaultInjection(const FaultPlan& newPlan) {
    DisarmFaultInjection();
    plan = newPlan;
    counts = {};
    next = Sys();
    armed = true;
    // Entries not set here, such as close and fstat, stay as they were and are neither counted nor
    // failed.
    Syscalls& table = Sys();
    table.open = Open;
    table.openat = Openat;
    table.openat2 = Openat2;
    table.write = Write;
    table.ftruncate = Ftruncate;
    table.fchmod = Fchmod;
    table.fchown = Fchown;
    table.futimens = Futimens;
    table.utimensat = Utimensat;
    table.rename = Rename;
    table.renameat = Renameat;
    table.unlink = Unlink;
    table.unlinkat = Unlinkat;
    table.mkdir = Mkdir;
    table.mkdirat = Mkdirat;
    table.mkdtemp = Mkdtemp;
    table.linkat = Linkat;
    table.symlinkat = Symlinkat;
    table.rmdir = Rmdir;
    table.fsync = Fsync;
    table.syncfs = Syncfs;
}

void DisarmFaultInjection() {
    // Unarmed, the table is left alone.
    if (armed)
        Sys() = next;
    armed = false;
}

FaultCounts GetFaultCounts() { return counts; }

bool ArmFaultInjectionFromEnvironment() {
    const char* value = std::getenv("UPVELOR_FAULT");
    // An absent or empty variable arms nothing and still succeeds; false comes only from text that
    // does not parse.
    if (!value || !*value)
        return true;
    const std::string text = value;
    // Removed before parsing, whether or not it parses, so processes started later do not inherit
    // the plan.
    unsetenv("UPVELOR_FAULT");
    const std::optional<FaultPlan> parsed = ParseFaultPlan(text);
    if (!parsed) {
        std::fprintf(stderr, "UPVELOR_FAULT=%s: expected kill:N, stop:N, enospc:N (N from 1) or count:PATH\n",
                     text.c_str());
        return false;
    }
    ArmFaultInjection(*parsed);
    // Registered only for the count form; the kill, stop and disk-full forms write no count file.
    if (parsed->kind == FaultKind::Count)
        std::atexit(WriteCountFile);
    return true;
}

}  // namespace platform

#else

// Built without fault injection, nothing is armed and startup goes on.
bool platform::ArmFaultInjectionFromEnvironment() { return true; }

#endif
