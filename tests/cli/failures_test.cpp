// Failures: missing arguments and inputs, NUL bytes, Same File, full disks and size limits,
// scarce memory and a tracer; each says why, and leaves the output as it was.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "encoding/settings.h"
#include "strings/rkstrings.h"
#include "tests/cli/cli.h"
#include "tests/failurecases.h"
#include "tests/sanitized.h"

namespace cli {
namespace {

class Failure : public Cli, public ::testing::WithParamInterface<failurecases::failurecase> {
 protected:
  // Runs case c with an old output at its path (when old and the path is free), and checks
  // the status, both streams and what the output's path then holds.
  void check(const failurecases::failurecase& c, bool old) {
    SCOPED_TRACE(old ? "an old output" : "no old output");
    runoptions o;
    ASSERT_TRUE(failurecases::make(c, dir_, o))
        << "the case was not made: " << std::strerror(errno);
    const std::string output = at(failurecases::output(c));
    const bool free = !exists(output);
    // A path too long for a name cannot hold an old output: nothing is put there.
    const bool placed = old && free && c.name != std::string("path_too_long");
    if (placed) writefile(output, runtool::kOld);
    const runresult r = runtool::run(dir_, root_, c.args, o);
    // Where the runner may not trace (already traced, a seccomp filter, Yama), the child's
    // PTRACE_TRACEME fails before the tool starts: nothing here can be checked.
    if (r.setup.rfind("ptrace:", 0) == 0)
      GTEST_SKIP() << "PTRACE_TRACEME is refused here (" << r.setup << ")";
    ASSERT_EQ(r.setup, "") << "the tool was never started";
    if (r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
    if (o.hook) {
      EXPECT_TRUE(r.hooked) << "the run never read its input a second time";
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, failurecases::stdoutof(c));
    EXPECT_EQ(failurecases::masked(r.err), c.err);
    if (c.status == 0) {
      // The key as the tool reads it: leniently, as strtol does.
      const int key = c.args.size() > 1
                          ? static_cast<int>(std::strtol(c.args[1].c_str(), nullptr, 10))
                          : ENCODE_DEFAULT_KEY;
      EXPECT_TRUE(readfile(output) == runtool::encoding(c.input, key)) << "not the encoding";
    }
    if (!c.oldstays) return;
    if (placed) {
      EXPECT_EQ(readfile(output), runtool::kOld) << "the old output changed";
    } else if (free) {
      EXPECT_FALSE(exists(output)) << "an output was made";
    }
  }
};

// Every case of the table: the status, the messages on both streams, and the output's path
// as it was, be there an old output or none.
TEST_P(Failure, SaysWhyAndLeavesTheOutputAsItWas) {
  const failurecases::failurecase& c = GetParam();
  check(c, false);
  if (HasFatalFailure() || IsSkipped()) return;
  TearDown();
  SetUp();
  check(c, true);
}

INSTANTIATE_TEST_SUITE_P(Cases, Failure, ::testing::ValuesIn(failurecases::all()),
                         [](const ::testing::TestParamInfo<failurecases::failurecase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(Cli, FailuresLeaveNoOutputBehind) {
  const std::string keep = "previous output\n";
  struct testcase {
    const char* name;
    std::string input, output, message;
    std::function<void()> setup;
  };
  writefile(at("big.dnc"), keep);
  const testcase cases[] = {
      // Past the string's limit the run streams; a NUL found there keeps the old output.
      {"nul_just_past_the_limit", "big.txt", "big.dnc", "Not Text big.txt\n",
       [&] { writefile(at("big.txt"), std::string(kMaxPushLength + 1, 'x') + '\0'); }},
      {"nul_pieces_later", "big.txt", "big.dnc", "Not Text big.txt\n",
       [&] { writefile(at("big.txt"), std::string(3 << 20, 'x') + '\0' + "after"); }},
      {"nul_in_a_later_chunk", "late.txt", "late.dnc", "Not Text late.txt\n",
       [&] { writefile(at("late.txt"), std::string(9000, 'y') + std::string(1, '\0')); }},
  };
  for (const testcase& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const runresult r = run({c.input});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, progress(c.input, c.output) + c.message);
    if (c.output == "big.dnc")
      EXPECT_EQ(readfile(at(c.output)), keep);
    else
      EXPECT_FALSE(exists(at(c.output)));
  }
}

TEST_F(Cli, NeverEncodesAFileOverItself) {
  const std::string text = "precious\n";
  writefile(at("x.dnc"), text);
  runresult r = run({"x.dnc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, progress("x.dnc", "x.dnc") + "Same File x.dnc\n");
  EXPECT_EQ(readfile(at("x.dnc")), text);

  writefile(at("h.txt"), text);
  ASSERT_EQ(link(at("h.txt").c_str(), at("h.dnc").c_str()), 0);
  r = run({"h.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, progress("h.txt", "h.dnc") + "Same File h.dnc\n");
  EXPECT_EQ(readfile(at("h.txt")), text);

  writefile(at("l.txt"), text);
  ASSERT_EQ(symlink("l.txt", at("l.dnc").c_str()), 0);
  r = run({"l.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, progress("l.txt", "l.dnc") + "Same File l.dnc\n");
  EXPECT_EQ(readfile(at("l.txt")), text);
  // Past the string's limit too: found before the stream writes anything.
  const std::string large(200000, 'L');
  writefile(at("big.dnc"), large);
  r = run({"big.dnc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, progress("big.dnc", "big.dnc") + "Same File big.dnc\n");
  EXPECT_TRUE(readfile(at("big.dnc")) == large);
}

TEST_F(Cli, WriteErrorsAreReportedAndTheOutputKept) {
  writefile(at("full.txt"), "to a full disk\n");
  ASSERT_EQ(symlink("/dev/full", at("full.dnc").c_str()), 0);
  runresult r = run({"full.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, progress("full.txt", "full.dnc") + "Can't Write full.dnc\n");
  char target[32] = {};
  EXPECT_EQ(readlink(at("full.dnc").c_str(), target, sizeof target - 1), 9);
  EXPECT_STREQ(target, "/dev/full");

  // A file-size limit below the encoding's size: the write fails part way.
  const std::string text(3000, 'q');
  ASSERT_GT(runtool::encoding(text, 1).size(), 4096u);
  writefile(at("limit.txt"), text);
  writefile(at("limit.dnc"), "old");
  runoptions limited;
  limited.fsize = 4096;
  r = run({"limit.txt", "1"}, limited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, progress("limit.txt", "limit.dnc") + "Can't Write limit.dnc\n");
  EXPECT_EQ(readfile(at("limit.dnc")), "old");

  // The same limit met mid-stream, a few pieces on.
  writefile(at("limit.txt"), std::string(3 << 20, 'q'));
  limited.fsize = 4 << 20;
  r = run({"limit.txt", "1"}, limited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, progress("limit.txt", "limit.dnc") + "Can't Write limit.dnc\n");
  EXPECT_EQ(readfile(at("limit.dnc")), "old");
}

// A call on the new output that fails once, found by its place among the calls of its kind
// in a run recorded first: an interrupted write (EINTR) is made again and the run succeeds;
// a close that fails after the rename (EIO, as a network filesystem reports a lost write at
// the close) is reported as the output's failed sync, never as a success.
TEST_F(Cli, AFailedCallOnTheNewOutputIsSeen) {
  const struct {
    const char* name;
    long nr;
    int error;
    bool last;  // the last such call on the output, else the first
    int status;
    const char* line;  // after the two first ones
    const char* err;
  } cases[] = {
      {"an interrupted write", SYS_write, EINTR, false, 0, "", ""},
      {"a failed close", SYS_close, EIO, true, 1, "Can't Sync x.dnc\n",
       "encode: x.dnc: close: Input/output error\n"},
  };
  char folder[PATH_MAX];
  ASSERT_NE(realpath(dir_.c_str(), folder), nullptr);
  const std::string output = std::string(folder) + "/x.dnc";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writefile(at("x.txt"), "a text\n");
    unlink(at("x.dnc").c_str());
    runoptions recorded;
    recorded.record = true;
    const runresult first = run({"x.txt", "5"}, recorded);
    if (first.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
    ASSERT_EQ(first.status, 0) << first.err;
    long nth = 0, chosen = 0;
    for (const runtool::seencall& call : first.log) {
      if (call.nr != c.nr) continue;
      ++nth;
      // The new output: unnamed until its link ("#INODE (deleted)" in its folder), then x.dnc.
      const bool onoutput =
          call.fd == output || (call.fd.rfind(std::string(folder) + "/#", 0) == 0);
      if (onoutput && (chosen == 0 || c.last)) chosen = nth;
    }
    ASSERT_NE(chosen, 0) << "the run made no such call on its output";
    unlink(at("x.dnc").c_str());
    runoptions o;
    o.failnrs = {c.nr};
    o.failnth = chosen;
    o.failerrno = c.error;
    const runresult r = run({"x.txt", "5"}, o);
    EXPECT_EQ(r.failednr, c.nr) << "the call did not fail";
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, progress("x.txt", "x.dnc") + c.line);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(readfile(at("x.dnc")), runtool::encoding("a text\n", 5));
  }
}

// Memory made scarce: the address-space limit walks down from plenty until the process can
// no longer start. On the way every run either writes the whole encoding or fails with one
// of its messages and leaves no output, and somewhere the encoder's buffer is what runs out.
TEST_F(Cli, MemoryShortageIsReportedNeverMistaken) {
  if (ENCODE_TESTS_SANITIZED) GTEST_SKIP() << "the sanitizers need more address space";
  const std::string text(kMaxPushLength, 'm');
  writefile(at("m.txt"), text);
  const std::string want = runtool::encoding(text, 3);
  const std::string start = progress("m.txt", "m.dnc");
  int encodefailures = 0, successes = 0;
  for (rlim_t limit = 8 << 20; limit > (64 << 10); limit -= 16 << 10) {
    unlink(at("m.dnc").c_str());
    runoptions scarce;
    scarce.addressspace = limit;
    const runresult r = run({"m.txt", "3"}, scarce);
    // Too little to start the process at all: killed while it loads, or (linked dynamically)
    // its loader gives up with status 127.
    if (r.signal != 0 || (r.status == 127 && r.out.empty())) break;
    SCOPED_TRACE("address space " + std::to_string(limit));
    if (r.status == 0) {
      ++successes;
      EXPECT_EQ(r.out, start);
      EXPECT_EQ(readfile(at("m.dnc")), want);
      continue;
    }
    ASSERT_EQ(r.status, 1) << r.out;
    EXPECT_FALSE(exists(at("m.dnc")));
    // Whichever step ran out of memory says so: opening, reading, encoding or writing.
    const std::string failures[] = {"Can't Open m.txt\n", "Can't Read m.txt\n",
                                    "Can't Encode m.txt\n", "Can't Open m.dnc\n",
                                    "Can't Write m.dnc\n"};
    bool known = false;
    for (const std::string& f : failures) known = known || r.out == start + f;
    EXPECT_TRUE(known) << r.out;
    if (r.out == start + "Can't Encode m.txt\n") ++encodefailures;
  }
  EXPECT_GT(successes, 0);
  EXPECT_GT(encodefailures, 0);
}

TEST_F(Cli, RefusesToEncodeUnderATracer) {
  writefile(at("t.txt"), "traced\n");
  writefile(at("t.dnc"), "kept");
  runoptions traced;
  traced.traced = true;
  // Where the runner may not trace (already traced, a seccomp filter, Yama), the child's
  // PTRACE_TRACEME fails before the tool starts: nothing here can be checked.
  const runresult r = runtool::run(dir_, root_, {"t.txt"}, traced);
  if (r.setup.rfind("ptrace:", 0) == 0)
    GTEST_SKIP() << "PTRACE_TRACEME is refused here (" << r.setup << ")";
  ASSERT_EQ(r.setup, "") << "the tool was never started";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, progress("t.txt", "t.dnc") + "Can't Encode t.txt\n");
  EXPECT_EQ(readfile(at("t.dnc")), "kept");

  // Past the limit the stream refuses at its start, before the output is opened.
  writefile(at("long.txt"), std::string(200000, 't'));
  writefile(at("long.dnc"), "kept");
  const runresult streamed = run({"long.txt"}, traced);
  EXPECT_EQ(streamed.status, 1);
  EXPECT_EQ(streamed.out, progress("long.txt", "long.dnc") + "Can't Encode long.txt\n");
  EXPECT_EQ(readfile(at("long.dnc")), "kept");
}

}  // namespace
}  // namespace cli
