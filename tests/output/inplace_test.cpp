// The road in place: an output the run may write but not replace (another user's, in a
// folder that refuses new files) keeps its old text until the new one is whole. The new text
// is made in a file of its own first, the space reserved in the output, and only then copied
// over it: every fault before that leaves the old output whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tests/machine.h"
#include "tests/output/inplacefolder.h"
#include "tests/runtool.h"
#include "tests/signals.h"

namespace {

using runtool::encoding;
using runtool::runoptions;
using runtool::seencall;
using runtool::writefile;

using runtool::kOld;
using runtool::streamedtext;

class InPlace : public inplacefolder {
 public:
  InPlace() : inplacefolder("encode-inplace") {}
  void TearDown() override {
    if (writer_ > 0) waitpid(writer_, nullptr, 0);
    inplacefolder::TearDown();
  }

  // mounts a small ext4 image (size kB) on path: a filesystem that keeps what a failed
  // reservation took. False with why.
  bool mountext4(const std::string& path, int size, std::string& why) {
    why = mounts_.image("ext4", scratch_.root + "/ext4.img", std::to_string(size) + "k", path);
    return why.empty();
  }

  // Two runs over one output, the second on the road in place or, with replacing, on the
  // replacing road (see the tests below).
  void taketurns(bool replacing);

  pid_t writer_ = -1;  // what feeds a FIFO input
};

// A fault of the road, made before the run or where it is held (at its first write of the
// new text, or at the call `at` picks), and how the run must end: want "" (status 0, the new
// output whole) or a message line; or signal.
struct inplacefault {
  const char* name;
  // Makes box/x.txt (or what it reads) and box/x.dnc, and returns the text a success
  // encodes; sets why when the fault cannot be made here.
  std::function<std::string(InPlace&, std::string& why)> setup;
  std::function<void(InPlace&, pid_t)> there;  // null: the run is not held
  const char* want;
  std::string err;  // what a failure says on standard error
  int signal;
  std::function<bool(const seencall&)> at = nullptr;
};

bool firstwrite(const seencall& c) { return c.nr == SYS_write && c.args[0] > 2; }

void PrintTo(const inplacefault& f, std::ostream* os) { *os << f.name; }

std::string plain(InPlace& t, std::string&) {
  EXPECT_TRUE(writefile(t.at("box/x.txt"), streamedtext()));
  EXPECT_TRUE(writefile(t.at("box/x.dnc"), kOld));
  return streamedtext();
}

// The input a FIFO, fed with bytes while the run reads it.
std::function<std::string(InPlace&, std::string&)> fifo(const std::string& bytes) {
  return [bytes](InPlace& t, std::string&) {
    EXPECT_EQ(mkfifo(t.at("box/x.txt").c_str(), 0644), 0);
    EXPECT_TRUE(writefile(t.at("box/x.dnc"), kOld));
    t.writer_ = fork();
    if (t.writer_ == 0) {
      signal(SIGPIPE, SIG_IGN);
      const int fd = open(t.at("box/x.txt").c_str(), O_WRONLY);
      std::size_t done = 0;
      while (fd >= 0 && done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) _exit(1);
        done += static_cast<std::size_t>(n);
      }
      _exit(fd >= 0 && close(fd) == 0 ? 0 : 1);
    }
    return bytes;
  };
}

const inplacefault kFaults[] = {
    {"an_old_output_longer_than_the_new_text",
     [](InPlace& t, std::string&) {
       EXPECT_TRUE(writefile(t.at("box/x.txt"), streamedtext()));
       EXPECT_TRUE(writefile(t.at("box/x.dnc"), std::string(4 * streamedtext().size(), 'o')));
       return streamedtext();
     },
     nullptr, "", "", 0},
    {"the_input_changed_after_the_first_write", plain,
     [](InPlace& t, pid_t) {
       const int fd = open(t.at("box/x.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
       EXPECT_TRUE(fd >= 0 && write(fd, "appended\n", 9) == 9 && close(fd) == 0);
     },
     "Can't Read box/x.txt\n", "encode: box/x.txt: changed while it was read\n", 0},
    {"SIGINT_at_the_first_write", plain, [](InPlace&, pid_t pid) { kill(pid, SIGINT); }, "", "",
     SIGINT},
    // At the commit the signals wait: one that came before the copy's first byte (or while
    // the run waits for its turn at the output's lock) ends the run with the old output
    // whole; once the copy has begun, the run goes on to status 0.
    {"SIGINT_at_the_lock", plain, [](InPlace&, pid_t pid) { kill(pid, SIGINT); }, "", "", SIGINT,
     [](const seencall& c) { return c.nr == SYS_flock; }},
    {"SIGINT_at_the_reservation", plain, [](InPlace&, pid_t pid) { kill(pid, SIGINT); }, "", "",
     SIGINT, [](const seencall& c) { return c.nr == SYS_fallocate; }},
    {"SIGINT_at_the_copy", plain, [](InPlace&, pid_t pid) { kill(pid, SIGINT); }, "", "", 0,
     [](const seencall& c) { return c.nr == SYS_pwrite64; }},
    {"a_file_size_limit",
     [](InPlace& t, std::string& why) {
       t.o_.fsize = 100 << 10;
       return plain(t, why);
     },
     nullptr, "Can't Write box/x.dnc\n",
     "encode: box/x.dnc: the copy in $TMPDIR: write: File too large\n", 0},
    {"a_full_disk",
     [](InPlace& t, std::string& why) {
       EXPECT_TRUE(
           writefile(t.at("x.txt"), streamedtext()));  // read through a link: the disk is small
       if (!t.mounttmpfs(t.at("box"), "size=64k", why)) return std::string();
       EXPECT_EQ(symlink("../x.txt", t.at("box/x.txt").c_str()), 0);
       EXPECT_TRUE(writefile(t.at("box/x.dnc"), kOld));
       return streamedtext();
     },
     nullptr, "Can't Write box/x.dnc\n", "encode: box/x.dnc: fallocate: No space left on device\n",
     0},
    // ext4 keeps what a reservation took before it failed: the run gives it back.
    {"a_full_ext4_disk",
     [](InPlace& t, std::string& why) {
       const std::string big = streamedtext() + streamedtext();  // an encoding larger than the disk
       EXPECT_TRUE(writefile(t.at("x.txt"), big));
       if (!t.mountext4(t.at("box"), 2048, why)) return std::string();
       EXPECT_EQ(symlink("../x.txt", t.at("box/x.txt").c_str()), 0);
       EXPECT_TRUE(writefile(t.at("box/x.dnc"), kOld));
       return big;
     },
     nullptr, "Can't Write box/x.dnc\n", "encode: box/x.dnc: fallocate: No space left on device\n",
     0},
    // bindfs reserves no space (fallocate: EOPNOTSUPP): the free space it shows is checked.
    {"a_full_disk_through_a_view",
     [](InPlace& t, std::string& why) {
       EXPECT_TRUE(writefile(t.at("x.txt"), streamedtext()));
       const std::string disk = t.at("disk");
       EXPECT_EQ(mkdir(disk.c_str(), 0755), 0);
       if (!t.mounttmpfs(disk, "size=64k", why)) return std::string();
       why = t.mounts_.bindfs(disk, t.at("box"));  // unmounted before the disk
       if (!why.empty()) return std::string();
       EXPECT_EQ(symlink("../x.txt", t.at("box/x.txt").c_str()), 0);
       EXPECT_TRUE(writefile(t.at("box/x.dnc"), kOld));
       return streamedtext();
     },
     nullptr, "Can't Write box/x.dnc\n",
     "encode: box/x.dnc: no room on its disk for the new text; nothing was written\n", 0},
    {"the_temporary_folder_full",
     [](InPlace& t, std::string& why) {
       if (!t.mounttmpfs(t.tmp_, "size=64k,mode=0777", why)) return std::string();
       return plain(t, why);
     },
     nullptr, "Can't Write box/x.dnc\n",
     "encode: box/x.dnc: the copy in $TMPDIR: write: No space left on device\n", 0},
    // A failing disk's EIO is a failure with its reason, never a filesystem without locks
    // or one that cannot reserve; an interrupted reservation is asked again.
    {"EIO_from_the_lock",
     [](InPlace& t, std::string& why) {
       t.o_.failnrs = {SYS_flock};
       return plain(t, why);
     },
     nullptr, "Can't Write box/x.dnc\n", "encode: box/x.dnc: flock: Input/output error\n", 0},
    {"EIO_from_the_reservation",
     [](InPlace& t, std::string& why) {
       t.o_.failnrs = {SYS_fallocate};
       return plain(t, why);
     },
     nullptr, "Can't Write box/x.dnc\n", "encode: box/x.dnc: fallocate: Input/output error\n", 0},
    {"EINTR_from_the_reservation",
     [](InPlace& t, std::string& why) {
       t.o_.failnrs = {SYS_fallocate};
       t.o_.failerrno = EINTR;
       return plain(t, why);
     },
     nullptr, "", "", 0},
    {"a_pipe_input", fifo(streamedtext()), nullptr, "", "", 0},
    {"a_pipe_input_with_a_NUL_at_its_end", fifo(streamedtext() + '\0'), nullptr,
     "Not Text box/x.txt\n",
     "encode: box/x.txt: a NUL byte at offset " + std::to_string(streamedtext().size()) + "\n", 0},
};

class InPlaceFaults : public InPlace, public ::testing::WithParamInterface<inplacefault> {};

// The invariant: status 0 and the whole new encoding in the output, or the old output whole;
// the output the same file, with the same owner, either way; nothing left in its folder or in
// the temporary folder.
TEST_P(InPlaceFaults, OldOutputWhole) {
  const inplacefault& f = GetParam();
  std::string why;
  const std::string encoded = f.setup(*this, why);
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(lock()) << std::strerror(errno);
  const std::string old = runtool::readfile(at("box/x.dnc"));
  struct stat before, after;
  ASSERT_EQ(stat(at("box/x.dnc").c_str(), &before), 0);
  const std::set<std::string> listed = runtool::entries(at("box"));
  runtool::holdpoint hold;
  if (f.there) {
    hold.at = f.at ? f.at : firstwrite;
    hold.there = [&](pid_t pid) { f.there(*this, pid); };
  }
  const runtool::heldresult h =
      runtool::heldrun(scratch_.dir, scratch_.root, {"box/x.txt", "5"}, o_, hold);
  if (h.r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_EQ(h.r.setup, "");
  if (f.there) {
    ASSERT_TRUE(h.held) << "the run never wrote: " << h.r.out << h.r.err;
  }
  const std::string progress = "Encrypting box/x.txt\nOutput is box/x.dnc\n";
  ASSERT_EQ(h.r.out.compare(0, progress.size(), progress), 0) << h.r.out;
  EXPECT_EQ(h.r.signal, f.signal);
  if (f.signal == 0) {
    EXPECT_EQ(h.r.out.substr(progress.size()), f.want) << h.r.err;
    std::string err = f.err;  // $TMPDIR: the run's temporary folder
    const std::size_t tmpdir = err.find("$TMPDIR");
    if (tmpdir != std::string::npos) err.replace(tmpdir, 7, tmp_);
    EXPECT_EQ(h.r.err, err);
  }
  const std::string output = runtool::readfile(at("box/x.dnc"));
  ASSERT_EQ(stat(at("box/x.dnc").c_str(), &after), 0);
  const bool success = f.signal == 0 && f.want[0] == '\0';
  if (success) {
    EXPECT_TRUE(output == encoding(encoded, 5)) << "not the new encoding: " << output.size();
  } else {
    EXPECT_TRUE(output == old) << "the old output is not whole: " << output.size() << " bytes";
    EXPECT_EQ(after.st_blocks, before.st_blocks) << "space left reserved past its end";
    EXPECT_TRUE(after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                after.st_mtim.tv_nsec == before.st_mtim.tv_nsec)
        << "the untouched output's mtime moved";
  }
  EXPECT_EQ(after.st_ino, before.st_ino) << "not written in place";
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(runtool::entries(at("box")), listed);
  EXPECT_EQ(runtool::entries(tmp_), (std::set<std::string>{".", ".."}));
}

INSTANTIATE_TEST_SUITE_P(InPlace, InPlaceFaults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<inplacefault>& info) {
                           return std::string(info.param.name);
                         });

// The road in place installs no handler for the ending signals: from its first byte over the
// old text the run ends by its status, and before it a signal leaves nothing to clean up.
// Seen in SigCgt (/proc/PID/status) while the run is held at that first byte.
TEST_F(InPlace, CatchesNoEndingSignal) {
  ASSERT_TRUE(writefile(at("box/x.txt"), streamedtext()));
  ASSERT_TRUE(writefile(at("box/x.dnc"), kOld));
  ASSERT_TRUE(lock()) << std::strerror(errno);
  const std::string output = at("box/x.dnc");
  runtool::holdpoint hold;
  hold.at = [&](const seencall& c) { return c.nr == SYS_pwrite64 && c.fd == output; };
  std::vector<int> caught{-1};
  hold.there = [&caught](pid_t pid) { caught = signals::caughtending(pid); };
  const runtool::heldresult h =
      runtool::heldrun(scratch_.dir, scratch_.root, {"box/x.txt", "5"}, o_, hold);
  if (h.r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_TRUE(h.held) << "the run never wrote over the old output: " << h.r.out << h.r.err;
  EXPECT_EQ(h.r.status, 0) << h.r.out << h.r.err;
  ASSERT_NE(caught, std::vector<int>{-1}) << "no SigCgt line for the run";
  for (int sig : caught) ADD_FAILURE() << "a handler for " << strsignal(sig);
}

// Two runs over one output written in place take turns: the second waits for the output's
// lock until the first has written its whole text over the old one and let the output go,
// so the output holds one run's whole encoding, the second's. The first is held with a part
// of its text over the old one (at its second write there: the copy goes a MiB a write), and
// the second goes on meanwhile until it asks for the lock, or to its end where it asks for
// none. With replacing, the folder is opened to new files meanwhile, so that the second run
// takes the replacing road: it waits for the same lock before its rename.
void InPlace::taketurns(bool replacing) {
  const std::string big = streamedtext() + streamedtext();  // an encoding of more than a MiB
  ASSERT_TRUE(writefile(at("box/x.txt"), big));
  ASSERT_TRUE(writefile(at("box/x.dnc"), kOld));
  ASSERT_TRUE(lock()) << std::strerror(errno);
  const std::set<std::string> listed = runtool::entries(at("box"));
  const std::string output = at("box/x.dnc");
  const std::string second = scratch_.root + "/second";
  ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
  std::mutex m;
  std::condition_variable cv;
  bool reached = false;  // the second run asked for the lock, or ended
  const auto reach = [&] {
    std::lock_guard<std::mutex> g(m);
    reached = true;
    cv.notify_all();
  };
  runtool::heldresult b;
  runtool::holdpoint holdb;
  holdb.at = [&](const seencall& c) { return c.nr == SYS_flock && c.fd == output; };
  holdb.there = [&](pid_t) { reach(); };
  std::thread runb;
  int writes = 0;
  runtool::holdpoint holda;
  holda.at = [&](const seencall& c) {
    return c.nr == SYS_pwrite64 && c.fd == output && ++writes == 2;
  };
  holda.there = [&](pid_t) {
    if (replacing) {
      EXPECT_EQ(chmod(at("box").c_str(), 0755), 0);
    }
    runb = std::thread([&] {
      b = runtool::heldrun(scratch_.dir, second, {"box/x.txt", "2"}, o_, holdb);
      reach();
    });
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return reached; });
  };
  const runtool::heldresult a =
      runtool::heldrun(scratch_.dir, scratch_.root, {"box/x.txt", "1"}, o_, holda);
  if (runb.joinable()) runb.join();
  if (a.r.unsupported || b.r.unsupported)
    GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_EQ(a.r.setup, "");
  ASSERT_TRUE(a.held) << "the first run never wrote twice over the output: " << a.r.out << a.r.err;
  EXPECT_TRUE(b.held) << "the second run never asked for the output's lock";
  EXPECT_EQ(a.r.status, 0) << a.r.out << a.r.err;
  EXPECT_EQ(b.r.status, 0) << b.r.out << b.r.err;
  const std::string now = runtool::readfile(output);
  EXPECT_TRUE(now == encoding(big, 2))
      << "not the second run's whole encoding (the first's: " << (now == encoding(big, 1)) << ", "
      << now.size() << " bytes)";
  if (!replacing) {
    EXPECT_EQ(runtool::entries(at("box")), listed);
  }
  EXPECT_EQ(runtool::entries(tmp_), (std::set<std::string>{".", ".."}));
}

TEST_F(InPlace, TwoRunsOverOneOutputTakeTurns) { taketurns(false); }

TEST_F(InPlace, ARunOnTheReplacingRoadTakesItsTurn) { taketurns(true); }

}  // namespace
