// A pending output moves through these states; every failure leads to abandon:
//
//   none --open--> open --write*--> open --commit--> done (committed)
//     |              |                  |
//     +--------------+------------------+--abandon--> done (what this run made is removed)
//
// Replacing:  temporary file written -> identity carried -> fsync -> ready() -> renameat ->
//             fsync of the folder.
// In place:   ready() -> ftruncate -> write -> fsync -> close.
#include "encoding/output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Writeback of what has been written is started every this many bytes, so that the final
// sync waits only for the tail.
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

// A link is followed at most this many times, as the kernel follows them.
constexpr int kMaxHops = 40;

// ".NAME.XXXXXX" must fit one path component.
constexpr std::size_t kTempStemMax = NAME_MAX - 8;

// What the signal handler removes: changed only while the ending signals are blocked, so that
// a handler sees either no name or a whole one that this run made, with its folder.
struct Cleanup {
  int dirfd = -1;
  char temp[NAME_MAX + 1] = "";
};
Cleanup cleanup;

// The catchable signals whose default action ends the process, but for the faults that the
// process causes itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS), which are left to
// their defaults and to the sanitizers. SIGPIPE and SIGXFSZ are the driver's to choose.
constexpr int kEndingSignals[] = {SIGHUP,    SIGINT,  SIGQUIT,   SIGABRT, SIGUSR1,
                                  SIGUSR2,   SIGALRM, SIGTERM,   SIGXCPU, SIGVTALRM,
                                  SIGPROF,   SIGIO,   SIGPWR,    SIGSTKFLT};

void endingsignals(sigset_t& set) {
  sigemptyset(&set);
  for (int sig : kEndingSignals) sigaddset(&set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
}

bool holdsignals(sigset_t& old) {
  sigset_t set;
  endingsignals(set);
  return sigprocmask(SIG_BLOCK, &set, &old) == 0;
}

void releasesignals(const sigset_t& old) { sigprocmask(SIG_SETMASK, &old, nullptr); }

extern "C" void onendingsignal(int sig) {
  if (cleanup.temp[0] != '\0') unlinkat(cleanup.dirfd, cleanup.temp, 0);
  raise(sig);  // the handler was reset to the default: this ends the process as sig would
}

// Installs the cleanup for every ending signal, once; a signal that the caller has the
// process ignore stays ignored.
bool armcleanup() {
  static bool armed = false;
  if (armed) return true;
  struct sigaction action {};
  action.sa_handler = onendingsignal;
  action.sa_flags = SA_RESETHAND;
  sigfillset(&action.sa_mask);
  sigset_t set;
  endingsignals(set);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&set, sig) != 1) continue;
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0) return false;
    if (old.sa_handler != SIG_IGN && sigaction(sig, &action, nullptr) != 0) return false;
  }
  armed = true;
  return true;
}

// Six letters or digits, from the kernel's random source, or from the clock where it has
// none to give: exclusive creation makes any name safe, randomness only makes it quick.
void randomletters(char* out) {
  static const char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^
                      static_cast<std::uint64_t>(getpid()) << 32;
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(x >> 56);
      x *= 0x9E3779B97F4A7C15ull;
    }
  }
  for (int i = 0; i < 6; ++i) out[i] = kLetters[bytes[i] % 62];
  out[6] = '\0';
}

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

// Opens a folder to make, rename, remove and sync files in; a folder that the runner may
// search but not read can still hold the output, without the sync (sync stays false).
int openfolder(int at, const char* folder, bool& sync) {
  int fd = openat(at, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  sync = fd >= 0;
  if (fd < 0 && errno == EACCES) fd = openat(at, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

bool samefile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool ingroup(gid_t gid) {
  if (getegid() == gid) return true;
  static gid_t groups[NGROUPS_MAX];
  const int n = std::max(getgroups(NGROUPS_MAX, groups), 0);
  return std::find(groups, groups + n, gid) != groups + n;
}

// One of the kernel's fs.protected_* settings; 1, the usual default, where it cannot be read.
int kernelsetting(const char* name) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/sys/fs/%s", name);
  int setting = 1;
  if (std::FILE* f = std::fopen(path, "re")) {
    if (std::fscanf(f, "%d", &setting) != 1) setting = 1;
    std::fclose(f);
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

// Reads the final path of the regular file open on fd (with stat opened) from the kernel's
// record of the descriptor. False when there is none, or when the name no longer leads to
// that file: a rename over it would miss the target.
bool findtarget(int fd, const struct stat& opened, char* path, std::size_t room) {
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(self, path, room - 1);
  if (n <= 0 || static_cast<std::size_t>(n) >= room - 1) return false;
  path[n] = '\0';
  struct stat named;
  return stat(path, &named) == 0 && samefile(named, opened);
}

bool carried(const char* name) {
  return std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, "system.posix_acl_access") == 0;
}

// The names of fd's extended attributes, in names; -1 with errno set on failure. A
// filesystem without attributes has none.
ssize_t listattributes(int fd, char* names, std::size_t room) {
  const ssize_t listed = flistxattr(fd, names, room);
  return listed < 0 && errno == ENOTSUP ? 0 : listed;
}

// True when every attribute that a replacement carries over can be read from fd (a user.*
// attribute needs read access to the file).
bool attributesreadable(int fd) {
  static char names[XATTR_LIST_MAX];
  const ssize_t listed = listattributes(fd, names, sizeof names);
  if (listed < 0) return false;
  for (const char* name = names; name < names + listed; name += std::strlen(name) + 1)
    if (carried(name) && fgetxattr(fd, name, nullptr, 0) < 0) return false;
  return true;
}

// Every user.* attribute and the access ACL of from, set on to. Without an ACL of its own,
// from's permission bits alone rule, so an ACL that to inherited from its folder goes.
bool copyattributes(int from, int to) {
  static char names[XATTR_LIST_MAX];
  static char value[XATTR_SIZE_MAX];
  const ssize_t listed = listattributes(from, names, sizeof names);
  if (listed < 0) return false;
  bool acl = false;
  for (const char* name = names; name < names + listed; name += std::strlen(name) + 1) {
    if (!carried(name)) continue;
    acl = acl || std::strcmp(name, "system.posix_acl_access") == 0;
    const ssize_t n = fgetxattr(from, name, value, sizeof value);
    if (n < 0 || fsetxattr(to, name, value, static_cast<std::size_t>(n), 0) != 0) return false;
  }
  return acl || fremovexattr(to, "system.posix_acl_access") == 0 || errno == ENODATA ||
         errno == ENOTSUP;
}

bool closechecked(int& fd) {
  const int closing = fd;
  fd = -1;
  return close(closing) == 0;
}

}  // namespace

OutputResult pendingoutput::open(const char* path, const struct stat& input, bool (*ready)()) {
  if (state_ != State::kNone || ready == nullptr) return OutputResult::kCantOpen;
  state_ = State::kDone;
  if (!armcleanup()) return OutputResult::kCantOpen;
  ready_ = ready;
  // A name that changes between the checks and the open is looked at again, a few times.
  OutputResult prepared = OutputResult::kCantOpen;
  for (int attempt = 0; attempt < 3; ++attempt) {
    raced_ = false;
    prepared = prepare(path, input);
    if (prepared == OutputResult::kWritten) break;
    abandon();
    if (!raced_ || leftover() != nullptr) break;
  }
  if (prepared != OutputResult::kWritten) return prepared;
  state_ = State::kOpen;
  return OutputResult::kWritten;
}

// Chooses the way to write path and opens what it needs: kWritten when ready. A result with
// raced_ set means that the name changed under the checks: the caller looks again.
OutputResult pendingoutput::prepare(const char* path, const struct stat& input) {
  inplace_ = existed_ = false;
  regular_ = syncdir_ = true;
  if (std::strlen(path) >= PATH_MAX) return OutputResult::kCantOpen;
  struct stat st, link;
  if (stat(path, &st) != 0) {
    if (errno != ENOENT) return OutputResult::kCantOpen;
    if (lstat(path, &link) == 0) {
      if (S_ISLNK(link.st_mode)) return followdangling(path);
      raced_ = true;  // made meanwhile
      return OutputResult::kCantOpen;
    }
    if (errno != ENOENT || preparefolder(path) != OutputResult::kWritten)
      return OutputResult::kCantOpen;
    return maketemp(0666);
  }
  if (samefile(st, input)) return OutputResult::kSameFile;
  if (lstat(path, &link) != 0) {
    raced_ = errno == ENOENT;
    return OutputResult::kCantOpen;
  }

  // The old output is opened for writing without being created or cut. A plain name is opened
  // from its folder, which stays the folder of the commit; a link is followed by the kernel,
  // under its rules for links, and its final target named from the descriptor.
  const bool linked = S_ISLNK(link.st_mode);
  if (!linked) {
    if (preparefolder(path) != OutputResult::kWritten) return OutputResult::kCantOpen;
    oldfd_ = openat(dirfd_, name_, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  } else {
    oldfd_ = ::open(path, O_WRONLY | O_CLOEXEC);
  }
  struct stat opened;
  if (oldfd_ < 0 || fstat(oldfd_, &opened) != 0 || !samefile(opened, st)) {
    raced_ = oldfd_ >= 0 || errno == ENOENT || errno == ELOOP;
    return OutputResult::kCantOpen;
  }
  regular_ = S_ISREG(st.st_mode);
  if (linked) {
    char target[PATH_MAX];
    struct stat named;
    if (!findtarget(oldfd_, st, target, sizeof target) ||
        preparefolder(target) != OutputResult::kWritten ||
        fstatat(dirfd_, name_, &named, AT_SYMLINK_NOFOLLOW) != 0 || !samefile(named, st)) {
      // No name for the target (a pipe behind /dev/stdout, or no /proc): written through
      // the descriptor, as a plain open writes.
      choose(true);
      return OutputResult::kWritten;
    }
  }
  struct stat folder;
  if (fstat(dirfd_, &folder) != 0) return OutputResult::kCantOpen;
  if (!maywriteold(folder, st)) return OutputResult::kCantOpen;
  if (!regular_) {
    choose(true);
    return OutputResult::kWritten;
  }

  // A new file could not stand in for the old one: written in place, as "w" would.
  struct statx self, holder;
  const bool mountpoint =
      statx(dirfd_, name_, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &self) == 0 &&
              (self.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0
          ? (self.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0
          : folder.st_dev != st.st_dev;
  const bool appendonly = statx(dirfd_, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &holder) == 0 &&
                          (holder.stx_attributes & STATX_ATTR_APPEND) != 0;
  const bool foreign = geteuid() != 0 && (st.st_uid != geteuid() || !ingroup(st.st_gid));
  if (mountpoint || appendonly || foreign || !attributesreadable(oldfd_)) {
    choose(true);
    return OutputResult::kWritten;
  }
  if (maketemp(0600) != OutputResult::kWritten) {
    const bool refused = errno == EACCES || errno == EPERM || errno == EROFS;
    if (!refused) return OutputResult::kCantOpen;
    choose(true);
    return OutputResult::kWritten;
  }
  struct stat made;
  if (fstat(fd_, &made) != 0) return OutputResult::kCantOpen;
  if ((made.st_uid != st.st_uid || made.st_gid != st.st_gid) &&
      fchown(fd_, st.st_uid, st.st_gid) != 0) {
    // The owner cannot be given (no right to, or an owner that this namespace cannot name):
    // only the temporary file goes, and the old output is written in place.
    close(fd_);
    fd_ = -1;
    if (!droptemp()) return OutputResult::kCantOpen;
    choose(true);
    return OutputResult::kWritten;
  }
  existed_ = true;
  return OutputResult::kWritten;
}

OutputResult pendingoutput::preparefolder(const char* path) {
  if (!splitpath(path, folder_, sizeof folder_, name_)) return OutputResult::kCantOpen;
  dirfd_ = openfolder(AT_FDCWD, folder_, syncdir_);
  return dirfd_ >= 0 ? OutputResult::kWritten : OutputResult::kCantOpen;
}

// A dangling link: followed hop by hop, each link read relative to its own folder, to the
// name that does not exist yet; the temporary file is made beside that name, so that nothing
// stands at the target until the rename.
OutputResult pendingoutput::followdangling(const char* path) {
  if (preparefolder(path) != OutputResult::kWritten) return OutputResult::kCantOpen;
  for (int hop = 0; hop <= kMaxHops; ++hop) {
    struct stat st;
    if (fstatat(dirfd_, name_, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? maketemp(0666) : OutputResult::kCantOpen;
    }
    if (!S_ISLNK(st.st_mode)) {
      raced_ = true;  // the target was made meanwhile: it is an old output now
      return OutputResult::kCantOpen;
    }
    if (!mayfollow(dirfd_, st)) return OutputResult::kCantOpen;
    char text[PATH_MAX];
    const ssize_t n = readlinkat(dirfd_, name_, text, sizeof text - 1);
    if (n <= 0) return OutputResult::kCantOpen;
    text[n] = '\0';
    char folder[PATH_MAX];
    char name[NAME_MAX + 1];
    if (!splitpath(text, folder, sizeof folder, name)) return OutputResult::kCantOpen;
    const bool relative = text[0] != '/';
    bool sync = false;
    const int next = openfolder(relative ? dirfd_ : AT_FDCWD, folder, sync);
    if (next < 0) return OutputResult::kCantOpen;
    close(dirfd_);
    dirfd_ = next;
    syncdir_ = sync;
    std::strcpy(name_, name);
    // The folder's name, for messages only (cut where it would pass PATH_MAX): relative
    // ones are joined to the last folder.
    char joined[sizeof folder_];
    const bool alone = !relative || std::strcmp(folder_, ".") == 0;
    if (std::snprintf(joined, sizeof joined, "%s%s%s", alone ? "" : folder_, alone ? "" : "/",
                      folder) < 0)
      joined[0] = '\0';
    std::strcpy(folder_, joined);
  }
  return OutputResult::kCantOpen;  // too many links
}

// The kernel's rule for opening an existing file in a shared folder with O_CREAT, as a plain
// open for writing does (fs.protected_regular, fs.protected_fifos): in a sticky folder, a
// file whose owner is neither the runner nor the folder's owner is refused when the folder
// is world-writable, or group-writable and the setting is 2.
bool pendingoutput::maywriteold(const struct stat& folder, const struct stat& file) const {
  const int setting = S_ISREG(file.st_mode)    ? kernelsetting("protected_regular")
                      : S_ISFIFO(file.st_mode) ? kernelsetting("protected_fifos")
                                               : 0;
  if (setting == 0 || (folder.st_mode & S_ISVTX) == 0 || file.st_uid == folder.st_uid ||
      file.st_uid == geteuid())
    return true;
  return (folder.st_mode & S_IWOTH) == 0 && ((folder.st_mode & S_IWGRP) == 0 || setting < 2);
}

// Removes the temporary file (its descriptor already closed); false when it stays.
bool pendingoutput::droptemp() {
  sigset_t old;
  const bool held = holdsignals(old);
  const bool removed = unlinkat(dirfd_, temp_, 0) == 0 || errno == ENOENT;
  if (removed) temp_[0] = cleanup.temp[0] = '\0';
  if (held) releasesignals(old);
  return removed;
}

// Makes the temporary file beside the target, pending for the cleanup from the instant it
// exists. On failure errno tells why.
OutputResult pendingoutput::maketemp(mode_t mode) {
  const std::size_t stem = std::min(std::strlen(name_), kTempStemMax);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[NAME_MAX + 1];
    char letters[7];
    randomletters(letters);
    std::snprintf(name, sizeof name, ".%.*s.%s", static_cast<int>(stem), name_, letters);
    sigset_t old;
    if (!holdsignals(old)) return OutputResult::kCantOpen;
    const int fd = openat(dirfd_, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    const int error = errno;
    if (fd >= 0) {
      fd_ = fd;
      std::strcpy(temp_, name);
      cleanup.dirfd = dirfd_;
      std::strcpy(cleanup.temp, name);
    }
    releasesignals(old);
    if (fd >= 0) return OutputResult::kWritten;
    errno = error;
    if (error != EEXIST) return OutputResult::kCantOpen;
  }
  return OutputResult::kCantOpen;
}

void pendingoutput::choose(bool inplace) {
  inplace_ = inplace;
  if (!inplace) return;
  fd_ = oldfd_;
  oldfd_ = -1;
  if (dirfd_ >= 0) close(dirfd_);
  dirfd_ = -1;
}

// The old output's attributes, ACL and permission bits on the new file; the owner and group
// were given when it was made. Attributes first: once the bits are the old ones, the runner
// may no longer be allowed to set them.
bool pendingoutput::carryidentity() {
  struct stat old;
  return fstat(oldfd_, &old) == 0 && copyattributes(oldfd_, fd_) &&
         fchmod(fd_, old.st_mode & 0777) == 0;
}

// In place, before the first byte: ready() must agree, then the old text is cut (a device
// or a FIFO has none). Replacing, nothing to do.
OutputResult pendingoutput::cutinplace() {
  if (!inplace_ || readied_) return OutputResult::kWritten;
  if (!ready_()) return OutputResult::kHeld;
  if (regular_ && ftruncate(fd_, 0) != 0) return OutputResult::kCantWrite;
  readied_ = true;
  return OutputResult::kWritten;
}

OutputResult pendingoutput::write(const char* data, std::size_t n) {
  if (state_ != State::kOpen) return OutputResult::kCantWrite;
  const OutputResult cut = cutinplace();
  if (cut != OutputResult::kWritten) {
    state_ = State::kDone;
    return cut;
  }
  while (n != 0) {
    const ssize_t k = ::write(fd_, data, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      state_ = State::kDone;
      return OutputResult::kCantWrite;
    }
    data += k;
    n -= static_cast<std::size_t>(k);
    written_ += static_cast<std::uint64_t>(k);
  }
  if (regular_ && written_ - flushed_ >= kWritebackStep) {
    const bool started =
        sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                        SYNC_FILE_RANGE_WRITE) == 0;
    // Only a failing disk counts: a filesystem without early writeback gets it from the sync.
    if (!started && (errno == EIO || errno == ENOSPC)) {
      state_ = State::kDone;
      return OutputResult::kCantWrite;
    }
    flushed_ = written_;
  }
  return OutputResult::kWritten;
}

OutputResult pendingoutput::commit() {
  if (state_ != State::kOpen) return OutputResult::kCantWrite;
  state_ = State::kDone;
  if (inplace_) {
    const OutputResult cut = cutinplace();
    if (cut != OutputResult::kWritten) return cut;
    if (regular_ && fsync(fd_) != 0) return OutputResult::kCantWrite;
    return closechecked(fd_) ? OutputResult::kWritten : OutputResult::kCantWrite;
  }
  if (existed_ && !carryidentity()) return OutputResult::kCantWrite;
  if (fsync(fd_) != 0) return OutputResult::kCantWrite;
  if (!ready_()) return OutputResult::kHeld;

  sigset_t old;
  if (!holdsignals(old)) return OutputResult::kCantWrite;
  const bool renamed = renameat(dirfd_, temp_, dirfd_, name_) == 0;
  if (renamed) temp_[0] = cleanup.temp[0] = '\0';
  releasesignals(old);
  if (!renamed) return OutputResult::kCantWrite;
  state_ = State::kCommitted;
  // Filesystems that cannot sync a folder say so with EINVAL; their rename is as durable as
  // they make it. A folder that may not be read is synced with the rest of its filesystem.
  const bool synced = syncdir_ ? fsync(dirfd_) == 0 || errno == EINVAL || errno == ENOTSUP
                               : syncfs(fd_) == 0;
  return closechecked(fd_) && synced ? OutputResult::kWritten : OutputResult::kCantSync;
}

void pendingoutput::abandon() {
  if (fd_ >= 0) close(fd_);  // nothing of it is kept: its close cannot lose what matters
  if (oldfd_ >= 0) close(oldfd_);
  fd_ = oldfd_ = -1;
  if (temp_[0] != '\0' && !droptemp()) {
    const bool here = std::strcmp(folder_, ".") == 0;
    const bool slashed = folder_[std::strlen(folder_) - 1] == '/';
    std::snprintf(leftover_, sizeof leftover_, "%s%s%s", here ? "" : folder_,
                  here || slashed ? "" : "/", temp_);
    temp_[0] = cleanup.temp[0] = '\0';  // named: nothing is to try it again
  }
  if (dirfd_ >= 0) close(dirfd_);
  dirfd_ = -1;
  if (state_ != State::kCommitted) state_ = State::kDone;
}
