// Why a step of the output failed: the system call and its error number, for the driver's
// line on standard error.
#ifndef ENCODING_OUTPUT_FAILURE_H
#define ENCODING_OUTPUT_FAILURE_H

#include <cerrno>

enum class outputresult {
  kOk,         // the step succeeded; after commit, the output holds the whole text, on disk
  kSameFile,   // the output is the input file itself; nothing was touched
  kCantOpen,   // the output could not be opened or prepared; nothing was touched
  kCantWrite,  // a write, a sync, the close, the link or the rename failed; nothing committed
  kCantSync,   // committed, but the sync of the folder after the rename failed
  kHeld,       // ready() said no; nothing was committed
};

// call is a system call's name ("write", "fsync"...), or null when no step failed; error is
// its errno, or 0 when the refusal was the tool's own (such as the input file as output).
// where names the file or folder the call failed on when it is not the output (the folder of
// the copy an output written in place is made in), else null; words, when not null, is the
// reason in plain words, in place of the call's.
struct outputfailure {
  const char* call = nullptr;
  int error = 0;
  const char* where = nullptr;
  const char* words = nullptr;
};

// Records call and the current errno in f (0 for a refusal of the tool's own, with no call),
// and returns result: the shape of every failure.
inline outputresult recordfailure(outputfailure& f, const char* call, outputresult result) {
  f.call = call;
  f.error = call != nullptr ? errno : 0;
  f.where = nullptr;
  f.words = nullptr;
  return result;
}

#endif
