// The cleanup keeps one name, with its folder, in static storage that the handlers read.
// A handler, reset to the default action as it runs (SA_RESETHAND), removes that file and
// raises its signal again, so that the process ends by the signal it was sent. The roads
// change the name only inside a signalhold, so that a handler never sees half of one.
#include "encoding/output/cleanup.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

const int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGABRT, SIGUSR1, SIGUSR2, SIGALRM,
                              SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};
const std::size_t kEndingSignalCount = sizeof kEndingSignals / sizeof kEndingSignals[0];

const int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};
const std::size_t kFaultSignalCount = sizeof kFaultSignals / sizeof kFaultSignals[0];

namespace {

// What a handler removes: changed only while the ending signals are held, so that a handler
// sees either no name or a whole one that this run made, with its folder.
struct cleanupname {
  int dirfd = -1;
  char name[NAME_MAX + 1] = "";
};
cleanupname cleanup;

// How each fault signal was handled before arming, put back for a real fault.
struct sigaction previous[NSIG];

// Whether sig is one of kFaultSignals.
bool isfault(int sig) {
  for (std::size_t i = 0; i < kFaultSignalCount; ++i)
    if (kFaultSignals[i] == sig) return true;
  return false;
}

// Fills set with every signal that the cleanup is armed for.
void listarmed(sigset_t& set) {
  sigemptyset(&set);
  for (std::size_t i = 0; i < kEndingSignalCount; ++i) sigaddset(&set, kEndingSignals[i]);
  for (std::size_t i = 0; i < kFaultSignalCount; ++i) sigaddset(&set, kFaultSignals[i]);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
}

// The handler of every armed signal: removes the cleanup's file, then ends the process by sig.
extern "C" void onsignal(int sig, siginfo_t* info, void*) {
  // A fault raised by the kernel (a positive si_code) is the process's own: whatever handled
  // it before takes it. A faulting access runs again and faults again; a trap or a refused
  // system call does not repeat, so it is raised anew.
  if (isfault(sig) && info != nullptr && info->si_code > 0) {
    sigaction(sig, &previous[sig], nullptr);
    if (sig == SIGTRAP || sig == SIGSYS) raise(sig);
    return;
  }
  if (cleanup.name[0] != '\0') unlinkat(cleanup.dirfd, cleanup.name, 0);
  raise(sig);  // the handler was reset to the default: this ends the process as sig would
}

}  // namespace

bool armcleanup() {
  static bool armed = false;
  if (armed) return true;
  struct sigaction action {};
  action.sa_sigaction = onsignal;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigfillset(&action.sa_mask);
  sigset_t set, old;
  listarmed(set);
  // One call a signal: the handler goes in and the old action comes back, and only a
  // signal that was ignored is put back as it was. Meanwhile the signals wait: one that the
  // caller has ignored and that comes in between is dropped when its SIG_IGN is put back. A
  // signal that the kernel or a monitor (such as valgrind) keeps for itself is refused with
  // EINVAL and left alone.
  if (sigprocmask(SIG_BLOCK, &set, &old) != 0) return false;
  bool installed = true;
  for (int sig = 1; sig < NSIG && installed; ++sig) {
    if (sigismember(&set, sig) != 1) continue;
    if (sigaction(sig, &action, &previous[sig]) != 0) {
      installed = errno == EINVAL;
      continue;
    }
    if (previous[sig].sa_handler == SIG_IGN)
      installed = sigaction(sig, &previous[sig], nullptr) == 0;
  }
  const int error = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  armed = installed;
  return installed;
}

signalhold::signalhold() {
  const int error = errno;
  sigset_t set;
  listarmed(set);
  held_ = sigprocmask(SIG_BLOCK, &set, &old_) == 0;
  errno = error;
}

signalhold::~signalhold() {
  if (!kept_) release();
}

void signalhold::release() {
  if (!held_) return;
  const int error = errno;
  sigprocmask(SIG_SETMASK, &old_, nullptr);
  held_ = false;
  errno = error;
}

bool signalhold::pending() const {
  const int error = errno;
  sigset_t waiting, armed;
  bool ending = false;
  listarmed(armed);
  if (held_ && sigpending(&waiting) == 0) {
    for (int sig = 1; sig < NSIG && !ending; ++sig) {
      struct sigaction action {};
      ending = sigismember(&waiting, sig) == 1 && sigismember(&armed, sig) == 1 &&
               sigismember(&old_, sig) == 0 && sigaction(sig, nullptr, &action) == 0 &&
               action.sa_handler != SIG_IGN;
    }
  }
  errno = error;
  return ending;
}

void setcleanup(int dirfd, const char* name) {
  cleanup.dirfd = dirfd;
  std::strcpy(cleanup.name, name);
}

void clearcleanup() { cleanup.name[0] = '\0'; }
