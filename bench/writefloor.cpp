// The write floor of a streamed run: writes SIZE bytes to PATH in writes of 1 MiB, starts the
// writeback of every 8 MiB written (sync_file_range with SYNC_FILE_RANGE_WRITE), then syncs
// the file, as the tool does with its output. Nothing is encoded: its time is what the page
// cache and the disk cost alone. Usage: writefloor PATH SIZE
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kWrite = std::size_t{1} << 20;
constexpr long long kWriteback = 8ll << 20;

int fail(const char* what, const char* path) {
  std::fprintf(stderr, "writefloor: %s %s: %s\n", what, path, std::strerror(errno));
  return 1;
}

char buf[kWrite];

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: writefloor PATH SIZE\n");
    return 2;
  }
  char* end;
  errno = 0;
  const long long size = std::strtoll(argv[2], &end, 10);
  if (*end != '\0' || end == argv[2] || size < 0 || errno != 0) {
    std::fprintf(stderr, "writefloor: SIZE must be a byte count\n");
    return 2;
  }
  std::memset(buf, 'a', sizeof buf);  // the pages touched once, before the first write
  const int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail("open", argv[1]);
  long long done = 0, started = 0;
  while (done < size) {
    const std::size_t n = static_cast<std::size_t>(std::min<long long>(size - done, kWrite));
    const ssize_t w = write(fd, buf, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fail("write", argv[1]);
    done += w;
    if (done - started >= kWriteback) {
      if (sync_file_range(fd, started, done - started, SYNC_FILE_RANGE_WRITE) != 0)
        return fail("sync_file_range", argv[1]);
      started = done;
    }
  }
  if (fsync(fd) != 0) return fail("fsync", argv[1]);
  if (close(fd) != 0) return fail("close", argv[1]);
  return 0;
}
