// Every scenario of the world's faults, on each temporary file and on each input size; and
// each signal the tool arms its cleanup for, sent while the run is held before its commit.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "tests/faults/faults.h"
#include "tests/sanitized.h"
#include "tests/signals.h"

namespace faults {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An old output, for a fault signal sent while the run is held.
bool faultsent(Faults& f, expectation& e, runoptions& o) {
  if (ENCODE_TESTS_SANITIZED)
    return f.impossible("the sanitizers catch SIGSEGV, SIGBUS and SIGFPE");
  return oldoutput(f, e, o);
}

class RealFaults : public Faults,
                   public ::testing::WithParamInterface<std::tuple<scenario, temporaryfile>> {};

TEST_P(RealFaults, OutputWholeOrUntouched) {
  const scenario& s = std::get<0>(GetParam());
  for (int size = 0; size < 3; ++size) {
    const std::string& text = sample(size);
    SCOPED_TRACE(size == 0 ? "small" : size == 1 ? "largest" : "streamed");
    TearDown();
    SetUp();
    expectation e = plain(text);
    runoptions o;
    usetemporary(std::get<1>(GetParam()), e, o);
    if (!s.setup(*this, e, o)) {
      if (HasFailure()) return;
      GTEST_SKIP() << impossible_;
    }
    before(e, o);
    if (s.act) {
      s.act(*this, e, o);
    } else if (s.signal != 0) {
      runtool::startedrun c;
      if (hold(e, o, c)) kill(c.pid, s.signal);
      e.held = true;
      e.want = "killed by " + std::to_string(s.signal);
      check(e, runtool::finish(c), s.signal);
    } else {
      const runresult r = run({e.input, "5"}, o);
      if (r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
      check(e, r);
    }
    if (HasFailure()) return;
  }
}

// A scenario's id, then its temporary file.
std::string testname(const ::testing::TestParamInfo<std::tuple<scenario, temporaryfile>>& info) {
  return std::get<0>(info.param).id + temporaryname(std::get<1>(info.param));
}

// The scenarios above, then one for each signal that must end a run after its cleanup, as
// the README lists them: the run, held before its commit, is sent that signal and must
// die by it, with nothing of it left.
const std::vector<scenario>& scenarios() {
  static const std::vector<scenario> kAll = [] {
    std::vector<scenario> v = outputscenarios();
    v.insert(v.end(), folderscenarios().begin(), folderscenarios().end());
    static std::vector<std::string> names;  // ids and names: two a signal
    names.reserve(2 * (std::size(signals::kEnding) + std::size(signals::kFault)));
    const auto add = [&v](const std::string& id, const std::string& name, int sig,
                          bool (*setup)(Faults&, expectation&, runoptions&)) {
      names.push_back(id);
      names.push_back(name);
      v.push_back({names[names.size() - 2].c_str(), names.back().c_str(), setup, sig});
    };
    for (const int sig : signals::kEnding) {
      const std::string abbrev = sigabbrev_np(sig);
      add("sig" + lower(abbrev), "held, then SIG" + abbrev, sig, oldoutput);
    }
    v.push_back({"sigrtmin", "held, then the first real-time signal", oldoutput, SIGRTMIN});
    v.push_back({"sigrtmax", "held, then the last real-time signal", oldoutput, SIGRTMAX});
    for (const int sig : signals::kFault) {
      const std::string abbrev = sigabbrev_np(sig);
      const bool caught = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE;  // by the sanitizers
      add("sig" + lower(abbrev) + "_sent", "held, then SIG" + abbrev + " sent by another process",
          sig, caught ? faultsent : oldoutput);
    }
    return v;
  }();
  return kAll;
}

INSTANTIATE_TEST_SUITE_P(Faults, RealFaults,
                         ::testing::Combine(::testing::ValuesIn(scenarios()),
                                            ::testing::Values(temporaryfile::kUnnamed,
                                                              temporaryfile::kNamed)),
                         testname);

}  // namespace
}  // namespace faults
