// The pending output's steps in and out of order: what each step gives, what a step out of
// its order is refused with, and what the output and its folder hold afterwards.
#include "encoding/output/pendingoutput.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/runtool.h"

namespace {

using runtool::readfile;
using runtool::writefile;

// The road trait (road.h): a type with every step, not copied, is a road; one that lacks a
// step, takes a step's parameters otherwise, or can be copied is not.
struct roadsteps {
  outputresult open(outputtarget&, bool (*)(), std::uint64_t) { return outputresult::kOk; }
  outputresult write(const char*, std::size_t) { return outputresult::kOk; }
  outputresult commit() { return outputresult::kOk; }
  void abandon() {}
  const outputfailure& failure() const { return failure_; }
  outputfailure failure_;
};
struct fullroad : roadsteps {
  fullroad() = default;
  fullroad(const fullroad&) = delete;
  fullroad& operator=(const fullroad&) = delete;
};
struct nocommit : fullroad {
  void commit() = delete;
};
struct targetedwrite : fullroad {
  outputresult write(const char*, std::size_t, outputtarget&) { return outputresult::kOk; }
};
static_assert(isroad<fullroad>::value, "every step: a road");
static_assert(!isroad<nocommit>::value, "no commit: not a road");
static_assert(!isroad<targetedwrite>::value, "a write that takes the target: not a road");
static_assert(!isroad<roadsteps>::value, "copied: not a road");
static_assert(!isroad<int>::value, "not a road");

bool yes() { return true; }
bool no() { return false; }

// One step: open x.dnc, write "text\n", commit, abandon; what it must give, and for a
// failure the call it names (none for a refusal of ready()) and its errno.
struct outputstep {
  char op;  // 'o' open, 'w' write, 'c' commit, 'a' abandon
  outputresult want = outputresult::kOk;
  const char* call = nullptr;
  int error = 0;
};

struct sequence {
  const char* id;    // for the test's name
  const char* name;  // for a failure's message
  std::vector<outputstep> steps;
  bool committed;     // the output holds the text at the end; else it is as it was
  bool ready = true;  // what ready() says
};

const sequence kCases[] = {
    {"steps", "open, write twice, commit", {{'o'}, {'w'}, {'w'}, {'c'}}, true},
    {"empty", "open, commit: an empty text", {{'o'}, {'c'}}, true},
    {"write_after_commit",
     "a write after the commit is refused",
     {{'o'}, {'w'}, {'c'}, {'w', outputresult::kCantWrite, "write", EBADF}},
     true},
    {"commit_twice",
     "a second commit is refused",
     {{'o'}, {'w'}, {'c'}, {'c', outputresult::kCantWrite, "fsync", EBADF}},
     true},
    {"abandon_twice", "abandoned twice before the commit", {{'o'}, {'w'}, {'a'}, {'a'}}, false},
    {"abandon_after_commit",
     "abandoned twice after the commit: the output stays",
     {{'o'}, {'w'}, {'c'}, {'a'}, {'a'}},
     true},
    {"open_twice",
     "a second open is refused, and the first is abandoned",
     {{'o'},
      {'o', outputresult::kCantOpen, "open", EBADF},
      {'w', outputresult::kCantWrite, "write", EBADF}},
     false},
    {"open_after_abandon",
     "an abandoned output is not opened again",
     {{'o'}, {'a'}, {'o', outputresult::kCantOpen, "open", EBADF}},
     false},
    {"write_after_abandon",
     "a write after abandon is refused",
     {{'o'}, {'a'}, {'w', outputresult::kCantWrite, "write", EBADF}},
     false},
    {"commit_after_abandon",
     "a commit after abandon is refused",
     {{'o'}, {'w'}, {'a'}, {'c', outputresult::kCantWrite, "fsync", EBADF}},
     false},
    {"write_before_open",
     "a write before the open is refused",
     {{'w', outputresult::kCantWrite, "write", EBADF}},
     false},
    {"commit_before_open",
     "a commit before the open is refused",
     {{'c', outputresult::kCantWrite, "fsync", EBADF}},
     false},
    {"not_ready",
     "ready() says no: held, nothing committed",
     {{'o'}, {'w'}, {'c', outputresult::kHeld}},
     false,
     false},
};

void PrintTo(const sequence& c, std::ostream* os) { *os << c.name; }

// The names in the current folder.
std::set<std::string> entries() { return runtool::entries("."); }

// Each case over no old output, and over an old one.
class PendingOutput : public ::testing::TestWithParam<std::tuple<sequence, bool>> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.make("encode-pending"));
    ASSERT_EQ(chdir(scratch_.dir.c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir("/"), 0);
    EXPECT_TRUE(scratch_.remove());
  }
  runtool::scratchfolder scratch_;
};

TEST_P(PendingOutput, StepsInAndOutOfOrder) {
  const sequence& c = std::get<0>(GetParam());
  const bool old = std::get<1>(GetParam());
  writefile("x.txt", "the input\n");
  if (old) writefile("x.dnc", "old output\n");
  const std::set<std::string> listed = entries();
  struct stat input;
  ASSERT_EQ(stat("x.txt", &input), 0);
  {
    pendingoutput p;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const outputstep& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + s.op);
      outputresult r = outputresult::kOk;
      switch (s.op) {
        case 'o':
          r = p.open("x.dnc", input, -1, c.ready ? yes : no);
          break;
        case 'w':
          r = p.write("text\n", 5);
          break;
        case 'c':
          r = p.commit();
          break;
        case 'a':
          p.abandon();
          break;
      }
      EXPECT_EQ(r, s.want);
      if (s.want != outputresult::kOk) {
        EXPECT_EQ(p.failure().call() == nullptr, s.call == nullptr);
        // A refusal of ready() names no call and no error number.
        if (p.failure().call() != nullptr && s.call != nullptr) {
          EXPECT_STREQ(p.failure().call(), s.call);
        }
        EXPECT_EQ(p.failure().error(), s.error) << std::strerror(p.failure().error());
      }
    }
    EXPECT_EQ(p.leftover(), nullptr);
  }  // the destructor abandons: what was committed stays, nothing else does
  const std::size_t writes = [&c] {
    std::size_t n = 0;
    for (const outputstep& s : c.steps) n += s.op == 'w' && s.want == outputresult::kOk;
    return n;
  }();
  std::string text;
  for (std::size_t i = 0; i < writes; ++i) text += "text\n";
  if (c.committed) {
    EXPECT_EQ(readfile("x.dnc"), text);
  } else if (old) {
    EXPECT_EQ(readfile("x.dnc"), "old output\n");
  } else {
    EXPECT_NE(access("x.dnc", F_OK), 0) << "an output that was never committed";
  }
  std::set<std::string> now = entries();
  now.insert("x.dnc");
  std::set<std::string> want = listed;
  want.insert("x.dnc");
  EXPECT_EQ(now, want) << "a file left in the folder";
}

INSTANTIATE_TEST_SUITE_P(PendingOutput, PendingOutput,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<sequence, bool>>& info) {
                           return std::string(std::get<0>(info.param).id) +
                                  (std::get<1>(info.param) ? "_over_old" : "");
                         });

}  // namespace
