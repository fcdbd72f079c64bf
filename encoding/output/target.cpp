#include "encoding/output/target.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "encoding/output/files.h"
#include "encoding/output/sameinput.h"
#include "encoding/output/target_internal.h"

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
bool maywrite(const struct stat& folder, const struct stat& file) {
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
  procname(fd, self, sizeof self);
  const ssize_t n = readlink(self, path, room - 1);
  if (n <= 0 || static_cast<std::size_t>(n) >= room - 1) return false;
  path[n] = '\0';
  struct stat named;
  return stat(path, &named) == 0 && samefile(named, opened);
}

// Splits path into t's folder and name and opens the folder. False with errno set.
bool openparent(outputtarget& t, const char* path) {
  if (!splitpath(path, t.folder, sizeof t.folder, t.name)) {
    errno = ENAMETOOLONG;
    return false;
  }
  t.dirfd = openfolder(AT_FDCWD, t.folder, t.syncable);
  return t.dirfd >= 0;
}

// What one look at the path found.
enum class finding { kDone, kSameFile, kFailed, kRaced };

// Records that call failed, the output not opened. Returns kFailed.
finding failopen(outputfailure& f, const char* call) {
  f.record(call, outputresult::kCantOpen);
  return finding::kFailed;
}

// Follows the dangling link t.name in t.dirfd, each link read relative to its own folder, to
// the name that does not exist yet.
finding followdangling(outputtarget& t, outputfailure& f) {
  for (int hop = 0; hop <= kMaxHops; ++hop) {
    struct stat st;
    if (fstatat(t.dirfd, t.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? finding::kDone : failopen(f, "stat");
    if (!S_ISLNK(st.st_mode)) return finding::kRaced;  // made meanwhile: an old output now
    if (!mayfollow(t.dirfd, st)) {
      errno = EACCES;
      return failopen(f, "readlink");
    }
    char text[PATH_MAX];
    const ssize_t n = readlinkat(t.dirfd, t.name, text, sizeof text - 1);
    if (n <= 0) return failopen(f, "readlink");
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
      return failopen(f, "open");
    }
    const bool relative = text[0] != '/';
    bool syncable = false;
    const int next = openfolder(relative ? t.dirfd : AT_FDCWD, folder, syncable);
    if (next < 0) return failopen(f, "open");
    if (slashed) {
      close(next);
      errno = EISDIR;
      return failopen(f, "open");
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
  return failopen(f, "readlink");
}

// One look at path: t filled (kDone), the input found there, a name that changed under the
// checks (kRaced, to look again), or a failure recorded in f.
finding lookat(const char* path, const struct stat& input, int inputfd, outputtarget& t,
               outputfailure& f) {
  if (std::strlen(path) >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return failopen(f, "open");
  }
  // The name itself, then, for a link, what it leads to: one look answers both for a plain
  // name. A name that changes after it is caught at the open (ENOENT, ELOOP, another file).
  struct stat link, st;
  if (freshstat(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, link) != 0) {
    if (errno != ENOENT) return failopen(f, "stat");
    return openparent(t, path) ? finding::kDone : failopen(f, "open");
  }
  const bool linked = S_ISLNK(link.st_mode);
  st = link;
  if (linked && freshstat(AT_FDCWD, path, 0, st) != 0) {
    if (errno != ENOENT) return failopen(f, "stat");
    return openparent(t, path) ? followdangling(t, f) : failopen(f, "open");
  }
  switch (sameinput(path, st, input, inputfd, f)) {
    case inputmatch::kInput:
      return finding::kSameFile;
    case inputmatch::kRaced:
      return finding::kRaced;
    case inputmatch::kFailed:
      return finding::kFailed;
    case inputmatch::kOther:
      break;
  }

  // A plain name is opened from its folder, which stays the folder of the commit; a link is
  // followed by the kernel, and its final target named from the descriptor.
  if (!linked) {
    if (!openparent(t, path)) return failopen(f, "open");
    t.oldfd = openat(t.dirfd, t.name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  } else {
    t.oldfd = open(path, O_WRONLY | O_CLOEXEC);
  }
  if (t.oldfd < 0) return errno == ENOENT || errno == ELOOP ? finding::kRaced : failopen(f, "open");
  fileattributes own;
  if (filestat(t.oldfd, "", AT_EMPTY_PATH, t.old, &own) != 0) return failopen(f, "stat");
  if (!samefile(t.old, st)) return finding::kRaced;
  t.regular = S_ISREG(st.st_mode);
  if (linked) {
    char target[PATH_MAX];
    struct stat named;
    if (!findtarget(t.oldfd, st, target, sizeof target) || !openparent(t, target) ||
        fstatat(t.dirfd, t.name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !samefile(named, st)) {
      // No name for the target (a pipe behind /dev/stdout, or no /proc): written through the
      // descriptor, as a plain open writes; the link, followed, must still lead there.
      if (t.dirfd >= 0) close(t.dirfd);
      t.dirfd = -1;
      t.nameless = true;
      if (t.regular && !openparent(t, path)) t.dirfd = -1;
      return finding::kDone;
    }
    std::strcpy(t.path, path);  // shorter than PATH_MAX: looked at first
  }
  struct stat folder;
  fileattributes held;
  if (filestat(t.dirfd, "", AT_EMPTY_PATH, folder, &held) != 0) return failopen(f, "stat");
  if (!maywrite(folder, st)) {
    errno = EACCES;
    return failopen(f, "open");
  }
  t.mountpoint = (own.known & STATX_ATTR_MOUNT_ROOT) != 0 ? (own.set & STATX_ATTR_MOUNT_ROOT) != 0
                                                          : folder.st_dev != st.st_dev;
  t.appendonly = (held.set & STATX_ATTR_APPEND) != 0;
  if (!t.regular) {  // a device or a FIFO: written through its descriptor, no folder needed
    close(t.dirfd);
    t.dirfd = -1;
  }
  return finding::kDone;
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

outputresult resolvetarget(const char* path, const struct stat& input, int inputfd, outputtarget& t,
                           outputfailure& f) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    closetarget(t);
    switch (lookat(path, input, inputfd, t, f)) {
      case finding::kDone:
        return outputresult::kOk;
      case finding::kSameFile:
        closetarget(t);
        f = outputfailure{};
        return outputresult::kSameFile;
      case finding::kFailed:
        closetarget(t);
        return outputresult::kCantOpen;
      case finding::kRaced:
        break;
    }
  }
  closetarget(t);
  errno = EAGAIN;  // the name kept changing under the checks
  return f.record("open", outputresult::kCantOpen);
}

void closetarget(outputtarget& t) {
  if (t.dirfd >= 0) close(t.dirfd);
  if (t.oldfd >= 0) close(t.oldfd);
  t = outputtarget{};
}
