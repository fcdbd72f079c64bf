#include "encoding/output/inplace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "encoding/output/cleanup.h"
#include "encoding/output/files.h"
#include "encoding/output/hiddenname.h"

namespace {

// Waits for the exclusive lock of the output open on fd, so that runs writing over one
// output take turns; the lock goes with the output's close, however the run ends. A
// filesystem without locks is written unlocked. False (errno set) when the lock is refused
// otherwise.
bool waitforturn(int fd) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL;
  }
  return true;
}

// Whether the output's name, from the folder held since the open, still leads to the file
// opened (t.old). The look is fresh: a view (FUSE) that kept the name's old answer shows,
// asked again, the file its server finds there now, and shows that file's attributes for the
// descriptor held as well, so the name is held against the file as it was opened.
bool stillnamed(const outputtarget& t) {
  struct stat named;
  return t.dirfd >= 0 &&
         freshstat(t.dirfd, t.name, t.follow ? 0 : AT_SYMLINK_NOFOLLOW, named) == 0 &&
         samefile(named, t.old);
}

// How a reservation of space in the output came out.
enum class reservation {
  kReserved,    // the filesystem holds the space (or none was needed)
  kUnreserved,  // the filesystem cannot reserve space, and its free space holds the growth
  kRefused,     // a full disk, a quota or a failure: refusal names the call, errno set
};

// Reserves size bytes in the output open on fd (with stat st); the size stays as it is.
// allocated says whether the filesystem took the reservation, in whole or, where it failed,
// perhaps in part: then giveback must free it if the copy does not follow. (A file-size limit
// stops the copy's own writes first: they are as long.)
reservation reserve(int fd, const struct stat& st, std::uint64_t size, bool& allocated,
                    const char*& refusal) {
  allocated = false;
  if (size == 0) return reservation::kReserved;
  allocated = true;
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0)
    return reservation::kReserved;
  refusal = "fallocate";
  if (errno != EOPNOTSUPP && errno != ENOSYS) return reservation::kRefused;
  allocated = false;
  struct statfs fs;
  refusal = "statfs";
  if (fstatfs(fd, &fs) != 0) return reservation::kRefused;
  const std::uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  const std::uint64_t free = (geteuid() == 0 ? fs.f_bfree : fs.f_bavail) * unit;
  const std::uint64_t held = static_cast<std::uint64_t>(st.st_blocks) * 512;
  if (size <= held || size - held <= free) return reservation::kUnreserved;
  errno = ENOSPC;
  return reservation::kRefused;
}

// Cuts the output open on fd back to size: frees what reserve allocated past its end, or
// what the growth wrote there. errno is kept. Blocks that cannot be freed stay past the end;
// the bytes are whole either way.
void giveback(int fd, off_t size) {
  const int error = errno;
  if (ftruncate(fd, size) != 0) {
    // the failure or the signal that brought the run here is what it reports
  }
  errno = error;
}

// Writes bytes [at, at + n) of the file from over the same bytes of the file to. Null when
// done; else the refused call ("read" is the copy's), errno set.
const char* copyrange(int from, int to, std::uint64_t at, std::uint64_t n) {
  static char buffer[std::size_t{1} << 20];
  const std::uint64_t end = at + n;
  while (at < end) {
    const ssize_t got = pread(from, buffer, std::min<std::uint64_t>(end - at, sizeof buffer),
                              static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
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

constexpr char kMoved[] = "moved or replaced while the run waited for it; nothing was written";

}  // namespace

inplaceroad::~inplaceroad() {
  if (fd_ >= 0) close(fd_);
}

outputresult inplaceroad::open(outputtarget& t, outputfailure& f) {
  if (makecopy(t)) return outputresult::kOk;
  return recordcopyfailure(f, "open", outputresult::kCantOpen);
}

// Makes the copy in the first place that allows one. False with errno set.
bool inplaceroad::makecopy(const outputtarget& t) {
  const char* const places[] = {nullptr, std::getenv("TMPDIR"), "/tmp"};  // null: the folder
  int error = ENOENT;
  for (const char* place : places) {
    if (place != nullptr && place[0] == '\0') continue;
    std::snprintf(copyfolder_, sizeof copyfolder_, "%s", place != nullptr ? place : t.folder);
    const int folder = place != nullptr ? ::open(place, O_PATH | O_DIRECTORY | O_CLOEXEC)
                       : t.dirfd >= 0 && !t.follow
                           ? openat(t.dirfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                           : -1;
    if (folder < 0) {
      error = place != nullptr ? errno : error;
      continue;
    }
    fd_ = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0 && nounnamed(errno) && place != nullptr) {
      takehiddenname(t.name, [this, folder](const char* name) {
        const int fd =
            openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 && unlinkat(folder, name, 0) == 0) fd_ = fd;
        if (fd >= 0 && fd_ < 0) close(fd);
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

outputresult inplaceroad::write(const char* data, std::size_t n, outputfailure& f) {
  if (!writeall(fd_, data, n)) return recordcopyfailure(f, "write", outputresult::kCantWrite);
  written_ += n;
  return outputresult::kOk;
}

outputresult inplaceroad::commit(outputtarget& t, outputfailure& f, bool (*ready)()) {
  const int out = t.oldfd;
  if (!waitforturn(out)) return recordfailure(f, "flock", outputresult::kCantWrite);
  if (!ready()) return recordfailure(f, nullptr, outputresult::kHeld);
  signalhold hold;
  if (!hold.held()) return recordfailure(f, "sigprocmask", outputresult::kCantWrite);
  // Until the copy begins, a failure or a signal leaves the output as it was, with no space
  // reserved past its end.
  struct stat was;
  if (fstat(out, &was) != 0) return recordfailure(f, "stat", outputresult::kCantWrite);
  if (!samefile(was, t.old) || !stillnamed(t)) {
    recordfailure(f, nullptr, outputresult::kCantWrite);
    f.words = kMoved;
    return outputresult::kCantWrite;
  }
  bool allocated = false;
  const char* refusal = nullptr;
  const reservation reserved = reserve(out, was, written_, allocated, refusal);
  const bool ending = reserved != reservation::kRefused && hold.pending();
  if (allocated && (reserved == reservation::kRefused || ending)) giveback(out, was.st_size);
  if (reserved == reservation::kRefused) return recordfailure(f, refusal, outputresult::kCantWrite);
  if (ending) return endbysignal(t, f, hold);
  const std::uint64_t old = static_cast<std::uint64_t>(was.st_size);
  std::uint64_t over = written_;  // the bytes still to copy, from the start
  if (reserved == reservation::kUnreserved && written_ > old) {
    const char* refused = copyrange(fd_, out, old, written_ - old);
    if (refused == nullptr && fdatasync(out) != 0) refused = "fdatasync";
    if (refused != nullptr) {
      giveback(out, was.st_size);
      return recordrangefailure(f, refused);
    }
    // A signal that came while the growth went is still before the copy over the old text.
    if (hold.pending()) {
      giveback(out, was.st_size);
      return endbysignal(t, f, hold);
    }
    over = old;
  }
  hold.keep();  // from the first byte over the old text on, the run ends by its status
  if (const char* refused = copyrange(fd_, out, 0, over)) return recordrangefailure(f, refused);
  if (ftruncate(out, static_cast<off_t>(written_)) != 0)
    return recordfailure(f, "truncate", outputresult::kCantWrite);
  if (fsync(out) != 0) return recordfailure(f, "fsync", outputresult::kCantWrite);
  if (!closechecked(t.oldfd)) return recordfailure(f, "close", outputresult::kCantWrite);
  return outputresult::kOk;
}

// An ending signal waits and no byte of the old text is written over: the copy is let go and
// the signal let in, which ends the process. Should it return, the step is interrupted.
outputresult inplaceroad::endbysignal(const outputtarget& t, outputfailure& f, signalhold& hold) {
  abandon(t);
  hold.release();
  errno = EINTR;
  return recordfailure(f, "write", outputresult::kCantWrite);
}

// A failed call of the copy's (its open, a write to it): f names the copy's folder.
outputresult inplaceroad::recordcopyfailure(outputfailure& f, const char* call,
                                            outputresult result) {
  recordfailure(f, call, result);
  f.where = copyfolder_;
  return result;
}

// A failed step of copyrange: a read is the copy's, a write the output's.
outputresult inplaceroad::recordrangefailure(outputfailure& f, const char* call) {
  return std::strcmp(call, "read") == 0 ? recordcopyfailure(f, call, outputresult::kCantWrite)
                                        : recordfailure(f, call, outputresult::kCantWrite);
}

void inplaceroad::abandon(const outputtarget&) {
  if (fd_ >= 0) close(fd_);  // nothing of it is kept: its close cannot lose what matters
  fd_ = -1;
}
