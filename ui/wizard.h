// The wizard: one modeless dialog walked with Next and Back through the
// licence, the welcome page with the directories found, identification,
// the upgrade and the result; unattended runs post Next to themselves.
#pragma once

// Start-up step 18: registers the gauge class, creates the wizard and runs
// the message loop until the quit message; returns its value as the exit
// status. 1 when the dialog cannot be created (after string 13 is shown),
// or when a run without a terminal would wait for input that can never
// come (logged).
int RunWizard();
