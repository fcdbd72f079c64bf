// Runs held at a system call, by the names the held-run suites call them: runtool's run with
// a hold (runtool.h), its result as heldresult.
#ifndef TESTS_HELDRUN_H
#define TESTS_HELDRUN_H

#include <string>
#include <vector>

#include "tests/runtool.h"

namespace heldrun {

using runtool::encoding;
using runtool::entries;
using runtool::holdpoint;
using runtool::kOld;
using runtool::writefile;

// What a held run did: its result, whether the hold came, and every call it made from its
// exec on, in order.
struct heldresult {
  runtool::runresult r;
  bool held = false;
  std::vector<runtool::seencall> log;
};

// Runs the binary in dir with args as runtool::run does, with o and hold (o.hold is
// replaced). r.unsupported when the kernel refuses user notification; r.setup names a set-up
// step that failed.
heldresult run(const std::string& dir, const std::string& scratch,
               const std::vector<std::string>& args, const runtool::runoptions& o,
               const holdpoint& hold);

// runtool::streamedtext: a run streams it, in many writes.
const std::string& text();

}  // namespace heldrun

#endif
