// mkfix MANIFEST.json -o PACKAGE [--stub PATH]
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "tools/mkfix/mkfix.h"

namespace {

constexpr const char* kUsage =
    "usage: mkfix MANIFEST.json -o PACKAGE [--stub PATH]\n"
    "  Builds PACKAGE from the manifest and the release trees it names.\n"
    "  --stub PATH  installer stub to copy (default: upvelor beside mkfix)\n"
    "Exit status: 0 written, 1 I/O error, 2 bad usage or bad manifest.\n";

int Usage(const std::string& problem) {
    std::fprintf(stderr, "mkfix: %s\n%s", problem.c_str(), kUsage);
    return mkfix::kExitBadManifest;
}

// The stub is built beside mkfix, so a package can be made from the build
// directory without naming it.
std::string DefaultStub() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return "upvelor";
    return (self.parent_path() / "upvelor").string();
}

}  // namespace

int main(int argc, char** argv) {
    std::string manifest, out, stub;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "-o" || arg == "--stub") {
            if (i + 1 >= argc)
                return Usage(std::string(arg) + " needs a path");
            std::string& target = arg == "-o" ? out : stub;
            if (!target.empty())
                return Usage(std::string(arg) + " given twice");
            target = argv[++i];
            if (target.empty())
                return Usage(std::string(arg) + " needs a path");
        } else if (arg.size() > 1 && arg[0] == '-') {
            return Usage("unknown option " + std::string(arg));
        } else if (manifest.empty()) {
            manifest = arg;
        } else {
            return Usage("more than one manifest given");
        }
    }
    if (manifest.empty())
        return Usage("no manifest given");
    if (out.empty())
        return Usage("no output given (-o PACKAGE)");
    if (stub.empty())
        stub = DefaultStub();

    std::string message;
    int status = mkfix::BuildPackage(manifest, out, stub, &message);
    if (status != mkfix::kExitOk)
        std::fprintf(stderr, "mkfix: %s\n", message.c_str());
    return status;
}
