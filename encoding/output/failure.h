// Why a step of the output failed: the system call and its error number, the folder it
// failed in, or plain words, and the file an abandon could not remove; owned, so that it
// outlives the road that made it.
#ifndef ENCODING_OUTPUT_FAILURE_H
#define ENCODING_OUTPUT_FAILURE_H

#include <limits.h>

#include <cstddef>

#include "encoding/escapepath.h"

// What a step of the output came to.
enum class outputresult {
  kOk,         // the step succeeded; after commit, the output holds the whole text, on disk
  kSameFile,   // the output is the input file itself; nothing was touched
  kCantOpen,   // the output could not be opened or prepared; nothing was touched
  kCantWrite,  // a write, a sync, the close, the link or the rename failed; nothing committed
  kCantSync,   // committed, but the sync of the folder after the rename failed
  kHeld,       // ready() said no; nothing was committed
};

// The record of the last failed step, and of a file left behind. A value: copied whole,
// its words with it.
class outputfailure {
 public:
  // Records `call` (a system call's name, "write", "fsync"..., of static storage) and the
  // current errno; a null `call` is a refusal of the tool's own (error 0).
  // Returns: `result`, so that a step can end with it. The folder and the words are cleared.
  outputresult record(const char* call, outputresult result);

  // As record, for a call that failed on `folder` (copied) rather than on the output: the
  // folder of the copy an output written in place is made in.
  outputresult recordin(const char* folder, const char* call, outputresult result);

  // Records a refusal of the tool's own, said in `words` (copied) in place of a call's.
  outputresult recordwords(const char* words, outputresult result);

  // Records `name` in `folder` (a path, for messages) as the file an abandon could not
  // remove, joined as a path ("." names no folder). The failure itself stays.
  void recordleftover(const char* folder, const char* name);

  // Takes `other`'s leftover file, if any; this record's failure stays.
  void takeleftover(const outputfailure& other);

  // The failed call's name, or null when no call failed (a refusal, or no failure).
  const char* call() const { return call_; }

  // The failed call's errno; 0 for a refusal of the tool's own.
  int error() const { return error_; }

  // The file that an abandon could not remove, or null.
  const char* leftover() const { return leftover_[0] != '\0' ? leftover_ : nullptr; }

  // Writes the reason for the driver's line on standard error into `out` (`room` bytes,
  // terminated): the words; else "cannot be written" for a refusal; else the call and its
  // error ("the copy in FOLDER: " first, the folder shown as the messages show a path).
  // Room for kReasonRoom bytes holds any reason whole.
  void reason(char* out, std::size_t room) const;

  // Bytes that hold any reason whole.
  static constexpr std::size_t kReasonRoom = PATH_MAX * kEscapedByte + 128;

 private:
  const char* call_ = nullptr;                   // see call()
  int error_ = 0;                                // see error()
  char where_[PATH_MAX] = "";                    // the folder the call failed in; "" for the output
  char words_[kReasonRoom] = "";                 // the reason in plain words; "" for the call's
  char leftover_[PATH_MAX + NAME_MAX + 2] = "";  // see leftover()
};

#endif
