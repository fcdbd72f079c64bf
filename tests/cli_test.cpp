// End-to-end: the built encode binary run on real files in a scratch folder.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "encoding/encode.h"
#include "encoding/settings.h"
#include "strings/rkstrings.h"
#include "tests/decoder.h"
#include "tests/runtool.h"
#include "tests/sanitized.h"

namespace {

using runtool::Options;
using runtool::readfile;
using runtool::Result;
using runtool::writefile;

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string progress(const std::string& in, const std::string& out) {
  return "Encrypting " + in + "\nOutput is " + out + "\n";
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.make("encode-cli"));
    root_ = scratch_.root;
    dir_ = scratch_.dir;
  }
  void TearDown() override { EXPECT_TRUE(scratch_.remove()); }

  std::string at(const std::string& name) const { return dir_ + "/" + name; }

  // Runs the binary in the scratch folder with args (after argv[0]).
  Result run(const std::vector<std::string>& args, const Options& options = {}) {
    Result r = runtool::run(dir_, root_, args, options);
    EXPECT_EQ(r.setup, "") << "the tool was never started";
    return r;
  }

  // Runs encode on input (a path in the scratch folder holding text) and checks a
  // successful run: the messages, the status, and the whole output file.
  void expectencoded(const std::string& input, const std::string& output, const std::string& text,
                     const std::vector<std::string>& keyargs, int key) {
    SCOPED_TRACE(input + " -> " + output);
    std::vector<std::string> args = {input};
    args.insert(args.end(), keyargs.begin(), keyargs.end());
    const Result r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, progress(input, output));
    EXPECT_EQ(r.err, "");
    const std::string encoded = readfile(at(output));
    EXPECT_EQ(encoded, runtool::encoding(text, key));
    std::string plain, why;
    ASSERT_TRUE(testdecoder::decode(encoded, key, &plain, &why)) << why;
    EXPECT_EQ(plain, testdecoder::expectedplain(text));
  }

  runtool::Scratch scratch_;
  std::string root_, dir_;
};

TEST_F(Cli, NamesTheOutputAfterTheFirstDot) {
  struct Case {
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      {"report.txt", "report.dnc"}, {"archive.tar.gz", "archive.dnc"},
      {"notes", "notes.dnc"},       {"./notes.txt", ".dnc"},
      {"dir.old/notes", "dir.dnc"}, {"sub/letter.txt", "sub/letter.dnc"},
  };
  ASSERT_EQ(mkdir(at("dir.old").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(at("sub").c_str(), 0700), 0);
  for (const Case& c : cases) {
    const std::string text = std::string("Dear ") + c.input + ",\nhello.\n";
    writefile(at(c.input), text);
    expectencoded(c.input, c.output, text, {}, ENCODE_DEFAULT_KEY);
  }
}

TEST_F(Cli, ReadsTheKeyAsStrtolInBase0) {
  struct Case {
    const char* arg;
    int key;
  };
  const Case cases[] = {
      {"1234", 1234},
      {"0x1F", 31},
      {"0XfF", 255},
      {"017", 15},
      {"-5", -5},
      {"+7", 7},
      {"  42", 42},
      {"letters", 0},
      {"12abc", 12},
      {"0b101", 0},  // no binary literals, whichever C library: the number 0, then text
      {" -0B11", 0},
      {"0x0b", 11},
      {"", 0},
      {"4294967297", 1},                // cut to its low 32 bits
      {"0x80000000", INT32_MIN},        // likewise
      {"99999999999999999999999", -1},  // clamped to LONG_MAX, then cut: all ones
      {"-99999999999999999999999", 0},  // clamped to LONG_MIN, then cut: zero
  };
  writefile(at("k.txt"), "key test text\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    expectencoded("k.txt", "k.dnc", "key test text\n", {c.arg}, c.key);
  }
  expectencoded("k.txt", "k.dnc", "key test text\n", {"0x10", "ignored", "too"}, 16);
}

// Within the string's limit the text is encoded whole; past it, streamed: the same bytes.
TEST_F(Cli, SizesAroundTheChunkAndTheLimit) {
  std::string crlf;
  for (int i = 0; i < 300; ++i) crlf += "line\t" + std::to_string(i) + " caf\xC3\xA9 \xFF\r\n";
  const std::string sizes[] = {
      "",
      "x",
      std::string(2557, 'a') + "\n",
      std::string(2558, 'b'),
      std::string(2559, 'c') + "\n",
      std::string(6000, 'd') + "\nshort\n" + std::string(5200, 'e'),
      crlf,
      std::string(kMaxPushLength - 1, 'f') + "\n",
      std::string(kMaxPushLength, 'g'),
      std::string(kMaxPushLength, 'h') + "\n",
      std::string(kMaxPushLength + 2557, 'i'),
      std::string(kMaxPushLength + 2558, 'j'),
      std::string(3 << 20, 'k') + "\n" + crlf,
  };
  for (const std::string& text : sizes) {
    writefile(at("s.txt"), text);
    expectencoded("s.txt", "s.dnc", text, {"77"}, 77);
  }
}

TEST_F(Cli, OverwritesAnExistingOutputAndFollowsSymlinks) {
  writefile(at("o.txt"), "new");
  writefile(at("o.dnc"), std::string(5000, 'z'));
  expectencoded("o.txt", "o.dnc", "new", {}, ENCODE_DEFAULT_KEY);

  // As a file opened for writing would: the target of a dangling symlink is created.
  writefile(at("d.txt"), "through a link");
  ASSERT_EQ(symlink("target.out", at("d.dnc").c_str()), 0);
  expectencoded("d.txt", "d.dnc", "through a link", {}, ENCODE_DEFAULT_KEY);
  EXPECT_EQ(readfile(at("target.out")), runtool::encoding("through a link", ENCODE_DEFAULT_KEY));
}

TEST_F(Cli, MissingArgumentsAndUnopenableFiles) {
  Result r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, progress("", ".dnc") + "Can't Open \n");
  EXPECT_NE(r.err.find("usage"), std::string::npos);
  EXPECT_FALSE(exists(at(".dnc")));

  r = run({""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, progress("", ".dnc") + "Can't Open \n");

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

// Starts a writer of text into the FIFO at path; it waits for the tool to open it. Its
// status is 0 when the whole text went through.
pid_t feedfifo(const std::string& path, const std::string& text) {
  const pid_t writer = fork();
  if (writer == 0) {
    signal(SIGPIPE, SIG_IGN);  // a reader that leaves early is a failed write
    const int fd = open(path.c_str(), O_WRONLY);
    std::size_t at = 0;
    while (fd >= 0 && at < text.size()) {
      const ssize_t n = write(fd, text.data() + at, text.size() - at);
      if (n <= 0) _exit(1);
      at += static_cast<std::size_t>(n);
    }
    _exit(fd >= 0 && close(fd) == 0 ? 0 : 1);
  }
  return writer;
}

std::string fifotext() {
  std::string text;
  while (text.size() < 300000) text += "a line of a text that comes through a FIFO\n";
  return text;
}

// A FIFO gives no size: the run streams on the bytes it reads, as it does for a file.
TEST_F(Cli, StreamsAFifoPastTheLimit) {
  const std::string text = fifotext();
  ASSERT_EQ(mkfifo(at("fifo.txt").c_str(), 0600), 0);
  const pid_t writer = feedfifo(at("fifo.txt"), text);
  ASSERT_GE(writer, 0);
  expectencoded("fifo.txt", "fifo.dnc", text, {"5"}, 5);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A streamed run shows its two messages before it streams: an interruption mid-stream
// leaves them said, the old output whole and no temporary file. The writer's write returns
// once the run has taken all but a pipe's buffer of its text, past the string's limit: the
// run is then streaming, and waits for the rest, which never comes.
TEST_F(Cli, ShowsItsMessagesBeforeItStreams) {
  writefile(at("slow.dnc"), "old output\n");
  ASSERT_EQ(mkfifo(at("slow.txt").c_str(), 0600), 0);
  int told[2];
  ASSERT_EQ(pipe(told), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {  // past the limit, then nothing more until it is killed
    close(told[0]);
    const int fd = open(at("slow.txt").c_str(), O_WRONLY);
    const int buffer = fd >= 0 ? fcntl(fd, F_GETPIPE_SZ) : -1;
    std::string start = fifotext();
    while (buffer > 0 && start.size() < static_cast<std::size_t>(buffer) + kMaxPushLength + 1)
      start += fifotext();
    if (buffer < 0 || write(fd, start.data(), start.size()) != static_cast<ssize_t>(start.size()) ||
        write(told[1], "w", 1) != 1)
      _exit(1);
    pause();
    _exit(0);
  }
  close(told[1]);
  runtool::Child c = runtool::start(dir_, root_, {"slow.txt", "5"});
  char byte = 0;
  const bool streaming = read(told[0], &byte, 1) == 1;
  close(told[0]);
  const std::string said = progress("slow.txt", "slow.dnc");
  EXPECT_TRUE(streaming) << "the writer failed";
  if (streaming) {
    EXPECT_EQ(readfile(root_ + "/stdout"), said) << "not said mid-stream";
  }
  kill(c.pid, SIGTERM);
  const Result r = runtool::finish(c);
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.out, said);
  EXPECT_EQ(readfile(at("slow.dnc")), "old output\n");
  if (DIR* d = opendir(dir_.c_str())) {
    while (const dirent* e = readdir(d))
      EXPECT_NE(std::string(e->d_name).rfind(".slow.dnc.", 0), 0u) << "left: " << e->d_name;
    closedir(d);
  }
}

// An output written in place would be cut before a NUL later in the stream could be seen;
// an input that cannot be read twice to look for one first is refused over it.
TEST_F(Cli, StreamsNoPipeOverAnOutputWrittenInPlace) {
  ASSERT_EQ(mkdir(at("ao").c_str(), 0755), 0);
  writefile(at("ao/fifo.dnc"), "old output\n");
  ASSERT_EQ(mkfifo(at("ao/fifo.txt").c_str(), 0600), 0);
  const int folder = open(at("ao").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  int flags = 0;
  const bool appendonly = ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 &&
                          (flags |= FS_APPEND_FL, ioctl(folder, FS_IOC_SETFLAGS, &flags) == 0);
  if (appendonly) {  // an append-only folder: the output can only be written in place
    const pid_t writer = feedfifo(at("ao/fifo.txt"), fifotext());
    ASSERT_GE(writer, 0);
    const Result r = run({"ao/fifo.txt", "5"});
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, progress("ao/fifo.txt", "ao/fifo.dnc") + "Can't Open ao/fifo.dnc\n");
    EXPECT_EQ(readfile(at("ao/fifo.dnc")), "old output\n");
    flags &= ~FS_APPEND_FL;
    EXPECT_EQ(ioctl(folder, FS_IOC_SETFLAGS, &flags), 0);
  }
  close(folder);
  if (!appendonly) GTEST_SKIP() << "no append-only folders here (chattr +a)";
}

// Runs the binary on args in the scratch folder with its standard error on fd, and returns
// everything read from reader until the tool has ended (the standard output is discarded).
std::string runwitherror(const std::string& dir, const std::vector<std::string>& args, int fd,
                         int reader, int& status) {
  const pid_t child = fork();
  if (child == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    if (chdir(dir.c_str()) != 0 || devnull < 0 || dup2(devnull, 1) < 0 || dup2(fd, 2) < 0)
      _exit(120);
    std::vector<char*> argv = {const_cast<char*>(ENCODE_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ENCODE_BINARY, argv.data());
    _exit(121);
  }
  close(fd);
  std::string seen;
  char buf[4096];
  ssize_t n;
  // A terminal's reader gets EIO once the last writer is gone, a pipe's reader the end.
  while ((n = read(reader, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
  close(reader);
  status = -1;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
    status = WEXITSTATUS(status);
  return seen;
}

// A long run (an input over 64 MiB) shows one progress line on a terminal's standard
// error, and erases it at the end; on a pipe it shows nothing.
// Whether text is the progress line of a file drawn one or more times, then erased: each
// drawing a carriage return, the share, the megabytes, a speed once the run has taken half a
// second (a fast run may end before), and the erase to the end of the line.
bool drawnanderased(const std::string& text) {
  const std::string erase = "\x1b[K";
  std::size_t at = 0;
  for (int drawn = 0;; ++drawn) {
    const std::size_t end = text.find(erase, at);
    if (text.compare(at, 1, "\r") != 0 || end == std::string::npos) return false;
    const std::string body = text.substr(at + 1, end - at - 1);
    at = end + erase.size();
    if (body.empty()) return drawn > 0 && at == text.size();
    int percent = -1, mb = -1, speed = -1, n = -1, m = -1;
    if (std::sscanf(body.c_str(), "%3d%%  %d MB%n", &percent, &mb, &n) != 2 || n < 0 ||
        percent < 0 || percent > 100)
      return false;
    const std::string rest = body.substr(static_cast<std::size_t>(n));
    if (!rest.empty() && (std::sscanf(rest.c_str(), "  %d MB/s%n", &speed, &m) != 1 ||
                          m != static_cast<int>(rest.size())))
      return false;
  }
}

TEST_F(Cli, ShowsProgressOnATerminalOnly) {
  std::string text;
  const std::string line = "a long text, line after line, for the progress line\n";
  while (text.size() < (std::size_t{65} << 20)) text += line;
  writefile(at("long.txt"), text);
  const std::string want = runtool::encoding(text, 9);

  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int status;
  const std::string shown = runwitherror(dir_, {"long.txt", "9"}, terminal, master, status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(drawnanderased(shown)) << shown;
  EXPECT_TRUE(readfile(at("long.dnc")) == want);

  ASSERT_EQ(unlink(at("long.dnc").c_str()), 0);
  int pipefds[2];
  ASSERT_EQ(pipe(pipefds), 0);
  EXPECT_EQ(runwitherror(dir_, {"long.txt", "9"}, pipefds[1], pipefds[0], status), "");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(readfile(at("long.dnc")) == want);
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
