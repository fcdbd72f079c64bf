// The signal cleanup of a pending output: the one name that an ending signal must remove, and
// the handlers that remove it before the signal ends the process.
#ifndef ENCODING_OUTPUT_CLEANUP_H
#define ENCODING_OUTPUT_CLEANUP_H

#include <signal.h>

#include <cstddef>

// The catchable signals whose default action ends the process, but for the real-time
// signals (SIGRTMIN to SIGRTMAX, which also end it). SIGPIPE and SIGXFSZ are not among them:
// the driver turns them into failed writes.
extern const int kEndingSignals[];
extern const std::size_t kEndingSignalCount;

// The signals that report a fault of the process itself. Sent by another process (kill,
// sigqueue, tgkill), one of them ends the run like any ending signal, after the cleanup; a
// real fault is left to whatever handled it before (the default action, or a sanitizer's).
extern const int kFaultSignals[];
extern const std::size_t kFaultSignalCount;

// Installs the cleanup for every ending and fault signal, once per process; a signal that
// the process started with ignored stays ignored. False when a handler could not be
// installed (errno says why); the handlers installed stay, with nothing to remove.
bool armcleanup();

// Blocks the ending signals, so that the name to remove and the files it names change
// together; old receives the mask to put back with releasesignals. False when the mask
// could not be changed.
bool holdsignals(sigset_t& old);
void releasesignals(const sigset_t& old);

// True when, while they are held, one of the signals that the cleanup caught (armed, and not
// left ignored) waits and the mask old (as holdsignals gave it) lets it in: released, it
// would end the process. One that the caller keeps blocked does not count. False when none
// waits, or when the set of waiting signals cannot be read.
bool endingsignalpending(const sigset_t& old);

// The file that an ending signal removes: name in the folder dirfd. Set and cleared only
// while the signals are held. An empty name (or clearcleanup) leaves nothing to remove.
void setcleanup(int dirfd, const char* name);
void clearcleanup();

#endif
