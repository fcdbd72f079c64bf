// How the progress line is drawn. When to draw (progressdue, progresswait) and what the
// line says (progresstext) are pure functions of the clock, the bytes done and the size;
// progressline reads the clock at each show and the terminal's width at each draw, writes
// the line led by a carriage return with one flush, and clears what a longer line left. A failed
// write to standard error stops the drawing for the rest of the run.
#include "encoding/progress.h"

#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "encoding/progress_internal.h"

namespace {

constexpr int kMostUse = 4;  // the share of a known size, which is dropped last

bool islong(double now, std::uint64_t done, std::uint64_t size) {
  return size > kProgressLongSize || done > kProgressLongSize || now >= kProgressLongTime;
}

// The time left as M:SS, or H:MM:SS from an hour, into out.
void formatleft(char* out, std::size_t room, double seconds) {
  // Rounded up before the split, so 59.2 s becomes 60 and reads 1:00, not 0:60. The floor at 0
  // matters when more than the known size was read: a negative double must not be cast to
  // unsigned.
  const auto s = static_cast<unsigned long long>(std::ceil(std::max(0.0, seconds)));
  if (s < 3600)
    std::snprintf(out, room, "%llu:%02llu", s / 60, s % 60);
  else
    std::snprintf(out, room, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
}

}  // namespace

bool progressdue(double now, double drawn, std::uint64_t done, std::uint64_t size) {
  return now >= drawn + kProgressInterval && islong(now, done, size);
}

double progresswait(double now, double drawn, std::uint64_t done, std::uint64_t size) {
  // A short run waits for its first second: at 0.3 s, never drawn, the result is max(-0.9, 1.0) -
  // 0.3 = 0.7.
  const double longfrom = islong(now, done, size) ? now : kProgressLongTime;
  return std::max(0.0, std::max(drawn + kProgressInterval, longfrom) - now);
}

int progresstext(char* text, std::size_t room, double now, std::uint64_t done, std::uint64_t size,
                 int width) {
  const double mb = static_cast<double>(done) / 1e6;
  // Both thresholds are above zero, so speed is positive wherever the time left is divided by it.
  const bool timed = now >= kProgressSpeedTime && done >= kProgressSpeedBytes;
  const double speed = timed ? mb / now : 0.0;
  // The fields in the order they are shown, each with how useful it is: the least useful
  // is dropped first.
  struct field {
    char text[40];
    int use;  // 1 the least useful, up to kMostUse
  };
  field fields[4];
  int n = 0;
  if (size == 0) {
    std::snprintf(fields[n].text, sizeof fields[n].text, "%.0f MB", mb);
    fields[n++].use = 2;
    if (timed) {
      std::snprintf(fields[n].text, sizeof fields[n].text, "%.0f MB/s", speed);
      fields[n++].use = 1;
    }
  } else {
    const double all = static_cast<double>(size) / 1e6;
    // Truncated, so 285.9 of 286 MB gives 99%, although the next field rounds to 286/286 MB.
    const int percent = static_cast<int>(std::min(100.0, mb * 100.0 / all));
    std::snprintf(fields[n].text, sizeof fields[n].text, "%3d%%", percent);
    fields[n++].use = 4;
    std::snprintf(fields[n].text, sizeof fields[n].text, "%.0f/%.0f MB", mb, all);
    fields[n++].use = 2;
    if (timed) {
      std::snprintf(fields[n].text, sizeof fields[n].text, "%.0f MB/s", speed);
      fields[n++].use = 1;
      char left[32];
      formatleft(left, sizeof left, (all - mb) / speed);
      std::snprintf(fields[n].text, sizeof fields[n].text, "%s left", left);
      fields[n++].use = 3;
    }
  }
  // Drops the least useful field until the rest, two spaces apart, fit in width.
  int least = 1;  // the fields of this use or more are shown
  // Fields of 4, 10, 8 and 9 characters take 31 + 6 = 37 columns; in 30, dropping the speed leaves
  // 27. Starting at -2 cancels the gap counted before the first field. If even the last field is
  // too wide, least ends above kMostUse and the text stays empty.
  for (; least <= kMostUse; ++least) {
    int columns = -2;
    for (int i = 0; i < n; ++i)
      if (fields[i].use >= least) columns += 2 + static_cast<int>(std::strlen(fields[i].text));
    if (columns <= width) break;
  }
  char line[4 * (sizeof fields[0].text + 2)];
  std::size_t length = 0;
  line[0] = '\0';
  for (int i = 0; i < n; ++i) {
    if (fields[i].use < least) continue;
    length += static_cast<std::size_t>(std::snprintf(line + length, sizeof line - length, "%s%s",
                                                     length == 0 ? "" : "  ", fields[i].text));
  }
  return std::snprintf(text, room, "%s", line);
}

int progresscolumns(int terminal, const char* columns) {
  if (terminal > 0) return terminal;
  if (columns != nullptr) {
    char* end = nullptr;
    const long n = std::strtol(columns, &end, 10);
    // Rejects an empty value, trailing characters such as "80x", and an overflow, which strtol
    // returns as LONG_MAX.
    if (end != columns && *end == '\0' && n > 0 && n <= 100000) return static_cast<int>(n);
  }
  return 80;
}

bool progressescapes(const char* term) {
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

int drawprogress(char* out, std::size_t room, const char* text, bool escapes, int drawn) {
  if (escapes) return std::snprintf(out, room, "\r%s\x1b[K", text);
  const int width = static_cast<int>(std::strlen(text));
  return std::snprintf(out, room, "\r%s%*s", text, std::max(0, drawn - width), "");
}

int eraseprogress(char* out, std::size_t room, bool escapes, int drawn) {
  if (escapes) return std::snprintf(out, room, "\r\x1b[K");
  return std::snprintf(out, room, "\r%*s\r", std::max(0, drawn), "");
}

progressline::progressline(const struct stat& input)
    : terminal_(isatty(STDERR_FILENO) == 1),
      escapes_(progressescapes(getenv("TERM"))),
      size_(S_ISREG(input.st_mode) && input.st_size > 0 ? static_cast<std::uint64_t>(input.st_size)
                                                        : 0) {
  if (clock_gettime(CLOCK_MONOTONIC, &start_) != 0) terminal_ = false;  // no clock, no line
}

void progressline::show(std::uint64_t done) {
  done_ = done;
  if (!terminal_) return;
  const double now = elapsed();
  if (!progressdue(now, drawn_, done, size_)) return;
  drawn_ = now;
  // One column is left free, so that a line as wide as the terminal does not wrap.
  char text[kTextRoom];
  const int fit = columns() - 1;
  const int width = std::min(progresstext(text, sizeof text, now, done, size_, fit), kTextRoom - 1);
  char line[kTextRoom * 2 + 8];
  drawprogress(line, sizeof line, text, escapes_, width_);
  width_ = width;
  if (std::fputs(line, stderr) < 0 || std::fflush(stderr) != 0) terminal_ = false;
}

int progressline::waitms() const {
  if (!terminal_) return -1;
  const double wait = progresswait(elapsed(), drawn_, done_, size_);
  return static_cast<int>(std::ceil(wait * 1000.0));
}

void progressline::erase() {
  if (width_ < 0) return;
  char line[kTextRoom + 8];
  eraseprogress(line, sizeof line, escapes_, width_);
  width_ = -1;
  if (terminal_) std::fputs(line, stderr);
  std::fflush(stderr);
}

int progressline::columns() {
  struct winsize size {};
  const int terminal = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
  return progresscolumns(terminal, getenv("COLUMNS"));
}

double progressline::elapsed() const {
  timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0.0;
  // The nanosecond part may be negative: from 1.9 s to 3.1 s is 2 - 0.8 = 1.2.
  return static_cast<double>(now.tv_sec - start_.tv_sec) +
         static_cast<double>(now.tv_nsec - start_.tv_nsec) / 1e9;
}
