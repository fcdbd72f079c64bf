// The road in place: an old regular output that a new file cannot stand in for keeps its old
// text until the new one is whole elsewhere, and is then written over.
#ifndef ENCODING_OUTPUT_INPLACE_H
#define ENCODING_OUTPUT_INPLACE_H

#include <limits.h>

#include <cstddef>
#include <cstdint>

#include "encoding/output/failure.h"
#include "encoding/output/road.h"
#include "encoding/output/target.h"

class signalhold;

// The old output t.oldfd, written over from a whole copy of the new text. The steps are
// those of every road (road.h); the mechanism, and what a SIGKILL or a lost machine leaves
// at each instant, is told at the top of inplace.cpp.
class inplaceroad {
 public:
  // Empty until open. Not copied: it holds descriptors, which the destructor closes.
  inplaceroad() = default;
  inplaceroad(const inplaceroad&) = delete;
  inplaceroad& operator=(const inplaceroad&) = delete;
  ~inplaceroad();

  // Sweeps the output's folder of what ended runs left under its hidden names (hiddenname.h),
  // then makes the copy, an unnamed file that nothing outlives: in the output's folder where
  // it allows one, else in TMPDIR, else in /tmp (a temporary folder that makes no unnamed
  // files is swept too, and the copy made there loses its hidden name at once). `expected`
  // is not used. Returns: kOk. Errors: kCantOpen, the failure naming the last folder tried.
  outputresult open(outputtarget& t, bool (*ready)(), std::uint64_t expected);

  // Appends `n` bytes to the copy. Returns: kOk. Errors: kCantWrite, the failure naming the
  // copy's folder.
  outputresult write(const char* data, std::size_t n);

  // Writes the copy over the old output: the output's lock waited for, ready(), the name
  // held against the file opened, the space reserved, the copy from the start, the cut, the
  // sync, the name and the bytes checked again, the close.
  // Returns: kOk; kHeld (ready() said no). Errors: kCantWrite; the failure's words say where
  // the text went when the output was moved, replaced or changed meanwhile, or that its disk
  // has no room (nothing written then).
  // Signals: one that comes before the first byte over the old text ends the run with the
  // old output whole; from that byte on they are held until the process ends.
  outputresult commit();

  // Lets the copy go; safe to repeat.
  void abandon();

  // Why the last failed step failed.
  const outputfailure& failure() const { return failure_; }

 private:
  outputtarget* target_ = nullptr;  // the target opened for; the pending output's
  bool (*ready_)() = nullptr;       // the caller's last check before the old text goes
  outputfailure failure_;           // see failure()
  int fd_ = -1;                     // the copy, open for reading and writing
  std::uint64_t written_ = 0;       // bytes written to the copy
  char copyfolder_[PATH_MAX] = "";  // the folder the copy is made in, for messages

  // Makes the copy in the first place that allows one. False with errno set.
  bool makecopy();

  // After the sync: whether the output's name still leads to the file written and the file
  // holds the whole text, read back. False with the failure recorded.
  bool checktext();

  // Lets the copy go and a waiting ending signal in, which ends the process; should it
  // return, the step is recorded as interrupted. Returns: kCantWrite.
  outputresult endbysignal(signalhold& hold);

  // Records the failed `call` of a copy of bytes (copyrange): a read against the copy's
  // folder, a write against the output. Returns: kCantWrite.
  outputresult failcopy(const char* call);
};

static_assert(isroad<inplaceroad>::value, "the road in place has every road's steps");

#endif
