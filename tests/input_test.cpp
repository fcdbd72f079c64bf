// The input object on real files in a scratch folder, kernel files, pipes and a FIFO,
// without the binary.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "encoding/input/inputfile.h"
#include "tests/runtool.h"

// A result by its name, in a failure's message.
void PrintTo(inputresult r, std::ostream* os) {
  static const char* const kNames[] = {"kOk", "kCantOpen", "kCantRead", "kNotText", "kChanged"};
  *os << kNames[static_cast<int>(r)];
}

namespace {

// The driver's piece of a streamed input is larger; a small one makes many reads.
constexpr std::size_t kPiece = 4096;

// A clock that waits as told and counts its ticks, running then() at each. A read that waits
// again without the tick it owed runs then() all the same, so that a missed tick fails the
// test rather than hanging it.
class countingclock final : public inputclock {
 public:
  explicit countingclock(int wait, std::function<void()> then = nullptr)
      : wait_(wait), then_(std::move(then)) {}
  int waitms() const override {
    if (++asked_ > ticks + 1 && then_) then_();
    return wait_;
  }
  void tick() override {
    ++ticks;
    if (then_) then_();
  }
  int ticks = 0;

 private:
  int wait_;
  std::function<void()> then_;
  mutable int asked_ = 0;
};

using runtool::readfile;
using runtool::writefile;

// A text of size bytes with no NUL in it, lines of varying length.
std::string text(std::size_t size) {
  std::string t;
  for (int i = 0; t.size() < size; ++i) t += "line " + std::to_string(i * 7919 % 100003) + "\n";
  t.resize(size);
  return t;
}

// What a read of an input through every step gave: the result of the last step, and the
// bytes in the order the steps gave them.
struct readresult {
  inputresult result = inputresult::kOk;
  std::string bytes;
  bool outgrown = false;
};

// Reads path as the driver does: whole, then, when it outgrew the string, a piece at a time
// until its end.
readresult readthrough(const char* path) {
  std::FILE* fp = nullptr;
  inputfile in(fp);
  readresult r;
  r.result = in.open(path);
  if (r.result != inputresult::kOk) return r;
  rkstring held(0, 0);
  char chunk[kChunk + 1];
  r.result = in.readwhole(held, chunk);
  r.bytes.assign(held.buf, held.len);
  r.outgrown = in.outgrown();
  if (r.result != inputresult::kOk) return r;
  if (!in.outgrown()) {
    EXPECT_NE(fp, nullptr) << "held open for the output's same-file check";
    r.result = in.finish();
    EXPECT_EQ(fp, nullptr);
    return r;
  }
  r.bytes.append(chunk, in.pending());
  char piece[kPiece];
  countingclock clock(-1);
  std::size_t n = 1;
  while (n != 0 && (r.result = in.readpiece(piece, sizeof piece, clock, n)) == inputresult::kOk)
    r.bytes.append(piece, n);
  EXPECT_EQ(fp == nullptr, r.result == inputresult::kOk) << "closed only at its end";
  return r;
}

class Input : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/encode-input-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr) << std::strerror(errno);
    dir_ = dir;
  }
  void TearDown() override {
    if (DIR* d = opendir(dir_.c_str())) {
      while (const dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
          EXPECT_EQ(unlink(at(e->d_name).c_str()), 0) << e->d_name;
        }
      closedir(d);
    }
    EXPECT_EQ(rmdir(dir_.c_str()), 0) << std::strerror(errno);
  }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

struct sizecase {
  const char* name;
  std::size_t size;
  bool outgrown;
};

// The string holds 65,526 bytes at most; a longer text is streamed, and every byte of it comes
// out once, in order, whichever step reads it.
const sizecase kSizes[] = {
    {"empty", 0, false},
    {"one_byte", 1, false},
    {"one_chunk", kChunk, false},
    {"one_chunk_and_a_byte", kChunk + 1, false},
    {"the_largest_held_whole", 65526, false},
    {"one_byte_too_many", 65527, true},
    {"many_pieces", 300000, true},
};

TEST_F(Input, ReadsEveryByteOnceWholeOrStreamed) {
  for (const sizecase& c : kSizes) {
    {
      SCOPED_TRACE(c.name);
      const std::string want = text(c.size);
      ASSERT_TRUE(writefile(at("x.txt"), want));
      const readresult r = readthrough(at("x.txt").c_str());
      EXPECT_EQ(r.result, inputresult::kOk);
      EXPECT_EQ(r.outgrown, c.outgrown);
      EXPECT_EQ(r.bytes.size(), want.size());
      EXPECT_TRUE(r.bytes == want);
    }
  }
}

TEST_F(Input, HeldWholeIsClosedByFinishAndCounted) {
  const std::string want = text(5000);
  ASSERT_TRUE(writefile(at("x.txt"), want));
  std::FILE* fp = nullptr;
  inputfile in(fp);
  ASSERT_EQ(in.open(at("x.txt").c_str()), inputresult::kOk);
  EXPECT_NE(fp, nullptr);
  EXPECT_TRUE(S_ISREG(in.status().st_mode));
  EXPECT_EQ(in.status().st_size, 5000);
  rkstring held(0, 0);
  char chunk[kChunk + 1];
  ASSERT_EQ(in.readwhole(held, chunk), inputresult::kOk);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(in.fd(), fileno(fp));
  EXPECT_EQ(in.finish(), inputresult::kOk);
  EXPECT_EQ(fp, nullptr);
  EXPECT_EQ(in.fd(), -1);
  EXPECT_FALSE(in.outgrown());
  EXPECT_EQ(in.pending(), 0u);
  EXPECT_EQ(in.bytesread(), 5000u);
  ASSERT_EQ(held.len, 5000);
  EXPECT_EQ(held.buf[held.len], '\0');
  EXPECT_EQ(std::string(held.buf, held.len), want);
}

struct nulcase {
  const char* name;
  std::size_t size;
  std::size_t at;  // the first NUL byte's offset
};

// The offset of the first NUL, whichever step finds it: the held chunks, the chunk that
// outgrew the string, or a streamed piece.
const nulcase kNuls[] = {
    {"first_byte", 100, 0},
    {"last_byte", 100, 99},
    {"second_chunk", 10000, kChunk + 3},
    {"chunk_that_outgrew_the_string", 100000, 65530},
    {"streamed_piece", 300000, 200001},
    {"last_byte_streamed", 300000, 299999},
};

TEST_F(Input, NulByteAtItsOffset) {
  for (const nulcase& c : kNuls) {
    {
      SCOPED_TRACE(c.name);
      std::string bytes = text(c.size);
      bytes[c.at] = '\0';
      if (c.at + 1 < c.size) bytes[c.at + 1] = '\0';  // the first one counts
      ASSERT_TRUE(writefile(at("x.txt"), bytes));
      std::FILE* fp = nullptr;
      inputfile in(fp);
      ASSERT_EQ(in.open(at("x.txt").c_str()), inputresult::kOk);
      rkstring held(0, 0);
      char chunk[kChunk + 1];
      inputresult result = in.readwhole(held, chunk);
      char piece[kPiece];
      countingclock clock(-1);
      std::size_t n = 1;
      while (result == inputresult::kOk && n != 0)
        result = in.readpiece(piece, sizeof piece, clock, n);
      EXPECT_EQ(result, inputresult::kNotText);
      EXPECT_EQ(in.failure().nul, c.at);
    }
  }
}

struct filechange {
  const char* name;
  std::function<bool(const std::string& path, const std::string& text)> make;
  bool changed;
};

// The same bytes in another order: a rewrite that keeps the size.
std::string othertext(std::string t) {
  for (char& c : t) c = c == 'l' ? 'L' : c;
  return t;
}

const filechange kChanges[] = {
    {"none", [](const std::string&, const std::string&) { return true; }, false},
    {"truncated",
     [](const std::string& p, const std::string&) { return truncate(p.c_str(), 1000) == 0; }, true},
    {"rewritten_with_other_text_of_its_size",
     [](const std::string& p, const std::string& t) { return writefile(p, othertext(t)); }, true},
    {"appended_to",
     [](const std::string& p, const std::string&) {
       return bool(std::ofstream(p, std::ios::app) << "more\n");
     },
     true},
    {"replaced_by_rename",
     [](const std::string& p, const std::string& t) {
       return writefile(p + ".new", othertext(t)) && rename((p + ".new").c_str(), p.c_str()) == 0;
     },
     true},
    {"made_read_only",
     [](const std::string& p, const std::string&) { return chmod(p.c_str(), 0444) == 0; }, true},
    {"given_a_hard_link",
     [](const std::string& p, const std::string&) {
       return link(p.c_str(), (p + ".link").c_str()) == 0;
     },
     true},
};

// Each change made at one point of a read: after its open, or between two reads of a
// streamed input.
enum class changepoint { kAfterOpen, kBetweenReads };
const char* const kWhen[] = {"after its open", "between two reads"};

// Returns once the coarse clock, which stamps a file's times where the filesystem keeps no
// finer ones, has passed t: a change made after that moves the file's times. It holds no run;
// it makes a premise true, however fast the machine is.
void pastclock(const struct timespec& t) {
  struct timespec now;
  do clock_gettime(CLOCK_REALTIME_COARSE, &now);
  while (now.tv_sec < t.tv_sec || (now.tv_sec == t.tv_sec && now.tv_nsec <= t.tv_nsec));
}

TEST_F(Input, ChangeWhileReadIsSeen) {
  for (const changepoint when : {changepoint::kAfterOpen, changepoint::kBetweenReads}) {
    for (const std::size_t size : {std::size_t{5000}, std::size_t{300000}}) {
      if (when != changepoint::kAfterOpen && size < 65527) continue;  // read at once, to its end
      for (const filechange& c : kChanges) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes, " +
                     kWhen[static_cast<int>(when)]);
        const std::string path = at("x.txt");
        unlink(path.c_str());
        unlink((path + ".link").c_str());
        const std::string bytes = text(size);
        ASSERT_TRUE(writefile(path, bytes));
        std::FILE* fp = nullptr;
        inputfile in(fp);
        ASSERT_EQ(in.open(path.c_str()), inputresult::kOk);
        pastclock(in.status().st_ctim);
        if (when == changepoint::kAfterOpen) {
          ASSERT_TRUE(c.make(path, bytes)) << std::strerror(errno);
        }
        rkstring held(0, 0);
        char chunk[kChunk + 1];
        inputresult result = in.readwhole(held, chunk);
        char piece[kPiece];
        countingclock clock(-1);
        std::size_t n = 1;
        if (when == changepoint::kBetweenReads) {
          ASSERT_EQ(result, inputresult::kOk);
          ASSERT_EQ(in.readpiece(piece, sizeof piece, clock, n), inputresult::kOk);
          ASSERT_NE(n, 0u);
          ASSERT_TRUE(c.make(path, bytes)) << std::strerror(errno);
        }
        while (result == inputresult::kOk && in.outgrown() && n != 0)
          result = in.readpiece(piece, sizeof piece, clock, n);
        EXPECT_EQ(result, c.changed ? inputresult::kChanged : inputresult::kOk);
      }
    }
  }
}

// Files whose reported size is not what reading them gives: /proc's (0) and sysfs's (a page).
TEST_F(Input, KernelFilesAsTheyCome) {
  for (const char* path : {"/proc/version", "/sys/devices/system/cpu/possible"}) {
    SCOPED_TRACE(path);
    const std::string want = readfile(path);
    if (want.empty()) {
      std::printf("nothing to read in %s\n", path);
      continue;
    }
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    ASSERT_NE(static_cast<std::size_t>(st.st_size), want.size()) << "its size is the truth";
    const readresult r = readthrough(path);
    EXPECT_EQ(r.result, inputresult::kOk);
    EXPECT_EQ(r.bytes, want);
  }
}

// A pipe is read as it comes: through its name (as a shell's process substitution gives one),
// written by another thread, held whole or streamed.
TEST_F(Input, PipeAsItComes) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{300000}}) {
    SCOPED_TRACE(size);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const std::string want = text(size);
    std::thread writer([&] {
      EXPECT_TRUE(write(p[1], want.data(), want.size()) == static_cast<ssize_t>(want.size()));
      close(p[1]);
    });
    const readresult r = readthrough(("/proc/self/fd/" + std::to_string(p[0])).c_str());
    writer.join();
    close(p[0]);
    EXPECT_EQ(r.result, inputresult::kOk);
    EXPECT_EQ(r.outgrown, size > 65526);
    EXPECT_TRUE(r.bytes == want);
  }
}

// While a pipe keeps the read waiting, the clock ticks as often as its waits run out: once,
// here, where the first tick writes the text (the pipe is empty until then).
TEST_F(Input, WaitingPipeTicksTheClock) {
  ASSERT_EQ(mkfifo(at("f.txt").c_str(), 0644), 0);
  EXPECT_TRUE(inputfile::maywait(at("f.txt").c_str()));
  const int writer = open(at("f.txt").c_str(), O_RDWR | O_CLOEXEC);  // no wait in the open
  ASSERT_GE(writer, 0) << std::strerror(errno);
  std::FILE* fp = nullptr;
  inputfile in(fp);
  ASSERT_EQ(in.open(at("f.txt").c_str()), inputresult::kOk);
  EXPECT_TRUE(S_ISFIFO(in.status().st_mode));
  bool written = false;
  countingclock clock(0, [&] {
    if (!written) {
      EXPECT_EQ(write(writer, "late", 4), 4);
    }
    written = true;
  });
  char piece[kPiece];
  std::size_t n = 0;
  ASSERT_EQ(in.readpiece(piece, sizeof piece, clock, n), inputresult::kOk);
  EXPECT_EQ(clock.ticks, 1);
  EXPECT_EQ(std::string(piece, n), "late");
  EXPECT_EQ(in.bytesread(), 4u);
  ASSERT_EQ(close(writer), 0);
  ASSERT_EQ(in.readpiece(piece, sizeof piece, clock, n), inputresult::kOk);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(clock.ticks, 1) << "the end of the pipe is there at once";
  EXPECT_EQ(fp, nullptr);
}

TEST_F(Input, OpenMayWaitUnlessRegular) {
  ASSERT_TRUE(writefile(at("x.txt"), "text"));
  ASSERT_EQ(mkfifo(at("f.txt").c_str(), 0644), 0);
  EXPECT_FALSE(inputfile::maywait(at("x.txt").c_str()));
  EXPECT_TRUE(inputfile::maywait(at("f.txt").c_str()));
  EXPECT_TRUE(inputfile::maywait(dir_.c_str()));
  EXPECT_TRUE(inputfile::maywait(at("absent.txt").c_str()));
}

TEST_F(Input, OpenFailsWithItsReason) {
  std::FILE* fp = nullptr;
  inputfile in(fp);
  EXPECT_EQ(in.open(at("absent.txt").c_str()), inputresult::kCantOpen);
  EXPECT_EQ(in.failure().error, ENOENT);
  EXPECT_EQ(fp, nullptr);
}

// A read that really fails: a folder opens for reading, and its first read says EISDIR.
TEST_F(Input, ReadErrorWithItsReason) {
  std::FILE* fp = nullptr;
  inputfile in(fp);
  ASSERT_EQ(in.open(dir_.c_str()), inputresult::kOk);
  rkstring held(0, 0);
  char chunk[kChunk + 1];
  EXPECT_EQ(in.readwhole(held, chunk), inputresult::kCantRead);
  EXPECT_EQ(in.failure().error, EISDIR);
  EXPECT_EQ(held.len, 0);
  EXPECT_NE(fp, nullptr) << "open until closed";
  in.close();
  EXPECT_EQ(fp, nullptr);
  in.close();  // safe to repeat
  EXPECT_EQ(fp, nullptr);
}

}  // namespace
