// The road in place keeps its word where the world moves under it: an output moved, removed
// or replaced while the run waits for its lock takes no text; a disk that fills as the copy
// begins, where no space can be reserved, leaves the old output whole; a full temporary
// folder is named as the copy's. Each fault is made at one instant: the run held at the call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/machine.h"
#include "tests/output/inplacefolder.h"
#include "tests/runtool.h"

namespace {

using runtool::seencall;

class InPlaceFault : public inplacefolder {
 public:
  InPlaceFault() : inplacefolder("encode-inplacefault") {}

  // A 4 MiB ext4 image on path whose files map their blocks without extents: such a file
  // cannot reserve space (fallocate: EOPNOTSUPP). False with why.
  bool mountunreserving(const std::string& path, std::string& why) {
    why = mounts_.image("ext4", scratch_.root + "/ext4.img", "4M", path,
                        "-O ^extent,^64bit,^flex_bg -m 0");
    return why.empty();
  }

  // A bindfs view of a 1 MiB tmpfs at disk, on path. False with why.
  bool mountview(const std::string& disk, const std::string& path, std::string& why) {
    if (!mounttmpfs(disk, "size=1m", why)) return false;
    why = mounts_.bindfs(disk, path);
    return why.empty();
  }

  runtool::heldresult run(const runtool::holdpoint& hold) {
    return runtool::heldrun(scratch_.dir, scratch_.root, {"box/x.txt", "5"}, o_, hold);
  }
};

// Fills the filesystem of folder: a file there written until the disk refuses a byte. The
// file's path, or "" when it could not be made.
std::string fill(const std::string& folder) {
  const std::string path = folder + "/filler";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "";
  static const std::string kZeros(1 << 16, '\0');
  for (std::size_t step = kZeros.size(); step > 0; step /= 2)
    while (write(fd, kZeros.data(), step) == static_cast<ssize_t>(step)) {
    }
  fsync(fd);
  close(fd);
  return path;
}

bool tooutput(const seencall& c, const std::string& output) { return c.fd == output; }

// Kills a held run so that the held call never goes on: the run is waited for (not reaped)
// until it has ended, or found reaped already (ECHILD).
void killheld(pid_t pid) {
  siginfo_t info;
  EXPECT_EQ(kill(pid, SIGKILL), 0);
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// An output moved, removed or replaced while the run waits at the output's lock: the run
// ends with Can't Write and says so, writes nothing into the file it held (wherever that
// went), and leaves no copy. What stands at the output's name is what the change put there.
// The change is made in the output's folder, or beneath a view of it (act's folder).
struct outputchange {
  const char* name;
  std::function<void(InPlaceFault&, const std::string&)> act;
  const char* moved;  // where in the folder the old output went ("" when it is gone)
  bool replaced;      // the output's name holds the replacer's bytes (else it is gone)
};

void PrintTo(const outputchange& c, std::ostream* os) { *os << c.name; }

const std::string kReplacer = "another run's output\n";

const outputchange kChanges[] = {
    {"moved",
     [](InPlaceFault& t, const std::string& in) {
       EXPECT_EQ(rename(t.at(in + "/x.dnc").c_str(), t.at(in + "/x.dnc.old").c_str()), 0);
     },
     "x.dnc.old", false},
    {"removed",
     [](InPlaceFault& t, const std::string& in) {
       EXPECT_EQ(unlink(t.at(in + "/x.dnc").c_str()), 0);
     },
     "", false},
    {"replaced_by_rename",
     [](InPlaceFault& t, const std::string& in) {
       runtool::writefile(t.at(in + "/new"), kReplacer);
       EXPECT_EQ(rename(t.at(in + "/new").c_str(), t.at(in + "/x.dnc").c_str()), 0);
     },
     "", true},
};

class OutputChangedAtTheLock : public InPlaceFault,
                               public ::testing::WithParamInterface<outputchange> {
 public:
  // The change made in the output's folder, or beneath a bindfs view that the output is seen
  // through (in the view's disk: the view's kernel keeps the name's old answer meanwhile).
  void changeatthelock(bool view);
};

TEST_P(OutputChangedAtTheLock, TakesNoText) { changeatthelock(false); }

TEST_P(OutputChangedAtTheLock, BeneathAViewTakesNoText) { changeatthelock(true); }

void OutputChangedAtTheLock::changeatthelock(bool view) {
  const outputchange& c = GetParam();
  std::string why;
  if (view && !mountview(at("disk"), at("box"), why)) GTEST_SKIP() << why;
  runtool::writefile(at("box/x.txt"), smalltext());
  runtool::writefile(at("box/x.dnc"), kOldBytes);
  ASSERT_TRUE(lock()) << std::strerror(errno);
  const std::string output = at("box/x.dnc");
  runtool::holdpoint hold;
  hold.at = [&](const seencall& call) { return call.nr == SYS_flock && tooutput(call, output); };
  const std::string in = view ? "disk" : "box";
  hold.there = [&](pid_t) {
    if (view) {
      c.act(*this, in);
    } else {
      unlocked(at(in), [&] { c.act(*this, in); });
    }
  };
  const runtool::heldresult h = run(hold);
  if (h.r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_EQ(h.r.setup, "");
  ASSERT_TRUE(h.held) << "the run never asked for the output's lock: " << h.r.out << h.r.err;
  EXPECT_EQ(h.r.status, 1);
  EXPECT_EQ(h.r.out, "Encrypting box/x.txt\nOutput is box/x.dnc\nCan't Write box/x.dnc\n");
  EXPECT_EQ(h.r.err,
            "encode: box/x.dnc: moved or replaced while the run waited for it; nothing was "
            "written\n");
  if (c.moved[0] != '\0') {
    EXPECT_EQ(runtool::readfile(at(in + "/" + c.moved)), kOldBytes);
  }
  struct stat st;
  if (c.replaced) {
    EXPECT_EQ(runtool::readfile(at(in + "/x.dnc")), kReplacer);
  } else {
    EXPECT_NE(lstat(at(in + "/x.dnc").c_str(), &st), 0) << "something stands at the output's name";
  }
  EXPECT_EQ(runtool::entries(tmp_), (std::set<std::string>{".", ".."}));
}

INSTANTIATE_TEST_SUITE_P(InPlace, OutputChangedAtTheLock, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<outputchange>& info) {
                           return std::string(info.param.name);
                         });

// The same with the output's lock held by another program: the run blocks in its flock
// until the lock goes, and the output is moved before it does.
TEST_F(InPlaceFault, OutputMovedWhileAnotherProgramHoldsItsLock) {
  runtool::writefile(at("box/x.txt"), smalltext());
  runtool::writefile(at("box/x.dnc"), kOldBytes);
  ASSERT_TRUE(lock()) << std::strerror(errno);
  bool blocked = false;
  const runtool::runresult r = waitedforlock(
      at("box/x.dnc"),
      [&] {
        unlocked(at("box"), [&] {
          EXPECT_EQ(rename(at("box/x.dnc").c_str(), at("box/x.dnc.old").c_str()), 0);
        });
      },
      blocked);
  ASSERT_TRUE(blocked) << "the run never waited for the lock: " << r.out << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Encrypting box/x.txt\nOutput is box/x.dnc\nCan't Write box/x.dnc\n");
  EXPECT_EQ(r.err,
            "encode: box/x.dnc: moved or replaced while the run waited for it; nothing was "
            "written\n");
  EXPECT_EQ(runtool::readfile(at("box/x.dnc.old")), kOldBytes);
  EXPECT_EQ(runtool::entries(tmp_), (std::set<std::string>{".", ".."}));
}

// A disk that cannot reserve space fills at one instant of the copy over the old output. The
// invariant: status 0 with the whole new encoding at the output, or Can't Write with the old
// output whole, its size and blocks as they were; the same file either way.
struct diskfill {
  const char* name;
  bool view;  // through a bindfs view of a tmpfs; else an ext4 disk without extents
  // The call the disk fills at: the first write to the output, or its first write over the
  // old text (at offset 0).
  bool overold;
  const char* want;  // the line after the two first ones ("" for status 0)
  const char* err;
};

void PrintTo(const diskfill& f, std::ostream* os) { *os << f.name; }

const diskfill kFills[] = {
    {"ext4_at_the_first_write", false, false, "Can't Write box/x.dnc\n",
     "encode: box/x.dnc: write: No space left on device\n"},
    {"ext4_at_the_first_write_over_the_old_text", false, true, "", ""},
    {"view_at_the_first_write", true, false, "Can't Write box/x.dnc\n",
     "encode: box/x.dnc: write: No space left on device\n"},
    {"view_at_the_first_write_over_the_old_text", true, true, "", ""},
};

class DiskFullDuringTheCopy : public InPlaceFault,
                              public ::testing::WithParamInterface<diskfill> {};

TEST_P(DiskFullDuringTheCopy, OldOutputWhole) {
  const diskfill& f = GetParam();
  std::string why;
  const std::string disk = f.view ? at("disk") : at("box");
  if (!(f.view ? mountview(disk, at("box"), why) : mountunreserving(at("box"), why)))
    GTEST_SKIP() << why;
  const std::string text = smalltext();
  runtool::writefile(at("box/x.txt"), text);
  runtool::writefile(at("box/x.dnc"), kOldBytes);
  ASSERT_TRUE(lock()) << std::strerror(errno);
  struct stat before, after;
  ASSERT_EQ(stat(at("box/x.dnc").c_str(), &before), 0);
  const std::string output = at("box/x.dnc");
  std::string filler;
  runtool::holdpoint hold;
  hold.at = [&](const seencall& call) {
    return call.nr == SYS_pwrite64 && tooutput(call, output) && (!f.overold || call.args[3] == 0);
  };
  hold.there = [&](pid_t) { filler = fill(disk); };
  const runtool::heldresult h = run(hold);
  if (h.r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_EQ(h.r.setup, "");
  ASSERT_TRUE(h.held) << "the run never wrote over the output: " << h.r.out << h.r.err;
  ASSERT_NE(filler, "") << "the disk could not be filled";
  ASSERT_EQ(unlink(filler.c_str()), 0);
  EXPECT_EQ(h.r.out, std::string("Encrypting box/x.txt\nOutput is box/x.dnc\n") + f.want);
  EXPECT_EQ(h.r.err, f.err);
  const std::string now = runtool::readfile(output);
  ASSERT_EQ(stat(output.c_str(), &after), 0);
  if (f.want[0] == '\0') {
    EXPECT_EQ(h.r.status, 0);
    EXPECT_TRUE(now == runtool::encoding(text, 5)) << "not the new encoding: " << now.size();
  } else {
    EXPECT_EQ(h.r.status, 1);
    EXPECT_TRUE(now == kOldBytes) << "the old output is not whole: " << now.size() << " bytes";
    EXPECT_EQ(after.st_blocks, before.st_blocks) << "space left past its end";
  }
  EXPECT_EQ(after.st_ino, before.st_ino) << "not written in place";
  EXPECT_EQ(runtool::entries(tmp_), (std::set<std::string>{".", ".."}));
}

INSTANTIATE_TEST_SUITE_P(InPlace, DiskFullDuringTheCopy, ::testing::ValuesIn(kFills),
                         [](const ::testing::TestParamInfo<diskfill>& info) {
                           return std::string(info.param.name);
                         });

// An ending signal that comes while the growth is written, where no space can be reserved
// (the run held at the growth's sync), comes before the copy over the old text: it ends the
// run, and the old output is as it was, its size and blocks too.
class SignalDuringTheGrowth : public InPlaceFault, public ::testing::WithParamInterface<bool> {};

TEST_P(SignalDuringTheGrowth, EndsTheRunOldOutputWhole) {
  const bool view = GetParam();
  std::string why;
  if (!(view ? mountview(at("disk"), at("box"), why) : mountunreserving(at("box"), why)))
    GTEST_SKIP() << why;
  runtool::writefile(at("box/x.txt"), smalltext());
  runtool::writefile(at("box/x.dnc"), kOldBytes);
  ASSERT_TRUE(lock()) << std::strerror(errno);
  struct stat before, after;
  ASSERT_EQ(stat(at("box/x.dnc").c_str(), &before), 0);
  const std::string output = at("box/x.dnc");
  runtool::holdpoint hold;
  hold.at = [&](const seencall& call) {
    return call.nr == SYS_fdatasync && tooutput(call, output);
  };
  hold.there = [&](pid_t pid) { EXPECT_EQ(kill(pid, SIGTERM), 0); };
  const runtool::heldresult h = run(hold);
  if (h.r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_EQ(h.r.setup, "");
  ASSERT_TRUE(h.held) << "the run never synced the growth: " << h.r.out << h.r.err;
  EXPECT_EQ(h.r.signal, SIGTERM) << "status " << h.r.status << ": " << h.r.out << h.r.err;
  const std::string now = runtool::readfile(output);
  EXPECT_TRUE(now == kOldBytes) << "the old output is not as it was: " << now.size() << " bytes";
  ASSERT_EQ(stat(output.c_str(), &after), 0);
  EXPECT_EQ(after.st_blocks, before.st_blocks) << "space left past its end";
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(runtool::entries(tmp_), (std::set<std::string>{".", ".."}));
}

INSTANTIATE_TEST_SUITE_P(InPlace, SignalDuringTheGrowth, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "view" : "ext4");
                         });

// The copy that holds the new text fails, not the output: a full TMPDIR (the output's folder
// refusing the copy) is named as the copy's folder, with its call; the old output stays.
TEST_F(InPlaceFault, FullTemporaryFolderIsNamed) {
  std::string why;
  if (!mounttmpfs(tmp_, "size=16k,mode=0777", why)) GTEST_SKIP() << why;
  std::string text;
  while (text.size() < 60000) text += smalltext();
  runtool::writefile(at("box/x.txt"), text);
  runtool::writefile(at("box/x.dnc"), kOldBytes);
  ASSERT_TRUE(lock()) << std::strerror(errno);
  const runtool::runresult r = runtool::run(scratch_.dir, scratch_.root, {"box/x.txt", "5"}, o_);
  ASSERT_EQ(r.setup, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Encrypting box/x.txt\nOutput is box/x.dnc\nCan't Write box/x.dnc\n");
  EXPECT_EQ(r.err, "encode: box/x.dnc: the copy in " + tmp_ + ": write: No space left on device\n");
  EXPECT_EQ(runtool::readfile(at("box/x.dnc")), kOldBytes);
  EXPECT_EQ(runtool::entries(tmp_), (std::set<std::string>{".", ".."}));
}

// Where the temporary folder cannot make unnamed files, the copy is made under a hidden name
// there and loses it at once: a SIGKILL in between leaves the name, and the next run for
// the output removes it (its lock free), as beside the output.
TEST_F(InPlaceFault, CopyLeftInTheTemporaryFolderGoesWithTheNextRun) {
  runtool::writefile(at("box/x.txt"), smalltext());
  runtool::writefile(at("box/x.dnc"), kOldBytes);
  ASSERT_TRUE(lock()) << std::strerror(errno);
  o_.notmpfile = true;
  runtool::holdpoint hold;
  hold.at = [&](const seencall& c) {
    return c.nr == SYS_unlinkat && c.path[0].find(".x.dnc.encode-") != std::string::npos;
  };
  hold.there = killheld;
  const runtool::heldresult h = run(hold);
  if (h.r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_TRUE(h.held) << "the run never removed its copy's name: " << h.r.out << h.r.err;
  EXPECT_EQ(h.r.signal, SIGKILL);
  ASSERT_EQ(runtool::entries(tmp_).size(), 3u) << "the killed run left no name in TMPDIR";
  EXPECT_EQ(runtool::readfile(at("box/x.dnc")), kOldBytes);
  const runtool::heldresult again = run({});
  EXPECT_EQ(again.r.status, 0) << again.r.out << again.r.err;
  EXPECT_TRUE(runtool::readfile(at("box/x.dnc")) == runtool::encoding(smalltext(), 5));
  EXPECT_EQ(runtool::entries(tmp_), (std::set<std::string>{".", ".."}));
}

// A copy held under its hidden name is a live run's: another run for the same output, run
// to its end meanwhile, leaves it (the copy is locked while it has a name), and both end 0.
TEST_F(InPlaceFault, CopyUnderItsNameIsLeftByAnotherRunsSweep) {
  runtool::writefile(at("box/x.txt"), smalltext());
  runtool::writefile(at("box/x.dnc"), kOldBytes);
  ASSERT_TRUE(lock()) << std::strerror(errno);
  o_.notmpfile = true;
  const std::string second = scratch_.root + "/second";
  ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
  std::string copy;     // the held run's copy, by its name in TMPDIR
  bool stayed = false;  // it was still there when the second run had ended
  runtool::runresult r2;
  runtool::holdpoint hold;
  hold.at = [&](const seencall& c) {
    if (c.nr != SYS_unlinkat || c.path[0].find(".x.dnc.encode-") == std::string::npos) return false;
    copy = tmp_ + "/" + c.path[0].substr(c.path[0].rfind('/') + 1);
    return true;
  };
  hold.there = [&](pid_t) {
    r2 = runtool::run(scratch_.dir, second, {"box/x.txt", "2"}, o_);
    stayed = access(copy.c_str(), F_OK) == 0;
  };
  const runtool::heldresult h = run(hold);
  if (h.r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_TRUE(h.held) << "the run never removed its copy's name: " << h.r.out << h.r.err;
  EXPECT_EQ(r2.status, 0) << "the second run: " << r2.out << r2.err;
  EXPECT_TRUE(stayed) << "the second run removed the held run's copy " << copy;
  EXPECT_EQ(h.r.status, 0) << h.r.out << h.r.err;
  EXPECT_TRUE(runtool::readfile(at("box/x.dnc")) == runtool::encoding(smalltext(), 5));
  EXPECT_EQ(runtool::entries(tmp_), (std::set<std::string>{".", ".."}));
}

// The SIGKILL windows, each held at its edge: the run killed at the call that opens the
// next window, the output then as the window before it leaves it (inplace.h says which):
// the old output whole before the first byte written to it; the old text followed by the
// new text's tail once the growth is written (where nothing can be reserved); the new
// text's start over the old text during the copy; the whole new text from the cut on.
// base is the output as the copy over the old text finds it: the old text, and the growth
// where one was written.
enum class leaves { kOld, kGrown, kCut, kNewThenOld, kNew };

struct killwindow {
  const char* name;
  bool unreserving;  // an ext4 disk without extents (else the scratch folder's disk)
  int nr;            // the call the run is killed at, on the output
  long nth;          // its nth call (pwrite: at offset at, or the nth over the old text)
  long long at;      // for pwrite: the offset (-1: any)
  leaves left;
};

void PrintTo(const killwindow& w, std::ostream* os) { *os << w.name; }

const killwindow kWindows[] = {
    {"reserved_at_the_first_write", false, SYS_pwrite64, 1, 0, leaves::kOld},
    {"reserved_at_the_second_write", false, SYS_pwrite64, 2, -1, leaves::kCut},
    {"reserved_at_the_cut", false, SYS_ftruncate, 1, -1, leaves::kNewThenOld},
    {"reserved_at_the_sync", false, SYS_fsync, 1, -1, leaves::kNew},
    {"unreserving_at_the_growth", true, SYS_pwrite64, 1, -1, leaves::kOld},
    {"unreserving_at_the_growth_sync", true, SYS_fdatasync, 1, -1, leaves::kGrown},
    {"unreserving_at_the_first_write_over_the_old_text", true, SYS_pwrite64, 1, 0, leaves::kGrown},
    {"unreserving_at_the_cut", true, SYS_ftruncate, 1, -1, leaves::kNew},
};

class KilledInPlace : public InPlaceFault, public ::testing::WithParamInterface<killwindow> {};

TEST_P(KilledInPlace, LeavesWhatItsWindowSays) {
  const killwindow& w = GetParam();
  std::string why;
  if (w.unreserving && !mountunreserving(at("box"), why)) GTEST_SKIP() << why;
  // Reserved: an old output longer than the new text, which the copy writes a MiB a write;
  // unreserving: a short one, the new text past it the growth.
  const std::string text = runtool::streamedtext() + runtool::streamedtext();
  const std::string old = w.unreserving ? kOldBytes : std::string(3 << 20, 'o');
  const std::string encoded = runtool::encoding(text, 5);
  ASSERT_TRUE(runtool::writefile(scratch_.root + "/x.txt", text));
  ASSERT_EQ(symlink((scratch_.root + "/x.txt").c_str(), at("box/x.txt").c_str()), 0);
  runtool::writefile(at("box/x.dnc"), old);
  ASSERT_TRUE(lock()) << std::strerror(errno);
  const std::string output = at("box/x.dnc");
  long seen = 0;
  runtool::holdpoint hold;
  hold.at = [&](const seencall& c) {
    return c.nr == w.nr && tooutput(c, output) &&
           (w.at < 0 || c.args[3] == static_cast<unsigned long long>(w.at)) && ++seen == w.nth;
  };
  hold.there = killheld;
  const runtool::heldresult h = run(hold);
  if (h.r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_TRUE(h.held) << "the run never got to the call: " << h.r.out << h.r.err;
  EXPECT_EQ(h.r.signal, SIGKILL);
  ASSERT_GT(encoded.size(), std::size_t{1} << 20);
  const std::string base = old.size() >= encoded.size() ? old : old + encoded.substr(old.size());
  const std::size_t mib = std::size_t{1} << 20;
  std::string want;
  switch (w.left) {
    case leaves::kOld:
      want = old;
      break;
    case leaves::kGrown:
      want = base;
      break;
    case leaves::kCut:
      want = encoded.substr(0, mib) + base.substr(mib);
      break;
    case leaves::kNewThenOld:
      want = encoded + base.substr(encoded.size());
      break;
    case leaves::kNew:
      want = encoded;
      break;
  }
  const std::string now = runtool::readfile(output);
  EXPECT_TRUE(now == want) << "not what the window leaves: " << now.size() << " bytes, "
                           << want.size() << " wanted";
}

INSTANTIATE_TEST_SUITE_P(InPlace, KilledInPlace, ::testing::ValuesIn(kWindows),
                         [](const ::testing::TestParamInfo<killwindow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
