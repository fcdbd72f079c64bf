// End-to-end: what a user reads, with the built binary in a scratch folder. The messages of
// every failure with both streams on one pipe, in the order they were made; --help and
// --version, and the names that stay file names; paths with control characters.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "encoding/encode.h"
#include "encoding/kernels/kernels.h"
#include "encoding/settings.h"
#include "tests/failurecases.h"
#include "tests/runtool.h"
#include "tests/scratchtest.h"

namespace {

using runtool::runoptions;

// What a run showed with its standard output and standard error on one pipe, as
// `encode ... 2>&1 | cat` joins them.
struct joinedrun {
  int status = -1;           // the exit status, or -1 when a signal ended the run
  std::string text;          // everything the pipe carried, in the order it was written
  std::string setup;         // "" when the tool was started; else the step that failed
  bool unsupported = false;  // a supervised run: the kernel refused user notification
  bool hooked = false;       // o.hook ran
};

// Runs the binary in dir (a folder of the scratch folder) with args and both its streams on
// one pipe (runtool's stdoutto::kJoined), read to its end while the run goes on.
joinedrun runjoined(const std::string& dir, const std::vector<std::string>& args,
                    runoptions o = {}) {
  o.out = runtool::stdoutto::kJoined;
  const runtool::runresult r = runtool::run(dir, dir.substr(0, dir.rfind('/')), args, o);
  joinedrun j;
  j.status = r.status;
  j.text = r.out;
  j.setup = r.setup;
  j.unsupported = r.unsupported;
  j.hooked = r.hooked;
  return j;
}

// The two lines every run prints first.
std::string two(const std::string& in, const std::string& out) {
  return "Encrypting " + in + "\nOutput is " + out + "\n";
}

// The encoding of text with key, as the tool writes it.
std::string encoded(const std::string& text, int key) {
  char* out = svcencode(text.c_str(), key);
  const std::string s = out != nullptr ? out : "";
  svcfree(out);
  return s;
}

using failurecases::masked;

class Usage : public scratchtest {
 protected:
  Usage() : scratchtest("encode-usage") {}

 public:
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(at(name), std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << name;
  }

  // The names in the scratch folder.
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(scratch_.dir))
      found.insert(e.path().filename().string());
    return found;
  }

  // Runs the binary in the scratch folder with args, its streams apart.
  runtool::runresult run(const std::vector<std::string>& args, const runoptions& o = {}) {
    runtool::runresult r = runtool::run(scratch_.dir, scratch_.root, args, o);
    EXPECT_EQ(r.setup, "") << "the tool was never started";
    return r;
  }
};

// The messages of each failure case (failurecases.h) with both streams joined, in the order
// the run writes them: its two lines, the line on standard output, the reason on standard
// error; but where a case's order is its own.
std::string joinedorder(const failurecases::failurecase& c) {
  // The named file's removal is refused before the message that names the failure.
  if (c.name == std::string("cannot_remove"))
    return failurecases::progress("x.txt", "x.dnc") +
           "encode: cannot remove .x.dnc.encode-XXXXXX\nNot Text x.txt\n" +
           "encode: x.txt: a NUL byte at offset 300000\n";
  // What the key's reading left out is said as it is read, between the two lines.
  if (c.name == std::string("key_not_a_number"))
    return "Encrypting x.txt\nencode: KEY \"b.txt\" is not a number: read as 0\n"
           "encode: ignored: c.txt\nOutput is x.dnc\n";
  return failurecases::stdoutof(c) + c.err;
}

class InOrder : public Usage, public ::testing::WithParamInterface<failurecases::failurecase> {};

TEST_P(InOrder, BothStreamsOnOnePipe) {
  const failurecases::failurecase& f = GetParam();
  runoptions o;
  ASSERT_TRUE(failurecases::make(f, scratch_.dir, o))
      << "the failure was not made: " << std::strerror(errno);
  const joinedrun j = runjoined(scratch_.dir, f.args, o);
  // Where the runner may not trace (already traced, a seccomp filter, Yama), the child's
  // PTRACE_TRACEME fails before the tool starts.
  if (j.setup.rfind("ptrace:", 0) == 0) GTEST_SKIP() << "PTRACE_TRACEME is refused here";
  ASSERT_EQ(j.setup, "") << "the tool was never started";
  if (j.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  if (o.hook) {
    EXPECT_TRUE(j.hooked) << "the run never read its input";
  }
  EXPECT_EQ(j.status, f.status);
  EXPECT_EQ(masked(j.text), joinedorder(f));
}

INSTANTIATE_TEST_SUITE_P(Messages, InOrder, ::testing::ValuesIn(failurecases::all()),
                         [](const ::testing::TestParamInfo<failurecases::failurecase>& info) {
                           return std::string(info.param.name);
                         });

// A first argument of exactly --help prints the usage, --version the version and the
// settings of the numbers; both exit 0 whatever follows them, before the kernel is chosen,
// and touch no file, not even one of that name.
TEST_F(Usage, HelpAndVersionAnswerWhateverFollows) {
  write("--help", "a file of that name\n");
  write("--version", "a file of that name\n");
  const runtool::runresult help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("usage: encode FILE [KEY]\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("\nThe manual: man encode\n"), std::string::npos) << help.out;
  for (std::size_t at = 0, end; (end = help.out.find('\n', at)) != std::string::npos; at = end + 1)
    EXPECT_LT(end - at, 80u) << "past 80 columns: " << help.out.substr(at, end - at);
  const std::string version = std::string("encode ") + ENCODE_VERSION + "\nexponent " +
                              std::to_string(ENCODE_EXPONENT) + ", modulus " +
                              std::to_string(ENCODE_MODULUS) + "\n";
  struct testcase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::vector<std::string> env;
  };
  const testcase cases[] = {
      {"help_then_a_key", {"--help", "5"}, help.out, {}},
      {"help_then_a_file", {"--help", "--version"}, help.out, {}},
      {"help_with_a_refused_kernel", {"--help"}, help.out, {"ENCODE_KERNEL=avx3"}},
      {"version", {"--version"}, version, {}},
      {"version_then_a_key", {"--version", "5", "more"}, version, {}},
      {"version_then_help", {"--version", "--help"}, version, {}},
  };
  for (const testcase& c : cases) {
    SCOPED_TRACE(c.name);
    runoptions o;
    o.env = c.env;
    const runtool::runresult r = run(c.args, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(names(), (std::set<std::string>{"--help", "--version"}));
}

// The answer is the tool's report: a standard output that takes none of it is a failure,
// said with the system's words for why, as is one that takes no message of a run. A pipe
// without a reader is a failed write, also where the caller has SIGPIPE ignored already.
TEST_F(Usage, HelpToAFailedStandardOutput) {
  write("x.txt", "text\n");
  const struct {
    runtool::stdoutto out;
    std::vector<int> ignored;
    const char* reason;
  } kinds[] = {
      {runtool::stdoutto::kFull, {}, "No space left on device"},
      {runtool::stdoutto::kClosed, {}, "Bad file descriptor"},
      {runtool::stdoutto::kPipeWithoutReader, {}, "Broken pipe"},
      {runtool::stdoutto::kPipeWithoutReader, {SIGPIPE}, "Broken pipe"},
  };
  for (const auto& k : kinds) {
    for (const char* arg : {"--help", "--version", "x.txt"}) {
      SCOPED_TRACE(std::string(arg) + ", standard output kind " +
                   std::to_string(static_cast<int>(k.out)) + ", " + k.reason);
      runoptions o;
      o.out = k.out;
      o.ignored = k.ignored;
      const runtool::runresult r = run({arg}, o);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, std::string("encode: cannot write to standard output: ") + k.reason + "\n");
    }
  }
  EXPECT_EQ(names(), std::set<std::string>{"x.txt"}) << "a run committed an output";
}

// The reason is that of standard output's first failure: closed when the tool started (Bad
// file descriptor), it stays the reason when a later write to it fails another way (the
// supervisor fails the first write to standard output, found in a recorded run, with EIO).
TEST_F(Usage, StandardOutputsFirstFailureIsTheReason) {
  write("x.txt", "text\n");
  runoptions recorded;
  recorded.out = runtool::stdoutto::kClosed;
  recorded.record = true;
  const runtool::runresult first = run({"x.txt"}, recorded);
  if (first.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  long nth = 0;
  bool found = false;
  for (const runtool::seencall& c : first.log) {
    if (c.nr != SYS_write) continue;
    ++nth;
    if (c.args[0] == 1) {
      found = true;
      break;
    }
  }
  ASSERT_TRUE(found) << "the run never wrote to its standard output";
  runoptions o;
  o.out = runtool::stdoutto::kClosed;
  o.failnrs = {SYS_write};
  o.failnth = nth;
  o.failerrno = EIO;
  const runtool::runresult r = run({"x.txt"}, o);
  EXPECT_EQ(r.failednr, SYS_write) << "the write to standard output did not fail";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "encode: cannot write to standard output: Bad file descriptor\n");
  EXPECT_EQ(names(), std::set<std::string>{"x.txt"}) << "a run committed an output";
}

// Nothing else is an option: a name like one is a file, a file named --help is given by a
// path, and --help after the file is a key (0, as strtol reads it).
TEST_F(Usage, EveryOtherArgumentIsAFileOrTheKey) {
  struct testcase {
    const char* name;
    std::vector<std::string> args;
    std::string file, output;
    int key;
    std::string err;  // what the key's reading says
  };
  // A file named --help given as ./--help is encoded into .dnc, which standard error says.
  const std::string dotslash =
      "encode: the output's name ends at the first dot, in the folder part \"./\": .dnc\n";
  const testcase cases[] = {
      {"help_by_a_path", {"./--help"}, "--help", ".dnc", ENCODE_DEFAULT_KEY, dotslash},
      {"version_by_a_path", {"./--version", "7"}, "--version", ".dnc", 7, dotslash},
      {"longer", {"--helpx"}, "--helpx", "--helpx.dnc", ENCODE_DEFAULT_KEY, ""},
      {"with_a_value", {"--help=1"}, "--help=1", "--help=1.dnc", ENCODE_DEFAULT_KEY, ""},
      {"capitals", {"--HELP"}, "--HELP", "--HELP.dnc", ENCODE_DEFAULT_KEY, ""},
      {"trailing_space", {"--version "}, "--version ", "--version .dnc", ENCODE_DEFAULT_KEY, ""},
      {"one_dash", {"-help"}, "-help", "-help.dnc", ENCODE_DEFAULT_KEY, ""},
      {"short", {"-h"}, "-h", "-h.dnc", ENCODE_DEFAULT_KEY, ""},
      {"two_dashes", {"--"}, "--", "--.dnc", ENCODE_DEFAULT_KEY, ""},
      {"one_dash_alone", {"-"}, "-", "-.dnc", ENCODE_DEFAULT_KEY, ""},
      {"help_as_the_key",
       {"x.txt", "--help"},
       "x.txt",
       "x.dnc",
       0,
       "encode: KEY \"--help\" is not a number: read as 0\n"},
  };
  for (const testcase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string("the file ") + c.file + "\n";
    write(c.file, text);
    const runtool::runresult r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, two(c.args[0], c.output));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(runtool::readfile(at(c.output)), encoded(text, c.key));
  }
  // Given by its whole path, in a folder whose path has no dot, its output lands beside it.
  write("--help", "the file --help\n");
  const runtool::runresult r = run({at("--help")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, two(at("--help"), at("--help.dnc")));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(runtool::readfile(at("--help.dnc")), encoded("the file --help\n", ENCODE_DEFAULT_KEY));
}

// The line on a first dot in a folder comes between the two messages on one pipe, as it is
// said when the output path is derived: on a run that succeeds and on one that fails.
TEST_F(Usage, TheFirstDotLineBetweenTheTwoMessages) {
  write("a.txt", "text\n");
  const std::string line =
      "encode: the output's name ends at the first dot, in the folder part \"./\": .dnc\n";
  joinedrun j = runjoined(scratch_.dir, {"./a.txt"});
  EXPECT_EQ(j.status, 0);
  EXPECT_EQ(j.text, "Encrypting ./a.txt\n" + line + "Output is .dnc\n");
  j = runjoined(scratch_.dir, {"./absent.txt"});
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(j.text, "Encrypting ./absent.txt\n" + line +
                        "Output is .dnc\nCan't Open ./absent.txt\n"
                        "encode: ./absent.txt: No such file or directory\n");
}

// A path's control characters show escaped in every message, on both streams, so that no
// name can forge a line; the file is read and written under its real name.
TEST_F(Usage, ControlCharactersInPathsShowEscaped) {
  struct testcase {
    const char* name;
    std::string input, shown;  // the input's path, and as the messages show it
  };
  const testcase cases[] = {
      {"line_feed", "a\nCan't Write b.txt", "a\\nCan't Write b.txt"},
      {"tab", "t\tab.txt", "t\\tab.txt"},
      {"escape", "\x1b[2Jclear.txt", "\\033[2Jclear.txt"},
      {"delete", "del\x7f.txt", "del\\177.txt"},
      {"carriage_return", "cr\r.txt", "cr\\015.txt"},
      {"backslash", "back\\n.txt", "back\\\\n.txt"},
      {"utf8", "caf\xc3\xa9 \xe2\x82\xac.txt", "caf\xc3\xa9 \xe2\x82\xac.txt"},
      {"folder_with_a_line_feed", "d\ne/x.txt", "d\\ne/x.txt"},
  };
  ASSERT_EQ(mkdir(at("d\ne").c_str(), 0755), 0);
  for (const testcase& c : cases) {
    SCOPED_TRACE(c.name);
    // No escape holds a dot: the shown output is the shown input up to its first dot.
    const std::string output = c.input.substr(0, c.input.find('.')) + ".dnc";
    const std::string shownout = c.shown.substr(0, c.shown.find('.')) + ".dnc";
    runtool::runresult r = run({c.input});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, two(c.shown, shownout) + "Can't Open " + c.shown + "\n");
    EXPECT_EQ(r.err, "encode: " + c.shown + ": No such file or directory\n");
    const std::string text = "the text of " + std::string(c.name) + "\n";
    write(c.input, text);
    r = run({c.input});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, two(c.shown, shownout));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(runtool::readfile(at(output)), encoded(text, ENCODE_DEFAULT_KEY));
  }
  EXPECT_EQ(names().size(), 2 * std::size(cases) - 1) << "each input and output; one folder";

  // A path too long for the strings, named whole and escaped: lines far past one write.
  const std::string tabs(70000, '\t');
  std::string shown;
  for (std::size_t i = 0; i < tabs.size(); ++i) shown += "\\t";
  const runtool::runresult r = run({tabs + ".txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out == two(shown + ".txt", shown + ".dnc") + "Can't Open " + shown + ".txt\n");
  EXPECT_TRUE(r.err == "encode: " + shown + ".txt: File name too long\n");
}

// The name of a file this run made and could not remove shows escaped too.
TEST_F(Usage, ALeftoverNameShowsEscaped) {
  // The leftover is named in its folder as the path gives it, one slash between: "d//"
  // names folder d.
  const struct {
    const char* folder;  // as the path gives it
    const char* shown;   // as the leftover's name shows it
  } cases[] = {{"", ""}, {"d//", "d/"}};
  ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("folder ") + c.folder);
    const std::string folder = c.folder;
    write(folder + "l\nf.txt", std::string(300000, 'x') + '\0');
    runoptions o;
    o.notmpfile = true;  // the named road, whose new file is removed after the NUL
    o.failnrs = {SYS_unlinkat};
    const runtool::runresult r = run({folder + "l\nf.txt"}, o);
    if (r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, two(folder + "l\\nf.txt", folder + "l\\nf.dnc") + "Not Text " + folder +
                         "l\\nf.txt\n");
    EXPECT_EQ(masked(r.err), "encode: cannot remove " + std::string(c.shown) +
                                 ".l\\nf.dnc.encode-XXXXXX\n"
                                 "encode: " +
                                 folder + "l\\nf.txt: a NUL byte at offset 300000\n");
  }
}

// The file this run could not remove is named with the output's folder as the input path
// gives it: none for the current folder, one slash between.
TEST_F(Usage, ALeftoverNameShowsItsFolder) {
  struct leftovercase {
    const char* folder;  // made for the case ("" for none): each run's sweep finds its own
    const char* input;   // the path given
    const char* shown;   // the leftover's path on standard error
  };
  const leftovercase cases[] = {
      {"a", "a/x.txt", "a/.x.dnc.encode-XXXXXX"},
      {"b", "b//x.txt", "b/.x.dnc.encode-XXXXXX"},
      {"", "x.txt", ".x.dnc.encode-XXXXXX"},
  };
  for (const leftovercase& c : cases) {
    SCOPED_TRACE(c.input);
    if (c.folder[0] != '\0') {
      ASSERT_EQ(mkdir(at(c.folder).c_str(), 0755), 0);
    }
    write(c.input, std::string(300000, 'x') + '\0');
    runoptions o;
    o.notmpfile = true;  // the named road, whose new file is removed after the NUL
    o.failnrs = {SYS_unlinkat};
    const runtool::runresult r = run({c.input}, o);
    if (r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(masked(r.err), std::string("encode: cannot remove ") + c.shown +
                                 "\nencode: " + c.input + ": a NUL byte at offset 300000\n");
  }
}

}  // namespace
