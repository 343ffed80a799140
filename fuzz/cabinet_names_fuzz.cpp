// The input is either a stored cabinet entry name with its attributes and a
// destination prefix (first byte even), or a whole cabinet (first byte
// odd). A name that is accepted must only lead below the destination; a
// cabinet is unpacked into a private directory and must never crash, hang
// or write beside it.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_support.h"
#include "tools/cabarc/cabinet.h"

namespace {

namespace fs = std::filesystem;

void CheckPlan(std::string_view name, std::uint32_t attributes, const std::optional<std::vector<std::string>>& prefix) {
    const cabarc::EntryPlan plan = cabarc::PlanEntry(name, attributes, prefix);
    if (!plan.fault.empty()) {
        if (!plan.components.empty())
            std::abort();
        return;
    }
    if (plan.components.empty() && !plan.isDirectory)
        std::abort();
    for (const std::string& c : plan.components)
        if (c.empty() || c == "." || c == ".." || c.find_first_of(std::string("/\\:\0", 4)) != std::string::npos)
            std::abort();
    if (cabarc::PrintableName(name).find('\n') != std::string::npos)
        std::abort();
}

void Names(std::string_view input) {
    if (input.size() < 3)
        return;
    const std::uint32_t attributes = static_cast<std::uint8_t>(input[0]) | static_cast<std::uint8_t>(input[1]) << 8;
    input.remove_prefix(2);
    // The name, then after the first '|' the prefix's components, '\'-separated.
    const std::size_t bar = input.find('|');
    const std::string_view name = input.substr(0, bar);
    std::optional<std::vector<std::string>> prefix;
    if (bar != std::string_view::npos) {
        prefix.emplace();
        std::string_view rest = input.substr(bar + 1);
        while (!rest.empty()) {
            const std::size_t cut = rest.find('\\');
            if (!rest.substr(0, cut).empty())
                prefix->emplace_back(rest.substr(0, cut));
            rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        }
    }
    CheckPlan(name, attributes, prefix);
}

void Cabinet(std::string_view input) {
    const testing_support::TempDir scratch;  // a fresh private directory for each input
    const fs::path archive = scratch.path() / "input.cab", work = scratch.path() / "work", dest = work / "dest";
    fs::create_directories(work);
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    std::vector<std::string> messages;
    (void)cabarc::ExtractCabinet(archive.string(), work.string(), dest.string() + "/", &messages);
    // Only dest may have been made in the working directory.
    for (const auto& entry : fs::directory_iterator(work))
        if (entry.path() != dest)
            std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        Cabinet(input);
    else
        Names(input);
    return 0;
}
