// The straight road holds no file of its own: the device or the FIFO is the output, and
// only the caller's last check (ready) stands between the open and the first byte.
#include "encoding/output/straight.h"

#include <unistd.h>

#include "encoding/output/files.h"

straightroad::~straightroad() {
  if (fd_ >= 0) close(fd_);
}

outputresult straightroad::open(outputtarget& t, bool (*ready)(), std::uint64_t) {
  fd_ = t.oldfd;
  t.oldfd = -1;
  ready_ = ready;
  return outputresult::kOk;
}

outputresult straightroad::start() {
  if (started_) return outputresult::kOk;
  if (!ready_()) return failure_.record(nullptr, outputresult::kHeld);
  started_ = true;
  return outputresult::kOk;
}

outputresult straightroad::write(const char* data, std::size_t n) {
  const outputresult started = start();
  if (started != outputresult::kOk) return started;
  return writeall(fd_, data, n) ? outputresult::kOk
                                : failure_.record("write", outputresult::kCantWrite);
}

outputresult straightroad::commit() {
  const outputresult started = start();
  if (started != outputresult::kOk) return started;
  return closechecked(fd_) ? outputresult::kOk : failure_.record("close", outputresult::kCantWrite);
}

void straightroad::abandon() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}
