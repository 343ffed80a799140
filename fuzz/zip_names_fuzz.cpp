// The input is either a zip entry name (first byte even: its second byte's
// low bit says whether the name is flagged UTF-8), or a whole zip archive
// (first byte odd). A name that is accepted may only lead below the
// extraction directory; an archive is unpacked into a private directory
// and must never crash, hang or write beside it.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "components/zip_archive.h"
#include "package/archive_names.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

void Name(std::string_view input) {
    if (input.size() < 2)
        return;
    const bool utf8 = (input[1] & 1) != 0;
    input.remove_prefix(2);
    const std::string decoded = utf8 ? std::string(input) : package::DecodeCp437(input);
    package::EntryPath path;
    if (package::SplitEntryName(decoded, &path) != package::EntryNameFault::None) {
        if (!path.components.empty())
            std::abort();
        return;
    }
    if (path.components.empty())
        std::abort();
    for (const std::string& c : path.components)
        if (c.empty() || c == "." || c == ".." || c.find_first_of(std::string("/\\:\0", 4)) != std::string::npos)
            std::abort();
}

void Archive(std::string_view input) {
    const testing_support::TempDir scratch;  // a fresh private directory for each input
    const fs::path archive = scratch.path() / "input.zip", dest = scratch.path() / "dest";
    fs::create_directories(dest);
    std::ofstream(archive, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
    const fs::path before = fs::current_path();
    if (!platform::SetCurrentDirectory(dest.string()))
        std::abort();
    if (unzFile zip = OpenZipArchive(archive.string())) {
        (void)ExtractZipArchive(zip, 0, 1, nullptr);
        unzClose(zip);
    }
    (void)platform::SetCurrentDirectory(before.string());
    // Only the archive and what went below dest.
    for (const auto& entry : fs::directory_iterator(scratch.path()))
        if (entry.path() != archive && entry.path() != dest)
            std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (data[0] & 1)
        Archive(input.substr(1));
    else
        Name(input.substr(1));
    return 0;
}
