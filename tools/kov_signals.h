// Interruption: the first SIGINT or SIGTERM asks the running command to stop
// at the next safe point (the agent then ends its session and removes its
// backing files, kov removes its partial output and scratch folder); a
// second one ends the process at once.
#pragma once

// Installs the handlers.
void interrupt_install();
// The signal that asked to stop, or 0.
int interrupt_signal();
// Throws failure("interrupted by SIG...") once a stop was asked for.
void interrupt_check();
// Exit status for an interrupted run: 128 + the signal.
int interrupt_status();
