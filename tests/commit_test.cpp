// The commit as one step to the outside: a run held by the supervisor at a system call of its
// commit and sent a signal there ends either by that signal with the old output untouched, or
// with status 0 and the new output in place and its folder synced; never anything between.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "encoding/encode.h"
#include "encoding/output/cleanup.h"
#include "tests/runtool.h"

namespace {

using runtool::Call;
using runtool::Options;
using runtool::Result;

// Where a supervised run is held: the first call that `at` picks waits there while `there`
// runs (given the run's pid), then goes on.
struct Hold {
  std::function<bool(const Call&)> at;
  std::function<void(pid_t)> there;
  std::vector<int> blocked;  // signals the run starts with blocked, as a caller may start it
};

// What a held run did: its result, whether the hold came, and every call it made from its
// exec on, in order.
struct Held {
  Result r;
  bool held = false;
  std::vector<Call> log;
};

// The supervisor of one run: each call is logged and let through, but the held one waits
// for `there` first, and (o.notmpfile) an open of an unnamed file fails with EOPNOTSUPP.
void supervise(int listener, pid_t pid, const Options& o, const Hold& hold, Held& h) {
  struct seccomp_notif_sizes sizes = {};
  if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
    h.r.unsupported = true;
    return;
  }
  std::vector<char> reqbuf(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<char> respbuf(
      std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  auto* req = reinterpret_cast<struct seccomp_notif*>(reqbuf.data());
  auto* resp = reinterpret_cast<struct seccomp_notif_resp*>(respbuf.data());
  bool execd = false;
  for (;;) {
    struct pollfd p = {listener, POLLIN, 0};
    const int ready = poll(&p, 1, 1000);  // only to see the end of a run that makes no call
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && !runtool::ended(pid)) continue;
    if (ready <= 0 || (p.revents & POLLIN) == 0) return;
    std::memset(req, 0, reqbuf.size());
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      return;
    }
    std::memset(resp, 0, respbuf.size());
    resp->id = req->id;
    resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    execd = execd || req->data.nr == SYS_execve;
    if (execd) {
      Call call;
      call.nr = req->data.nr;
      for (int i = 0; i < 6; ++i) call.args[i] = req->data.args[i];
      call.fd = runtool::fdname(pid, call.args[0]);
      if (const runtool::PathArgs* a = runtool::pathargs(call.nr)) {
        call.path[0] = runtool::readstring(pid, call.args[a->first]);
        if (a->second >= 0) call.path[1] = runtool::readstring(pid, call.args[a->second]);
      }
      if (!h.held && hold.at && hold.at(call)) {
        hold.there(pid);
        h.held = true;
      }
      h.log.push_back(call);
      if (o.notmpfile && runtool::opensunnamed(pid, req->data)) {
        resp->flags = 0;
        resp->error = -EOPNOTSUPP;
      }
    }
    // A run that a signal ended while held is gone: its answer has no one to go to.
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp) != 0 && errno == EINVAL) {
      h.r.unsupported = true;
      return;
    }
  }
}

// Runs the binary in dir, as runtool::run does (standard output and error to files in
// scratch; o's user, umask, size limit and environment), under the supervisor with hold.
Held heldrun(const std::string& dir, const std::string& scratch,
             const std::vector<std::string>& args, const Options& o, const Hold& hold) {
  Held h;
  const std::string out = scratch + "/stdout", err = scratch + "/stderr";
  const std::string binary = runtool::reachable(o, scratch);
  int socks[2];
  if (binary.empty() || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socks) != 0) {
    h.r.setup = "copy of the binary, or socketpair";
    return h;
  }
  const pid_t child = fork();
  if (child == 0) {
    const int o1 = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int o2 = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const struct rlimit nocore = {0, 0};
    const struct rlimit fsize = {o.fsize, o.fsize};
    if (o1 < 0 || o2 < 0 || dup2(o1, 1) < 0 || dup2(o2, 2) < 0 || chdir(dir.c_str()) != 0 ||
        setrlimit(RLIMIT_CORE, &nocore) != 0 || setrlimit(RLIMIT_FSIZE, &fsize) != 0 ||
        !runtool::becomeuser(o))
      _exit(126);
    umask(o.umask);
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : hold.blocked) sigaddset(&mask, sig);
    if (sigprocmask(SIG_SETMASK, &mask, nullptr) != 0) _exit(126);
    for (const std::string& e : o.env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (!runtool::superviseme(socks[1])) _exit(125);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  close(socks[1]);
  const int listener = child > 0 ? runtool::receivelistener(socks[0]) : -1;
  close(socks[0]);
  std::thread supervisor;
  if (listener >= 0) {
    supervisor = std::thread([&] { supervise(listener, child, o, hold, h); });
  } else {
    h.r.unsupported = true;
  }
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  if (supervisor.joinable()) supervisor.join();
  if (listener >= 0) close(listener);
  if (WIFEXITED(status)) h.r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) h.r.signal = WTERMSIG(status);
  if (h.r.status == 126 || h.r.status == 127) h.r.setup = "the child's set-up or its exec";
  if (h.r.status == 125) h.r.unsupported = true;
  h.r.out = runtool::readfile(out);
  h.r.err = runtool::readfile(err);
  return h;
}

std::string encoding(const std::string& text, int key) {
  char* out = svcencode(text.c_str(), key);
  std::string s = out != nullptr ? out : "";
  svcfree(out);
  return s;
}

void writefile(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(close(fd), 0);
}

std::set<std::string> entries(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

bool renames(long nr) { return nr == SYS_renameat || nr == SYS_renameat2; }

class Commit : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.make("encode-commit")); }
  void TearDown() override { EXPECT_TRUE(scratch_.remove()); }
  std::string at(const std::string& name) const { return scratch_.dir + "/" + name; }
  runtool::Scratch scratch_;
};

const char kText[] = "a letter to keep\n";
const char kOld[] = "old output\n";

// A held point of the commit, and which way a signal sent there must end the run.
struct Point {
  const char* name;
  bool named;     // the new file is named from the start (unnamed files refused)
  bool old;       // an old output stands
  bool link;      // held at the commit's link (else at its rename)
  bool replaced;  // the held call changes the target: the run must end with status 0
};

void PrintTo(const Point& p, std::ostream* os) { *os << p.name; }

const Point kPoints[] = {
    {"old_output_held_at_the_link_to_a_hidden_name", false, true, true, false},
    {"old_output_held_at_the_rename", false, true, false, true},
    {"new_output_held_at_the_link_to_its_name", false, false, true, true},
    {"named_old_output_held_at_the_rename", true, true, false, true},
    {"named_new_output_held_at_the_rename", true, false, false, true},
};

// Every signal that ends a run (the tool's own list, and the first and last real-time ones).
std::vector<int> endingsignals() {
  std::vector<int> v(kEndingSignals, kEndingSignals + kEndingSignalCount);
  v.push_back(SIGRTMIN);
  v.push_back(SIGRTMAX);
  return v;
}

class HeldCommit : public Commit, public ::testing::WithParamInterface<std::tuple<Point, int>> {};

// The invariant: the run ends by the signal with the output as it was and nothing added to
// its folder, or with status 0, the output the whole new encoding, and a sync of the folder
// after the held call; which of the two, the held point says.
TEST_P(HeldCommit, EndsBySignalUntouchedOrReplacedAndSynced) {
  const Point& p = std::get<0>(GetParam());
  const int sig = std::get<1>(GetParam());
  writefile(at("x.txt"), kText);
  if (p.old) writefile(at("x.dnc"), kOld);
  const std::set<std::string> listed = entries(scratch_.dir);
  Options o;
  o.notmpfile = p.named;
  Hold hold;
  hold.at = [&p](const Call& c) {
    return p.link ? c.nr == SYS_linkat && c.path[1] != "." : renames(c.nr);
  };
  hold.there = [sig](pid_t pid) { kill(pid, sig); };
  const Held h = heldrun(scratch_.dir, scratch_.root, {"x.txt", "5"}, o, hold);
  if (h.r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_EQ(h.r.setup, "");
  ASSERT_TRUE(h.held) << "the run never made the call to hold";
  const std::string output = runtool::readfile(at("x.dnc"));
  const bool exists = access(at("x.dnc").c_str(), F_OK) == 0;
  if (p.replaced) {
    EXPECT_EQ(h.r.signal, 0) << "ended by the signal with the output replaced";
    EXPECT_EQ(h.r.status, 0) << h.r.out << h.r.err;
    EXPECT_EQ(h.r.err, "");
    EXPECT_EQ(output, encoding(kText, 5));
    char folder[PATH_MAX];
    ASSERT_NE(realpath(scratch_.dir.c_str(), folder), nullptr);
    bool after = false, synced = false;
    for (const Call& c : h.log) {
      after = after || (p.link ? c.nr == SYS_linkat && c.path[1] != "." : renames(c.nr));
      synced = synced || (after && c.nr == SYS_fsync && c.fd == folder);
    }
    EXPECT_TRUE(synced) << "no sync of the folder after the held call";
  } else {
    EXPECT_EQ(h.r.signal, sig) << "status " << h.r.status << ": " << h.r.out << h.r.err;
    EXPECT_TRUE(exists) << "the old output is gone";
    EXPECT_EQ(output, kOld) << "ended by the signal, the output changed";
  }
  for (const std::string& name : entries(scratch_.dir))
    if (listed.count(name) == 0 && name != "x.dnc") ADD_FAILURE() << "left behind: " << name;
}

INSTANTIATE_TEST_SUITE_P(Commit, HeldCommit,
                         ::testing::Combine(::testing::ValuesIn(kPoints),
                                            ::testing::ValuesIn(endingsignals())),
                         [](const ::testing::TestParamInfo<std::tuple<Point, int>>& info) {
                           const int sig = std::get<1>(info.param);
                           const std::string name = sig == SIGRTMIN   ? "RTMIN"
                                                    : sig == SIGRTMAX ? "RTMAX"
                                                                      : sigabbrev_np(sig);
                           return std::string(std::get<0>(info.param).name) + "_SIG" + name;
                         });

// A signal that the caller keeps blocked is not the run's to take: sent while the run is
// held at the link to a hidden name, it waits beyond the run, which commits.
TEST_F(Commit, ASignalTheCallerBlocksLeavesTheCommitToGoOn) {
  writefile(at("x.txt"), kText);
  writefile(at("x.dnc"), kOld);
  Hold hold;
  hold.at = [](const Call& c) { return c.nr == SYS_linkat && c.path[1] != "."; };
  hold.there = [](pid_t pid) { kill(pid, SIGTERM); };
  hold.blocked = {SIGTERM};
  const Held h = heldrun(scratch_.dir, scratch_.root, {"x.txt", "5"}, Options{}, hold);
  if (h.r.unsupported) GTEST_SKIP() << "the kernel refuses seccomp user notification";
  ASSERT_TRUE(h.held) << "the run never linked its new file";
  EXPECT_EQ(h.r.status, 0) << h.r.out << h.r.err;
  EXPECT_EQ(runtool::readfile(at("x.dnc")), encoding(kText, 5));
}

}  // namespace
