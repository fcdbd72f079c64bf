#include "encoding/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "encoding/progress_internal.h"

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

struct DueCase {
  const char* name;
  double now, drawn;
  std::uint64_t done, size;
  bool due;
  double wait;  // seconds until due with no more bytes
};

// When to draw: only for a long run, and at most every tenth of a second; a stalled input
// does not stop the clock.
const DueCase kDue[] = {
    {"short file, at the start", 0.0, -1.0, 0, kMiB, false, 1.0},
    {"short file, just before a second", 0.95, -1.0, 900 * 1000, kMiB, false, 0.05},
    {"short file, at one second", 1.0, -1.0, 900 * 1000, kMiB, true, 0.0},
    {"unknown size, before a second", 0.5, -1.0, 3 * kMiB, 0, false, 0.5},
    {"unknown size, past a second, nothing read", 2.5, -1.0, 0, 0, true, 0.0},
    {"unknown size, past 64 MiB read", 0.2, -1.0, 64 * kMiB + 1, 0, true, 0.0},
    {"exactly 64 MiB is not long", 0.2, -1.0, 0, 64 * kMiB, false, 0.8},
    {"large file, at the start", 0.0, -1.0, 0, 64 * kMiB + 1, true, 0.0},
    {"large file, drawn 50 ms ago", 0.35, 0.3, 10 * kMiB, 100 * kMiB, false, 0.05},
    {"large file, drawn 100 ms ago", 0.4, 0.3, 10 * kMiB, 100 * kMiB, true, 0.0},
    {"stalled pipe, redrawn on the clock", 3.0, 2.8, 3 * 1000 * 1000, 0, true, 0.0},
    {"stalled pipe, drawn just now", 3.0, 3.0, 3 * 1000 * 1000, 0, false, 0.1},
    {"short file drawn at one second, then", 1.05, 1.0, kMiB / 2, kMiB, false, 0.05},
};

TEST(Progress, DueOnTheClock) {
  for (const DueCase& c : kDue) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(progressdue(c.now, c.drawn, c.done, c.size), c.due);
    EXPECT_NEAR(progresswait(c.now, c.drawn, c.done, c.size), c.wait, 1e-9);
    // Waiting as long as said makes the draw due.
    const double at = c.now + progresswait(c.now, c.drawn, c.done, c.size);
    EXPECT_TRUE(progressdue(at + 1e-9, c.drawn, c.done, c.size));
  }
}

struct TextCase {
  const char* name;
  double now;
  std::uint64_t done, size;
  const char* want;
};

// The line: the share (of a known size), the megabytes, and the speed once the run has
// taken 0.5 s and 1 MB.
const TextCase kText[] = {
    {"start of a large file: no speed yet", 0.003, kMiB, 100 * kMiB, "\r  1%  1 MB\x1b[K"},
    {"a megabyte, too soon for a speed", 0.4, 2000000, 0, "\r2 MB\x1b[K"},
    {"two seconds, too few bytes", 2.0, 999999, 0, "\r1 MB\x1b[K"},
    {"half a second and a megabyte", 0.5, 1000000, 0, "\r1 MB  2 MB/s\x1b[K"},
    {"known size, with speed", 2.0, 50000000, 100000000, "\r 50%  50 MB  25 MB/s\x1b[K"},
    {"all done", 4.0, 100000000, 100000000, "\r100%  100 MB  25 MB/s\x1b[K"},
    {"a file that grew is capped at 100%", 4.0, 300000000, 100000000,
     "\r100%  300 MB  75 MB/s\x1b[K"},
};

TEST(Progress, Text) {
  for (const TextCase& c : kText) {
    SCOPED_TRACE(c.name);
    char line[96];
    const int n = progresstext(line, sizeof line, c.now, c.done, c.size);
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.want)));
    EXPECT_EQ(std::string(line), c.want);
  }
}

// Standard error moved to fd for the scope of one check, and back.
class StderrOn {
 public:
  explicit StderrOn(int fd) : saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    ok_ = saved_ >= 0 && dup2(fd, STDERR_FILENO) == STDERR_FILENO;
  }
  ~StderrOn() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int saved_;
  bool ok_ = false;
};

struct stat largefile() {
  struct stat s {};
  s.st_mode = S_IFREG | 0644;
  s.st_size = static_cast<off_t>(100 * kMiB);
  return s;
}

// Not a terminal: nothing is drawn, even for a run long from its start, and no caller is
// asked to wake up for it.
TEST(Progress, NothingOffATerminal) {
  char name[] = "/tmp/encode-progress-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(unlink(name), 0);
  {
    StderrOn redirected(fd);
    ASSERT_TRUE(redirected.ok());
    progressline line(largefile());
    line.show(50 * kMiB);
    EXPECT_EQ(line.dueinms(), -1);
    line.erase();
  }
  struct stat s {};
  ASSERT_EQ(fstat(fd, &s), 0);
  EXPECT_EQ(s.st_size, 0);
  close(fd);
}

// On a terminal (a pseudo-terminal here): a large file is drawn at once, without a speed,
// the next draw is at most a tenth of a second away, and the end erases the line.
TEST(Progress, DrawnAndErasedOnATerminal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  std::string seen;
  {
    StderrOn redirected(slave);
    ASSERT_TRUE(redirected.ok());
    progressline line(largefile());
    EXPECT_EQ(line.dueinms(), 0);
    line.show(0);
    const int wait = line.dueinms();
    EXPECT_GE(wait, 0);
    EXPECT_LE(wait, 100);
    line.erase();
    line.erase();  // once only
  }
  close(slave);
  // With the last descriptor of its other side closed, the master gives what was written,
  // then EIO: read until then, however late the terminal passes the bytes on.
  char buffer[256];
  ssize_t n;
  while ((n = read(master, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
  close(master);
  EXPECT_EQ(seen, "\r  0%  0 MB\x1b[K\r\x1b[K");
}

}  // namespace
