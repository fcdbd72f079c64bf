#include "encoding/output/target.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "encoding/output/identity.h"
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

// The input as the output: the same device and inode, or the same inode number, size and
// times to the nanosecond under another device number. A view of the input's folder through
// another mount (a FUSE or network view of the same files) reports its own device number;
// writing the output there would replace the input with its own encoding and lose the text,
// so a match that close is taken as the file itself.
bool isinput(const struct stat& output, const struct stat& input) {
  if (samefile(output, input)) return true;
  return output.st_ino == input.st_ino && samestamp(output, input);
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

// The kernel's rule for links: one in a sticky, world-writable folder is followed only by
// its owner, or when it belongs to the folder's owner.
bool mayfollow(int dirfd, const struct stat& link) {
  struct stat folder;
  if (fstat(dirfd, &folder) != 0) return false;
  const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return kernelsetting("protected_symlinks") == 0 || !shared || link.st_uid == geteuid() ||
         link.st_uid == folder.st_uid;
}

// The kernel's rule for opening an existing file in a shared folder with O_CREAT, as a plain
// open for writing does (fs.protected_regular, fs.protected_fifos): in a sticky folder, a
// file whose owner is neither the runner nor the folder's owner is refused when the folder
// is world-writable, or group-writable and the setting is 2.
bool maywriteold(const struct stat& folder, const struct stat& file) {
  const int setting = S_ISREG(file.st_mode)    ? kernelsetting("protected_regular")
                      : S_ISFIFO(file.st_mode) ? kernelsetting("protected_fifos")
                                               : 0;
  if (setting == 0 || (folder.st_mode & S_ISVTX) == 0 || file.st_uid == folder.st_uid ||
      file.st_uid == geteuid())
    return true;
  return (folder.st_mode & S_IWOTH) == 0 && ((folder.st_mode & S_IWGRP) == 0 || setting < 2);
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

Look fail(outputfailure& f, const char* call) {
  failed(f, call, OutputResult::kCantOpen);
  return Look::kFailed;
}

// Follows the dangling link t.name in t.dirfd, each link read relative to its own folder, to
// the name that does not exist yet.
Look followdangling(outputtarget& t, outputfailure& f) {
  for (int hop = 0; hop <= kMaxHops; ++hop) {
    struct stat st;
    if (fstatat(t.dirfd, t.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? Look::kDone : fail(f, "stat");
    if (!S_ISLNK(st.st_mode)) return Look::kRaced;  // made meanwhile: an old output now
    if (!mayfollow(t.dirfd, st)) {
      errno = EACCES;
      return fail(f, "readlink");
    }
    char text[PATH_MAX];
    const ssize_t n = readlinkat(t.dirfd, t.name, text, sizeof text - 1);
    if (n <= 0) return fail(f, "readlink");
    text[n] = '\0';
    char folder[PATH_MAX];
    char name[NAME_MAX + 1];
    if (!splitpath(text, folder, sizeof folder, name)) {
      errno = ENAMETOOLONG;
      return fail(f, "readlink");
    }
    const bool relative = text[0] != '/';
    bool syncable = false;
    const int next = openfolder(relative ? t.dirfd : AT_FDCWD, folder, syncable);
    if (next < 0) return fail(f, "open");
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
  return fail(f, "readlink");
}

Look look(const char* path, const struct stat& input, outputtarget& t, outputfailure& f) {
  if (std::strlen(path) >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return fail(f, "open");
  }
  struct stat st, link;
  if (stat(path, &st) != 0) {
    if (errno != ENOENT) return fail(f, "stat");
    if (lstat(path, &link) == 0) {
      if (!S_ISLNK(link.st_mode)) return Look::kRaced;  // made meanwhile
      return openparent(t, path) ? followdangling(t, f) : fail(f, "open");
    }
    if (errno != ENOENT) return fail(f, "stat");
    return openparent(t, path) ? Look::kDone : fail(f, "open");
  }
  if (isinput(st, input)) return Look::kSameFile;
  if (lstat(path, &link) != 0) return errno == ENOENT ? Look::kRaced : fail(f, "stat");

  // A plain name is opened from its folder, which stays the folder of the commit; a link is
  // followed by the kernel, and its final target named from the descriptor.
  const bool linked = S_ISLNK(link.st_mode);
  if (!linked) {
    if (!openparent(t, path)) return fail(f, "open");
    t.oldfd = openat(t.dirfd, t.name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  } else {
    t.oldfd = open(path, O_WRONLY | O_CLOEXEC);
  }
  if (t.oldfd < 0) return errno == ENOENT || errno == ELOOP ? Look::kRaced : fail(f, "open");
  if (fstat(t.oldfd, &t.old) != 0) return fail(f, "stat");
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
  if (fstat(t.dirfd, &folder) != 0) return fail(f, "stat");
  if (!maywriteold(folder, st)) {
    errno = EACCES;
    return fail(f, "open");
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

OutputResult resolvetarget(const char* path, const struct stat& input, outputtarget& t,
                           outputfailure& f) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    closetarget(t);
    switch (look(path, input, t, f)) {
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
  return failed(f, "open", OutputResult::kCantOpen);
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
