// The carried cabinet archiver, run as the installer runs it: the create
// and extract forms with Windows-style arguments, each component's backup
// and revert pair, cabinets of the gcab tool both ways, and hostile or
// damaged cabinets built here with libgcab.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libgcab.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>

#include "platform/process.h"
#include "platform/syscalls.h"
#include "tests/support/run_process.h"
#include "tests/support/syscalls_restored.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_snapshot.h"
#include "tools/cabarc/cabinet.h"

using namespace testing_support;
using ::testing::HasSubstr;

namespace {

// --- Trees --------------------------------------------------------------------

struct Node {
    std::string path;                    // '/'-separated, relative
    std::optional<std::string> content;  // nullopt: a directory (or a link)
    std::int64_t mtime = 1700000000;     // seconds since 1970 UTC
    bool executable = false;
    std::optional<std::string> link{};   // a symbolic link's target
};

void SetMtime(const fs::path& path, std::int64_t seconds) {
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Files first, then directory times, so that making the files does not
// move them.
void MakeTree(const fs::path& root, const std::vector<Node>& nodes) {
    for (const Node& node : nodes) {
        if (node.link) {
            fs::create_directories((root / node.path).parent_path());
            fs::create_symlink(*node.link, root / node.path);
            SetMtime(root / node.path, node.mtime);
        } else if (node.content) {
            WriteFile(root / node.path, *node.content);
            fs::permissions(root / node.path, node.executable ? fs::perms(0755) : fs::perms(0644));
            SetMtime(root / node.path, node.mtime);
        } else {
            fs::create_directories(root / node.path);
        }
    }
    for (const Node& node : nodes)
        if (!node.content && !node.link)
            SetMtime(root / node.path, node.mtime);
}

// What a restore must give back, from the tree snapshot: each entry's
// kind, its execute bits, and for files the size, contents and time (to
// the 2 seconds a cabinet keeps); for empty directories their time; for
// links their target and time.
// Directories that hold something keep only their names.
std::map<std::string, std::string> Restorable(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root))
        return out;
    for (const auto& [path, e] : SnapshotTree(root)) {
        const fs::path full = root / path;
        const std::string time = std::to_string(e.mtime.tv_sec & ~std::int64_t{1});
        if (S_ISREG(e.mode))
            out[path] = "file " + std::to_string(e.mode & 0111) + " " + time + " " + ReadFile(full);
        else if (S_ISDIR(e.mode))
            out[path] = fs::is_empty(full) ? "empty dir " + time : "dir";
        else if (S_ISLNK(e.mode))
            out[path] = "link " + time + " -> " + e.target;
        else
            out[path] = "other";
    }
    return out;
}

// A tree with what a component directory holds: nested directories, empty
// ones, an executable, odd and even times, an empty file, a non-ASCII name,
// some incompressible data, and links as a real runtime has them:
// relative and absolute, to a file, to a directory inside and to one
// outside (which must not be packed), to a device, and dangling.
std::vector<Node> ComponentTree(const std::string& top) {
    const std::string random(reinterpret_cast<const char*>(RandomBytes(300000, 7).data()), 300000);
    return {
        {top + "/conf/httpd.conf", "Listen 80\n", 1600000000},
        {top + "/conf/extra/ssl.conf", "SSLEngine on\n", 1600000001},  // odd: comes back a second earlier
        {top + "/bin/java", "#!/bin/sh\necho java\n", 1650000002, true},
        {top + "/lib/rt.jar", random, 1650000004},
        {top + "/logs", std::nullopt, 1500000000},
        {top + "/cache/empty/deeper", std::nullopt, 1500000010},
        {top + "/zero.txt", "", 1400000000},
        {top + "/caf\xc3\xa9.txt", "accent\n", 1400000002},
        {top + "/lib/librt.so", std::nullopt, 1650000006, false, "rt.jar"},
        {top + "/current", std::nullopt, 1650000008, false, "conf/extra"},
        {top + "/lib/security/cacerts", std::nullopt, 1650000010, false, "/etc/ssl/certs/java/none-such"},
        {top + "/docs", std::nullopt, 1650000012, false, "../../../share/doc/none-such"},
        {top + "/conf/null", std::nullopt, 1650000014, false, "/dev/null"},
        {top + "/root", std::nullopt, 1650000016, false, "/"},
    };
}

// --- Running the tool -----------------------------------------------------------

class Cabarc : public ::testing::Test {
protected:
    // The installation's drive, with its directories stored upper-cased.
    TempDir drive_;
    fs::path program_ = drive_ / "MIRAL" / "CORVAN";
    fs::path data_ = drive_ / "DATA1";
    fs::path backups_ = drive_ / "BACKUP";

    void SetUp() override {
        fs::create_directories(program_);
        fs::create_directories(data_);
        fs::create_directories(backups_);
    }

    ProcessResult Run(const fs::path& cwd, const std::vector<std::string>& args) {
        return RunProcess(CABARC_EXE, args, cwd, {{"UPVELOR_DRIVE_C", drive_.str()}}, {}, 60);
    }
    // As the installer starts it: one command line, split into words by the
    // Win32 rules.
    ProcessResult RunCommandLine(const fs::path& cwd, const std::string& commandLine) {
        std::vector<std::string> words = platform::CommandLineToArgs(commandLine);
        words.erase(words.begin());
        return Run(cwd, words);
    }
};

// --- Round trip -------------------------------------------------------------------

TEST_F(Cabarc, RoundTripRestoresNamesContentsEmptyDirectoriesTimesAndExecuteBits) {
    MakeTree(program_, ComponentTree("tree"));
    const auto before = Restorable(program_ / "tree");

    ProcessResult made = Run(program_, {"-r", "-p", "n", "C:\\BACKUP\\tree.cab", "tree\\*"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");

    TempDir elsewhere;
    ProcessResult unpacked = Run(elsewhere.path(), {"-p", "-o", "x", "C:\\BACKUP\\tree.cab"});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_EQ(Restorable(elsewhere / "tree"), before);

    // The odd second is kept to the 2 seconds the format holds.
    struct stat st;
    ASSERT_EQ(stat((elsewhere / "tree/conf/extra/ssl.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000);
}

// --- The installer's backup and revert pairs -----------------------------------------

// Each component's backup is made in its working directory and unpacked by
// the revert form of the same component, after the upgrade has replaced
// what was there.
TEST_F(Cabarc, EachComponentsRevertRestoresWhatItsBackupHeld) {
    struct Case {
        const char* name;
        bool inData;                       // working directory D (the data directory), else P
        std::vector<std::string> trees;    // the component's directories, '/'-separated
        std::vector<std::string> patterns;
        std::optional<std::string> dest;   // the revert's destination below the working directory
    };
    const Case cases[] = {
        {"http server", false, {"hts"}, {"hts\\*"}, "hts\\"},
        {"osgi plugins", false, {"osgi/shared/eclipse/plugins"}, {"osgi\\shared\\eclipse\\plugins\\*"},
         "osgi\\shared\\eclipse\\plugins\\"},
        {"ckeditor", true, {"corvan/html/ckeditor"}, {"corvan\\html\\ckeditor\\*"}, "corvan\\html\\ckeditor\\"},
        {"dojo", true, {"corvan/js/dojo-1.16.4", "corvan/template/dojo-1.16.4"},
         {"corvan\\js\\dojo-1.16.4\\*", "corvan\\template\\dojo-1.16.4\\*"}, std::nullopt},
        {"java runtime", false, {"jvm"}, {"jvm\\*"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path cwd = c.inData ? data_ : program_;
        const std::string windowsCwd = c.inData ? "C:\\DATA1" : "C:\\MIRAL\\CORVAN";
        const std::string backup = std::string("C:\\BACKUP\\") + c.name + ".cab";
        for (const std::string& tree : c.trees)
            MakeTree(cwd, ComponentTree(tree));
        std::map<std::string, std::map<std::string, std::string>> before;
        for (const std::string& tree : c.trees)
            before[tree] = Restorable(cwd / tree);

        std::string fileList;
        for (const std::string& pattern : c.patterns)
            fileList += (fileList.empty() ? "" : " ") + pattern;
        ProcessResult made = RunCommandLine(cwd, "\"cabarc.exe\" -r -p n \"" + backup + "\" " + fileList);
        ASSERT_EQ(made.status, 0) << made.err;

        // The upgrade: the directories replaced by a newer release.
        for (const std::string& tree : c.trees) {
            fs::remove_all(cwd / tree);
            WriteFile(cwd / tree / "conf/httpd.conf", "Listen 8080 # newer\n");
            fs::permissions(cwd / tree / "conf/httpd.conf", fs::perms(0755));
        }

        // The destination is written "DIR\" and so arrives as DIR": a backslash before a quote escapes it.
        const std::string revert = c.dest ? "\"cabarc.exe\" -p -o x \"" + backup + "\" * \"" + windowsCwd + "\\" +
                                                *c.dest + "\""
                                          : "\"cabarc.exe\" -p -o x \"" + backup + "\"";
        ProcessResult reverted = RunCommandLine(cwd, revert);
        ASSERT_EQ(reverted.status, 0) << reverted.err;
        for (const std::string& tree : c.trees)
            EXPECT_EQ(Restorable(cwd / tree), before[tree]) << tree;
        fs::remove_all(cwd / "corvan");
    }
}

TEST_F(Cabarc, EmptyComponentPacksIntoAnEmptyCabinetThatRestoresTheEmptyDirectory) {
    fs::create_directories(program_ / "HTS");
    ProcessResult made = Run(program_, {"-r", "-p", "n", "C:\\BACKUP\\hts.cab", "hts\\*"});
    ASSERT_EQ(made.status, 0) << made.err;
    fs::remove_all(program_ / "HTS");
    ProcessResult reverted = Run(program_, {"-p", "-o", "x", "C:\\BACKUP\\hts.cab", "*", "C:\\MIRAL\\CORVAN\\hts\\"});
    ASSERT_EQ(reverted.status, 0) << reverted.err;
    EXPECT_TRUE(fs::is_directory(program_ / "hts"));
    EXPECT_TRUE(fs::is_empty(program_ / "hts"));
}

// A payload cabinet holds names relative to its tree and is unpacked into
// the working directory itself; a destination outside the working
// directory takes every name below it.
TEST_F(Cabarc, NamesGoBelowTheDestinationUnlessTheyAlreadyLeadIntoIt) {
    MakeTree(program_, {{"web/a.txt", "a"}, {"HTS/b.txt", "b"}});
    ASSERT_EQ(Run(program_, {"-r", "-p", "n", "C:\\BACKUP\\two.cab", "*"}).status, 0);
    struct Case {
        const char* name;
        std::string cwd, dest;
        std::vector<std::string> expected;  // relative to the drive
    };
    const Case cases[] = {
        {"dest is the working directory", "DATA1", "C:\\DATA1\\", {"DATA1/web/a.txt", "DATA1/HTS/b.txt"}},
        {"dest inside, one name leads into it", "DATA1", "C:\\DATA1\\hts\\", {"DATA1/hts/web/a.txt", "DATA1/hts/b.txt"}},
        {"dest outside the working directory", "DATA1", "C:\\OUT\\hts\\", {"OUT/hts/web/a.txt", "OUT/hts/HTS/b.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult r = Run(drive_ / c.cwd, {"-p", "-o", "x", "C:\\BACKUP\\two.cab", "*", c.dest});
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string& file : c.expected)
            EXPECT_TRUE(fs::is_regular_file(drive_ / file)) << file;
        fs::remove_all(drive_ / "DATA1");
        fs::remove_all(drive_ / "OUT");
        fs::create_directories(drive_ / "DATA1");
    }
}

// --- Interoperation with gcab -----------------------------------------------------------

std::map<std::string, std::string> Contents(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        out[fs::relative(entry.path(), root).string()] = entry.is_regular_file() ? ReadFile(entry.path()) : "dir";
    return out;
}

TEST_F(Cabarc, CabinetsOfGcabUnpackAndOursUnpackWithGcab) {
    MakeTree(program_, {{"src/a.txt", "alpha"}, {"src/sub/deeper/b.bin", std::string(70000, 'b')},
                        {"src/sub/c.txt", "gamma"}});
    const auto expected = Contents(program_ / "src");

    // gcab's cabinet (names with '/') unpacked by ours.
    ASSERT_EQ(RunProcess("/usr/bin/gcab", {"-c", "-z", (backups_ / "gcab.cab").string(), "a.txt", "sub"},
                         program_ / "src").status, 0);
    ProcessResult ours = Run(drive_.path(), {"-p", "-o", "x", "C:\\BACKUP\\gcab.cab", "*", "C:\\FROMGCAB\\"});
    ASSERT_EQ(ours.status, 0) << ours.err;
    EXPECT_EQ(Contents(drive_ / "FROMGCAB"), expected);

    // Ours unpacked by gcab, with an empty directory, which it makes an empty file.
    fs::create_directories(program_ / "src/empty");
    ASSERT_EQ(Run(program_ / "src", {"-r", "-p", "n", "C:\\BACKUP\\ours.cab", "*"}).status, 0);
    fs::create_directories(drive_ / "FROMOURS");
    ProcessResult theirs =
        RunProcess("/usr/bin/gcab", {"-x", "-C", (drive_ / "FROMOURS").string(), (backups_ / "ours.cab").string()},
                   drive_.path());
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    auto withEmpty = expected;
    withEmpty["empty"] = "";
    EXPECT_EQ(Contents(drive_ / "FROMOURS"), withEmpty);
}

// --- Hostile and damaged cabinets ---------------------------------------------------------

struct RawEntry {
    std::string name;
    std::string data;
    std::uint32_t attributes = 0x20;
};

void WriteCabinet(const fs::path& path, const std::vector<RawEntry>& entries) {
    GCabCabinet* cabinet = gcab_cabinet_new();
    GCabFolder* folder = gcab_folder_new(GCAB_COMPRESSION_MSZIP);
    for (const RawEntry& e : entries) {
        GBytes* bytes = g_bytes_new(e.data.data(), e.data.size());
        GCabFile* file = gcab_file_new_with_bytes(e.name.c_str(), bytes);
        gcab_file_set_attributes(file, e.attributes);
        GDateTime* time = g_date_time_new_utc(2010, 1, 1, 0, 0, 0);
        gcab_file_set_date_time(file, time);
        g_date_time_unref(time);
        ASSERT_TRUE(gcab_folder_add_file(folder, file, FALSE, nullptr, nullptr)) << e.name;
        g_object_unref(file);
        g_bytes_unref(bytes);
    }
    ASSERT_TRUE(gcab_cabinet_add_folder(cabinet, folder, nullptr));
    GFile* target = g_file_new_for_path(path.c_str());
    GFileOutputStream* out = g_file_replace(target, nullptr, FALSE, G_FILE_CREATE_NONE, nullptr, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(gcab_cabinet_write_simple(cabinet, G_OUTPUT_STREAM(out), nullptr, nullptr, nullptr, nullptr));
    g_output_stream_close(G_OUTPUT_STREAM(out), nullptr, nullptr);
    g_object_unref(out);
    g_object_unref(target);
    g_object_unref(folder);
    g_object_unref(cabinet);
}

// Each row holds one hostile entry beside a good one. Nothing may change
// outside the destination; the hostile entry is named on standard error
// with its reason and the run fails; the good entry is still written.
// (A NUL inside a name cannot be stored: names are NUL-terminated.)
TEST_F(Cabarc, HostileNamesAreRefusedAndNothingIsWrittenOutsideTheDestination) {
    struct Case {
        const char* name;
        std::string entry;
        std::uint32_t attributes;
        const char* reason;
    };
    const Case cases[] = {
        {"dot-dot", "..\\..\\evil", 0x20, "'..'"},
        {"dot-dot inside", "a/../../evil", 0x20, "'..'"},
        {"absolute, slash", "/abs/evil", 0x20, "absolute"},
        {"absolute, backslash", "\\abs\\evil", 0x20, "absolute"},
        {"drive", "C:\\evil", 0x20, "drive"},
        {"stream or drive-relative", "evil:stream", 0x20, "':'"},
        {"not UTF-8 though marked so", "\xff\xfe", 0xA0, "UTF-8"},
        {"directory entry with data", "dir", 0x10, "directory entry with data"},
        {"through a planted link to a directory", "link\\evil", 0x20, "cannot write (error 5)"},
        {"onto a planted link to a file", "filelink", 0x20, "cannot write (error 5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir top;
        const fs::path dest = top / "work/dest", outside = top / "outside";
        fs::create_directories(dest);
        WriteFile(outside / "victim", "untouched");
        fs::create_directory_symlink(outside, dest / "link");
        fs::create_symlink(outside / "victim", dest / "filelink");
        WriteCabinet(top / "hostile.cab",
                     {{c.entry, c.attributes & 0x10 ? "data" : "evil", c.attributes}, {"good.txt", "good"}});
        const TreeSnapshot before = SnapshotTree(top.path());

        ProcessResult r = RunProcess(CABARC_EXE, {"-p", "-o", "x", "../hostile.cab", "*", "dest/"}, top / "work");
        EXPECT_EQ(r.status, 1);
        std::string stored = c.entry;  // libgcab stores '/' as '\'
        std::replace(stored.begin(), stored.end(), '/', '\\');
        EXPECT_THAT(r.err, HasSubstr(cabarc::PrintableName(stored)));
        EXPECT_THAT(r.err, HasSubstr(c.reason));
        EXPECT_EQ(ChangesOutside(before, SnapshotTree(top.path()), {"work/dest"}), std::vector<std::string>{});
        EXPECT_EQ(ReadFile(outside / "victim"), "untouched");
        EXPECT_EQ(ReadFile(dest / "good.txt"), "good");
    }
}

// Link entries (attribute 0x400, the target as data) are made as links
// with their target verbatim and never written through; a malformed one is
// refused and named, and the good entry beside it is still written.
TEST_F(Cabarc, LinkEntriesAreMadeAsLinksAndNeverWrittenThrough) {
    struct Case {
        const char* name;
        std::vector<RawEntry> entries;
        const char* reason;  // nullptr: every entry is good
    };
    const std::string tooLong(4096, 'x');
    const Case cases[] = {
        {"a link over a file and one where nothing is",
         {{"victimlink", "../../outside/victim", 0x420}, {"new\\deep", "/nowhere/at/all", 0x420}}, nullptr},
        {"a link, then a file through it", {{"out", "../../outside", 0x420}, {"out\\evil", "evil"}},
         "cannot write (error 5)"},
        {"a target of 4096 bytes", {{"long", tooLong, 0x420}}, "a link whose target is 4096 bytes long"},
        {"an empty target", {{"empty", "", 0x420}}, "a link whose target is 0 bytes long"},
        {"a target holding NUL", {{"nul", std::string("a\0b", 3), 0x420}}, "a link target holding NUL"},
        {"a link marked as a directory", {{"dirlink", "x", 0x410}}, "a link marked as a directory"},
        {"a link where a directory is", {{"keptdir", "elsewhere", 0x420}}, "cannot make the link (error 5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir top;
        const fs::path dest = top / "work/dest", outside = top / "outside";
        fs::create_directories(dest / "keptdir");
        WriteFile(outside / "victim", "untouched");
        WriteFile(dest / "victimlink", "a file the link replaces");
        std::vector<RawEntry> entries = c.entries;
        entries.push_back({"good.txt", "good"});
        WriteCabinet(top / "links.cab", entries);
        const TreeSnapshot before = SnapshotTree(top.path());

        ProcessResult r = RunProcess(CABARC_EXE, {"-p", "-o", "x", "../links.cab", "*", "dest/"}, top / "work");
        EXPECT_EQ(ChangesOutside(before, SnapshotTree(top.path()), {"work/dest"}), std::vector<std::string>{});
        EXPECT_EQ(ReadFile(outside / "victim"), "untouched");
        EXPECT_EQ(ReadFile(dest / "good.txt"), "good");
        if (c.reason) {
            EXPECT_EQ(r.status, 1);
            EXPECT_THAT(r.err, HasSubstr(c.reason));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fs::read_symlink(dest / "victimlink"), "../../outside/victim");
        EXPECT_EQ(fs::read_symlink(dest / "new/deep"), "/nowhere/at/all");
    }
}

std::uint32_t FileTableAt(const std::string& cabinet) {
    return static_cast<std::uint8_t>(cabinet[16]) | static_cast<std::uint8_t>(cabinet[17]) << 8;
}

TEST_F(Cabarc, NamesWithoutTheUtf8AttributeAreWindows1252) {
    WriteCabinet(backups_ / "cp.cab", {{"caf\xe9\\\x80.txt", "euro", 0x20}});
    // libgcab marks any non-ASCII name as UTF-8 when writing; unmark it.
    std::string bytes = ReadFile(backups_ / "cp.cab");
    bytes[FileTableAt(bytes) + 14] = 0x20;
    WriteFile(backups_ / "cp.cab", bytes);
    ProcessResult r = Run(drive_.path(), {"-p", "-o", "x", "C:\\BACKUP\\cp.cab", "*", "C:\\OUT\\"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(drive_ / "OUT/caf\xc3\xa9/\xe2\x82\xac.txt"), "euro");
}

std::string Patched(std::string bytes, std::size_t at, const std::string& with) {
    return bytes.replace(at, with.size(), with);
}

// Damage a cabinet in its header, its file table and its data: each is a
// message and status 1, never a crash or a hang (the run has 60 seconds).
TEST_F(Cabarc, DamagedCabinetsFailCleanly) {
    const std::string big(reinterpret_cast<const char*>(RandomBytes(200000, 3).data()), 200000);
    WriteCabinet(backups_ / "good.cab", {{"a.txt", "alpha"}, {"big.bin", big}});
    const std::string good = ReadFile(backups_ / "good.cab");
    ASSERT_GT(good.size(), 100000u);
    const auto u16 = [](std::uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
    const auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    const std::uint32_t filesAt = FileTableAt(good);
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty file", ""},
        {"not a cabinet", std::string(4096, 'x')},
        {"cut in the header", good.substr(0, 20)},
        {"cut in the file table", good.substr(0, filesAt + 20)},
        {"cut in the data", good.substr(0, good.size() / 2)},
        {"absurd file count", Patched(good, 28, u16(0xFFFF))},
        {"absurd folder count", Patched(good, 26, u16(0xFFFF))},
        {"declared size beyond the data", Patched(good, filesAt + 16 + 6, u32(0x7FFFFFFF))},  // big.bin's size
        {"garbage in the data", Patched(good, good.size() / 2, std::string(64, '\x55'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(backups_ / "bad.cab", c.bytes);
        fs::remove_all(drive_ / "OUT");
        ProcessResult r = Run(drive_.path(), {"-p", "-o", "x", "C:\\BACKUP\\bad.cab", "*", "C:\\OUT\\"});
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr("cabarc: "));
        if (fs::exists(drive_ / "OUT/big.bin")) {
            EXPECT_EQ(ReadFile(drive_ / "OUT/big.bin"), big) << "a file is either whole or reported";
        }
    }
}

// --- What a backup may and may not become -------------------------------------------------

unsigned ModeOf(const fs::path& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFFFFF;
}

// The archive's name may hold what another user planted there. The cabinet
// is built under a name of its own and renamed over it: a link there is
// replaced, never written through, and the cabinet, which holds whatever
// the packed files held, is readable by its owner only.
TEST_F(Cabarc, ACabinetReplacesWhatIsAtItsNameAndIsPrivate) {
    MakeTree(program_, {{"hts/a.txt", "alpha"}});
    const fs::path archive = backups_ / "hts.cab", victim = drive_ / "victim", created = drive_ / "created";
    WriteFile(victim, "untouched");
    struct Case {
        const char* name;
        std::optional<fs::path> link;     // planted at the archive's name
        std::optional<std::string> file;  // or a file there
    };
    const Case cases[] = {
        {"nothing there", std::nullopt, std::nullopt},
        {"a link to a file", victim, std::nullopt},
        {"a link to nothing", created, std::nullopt},
        {"an older cabinet", std::nullopt, "an older cabinet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(archive);
        if (c.link)
            fs::create_symlink(*c.link, archive);
        if (c.file)
            WriteFile(archive, *c.file);
        ProcessResult made = Run(program_, {"-r", "-p", "n", "C:\\BACKUP\\hts.cab", "hts\\*"});
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(ReadFile(victim), "untouched");
        EXPECT_FALSE(fs::exists(fs::symlink_status(created)));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(archive)));
        EXPECT_EQ(ModeOf(archive), 0600u);
        EXPECT_EQ(std::distance(fs::directory_iterator(backups_), fs::directory_iterator()), 1)
            << "no temporary file is left beside it";
        fs::remove_all(drive_ / "OUT");
        ProcessResult unpacked = Run(drive_.path(), {"-p", "-o", "x", "C:\\BACKUP\\hts.cab", "*", "C:\\OUT\\"});
        ASSERT_EQ(unpacked.status, 0) << unpacked.err;
        EXPECT_EQ(ReadFile(drive_ / "OUT/hts/a.txt"), "alpha");
    }
}

// A private file stays private through its backup: each file comes back
// with the permission bits it was packed with (set-id bits dropped), also
// over a file that was there. A cabinet without them (gcab's) gives 0644
// and 0755, and gcab still reads ours.
TEST_F(Cabarc, FilesComeBackWithThePermissionBitsTheyWerePackedWith) {
    struct Case {
        const char* name;
        unsigned packed, unpacked;
    };
    const Case cases[] = {
        {"key.pem", 0600, 0600},  {"group.conf", 0640, 0640}, {"tool", 0700, 0700},   {"odd", 0751, 0751},
        {"plain.txt", 0644, 0644}, {"run.sh", 0755, 0755},    {"setuid", 04755, 0755}, {"readonly", 0444, 0444},
        {"none", 0000, 0000},
    };
    for (const Case& c : cases) {
        WriteFile(program_ / "tree" / c.name, c.name);
        ASSERT_EQ(chmod((program_ / "tree" / c.name).c_str(), c.packed), 0);
    }
    ProcessResult made = Run(program_, {"-r", "-p", "n", "C:\\BACKUP\\modes.cab", "tree\\*"});
    ASSERT_EQ(made.status, 0) << made.err;
    WriteFile(drive_ / "OUT/tree/key.pem", "an older key, world-readable");
    ASSERT_EQ(chmod((drive_ / "OUT/tree/key.pem").c_str(), 0644), 0);

    ProcessResult unpacked = Run(drive_.path(), {"-p", "-o", "x", "C:\\BACKUP\\modes.cab", "*", "C:\\OUT\\"});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ModeOf(drive_ / "OUT/tree" / c.name), c.unpacked);
        EXPECT_EQ(ReadFile(drive_ / "OUT/tree" / c.name), c.name);
    }

    fs::create_directories(drive_ / "GCAB");
    ProcessResult theirs = RunProcess("/usr/bin/gcab", {"-x", "-C", (drive_ / "GCAB").string(),
                                                        (backups_ / "modes.cab").string()}, drive_.path());
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    EXPECT_EQ(ReadFile(drive_ / "GCAB/tree/key.pem"), "key.pem");
    WriteCabinet(backups_ / "plain.cab", {{"plain.txt", "p"}, {"tool", "t", 0x60}});
    ProcessResult plain = Run(drive_.path(), {"-p", "-o", "x", "C:\\BACKUP\\plain.cab", "*", "C:\\PLAIN\\"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(ModeOf(drive_ / "PLAIN/plain.txt"), 0644u);
    EXPECT_EQ(ModeOf(drive_ / "PLAIN/tool"), 0755u);
}

// The swap another user can make while a backup walks their directory.
struct Swap {
    static inline fs::path directory, target;
    static inline bool done = false;
    static void Before(std::string_view name) {
        if (done || fs::path(name).filename() != directory.filename())
            return;
        done = true;
        fs::rename(directory, directory.string() + ".moved");
        fs::create_directory_symlink(target, directory);
    }
    static DIR* Opendir(const char* path) {
        Before(path);
        return platform::DefaultSyscalls().opendir(path);
    }
    static int Openat(int dirFd, const char* name, int flags, mode_t mode) {
        Before(name);
        return platform::DefaultSyscalls().openat(dirFd, name, flags, mode);
    }
};

// A directory of the tree swapped for a link to a root-only directory
// between the walk's look at it and its listing: the walk goes on by
// descriptor and meets the link, never what it leads to.
TEST_F(Cabarc, ADirectorySwappedForALinkDuringTheWalkIsNeverFollowed) {
    MakeTree(data_, {{"editor/sub/page.html", "page"}, {"editor/top.txt", "top"}});
    WriteFile(drive_ / "root-only/shadow", "ROOT-ONLY SECRET");
    Swap::directory = data_ / "editor/sub";
    Swap::target = drive_ / "root-only";
    Swap::done = false;
    std::string message;
    bool made = false;
    {
        SyscallsRestored restored;
        platform::Sys().opendir = Swap::Opendir;
        platform::Sys().openat = Swap::Openat;
        const std::vector<std::string> patterns = {"editor\\*"};
        made = cabarc::CreateCabinet(data_.string(), patterns, (backups_ / "editor.cab").string(), true, &message);
    }
    ASSERT_TRUE(Swap::done);
    EXPECT_FALSE(made);
    EXPECT_THAT(message, HasSubstr("sub"));
    if (made) {
        std::vector<std::string> messages;
        EXPECT_TRUE(cabarc::ExtractCabinet((backups_ / "editor.cab").string(), drive_.str(),
                                           (drive_ / "OUT/").string(), &messages));
        EXPECT_FALSE(fs::exists(drive_ / "OUT/editor/sub/shadow")) << "the root-only file was packed";
    }
}

// What the entries declare is held against the destination's free space
// before anything is written: a cabinet of a few kilobytes that declares
// more fails whole; one that fits is unpacked.
TEST_F(Cabarc, ACabinetThatDeclaresMoreThanTheFreeSpaceWritesNothing) {
    WriteCabinet(backups_ / "bomb.cab", {{"a.txt", "alpha"}, {"zeros.bin", std::string(16 << 20, '\0')}});
    ASSERT_LT(fs::file_size(backups_ / "bomb.cab"), 64u << 10);
    struct Case {
        const char* name;
        std::uint64_t freeBytes;
        bool unpacked;
    };
    const Case cases[] = {
        {"a few bytes short", (16u << 20) + 4, false},
        {"room for it", 64u << 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(drive_ / "OUT");
        std::vector<std::string> messages;
        bool ok = false;
        {
            SyscallsRestored restored;
            SmallDisk::freeBytes = c.freeBytes;
            platform::Sys().statvfs = SmallDisk::Statvfs;
            ok = cabarc::ExtractCabinet((backups_ / "bomb.cab").string(), drive_.str(), (drive_ / "OUT/").string(),
                                        &messages);
        }
        EXPECT_EQ(ok, c.unpacked);
        EXPECT_EQ(fs::exists(drive_ / "OUT/a.txt"), c.unpacked);
        if (c.unpacked) {
            EXPECT_EQ(fs::file_size(drive_ / "OUT/zeros.bin"), 16u << 20);
        } else {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_THAT(messages[0], HasSubstr("need 16777221 bytes"));
            EXPECT_FALSE(fs::exists(drive_ / "OUT/zeros.bin"));
        }
    }
}

// --- Command lines ---------------------------------------------------------------------

TEST_F(Cabarc, CommandLinesItDoesNotKnowOrCannotDoFailWithAMessage) {
    MakeTree(program_, {{"hts/a.txt", "a"}});
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"nothing", {}, 2, "usage"},
        {"unknown option", {"-z", "n", "x.cab", "hts\\*"}, 2, "usage"},
        {"unknown command", {"-p", "l", "x.cab"}, 2, "usage"},
        {"create without -p", {"-r", "n", "x.cab", "hts\\*"}, 2, "usage"},
        {"create without a pattern", {"-r", "-p", "n", "x.cab"}, 2, "usage"},
        {"extract without -o", {"-p", "x", "x.cab"}, 2, "usage"},
        {"extract of some files", {"-p", "-o", "x", "x.cab", "*.txt"}, 2, "usage"},
        {"absolute pattern", {"-r", "-p", "n", "x.cab", "C:\\MIRAL\\*"}, 1, "drive"},
        {"rooted pattern", {"-r", "-p", "n", "x.cab", "\\hts\\*"}, 1, "absolute"},
        {"dot-dot pattern", {"-r", "-p", "n", "x.cab", "hts\\..\\..\\*"}, 1, "'..'"},
        {"wildcard before the last component", {"-r", "-p", "n", "x.cab", "h*\\a.txt"}, 1, "wildcards"},
        {"missing directory", {"-r", "-p", "n", "x.cab", "nothere\\*"}, 1, "missing"},
        {"missing archive", {"-p", "-o", "x", "nothere.cab"}, 1, "cannot read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult r = Run(program_, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_THAT(r.err, HasSubstr(c.says));
        EXPECT_FALSE(fs::exists(program_ / "x.cab"));
    }
}

}  // namespace
