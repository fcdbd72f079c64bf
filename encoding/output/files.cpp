/*
 * Wraps system calls so that their results become answers the output's steps can act on. No state
 * is kept here: a failed write, close, stat or wait leaves its reason in errno, which a caller
 * must read before its next call. The stat helpers rebuild a struct stat from statx, and samefile
 * can then hold it against one from fstat.
 */
#include "encoding/output/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

bool samefile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void procname(int fd, char* out, std::size_t room) {
  std::snprintf(out, room, "/proc/self/fd/%d", fd);
}

bool closechecked(int& fd) {
  const int closing = fd;
  // Forgotten before the close, since Linux frees the number even when close fails: a second close
  // could hit a file opened since.
  fd = -1;
  return close(closing) == 0;
}

lockstate lockfile(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return lockstate::kTaken;
  return errno == EWOULDBLOCK ? lockstate::kHeld : lockstate::kNone;
}

bool waitforturn(int fd) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL;
  }
  return true;
}

int filestat(int at, const char* path, int flags, struct stat& st, fileattributes* attributes) {
  struct statx x;
  if (statx(at, path, flags, STATX_BASIC_STATS, &x) != 0) return -1;
  if (attributes != nullptr) {
    attributes->set = x.stx_attributes;
    attributes->known = x.stx_attributes_mask;
  }
  // Cleared only once statx has succeeded, so a failure leaves the caller's st and attributes as
  // they were.
  st = {};
  st.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
  st.st_ino = x.stx_ino;
  st.st_mode = x.stx_mode;
  st.st_nlink = x.stx_nlink;
  st.st_uid = x.stx_uid;
  st.st_gid = x.stx_gid;
  st.st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
  st.st_size = static_cast<off_t>(x.stx_size);
  st.st_blksize = static_cast<blksize_t>(x.stx_blksize);
  st.st_blocks = static_cast<blkcnt_t>(x.stx_blocks);
  st.st_atim = {x.stx_atime.tv_sec, x.stx_atime.tv_nsec};
  st.st_mtim = {x.stx_mtime.tv_sec, x.stx_mtime.tv_nsec};
  st.st_ctim = {x.stx_ctime.tv_sec, x.stx_ctime.tv_nsec};
  return 0;
}

int freshstat(int at, const char* path, int flags, struct stat& st) {
  return filestat(at, path, flags | AT_STATX_FORCE_SYNC, st);
}

bool unnamedrefused(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}

bool writeall(int fd, const char* data, std::size_t n) {
  while (n != 0) {
    const ssize_t k = write(fd, data, n);
    if (k < 0 && errno == EINTR) continue;
    if (k == 0) errno = ENOSPC;  // a regular file that takes nothing is full
    if (k <= 0) return false;
    // After a short write, only the rest is tried again: of 10 bytes with 4 taken, data moves on 4
    // and n becomes 6.
    data += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}
