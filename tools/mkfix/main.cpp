// mkfix MANIFEST.json -o PACKAGE [--stub PATH] [--allow-dir DIR]...
// mkfix pe --file-version A.B.C.D --product-version A.B.C.D [...] -o FILE
// mkfix diff SRC_TREE DST_TREE -o DIFF
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tools/mkfix/mkfix.h"
#include "tools/mkfix/pe_writer.h"
#include "tools/mkfix/resource_writer.h"
#include "tools/mkfix/tree_diff.h"

namespace {

constexpr const char* kUsage =
    "usage: mkfix MANIFEST.json -o PACKAGE [--stub PATH] [--allow-dir DIR]...\n"
    "  Builds PACKAGE from the manifest and the release trees it names.\n"
    "  The manifest's paths must lie below its own directory;\n"
    "  --allow-dir DIR  lets them lie below DIR too (repeatable)\n"
    "  --stub PATH  installer stub to copy (default: upvelor beside mkfix, its\n"
    "               copy in stripped/ there when the build made one)\n"
    "  The carried tools not named by the manifest are taken from mkfix's own\n"
    "  directory (UpdateVersion; stripped/UpdateVersion when present).\n"
    "  Notes on the package (such as a patch stored whole) go to standard error.\n"
    "usage: mkfix pe --file-version A.B.C.D --product-version A.B.C.D\n"
    "                [--release LABEL] [--string NAME=TEXT]... [--no-translation] -o FILE\n"
    "  Writes a PE32+ DLL whose version resource holds these versions, the\n"
    "  strings FileVersion and ProductVersion, the further strings, and with\n"
    "  --release the value ReleaseText (rewritable in place by UpdateVersion).\n"
    "usage: mkfix diff SRC_TREE DST_TREE -o DIFF\n"
    "  Writes the tree diff (such as jvm_patch.diff) that turns SRC_TREE into\n"
    "  DST_TREE, after proving that it rebuilds DST_TREE from SRC_TREE.\n"
    "Exit status: 0 written, 1 I/O error (for diff also: trees a diff cannot carry),\n"
    "2 bad usage or bad manifest.\n";

// Every usage error returns the bad-manifest status, which the usage text lists for bad usage too.
int Usage(const std::string& problem) {
    std::fprintf(stderr, "mkfix: %s\n%s", problem.c_str(), kUsage);
    return mkfix::kExitBadManifest;
}

// The stub and the carried tools are built beside mkfix, so a package can
// be made from the build directory without naming them.
std::string OwnDirectory() {
    std::error_code ec;
    // /proc/self/exe links to the running executable. When it cannot be read, the current
    // directory stands in.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return ".";
    return self.parent_path().string();
}

int WritePe(int argc, char** argv) {
    mkfix::VersionDllSpec layout;
    std::string out;
    bool haveFile = false, haveProduct = false;
    // Starts at 2 because argv[1] is "pe".
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        // This is the only flag without a value. It is checked first so that it never takes the
        // next argument as its value.
        if (arg == "--no-translation") {
            layout.translation = false;
            continue;
        }
        // Every other accepted argument takes the next argv entry as its value, even one that
        // starts with '-'.
        if (arg != "-o" && arg != "--file-version" && arg != "--product-version" && arg != "--release" &&
            arg != "--string")
            return Usage("pe: unknown argument " + std::string(arg));
        if (i + 1 >= argc)
            return Usage("pe: " + std::string(arg) + " needs a value");
        const std::string value = argv[++i];
        if (arg == "-o") {
            // Rejects a second -o as well as an empty path.
            if (!out.empty() || value.empty())
                return Usage("pe: -o needs one path");
            out = value;
        } else if (arg == "--release") {
            // A later --release replaces an earlier one, while --string entries add up in order.
            layout.release = value;
        } else if (arg == "--string") {
            const std::size_t eq = value.find('=');
            // eq == 0 rejects an empty NAME, but TEXT may be empty. For example, "Comments=" gives
            // the name Comments and empty text.
            if (eq == std::string::npos || eq == 0)
                return Usage("pe: --string needs NAME=TEXT, not " + value);
            layout.strings.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        } else {
            auto version = mkfix::ParseFourPartVersion(value);
            if (!version)
                return Usage("pe: " + std::string(arg) + " " + value +
                             " is not four numbers from 0 to 65535 joined by \".\"");
            const bool file = arg == "--file-version";
            (file ? layout.fileVersion : layout.productVersion) = *version;
            (file ? layout.fileVersionText : layout.productVersionText) = value;
            (file ? haveFile : haveProduct) = true;
        }
    }
    if (!haveFile || !haveProduct)
        return Usage("pe: --file-version and --product-version are required");
    if (out.empty())
        return Usage("pe: no output given (-o FILE)");
    std::string error;
    std::vector<std::uint8_t> dll = mkfix::WriteVersionDll(layout, &error);
    // An empty result means failure with error set, and it is reported with the usage text and the
    // bad-usage status.
    if (dll.empty())
        return Usage("pe: " + error);
    // WriteFileAtomically takes a list of byte spans, here just the one piece, written with mode
    // 0644.
    const std::span<const std::uint8_t> pieces[] = {dll};
    if (!mkfix::WriteFileAtomically(out, pieces, 0644, &error)) {
        std::fprintf(stderr, "mkfix: %s\n", error.c_str());
        return mkfix::kExitIoError;
    }
    return mkfix::kExitOk;
}

int WriteTreeDiff(int argc, char** argv) {
    std::vector<std::string> trees;
    std::string out;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-o") {
            // Checks that a value exists, that -o was not given before and that the path is not
            // empty, before taking the value.
            if (i + 1 >= argc || !out.empty() || std::string_view(argv[i + 1]).empty())
                return Usage("diff: -o needs one path");
            out = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            return Usage("diff: unknown option " + std::string(arg));
        } else {
            trees.emplace_back(arg);
        }
    }
    // Needs exactly two positional arguments, with the old tree first.
    if (trees.size() != 2)
        return Usage("diff: give the old tree and the new tree");
    if (out.empty())
        return Usage("diff: no output given (-o DIFF)");
    std::string error;
    std::vector<std::uint8_t> diff;
    // Any failure here, including trees that a diff cannot carry, exits with the I/O status.
    if (!mkfix::MakeTreeDiff(trees[0], trees[1], &diff, &error)) {
        std::fprintf(stderr, "mkfix: diff: %s\n", error.c_str());
        return mkfix::kExitIoError;
    }
    const std::span<const std::uint8_t> pieces[] = {diff};
    if (!mkfix::WriteFileAtomically(out, pieces, 0644, &error)) {
        std::fprintf(stderr, "mkfix: %s\n", error.c_str());
        return mkfix::kExitIoError;
    }
    return mkfix::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    // The subcommands are recognized only as the first argument; anything else runs the manifest
    // build.
    if (argc > 1 && std::string_view(argv[1]) == "pe")
        return WritePe(argc, argv);
    if (argc > 1 && std::string_view(argv[1]) == "diff")
        return WriteTreeDiff(argc, argv);
    std::string manifest, out, stub;
    std::vector<std::string> allowedDirs;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Help returns 0 as soon as it is reached, but an error in an earlier argument returns
        // first. For example, "mkfix --bogus -h" reports the unknown option.
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--allow-dir") {
            if (i + 1 >= argc || std::string_view(argv[i + 1]).empty())
                return Usage("--allow-dir needs a directory");
            allowedDirs.emplace_back(argv[++i]);
        } else if (arg == "-o" || arg == "--stub") {
            if (i + 1 >= argc)
                return Usage(std::string(arg) + " needs a path");
            // target refers to either out or stub, so one branch handles both options, including
            // the check for a repeat.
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
        stub = mkfix::StrippedCopy(OwnDirectory() + "/upvelor");

    std::string message;
    std::vector<std::string> notes;
    // mkfix's directory is passed again so the carried tools can be found there. Notes are
    // collected separately from the failure message.
    int status = mkfix::BuildPackage(manifest, out, stub, &message, OwnDirectory(), &notes, allowedDirs);
    // The message is printed only on failure, while the notes are printed after it in either case.
    if (status != mkfix::kExitOk)
        std::fprintf(stderr, "mkfix: %s\n", message.c_str());
    for (const std::string& note : notes)
        std::fprintf(stderr, "mkfix: %s\n", note.c_str());
    return status;
}
