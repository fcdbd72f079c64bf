// The signals that end a run, written out as the README lists them for the suites that send
// each one: a list taken from the tool's own would leave a signal the tool forgot unsent.
#ifndef TESTS_SIGNALS_H
#define TESTS_SIGNALS_H

#include <sys/types.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace signals {

// Every catchable signal whose default action ends the process, but for the real-time ones
// (SIGRTMIN to SIGRTMAX, which are not constants: a suite adds the first and the last).
constexpr int kEnding[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2,
                           SIGXCPU, SIGVTALRM, SIGPROF, SIGABRT, SIGIO,   SIGPWR,  SIGSTKFLT};

// The signals of a fault of the process itself, which end a run like the others when another
// process sends them.
constexpr int kFault[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};

// The ending signals (kEnding, and the real-time ones) that process pid has a handler for,
// as the SigCgt line of /proc/PID/status shows them; {-1} when it cannot be read.
inline std::vector<int> caughtending(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
    std::vector<int> ending(std::begin(kEnding), std::end(kEnding));
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) ending.push_back(sig);
    std::vector<int> found;
    for (int sig : ending)
      if ((caught >> (sig - 1) & 1) != 0) found.push_back(sig);
    return found;
  }
  return {-1};
}

}  // namespace signals

#endif
