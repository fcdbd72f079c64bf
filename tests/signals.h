// The signals that end a run, written out as the README lists them for the suites that send
// each one: a list taken from the tool's own would leave a signal the tool forgot unsent.
#ifndef TESTS_SIGNALS_H
#define TESTS_SIGNALS_H

#include <csignal>

namespace signals {

// Every catchable signal whose default action ends the process, but for the real-time ones
// (SIGRTMIN to SIGRTMAX, which are not constants: a suite adds the first and the last).
constexpr int kEnding[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2,
                           SIGXCPU, SIGVTALRM, SIGPROF, SIGABRT, SIGIO,   SIGPWR,  SIGSTKFLT};

// The signals of a fault of the process itself, which end a run like the others when another
// process sends them.
constexpr int kFault[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};

}  // namespace signals

#endif
