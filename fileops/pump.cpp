/*
 * Dispatches every queued message without waiting. Returns 0, leaving WM_QUIT queued, when it
 * comes next; otherwise returns 1.
 */
#include "fileops/pump.h"

#include "platform/window.h"

int PumpMessages() {
    using namespace platform;
    Message message;
    while (PeekMessage(message, PM_NOREMOVE)) {
        if (message.message == WM_QUIT)
            return 0;
        PeekMessage(message, PM_REMOVE);
        TranslateMessage(message);
        DispatchMessage(message);
    }
    return 1;
}
