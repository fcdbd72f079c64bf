// The progress line's decisions and text, as pure functions of the clock and the counts:
// for its tests. Not for callers, which use progressline.
#ifndef ENCODING_PROGRESS_INTERNAL_H
#define ENCODING_PROGRESS_INTERNAL_H

#include <cstddef>
#include <cstdint>

// A run is long, and shows the line, once its input's size or the bytes done pass 64 MB, or
// once it has run one second. Draws are at least 0.1 s apart. The speed and the time left
// are shown once the run has taken 0.5 s and 1 MB: before that a figure mostly measures the
// start and the first read (a few milliseconds for the first MB made 46 MB/s of a pipe that
// gives 1 MB/s). Every size on the line is in MB, 10^6 bytes, as the speed is.
constexpr std::uint64_t kProgressLongSize = 64000000;
constexpr double kProgressLongTime = 1.0;
constexpr double kProgressInterval = 0.1;
constexpr double kProgressSpeedTime = 0.5;
constexpr std::uint64_t kProgressSpeedBytes = 1000000;

// Whether a draw is due at now (seconds since the start), with the last draw at drawn
// (negative: never), done bytes read of an input of size bytes (0: unknown).
bool progressdue(double now, double drawn, std::uint64_t done, std::uint64_t size);

// Seconds from now until a draw is due if done does not move: 0 when it is due now.
double progresswait(double now, double drawn, std::uint64_t done, std::uint64_t size);

// Writes the line's text for `done` bytes of `size` (0: unknown) at `now` into `text`
// (`room` bytes with its terminator), in at most `width` columns. Of a known size: the share
// done (capped at 100%: a file may grow while it is read), the megabytes done and in all,
// then, once shown (above), the speed in MB/s and the time left at it (M:SS, or H:MM:SS
// from an hour; rounded up, 0:00 once all is read). Of an unknown size: the megabytes done,
// then the speed.
//
// Fields that do not fit `width` are dropped, the least useful first: the speed, the
// megabytes of a known size, the time left, the share (of an unknown size, the megabytes).
//
// Returns: the text's length, as snprintf does (cut to fit a `room` too small); 0 with no
// field left.
int progresstext(char* text, std::size_t room, double now, std::uint64_t done, std::uint64_t size,
                 int width);

// The columns of the terminal the line is drawn on: terminal (its size as the terminal gives
// it; 0 or less: unknown), else columns (COLUMNS's value, null when unset) when it is a
// positive number, else 80.
int progresscolumns(int terminal, const char* columns);

// Whether a terminal of type term (TERM's value, null when unset) takes the escape that
// clears to the end of the line: every named type but "dumb". A terminal whose type nobody
// named may not know it either, so an unset or empty TERM counts as dumb.
bool progressescapes(const char* term);

// Writes into out (room bytes with its terminator) what draws text over the line on the
// terminal, whose text was drawn columns wide (0: none): a carriage return, text, then the
// escape that clears the rest (when escapes) or spaces up to drawn columns (otherwise).
// Returns its length, as snprintf does.
int drawprogress(char* out, std::size_t room, const char* text, bool escapes, int drawn);

// Writes into out what removes a line drawn columns wide and leaves the cursor at the start
// of it: a carriage return and the escape (when escapes), or a carriage return, drawn
// spaces and a carriage return. Returns its length, as snprintf does.
int eraseprogress(char* out, std::size_t room, bool escapes, int drawn);

#endif
