/*
 * Reads a filesystem's free space with statvfs, and grows a filler file in steps, measuring again
 * before each one because the file's own metadata can take blocks too.
 */
#include "tests/output/diskspace.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

}  // namespace

std::uint64_t freespace(const std::string& folder, bool root) {
  struct statvfs fs;
  if (statvfs(folder.c_str(), &fs) != 0) return 0;
  return (root ? fs.f_bfree : fs.f_bavail) * fs.f_frsize;
}

bool leave(const std::string& folder, std::uint64_t bytes) {
  const std::string path = folder + "/filler";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  static const std::string kZeros(64 * kKiB, '\0');
  off_t at = 0;
  // The step only shrinks, and only when an allocation fails; a success keeps it, so large pieces
  // go first and 4 KiB ones last.
  for (std::uint64_t step = 64 * kMiB; step >= 4 * kKiB;) {
    const std::uint64_t now = freespace(folder, false);
    if (now <= bytes) break;
    // Rounded up to whole 4 KiB units: 5000 bytes over the target ask for 8192, which may end
    // below it.
    const std::uint64_t want = std::min(step, (now - bytes + 4 * kKiB - 1) / (4 * kKiB) * 4 * kKiB);
    if (fallocate(fd, 0, at, static_cast<off_t>(want)) == 0) {
      at += static_cast<off_t>(want);
      continue;
    }
    if (errno == EOPNOTSUPP) {
      // Writes at most 64 KiB a turn, the size of the zero buffer.
      const std::size_t n = std::min<std::uint64_t>(want, kZeros.size());
      if (pwrite(fd, kZeros.data(), n, at) != static_cast<ssize_t>(n)) break;
      at += static_cast<off_t>(n);
      continue;
    }
    step /= 2;  // ENOSPC: the filesystem's own blocks for the allocation count too
  }
  return fsync(fd) == 0 && close(fd) == 0;
}
