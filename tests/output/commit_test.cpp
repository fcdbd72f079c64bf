// The commit as one step to the outside: a run held by the supervisor at a system call of its
// commit and sent a signal there ends either by that signal with the old output untouched, or
// with status 0 and the new output in place and its folder synced; never anything between.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "encoding/output/pendingoutput.h"
#include "tests/runtool.h"
#include "tests/scratchtest.h"
#include "tests/signals.h"

namespace {

using runtool::encoding;
using runtool::entries;
using runtool::heldresult;
using runtool::holdpoint;
using runtool::runoptions;
using runtool::seencall;

bool renames(long nr) { return nr == SYS_renameat || nr == SYS_renameat2; }

const char kText[] = "a letter to keep\n";
using runtool::kOld;

class Commit : public scratchtest {
 protected:
  Commit() : scratchtest("encode-commit") {}
  // Writes the input x.txt and, with old, an old output x.dnc; the options of a run on the
  // named road (unnamed files refused) with named, else on the unnamed one.
  runoptions scene(bool old, bool named) {
    EXPECT_TRUE(runtool::writefile(at("x.txt"), kText));
    if (old) {
      EXPECT_TRUE(runtool::writefile(at("x.dnc"), kOld));
    }
    runoptions o;
    o.notmpfile = named;
    return o;
  }
};

// A held point of the commit, and which way a signal sent there must end the run.
struct commitpoint {
  const char* name;
  bool named;     // the new file is named from the start (unnamed files refused)
  bool old;       // an old output stands
  bool link;      // held at the commit's link (else at its rename)
  bool replaced;  // the held call changes the target: the run must end with status 0
};

void PrintTo(const commitpoint& p, std::ostream* os) { *os << p.name; }

const commitpoint kPoints[] = {
    {"old_at_the_hidden_link", false, true, true, false},
    {"old_at_the_rename", false, true, false, true},
    {"new_at_the_link", false, false, true, true},
    {"named_old_at_the_rename", true, true, false, true},
    {"named_new_at_the_rename", true, false, false, true},
};

// Every signal that ends a run (the README's list, and the first and last real-time ones).
std::vector<int> endingsignals() {
  std::vector<int> v(std::begin(signals::kEnding), std::end(signals::kEnding));
  v.push_back(SIGRTMIN);
  v.push_back(SIGRTMAX);
  return v;
}

class HeldCommit : public Commit,
                   public ::testing::WithParamInterface<std::tuple<commitpoint, int>> {};

// The invariant: the run ends by the signal with the output as it was and nothing added to
// its folder, or with status 0, the output the whole new encoding, and a sync of the folder
// after the held call; which of the two, the held point says.
TEST_P(HeldCommit, UntouchedOrSynced) {
  const commitpoint& p = std::get<0>(GetParam());
  const int sig = std::get<1>(GetParam());
  const runoptions o = scene(p.old, p.named);
  ASSERT_FALSE(HasFailure());
  const std::set<std::string> listed = entries(scratch_.dir);
  holdpoint hold;
  hold.at = [&p](const seencall& c) {
    return p.link ? c.nr == SYS_linkat && c.path[1] != "." : renames(c.nr);
  };
  hold.there = [sig](pid_t pid) { kill(pid, sig); };
  const heldresult h = runtool::heldrun(scratch_.dir, scratch_.root, {"x.txt", "5"}, o, hold);
  if (h.r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_EQ(h.r.setup, "");
  ASSERT_TRUE(h.held) << "the run never made the call to hold";
  const std::string output = runtool::readfile(at("x.dnc"));
  const bool exists = access(at("x.dnc").c_str(), F_OK) == 0;
  if (p.replaced) {
    EXPECT_EQ(h.r.signal, 0) << "ended by the signal with the output replaced";
    EXPECT_EQ(h.r.status, 0) << h.r.out << h.r.err;
    EXPECT_EQ(h.r.err, "");
    EXPECT_EQ(output, encoding(kText, 5));
    char folder[PATH_MAX];
    ASSERT_NE(realpath(scratch_.dir.c_str(), folder), nullptr);
    bool after = false, synced = false;
    for (const seencall& c : h.log) {
      after = after || (p.link ? c.nr == SYS_linkat && c.path[1] != "." : renames(c.nr));
      synced = synced || (after && c.nr == SYS_fsync && c.fd == folder);
    }
    EXPECT_TRUE(synced) << "no sync of the folder after the held call";
  } else {
    EXPECT_EQ(h.r.signal, sig) << "status " << h.r.status << ": " << h.r.out << h.r.err;
    EXPECT_TRUE(exists) << "the old output is gone";
    EXPECT_EQ(output, kOld) << "ended by the signal, the output changed";
  }
  for (const std::string& name : entries(scratch_.dir))
    if (listed.count(name) == 0 && name != "x.dnc") ADD_FAILURE() << "left behind: " << name;
}

INSTANTIATE_TEST_SUITE_P(Commit, HeldCommit,
                         ::testing::Combine(::testing::ValuesIn(kPoints),
                                            ::testing::ValuesIn(endingsignals())),
                         [](const ::testing::TestParamInfo<std::tuple<commitpoint, int>>& info) {
                           const int sig = std::get<1>(info.param);
                           const std::string name = sig == SIGRTMIN   ? "RTMIN"
                                                    : sig == SIGRTMAX ? "RTMAX"
                                                                      : sigabbrev_np(sig);
                           return std::string(std::get<0>(info.param).name) + "_SIG" + name;
                         });

// A signal that the caller keeps blocked is not the run's to take: sent while the run is
// held at the link to a hidden name, it waits beyond the run, which commits.
TEST_F(Commit, ASignalTheCallerBlocksLeavesTheCommitToGoOn) {
  ASSERT_TRUE(runtool::writefile(at("x.txt"), kText));
  ASSERT_TRUE(runtool::writefile(at("x.dnc"), kOld));
  holdpoint hold;
  hold.at = [](const seencall& c) { return c.nr == SYS_linkat && c.path[1] != "."; };
  hold.there = [](pid_t pid) { kill(pid, SIGTERM); };
  hold.blocked = {SIGTERM};
  const heldresult h =
      runtool::heldrun(scratch_.dir, scratch_.root, {"x.txt", "5"}, runoptions{}, hold);
  if (h.r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_TRUE(h.held) << "the run never linked its new file";
  EXPECT_EQ(h.r.status, 0) << h.r.out << h.r.err;
  EXPECT_EQ(runtool::readfile(at("x.dnc")), encoding(kText, 5));
}

// A signal that the caller has ignored (as nohup does) is not the run's either: sent while
// the run is held at the link to a hidden name, it is dropped, and the run commits.
TEST_F(Commit, ASignalTheCallerIgnoresLeavesTheCommitToGoOn) {
  ASSERT_TRUE(runtool::writefile(at("x.txt"), kText));
  ASSERT_TRUE(runtool::writefile(at("x.dnc"), kOld));
  holdpoint hold;
  hold.at = [](const seencall& c) { return c.nr == SYS_linkat && c.path[1] != "."; };
  hold.there = [](pid_t pid) { kill(pid, SIGTERM); };
  runoptions o;
  o.ignored = {SIGTERM};
  const heldresult h = runtool::heldrun(scratch_.dir, scratch_.root, {"x.txt", "5"}, o, hold);
  if (h.r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_TRUE(h.held) << "the run never linked its new file";
  EXPECT_EQ(h.r.status, 0) << h.r.out << h.r.err;
  EXPECT_EQ(runtool::readfile(at("x.dnc")), encoding(kText, 5));
}

// Which roads install a handler for the ending signals: only the named one, whose file a
// signal would leave behind. On the unnamed road a signal leaves nothing to clean up, and it
// ends the run as it ends any program; seen in SigCgt (/proc/PID/status) while the run is
// held at its commit.
struct handlerpoint {
  const char* name;
  bool named;    // unnamed files refused: the named road
  bool old;      // an old output stands
  bool handled;  // the ending signals have a handler
};

void PrintTo(const handlerpoint& p, std::ostream* os) { *os << p.name; }

const handlerpoint kHandlerPoints[] = {
    {"unnamed_new", false, false, false},
    {"unnamed_old", false, true, false},
    {"named_new", true, false, true},
};

class Handlers : public Commit, public ::testing::WithParamInterface<handlerpoint> {};

TEST_P(Handlers, OnlyTheNamedRoadCatchesTheEndingSignals) {
  const handlerpoint& p = GetParam();
  const runoptions o = scene(p.old, p.named);
  ASSERT_FALSE(HasFailure());
  holdpoint hold;
  hold.at = [](const seencall& c) {
    return (c.nr == SYS_linkat && c.path[1] != ".") || renames(c.nr);
  };
  std::vector<int> caught{-1};
  hold.there = [&caught](pid_t pid) { caught = signals::caughtending(pid); };
  const heldresult h = runtool::heldrun(scratch_.dir, scratch_.root, {"x.txt", "5"}, o, hold);
  if (h.r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_TRUE(h.held) << "the run never linked nor renamed its new file";
  EXPECT_EQ(h.r.status, 0) << h.r.out << h.r.err;
  ASSERT_NE(caught, std::vector<int>{-1}) << "no SigCgt line for the run";
  if (p.handled) {
    const std::size_t all =
        std::size(signals::kEnding) + static_cast<std::size_t>(SIGRTMAX - SIGRTMIN + 1);
    EXPECT_EQ(caught.size(), all) << "a handler for only some of the ending signals";
  } else {
    for (int sig : caught) ADD_FAILURE() << "a handler for " << strsignal(sig);
  }
}

INSTANTIATE_TEST_SUITE_P(Commit, Handlers, ::testing::ValuesIn(kHandlerPoints),
                         [](const ::testing::TestParamInfo<handlerpoint>& info) {
                           return std::string(info.param.name);
                         });

// An ending signal that comes once the commit holds the signals, before the step that
// changes the target (the run held at the hold's first look for a waiting signal), ends the
// run by that signal with the target as it was and nothing left beside it.
class SignalInTheHold : public Commit, public ::testing::WithParamInterface<handlerpoint> {};

TEST_P(SignalInTheHold, EndsTheRunTargetUntouched) {
  const handlerpoint& p = GetParam();
  const runoptions o = scene(p.old, p.named);
  ASSERT_FALSE(HasFailure());
  const std::set<std::string> listed = entries(scratch_.dir);
  holdpoint hold;
  hold.at = [](const seencall& c) { return c.nr == SYS_rt_sigpending; };
  hold.there = [](pid_t pid) { kill(pid, SIGTERM); };
  const heldresult h = runtool::heldrun(scratch_.dir, scratch_.root, {"x.txt", "5"}, o, hold);
  if (h.r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_TRUE(h.held) << "the run never looked for a waiting signal";
  EXPECT_EQ(h.r.signal, SIGTERM) << "status " << h.r.status << ": " << h.r.out << h.r.err;
  if (p.old) {
    EXPECT_EQ(runtool::readfile(at("x.dnc")), kOld) << "ended by the signal, the output changed";
  } else {
    EXPECT_NE(access(at("x.dnc").c_str(), F_OK), 0) << "ended by the signal, an output made";
  }
  EXPECT_EQ(entries(scratch_.dir), listed);
}

INSTANTIATE_TEST_SUITE_P(Commit, SignalInTheHold, ::testing::ValuesIn(kHandlerPoints),
                         [](const ::testing::TestParamInfo<handlerpoint>& info) {
                           return std::string(info.param.name);
                         });

// A step of the pending output out of its order is refused with its failure result and
// EBADF, and touches no file: the output stays as the steps before left it.
struct misstep {
  const char* name;
  std::function<void(pendingoutput&, const char* path, const struct stat& in)> before;
  std::function<outputresult(pendingoutput&, const char* path, const struct stat& in)> step;
  outputresult want;
  const char* call;  // the call the refusal names
};

bool yes() { return true; }

void committed(pendingoutput& p, const char* path, const struct stat& in) {
  ASSERT_EQ(p.open(path, in, -1, yes), outputresult::kOk);
  ASSERT_EQ(p.write("new\n", 4), outputresult::kOk);
  ASSERT_EQ(p.commit(), outputresult::kOk);
}

void abandoned(pendingoutput& p, const char* path, const struct stat& in) {
  ASSERT_EQ(p.open(path, in, -1, yes), outputresult::kOk);
  ASSERT_EQ(p.write("new\n", 4), outputresult::kOk);
  p.abandon();
  p.abandon();  // safe to repeat
}

outputresult write(pendingoutput& p, const char*, const struct stat&) { return p.write("x", 1); }
outputresult commit(pendingoutput& p, const char*, const struct stat&) { return p.commit(); }
outputresult open(pendingoutput& p, const char* path, const struct stat& in) {
  return p.open(path, in, -1, yes);
}

const misstep kMissteps[] = {
    {"a_write_after_the_commit", committed, write, outputresult::kCantWrite, "write"},
    {"a_second_commit", committed, commit, outputresult::kCantWrite, "fsync"},
    {"an_open_after_the_commit", committed, open, outputresult::kCantOpen, "open"},
    {"a_write_after_abandon", abandoned, write, outputresult::kCantWrite, "write"},
    {"a_commit_after_abandon", abandoned, commit, outputresult::kCantWrite, "fsync"},
    {"an_open_after_abandon", abandoned, open, outputresult::kCantOpen, "open"},
    {"a_write_before_the_open", [](pendingoutput&, const char*, const struct stat&) {}, write,
     outputresult::kCantWrite, "write"},
};

void PrintTo(const misstep& m, std::ostream* os) { *os << m.name; }

class Missteps : public Commit, public ::testing::WithParamInterface<misstep> {};

TEST_P(Missteps, AreRefusedAndTouchNothing) {
  const misstep& m = GetParam();
  ASSERT_TRUE(runtool::writefile(at("x.txt"), kText));
  ASSERT_TRUE(runtool::writefile(at("x.dnc"), kOld));
  struct stat in;
  ASSERT_EQ(stat(at("x.txt").c_str(), &in), 0);
  // A commit leaves the ending signals held for the rest of the process: put back after.
  sigset_t mask;
  ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &mask), 0);
  {
    pendingoutput p;
    const std::string path = at("x.dnc");
    m.before(p, path.c_str(), in);
    const std::string output = runtool::readfile(path);
    const std::set<std::string> listed = entries(scratch_.dir);
    EXPECT_EQ(m.step(p, path.c_str(), in), m.want);
    EXPECT_STREQ(p.failure().call(), m.call);
    EXPECT_EQ(p.failure().error(), EBADF);
    EXPECT_EQ(runtool::readfile(path), output);
    EXPECT_EQ(entries(scratch_.dir), listed);
  }
  ASSERT_EQ(sigprocmask(SIG_SETMASK, &mask, nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Commit, Missteps, ::testing::ValuesIn(kMissteps),
                         [](const ::testing::TestParamInfo<misstep>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
