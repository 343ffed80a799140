// The folders form layers that point one way, from the bottom:
//   base (byte and text helpers) < platform < package (formats: take
//   arguments, return codes, never log) < state < log < fileops (the shared
//   file operations and logged package access of the engine) < records,
//   components < upgrade, revert < identify (which may take a hotfix out
//   before an upgrade) < ui < startup.
// A folder includes its own headers and those of the layers below it; the
// tools include only what they need to stand alone. Only platform/ (and
// tests, benchmarks and fuzz targets) include headers of the operating
// system; elsewhere an angle-bracket include is the C++ library or one of
// the libraries named for that folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Folders = std::set<std::string>;

struct Rules {
    std::map<std::string, Folders> mayInclude;         // folder -> folders of headers it may include
    std::map<std::string, Folders> mayUseLibraries;     // folder -> non-standard <headers> it may include
    Folders unrestricted;                                // folders not checked at all
    Folders showThroughTheView;                          // engine folders: no wizard controls, no boxes of their own
};

Rules ProjectRules() {
    const std::vector<std::vector<std::string>> layers = {
        {"base"},    {"platform"}, {"package"},           {"state"},           {"log"},
        {"fileops"}, {"store"}, {"records", "components"}, {"upgrade", "revert"}, {"identify"}, {"ui"}, {"startup"},
    };
    Rules rules;
    Folders below;
    for (const auto& layer : layers) {
        Folders allowed = below;
        allowed.insert(layer.begin(), layer.end());
        for (const std::string& folder : layer)
            rules.mayInclude[folder] = allowed;
        below = allowed;
    }
    rules.mayInclude["tools/mkfix"] = {"base", "platform", "package", "tools/mkfix", "tools/cabarc"};
    rules.mayInclude["tools/cabarc"] = {"base", "platform", "package", "tools/cabarc"};
    rules.mayInclude["tools/UpdateVersion"] = {"base", "platform", "tools/UpdateVersion"};
    rules.mayUseLibraries["platform"] = {"*"};
    rules.mayUseLibraries["package"] = {"isa-l/crc.h", "zstd.h"};
    rules.mayUseLibraries["components"] = {"minizip/unzip.h"};
    rules.mayUseLibraries["tools/mkfix"] = {"nlohmann/json.hpp", "StormLib.h", "zlib.h", "minizip/zip.h", "zstd.h"};
    rules.mayUseLibraries["tools/cabarc"] = {"libgcab.h"};
    rules.unrestricted = {"tests", "bench", "fuzz"};  // and build directories
    // The engine shows what it does through the run's view (state/run_view.h),
    // which the wizard, a run without a window and tests each answer.
    rules.showThroughTheView = {"log", "fileops", "store", "records", "components", "upgrade", "revert", "identify"};
    return rules;
}

// Headers of the C++ standard library (C++20), the only angle-bracket
// includes a folder needs without a reason.
const Folders& StandardHeaders() {
    static const Folders headers = {
        "algorithm", "any", "array", "atomic", "bit", "bitset", "cassert", "cctype", "cerrno", "cfloat",
        "charconv", "chrono", "cinttypes", "climits", "clocale", "cmath", "compare", "concepts", "condition_variable",
        "cstdarg", "cstddef", "cstdint", "cstdio", "cstdlib", "cstring", "ctime", "cwchar", "cwctype", "deque",
        "exception", "filesystem", "format", "forward_list", "fstream", "functional", "initializer_list", "iomanip",
        "ios", "iosfwd", "iostream", "istream", "iterator", "limits", "list", "locale", "map", "memory",
        "memory_resource", "mutex", "new", "numbers", "numeric", "optional", "ostream", "queue", "random", "ranges",
        "ratio", "regex", "set", "source_location", "span", "sstream", "stack", "stdexcept", "streambuf", "string",
        "string_view", "system_error", "thread", "tuple", "type_traits", "typeindex", "typeinfo", "unordered_map",
        "unordered_set", "utility", "variant", "vector", "version",
    };
    return headers;
}

// The folder a path belongs to: its first component, or the first two
// under tools/.
std::string FolderOf(const std::string& relative) {
    std::size_t slash = relative.find('/');
    if (slash == std::string::npos)
        return "";
    std::string first = relative.substr(0, slash);
    if (first != "tools")
        return first;
    std::size_t second = relative.find('/', slash + 1);
    return second == std::string::npos ? first : relative.substr(0, second);
}

// What an engine line may not say: a control of the wizard, or a call that
// draws or asks by itself.
std::optional<std::string> WizardControlNamed(const std::string& line) {
    static const std::regex control(
        R"(\b(IDC_[A-Z_]+|(platform::)?(MessageBox|GetDlgItem|SetDlgItemText|ShowWindow|EnableWindow|SetWindowText)\s*\())");
    std::smatch m;
    if (!std::regex_search(line, m, control))
        return std::nullopt;
    std::string name = m[1];
    if (!name.empty() && name.back() == '(')
        name.pop_back();
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    return name;
}

// "file: reason" for every include that breaks the rules.
std::vector<std::string> LayeringViolations(const fs::path& root, const Rules& rules) {
    static const std::regex include(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    std::vector<std::string> violations;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), root).generic_string();
        if (it->is_directory()) {
            if (rules.unrestricted.count(relative) || relative.starts_with(".") || relative.starts_with("build"))
                it.disable_recursion_pending();
            continue;
        }
        const std::string ext = it->path().extension().string();
        if (ext != ".cpp" && ext != ".h")
            continue;
        const std::string folder = FolderOf(relative);
        const auto allowed = rules.mayInclude.find(folder);
        if (allowed == rules.mayInclude.end()) {
            violations.push_back(relative + ": its folder has no place in the layers");
            continue;
        }
        const Folders& libraries = rules.mayUseLibraries.count(folder) ? rules.mayUseLibraries.at(folder) : Folders{};
        std::ifstream in(it->path());
        std::string line;
        const bool throughTheView = rules.showThroughTheView.count(folder) != 0;
        for (int number = 1; std::getline(in, line); ++number) {
            const std::string where = relative + ":" + std::to_string(number) + ": ";
            if (throughTheView)
                if (std::optional<std::string> named = WizardControlNamed(line))
                    violations.push_back(where + folder + " may not name the wizard's " + *named +
                                         ": it shows through the view");
            std::smatch m;
            if (!std::regex_search(line, m, include))
                continue;
            const std::string header = m[2];
            if (m[1] == "\"") {
                const std::string target = FolderOf(header);
                if (!allowed->second.count(target))
                    violations.push_back(where + folder + " may not include " + header);
            } else if (!StandardHeaders().count(header) && !libraries.count(header) && !libraries.count("*")) {
                violations.push_back(where + folder + " may not include the system or library header <" + header +
                                     ">");
            }
        }
    }
    std::sort(violations.begin(), violations.end());
    return violations;
}

TEST(Layering, EveryIncludePointsDownAndOnlyPlatformSeesTheSystem) {
    std::vector<std::string> violations = LayeringViolations(UPVELOR_SOURCE_DIR, ProjectRules());
    std::string all;
    for (const std::string& v : violations)
        all += v + "\n";
    EXPECT_TRUE(violations.empty()) << all;
}

TEST(Layering, FindsUpwardAndSystemIncludesInATree) {
    using testing_support::WriteFile;
    struct Case {
        const char* name;
        const char* file;
        const char* text;
        const char* expected;  // nullptr: nothing to find
    } cases[] = {
        {"downward include", "log/a.cpp", "#include \"state/s.h\"\n#include <string>\n", nullptr},
        {"upward include", "package/b.cpp", "#include \"log/upgrade_log.h\"\n",
         "package/b.cpp:1: package may not include log/upgrade_log.h"},
        {"peer in its layer", "records/c.cpp", "#include \"components/x.h\"\n", nullptr},
        {"system header outside platform", "fileops/d.cpp", "  # include <unistd.h>\n",
         "fileops/d.cpp:1: fileops may not include the system or library header <unistd.h>"},
        {"system header in platform", "platform/e.cpp", "#include <unistd.h>\n", nullptr},
        {"tool reaching into the core", "tools/mkfix/f.cpp", "\n#include \"fileops/utils.h\"\n",
         "tools/mkfix/f.cpp:2: tools/mkfix may not include fileops/utils.h"},
        {"unknown folder", "misc/g.cpp", "", "misc/g.cpp: its folder has no place in the layers"},
        {"tests are free", "tests/h.cpp", "#include \"startup/entry.h\"\n#include <sys/wait.h>\n", nullptr},
        {"engine naming a control", "upgrade/i.cpp", "    SetWizardText(IDC_FILE_LABEL, name);\n",
         "upgrade/i.cpp:1: upgrade may not name the wizard's IDC_FILE_LABEL: it shows through the view"},
        {"engine with a box of its own", "records/j.cpp", "\n\n  platform::MessageBox(nullptr, t, c, 0);\n",
         "records/j.cpp:3: records may not name the wizard's platform::MessageBox: it shows through the view"},
        {"engine asking the view", "revert/k.cpp", "View().Ask(text, caption, platform::MB_OK);\n", nullptr},
        {"the wizard itself", "ui/l.cpp", "ShowWindow(Item(dialog, IDC_STATUS), SW_SHOW);\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir tree;
        WriteFile(tree / c.file, c.text);
        std::vector<std::string> found = LayeringViolations(tree.path(), ProjectRules());
        if (c.expected)
            EXPECT_EQ(found, std::vector<std::string>{c.expected});
        else
            EXPECT_TRUE(found.empty()) << found.front();
    }
}

}  // namespace
