// Failures: missing arguments and inputs, NUL bytes, Same File, full disks and size limits,
// scarce memory and a tracer; each says why, and leaves the output as it was.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "encoding/settings.h"
#include "strings/rkstrings.h"
#include "tests/cli/cli.h"
#include "tests/sanitized.h"

namespace cli {
namespace {

// Without FILE (or with an empty one) the messages on standard output stay the tool's, and
// standard error says the usage and where to read more.
TEST_F(Cli, MissingArgumentsAndUnopenableFiles) {
  const std::string usage = "usage: encode FILE [KEY]\nTry 'encode --help'.\n";
  Result r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, progress("", ".dnc") + "Can't Open \n");
  EXPECT_EQ(r.err, usage);
  EXPECT_FALSE(exists(at(".dnc")));

  r = run({""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, progress("", ".dnc") + "Can't Open \n");
  EXPECT_EQ(r.err, usage);

  r = run({"", "7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, progress("", ".dnc") + "Can't Open \n");
  EXPECT_EQ(r.err, usage);

  r = run({"absent.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, progress("absent.txt", "absent.dnc") + "Can't Open absent.txt\n");
  EXPECT_FALSE(exists(at("absent.dnc")));

  // The output path is a folder.
  writefile(at("busy.txt"), "text");
  ASSERT_EQ(mkdir(at("busy.dnc").c_str(), 0700), 0);
  r = run({"busy.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, progress("busy.txt", "busy.dnc") + "Can't Open busy.dnc\n");

  // A path too long for the strings is named as given, never cut.
  const std::string longpath = std::string(70000, 'p') + ".txt";
  r = run({longpath});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            progress(longpath, std::string(70000, 'p') + ".dnc") + "Can't Open " + longpath + "\n");
}

TEST_F(Cli, FailuresLeaveNoOutputBehind) {
  const std::string keep = "previous output\n";
  struct Case {
    const char* name;
    std::string input, output, message;
    std::function<void()> setup;
  };
  writefile(at("big.dnc"), keep);
  const Case cases[] = {
      {"folder_as_input", "folder", "folder.dnc", "Can't Read folder\n",
       [&] { ASSERT_EQ(mkdir(at("folder").c_str(), 0700), 0); }},
      // Past the string's limit the run streams; a NUL found there keeps the old output.
      {"nul_just_past_the_limit", "big.txt", "big.dnc", "Not Text big.txt\n",
       [&] { writefile(at("big.txt"), std::string(kMaxPushLength + 1, 'x') + '\0'); }},
      {"nul_pieces_later", "big.txt", "big.dnc", "Not Text big.txt\n",
       [&] { writefile(at("big.txt"), std::string(3 << 20, 'x') + '\0' + "after"); }},
      {"nul_byte", "nul.txt", "nul.dnc", "Not Text nul.txt\n",
       [&] { writefile(at("nul.txt"), std::string("line one\nline\0two\n", 18)); }},
      {"nul_in_a_later_chunk", "late.txt", "late.dnc", "Not Text late.txt\n",
       [&] { writefile(at("late.txt"), std::string(9000, 'y') + std::string(1, '\0')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const Result r = run({c.input});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, progress(c.input, c.output) + c.message);
    if (c.output == "big.dnc")
      EXPECT_EQ(readfile(at(c.output)), keep);
    else
      EXPECT_FALSE(exists(at(c.output)));
  }
}

// Every failure says why in one line on standard error: the system's words for a failed
// call, plain ones for the tool's own refusals. A success says nothing there.
TEST_F(Cli, EveryFailureSaysWhyOnStandardError) {
  struct Case {
    const char* name;
    std::string input, message, err;
    std::function<void()> setup;
    Options options = {};
  };
  Options limited;
  limited.fsize = 4096;
  const std::string longpath = std::string(70000, 'p') + ".txt";
  const Case cases[] = {
      {"missing_input", "absent.txt", "Can't Open absent.txt\n",
       "encode: absent.txt: No such file or directory\n", [] {}},
      {"folder_as_input", "folder", "Can't Read folder\n", "encode: folder: Is a directory\n",
       [&] { ASSERT_EQ(mkdir(at("folder").c_str(), 0700), 0); }},
      {"path_too_long", longpath, "Can't Open " + longpath + "\n",
       "encode: " + longpath + ": File name too long\n", [] {}},
      {"nul_held_whole", "nul.txt", "Not Text nul.txt\n",
       "encode: nul.txt: a NUL byte at offset 13\n",
       [&] { writefile(at("nul.txt"), std::string("line one\nline\0two\n", 18)); }},
      {"nul_streamed", "big.txt", "Not Text big.txt\n",
       "encode: big.txt: a NUL byte at offset 3145728\n",
       [&] { writefile(at("big.txt"), std::string(3 << 20, 'x') + '\0' + "after"); }},
      {"same_file", "x.dnc", "Same File x.dnc\n", "encode: x.dnc: is the input file\n",
       [&] { writefile(at("x.dnc"), "text"); }},
      {"output_a_folder", "busy.txt", "Can't Open busy.dnc\n",
       "encode: busy.dnc: open: Is a directory\n",
       [&] {
         writefile(at("busy.txt"), "text");
         ASSERT_EQ(mkdir(at("busy.dnc").c_str(), 0700), 0);
       }},
      {"full_disk", "full.txt", "Can't Write full.dnc\n",
       "encode: full.dnc: write: No space left on device\n",
       [&] {
         writefile(at("full.txt"), "text");
         ASSERT_EQ(symlink("/dev/full", at("full.dnc").c_str()), 0);
       }},
      {"size_limit", "limit.txt", "Can't Write limit.dnc\n",
       "encode: limit.dnc: write: File too large\n",
       [&] { writefile(at("limit.txt"), std::string(3000, 'q')); }, limited},
      {"success", "fine.txt", "", "", [&] { writefile(at("fine.txt"), "fine"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const std::string output = c.input.substr(0, c.input.find('.')) + ".dnc";
    const Result r = run({c.input}, c.options);
    EXPECT_EQ(r.status, c.message.empty() ? 0 : 1);
    EXPECT_EQ(r.out, progress(c.input, output) + c.message);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Cli, NeverEncodesAFileOverItself) {
  const std::string text = "precious\n";
  writefile(at("x.dnc"), text);
  Result r = run({"x.dnc"});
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
  Result r = run({"full.txt"});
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
  Options limited;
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
    Options scarce;
    scarce.addressspace = limit;
    const Result r = run({"m.txt", "3"}, scarce);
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
  Options traced;
  traced.traced = true;
  // Where the runner may not trace (already traced, a seccomp filter, Yama), the child's
  // PTRACE_TRACEME fails before the tool starts: nothing here can be checked.
  const Result r = runtool::run(dir_, root_, {"t.txt"}, traced);
  if (r.setup.rfind("ptrace:", 0) == 0)
    GTEST_SKIP() << "PTRACE_TRACEME is refused here (" << r.setup << ")";
  ASSERT_EQ(r.setup, "") << "the tool was never started";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, progress("t.txt", "t.dnc") + "Can't Encode t.txt\n");
  EXPECT_EQ(readfile(at("t.dnc")), "kept");

  // Past the limit the stream refuses at its start, before the output is opened.
  writefile(at("long.txt"), std::string(200000, 't'));
  writefile(at("long.dnc"), "kept");
  const Result streamed = run({"long.txt"}, traced);
  EXPECT_EQ(streamed.status, 1);
  EXPECT_EQ(streamed.out, progress("long.txt", "long.dnc") + "Can't Encode long.txt\n");
  EXPECT_EQ(readfile(at("long.dnc")), "kept");
}

}  // namespace
}  // namespace cli
