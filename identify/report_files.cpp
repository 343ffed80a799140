#include "identify/report_files.h"

#include <string>

#include "base/format.h"
#include "log/upgrade_log.h"
#include "package/labels.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/msgbox.h"
#include "platform/profile.h"
#include "records/patch_record.h"
#include "state/installer_state.h"
#include "state/run_view.h"

namespace {

constexpr const char* kSummaryName = "patch.txt";
constexpr const char* kDetailName = "patch_detail.txt";
// What every label read is given: the list ends where it comes back.
constexpr const char* kDefault = "DEFAULT";
// A candidate label keeps at most the label field's size.
constexpr std::size_t kLabelField = 100;

struct RecordSection {
    const char* name;
    const char* heading;
};
constexpr RecordSection kSections[] = {
    {"FIXPACKS", "Installed Fixpacks:"},
    {"HOTFIXES", "Installed Hotfixes:"},
};

int LastError() { return static_cast<int>(platform::GetLastError()); }

// A report created anew, or nothing after the box that says why.
platform::File CreateReport(const char* name) {
    platform::File file = platform::File::Open(name, platform::OpenMode::CreateTruncate);
    if (!file)
        View().Ask(Format("Can't write patch information to a file %s: error %d", name, LastError()),
                   "Error", platform::MB_OK);
    return file;
}

// One report with the section heading written before its first label.
class Report {
public:
    Report(platform::File& file, const char* name) : file_(file), name_(name) {}
    void StartSection() { headed_ = false; }
    bool WriteLabel(const char* heading, const std::string& label) {
        if (!headed_ && !Write(Format("%s\n\n", heading)))
            return false;
        headed_ = true;
        return Write(label + "\n");
    }
    platform::File& file() { return file_; }
    // The text for the listing when the report could not be written.
    std::string WriteError() const {
        return Format("Can't write patch information to a file %s: error %d", name_, error_);
    }

private:
    bool Write(const std::string& text) {
        if (file_.Write(text))
            return true;
        error_ = LastError();
        LogLine(WriteError(), 0);
        return false;
    }
    platform::File& file_;
    const char* name_;
    int error_ = 0;
    bool headed_ = false;
};

// A CWA package may be reverted to every recorded label but the one the
// installed release starts with.
void OfferAsRevertCandidate(const std::string& label) {
    if (GetString(STRR_HOTFIX) != "CWA" || gState.installedRelease.starts_with(label))
        return;
    std::string candidate = label.substr(0, kLabelField);
    TrimLabel(candidate);
    gState.gpcanFixLabels.push_back(std::move(candidate));
    ++gState.labelCount;
}

// The record could not be read as a whole (too large, a line too long,
// unreadable): said once, so that an empty list is not taken for no fixes.
std::optional<std::string> RecordProblem(const char* section, const std::string& file) {
    const std::string problem = platform::ProfileFileProblem();
    if (problem.empty())
        return std::nullopt;
    std::string text = Format("Getting profile string for section %s in %s: error: %d (%s)", section, file.c_str(),
                              LastError(), problem.c_str());
    LogLine(text, 0);
    return text;
}

struct Walk {
    bool anyLabel = false;
    std::optional<std::string> problem;
};

// Lists the labels of one section in both reports.
void ReportSection(platform::ProfileEditor& record, const std::string& file, const RecordSection& section,
                   Report& summary, Report& detail, Walk& walk) {
    // Only whether the section has lines matters: a small buffer answers.
    char probe[16];
    const bool listed = record.GetSection(section.name, probe, sizeof probe) != 0;
    walk.problem = RecordProblem(section.name, file);
    if (walk.problem || !listed)
        return;
    summary.StartSection();
    detail.StartSection();
    for (int n = 1;; ++n) {
        const std::string key = Format("Label%03d", n);
        const std::string label = record.Get(section.name, key, kDefault, static_cast<std::uint32_t>(kMaxPath));
        if (label.empty()) {
            walk.problem = Format("Getting profile string for %s, section %s in %s: error: %d", key.c_str(),
                                  section.name, file.c_str(), LastError());
            LogLine(*walk.problem, 0);
            return;
        }
        if (label == kDefault)
            return;
        walk.anyLabel = true;
        if (!detail.WriteLabel(section.heading, label)) {
            walk.problem = detail.WriteError();
            return;
        }
        if (CheckInstalledFiles(label, detail.file()) == 0)
            continue;
        if (!summary.WriteLabel(section.heading, label)) {
            walk.problem = summary.WriteError();
            return;
        }
        OfferAsRevertCandidate(label);
    }
}

}  // namespace

std::optional<std::string> ReportInstalledFixes() {
    platform::File summaryFile = CreateReport(kSummaryName);
    if (!summaryFile)
        return std::nullopt;
    platform::File detailFile = CreateReport(kDetailName);
    if (!detailFile)
        return std::nullopt;
    Report summary(summaryFile, kSummaryName), detail(detailFile, kDetailName);

    const std::string file = PatchRecordPath();
    platform::ProfileEditor record(file);
    Walk walk;
    for (const RecordSection& section : kSections) {
        ReportSection(record, file, section, summary, detail, walk);
        if (walk.problem)
            return walk.problem;
    }
    if (walk.anyLabel)
        return std::nullopt;
    if (CheckInstalledFiles(gState.installedRelease, summary.file()) != 0)
        return std::nullopt;
    std::string corrupted = Format("The installed %s version was corrupted", gState.installedRelease.c_str());
    LogLine(corrupted, 0);
    return corrupted;
}
