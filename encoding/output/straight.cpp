/*
 * Sends the text straight to the descriptor taken from the target once ready() agrees; abandon
 * only closes it, so bytes already written stay.
 */
#include "encoding/output/straight.h"

#include <unistd.h>

#include "encoding/output/files.h"

outputresult straightroad::open(outputtarget& t, outputfailure&, bool (*ready)()) {
  fd_ = t.oldfd;
  // Cleared so that closetarget cannot close the descriptor this road now owns.
  t.oldfd = -1;
  ready_ = ready;
  return outputresult::kOk;
}

// Before the first byte: ready() must agree.
outputresult straightroad::start(outputfailure& f) {
  if (started_) return outputresult::kOk;
  if (!ready_()) return recordfailure(f, nullptr, outputresult::kHeld);
  // Set only on a yes: after a refusal, a further call would ask again.
  started_ = true;
  return outputresult::kOk;
}

outputresult straightroad::write(const char* data, std::size_t n, outputfailure& f) {
  const outputresult started = start(f);
  if (started != outputresult::kOk) return started;
  return writeall(fd_, data, n) ? outputresult::kOk
                                : recordfailure(f, "write", outputresult::kCantWrite);
}

outputresult straightroad::commit(outputtarget&, outputfailure& f, bool (*)()) {
  const outputresult started = start(f);
  if (started != outputresult::kOk) return started;
  return closechecked(fd_) ? outputresult::kOk
                           : recordfailure(f, "close", outputresult::kCantWrite);
}

straightroad::~straightroad() {
  if (fd_ >= 0) close(fd_);
}

void straightroad::abandon(const outputtarget&) {
  if (fd_ >= 0) close(fd_);
  // Keeps a repeated abandon, or the destructor after it, from closing a reused descriptor number.
  fd_ = -1;
}
