#include "encoding/output/sameinput.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "encoding/output/files.h"
#include "encoding/stamp.h"

namespace {

// Filesystems through which a file can be seen again under another device number, with its
// own inode number and times or remapped ones.
bool isview(const struct statfs& fs) {
  switch (static_cast<std::uint32_t>(fs.f_type)) {
    case FUSE_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case V9FS_MAGIC:
    case CEPH_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// Whether the file at path, or the one open on fd, is seen through a view; a filesystem that
// cannot be asked counts as one.
bool onview(const char* path) {
  struct statfs fs;
  return statfs(path, &fs) != 0 || isview(fs);
}

bool onview(int fd) {
  struct statfs fs;
  return fstatfs(fd, &fs) != 0 || isview(fs);
}

// Whether outfd and infd hold the same size bytes from their starts. False also where either
// ends sooner or a read fails; errno is then the failure's, or 0.
bool samebytes(int outfd, int infd, off_t size) {
  static char ours[1 << 16];
  static char theirs[sizeof ours];
  errno = 0;
  for (off_t at = 0; at < size;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<off_t>(size - at, static_cast<off_t>(sizeof ours)));
    const ssize_t n = pread(outfd, theirs, want, at);
    if (n <= 0) return false;
    const ssize_t m = pread(infd, ours, static_cast<std::size_t>(n), at);
    if (m != n || std::memcmp(ours, theirs, static_cast<std::size_t>(n)) != 0) return false;
    at += n;
  }
  return true;
}

// Records that call failed, the output not opened. Returns kFailed.
inputmatch failopen(outputfailure& f, const char* call) {
  f.record(call, outputresult::kCantOpen);
  return inputmatch::kFailed;
}

// The old output at path (output: its fresh stat) against the input's bytes, read again from
// inputfd (input: its fresh stat).
inputmatch comparebytes(const char* path, const struct stat& output, const struct stat& input,
                        int inputfd, outputfailure& f) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EPERM) && output.st_ino == input.st_ino)
    return inputmatch::kInput;
  if (fd < 0) return failopen(f, "open");
  struct stat st;
  inputmatch seen = inputmatch::kRaced;
  if (fstat(fd, &st) != 0)
    seen = failopen(f, "stat");
  else if (samefile(st, output))
    seen = samebytes(fd, inputfd, output.st_size) ? inputmatch::kInput
           : errno != 0                           ? failopen(f, "read")
                                                  : inputmatch::kOther;
  close(fd);
  return seen;
}

}  // namespace

inputmatch sameinput(const char* path, const struct stat& output, const struct stat& opened,
                     int inputfd, outputfailure& f) {
  if (samefile(output, opened)) return inputmatch::kInput;
  struct stat input = opened;
  if (inputfd >= 0 && freshstat(inputfd, "", AT_EMPTY_PATH, input) != 0) input = opened;
  if (!S_ISREG(output.st_mode) || !S_ISREG(input.st_mode) || output.st_size != input.st_size)
    return inputmatch::kOther;
  if (!onview(path) && !(inputfd >= 0 && onview(inputfd))) return inputmatch::kOther;
  if (output.st_ino == input.st_ino && samestamp(output, input)) return inputmatch::kInput;
  return inputfd >= 0 ? comparebytes(path, output, input, inputfd, f) : inputmatch::kOther;
}
