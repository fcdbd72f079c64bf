/*
 * Delegates a held run to runtool::run on a copy of the caller's options, then lifts the hold flag
 * and call log out of its result.
 */
#include "tests/heldrun.h"

namespace heldrun {

heldresult run(const std::string& dir, const std::string& scratch,
               const std::vector<std::string>& args, const runtool::runoptions& o,
               const holdpoint& hold) {
  runtool::runoptions held = o;
  held.hold = hold;
  held.record = false;  // the log starts at the exec
  heldresult h;
  h.r = runtool::run(dir, scratch, args, held);
  h.held = h.r.held;
  // Moved out, so read the calls from h.log, not h.r.log.
  h.log = std::move(h.r.log);
  return h;
}

const std::string& text() { return runtool::streamedtext(); }

}  // namespace heldrun
