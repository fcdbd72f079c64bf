#include "encoding/output.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Room for any path the kernel accepts, plus what the temporary name adds to it.
constexpr std::size_t kPathRoom = PATH_MAX + NAME_MAX + 16;
// ".NAME.XXXXXX" must fit one path component.
constexpr std::size_t kTempNameMax = NAME_MAX - 8;

// What a cleanup removes, "" for nothing. Changed only while the cleanup signals are
// blocked, so that a handler sees either nothing or a whole name that this run made.
char pendingtemp[kPathRoom];    // the temporary file
char pendingtarget[kPathRoom];  // a target this run created through a dangling symlink
char leftover[kPathRoom];       // a file that a failed run could not remove

bool holdsignals(sigset_t& old) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return sigprocmask(SIG_BLOCK, &set, &old) == 0;
}

bool releasesignals(const sigset_t& old) { return sigprocmask(SIG_SETMASK, &old, nullptr) == 0; }

struct Target {
  int fd = -1;           // the existing output (or a dangling symlink's new target), or -1
  bool created = false;  // fd's file was created by this run, through a dangling symlink
  bool regular = true;   // the target is a regular file, or absent
  mode_t mode = 0;       // the permission bits that the committed file gets
  char path[kPathRoom];  // where the text is committed: the output path or its final target
};

// Removes whatever is pending; names the first file it could not remove, or null.
const char* removepending() {
  sigset_t old;
  const bool held = holdsignals(old);  // without it a handler may unlink a name twice: harmless
  const char* failed = nullptr;
  for (char* name : {pendingtemp, pendingtarget}) {
    if (name[0] != '\0' && unlink(name) != 0 && errno != ENOENT && failed == nullptr) {
      std::strcpy(leftover, name);
      failed = leftover;
    }
    name[0] = '\0';
  }
  if (held) releasesignals(old);
  return failed;
}

// Ends a run: closes the target and removes whatever is still pending (nothing after a
// commit).
OutputReport finish(Target& t, OutputResult result) {
  // Nothing was written through this descriptor, so closing it cannot lose data.
  if (t.fd >= 0) close(t.fd);
  t.fd = -1;
  return {result, removepending()};
}

// Reads the final path of the regular file open on fd (with stat opened) from the kernel's
// record of the descriptor. False when there is none, or when the name no longer leads to
// that file (it was removed or replaced meanwhile): a rename over it would miss the target.
bool findtarget(int fd, const struct stat& opened, char* path) {
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(self, path, PATH_MAX);
  if (n <= 0 || n >= PATH_MAX) return false;
  path[n] = '\0';
  struct stat named;
  return stat(path, &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// Opens an existing output for writing as mode "w" opens it, but without truncating it, and
// finds where the text is committed; kWritten means the target is ready to be written. A symlink is followed by the kernel, which applies its
// symlink protections, and a dangling one gets its target created, as "w" creates it.
OutputResult opentarget(const char* path, const struct stat& input, Target& t) {
  if (std::strlen(path) >= PATH_MAX) return OutputResult::kCantOpen;
  struct stat st;
  if (lstat(path, &st) != 0) {
    if (errno != ENOENT) return OutputResult::kCantOpen;
    std::strcpy(t.path, path);  // absent: a new file, with the bits mode "w" would give it
    const mode_t mask = umask(0);
    umask(mask);
    t.mode = 0666 & ~mask;
    return OutputResult::kWritten;
  }
  // A dangling link's target exists from the open on, so it is pending from that instant.
  const bool link = S_ISLNK(st.st_mode);
  sigset_t old;
  if (link && !holdsignals(old)) return OutputResult::kCantOpen;
  const bool dangling = link && stat(path, &st) != 0 && errno == ENOENT;
  t.fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  bool known = t.fd >= 0 && fstat(t.fd, &st) == 0;
  if (known) {
    t.regular = S_ISREG(st.st_mode);
    t.mode = st.st_mode & 0777;
    if (!link)
      std::strcpy(t.path, path);
    else if (t.regular)
      known = findtarget(t.fd, st, t.path);  // written in place otherwise: no path needed
    // Without a name for it (no /proc), a target created here cannot be removed again.
    t.created = dangling && known;
    if (t.created) std::strcpy(pendingtarget, t.path);
  }
  const bool released = !link || releasesignals(old);
  if (!known || !released) return OutputResult::kCantOpen;
  if (st.st_dev == input.st_dev && st.st_ino == input.st_ino) return OutputResult::kSameFile;
  return OutputResult::kWritten;
}

// Makes the temporary file ".NAME.XXXXXX" beside the target, pending for the cleanup from
// the instant it exists. Returns its descriptor, or -1 with errno set.
int createtemp(const Target& t) {
  const char* slash = std::strrchr(t.path, '/');
  const std::size_t folder = slash != nullptr ? static_cast<std::size_t>(slash - t.path) + 1 : 0;
  const char* base = t.path + folder;
  const std::size_t stem = std::min(std::strlen(base), kTempNameMax);
  char name[kPathRoom];
  std::snprintf(name, sizeof name, "%.*s.%.*s.XXXXXX", static_cast<int>(folder), t.path,
                static_cast<int>(stem), base);
  sigset_t old;
  if (!holdsignals(old)) return -1;
  const int fd = mkostemp(name, O_CLOEXEC);
  const int error = errno;
  if (fd >= 0) std::strcpy(pendingtemp, name);
  if (!releasesignals(old)) {
    if (fd >= 0) close(fd);
    return -1;  // the pending name is removed by the caller's failure path
  }
  errno = error;
  return fd;
}

// Writes text through stream and closes it; false when any write, the flush or the close
// failed. stream is null afterwards.
bool writeclose(std::FILE*& stream, const char* text) {
  const std::size_t n = std::strlen(text);
  bool ok = std::fwrite(text, 1, n, stream) == n;
  ok = std::fflush(stream) == 0 && ok;
  ok = std::fclose(stream) == 0 && ok;
  stream = nullptr;
  return ok;
}

// Writes the text over the target itself, as mode "w" does: the fallback where no new file
// can be made beside it, and the way to write a device or a FIFO. ready is asked first
// (unless it already said yes, given as null), so that nothing is cut before it agrees.
OutputReport writeinplace(Target& t, const char* text, std::FILE*& stream, bool (*ready)()) {
  stream = fdopen(t.fd, "w");
  if (stream == nullptr) return finish(t, OutputResult::kCantOpen);
  t.fd = -1;  // the stream owns it now
  const bool go = ready == nullptr || ready();
  // A file this run created is empty already, and a device or a FIFO has nothing to cut.
  const bool cut = go && (!t.regular || t.created || ftruncate(fileno(stream), 0) == 0);
  if (!go || !cut) {
    std::fclose(stream);  // nothing was written: closing loses nothing
    stream = nullptr;
    return finish(t, go ? OutputResult::kCantWrite : OutputResult::kHeld);
  }
  if (!writeclose(stream, text)) return finish(t, OutputResult::kCantWrite);
  sigset_t old;
  const bool held = holdsignals(old);
  pendingtarget[0] = '\0';  // a target created by this run now holds the text
  if (held) releasesignals(old);
  return {OutputResult::kWritten, nullptr};
}

}  // namespace

OutputReport writeoutput(const char* path, const struct stat& input, const char* text,
                         std::FILE*& stream, bool (*ready)()) {
  static Target t;
  t = Target{};
  const OutputResult opened = opentarget(path, input, t);
  if (opened != OutputResult::kWritten) return finish(t, opened);
  if (!t.regular) return writeinplace(t, text, stream, ready);

  const int fd = createtemp(t);
  if (fd < 0) {
    // A folder that refuses new files, while the existing output in it is writable.
    const bool refused = errno == EACCES || errno == EPERM || errno == EROFS;
    if (refused && t.fd >= 0 && pendingtemp[0] == '\0') return writeinplace(t, text, stream, ready);
    return finish(t, OutputResult::kCantOpen);
  }
  stream = fdopen(fd, "w");
  if (stream == nullptr || fchmod(fd, t.mode) != 0) {
    if (stream != nullptr) std::fclose(stream);
    else close(fd);
    stream = nullptr;
    return finish(t, OutputResult::kCantOpen);
  }
  if (!writeclose(stream, text)) return finish(t, OutputResult::kCantWrite);
  if (!ready()) return finish(t, OutputResult::kHeld);

  sigset_t old;
  if (!holdsignals(old)) return finish(t, OutputResult::kCantWrite);
  const bool renamed = rename(pendingtemp, t.path) == 0;
  const int error = errno;
  if (renamed) pendingtemp[0] = pendingtarget[0] = '\0';
  // Once renamed the text is committed; signals left blocked only wait for the exit.
  releasesignals(old);
  if (!renamed) {
    // A sticky folder lets only the owner of the old output replace it; "w" may still
    // write it in place.
    if (error == EPERM && t.fd >= 0 && !t.created && removepending() == nullptr)
      return writeinplace(t, text, stream, nullptr);
    return finish(t, OutputResult::kCantWrite);
  }
  return finish(t, OutputResult::kWritten);
}

void abandonoutput() {
  if (pendingtemp[0] != '\0') unlink(pendingtemp);
  if (pendingtarget[0] != '\0') unlink(pendingtarget);
}
