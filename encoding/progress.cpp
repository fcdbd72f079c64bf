#include "encoding/progress.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "encoding/progress_internal.h"

namespace {

bool islong(double now, std::uint64_t done, std::uint64_t size) {
  return size > kProgressLongSize || done > kProgressLongSize || now >= kProgressLongTime;
}

// The time left as M:SS, or H:MM:SS from an hour, into out.
void formatleft(char* out, std::size_t room, double seconds) {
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
  const double longfrom = islong(now, done, size) ? now : kProgressLongTime;
  return std::max(0.0, std::max(drawn + kProgressInterval, longfrom) - now);
}

int progresstext(char* text, std::size_t room, double now, std::uint64_t done, std::uint64_t size) {
  const double mb = static_cast<double>(done) / 1e6;
  const bool timed = now >= kProgressSpeedTime && done >= kProgressSpeedBytes;
  const double speed = timed ? mb / now : 0.0;
  if (size == 0) {
    if (!timed) return std::snprintf(text, room, "%.0f MB", mb);
    return std::snprintf(text, room, "%.0f MB  %.0f MB/s", mb, speed);
  }
  const double all = static_cast<double>(size) / 1e6;
  const int percent = static_cast<int>(std::min(100.0, mb * 100.0 / all));
  if (!timed) return std::snprintf(text, room, "%3d%%  %.0f/%.0f MB", percent, mb, all);
  char left[32];
  formatleft(left, sizeof left, (all - mb) / speed);
  return std::snprintf(text, room, "%3d%%  %.0f/%.0f MB  %.0f MB/s  %s left", percent, mb, all,
                       speed, left);
}

bool progressescapes(const char* term) {
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

int progressdraw(char* out, std::size_t room, const char* text, bool escapes, int drawn) {
  if (escapes) return std::snprintf(out, room, "\r%s\x1b[K", text);
  const int width = static_cast<int>(std::strlen(text));
  return std::snprintf(out, room, "\r%s%*s", text, std::max(0, drawn - width), "");
}

int progresserase(char* out, std::size_t room, bool escapes, int drawn) {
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
  char text[kTextRoom];
  const int width = std::min(progresstext(text, sizeof text, now, done, size_), kTextRoom - 1);
  char line[kTextRoom * 2 + 8];
  progressdraw(line, sizeof line, text, escapes_, width_);
  width_ = width;
  if (std::fputs(line, stderr) < 0 || std::fflush(stderr) != 0) terminal_ = false;
}

int progressline::dueinms() const {
  if (!terminal_) return -1;
  const double wait = progresswait(elapsed(), drawn_, done_, size_);
  return static_cast<int>(std::ceil(wait * 1000.0));
}

void progressline::erase() {
  if (width_ < 0) return;
  char line[kTextRoom + 8];
  progresserase(line, sizeof line, escapes_, width_);
  width_ = -1;
  if (terminal_) std::fputs(line, stderr);
  std::fflush(stderr);
}

double progressline::elapsed() const {
  timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0.0;
  return static_cast<double>(now.tv_sec - start_.tv_sec) +
         static_cast<double>(now.tv_nsec - start_.tv_nsec) / 1e9;
}
