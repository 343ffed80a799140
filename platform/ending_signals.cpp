// The run directories' removal when SIGHUP, SIGINT or SIGTERM ends the
// process. The handler calls the C library itself, never the table of
// syscalls.h: a test's or the fault harness's stand-ins are neither
// async-signal-safe nor meant to see these calls.
#include "platform/ending_signals.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/run_directory.h"

namespace platform {
namespace {

// What the handler needs is kept where it can read it without a lock or an
// allocation: fixed slots, each with the process that made its directory
// (a child between fork and exec runs the handler too, and must leave its
// parent's directory alone).

constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGTERM};
constexpr int kSlots = 4;
constexpr int kMaxDepth = 8;  // a run directory is flat; deeper is left

struct SignalSlot {
    volatile sig_atomic_t used = 0;
    volatile pid_t owner = 0;
    char path[PATH_MAX] = "";
};
SignalSlot g_slots[kSlots];
struct sigaction g_previous[std::size(kEndingSignals)];

// Removes what is below the open directory, then nothing else: only
// async-signal-safe calls (getdents64, unlinkat, openat, close). Entries are
// read again from the start after each removal pass, since removing while
// reading may skip names.
void EmptyDirectorySignalSafe(int dirFd, int depth) {
    alignas(8) char buf[2048];
    for (int pass = 0; pass < 64; ++pass) {
        if (lseek(dirFd, 0, SEEK_SET) != 0)
            return;
        bool removedAny = false;
        long n;
        while ((n = syscall(SYS_getdents64, dirFd, buf, sizeof buf)) > 0) {
            for (long at = 0; at < n;) {
                struct Entry {
                    ino64_t ino;
                    off64_t off;
                    unsigned short reclen;
                    unsigned char type;
                    char name[1];
                };
                const Entry* e = reinterpret_cast<const Entry*>(buf + at);
                const char* name = buf + at + offsetof(Entry, name);
                if (e->reclen == 0)
                    return;
                at += e->reclen;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                    continue;
                if (unlinkat(dirFd, name, 0) == 0) {
                    removedAny = true;
                    continue;
                }
                if (errno != EISDIR || depth >= kMaxDepth)
                    continue;
                int sub = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0)
                    continue;
                EmptyDirectorySignalSafe(sub, depth + 1);
                close(sub);
                removedAny = unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || removedAny;
            }
        }
        if (!removedAny)
            return;
    }
}

void RemoveDirectorySignalSafe(const char* path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    EmptyDirectorySignalSafe(fd, 0);
    close(fd);
    rmdir(path);
}

// Takes this process's run directories away, then lets the signal do what
// it did before: the handler that was there (a terminal's, which restores
// the screen), and in any case the end of the process, by the signal, so
// that whoever waits for us sees how we ended. Nothing else is touched:
// the journal that takes a cut-short run back lies in the installation.
void EndBySignal(int sig, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const pid_t self = getpid();
    for (SignalSlot& slot : g_slots)
        if (slot.used && slot.owner == self)
            RemoveDirectorySignalSafe(slot.path);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        if (kEndingSignals[i] != sig)
            continue;
        const struct sigaction& before = g_previous[i];
        if (before.sa_flags & SA_SIGINFO) {
            if (before.sa_sigaction)
                before.sa_sigaction(sig, info, context);
        } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
            before.sa_handler(sig);
        }
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    errno = savedErrno;
}

bool IsOurHandler(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == EndBySignal;
}

// Puts EndBySignal in front of whatever handles each ending signal now,
// unless the signal is ignored (nohup: the run is meant to live on) or it
// is ours already.
void CatchEndingSignals() {
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        struct sigaction now {};
        if (sigaction(kEndingSignals[i], nullptr, &now) != 0 || IsOurHandler(now) ||
            (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN))
            continue;
        struct sigaction ours {};
        ours.sa_sigaction = EndBySignal;
        ours.sa_flags = SA_SIGINFO | SA_RESTART;
        sigfillset(&ours.sa_mask);  // one clean-up at a time
        g_previous[i] = now;
        sigaction(kEndingSignals[i], &ours, nullptr);
    }
}

}  // namespace

void RemoveOnEndingSignal(const std::string& dir) {
    if (dir.size() >= PATH_MAX)
        return;
    for (SignalSlot& slot : g_slots) {
        if (slot.used && slot.owner == getpid())
            continue;
        slot.used = 0;
        std::memcpy(slot.path, dir.c_str(), dir.size() + 1);
        slot.owner = getpid();
        slot.used = 1;
        break;
    }
    CatchEndingSignals();
}

void ForgetOnEndingSignal(std::string_view dir) {
    for (SignalSlot& slot : g_slots)
        if (slot.used && slot.owner == getpid() && dir == slot.path)
            slot.used = 0;
}

void BeneathRunDirectoryRemoval(const std::function<void()>& start) {
    bool ours = false;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        struct sigaction now {};
        if (sigaction(kEndingSignals[i], nullptr, &now) == 0 && IsOurHandler(now)) {
            sigaction(kEndingSignals[i], &g_previous[i], nullptr);
            ours = true;
        }
    }
    start();
    if (ours)
        CatchEndingSignals();
}

}  // namespace platform
