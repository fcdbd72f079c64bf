// The command line's failure cases, one table that the failure suite, the message-order
// suite, the memory checks (through the failurecase tool) and the fault scenarios read: each
// case's arguments, how to make it, and what the run must say and leave.
#ifndef TESTS_FAILURECASES_H
#define TESTS_FAILURECASES_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/runtool.h"

namespace failurecases {

// The input's bytes of a case without one, or whose input is a folder.
extern const char kAbsent[];
extern const char kFolder[];

// One case. A few rows are successes (status 0), so that the same suites check the ends
// they are measured against. A row is written by name: failurecase("name").arguments({...})
// .reads("bytes").line("...").reason("..."), with the setters below for what differs from
// a plain failure (no input, old output kept, status 1, progress lines first, files alone).
struct failurecase {
  const char* name;               // for a test's name: lowercase words and underscores
  std::vector<std::string> args;  // after argv[0]; args[0] names the input, when given
  // The input made at args[0] before the run: its bytes; kAbsent for none, kFolder for a
  // folder.
  std::string input = kAbsent;
  // Makes the rest of the case in folder (the run's folder, where the input is) and sets
  // what the run needs in o; null for nothing more. False when a step failed (errno says).
  std::function<bool(const std::string& folder, runtool::runoptions& o)> make;
  std::string out;       // the line on standard output after the run's first two; "" for none
  std::string err;       // what standard error says; XXXXXX stands for a hidden name's letters
  bool oldstays = true;  // an old output at the output's path is left as it was
  int status = 1;
  bool progress = true;  // the run prints its two lines first (false: it refuses before them)
  bool plain = true;     // made of files alone: a shell (the memory checks) can run it

  explicit failurecase(const char* casename) : name(casename) {}
  failurecase& arguments(std::vector<std::string> given) {
    args = std::move(given);
    return *this;
  }
  failurecase& reads(std::string bytes) {
    input = std::move(bytes);
    return *this;
  }
  failurecase& setup(std::function<bool(const std::string&, runtool::runoptions&)> step) {
    make = std::move(step);
    return *this;
  }
  failurecase& line(std::string text) {
    out = std::move(text);
    return *this;
  }
  failurecase& reason(std::string text) {
    err = std::move(text);
    return *this;
  }
  // The old output is replaced (the run got as far as putting its own in place).
  failurecase& oldreplaced() {
    oldstays = false;
    return *this;
  }
  // The run succeeds: status 0, the old output replaced.
  failurecase& succeeds() {
    status = 0;
    return oldreplaced();
  }
  // The run refuses before it prints its two lines.
  failurecase& noprogress() {
    progress = false;
    return *this;
  }
  // The case needs the test library's runner (a supervisor, a limit, an environment).
  failurecase& needsrunner() {
    plain = false;
    return *this;
  }
};

// Every case, in the table's order.
const std::vector<failurecase>& all();

// The case of that name; a test failure and the first case when there is none.
const failurecase& find(const std::string& name);

// Makes c in folder: its input, then the rest (c.make), setting o. False when a step failed.
bool make(const failurecase& c, const std::string& folder, runtool::runoptions& o);

// The output path of c's run, relative to its folder: args[0] up to its first dot, then
// ".dnc" (".dnc" with no arguments).
std::string output(const failurecase& c);

// What the run prints first: "Encrypting IN\nOutput is OUT\n".
std::string progress(const std::string& in, const std::string& out);

// What the run of c writes on standard output: the two lines (where c.progress) and c.out.
std::string stdoutof(const failurecase& c);

// text with the six random letters and digits of each hidden name (after ".dnc.encode-")
// as XXXXXX.
std::string masked(std::string text);

}  // namespace failurecases

#endif
