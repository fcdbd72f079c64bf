// The output file: the encoding goes to a new hidden file beside the output's final target
// and is renamed over it as the last step, so the output is either whole or untouched.
#ifndef ENCODING_OUTPUT_H
#define ENCODING_OUTPUT_H

#include <sys/stat.h>

#include <cstdio>

enum class OutputResult {
  kWritten,    // the output holds the whole text
  kSameFile,   // the output is the input file itself; nothing was touched
  kCantOpen,   // the output could not be opened or prepared; nothing was touched
  kCantWrite,  // a write, the flush, the close or the rename failed; nothing was committed
  kHeld,       // ready() said no; nothing was committed
};

struct OutputReport {
  OutputResult result;
  // The temporary file that could not be removed after a failure, or null. It lives in a
  // static buffer until the next call.
  const char* leftover;
};

// Writes text to path so that path ends up holding exactly text, or, on any failure, holds
// what it held before: absent, or its old bytes (every hard link of it included).
//
// The text goes to a new file ".NAME.XXXXXX" (mkstemp: exclusive, never through a symlink)
// in the folder of the output's final target, and is renamed over that target once it has
// been written, flushed and closed and ready() has returned true. A symlinked output is
// opened through the kernel, which applies its symlink protections, and its final target is
// read from the open descriptor, so the symlink stays a symlink; the target of a dangling
// symlink is created, as mode "w" creates it, and removed again if the run fails. An existing
// output keeps its permission bits (0777); a new one gets 0666 & ~umask. After success, other
// hard links of the old output keep the old bytes.
//
// Written in place, as mode "w" writes, after ready(): an output that is not a regular file
// (a character device, a FIFO), and a regular output whose folder refuses new files or the
// rename over it. Only then can a failure or an interruption leave an incomplete file.
//
// input is the input file's stat: an output with the same device and inode is refused with
// kSameFile. stream holds the output stream while it is open and is null afterwards. The
// cleanup signals (SIGINT, SIGTERM, SIGHUP) are blocked for the instants in which the
// temporary file's name is made, committed or removed.
OutputReport writeoutput(const char* path, const struct stat& input, const char* text,
                         std::FILE*& stream, bool (*ready)());

// Removes the temporary file of a writeoutput in progress, and a symlink target it created.
// Async-signal-safe: meant for the driver's handlers of SIGINT, SIGTERM and SIGHUP.
void abandonoutput();

#endif
