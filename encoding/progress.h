// The progress line of a long streamed run: drawn on standard error when it is a terminal,
// on the clock, and erased at the end. When to draw is decided apart from how it is drawn.
#ifndef ENCODING_PROGRESS_H
#define ENCODING_PROGRESS_H

#include <sys/stat.h>
#include <time.h>

#include <cstdint>

// One line, "\r 42%  120 MB  310 MB/s" (the share only when the input's size is known, the
// speed only once it means something), redrawn at most ten times a second, and only for a
// long run: an input over 64 MiB, or one past its first second. Nothing is drawn when
// standard error is not a terminal, and nothing more once a write to it failed.
class progressline {
 public:
  // input: the input's status; its size counts only for a regular file (0: unknown). The
  // clock starts here.
  explicit progressline(const struct stat& input);
  ~progressline() { erase(); }
  progressline(const progressline&) = delete;
  progressline& operator=(const progressline&) = delete;

  // done: the input's bytes read so far. Draws the line when a draw is due, even when done
  // has not moved since the last call (the clock and the speed have).
  void show(std::uint64_t done);

  // Milliseconds until the next draw is due if no more bytes come (0: due now), for a
  // caller that waits on its input with poll; -1 when the line is never drawn.
  int dueinms() const;

  // Removes the line if it is drawn; safe to repeat.
  void erase();

 private:
  double elapsed() const;  // seconds since the clock started

  bool terminal_;            // standard error is a terminal, and no write to it has failed
  bool shown_ = false;       // the line stands on the terminal
  std::uint64_t size_;       // the input's size, 0 when unknown
  std::uint64_t done_ = 0;   // the bytes done at the last show
  double drawn_ = -1.0;      // when the line was last drawn, in seconds; negative: never
  timespec start_;
};

#endif
