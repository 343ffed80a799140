// The message pump long operations call between steps, so that the dialog
// repaints and Close is seen.
#pragma once

// While a message waits: the quit message ends the pump with 0 and stays in
// the queue; any other is removed, translated and dispatched. 1 when the
// queue is empty.
int PumpMessages();
