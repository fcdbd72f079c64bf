// The straight road: a device or a FIFO as output, written through its descriptor as a plain
// open for writing writes it.
#ifndef ENCODING_OUTPUT_STRAIGHT_H
#define ENCODING_OUTPUT_STRAIGHT_H

#include <cstddef>

#include "encoding/output/failure.h"
#include "encoding/output/target.h"

// An output that has no old text to keep: t.oldfd, taken over at open.
//
// open: takes the descriptor, and ready, the caller's last check. kOk.
// write: the first call asks ready() before any byte goes (kHeld when it says no); then
//   appends n bytes. kOk, kHeld or kCantWrite.
// commit: ready() where no write asked it, then the close. kOk, kHeld or kCantWrite. (Its
//   parameters are the other roads'; t and the ready given here are not used.)
// abandon: closes the descriptor; safe to repeat.
class straightroad {
 public:
  straightroad() = default;
  straightroad(const straightroad&) = delete;
  straightroad& operator=(const straightroad&) = delete;
  ~straightroad();

  outputresult open(outputtarget& t, outputfailure& f, bool (*ready)());
  outputresult write(const char* data, std::size_t n, outputfailure& f);
  outputresult commit(outputtarget& t, outputfailure& f, bool (*ready)());
  void abandon(const outputtarget& t);

 private:
  int fd_ = -1;                // the device or the FIFO
  bool (*ready_)() = nullptr;  // the caller's last check, asked before the first byte
  bool started_ = false;       // ready() said yes

  outputresult start(outputfailure& f);
};

#endif
