// The run's private directory, and the directories that killed runs left.
//
// A run holds a lock on a file inside its directory for as long as it
// lives, and the kernel lets go of it however the run ends. A later run
// that can take that lock knows the owner is gone; unlike a pid, a lock
// cannot pass to an unrelated process that happens to get the same number.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The lock file inside a run directory.
inline constexpr const char* kRunLockName = "run.lock";

// CreatePrivateDirectory(parent, prefix), then its lock: kRunLockName,
// created and locked (flock) under a name of its own and only then renamed
// into place, so that no other run ever finds it unlocked while we live.
// The lock is held until ReleaseRunDirectory or the end of the process,
// and child processes do not inherit it. The directory's host path, or
// empty with the last error set (and no directory left behind).
//
// Until ReleaseRunDirectory, a SIGHUP, SIGINT or SIGTERM that ends the
// process removes the directory first (with async-signal-safe calls only;
// subdirectories up to 8 deep), then passes the signal to the handler that
// was there before, and then ends the process by the signal whatever that
// handler did. A signal that is ignored (as under nohup) is left so. A
// process forked from ours leaves the directory alone.
std::string CreateRunDirectory(std::string_view parent, std::string_view prefix);

// Runs `start` with the ending signals' handlers as they were before the
// run directory's, then puts the run directory's in front of whatever
// `start` installed: for a library that installs a handler only where
// none is (curses restores the screen so), so that it still does.
void BeneathRunDirectoryRemoval(const std::function<void()>& start);

// Lets go of the lock of a directory made by CreateRunDirectory, once it
// has been removed. A path it did not make is ignored.
void ReleaseRunDirectory(std::string_view hostPath);

struct RemovedRunDirectory {
    std::string path;        // host path
    bool removed = false;    // false: it, or part of it, could not be removed
    std::uint32_t error = 0; // the last error of a failed removal
};

// Removes, inside `parent`, the directories of runs that are no longer
// alive, and says which (in name order). A directory goes only when every
// one of these holds; anything else is left as it is:
// - its name is `prefix` and six letters or digits, as CreateRunDirectory
//   makes them;
// - it is a directory, not a link, owned by the effective user, with mode
//   0700 exactly;
// - it holds kRunLockName, a regular file reached without following a
//   link, whose lock we can take (a live run, this one included, holds it).
// A directory without the lock file is left alone: its run may be between
// making the directory and taking its lock, or may come from a build
// before runs held locks. The lock is held while the directory is removed,
// and no link inside it is followed. An unreadable parent gives nothing.
std::vector<RemovedRunDirectory> RemoveDeadRunDirectories(std::string_view parent, std::string_view prefix);

}  // namespace platform
