// The floor of any durable run: reads INPUT through, writes SIZE bytes to a new file beside
// OUTPUT (in writes of 1 MiB, the writeback of every 8 MiB started as the tool starts it),
// syncs it, renames it over OUTPUT and syncs the folder, relative to a descriptor of the
// folder held for the run. Nothing is encoded and nothing else is checked: its time is what
// starting a static binary, the reads, the page cache, the syncs and the rename cost alone.
// With an existing OUTPUT of the same size, it is the floor of a run that replaces one.
// With "reserve", the new file is given its SIZE bytes first (fallocate), as a careful tool
// that knows its output's size would: the floor such a tool could reach.
// Usage: durablefloor INPUT OUTPUT SIZE [reserve]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kPiece = std::size_t{1} << 20;
constexpr long long kWriteback = 8ll << 20;

int fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "durablefloor: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  return 1;
}

char buf[kPiece];

}  // namespace

int main(int argc, char** argv) {
  const bool reserve = argc == 5 && std::strcmp(argv[4], "reserve") == 0;
  if (argc != 4 && !reserve) {
    std::fprintf(stderr, "usage: durablefloor INPUT OUTPUT SIZE [reserve]\n");
    return 2;
  }
  char* end;
  errno = 0;
  const long long size = std::strtoll(argv[3], &end, 10);
  if (*end != '\0' || end == argv[3] || size < 0 || errno != 0) {
    std::fprintf(stderr, "durablefloor: SIZE must be a byte count\n");
    return 2;
  }
  const std::string output = argv[2];
  const std::size_t slash = output.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : output.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? output : output.substr(slash + 1);
  const std::string temp = "." + name + ".floor";

  const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("open", argv[1]);
  for (;;) {
    const ssize_t r = read(in, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail("read", argv[1]);
    if (r == 0) break;
  }
  if (close(in) != 0) return fail("close", argv[1]);

  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail("open", folder);
  const int fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail("open", temp);
  if (reserve && size > 0 && fallocate(fd, 0, 0, size) != 0) return fail("fallocate", temp);
  // Only the bytes a write takes are touched: a fresh page costs as much as a small write.
  std::memset(buf, 'a', static_cast<std::size_t>(std::min<long long>(size, kPiece)));
  long long done = 0, started = 0;
  while (done < size) {
    const std::size_t n = static_cast<std::size_t>(std::min<long long>(size - done, kPiece));
    const ssize_t w = write(fd, buf, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fail("write", temp);
    done += w;
    if (done - started >= kWriteback) {
      if (sync_file_range(fd, started, done - started, SYNC_FILE_RANGE_WRITE) != 0)
        return fail("sync_file_range", temp);
      started = done;
    }
  }
  if (fsync(fd) != 0) return fail("fsync", temp);
  if (close(fd) != 0) return fail("close", temp);
  if (renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return fail("rename", temp);
  if (fsync(dir) != 0) return fail("fsync", folder);
  if (close(dir) != 0) return fail("close", folder);
  return 0;
}
