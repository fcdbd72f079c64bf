// Test-only shim, preloaded into the dynamically linked tool: the N-th heap allocation fails
// (ENCODE_ALLOC_FAIL=N), or every one from the N-th on (ENCODE_ALLOC_FROM=N). When the
// failing allocation is reached, a byte is appended to ENCODE_ALLOC_REPORT, so that a
// sweep knows when a run no longer gets that far.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

long seen;
long target = -1;  // -1 until the environment has been read, 0 for never
bool from;
bool reported;

long number(const char* text) { return text != nullptr ? std::strtol(text, nullptr, 10) : 0; }

bool shouldfail() {
  if (target < 0) {
    const long once = number(std::getenv("ENCODE_ALLOC_FAIL"));
    const long onward = number(std::getenv("ENCODE_ALLOC_FROM"));
    from = onward > 0;
    target = from ? onward : once;
  }
  ++seen;
  const bool fail = target > 0 && (from ? seen >= target : seen == target);
  if (fail && !reported) {
    reported = true;
    if (const char* path = std::getenv("ENCODE_ALLOC_REPORT")) {
      const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) {
        if (write(fd, "x", 1) != 1) {
        }
        close(fd);
      }
    }
  }
  if (fail) errno = ENOMEM;
  return fail;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return shouldfail() ? nullptr : __libc_malloc(size); }

void* calloc(std::size_t count, std::size_t size) {
  return shouldfail() ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* p, std::size_t size) {
  return shouldfail() ? nullptr : __libc_realloc(p, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return shouldfail() ? nullptr : __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (shouldfail()) return ENOMEM;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}
