#include "encoding/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "encoding/progress_internal.h"

namespace {

bool islong(double now, std::uint64_t done, std::uint64_t size) {
  return size > kProgressLongSize || done > kProgressLongSize || now >= kProgressLongTime;
}

}  // namespace

bool progressdue(double now, double drawn, std::uint64_t done, std::uint64_t size) {
  return now >= drawn + kProgressInterval && islong(now, done, size);
}

double progresswait(double now, double drawn, std::uint64_t done, std::uint64_t size) {
  const double longfrom = islong(now, done, size) ? now : kProgressLongTime;
  return std::max(0.0, std::max(drawn + kProgressInterval, longfrom) - now);
}

int progresstext(char* line, std::size_t room, double now, std::uint64_t done,
                 std::uint64_t size) {
  const double mb = static_cast<double>(done) / 1e6;
  char speed[32] = "";
  if (now >= kProgressSpeedTime && done >= kProgressSpeedBytes)
    std::snprintf(speed, sizeof speed, "  %.0f MB/s", mb / now);
  if (size == 0) return std::snprintf(line, room, "\r%.0f MB%s\x1b[K", mb, speed);
  const int percent = static_cast<int>(
      std::min(100.0, static_cast<double>(done) * 100.0 / static_cast<double>(size)));
  return std::snprintf(line, room, "\r%3d%%  %.0f MB%s\x1b[K", percent, mb, speed);
}

progressline::progressline(const struct stat& input)
    : terminal_(isatty(STDERR_FILENO) == 1),
      size_(S_ISREG(input.st_mode) && input.st_size > 0
                ? static_cast<std::uint64_t>(input.st_size)
                : 0) {
  if (clock_gettime(CLOCK_MONOTONIC, &start_) != 0) terminal_ = false;  // no clock, no line
}

void progressline::show(std::uint64_t done) {
  done_ = done;
  if (!terminal_) return;
  const double now = elapsed();
  if (!progressdue(now, drawn_, done, size_)) return;
  drawn_ = now;
  char line[96];
  progresstext(line, sizeof line, now, done, size_);
  shown_ = true;
  if (std::fputs(line, stderr) < 0 || std::fflush(stderr) != 0) terminal_ = false;
}

int progressline::dueinms() const {
  if (!terminal_) return -1;
  const double wait = progresswait(elapsed(), drawn_, done_, size_);
  return static_cast<int>(std::ceil(wait * 1000.0));
}

void progressline::erase() {
  if (!shown_) return;
  shown_ = false;
  if (terminal_) std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
}

double progressline::elapsed() const {
  timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0.0;
  return static_cast<double>(now.tv_sec - start_.tv_sec) +
         static_cast<double>(now.tv_nsec - start_.tv_nsec) / 1e9;
}
