// The progress line's decisions and text, as pure functions of the clock and the counts:
// for its tests. Not for callers, which use progressline.
#ifndef ENCODING_PROGRESS_INTERNAL_H
#define ENCODING_PROGRESS_INTERNAL_H

#include <cstddef>
#include <cstdint>

// A run is long, and shows the line, once its input's size or the bytes done pass 64 MiB, or
// once it has run one second. Draws are at least 0.1 s apart. The speed is shown once the run
// has taken 0.5 s and 1 MB: before that a figure mostly measures the start and the first
// read (a few milliseconds for the first MiB made 46 MB/s of a pipe that gives 1 MB/s).
constexpr std::uint64_t kProgressLongSize = std::uint64_t{64} << 20;
constexpr double kProgressLongTime = 1.0;
constexpr double kProgressInterval = 0.1;
constexpr double kProgressSpeedTime = 0.5;
constexpr std::uint64_t kProgressSpeedBytes = 1000000;

// Whether a draw is due at now (seconds since the start), with the last draw at drawn
// (negative: never), done bytes read of an input of size bytes (0: unknown).
bool progressdue(double now, double drawn, std::uint64_t done, std::uint64_t size);

// Seconds from now until a draw is due if done does not move: 0 when it is due now.
double progresswait(double now, double drawn, std::uint64_t done, std::uint64_t size);

// Writes the line for done bytes of size (0: unknown) at now into line, room bytes with its
// terminator: a carriage return, the share done (capped at 100%: a file may grow while it
// is read), the megabytes done, the speed in MB/s once shown, and the erase to the end of
// the line. Returns its length, as snprintf does (cut to fit when room is too small).
int progresstext(char* line, std::size_t room, double now, std::uint64_t done,
                 std::uint64_t size);

#endif
