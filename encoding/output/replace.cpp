// The replacing road. The new file is made relative to the target's folder, held for the
// whole run, so that a folder moved or swapped meanwhile cannot redirect a later step.
//
// The file: unnamed (O_TMPFILE) where the filesystem can make it and a link to it can be
// made later (through /proc, or from the descriptor), so that whatever ends the run before
// the commit, nothing of it stays; else under a hidden name (hiddenname.h), which the signal
// cleanup (cleanup.h) removes. Either is locked (flock) by its run for as long as it exists,
// so that the sweep of a later run tells it from what an ended run left.
//
// The reservation: a streamed text's expected size is reserved up front (fallocate) so that
// the filesystem allocates it at once; the commit cuts the rest. A filesystem that cannot
// reserve, or has no room for the estimate (which a text can need less than), is written
// as it is: its writes say whether the text fits.
//
// The commit, each step checked: the old output's lock, waited for as the road in place
// waits for it (inplace.h), so that runs over one output take turns whatever road each
// takes; the old output's identity carried (identity.h); the cut of what a reservation left
// past the text; fsync; ready(); the ending signals held; a link to a hidden name (an
// unnamed file); a rename over the target (a new output is linked straight to its name);
// the folder's sync; the close. The ending signals wait from just before the link: one that
// came before the step that changes the target ends the process by that signal, the target
// untouched; from that step on they are held until the process ends, so that it ends by its
// status.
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

outputresult replacingroad::open(outputtarget& t, bool (*ready)(), std::uint64_t expected) {
  target_ = &t;
  ready_ = ready;
  const bool old = t.oldfd >= 0;
  const char* call = "open";
  // What ended runs left under a hidden name (a named file, or an unnamed one caught between
  // its link and its rename) goes first, whichever file this run makes.
  removeleftovers(t.dirfd, t.name, old ? t.old.st_uid : geteuid());
  if (makeunnamed(old ? 0600 : 0666, call) != outputresult::kOk) {
    // A folder that refuses new files leaves the old output to be written in place.
    refused_ = old && (errno == EACCES || errno == EPERM || errno == EROFS);
    return failure_.record(call, outputresult::kCantOpen);
  }
  if (old && !giveowner(fd_, t.old)) {
    // The owner cannot be given (no right to, or an owner that this namespace cannot name):
    // only the new file goes, and the old output is written in place.
    const outputresult result = failure_.record("fchown", outputresult::kCantOpen);
    abandon();
    refused_ = failure_.leftover() == nullptr;
    if (!refused_) failure_.record("unlink", outputresult::kCantOpen);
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

outputresult replacingroad::makeunnamed(mode_t mode, const char*& call) {
  const int fd = openat(target_->dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return unnamedrefused(errno) ? makenamed(mode, call) : outputresult::kCantOpen;
  if (!linkable(fd, target_->dirfd)) {
    close(fd);  // it could never be given a name: it would be written for nothing
    return makenamed(mode, call);
  }
  // Locked before it has a name, for the hidden name it gets at the commit; where the
  // filesystem has no locks, none is kept, and no run removes what it cannot lock.
  lockfile(fd);
  fd_ = fd;
  return outputresult::kOk;
}

// The name is the signal cleanup's from the instant the file exists. Between the file's
// making and its lock, another run may take it for a leftover and remove it: then another
// name is taken.
outputresult replacingroad::makenamed(mode_t mode, const char*& call) {
  if (!armcleanup()) {
    call = "sigaction";
    return outputresult::kCantOpen;
  }
  const outputtarget& t = *target_;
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
    keepname(name);
    return true;
  });
  return made ? outputresult::kOk : outputresult::kCantOpen;
}

outputresult replacingroad::write(const char* data, std::size_t n) {
  if (!writeall(fd_, data, n)) return failure_.record("write", outputresult::kCantWrite);
  written_ += n;
  if (written_ - flushed_ >= kWritebackStep) {
    const bool started =
        sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                        SYNC_FILE_RANGE_WRITE) == 0;
    // Only a failing disk counts: a filesystem without early writeback gets it from the sync.
    if (!started && (errno == EIO || errno == ENOSPC))
      return failure_.record("sync_file_range", outputresult::kCantWrite);
    flushed_ = written_;
  }
  return outputresult::kOk;
}

outputresult replacingroad::commit() {
  const outputtarget& t = *target_;
  if (t.oldfd >= 0) {
    // A run writing over the old output in place holds its lock until its text is whole
    // there: this run's rename waits for it, so that the two take turns.
    if (!waitforturn(t.oldfd)) return failure_.record("flock", outputresult::kCantWrite);
    if (const char* refused = carryidentity(t.oldfd, fd_))
      return failure_.record(refused, outputresult::kCantWrite);
  }
  if (reserved_ && ftruncate(fd_, static_cast<off_t>(written_)) != 0)
    return failure_.record("truncate", outputresult::kCantWrite);
  if (fsync(fd_) != 0) return failure_.record("fsync", outputresult::kCantWrite);
  if (!ready_()) return failure_.record(nullptr, outputresult::kHeld);
  signalhold hold;
  if (!hold.held()) return failure_.record("sigprocmask", outputresult::kCantWrite);
  if (hidden_[0] == '\0' && t.oldfd < 0) {
    // A new output: the link to its name is the step that changes the target.
    if (hold.pending()) return endbysignal(hold, "link");
    if (linkas(t.name)) return syncfolder(hold);
    // A new output whose name was taken meanwhile is renamed over it like an old one.
    if (errno != EEXIST) return dropfile(failure_.record("link", outputresult::kCantWrite));
  }
  const auto link = [this](const char* name) { return linkas(name) && (keepname(name), true); };
  if (hidden_[0] == '\0' && !takehiddenname(t.name, link, &hold))
    return dropfile(failure_.record("link", outputresult::kCantWrite));
  if (hold.pending()) return endbysignal(hold, "rename");
  if (renameat(t.dirfd, hidden_, t.dirfd, t.name) != 0)
    return dropfile(failure_.record("rename", outputresult::kCantWrite));
  forgetname();
  return syncfolder(hold);
}

// Filesystems that cannot sync a folder say so with EINVAL; their rename is as durable as
// they make it. A folder that may not be read is synced with the rest of its filesystem.
outputresult replacingroad::syncfolder(signalhold& hold) {
  const outputtarget& t = *target_;
  hold.keep();
  const bool synced =
      t.syncable ? fsync(t.dirfd) == 0 || errno == EINVAL || errno == ENOTSUP : syncfs(fd_) == 0;
  if (!synced) return failure_.record(t.syncable ? "fsync" : "syncfs", outputresult::kCantSync);
  if (!closechecked(fd_)) return failure_.record("close", outputresult::kCantSync);
  return outputresult::kOk;
}

// A step with the signals held failed: what this run made is removed before they are let go.
outputresult replacingroad::dropfile(outputresult result) {
  const int error = errno;
  abandon();
  errno = error;
  return result;
}

// The target is not changed yet: the new file is dropped before the signal is let in.
outputresult replacingroad::endbysignal(signalhold& hold, const char* call) {
  abandon();
  hold.release();
  errno = EINTR;
  return failure_.record(call, outputresult::kCantWrite);
}

// From the descriptor where the kernel allows it, else through its name in /proc.
bool replacingroad::linkas(const char* name) {
  if (linkat(fd_, "", target_->dirfd, name, AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  char self[32];
  procname(fd_, self, sizeof self);
  return linkat(AT_FDCWD, self, target_->dirfd, name, AT_SYMLINK_FOLLOW) == 0;
}

void replacingroad::keepname(const char* name) {
  std::strcpy(hidden_, name);
  setcleanup(target_->dirfd, name);
}

void replacingroad::forgetname() {
  hidden_[0] = '\0';
  clearcleanup();
}

void replacingroad::abandon() {
  if (fd_ >= 0) close(fd_);  // nothing of it is kept: its close cannot lose what matters
  fd_ = -1;
  if (hidden_[0] == '\0') return;
  signalhold hold;
  if (unlinkat(target_->dirfd, hidden_, 0) != 0 && errno != ENOENT)
    failure_.recordleftover(target_->folder, hidden_);  // named: nothing is to try it again
  forgetname();
}
