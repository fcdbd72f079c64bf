// Test-side runs held at a system call: the supervisor (seccomp user notification, as in
// runtool.h) holds the first call a test picks while the test acts there, and logs every call.
#ifndef TESTS_HELDRUN_H
#define TESTS_HELDRUN_H

#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/runtool.h"

namespace heldrun {

// Where a supervised run is held: the first call that `at` picks waits there while `there`
// runs (given the run's pid), then goes on.
struct Hold {
  std::function<bool(const runtool::Call&)> at;
  std::function<void(pid_t)> there;
  std::vector<int> blocked;  // signals the run starts with blocked, as a caller may start it
};

// What a held run did: its result, whether the hold came, and every call it made from its
// exec on, in order (paths and descriptors named as runtool::Call names them).
struct Held {
  runtool::Result r;
  bool held = false;
  std::vector<runtool::Call> log;
};

// Runs the binary in dir with args, as runtool::run does (standard output and error to files
// in scratch; o's binary, user, umask, size limit, environment and notmpfile), under the
// supervisor with hold. r.unsupported when the kernel refuses user notification; r.setup
// names a set-up step that failed.
Held run(const std::string& dir, const std::string& scratch, const std::vector<std::string>& args,
         const runtool::Options& o, const Hold& hold);

// A text of a few hundred KB, past the string's limit: a run streams it, in many writes.
const std::string& text();

// What the tests put at an output before a run.
constexpr char kOld[] = "old output\n";

// The encoding of text with key, as the library makes it ("" when it makes none).
using runtool::encoding;

// Writes bytes to path, made or cut; false when a step fails.
bool writefile(const std::string& path, const std::string& bytes);

// The names in folder, "." and ".." included; none when it cannot be read.
std::set<std::string> entries(const std::string& folder);

}  // namespace heldrun

#endif
