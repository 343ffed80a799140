// libFuzzer target over the two text formats read from the installation:
// the registry file and ini files (private profiles). The first input byte
// chooses the format; the rest is the file, written to a temporary file
// and read through the same calls the installer makes. For ini files with
// bit 1 set, the input after the file's first NUL is a list of changes
// (the first 16 are made), made once through one ProfileEditor committed
// at the end and once through the one-call functions: both files must
// come out the same (the editor keeps its indexes across the changes; the
// functions start afresh each time).
//
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DUPVELOR_FUZZ=ON -DUPVELOR_SANITIZE=ON \
//       -DUPVELOR_TESTS=OFF -DUPVELOR_BENCH=OFF
//   cmake --build build-fuzz --target fuzz_config_files_fuzz
//   build-fuzz/fuzz_config_files_fuzz -max_total_time=600 -max_len=4096
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "fuzz/scratch_dir.h"
#include "platform/profile.h"
#include "platform/registry.h"

namespace {

constexpr std::size_t kMaxChanges = 16;  // per input

std::string WriteInput(const std::uint8_t* data, std::size_t size) {
    static std::string path = ScratchDir() + "/upvelor-fuzz-" + std::to_string(getpid()) + ".txt";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    return path;
}

void WalkRegistry(const platform::RegKey& key, int depth) {
    std::uint32_t subKeys = 0, longestName = 0, longestValue = 0;
    if (platform::RegQueryInfoKey(key, &subKeys, &longestName, &longestValue) != 0 || depth > 8)
        return;
    std::string value;
    std::uint32_t capacity = 260;
    platform::RegQueryString(key, "Path", &value, &capacity);
    capacity = 3;
    platform::RegQueryString(key, "", &value, &capacity);
    std::string name;
    for (std::uint32_t i = 0; i < 64 && platform::RegEnumKey(key, i, &name) == 0; ++i) {
        platform::RegKey child;
        if (platform::RegOpenSubKey(key, name, &child) == 0)
            WalkRegistry(child, depth + 1);
    }
}

void ReadProfile(const std::string& path) {
    char buffer[300];
    for (std::uint32_t size : {0u, 1u, 2u, 17u, 300u}) {
        platform::GetPrivateProfileString(std::nullopt, std::nullopt, "def", buffer, size, path);
        platform::GetPrivateProfileString("Velor", std::nullopt, "def", buffer, size, path);
        platform::GetPrivateProfileString("Velor", "Directory", "def", buffer, size, path);
        platform::GetPrivateProfileSection("HOTFIXES", buffer, size, path);
    }
}

std::string ReadBack(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The same changes through an editor and through the one-call functions.
void CompareEditorWithFunctions(const std::uint8_t* data, std::size_t size) {
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
    const std::size_t fileSize = nul ? static_cast<std::size_t>(nul - data) : size;
    static const std::string a = ScratchDir() + "/upvelor-fuzz-a-" + std::to_string(getpid()) + ".ini";
    static const std::string b = ScratchDir() + "/upvelor-fuzz-b-" + std::to_string(getpid()) + ".ini";
    for (const std::string* path : {&a, &b}) {
        std::ofstream out(*path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(fileSize));
    }
    static const char* const sections[] = {"Velor", "HOTFIXES", "\"Rel 1|Jan\"", "velor", " Velor "};
    static const char* const keys[] = {"Label001", "File001", "Directory", "file001", "CFP_LP_PREV"};
    static const char* const values[] = {"\"Rel 1|Jan\"", "a.dll", "", "0x1a2b", "  spaced  "};
    platform::ProfileEditor editor(a);
    bool refused = false;
    const std::uint8_t* op = nul ? nul + 1 : data + size;
    // Each change rewrites and rereads a file: past a few, an input only
    // gets slower, not deeper, so the rest of a long list is left out.
    const std::uint8_t* end = data + std::min<std::size_t>(size, (op - data) + 3 * kMaxChanges);
    for (; op + 3 <= end; op += 3) {
        const char* section = sections[op[1] % 5];
        const char* key = keys[op[2] % 5];
        const char* value = values[(op[1] / 5 + op[2] / 5) % 5];
        bool ok1 = true, ok2 = true;
        switch (op[0] % 4) {
        case 0:
            ok1 = editor.Write(section, key, value);
            ok2 = platform::WritePrivateProfileString(section, key, value, b);
            break;
        case 1:
            ok1 = editor.Write(section, key, std::nullopt);
            ok2 = platform::WritePrivateProfileString(section, key, std::nullopt, b);
            break;
        case 2:
            ok1 = editor.Write(section, std::nullopt, std::nullopt);
            ok2 = platform::WritePrivateProfileString(section, std::nullopt, std::nullopt, b);
            break;
        case 3: {
            std::string pairs = std::string(key) + "=" + value + '\0' + "File002=b.dll" + '\0';
            ok1 = editor.WriteSection(section, pairs);
            ok2 = platform::WritePrivateProfileSection(section, pairs, b);
            break;
        }
        }
        if (ok1 != ok2)
            std::abort();
        refused = refused || !ok1;
        // Reads see the changes made so far in both.
        if (editor.Get(section, key, "DEFAULT") != platform::GetProfileString(section, key, "DEFAULT", b))
            std::abort();
    }
    if (!editor.Commit() && !refused)
        std::abort();
    if (!refused && ReadBack(a) != ReadBack(b))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::string path = WriteInput(data + 1, size - 1);
    if (data[0] & 1) {
        setenv("UPVELOR_REGISTRY", path.c_str(), 1);
        platform::RegKey root;
        if (platform::RegOpenKey("", &root) == 0)
            WalkRegistry(root, 0);
        platform::RegistryFileProblem();
    } else if (data[0] & 2) {
        CompareEditorWithFunctions(data + 1, size - 1);
    } else {
        ReadProfile(path);
    }
    return 0;
}
