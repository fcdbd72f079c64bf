// Runs ended from outside: two at once on one output, SIGKILL, SIGINT and SIGTERM at random
// instants, SIGKILL on each filesystem, and a power loss seen in a frozen image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>

#include "tests/faults/faults.h"
#include "tests/runtool.h"

namespace faults {
namespace {

using runtool::readfile;
using runtool::writefile;

// Two runs at once with different keys, on the same output: each commits a whole encoding.
TEST_F(Faults, ConcurrentRunsNeverMix) {
  expectation e = plain(largest(), 1);
  e.encodings.push_back(encoding(largest(), 2));
  e.want = "ok";
  const std::string scratch[] = {root_ + "/a", root_ + "/b"};
  for (const std::string& s : scratch) ASSERT_EQ(mkdir(s.c_str(), 0755), 0);
  for (int i = 0; i < 200; ++i) {
    writefile("x.dnc", "old output\n");
    before(e);
    runresult r[2];
    pid_t helper = fork();
    if (helper == 0) {
      const runresult mine = runtool::run(dir_, scratch[1], {"x.txt", "2"});
      std::ofstream(scratch[1] + "/setup") << mine.setup;
      _exit(mine.status == 0 ? 0 : 1);
    }
    r[0] = runtool::run(dir_, scratch[0], {"x.txt", "1"});
    int status = 0;
    ASSERT_EQ(waitpid(helper, &status, 0), helper);
    r[1].status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r[1].out = readfile(scratch[1] + "/stdout");
    r[1].err = readfile(scratch[1] + "/stderr");
    r[1].setup = readfile(scratch[1] + "/setup");
    for (const runresult& one : r) check(e, one);
    if (HasFailure()) break;
  }
}

// SIGKILL, SIGINT and SIGTERM at random instants across a run on the largest file held
// whole, and across a streamed one.
class InterruptedRuns : public Faults, public ::testing::WithParamInterface<int> {};

TEST_P(InterruptedRuns, OutputWholeOrUntouched) {
  expectation e = plain(sample(GetParam()));
  e.want = "";
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) run({"x.txt", "5"});
  const long span = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count() *
                    3 / 10;  // 1.5 runs
  std::mt19937 rng(12345);
  for (int sig : {SIGKILL, SIGINT, SIGTERM}) {
    std::map<std::string, int> tally;
    for (int i = 0; i < 300 && !HasFailure(); ++i) {
      writefile("x.dnc", "old output\n");
      for (const std::string& name : entries(dir_))
        if (name.size() > 2 && name[0] == '.') unlink(name.c_str());  // a killed run's
      before(e);
      runoptions o;
      o.signal = sig;
      o.delay = static_cast<unsigned>(rng() % static_cast<unsigned long>(span + 1));
      const runresult r = run({"x.txt", "5"}, o);
      std::string outcome = check(e, r, sig);
      if (r.signal != 0) outcome += snapshot("x.dnc") == state_ ? ", old output" : ", new output";
      for (const std::string& name : entries(dir_))
        if (name.size() > 2 && name[0] == '.') outcome += ", temporary file left";
      ++tally[outcome];
    }
    printtally(strsignal(sig), tally);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, InterruptedRuns, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 1 ? "largest" : "streamed");
                         });

// Mounts a filesystem of kind fs ("tmpfs", or a loop-mounted image: "ext4", "xfs", "btrfs")
// on the folder mnt, in a mount namespace of the test's own; "scratch" mounts nothing and
// works in the scratch folder itself. Returns the folder the runs work in, or "" with the
// reason in f.impossible.
std::string mountfs(Faults& f, const std::string& fs, const char* size) {
  if (fs == "scratch") return ".";
  const std::string why = fs == "tmpfs"
                              ? f.mounts_.tmpfs("mnt", std::string("size=") + size)
                              : f.mounts_.image(fs, f.root_ + "/" + fs + ".img", size, "mnt");
  if (why.empty()) return "mnt";
  f.impossible(why);
  return "";
}

// SIGKILL at random instants across runs over an old output, on one filesystem: what is
// left beside the target is counted, and each leftover must hold the whole new encoding.
struct killsweep {
  const char* fs;
  std::size_t size;  // the input's bytes
  int kills;
};

void PrintTo(const killsweep& k, std::ostream* os) { *os << k.fs << " " << k.size; }

class KilledRuns : public Faults, public ::testing::WithParamInterface<killsweep> {};

TEST_P(KilledRuns, LeaveNothingButAWholeEncoding) {
  const killsweep& p = GetParam();
  // (An XFS image must be larger than 300 MB.)
  const std::string folder = mountfs(*this, p.fs, p.size > (std::size_t{1} << 20) ? "1g" : "512m");
  if (folder.empty()) {
    if (HasFailure()) return;
    GTEST_SKIP() << impossible_;
  }
  const std::string text = p.size < 100 ? std::string(kSmall) : longtext(p.size);
  expectation e = plain(text);
  if (folder != ".") {
    e.input = folder + "/x.txt";
    e.output = folder + "/x.dnc";
    e.folders = {folder};
    writefile(e.input, text);
  }
  e.want = "";
  // What a run left beside the target, removed: "" for nothing.
  const auto removehidden = [&] {
    std::string left;
    for (const std::string& name : entries(folder)) {
      const std::string path = folder + "/" + name;
      if (name.size() <= 2 || name[0] != '.') continue;
      left += readfile(path) == e.encodings[0] ? ", a whole encoding left beside it"
                                               : ", a part of one left beside it";
      EXPECT_EQ(unlink(path.c_str()), 0) << path;
    }
    return left;
  };
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) run({e.input, "5"});
  const long span = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count() /
                    2;  // 1.5 runs
  std::mt19937 rng(20);
  std::map<std::string, int> tally;
  for (int i = 0; i < p.kills; ++i) {  // on to the end, for the whole tally
    writefile(e.output, "old output\n");
    before(e);
    runoptions o;
    o.signal = SIGKILL;
    o.delay = static_cast<unsigned>(rng() % static_cast<unsigned long>(span + 1));
    const runresult r = run({e.input, "5"}, o);
    std::string outcome = check(e, r, SIGKILL);
    if (r.signal != 0) outcome += snapshot(e.output) == state_ ? ", old output" : ", new output";
    ++tally[outcome + removehidden()];
  }
  printtally(
      (std::string(p.fs) + ", SIGKILL across runs of " + std::to_string(p.size) + " bytes").c_str(),
      tally);
}

// The filesystem and the input's size: "btrfs_15B", "btrfs_64MiB".
std::string killsname(const ::testing::TestParamInfo<killsweep>& info) {
  const std::size_t size = info.param.size;
  return std::string(info.param.fs) + "_" +
         (size >= (1u << 20) ? std::to_string(size >> 20) + "MiB" : std::to_string(size) + "B");
}

INSTANTIATE_TEST_SUITE_P(Faults, KilledRuns,
                         ::testing::Values(killsweep{"scratch", 15, 50},
                                           killsweep{"scratch", 300000, 50},
                                           killsweep{"tmpfs", 15, 50},
                                           killsweep{"tmpfs", 300000, 50}, killsweep{"xfs", 15, 50},
                                           killsweep{"xfs", 300000, 50}, killsweep{"btrfs", 15, 50},
                                           killsweep{"btrfs", 300000, 50}),
                         killsname);
// Long (ctest -C long). The window a SIGKILL can leave a whole encoding in, between the
// link and the rename, is a larger share of a small run: 500 kills of 15 bytes found it 3
// times on btrfs and once on XFS in 1 to 7 s, 500 kills of 64 MiB never, in 184 to 444 s
// (0.4 to 0.9 s a kill). So many small runs, and enough large ones to kill each stage of
// a stream.
INSTANTIATE_TEST_SUITE_P(
    Long, KilledRuns,
    ::testing::Values(killsweep{"scratch", 15, 2000}, killsweep{"scratch", 64 << 20, 100},
                      killsweep{"tmpfs", 15, 2000}, killsweep{"tmpfs", 64 << 20, 100},
                      killsweep{"xfs", 15, 2000}, killsweep{"xfs", 64 << 20, 100},
                      killsweep{"btrfs", 15, 2000}, killsweep{"btrfs", 64 << 20, 100}),
    killsname);

// What a power loss mid-run leaves: a loop-mounted ext4 image frozen while a streamed run
// writes over an old output, and a copy of it taken then and mounted, shows the old output
// whole and nothing added to its folder.
TEST_F(Faults, FrozenImageShowsTheOldOutputWhole) {
  const std::string folder = mountfs(*this, "ext4", "256m");
  if (folder.empty()) {
    if (HasFailure()) return;
    GTEST_SKIP() << impossible_;
  }
  const std::string fsfreeze = machine::program("fsfreeze");
  if (fsfreeze.empty()) GTEST_SKIP() << "no fsfreeze here (not on PATH, nor in /usr/sbin or /sbin)";
  writefile("mnt/x.txt", longtext(std::size_t{32} << 20));
  writefile("mnt/x.dnc", "old output\n");
  const std::set<std::string> listed = entries("mnt");
  // Held by the supervisor in its first read past 8 MiB, the new text partly written: the
  // image is frozen, copied and thawed there.
  char mounted[PATH_MAX];
  ASSERT_NE(realpath("mnt", mounted), nullptr);
  runoptions o;
  o.hookpath = std::string(mounted) + "/x.txt";
  o.hooknth = 1;
  o.hookfrom = 8 << 20;
  const std::string copy = root_ + "/copy.img";
  bool frozen = false, copied = false, thawed = false;
  o.hook = [&] {
    frozen = std::system((fsfreeze + " -f mnt").c_str()) == 0;
    copied =
        frozen &&
        std::system(("cp --sparse=always '" + root_ + "/ext4.img' '" + copy + "'").c_str()) == 0;
    thawed = !frozen || std::system((fsfreeze + " -u mnt").c_str()) == 0;
  };
  const runresult r = run({"mnt/x.txt", "5"}, o);
  if (r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_TRUE(r.hooked) << "the run never read its input past 8 MiB";
  ASSERT_TRUE(frozen && copied && thawed) << "fsfreeze or the copy of the image failed";
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(
      mounts_.command("mount -o loop '" + copy + "' mnt2", "mnt2", "mount of the copy failed"), "");
  EXPECT_EQ(readfile("mnt2/x.dnc"), "old output\n");
  for (const std::string& name : entries("mnt2"))
    if (listed.count(name) == 0) ADD_FAILURE() << "in the image of the frozen run: " << name;
}

}  // namespace
}  // namespace faults
