#include "encoding/output/target.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "encoding/output/identity.h"
#include "encoding/output/target_internal.h"
#include "encoding/stamp.h"

namespace {

// A link is followed at most this many times, as the kernel follows them.
constexpr int kMaxHops = 40;

// Splits path into its folder ("." when it has no slash) and its last name. False when the
// name is empty or longer than a name can be.
bool splitpath(const char* path, char* folder, std::size_t room, char* name) {
  const char* slash = std::strrchr(path, '/');
  const char* base = slash != nullptr ? slash + 1 : path;
  const std::size_t length = std::strlen(base);
  if (length == 0 || length > NAME_MAX) return false;
  std::memcpy(name, base, length + 1);
  if (slash == nullptr) {
    std::snprintf(folder, room, ".");
  } else {
    const int keep = slash == path ? 1 : static_cast<int>(slash - path);  // "/x" is in "/"
    if (std::snprintf(folder, room, "%.*s", keep, path) >= static_cast<int>(room)) return false;
  }
  return true;
}

// Opens a folder to make, link, rename, remove and sync files in; a folder that the runner
// may search but not read can still hold the output, without the sync (syncable false).
int openfolder(int at, const char* folder, bool& syncable) {
  int fd = openat(at, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  syncable = fd >= 0;
  if (fd < 0 && errno == EACCES) fd = openat(at, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

bool samefile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Fills st from a fresh look at a file (path from at, or at itself with AT_EMPTY_PATH): a
// view that keeps what it shows for a while (FUSE) asks its server again, as does a network
// filesystem. 0, or -1 with errno set.
int freshstat(int at, const char* path, int flags, struct stat& st) {
  struct statx x;
  if (statx(at, path, flags | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &x) != 0) return -1;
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

// Filesystems through which a file can be seen again under another device number, with its
// own inode number and times or remapped ones: FUSE (bindfs and the like), overlayfs, and
// network filesystems, which may show a local folder. Elsewhere another device number is
// another file, however alike: a btrfs snapshot's copy has the original's inode number and
// times.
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
bool pathonview(const char* path) {
  struct statfs fs;
  return statfs(path, &fs) != 0 || isview(fs);
}

bool fdonview(int fd) {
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

// One of the kernel's fs.protected_* settings; 1, the usual default, where it cannot be read.
int kernelsetting(const char* name) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/sys/fs/%s", name);
  int setting = 1;
  if (std::FILE* file = std::fopen(path, "re")) {
    if (std::fscanf(file, "%d", &setting) != 1) setting = 1;
    std::fclose(file);
  }
  return setting;
}

// The kernel's rule for links in sticky folders, as this machine sets it.
bool mayfollow(int dirfd, const struct stat& link) {
  struct stat folder;
  if (fstat(dirfd, &folder) != 0) return false;
  return stickyallows(folder, link, kernelsetting("protected_symlinks"), geteuid());
}

// The kernel's rule for opening an existing file in a sticky folder with O_CREAT, as a plain
// open for writing does, as this machine sets it.
bool maywriteold(const struct stat& folder, const struct stat& file) {
  const int setting = S_ISREG(file.st_mode)    ? kernelsetting("protected_regular")
                      : S_ISFIFO(file.st_mode) ? kernelsetting("protected_fifos")
                                               : 0;
  return stickyallows(folder, file, setting, geteuid());
}

// Reads the final path of the file open on fd (with stat opened) from the kernel's record of
// the descriptor. False when there is none, or when the name no longer leads to that file: a
// rename over it would miss the target.
bool findtarget(int fd, const struct stat& opened, char* path, std::size_t room) {
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(self, path, room - 1);
  if (n <= 0 || static_cast<std::size_t>(n) >= room - 1) return false;
  path[n] = '\0';
  struct stat named;
  return stat(path, &named) == 0 && samefile(named, opened);
}

bool openparent(outputtarget& t, const char* path) {
  if (!splitpath(path, t.folder, sizeof t.folder, t.name)) {
    errno = ENAMETOOLONG;
    return false;
  }
  t.dirfd = openfolder(AT_FDCWD, t.folder, t.syncable);
  return t.dirfd >= 0;
}

// The outcome of one look at the path.
enum class Look { kDone, kSameFile, kFailed, kRaced };

// Records call and its errno in f as a Can't Open of the output; the look failed.
Look recordcantopen(outputfailure& f, const char* call) {
  recordfailure(f, call, OutputResult::kCantOpen);
  return Look::kFailed;
}

// The old output at path (output: its fresh stat) against the input's bytes, read again from
// inputfd (input: its fresh stat): kSameFile when they are the same, kDone when not, kRaced,
// or kFailed. A view can show the input with permissions of its own, so an output that the
// runner may not read there may still be the input: it is taken as the input when it has the
// input's inode number, and else the check has failed (the open's errno).
Look comparebytes(const char* path, const struct stat& output, const struct stat& input,
                  int inputfd, outputfailure& f) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EPERM) && output.st_ino == input.st_ino)
    return Look::kSameFile;
  if (fd < 0) return recordcantopen(f, "open");
  struct stat st;
  Look seen = Look::kRaced;
  if (fstat(fd, &st) != 0)
    seen = recordcantopen(f, "stat");
  else if (samefile(st, output))
    seen = samebytes(fd, inputfd, output.st_size) ? Look::kSameFile
           : errno != 0                           ? recordcantopen(f, "read")
                                                  : Look::kDone;
  close(fd);
  return seen;
}

// Whether path, whose fresh stat is output, is the input (opened: its stat at its open,
// inputfd: its descriptor or -1): the same device and inode; or, where either is seen through
// a view, the same size and then the same inode number and times to the nanosecond or, where
// the view remaps those (bindfs --ctime-from-mtime, overlayfs with xino), the same bytes.
// Replacing such an output would put the input's own encoding over it and lose the text, so
// an old output on a view that holds exactly the input's bytes is taken as the input.
// kSameFile, kDone (another file), kRaced, or kFailed.
Look asinput(const char* path, const struct stat& output, const struct stat& opened, int inputfd,
             outputfailure& f) {
  if (samefile(output, opened)) return Look::kSameFile;
  struct stat input = opened;
  if (inputfd >= 0 && freshstat(inputfd, "", AT_EMPTY_PATH, input) != 0) input = opened;
  if (!S_ISREG(output.st_mode) || !S_ISREG(input.st_mode) || output.st_size != input.st_size)
    return Look::kDone;
  if (!pathonview(path) && !(inputfd >= 0 && fdonview(inputfd))) return Look::kDone;
  if (output.st_ino == input.st_ino && samestamp(output, input)) return Look::kSameFile;
  return inputfd >= 0 ? comparebytes(path, output, input, inputfd, f) : Look::kDone;
}

// Follows the dangling link t.name in t.dirfd, each link read relative to its own folder, to
// the name that does not exist yet.
Look followdangling(outputtarget& t, outputfailure& f) {
  for (int hop = 0; hop <= kMaxHops; ++hop) {
    struct stat st;
    if (fstatat(t.dirfd, t.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? Look::kDone : recordcantopen(f, "stat");
    if (!S_ISLNK(st.st_mode)) return Look::kRaced;  // made meanwhile: an old output now
    if (!mayfollow(t.dirfd, st)) {
      errno = EACCES;
      return recordcantopen(f, "readlink");
    }
    char text[PATH_MAX];
    const ssize_t n = readlinkat(t.dirfd, t.name, text, sizeof text - 1);
    if (n <= 0) return recordcantopen(f, "readlink");
    text[n] = '\0';
    // A link that ends in a slash names a folder, where the kernel makes no file (EISDIR)
    // once the folders before it are found: their absence is the reason until then.
    std::size_t end = static_cast<std::size_t>(n);
    while (end > 1 && text[end - 1] == '/') text[--end] = '\0';
    const bool slashed = end < static_cast<std::size_t>(n);
    char folder[PATH_MAX];
    char name[NAME_MAX + 1];
    if (!splitpath(text, folder, sizeof folder, name)) {
      errno = ENAMETOOLONG;
      return recordcantopen(f, "open");
    }
    const bool relative = text[0] != '/';
    bool syncable = false;
    const int next = openfolder(relative ? t.dirfd : AT_FDCWD, folder, syncable);
    if (next < 0) return recordcantopen(f, "open");
    if (slashed) {
      close(next);
      errno = EISDIR;
      return recordcantopen(f, "open");
    }
    close(t.dirfd);
    t.dirfd = next;
    t.syncable = syncable;
    std::strcpy(t.name, name);
    // The folder's name, for messages only (cut where it would pass PATH_MAX): relative
    // ones are joined to the last folder.
    char joined[sizeof t.folder];
    const bool alone = !relative || std::strcmp(t.folder, ".") == 0;
    if (std::snprintf(joined, sizeof joined, "%s%s%s", alone ? "" : t.folder, alone ? "" : "/",
                      folder) < 0)
      joined[0] = '\0';
    std::strcpy(t.folder, joined);
  }
  errno = ELOOP;
  return recordcantopen(f, "readlink");
}

Look look(const char* path, const struct stat& input, int inputfd, outputtarget& t,
          outputfailure& f) {
  if (std::strlen(path) >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return recordcantopen(f, "open");
  }
  struct stat st, link;
  if (freshstat(AT_FDCWD, path, 0, st) != 0) {
    if (errno != ENOENT) return recordcantopen(f, "stat");
    if (lstat(path, &link) == 0) {
      if (!S_ISLNK(link.st_mode)) return Look::kRaced;  // made meanwhile
      return openparent(t, path) ? followdangling(t, f) : recordcantopen(f, "open");
    }
    if (errno != ENOENT) return recordcantopen(f, "stat");
    return openparent(t, path) ? Look::kDone : recordcantopen(f, "open");
  }
  const Look same = asinput(path, st, input, inputfd, f);
  if (same != Look::kDone) return same;
  if (lstat(path, &link) != 0) return errno == ENOENT ? Look::kRaced : recordcantopen(f, "stat");

  // A plain name is opened from its folder, which stays the folder of the commit; a link is
  // followed by the kernel, and its final target named from the descriptor.
  const bool linked = S_ISLNK(link.st_mode);
  if (!linked) {
    if (!openparent(t, path)) return recordcantopen(f, "open");
    t.oldfd = openat(t.dirfd, t.name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  } else {
    t.oldfd = open(path, O_WRONLY | O_CLOEXEC);
  }
  if (t.oldfd < 0)
    return errno == ENOENT || errno == ELOOP ? Look::kRaced : recordcantopen(f, "open");
  if (fstat(t.oldfd, &t.old) != 0) return recordcantopen(f, "stat");
  if (!samefile(t.old, st)) return Look::kRaced;
  t.regular = S_ISREG(st.st_mode);
  t.road = Road::kReplace;
  if (linked) {
    char target[PATH_MAX];
    struct stat named;
    if (!findtarget(t.oldfd, st, target, sizeof target) || !openparent(t, target) ||
        fstatat(t.dirfd, t.name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !samefile(named, st)) {
      // No name for the target (a pipe behind /dev/stdout, or no /proc): written through the
      // descriptor, as a plain open writes.
      writeinplace(t);
      return Look::kDone;
    }
  }
  struct stat folder;
  if (fstat(t.dirfd, &folder) != 0) return recordcantopen(f, "stat");
  if (!maywriteold(folder, st)) {
    errno = EACCES;
    return recordcantopen(f, "open");
  }
  if (!t.regular) {
    writeinplace(t);
    return Look::kDone;
  }

  // A new file could not stand in for the old one: written in place, as a plain open would.
  struct statx self, holder;
  const bool mountpoint =
      statx(t.dirfd, t.name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &self) == 0 &&
              (self.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0
          ? (self.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0
          : folder.st_dev != st.st_dev;
  const bool appendonly = statx(t.dirfd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &holder) == 0 &&
                          (holder.stx_attributes & STATX_ATTR_APPEND) != 0;
  if (mountpoint || appendonly || !cancarryidentity(t.oldfd, st)) writeinplace(t);
  return Look::kDone;
}

}  // namespace

bool stickyallows(const struct stat& folder, const struct stat& file, int setting, uid_t runner) {
  const bool opened = S_ISREG(file.st_mode) || S_ISFIFO(file.st_mode);  // the group rule's kinds
  const bool governed = opened || S_ISLNK(file.st_mode);  // a setting turns their rule off
  if ((governed && setting == 0) || (folder.st_mode & S_ISVTX) == 0 ||
      file.st_uid == folder.st_uid || file.st_uid == runner)
    return true;
  if ((folder.st_mode & S_IWOTH) != 0) return false;
  return !opened || (folder.st_mode & S_IWGRP) == 0 || setting < 2;
}

OutputResult resolvetarget(const char* path, const struct stat& input, int inputfd, outputtarget& t,
                           outputfailure& f) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    closetarget(t);
    switch (look(path, input, inputfd, t, f)) {
      case Look::kDone:
        return OutputResult::kOk;
      case Look::kSameFile:
        closetarget(t);
        f = outputfailure{};
        return OutputResult::kSameFile;
      case Look::kFailed:
        closetarget(t);
        return OutputResult::kCantOpen;
      case Look::kRaced:
        break;
    }
  }
  closetarget(t);
  errno = EAGAIN;  // the name kept changing under the checks
  return recordfailure(f, "open", OutputResult::kCantOpen);
}

void writeinplace(outputtarget& t) {
  t.road = Road::kInPlace;
  if (t.dirfd >= 0) close(t.dirfd);
  t.dirfd = -1;
}

void closetarget(outputtarget& t) {
  if (t.dirfd >= 0) close(t.dirfd);
  if (t.oldfd >= 0) close(t.oldfd);
  t = outputtarget{};
}
