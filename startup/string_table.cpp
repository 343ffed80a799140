#include "startup/string_table.h"

#include "platform/resources.h"
#include "state/installer_state.h"

namespace {
// Ids beyond this bound, far past the last string the installer asks for
// (STRR_COUNT), are not package data; stop there
// so that a damaged index cannot make the table grow without bound.
constexpr int kMaxStrings = 1024;
}

int LoadStringTable() {
    gState.gpStrings.clear();
    for (int id = 0; id < kMaxStrings; ++id) {
        auto text = platform::LoadString(static_cast<std::uint32_t>(id));
        if (!text)
            break;
        gState.gpStrings.push_back(std::move(*text));
    }
    gState.stringCount = static_cast<int>(gState.gpStrings.size());
    return gState.stringCount > 0 ? 1 : 0;
}

void SetPatchRecordName() { gState.patchRecordName = GetString(STRR_HOTFIX) == "CWA" ? "CWA.INI" : "PATCH.INI"; }
