// Small operations on the wizard's controls, shared by its pages.
#pragma once

#include <initializer_list>

#include "platform/window.h"

inline platform::WindowHandle Item(platform::WindowHandle dialog, int id) { return platform::GetDlgItem(dialog, id); }

inline void ShowItems(platform::WindowHandle dialog, std::initializer_list<int> ids, bool show) {
    for (int id : ids)
        platform::ShowWindow(Item(dialog, id), show ? platform::SW_SHOW : platform::SW_HIDE);
}

inline void EnableItem(platform::WindowHandle dialog, int id, bool enable) {
    platform::EnableWindow(Item(dialog, id), enable);
}

// Posts a button press, as the user's click would arrive.
inline void PostCommand(platform::WindowHandle dialog, int id) {
    platform::PostMessage(dialog, platform::WM_COMMAND, platform::MakeWParam(id, platform::BN_CLICKED), 0);
}
