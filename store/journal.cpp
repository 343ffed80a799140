#include "store/journal.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "base/format.h"
#include "fileops/package_access.h"
#include "fileops/utils.h"
#include "log/upgrade_log.h"
#include "package/labels.h"
#include "package/records.h"
#include "package/resources.h"
#include "platform/dirlist.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/whole_file.h"
#include "state/installer_state.h"
#include "store/entry_targets.h"

namespace journal {

namespace {

constexpr const char* kDirName = "UPVELOR.JNL";
constexpr const char* kCommittedName = "UPVELOR.JNL.DONE";
constexpr const char* kCommittedMagic = "UPVELOR COMPLETE 1";
constexpr const char* kMagic = "UPVELOR JOURNAL 1";
constexpr std::uint64_t kPlanLimit = 64u << 20;  // far more than 100,000 targets

long LastError() { return static_cast<long>(platform::GetLastError()); }

std::string InJournal(const std::string& name) { return Format("%s\\%s", JournalDirectory().c_str(), name.c_str()); }
std::string PlanPath() { return InJournal("PLAN"); }
// Beside the journal, so that it is the last thing a complete run removes:
// until then the next run knows the run was complete.
std::string CommittedPath() { return Format("%s\\%s", gState.programDir.c_str(), kCommittedName); }
std::string RecordCopyName(std::size_t i) { return Format("R%04u", static_cast<unsigned>(i)); }

bool Exists(const std::string& path) { return FileExists(path) != 0; }
// A link counts: a link entry's target and backup are the link itself.
bool EntryThere(const std::string& path) { return EntryExists(path) != 0; }


bool IsUnder(const std::string& path, const std::string& dir) {
    if (dir.empty() || path.size() <= dir.size() + 1)
        return false;
    return platform::EqualsNoCase(std::string_view(path).substr(0, dir.size()), dir) &&
           (path[dir.size()] == '\\' || path[dir.size()] == '/') &&
           IsNameInsideInstallation(std::string_view(path).substr(dir.size() + 1));
}

// A path a journal may name: inside the program directory (relative to it,
// or in full), a data directory or the system directory of this run.
bool InsideInstallation(const std::string& path) {
    if (IsNameInsideInstallation(path) || IsUnder(path, gState.programDir) || IsUnder(path, gState.systemDir))
        return true;
    return std::any_of(gState.gpVelorData.begin(), gState.gpVelorData.end(),
                       [&](const std::string& dir) { return IsUnder(path, dir); });
}

bool InsideJournal(const std::string& path) { return IsUnder(path, JournalDirectory()); }

bool Printable(const std::string& path) {
    return std::none_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// ---- Writing ------------------------------------------------------------------

std::string Line(std::initializer_list<std::string_view> fields) {
    std::string line;
    for (std::string_view field : fields) {
        if (!line.empty())
            line += '\t';
        line += field;
    }
    return line + '\n';
}

std::string PlanText(const Plan& plan, const std::vector<std::string>& copies) {
    std::string text = Format("%s\n", kMagic);
    text += Line({"mode", std::to_string(plan.mode)});
    text += Line({"package", plan.package});
    for (const Target& t : plan.targets)
        text += Line({"target", std::string(1, static_cast<char>(t.how)), t.existed ? "1" : "0", t.path,
                      t.temp.empty() ? "-" : t.temp, t.kept.empty() ? "-" : t.kept});
    for (std::size_t i = 0; i < plan.records.size(); ++i)
        text += Line({"record", plan.records[i], copies[i].empty() ? "-" : copies[i]});
    for (const std::string& dir : plan.dirs)
        text += Line({"dir", dir});
    for (const std::string& drop : plan.drops)
        text += Line({"drop", drop});
    for (const std::string& dir : plan.dropDirs)
        text += Line({"dropdir", dir});
    for (const std::string& dir : plan.snapshots)
        text += Line({"snapshot", dir});
    for (const std::string& dir : plan.trees)
        text += Line({"tree", dir});
    return text;
}

bool PlanIsWritable(const Plan& plan) {
    auto fine = [](const std::string& path) { return path.empty() || Printable(path); };
    if (!fine(plan.package))
        return false;
    for (const Target& t : plan.targets)
        if (!fine(t.path) || !fine(t.temp) || !fine(t.kept))
            return false;
    return std::all_of(plan.records.begin(), plan.records.end(), fine) &&
           std::all_of(plan.dirs.begin(), plan.dirs.end(), fine) &&
           std::all_of(plan.drops.begin(), plan.drops.end(), fine) &&
           std::all_of(plan.dropDirs.begin(), plan.dropDirs.end(), fine) &&
           std::all_of(plan.snapshots.begin(), plan.snapshots.end(), fine) &&
           std::all_of(plan.trees.begin(), plan.trees.end(), fine);
}

// Copies each record file that exists into the journal, numbering the
// copies on from those already there; "" for one that does not exist.
// False (logged) when a copy fails.
bool CopyRecords(const std::vector<std::string>& records, std::vector<std::string>* copies) {
    const std::size_t first = copies->size();
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!Exists(records[i])) {
            copies->push_back("");
            continue;
        }
        const std::string name = RecordCopyName(first + i + 1);
        if (!platform::CopyFile(records[i], InJournal(name), true)) {
            LogLine(Format("Journal: Couldn't keep a copy of %s (%ld)", records[i].c_str(), LastError()), 0);
            return false;
        }
        copies->push_back(name);
    }
    return true;
}

// ---- Reading ------------------------------------------------------------------

std::vector<std::string> Fields(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.emplace_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos)
            return fields;
        start = tab + 1;
    }
}

struct ReadPlan {
    Plan plan;
    std::vector<std::string> copies;  // per record: its copy in the journal, "" for none
};

bool ValidHow(std::string_view text) {
    return text.size() == 1 && (text[0] == 'M' || text[0] == 'C' || text[0] == 'U' || text[0] == 'K');
}

// One line into the plan; false for a line that is not one of the forms, or
// names a path outside the installation.
bool ReadLine(std::string_view line, ReadPlan& out) {
    const std::vector<std::string> f = Fields(line);
    if (f[0] == "mode" && f.size() == 2 && (f[1] == "1" || f[1] == "2")) {
        out.plan.mode = f[1][0] - '0';
        return true;
    }
    if (f[0] == "package" && f.size() == 2 && Printable(f[1])) {
        out.plan.package = f[1];
        return true;
    }
    if (f[0] == "target" && f.size() == 6 && ValidHow(f[1]) && (f[2] == "0" || f[2] == "1")) {
        Target t{static_cast<How>(f[1][0]), f[2] == "1", f[3], f[4] == "-" ? "" : f[4], f[5] == "-" ? "" : f[5]};
        const bool keptFine = t.kept.empty() || (t.how == How::MovedToUndo ? InsideJournal(t.kept)
                                                                            : InsideInstallation(t.kept));
        if (!InsideInstallation(t.path) || (!t.temp.empty() && !InsideInstallation(t.temp)) || !keptFine)
            return false;
        out.plan.targets.push_back(std::move(t));
        return true;
    }
    if (f[0] == "record" && f.size() == 3 && InsideInstallation(f[1])) {
        const std::string copy = f[2] == "-" ? "" : f[2];
        if (!copy.empty() && (copy.size() != 5 || copy[0] != 'R'))
            return false;
        out.plan.records.push_back(f[1]);
        out.copies.push_back(copy);
        return true;
    }
    if (f.size() == 2 && InsideInstallation(f[1])) {
        std::vector<std::string>* list = f[0] == "dir"        ? &out.plan.dirs
                                         : f[0] == "drop"     ? &out.plan.drops
                                         : f[0] == "dropdir"  ? &out.plan.dropDirs
                                         : f[0] == "snapshot" ? &out.plan.snapshots
                                         : f[0] == "tree"     ? &out.plan.trees
                                                              : nullptr;
        if (list) {
            list->push_back(f[1]);
            return true;
        }
    }
    return false;
}

// The journal's plan, when it is whole, ours and names only the
// installation; nothing (logged) otherwise.
std::optional<ReadPlan> ReadJournal() {
    platform::FileOwner owner;
    if (!platform::GetFileOwner(PlanPath(), &owner) || !owner.Trusted() ||
        !platform::GetFileOwner(JournalDirectory(), &owner) || !owner.Trusted()) {
        LogLine(Format("Journal: %s may have been written by another user; it is not acted on.",
                       JournalDirectory().c_str()),
                0);
        return std::nullopt;
    }
    std::optional<std::string> text = platform::ReadWholeFile(platform::HostPath(PlanPath()), kPlanLimit);
    if (!text) {
        LogLine(Format("Journal: Couldn't read %s (%ld)", PlanPath().c_str(), LastError()), 0);
        return std::nullopt;
    }
    ReadPlan out;
    std::string_view rest(*text);
    bool first = true;
    int number = 0;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) {
            LogLine("Journal: the plan ends in the middle of a line; it is not acted on.", 0);
            return std::nullopt;
        }
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        ++number;
        if (first ? line != kMagic : !ReadLine(line, out)) {
            LogLine(Format("Journal: line %d of the plan is not one it writes; it is not acted on.", number), 0);
            return std::nullopt;
        }
        first = false;
    }
    if (first) {
        LogLine("Journal: the plan is empty; it is not acted on.", 0);
        return std::nullopt;
    }
    return out;
}

// ---- Taking back ---------------------------------------------------------------

bool DeleteIfThere(const std::string& path) {
    if (platform::DeleteOwnFile(path))
        return true;
    const std::uint32_t error = platform::GetLastError();
    if (error == platform::ERR_FILE_NOT_FOUND || error == platform::ERR_PATH_NOT_FOUND)
        return true;
    LogLine(Format("Journal: Couldn't delete %s (%ld)", path.c_str(), static_cast<long>(error)), 1);
    return false;
}

// One target back to what it held when the run began.
bool TakeBackTarget(const Target& t) {
    bool ok = t.temp.empty() || DeleteIfThere(t.temp);
    if (!t.kept.empty())
        ok = DeleteIfThere(PartialName(t.kept)) && ok;
    if (t.how == How::Component) {
        // The directory comes back from its snapshot; an archive the step
        // packed from it goes, so that a later run packs it again from the
        // directory as it was, never from a half-replaced one.
        if (!t.existed && !t.kept.empty())
            ok = DeleteIfThere(t.kept) && ok;
        return ok;
    }
    if (!t.kept.empty() && EntryThere(t.kept)) {
        if (platform::ReplaceFile(t.kept, t.path)) {
            LogLine(Format("Journal: %s is back from %s", t.path.c_str(), t.kept.c_str()), 1);
            return ok;
        }
        LogLine(Format("Journal: Couldn't put %s back from %s (%ld)", t.path.c_str(), t.kept.c_str(), LastError()),
                1);
        return false;
    }
    if (!t.existed && EntryThere(t.path)) {
        if (!DeleteIfThere(t.path))
            return false;
        LogLine(Format("Journal: %s, which the run added, is removed", t.path.c_str()), 1);
    }
    return ok;
}

// A record is rewritten through a temporary ".<name>.<pid>.<n>.tmp" beside
// it; one left by a run cut short goes.
void RemoveWriterLeftovers(const std::string& record) {
    const std::optional<std::string> dir = DirectoryPart(record);
    const std::string parent = dir ? dir->substr(0, dir->size() - 1) : std::string(".");
    // Built by appending: GCC 12 misreads "literal" + std::string as an
    // overlapping copy at -O2 (-Wrestrict).
    std::string pattern(1, '.');
    pattern += LastPathComponent(record);
    pattern += ".*.tmp";
    std::vector<platform::DirEntry> entries;
    if (!platform::ListDirectory(parent, pattern, &entries))
        return;
    for (const platform::DirEntry& entry : entries)
        if (!entry.isDirectory)
            (void)DeleteIfThere(dir.value_or("") + entry.name);
}

bool TakeBackRecord(const std::string& record, const std::string& copy) {
    RemoveWriterLeftovers(record);
    if (copy.empty())
        return DeleteIfThere(record);
    const std::string kept = InJournal(copy);
    if (!Exists(kept))
        return true;  // put back already, by an earlier attempt
    // The run may have removed its directory (a revert removes the backup
    // directory that held a copy of the product ini).
    (void)MakePathDirs(record);
    if (platform::ReplaceFile(kept, record))
        return true;
    LogLine(Format("Journal: Couldn't put %s back from %s (%ld)", record.c_str(), kept.c_str(), LastError()), 1);
    return false;
}

bool RemoveTreeIfThere(const std::string& dir) {
    if (!platform::IsDirectory(dir) || platform::RemoveTree(dir))
        return true;
    LogLine(Format("Journal: Couldn't remove %s (%ld)", dir.c_str(), LastError()), 1);
    return false;
}

std::string PartialSnapshot(const std::string& dir) { return SnapshotPath(dir) + ".part"; }

// A component directory back from its snapshot: what the run made of it
// goes first. A snapshot cut short is never put back (the directory was not
// changed before it was whole).
bool PutSnapshotBack(const std::string& dir) {
    bool ok = RemoveTreeIfThere(PartialSnapshot(dir));
    const std::string snapshot = SnapshotPath(dir);
    if (!platform::IsDirectory(snapshot))
        return ok;
    if (!RemoveTreeIfThere(dir))
        return false;
    if (!platform::MoveFile(snapshot, dir)) {
        LogLine(Format("Journal: Couldn't put %s back from %s (%ld)", dir.c_str(), snapshot.c_str(), LastError()),
                1);
        return false;
    }
    LogLine(Format("Journal: %s is back as it was", dir.c_str()), 1);
    return ok;
}

// Linked copies of the component directories, each made under another name
// and renamed when whole. False (logged) when one could not be made.
bool MakeSnapshots(const std::vector<std::string>& dirs) {
    for (const std::string& dir : dirs) {
        const std::string part = PartialSnapshot(dir);
        if (!RemoveTreeIfThere(part) || !RemoveTreeIfThere(SnapshotPath(dir)))
            return false;
        if (!platform::LinkTree(dir, part) || !platform::MoveFile(part, SnapshotPath(dir))) {
            LogLine(Format("Journal: Couldn't keep %s as it is (%ld)", dir.c_str(), LastError()), 0);
            (void)RemoveTreeIfThere(part);
            return false;
        }
        if (!platform::SyncFileSystem(dir)) {
            LogLine(Format("Journal: Failed to sync %s (%ld)", dir.c_str(), LastError()), 0);
            return false;
        }
    }
    return true;
}

void DropSnapshots(const std::vector<std::string>& dirs) {
    for (const std::string& dir : dirs) {
        (void)RemoveTreeIfThere(PartialSnapshot(dir));
        (void)RemoveTreeIfThere(SnapshotPath(dir));
    }
}

bool TakeBack(const ReadPlan& read) {
    LogLine(Format("Journal: taking back the interrupted %s.", read.plan.mode == 2 ? "revert" : "upgrade"), 0);
    bool ok = true;
    for (auto t = read.plan.targets.rbegin(); t != read.plan.targets.rend(); ++t)
        ok = TakeBackTarget(*t) && ok;
    for (const std::string& tree : read.plan.trees)
        ok = RemoveTreeIfThere(tree) && ok;
    for (const std::string& dir : read.plan.snapshots)
        ok = PutSnapshotBack(dir) && ok;
    for (std::size_t i = 0; i < read.plan.records.size(); ++i)
        ok = TakeBackRecord(read.plan.records[i], read.copies[i]) && ok;
    // Deepest first; one that is not empty holds something the run did not make.
    std::vector<std::string> dirs = read.plan.dirs;
    std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& dir : dirs)
        (void)platform::RemoveDirectory(dir);
    return ok;
}

// The files that have served, then the backup directories that held only
// them.
void DropAll(const Plan& plan) {
    for (const std::string& drop : plan.drops)
        (void)DeleteIfThere(drop);
    // Deepest first, so that a directory emptied of its own goes too.
    std::vector<std::string> dirs = plan.dropDirs;
    std::stable_sort(dirs.begin(), dirs.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& dir : dirs)
        (void)platform::RemoveDirectory(dir);
}

bool RemoveJournal() {
    if (DeleteTree(JournalDirectory()))
        return true;
    LogLine(Format("Journal: Couldn't remove %s (%ld)", JournalDirectory().c_str(), LastError()), 0);
    return false;
}

bool Sync() { return platform::SyncFileSystem(gState.programDir); }

// The undo copies of the run writing its journal, by target path, and what
// the complete mark says of it.
std::map<std::string, std::string, std::less<>> g_undo;
std::map<std::string, std::string, std::less<>> g_kept;
int g_mode = 0;
std::string g_package;
// The plan as written so far, while this run's journal is open (begun and
// not yet marked complete): a later Begin adds to it.
bool g_open = false;
Plan g_plan;
std::vector<std::string> g_copies;

void RememberTargets(const Plan& plan) {
    for (const Target& t : plan.targets) {
        if (t.how == How::MovedToUndo)
            g_undo[t.path] = t.kept;
        else if (t.how == How::MovedToBackup || t.how == How::CopiedToBackup)
            g_kept[t.path] = t.kept;
    }
}

template <typename T>
void Append(std::vector<T>& to, const std::vector<T>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

bool Listed(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The open journal grows by plan: its targets come after the ones already
// there (so they are taken back first), a record already kept keeps the
// copy made before the run changed it, and the new component directories
// are kept as they are now. PLAN is replaced whole and flushed before any
// of it changes.
bool Extend(const Plan& plan) {
    Plan grown = g_plan;
    std::vector<std::string> copies = g_copies;
    Append(grown.targets, plan.targets);
    std::vector<std::string> newRecords;
    for (const std::string& record : plan.records)
        if (!Listed(grown.records, record) && !Listed(newRecords, record))
            newRecords.push_back(record);
    Append(grown.dirs, plan.dirs);
    Append(grown.drops, plan.drops);
    Append(grown.dropDirs, plan.dropDirs);
    std::vector<std::string> newSnapshots;
    for (const std::string& dir : plan.snapshots) {
        if (Listed(grown.snapshots, dir) || Listed(grown.trees, dir))
            continue;
        (platform::IsDirectory(dir) ? newSnapshots : grown.trees).push_back(dir);
    }
    Append(grown.snapshots, newSnapshots);
    if (!CopyRecords(newRecords, &copies))
        return false;
    Append(grown.records, newRecords);
    if (!platform::ReplaceFileAtomically(platform::HostPath(PlanPath()), PlanText(grown, copies)) || !Sync()) {
        LogLine(Format("Journal: Couldn't write %s (%ld); nothing more is changed.", PlanPath().c_str(), LastError()),
                0);
        return false;
    }
    if (!MakeSnapshots(newSnapshots))
        return false;
    g_plan = std::move(grown);
    g_copies = std::move(copies);
    g_mode = plan.mode;
    g_package = plan.package;
    RememberTargets(plan);
    LogLine(Format("Journal: %s also holds what this run changes next (%u files).", JournalDirectory().c_str(),
                   static_cast<unsigned>(plan.targets.size())),
            0);
    return true;
}

// The complete mark's mode and package, when it reads.
std::optional<InterruptedRun> ReadCommitted() {
    std::optional<std::string> text = platform::ReadWholeFile(platform::HostPath(CommittedPath()), 4096);
    if (!text)
        return std::nullopt;
    InterruptedRun done;
    std::string_view rest(*text);
    bool first = true;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        const std::vector<std::string> f = Fields(line);
        if (first) {
            if (line != kCommittedMagic)
                return std::nullopt;
            first = false;
        } else if (f.size() == 2 && f[0] == "mode" && (f[1] == "1" || f[1] == "2")) {
            done.mode = f[1][0] - '0';
        } else if (f.size() == 2 && f[0] == "package" && Printable(f[1])) {
            done.package = f[1];
        }
    }
    return done;
}

// Removes the journal of a complete run: the directory first, the mark
// last, so that until the very end the next run sees the run complete.
bool RemoveCompleteJournal() {
    if (platform::IsDirectory(JournalDirectory()) && !RemoveJournal())
        return false;
    return DeleteIfThere(CommittedPath());
}

Recovery Recover(InterruptedRun* completed) {
    // The mark is written through a temporary file beside it; one that a
    // kill left goes, whether the mark was written or not.
    RemoveWriterLeftovers(CommittedPath());
    if (Exists(CommittedPath())) {
        const std::optional<InterruptedRun> done = ReadCommitted();
        if (done && completed)
            *completed = *done;
        LogLine("Journal: the last run was complete; finishing its clean-up.", 0);
        if (Exists(PlanPath()))
            if (std::optional<ReadPlan> read = ReadJournal()) {
                DropAll(read->plan);
                DropSnapshots(read->plan.snapshots);
            }
        return RemoveCompleteJournal() ? Recovery::Completed : Recovery::Failed;
    }
    if (!Exists(PlanPath())) {
        // Cut short while the journal itself was written: nothing was changed yet.
        LogLine(Format("Journal: %s holds no plan: the run it belongs to changed nothing.",
                       JournalDirectory().c_str()),
                0);
        return RemoveJournal() ? Recovery::TakenBack : Recovery::Failed;
    }
    std::optional<ReadPlan> read = ReadJournal();
    if (!read)
        return Recovery::Refused;
    if (completed)
        *completed = {read->plan.mode, read->plan.package};
    const bool takenBack = TakeBack(*read);
    bool synced = Sync();
    for (const std::string& dir : gState.gpVelorData)
        synced = platform::SyncFileSystem(dir) && synced;
    if (!takenBack || !synced) {
        LogLine("Journal: the interrupted run could not be taken back completely; the journal is kept.", 0);
        return Recovery::Failed;
    }
    if (!RemoveJournal())
        return Recovery::Failed;
    LogLine("Journal: the interrupted run was taken back; the installation is as it was before it.", 0);
    return Recovery::TakenBack;
}

}  // namespace

std::string ThisPackage() {
    const std::optional<ResourceBytes> bytes = FindAndLoadRes(1, RES_VERSION);
    std::optional<package::VersionHeader> header =
        bytes ? package::ParseVersionHeader(*bytes, nullptr) : std::nullopt;
    if (!header)
        return std::string();
    TrimLabel(header->newLabel);
    return header->newLabel;
}

std::string JournalDirectory() { return Format("%s\\%s", gState.programDir.c_str(), kDirName); }

std::string SnapshotPath(std::string_view dir) { return std::string(dir) + ".UPVELOR.SNP"; }

std::string PartialName(std::string_view backup) { return std::string(backup) + ".part"; }

std::string UndoPath(std::size_t i) { return InJournal(Format("U%06u", static_cast<unsigned>(i))); }

bool Begin(const Plan& plan) {
    if (g_open) {
        if (!PlanIsWritable(plan)) {
            LogLine("Journal: a path of the run holds a control character; nothing more is changed.", 0);
            return false;
        }
        return Extend(plan);
    }
    // A complete run's journal that its run did not live to remove (a run
    // inside one process, as the tests make them, ends without doing so).
    if (Exists(CommittedPath()) && !RemoveCompleteJournal())
        return false;
    if (platform::IsDirectory(JournalDirectory())) {
        LogLine(Format("Journal: %s is still there: an earlier run was not taken back.", JournalDirectory().c_str()),
                0);
        return false;
    }
    if (!PlanIsWritable(plan)) {
        LogLine("Journal: a path of the run holds a control character; nothing is changed.", 0);
        return false;
    }
    if (!platform::CreateDirectory(JournalDirectory())) {
        LogLine(Format("Journal: Couldn't create %s (%ld)", JournalDirectory().c_str(), LastError()), 0);
        return false;
    }
    // A component directory that is not there yet is one the run creates whole.
    Plan written = plan;
    written.snapshots.clear();
    for (const std::string& dir : plan.snapshots)
        (platform::IsDirectory(dir) ? written.snapshots : written.trees).push_back(dir);
    std::vector<std::string> copies;
    const bool planned = CopyRecords(written.records, &copies) &&
                         platform::ReplaceFileAtomically(platform::HostPath(PlanPath()), PlanText(written, copies));
    if (!planned || !Sync()) {
        LogLine(Format("Journal: Couldn't write %s (%ld); nothing is changed.", PlanPath().c_str(), LastError()), 0);
        (void)RemoveJournal();
        return false;
    }
    if (!MakeSnapshots(written.snapshots)) {
        DropSnapshots(written.snapshots);
        (void)RemoveJournal();
        LogLine("Journal: nothing is changed.", 0);
        return false;
    }
    g_undo.clear();
    g_kept.clear();
    g_mode = plan.mode;
    g_package = plan.package;
    RememberTargets(plan);
    g_open = true;
    g_plan = written;
    g_copies = copies;
    LogLine(Format("Journal: %s holds what this run changes (%u files).", JournalDirectory().c_str(),
                   static_cast<unsigned>(plan.targets.size())),
            0);
    return true;
}

bool Commit() {
    const std::string text = Format("%s\nmode\t%d\npackage\t%s\n", kCommittedMagic, g_mode, g_package.c_str());
    if (platform::ReplaceFileAtomically(platform::HostPath(CommittedPath()), text) && Sync()) {
        g_open = false;
        return true;
    }
    LogLine(Format("Journal: Couldn't mark the run complete (%ld); the next run takes it back.", LastError()), 0);
    return false;
}

std::string UndoOf(std::string_view path) {
    auto found = g_undo.find(path);
    return found == g_undo.end() ? std::string() : found->second;
}

bool KeepBeforeChange(std::string_view path) {
    const std::string undo = UndoOf(path);
    if (undo.empty() || EntryThere(undo) || !EntryThere(std::string(path)))
        return true;
    const std::string part = PartialName(undo);
    (void)platform::DeleteOwnFile(part);
    // As it is: its mode and owner, or a link as the link.
    if (CopyAsKept(path, part) && platform::MoveFile(part, undo))
        return true;
    LogLine(Format("Journal: Couldn't keep %s before changing it (%ld); it is left as it is.",
                   std::string(path).c_str(), LastError()),
            1);
    (void)platform::DeleteOwnFile(part);
    return false;
}

bool RemovesOnceComplete(std::string_view dir) {
    return g_open && std::any_of(g_plan.dropDirs.begin(), g_plan.dropDirs.end(),
                                 [&](const std::string& d) { return platform::EqualsNoCase(d, dir); });
}

std::string TakeOutUndoPath(std::size_t i) { return InJournal(Format("T%06u", static_cast<unsigned>(i))); }

std::string KeptOf(std::string_view path) {
    auto found = g_kept.find(path);
    return found == g_kept.end() ? std::string() : found->second;
}

void Finish(bool dropServed) {
    g_open = false;
    g_undo.clear();
    g_kept.clear();
    if (!Exists(CommittedPath()))
        return;
    if (std::optional<ReadPlan> read = ReadJournal()) {
        if (dropServed)
            DropAll(read->plan);
        DropSnapshots(read->plan.snapshots);
    }
}

void Close() {
    if (!gState.programDir.empty() && Exists(CommittedPath()))
        (void)RemoveCompleteJournal();
}

Recovery RecoverInterruptedRun(InterruptedRun* completed) {
    // A run starts here: no journal is open for it yet.
    g_open = false;
    g_undo.clear();
    g_kept.clear();
    if (!platform::IsDirectory(JournalDirectory()) && !Exists(CommittedPath()))
        return Recovery::None;
    // The plan names files as the passes do, relative to the program directory.
    const std::string startedIn = platform::GetCurrentDirectory();
    if (!platform::SetCurrentDirectory(gState.programDir)) {
        LogLine(Format("Journal: Can't change to %s (%ld)", gState.programDir.c_str(), LastError()), 0);
        return Recovery::Failed;
    }
    const Recovery recovery = Recover(completed);
    (void)platform::SetCurrentDirectory(startedIn);
    return recovery;
}

}  // namespace journal
