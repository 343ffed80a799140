/*
 * Builds the texts of the two listing modes. ListContents loads the fix list and shows its names
 * in one message box. ReadReportFile reads a report file whole, and when the file holds no text it
 * falls back to a no-patches line naming gState.installedRelease.
 */
#include "ui/listings.h"

#include "base/format.h"
#include "fileops/fixes_list.h"
#include "platform/files.h"
#include "platform/msgbox.h"
#include "state/installer_state.h"

bool ListContents() {
    FixesList list;
    bool unusable = false;
    std::string damage;
    int count = LoadFixesList(list, &unusable, &damage);
    if (unusable) {
        if (!damage.empty())
            TellDamagedRecord("contents", damage);
        return false;
    }
    std::string text = "This fix contains:\n";
    // Names sit from slot 1 up, and the loop stops at whichever ends first, the list or the count.
    // With 3 names loaded, the text is "This fix contains:\nA, B, C".
    for (std::size_t slot = 1; slot < list.size() && slot <= static_cast<std::size_t>(count); ++slot) {
        if (slot > 1)
            text += ", ";
        text += list[slot].name;
    }
    platform::MessageBox(gState.mainWindow, text, "Info", platform::MB_OK);
    return true;
}

std::optional<std::string> ReadReportFile(const std::string& name) {
    platform::File file = platform::File::Open(name, platform::OpenMode::Read);
    if (!file) {
        platform::MessageBox(gState.mainWindow, Format("Can't open %s", name.c_str()), "Error", platform::MB_OK);
        return std::nullopt;
    }
    std::int64_t length = file.Size();
    if (length <= 0)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(length), '\0');
    // Read may deliver fewer bytes than Size reported, so the string keeps only the bytes actually
    // read.
    text.resize(file.Read(text.data(), text.size()));
    // Shown as a C string would be: up to its first NUL.
    if (std::size_t nul = text.find('\0'); nul != std::string::npos)
        text.erase(nul);
    // The text is empty here when nothing was read or the first byte was NUL; both cases give the
    // no-patches text.
    if (!text.empty() && text[0] != '\0')
        return text;
    return Format("No patches installed.\n %s", gState.installedRelease.c_str());
}
