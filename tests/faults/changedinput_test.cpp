// Inputs that change while a run reads them, held whole or streamed, also over an output
// written in place or behind a view that keeps the attributes it shows; kernel files whose
// size says nothing; a FIFO nobody writes yet.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <tuple>

#include "tests/faults/faults.h"
#include "tests/runtool.h"

namespace faults {
namespace {

using runtool::readfile;
using runtool::writefile;

bool put(const std::string& path, const std::string& bytes, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
  const bool written =
      fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return fd >= 0 && close(fd) == 0 && written;
}

// Other text of the same size: a file changed in place, its size still what it was.
std::string othertext(std::string text) {
  for (char& c : text) c = c == 'l' ? 'L' : c;
  return text;
}

// A change made to the input x.txt (which held text) while a run reads it. refused: the run
// must fail with the reason; otherwise it encodes the text it opened, whole.
struct inputchange {
  const char* name;
  std::function<bool(const std::string& text)> make;
  bool refused;
};

const inputchange kChanges[] = {
    {"truncated", [](const std::string&) { return truncate("x.txt", 1000) == 0; }, true},
    {"rewritten",
     [](const std::string& text) { return put("x.txt", othertext(text), O_WRONLY | O_TRUNC); },
     true},
    // Refused rather than encoded to its new end: the file at the end is no longer the text
    // whose encoding would be committed, and a log still being written must be copied first.
    {"appended", [](const std::string&) { return put("x.txt", "appended\n", O_WRONLY | O_APPEND); },
     true},
    // The open file is still the old text, but its name now holds another one: a caller's
    // `encode x.txt && rm x.txt` would remove a text that was never encoded. The kernel marks
    // the unlinked file as changed (its change time), so it is refused like the others.
    {"renamed",
     [](const std::string& text) {
       return put("x.new", othertext(text), O_WRONLY | O_CREAT | O_TRUNC) &&
              rename("x.new", "x.txt") == 0;
     },
     true},
};

void PrintTo(const inputchange& c, std::ostream* os) { *os << c.name; }

// The run is held by the supervisor in a read of its input while the change is made: held
// whole (the largest text), in its second read, the one that finds the end; streamed (4 MiB),
// in its first read past 1 MiB, well into the stream.
class ChangedInput : public Faults,
                     public ::testing::WithParamInterface<std::tuple<inputchange, bool>> {};

TEST_P(ChangedInput, RefusedOrWhole) {
  const inputchange& change = std::get<0>(GetParam());
  const bool streamed = std::get<1>(GetParam());
  const std::string& text = streamed ? longtext(std::size_t{4} << 20) : largest();
  expectation e = plain(text);
  old("x.dnc");
  // Its times a day back: a rewrite is seen even where the clock ticks coarsely.
  const struct timespec past[2] = {{time(nullptr) - 86400, 0}, {time(nullptr) - 86400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, "x.txt", past, 0), 0);
  if (change.refused) {
    e.want = "Can't Read x.txt\n";
    e.err = "encode: x.txt: changed while it was read\n";
  }
  before(e);
  bool made = false;
  char folder[PATH_MAX];
  ASSERT_NE(realpath(".", folder), nullptr);
  runoptions o;
  o.hookpath = std::string(folder) + "/x.txt";
  if (streamed) o.hookfrom = 1 << 20;
  o.hook = [&] { made = change.make(text); };
  const runresult r = run({"x.txt", "5"}, o);
  if (r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_TRUE(r.hooked) << (streamed ? "the run never read its input past 1 MiB"
                                     : "the run never read its input a second time");
  if (!streamed) {
    EXPECT_EQ(r.hookedat, static_cast<long long>(text.size())) << "not at the end";
  }
  ASSERT_TRUE(made) << "the change was not made: " << std::strerror(errno);
  check(e, r);
}

INSTANTIATE_TEST_SUITE_P(Faults, ChangedInput,
                         ::testing::Combine(::testing::ValuesIn(kChanges), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<inputchange, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_streamed" : "_held");
                         });

// Behind a view that keeps the attributes it shows (a read-only bindfs view caching them for
// an hour, each read passed to the file, which a read then does not make it ask again), a
// text that grows while the run is held in its first read (held whole) or in its first past
// 1 MiB (streamed) shows its old size and times to the end: only the bytes read, against the
// size at the open, say that it changed. The input x.txt is a symlink into the view, so that
// the output is made beside it.
class ChangedBehindAView : public Faults, public ::testing::WithParamInterface<bool> {};

TEST_P(ChangedBehindAView, Refused) {
  const bool streamed = GetParam();
  const std::string view = root_ + "/view";
  ASSERT_EQ(mkdir("real", 0755), 0);
  const std::string why =
      mounts_.bindfs("real", view, "-o ro,attr_timeout=3600,entry_timeout=3600,direct_io");
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(put("real/probe.txt", "probe\n", O_WRONLY | O_CREAT | O_TRUNC));
  const int probe = open((view + "/probe.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0) << std::strerror(errno);
  ASSERT_TRUE(put("real/probe.txt", "grown\n", O_WRONLY | O_APPEND));
  char bytes[64];
  struct stat seen;
  const bool passed = read(probe, bytes, sizeof bytes) == 12;
  const bool kept = fstat(probe, &seen) == 0 && seen.st_size == 6;
  ASSERT_EQ(close(probe), 0);
  if (!passed || !kept) GTEST_SKIP() << "this bindfs does not keep its attributes and pass reads";

  const std::string& text = streamed ? longtext(std::size_t{4} << 20) : largest();
  expectation e = plain(text);
  char folder[PATH_MAX];
  ASSERT_NE(realpath(view.c_str(), folder), nullptr);
  const std::string input = std::string(folder) + "/x.txt";
  ASSERT_EQ(rename("x.txt", "real/x.txt"), 0);
  ASSERT_EQ(symlink(input.c_str(), "x.txt"), 0);
  e.want = "Can't Read x.txt\n";
  e.err = "encode: x.txt: changed while it was read\n";
  before(e);
  runoptions o;
  o.hookpath = input;
  o.hooknth = 1;
  if (streamed) o.hookfrom = 1 << 20;
  bool made = false;
  o.hook = [&made] { made = put("real/x.txt", "appended\n", O_WRONLY | O_APPEND); };
  const runresult r = run({e.input, "5"}, o);
  if (r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_TRUE(r.hooked) << "the run never read its input" << (streamed ? " past 1 MiB" : "");
  ASSERT_TRUE(made) << "the change was not made: " << std::strerror(errno);
  check(e, r);
}

INSTANTIATE_TEST_SUITE_P(Faults, ChangedBehindAView, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "streamed" : "held");
                         });

// Over an output written in place (another user's, which only its bytes may change), a
// streamed input is read through once before the output is cut: a change seen then is
// refused with the old output still whole. The run is held in its first read past 1 MiB,
// which comes in that first pass; the old output must be whole there.
TEST_F(Faults, ChangedInputOverAnOutputWrittenInPlaceKeepsIt) {
  if (!isroot()) GTEST_SKIP() << "needs root: only root may give a file to another user";
  expectation e = plain(longtext(std::size_t{4} << 20));
  ASSERT_TRUE(within(e, "open", 0777));
  old("open/x.dnc");
  ASSERT_EQ(chown("open/x.dnc", 65533, 65533), 0);
  ASSERT_EQ(chmod("open/x.dnc", 0666), 0);
  e.want = "Can't Read open/x.txt\n";
  e.err = "encode: open/x.txt: changed while it was read\n";
  runoptions o;
  o.uid = 65534;
  char folder[PATH_MAX];
  ASSERT_NE(realpath("open", folder), nullptr);
  o.hookpath = std::string(folder) + "/x.txt";
  o.hooknth = 1;
  o.hookfrom = 1 << 20;
  std::string seen;  // the output at the hold
  bool made = false;
  o.hook = [&] {
    seen = readfile("open/x.dnc");
    made = truncate("open/x.txt", 1000) == 0;
  };
  before(e, o);
  const runresult r = run({e.input, "5"}, o);
  if (r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_TRUE(r.hooked) << "the run never read its input past 1 MiB";
  ASSERT_TRUE(made) << std::strerror(errno);
  EXPECT_EQ(seen, "old output\n") << "the output was cut before the input was read through";
  check(e, r);
}

// Files whose size the kernel does not report as the bytes they hold are read as they
// come: a /proc file (size 0) and a sysfs one (size 4096, a few bytes), through a symlink.
class KernelFile : public Faults, public ::testing::WithParamInterface<const char*> {};

TEST_P(KernelFile, EncodedAsItComes) {
  const std::string text = readfile(GetParam());
  if (text.empty()) GTEST_SKIP() << "nothing to read in " << GetParam();
  ASSERT_EQ(symlink(GetParam(), "k.txt"), 0);
  expectation e;
  e.input = "k.txt";
  e.output = "k.dnc";
  e.folders = {"."};
  e.encodings = {encoding(text, 5)};
  before(e);
  check(e, run({"k.txt", "5"}));
}

INSTANTIATE_TEST_SUITE_P(Faults, KernelFile,
                         ::testing::Values("/proc/version", "/sys/devices/system/cpu/possible"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param[1] == 'p' ? "proc" : "sysfs");
                         });

// A FIFO that nobody writes yet: the run has said what it encodes and where before it waits
// in the open for a writer; the text then written is encoded, unchecked, as it comes.
TEST_F(Faults, FifoInputShowsItsMessagesBeforeItWaits) {
  ASSERT_EQ(mkfifo("f.txt", 0644), 0);
  expectation e;
  e.input = "f.txt";
  e.output = "f.dnc";
  e.folders = {"."};
  e.encodings = {encoding(kSmall, 5)};
  before(e);
  runtool::startedrun c = runtool::start(dir_, root_, {"f.txt", "5"});
  const pid_t pid = c.pid;
  const bool waits =
      runtool::waitsin(c, [pid](long nr, unsigned long long, unsigned long long path) {
        return nr == SYS_openat && runtool::readstring(pid, path) == "f.txt";
      });
  EXPECT_TRUE(waits) << "the run never waited in the open of the FIFO";
  EXPECT_EQ(readfile(c.outpath), "Encrypting f.txt\nOutput is f.dnc\n")
      << "the messages, before the wait";
  const int fd = open("f.txt", O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO: no reader
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd >= 0) {
    EXPECT_EQ(write(fd, kSmall, std::strlen(kSmall)), static_cast<ssize_t>(std::strlen(kSmall)));
    EXPECT_EQ(close(fd), 0);
  }
  check(e, runtool::finish(c));
}

}  // namespace
}  // namespace faults
