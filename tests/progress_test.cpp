#include "encoding/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "encoding/progress_internal.h"

namespace {

constexpr std::uint64_t kMB = 1000000;

struct duecase {
  const char* name;
  double now, drawn;
  std::uint64_t done, size;
  bool due;
  double wait;  // seconds until due with no more bytes
};

// When to draw: only for a long run, and at most every tenth of a second; a stalled input
// does not stop the clock.
const duecase kDue[] = {
    {"short file, at the start", 0.0, -1.0, 0, kMB, false, 1.0},
    {"short file, just before a second", 0.95, -1.0, 900 * 1000, kMB, false, 0.05},
    {"short file, at one second", 1.0, -1.0, 900 * 1000, kMB, true, 0.0},
    {"unknown size, before a second", 0.5, -1.0, 3 * kMB, 0, false, 0.5},
    {"unknown size, past a second, nothing read", 2.5, -1.0, 0, 0, true, 0.0},
    {"unknown size, past 64 MB read", 0.2, -1.0, 64 * kMB + 1, 0, true, 0.0},
    {"exactly 64 MB is not long", 0.2, -1.0, 0, 64 * kMB, false, 0.8},
    {"large file, at the start", 0.0, -1.0, 0, 64 * kMB + 1, true, 0.0},
    {"large file, drawn 50 ms ago", 0.35, 0.3, 10 * kMB, 100 * kMB, false, 0.05},
    {"large file, drawn 100 ms ago", 0.4, 0.3, 10 * kMB, 100 * kMB, true, 0.0},
    {"stalled pipe, redrawn on the clock", 3.0, 2.8, 3 * 1000 * 1000, 0, true, 0.0},
    {"stalled pipe, drawn just now", 3.0, 3.0, 3 * 1000 * 1000, 0, false, 0.1},
    {"short file drawn at one second, then", 1.05, 1.0, kMB / 2, kMB, false, 0.05},
};

TEST(Progress, DueOnTheClock) {
  for (const duecase& c : kDue) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(progressdue(c.now, c.drawn, c.done, c.size), c.due);
    EXPECT_NEAR(progresswait(c.now, c.drawn, c.done, c.size), c.wait, 1e-9);
    // Waiting as long as said makes the draw due.
    const double at = c.now + progresswait(c.now, c.drawn, c.done, c.size);
    EXPECT_TRUE(progressdue(at + 1e-9, c.drawn, c.done, c.size));
  }
}

struct textcase {
  const char* name;
  double now;
  std::uint64_t done, size;
  int width;  // the columns the text may take
  const char* want;
};

// The text: of a known size the share, the megabytes done and in all, of a pipe the
// megabytes; then, once the run has taken 0.5 s and 1 MB, the speed, and of a known size
// the time left at that speed. Every size in MB, as the speed.
const textcase kText[] = {
    {"start of a large file: no speed yet", 0.003, 1000000, 100000000, 79, "  1%  1/100 MB"},
    {"a megabyte, too soon for a speed", 0.4, 2000000, 0, 79, "2 MB"},
    {"two seconds, too few bytes", 2.0, 999999, 0, 79, "1 MB"},
    {"half a second and a megabyte", 0.5, 1000000, 0, 79, "1 MB  2 MB/s"},
    {"known size, too few bytes for a time", 2.0, 999999, 100000000, 79, "  0%  1/100 MB"},
    {"known size, with speed and time", 2.0, 50000000, 100000000, 79,
     " 50%  50/100 MB  25 MB/s  0:02 left"},
    {"time left rounded up", 1.0, 30000000, 100000000, 79, " 30%  30/100 MB  30 MB/s  0:03 left"},
    {"minutes and seconds", 10.0, 10000000, 1000000000, 79, "  1%  10/1000 MB  1 MB/s  16:30 left"},
    {"hours", 2.0, 2000000, 7300000000, 79, "  0%  2/7300 MB  1 MB/s  2:01:38 left"},
    {"all done", 4.0, 100000000, 100000000, 79, "100%  100/100 MB  25 MB/s  0:00 left"},
    {"a file that grew: capped at 100%, 0:00 left", 4.0, 300000000, 100000000, 79,
     "100%  300/100 MB  75 MB/s  0:00 left"},

    // A narrow terminal: the fields that do not fit are dropped, the least useful first (the
    // speed, the megabytes of a file, the time left), the share of a file and the megabytes of
    // a pipe last, and nothing rather than a line that wraps. A field is kept whole or dropped.
    {"file, all fits exactly", 2.0, 50000000, 100000000, 35, " 50%  50/100 MB  25 MB/s  0:02 left"},
    {"file, one column short: no speed", 2.0, 50000000, 100000000, 34,
     " 50%  50/100 MB  0:02 left"},
    {"file, a 30-column terminal", 2.0, 120000000, 286000000, 29, " 41%  120/286 MB  0:03 left"},
    {"file, no speed: exactly", 2.0, 50000000, 100000000, 26, " 50%  50/100 MB  0:02 left"},
    {"file, the share and the time left", 2.0, 50000000, 100000000, 25, " 50%  0:02 left"},
    {"file, the share and the time left: exactly", 2.0, 50000000, 100000000, 15, " 50%  0:02 left"},
    {"file, the share alone", 2.0, 50000000, 100000000, 14, " 50%"},
    {"file, the share alone: exactly", 2.0, 50000000, 100000000, 4, " 50%"},
    {"file, not even the share", 2.0, 50000000, 100000000, 3, ""},
    {"file, no columns", 2.0, 50000000, 100000000, 0, ""},
    {"file, no columns at all", 2.0, 50000000, 100000000, -1, ""},
    {"file, too soon for a speed: fits", 0.1, 1000000, 100000000, 14, "  1%  1/100 MB"},
    {"file, too soon for a speed: the share", 0.1, 1000000, 100000000, 13, "  1%"},
    {"pipe, all fits exactly", 0.5, 1000000, 0, 12, "1 MB  2 MB/s"},
    {"pipe, no speed", 0.5, 1000000, 0, 11, "1 MB"},
    {"pipe, the megabytes: exactly", 0.5, 1000000, 0, 4, "1 MB"},
    {"pipe, nothing", 0.5, 1000000, 0, 3, ""},
};

TEST(Progress, Text) {
  for (const textcase& c : kText) {
    SCOPED_TRACE(c.name);
    char text[96];
    const int n = progresstext(text, sizeof text, c.now, c.done, c.size, c.width);
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.want)));
    EXPECT_EQ(std::string(text), c.want);
  }
  // A room too small cuts the text, as snprintf does, and says its whole length.
  char small[5];
  EXPECT_EQ(progresstext(small, sizeof small, 2.0, 50000000, 100000000, 79), 35);
  EXPECT_EQ(std::string(small), " 50%");
}

// The width: the terminal's own, else COLUMNS when it is a positive number of at most
// 100,000, else 80.
TEST(Progress, ColumnsOfTheTerminal) {
  const struct {
    int terminal;
    const char* columns;
    int want;
  } cases[] = {
      {30, nullptr, 30},
      {30, "200", 30},
      {0, "200", 200},
      {0, nullptr, 80},
      {0, "", 80},
      {0, "abc", 80},
      {0, "40x", 80},
      {0, "0", 80},
      {0, "-5", 80},
      {-1, "12", 12},
      {0, " 12", 12},
      // A huge COLUMNS is a mistake, not a terminal: past 100,000 columns it is not taken.
      {0, "100000", 100000},
      {0, "100001", 80},
      {0, "99999999999999999999", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.terminal) + ", COLUMNS " + (c.columns ? c.columns : "unset"));
    EXPECT_EQ(progresscolumns(c.terminal, c.columns), c.want);
  }
}

struct termcase {
  const char* term;  // null: TERM unset
  bool escapes;
};

// The escape that clears to the end of the line only where TERM names a terminal that is
// not dumb.
const termcase kTerms[] = {
    {"xterm-256color", true}, {"linux", true}, {"screen", true},
    {"dumb", false},          {"", false},     {nullptr, false},
};

TEST(Progress, EscapesOnlyWhereTermSaysSo) {
  for (const termcase& c : kTerms) {
    SCOPED_TRACE(c.term == nullptr ? "unset" : c.term);
    EXPECT_EQ(progressescapes(c.term), c.escapes);
  }
}

struct drawcase {
  const char* name;
  const char* text;  // null: the erase
  bool escapes;
  int drawn;  // columns of the text drawn before; -1: none
  const char* want;
};

// Drawing over the old line and erasing it: the escape, or spaces over every column the old
// text took and no more.
const drawcase kDraws[] = {
    {"first line, escape", "1 MB", true, -1, "\r1 MB\x1b[K"},
    {"first line, spaces", "1 MB", false, -1, "\r1 MB"},
    {"longer than the old, spaces", "10 MB", false, 4, "\r10 MB"},
    {"as long as the old, spaces", "10 MB", false, 5, "\r10 MB"},
    {"shorter than the old, spaces", "9 MB", false, 12, "\r9 MB        "},
    {"shorter than the old, escape", "9 MB", true, 12, "\r9 MB\x1b[K"},
    {"erase, escape", nullptr, true, 12, "\r\x1b[K"},
    {"erase, spaces", nullptr, false, 5, "\r     \r"},
};

TEST(Progress, DrawnOverAndErased) {
  for (const drawcase& c : kDraws) {
    SCOPED_TRACE(c.name);
    char out[128];
    const int n = c.text == nullptr ? eraseprogress(out, sizeof out, c.escapes, c.drawn)
                                    : drawprogress(out, sizeof out, c.text, c.escapes, c.drawn);
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.want)));
    EXPECT_EQ(std::string(out), c.want);
  }
}

// Standard error moved to fd for the scope of one check, and back.
class stderrmoved {
 public:
  explicit stderrmoved(int fd) : saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    ok_ = saved_ >= 0 && dup2(fd, STDERR_FILENO) == STDERR_FILENO;
  }
  ~stderrmoved() {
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
  s.st_size = static_cast<off_t>(100 * kMB);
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
    stderrmoved redirected(fd);
    ASSERT_TRUE(redirected.ok());
    progressline line(largefile());
    line.show(50 * kMB);
    EXPECT_EQ(line.waitms(), -1);
    line.erase();
  }
  struct stat s {};
  ASSERT_EQ(fstat(fd, &s), 0);
  EXPECT_EQ(s.st_size, 0);
  close(fd);
}

struct terminalcase {
  const char* term;  // null: TERM unset
  const char* want;
};

// What the terminal receives: the line, then its erase, with the escape or with spaces.
const terminalcase kTerminals[] = {
    {"xterm", "\r  0%  0/100 MB\x1b[K\r\x1b[K"},
    {"dumb", "\r  0%  0/100 MB\r              \r"},
    {nullptr, "\r  0%  0/100 MB\r              \r"},
};

// TERM set to one value for the scope of one check, and back.
class termset {
 public:
  explicit termset(const char* term) {
    const char* old = getenv("TERM");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ok_ = term == nullptr ? unsetenv("TERM") == 0 : setenv("TERM", term, 1) == 0;
  }
  ~termset() {
    if (had_)
      setenv("TERM", old_.c_str(), 1);
    else
      unsetenv("TERM");
  }
  bool ok() const { return ok_; }

 private:
  bool had_;
  bool ok_;
  std::string old_;
};

// What a pseudo-terminal of columns columns (0: as a new one comes, without a size) receives
// from a progress line of a large file drawn once and erased twice, TERM being term; the
// next draw must be at most a tenth of a second away. Sets skip where there is no
// pseudo-terminal.
std::string drawnon(const char* term, unsigned short columns, std::string& skip) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) {
    skip = std::string("no pseudo-terminal here: ") + std::strerror(errno);
    return "";
  }
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  EXPECT_GE(slave, 0);
  if (columns != 0) {
    struct winsize size {};
    size.ws_col = columns;
    size.ws_row = 24;
    EXPECT_EQ(ioctl(slave, TIOCSWINSZ, &size), 0);
  }
  {
    termset set(term);
    EXPECT_TRUE(set.ok());
    stderrmoved redirected(slave);
    EXPECT_TRUE(redirected.ok());
    progressline line(largefile());
    EXPECT_EQ(line.waitms(), 0);
    line.show(0);
    const int wait = line.waitms();
    EXPECT_GE(wait, 0);
    EXPECT_LE(wait, 100);
    line.erase();
    line.erase();  // once only
  }
  close(slave);
  // With the last descriptor of its other side closed, the master gives what was written,
  // then EIO: read until then, however late the terminal passes the bytes on.
  std::string seen;
  char buffer[256];
  ssize_t n;
  while ((n = read(master, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
  close(master);
  return seen;
}

// On a terminal (a pseudo-terminal here): a large file is drawn at once, without a speed,
// the next draw is at most a tenth of a second away, and the end erases the line, as TERM
// says it can be.
TEST(Progress, DrawnAndErasedOnATerminal) {
  for (const terminalcase& c : kTerminals) {
    SCOPED_TRACE(c.term == nullptr ? "TERM unset" : c.term);
    std::string skip;
    const std::string seen = drawnon(c.term, 0, skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(seen, c.want);
  }
}

// The line leaves the terminal's last column free, where a terminal that wraps would move
// the cursor to the next line: "  0%  0/100 MB" (14 columns) is drawn whole on 15 columns,
// and cut to its share on 14.
TEST(Progress, LeavesTheLastColumnFree) {
  const struct {
    unsigned short columns;
    const char* want;
  } cases[] = {
      {15, "\r  0%  0/100 MB\x1b[K\r\x1b[K"},
      {14, "\r  0%\x1b[K\r\x1b[K"},
      {5, "\r  0%\x1b[K\r\x1b[K"},
      {4, "\r\x1b[K\r\x1b[K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns");
    std::string skip;
    const std::string seen = drawnon("xterm", c.columns, skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(seen, c.want);
  }
}

}  // namespace
