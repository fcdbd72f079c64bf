// The road in place. The old output keeps its old text until the new one is whole in a
// copy, an unnamed file (O_TMPFILE) that nothing outlives: in the output's folder where it
// allows one, else in TMPDIR, else in /tmp. Where a temporary folder cannot make unnamed
// files, a file made there under a hidden name, locked while it has it, loses it at once, the
// ending signals held in between (only SIGKILL then can leave the name, for the next run's
// sweep); the output's own folder is never given such a name (it may be append-only).
//
// The commit, each step checked:
// - the lock: waits for the exclusive lock of the output (flock), which another run writing
//   over it holds until its text is whole there and the output closed (a filesystem without
//   locks is written unlocked); an ending signal meanwhile ends the run, the output as it was;
// - ready() (kHeld when it says no); the ending signals held;
// - the name: the output's name, from the folder held since the open and looked at afresh
//   (past a view's cache), and a link's own path (t.path), must still lead to the file
//   opened (device and inode): one moved, removed or replaced while the run waited ends
//   with kCantWrite (the failure's words say so), nothing written; a folder that cannot be
//   looked in any more is a failed stat;
// - the reservation, of what the old output does not hold, so that a full disk or a quota
//   shows before a byte of the old text goes: the parts it shares with another file
//   (a reflinked copy) unshared, its holes under the new text and the growth past its end
//   allocated (fallocate; a filesystem that does not tell its holes has the whole part
//   written over asked for). Where the filesystem cannot reserve space, its free space for
//   the runner (root's with the blocks kept for root) must hold the holes and the growth,
//   and the part past the old end is written first and synced; an overwrite then takes no
//   new space. A refusal or a signal frees what was taken (the holes punched again, the
//   growth cut back) and puts the old mtime back where the runner may set it (its owner,
//   or root); the ctime moves;
// - the copy over the old text from its start, the cut of the rest, the sync;
// - the name again, and the text read back where the runner may read the output: an
//   output moved, replaced, cut or written into by another program meanwhile ends with
//   kCantWrite, the failure's words saying where the text went; then the close.
// A signal that came before the copy's first byte over the old text (the growth written and
// synced included) ends the run with the old output whole; from that byte on the signals
// are held until the process ends.
//
// A SIGKILL or a lost machine leaves the output as the instant it came finds it: before the
// first byte written to the output, the old output whole (what a reservation took stays
// allocated to it); during the growth, where nothing can be reserved, the old text whole
// followed by part or all of the new text's tail; from the first byte over the old text to
// the cut, the new text's start over the old text; from the cut on, the whole new text. A
// failing disk during the copy, or a disk filled meanwhile where every overwrite takes new
// blocks (btrfs) or where nothing can be reserved, can leave it cut too.
#include "encoding/output/inplace.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "encoding/escapepath.h"
#include "encoding/output/cleanup.h"
#include "encoding/output/files.h"
#include "encoding/output/hiddenname.h"

namespace {

// How a look at the output's name came out.
enum class namecheck {
  kSame,     // the name (and a link's own path) still leads to the file opened
  kChanged,  // moved, removed or replaced: errno is not set
  kFailed,   // the look itself failed (a folder made unsearchable): errno set
};

// Where a look at a name that failed says the name is gone, rather than not to be looked at.
bool gone(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

// One fresh look at path from at (flags as statx takes them), held against the file opened.
namecheck lookagain(int at, const char* path, int flags, const struct stat& opened) {
  struct stat named;
  if (freshstat(at, path, flags, named) != 0)
    return gone(errno) ? namecheck::kChanged : namecheck::kFailed;
  return samefile(named, opened) ? namecheck::kSame : namecheck::kChanged;
}

// Whether the output's name, from the folder held since the open, still leads to the file
// opened (t.old); for a link, whether the link's own path, followed, still leads there too.
// The look is fresh: a view (FUSE) that kept the name's old answer shows, asked again, the
// file its server finds there now, and shows that file's attributes for the descriptor held
// as well, so the name is held against the file as it was opened.
namecheck checkname(const outputtarget& t) {
  if (t.dirfd < 0) return namecheck::kChanged;
  const namecheck target = lookagain(t.dirfd, t.name, t.nameless ? 0 : AT_SYMLINK_NOFOLLOW, t.old);
  if (target != namecheck::kSame || t.path[0] == '\0') return target;
  return lookagain(AT_FDCWD, t.path, 0, t.old);
}

// A range of bytes in the output.
struct range {
  off_t at;
  off_t length;
};

// The holes of the output open on fd in [0, end): the ranges that hold no blocks, as the
// filesystem tells them (one that cannot tell has none). The file offset moves; the output is
// written with pwrite alone.
std::vector<range> findholes(int fd, off_t end) {
  std::vector<range> holes;
  for (off_t at = 0; at < end;) {
    const off_t hole = lseek(fd, at, SEEK_HOLE);
    if (hole < 0 || hole >= end) break;
    off_t data = lseek(fd, hole, SEEK_DATA);
    if (data < 0 || data > end) data = end;  // ENXIO: a hole to the end
    if (data <= hole) break;
    holes.push_back({hole, data - hole});
    at = data;
  }
  return holes;
}

// The ranges of [0, end) of the output open on fd that share their blocks with another file
// (a copy-on-write filesystem's reflinked copy): an overwrite there takes new blocks. A
// filesystem that cannot tell (no FIEMAP) shares none it can say.
std::vector<range> findshared(int fd, off_t end) {
  std::vector<range> shared;
  constexpr unsigned kExtents = 32;
  alignas(
      struct fiemap) char space[sizeof(struct fiemap) + kExtents * sizeof(struct fiemap_extent)];
  struct fiemap* const map = reinterpret_cast<struct fiemap*>(space);
  for (off_t at = 0; at < end;) {
    std::memset(space, 0, sizeof space);
    map->fm_start = static_cast<std::uint64_t>(at);
    map->fm_length = static_cast<std::uint64_t>(end - at);
    map->fm_extent_count = kExtents;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) break;
    off_t next = at;
    bool last = false;
    for (unsigned i = 0; i < map->fm_mapped_extents && i < kExtents; ++i) {
      const struct fiemap_extent& e = map->fm_extents[i];
      const off_t from = std::max(at, static_cast<off_t>(e.fe_logical));
      const off_t to = std::min(end, static_cast<off_t>(e.fe_logical + e.fe_length));
      if ((e.fe_flags & FIEMAP_EXTENT_SHARED) != 0 && to > from)
        shared.push_back({from, to - from});
      next = std::max(next, to);
      last = last || (e.fe_flags & FIEMAP_EXTENT_LAST) != 0;
    }
    if (last || next <= at) break;
    at = next;
  }
  return shared;
}

// fallocate, again where a signal interrupted it. 0, or -1 with errno set.
int allocate(int fd, int mode, off_t at, off_t length) {
  while (fallocate(fd, mode, at, length) != 0)
    if (errno != EINTR) return -1;
  return 0;
}

// Whether error says that a filesystem cannot do what fallocate was asked.
bool cannotallocate(int error) { return error == EOPNOTSUPP || error == ENOSYS || error == EINVAL; }

// How a reservation of space in the output came out.
enum class reservation {
  kReserved,    // the filesystem holds the space (or none was needed)
  kUnreserved,  // the filesystem cannot reserve space, and its free space holds the holes
                // under the new text and the growth
  kNoRoom,      // the filesystem cannot reserve space, and its free space does not hold them
  kRefused,     // a full disk, a quota or a failure: refusal names the call, errno set
};

// What a reservation took in the output, for giveback to free when the copy does not follow.
struct reserved {
  std::vector<range> holes;  // the old output's holes under the new text, which the
                             // reservation allocates (in part, where it is refused)
  bool past = false;         // space was asked for past the old end
};

// Reserves size bytes in the output open on fd (with stat st) where it holds none: what a
// copy-on-write filesystem shares with another file is unshared (an overwrite there takes new
// blocks), the old output's holes under the new text and the growth past its end are
// allocated; the blocks it holds already are asked for nothing, so a text that needs no new
// space takes none. The size stays as it is. taken records what giveback must free.
reservation reserve(int fd, const struct stat& st, std::uint64_t size, reserved& taken,
                    const char*& refusal) {
  refusal = "fallocate";
  if (size == 0) return reservation::kReserved;
  const off_t old = st.st_size;
  const off_t over = std::min<off_t>(old, static_cast<off_t>(size));
  const std::vector<range> holes = findholes(fd, over);
  bool can = true;
  for (const range& part : findshared(fd, over)) {
    if (allocate(fd, FALLOC_FL_UNSHARE_RANGE, part.at, part.length) != 0) {
      if (!cannotallocate(errno)) return reservation::kRefused;
      break;
    }
  }
  // Holes the filesystem does not tell (a view) show as fewer blocks than the bytes written
  // over: the whole part is asked for then, and what a refusal took in it stays (which of
  // its blocks were holes is not known; the bytes are whole either way).
  std::uint64_t told = 0;
  for (const range& hole : holes) told += static_cast<std::uint64_t>(hole.length);
  const std::uint64_t held = static_cast<std::uint64_t>(st.st_blocks) * 512;
  const bool untold = held + told < static_cast<std::uint64_t>(over);
  const std::vector<range> asked = untold ? std::vector<range>{{0, over}} : holes;
  if (!untold) taken.holes = holes;  // to be punched again, where a later step fails
  for (const range& hole : asked) {
    if (allocate(fd, FALLOC_FL_KEEP_SIZE, hole.at, hole.length) == 0) continue;
    if (!cannotallocate(errno)) return reservation::kRefused;
    can = false;
    break;
  }
  if (can && static_cast<off_t>(size) > old) {
    taken.past = true;
    if (allocate(fd, FALLOC_FL_KEEP_SIZE, old, static_cast<off_t>(size) - old) == 0)
      return reservation::kReserved;
    if (!cannotallocate(errno)) return reservation::kRefused;
    taken.past = false;
    can = false;
  }
  if (can) return reservation::kReserved;
  taken.holes.clear();
  struct statfs fs;
  refusal = "statfs";
  if (fstatfs(fd, &fs) != 0) return reservation::kRefused;
  const std::uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  const std::uint64_t free = (geteuid() == 0 ? fs.f_bfree : fs.f_bavail) * unit;
  // The new space the copy takes: the holes it fills and the growth, in whole blocks; no less
  // than what the size passes the blocks held by (a filesystem that cannot tell its holes).
  std::uint64_t need = static_cast<off_t>(size) > old ? size - static_cast<std::uint64_t>(old) : 0;
  need += told;
  if (unit != 0) need = (need + unit - 1) / unit * unit;
  if (size > held) need = std::max(need, size - held);
  return need <= free ? reservation::kUnreserved : reservation::kNoRoom;
}

// Frees what reserve took in the output open on fd (with stat was), or what the growth wrote
// past its end: the holes it allocated are punched again, the space past the old end cut; the
// bytes are as they were either way. Then the old mtime is put back where the runner may set
// it (the file's owner, or root): what was not written keeps its time. errno is kept.
void giveback(int fd, const struct stat& was, const reserved& taken) {
  const int error = errno;
  for (const range& hole : taken.holes) {
    if (allocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, hole.at, hole.length) != 0) {
      // blocks that cannot be freed stay inside the hole, which still reads as zeros
    }
  }
  if (taken.past && ftruncate(fd, was.st_size) != 0) {
    // the failure or the signal that brought the run here is what it reports
  }
  struct stat now;
  const struct timespec times[2] = {{0, UTIME_OMIT}, was.st_mtim};
  if (fstat(fd, &now) == 0 &&
      (now.st_mtim.tv_sec != was.st_mtim.tv_sec || now.st_mtim.tv_nsec != was.st_mtim.tv_nsec) &&
      futimens(fd, times) != 0) {
    // another user's file: only the current time is the runner's to give
  }
  errno = error;
}

// The buffer the copy goes through, a half for each side of a comparison.
constexpr std::size_t kBufferSize = std::size_t{1} << 20;
char buffer[kBufferSize];

// pread of up to n bytes at offset at, again where a signal interrupted it.
ssize_t readat(int fd, char* into, std::uint64_t n, std::uint64_t at) {
  for (;;) {
    const ssize_t got = pread(fd, into, n, static_cast<off_t>(at));
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Writes bytes [at, at + n) of the file from over the same bytes of the file to. Null when
// done; else the refused call ("read" is the copy's), errno set.
const char* copyrange(int from, int to, std::uint64_t at, std::uint64_t n) {
  const std::uint64_t end = at + n;
  while (at < end) {
    const ssize_t got = readat(from, buffer, std::min<std::uint64_t>(end - at, kBufferSize), at);
    if (got == 0) errno = EIO;  // the copy is shorter than what was written to it
    if (got <= 0) return "read";
    for (ssize_t put = 0; put < got;) {
      const ssize_t k = pwrite(to, buffer + put, static_cast<std::size_t>(got - put),
                               static_cast<off_t>(at) + put);
      if (k < 0 && errno == EINTR) continue;
      if (k == 0) errno = ENOSPC;
      if (k <= 0) return "write";
      put += k;
    }
    at += static_cast<std::uint64_t>(got);
  }
  return nullptr;
}

// Whether the first n bytes of the file to are those of the file from, read back. False with
// errno set where a read failed, else with errno 0.
bool samebytes(int from, int to, std::uint64_t n) {
  constexpr std::size_t kHalf = kBufferSize / 2;
  char* const ours = buffer;
  char* const theirs = buffer + kHalf;
  for (std::uint64_t at = 0; at < n;) {
    const std::uint64_t want = std::min<std::uint64_t>(n - at, kHalf);
    const ssize_t a = readat(from, ours, want, at);
    const ssize_t b = a > 0 ? readat(to, theirs, static_cast<std::uint64_t>(a), at) : a;
    if (a < 0 || b < 0) return false;
    errno = 0;  // bytes that differ are not a failed read
    if (a == 0 || b != a || std::memcmp(ours, theirs, static_cast<std::size_t>(a)) != 0)
      return false;
    at += static_cast<std::uint64_t>(a);
  }
  return true;
}

constexpr char kMoved[] = "moved or replaced while the run waited for it; nothing was written";
constexpr char kNoRoom[] = "no room on its disk for the new text; nothing was written";
constexpr char kMovedWritten[] =
    "moved or replaced while it was written; the new text went to the file it was, now removed";
constexpr char kMovedWrittenTo[] =
    "moved or replaced while it was written; the new text went to "
    "the file it was";
constexpr char kChangedWritten[] =
    "changed by another program while it was written; it holds neither text whole";

}  // namespace

inplaceroad::~inplaceroad() {
  if (fd_ >= 0) close(fd_);
}

outputresult inplaceroad::open(outputtarget& t, bool (*ready)(), std::uint64_t) {
  target_ = &t;
  ready_ = ready;
  // What ended runs of the replacing road left beside the output goes, as that road sweeps.
  if (t.dirfd >= 0) removeleftovers(t.dirfd, t.name, t.old.st_uid);
  if (makecopy()) return outputresult::kOk;
  return failure_.recordin(copyfolder_, "open", outputresult::kCantOpen);
}

bool inplaceroad::makecopy() {
  const outputtarget& t = *target_;
  const char* const places[] = {nullptr, std::getenv("TMPDIR"), "/tmp"};  // null: the folder
  int error = ENOENT;
  for (const char* place : places) {
    if (place != nullptr && place[0] == '\0') continue;
    std::snprintf(copyfolder_, sizeof copyfolder_, "%s", place != nullptr ? place : t.folder);
    const int folder = place != nullptr ? ::open(place, O_PATH | O_DIRECTORY | O_CLOEXEC)
                       : t.dirfd >= 0 && !t.nameless
                           ? openat(t.dirfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                           : -1;
    if (folder < 0) {
      error = place != nullptr ? errno : error;
      continue;
    }
    fd_ = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0 && unnamedrefused(errno) && place != nullptr) {
      // A SIGKILL in the instant between a copy's name and its removal leaves the name:
      // the next run for this output removes what no live run holds, as beside the output.
      removeleftovers(folder, t.name, geteuid());
      takehiddenname(t.name, [this, folder](const char* name) {
        const int fd =
            openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        // Locked while it has a name, so that another run's sweep leaves it; one that the
        // sweep locked first is its to remove, and another name is taken.
        if (lockfile(fd) == lockstate::kHeld) {
          close(fd);
          errno = EEXIST;
          return false;
        }
        if (unlinkat(folder, name, 0) == 0) fd_ = fd;
        if (fd_ < 0) close(fd);
        return fd_ >= 0;
      });
    }
    error = errno;
    close(folder);
    if (fd_ >= 0) return true;
  }
  errno = error;
  return false;
}

outputresult inplaceroad::write(const char* data, std::size_t n) {
  if (!writeall(fd_, data, n))
    return failure_.recordin(copyfolder_, "write", outputresult::kCantWrite);
  written_ += n;
  return outputresult::kOk;
}

outputresult inplaceroad::commit() {
  outputtarget& t = *target_;
  const int out = t.oldfd;
  if (!waitforturn(out)) return failure_.record("flock", outputresult::kCantWrite);
  if (!ready_()) return failure_.record(nullptr, outputresult::kHeld);
  signalhold hold;
  if (!hold.held()) return failure_.record("sigprocmask", outputresult::kCantWrite);
  // Until the copy begins, a failure or a signal leaves the output as it was, with no space
  // reserved past its end or inside its holes, and its old mtime where the runner may set it.
  struct stat was;
  if (fstat(out, &was) != 0) return failure_.record("stat", outputresult::kCantWrite);
  const namecheck named = samefile(was, t.old) ? checkname(t) : namecheck::kChanged;
  if (named == namecheck::kFailed) return failure_.record("stat", outputresult::kCantWrite);
  if (named == namecheck::kChanged) return failure_.recordwords(kMoved, outputresult::kCantWrite);
  reserved taken;
  const char* refusal = nullptr;
  const reservation reserve = ::reserve(out, was, written_, taken, refusal);
  const bool going = reserve == reservation::kReserved || reserve == reservation::kUnreserved;
  const bool ending = going && hold.pending();
  if (!going || ending) giveback(out, was, taken);
  if (reserve == reservation::kRefused) return failure_.record(refusal, outputresult::kCantWrite);
  if (reserve == reservation::kNoRoom)
    return failure_.recordwords(kNoRoom, outputresult::kCantWrite);
  if (ending) return endbysignal(hold);
  const std::uint64_t old = static_cast<std::uint64_t>(was.st_size);
  std::uint64_t over = written_;  // the bytes still to copy, from the start
  if (reserve == reservation::kUnreserved && written_ > old) {
    taken.past = true;
    const char* refused = copyrange(fd_, out, old, written_ - old);
    if (refused == nullptr && fdatasync(out) != 0) refused = "fdatasync";
    if (refused != nullptr) {
      giveback(out, was, taken);
      return failcopy(refused);
    }
    // A signal that came while the growth went is still before the copy over the old text.
    if (hold.pending()) {
      giveback(out, was, taken);
      return endbysignal(hold);
    }
    over = old;
  }
  hold.keep();  // from the first byte over the old text on, the run ends by its status
  if (const char* refused = copyrange(fd_, out, 0, over)) return failcopy(refused);
  if (ftruncate(out, static_cast<off_t>(written_)) != 0)
    return failure_.record("truncate", outputresult::kCantWrite);
  if (fsync(out) != 0) return failure_.record("fsync", outputresult::kCantWrite);
  if (!checktext()) return outputresult::kCantWrite;
  if (!closechecked(t.oldfd)) return failure_.record("close", outputresult::kCantWrite);
  return outputresult::kOk;
}

// Status 0 means that the name holds the text. Another program that moved the output, put a
// file at its name, cut it or wrote into it while the text went makes a failure that says
// where the text is.
bool inplaceroad::checktext() {
  const outputtarget& t = *target_;
  const namecheck named = checkname(t);
  if (named == namecheck::kFailed) {
    failure_.record("stat", outputresult::kCantWrite);
    return false;
  }
  if (named == namecheck::kChanged) {
    char self[32], now[PATH_MAX];
    procname(t.oldfd, self, sizeof self);
    const ssize_t n = readlink(self, now, sizeof now - 1);
    now[n > 0 ? n : 0] = '\0';
    const char* const deleted = " (deleted)";
    const std::size_t length = std::strlen(now), tail = std::strlen(deleted);
    const bool removed = n <= 0 || now[0] != '/' ||
                         (length >= tail && std::strcmp(now + length - tail, deleted) == 0);
    if (removed) {
      failure_.recordwords(kMovedWritten, outputresult::kCantWrite);
      return false;
    }
    // The path shown as the messages show one, so that its bytes cannot forge a line.
    char words[outputfailure::kReasonRoom];
    const int lead = std::snprintf(words, sizeof words, "%s, now ", kMovedWrittenTo);
    std::size_t taken = 0;
    const std::size_t used = static_cast<std::size_t>(lead);
    words[used + escapepath(words + used, sizeof words - used - 1, now, length, &taken)] = '\0';
    failure_.recordwords(words, outputresult::kCantWrite);
    return false;
  }
  struct stat now;
  if (fstat(t.oldfd, &now) != 0) {
    failure_.record("stat", outputresult::kCantWrite);
    return false;
  }
  // The output is open for writing only: read back through another open of it, where the
  // runner may read it (else its size alone is held against the text's).
  char self[32];
  procname(t.oldfd, self, sizeof self);
  const int reader = ::open(self, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  bool whole = static_cast<std::uint64_t>(now.st_size) == written_;
  bool unread = false;  // a read back failed
  if (whole && reader >= 0) {
    whole = samebytes(fd_, reader, written_);
    unread = !whole && errno != 0;
  }
  const int error = errno;
  if (reader >= 0) close(reader);
  errno = error;
  if (whole) return true;
  if (unread) {
    failure_.record("read", outputresult::kCantWrite);
    return false;
  }
  failure_.recordwords(kChangedWritten, outputresult::kCantWrite);
  return false;
}

// No byte of the old text is written over yet when a signal is let in here.
outputresult inplaceroad::endbysignal(signalhold& hold) {
  abandon();
  hold.release();
  errno = EINTR;
  return failure_.record("write", outputresult::kCantWrite);
}

outputresult inplaceroad::failcopy(const char* call) {
  return std::strcmp(call, "read") == 0
             ? failure_.recordin(copyfolder_, call, outputresult::kCantWrite)
             : failure_.record(call, outputresult::kCantWrite);
}

void inplaceroad::abandon() {
  if (fd_ >= 0) close(fd_);  // nothing of it is kept: its close cannot lose what matters
  fd_ = -1;
}
