#include "encoding/input/inputfile.h"

#include <linux/magic.h>
#include <poll.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "encoding/stamp.h"

namespace {

// Filesystems whose files report a size that is not what reading them gives (0, or a page).
bool sizeunknown(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  switch (fs.f_type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool inputfile::maywait(const char* path) {
  struct stat st;
  return stat(path, &st) != 0 || !S_ISREG(st.st_mode);
}

inputresult inputfile::open(const char* path) {
  close();
  opened_ = {};
  read_ = 0;
  pending_ = 0;
  file_ = std::fopen(path, "r");
  if (file_ == nullptr) {
    failure_.error = errno;
    return inputresult::kCantOpen;
  }
  if (fstat(fileno(file_), &opened_) != 0) return readerror(errno);
  if (S_ISREG(opened_.st_mode)) {
    std::setvbuf(file_, buffer_, _IOFBF, kReadBuffer);
    return inputresult::kOk;
  }
  return std::setvbuf(file_, nullptr, _IONBF, 0) == 0 ? inputresult::kOk : readerror(errno);
}

// n bytes just read at data: false when they hold a NUL (its offset kept), else counted.
bool inputfile::textread(const char* data, std::size_t n) {
  if (const void* nul = std::memchr(data, '\0', n)) {
    failure_.nul = read_ + static_cast<std::uint64_t>(static_cast<const char*>(nul) - data);
    return false;
  }
  read_ += n;
  return true;
}

inputresult inputfile::readerror(int error) {
  failure_.error = error;
  return inputresult::kCantRead;
}

// A regular file whose size is known and fits the string with a byte to spare is read
// straight into the string's buffer, in one read sized from its status: asking for a byte
// more than that size finds a file that grew since. A read that gives another count (the file
// grew or shrank, or its size says nothing) goes on by chunks, and the check at the end
// compares what was read against the size.
inputresult inputfile::readwhole(rkstring& text, char* chunk) {
  const std::uint64_t size = static_cast<std::uint64_t>(opened_.st_size);
  const std::size_t start = text.len;
  if (S_ISREG(opened_.st_mode) && size != 0 && start + size + 1 <= kMaxStringLength) {
    const int room = static_cast<int>(start + size + 1);
    // A string that holds nothing gets a fresh buffer rather than a grown one, whose new
    // bytes would be zeroed only to be read over.
    if (start == 0)
      text.create(0, room);
    else
      text.resize(static_cast<int>(start), room);
    if (text.cap < room) return readerror(ENOMEM);  // the heap had no room
    ssize_t got;
    do got = read(fileno(file_), text.buf + start, size + 1);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
      const int error = errno;
      text.resize(static_cast<int>(start), 0);
      return readerror(error);
    }
    const std::size_t n = static_cast<std::size_t>(got);
    if (!textread(text.buf + start, n)) {
      text.resize(static_cast<int>(start), 0);
      return inputresult::kNotText;
    }
    if (start + n > kMaxPushLength) {
      // The file grew past the string: its last byte waits in chunk, as a chunk that
      // outgrew it would.
      chunk[0] = text.buf[kMaxPushLength];
      text.resize(kMaxPushLength, 0);
      pending_ = 1;
      return inputresult::kOk;
    }
    text.resize(static_cast<int>(start + n), 0);
    if (n == size) return unchanged();
  }
  return readchunks(text, chunk);
}

// Reads with fread, which says how much it read, so that a NUL byte is seen rather than
// silently ending a chunk.
inputresult inputfile::readchunks(rkstring& text, char* chunk) {
  std::size_t n;
  while ((n = std::fread(chunk, 1, kChunk, file_)) > 0) {
    if (!textread(chunk, n)) return inputresult::kNotText;
    const std::size_t want = text.len + n;
    if (want > kMaxPushLength) {
      pending_ = n;
      return inputresult::kOk;
    }
    chunk[n] = '\0';
    text.push(chunk);
    if (text.len != want) return readerror(ENOMEM);  // the heap had no room
  }
  return std::ferror(file_) ? readerror(errno) : unchanged();
}

inputresult inputfile::unchanged() {
  if (!S_ISREG(opened_.st_mode)) return inputresult::kOk;
  struct stat now;
  if (fstat(fileno(file_), &now) != 0) return readerror(errno);
  const bool whole = read_ == static_cast<std::uint64_t>(opened_.st_size) || opened_.st_size == 0 ||
                     sizeunknown(fileno(file_));
  return samestamp(now, opened_) && whole ? inputresult::kOk : inputresult::kChanged;
}

inputresult inputfile::finish() {
  std::FILE* const in = file_;
  file_ = nullptr;
  return in == nullptr || std::fclose(in) == 0 ? inputresult::kOk : readerror(errno);
}

// The input read to its end: checked, then closed.
inputresult inputfile::end() {
  const inputresult checked = unchanged();
  const inputresult closed = finish();
  return checked != inputresult::kOk ? checked : closed;
}

// One read of an input that is not a regular file, as its data comes: got is the count, or
// -1 with errno. Such an input is read unbuffered from its open, so no byte of it waits in
// the stream.
inputresult inputfile::waitpiece(char* piece, std::size_t room, inputclock& clock, ssize_t& got) {
  const int fd = fileno(file_);
  for (;;) {
    const int wait = clock.waitms();
    pollfd waiting = {fd, POLLIN, 0};
    const int ready = wait < 0 ? 1 : poll(&waiting, 1, wait);
    if (ready == 0) clock.tick();
    if (ready <= 0) {
      if (ready < 0 && errno != EINTR) return readerror(errno);
      continue;
    }
    got = read(fd, piece, room);
    if (got >= 0) return inputresult::kOk;
    if (errno != EINTR) return readerror(errno);
  }
}

inputresult inputfile::readpiece(char* piece, std::size_t room, inputclock& clock, std::size_t& n) {
  n = 0;
  if (S_ISREG(opened_.st_mode)) {
    n = std::fread(piece, 1, room, file_);
    if (std::ferror(file_)) return readerror(errno);
  } else {
    ssize_t got = 0;
    const inputresult waited = waitpiece(piece, room, clock, got);
    if (waited != inputresult::kOk) return waited;
    n = static_cast<std::size_t>(got);
  }
  if (n == 0) return end();
  return textread(piece, n) ? inputresult::kOk : inputresult::kNotText;
}

void inputfile::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}
