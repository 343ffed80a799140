// UpdateVersion DIR myversion read
// UpdateVersion DIR LABEL write
//
// The release-string tool the installer carries. DIR is the program
// directory, as a host path or a drive path (C:\...); the
// release-strings library is "vstrings.dll" in it, found without regard to
// case.
//   read   writes the stored release text to "currver.txt" in DIR: exactly
//          the text as stored (a trimmed label, "name|date"), no line end,
//          because the installer takes the file's bytes as the label. The
//          second word is not read. An old currver.txt is removed first, so
//          that a failed read never leaves an earlier answer behind.
//   write  stores LABEL as the release text, in place (release_text.h).
// The mode word is compared without regard to case.
// Exit status: 0 done, 1 failed (the reason on standard error), 2 bad usage.
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tools/UpdateVersion/release_text.h"

namespace {

constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2;

int Usage() {
    std::fputs("usage: UpdateVersion DIR myversion read\n"
               "       UpdateVersion DIR LABEL write\n",
               stderr);
    return kExitUsage;
}

int Failed(const std::string& path, const std::string& problem) {
    std::fprintf(stderr, "UpdateVersion: %s: %s\n", path.c_str(), problem.c_str());
    return kExitFailed;
}

std::string InDirectory(std::string dir, const char* name) {
    while (dir.size() > 1 && platform::IsSeparator(dir.back()))
        dir.pop_back();
    return dir + "\\" + name;
}

int Read(const std::string& dir) {
    const std::string library = InDirectory(dir, "vstrings.dll");
    const std::string answer = InDirectory(dir, "currver.txt");
    // The answer is this tool's own file: no process of the product holds it.
    if (!platform::DeleteOwnFile(answer) && platform::GetLastError() != platform::ERR_FILE_NOT_FOUND &&
        platform::GetLastError() != platform::ERR_PATH_NOT_FOUND)
        return Failed(answer, "cannot remove the old answer (error " + std::to_string(platform::GetLastError()) + ")");
    std::string error;
    auto image = update_version::ReadLibrary(library, &error);
    if (!image)
        return Failed(library, error);
    auto text = update_version::ReadReleaseText(*image, &error);
    if (!text)
        return Failed(library, error);
    platform::File out = platform::File::Open(answer, platform::OpenMode::CreateTruncate);
    if (!out || !out.Write(*text) || !out.Flush())
        return Failed(answer, "cannot write it (error " + std::to_string(platform::GetLastError()) + ")");
    return kExitOk;
}

int Write(const std::string& dir, const std::string& label) {
    const std::string library = InDirectory(dir, "vstrings.dll");
    std::string error;
    auto image = update_version::ReadLibrary(library, &error);
    if (!image)
        return Failed(library, error);
    std::size_t first = 0, count = 0;
    if (!update_version::StoreReleaseText(*image, label, &first, &count, &error))
        return Failed(library, error);
    platform::File file = platform::File::Open(library, platform::OpenMode::ReadWrite);
    if (!file || !file.Seek(static_cast<std::int64_t>(first), platform::SeekFrom::Begin) ||
        !file.Write(image->data() + first, count) || !file.Flush())
        return Failed(library, "cannot rewrite it (error " + std::to_string(platform::GetLastError()) + ")");
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::string_view(argv[1]).empty())
        return Usage();
    const std::string dir = platform::HostPath(argv[1]);
    if (platform::EqualsNoCase(argv[3], "read"))
        return Read(dir);
    if (platform::EqualsNoCase(argv[3], "write"))
        return Write(dir, argv[2]);
    return Usage();
}
