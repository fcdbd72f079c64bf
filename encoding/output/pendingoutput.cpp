// A pending output moves through these states. A step called in a state that does not take
// it is refused (EBADF), and every failed step abandons the output:
//
//   none --open--> open --write*--> open --commit--> committed
//                    |  (straight to a device or a FIFO: the first write asks ready():
//                    |   open -> started --write*--> started --commit--> committed)
//                    +--abandon, or a failed step--> abandoned (what this run made removed)
//
// Replacing, unnamed:  O_TMPFILE file locked, written -> identity carried -> fsync -> ready()
//                      -> signals held -> linkat to a hidden name -> renameat over the
//                      target (a new output: linkat to its name) -> fsync of the folder.
// Replacing, named:    the same, the file made (after the leftovers of ended runs are
//                      removed) and locked under its hidden name; no link.
// In place, regular:   O_TMPFILE copy (the output's folder, TMPDIR or /tmp) written ->
//                      flock of the output (waits for another run's close) -> ready() ->
//                      signals held -> fallocate in the output -> the copy written over
//                      the old text -> ftruncate -> fsync -> close.
// In place, a device or a FIFO: ready() -> write -> close.
#include "encoding/output/pendingoutput.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "encoding/output/cleanup.h"
#include "encoding/output/identity.h"

namespace {

// Writeback of what has been written is started every this many bytes, so that the final
// sync waits only for the tail.
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

// The tag between a hidden name's stem and its letters, ".NAME.encode-XXXXXX": it marks the
// file as this tool's, so that the look for leftovers takes no file that a user named (a
// ".notes.dnc.backup").
constexpr char kTempTag[] = ".encode-";
constexpr std::size_t kTempTagLength = sizeof kTempTag - 1;

// ".NAME.encode-XXXXXX" must fit one path component.
constexpr std::size_t kTempStemMax = NAME_MAX - 1 - kTempTagLength - 6;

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

// The hidden name ".NAME.encode-XXXXXX" for the target name, with fresh letters.
void hiddenname(const char* name, char* out) {
  char letters[7];
  randomletters(letters);
  const std::size_t stem = std::min(std::strlen(name), kTempStemMax);
  std::snprintf(out, NAME_MAX + 1, ".%.*s%s%s", static_cast<int>(stem), name, kTempTag, letters);
}

// True when entry is a hidden name that hiddenname makes for target: "." and the same stem,
// the tag and six letters or digits.
bool ishiddenname(const char* entry, const char* target) {
  const std::size_t stem = std::min(std::strlen(target), kTempStemMax);
  if (std::strlen(entry) != 1 + stem + kTempTagLength + 6 || entry[0] != '.' ||
      std::strncmp(entry + 1, target, stem) != 0 ||
      std::strncmp(entry + 1 + stem, kTempTag, kTempTagLength) != 0)
    return false;
  for (const char* p = entry + 1 + stem + kTempTagLength; *p != '\0'; ++p) {
    const bool letter = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z');
    if (!letter && !(*p >= '0' && *p <= '9')) return false;
  }
  return true;
}

// How a lock on a file came out: taken, held through another open of it, or not to be had.
enum class Lock { kTaken, kHeld, kNone };

// Takes the exclusive lock of the open file fd without waiting. The lock (flock) belongs to
// the open file, so whatever ends its run, SIGKILL included, lets it go. Through a FUSE view
// the kernel keeps such locks itself, for the view's files.
Lock lockfile(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::kTaken;
  return errno == EWOULDBLOCK ? Lock::kHeld : Lock::kNone;
}

bool samefile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes name in the folder dirfd if it is what an ended run left: a regular file with one
// link, whose owner a run of this runner gives its file (its own; for root, root's or owner,
// the old output's owner), whose lock can be taken, and whose name still leads to the file
// locked. One that a run holds, another user's, or one that cannot be opened or removed,
// stays.
void removeleftover(int dirfd, const char* name, uid_t owner) {
  struct stat named;
  if (fstatat(dirfd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
      named.st_nlink != 1 ||
      (named.st_uid != geteuid() && !(geteuid() == 0 && named.st_uid == owner)))
    return;
  const int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat opened, still;
  if (fstat(fd, &opened) == 0 && samefile(opened, named) && lockfile(fd) == Lock::kTaken &&
      fstatat(dirfd, name, &still, AT_SYMLINK_NOFOLLOW) == 0 && samefile(still, opened))
    unlinkat(dirfd, name, 0);  // gone already, or not to be removed: it stays
  close(fd);
}

// Removes the hidden files of target's pattern in the folder dirfd that ended runs left
// (SIGKILL, a signal no handler can take, a lost machine): each run locks its file for as
// long as the file exists, so a file whose lock can be taken has no run. owner is the old
// output's owner (see removeleftover). A folder that may not be read is not looked at.
void removeleftovers(int dirfd, const char* target, uid_t owner) {
  const int listing = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* folder = fdopendir(listing);
  if (folder == nullptr) {
    close(listing);
    return;
  }
  while (const dirent* entry = readdir(folder))
    if (ishiddenname(entry->d_name, target)) removeleftover(dirfd, entry->d_name, owner);
  closedir(folder);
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

// Reserves size bytes in the output open on fd, so that a full disk or a quota shows before
// a byte of the old text goes; the size stays as it is. Where the filesystem cannot reserve
// space, its free space must hold what the file does not have yet. (A file-size limit stops
// the copy's own writes first: they are as long.) Null when reserved; else the refused call,
// errno set. allocated says whether the filesystem took the reservation, in whole or, where
// it failed, perhaps in part: then giveback must free it if the copy does not follow.
const char* reserve(int fd, std::uint64_t size, bool& allocated) {
  allocated = false;
  if (size == 0) return nullptr;
  allocated = true;
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return nullptr;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return "fallocate";
  allocated = false;
  struct stat st;
  struct statfs fs;
  if (fstat(fd, &st) != 0) return "stat";
  if (fstatfs(fd, &fs) != 0) return "statfs";
  const std::uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  const std::uint64_t free = (geteuid() == 0 ? fs.f_bfree : fs.f_bavail) * unit;
  const std::uint64_t held = static_cast<std::uint64_t>(st.st_blocks) * 512;
  if (size <= held || size - held <= free) return nullptr;
  errno = ENOSPC;
  return "statfs";
}

// Frees what reserve allocated past the end of the output open on fd, size bytes long, when
// none of the new text is over it: a cut at its own size drops the blocks past its end. errno
// is kept. Blocks that cannot be freed stay past the end; the bytes are whole either way.
void giveback(int fd, off_t size) {
  const int error = errno;
  if (ftruncate(fd, size) != 0) {
    // the failure or the signal that brought the run here is what it reports
  }
  errno = error;
}

// Writes the n bytes of the file from over the start of the file to. Null when done; else
// the refused call, errno set.
const char* copyover(int from, int to, std::uint64_t n) {
  static char buffer[std::size_t{1} << 20];
  std::uint64_t done = 0;
  while (done < n) {
    const ssize_t got = pread(from, buffer, std::min<std::uint64_t>(n - done, sizeof buffer),
                              static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) errno = EIO;  // the copy is shorter than what was written to it
    if (got <= 0) return "read";
    for (ssize_t put = 0; put < got;) {
      const ssize_t k = pwrite(to, buffer + put, static_cast<std::size_t>(got - put),
                               static_cast<off_t>(done) + put);
      if (k < 0 && errno == EINTR) continue;
      if (k == 0) errno = ENOSPC;
      if (k <= 0) return "write";
      put += k;
    }
    done += static_cast<std::uint64_t>(got);
  }
  return nullptr;
}

// Waits for the exclusive lock of the output open on fd, so that runs writing over one
// output take turns; the lock goes with the output's close, however the run ends. A
// filesystem without locks is written unlocked, as before. False (errno set) when the lock
// is refused otherwise.
bool waitforturn(int fd) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL;
  }
  return true;
}

bool closechecked(int& fd) {
  const int closing = fd;
  fd = -1;
  return close(closing) == 0;
}

}  // namespace

// Gives the output up after a failed step: records call and its errno as result, abandons
// what this run made, and returns result with errno as the call left it.
OutputResult pendingoutput::giveup(const char* call, OutputResult result) {
  recordfailure(failure_, call, result);
  const int error = errno;
  abandon();
  errno = error;
  return result;
}

OutputResult pendingoutput::open(const char* path, const struct stat& input, int inputfd,
                                 bool (*ready)()) {
  if (state_ != State::kNone || ready == nullptr) {
    errno = state_ != State::kNone ? EBADF : EINVAL;  // once per pending output
    return giveup("open", OutputResult::kCantOpen);
  }
  ready_ = ready;
  if (!armcleanup()) return giveup("sigaction", OutputResult::kCantOpen);
  const OutputResult resolved = resolvetarget(path, input, inputfd, target_, failure_);
  if (resolved != OutputResult::kOk) {
    abandon();
    return resolved;
  }
  switch (target_.road) {
    case Road::kInPlace:
      return putinplace();
    case Road::kCreate:
      if (maketemp(0666) != OutputResult::kOk) return giveup("open", OutputResult::kCantOpen);
      break;
    case Road::kReplace:
      if (maketemp(0600) != OutputResult::kOk) {
        // A folder that refuses new files leaves the old output to be written in place.
        const bool refused = errno == EACCES || errno == EPERM || errno == EROFS;
        if (!refused) return giveup("open", OutputResult::kCantOpen);
        writeinplace(target_);
        return putinplace();
      }
      if (!giveowner(fd_, target_.old)) {
        // The owner cannot be given (no right to, or an owner that this namespace cannot
        // name): only the new file goes, and the old output is written in place.
        close(fd_);
        fd_ = -1;
        if (temp_[0] != '\0' && !droptemp()) return giveup("unlink", OutputResult::kCantOpen);
        writeinplace(target_);
        return putinplace();
      }
      break;
  }
  state_ = State::kOpen;
  return OutputResult::kOk;
}

// The old output is the file to write: a device or a FIFO straight, a regular file through a
// copy of the text, made whole first.
OutputResult pendingoutput::putinplace() {
  if (!target_.regular) {
    fd_ = target_.oldfd;
    target_.oldfd = -1;
  } else if (makecopy() != OutputResult::kOk) {
    return giveup("open", OutputResult::kCantOpen);
  }
  state_ = State::kOpen;
  return OutputResult::kOk;
}

// The copy that holds the new text until the commit writes it over the old output: a file
// without a name, which nothing outlives, in the output's folder where that allows one, else
// in TMPDIR, else in /tmp. On failure errno tells why.
//
// Where a temporary folder cannot make unnamed files, a file made there under a hidden name
// loses it at once, the ending signals held in between: only SIGKILL then can leave the
// name (and a folder that lets it be made but not removed, which keeps it: that file is not
// used). The output's own folder is never given such a name: it may be append-only.
OutputResult pendingoutput::makecopy() {
  const char* const places[] = {nullptr, std::getenv("TMPDIR"), "/tmp"};  // null: the folder
  int error = ENOENT;
  for (const char* place : places) {
    if (place != nullptr && place[0] == '\0') continue;
    const int folder =
        place == nullptr ? outputfolder() : ::open(place, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
      error = place != nullptr ? errno : error;
      continue;
    }
    fd_ = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0 && nounnamed(errno) && place != nullptr) {
      takename([this, folder](const char* name) {
        const int fd =
            openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 && unlinkat(folder, name, 0) == 0) fd_ = fd;
        if (fd >= 0 && fd_ < 0) close(fd);
        return fd_ >= 0;
      });
    }
    error = errno;
    close(folder);
    if (fd_ >= 0) return OutputResult::kOk;
  }
  errno = error;
  return OutputResult::kCantOpen;
}

// The output's folder, opened again by the path it was found at (the folder held while
// resolving is let go in place), or -1 when that name no longer leads to the output.
int pendingoutput::outputfolder() const {
  const int fd = ::open(target_.folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat named;
  if (fd >= 0 && fstatat(fd, target_.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      samefile(named, target_.old))
    return fd;
  if (fd >= 0) close(fd);
  return -1;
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
  // Locked before it has a name, for the hidden name it gets at the commit; where the
  // filesystem has no locks, none is kept, and no run removes what it cannot lock.
  lockfile(fd);
  fd_ = fd;
  return OutputResult::kOk;
}

// Tries make(name) (an exclusive create, or a link) with fresh hidden names of the output,
// new letters while the name stands (EEXIST). The ending signals wait during each try, so
// that the name make keeps for the signal cleanup (keepname) goes with the file it names.
// False with errno set.
template <typename Make>
bool pendingoutput::takename(Make make) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[NAME_MAX + 1];
    hiddenname(target_.name, name);
    sigset_t old;
    if (!holdsignals(old)) return false;
    const bool made = make(static_cast<const char*>(name));
    const int error = errno;
    releasesignals(old);
    errno = error;
    if (made || error != EEXIST) return made;
  }
  return false;
}

// The name this run gave the new file in the target's folder: its own, and the signal
// cleanup's. Called with the signals held.
void pendingoutput::keepname(const char* name) {
  std::strcpy(temp_, name);
  setcleanup(target_.dirfd, name);
}

// The new file under its hidden name, locked, pending for the signal cleanup from the instant
// it exists; first, what ended runs left for this output is removed. Between the file's
// making and its lock, another run may take it for a leftover and remove it: then another
// name is taken.
OutputResult pendingoutput::makenamed(mode_t mode) {
  removeleftovers(target_.dirfd, target_.name,
                  target_.road == Road::kReplace ? target_.old.st_uid : geteuid());
  const bool made = takename([this, mode](const char* name) {
    const int fd =
        openat(target_.dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    struct stat opened, named;
    if (lockfile(fd) == Lock::kHeld || fstat(fd, &opened) != 0 ||
        fstatat(target_.dirfd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !samefile(opened, named)) {
      close(fd);
      errno = EEXIST;
      return false;
    }
    fd_ = fd;
    keepname(name);
    return true;
  });
  return made ? OutputResult::kOk : OutputResult::kCantOpen;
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

// Straight to a device or a FIFO, before the first byte: ready() must agree.
OutputResult pendingoutput::startstraight() {
  if (state_ == State::kStarted) return OutputResult::kOk;
  if (!ready_()) return giveup(nullptr, OutputResult::kHeld);
  state_ = State::kStarted;
  return OutputResult::kOk;
}

OutputResult pendingoutput::write(const char* data, std::size_t n) {
  if (state_ != State::kOpen && state_ != State::kStarted) {
    errno = EBADF;
    return giveup("write", OutputResult::kCantWrite);
  }
  if (straight()) {
    const OutputResult started = startstraight();
    if (started != OutputResult::kOk) return started;
  }
  while (n != 0) {
    const ssize_t k = ::write(fd_, data, n);
    if (k < 0 && errno == EINTR) continue;
    if (k == 0) errno = ENOSPC;  // a regular file that takes nothing is full
    if (k <= 0) return giveup("write", OutputResult::kCantWrite);
    data += k;
    n -= static_cast<std::size_t>(k);
    written_ += static_cast<std::uint64_t>(k);
  }
  // The copy of an output written in place is never synced: it does not outlive the run.
  if (target_.regular && !inplace() && written_ - flushed_ >= kWritebackStep) {
    const bool started =
        sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                        SYNC_FILE_RANGE_WRITE) == 0;
    // Only a failing disk counts: a filesystem without early writeback gets it from the sync.
    if (!started && (errno == EIO || errno == ENOSPC))
      return giveup("sync_file_range", OutputResult::kCantWrite);
    flushed_ = written_;
  }
  return OutputResult::kOk;
}

OutputResult pendingoutput::commit() {
  if (state_ != State::kOpen && state_ != State::kStarted) {
    errno = EBADF;
    return giveup("fsync", OutputResult::kCantWrite);
  }
  if (straight()) {
    const OutputResult started = startstraight();
    if (started != OutputResult::kOk) return started;
    if (!closechecked(fd_)) return giveup("close", OutputResult::kCantWrite);
    state_ = State::kCommitted;
    return OutputResult::kOk;
  }
  if (inplace()) return writeover();
  if (target_.road == Road::kReplace) {
    if (const char* refused = carryidentity(target_.oldfd, fd_))
      return giveup(refused, OutputResult::kCantWrite);
  }
  if (fsync(fd_) != 0) return giveup("fsync", OutputResult::kCantWrite);
  if (!ready_()) return giveup(nullptr, OutputResult::kHeld);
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
  if (!holdsignals(old)) return giveup("sigprocmask", OutputResult::kCantWrite);
  if (temp_[0] == '\0' && target_.road == Road::kCreate) {
    if (endingsignalpending(old)) return endbysignal(old, "link");
    if (linkas(target_.name)) return placed();
    // A new output whose name was taken meanwhile is renamed over it like an old one.
    if (errno != EEXIST) return giveupheld(old, "link");
  }
  const auto link = [this](const char* name) { return linkas(name) && (keepname(name), true); };
  if (temp_[0] == '\0' && !takename(link)) return giveupheld(old, "link");
  if (endingsignalpending(old)) return endbysignal(old, "rename");
  if (renameat(target_.dirfd, temp_, target_.dirfd, target_.name) != 0)
    return giveupheld(old, "rename");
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
  if (!synced) return giveup(target_.syncable ? "fsync" : "syncfs", OutputResult::kCantSync);
  if (!closechecked(fd_)) return giveup("close", OutputResult::kCantSync);
  abandon();  // lets the folder and the old output go; nothing is left to remove
  return OutputResult::kOk;
}

// In place, a regular output: the copy holds the whole text. The run waits for its turn at
// the output (its lock), which another run writing over it holds until its own text is
// whole there; an ending signal meanwhile ends the run, the output as it was. ready() must
// agree; then, the ending signals held, the space is reserved in the output and the copy
// written over the old text from its start, the rest cut off, and synced. A signal that came
// before the first byte ends the run with the old output whole; from the first byte on they
// wait until the process ends, and only SIGKILL, a lost machine or a failing disk can leave
// the output cut.
OutputResult pendingoutput::writeover() {
  if (!waitforturn(target_.oldfd)) return giveup("flock", OutputResult::kCantWrite);
  if (!ready_()) return giveup(nullptr, OutputResult::kHeld);
  sigset_t old;
  if (!holdsignals(old)) return giveup("sigprocmask", OutputResult::kCantWrite);
  // Until the copy begins, a failure or a signal leaves the output as it was, with no space
  // reserved past its end.
  struct stat was;
  if (fstat(target_.oldfd, &was) != 0) return giveupheld(old, "stat");
  bool allocated = false;
  const char* refusal = reserve(target_.oldfd, written_, allocated);
  const bool ending = refusal == nullptr && endingsignalpending(old);
  if (allocated && (refusal != nullptr || ending)) giveback(target_.oldfd, was.st_size);
  if (refusal != nullptr) return giveupheld(old, refusal);
  if (ending) return endbysignal(old, "write");
  if (const char* refused = copyover(fd_, target_.oldfd, written_))
    return giveup(refused, OutputResult::kCantWrite);
  if (ftruncate(target_.oldfd, static_cast<off_t>(written_)) != 0)
    return giveup("truncate", OutputResult::kCantWrite);
  if (fsync(target_.oldfd) != 0) return giveup("fsync", OutputResult::kCantWrite);
  if (!closechecked(target_.oldfd)) return giveup("close", OutputResult::kCantWrite);
  state_ = State::kCommitted;
  abandon();  // lets the copy go
  return OutputResult::kOk;
}

// A placing step that failed with the signals held: what this run made is removed, then the
// signals are let go.
OutputResult pendingoutput::giveupheld(const sigset_t& old, const char* call) {
  const OutputResult result = giveup(call, OutputResult::kCantWrite);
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
  return giveup(call, OutputResult::kCantWrite);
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
