// The tracer check: the TracerPid line of /proc/self/status, read anew at every call
// through a descriptor kept from the first, so that a check costs one read and still sees a
// tracer attached since the last one.
#include "encoding/tracer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The descriptor of /proc/self/status that the tracer check keeps open, with the process
// that opened it: "self" is looked up at the open, so after a fork the descriptor still
// names the parent's status, and the child opens its own. One atomic word, the opener's pid
// above the descriptor, so that threads see both halves together; 0 until the first check.
std::atomic<std::uint64_t> keptstatus{0};

std::uint64_t keep(pid_t pid, int fd) {
  return static_cast<std::uint64_t>(pid) << 32 | static_cast<std::uint32_t>(fd);
}

// The TracerPid line of the status text at fd, read from its start: 1 when it names a
// tracer, 0 when it names none, -1 when fd does not give a status text (a failed read, or
// a descriptor that the program closed and whose number now names another file). Each read
// makes the kernel write the text anew, so it says what holds at this call.
int tracerin(int fd) {
  char text[1024];  // TracerPid is the eighth line, far within this
  ssize_t n;
  do n = pread(fd, text, sizeof text - 1, 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  text[n] = '\0';
  if (std::strncmp(text, "Name:", 5) != 0) return -1;
  const char* line = std::strstr(text, "\nTracerPid:");
  if (line == nullptr) return -1;
  return std::strtol(line + 11, nullptr, 10) != 0;
}

}  // namespace

int IsDebuggerPresent() {
  const pid_t self = getpid();
  std::uint64_t kept = keptstatus.load(std::memory_order_acquire);
  if (kept >> 32 == static_cast<std::uint64_t>(self)) {
    const int traced = tracerin(static_cast<int>(static_cast<std::uint32_t>(kept)));
    if (traced >= 0) return traced;
  }
  // None kept for this process, or the kept one no longer reads: a new one. The old one is
  // left open, since its number may now be another file's, or another thread's read.
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const int traced = tracerin(fd);
  if (traced < 0 || !keptstatus.compare_exchange_strong(kept, keep(self, fd))) close(fd);
  return traced > 0;
}
