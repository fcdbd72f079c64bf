// The progress line of a long streamed run: drawn on standard error when it is a terminal,
// on the clock, and erased at the end. When to draw is decided apart from how it is drawn.
#ifndef ENCODING_PROGRESS_H
#define ENCODING_PROGRESS_H

#include <sys/stat.h>
#include <time.h>

#include <cstdint>

// One line, " 42%  120/286 MB  310 MB/s  0:01 left" for a regular file, "120 MB  310 MB/s"
// for a pipe (the speed and the time left only once they mean something), redrawn at most
// ten times a second, and only for a long run: an input over 64 MB, or one past its first
// second. The line fits in the terminal's width less one column, dropping the least useful
// fields first (see progresstext). What a longer line leaves is cleared with the terminal's escape,
// or with spaces where TERM is dumb or unset. Nothing is drawn when standard error is not a
// terminal, and nothing more once a write to it failed.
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
  int waitms() const;

  // Removes the line if it is drawn; safe to repeat.
  void erase();

 private:
  double elapsed() const;  // seconds since the clock started
  // The columns of the terminal on standard error, asked at each draw as it may be resized:
  // its own size, else COLUMNS, else 80.
  static int columns();

  static constexpr int kTextRoom = 96;  // the line's text, with room to spare

  bool terminal_;           // standard error is a terminal, and no write to it has failed
  bool escapes_;            // the terminal takes the escape that clears to the line's end
  int width_ = -1;          // columns of the line's text on the terminal; -1: not drawn
  std::uint64_t size_;      // the input's size, 0 when unknown
  std::uint64_t done_ = 0;  // the bytes done at the last show
  double drawn_ = -1.0;     // when the line was last drawn, in seconds; negative: never
  timespec start_;
};

#endif
