// The straight road: a device or a FIFO as output, written through its descriptor as a plain
// open for writing writes it.
#ifndef ENCODING_OUTPUT_STRAIGHT_H
#define ENCODING_OUTPUT_STRAIGHT_H

#include <cstddef>
#include <cstdint>

#include "encoding/output/failure.h"
#include "encoding/output/road.h"
#include "encoding/output/target.h"

// An output that has no old text to keep: the target's descriptor, written as it comes. The
// steps are those of every road (road.h).
class straightroad {
 public:
  // Empty until open. Not copied: it holds descriptors, which the destructor closes.
  straightroad() = default;
  straightroad(const straightroad&) = delete;
  straightroad& operator=(const straightroad&) = delete;
  ~straightroad();

  // Takes over t.oldfd (t.oldfd is -1 after) and keeps `ready`; `expected` is not used.
  // Returns: kOk.
  outputresult open(outputtarget& t, bool (*ready)(), std::uint64_t expected);

  // Appends `n` bytes; the first call asks ready() before any byte goes.
  // Returns: kOk; kHeld when ready() says no. Errors: kCantWrite.
  outputresult write(const char* data, std::size_t n);

  // Asks ready() where no write asked it, then closes the descriptor.
  // Returns: kOk; kHeld when ready() says no. Errors: kCantWrite (the close).
  outputresult commit();

  // Closes the descriptor; safe to repeat.
  void abandon();

  // Why the last failed step failed.
  const outputfailure& failure() const { return failure_; }

 private:
  int fd_ = -1;                // the device or the FIFO
  bool (*ready_)() = nullptr;  // the caller's last check, asked before the first byte
  bool started_ = false;       // ready() said yes
  outputfailure failure_;      // see failure()

  // Asks ready() once, before the first byte. Returns: kOk, or kHeld.
  outputresult start();
};

static_assert(isroad<straightroad>::value, "the straight road has every road's steps");

#endif
