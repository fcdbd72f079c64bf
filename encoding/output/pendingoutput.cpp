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

outputresult pendingoutput::open(const char* path, const struct stat& input, int inputfd,
                                 bool (*ready)(), std::uint64_t expected) {
  if (state_ != state::kNone || ready == nullptr) {
    errno = state_ != state::kNone ? EBADF : EINVAL;  // once per pending output
    return giveup("open", outputresult::kCantOpen);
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

// Opens the road that chooseroad names for the target; where the replacing road is refused
// (refused() after its open), the one it names then.
outputresult pendingoutput::openroad(bool refused, std::uint64_t expected) {
  switch (chooseroad(target_, refused)) {
    case outputroad::kCreate:
    case outputroad::kReplace: {
      replacingroad& road = road_.emplace<replacingroad>();
      const outputresult opened = road.open(target_, failure_, expected);
      return opened == outputresult::kOk || !road.refused() ? opened : openroad(true, expected);
    }
    case outputroad::kInPlace:
      return road_.emplace<inplaceroad>().open(target_, failure_);
    case outputroad::kStraight:
      return road_.emplace<straightroad>().open(target_, failure_, ready_);
  }
  return outputresult::kCantOpen;
}

// Runs step on the road held; with none, the step is refused (kCantWrite).
template <typename Step>
outputresult pendingoutput::onroad(Step step) {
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
    return giveup("write", outputresult::kCantWrite);
  }
  const outputresult written = onroad([&](auto& road) { return road.write(data, n, failure_); });
  return written == outputresult::kOk ? written : giveup(written);
}

outputresult pendingoutput::commit() {
  if (state_ != state::kOpen) {
    errno = EBADF;
    return giveup("fsync", outputresult::kCantWrite);
  }
  const outputresult committed =
      onroad([&](auto& road) { return road.commit(target_, failure_, ready_); });
  if (committed != outputresult::kOk && committed != outputresult::kCantSync)
    return giveup(committed);
  state_ = state::kCommitted;
  abandon();  // lets the folder and the old output go; nothing is left to remove
  return committed;
}

// A step refused in the state it was called in: recorded, and the output abandoned.
outputresult pendingoutput::giveup(const char* call, outputresult result) {
  recordfailure(failure_, call, result);
  return giveup(result);
}

// A failed step (its failure recorded): the output is abandoned, errno kept. The folder and
// the words the failure names are the road's, which the abandon lets go: they are kept here.
outputresult pendingoutput::giveup(outputresult result) {
  const int error = errno;
  if (failure_.where != nullptr) {
    std::snprintf(where_, sizeof where_, "%s", failure_.where);
    failure_.where = where_;
  }
  if (failure_.words != nullptr) {
    std::snprintf(words_, sizeof words_, "%s", failure_.words);
    failure_.words = words_;
  }
  abandon();
  errno = error;
  return result;
}

void pendingoutput::abandon() {
  const char* left = nullptr;
  onroad([&](auto& road) {
    road.abandon(target_);
    return outputresult::kOk;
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
