// libFuzzer target over the readers of the patch record file (PATCH.INI)
// above the ini layer, as a hostile installation state would feed them:
// the label walk, the backup checks, the installed-file check, the
// recorded backup names, the revert's restore and the purge. The input's
// first line is the label reverted to; the rest is the record file.
//
// Each input runs in a fresh program directory three levels below a
// sandbox whose other files must come out as they went in: a record that
// leads a reader outside the program directory traps.
//
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DUPVELOR_FUZZ=ON -DUPVELOR_SANITIZE=ON \
//       -DUPVELOR_TESTS=OFF -DUPVELOR_BENCH=OFF
//   cmake --build build-fuzz --target fuzz_patch_record_fuzz
//   build-fuzz/fuzz_patch_record_fuzz -max_total_time=180 -max_len=2048 -close_fd_mask=2 CORPUS
//
// (-close_fd_mask=2: without a package, the fixes-list lookups tell so in
// a message line on standard error for every entry.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "fuzz/scratch_dir.h"
#include "platform/files.h"
#include "records/patch_record.h"
#include "revert/restore_files.h"
#include "state/installer_state.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Sandbox() {
    static const fs::path root = fs::path(ScratchDir()) / ("upvelor-fuzz-record-" + std::to_string(getpid()));
    return root;
}
fs::path Program() { return Sandbox() / "a" / "b" / "PROG"; }

void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The sandbox outside the program directory: every path with its content.
std::string Outside() {
    std::string listing;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(Sandbox(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path() == Program()) {
            it.disable_recursion_pending();
            continue;
        }
        listing += it->path().string() + "\n";
        if (it->is_regular_file())
            listing += Read(it->path()) + "\n";
    }
    return listing;
}

void FreshProgramDirectory() {
    std::error_code ec;
    fs::remove_all(Program(), ec);
    Write(Program() / "vvelor.dll", "installed");
    Write(Program() / "sub" / "data.dll", "product data");
    Write(Program() / "Rel" / "vvelor0001.IIB", "kept");
    Write(Program() / "Rel" / "notes.txt", "not a backup");
    fs::create_directories(Program() / "Installed");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Write(Sandbox() / "secret.txt", "root only");
    Write(Sandbox() / "a" / "outside.txt", "someone else's");
    Write(Sandbox() / "a" / "b" / "beside.txt", "beside the program directory");
    FreshProgramDirectory();
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(Sandbox(), ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    if (newline == std::string::npos)
        return 0;
    static const std::string before = Outside();
    FreshProgramDirectory();
    Write(Program() / "PATCH.INI", input.substr(newline + 1));
    if (!platform::SetCurrentDirectory(Program().string()))
        std::abort();

    ResetInstallerState();
    gState.gpStrings.assign(STRR_COUNT, "");
    gState.gpStrings[STRR_STRINGS_FILE] = "vstrings.dll";
    gState.programDir = Program().string();
    gState.patchRecordName = "PATCH.INI";
    gState.packageKind = 2;
    gState.mode = 2;
    gState.installedRelease = "Installed|now";
    const std::string label = input.substr(0, newline);

    int labels = 0;
    VisitRecordedFixLabels(
        [&labels](const std::string&) {
            ++labels;
            return false;
        },
        true);
    (void)VerifyFixChecksums(label);
    {
        platform::File report =
            platform::File::Open((Program() / "report.txt").string(), platform::OpenMode::CreateTruncate);
        (void)CheckInstalledFiles(label, report);
    }
    for (const auto& [file, backup] : RecordedBackupNames(label))
        if (file.empty() || backup.empty())
            __builtin_trap();
    (void)RestoreFiles(label);
    RemoveFixBackups();

    if (Outside() != before)
        __builtin_trap();  // something outside the program directory was written or removed
    return 0;
}
