// A pending output moves through these states. A step called in a state that does not take
// it is refused (EBADF), and every failed step abandons the output:
//
//   none --open--> open --write*--> open --commit--> committed
//                    |
//                    +--abandon, or a failed step--> abandoned (what this run made removed)
//
// open resolves the target and opens the one road that chooseroad names; write and commit
// go to that road. The road keeps its own failure; a failed step copies it here before the
// road is let go, and an abandon takes the file it could not remove.
#include "encoding/output/pendingoutput.h"

#include <cerrno>
#include <type_traits>

#include "encoding/output/road.h"

outputresult pendingoutput::open(const char* path, const struct stat& input, int inputfd,
                                 bool (*ready)(), std::uint64_t expected) {
  if (state_ != state::kNone || ready == nullptr) {
    errno = state_ != state::kNone ? EBADF : EINVAL;  // once per pending output
    return refuse("open", outputresult::kCantOpen);
  }
  ready_ = ready;
  const outputresult resolved = resolvetarget(path, input, inputfd, target_, failure_);
  if (resolved != outputresult::kOk) {
    abandon();
    return resolved;
  }
  const outputresult opened = openroad(false, expected);
  if (opened != outputresult::kOk) return giveup(opened);
  state_ = state::kOpen;
  return outputresult::kOk;
}

// Where the replacing road is refused (refused() after its open), the one chooseroad names
// then.
outputresult pendingoutput::openroad(bool refused, std::uint64_t expected) {
  switch (chooseroad(target_, refused)) {
    case outputroad::kCreate:
    case outputroad::kReplace: {
      replacingroad& road = road_.emplace<replacingroad>();
      const outputresult opened = road.open(target_, ready_, expected);
      return opened == outputresult::kOk || !road.refused() ? opened : openroad(true, expected);
    }
    case outputroad::kInPlace:
      return road_.emplace<inplaceroad>().open(target_, ready_, expected);
    case outputroad::kStraight:
      return road_.emplace<straightroad>().open(target_, ready_, expected);
  }
  return outputresult::kCantOpen;
}

template <typename Step>
outputresult pendingoutput::forward(Step step) {
  return std::visit(
      [&](auto& road) {
        if constexpr (std::is_same_v<std::decay_t<decltype(road)>, std::monostate>)
          return outputresult::kCantWrite;
        else
          return step(road);
      },
      road_);
}

outputresult pendingoutput::write(const char* data, std::size_t n) {
  if (state_ != state::kOpen) {
    errno = EBADF;
    return refuse("write", outputresult::kCantWrite);
  }
  const outputresult written = forward([&](auto& road) { return road.write(data, n); });
  return written == outputresult::kOk ? written : giveup(written);
}

outputresult pendingoutput::commit() {
  if (state_ != state::kOpen) {
    errno = EBADF;
    return refuse("fsync", outputresult::kCantWrite);
  }
  const outputresult committed = forward([](auto& road) { return road.commit(); });
  if (committed != outputresult::kOk && committed != outputresult::kCantSync)
    return giveup(committed);
  if (committed == outputresult::kCantSync) keepfailure();
  state_ = state::kCommitted;
  abandon();  // lets the folder and the old output go; nothing is left to remove
  return committed;
}

outputresult pendingoutput::refuse(const char* call, outputresult result) {
  failure_.record(call, result);
  const int error = errno;
  abandon();
  errno = error;
  return result;
}

void pendingoutput::keepfailure() {
  forward([this](auto& road) {
    failure_ = road.failure();
    return outputresult::kOk;
  });
}

outputresult pendingoutput::giveup(outputresult result) {
  const int error = errno;
  keepfailure();
  abandon();
  errno = error;
  return result;
}

void pendingoutput::abandon() {
  forward([this](auto& road) {
    road.abandon();
    failure_.takeleftover(road.failure());
    return outputresult::kOk;
  });
  road_.emplace<std::monostate>();
  closetarget(target_);
  if (state_ != state::kCommitted) state_ = state::kAbandoned;
}
