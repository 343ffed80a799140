// What a file is besides its bytes through an upgrade and its revert: the
// file pass and the final rename give each target its mode, owner and
// group, and install a link entry as a link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/bytes.h"
#include "package/records.h"
#include "tests/upgrade/installation_fixture.h"
#include "upgrade/file_pass.h"
#include "upgrade/rename_pass.h"

using namespace testing_support;
using std::nullopt;

namespace {

constexpr std::uint32_t kNobody = 65534;

// A FILEMETA record, written by hand: kind, mode, new directories (none),
// target length, target.
std::vector<std::uint8_t> MetaRecord(std::uint32_t kind, std::uint32_t mode, const std::string& target = "") {
    std::vector<std::uint8_t> out;
    for (std::uint32_t word : {kind, mode, 0u, static_cast<std::uint32_t>(target.size())})
        base::AppendLe32(out, word);
    out.insert(out.end(), target.begin(), target.end());
    return out;
}

// What lies at a name: nothing, a link and its target, or a file with its
// content, mode and owner.
struct Found {
    bool exists = false;
    std::string link;  // a link's target; "" for a file
    std::string content;
    unsigned mode = 0;
    std::uint32_t uid = 0, gid = 0;
};

Found Examine(const fs::path& path) {
    Found found;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return found;
    found.exists = true;
    if (S_ISLNK(st.st_mode)) {
        found.link = fs::read_symlink(path).string();
        return found;
    }
    found.content = ReadFile(path);
    found.mode = st.st_mode & 07777;
    found.uid = st.st_uid;
    found.gid = st.st_gid;
    return found;
}

void ExpectFound(const fs::path& path, const std::optional<Found>& want, const char* when) {
    SCOPED_TRACE(std::string(when) + ": " + path.string());
    const Found found = Examine(path);
    ASSERT_EQ(found.exists, want.has_value());
    if (!want)
        return;
    EXPECT_EQ(found.link, want->link);
    if (!want->link.empty())
        return;
    EXPECT_EQ(found.content, want->content);
    EXPECT_EQ(found.mode, want->mode) << std::oct << "found 0" << found.mode << ", want 0" << want->mode;
    EXPECT_EQ(found.uid, want->uid);
    EXPECT_EQ(found.gid, want->gid);
}

unsigned Umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

class FileModesTest : public InstallationFixture {
protected:
    // Puts what `found` describes at the name.
    void Install(const fs::path& path, const Found& found) {
        fs::create_directories(path.parent_path());
        if (!found.link.empty()) {
            fs::create_symlink(found.link, path);
            return;
        }
        WriteFile(path, found.content);
        ASSERT_EQ(chown(path.c_str(), found.uid, found.gid), 0);
        ASSERT_EQ(chmod(path.c_str(), found.mode), 0);
    }

    // One entry upgraded, then reverted, each by the file pass and the
    // final rename.
    void Run(const std::string& name, int mode) {
        gState.mode = mode;
        ASSERT_EQ(CreateUpgradedFiles(1), 1) << Log();
        RenameList list(2);
        list[1] = {name, package::DIR_PROGRAM};
        ASSERT_EQ(RenameTempFiles(list, 1), 1) << Log();
    }
};

Found File(std::string content, unsigned mode, std::uint32_t uid = 0, std::uint32_t gid = 0) {
    Found f;
    f.exists = true;
    f.content = std::move(content);
    f.mode = mode;
    f.uid = uid;
    f.gid = gid;
    return f;
}

Found Link(std::string target) {
    Found f;
    f.exists = true;
    f.link = std::move(target);
    return f;
}

TEST_F(FileModesTest, AnUpgradeKeepsWhatAFileIsAndItsRevertGivesItBack) {
    ASSERT_EQ(geteuid(), 0u) << "owners and set-id bits need root";
    const unsigned newFile = 0644 & ~Umask();
    struct Meta {
        std::uint32_t kind, mode;
        std::string target = "";
    };
    struct Case {
        const char* name;
        std::string entryName;
        std::optional<Found> installed;
        std::optional<Meta> meta;  // the package's FILEMETA record of the entry
        bool patch;                // a patch entry (installed must be kOld) rather than a replace
        std::optional<Found> upgraded, reverted;
        bool nobodysDirectory = false;  // the entry's directory belongs to another user
    };
    const std::string kOld(3000, 'o');
    std::string kNew = kOld;
    kNew.replace(100, 5, "fixed");
    const Case cases[] = {
        {"a tool keeps its execute bits", "bin\\tool", File("old", 0755), nullopt, false, File("new", 0755),
         File("old", 0755)},
        {"a private key stays private", "conf\\server.key", File("old", 0600), Meta{1, 0644}, false,
         File("new", 0600), File("old", 0600)},
        {"owner and group stay", "data.db", File("old", 0640, kNobody, kNobody), nullopt, false,
         File("new", 0640, kNobody, kNobody), File("old", 0640, kNobody, kNobody)},
        {"a patched tool keeps its mode and owner", "bin\\initdb", File(kOld, 0750, kNobody, 0), Meta{1, 0755},
         true, File(kNew, 0750, kNobody, 0), File(kOld, 0750, kNobody, 0)},
        {"an added script gets the release's mode", "bin\\start.sh", nullopt, Meta{1, 0755}, false,
         File("new", 0755), nullopt},
        {"an added file from a package without modes gets a new file's", "notes.txt", nullopt, nullopt, false,
         File("new", newFile), nullopt},
        {"set-user-ID stays in root's directory where the release has it", "bin\\ping", File("old", 04755),
         Meta{1, 04755}, false, File("new", 04755), File("old", 04755)},
        {"set-user-ID is not given where the release does not have it", "bin\\su", File("old", 04755),
         Meta{1, 0755}, false, File("new", 0755), File("old", 04755)},
        {"set-user-ID never in a directory another user owns", "bin\\suid", File("old", 04755), Meta{1, 04755},
         false, File("new", 0755), File("old", 0755), true},
        {"a link entry installs a link and the revert puts the old link back", "lib\\lib.so", Link("lib.so.0"),
         Meta{2, 0, "lib.so.1"}, false, Link("lib.so.1"), Link("lib.so.0")},
        {"a link the fix adds goes again", "lib\\libnew.so", nullopt, Meta{2, 0, "libnew.so.1"}, false,
         Link("libnew.so.1"), nullopt},
        {"a file that becomes a link comes back as the file", "lib\\libx.so", File("old", 0640), Meta{2, 0, "x.1"},
         false, Link("x.1"), File("old", 0640)},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ResetInstallation();
        std::string host = row.entryName;
        std::replace(host.begin(), host.end(), '\\', '/');
        const fs::path target = Prog(host);
        fs::create_directories(target.parent_path());
        if (row.nobodysDirectory) {
            ASSERT_EQ(chown(target.parent_path().c_str(), kNobody, kNobody), 0);
        }
        if (row.installed)
            Install(target, *row.installed);
        const std::string content = row.upgraded->link.empty() ? row.upgraded->content : row.upgraded->link;
        if (row.patch) {
            std::vector<std::uint8_t> payload;
            AddEntry(1, Patch(row.entryName, kOld, kNew, &payload), payload);
        } else {
            package::FileEntry e = Replace(row.entryName, content);
            if (row.installed && row.installed->link.empty()) {
                e.baseSize = static_cast<std::uint32_t>(row.installed->content.size());
                e.baseChecksum = ChecksumBytes(row.installed->content.data(), row.installed->content.size());
            }
            AddEntry(1, e, Bytes(content));
        }
        if (row.meta)
            resources_.push_back({"FILEMETA", 1, MetaRecord(row.meta->kind, row.meta->mode, row.meta->target)});
        OpenPackage();

        Run(row.entryName, 1);
        ExpectFound(target, row.upgraded, "upgraded");
        if (row.installed && row.installed->link.empty() && !row.patch) {
            // The backup is the installed file itself, moved.
            ExpectFound(Prog("Release2") / (fs::path(host).stem().string() + "0001.IIB"),
                        File(row.installed->content, row.installed->mode, row.installed->uid, row.installed->gid),
                        "backup");
        }
        if (row.patch) {
            // Copied, since the installed file stays until the final rename.
            ExpectFound(Prog("Release2") / (fs::path(host).stem().string() + "0001.IIB"), row.installed,
                        "copied backup");
        }

        Run(row.entryName, 2);
        ExpectFound(target, row.reverted, "reverted");
    }
}

// The owner of a data directory could keep a second name for a file there;
// a backup that was the moved file would then be theirs to rewrite, and a
// revert would put back whatever they wrote. The backup is a copy made by
// the run instead, in a backup directory only the run's user enters.
TEST_F(FileModesTest, TheBackupOfAFileInAnotherAccountsDirectoryIsOutOfItsOwnersReach) {
    ASSERT_EQ(geteuid(), 0u) << "owners need root";
    ResetInstallation();
    const fs::path dir = Prog("conf"), target = dir / "server.key", kept = dir / ".kept";
    fs::create_directories(dir);
    ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
    Install(target, File("old", 0600, kNobody, kNobody));
    fs::create_hard_link(target, kept);  // as its owner could
    package::FileEntry entry = Replace("conf\\server.key", "new");
    entry.baseSize = 3;
    entry.baseChecksum = ChecksumBytes("old", 3);
    AddEntry(1, entry, Bytes("new"));
    OpenPackage();

    Run("conf\\server.key", 1);
    ExpectFound(target, File("new", 0600, kNobody, kNobody), "upgraded");
    const fs::path backup = Prog("Release2") / "server0001.IIB";
    ExpectFound(backup, File("old", 0600, kNobody, kNobody), "backup");
    EXPECT_EQ(fs::status(Prog("Release2")).permissions(), fs::perms::owner_all);
    WriteFile(kept, "rewritten by the owner");
    EXPECT_EQ(ReadFile(backup), "old");

    Run("conf\\server.key", 2);
    ExpectFound(target, File("old", 0600, kNobody, kNobody), "reverted");
}

}  // namespace
