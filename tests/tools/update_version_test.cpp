// The carried release-string tool, run as the installer runs it, over
// release-strings libraries written by mkfix pe; and the mkfix pe command.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/version.h"
#include "tests/support/run_process.h"
#include "tests/support/test_support.h"
#include "tools/mkfix/pe_writer.h"

using namespace testing_support;

namespace {

const std::string kBase = "Release 11.0.1FP9|June 03, 2024";
const std::string kNew = "Release 11.0.1FP9 HF17|December 18, 2024";

std::vector<std::uint8_t> Library(std::optional<std::string> release) {
    mkfix::VersionDllSpec layout;
    layout.fileVersion = {9, 0, 1, 12};
    layout.productVersion = {9, 0, 1, 0};
    layout.strings = {{"CompanyName", "Corvan"}};
    layout.release = std::move(release);
    std::string error;
    std::vector<std::uint8_t> dll = mkfix::WriteVersionDll(layout, &error);
    EXPECT_FALSE(dll.empty()) << error;
    return dll;
}

// Query reads a string value as a Windows reader would: size the block, fetch it, then look it up
// in the 040904b0 string table. Any failing step, including a size of 0 for a file with no version
// resource, gives nullopt.
std::optional<std::string> Query(const fs::path& file, const std::string& name) {
    const std::uint32_t size = platform::GetFileVersionInfoSize(file.string());
    if (size == 0)
        return std::nullopt;
    std::vector<std::uint8_t> block(size);
    const void* value = nullptr;
    std::uint32_t length = 0;
    if (!platform::GetFileVersionInfo(file.string(), size, block.data()) ||
        !platform::VerQueryValue(block.data(), "\\StringFileInfo\\040904b0\\" + name, &value, &length))
        return std::nullopt;
    // The value is taken up to its first NUL byte, not by the returned length.
    return std::string(static_cast<const char*>(value));
}

class UpdateVersion : public ::testing::Test {
protected:
    ProcessResult Run(const std::vector<std::string>& args) {
        return RunProcess(UPDATEVERSION_EXE, args, work_.path(), {{"UPVELOR_DRIVE_C", drive_.str()}});
    }
    // In read mode the label word is ignored by these tests; what they check is the currver.txt
    // the run leaves in the directory.
    ProcessResult Read(const std::string& dir) { return Run({dir, "myversion", "read"}); }
    ProcessResult Write(const std::string& dir, const std::string& label) { return Run({dir, label, "write"}); }

    TempDir drive_, work_;
    // program_ is initialised from drive_, which works only because drive_ is declared before it.
    fs::path program_ = drive_ / "CORVAN" / "PROGRAM";
};

// The directory in every form the installer may pass it, and the library
// under any case.
TEST_F(UpdateVersion, WriteThenReadRoundTripsAndTheFileStaysReadable) {
    // The drive-path cases name C:\CORVAN\PROGRAM in lower and mixed case, and each file name uses
    // a different case. So the tool must find both the directory and the library without regard to
    // case.
    struct Case {
        const char* name;
        std::string dir;
        std::string file;
    } cases[] = {
        {"host path", program_.string(), "vstrings.dll"},
        {"host path with a trailing slash", program_.string() + "/", "VSTRINGS.DLL"},
        {"drive path", "C:\\corvan\\program", "VStrings.Dll"},
        {"trailing backslash", "C:\\CORVAN\\PROGRAM\\", "vstrings.dll"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty directory, so a library or currver.txt left by the
        // previous case, under another name case, cannot answer for this one.
        fs::remove_all(program_);
        const std::vector<std::uint8_t> original = Library(kBase);
        WriteBytes(program_ / c.file, original);

        ProcessResult r = Read(c.dir);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Exactly the label: the installer takes the file's bytes as it is.
        EXPECT_EQ(ReadFile(program_ / "currver.txt"), kBase);

        r = Write(c.dir, kNew);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(Read(c.dir).status, 0);
        EXPECT_EQ(ReadFile(program_ / "currver.txt"), kNew);

        // Only the value changed; the rest of the file reads as before.
        const std::string now = ReadFile(program_ / c.file);
        // The rewrite keeps the file's size. The new label goes into room the value already has,
        // and counting differing bytes only shows that something changed.
        ASSERT_EQ(now.size(), original.size());
        std::size_t changed = 0;
        for (std::size_t i = 0; i < now.size(); ++i)
            changed += static_cast<std::uint8_t>(now[i]) != original[i];
        EXPECT_GT(changed, 0u);
        // FileVersion and CompanyName read back as built, so the rest of the resource still parses
        // after the rewrite.
        EXPECT_EQ(Query(program_ / c.file, "FileVersion"), "9.0.1.12");
        EXPECT_EQ(Query(program_ / c.file, "CompanyName"), "Corvan");
        // ReleaseText holds the label followed by at least one space, the filler of the unused
        // room. Comparing kNew.size() + 1 characters checks the label and the start of that
        // filler.
        EXPECT_EQ(Query(program_ / c.file, "ReleaseText").value_or("").substr(0, kNew.size() + 1), kNew + " ");
        // Two entries means the tool leaves no temporary or backup file beside the library.
        EXPECT_EQ(std::distance(fs::directory_iterator(program_), fs::directory_iterator()), 2)
            << "only the library and currver.txt";
    }
}

// One library is rewritten with each label in turn, so every shorter label must read back without
// the tail of the longer one before it.
TEST_F(UpdateVersion, LabelsOfEveryLengthThatFits) {
    WriteBytes(program_ / "vstrings.dll", Library(kBase));
    // kReleaseTextRoom - 1 is the longest label accepted. The failure test shows a label of
    // kReleaseTextRoom characters (260) refused as having room for 259.
    for (const std::string& label : {std::string("a|b"), std::string(mkfix::kReleaseTextRoom - 1, 'x'), kBase,
                                     std::string("Reléase ünï|€ 2024"), std::string()}) {
        SCOPED_TRACE(label);
        ProcessResult r = Write(program_.string(), label);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(Read(program_.string()).status, 0);
        EXPECT_EQ(ReadFile(program_ / "currver.txt"), label);
    }
}

// Status 2 is a usage error and status 1 a failure on the files. A case with an answerDir first
// gets a stale currver.txt, which the failing run must delete so no old answer remains.
TEST_F(UpdateVersion, FailuresSayWhyAndLeaveNoAnswer) {
    fs::create_directories(program_);
    // The placeholder only creates the directory, which holds no vstrings.dll.
    WriteFile(drive_ / "empty" / "placeholder", "");
    WriteBytes(drive_ / "norelease" / "vstrings.dll", Library(std::nullopt));
    WriteFile(drive_ / "notpe" / "vstrings.dll", "not a PE file at all");
    WriteBytes(drive_ / "program" / "vstrings.dll", Library(kBase));
    // The expected texts carry Windows error numbers: 2 for a missing file, 3 for a missing path,
    // and 193 for a file that is not a valid executable image.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string errPart;
        fs::path answerDir;  // where a stale currver.txt must be gone; empty: none
    } cases[] = {
        {"no library", {(drive_ / "empty").string(), "myversion", "read"}, 1, "vstrings.dll: cannot read it (error 2)",
         drive_ / "empty"},
        {"no directory", {(drive_ / "gone").string(), "myversion", "read"}, 1, "cannot read it (error 3)", {}},
        {"no release text", {(drive_ / "norelease").string(), "myversion", "read"}, 1, "no ReleaseText value",
         drive_ / "norelease"},
        {"write without release text", {(drive_ / "norelease").string(), kNew, "write"}, 1, "no ReleaseText value",
         {}},
        {"not a PE file", {(drive_ / "notpe").string(), "myversion", "read"}, 1, "no readable version resource (error 193)",
         drive_ / "notpe"},
        {"label too long", {(drive_ / "program").string(), std::string(mkfix::kReleaseTextRoom, 'x'), "write"}, 1,
         "the label has 260 characters; the value has room for 259", {}},
        {"label not UTF-8", {(drive_ / "program").string(), "R\xFF|d", "write"}, 1, "not valid UTF-8", {}},
        {"unknown mode", {(drive_ / "program").string(), "myversion", "show"}, 2, "usage: UpdateVersion", {}},
        {"too few words", {(drive_ / "program").string(), "read"}, 2, "usage: UpdateVersion", {}},
        {"too many words", {(drive_ / "program").string(), "myversion", "read", "x"}, 2, "usage: UpdateVersion", {}},
    };
    // This snapshot is of the library that every refused write targets; it is compared once all
    // cases have run.
    const std::string before = ReadFile(drive_ / "program" / "vstrings.dll");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.answerDir.empty())
            WriteFile(c.answerDir / "currver.txt", "stale answer");
        ProcessResult r = Run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
        if (!c.answerDir.empty()) {
            EXPECT_FALSE(fs::exists(c.answerDir / "currver.txt"));
        }
    }
    EXPECT_EQ(ReadFile(drive_ / "program" / "vstrings.dll"), before) << "a refused write changed the library";
}

// An independent reader of version resources, when installed: the MinGW
// resource compiler decompiles the library before and after a rewrite.
TEST_F(UpdateVersion, TheMinGWResourceCompilerReadsTheRewrittenLibrary) {
    // command -v fails when windres is not on PATH, and the test is then skipped rather than
    // failed.
    if (std::system("command -v x86_64-w64-mingw32-windres >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no x86_64-w64-mingw32-windres (Debian: binutils-mingw-w64-x86-64)";
    WriteBytes(program_ / "vstrings.dll", Library(kBase));
    for (const std::string& label : {kBase, kNew}) {
        SCOPED_TRACE(label);
        ASSERT_EQ(Write(program_.string(), label).status, 0);
        // windres reads the library as a COFF input and prints its resources as resource-script
        // text on stdout. The path is single-quoted for the shell.
        ProcessResult r = RunProcess("/bin/sh",
                                     {"-c", "x86_64-w64-mingw32-windres -J coff -O rc -i '" +
                                                (program_ / "vstrings.dll").string() + "'"},
                                     work_.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("FILEVERSION 9, 0, 1, 12"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("VALUE \"FileVersion\", \"9.0.1.12\""), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("VALUE \"ReleaseText\", \"" + label + " "), std::string::npos) << r.out;
        // 0x409 with 1200 is US English with the UTF-16 code page (0x04b0), the pair behind the
        // 040904b0 table that Query reads.
        EXPECT_NE(r.out.find("VALUE \"Translation\", 0x409, 1200"), std::string::npos) << r.out;
    }
}

// Each bad command line exits with status 2 except an unwritable output, which exits with 1.
TEST(MkfixPe, CommandLine) {
    TempDir dir;
    const std::string out = (dir / "v.dll").string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string errPart;
    } cases[] = {
        {"no output", {"pe", "--file-version", "1.2.3.4", "--product-version", "1.2.3.4"}, 2, "no output"},
        {"no product version", {"pe", "--file-version", "1.2.3.4", "-o", out}, 2, "are required"},
        {"three numbers", {"pe", "--file-version", "1.2.3", "--product-version", "1.2.3.4", "-o", out}, 2,
         "1.2.3 is not four numbers"},
        {"number too large", {"pe", "--file-version", "1.2.3.65536", "--product-version", "1.2.3.4", "-o", out}, 2,
         "65536"},
        {"not a number", {"pe", "--file-version", "1.2.x.4", "--product-version", "1.2.3.4", "-o", out}, 2,
         "not four numbers"},
        {"release too long",
         {"pe", "--file-version", "1.2.3.4", "--product-version", "1.2.3.4", "--release", std::string(260, 'r'), "-o",
          out},
         2, "room for 259"},
        {"string without name", {"pe", "--file-version", "1.2.3.4", "--product-version", "1.2.3.4", "--string", "=x",
                                 "-o", out},
         2, "NAME=TEXT"},
        {"unknown option", {"pe", "--version", "1.2.3.4", "-o", out}, 2, "unknown argument --version"},
        {"value missing", {"pe", "--file-version"}, 2, "needs a value"},
        {"unwritable output", {"pe", "--file-version", "1.2.3.4", "--product-version", "1.2.3.4", "-o",
                               (dir / "none" / "v.dll").string()},
         1, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult r = RunProcess(MKFIX_EXE, c.args, dir.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
        // out must not exist after any refused command, so a failed run leaves no partial file.
        EXPECT_FALSE(fs::exists(out));
    }

    ProcessResult r = RunProcess(MKFIX_EXE,
                                 {"pe", "--file-version", "9.0.1.12", "--product-version", "9.0.01.0", "--release", kBase,
                                  "--string", "CompanyName=Corvan", "-o", out},
                                 dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    mkfix::VersionDllSpec layout;
    layout.fileVersion = {9, 0, 1, 12};
    layout.productVersion = {9, 0, 1, 0};
    layout.productVersionText = "9.0.01.0";  // the text as given
    layout.strings = {{"CompanyName", "Corvan"}};
    layout.release = kBase;
    const std::vector<std::uint8_t> expected = mkfix::WriteVersionDll(layout);
    EXPECT_EQ(ReadFile(out), std::string(expected.begin(), expected.end()));

    // With --no-translation and no --release, the file still reads but has no ReleaseText value.
    r = RunProcess(MKFIX_EXE, {"pe", "--file-version", "1.2.3.4", "--product-version", "5.6.7.8", "--no-translation",
                               "-o", out},
                   dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Query(out, "FileVersion"), "1.2.3.4");
    EXPECT_EQ(Query(out, "ProductVersion"), "5.6.7.8");
    EXPECT_EQ(Query(out, "ReleaseText"), std::nullopt);
    // Query only looks under StringFileInfo, so the block is fetched here to check that the
    // Translation entry is absent.
    std::vector<std::uint8_t> block(platform::GetFileVersionInfoSize(out));
    ASSERT_TRUE(platform::GetFileVersionInfo(out, static_cast<std::uint32_t>(block.size()), block.data()));
    const void* value = nullptr;
    std::uint32_t length = 0;
    EXPECT_FALSE(platform::VerQueryValue(block.data(), "\\VarFileInfo\\Translation", &value, &length));
}

}  // namespace
