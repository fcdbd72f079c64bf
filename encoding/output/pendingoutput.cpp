// A pending output moves through these states; every failed step abandons it:
//
//   none --open--> open --write*--> open --commit--> committed
//                    |  (in place: the first write or the commit cuts: open -> cut)
//                    +--abandon, or a failed step--> abandoned (what this run made removed)
//
// Replacing, unnamed:  O_TMPFILE file written -> identity carried -> fsync -> ready() ->
//                      linkat to a hidden name -> renameat over the target (a new output:
//                      linkat to its name) -> fsync of the folder.
// Replacing, named:    the same, the file made under its hidden name; no link.
// In place:            ready() -> ftruncate -> write -> fsync -> close.
#include "encoding/output/pendingoutput.h"

#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "encoding/output/cleanup.h"
#include "encoding/output/identity.h"

namespace {

// Writeback of what has been written is started every this many bytes, so that the final
// sync waits only for the tail.
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

// ".NAME.XXXXXX" must fit one path component.
constexpr std::size_t kTempStemMax = NAME_MAX - 8;

// Six letters or digits, from the kernel's random source, or from the clock where it has
// none to give: exclusive creation makes any name safe, randomness only makes it quick.
void randomletters(char* out) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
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

// The hidden name ".NAME.XXXXXX" for the target name, with fresh letters.
void hiddenname(const char* name, char* out) {
  char letters[7];
  randomletters(letters);
  const std::size_t stem = std::min(std::strlen(name), kTempStemMax);
  std::snprintf(out, NAME_MAX + 1, ".%.*s.%s", static_cast<int>(stem), name, letters);
}

// The kernel's name for descriptor fd, through which a link to an unnamed file can be made.
void procname(int fd, char* out, std::size_t room) {
  std::snprintf(out, room, "/proc/self/fd/%d", fd);
}

// Filesystems that cannot make unnamed files say so in one of these ways; a kernel without
// O_TMPFILE reads it as a folder opened for writing (EISDIR).
bool nounnamed(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}

// True when a link to the unnamed file fd can be made: through its name in /proc, or from
// the descriptor itself. The kernel allows the latter to some callers only, and refuses it
// with ENOENT before it looks at the new name; asked to link to "." (which always stands), a
// caller that may gets EEXIST, and nothing is made.
bool linkable(int fd, int dirfd) {
  char self[32];
  procname(fd, self, sizeof self);
  return faccessat(AT_FDCWD, self, F_OK, AT_SYMLINK_NOFOLLOW) == 0 ||
         (linkat(fd, "", dirfd, ".", AT_EMPTY_PATH) != 0 && errno == EEXIST);
}

bool closechecked(int& fd) {
  const int closing = fd;
  fd = -1;
  return close(closing) == 0;
}

}  // namespace

OutputResult pendingoutput::fail(const char* call, OutputResult result) {
  failed(failure_, call, result);
  const int error = errno;
  abandon();
  errno = error;
  return result;
}

OutputResult pendingoutput::open(const char* path, const struct stat& input, bool (*ready)()) {
  if (state_ != State::kNone || ready == nullptr) {
    errno = EINVAL;
    return fail("open", OutputResult::kCantOpen);
  }
  ready_ = ready;
  if (!armcleanup()) return fail("sigaction", OutputResult::kCantOpen);
  const OutputResult resolved = resolvetarget(path, input, target_, failure_);
  if (resolved != OutputResult::kWritten) {
    abandon();
    return resolved;
  }
  switch (target_.road) {
    case Road::kInPlace:
      return putinplace();
    case Road::kCreate:
      if (maketemp(0666) != OutputResult::kWritten) return fail("open", OutputResult::kCantOpen);
      break;
    case Road::kReplace:
      if (maketemp(0600) != OutputResult::kWritten) {
        // A folder that refuses new files leaves the old output to be written in place.
        const bool refused = errno == EACCES || errno == EPERM || errno == EROFS;
        if (!refused) return fail("open", OutputResult::kCantOpen);
        writeinplace(target_);
        return putinplace();
      }
      if (!giveowner(fd_, target_.old)) {
        // The owner cannot be given (no right to, or an owner that this namespace cannot
        // name): only the new file goes, and the old output is written in place.
        close(fd_);
        fd_ = -1;
        if (temp_[0] != '\0' && !droptemp()) return fail("unlink", OutputResult::kCantOpen);
        writeinplace(target_);
        return putinplace();
      }
      break;
  }
  state_ = State::kOpen;
  return OutputResult::kWritten;
}

// The old output is the file to write.
OutputResult pendingoutput::putinplace() {
  fd_ = target_.oldfd;
  target_.oldfd = -1;
  state_ = State::kOpen;
  return OutputResult::kWritten;
}

// Makes the new file in the target's folder: unnamed where the filesystem can and a link to
// it can be made later; else named. On failure errno tells why.
OutputResult pendingoutput::maketemp(mode_t mode) {
  const int fd = openat(target_.dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return nounnamed(errno) ? makenamed(mode) : OutputResult::kCantOpen;
  if (!linkable(fd, target_.dirfd)) {
    close(fd);  // it could never be given a name: it would be written for nothing
    return makenamed(mode);
  }
  fd_ = fd;
  return OutputResult::kWritten;
}

// The new file under its hidden name, pending for the signal cleanup from the instant it
// exists.
OutputResult pendingoutput::makenamed(mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[NAME_MAX + 1];
    hiddenname(target_.name, name);
    sigset_t old;
    if (!holdsignals(old)) return OutputResult::kCantOpen;
    const int fd =
        openat(target_.dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    const int error = errno;
    if (fd >= 0) {
      fd_ = fd;
      std::strcpy(temp_, name);
      setcleanup(target_.dirfd, name);
    }
    releasesignals(old);
    if (fd >= 0) return OutputResult::kWritten;
    errno = error;
    if (error != EEXIST) return OutputResult::kCantOpen;
  }
  return OutputResult::kCantOpen;
}

// Links the unnamed file to name in the folder: from its descriptor where the kernel allows
// it, else through its name in /proc. False with errno set (EEXIST: name stands).
bool pendingoutput::linkas(const char* name) {
  if (linkat(fd_, "", target_.dirfd, name, AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  char self[32];
  procname(fd_, self, sizeof self);
  return linkat(AT_FDCWD, self, target_.dirfd, name, AT_SYMLINK_FOLLOW) == 0;
}

// Removes the named new file (its descriptor already closed); false when it stays.
bool pendingoutput::droptemp() {
  sigset_t old;
  const bool held = holdsignals(old);
  const bool removed = unlinkat(target_.dirfd, temp_, 0) == 0 || errno == ENOENT;
  if (removed) {
    temp_[0] = '\0';
    clearcleanup();
  }
  if (held) releasesignals(old);
  return removed;
}

// In place, before the first byte: ready() must agree, then the old text is cut (a device
// or a FIFO has none).
OutputResult pendingoutput::cutinplace() {
  if (state_ == State::kCut) return OutputResult::kWritten;
  if (!ready_()) return fail(nullptr, OutputResult::kHeld);
  if (target_.regular && ftruncate(fd_, 0) != 0) return fail("truncate", OutputResult::kCantWrite);
  state_ = State::kCut;
  return OutputResult::kWritten;
}

OutputResult pendingoutput::write(const char* data, std::size_t n) {
  if (state_ != State::kOpen && state_ != State::kCut) {
    errno = EBADF;
    return fail("write", OutputResult::kCantWrite);
  }
  if (inplace()) {
    const OutputResult cut = cutinplace();
    if (cut != OutputResult::kWritten) return cut;
  }
  while (n != 0) {
    const ssize_t k = ::write(fd_, data, n);
    if (k < 0 && errno == EINTR) continue;
    if (k == 0) errno = ENOSPC;  // a regular file that takes nothing is full
    if (k <= 0) return fail("write", OutputResult::kCantWrite);
    data += k;
    n -= static_cast<std::size_t>(k);
    written_ += static_cast<std::uint64_t>(k);
  }
  if (target_.regular && written_ - flushed_ >= kWritebackStep) {
    const bool started =
        sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                        SYNC_FILE_RANGE_WRITE) == 0;
    // Only a failing disk counts: a filesystem without early writeback gets it from the sync.
    if (!started && (errno == EIO || errno == ENOSPC))
      return fail("sync_file_range", OutputResult::kCantWrite);
    flushed_ = written_;
  }
  return OutputResult::kWritten;
}

OutputResult pendingoutput::commit() {
  if (state_ != State::kOpen && state_ != State::kCut) {
    errno = EBADF;
    return fail("fsync", OutputResult::kCantWrite);
  }
  if (inplace()) {
    const OutputResult cut = cutinplace();
    if (cut != OutputResult::kWritten) return cut;
    if (target_.regular && fsync(fd_) != 0) return fail("fsync", OutputResult::kCantWrite);
    if (!closechecked(fd_)) return fail("close", OutputResult::kCantWrite);
    state_ = State::kCommitted;
    return OutputResult::kWritten;
  }
  if (target_.road == Road::kReplace) {
    if (const char* refused = carryidentity(target_.oldfd, fd_))
      return fail(refused, OutputResult::kCantWrite);
  }
  if (fsync(fd_) != 0) return fail("fsync", OutputResult::kCantWrite);
  if (!ready_()) return fail(nullptr, OutputResult::kHeld);
  state_ = State::kSynced;
  return place();
}

// Puts the synced file at the target: an unnamed one is linked straight to a new output's
// name, or else to a hidden name that is then renamed over the target, like a named one. The
// ending signals wait from just before the link: one that came before the step that changes
// the target (the rename, or the link to a new output's name) drops the hidden name and ends
// the run by that signal, the target untouched; from that step on they wait until the process
// ends, so that the run ends by its status (0 or Can't Sync) with the output in place.
OutputResult pendingoutput::place() {
  sigset_t old;
  if (!holdsignals(old)) return fail("sigprocmask", OutputResult::kCantWrite);
  if (temp_[0] == '\0' && target_.road == Road::kCreate) {
    if (endingsignalpending(old)) return endbysignal(old, "link");
    if (linkas(target_.name)) return placed();
    // A new output whose name was taken meanwhile is renamed over it like an old one.
    if (errno != EEXIST) return failheld(old, "link");
  }
  if (temp_[0] == '\0' && !linkhidden()) return failheld(old, "link");
  if (endingsignalpending(old)) return endbysignal(old, "rename");
  if (renameat(target_.dirfd, temp_, target_.dirfd, target_.name) != 0)
    return failheld(old, "rename");
  temp_[0] = '\0';
  clearcleanup();
  return placed();
}

// The text is at the target, the ending signals held for good: the folder's sync, then the
// close. Filesystems that cannot sync a folder say so with EINVAL; their rename is as
// durable as they make it. A folder that may not be read is synced with the rest of its
// filesystem.
OutputResult pendingoutput::placed() {
  state_ = State::kCommitted;
  const bool synced = target_.syncable
                          ? fsync(target_.dirfd) == 0 || errno == EINVAL || errno == ENOTSUP
                          : syncfs(fd_) == 0;
  if (!synced) return fail(target_.syncable ? "fsync" : "syncfs", OutputResult::kCantSync);
  if (!closechecked(fd_)) return fail("close", OutputResult::kCantSync);
  abandon();  // lets the folder and the old output go; nothing is left to remove
  return OutputResult::kWritten;
}

// A placing step that failed with the signals held: what this run made is removed, then the
// signals are let go.
OutputResult pendingoutput::failheld(const sigset_t& old, const char* call) {
  const OutputResult result = fail(call, OutputResult::kCantWrite);
  const int error = errno;
  releasesignals(old);
  errno = error;
  return result;
}

// An ending signal waits and the target is not changed yet: the new file is dropped and the
// signal let in, which ends the process. Should it return, the step is reported as
// interrupted, nothing committed.
OutputResult pendingoutput::endbysignal(const sigset_t& old, const char* call) {
  abandon();
  releasesignals(old);
  errno = EINTR;
  return fail(call, OutputResult::kCantWrite);
}

// Links the unnamed file to a fresh hidden name, pending for the signal cleanup. False with
// errno set.
bool pendingoutput::linkhidden() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[NAME_MAX + 1];
    hiddenname(target_.name, name);
    if (linkas(name)) {
      std::strcpy(temp_, name);
      setcleanup(target_.dirfd, name);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

void pendingoutput::abandon() {
  if (fd_ >= 0) close(fd_);  // nothing of it is kept: its close cannot lose what matters
  fd_ = -1;
  if (temp_[0] != '\0' && !droptemp()) {
    const char* folder = target_.folder;
    const bool here = std::strcmp(folder, ".") == 0;
    const bool slashed = folder[std::strlen(folder) - 1] == '/';
    std::snprintf(leftover_, sizeof leftover_, "%s%s%s", here ? "" : folder,
                  here || slashed ? "" : "/", temp_);
    temp_[0] = '\0';  // named: nothing is to try it again
    sigset_t old;
    const bool held = holdsignals(old);
    clearcleanup();
    if (held) releasesignals(old);
  }
  closetarget(target_);
  if (state_ != State::kCommitted) state_ = State::kAbandoned;
}
