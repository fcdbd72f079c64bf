// The output file: one pending output, a short state machine over the road it takes to its
// path, so that the output is either whole and on disk, or as it was.
#ifndef ENCODING_OUTPUT_PENDINGOUTPUT_H
#define ENCODING_OUTPUT_PENDINGOUTPUT_H

#include <limits.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <variant>

#include "encoding/escapepath.h"
#include "encoding/output/failure.h"
#include "encoding/output/inplace.h"
#include "encoding/output/replace.h"
#include "encoding/output/straight.h"
#include "encoding/output/target.h"

// One output on its way to its path. Steps, each once and in this order: open, write (any
// number of times), commit; abandon at any point (safe to repeat; the destructor runs it).
// - A step out of this order (a write or a commit after the commit or after a failed step,
//   a second open) is refused with its failure result and EBADF, and touches no file.
// - Every failed step abandons the output: what this run made is removed.
// - One pending output at a time per process: the signal cleanup holds one file's name.
// The road (road.h) is chosen once, at open; each road's header says its mechanism.
class pendingoutput {
 public:
  pendingoutput() = default;
  pendingoutput(const pendingoutput&) = delete;
  pendingoutput& operator=(const pendingoutput&) = delete;
  ~pendingoutput() { abandon(); }

  // Resolves path (see resolvetarget) and opens the road its output takes.
  // - input: the input file's stat; inputfd: its descriptor (-1 for none); ready: the
  //   caller's last check before anything irreversible (never null).
  // - expected: the bytes the text is expected to take (expectedsize), 0 when unknown: a new
  //   file reserves them up front (replace.h).
  // Returns kOk, ready to write; else kSameFile or kCantOpen, nothing touched.
  outputresult open(const char* path, const struct stat& input, int inputfd, bool (*ready)(),
                    std::uint64_t expected = 0);

  // Appends n bytes. kOk, kCantWrite, or (a device or a FIFO, whose first write asks
  // ready()) kHeld.
  outputresult write(const char* data, std::size_t n);

  // Makes the text the output's, as its road says. kOk, kCantWrite, kHeld, or kCantSync (the
  // output holds the whole text, but the folder's sync failed).
  outputresult commit();

  // Removes what this run made and has not committed, and closes every descriptor.
  void abandon();

  // The call that the last failed step failed in, and its errno.
  const outputfailure& failure() const { return failure_; }

  // The file that abandon could not remove, or null.
  const char* leftover() const { return leftover_[0] != '\0' ? leftover_ : nullptr; }

 private:
  enum class state {
    kNone,       // nothing held
    kOpen,       // target_ is resolved and road_ open, ready for writes and the commit
    kCommitted,  // the output holds the text; nothing is held
    kAbandoned,  // nothing is held; what this run made is removed, or named in leftover_;
                 // every step is refused
  };
  state state_ = state::kNone;
  outputtarget target_;
  std::variant<std::monostate, replacingroad, inplaceroad, straightroad> road_;
  bool (*ready_)() = nullptr;
  outputfailure failure_;
  char leftover_[PATH_MAX + NAME_MAX + 2] = "";
  char where_[PATH_MAX] = "";  // the folder failure_.where names, once its road is let go
  char words_[PATH_MAX * kEscapedByte + 128] = "";  // failure_.words, once its road is let go

  outputresult openroad(bool refused, std::uint64_t expected);
  outputresult giveup(const char* call, outputresult result);
  outputresult giveup(outputresult result);
  template <typename Step>
  outputresult onroad(Step step);
};

#endif
