#include "encoding/output/replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "encoding/output/cleanup.h"
#include "encoding/output/files.h"
#include "encoding/output/hiddenname.h"
#include "encoding/output/identity.h"

namespace {

// Writeback of what has been written is started every this many bytes, so that the final
// sync waits only for the tail.
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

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

}  // namespace

replacingroad::~replacingroad() {
  if (fd_ >= 0) close(fd_);
}

outputresult replacingroad::open(outputtarget& t, outputfailure& f, std::uint64_t expected) {
  const bool old = t.oldfd >= 0;
  const char* call = "open";
  // What ended runs left under a hidden name (a named file, or an unnamed one caught between
  // its link and its rename) goes first, whichever file this run makes.
  removeleftovers(t.dirfd, t.name, old ? t.old.st_uid : geteuid());
  if (makeunnamed(t, old ? 0600 : 0666, call) != outputresult::kOk) {
    // A folder that refuses new files leaves the old output to be written in place.
    refused_ = old && (errno == EACCES || errno == EPERM || errno == EROFS);
    return recordfailure(f, call, outputresult::kCantOpen);
  }
  if (old && !giveowner(fd_, t.old)) {
    // The owner cannot be given (no right to, or an owner that this namespace cannot name):
    // only the new file goes, and the old output is written in place.
    const outputresult result = recordfailure(f, "fchown", outputresult::kCantOpen);
    abandon(t);
    refused_ = leftover() == nullptr;
    if (!refused_) recordfailure(f, "unlink", outputresult::kCantOpen);
    return result;
  }
  reserve(expected);
  return outputresult::kOk;
}

// Reserves the expected bytes in the new file (past its size, which stays 0), so that the
// filesystem allocates them at once rather than write by write; commit cuts what the text
// does not fill. A filesystem that reserves nothing, or refuses for another cause, is written
// as it is. So is one without room for the estimate, which can pass the text by some percent
// (a text of one repeated group): what it reserved in part is freed, and the writes say
// whether the text fits.
void replacingroad::reserve(std::uint64_t expected) {
  if (expected == 0) return;
  while (fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(expected)) != 0) {
    if (errno == EINTR) continue;
    if (errno != ENOSPC && errno != EDQUOT) return;
    reserved_ = true;  // perhaps in part: freed here, else by the commit's cut or the abandon
    if (ftruncate(fd_, 0) != 0) {
      // what stays reserved is cut at the commit, or goes with the file
    }
    return;
  }
  reserved_ = true;
}

// The new file in the target's folder: unnamed where the filesystem can and a link to it can
// be made later; else named. On failure errno tells why, and call names the failed call.
outputresult replacingroad::makeunnamed(outputtarget& t, mode_t mode, const char*& call) {
  const int fd = openat(t.dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return nounnamed(errno) ? makenamed(t, mode, call) : outputresult::kCantOpen;
  if (!linkable(fd, t.dirfd)) {
    close(fd);  // it could never be given a name: it would be written for nothing
    return makenamed(t, mode, call);
  }
  // Locked before it has a name, for the hidden name it gets at the commit; where the
  // filesystem has no locks, none is kept, and no run removes what it cannot lock.
  lockfile(fd);
  fd_ = fd;
  return outputresult::kOk;
}

// The new file under its hidden name, locked, pending for the signal cleanup from the instant
// it exists; first, what ended runs left for this output is removed. Between the file's
// making and its lock, another run may take it for a leftover and remove it: then another
// name is taken.
outputresult replacingroad::makenamed(outputtarget& t, mode_t mode, const char*& call) {
  if (!armcleanup()) {
    call = "sigaction";
    return outputresult::kCantOpen;
  }
  const bool made = takehiddenname(t.name, [this, &t, mode](const char* name) {
    const int fd =
        openat(t.dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    struct stat opened, named;
    if (lockfile(fd) == lockstate::kHeld || fstat(fd, &opened) != 0 ||
        fstatat(t.dirfd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !samefile(opened, named)) {
      close(fd);
      errno = EEXIST;
      return false;
    }
    fd_ = fd;
    keepname(t, name);
    return true;
  });
  return made ? outputresult::kOk : outputresult::kCantOpen;
}

outputresult replacingroad::write(const char* data, std::size_t n, outputfailure& f) {
  if (!writeall(fd_, data, n)) return recordfailure(f, "write", outputresult::kCantWrite);
  written_ += n;
  if (written_ - flushed_ >= kWritebackStep) {
    const bool started =
        sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                        SYNC_FILE_RANGE_WRITE) == 0;
    // Only a failing disk counts: a filesystem without early writeback gets it from the sync.
    if (!started && (errno == EIO || errno == ENOSPC))
      return recordfailure(f, "sync_file_range", outputresult::kCantWrite);
    flushed_ = written_;
  }
  return outputresult::kOk;
}

outputresult replacingroad::commit(outputtarget& t, outputfailure& f, bool (*ready)()) {
  if (t.oldfd >= 0) {
    // A run writing over the old output in place holds its lock until its text is whole
    // there: this run's rename waits for it, so that the two take turns.
    if (!waitforturn(t.oldfd)) return recordfailure(f, "flock", outputresult::kCantWrite);
    if (const char* refused = carryidentity(t.oldfd, fd_))
      return recordfailure(f, refused, outputresult::kCantWrite);
  }
  if (reserved_ && ftruncate(fd_, static_cast<off_t>(written_)) != 0)
    return recordfailure(f, "truncate", outputresult::kCantWrite);
  if (fsync(fd_) != 0) return recordfailure(f, "fsync", outputresult::kCantWrite);
  if (!ready()) return recordfailure(f, nullptr, outputresult::kHeld);
  signalhold hold;
  if (!hold.held()) return recordfailure(f, "sigprocmask", outputresult::kCantWrite);
  if (temp_[0] == '\0' && t.oldfd < 0) {
    // A new output: the link to its name is the step that changes the target.
    if (hold.pending()) return endbysignal(t, f, hold, "link");
    if (linkas(t, t.name)) return synced(t, f, hold);
    // A new output whose name was taken meanwhile is renamed over it like an old one.
    if (errno != EEXIST) return dropped(t, recordfailure(f, "link", outputresult::kCantWrite));
  }
  const auto link = [this, &t](const char* name) {
    return linkas(t, name) && (keepname(t, name), true);
  };
  if (temp_[0] == '\0' && !takehiddenname(t.name, link, &hold))
    return dropped(t, recordfailure(f, "link", outputresult::kCantWrite));
  if (hold.pending()) return endbysignal(t, f, hold, "rename");
  if (renameat(t.dirfd, temp_, t.dirfd, t.name) != 0)
    return dropped(t, recordfailure(f, "rename", outputresult::kCantWrite));
  forgetname();
  return synced(t, f, hold);
}

// The text is at the target: the ending signals held for good, the folder's sync, then the
// close. Filesystems that cannot sync a folder say so with EINVAL; their rename is as durable
// as they make it. A folder that may not be read is synced with the rest of its filesystem.
outputresult replacingroad::synced(const outputtarget& t, outputfailure& f, signalhold& hold) {
  hold.keep();
  const bool synced =
      t.syncable ? fsync(t.dirfd) == 0 || errno == EINVAL || errno == ENOTSUP : syncfs(fd_) == 0;
  if (!synced) return recordfailure(f, t.syncable ? "fsync" : "syncfs", outputresult::kCantSync);
  if (!closechecked(fd_)) return recordfailure(f, "close", outputresult::kCantSync);
  return outputresult::kOk;
}

// A step with the signals held failed: what this run made is removed before they are let go.
outputresult replacingroad::dropped(const outputtarget& t, outputresult result) {
  const int error = errno;
  abandon(t);
  errno = error;
  return result;
}

// An ending signal waits and the target is not changed yet: the new file is dropped and the
// signal let in, which ends the process. Should it return, the step is reported as
// interrupted, nothing committed.
outputresult replacingroad::endbysignal(const outputtarget& t, outputfailure& f, signalhold& hold,
                                        const char* call) {
  abandon(t);
  hold.release();
  errno = EINTR;
  return recordfailure(f, call, outputresult::kCantWrite);
}

// Links the unnamed file to name in the folder: from its descriptor where the kernel allows
// it, else through its name in /proc. False with errno set (EEXIST: name stands).
bool replacingroad::linkas(const outputtarget& t, const char* name) {
  if (linkat(fd_, "", t.dirfd, name, AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  char self[32];
  procname(fd_, self, sizeof self);
  return linkat(AT_FDCWD, self, t.dirfd, name, AT_SYMLINK_FOLLOW) == 0;
}

// The name this run gave the new file in the target's folder: its own, and the signal
// cleanup's. Called with the signals held.
void replacingroad::keepname(const outputtarget& t, const char* name) {
  std::strcpy(temp_, name);
  setcleanup(t.dirfd, name);
}

// The new file's name is no longer this run's to remove. Called with the signals held.
void replacingroad::forgetname() {
  temp_[0] = '\0';
  clearcleanup();
}

void replacingroad::abandon(const outputtarget& t) {
  if (fd_ >= 0) close(fd_);  // nothing of it is kept: its close cannot lose what matters
  fd_ = -1;
  if (temp_[0] == '\0') return;
  signalhold hold;
  if (unlinkat(t.dirfd, temp_, 0) != 0 && errno != ENOENT)
    std::strcpy(leftover_, temp_);  // named: nothing is to try it again
  forgetname();
}
