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

// How many kEndingSignals holds.
extern const std::size_t kEndingSignalCount;

// The signals that report a fault of the process itself. Sent by another process (kill,
// sigqueue, tgkill), one of them ends the run like any ending signal, after the cleanup; a
// real fault is left to whatever handled it before (the default action, or a sanitizer's).
extern const int kFaultSignals[];

// How many kFaultSignals holds.
extern const std::size_t kFaultSignalCount;

// Installs the cleanup for every ending and fault signal, once per process; a signal that
// the process started with ignored stays ignored. Only a file with a name needs it: where
// nothing has a name to remove yet, holding the signals is enough.
// Returns: true, also when armed before. Errors: false when a handler could not be
// installed (errno says why); the handlers installed stay, with nothing to remove.
bool armcleanup();

// Holds the ending and fault signals for as long as it lives, so that what an ending signal
// finds (the name to remove, the files it names) changes as one step; the destructor puts
// the caller's mask back. A signal that comes meanwhile waits: released, it ends the process
// (after the cleanup, where one is armed). Neither the hold nor its end changes errno.
class signalhold {
 public:
  // Blocks the ending and fault signals; held() says whether it could.
  signalhold();

  // Puts the caller's mask back, unless keep() was called.
  ~signalhold();

  // Not copied: one hold, one mask to put back.
  signalhold(const signalhold&) = delete;
  signalhold& operator=(const signalhold&) = delete;

  // False when the mask could not be changed: nothing is held.
  bool held() const { return held_; }

  // True when one of the held signals waits that the caller's mask lets in and that the
  // process does not ignore: released, it would end the process. False when none waits, or
  // when the waiting signals cannot be read.
  bool pending() const;

  // Keeps the signals held until the process ends, so that it ends by its status.
  void keep() { kept_ = true; }

  // Puts the caller's mask back now: a waiting signal is let in.
  void release();

 private:
  sigset_t old_;       // the caller's mask
  bool held_ = false;  // the signals are blocked by this hold
  bool kept_ = false;  // keep: the mask is not put back
};

// Makes `name` in the folder `dirfd` the file that an ending signal removes (an empty name:
// none). Called only while the signals are held.
void setcleanup(int dirfd, const char* name);

// Leaves nothing for an ending signal to remove. Called only while the signals are held.
void clearcleanup();

#endif
