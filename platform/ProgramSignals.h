#pragma once

namespace platform {

// The signals through which a program without a desktop is told what its menu would be told:
// SIGTERM, SIGINT and SIGHUP ask it to close, SIGUSR1 to report its state. The handlers only
// record what came; the program's main loop takes the records. SIGPIPE is ignored: a peer
// that went away is seen in the failed send instead.
bool InstallProgramSignals();
// Puts the default actions back (for tests).
void RestoreProgramSignals();

// The number of a close signal that came since the last call, 0 when none came.
int TakeCloseSignal();
// True when a report signal came since the last call.
bool TakeInfoSignal();

// "SIGTERM", "SIGINT"...; "signal N" for the others.
const char* SignalName(int nSignal);

}  // namespace platform
