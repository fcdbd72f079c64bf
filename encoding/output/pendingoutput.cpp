// A pending output moves through these states. A step called in a state that does not take
// it is refused (EBADF), and every failed step abandons the output:
//
//   none --open--> open --write*--> open --commit--> committed
//                    |
//                    +--abandon, or a failed step--> abandoned (what this run made removed)
//
// open resolves the target and opens the one road that chooseroad names; write and commit
// go to that road.
#include "encoding/output/pendingoutput.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "encoding/output/road.h"

OutputResult pendingoutput::open(const char* path, const struct stat& input, int inputfd,
                                 bool (*ready)(), std::uint64_t expected) {
  if (state_ != state::kNone || ready == nullptr) {
    errno = state_ != state::kNone ? EBADF : EINVAL;  // once per pending output
    return giveup("open", OutputResult::kCantOpen);
  }
  ready_ = ready;
  const OutputResult resolved = resolvetarget(path, input, inputfd, target_, failure_);
  if (resolved != OutputResult::kOk) {
    abandon();
    return resolved;
  }
  const OutputResult opened = openroad(false, expected);
  if (opened != OutputResult::kOk) return giveup(opened);
  state_ = state::kOpen;
  return OutputResult::kOk;
}

// Opens the road that chooseroad names for the target; where the replacing road is refused
// (refused() after its open), the one it names then.
OutputResult pendingoutput::openroad(bool refused, std::uint64_t expected) {
  switch (chooseroad(target_, refused)) {
    case outputroad::kCreate:
    case outputroad::kReplace: {
      replacingroad& road = road_.emplace<replacingroad>();
      const OutputResult opened = road.open(target_, failure_, expected);
      return opened == OutputResult::kOk || !road.refused() ? opened : openroad(true, expected);
    }
    case outputroad::kInPlace:
      return road_.emplace<inplaceroad>().open(target_, failure_);
    case outputroad::kStraight:
      return road_.emplace<straightroad>().open(target_, failure_, ready_);
  }
  return OutputResult::kCantOpen;
}

// Runs step on the road held; with none, the step is refused (kCantWrite).
template <typename Step>
OutputResult pendingoutput::onroad(Step step) {
  return std::visit(
      [&](auto& road) {
        if constexpr (std::is_same_v<std::decay_t<decltype(road)>, std::monostate>)
          return OutputResult::kCantWrite;
        else
          return step(road);
      },
      road_);
}

OutputResult pendingoutput::write(const char* data, std::size_t n) {
  if (state_ != state::kOpen) {
    errno = EBADF;
    return giveup("write", OutputResult::kCantWrite);
  }
  const OutputResult written = onroad([&](auto& road) { return road.write(data, n, failure_); });
  return written == OutputResult::kOk ? written : giveup(written);
}

OutputResult pendingoutput::commit() {
  if (state_ != state::kOpen) {
    errno = EBADF;
    return giveup("fsync", OutputResult::kCantWrite);
  }
  const OutputResult committed =
      onroad([&](auto& road) { return road.commit(target_, failure_, ready_); });
  if (committed != OutputResult::kOk && committed != OutputResult::kCantSync)
    return giveup(committed);
  state_ = state::kCommitted;
  abandon();  // lets the folder and the old output go; nothing is left to remove
  return committed;
}

// A step refused in the state it was called in: recorded, and the output abandoned.
OutputResult pendingoutput::giveup(const char* call, OutputResult result) {
  recordfailure(failure_, call, result);
  return giveup(result);
}

// A failed step (its failure recorded): the output is abandoned, errno kept. The folder the
// failure names is the road's, which the abandon lets go: it is kept here.
OutputResult pendingoutput::giveup(OutputResult result) {
  const int error = errno;
  if (failure_.where != nullptr) {
    std::snprintf(where_, sizeof where_, "%s", failure_.where);
    failure_.where = where_;
  }
  abandon();
  errno = error;
  return result;
}

void pendingoutput::abandon() {
  const char* left = nullptr;
  onroad([&](auto& road) {
    road.abandon(target_);
    return OutputResult::kOk;
  });
  if (const replacingroad* road = std::get_if<replacingroad>(&road_)) left = road->leftover();
  if (left != nullptr) {
    const char* folder = target_.folder;
    const bool here = std::strcmp(folder, ".") == 0;
    const bool slashed = folder[std::strlen(folder) - 1] == '/';
    std::snprintf(leftover_, sizeof leftover_, "%s%s%s", here ? "" : folder,
                  here || slashed ? "" : "/", left);
  }
  road_.emplace<std::monostate>();
  closetarget(target_);
  if (state_ != state::kCommitted) state_ = state::kAbandoned;
}
