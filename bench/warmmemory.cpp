// Touches SIZE MiB of fresh memory (default 4096), a write a page, then gives it back: run
// just before a large timed run, so that the pages that run takes from the page cache are
// ones this virtual machine's host has handed back already, not ones whose faults land in
// the timed run's system time. Usage: warmmemory [MIB]
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 4096;
  if (argc > 2 || mib <= 0) {
    std::fprintf(stderr, "usage: warmmemory [MIB]\n");
    return 2;
  }
  const std::size_t size = static_cast<std::size_t>(mib) << 20;
  void* area = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) {
    std::fprintf(stderr, "warmmemory: mmap: %s\n", std::strerror(errno));
    return 1;
  }
  const long page = sysconf(_SC_PAGESIZE);
  volatile char* bytes = static_cast<char*>(area);
  for (std::size_t i = 0; i < size; i += static_cast<std::size_t>(page)) bytes[i] = 1;
  if (munmap(area, size) != 0) {
    std::fprintf(stderr, "warmmemory: munmap: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
