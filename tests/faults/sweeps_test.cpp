// The sweeps: every system call of a run failing in turn, and every allocation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "tests/faults/faults.h"
#include "tests/runtool.h"
#include "tests/sanitized.h"

namespace faults {
namespace {

using runtool::readfile;
using runtool::writefile;

// The system-call sweep: the N-th call of a run fails, for every N until a run no longer
// gets that far.
struct callsweep {
  const char* name;
  int size;  // the input: 0 small, 1 the largest held whole, 2 streamed
  int old;   // 0 no old output, 1 an old file, 2 an old file behind a symlink
  int error;
};

void PrintTo(const callsweep& s, std::ostream* os) { *os << s.name; }

class SyscallSweep : public Faults, public ::testing::WithParamInterface<callsweep> {};

TEST_P(SyscallSweep, EveryCallFailsInTurn) {
  if (ENCODE_TESTS_SANITIZED) GTEST_SKIP() << "the sanitizers' own calls would be failed too";
  const callsweep& p = GetParam();
  expectation e = plain(sample(p.size));
  e.want = "";
  // Fewer than 20 calls counted: main's first call is no longer fcntl(0, F_GETFD).
  sweep(
      p.name, e, p.old, 20,
      [&p](long n) {
        runoptions o;
        o.failcall = n;
        o.failerrno = p.error;
        return o;
      },
      [](const runresult& r, long n) { return r.calls >= n; });
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SyscallSweep,
    ::testing::Values(
        callsweep{"small_new_EIO", 0, 0, EIO}, callsweep{"small_new_ENOSPC", 0, 0, ENOSPC},
        callsweep{"small_old_EIO", 0, 1, EIO}, callsweep{"small_old_ENOSPC", 0, 1, ENOSPC},
        callsweep{"small_link_EIO", 0, 2, EIO}, callsweep{"largest_new_EIO", 1, 0, EIO},
        callsweep{"largest_new_ENOSPC", 1, 0, ENOSPC}, callsweep{"largest_old_EIO", 1, 1, EIO},
        callsweep{"largest_old_ENOSPC", 1, 1, ENOSPC},
        callsweep{"largest_link_ENOSPC", 1, 2, ENOSPC}, callsweep{"streamed_new_EIO", 2, 0, EIO},
        callsweep{"streamed_old_ENOSPC", 2, 1, ENOSPC}, callsweep{"streamed_link_EIO", 2, 2, EIO}),
    [](const ::testing::TestParamInfo<callsweep>& info) { return std::string(info.param.name); });

// The allocation sweep: in the dynamically linked tool with the shim preloaded, the N-th
// allocation fails, or every one from the N-th on.
struct allocsweep {
  const char* name;
  bool large;
  bool old;
  bool onward;
};

void PrintTo(const allocsweep& s, std::ostream* os) { *os << s.name; }

class AllocationSweep : public Faults, public ::testing::WithParamInterface<allocsweep> {};

TEST_P(AllocationSweep, EveryAllocationFailsInTurn) {
  if (ENCODE_TESTS_SANITIZED) GTEST_SKIP() << "the sanitizers replace the heap themselves";
  const allocsweep& p = GetParam();
  expectation e = plain(p.large ? largest() : kSmall);
  e.want = "";
  const std::string report = root_ + "/reached";  // made by the shim at the n-th allocation
  sweep(
      p.name, e, p.old ? 1 : 0, 2,
      [&](long n) {
        unlink(report.c_str());
        runoptions o;
        o.binary = ENCODE_DYNAMIC_BINARY;
        o.env = {
            std::string("LD_PRELOAD=") + ALLOCFAIL_LIBRARY,
            std::string(p.onward ? "ENCODE_ALLOC_FROM=" : "ENCODE_ALLOC_FAIL=") + std::to_string(n),
            "ENCODE_ALLOC_REPORT=" + report};
        return o;
      },
      [&report](const runresult&, long) { return access(report.c_str(), F_OK) == 0; });
}

INSTANTIATE_TEST_SUITE_P(Faults, AllocationSweep,
                         ::testing::Values(allocsweep{"small_new_once", false, false, false},
                                           allocsweep{"small_old_onward", false, true, true},
                                           allocsweep{"largest_new_onward", true, false, true},
                                           allocsweep{"largest_old_once", true, true, false},
                                           allocsweep{"largest_old_onward", true, true, true}),
                         [](const ::testing::TestParamInfo<allocsweep>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace faults
