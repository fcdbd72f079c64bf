// The road in place holds the output's name against the file it writes: after the lock, and
// again after the sync, where the text is read back. An output moved, removed, replaced, cut
// or appended to by another program at any step ends with status 0 and the whole new text at
// the name, or with Can't Write and words that say where the text went. A link's own path is
// held as well as its final target. Each change is made at one instant: the run held at the
// call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tests/machine.h"
#include "tests/output/inplacefolder.h"
#include "tests/runtool.h"

namespace {

using runtool::seencall;

const std::string kReplacer = "another program's file\n";

class InPlaceName : public inplacefolder {
 public:
  InPlaceName() : inplacefolder("encode-inplacename") {}

  // The scene with the output box/x.dnc a link to far/x.dnc, in a folder that refuses new
  // files (the run's user's, locked); box/ takes the test's changes.
  bool linkscene() {
    const uid_t user = o_.uid != 0 ? o_.uid : geteuid();
    return mkdir(at("far").c_str(), 0755) == 0 && runtool::writefile(at("far/x.dnc"), kOldBytes) &&
           symlink("../far/x.dnc", at("box/x.dnc").c_str()) == 0 &&
           chown(at("far/x.dnc").c_str(), user, user) == 0 &&
           chown(at("far").c_str(), user, user) == 0 && chmod(at("far").c_str(), 0555) == 0;
  }
};

// The calls a change is made at, each on the output's descriptor.
bool atlock(const seencall& c) { return c.nr == SYS_flock; }
bool atreserve(const seencall& c) { return c.nr == SYS_fallocate; }
bool atwrite(const seencall& c) { return c.nr == SYS_pwrite64; }
bool atcut(const seencall& c) { return c.nr == SYS_ftruncate; }
bool atsync(const seencall& c) { return c.nr == SYS_fsync; }

// What a change leaves at the output's name, and what the run must say.
enum class after {
  kNew,       // status 0, the whole new encoding at the name
  kReplacer,  // Can't Write, the replacer at the name
  kNothing,   // Can't Write, nothing at the name
  kChanged,   // Can't Write, the name still leads to the file written, whose bytes another
              // program changed
};

// One change to the output, made where the run is held (at the call `at` picks, on the
// file written), and how the run ends: its reason on standard error ("" for status 0; $OLD
// stands for the path the file written was moved to) and what stands at the name after.
struct namechange {
  const char* name;
  bool link;  // the output is the link box/x.dnc -> ../far/x.dnc (else the file box/x.dnc)
  std::function<bool(const seencall&)> at;
  std::function<void(InPlaceName&)> act;
  const char* err;
  after left;
  const char* moved = "";  // where the file written went (relative to the scratch folder)
};

void PrintTo(const namechange& c, std::ostream* os) { *os << c.name; }

const char kWaited[] = "moved or replaced while the run waited for it; nothing was written";
const char kWritten[] =
    "moved or replaced while it was written; the new text went to the file it was, now ";
const char kRemoved[] =
    "moved or replaced while it was written; the new text went to the file it was, now removed";
const char kChanged[] =
    "changed by another program while it was written; it holds neither text "
    "whole";

// In box/: the output moved to x.dnc.old and, with replace, a file put at its name.
std::function<void(InPlaceName&)> moveaway(bool replace) {
  return [replace](InPlaceName& t) {
    t.unlocked(t.at("box"), [&] {
      EXPECT_EQ(rename(t.at("box/x.dnc").c_str(), t.at("box/x.dnc.old").c_str()), 0);
      if (replace) {
        EXPECT_TRUE(runtool::writefile(t.at("box/x.dnc"), kReplacer));
      }
    });
  };
}

void removeit(InPlaceName& t) {
  t.unlocked(t.at("box"), [&] { EXPECT_EQ(unlink(t.at("box/x.dnc").c_str()), 0); });
}

// The file written cut to length (truncate -s), or appended to.
std::function<void(InPlaceName&)> cut(off_t length) {
  return [length](InPlaceName& t) { EXPECT_EQ(truncate(t.at("box/x.dnc").c_str(), length), 0); };
}

void append(InPlaceName& t) {
  const int fd = open(t.at("box/x.dnc").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  EXPECT_TRUE(fd >= 0 && write(fd, "appended\n", 9) == 9 && close(fd) == 0);
}

// The link box/x.dnc replaced by a regular file, or retargeted to another file.
void linkreplaced(InPlaceName& t) {
  EXPECT_TRUE(runtool::writefile(t.at("box/new"), kReplacer));
  EXPECT_EQ(rename(t.at("box/new").c_str(), t.at("box/x.dnc").c_str()), 0);
}

void linkretargeted(InPlaceName& t) {
  EXPECT_TRUE(runtool::writefile(t.at("box/other"), kReplacer));
  EXPECT_EQ(symlink("other", t.at("box/new").c_str()), 0);
  EXPECT_EQ(rename(t.at("box/new").c_str(), t.at("box/x.dnc").c_str()), 0);
}

// The link replaced by a hard link of its own target: the name still leads to the file.
void hardlinked(InPlaceName& t) {
  t.unlocked(t.at("far"), [&] {
    EXPECT_EQ(link(t.at("far/x.dnc").c_str(), t.at("far/x.hard").c_str()), 0);
    EXPECT_EQ(rename(t.at("far/x.hard").c_str(), t.at("box/x.dnc").c_str()), 0)
        << std::strerror(errno);
  });
}

const namechange kChanges[] = {
    {"link_replaced_at_the_lock", true, atlock, linkreplaced, kWaited, after::kReplacer},
    {"link_retargeted_at_the_lock", true, atlock, linkretargeted, kWaited, after::kReplacer},
    {"link_replaced_at_the_sync", true, atsync, linkreplaced, kWritten, after::kReplacer,
     "far/x.dnc"},
    {"link_retargeted_at_the_first_write", true, atwrite, linkretargeted, kWritten,
     after::kReplacer, "far/x.dnc"},
    {"link_made_a_hard_link_at_the_lock", true, atlock, hardlinked, "", after::kNew},
    {"link_made_a_hard_link_at_the_sync", true, atsync, hardlinked, "", after::kNew},
    {"replaced_at_the_reservation", false, atreserve, moveaway(true), kWritten, after::kReplacer,
     "box/x.dnc.old"},
    {"replaced_at_the_first_write", false, atwrite, moveaway(true), kWritten, after::kReplacer,
     "box/x.dnc.old"},
    {"replaced_at_the_cut", false, atcut, moveaway(true), kWritten, after::kReplacer,
     "box/x.dnc.old"},
    {"replaced_at_the_sync", false, atsync, moveaway(true), kWritten, after::kReplacer,
     "box/x.dnc.old"},
    {"moved_at_the_sync", false, atsync, moveaway(false), kWritten, after::kNothing,
     "box/x.dnc.old"},
    {"removed_at_the_sync", false, atsync, removeit, kRemoved, after::kNothing},
    {"cut_at_the_lock", false, atlock, cut(0), "", after::kNew},
    {"cut_at_the_reservation", false, atreserve, cut(0), "", after::kNew},
    {"cut_at_the_first_write", false, atwrite, cut(0), "", after::kNew},
    {"cut_at_the_cut", false, atcut, cut(0), kChanged, after::kChanged},
    {"cut_at_the_sync", false, atsync, cut(0), kChanged, after::kChanged},
    {"cut_short_at_the_sync", false, atsync, cut(100), kChanged, after::kChanged},
    {"appended_to_at_the_lock", false, atlock, append, "", after::kNew},
    {"appended_to_at_the_first_write", false, atwrite, append, "", after::kNew},
    {"appended_to_at_the_sync", false, atsync, append, kChanged, after::kChanged},
};

class NameChanged : public InPlaceName, public ::testing::WithParamInterface<namechange> {};

// The invariant: status 0 and the whole new encoding at the output's name; or Can't Write,
// with the reason that says where the text went, and the name holding what the change put
// there (the file written is never taken for the output then).
TEST_P(NameChanged, StatusSaysWhatTheNameHolds) {
  const namechange& c = GetParam();
  const std::string text = smalltext();
  ASSERT_TRUE(runtool::writefile(at("box/x.txt"), text));
  if (c.link) {
    ASSERT_TRUE(linkscene()) << std::strerror(errno);
  } else {
    ASSERT_TRUE(runtool::writefile(at("box/x.dnc"), kOldBytes));
    ASSERT_TRUE(lock()) << std::strerror(errno);
  }
  const std::string written = at(c.link ? "far/x.dnc" : "box/x.dnc");
  runtool::holdpoint hold;
  hold.at = [&](const seencall& call) { return call.fd == written && c.at(call); };
  hold.there = [&](pid_t) { c.act(*this); };
  const runtool::heldresult h =
      runtool::heldrun(scratch_.dir, scratch_.root, {"box/x.txt", "5"}, o_, hold);
  if (h.r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_EQ(h.r.setup, "");
  ASSERT_TRUE(h.held) << "the run never got to the call: " << h.r.out << h.r.err;
  const std::string progress = "Encrypting box/x.txt\nOutput is box/x.dnc\n";
  const std::string named = runtool::readfile(at("box/x.dnc"));
  if (c.left == after::kNew) {
    EXPECT_EQ(h.r.status, 0) << h.r.err;
    EXPECT_EQ(h.r.out, progress);
    EXPECT_EQ(h.r.err, "");
    EXPECT_TRUE(named == runtool::encoding(text, 5)) << "not the new encoding: " << named.size();
  } else {
    std::string err = c.err;
    if (err == kWritten) err += scratch_.dir + "/" + c.moved;
    EXPECT_EQ(h.r.status, 1);
    EXPECT_EQ(h.r.out, progress + "Can't Write box/x.dnc\n");
    EXPECT_EQ(h.r.err, "encode: box/x.dnc: " + err + "\n");
    struct stat st;
    if (c.left == after::kReplacer) {
      EXPECT_EQ(named, kReplacer);
    } else if (c.left == after::kNothing) {
      EXPECT_NE(lstat(at("box/x.dnc").c_str(), &st), 0) << "something stands at the name";
    } else {
      EXPECT_TRUE(runtool::samefile(at("box/x.dnc"), written)) << "not the file written";
    }
  }
  if (c.err == std::string(kWaited)) {
    EXPECT_EQ(runtool::readfile(written), kOldBytes) << "written into the file it held";
  }
  EXPECT_EQ(runtool::entries(tmp_), (std::set<std::string>{".", ".."}));
}

INSTANTIATE_TEST_SUITE_P(InPlace, NameChanged, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<namechange>& info) {
                           return std::string(info.param.name);
                         });

// A link to the output, replaced by a regular file while the run waits for the lock that
// another program holds: the run writes nothing into the link's old target and says so.
TEST_F(InPlaceName, LinkReplacedWhileAnotherProgramHoldsTheLock) {
  ASSERT_TRUE(runtool::writefile(at("box/x.txt"), smalltext()));
  ASSERT_TRUE(linkscene()) << std::strerror(errno);
  bool blocked = false;
  const runtool::runresult r = waitedforlock(
      at("far/x.dnc"), [&] { linkreplaced(*this); }, blocked);
  ASSERT_TRUE(blocked) << "the run never waited for the lock: " << r.out << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Encrypting box/x.txt\nOutput is box/x.dnc\nCan't Write box/x.dnc\n");
  EXPECT_EQ(r.err, std::string("encode: box/x.dnc: ") + kWaited + "\n");
  EXPECT_EQ(runtool::readfile(at("far/x.dnc")), kOldBytes);
  EXPECT_EQ(runtool::readfile(at("box/x.dnc")), kReplacer);
}

// A folder made unsearchable while the run waits for the lock is a failure to look at the
// name, said as such: nothing is written, the output not called moved.
TEST_F(InPlaceName, UnsearchableFolderIsNotCalledMoved) {
  ASSERT_TRUE(runtool::writefile(at("box/x.txt"), smalltext()));
  ASSERT_TRUE(runtool::writefile(at("box/x.dnc"), kOldBytes));
  ASSERT_TRUE(lock()) << std::strerror(errno);
  const std::string output = at("box/x.dnc");
  runtool::holdpoint hold;
  hold.at = [&](const seencall& call) { return call.fd == output && atlock(call); };
  hold.there = [&](pid_t) { EXPECT_EQ(chmod(at("box").c_str(), 0), 0); };
  const runtool::heldresult h =
      runtool::heldrun(scratch_.dir, scratch_.root, {"box/x.txt", "5"}, o_, hold);
  EXPECT_EQ(chmod(at("box").c_str(), 0555), 0);
  if (h.r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_TRUE(h.held) << "the run never asked for the lock: " << h.r.out << h.r.err;
  EXPECT_EQ(h.r.status, 1);
  EXPECT_EQ(h.r.err, "encode: box/x.dnc: stat: Permission denied\n");
  EXPECT_EQ(runtool::readfile(output), kOldBytes);
}

}  // namespace
