#include "encoding/output/straight.h"

#include <unistd.h>

#include "encoding/output/files.h"

OutputResult straightroad::open(outputtarget& t, outputfailure&, bool (*ready)()) {
  fd_ = t.oldfd;
  t.oldfd = -1;
  ready_ = ready;
  return OutputResult::kOk;
}

// Before the first byte: ready() must agree.
OutputResult straightroad::start(outputfailure& f) {
  if (started_) return OutputResult::kOk;
  if (!ready_()) return recordfailure(f, nullptr, OutputResult::kHeld);
  started_ = true;
  return OutputResult::kOk;
}

OutputResult straightroad::write(const char* data, std::size_t n, outputfailure& f) {
  const OutputResult started = start(f);
  if (started != OutputResult::kOk) return started;
  return writeall(fd_, data, n) ? OutputResult::kOk
                                : recordfailure(f, "write", OutputResult::kCantWrite);
}

OutputResult straightroad::commit(outputtarget&, outputfailure& f, bool (*)()) {
  const OutputResult started = start(f);
  if (started != OutputResult::kOk) return started;
  return closechecked(fd_) ? OutputResult::kOk
                           : recordfailure(f, "close", OutputResult::kCantWrite);
}

straightroad::~straightroad() {
  if (fd_ >= 0) close(fd_);
}

void straightroad::abandon(const outputtarget&) {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}
