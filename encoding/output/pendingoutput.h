// The output file: one pending output, a short state machine over the road it takes to its
// path, so that the output is either whole and on disk, or as it was.
#ifndef ENCODING_OUTPUT_PENDINGOUTPUT_H
#define ENCODING_OUTPUT_PENDINGOUTPUT_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <variant>

#include "encoding/output/failure.h"
#include "encoding/output/inplace.h"
#include "encoding/output/replace.h"
#include "encoding/output/straight.h"
#include "encoding/output/target.h"

// One output on its way to its path. Steps, each once and in this order: open, write (any
// number of times), commit; abandon at any point. The road (road.h) is chosen once, at open.
// - A step out of this order (a write or a commit after the commit or after a failed step,
//   a second open) is refused with its failure result and EBADF, and touches no file.
// - Every failed step abandons the output: what this run made is removed.
// - One pending output at a time per process: the signal cleanup holds one file's name.
class pendingoutput {
 public:
  // Empty until open. Not copied: it holds the target and the road; the destructor abandons.
  pendingoutput() = default;
  pendingoutput(const pendingoutput&) = delete;
  pendingoutput& operator=(const pendingoutput&) = delete;
  ~pendingoutput() { abandon(); }

  // Resolves `path` (resolvetarget) and opens the road its output takes. `input`: the input
  // file's stat; `inputfd`: its descriptor (-1 for none); `ready`: the caller's last check
  // before anything irreversible (never null); `expected`: the bytes the text is expected
  // to take (expectedsize), 0 when unknown, which a new file reserves up front.
  // Returns: kOk, ready to write. Errors: kSameFile or kCantOpen, nothing touched.
  outputresult open(const char* path, const struct stat& input, int inputfd, bool (*ready)(),
                    std::uint64_t expected = 0);

  // Appends `n` bytes. Returns: kOk; kHeld (a device or a FIFO, whose first write asks
  // ready()). Errors: kCantWrite.
  outputresult write(const char* data, std::size_t n);

  // Makes the text the output's, as its road says. Returns: kOk; kCantSync (the output
  // holds the whole text, but the folder's sync failed); kHeld. Errors: kCantWrite.
  outputresult commit();

  // Removes what this run made and has not committed, and closes every descriptor; safe to
  // repeat, and the destructor's.
  void abandon();

  // Why the last failed step failed (its reason for the driver's line, reason()).
  const outputfailure& failure() const { return failure_; }

  // The file that an abandon could not remove, or null.
  const char* leftover() const { return failure_.leftover(); }

 private:
  // Where the output is in its steps.
  enum class state {
    kNone,       // nothing held
    kOpen,       // target_ is resolved and road_ open, ready for writes and the commit
    kCommitted,  // the output holds the text; nothing is held
    kAbandoned,  // nothing is held; what this run made is removed, or named by leftover();
                 // every step is refused
  };
  state state_ = state::kNone;
  outputtarget target_;  // the resolved target; the road's, for as long as it is open
  std::variant<std::monostate, replacingroad, inplaceroad, straightroad> road_;
  bool (*ready_)() = nullptr;  // the caller's last check, given to the road
  outputfailure failure_;      // see failure(); a copy of the road's, once it failed

  // Opens the road that chooseroad names for target_, `refused` as chooseroad takes it.
  outputresult openroad(bool refused, std::uint64_t expected);

  // Records a step refused in the state it was called in, and abandons. Returns: `result`.
  outputresult refuse(const char* call, outputresult result);

  // Copies the road's failure into failure_, to outlive the road.
  void keepfailure();

  // Keeps the road's failure and abandons, errno kept. Returns: `result`.
  outputresult giveup(outputresult result);

  // Runs `step` on the road held; with none, the step is refused. Returns: what `step`
  // returns, or kCantWrite.
  template <typename Step>
  outputresult forward(Step step);
};

#endif
