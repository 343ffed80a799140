// The intent journal of a run that changes the installation, so that a run
// killed at any point (a power cut, SIGKILL, a full disk) can be taken back
// by the next one.
//
// Before its first change a run writes, and flushes to disk, the journal
// directory "UPVELOR.JNL" in the program directory:
//   PLAN         what the run may change: every target with the way its
//                previous content is kept, every record file (PATCH.INI,
//                VELOR.INI, vstrings.dll, the copies kept of them) with a
//                copy of it as it was, every directory the run may create;
//   Rnnnn        the copies of the record files;
//   Unnnnnn      a revert's previous versions of the files it puts back;
// and beside it, once every file and record of the run is in place,
//   UPVELOR.JNL.DONE  the mark that the run is complete (its mode and
//                package), written and flushed; from then on the run is
//                complete. A complete run removes the directory, then the
//                mark, as the very last thing it does; a run that fails
//                leaves its journal for the next one.
//
// The next run that finds a journal (before it identifies anything):
// - without the mark, takes the run back: every target gets its previous
//   content again (from the backup or the undo copy this run made; a file
//   the run created is removed), every record file its copy, and the
//   directories the run created go when empty. Each step looks at what is
//   on disk, so taking back is itself safe to interrupt and repeat;
// - with the mark, finishes the clean-up (the backups a revert no longer
//   needs, the undo copies), and knows the run was complete.
// Then it removes the journal and goes on as asked.
//
// PLAN is text: "UPVELOR JOURNAL 1", then one line per item, fields
// separated by tabs:
//   mode      <1 upgrade | 2 revert>
//   package   <the package's new label>
//   target    <how> <existed 0|1> <path> <temp or "-"> <kept or "-">
//   record    <path> <copy name, or "-" for a file that did not exist>
//   dir       <path>
//   drop      <path>          (deleted once the run is complete)
//   dropdir   <directory>     (removed then, when empty)
//   snapshot  <directory>     (kept as a linked copy, put back when taken back)
//   tree      <directory>     (created whole by the run, removed when taken back)
// Every path is checked when read: it must lie inside the installation as
// this run found it (program, data or system directory), inside the
// journal for a copy; a journal that names anything else, or that another
// user could have written, is not acted on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace journal {

// How a target's previous content is kept.
enum class How : char {
    MovedToBackup = 'M',   // renamed into its backup (upgrade: replace, remove)
    CopiedToBackup = 'C',  // copied into its backup (upgrade: patch)
    MovedToUndo = 'U',     // renamed into the journal (revert)
    Component = 'K',       // a component step keeps it as an archive
};

struct Target {
    How how = How::MovedToBackup;
    bool existed = false;  // the installed file was there when the run began
    std::string path;      // as the core names it
    std::string temp;      // where its new content is built; "" for none
    std::string kept;      // backup or undo copy; "" when there is none
};

struct Plan {
    int mode = 1;
    std::string package;  // ThisPackage() of the run, to know it again
    std::vector<Target> targets;
    std::vector<std::string> records;  // files the run may rewrite or create
    std::vector<std::string> dirs;     // directories the run may create
    std::vector<std::string> drops;    // files to delete once complete
    std::vector<std::string> dropDirs; // directories to remove then, when empty
    // Component directories the run replaces as wholes: each is kept as a
    // linked copy beside it (SnapshotPath) before the first change; one
    // that is not there yet is one the run may create whole.
    std::vector<std::string> snapshots;
    std::vector<std::string> trees;    // directories a component step may create whole
};

// Where a component directory's linked copy lies while a run may change it.
std::string SnapshotPath(std::string_view dir);

// What names this package in a journal: the new label of its release
// record, trimmed ("" when the record cannot be read).
std::string ThisPackage();

// The journal directory: "%s\UPVELOR.JNL" of the program directory.
std::string JournalDirectory();

// Where a backup is copied before it is renamed to its name, so that the
// name never holds a part of a file: "<backup>.part". Taking back removes
// one that a run cut short left.
std::string PartialName(std::string_view backup);

// The undo copy of target number i (revert): "%s\U%06u" of the journal.
std::string UndoPath(std::size_t i);

// Where a fix taken out before an upgrade keeps the versions it replaces:
// "%s\Tnnnnnn" of the journal, apart from the revert's undo copies.
std::string TakeOutUndoPath(std::size_t i);

// Writes the journal of a run about to change the installation: copies the
// record files, writes PLAN and flushes both. False (logged) when it cannot:
// the run must then change nothing. A journal already there (one that could
// not be taken back) makes it fail too.
//
// A run whose journal is open already (an upgrade that first took another
// fix out) adds plan to it: taking back then undoes the later steps first,
// and every record comes back as it was before the first.
[[nodiscard]] bool Begin(const Plan& plan);

// True when the journal this run keeps removes dir (when empty) once the
// run is complete: the backups in it serve until then.
bool RemovesOnceComplete(std::string_view dir);

// Copies path to its undo copy (UndoOf) before a step that writes over it
// or deletes it in place, unless it is kept already or is not there. True
// when nothing needs keeping; false (logged) when the copy failed, and the
// step must then leave path alone.
[[nodiscard]] bool KeepBeforeChange(std::string_view path);

// Marks the run complete and flushes the mark. False (logged) when it
// could not be written: the run is then taken back by the next one.
[[nodiscard]] bool Commit();

// Deletes what the plan drops (when dropServed). The journal stays, marked
// complete, until Close.
void Finish(bool dropServed);

// At the very end of a run: removes a complete run's journal, its mark
// last. A run killed before then is seen complete by the next one.
void Close();

// Where the run writing its journal keeps path's previous content in the
// journal (a revert's targets, and an upgrade's whose backup name was
// taken); "" for a path kept otherwise, or when no journal is being written.
std::string UndoOf(std::string_view path);

// The backup the run writing its journal makes for path (an upgrade's
// targets); "" for none, or when no journal is being written.
std::string KeptOf(std::string_view path);

// Takes back the run whose journal is there (or finishes its clean-up when
// it was complete) and removes the journal. Used by each run at its start
// (which also forgets any journal an earlier run in this process opened);
// a run that fails leaves its journal for the next one.
enum class Recovery {
    None,        // no journal: nothing was interrupted
    TakenBack,   // an interrupted run was taken back; the installation is as before it
    Completed,   // a complete run's clean-up was finished
    Refused,     // a journal that is not to be trusted was left as it is
    Failed,      // taking back stopped part-way (logged); the journal stays
};
// The run a journal belonged to: its mode and the package (ThisPackage)
// that made it; filled for a run taken back or found complete.
struct InterruptedRun {
    int mode = 0;
    std::string package;
};
Recovery RecoverInterruptedRun(InterruptedRun* completed = nullptr);

}  // namespace journal
